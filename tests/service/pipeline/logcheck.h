// Checks of the log lines the pipeline writes, for the tests of this folder.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/vklogger.h"

namespace vks::testing_support {

// Whether the log file holds a line ending in " - " + text. The writer thread appends lines
// shortly after they are logged, so this waits for them (generously).
inline bool logged(const std::string& text) {
    const std::string wanted = " - " + text + "\r\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::ifstream file(toUtf8(VKLogger::getInstance()->logFilePath()), std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        if (content.str().find(wanted) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vks::testing_support
