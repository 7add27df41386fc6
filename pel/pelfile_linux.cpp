// File layer: a fixed handle table over the platform's descriptors, and path operations.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pel/internal/guard.h"
#include "pel/internal/support.h"
#include "pel/pel.h"

namespace {

// Handles 0..2 stay reserved so that a library handle never looks like a standard stream.
constexpr int kReserved = 3;

// Guards the table pointer and its entries. fdOf releases it before the descriptor is used, so a
// slow read or write doesn't hold up other handles.
std::mutex gTableLock;
std::vector<int>* gTable = nullptr;  // library handle -> descriptor, -1 when free

int fdOf(int handle) {
    std::lock_guard<std::mutex> g(gTableLock);
    if (!gTable || handle < kReserved || handle >= static_cast<int>(gTable->size())) return -1;
    return (*gTable)[handle];
}

bool makeDir(const std::string& dir) {
    if (dir.empty()) return true;
    // An existing name is accepted if stat finds a directory there, or a link to one; a plain file
    // of that name gives false.
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st {};
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

bool removeTreeAt(int parentFd, const char* name) {
    // The name is resolved from the open parent, and O_NOFOLLOW makes the open fail on a symbolic
    // link, so a link is not entered.
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    // From here closedir owns fd and closes it. A failure is noted in ok, and the loop goes on to
    // remove what it can.
    bool ok = true;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The recursive call stands before ok so that an earlier failure doesn't skip it.
            ok = removeTreeAt(fd, n.c_str()) && ok;
        } else if (::unlinkat(fd, n.c_str(), 0) != 0) {
            ok = false;
        }
    }
    ::closedir(d);
    // The directory is removed last because it must be empty by then; the attempt is made even
    // when ok is false.
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

using pel::guard;
using pel::nativePath;

extern "C" {

int PelDhInit(int slots) {
    if (slots < 1) return PEL_ERR_ARGUMENT;
    return guard("PelDhInit", PEL_ERR_NO_MEMORY, [slots] {
        std::lock_guard<std::mutex> g(gTableLock);
        // A second call keeps the existing table and its size, whatever slots says. With 10 slots
        // the vector has 13 entries and handles run from 3 to 12.
        if (gTable) return PEL_OK;
        gTable = new (std::nothrow) std::vector<int>(static_cast<size_t>(slots) + kReserved, -1);
        return gTable ? PEL_OK : PEL_ERR_NO_MEMORY;
    });
}

void PelDhExit(void) {
    std::lock_guard<std::mutex> g(gTableLock);
    if (!gTable) return;
    for (int& fd : *gTable) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    delete gTable;
    gTable = nullptr;
}

static int fileOpen(const char* path, int access, int permission) {
    if (!path || !*path) return -1;
    int flags = O_CLOEXEC;
    const bool r = access & PEL_FILE_READ, w = access & PEL_FILE_WRITE;
    flags |= (r && w) ? O_RDWR : (w ? O_WRONLY : O_RDONLY);
    if (access & PEL_FILE_CREATE) flags |= O_CREAT;
    if (access & PEL_FILE_TRUNCATE) flags |= O_TRUNC;
    // The lock is held from the search for a slot until the descriptor is stored, so two threads
    // can't pick the same slot. The search comes before open, so a full table neither creates nor
    // truncates a file.
    std::lock_guard<std::mutex> g(gTableLock);
    if (!gTable) return -1;
    int slot = -1;
    for (int i = kReserved; i < static_cast<int>(gTable->size()); ++i) {
        if ((*gTable)[i] < 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) return -1;
    int fd = ::open(nativePath(path).c_str(), flags, permission ? permission : 0644);
    if (fd < 0) return -1;
    (*gTable)[slot] = fd;
    return slot;
}

int PelFileOpen(const char* path, int access, int /*sharing*/, int permission) {
    return guard("PelFileOpen", -1, [&] { return fileOpen(path, access, permission); });
}

int PelFileClose(int handle) {
    std::lock_guard<std::mutex> g(gTableLock);
    if (!gTable || handle < kReserved || handle >= static_cast<int>(gTable->size())) return 0;
    int fd = (*gTable)[handle];
    if (fd < 0) return 0;
    (*gTable)[handle] = -1;
    // The slot is already free at this point, so the handle is gone even when close reports an
    // error and 0 is returned.
    return ::close(fd) == 0 ? 1 : 0;
}

int64_t PelFileRead(int handle, void* buffer, int64_t size) {
    int fd = fdOf(handle);
    if (fd < 0 || !buffer || size < 0) return -1;
    int64_t done = 0;
    // read may deliver less than asked, so the loop runs until the size is met or the file ends.
    // An interrupted call is repeated. After an error the count already read is returned, or -1
    // when there is none.
    while (done < size) {
        ssize_t n = ::read(fd, static_cast<char*>(buffer) + done,
                           static_cast<size_t>(std::min<int64_t>(size - done, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? done : -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

int64_t PelFileWrite(int handle, const void* buffer, int64_t size) {
    int fd = fdOf(handle);
    if (fd < 0 || (!buffer && size) || size < 0) return -1;
    int64_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done,
                            static_cast<size_t>(std::min<int64_t>(size - done, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes ends the loop as well, which could otherwise spin without progress.
        if (n <= 0) return done ? done : -1;
        done += n;
    }
    return done;
}

int64_t PelFileSeek(int handle, int64_t offset, int whence) {
    int fd = fdOf(handle);
    if (fd < 0) return -1;
    int w = whence == PEL_SEEK_CUR ? SEEK_CUR : whence == PEL_SEEK_END ? SEEK_END : SEEK_SET;
    off_t r = ::lseek(fd, static_cast<off_t>(offset), w);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t PelFileGetSize(int handle) {
    int fd = fdOf(handle);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t PelFileGetTime(int handle) {
    int fd = fdOf(handle);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtime);
}

int64_t PelFileSizeByPath(const char* path) {
    if (!path) return -1;
    return guard("PelFileSizeByPath", int64_t{-1}, [path]() -> int64_t {
        struct stat st {};
        if (::stat(nativePath(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
        return static_cast<int64_t>(st.st_size);
    });
}

int PelFileExists(const char* path) {
    if (!path) return 0;
    return guard("PelFileExists", 0, [path] {
        // stat follows links, so a link whose target is gone counts as absent, while a directory
        // counts as present.
        struct stat st {};
        return ::stat(nativePath(path).c_str(), &st) == 0 ? 1 : 0;
    });
}

int PelFileDelete(const char* path) {
    if (!path) return 0;
    return guard("PelFileDelete", 0,
                 [path] { return ::unlink(nativePath(path).c_str()) == 0 ? 1 : 0; });
}

int PelFileRename(const char* from, const char* to) {
    if (!from || !to) return 0;
    return guard("PelFileRename", 0, [&] {
        return ::rename(nativePath(from).c_str(), nativePath(to).c_str()) == 0 ? 1 : 0;
    });
}

static int createDirs(const char* path) {
    std::string p = nativePath(path);
    size_t last = p.rfind('/');
    if (last == std::string::npos) return 1;
    // Just the parts before the last slash are made: with p as a/b/c.txt these are a and a/b.
    // Starting at 1 skips a leading slash, and the test of the character before skips doubled
    // ones.
    for (size_t i = 1; i <= last; ++i) {
        if (p[i] == '/' && p[i - 1] != '/' && !makeDir(p.substr(0, i))) return 0;
    }
    return 1;
}

int PelFileCreateDirs(const char* path) {
    if (!path) return 0;
    return guard("PelFileCreateDirs", 0, [path] { return createDirs(path); });
}

int PelDirRemove(const char* path) {
    if (!path) return 0;
    return guard("PelDirRemove", 0,
                 [path] { return ::rmdir(nativePath(path).c_str()) == 0 ? 1 : 0; });
}

static int removeTree(const char* path) {
    // Trailing slashes come off first, because lstat on link/ would look at the target directory
    // and not at the link.
    std::string p = nativePath(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    // A link to a directory lands here and is unlinked, leaving its target alone.
    if (!S_ISDIR(st.st_mode)) return ::unlink(p.c_str()) == 0 ? 1 : 0;
    return removeTreeAt(AT_FDCWD, p.c_str()) ? 1 : 0;
}

int PelDirRemoveTree(const char* path) {
    if (!path || !*path) return 0;
    return guard("PelDirRemoveTree", 0, [path] { return removeTree(path); });
}

static int dirList(const char* path, PelDirListCB cb, void* user) {
    std::string dir = nativePath(path);
    // The owner closes the directory on every way out, including an exception.
    std::unique_ptr<DIR, int (*)(DIR*)> owned(::opendir(dir.c_str()), ::closedir);
    DIR* d = owned.get();
    if (!d) return -1;
    int count = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        // Counted before the callback runs, so an entry at which the callback stops is included.
        // Without a callback the entries are just counted.
        ++count;
        if (!cb) continue;
        // Zeroed so that an entry that can't be examined is reported as a non-directory of size 0.
        struct stat st {};
        ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        int stop;
        {
            pel::CallbackScope scope;
            stop =
                cb(user, n.c_str(), S_ISDIR(st.st_mode) ? 1 : 0, static_cast<int64_t>(st.st_size));
        }
        if (stop) break;
    }
    return count;
}

int PelDirList(const char* path, PelDirListCB cb, void* user) {
    if (!path) return -1;
    return guard("PelDirList", -1, [&] { return dirList(path, cb, user); });
}

int PelFileSetTime(const char* path, int64_t unixTime) {
    if (!path) return 0;
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(unixTime);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    return guard("PelFileSetTime", 0,
                 [&] { return ::utimes(nativePath(path).c_str(), tv) == 0 ? 1 : 0; });
}

int64_t PelDiskFreeSpace(const char* path) {
    if (!path) return -1;
    return guard("PelDiskFreeSpace", int64_t{-1}, [path]() -> int64_t {
        struct statvfs s {};
        if (::statvfs(nativePath(path).c_str(), &s) != 0) return -1;
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks
        // of 4096 bytes give 4096000.
        return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
    });
}

}  // extern "C"
