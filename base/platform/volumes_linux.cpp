/*
 * Picks the file systems on fixed disks out of a mount table and returns their ids.
 * fixedDiskVolumeIds parses the lines and passes each device number to isFixedDisk, which resolves
 * it to a sysfs folder for fixedDevice to judge. For a mapping, fixedDevice calls itself on the
 * devices below. A device that cannot be resolved, or a file system without an id, is left out
 * without an error.
 */
#include "base/platform/volumes_linux.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace vks::platform {

namespace fs = std::filesystem;

namespace {

// Mappings over mappings are rare; the limit only guards against a looping tree.
constexpr int kMaxMappingDepth = 8;

// A file that cannot be read gives an empty line, so a missing attribute never matches "1" or "SD"
// below.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Mount points in the mount table escape blanks and the like as \ooo.
std::string unescapeMountPath(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // For example, \040 gives (0 << 6) | (4 << 3) | 0 = 32, a blank. The first digit ends at 3
        // because \377 is 255, the largest byte.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) |
                                     (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// `device` is the device's folder below /sys/devices, resolved; `root` the resolved sysfs.
bool fixedDevice(const fs::path& root, const fs::path& device, int depth) {
    if (depth > kMaxMappingDepth) return false;
    // A loop device shows a file, which may well lie on a stick.
    if (present(device / "loop")) return false;
    // A partition's folder lies inside its disk's folder, and the attributes read below belong to
    // the disk.
    const fs::path disk = present(device / "partition") ? device.parent_path() : device;

    std::error_code ec;
    if (fs::is_directory(disk / "slaves", ec)) {
        bool any = false;
        for (const fs::directory_entry& slave : fs::directory_iterator(disk / "slaves", ec)) {
            any = true;
            const fs::path below = fs::canonical(slave.path(), ec);
            if (ec || !fixedDevice(root, below, depth + 1)) return false;
        }
        // An empty "slaves" folder means no mapping, so the device is judged by its own path
        // instead.
        if (any) return true;
    }

    const fs::path relative = disk.lexically_relative(root);
    auto part = relative.begin();
    if (relative.empty() || part == relative.end() || *part != "devices") return false;
    // With root /sys, /sys/devices/virtual/block/zram0 becomes devices/virtual/block/zram0 and is
    // turned down here.
    if (++part != relative.end() && *part == "virtual") return false;
    for (const fs::path& component : relative) {
        if (component.string().rfind("usb", 0) == 0) return false;
    }
    if (firstLine(disk / "removable") == "1") return false;
    if (firstLine(disk / "device" / "type") == "SD") return false;
    return true;
}

}  // namespace

bool isFixedDisk(const std::string& sysfsRoot, unsigned major, unsigned minor) {
    std::error_code ec;
    const fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec) return false;
    const fs::path device = fs::canonical(
        root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)), ec);
    if (ec) return false;
    return fixedDevice(root, device, 0);
}

std::vector<uint64_t> fixedDiskVolumeIds(std::string_view mountInfo, const std::string& sysfsRoot,
                                         const FileSystemIdReader& fileSystemId) {
    std::set<std::pair<unsigned, unsigned>> seenDevices;
    std::set<uint64_t> ids;
    std::istringstream in{std::string(mountInfo)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string mountId, parentId, device, root, mountPoint;
        fields >> mountId >> parentId >> device >> root >> mountPoint;
        // The number of optional fields before the separator varies, so type and source are
        // counted from " - ".
        const size_t sep = line.find(" - ");
        if (sep == std::string::npos) continue;
        std::istringstream tail(line.substr(sep + 3));
        std::string fsType, source;
        tail >> fsType >> source;
        // Disk file systems are backed by a block device.
        if (source.rfind("/dev/", 0) != 0) continue;
        unsigned major = 0, minor = 0;
        if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2 || major == 0) continue;
        if (seenDevices.count({major, minor}) != 0) continue;
        if (!isFixedDisk(sysfsRoot, major, minor)) continue;
        const std::optional<uint64_t> id =
            fileSystemId ? fileSystemId(unescapeMountPath(mountPoint)) : std::nullopt;
        if (!id) continue;
        // Marked only once an id was read, so another mount point of the same device gets its try
        // after a failure.
        seenDevices.insert({major, minor});
        // Device 8:1 with id 0 is counted as (8 << 32) | 1 = 34359738369.
        ids.insert(*id != 0 ? *id : (static_cast<uint64_t>(major) << 32) | minor);
    }
    return std::vector<uint64_t>(ids.begin(), ids.end());
}

}  // namespace vks::platform
