#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool ensurePrivateFolder(const std::string& path, std::string& reason) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            reason = std::string("cannot inspect: ") + std::strerror(errno);
            return false;
        }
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
    return true;
}

}  // namespace vks::state_platform
