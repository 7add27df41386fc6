/*
 * Judges a path from a single lstat result, so type, owner and write bits describe the same entry,
 * and creates folders closed to other accounts. The first condition that fails sets `reason`; on
 * success `reason` is left untouched.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "service/core/platform/folderaccess.h"

namespace vks::core_platform {

bool isPrivate(const std::string& path, PathKind kind, std::string& reason) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it, and the S_ISLNK test below could never
    // match.
    if (::lstat(path.c_str(), &st) != 0) {
        reason = std::string("cannot inspect: ") + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        reason = "is a symbolic link";
        return false;
    }
    if (kind == PathKind::Folder && !S_ISDIR(st.st_mode)) {
        reason = "is not a directory";
        return false;
    }
    if (kind == PathKind::File && !S_ISREG(st.st_mode)) {
        reason = "is not a regular file";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        reason = "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        reason = std::string("is writable by others (mode ") + mode + ")";
        return false;
    }
    return true;
}

bool makePrivateFolder(const std::string& path, std::string& reason) {
    // The umask can only take bits away from 0700, so group and others get no access whatever it
    // is.
    if (::mkdir(path.c_str(), 0700) != 0) {
        reason = std::string("cannot create: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace vks::core_platform
