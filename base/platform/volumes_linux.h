#pragma once
// The local disk file systems that the machine identifier counts: those on fixed,
// non-removable disks. Pure over a mount table text and a sysfs folder, so that tests can
// hand in a machine of their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vks::platform {

// Whether the block device major:minor, as the sysfs tree below `sysfsRoot` describes it,
// is a fixed disk, a partition of one, or a mapping (device mapper, md) over fixed disks
// only. Not fixed: loop devices, other virtual devices (ram, zram, nbd), disks that report
// removable media, disks attached over USB, SD cards, and devices sysfs does not know.
[[nodiscard]] bool isFixedDisk(const std::string& sysfsRoot, unsigned major, unsigned minor);

// The id of the file system mounted at a mount point, or nothing when it cannot be read.
using FileSystemIdReader = std::function<std::optional<uint64_t>(const std::string& mountPoint)>;

// The ids of the file systems in a mount table (the text of /proc/self/mountinfo) that lie
// on fixed disks: one per device, in ascending order, so that the order of mounting does
// not matter. A file system whose id reads as 0 is counted by its device number.
[[nodiscard]] std::vector<uint64_t> fixedDiskVolumeIds(std::string_view mountInfo,
                                                       const std::string& sysfsRoot,
                                                       const FileSystemIdReader& fileSystemId);

}  // namespace vks::platform
