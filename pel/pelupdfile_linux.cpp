// Files below a working folder, opened part by part with openat() so that no link inside the
// folder is ever followed and nothing is written outside it; the archive's file source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

int openOutputBelow(const std::string& root, const std::vector<std::string>& parts,
                    std::string* why) {
    if (parts.empty()) {
        if (why) *why = "empty name";
        return -1;
    }
    const int dir = openParentBelow(root, parts, true, why);
    if (dir < 0) return -1;
    const std::string& name = parts.back();
    // O_NONBLOCK: a FIFO in the way must not block the open; it is moved aside instead.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(dir, name.c_str(), flags, 0644);
    if (fd < 0) {
        // A busy file (or a link, or anything that cannot be opened) is moved aside, so the
        // new content can take its name.
        const std::string aside = name + "_T";
        ::unlinkat(dir, aside.c_str(), 0);
        if (::renameat(dir, name.c_str(), dir, aside.c_str()) == 0) {
            fd = ::openat(dir, name.c_str(), flags, 0644);
        }
        if (fd < 0 && why) *why = errnoText("file " + name);
    }
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fd = -1;
            if (why) *why = "file " + name + " is not a regular file";
        }
    }
    ::close(dir);
    return fd;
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
    bool ok = writeAllFd(fd, data, size);
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

std::unique_ptr<ByteSource> fileSource(const std::string& path) {
    const int fd = ::open(nativePath(path.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<FileSource>(fd);
}

}  // namespace pel
