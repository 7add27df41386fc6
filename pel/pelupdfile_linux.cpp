// Files below a working folder, opened part by part with openat() so that no link inside the
// folder is ever followed and nothing is written outside it; the archive's file source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pel/internal/support.h"
#include "pel/internal/update.h"

namespace pel {

namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Opens every folder part below root (creating missing ones when asked); -1 on failure.
int openParentBelow(const std::string& root, const std::vector<std::string>& parts, bool create,
                    std::string* why) {
    int dir = ::open(nativePath(root.c_str()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        if (why) *why = errnoText("working folder " + root);
        return -1;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
                if (why) *why = errnoText("folder " + parts[i]);
                ::close(dir);
                return -1;
            }
            next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // ELOOP or ENOTDIR: a link or a file stands where a folder must be.
            if (why) *why = errnoText("folder " + parts[i]);
            ::close(dir);
            return -1;
        }
        ::close(dir);
        dir = next;
    }
    return dir;
}

class FileSource final : public ByteSource {
public:
    explicit FileSource(int fd) : fd_(fd) {
        struct stat st {};
        size_ = ::fstat(fd_, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    ~FileSource() override { ::close(fd_); }
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* dest, size_t n) override {
        return offset <= size_ && n <= size_ - offset && readAtFd(fd_, offset, dest, n);
    }

private:
    int fd_;
    uint64_t size_ = 0;
};

}  // namespace

namespace {

// A name for a new file in a folder that no listed file is expected to have; O_EXCL makes sure
// nothing present is ever reused.
std::string tempName() {
    static std::atomic<uint64_t> counter{0};
    const uint64_t mix =
        (static_cast<uint64_t>(::getpid()) << 32) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (++counter * 0x9E3779B97F4A7C15ull);
    char text[32];
    std::snprintf(text, sizeof text, ".pel%016llx.tmp", static_cast<unsigned long long>(mix));
    return text;
}

// What could not be written in place (a busy program, a link, a folder, a FIFO) is moved
// aside to name + "_T", so the new content takes its name.
void moveAsideWhenBusy(int dir, const std::string& name) {
    bool moveAside = false;
    struct stat present {};
    if (::fstatat(dir, name.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0) {
        moveAside = !S_ISREG(present.st_mode);
        if (!moveAside) {
            // Only a regular file is opened, to learn whether it could be written in place.
            const int probe =
                ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            moveAside = probe < 0;
            if (probe >= 0) ::close(probe);
        }
    }
    if (moveAside) {
        const std::string aside = name + "_T";
        ::unlinkat(dir, aside.c_str(), 0);
        ::renameat(dir, name.c_str(), dir, aside.c_str());
    }
}

}  // namespace

int commitStagedBelow(const std::string& root, const std::vector<std::string>& parts, int fromDir,
                      const std::string& fromName, std::string* why) {
    if (parts.empty()) {
        if (why) *why = "empty name";
        return 0;
    }
    const int dir = openParentBelow(root, parts, true, why);
    if (dir < 0) return 0;
    const std::string& name = parts.back();
    // The old file's mode and owner carry over, as an overwrite in place would keep them.
    struct stat old {};
    if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        const int fd = ::openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            (void)::fchown(fd, old.st_uid, old.st_gid);
            ::fchmod(fd, old.st_mode & 0777);
            ::close(fd);
        }
    }
    moveAsideWhenBusy(dir, name);
    if (::renameat(fromDir, fromName.c_str(), dir, name.c_str()) != 0) {
        const bool elsewhere = errno == EXDEV;
        if (why) *why = errnoText("file " + name);
        ::close(dir);
        return elsewhere ? -1 : 0;
    }
    const bool synced = ::fsync(dir) == 0;
    if (!synced && why) *why = errnoText("folder of " + name);
    ::close(dir);
    return synced ? 1 : 0;
}

OutputBelow::~OutputBelow() { abandon(); }

bool OutputBelow::open(const std::string& root, const std::vector<std::string>& parts,
                       std::string* why) {
    abandon();
    if (parts.empty()) {
        if (why) *why = "empty name";
        return false;
    }
    dir_ = openParentBelow(root, parts, true, why);
    if (dir_ < 0) return false;
    name_ = parts.back();
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        temp_ = tempName();
        fd_ = ::openat(dir_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0644);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        if (why) *why = errnoText("file " + name_);
        temp_.clear();
        abandon();
        return false;
    }
    return true;
}

bool OutputBelow::commit(std::string* why) {
    if (fd_ < 0 || dir_ < 0) return false;
    // The old file's mode and owner carry over, as an overwrite in place would keep them.
    struct stat old {};
    if (::fstatat(dir_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        (void)::fchown(fd_, old.st_uid, old.st_gid);
        ::fchmod(fd_, old.st_mode & 0777);
    }
    // The content is on disk before its name is: a crash leaves the old file or the new one.
    if (::fsync(fd_) != 0) {
        if (why) *why = errnoText("file " + name_);
        abandon();
        return false;
    }
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) {
        if (why) *why = errnoText("file " + name_);
        abandon();
        return false;
    }
    moveAsideWhenBusy(dir_, name_);
    if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) {
        if (why) *why = errnoText("file " + name_);
        abandon();
        return false;
    }
    temp_.clear();
    const bool synced = ::fsync(dir_) == 0;
    if (!synced && why) *why = errnoText("folder of " + name_);
    ::close(dir_);
    dir_ = -1;
    return synced;
}

void OutputBelow::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (dir_ >= 0 && !temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    if (dir_ >= 0) ::close(dir_);
    dir_ = -1;
}

int openInputBelow(const std::string& root, const std::vector<std::string>& parts) {
    if (parts.empty()) return -1;
    const int dir = openParentBelow(root, parts, false, nullptr);
    if (dir < 0) return -1;
    int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dir);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool writeAllFd(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool readAtFd(int fd, uint64_t offset, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool writeAtFd(int fd, uint64_t offset, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

int openRunFile(const std::string& path, bool create) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
    return ::open(nativePath(path.c_str()).c_str(), flags, 0644);
}

bool FileSink::put(const uint8_t* data, size_t size) {
    if (!ok_) return false;
    if (held_.size() + size > capacity_ && !flush()) return false;
    if (size >= capacity_) return ok_ = writeAllFd(fd_, data, size);
    if (held_.capacity() < capacity_) held_.reserve(capacity_);
    held_.insert(held_.end(), data, data + size);
    return true;
}

bool FileSink::flush() {
    if (ok_ && !held_.empty()) ok_ = writeAllFd(fd_, held_.data(), held_.size());
    held_.clear();
    return ok_;
}

int64_t fdSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

bool writeFileAtomically(const std::string& path, const void* data, size_t size) {
    const std::string target = nativePath(path.c_str());
    const std::string temp = target + ".new";
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Flushed before the rename that makes it current, and the folder after it: a lost write
    // must not be reported as saved.
    bool ok = writeAllFd(fd, data, size) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    const size_t slash = target.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

std::unique_ptr<ByteSource> fileSource(const std::string& path) {
    const int fd = ::open(nativePath(path.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<FileSource>(fd);
}

}  // namespace pel
