/*
 * Turns VKString paths into UTF-8 and hands them to the platform layer, which does the real file
 * system work, while the path rules, name matching and error results are decided here. VKDir works
 * on a path whose validity was settled when it was set; VKFileStream owns one platform handle,
 * which has to be opened before use and is released by close() or the destructor. The path-text
 * helpers at the end touch no disk, and the folder code builds on them to find parents and form
 * child paths. Failures come back as false or a short count, except where VKFileStream throws.
 */
#include "base/vkfile.h"

#include <algorithm>
#include <string>

#include "base/platform/file_platform.h"

namespace vks {

namespace {

constexpr char16_t kSep = u'/';

bool isSeparator(char16_t c) { return c == kSep; }

// The path without trailing separators; the root "/" stays as it is.
VKString withoutTrailingSeparators(const VKString& path) {
    // Stopping at length 1 keeps the root: "/a//" becomes "/a" and "///" becomes "/". An empty
    // path stays empty.
    uint32_t n = path.length();
    while (n > 1 && isSeparator(path[n - 1])) --n;
    return path.left(n);
}

std::vector<VKString> toVKStrings(const std::vector<std::string>& paths) {
    std::vector<VKString> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) out.push_back(fromAnsi(p));
    return out;
}

// Appends to `failed` rather than replacing its content, so one list can collect the leftovers of
// several removals. The result comes from the platform call alone and is the same whether or not a
// list is given.
bool removeWithPlatform(const VKString& path, bool keepTop, std::vector<VKString>* failed) {
    std::vector<std::string> remaining;
    const bool ok = platform::removeTree(nativePath(path), keepTop, &remaining);
    if (failed) {
        for (VKString& p : toVKStrings(remaining)) failed->push_back(std::move(p));
    }
    return ok;
}

// Tries the folder itself first and climbs only when the parent is missing, so the usual case
// costs one system call. For "/a/b/c" with only "/a" present, the call for "c" recurses to "/a/b",
// whose parent exists, and then "c" is tried again.
bool createFolder(const VKString& rawPath, int depth) {
    const VKString path = withoutTrailingSeparators(rawPath);
    const std::string native = nativePath(path);
    switch (platform::createDirectory(native)) {
        case platform::CreateDirResult::Created:
            return true;
        case platform::CreateDirResult::AlreadyExists:
            // The existing entry may be a plain file, which must not count as a created folder.
            return platform::isDirectory(native);
        case platform::CreateDirResult::Failed:
            return false;
        case platform::CreateDirResult::ParentMissing:
            break;
    }
    // A path deeper than any real file system allows cannot be created part by part.
    if (depth > 4096) return false;
    // folderOf() keeps its final separator, so it is stripped to give the next level a path that
    // folderOf() can shorten again.
    const VKString parent = withoutTrailingSeparators(folderOf(path));
    // Ends the climb: a relative name such as "x" has no parent text, and the root is its own
    // parent, which would otherwise recurse without progress.
    if (parent.isEmpty() || parent == path) return false;
    if (!createFolder(parent, depth + 1)) return false;
    switch (platform::createDirectory(native)) {
        case platform::CreateDirResult::Created:
            return true;
        case platform::CreateDirResult::AlreadyExists:
            // Another process may have created the folder since the first attempt; that is still
            // success as long as it is a folder.
            return platform::isDirectory(native);
        default:
            return false;
    }
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and a trailing separator gives an empty last
// part. Callers have to skip these themselves. With `backslashToo` false, a backslash is an
// ordinary character of a name, as it is on this platform.
std::vector<VKString> splitParts(const VKString& text, bool backslashToo) {
    std::vector<VKString> parts;
    VKString current;
    for (char16_t c : text) {
        if (c == kSep || (backslashToo && c == u'\\')) {
            parts.push_back(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    parts.push_back(current);
    return parts;
}

}  // namespace

// ---- VKAbstractFile

VKAbstractFile::~VKAbstractFile() = default;

bool VKAbstractFile::isValidPath(const VKString& path) {
    return !path.isEmpty() && path.find(char16_t(0)) == VKString::npos;
}

// The one place where m_valid is computed. The path and its flag have to change together, because
// the file system methods test the flag instead of checking the text again.
void VKAbstractFile::setPath(const VKString& path) {
    m_path = path;
    m_valid = isValidPath(path);
}

bool VKAbstractFile::exists() const { return m_valid && platform::entryExists(nativePath(m_path)); }

bool VKAbstractFile::isDirectory() const {
    return m_valid && platform::isDirectory(nativePath(m_path));
}

VKString VKAbstractFile::separator() { return VKString(u"/"); }

VKString VKAbstractFile::driveSeparator() { return VKString(); }

// ---- VKDir

bool VKDir::create() {
    if (!m_valid) return false;
    return createFolder(m_path, 0);
}

bool VKDir::remove(std::vector<VKString>* failed) {
    if (!m_valid) return true;
    return removeWithPlatform(m_path, false, failed);
}

bool VKDir::removeContents(std::vector<VKString>* failed) {
    if (!m_valid) return true;
    return removeWithPlatform(m_path, true, failed);
}

// Matches are gathered in a local list first, so `names` is untouched when the folder cannot be
// read. On success they are added after whatever `names` already held, and only the added part is
// sorted.
bool VKDir::list(std::vector<VKString>& names, const VKString& pattern, uint32_t flags) const {
    if (!m_valid) return false;
    std::vector<platform::DirEntry> entries;
    if (!platform::listDirectory(nativePath(m_path), entries)) return false;
    const VKString effective = pattern.isEmpty() ? VKString(u"*") : pattern;
    std::vector<VKString> found;
    for (const platform::DirEntry& e : entries) {
        // Each flag excludes the other kind of entry, so passing both leaves nothing; use 0 to get
        // files and folders together.
        if ((flags & ListFolders) && !e.isDirectory) continue;
        if ((flags & ListFiles) && e.isDirectory) continue;
        VKString name = fromAnsi(e.name);
        if (wildcardMatch(effective, name)) found.push_back(std::move(name));
    }
    // Directory order is arbitrary here; sorting keeps "the first match" stable.
    std::sort(found.begin(), found.end());
    for (VKString& n : found) names.push_back(std::move(n));
    return true;
}

bool VKDir::listSubFolders(std::vector<VKDir>& folders, const VKString& pattern) const {
    std::vector<VKString> names;
    if (!list(names, pattern, ListFolders)) return false;
    for (const VKString& n : names) folders.emplace_back(joinPath(m_path, n));
    return true;
}

// Walks down one part at a time, with `current` holding the real on-disk path so far. For
// "de/EULA.txt" where the disk has "DE/EULA.TXT", "de" is not found exactly, the listing supplies
// "DE", and the next part is searched inside that folder. `found` is written only once every part
// has matched.
bool VKDir::findIgnoringCase(const VKString& folder, const VKString& relativePath,
                             VKString& found) {
    if (!isValidPath(folder) || !isValidPath(relativePath)) return false;
    VKString current = folder;
    bool any = false;
    for (const VKString& part : splitParts(relativePath, false)) {
        if (part.isEmpty() || part == u".") continue;
        // A parent step could lead out of `folder`, so the lookup refuses it instead of resolving
        // it.
        if (part == u"..") return false;
        any = true;
        const VKString exact = joinPath(current, part);
        // Testing the exact name first saves reading the folder, and makes it win over a sibling
        // that differs only in case.
        if (platform::entryExists(nativePath(exact))) {
            current = exact;
            continue;
        }
        std::vector<VKString> names;
        if (!VKDir(current).list(names)) return false;
        auto it = std::find_if(names.begin(), names.end(), [&](const VKString& n) {
            return n.equals(part, VKCompareMode::IgnoreCaseLocale);
        });
        if (it == names.end()) return false;
        current = joinPath(current, *it);
    }
    // A relative path such as "." or "/" names no entry, so it is a failure rather than a match
    // for `folder` itself.
    if (!any) return false;
    found = current;
    return true;
}

// Walks both texts once and, on a mismatch, returns to the last "*" and lets it swallow one more
// character. "*.txt" against "a.b.txt" fails at "a", then after the first dot, then at "b", and
// matches from the second dot on. Remembering only the last "*" is enough, since an earlier one
// never needs to take more once a later one is reached.
bool wildcardMatch(const VKString& pattern, const VKString& name) {
    using string_base::foldSimple;
    const uint32_t pn = pattern.length();
    const uint32_t nn = name.length();
    uint32_t p = 0;
    uint32_t n = 0;
    // Position after the last "*" and the name position it was tried at, for backtracking.
    uint32_t starP = UINT32_MAX;
    uint32_t starN = 0;
    while (n < nn) {
        // The star is tested before the literal comparison, so a "*" that occurs in the name
        // itself cannot use up the wildcard. It starts by matching nothing.
        if (p < pn && pattern[p] == u'*') {
            starP = ++p;
            starN = n;
        } else if (p < pn &&
                   (pattern[p] == u'?' || foldSimple(pattern[p]) == foldSimple(name[n]))) {
            ++p;
            ++n;
        } else if (starP != UINT32_MAX) {
            p = starP;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pn && pattern[p] == u'*') ++p;
    // The name is used up here; the pattern matches only if nothing but stars was left of it.
    return p == pn;
}

// ---- VKStream / VKFileStream

VKStream::~VKStream() = default;

VKFileStream::~VKFileStream() { close(); }

// Because the old handle is closed before the path is checked, a failed open leaves the stream
// closed, not on its previous file.
bool VKFileStream::open(const VKString& path, uint32_t flags) {
    close();
    if (!VKAbstractFile::isValidPath(path)) return false;
    platform::OpenMode mode;
    // This flag takes precedence: OpenRead and OpenWrite are not looked at when it is set.
    // Existing content is kept, as no truncation is requested.
    if (flags & OpenReadWriteCreate) {
        mode.read = true;
        mode.write = true;
        mode.create = true;
    } else {
        mode.read = (flags & OpenRead) != 0;
        mode.write = (flags & OpenWrite) != 0;
    }
    mode.sequential = (flags & (SequentialScan | SequentialScanAlt)) != 0;
    m_handle = platform::openFile(nativePath(path), mode, nullptr);
    return m_handle >= 0;
}

void VKFileStream::openOrThrow(const VKString& path, uint32_t flags) {
    if (!open(path, flags)) throw VKException("Failed to open file: %s", path);
}

void VKFileStream::close() {
    if (m_handle >= 0) {
        platform::closeFile(m_handle);
        m_handle = -1;
    }
}

void VKFileStream::requireOpen() const {
    if (m_handle < 0) throw VKException("Invalid operation");
}

int64_t VKFileStream::seek(int64_t distance, SeekOrigin origin) {
    requireOpen();
    platform::SeekOrigin o = platform::SeekOrigin::Begin;
    if (origin == Current) o = platform::SeekOrigin::Current;
    if (origin == End) o = platform::SeekOrigin::End;
    return platform::seekFile(m_handle, distance, o);
}

int64_t VKFileStream::position() {
    requireOpen();
    return platform::seekFile(m_handle, 0, platform::SeekOrigin::Current);
}

int64_t VKFileStream::size() {
    requireOpen();
    return platform::fileSize(m_handle);
}

size_t VKFileStream::readAt(int64_t offset, void* buffer, size_t count) {
    requireOpen();
    return platform::readFileAt(m_handle, offset, buffer, count);
}

size_t VKFileStream::read(void* buffer, size_t count) {
    requireOpen();
    return platform::readFile(m_handle, buffer, count);
}

size_t VKFileStream::writeAt(int64_t offset, const void* buffer, size_t count) {
    requireOpen();
    // Anything but an exact landing on `offset` writes nothing and returns 0, so data never goes
    // to the wrong place.
    if (offset < 0 || platform::seekFile(m_handle, offset, platform::SeekOrigin::Begin) != offset)
        return 0;
    return platform::writeFile(m_handle, buffer, count);
}

size_t VKFileStream::write(const void* buffer, size_t count) {
    requireOpen();
    return platform::writeFile(m_handle, buffer, count);
}

// Cuts at the current position, so seek to the wanted length first; any read or write in between
// moves the cut.
bool VKFileStream::truncate() {
    requireOpen();
    return platform::truncateFileHere(m_handle);
}

// When this throws, the part that did get written stays in the file and the position has moved
// with it.
void VKFileStream::writeAll(const void* buffer, size_t count) {
    if (write(buffer, count) != count) throw VKEWriteError(static_cast<uint32_t>(count));
}

// ---- whole files

bool readWholeFile(const VKString& path, VKStringA& content) {
    VKFileStream file;
    if (!file.open(path, VKFileStream::OpenRead | VKFileStream::ShareRead)) return false;
    const int64_t size = file.size();
    // A VKStringA counts its length in 32 bits.
    if (size < 0 || size >= static_cast<int64_t>(UINT32_MAX - 1)) return false;
    std::string buffer(static_cast<size_t>(size), '\0');
    // An empty file needs no read and succeeds with empty content. Otherwise a short read, for
    // example because the file shrank meanwhile, fails and leaves `content` as it was.
    const size_t got = buffer.empty() ? 0 : file.read(buffer.data(), buffer.size());
    if (got != buffer.size()) return false;
    content = VKStringA(buffer.data(), static_cast<uint32_t>(buffer.size()));
    return true;
}

// The old content is discarded on opening, so false after a failed write does not mean that the
// file is unchanged. The handle is closed before the count is compared, which covers both
// outcomes.
bool writeWholeFile(const VKString& path, const VKStringA& content) {
    if (!VKAbstractFile::isValidPath(path)) return false;
    platform::OpenMode mode;
    mode.write = true;
    mode.create = true;
    mode.truncate = true;
    const platform::FileHandle handle = platform::openFile(nativePath(path), mode, nullptr);
    if (handle == platform::kInvalidFile) return false;
    const size_t written = platform::writeFile(handle, content.c_str(), content.length());
    platform::closeFile(handle);
    return written == content.length();
}

bool fileExistsByOpening(const VKString& path) {
    VKFileStream file;
    return file.open(path, VKFileStream::OpenRead | VKFileStream::ShareRead);
}

// ---- path text

VKString fileNameOf(const VKString& path, bool withExtension) {
    const int sep = path.findLastOf(VKString(u"/"));
    VKString name = sep < 0 ? path : path.substr(static_cast<uint32_t>(sep) + 1);
    if (!withExtension) {
        // Searched in the name only, so a dot in a folder is ignored: "/v1.2/readme" stays
        // "readme". "a.tar.gz" becomes "a.tar".
        const int dot = name.findLastOf(VKString(u"."));
        if (dot >= 0) name = name.left(static_cast<uint32_t>(dot));
    }
    return name;
}

VKString folderOf(const VKString& path) {
    const int sep = path.findLastOf(VKString(u"/"));
    if (sep < 0) return VKString();
    return path.left(static_cast<uint32_t>(sep) + 1);
}

VKString withTrailingSeparator(const VKString& path) {
    // An empty folder stays empty: appending would turn "here" into the root.
    if (path.isEmpty() || isSeparator(path[path.length() - 1])) return path;
    return path + kSep;
}

VKString replaceExtension(const VKString& path, const VKString& extension) {
    const int sep = path.findLastOf(VKString(u"/"));
    const int dot = path.findLastOf(VKString(u"."));
    // A dot before the last separator belongs to a folder: "/v1.2/readme" with ".txt" gives
    // "/v1.2/readme.txt", not "/v1.txt".
    if (dot < 0 || dot < sep) return path + extension;
    return path.left(static_cast<uint32_t>(dot)) + extension;
}

// Separators are trimmed on both sides before one is inserted: "a/" and "/b" give "a/b". The root
// shrinks to nothing and gets its separator back, so "/" and "b" give "/b". An empty folder adds
// none, which keeps a relative name relative.
VKString joinPath(const VKString& folder, const VKString& name) {
    if (folder.isEmpty()) return name;
    uint32_t end = folder.length();
    while (end > 0 && isSeparator(folder[end - 1])) --end;
    uint32_t start = 0;
    while (start < name.length() && isSeparator(name[start])) ++start;
    return folder.left(end) + kSep + name.substr(start);
}

// Checks the start of the name, then rebuilds it part by part: "sub\.\dir\\file.txt" becomes
// "sub/dir/file.txt". `localPath` is set only on success.
bool localPathFromWireName(const VKString& wireName, VKString& localPath) {
    if (wireName.isEmpty() || wireName.find(char16_t(0)) != VKString::npos) return false;
    const char16_t first = wireName[0];
    // This has to be tested on the raw text, because the split below drops empty parts and would
    // turn "\dir" into the relative "dir".
    if (first == u'\\' || first == u'/') return false;
    const bool letter = (first >= u'A' && first <= u'Z') || (first >= u'a' && first <= u'z');
    if (wireName.length() >= 2 && letter && wireName[1] == u':') return false;
    VKString result;
    for (const VKString& part : splitParts(wireName, true)) {
        if (part.isEmpty() || part == u".") continue;
        // Refused wherever it occurs, even in "a\..\b", which would stay inside; no part is ever
        // resolved against another.
        if (part == u"..") return false;
        if (!result.isEmpty()) result.append(kSep);
        result.append(part);
    }
    // Names made only of dropped parts, such as ".\.", would otherwise yield an empty path that
    // stands for the folder itself.
    if (result.isEmpty()) return false;
    localPath = result;
    return true;
}

std::string nativePath(const VKString& path) { return toUtf8(path); }

}  // namespace vks
