/*
 * Chooses base folders from environment variables and checks that a folder belongs to the running
 * account before anything is put into it. The two lookups return a path without touching the disk;
 * ensurePrivateFolder() does the disk work and reports the first rule that a path breaks.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service/state/internal/privatefolder.h"

namespace vks::state_platform {

std::string systemTempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string serviceStateFolder() {
    const char* state = std::getenv("STATE_DIRECTORY");
    if (state == nullptr || state[0] != '/') return systemTempFolder();
    // Several StateDirectory= entries arrive separated by colons; the first is ours.
    std::string folder(state);
    // Without a colon, find() gives npos and the whole string stays; "/var/lib/a:/var/lib/b"
    // becomes "/var/lib/a".
    folder = folder.substr(0, folder.find(':'));
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

bool ensurePrivateFolder(const std::string& path, std::string& reason) {
    struct stat st {};
    // lstat() describes a link itself; stat() would follow it, and the symbolic link test below
    // could not match.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            reason = std::string("cannot inspect: ") + std::strerror(errno);
            return false;
        }
        // EEXIST is accepted because another process may create the path after the first lstat().
        // The second lstat() then puts whatever is there through the same checks.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            reason = std::string("cannot create: ") + std::strerror(errno);
            return false;
        }
        if (lstat(path.c_str(), &st) != 0) {
            reason = std::string("cannot inspect: ") + std::strerror(errno);
            return false;
        }
    }
    if (S_ISLNK(st.st_mode)) {
        reason = "is a symbolic link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        reason = "is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        reason = "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    // Mode 0775 leaves the group write bit and is refused; 0755 passes, as read access for others
    // is allowed.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Others could put folders of their own into it.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        reason = std::string("is writable by others (mode ") + mode + ")";
        return false;
    }
    return true;
}

}  // namespace vks::state_platform
