// INI text engine: a whole INI file held as one text, read and changed in place.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pel/internal/guard.h"
#include "pel/internal/support.h"
#include "pel/pel.h"

// text is the only copy of the content, with no index beside it, so each lookup scans it afresh
// and each write edits it directly. Byte offsets found before an edit no longer hold after it.
struct PelIni {
    std::string text;
    std::string fileName;
};

namespace {

// Upper bound for one PelFileWrite call: a text of 25 MiB goes out as pieces of 10, 10 and 5 MiB.
constexpr size_t kSavePiece = 10u * 1024u * 1024u;

// Half-open byte range, with end one past the last byte. An empty value has begin equal to end and
// still counts as found; only begin at npos means that nothing was there.
struct Span {
    size_t begin = std::string::npos;
    size_t end = std::string::npos;
    bool found() const { return begin != std::string::npos; }
};

bool lineStart(const std::string& t, size_t pos) { return pos == 0 || t[pos - 1] == '\n'; }

// The section's lines: from the line after its header to the next line starting with "[".
// The first bracketed name that starts a line counts, so that a value holding "[NAME]" cannot
// hide the section from a later lookup.
Span findSection(const std::string& t, const std::string& name) {
    const std::string head = "[" + name + "]";
    size_t pos = t.find(head);
    while (pos != std::string::npos && !lineStart(t, pos)) pos = t.find(head, pos + 1);
    if (pos == std::string::npos) return {};
    Span s;
    // Starts right behind "]" and before the header's own line break, because findValue looks for
    // a line break followed by the key and would otherwise miss the first key.
    s.begin = pos + head.size();
    size_t next = t.find("\n[", s.begin);
    // The line break before the next header still belongs to this section. In "[A]\r\nx=1\r\n[B]"
    // the section runs from offset 3 up to, but not including, the "[" at 10.
    s.end = next == std::string::npos ? t.size() : next + 1;
    return s;
}

// The value of key inside the section: after "=" up to the line end or "//", trailing blanks
// removed.
Span findValue(const std::string& t, const Span& sec, const std::string& key) {
    // An empty key would match at every line break, so it is refused along with a missing section.
    if (!sec.found() || key.empty()) return {};
    size_t pos = sec.begin;
    while (true) {
        // The key must directly follow a line break and match in case, so indented keys are not
        // seen.
        pos = t.find("\n" + key, pos);
        if (pos == std::string::npos || pos >= sec.end) return {};
        size_t p = pos + 1 + key.size();
        while (p < sec.end && t[p] == ' ') ++p;
        // Only blanks may stand between key and "=", which keeps a search for "Port" from stopping
        // at "PortMax=1". On a mismatch the search goes on one byte further.
        if (p < sec.end && t[p] == '=') {
            Span v;
            v.begin = p + 1;
            size_t lineEnd = t.find_first_of("\r\n", v.begin);
            if (lineEnd == std::string::npos || lineEnd > sec.end) lineEnd = sec.end;
            size_t comment = t.find("//", v.begin);
            // A "//" on a later line lies beyond lineEnd and is ignored. Blanks after "=" are
            // kept: "a= 5  // five" gives " 5".
            size_t end = comment != std::string::npos && comment < lineEnd ? comment : lineEnd;
            while (end > v.begin && t[end - 1] == ' ') --end;
            v.end = end;
            return v;
        }
        pos += 1;
    }
}

// Accepts decimal, a 0x prefix or an h suffix, so "0x10" gives 16 and "1Fh" gives 31. Text after
// the leading digits is tolerated ("12 pcs" gives 12); text without a leading number or out of
// range returns false.
bool parseInt(const std::string& raw, long long& out) {
    std::string v = raw;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    if (v.empty()) return false;
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v = v.substr(2);
    } else if (v.size() > 1 && (v.back() == 'h' || v.back() == 'H')) {
        base = 16;
        v.pop_back();
    }
    // strtoll sets errno only on failure, so a value left by an earlier call would look like an
    // overflow.
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(v.c_str(), &end, base);
    return end != v.c_str() && errno == 0;
}

bool hasLineBreak(const char* s) { return s && std::strpbrk(s, "\r\n") != nullptr; }

}  // namespace

