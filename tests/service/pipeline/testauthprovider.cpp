// Stand-in for the authentication provider library of internal sessions.
#include <cstdint>

#define PROVIDER_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(TEST_PROVIDER_VALUE)
// The value is the key's bit complement, so tests can predict it (and its sign).
PROVIDER_EXPORT std::uint8_t SrvAuthProv_getAuthValue(std::uint32_t key, std::int32_t* value,
                                                      std::uint32_t reserved) {
    if (value == nullptr || reserved != 0) return 0;
    *value = static_cast<std::int32_t>(~key);
    return 1;
}
#elif defined(TEST_PROVIDER_FAILS)
PROVIDER_EXPORT std::uint8_t SrvAuthProv_getAuthValue(std::uint32_t, std::int32_t* value,
                                                      std::uint32_t) {
    if (value != nullptr) *value = 12345;  // written, but the provider reports failure
    return 0;
}
#elif defined(TEST_PROVIDER_NOENTRY)
// Exports something, just not the entry point.
PROVIDER_EXPORT int SrvAuthProv_otherFunction() { return 1; }
#else
#error "choose a provider kind"
#endif
