// The packet archive: header, chained directory blocks, names in the directory or in the data
// area, stored and zlib-chunked content. Byte logic over a ByteSource; files only through the
// working-folder helpers.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "pel/internal/bytes.h"
#include "pel/internal/guard.h"
#include "pel/internal/support.h"
#include "pel/internal/update.h"
#include "pel/internal/zlibbind.h"

namespace pel {

namespace {

// Reads packet archives and extracts single entries below a target folder. An open call wraps the
// bytes in a ByteSource, readArchiveDirectory walks the chained blocks once into items, and
// openFrom builds the C entries and a name index from them. Extraction finds a name in that index
// and streams the content in bounded pieces through extractArchiveItem into a sink; the output is
// committed only after all of it went through. Sizes and offsets come from the archive itself, so
// they are compared with the source's size before content is read.
constexpr size_t kHeaderSize = 16;
constexpr size_t kBlockHeaderSize = 16;
// A 46-byte name field and 20 bytes of numbers: length 4, offset 4, 8 skipped, method 2 and flags
// 2.
constexpr size_t kEntrySize = 66;
constexpr size_t kDirNameSize = 46;
// Entries without this bit are passed over by the directory walk and do not become items.
constexpr uint16_t kFileFlag = 0x1000;
constexpr size_t kCopyPiece = 61680;
constexpr size_t kInflateBuffer = 16 * 1024;
// Far more than any packet holds; bounds the work a hostile chain of tiny blocks can cause.
constexpr size_t kMaxBlocks = 65536;
// Directory entries read at a time: a hostile area size costs no more memory than this.
constexpr uint64_t kEntriesPerPiece = 1024;

// Borrows the caller's bytes without copying, so they must stay valid as long as an archive opened
// on them. A null pointer counts as an empty source whatever size is given.
class MemorySource final : public ByteSource {
public:
    MemorySource(const void* data, size_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* dest, size_t n) override {
        // Testing the offset first keeps the subtraction from wrapping. A read that does not fit
        // copies nothing: with size 10, offset 8 and n 3 it fails, as only 2 bytes are left.
        if (offset > size_ || n > size_ - offset) return false;
        if (n) std::memcpy(dest, data_ + offset, n);
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

// Unpacks one chunk and passes it on piece by piece. written runs on over all chunks of an item,
// so maxBytes limits the whole item, while plain limits this chunk. The sink may already have
// received data when this returns false, so the receiver must be able to discard it.
bool inflateChunk(ByteSource& source, uint64_t at, uint32_t packed, uint32_t plain,
                  const ArchiveSink& sink, uint64_t& written, uint64_t maxBytes) {
    const ZlibApi* z = zlib();
    if (!z || !z->inflate || !z->inflateEnd || packed == 0) return false;
    std::vector<uint8_t> in(kInflateBuffer), out(kInflateBuffer);
    z_stream zs{};
    if (zInflateInit(&zs) != Z_OK) return false;
    // The stream ends however the loop is left: the sink may throw.
    struct EndStream {
        const ZlibApi* z;
        z_stream* zs;
        ~EndStream() { z->inflateEnd(zs); }
    } endStream{z, &zs};
    uint64_t consumed = 0;
    uint64_t produced = 0;
    bool ok = true;
    bool ended = false;
    while (ok && !ended) {
        // The buffer is refilled only when zlib has used up the last piece. A packed size of 20000
        // is read as 16384 and then 3616 bytes.
        if (zs.avail_in == 0 && consumed < packed) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), packed - consumed));
            if (!source.read(at + consumed, in.data(), n)) {
                ok = false;
                break;
            }
            consumed += n;
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(n);
        }
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        const int r = z->inflate(&zs, Z_NO_FLUSH);
        const size_t got = out.size() - zs.avail_out;
        if (got) {
            produced += got;
            // Tested before the sink is called, so it never gets more than the announced or
            // allowed number of bytes.
            if (produced > plain || written + got > maxBytes || !sink(out.data(), got)) {
                ok = false;
                break;
            }
            written += got;
        }
        if (r == Z_STREAM_END) {
            ended = true;
        } else if (r == Z_BUF_ERROR) {
            // No progress possible: the input ran out before the stream ended.
            if (consumed >= packed && zs.avail_in == 0) ok = false;
        } else if (r != Z_OK) {
            ok = false;
        }
    }
    // The chunk must be one whole stream that fills exactly the announced size.
    return ok && ended && zs.avail_in == 0 && consumed == packed && produced == plain;
}

}  // namespace

