#pragma once

#include <string>

namespace vks::xmlrpc_internal {

// Kernel identifier of the calling thread in upper-case hexadecimal.
std::string currentThreadIdHex();

}  // namespace vks::xmlrpc_internal
