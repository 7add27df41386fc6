// Operating-system side of the service's temporary folder.
#pragma once

#include <string>

namespace vks::state_platform {

// $TMPDIR when it is an absolute path, else "/tmp"; without a trailing "/".
std::string systemTempFolder();

// The folder whose content outlives a restart and a reboot: the first entry of
// $STATE_DIRECTORY when it is an absolute path (systemd's StateDirectory=), else
// systemTempFolder(); without a trailing "/".
std::string serviceStateFolder();

// Makes sure `path` is a directory of the running account: created with mode 0700 when
// missing; refused when it is a symbolic link, not a directory, owned by someone else or
// writable by a group or other users.
// False with a readable `reason` when it must not be used.
bool ensurePrivateFolder(const std::string& path, std::string& reason);

}  // namespace vks::state_platform
