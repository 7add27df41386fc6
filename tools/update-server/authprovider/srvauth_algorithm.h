// The value the test provider computes from an authentication key. The provider library and
// the server's built-in check share this one definition so that they always agree.
// A test algorithm: it keeps honest clients and servers in step and is no secret.
#pragma once

#include <cstdint>

namespace srvauth {

inline std::int32_t authValue(std::uint32_t key) {
    // A bijective 32-bit mix, so different keys give different values.
    std::uint32_t h = key;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return static_cast<std::int32_t>(h);
}

}  // namespace srvauth
