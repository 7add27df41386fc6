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

}  // namespace peltest
