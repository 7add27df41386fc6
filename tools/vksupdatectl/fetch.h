// vksupdatectl fetch: brings a folder up to a product version through the update protocol.
#pragma once

#include <string>
#include <vector>

namespace vks {

// Runs the command with the arguments after "fetch"; the library has been started. Returns
// the exit status.
int fetchCommand(const std::vector<std::string>& args);
// The command's synopsis line for the main help text.
const char* fetchSynopsis();

}  // namespace vks
