#pragma once
// Files and folders: path values that know whether they are well-formed (VKAbstractFile),
// folders created with their parents, listed and removed recursively (VKDir), a seekable file
// handle (VKFileStream), whole-file helpers and the path-text helpers.
//
// Paths are VKString with the native separator "/". Names that come from the update server
// keep their backslashes until localPathFromWireName() turns them into a relative local path.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/vkstring.h"

namespace vks {

class VKAbstractFile {
public:
    VKAbstractFile() = default;
    explicit VKAbstractFile(const VKString& path) { setPath(path); }
    virtual ~VKAbstractFile();

    // Stores the path and computes the valid flag: a path is valid when it is not empty and
    // holds no NUL character.
    virtual void setPath(const VKString& path);
    // The file system knows the path (a dangling symbolic link counts).
    [[nodiscard]] virtual bool exists() const;
    // It exists and is a folder (symbolic links followed).
    [[nodiscard]] virtual bool isDirectory() const;
    // The full paths of entries that could not be deleted are appended to `failed` when given.
    [[nodiscard]] virtual bool remove(std::vector<VKString>* failed = nullptr) = 0;
    [[nodiscard]] virtual bool removeContents(std::vector<VKString>* failed = nullptr) = 0;
    [[nodiscard]] virtual bool create() = 0;
    virtual void assign(const VKString& path) { setPath(path); }
    virtual VKString path() const { return m_path; }
    virtual bool isValid() const { return m_valid; }

    // The path separator, "/". Fixed on this platform.
    static VKString separator();
    // The drive separator; there are no drives here, so it is empty.
    static VKString driveSeparator();
    // The validity rule of setPath() for any text.
    [[nodiscard]] static bool isValidPath(const VKString& path);

protected:
    VKString m_path;
    bool m_valid = false;
};

class VKDir : public VKAbstractFile {
public:
    // Flags of list().
    static constexpr uint32_t ListFiles = 1;    // everything that is not a folder
    static constexpr uint32_t ListFolders = 2;  // real folders only, never links to folders

    VKDir() = default;
    explicit VKDir(const VKString& path) : VKAbstractFile(path) {}

    // Creates the folder and any missing parents. An existing folder counts as success; an
    // existing entry that is not a folder, or an invalid path, is a failure.
    [[nodiscard]] bool create() override;
    // Removes the folder and everything in it. Symbolic links are deleted as links and never
    // followed: a link to a folder elsewhere leaves that folder's contents alone. Goes on
    // after failures; false when anything remains. An invalid or missing path gives true.
    [[nodiscard]] bool remove(std::vector<VKString>* failed = nullptr) override;
    // The same for everything inside the folder, leaving the folder itself. A path that is a
    // symbolic link (or anything but a folder) is not emptied and gives false.
    [[nodiscard]] bool removeContents(std::vector<VKString>* failed = nullptr) override;

    // Names (not paths) of the entries matching `pattern` ("*" when empty; "*" and "?" are
    // wildcards, letters match ignoring case), sorted, without "." and "..". `flags`
    // ListFiles or ListFolders restrict the list; 0 lists both. False when the folder cannot
    // be read.
    [[nodiscard]] bool list(std::vector<VKString>& names, const VKString& pattern = VKString(),
                            uint32_t flags = 0) const;
    // The matching sub-folders as VKDir objects with full paths.
    [[nodiscard]] bool listSubFolders(std::vector<VKDir>& folders,
                                      const VKString& pattern = VKString()) const;

    // Looks up `relativePath` ("/"-separated) below `folder` ignoring the case of every part,
    // as files inside downloaded packages are matched: "de/EULA.txt" finds "DE/EULA.TXT".
    // An exact match wins; otherwise the first match in sorted order. On success `found`
    // holds the full path as it is on disk.
    [[nodiscard]] static bool findIgnoringCase(const VKString& folder, const VKString& relativePath,
                                               VKString& found);
};

// Matches a name against a pattern with "*" and "?", ignoring case.
[[nodiscard]] bool wildcardMatch(const VKString& pattern, const VKString& name);

// The abstract stream below VKFileStream.
class VKStream {
public:
    enum SeekOrigin : uint32_t { Begin = 0, Current = 1, End = 2 };

