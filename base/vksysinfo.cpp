/*
 * Measures periods against a tick source, parses line-based key=value text into operating-system
 * and version records, and folds hardware facts into a 64-bit machine identifier. Both parsers cut
 * one line at a time off the front of a view, keep the values they need and evaluate the dependent
 * ones after the last line. machineIdFrom depends on its argument alone, while machineId collects
 * the facts, may mix in random bits and keeps the result in a static guarded by a mutex.
 */
#include "base/vksysinfo.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include "base/vkversion.h"

namespace vks {

// ---- Timer

Timer::Timer(uint64_t periodMs, bool running, TickSource ticks)
    : m_period(periodMs), m_running(running), m_ticks(std::move(ticks)) {
    // The first reading is the baseline, so only time from construction on counts.
    m_lastTick = tick();
}

Timer::~Timer() = default;

void Timer::setPeriod(uint64_t periodMs) {
    // A new period starts from zero; time already counted towards the old one is dropped.
    m_period = periodMs;
    restart();
}

void Timer::restart() {
    m_elapsed = 0;
    m_lastTick = tick();
}

// Time is added up only when this is called. With a period of 1000 and a last tick of 5000, a call
// at 5600 gives 600 and false, and one at 6100 gives 1100 and true. A restart then begins at 0, so
// the surplus 100 is not carried over. Without a restart the elapsed time stays and later calls
// report true again.
bool Timer::expired(bool restartIfExpired) {
    if (!m_running) return false;
    // A period of zero has expired at every call while the timer runs; the counters are not
    // touched.
    if (m_period == 0) return true;
    uint64_t now = tick();
    if (now < m_lastTick) {
        m_elapsed = 0;  // the counter went back: count again from here
    } else {
        m_elapsed += now - m_lastTick;
    }
    m_lastTick = now;
    if (m_elapsed < m_period) return false;
    if (restartIfExpired) restart();
    return true;
}

// ---- operating-system release

namespace {
// One value of an os-release line: quotes removed, backslash escapes resolved.
std::string unquote(std::string_view v) {
    // Blanks and a carriage return go first, so an unquoted value from a file with CRLF line ends
    // does not keep them.
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
        v.remove_suffix(1);
    }
    std::string out;
    char quote = 0;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        quote = v.front();
        v.remove_prefix(1);
    }
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        // The closing quote ends the value and whatever follows is ignored. If it is missing, the
        // value runs to the end of the line.
        if (quote != 0 && c == quote) break;
        // Inside single quotes a backslash is an ordinary character. Elsewhere it is dropped and
        // the next character is taken literally, even a quote; a backslash at the very end is
        // kept.
        if (c == '\\' && quote != '\'' && i + 1 < v.size()) {
            out += v[++i];
            continue;
        }
        out += c;
    }
    return out;
}
}  // namespace

OsRelease parseOsRelease(std::string_view text) {
    std::string prettyName;
    std::string name;
    std::string version;
    std::string versionId;
    std::string variantId;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // The last line may lack a newline; the remaining text then becomes empty and the loop
        // ends.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || line.empty() || line.front() == '#') continue;
        std::string_view key = line.substr(0, eq);
        std::string value = unquote(line.substr(eq + 1));
        // When a key appears twice, the later line wins.
        if (key == "PRETTY_NAME") {
            prettyName = value;
        } else if (key == "NAME") {
            name = value;
        } else if (key == "VERSION") {
            version = value;
        } else if (key == "VERSION_ID") {
            versionId = value;
        } else if (key == "VARIANT_ID") {
            variantId = value;
        }
    }
    OsRelease r;
    // The display name falls back in steps: PRETTY_NAME, then NAME with VERSION if there is one,
    // then the constant for an unknown system.
    if (!prettyName.empty()) {
        r.name = fromAnsi(prettyName);
    } else if (!name.empty()) {
        r.name = fromAnsi(version.empty() ? name : name + " " + version);
    } else {
        r.name = kUnknownOsRelease;
    }
    VKString id = fromAnsi(versionId);
    uint32_t end = 0;
    // `end` receives the place where the number stopped. "22.04" gives 22 with `end` at the dot,
    // and reading on from behind it gives 4. Without a dot there the minor version stays 0.
    uint32_t major = id.toUInt(0, &end);
    uint32_t minor = 0;
    if (end < id.length() && id[end] == u'.') minor = id.toUInt(end + 1, &end);
    // Clamps instead of truncating: 70000 becomes 65535, where a bare cast would give 4464.
    r.majorVersion = static_cast<uint16_t>(std::min<uint32_t>(major, UINT16_MAX));
    r.minorVersion = static_cast<uint16_t>(std::min<uint32_t>(minor, UINT16_MAX));
    r.isServer = variantId.find("server") != std::string::npos;
    return r;
}