extern "C" {

PelIni* PelIniCreate(const char* text, size_t length, const char* fileName) {
    return pel::guard("PelIniCreate", static_cast<PelIni*>(nullptr), [&]() -> PelIni* {
        // The unique_ptr frees the object if one of the string copies throws. On success ownership
        // passes to the caller, who ends it with PelIniRelease.
        std::unique_ptr<PelIni> ini(new PelIni());
        if (text) ini->text.assign(text, length);
        if (fileName) ini->fileName = fileName;
        return ini.release();
    });
}

PelIni* PelIniLoad(const char* path) {
    if (!path) return nullptr;
    int h = PelFileOpen(path, PEL_FILE_READ, 0, 0);
    if (h < 0) return nullptr;
    int64_t size = PelFileGetSize(h);
    std::string text;
    bool ok = size >= 0;
    if (ok && size > 0) {
        // The resize can throw for a huge file. Guarding it here, and not around the whole
        // function, lets control reach PelFileClose in that case too.
        ok = pel::guard("PelIniLoad", false, [&] {
            text.resize(static_cast<size_t>(size));
            return true;
        });
        ok = ok && PelFileRead(h, text.data(), size) == size;
    }
    PelFileClose(h);
    if (!ok) return nullptr;
    return PelIniCreate(text.data(), text.size(), path);
}

static int iniSave(PelIni* ini, const char* path) {
    // Without a path the text goes back to the name given to PelIniCreate or PelIniLoad.
    const std::string target = path ? path : ini->fileName;
    if (target.empty()) return 0;
    int h = PelFileOpen(target.c_str(), PEL_FILE_WRITE | PEL_FILE_CREATE | PEL_FILE_TRUNCATE, 0, 0);
    if (h < 0) return 0;
    bool ok = true;
    for (size_t off = 0; off < ini->text.size() && ok; off += kSavePiece) {
        const int64_t n = static_cast<int64_t>(std::min(kSavePiece, ini->text.size() - off));
        ok = PelFileWrite(h, ini->text.data() + off, n) == n;
    }
    // The close stands first in the expression so that it also runs after a failed write, and its
    // own failure makes the save fail.
    ok = PelFileClose(h) && ok;
    return ok ? 1 : 0;
}

int PelIniSave(PelIni* ini, const char* path) {
    if (!ini) return 0;
    return pel::guard("PelIniSave", 0, [&] { return iniSave(ini, path); });
}

static int iniRead(const PelIni* ini, const char* section, const char* key, void* dest, size_t size,
                   int kind) {
    Span v = findValue(ini->text, findSection(ini->text, section), key);
    if (!v.found()) return 0;
    const std::string raw = ini->text.substr(v.begin, v.end - v.begin);
    switch (kind) {
        case PEL_INI_TEXT:
            // Without room for the terminator nothing can be stored. With less room than the value
            // needs, copyText cuts it and the read still returns 1.
            if (size == 0) return 0;
            pel::copyText(static_cast<char*>(dest), size, raw);
            return 1;
        case PEL_INI_INT:
        case PEL_INI_BOOL: {
            if (size < sizeof(int32_t)) return 0;
            long long n = 0;
            bool ok = parseInt(raw, n);
            // An unreadable number is stored as 0 and the call still returns 1, so the result
            // tells only that the key exists. A bool is true for exactly 1; "2" and "true" both
            // give 0.
            int32_t out =
                kind == PEL_INI_INT ? static_cast<int32_t>(ok ? n : 0) : (ok && n == 1 ? 1 : 0);
            // memcpy puts no alignment demand on dest.
            std::memcpy(dest, &out, sizeof(out));
            return 1;
        }
        case PEL_INI_DOUBLE: {
            if (size < sizeof(double)) return 0;
            double d = std::strtod(raw.c_str(), nullptr);
            std::memcpy(dest, &d, sizeof(d));
            return 1;
        }
        default:
            return 0;
    }
}

int PelIniRead(const PelIni* ini, const char* section, const char* key, void* dest, size_t size,
               int kind) {
    if (!ini || !section || !key || !dest) return 0;
    return pel::guard("PelIniRead", 0,
                      [&] { return iniRead(ini, section, key, dest, size, kind); });
}

static int iniWrite(PelIni* ini, const char* section, const char* key, const void* value,
                    int kind) {
    std::string v;
    switch (kind) {
        case PEL_INI_TEXT:
            v = static_cast<const char*>(value);
            break;
        case PEL_INI_INT: {
            int32_t n;
            std::memcpy(&n, value, sizeof(n));
            v = std::to_string(n);
            break;
        }
        // Reads one unsigned byte, 0 to 255. iniRead has no byte kind, so such a value is read
        // back as PEL_INI_INT.
        case PEL_INI_BYTE:
            v = std::to_string(*static_cast<const uint8_t*>(value));
            break;
        default:
            return 0;
    }
    // A line break inside a name or value would create lines of its own.
    if (hasLineBreak(section) || hasLineBreak(key) || hasLineBreak(v.c_str())) return 0;
    std::string& t = ini->text;
    Span sec = findSection(t, section);
    if (!sec.found()) {
        // Without a line break here the new header would be glued to the last line, and
        // findSection, which accepts headers only at a line start, would not find it.
        if (!t.empty() && t.back() != '\n') t += "\r\n";
        t += "[" + std::string(section) + "]\r\n" + key + "=" + v + "\r\n";
        return 1;
    }
    Span val = findValue(t, sec, key);
    if (val.found()) {
        // Only the value's own span is replaced, so a comment behind it survives: writing 25 over
        // "a=1 // x" gives "a=25 // x".
        t.replace(val.begin, val.end - val.begin, v);
        return 1;
    }
    // After the last non-blank line of the section.
    size_t last = sec.end;
    while (last > sec.begin && std::strchr(" \t\r\n", t[last - 1])) --last;
    // last is now one past the section's last visible character, so the new line goes below that
    // line and above the blank lines before the next header. In a section without keys it lands
    // right under the header.
    size_t lineEnd = t.find('\n', last);
    const std::string line = std::string(key) + "=" + v + "\r\n";
    // The section's last line ends the text without a line break, so one is added before the new
    // key.
    if (lineEnd == std::string::npos) {
        t.insert(t.size(), "\r\n" + line);
    } else {
        t.insert(lineEnd + 1, line);
    }
    return 1;
}

int PelIniWrite(PelIni* ini, const char* section, const char* key, const void* value, int kind) {
    if (!ini || !section || !*section || !key || !*key || !value) return 0;
    return pel::guard("PelIniWrite", 0, [&] { return iniWrite(ini, section, key, value, kind); });
}

// The pointer leads into the object's own string: it ends with PelIniRelease and may become
// invalid with the next PelIniWrite. The length also counts zero bytes inside the text.
const char* PelIniText(const PelIni* ini, size_t* length) {
    if (!ini) return nullptr;
    if (length) *length = ini->text.size();
    return ini->text.c_str();
}

void PelIniRelease(PelIni* ini) { delete ini; }

}  // extern "C"
