// Named events as FIFOs: setting writes one byte (a full pipe already counts as set), waiting
// polls for readable FIFOs and draining consumes the setting, so several settings read as one.
// Every side opens the FIFO read-write: the open never blocks and the bytes stay while any
// process holds the FIFO open.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "base/platform/namedevent_platform.h"

namespace vks::platform {

namespace {

constexpr const char* kDefaultFolder = "/dev/shm/vks-events";

// Creates the shared folder (sticky and world-writable, like /tmp) when missing and refuses
// anything that is not a real directory.
bool ensureFolder(const std::string& folder, int& error) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = errno;
            return false;
        }
        if (mkdir(folder.c_str(), 01777) != 0 && errno != EEXIST) {
            error = errno;
            return false;
        }
        if (lstat(folder.c_str(), &st) != 0) {
            error = errno;
            return false;
        }
        // The umask trims the mode; only the creator can widen it, and a failure here only
        // limits which accounts can use the events.
        if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) (void)chmod(folder.c_str(), 01777);
    }
    if (!S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace

std::string namedEventFolder() {
    const char* dir = std::getenv("VKS_EVENT_DIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return kDefaultFolder;
}

int namedEventOpen(const std::string& name, int& error) {
    const std::string folder = namedEventFolder();
    if (!ensureFolder(folder, error)) return -1;
    const std::string path = folder + "/" + name;
    bool created = false;
    if (mkfifo(path.c_str(), 0666) == 0)
        created = true;
    else if (errno != EEXIST) {
        error = errno;
        return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = errno;
        close(fd);
        return -1;
    }
    // Anything but a FIFO under this name is not one of ours.
    if (!S_ISFIFO(st.st_mode)) {
        error = EINVAL;
        close(fd);
        return -1;
    }
    // Service and GUIs run under different accounts; the umask must not lock them out.
    if (created) (void)fchmod(fd, 0666);
    return fd;
}

void namedEventClose(int handle) {
    if (handle >= 0) close(handle);
}

bool namedEventSet(int handle, int& error) {
    const char one = 1;
    for (;;) {
        ssize_t n = write(handle, &one, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // pipe full: set
        error = n < 0 ? errno : EIO;
        return false;
    }
}

bool namedEventConsume(int handle) {
    char buf[256];
    bool any = false;
    for (;;) {
        ssize_t n = read(handle, buf, sizeof buf);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any;
    }
}

int wakeHandleCreate(int& error) {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) error = errno;
    return fd;
}

void wakeHandleSignal(int handle) {
    if (handle < 0) return;
    std::uint64_t one = 1;
    // A full counter is still signalled; nothing else can go wrong that a caller could handle.
    while (write(handle, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void wakeHandleClose(int handle) {
    if (handle >= 0) close(handle);
}

WaitOutcome waitForAny(const std::vector<int>& handles, const std::vector<int>& wakeHandles,
                       int timeoutMs, std::vector<bool>& ready, int& error) {
    std::vector<pollfd> fds;
    fds.reserve(handles.size() + wakeHandles.size());
    for (int h : wakeHandles) fds.push_back(pollfd{h, POLLIN, 0});  // negative fds are ignored
    for (int h : handles) fds.push_back(pollfd{h, POLLIN, 0});
    ready.assign(handles.size(), false);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int n = poll(fds.data(), fds.size(), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return WaitOutcome::Failed;
        }
        if (n == 0) return WaitOutcome::Timeout;
        for (std::size_t i = 0; i < wakeHandles.size(); ++i)
            if (fds[i].revents != 0) return WaitOutcome::Woken;
        bool any = false;
        for (std::size_t i = 0; i < handles.size(); ++i) {
            const short re = fds[wakeHandles.size() + i].revents;
            if (re & POLLNVAL) {
                error = EBADF;
                return WaitOutcome::Failed;
            }
            if (re & POLLIN) {
                ready[i] = true;
                any = true;
            }
        }
        if (any) return WaitOutcome::Ready;
    }
}

}  // namespace vks::platform