// ---- version records

VKStringA fileTypeText(uint32_t type, uint32_t subtype) {
    static const char* const kDrivers[] = {
        "Unbekannter Treiber", "Drucker-Treiber",        "Tastatur-Treiber",
        "Sprach-Treiber",      "Monitor-Treiber",        "Maus-Treiber",
        "Netzwerk-Treiber",    "System-Treiber",         "Treiber kann installiert werden",
        "Sound-Triber",        "Kommunikations-Treiber",
    };
    static const char* const kFonts[] = {"Unbekannte Schriftart", "Gerasterte Schrift",
                                         "Vector Schrift", "Truetype Schrift"};
    switch (type) {
        case 0:
            return VKStringA("Unbekannt");
        case 1:
            return VKStringA("Programm");
        case 2:
            return VKStringA("DLL");
        case 3:
            return subtype < std::size(kDrivers) ? VKStringA(kDrivers[subtype]) : VKStringA();
        case 4:
            return subtype < std::size(kFonts) ? VKStringA(kFonts[subtype]) : VKStringA();
        case 5:
            return formatPrintf("Virtueller Geraetebezeichner %d", static_cast<int>(subtype));
        case 7:
            return VKStringA("Static-link Library");
        default:
            return VKStringA();
    }
}

namespace {
// Cuts a text to its field's size (terminator included) without splitting a character.
VKStringA fitted(std::string_view text, uint32_t maxWithTerminator) {
    // `maxWithTerminator` must be at least 1, or the subtraction wraps round and nothing is cut.
    size_t n = std::min<size_t>(text.size(), maxWithTerminator - 1);
    // Steps back while the first byte to be cut is a UTF-8 continuation byte. The bytes 61 C3 A9
    // with a maximum of 3 start at n = 2, move to 1 and keep only 61. Without a cut, text[n] would
    // lie past the end, hence the test.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    return VKStringA(text.substr(0, n));
}

uint32_t parseNumber(std::string_view text) {
    VKStringA t(text);
    uint32_t end = 0;
    // Hexadecimal needs the 0x prefix and at least one more character: "0x3F" gives 63. Reading
    // stops at the first other character, and beyond eight digits only the low 32 bits remain.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint32_t v = 0;
        for (size_t i = 2; i < text.size(); ++i) {
            char c = text[i];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) break;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        return v;
    }
    return t.toUInt(0, &end);
}
}  // namespace

