// Operating-system side of the file layer. Paths are native byte strings (UTF-8);
// every function reports failure by its result and an error number, never by throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vks::platform {

struct DirEntry {
    std::string name;
    bool isDirectory = false;  // a real folder; a symbolic link to a folder is not one
};

// True when the path names an entry; a dangling symbolic link counts.
bool entryExists(const std::string& path);
// True when the path resolves to a folder (symbolic links followed).
bool isDirectory(const std::string& path);
enum class CreateDirResult { Created, AlreadyExists, ParentMissing, Failed };
// Creates one folder (mode 0777 less the umask). AlreadyExists: some entry has that name.
CreateDirResult createDirectory(const std::string& path);
// Entries of a folder without "." and "..". False when the folder cannot be read.
bool listDirectory(const std::string& path, std::vector<DirEntry>& entries);
// Deletes everything below `path`, and `path` itself unless `keepTop`. Symbolic links are
// deleted as links and never followed, at any depth. Entries that remain are appended to
// `failed` (when given) with their full paths; true when nothing that should go remains.
// A missing `path` counts as removed.
bool removeTree(const std::string& path, bool keepTop, std::vector<std::string>* failed);
// Deletes one non-folder entry. Returns 0 or the error number (ENOENT when missing).
int removeFile(const std::string& path);

using FileHandle = int;
constexpr FileHandle kInvalidFile = -1;

struct OpenMode {
    bool read = false;
    bool write = false;
    bool create = false;      // create when missing; otherwise the file must exist
    bool truncate = false;    // empty the file after opening
    bool sequential = false;  // access pattern hint only
};

// Opens a file; kInvalidFile on failure with the error number in `error` (when given).
FileHandle openFile(const std::string& path, const OpenMode& mode, int* error);
void closeFile(FileHandle file);

enum class SeekOrigin { Begin, Current, End };
// New position, or -1.
int64_t seekFile(FileHandle file, int64_t distance, SeekOrigin origin);
// -1 on failure.
int64_t fileSize(FileHandle file);
// Read/write as much as possible (retrying short transfers and interruptions); return the
// bytes transferred, which is less than `count` at the end of the file or on an error.
size_t readFile(FileHandle file, void* buffer, size_t count);
size_t readFileAt(FileHandle file, int64_t offset, void* buffer, size_t count);
size_t writeFile(FileHandle file, const void* buffer, size_t count);
// End of file at the current position.
bool truncateFileHere(FileHandle file);

}  // namespace vks::platform
