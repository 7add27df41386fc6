/*
 * Yields the authentication value expected for a key, taken either from the compiled-in
 * srvauth::authValue or from a function in a shared library. The two factories differ in whether
 * they set entry_, and expectedValue chooses the source by testing that pointer. The library stays
 * open for the life of the object, because entry_ points into its code.
 */
#include "tools/update-server/auth.h"

#include <dlfcn.h>

#include "tools/update-server/authprovider/srvauth_algorithm.h"

namespace updsrv {

std::unique_ptr<AuthProvider> AuthProvider::builtIn() {
    std::unique_ptr<AuthProvider> provider(new AuthProvider());
    provider->description_ = "built-in test algorithm";
    return provider;
}

std::unique_ptr<AuthProvider> AuthProvider::load(const std::string& path, std::string& error) {
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    void* symbol = ::dlsym(library, "SrvAuthProv_getAuthValue");
    if (!symbol) {
        error = path + " has no entry point SrvAuthProv_getAuthValue";
        ::dlclose(library);
        return nullptr;
    }
    std::unique_ptr<AuthProvider> provider(new AuthProvider());
    provider->library_ = library;
    provider->entry_ = reinterpret_cast<EntryPoint>(symbol);
    provider->description_ = "provider library " + path;
    return provider;
}

AuthProvider::~AuthProvider() {
    if (library_) ::dlclose(library_);
}

bool AuthProvider::expectedValue(std::uint32_t key, std::uint32_t& valueBits) const {
    // Key 0 has no value with either source, and valueBits is left untouched.
    if (key == 0) return false;
    if (!entry_) {
        valueBits = static_cast<std::uint32_t>(srvauth::authValue(key));
        return true;
    }
    std::int32_t value = 0;
    // The entry point signals failure with 0, so valueBits is written only after a nonzero result.
    if (entry_(key, &value, 0) == 0) return false;
    valueBits = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace updsrv
