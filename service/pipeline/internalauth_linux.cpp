/*
 * Wraps the dynamic loader's open, look-up and close calls, and finds the running program's folder
 * through /proc.
 */
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "service/pipeline/internalauth_platform.h"

namespace vks::platform {

void* loadSharedLibrary(const std::string& nameOrPath, std::string& error) {
    // RTLD_NOW resolves the library's undefined functions here, so an incomplete one fails at load
    // rather than at a later call.
    void* library = dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* message = dlerror();
        error = message != nullptr ? message : "unknown loader error";
    }
    return library;
}

void* findSharedLibrarySymbol(void* library, const char* name) {
    // With glibc a null handle means RTLD_DEFAULT, which would search the whole program instead of
    // failing.
    return library != nullptr ? dlsym(library, name) : nullptr;
}

void releaseSharedLibrary(void* library) {
    if (library != nullptr) dlclose(library);
}

std::string runningProgramFolder() {
    char path[PATH_MAX];
    // readlink() writes no terminator, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return std::string();
    std::string program(path, static_cast<std::size_t>(n));
    const std::size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
}

}  // namespace vks::platform
