/*
 * Turns a key into an authentication value by asking an optional provider library, and wraps both
 * in a small JSON text. writeInternalAuthText() builds on buildInternalAuthDocument(), which calls
 * getAuthenticationValue(); that loads the library, finds its entry point, calls it and releases
 * the library again. The only state kept between calls is the library's location, copied in and
 * out under a lock. Without a value the text is an empty document, and the reason is found only in
 * the log.
 */
#include "service/pipeline/internalauth.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "base/vkfile.h"
#include "base/vklogger.h"
#include "service/pipeline/internalauth_platform.h"

namespace vks {

namespace {

// Function-local statics are built on first use, so the location can be set or read even while
// globals elsewhere are still being initialised.
std::mutex& locationLock() {
    static std::mutex lock;
    return lock;
}

AuthProviderLocation& storedLocation() {
    static AuthProviderLocation location;
    return location;
}

bool loadProvider(AuthProviderHandle& handle, VKStringA& triedPath, std::string& error) {
    // This is a copy, so the lock is free again while the library loads, and a changed location
    // counts from the next load.
    const AuthProviderLocation location = authProviderLocation();
    const std::string name(location.libraryName.c_str(), location.libraryName.length());
    releaseAuthProvider(handle);
    handle = platform::loadSharedLibrary(name, error);
    if (handle != nullptr) return true;

    logf(LOG_DEBUG_RAW,
         u"InternalAuth::getAuthenticationValue(): SrvAuthProvider.dll not found in System32. "
         u"Trying to find it in the executables location (Syspath: \"%1\")",
         location.libraryName);
    // The program's folder is joined as it comes and has to bring its own trailing separator; a
    // configured folder gets one here.
    const std::string folder = location.folder.isEmpty()
                                   ? platform::runningProgramFolder()
                                   : nativePath(withTrailingSeparator(location.folder));
    const std::string path = folder + name;
    // Set only once the search by name has failed; otherwise the caller's text stays as it was.
    triedPath = VKStringA(path);
    // Without a folder the bare name would only repeat the system search.
    if (!folder.empty()) {
        handle = platform::loadSharedLibrary(path, error);
        if (handle != nullptr) return true;
    }
    logf(LOG_WARNING,
         u"InternalAuth::getAuthenticationValue(): SrvAuthProvider.dll not found Path: %1",
         triedPath);
    return false;
}

}  // namespace

void setAuthProviderLocation(const AuthProviderLocation& location) {
    std::lock_guard<std::mutex> guard(locationLock());
    storedLocation() = location;
}

AuthProviderLocation authProviderLocation() {
    std::lock_guard<std::mutex> guard(locationLock());
    return storedLocation();
}

// The handle must be null or a library the caller owns, because it is released before the new
// load. On success the caller has to release the new one.
bool loadAuthProvider(AuthProviderHandle& handle, VKStringA& triedPath) {
    std::string error;
    return loadProvider(handle, triedPath, error);
}

void releaseAuthProvider(AuthProviderHandle& handle) {
    platform::releaseSharedLibrary(handle);
    handle = nullptr;
}

bool authProviderLoads() {
    AuthProviderHandle handle = nullptr;
    VKStringA triedPath;
    const bool loaded = loadAuthProvider(handle, triedPath);
    releaseAuthProvider(handle);
    return loaded;
}

bool InternalAuth::getAuthenticationValue(std::uint32_t key, std::int32_t& value) {
    if (key == 0) {
        logf(LOG_WARNING, u"InternalAuth::getAuthenticationValue(): invalid key: %1", key);
        return false;
    }
    AuthProviderHandle handle = nullptr;
    VKStringA triedPath;
    std::string error;
    bool loaded = false;
    // An exception on the way, such as a failed allocation while a path is built, counts as a
    // failed load; the release below then drops any handle already stored.
    try {
        loaded = loadProvider(handle, triedPath, error);
    } catch (...) {
        loaded = false;
    }
    if (!loaded) {
        releaseAuthProvider(handle);
        logf(LOG_WARNING,
             u"InternalAuth::getAuthenticationValue(): SrvAuthProvider.dll failed LoadLibrary "
             u"(Path: \"%1\") Error: %2",
             triedPath, error);
        return false;
    }
    const auto entry = reinterpret_cast<SrvAuthProvGetAuthValueFn>(
        platform::findSharedLibrarySymbol(handle, kAuthProviderEntryPoint));
    if (entry == nullptr) {
        logf(LOG_WARNING,
             u"InternalAuth::getAuthenticationValue(): SrvAuthProvider.dll failed to "
             u"GetProcAdress, %1",
             kAuthProviderEntryPoint);
        releaseAuthProvider(handle);
        return false;
    }
    // The entry point lies inside the library, so the call has to come before the release. Use the
    // value only when the result is true, as the provider could have written it and still report
    // failure.
    const bool ok = entry(key, &value, 0) != 0;
    releaseAuthProvider(handle);
    if (!ok) {
        logf(LOG_WARNING, u"InternalAuth::getAuthenticationValue(): Failed in WS");
    }
    return ok;
}

// Both members are added only once the value is there, so a failure never leaves a key without its
// value.
bool buildInternalAuthDocument(JsonDocument& document, std::uint32_t key) {
    std::int32_t value = 0;
    if (!InternalAuth::getAuthenticationValue(key, value)) return false;
    document["ReqAuthKey"] = key;
    document["ReqAuthVal"] = value;
    return true;
}

void writeInternalAuthText(std::uint32_t key, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return;
    JsonDocument document = JsonDocument::object();
    (void)buildInternalAuthDocument(document, key);
    const VKStringA text = writeJSONDocument(document);
    // One byte is kept for the terminator: with size 8 a longer text is cut to 7 characters and
    // the zero goes to buffer[7], while "{}" takes 2 and ends at buffer[2]. A cut text is no
    // longer complete JSON.
    const std::size_t n = std::min<std::size_t>(text.length(), size - 1);
    std::memcpy(buffer, text.c_str(), n);
    buffer[n] = '\0';
}

}  // namespace vks
