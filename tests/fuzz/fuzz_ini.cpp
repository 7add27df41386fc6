// The INI text engine over arbitrary texts: reads never run past the text and a written value
// reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pel/pel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    // First bytes pick the names; the whole input is the INI text.
    std::string section = size > 2 ? std::string(text, 1 + data[0] % 2) : "S";
    std::string key = size > 3 ? std::string(text + 1, 1 + data[1] % 2) : "K";
    PelIni* ini = PelIniCreate(text, size, nullptr);
    if (!ini) return 0;
    char buf[32];
    int32_t n = 0;
    double d = 0;
    PelIniRead(ini, section.c_str(), key.c_str(), buf, sizeof(buf), PEL_INI_TEXT);
    PelIniRead(ini, section.c_str(), key.c_str(), &n, sizeof(n), PEL_INI_INT);
    PelIniRead(ini, section.c_str(), key.c_str(), &n, sizeof(n), PEL_INI_BOOL);
    PelIniRead(ini, section.c_str(), key.c_str(), &d, sizeof(d), PEL_INI_DOUBLE);
    const bool plainNames = section.find_first_of("\r\n[]=/ \0", 0, 8) == std::string::npos &&
                            key.find_first_of("\r\n[]=/ \0", 0, 8) == std::string::npos;
    if (PelIniWrite(ini, section.c_str(), key.c_str(), "value", PEL_INI_TEXT) == 1 && plainNames) {
        if (PelIniRead(ini, section.c_str(), key.c_str(), buf, sizeof(buf), PEL_INI_TEXT) != 1 ||
            std::strcmp(buf, "value") != 0)
            abort();
    }
    size_t len = 0;
    const char* out = PelIniText(ini, &len);
    if (!out || std::strlen(out) > len) abort();
    PelIniRelease(ini);
    return 0;
}
