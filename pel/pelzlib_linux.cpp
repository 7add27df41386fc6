// zlib is bound at run time so that the library starts (and reports) without it.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "pel/internal/guard.h"
#include "pel/internal/zlibbind.h"
#include "pel/pel.h"

namespace {

std::mutex gZlibLock;
std::string gZlibName = "libz.so.1";
void* gHandle = nullptr;
pel::ZlibApi gApi;
bool gLoaded = false;

// F is deduced from the table field, so the cast follows the type declared in ZlibApi. For an
// unknown symbol dlsym returns null, and that null is stored in the field for the wrappers below
// to test.
template <typename F>
void bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(::dlsym(gHandle, name));
}

}  // namespace

namespace pel {
// A non-null table may still hold null entries, so callers test the entry they need as well.
const ZlibApi* zlib() { return gLoaded ? &gApi : nullptr; }
}  // namespace pel

extern "C" {

void PelZlibSetLibraryName(const char* name) {
    pel::guard("PelZlibSetLibraryName", [name] {
        std::lock_guard<std::mutex> g(gZlibLock);
        // A new name counts at the next init that opens the library; while one is loaded, init
        // returns early.
        gZlibName = name && *name ? name : "libz.so.1";
    });
}

static int zlibSystemInit() {
    std::lock_guard<std::mutex> g(gZlibLock);
    // Inits are not counted: a single PelZlibSystemExit() unloads the library however often init
    // was called.
    if (gLoaded) return PEL_OK;
    gHandle = ::dlopen(gZlibName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!gHandle) return PEL_ERR_INIT_ZLIB;
    // A missing function is not an error here; a call through it fails later.
    bind(gApi.compress2, "compress2");
    bind(gApi.uncompress, "uncompress");
    bind(gApi.crc32, "crc32");
    bind(gApi.deflateInit_, "deflateInit_");
    bind(gApi.deflate, "deflate");
    bind(gApi.deflateEnd, "deflateEnd");
    bind(gApi.inflateInit_, "inflateInit_");
    bind(gApi.inflate, "inflate");
    bind(gApi.inflateEnd, "inflateEnd");
    gLoaded = true;
    return PEL_OK;
}

int PelZlibSystemInit(void) {
    return pel::guard("PelZlibSystemInit", PEL_ERR_INIT_ZLIB, zlibSystemInit);
}

void PelZlibSystemExit(void) {
    std::lock_guard<std::mutex> g(gZlibLock);
    if (gHandle) ::dlclose(gHandle);
    gHandle = nullptr;
    // The old entries point into the closed library, so they are cleared with the handle.
    gApi = pel::ZlibApi{};
    gLoaded = false;
}

// Stricter than zlib(): one missing function gives 0 even though init returned PEL_OK.
int PelZlibIsLoaded(void) {
    const pel::ZlibApi* z = pel::zlib();
    return z && z->compress2 && z->uncompress && z->crc32 && z->deflateInit_ && z->deflate &&
                   z->deflateEnd && z->inflateInit_ && z->inflate && z->inflateEnd
               ? 1
               : 0;
}

int PelZlibCompress2(uint8_t* dest, unsigned long* destLen, const uint8_t* src,
                     unsigned long srcLen, int level) {
    const pel::ZlibApi* z = pel::zlib();
    if (!z || !z->compress2) return -1;
    return z->compress2(dest, destLen, src, srcLen, level);
}

int PelZlibUncompress(uint8_t* dest, unsigned long* destLen, const uint8_t* src,
                      unsigned long srcLen) {
    const pel::ZlibApi* z = pel::zlib();
    if (!z || !z->uncompress) return -1;
    return z->uncompress(dest, destLen, src, srcLen);
}

unsigned long PelZlibCrc32(unsigned long crc, const uint8_t* data, unsigned int len) {
    const pel::ZlibApi* z = pel::zlib();
    // 0 is also the CRC-32 of empty input started from 0, so this result alone does not show a
    // missing library.
    if (!z || !z->crc32) return 0;
    return z->crc32(crc, data, len);
}

}  // extern "C"
