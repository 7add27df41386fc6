// Operating-system side of loading the authentication provider library.
#pragma once

#include <string>

namespace vks::platform {

// Loads a shared library by bare name (system search) or by path; null on failure with the
// loader's message in `error`.
void* loadSharedLibrary(const std::string& nameOrPath, std::string& error);
void* findSharedLibrarySymbol(void* library, const char* name);
void releaseSharedLibrary(void* library);
// The folder of the running program with a trailing "/"; empty when it cannot be read.
std::string runningProgramFolder();

}  // namespace vks::platform
