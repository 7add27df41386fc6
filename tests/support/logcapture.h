// Captures the log lines of the running test as they are logged, so that a test can assert on
// them, or wait for one that another thread logs, without reading the log file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/vklogger.h"

namespace vks::testing_support {

class LogCapture : public IVKLogSink {
public:
    struct Line {
        uint32_t level = 0;
        uint32_t threadId = 0;
        std::string message;  // UTF-8
    };
    using Match = std::function<bool(const Line&)>;

    static constexpr std::chrono::milliseconds kDefaultWait{10000};

    // Captures from now on until the object ends.
    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whether a line with exactly this message was logged since the capture began, waiting up
    // to `timeout` for one to come; woken by each new line.
    bool waitFor(const std::string& message, std::chrono::milliseconds timeout = kDefaultWait);
    // The same for the first line that `match` accepts.
    bool waitFor(const Match& match, std::chrono::milliseconds timeout = kDefaultWait);
    // Without waiting.
    bool contains(const std::string& message) const;
    size_t count(const Match& match) const;
    std::vector<Line> lines() const;
    // Forgets what was captured so far.
    void clear();

private:
    void onLogRecord(const VKLogger::Record& record) override;
    bool anyLocked(const Match& match) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_added;
    std::vector<Line> m_lines;
};

// A match for lines that contain `part`.
LogCapture::Match lineContaining(const std::string& part);

}  // namespace vks::testing_support
