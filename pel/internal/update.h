// The update protocol's building blocks: list lines, server names, the archive reader over a
// byte source, files below a working folder, and the CRC-32 variants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pel/pel.h"

namespace pel {

// ---- list lines (pure) ----------------------------------------------------------------------

constexpr size_t kListLineMax = 1024;  // characters of a line without its line end
constexpr size_t kListNameMax = 127;   // characters of field 0 after reducing backslashes

struct ListLine {
    std::string name;  // doubled backslashes reduced, bytes as sent
    uint32_t size = 0;
    uint32_t number = 0;
    uint32_t flags = 0;  // PELUPDATE_FLAG_...
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
};

enum class ListParse { Ok, Empty, Invalid };

// One line of a list file, with or without its CR LF or LF. Never keeps a CR in a field.
ListParse parseListLine(std::string_view line, ListLine& out);
// For a line parseListLine refused: what is wrong when it lists a size the protocol cannot
// carry (a file of 4 GiB or more), for the error and the log; nullopt for other faults.
std::optional<std::string> listLineOversize(std::string_view line);

// "a\\\\b" -> "a\\b": every doubled backslash becomes one.
std::string reduceBackslashes(std::string_view name);

// The key under which list names and archive names meet: doubled backslashes reduced, the
// text read by the rule for server texts and upper-cased.
std::string matchKey(std::string_view name);

// The path parts of a name sent by the server, read by the rule for server texts (UTF-8 when
// valid, else Windows-1252). nullopt when the name would leave its folder: empty, absolute, a
// drive prefix, a ".." part or a NUL byte. "." parts are dropped.
std::optional<std::vector<std::string>> relativeParts(std::string_view wireName);

// workDir + parts joined with "/" (workDir may end with either separator or none).
std::string joinLocal(const std::string& workDir, const std::vector<std::string>& parts);

// A language folder the server may assign: one to three letters, digits, "_" or "-", or ".".
bool validLanguageDir(std::string_view dir);

// ---- files below a working folder (platform) ------------------------------------------------

// A new file root/parts, written under a temporary name in its folder. Missing folders are
// created; no part is followed when it is a link. commit() flushes the file, renames it over
// the old one and flushes the folder; a file that cannot be replaced in place (busy, a link,
// not a regular file) is first moved aside to its name + "_T" (an old "_T" file is deleted).
// Without a commit (or when it fails) the temporary file is removed and the old file stays.
class OutputBelow {
public:
    OutputBelow() = default;
    OutputBelow(const OutputBelow&) = delete;
    OutputBelow& operator=(const OutputBelow&) = delete;
    ~OutputBelow();
    // false with a reason in *why when given.
    bool open(const std::string& root, const std::vector<std::string>& parts,
              std::string* why = nullptr);
    int fd() const { return fd_; }
    bool commit(std::string* why = nullptr);
    void abandon();

private:
    int dir_ = -1;
    int fd_ = -1;
    std::string name_;
    std::string temp_;
};
// Renames the file fromName of folder fromDir (a staged file, flushed) over root/parts as
// OutputBelow::commit does with its temporary file: missing folders are made, no link is
// followed, a target that cannot be replaced in place is moved aside, the folder is flushed.
// 1 done; 0 failed (reason in *why); -1 the file cannot be moved there (another file system).
int commitStagedBelow(const std::string& root, const std::vector<std::string>& parts, int fromDir,
                      const std::string& fromName, std::string* why = nullptr);
// Opens root/parts for reading without following a link in any part; -1 when it cannot.
int openInputBelow(const std::string& root, const std::vector<std::string>& parts);
bool writeAllFd(int fd, const void* data, size_t size);
// Writes all of data at offset (the descriptor's position is not used).
bool writeAtFd(int fd, uint64_t offset, const void* data, size_t size);
// Opens a file of the run itself (not a name from the server) for reading and writing;
// create empties or creates it. Links are not followed. -1 on failure.
int openRunFile(const std::string& path, bool create);
// Exactly size bytes at offset, or false.
bool readAtFd(int fd, uint64_t offset, void* data, size_t size);
int64_t fdSize(int fd);
void closeFd(int fd);

// Collects small pieces (zlib's 16 KiB output) into large writes.
class FileSink {
public:
    explicit FileSink(int fd, size_t capacity = 1u << 20) : fd_(fd), capacity_(capacity) {}
    bool put(const uint8_t* data, size_t size);
    // Writes what is held; false when any write failed.
    bool flush();

private:
    int fd_;
    size_t capacity_;
    std::vector<uint8_t> held_;
    bool ok_ = true;
};

// Writes a whole file through a temporary file in the same folder and a rename.
bool writeFileAtomically(const std::string& path, const void* data, size_t size);

// ---- archive reader (byte logic over a source) ----------------------------------------------

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Exactly n bytes at offset, or false.
    virtual bool read(uint64_t offset, void* dest, size_t n) = 0;
};

std::unique_ptr<ByteSource> memorySource(const void* data, size_t size);
std::unique_ptr<ByteSource> fileSource(const std::string& path);  // nullptr when unreadable

struct ArchiveItem {
    std::string name;
    uint32_t length = 0;  // whole data area
    uint32_t offset = 0;  // data area
    uint64_t contentOffset = 0;
    uint64_t contentLength = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
};

// Reads the header and the whole directory chain. nullopt on an unreadable header, a wrong
// magic, an unreadable or looping directory chain or a missing name.
std::optional<std::vector<ArchiveItem>> readArchiveDirectory(ByteSource& source);

// Receives extracted bytes; false stops the extraction as a write error.
using ArchiveSink = std::function<bool(const uint8_t* data, size_t size)>;
// Copies (method 0) or inflates (method 1) an item's content into sink, at most maxBytes.
// false on any read, size, decompression or write error and for other methods.
bool extractArchiveItem(ByteSource& source, const ArchiveItem& item, const ArchiveSink& sink,
                        uint64_t maxBytes = UINT64_MAX);

// ---- CRC-32 ----------------------------------------------------------------------------------

uint32_t crc32Table(uint32_t crc, const void* data, size_t length);
// Carry-less multiplication folding; only where crc32FoldingAvailable() says so. It uses
// 512-bit registers where crc32FoldingWideAvailable(); crc32Folding128 never does.
uint32_t crc32Folding(uint32_t crc, const void* data, size_t length);
uint32_t crc32Folding128(uint32_t crc, const void* data, size_t length);
bool crc32FoldingAvailable();
bool crc32FoldingWideAvailable();

// ---- test hooks of the update module --------------------------------------------------------

// Replaces the free-space query of the disk-space policy (nullptr: the file system's answer).
void setUpdateFreeSpaceHook(std::function<int64_t(const std::string& path)> hook);

}  // namespace pel
