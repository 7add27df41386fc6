#pragma once
// Small services that describe the machine and measure time: the interval Timer, the name of
// the running operating-system release, version records of program files and the 64-bit
// machine identifier.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/vkstring.h"

namespace vks {

// Milliseconds of the monotonic clock (never goes back, not changed by clock setting).
uint64_t monotonicTickMs();

// An interval for polling loops. Belongs to one thread.
class Timer {
public:
    using TickSource = std::function<uint64_t()>;

    // ticks: the millisecond tick source; monotonicTickMs when empty.
    explicit Timer(uint64_t periodMs = 0, bool running = true, TickSource ticks = TickSource());
    virtual ~Timer();

    // Sets the period and restarts.
    virtual void setPeriod(uint64_t periodMs);
    // Elapsed time back to 0 from a new tick reading.
    virtual void restart();
    // false when not running; true when the period is 0; otherwise whether the period has
    // passed, restarting it then when restartIfExpired is set.
    virtual bool expired(bool restartIfExpired = true);

    void setRunning(bool running) noexcept { m_running = running; }
    bool isRunning() const noexcept { return m_running; }
    uint64_t period() const noexcept { return m_period; }
    uint64_t elapsed() const noexcept { return m_elapsed; }

private:
    uint64_t tick() const { return m_ticks ? m_ticks() : monotonicTickMs(); }

    uint64_t m_period;
    uint64_t m_elapsed = 0;
    uint64_t m_lastTick = 0;
    bool m_running;
    TickSource m_ticks;
};

// The running operating-system release.
struct OsRelease {
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;
    uint16_t servicePackMajor = 0;
    bool isServer = false;
    VKString name;
};

// Used when the release cannot be read.
inline constexpr const char16_t* kUnknownOsRelease = u"unknown Linux version";

// Reads the release from /etc/os-release (then /usr/lib/os-release); computed once.
const OsRelease& currentOsRelease();
// The release described by one os-release file; name: PRETTY_NAME, else NAME and VERSION,
// else kUnknownOsRelease. The version numbers come from VERSION_ID, the server flag from
// VARIANT_ID.
OsRelease readOsRelease(const std::string& path);
OsRelease parseOsRelease(std::string_view text);

// The version record of a program file. Texts are 8-bit, each at most its k...Max bytes
// including the terminator.
struct VersionInfo {
    static constexpr uint32_t kCompanyNameMax = 64;
    static constexpr uint32_t kFileDescriptionMax = 256;
    static constexpr uint32_t kFileVersionMax = 48;
    static constexpr uint32_t kInternalNameMax = 64;
    static constexpr uint32_t kLegalCopyrightMax = 64;
    static constexpr uint32_t kLegalTrademarksMax = 32;
    static constexpr uint32_t kOriginalFilenameMax = 32;
    static constexpr uint32_t kProductNameMax = 128;
    static constexpr uint32_t kProductVersionMax = 48;
    static constexpr uint32_t kCommentsMax = 256;
    static constexpr uint32_t kFileTypeMax = 64;
    static constexpr uint32_t kFileDateMax = 16;

    VKStringA companyName;
    VKStringA fileDescription;
    VKStringA fileVersion;
    VKStringA internalName;
    VKStringA legalCopyright;
    VKStringA legalTrademarks;
    VKStringA originalFilename;
    VKStringA productName;
    VKStringA productVersion;
    VKStringA comments;
    VKStringA fileType;
    VKStringA fileDate;          // last write, "DD.MM.YYYY"
    uint32_t fileVersionMS = 0;  // major << 16 | minor
    uint32_t fileVersionLS = 0;  // third << 16 | fourth
    bool isDebug = false;
    bool isPrerelease = false;
    bool isSpecialBuild = false;
    bool isPrivateBuild = false;
    bool isPatched = false;
    bool isInfoInferred = false;
};

// Fills the record from the version note that the base library compiles into every program
// (an ELF note). false, with the record left empty, when the file has none.
[[nodiscard]] bool readVersionInfo(const VKString& path, VersionInfo& record);
// The same for the running program.
bool readOwnVersionInfo(VersionInfo& record);
// Parses a version note's text ("Key=Value" lines) into the record.
void parseVersionNote(std::string_view text, VersionInfo& record);
// Finds the version note in an ELF image; false when there is none.
[[nodiscard]] bool findVersionNote(std::string_view image, std::string& noteText);
// The text for a file type and subtype (empty for unknown values).
VKStringA fileTypeText(uint32_t type, uint32_t subtype);

// What the machine identifier is computed from.
struct MachineFacts {
    // Hardware addresses of the network interfaces in the system's order (no loopback).
    std::vector<std::vector<uint8_t>> adapterAddresses;
    bool hasCpuId = false;
    uint32_t cpuMaxLeaf = 0;
    uint32_t cpuVendor[3] = {0, 0, 0};  // the vendor text's three words in text order
    // Ids of the local disk file systems, in ascending order.
    std::vector<uint64_t> volumeSerials;
    std::string computerName;
};

// Byte i of the data at bits 8 * (i mod 8), later bytes XORed over earlier ones.
uint64_t foldBytes(const uint8_t* data, size_t count) noexcept;
// The identifier of the given facts (without the random part).
uint64_t machineIdFrom(const MachineFacts& facts) noexcept;
// The facts of this machine.
MachineFacts collectMachineFacts();
// The machine identifier, computed on first use (or when either flag is set) and kept for
// the process. addRandom mixes in the tick count and pseudo-random numbers.
uint64_t machineId(bool refresh = false, bool addRandom = false);

}  // namespace vks

using vks::Timer;