std::unique_ptr<ByteSource> memorySource(const void* data, size_t size) {
    return std::make_unique<MemorySource>(data, size);
}

// Returns no value for a damaged directory, but an empty list for a well-formed one without file
// entries. One bad entry rejects the whole archive. The position of the content is left to
// extractArchiveItem, so an archive with cut-off content can still be listed.
std::optional<std::vector<ArchiveItem>> readArchiveDirectory(ByteSource& source) {
    const uint64_t total = source.size();
    uint8_t header[kHeaderSize];
    if (!source.read(0, header, sizeof header)) return std::nullopt;
    if (std::memcmp(header, "AR1V", 4) != 0) return std::nullopt;

    std::vector<ArchiveItem> items;
    // Every block starts past the end of the area before it, so the walk reads each byte of
    // the file at most once and holds at most one item per 66 bytes of it. Names stored in
    // data areas may add up to the file's size at most: areas never share bytes in a packet.
    uint64_t block = kHeaderSize;
    uint64_t dataNames = 0;
    std::vector<uint8_t> piece;
    for (size_t blocks = 1;; ++blocks) {
        if (blocks > kMaxBlocks) return std::nullopt;
        uint8_t bh[kBlockHeaderSize];
        if (!source.read(block, bh, sizeof bh)) return std::nullopt;
        ByteReader hr(bh, sizeof bh);
        uint32_t areaSize = 0, next = 0;
        hr.u32(areaSize);
        hr.u32(next);
        // Bytes after the last whole entry are ignored: an area size of 200 gives 3 entries in 198
        // bytes. In the first block, at 16, the area then runs from 32 to 230, and a next block
        // may not start before 230.
        const uint64_t count = areaSize / kEntrySize;
        const uint64_t areaStart = block + kBlockHeaderSize;
        if (areaStart > total || count * kEntrySize > total - areaStart) return std::nullopt;
        const uint64_t areaEnd = areaStart + count * kEntrySize;
        for (uint64_t first = 0; first < count; first += kEntriesPerPiece) {
            const uint64_t n = std::min<uint64_t>(kEntriesPerPiece, count - first);
            piece.resize(static_cast<size_t>(n * kEntrySize));
            if (!source.read(areaStart + first * kEntrySize, piece.data(), piece.size()))
                return std::nullopt;
            for (uint64_t i = 0; i < n; ++i) {
                const uint8_t* e = piece.data() + i * kEntrySize;
                ByteReader r(e + kDirNameSize, kEntrySize - kDirNameSize);
                uint32_t length = 0, offset = 0;
                uint16_t method = 0, flags = 0;
                r.u32(length);
                r.u32(offset);
                r.skip(8);
                r.u16(method);
                r.u16(flags);
                if (!(flags & kFileFlag)) continue;
                ArchiveItem item;
                item.length = length;
                item.offset = offset;
                item.method = method;
                item.flags = flags;
                // A name that fills all 46 bytes has no terminator, so the search must stop at the
                // end of the field.
                const size_t nameLen = strnlen(reinterpret_cast<const char*>(e), kDirNameSize);
                item.name.assign(reinterpret_cast<const char*>(e), nameLen);
                item.contentOffset = offset;
                item.contentLength = length;
                // The data area then holds a 2-byte little-endian length, the name and the
                // content. With offset 1000, length 50 and a 10-byte name, the content starts at
                // 1012 and has 38 bytes. item.length and item.offset keep the directory's values.
                if (item.name.empty()) {
                    // The name is stored at the start of the data area.
                    uint8_t lenBytes[2];
                    if (length < 2 || !source.read(offset, lenBytes, 2)) return std::nullopt;
                    const uint16_t nl = static_cast<uint16_t>(lenBytes[0] | (lenBytes[1] << 8));
                    if (nl == 0 || static_cast<uint64_t>(nl) + 2 > length) return std::nullopt;
                    dataNames += nl;
                    if (dataNames > total) return std::nullopt;
                    item.name.resize(nl);
                    if (!source.read(static_cast<uint64_t>(offset) + 2, item.name.data(), nl))
                        return std::nullopt;
                    // openFrom hands the name out as a C string, which a zero byte would cut
                    // short.
                    if (item.name.find('\0') != std::string::npos) return std::nullopt;
                    item.contentOffset = static_cast<uint64_t>(offset) + 2 + nl;
                    item.contentLength = length - 2 - static_cast<uint64_t>(nl);
                }
                items.push_back(std::move(item));
            }
        }
        if (next == 0) break;
        // A next block inside this one (or before it) would read the same bytes again.
        if (next < areaEnd) return std::nullopt;
        block = next;
    }
    return items;
}

