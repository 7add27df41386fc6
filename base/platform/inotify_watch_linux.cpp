/*
 * Reports changes in one directory, or in its whole tree, through inotify. start() opens its own
 * descriptor on the root, and addTree() places the watches and records the path of each in paths_.
 * wait() polls and hands pending events to drain(), which decides whether they count as a change
 * and then extends the watches through addTree() or rescan(). The flags gone_ and failed_ outlast
 * a call, so a loss first returned as Changed comes back as Gone or Failed from the next wait().
 * start() has to come first, because wait() returns Failed without an inotify descriptor.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string_view>
#include <vector>

#include "base/platform/inotify_watch.h"

namespace vks::regstore {
namespace {

// IN_MODIFY is left out, so a file's new content is noticed when its writer closes it, not at each
// write.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_EXCL_UNLINK;

// An empty name is not internal: events about a watched directory itself carry no name and must
// still count.
bool isInternalName(std::string_view name) { return !name.empty() && name[0] == '.'; }

// Subdirectories that are keys (values are files, the store's own names start with ".").
std::vector<std::string> keyDirectories(int dirFd) {
    std::vector<std::string> out;
    // Opening "." gives a separate read position, so listing does not move the one of dirFd. After
    // fdopendir() succeeds, closedir() closes this descriptor too.
    int dupFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dupFd < 0) {
        return out;
    }
    DIR* dir = ::fdopendir(dupFd);
    if (dir == nullptr) {
        ::close(dupFd);
        return out;
    }
    while (dirent* ent = ::readdir(dir)) {
        const std::string_view name = ent->d_name;
        if (name == "." || name == ".." || isInternalName(name) || name[0] == '@') {
            continue;
        }
        bool isDir = ent->d_type == DT_DIR;
        // Some file systems leave the entry type unknown, so it is looked up. Symbolic links are
        // not followed and therefore do not count as keys.
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir =
                ::fstatat(dirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) {
            out.emplace_back(name);
        }
    }
    ::closedir(dir);
    return out;
}

}  // namespace

TreeWatch::~TreeWatch() {
    // Closing the inotify descriptor also drops its watches, so they need no removal one by one.
    if (inotifyFd_ >= 0) {
        ::close(inotifyFd_);
    }
    if (rootFd_ >= 0) {
        ::close(rootFd_);
    }
}

int TreeWatch::start(int dirFd, bool subtree) {
    if (inotifyFd_ >= 0) {
        return EBUSY;
    }
    subtree_ = subtree;
    rootFd_ = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) {
        return errno;
    }
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) {
        return errno;
    }
    // addTree() returns nothing; a root that could not be watched shows as rootWd_ still being -1.
    addTree(rootFd_, "");
    if (rootWd_ < 0) {
        return failed_ ? EIO : ENOENT;
    }
    // While anyone holds the key's directory open, its own removal is not reported on it; the
    // parent's entry going away is.
    const int parent = ::openat(rootFd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
        const std::string procPath = "/proc/self/fd/" + std::to_string(parent);
        // The watch belongs to the directory, not to the descriptor, so the descriptor can be
        // closed at once. Only IN_DELETE is asked for, and drain() uses it merely as a hint to
        // check the root.
        parentWd_ = ::inotify_add_watch(inotifyFd_, procPath.c_str(), IN_DELETE | IN_ONLYDIR);
        ::close(parent);
    }
    return 0;
}

void TreeWatch::addTree(int dirFd, const std::string& relPath) {
    // Watch through the open descriptor, so a key renamed meanwhile is still the one watched.
    const std::string procPath = "/proc/self/fd/" + std::to_string(dirFd);
    // Adding a directory that is already watched returns its existing watch descriptor. rescan()
    // relies on this to tell kept directories from those that left the tree.
    const int wd = ::inotify_add_watch(inotifyFd_, procPath.c_str(), kWatchMask);
    if (wd < 0) {
        if (relPath.empty()) {
            failed_ = true;
        }
        return;  // a subkey that vanished meanwhile needs no watch
    }
    if (relPath.empty()) {
        rootWd_ = wd;
    }
    // Overwrites the path of a directory seen before. Paths are relative to the root: child "B" of
    // "A" is stored as "A/B", direct children as the bare name.
    paths_[wd] = relPath;
    if (!subtree_) {
        return;
    }
    // Watch first, list second: a subkey created in between shows up in one or the other.
    for (const std::string& name : keyDirectories(dirFd)) {
        const int child =
            ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            addTree(child, relPath.empty() ? name : relPath + "/" + name);
            ::close(child);
        }
    }
}

void TreeWatch::rescan() {
    std::map<int, std::string> old;
    // The old map is set aside so that paths_ holds just what the new walk finds. Watches present
    // only in the old map are then removed, while the others stay in place without a gap.
    old.swap(paths_);
    addTree(rootFd_, "");
    for (const auto& [wd, path] : old) {
        if (paths_.find(wd) == paths_.end()) {
            ::inotify_rm_watch(inotifyFd_, wd);  // moved out of the watched tree
        }
    }
}

bool TreeWatch::drain() {
    // Events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buffer[16384];
    bool changed = false;
    bool needRescan = false;
    bool parentEvent = false;
    std::vector<std::pair<int, std::string>> newDirs;
    while (true) {
        // The descriptor is non-blocking: the loop reads until EAGAIN, which means the queue is
        // empty and is not a failure.
        const ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                failed_ = true;
            }
            break;
        }
        if (n == 0) {
            break;
        }
        for (ssize_t pos = 0; pos < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + pos);
            // Events vary in length: a 16-byte header plus len bytes of name with zero padding.
            // For "@a" len is 16, so pos moves on by 32.
            pos += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // Building the view from the C string stops at the first zero byte and so leaves out
            // the padding.
            const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : "";
            if (ev->wd == parentWd_ && parentWd_ != rootWd_) {
                // The deleted entry may be a sibling of the root, so this does not count as a
                // change by itself; the link count below decides.
                parentEvent = parentEvent || (ev->mask & IN_DELETE);
                continue;
            }
            if (ev->mask & IN_Q_OVERFLOW) {
                changed = true;
                needRescan = subtree_;
                continue;
            }
            // The kernel has dropped this watch, either because the directory is gone or because
            // rescan() removed it. In the second case paths_ no longer holds the entry and erase()
            // does nothing.
            if (ev->mask & IN_IGNORED) {
                if (ev->wd == rootWd_) {
                    gone_ = true;
                    changed = true;
                }
                paths_.erase(ev->wd);
                continue;
            }
            if (ev->wd == rootWd_ && (ev->mask & IN_DELETE_SELF)) {
                gone_ = true;
                changed = true;
                continue;
            }
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                // A subkey's own deletion or move; its parent reports the name change too.
                changed = changed || ev->wd == rootWd_;
                continue;
            }
            if (isInternalName(name)) {
                continue;  // temporary files and the lock file
            }
            changed = true;
            if (subtree_ && (ev->mask & IN_ISDIR)) {
                // A moved directory makes the stored paths of everything below it stale, so the
                // whole tree is walked again. A created one only needs its own watches.
                if (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
                    needRescan = true;
                } else if (ev->mask & IN_CREATE) {
                    newDirs.emplace_back(ev->wd, std::string(name));
                }
            }
        }
    }
    if ((changed || parentEvent) && !gone_) {
        struct stat st {};
        // rootFd_ keeps the removed directory alive, so it can still be queried; a link count of 0
        // shows that it has no name left.
        if (::fstat(rootFd_, &st) == 0 && st.st_nlink == 0) {
            gone_ = true;
            changed = true;
        }
    }
    if (gone_) {
        return changed;
    }
    if (needRescan) {
        rescan();
    } else {
        // Handled only after the queue has been read. addTree() also walks what was already
        // created inside the new directory, before its watch existed.
        for (const auto& [wd, name] : newDirs) {
            const auto it = paths_.find(wd);
            // The parent's watch was dropped by a later event in the same batch, so there is no
            // path to start from.
            if (it == paths_.end()) {
                continue;
            }
            const std::string parentPath = it->second;
            const int parent = ::openat(rootFd_, parentPath.empty() ? "." : parentPath.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (parent < 0) {
                continue;
            }
            const int child =
                ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                addTree(child, parentPath.empty() ? name : parentPath + "/" + name);
                ::close(child);
            }
            ::close(parent);
        }
    }
    return changed;
}

TreeWatch::Result TreeWatch::wait(int stopFd, int quietMs, int maxBurstMs) {
    using Clock = std::chrono::steady_clock;
    if (failed_ || inotifyFd_ < 0) {
        return Result::Failed;
    }
    if (gone_) {
        return Result::Gone;
    }
    bool changed = false;
    Clock::time_point burstStart;
    while (true) {
        int timeout = -1;
        if (changed) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - burstStart)
                    .count();
            if (spent >= maxBurstMs) {
                return Result::Changed;
            }
            // Waits for the quiet period or the rest of the burst, whichever is shorter: with 50
            // and 1000 ms, 980 ms spent leaves a timeout of 20 ms.
            timeout = static_cast<int>(std::min<long long>(quietMs, maxBurstMs - spent));
        }
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int n = ::poll(fds, stopFd >= 0 ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Result::Failed;
        }
        // Tested before the change events, so a stop wins even when a change has already been
        // collected.
        if (stopFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            return Result::Stopped;
        }
        if (n == 0) {
            return Result::Changed;  // quiet period over (only reached with a change pending)
        }
        if (fds[0].revents & POLLIN) {
            // drain() also returns false, for instance when only the store's own files changed;
            // without an earlier change the next poll then waits without a limit again.
            if (drain() && !changed) {
                changed = true;
                burstStart = Clock::now();
            }
            if (failed_) {
                // A change already collected is returned first; failed_ stays set and makes the
                // next call return Failed.
                return changed ? Result::Changed : Result::Failed;
            }
            if (gone_ && changed) {
                return Result::Changed;  // nothing more can follow
            }
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            failed_ = true;
            return changed ? Result::Changed : Result::Failed;
        }
    }
}

}  // namespace vks::regstore
