// Whole answers of the two list calls written straight into text. A software list of a
// thousand products is a few hundred kilobytes; building the codec's value tree for it and
// serialising that cost more than the rest of the call. The layout is the codec's own; the
// strings are written as xmltext.h describes. Every other answer goes through the codec.
#pragma once

#include <string>
#include <vector>

#include "base/vkcontrol.h"

namespace vks::xmlrpc {

// An empty list is answered with an empty string, like a method that sets no result.
std::string writeSoftwareListAnswer(const std::vector<SoftwareInfo>& list);
std::string writeDownloadStatesAnswer(const std::vector<DownloadStateInfo>& list);
std::string writeEmptyStringAnswer();

}  // namespace vks::xmlrpc
