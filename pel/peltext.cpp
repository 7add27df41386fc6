// Text helpers: fields of separated texts, search and replace, local paths from server names.
#include <cstring>
#include <string>
#include <vector>

#include "pel/internal/guard.h"
#include "pel/internal/support.h"
#include "pel/internal/update.h"
#include "pel/pel.h"

extern "C" {

// Takes fields out of separated texts, replaces substrings and turns a server's file name into a
// path below a work folder. Results go through copyText into a buffer of the caller's. The two
// functions that build a std::string run inside a guard with PEL_ERR_NO_MEMORY as its fallback,
// while PelGetField works on the caller's text without building one.
int PelGetField(const char* text, char* dest, size_t size, int field, char separator) {
    if (dest && size) dest[0] = '\0';
    if (!text || field < 0) return 0;
    const char* p = text;
    // Fields count from 0: for "a;b;c" and field 2 the loop passes two separators and p stands on
    // "c", while field 3 finds no third one and returns 0. An empty field still returns 1.
    for (int i = 0; i < field; ++i) {
        p = std::strchr(p, separator);
        if (!p) return 0;
        ++p;
    }
    const char* end = std::strchr(p, separator);
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    pel::copyText(dest, size, p, n);
    return 1;
}

static int replaceText(const char* text, const char* search, const char* replace, char* dest,
                       size_t size) {
    if (!text || !dest || size == 0) return PEL_ERR_ARGUMENT;
    std::string out;
    int count = 0;
    const size_t sl = search ? std::strlen(search) : 0;
    if (sl == 0) {
        out = text;
    } else {
        const char* p = text;
        while (const char* hit = std::strstr(p, search)) {
            out.append(p, static_cast<size_t>(hit - p));
            out.append(replace ? replace : "");
            // The search goes on behind the hit in the source, so a replacement that contains the
            // search text is not replaced again. "aaa" with search "aa" gives one hit and keeps
            // the last "a".
            p = hit + sl;
            ++count;
        }
        out.append(p);
    }
    if (!pel::copyText(dest, size, out)) return PEL_ERR_TRUNCATED;
    return count;
}

static int buildLocalPath(const char* workFolder, const char* remoteName, char* dest, size_t size) {
    if (dest && size) dest[0] = '\0';
    if (!remoteName || !dest || size == 0) return PEL_ERR_ARGUMENT;
    // The extraction's own rule, so both build the same path for every name.
    const auto parts = pel::relativeParts(remoteName);
    if (!parts) return PEL_ERR_PATH;
    std::string out = pel::joinLocal(workFolder ? workFolder : "", *parts);
    const char last = remoteName[std::strlen(remoteName) - 1];
    // A name ending in either kind of slash keeps a final '/' in the local path.
    if (last == '/' || last == '\\') out += '/';
    return pel::copyText(dest, size, out) ? PEL_OK : PEL_ERR_TRUNCATED;
}

int PelReplaceText(const char* text, const char* search, const char* replace, char* dest,
                   size_t size) {
    return pel::guard("PelReplaceText", PEL_ERR_NO_MEMORY,
                      [&] { return replaceText(text, search, replace, dest, size); });
}

int PelBuildLocalPath(const char* workFolder, const char* remoteName, char* dest, size_t size) {
    return pel::guard("PelBuildLocalPath", PEL_ERR_NO_MEMORY,
                      [&] { return buildLocalPath(workFolder, remoteName, dest, size); });
}

}  // extern "C"
