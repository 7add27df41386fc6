/*
 * Carries out the base library's file operations with POSIX calls: path queries, folder creation
 * and listing, recursive deletion, and reading and writing through plain descriptors. Failures
 * come back as results, with errno examined straight after the call that set it. Tree deletion
 * starts from a path, then works downwards on descriptors, each level opening its sub-folders
 * relative to its own. The file functions share no state beyond the descriptor, whose kernel-held
 * position is moved by seeks and sequential transfers and decides where truncation cuts.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform/file_platform.h"

namespace vks::platform {

namespace {

// Adds a slash only when the folder lacks one: "/" and "a" give "/a", "/tmp" and "a" give
// "/tmp/a".
std::string childPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

void report(std::vector<std::string>* failed, const std::string& path) {
    if (failed) failed->push_back(path);
}

// Reads the names of an open folder. Takes ownership of `dirFd` only on success, through
// the returned stream; closes it on failure.
DIR* openStream(int dirFd, std::vector<std::string>& names) {
    DIR* stream = fdopendir(dirFd);
    if (!stream) {
        close(dirFd);
        return nullptr;
    }
    // Names are collected before anything is deleted, so that deleting does not disturb
    // the folder walk.
    while (dirent* entry = readdir(stream)) {
        // Copied because the next readdir call may overwrite the entry.
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    // The stream is returned still open because it now owns the descriptor that the caller goes on
    // using.
    return stream;
}

// Empties the folder open as `dirFd` (consumed). Every entry is examined without
// following symbolic links, and sub-folders are opened with O_NOFOLLOW relative to their
// parent, so a link swapped in during the walk cannot redirect the deletion.
bool removeContentsAt(int dirFd, const std::string& dirPath, std::vector<std::string>* failed) {
    // Depth-first: a sub-folder is emptied by a recursive call before it is removed itself, since
    // only an empty folder can be. One failure does not stop the walk; the remaining entries are
    // still tried and the result turns false.
    std::vector<std::string> names;
    DIR* stream = openStream(dirFd, names);
    if (!stream) {
        report(failed, dirPath);
        return false;
    }
    // Borrowed from the stream and valid until closedir, which closes it too; a separate close
    // would be a double close.
    const int fd = dirfd(stream);
    bool allRemoved = true;
    for (const std::string& name : names) {
        const std::string path = childPath(dirPath, name);
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The entry vanished after its name was read, which is the wanted outcome, so it does
            // not count as a failure.
            if (errno == ENOENT) continue;
            report(failed, path);
            allRemoved = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub =
                openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (errno == ENOENT) continue;
                report(failed, path);
                allRemoved = false;
                continue;
            }
            // A folder whose contents could not all be removed is not reported itself: the
            // entries that remain inside it already are.
            if (!removeContentsAt(sub, path, failed)) {
                allRemoved = false;
                continue;
            }
            // AT_REMOVEDIR makes unlinkat act as rmdir. The recursive call has already closed
            // `sub`, so only the name is needed here.
            if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                report(failed, path);
                allRemoved = false;
            }
        } else if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            report(failed, path);
            allRemoved = false;
        }
    }
    closedir(stream);
    return allRemoved;
}

}  // namespace

bool entryExists(const std::string& path) {
    // lstat examines the link itself, which is why a dangling one still counts.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

CreateDirResult createDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return CreateDirResult::Created;
    if (errno == EEXIST) return CreateDirResult::AlreadyExists;
    // mkdir creates the last name itself, so for a non-empty path ENOENT points to a missing
    // component before it.
    if (errno == ENOENT) return CreateDirResult::ParentMissing;
    return CreateDirResult::Failed;
}

// Appends to `entries` without clearing it, so earlier contents stay in front.
bool listDirectory(const std::string& path, std::vector<DirEntry>& entries) {
    DIR* stream = opendir(path.c_str());
    if (!stream) return false;
    const int fd = dirfd(stream);
    while (dirent* entry = readdir(stream)) {
        DirEntry item;
        item.name = entry->d_name;
        if (item.name == "." || item.name == "..") continue;
        // Some file systems do not supply the type in the entry, so it is looked up without
        // following links. If that lookup fails, the entry is listed as a non-folder.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            item.isDirectory =
                fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        } else {
            item.isDirectory = entry->d_type == DT_DIR;
        }
        entries.push_back(std::move(item));
    }
    closedir(stream);
    return true;
}

bool removeTree(const std::string& path, bool keepTop, std::vector<std::string>* failed) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        report(failed, path);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        // A symbolic link standing where the folder should be is removed as a link; its
        // target is left alone. There is nothing to empty behind it, and a plain file is
        // not a folder at all.
        if (S_ISLNK(st.st_mode) && !keepTop) {
            if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        }
        report(failed, path);
        return false;
    }
    // O_NOFOLLOW makes the open fail if a link has replaced the folder since the lstat above.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        report(failed, path);
        return false;
    }
    // Hands `fd` over; it is closed in there on success and failure alike, so it must not be used
    // or closed afterwards.
    if (!removeContentsAt(fd, path, failed)) return false;
    if (keepTop) return true;
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) {
        report(failed, path);
        return false;
    }
    return true;
}

int removeFile(const std::string& path) {
    if (unlink(path.c_str()) == 0) return 0;
    return errno;
}

FileHandle openFile(const std::string& path, const OpenMode& mode, int* error) {
    int flags = O_CLOEXEC;
    // Creating or truncating implies write access even when `write` is unset, and creating also
    // implies reading. For example, write with truncate gives O_WRONLY and O_TRUNC, while create
    // alone gives O_RDWR and O_CREAT.
    if (mode.write || mode.create || mode.truncate) {
        flags |= mode.read || mode.create ? O_RDWR : O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (mode.create) flags |= O_CREAT;
    if (mode.truncate) flags |= O_TRUNC;
    int fd;
    do {
        fd = open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (error) *error = errno;
        return kInvalidFile;
    }
    // The result is ignored because the hint affects only read-ahead, not correctness.
    if (mode.sequential) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (error) *error = 0;
    return fd;
}

void closeFile(FileHandle file) {
    // Negative handles are skipped, so kInvalidFile may be passed.
    if (file >= 0) close(file);
}

int64_t seekFile(FileHandle file, int64_t distance, SeekOrigin origin) {
    int whence = SEEK_SET;
    if (origin == SeekOrigin::Current) whence = SEEK_CUR;
    if (origin == SeekOrigin::End) whence = SEEK_END;
    const off_t result = lseek(file, static_cast<off_t>(distance), whence);
    return result < 0 ? -1 : static_cast<int64_t>(result);
}

int64_t fileSize(FileHandle file) {
    struct stat st {};
    if (fstat(file, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

size_t readFile(FileHandle file, void* buffer, size_t count) {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    // Each pass asks for what is still outstanding: with `count` 100 and a first read of 60, the
    // next asks for 40 at `out + 60`. Zero means end of file and ends the loop, as does an error
    // other than EINTR; bytes already read are still counted.
    while (done < count) {
        const ssize_t n = read(file, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t readFileAt(FileHandle file, int64_t offset, void* buffer, size_t count) {
    if (offset < 0) return 0;
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        // pread takes an explicit offset and leaves the file position alone, so these reads do not
        // disturb readFile or writeFile on the same handle. The offset advances with `done`, as
        // the buffer does.
        const ssize_t n = pread(file, out + done, count - done,
                                static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t writeFile(FileHandle file, const void* buffer, size_t count) {
    const auto* in = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < count) {
        // write may accept only part of the data, so the loop resumes after the bytes already
        // taken.
        const ssize_t n = write(file, in + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool truncateFileHere(FileHandle file) {
    // Seeking by zero from the current position only reports it. Cutting there leaves the position
    // at the new end; if it lay beyond the old end, ftruncate extends the file with zero bytes
    // instead.
    const off_t here = lseek(file, 0, SEEK_CUR);
    if (here < 0) return false;
    return ftruncate(file, here) == 0;
}

}  // namespace vks::platform