// Fills `r` from the note. Text and version numbers change only if their line is present, while
// the file type and the flags are set on every call, from zeros if their lines are missing.
void parseVersionNote(std::string_view text, VersionInfo& r) {
    uint32_t type = 0;
    uint32_t subtype = 0;
    uint32_t flags = 0;
    uint32_t mask = 0;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        struct Field {
            const char* key;
            VKStringA VersionInfo::*member;
            uint32_t max;
        };
        // Ties each key to the member it fills and to that member's size, so a further text field
        // needs only one more row.
        static const Field kFields[] = {
            {"CompanyName", &VersionInfo::companyName, VersionInfo::kCompanyNameMax},
            {"FileDescription", &VersionInfo::fileDescription, VersionInfo::kFileDescriptionMax},
            {"FileVersion", &VersionInfo::fileVersion, VersionInfo::kFileVersionMax},
            {"InternalName", &VersionInfo::internalName, VersionInfo::kInternalNameMax},
            {"LegalCopyright", &VersionInfo::legalCopyright, VersionInfo::kLegalCopyrightMax},
            {"LegalTrademarks", &VersionInfo::legalTrademarks, VersionInfo::kLegalTrademarksMax},
            {"OriginalFilename", &VersionInfo::originalFilename, VersionInfo::kOriginalFilenameMax},
            {"ProductName", &VersionInfo::productName, VersionInfo::kProductNameMax},
            {"ProductVersion", &VersionInfo::productVersion, VersionInfo::kProductVersionMax},
            {"Comments", &VersionInfo::comments, VersionInfo::kCommentsMax},
        };
        bool matched = false;
        for (const Field& f : kFields) {
            if (key == f.key) {
                r.*f.member = fitted(value, f.max);
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (key == "FileVersionNumbers") {
            // The braces matter: with parentheses this line would declare a function instead of a
            // variable.
            VKVersion v{VKString(value)};
            r.fileVersionMS = (v.getMajor() << 16) | (v.getMinor() & 0xFFFF);
            r.fileVersionLS = (v.getThird() << 16) | (v.getFourth() & 0xFFFF);
        } else if (key == "FileType") {
            type = parseNumber(value);
        } else if (key == "FileSubtype") {
            subtype = parseNumber(value);
        } else if (key == "FileFlags") {
            flags = parseNumber(value);
        } else if (key == "FileFlagsMask") {
            mask = parseNumber(value);
        }
    }
    // Evaluated after the loop because the lines may come in any order and the text needs both
    // type and subtype.
    r.fileType = fitted(fileTypeText(type, subtype).view(), VersionInfo::kFileTypeMax);
    // A flag counts only if the mask marks it as valid: flags 0x03 with mask 0x01 set isDebug
    // alone. Without a mask line every flag is false.
    uint32_t set = flags & mask;
    r.isDebug = (set & 0x01) != 0;
    r.isPrerelease = (set & 0x02) != 0;
    r.isPatched = (set & 0x04) != 0;
    r.isPrivateBuild = (set & 0x08) != 0;
    r.isInfoInferred = (set & 0x10) != 0;
    r.isSpecialBuild = (set & 0x20) != 0;
}

// ---- machine identifier

uint64_t foldBytes(const uint8_t* data, size_t count) noexcept {
    uint64_t v = 0;
    // Byte i goes to bits 8 * (i % 8), so 01 02 gives 0x0201 on any machine, and the ninth byte is
    // combined with the first. The cast comes before the shift because int is too narrow for
    // shifts up to 56.
    for (size_t i = 0; i < count; ++i) v ^= static_cast<uint64_t>(data[i]) << (8 * (i % 8));
    return v;
}

namespace {
// Counters 1, 2, 3 and 4 shift by 48 at most: 16, 32, 48 and 0 bits, then the cycle repeats. Bits
// pushed past the top are lost.
uint64_t shiftedBy(uint64_t value, uint32_t counter) { return value << (16 * (counter % 4)); }
}  // namespace

// XORs all facts into one value. The place of an adapter or volume decides its shift, so the order
// of the lists matters, and changing any step here gives the same machine another identifier.
uint64_t machineIdFrom(const MachineFacts& f) noexcept {
    uint64_t id = 0;
    // Network adapters: the first one's address, then every adapter shifted by its place.
    if (!f.adapterAddresses.empty()) {
        const auto& first = f.adapterAddresses.front();
        // The first address enters twice, here unshifted and again in the loop shifted by 16 bits.
        id = foldBytes(first.data(), first.size());
        uint32_t counter = 1;
        for (const auto& a : f.adapterAddresses) {
            id ^= shiftedBy(foldBytes(a.data(), a.size()), counter);
            ++counter;
        }
    }
    // Processor identification: the vendor words interleaved by complementary masks.
    if (f.hasCpuId) {
        uint32_t first = f.cpuVendor[0];
        uint32_t second = f.cpuVendor[1];
        uint32_t third = f.cpuVendor[2];
        uint32_t mixed = (first << 8) ^ f.cpuMaxLeaf;
        // Bytes 0 and 2 of the low half come from the third word and bytes 1 and 3 from the
        // second; the high half takes the opposite bytes. `mixed` goes into both.
        uint32_t low = (third & 0x00FF00FFu) ^ (second & 0xFF00FF00u) ^ mixed;
        uint32_t high = (third & 0xFF00FF00u) ^ (second & 0x00FF00FFu) ^ mixed;
        id ^= (static_cast<uint64_t>(high) << 32) | low;
    }
    // Local disk file systems.
    uint32_t counter = 1;
    for (uint64_t serial : f.volumeSerials) {
        id ^= shiftedBy(serial, counter);
        ++counter;
    }
    // Computer name.
    id ^= foldBytes(reinterpret_cast<const uint8_t*>(f.computerName.data()), f.computerName.size());
    return id;
}

// Returns the kept identifier unless a new one is asked for. A randomised result is kept as well,
// so later plain calls return it until the next refresh.
uint64_t machineId(bool refresh, bool addRandom) {
    static std::mutex mutex;
    static std::optional<uint64_t> kept;
    // Held while the facts are collected, so simultaneous first calls get the same value. It also
    // guards the generator, which threads may not share unlocked.
    std::lock_guard<std::mutex> guard(mutex);
    if (kept && !refresh && !addRandom) return *kept;
    uint64_t id = machineIdFrom(collectMachineFacts());
    if (addRandom) {
        // Seeded once per process from the high-resolution clock.
        static std::mt19937 generator(
            static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        // Each draw supplies 16 bits, so the four below fill all 64.
        auto draw = [] { return static_cast<uint64_t>(generator() & 0xFFFF); };
        uint64_t high = (draw() << 16) | draw();
        uint64_t low = (draw() << 16) | draw();
        id ^= ~monotonicTickMs();
        id ^= (high << 32) | low;
    }
    kept = id;
    return id;
}

}  // namespace vks
