// The run-time zlib binding: the nine functions the library uses, loaded by PelZlibSystemInit.
#pragma once

#include <zlib.h>

namespace pel {

struct ZlibApi {
    int (*compress2)(Bytef*, uLongf*, const Bytef*, uLong, int) = nullptr;
    int (*uncompress)(Bytef*, uLongf*, const Bytef*, uLong) = nullptr;
    uLong (*crc32)(uLong, const Bytef*, uInt) = nullptr;
    int (*deflateInit_)(z_streamp, int, const char*, int) = nullptr;
    int (*deflate)(z_streamp, int) = nullptr;
    int (*deflateEnd)(z_streamp) = nullptr;
    int (*inflateInit_)(z_streamp, const char*, int) = nullptr;
    int (*inflate)(z_streamp, int) = nullptr;
    int (*inflateEnd)(z_streamp) = nullptr;
};

// NULL while zlib is not loaded; a member is NULL when the library lacks that function.
const ZlibApi* zlib();

// The version text the stream functions are called with; the record size is this platform's.
constexpr const char* kZlibVersion = "1.2.8";
inline int zInflateInit(z_streamp s) {
    const ZlibApi* z = zlib();
    return z && z->inflateInit_
               ? z->inflateInit_(s, kZlibVersion, static_cast<int>(sizeof(z_stream)))
               : Z_VERSION_ERROR;
}
inline int zDeflateInit(z_streamp s, int level) {
    const ZlibApi* z = zlib();
    return z && z->deflateInit_
               ? z->deflateInit_(s, level, kZlibVersion, static_cast<int>(sizeof(z_stream)))
               : Z_VERSION_ERROR;
}

}  // namespace pel
