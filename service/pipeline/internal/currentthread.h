#pragma once

#include <string>

namespace vks::pipeline_internal {

// Kernel identifier of the calling thread in upper-case hexadecimal.
std::string currentThreadIdHex();

}  // namespace vks::pipeline_internal
