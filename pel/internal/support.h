// Library-internal services shared by every layer: clock, logging, settings, callback guard.
#pragma once

#include <cstdint>
#include <string>

#include "pel/pel.h"

namespace pel {

uint64_t nowMs();

// Advanced by a work pass whenever it moves something (a connection's or session's state or
// step, bytes sent or received); read through PelWorkActivity.
void noteActivity();

void log(int level, const std::string& text);
void reportError(int module, int code, const std::string& t1, const std::string& t2,
                 const char* file, int line);
#define PEL_REPORT(module, code, t1, t2) \
    ::pel::reportError(module, code, t1, t2, __FILE__, __LINE__)

// A named setting as a number, or the default when unset or not a number.
int64_t settingInt(const char* name, int64_t def);

// Application callbacks run inside a CallbackScope; driving functions refuse to run while one
// is open on the calling thread.
int& callbackDepth();  // of the calling thread
int& workDepth();
struct CallbackScope {
    CallbackScope() { ++callbackDepth(); }
    ~CallbackScope() { --callbackDepth(); }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};
struct WorkScope {
    WorkScope() { ++workDepth(); }
    ~WorkScope() { --workDepth(); }
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;
};
inline bool inCallback() { return callbackDepth() > 0; }
inline bool inWork() { return workDepth() > 0; }

// Copies at most size-1 bytes and terminates; returns false when the text was cut.
bool copyText(char* dest, size_t size, const char* src, size_t srcLen);
bool copyText(char* dest, size_t size, const std::string& src);

// Converts a library path (either separator) into a native one.
std::string nativePath(const char* path);

}  // namespace pel