// Returns false on the first bad size, failed read or refusing sink. Stored content above maxBytes
// is refused before the first byte; with packed content the limit shows only while unpacking.
// Empty content succeeds without calling the sink.
bool extractArchiveItem(ByteSource& source, const ArchiveItem& item, const ArchiveSink& sink,
                        uint64_t maxBytes) {
    const uint64_t total = source.size();
    if (item.contentOffset > total || item.contentLength > total - item.contentOffset) return false;
    uint64_t pos = item.contentOffset;
    const uint64_t end = item.contentOffset + item.contentLength;
    uint64_t written = 0;
    if (item.method == PELARCHIVE_METHOD_STORED) {
        if (item.contentLength > maxBytes) return false;
        std::vector<uint8_t> piece(
            static_cast<size_t>(std::min<uint64_t>(kCopyPiece, item.contentLength)));
        while (pos < end) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - pos));
            if (!source.read(pos, piece.data(), n) || !sink(piece.data(), n)) return false;
            pos += n;
        }
        return true;
    }
    if (item.method != PELARCHIVE_METHOD_ZLIB) return false;
    // Each chunk is 8 bytes with its plain and packed sizes, then the packed bytes. In 1000 bytes
    // of content, 500 packed bytes put the next header at 508, and 484 more there end exactly at
    // 1000.
    while (pos < end) {
        uint8_t ch[8];
        if (end - pos < sizeof ch || !source.read(pos, ch, sizeof ch)) return false;
        ByteReader r(ch, sizeof ch);
        uint32_t plain = 0, packed = 0;
        r.u32(plain);
        r.u32(packed);
        pos += sizeof ch;
        if (packed > end - pos) return false;
        if (!inflateChunk(source, pos, packed, plain, sink, written, maxBytes)) return false;
        pos += packed;
    }
    return true;
}

}  // namespace pel

// ---- the library's archive object -----------------------------------------------------------

struct PelArchive {
    std::unique_ptr<pel::ByteSource> source;
    std::string targetDir;
    // Runs parallel to entries, whose name pointers lead into these strings, so items must not
    // change once the entries are built.
    std::vector<pel::ArchiveItem> items;
    std::vector<PelArchiveEntry> entries;
    std::unordered_map<std::string, size_t> index;  // match key -> item
    // Position of the entry last handed out; it stays on the last one when PelArchiveNext runs
    // out.
    size_t cursor = 0;
};

