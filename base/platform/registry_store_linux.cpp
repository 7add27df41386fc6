/*
 * Keeps a registry-like tree in the file system: a key is a directory, a value is a regular file
 * whose name starts with "@", and both carry escaped names. Key::open walks from a hive root or an
 * open parent one component at a time and leaves the Key holding a directory descriptor and the
 * rights asked for. Value access and listing check those rights, then work relative to that
 * descriptor. Writers make their deciding lookup under the hive's lock file, while readers take no
 * lock and rely on values being replaced by rename.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>

#include "base/platform/registry_casefold.h"
#include "base/platform/registry_store.h"

namespace vks::regstore {
namespace {

// Far above anything the system stores; a bigger file is not one of ours.
constexpr size_t kMaxValueFile = 64u << 20;

// Key::open tests both masks with &, so one bit of a group is enough to demand the matching
// permission on the key's directory.
constexpr uint32_t kChangingRights =
    kKeySetValue | kKeyCreateSubKey | kKeyCreateLink | kDelete | kWriteDac | kWriteOwner;
constexpr uint32_t kReadingRights = kKeyQueryValue | kKeyEnumerateSubKeys | kKeyNotify;

int errnoToCode(int e) {
    switch (e) {
        // listEntries passes on the errno left by readdir, which is 0 at a normal end of the
        // directory, so 0 has to mean success.
        case 0:
            return kOk;
        case ENOENT:
            return kNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return kAccessDenied;
        case ENAMETOOLONG:
            return kNameTooLong;
        case ENOTDIR:
        // A symlink or plain file standing where a key's directory belongs makes openDir fail with
        // one of these.
        case ELOOP:
            return kRegistryCorrupt;
        case ENOTEMPTY:
        case EEXIST:
            return kDirNotEmpty;
        default:
            return kRegistryIoFailed;
    }
}

// Owns at most one descriptor, with -1 for none. get() only lends it; release() hands it over, and
// the caller must then close it.
class FdGuard {
public:
    explicit FdGuard(int fd = -1) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

int openDir(int dirfd, const std::string& name) {
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The lock file and the temporary files of writeValue start with a dot, which keeps them out of
// lookups and listings.
bool isInternal(std::string_view fileName) { return !fileName.empty() && fileName[0] == '.'; }

// Serialises changes of one hive across threads and processes. The lock file is private to
// the hive's owner, so nobody else can hold the service's changes up; a process that cannot
// open it cannot change the hive either and simply fails at the change itself.
class HiveLock {
public:
    explicit HiveLock(Hive hive) {
        const std::string path = hiveDirectory(hive) + "/.lock";
        // flock belongs to the open file, and each HiveLock opens its own, so threads of one
        // process exclude each other too. For the same reason a second HiveLock on the same hive
        // in one thread would wait for itself forever.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~HiveLock() {
        if (fd_ >= 0) {
            ::close(fd_);  // releases the lock
        }
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;

private:
    int fd_ = -1;
};

// Directory entries of `dirfd` except "." and "..", read through a private duplicate.
int listEntries(int dirfd, std::vector<std::pair<std::string, unsigned char>>& out) {
    // Opening "." anew gives a separate read position. A dup() would share it with dirfd, and the
    // next listing would start where this one ended.
    int dupFd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dupFd < 0) {
        return errnoToCode(errno);
    }
    // On success the stream owns dupFd and closedir closes it; only the failure branch closes it
    // by hand.
    DIR* dir = ::fdopendir(dupFd);
    if (dir == nullptr) {
        const int e = errno;
        ::close(dupFd);
        return errnoToCode(e);
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (dirent* ent = ::readdir(dir)) {
        const std::string_view name = ent->d_name;
        if (name != "." && name != "..") {
            out.emplace_back(std::string(name), ent->d_type);
        }
        errno = 0;
    }
    const int e = errno;
    ::closedir(dir);
    return errnoToCode(e);
}

// Some file systems report DT_UNKNOWN, and only then is a stat needed. Symlinks are not followed,
// so a link to a directory does not count as one.
bool entryIsDir(int dirfd, const std::string& name, unsigned char type) {
    if (type != DT_UNKNOWN) {
        return type == DT_DIR;
    }
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool entryIsFile(int dirfd, const std::string& name, unsigned char type) {
    if (type != DT_UNKNOWN) {
        return type == DT_REG;
    }
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Finds the file name of key `name` (a directory) or value `name` (a file starting with "@")
// in `dirfd`, ignoring case.
int findIn(int dirfd, std::string_view name, bool isValue, std::string& fileName) {
    const std::string wanted = (isValue ? "@" : "") + escapeName(name);
    struct stat st {};
    // The exact spelling is tried first, which saves the scan and lets it win over other
    // spellings. Looking for "port" when "Port" is stored misses here and is found below by
    // comparing folded names.
    if (::fstatat(dirfd, wanted.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (isValue ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode))) {
        fileName = wanted;
        return kOk;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    if (int rc = listEntries(dirfd, entries); rc != kOk) {
        return rc;
    }
    const std::u32string folded = foldUtf8(name);
    std::string best;
    for (const auto& [entry, type] : entries) {
        // The leading "@" separates the two kinds, so a key and a value of the same name can stand
        // in one directory.
        if (isInternal(entry) || (entry[0] == '@') != isValue) {
            continue;
        }
        const std::string_view escaped = isValue ? std::string_view(entry).substr(1) : entry;
        if (foldUtf8(unescapeName(escaped)) != folded) {
            continue;
        }
        if (!(isValue ? entryIsFile(dirfd, entry, type) : entryIsDir(dirfd, entry, type))) {
            continue;
        }
        // Two spellings can only exist when written behind the store's back; pick one stably.
        if (best.empty() || entry < best) {
            best = entry;
        }
    }
    if (best.empty()) {
        return kNotFound;
    }
    fileName = std::move(best);
    return kOk;
}

// Creates each missing level in turn: "/var/lib/vks" gives "/var", "/var/lib" and then the whole
// path, once find returns npos. Searching from pos + 1 skips the leading slash. The mode is set
// only on directories made here, never on existing ones.
int mkdirs(const std::string& path, mode_t mode) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), mode) == 0) {
            (void)::chmod(partial.c_str(), mode);  // whatever the umask: others must read
        } else if (errno != EEXIST) {
            return errnoToCode(errno);
        }
    }
    return kOk;
}

// A new, renamed or removed entry is sure to survive a crash only once its directory is synced.
// The change is already visible by then, so the result is not reported.
void syncDir(int dirfd) { (void)::fsync(dirfd); }

// Works depth first, because a directory must be empty before it can be removed. It carries on
// after a failure and returns the first error, so a failed call may still have removed much of the
// tree.
int removeContents(int dirfd) {
    std::vector<std::pair<std::string, unsigned char>> entries;
    if (int rc = listEntries(dirfd, entries); rc != kOk) {
        return rc;
    }
    int result = kOk;
    for (const auto& [name, type] : entries) {
        if (entryIsDir(dirfd, name, type)) {
            FdGuard sub(openDir(dirfd, name));
            int rc = sub.get() < 0 ? errnoToCode(errno) : removeContents(sub.get());
            if (rc == kOk && ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
                rc = errnoToCode(errno);
            }
            if (rc != kOk && result == kOk) {
                result = rc;
            }
        } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && result == kOk) {
            result = errnoToCode(errno);
        }
    }
    return result;
}

}  // namespace

const char* hiveName(Hive hive) {
    return hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// The environment is read on each call, so a change of these variables moves the hive even for
// keys already open. VKS_REGISTRY_ROOT=/tmp/r gives /tmp/r/HKLM and /tmp/r/HKCU; set but empty, it
// counts as unset. Relative XDG_CONFIG_HOME and HOME values are passed over.
std::string hiveDirectory(Hive hive) {
    const char* root = std::getenv("VKS_REGISTRY_ROOT");
    if (root != nullptr && *root != '\0') {
        return std::string(root) + (hive == Hive::LocalMachine ? "/HKLM" : "/HKCU");
    }
    if (hive == Hive::LocalMachine) {
        return "/var/lib/vks/registry/HKLM";
    }
    std::string config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home != nullptr && home[0] == '/') {
            config = home;
        } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir) {
            config = pw->pw_dir;
        }
        config += "/.config";
    }
    return config + "/vks/registry/HKCU";
}

Key::~Key() { close(); }

Key::Key(Key&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      hive_(other.hive_),
      access_(other.access_),
      components_(std::move(other.components_)),
      fileNames_(std::move(other.fileNames_)) {}

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        hive_ = other.hive_;
        access_ = other.access_;
        components_ = std::move(other.components_);
        fileNames_ = std::move(other.fileNames_);
    }
    return *this;
}

void Key::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    components_.clear();
    fileNames_.clear();
}

// Joins the names as they stand on disk, whereas pathText joins the unescaped ones. Key::open
// fills both lists in step.
std::string Key::directory() const {
    std::string dir = hiveDirectory(hive_);
    for (const auto& name : fileNames_) {
        dir += '/';
        dir += name;
    }
    return dir;
}

std::string Key::pathText() const {
    std::string text = "\\";
    text += hiveName(hive_);
    for (const auto& name : components_) {
        text += '\\';
        text += name;
    }
    return text;
}

// With a parent, the parent's hive replaces the `hive` argument. Everything is gathered in locals
// and moved to `out` at the very end, so a failure leaves `out` as it was, and `out` may even be
// the parent itself.
int Key::open(Hive hive, const Key* parent, std::string_view subkey, uint32_t access, bool create,
              Key& out, bool* created) {
    if (created != nullptr) {
        *created = false;
    }
    std::vector<std::string> names;
    if (int rc = splitKeyPath(subkey, names); rc != kOk) {
        return rc;
    }
    std::vector<std::string> components;
    std::vector<std::string> fileNames;
    FdGuard dir;
    if (parent != nullptr) {
        if (!parent->isOpen()) {
            return kOpenFailed;
        }
        hive = parent->hive_;
        components = parent->components_;
        fileNames = parent->fileNames_;
        dir.reset(::openat(parent->fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) {
            return errnoToCode(errno);
        }
        // Whether the subkey exists is not known yet, so asking to create needs the right even if
        // nothing ends up being made. An empty subkey just reopens the parent and is exempt.
        if (create && !names.empty() && !(parent->access_ & kKeyCreateSubKey)) {
            return kAccessDenied;
        }
    } else {
        const std::string root = hiveDirectory(hive);
        dir.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0 && errno == ENOENT && create) {
            if (int rc = mkdirs(root, hive == Hive::LocalMachine ? 0755 : 0700); rc != kOk) {
                return rc;
            }
            dir.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (dir.get() < 0) {
            return errnoToCode(errno);
        }
    }

    // Taken at the first missing component, so opening existing keys never waits for a writer. It
    // is then held until the function returns, which is why later components need no second
    // lookup.
    std::unique_ptr<HiveLock> lock;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string fileName;
        int rc = findIn(dir.get(), names[i], false, fileName);
        if (rc == kNotFound && create) {
            if (!lock) {
                // Look again under the lock: another writer may just have made it.
                lock = std::make_unique<HiveLock>(hive);
                rc = findIn(dir.get(), names[i], false, fileName);
            }
            if (rc == kNotFound) {
                fileName = escapeName(names[i]);
                if (::mkdirat(dir.get(), fileName.c_str(), 0755) != 0) {
                    return errnoToCode(errno);
                }
                if (hive == Hive::LocalMachine) {
                    // Readable by every user whatever the writer's umask.
                    (void)::fchmodat(dir.get(), fileName.c_str(), 0755, 0);
                }
                syncDir(dir.get());
                if (created != nullptr && i + 1 == names.size()) {
                    *created = true;
                }
                rc = kOk;
            }
        }
        if (rc != kOk) {
            return rc;
        }
        FdGuard next(openDir(dir.get(), fileName));
        if (next.get() < 0) {
            return errnoToCode(errno);
        }
        dir.reset(next.release());
        // Keeps the stored spelling, not the caller's: opening "software" where "SOFTWARE" exists
        // records "SOFTWARE".
        components.push_back(unescapeName(fileName));
        fileNames.push_back(std::move(fileName));
    }

    int mode = 0;
    if (access & kChangingRights) {
        mode |= W_OK;
    }
    if (access & kReadingRights) {
        // Reading needs both bits: R_OK to list the directory and X_OK to reach the files in it.
        mode |= R_OK | X_OK;
    }
    if (mode != 0 && ::faccessat(dir.get(), ".", mode, AT_EACCESS) != 0) {
        return errnoToCode(errno);
    }

    out.close();
    out.fd_ = dir.release();
    out.hive_ = hive;
    out.access_ = access;
    out.components_ = std::move(components);
    out.fileNames_ = std::move(fileNames);
    return kOk;
}

int Key::checkOpen(uint32_t right) const {
    if (!isOpen()) {
        return kOpenFailed;
    }
    if ((access_ & right) != right) {
        return kAccessDenied;
    }
    return kOk;
}

// A removed directory that is still held open has no links left and no entries, so each lookup in
// it would just say "not found". The link count tells a deleted key from a missing entry.
int Key::findEntry(std::string_view name, bool isValue, std::string& fileName) const {
    int rc = findIn(fd_, name, isValue, fileName);
    if (rc == kNotFound) {
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
            return kKeyDeleted;
        }
    }
    return rc;
}

int Key::readValue(std::string_view name, Value& out) const {
    if (int rc = checkOpen(kKeyQueryValue); rc != kOk) {
        return rc;
    }
    if (int rc = checkName(name, true); rc != kOk) {
        // writeValue refuses such a name through the same check, so no value can have it and it is
        // simply not found.
        return rc == kNameTooLong ? kNotFound : rc;
    }
    std::string fileName;
    if (int rc = findEntry(name, true, fileName); rc != kOk) {
        return rc;
    }
    FdGuard file(::openat(fd_, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        return errnoToCode(errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return errnoToCode(errno);
    }
    // Checked on the opened file, since the name may have come to mean another file after the
    // lookup.
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxValueFile) {
        return kRegistryCorrupt;
    }
    std::string data;
    // The spare byte lets the loop end on a read of 0: a 10-byte file fills 10 of 11 bytes, the
    // next read returns 0, and the buffer is cut back to 10.
    data.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(file.get(), data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errnoToCode(errno);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return decodeValue(data, out);
}

bool Key::valueExists(std::string_view name) const {
    std::string fileName;
    return checkOpen(kKeyQueryValue) == kOk && checkName(name, true) == kOk &&
           findEntry(name, true, fileName) == kOk;
}

int Key::writeValue(std::string_view name, const Value& value) const {
    if (int rc = checkOpen(kKeySetValue); rc != kOk) {
        return rc;
    }
    if (int rc = checkName(name, true); rc != kOk) {
        return rc;
    }
    const std::string contents = encodeValue(value);
    HiveLock lock(hive_);
    std::string fileName;
    // An existing value keeps its file name, so writing "port" over "Port" replaces that file
    // instead of adding a second spelling.
    int rc = findEntry(name, true, fileName);
    if (rc == kNotFound) {
        fileName = "@" + escapeName(name);
    } else if (rc != kOk) {
        return rc;
    }

    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random{std::random_device{}()};
    // The process id separates processes, the counter separates threads, and the random part
    // avoids files left by an earlier process with the same id. The file lies in the key's own
    // directory so that the rename stays within one file system.
    const std::string tempName = ".tmp-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)) + "-" +
                                 std::to_string(random());
    FdGuard file(::openat(fd_, tempName.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) {
        const int e = errno;
        struct stat st {};
        if (e == ENOENT && ::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
            return kKeyDeleted;
        }
        return errnoToCode(e);
    }
    // Takes errno as an argument because closing and unlinking here may overwrite it.
    auto fail = [&](int e) {
        file.reset(-1);
        ::unlinkat(fd_, tempName.c_str(), 0);
        return errnoToCode(e);
    };
    if (hive_ == Hive::LocalMachine && ::fchmod(file.get(), 0644) != 0) {
        return fail(errno);
    }
    size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(file.get(), contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the value's name on
    // an incomplete file.
    if (::fsync(file.get()) != 0) {
        return fail(errno);
    }
    // Some file systems report a write error only at close. release() comes first so that the
    // guard does not close the same number again.
    if (::close(file.release()) != 0) {
        return fail(errno);
    }
    // Replaces the old file in one step: a reader opens either the old contents or the new, never
    // a mixture.
    if (::renameat(fd_, tempName.c_str(), fd_, fileName.c_str()) != 0) {
        return fail(errno);
    }
    syncDir(fd_);
    return kOk;
}

int Key::deleteValue(std::string_view name) const {
    if (int rc = checkOpen(kKeySetValue); rc != kOk) {
        return rc;
    }
    if (int rc = checkName(name, true); rc != kOk) {
        return rc == kNameTooLong ? kNotFound : rc;
    }
    HiveLock lock(hive_);
    std::string fileName;
    if (int rc = findEntry(name, true, fileName); rc != kOk) {
        return rc;
    }
    if (::unlinkat(fd_, fileName.c_str(), 0) != 0) {
        return errnoToCode(errno);
    }
    syncDir(fd_);
    return kOk;
}

namespace {

// Uses the same filters as findIn. Names are sorted by folded form, then by stored spelling, so
// "b" and "A" come out as "A", "b" whatever order the directory has. `out` is left alone if the
// listing fails.
int enumerate(int fd, bool values, std::vector<std::string>& out) {
    std::vector<std::pair<std::string, unsigned char>> entries;
    if (int rc = listEntries(fd, entries); rc != kOk) {
        return rc;
    }
    std::vector<std::pair<std::u32string, std::string>> found;
    for (const auto& [entry, type] : entries) {
        if (isInternal(entry) || (entry[0] == '@') != values) {
            continue;
        }
        if (!(values ? entryIsFile(fd, entry, type) : entryIsDir(fd, entry, type))) {
            continue;
        }
        std::string name = unescapeName(values ? std::string_view(entry).substr(1) : entry);
        // std::move is only a cast here; the string is moved inside emplace_back, after foldUtf8
        // has read it.
        found.emplace_back(foldUtf8(name), std::move(name));
    }
    std::sort(found.begin(), found.end());
    out.clear();
    for (auto& item : found) {
        out.push_back(std::move(item.second));
    }
    return kOk;
}

}  // namespace

int Key::enumSubKeys(std::vector<std::string>& out) const {
    if (int rc = checkOpen(kKeyEnumerateSubKeys); rc != kOk) {
        return rc;
    }
    return enumerate(fd_, false, out);
}

int Key::enumValues(std::vector<std::string>& out) const {
    if (int rc = checkOpen(kKeyQueryValue); rc != kOk) {
        return rc;
    }
    return enumerate(fd_, true, out);
}

int Key::deleteKey() const { return deleteSelf(false); }

int Key::deleteTree() const { return deleteSelf(true); }

int Key::deleteSelf(bool recursive) const {
    if (int rc = checkOpen(kDelete); rc != kOk) {
        return rc;
    }
    if (components_.empty()) {
        return kAccessDenied;  // a hive root stays
    }
    HiveLock lock(hive_);
    // Find the parent again and make sure its entry is still this very directory.
    const std::string root = hiveDirectory(hive_);
    FdGuard parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        return errno == ENOENT ? kKeyDeleted : errnoToCode(errno);
    }
    // Stops one short of the last name, which leaves `parent` at the directory that holds this
    // key's entry.
    for (size_t i = 0; i + 1 < fileNames_.size(); ++i) {
        FdGuard next(openDir(parent.get(), fileNames_[i]));
        if (next.get() < 0) {
            return errno == ENOENT ? kKeyDeleted : errnoToCode(errno);
        }
        parent.reset(next.release());
    }
    const std::string& own = fileNames_.back();
    struct stat mine {};
    struct stat entry {};
    // The key may have been deleted and made again under the same name since it was opened. Device
    // and inode then differ, and the new key must not be removed.
    if (::fstat(fd_, &mine) != 0 ||
        ::fstatat(parent.get(), own.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        mine.st_dev != entry.st_dev || mine.st_ino != entry.st_ino) {
        return kKeyDeleted;
    }

    if (recursive) {
        if (int rc = removeContents(fd_); rc != kOk) {
            return rc;
        }
    } else {
        std::vector<std::pair<std::string, unsigned char>> entries;
        if (int rc = listEntries(fd_, entries); rc != kOk) {
            return rc;
        }
        // Subkeys are looked for before anything is unlinked, so a refused deletion leaves the
        // values in place.
        for (const auto& [name, type] : entries) {
            if (entryIsDir(fd_, name, type)) {
                return kDirNotEmpty;
            }
        }
        for (const auto& [name, type] : entries) {
            if (::unlinkat(fd_, name.c_str(), 0) != 0) {
                return errnoToCode(errno);
            }
        }
    }
    if (::unlinkat(parent.get(), own.c_str(), AT_REMOVEDIR) != 0) {
        return errnoToCode(errno);
    }
    syncDir(parent.get());
    return kOk;
}

}  // namespace vks::regstore