    virtual ~VKStream();
    // The new position, or -1.
    virtual int64_t seek(int64_t distance, SeekOrigin origin) = 0;
    virtual int64_t position() = 0;
    virtual int64_t size() = 0;
    // Reads at `offset` without moving the stream's position; returns the bytes read.
    virtual size_t readAt(int64_t offset, void* buffer, size_t count) = 0;
    virtual size_t read(void* buffer, size_t count) = 0;
    // Writes at `offset`; the position ends after the written bytes. Returns the bytes written.
    virtual size_t writeAt(int64_t offset, const void* buffer, size_t count) = 0;
    virtual size_t write(const void* buffer, size_t count) = 0;
    // End of file at the current position.
    [[nodiscard]] virtual bool truncate() = 0;
};

class VKFileStream : public VKStream {
public:
    // Flags of open().
    static constexpr uint32_t OpenReadWriteCreate = 0x1;  // read and write; create when missing
    static constexpr uint32_t OpenRead = 0x2;
    static constexpr uint32_t OpenWrite = 0x4;
    // Share modes: accepted for compatibility; files are not locked against others here.
    static constexpr uint32_t ShareRead = 0x10;
    static constexpr uint32_t ShareWrite = 0x20;
    static constexpr uint32_t ShareDelete = 0x40;
    static constexpr uint32_t SequentialScan = 0x100;
    static constexpr uint32_t SequentialScanAlt = 0x200;

    VKFileStream() = default;
    VKFileStream(const VKFileStream&) = delete;
    VKFileStream& operator=(const VKFileStream&) = delete;
    ~VKFileStream() override;

    // Without OpenReadWriteCreate the file must exist. Raises nothing; an open stream is
    // closed first.
    [[nodiscard]] bool open(const VKString& path, uint32_t flags);
    // The same, raising VKException "Failed to open file: %s" (the path) on failure.
    void openOrThrow(const VKString& path, uint32_t flags);
    void close();
    bool isOpen() const { return m_handle >= 0; }

    // Every operation on a closed stream raises VKException "Invalid operation".
    int64_t seek(int64_t distance, SeekOrigin origin) override;
    int64_t position() override;
    int64_t size() override;
    size_t readAt(int64_t offset, void* buffer, size_t count) override;
    size_t read(void* buffer, size_t count) override;
    size_t writeAt(int64_t offset, const void* buffer, size_t count) override;
    size_t write(const void* buffer, size_t count) override;
    [[nodiscard]] bool truncate() override;

    // Writes the whole block; a block not written completely raises
    // VKEWriteError "Failed to write %u bytes!".
    void writeAll(const void* buffer, size_t count);

private:
    void requireOpen() const;

    int m_handle = -1;
};

// Reads a whole existing file. True when every byte was read.
[[nodiscard]] bool readWholeFile(const VKString& path, VKStringA& content);
// Creates or truncates the file and writes `content` as its whole content.
[[nodiscard]] bool writeWholeFile(const VKString& path, const VKStringA& content);
// The file can be opened for reading.
[[nodiscard]] bool fileExistsByOpening(const VKString& path);

// ---- path text ("/"-separated)
// The part after the last separator, with or without its extension (cut at the last ".").
VKString fileNameOf(const VKString& path, bool withExtension = true);
// Everything up to and including the last separator; empty when there is none.
VKString folderOf(const VKString& path);
// The path with exactly one trailing separator added when it has none.
VKString withTrailingSeparator(const VKString& path);
// The path up to the last "." of its last part, plus `extension` (which brings its own dot);
// the whole path plus `extension` when the last part has no dot.
VKString replaceExtension(const VKString& path, const VKString& extension);
// A folder and a name with exactly one separator between them.
VKString joinPath(const VKString& folder, const VKString& name);

// Turns a name from the update server ("sub\dir\file.txt") into a relative local path
// ("sub/dir/file.txt"). Refuses (false) names that would leave their folder: absolute
// names, drive prefixes ("C:"), ".." parts, and empty names or names with NUL. Empty and
// "." parts are dropped.
[[nodiscard]] bool localPathFromWireName(const VKString& wireName, VKString& localPath);

// The native (UTF-8) form of a path, for system calls.
std::string nativePath(const VKString& path);

}  // namespace vks

using vks::VKAbstractFile;
using vks::VKDir;
using vks::VKFileStream;
using vks::VKStream;