namespace {

PelArchive* openFrom(std::unique_ptr<pel::ByteSource> source, const char* targetDir) {
    if (!source) return nullptr;
    auto items = pel::readArchiveDirectory(*source);
    if (!items) return nullptr;
    auto* a = new (std::nothrow) PelArchive();
    if (!a) return nullptr;
    a->source = std::move(source);
    a->targetDir = targetDir ? targetDir : "";
    // Moved into place before the loop takes c_str() pointers, which must refer to strings that
    // live as long as the archive.
    a->items = std::move(*items);
    a->entries.reserve(a->items.size());
    for (size_t i = 0; i < a->items.size(); ++i) {
        const pel::ArchiveItem& it = a->items[i];
        a->entries.push_back({it.name.c_str(), it.length, it.offset, it.method, it.flags});
        // The first entry of a name wins, as a lookup in directory order would find it.
        a->index.emplace(pel::matchKey(it.name), i);
    }
    return a;
}

}  // namespace

extern "C" {

PelArchive* PelArchiveOpen(const char* path, const char* targetDir) {
    if (!path) return nullptr;
    return pel::guard("PelArchiveOpen", static_cast<PelArchive*>(nullptr),
                      [&] { return openFrom(pel::fileSource(path), targetDir); });
}

PelArchive* PelArchiveOpenMemory(const void* data, size_t size, const char* targetDir) {
    if (!data) return nullptr;
    return pel::guard("PelArchiveOpenMemory", static_cast<PelArchive*>(nullptr),
                      [&] { return openFrom(pel::memorySource(data, size), targetDir); });
}

const PelArchiveEntry* PelArchiveFirst(PelArchive* archive) {
    if (!archive) return nullptr;
    archive->cursor = 0;
    return archive->entries.empty() ? nullptr : &archive->entries[0];
}

// Steps before it reads, so a walk begins with PelArchiveFirst; right after opening, a call here
// returns the second entry. Adding 1 to the cursor avoids size() - 1, which would wrap for an
// empty archive.
const PelArchiveEntry* PelArchiveNext(PelArchive* archive) {
    if (!archive || archive->cursor + 1 >= archive->entries.size()) return nullptr;
    return &archive->entries[++archive->cursor];
}

uint32_t PelArchiveCount(const PelArchive* archive) {
    return archive ? static_cast<uint32_t>(archive->entries.size()) : 0;
}

// The name goes through the same matchKey that built the index. Without a targetPath the entry's
// own name becomes the path below the target folder; either way relativeParts must accept it
// before anything is opened.
static int archiveExtract(PelArchive* archive, const char* entryName, const char* targetPath) {
    if (!archive || !entryName) return -1;
    auto it = archive->index.find(pel::matchKey(entryName));
    if (it == archive->index.end()) return -1;
    const pel::ArchiveItem& item = archive->items[it->second];
    const auto parts = pel::relativeParts(targetPath ? targetPath : item.name);
    if (!parts) {
        pel::log(PEL_LOG_WARNING, "archive: refused to extract \"" + item.name +
                                      "\": the name leaves the target folder");
        return -1;
    }
    std::string why;
    pel::OutputBelow out;
    if (!out.open(archive->targetDir, *parts, &why)) {
        pel::log(PEL_LOG_WARNING, "archive: cannot write \"" + item.name + "\": " + why);
        return -1;
    }
    // The old file is replaced only by a complete entry.
    pel::FileSink sink(out.fd());
    bool ok = pel::extractArchiveItem(
        *archive->source, item, [&sink](const uint8_t* d, size_t n) { return sink.put(d, n); });
    // flush stands first so that it runs even after a failed extraction, and its own failure
    // counts as well.
    ok = sink.flush() && ok;
    if (!ok) return -1;
    if (!out.commit(&why)) {
        pel::log(PEL_LOG_WARNING, "archive: cannot write \"" + item.name + "\": " + why);
        return -1;
    }
    return 0;
}

int PelArchiveExtract(PelArchive* archive, const char* entryName, const char* targetPath) {
    return pel::guard("PelArchiveExtract", -1,
                      [&] { return archiveExtract(archive, entryName, targetPath); });
}

// Entries handed out, and the names in them, end with the archive. Null is allowed, since delete
// ignores it.
void PelArchiveClose(PelArchive* archive) { delete archive; }

}  // extern "C"
