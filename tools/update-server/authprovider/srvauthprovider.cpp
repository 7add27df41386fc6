// Test provider of internal-session authentication values (libSrvAuthProvider.so).
#include <cstdint>

#include "tools/update-server/authprovider/srvauth_algorithm.h"

// The entry point is looked up by this undecorated name. Returns nonzero on success; the
// third argument is reserved and always 0.
extern "C" __attribute__((visibility("default"))) std::uint8_t SrvAuthProv_getAuthValue(
    std::uint32_t key, std::int32_t* value, std::uint32_t reserved) {
    (void)reserved;
    if (value == nullptr || key == 0) return 0;
    *value = srvauth::authValue(key);
    return 1;
}
