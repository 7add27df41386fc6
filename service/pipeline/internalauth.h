// Internal-session authentication: the optional provider library that turns the server's
// key into an authentication value, and the small JSON document that carries both back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/vkstring.h"
#include "service/pipeline/logindocuments.h"

namespace vks {

// A loaded provider library; null when none is loaded.
using AuthProviderHandle = void*;

// Where the provider library is looked for: by its bare name through the system's library
// search, then under that name in `folder` (empty: the folder of the running program).
struct AuthProviderLocation {
    VKStringA libraryName{"libSrvAuthProvider.so"};
    VKString folder;
};
// Process-wide; tools and tests may point it elsewhere.
void setAuthProviderLocation(const AuthProviderLocation& location);
AuthProviderLocation authProviderLocation();

// Loads the provider library into `handle` (releasing a library held before) and reports the
// path tried in the program's folder in `triedPath`. Also used as an availability test.
bool loadAuthProvider(AuthProviderHandle& handle, VKStringA& triedPath);
void releaseAuthProvider(AuthProviderHandle& handle);
// Whether the provider library can be loaded now; nothing stays loaded.
bool authProviderLoads();

// The provider's entry point: (key, receives the value, always 0) -> nonzero on success.
using SrvAuthProvGetAuthValueFn = std::uint8_t (*)(std::uint32_t key, std::int32_t* value,
                                                   std::uint32_t reserved);
inline constexpr char kAuthProviderEntryPoint[] = "SrvAuthProv_getAuthValue";

class InternalAuth {
public:
    // The value for a key through the provider library, which is loaded for this call only.
    // `value` is written only by the provider.
    static bool getAuthenticationValue(std::uint32_t key, std::int32_t& value);
};

// Fills an empty document with {"ReqAuthKey":key,"ReqAuthVal":value}; false, and the
// document left empty, when no value can be obtained.
bool buildInternalAuthDocument(JsonDocument& document, std::uint32_t key);

// The answer to the library's request for the authentication text: the written document
// ({} without a value), cut to size - 1 characters and terminated.
void writeInternalAuthText(std::uint32_t key, char* buffer, std::size_t size);

}  // namespace vks

using vks::InternalAuth;
