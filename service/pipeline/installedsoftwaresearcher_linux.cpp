// The package database of this platform is dpkg's: dpkg-query, found on PATH, answers for one
// package at a time. A missing program or an unknown package is simply "not installed".
#include <sstream>

#include "service/pipeline/installedsoftwaresearcher.h"
#include "service/pipeline/internal/process.h"

namespace vks {

namespace {

using pipeline_internal::ProcessRequest;
using pipeline_internal::runProcess;

constexpr char kDpkgQuery[] = "dpkg-query";

bool ask(const std::vector<std::string>& argv, std::string& output) {
    ProcessRequest request;
    request.argv = argv;
    request.output = &output;
    request.quietErrors = true;
    return runProcess(request).succeeded();
}

// The product's own folder: the shortest directory two levels below /opt among the package's
// files ("/opt/Veskaro/Viewer/"), or empty.
VKString locationFromFileList(const std::string& files) {
    std::istringstream lines(files);
    std::string line;
    std::string best;
    while (std::getline(lines, line)) {
        if (line.rfind("/opt/", 0) != 0) continue;
        const std::size_t second = line.find('/', 5);
        if (second == std::string::npos || second + 1 >= line.size()) continue;
        const std::size_t third = line.find('/', second + 1);
        const std::string folder = line.substr(0, third == std::string::npos ? line.size() : third);
        if (line.find("/..", 0) != std::string::npos) continue;
        if (best.empty() || folder.size() < best.size()) best = folder;
    }
    return best.empty() ? VKString() : fromUtf8(best + "/");
}

}  // namespace

std::optional<LegacyPackageInfo> InstalledSoftwareSearcher::queryLegacyPackage(
    const std::string& package) {
    std::string status;
    if (!ask({kDpkgQuery, "-W", "-f=${db:Status-Status}\\n${Version}\\n", "--", package}, status))
        return std::nullopt;
    std::istringstream lines(status);
    std::string state;
    std::string version;
    std::getline(lines, state);
    std::getline(lines, version);
    if (state != "installed" || version.empty()) return std::nullopt;
    LegacyPackageInfo info;
    info.version = fromUtf8(version);
    std::string files;
    if (ask({kDpkgQuery, "-L", "--", package}, files))
        info.installLocation = locationFromFileList(files);
    return info;
}

}  // namespace vks
