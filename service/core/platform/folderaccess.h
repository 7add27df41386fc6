// Operating-system side of the checks on the folders and files the service runs installers
// from: only the service's own account may change them.
#pragma once

#include <string>

namespace vks::core_platform {

// What a path must be.
enum class PathKind { Folder, File };

// True when `path` is a folder (or a regular file) itself, not a symbolic link, owned by the
// running account and writable by no group and no other user. False with a readable
// `reason` otherwise (also when it does not exist).
bool isPrivate(const std::string& path, PathKind kind, std::string& reason);

// Creates the folder `path` with mode 0700 (its parent must exist). False with `reason` when
// that fails; an existing entry counts as a failure (EEXIST), so that a folder someone else
// made is never taken for a fresh one.
bool makePrivateFolder(const std::string& path, std::string& reason);

}  // namespace vks::core_platform
