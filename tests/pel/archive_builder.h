// Builds packet archives byte by byte for the tests, independently of the library's reader:
// header "AR1V", chained directory blocks of 66-byte entries, data areas with optional names
// in front, stored or zlib-chunked content.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace peltest {

struct ArchiveFile {
    std::string name;
    std::string content;
    uint16_t method = 0;      // 0 stored, 1 zlib chunks, others as given
    bool nameInData = false;  // the directory name is empty; the name precedes the data
    uint16_t flags = 0x1000;
    size_t chunk = 1 << 20;  // uncompressed bytes per zlib chunk
};

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The data area of one file.
inline std::vector<uint8_t> dataArea(const ArchiveFile& f) {
    std::vector<uint8_t> out;
    if (f.nameInData) {
        out.resize(2);
        put16(out, 0, static_cast<uint16_t>(f.name.size()));
        out.insert(out.end(), f.name.begin(), f.name.end());
    }
    if (f.method != 1) {
        out.insert(out.end(), f.content.begin(), f.content.end());
        return out;
    }
    for (size_t pos = 0; pos < f.content.size() || (pos == 0 && f.content.empty());
         pos += f.chunk) {
        const size_t n = std::min(f.chunk, f.content.size() - pos);
        uLongf zlen = compressBound(static_cast<uLong>(n));
        std::vector<uint8_t> z(zlen);
        compress2(z.data(), &zlen, reinterpret_cast<const Bytef*>(f.content.data() + pos),
                  static_cast<uLong>(n), Z_BEST_SPEED);
        std::vector<uint8_t> head(8);
        put32(head, 0, static_cast<uint32_t>(n));
        put32(head, 4, static_cast<uint32_t>(zlen));
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), z.begin(), z.begin() + static_cast<long>(zlen));
        if (f.content.empty()) break;
    }
    return out;
}

// perBlock entries per directory block; the blocks follow one another after the header.
inline std::vector<uint8_t> buildArchive(const std::vector<ArchiveFile>& files,
                                         size_t perBlock = 64) {
    const size_t n = files.size();
    const size_t blocks = n == 0 ? 1 : (n + perBlock - 1) / perBlock;
    std::vector<uint8_t> out(16 + blocks * 16 + n * 66, 0);
    std::memcpy(out.data(), "AR1V", 4);
    put16(out, 4, 20);
    std::vector<std::vector<uint8_t>> areas;
    for (const auto& f : files) areas.push_back(dataArea(f));
    size_t dataAt = out.size();
    size_t pos = 16;
    for (size_t b = 0; b < blocks; ++b) {
        const size_t first = b * perBlock;
        const size_t count = n == 0 ? 0 : std::min(perBlock, n - first);
        const size_t next = pos + 16 + count * 66;
        put32(out, pos, static_cast<uint32_t>(count * 66));
        put32(out, pos + 4, b + 1 < blocks ? static_cast<uint32_t>(next) : 0);
        for (size_t k = 0; k < count; ++k) {
            const ArchiveFile& f = files[first + k];
            const size_t e = pos + 16 + k * 66;
            if (!f.nameInData)
                std::memcpy(out.data() + e, f.name.data(), std::min<size_t>(45, f.name.size()));
            put32(out, e + 46, static_cast<uint32_t>(areas[first + k].size()));
            put32(out, e + 50, static_cast<uint32_t>(dataAt));
            put16(out, e + 62, f.method);
            put16(out, e + 64, f.flags);
            dataAt += areas[first + k].size();
        }
        pos = next;
    }
    for (const auto& a : areas) out.insert(out.end(), a.begin(), a.end());
    return out;
}

// 8,000 directory entries whose spare bytes form the header of a next block that starts
// inside them, each block's area reaching to the end of the directory: read block by block,
// about 32 million items. 528 KB.
inline std::vector<uint8_t> overlappingDirectory() {
    constexpr size_t kEntries = 8000;
    const size_t dirStart = 32;
    const size_t end = dirStart + kEntries * 66;
    std::vector<uint8_t> b(end, 0);
    std::memcpy(b.data(), "AR1V", 4);
    put16(b, 4, 20);
    auto entry = [&](size_t i) { return dirStart + i * 66; };
    put32(b, 16, static_cast<uint32_t>(kEntries * 66));
    put32(b, 20, static_cast<uint32_t>(entry(0) + 54));
    for (size_t i = 0; i < kEntries; ++i) {
        const size_t e = entry(i);
        // Read at their own place: a file "F?"; read 4 bytes later, byte 3 is the high flag
        // byte of an entry named "X".
        b[e] = 'F';
        b[e + 1] = static_cast<uint8_t>('A' + i % 26);
        b[e + 3] = 0x10;
        b[e + 4] = 'X';
        put16(b, e + 64, 0x1000);
        // The spare bytes 54..61: the next block's area size and its next block.
        put32(b, e + 54, static_cast<uint32_t>(e + 70 <= end ? end - (e + 70) : 0));
        put32(b, e + 58, i + 1 < kEntries ? static_cast<uint32_t>(entry(i + 1) + 54) : 0);
    }
    return b;
}

}  // namespace peltest
