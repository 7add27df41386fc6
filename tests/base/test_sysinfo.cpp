#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "base/vkbuildinfo.h"
#include "base/vksysinfo.h"

namespace {

// ---------------------------------------------------------------------------------------
// Timer with an injected tick source

struct FakeTicks {
    uint64_t now = 1000;
    Timer::TickSource source() {
        return [this] { return now; };
    }
};

TEST(TimerTest, StoppedNeverExpiresZeroPeriodAlwaysDoes) {
    FakeTicks ticks;
    Timer stopped(10, false, ticks.source());
    ticks.now += 1000000;
    EXPECT_FALSE(stopped.expired(true));
    EXPECT_FALSE(stopped.isRunning());
    Timer zero(0, true, ticks.source());
    EXPECT_TRUE(zero.expired(true));
    EXPECT_TRUE(zero.expired(false));
    Timer zeroStopped(0, false, ticks.source());
    EXPECT_FALSE(zeroStopped.expired(true));
}

TEST(TimerTest, RestartsOnlyWhenReportingExpiry) {
    FakeTicks ticks;
    Timer t(100, true, ticks.source());
    ticks.now += 60;
    EXPECT_FALSE(t.expired(true));
    EXPECT_EQ(t.elapsed(), 60u);
    ticks.now += 40;
    EXPECT_TRUE(t.expired(false));  // no restart
    EXPECT_EQ(t.elapsed(), 100u);
    EXPECT_TRUE(t.expired(true));   // still expired: now restarts
    EXPECT_EQ(t.elapsed(), 0u);
    ticks.now += 99;
    EXPECT_FALSE(t.expired(true));
    ticks.now += 1;
    EXPECT_TRUE(t.expired(true));
}

TEST(TimerTest, BackwardTicksCountAgainAndSetPeriodRestarts) {
    FakeTicks ticks;
    Timer t(100, true, ticks.source());
    ticks.now += 90;
    EXPECT_FALSE(t.expired());
    ticks.now -= 500;  // the counter went back
    EXPECT_FALSE(t.expired());
    EXPECT_EQ(t.elapsed(), 0u);
    ticks.now += 99;
    EXPECT_FALSE(t.expired());
    ticks.now += 1;
    EXPECT_TRUE(t.expired());

    ticks.now += 80;
    EXPECT_FALSE(t.expired());
    t.setPeriod(50);
    EXPECT_EQ(t.period(), 50u);
    EXPECT_EQ(t.elapsed(), 0u);
    ticks.now += 49;
    EXPECT_FALSE(t.expired());
    t.setRunning(false);
    ticks.now += 10;
    EXPECT_FALSE(t.expired());
    t.setRunning(true);
    EXPECT_TRUE(t.expired());
    t.restart();
    EXPECT_EQ(t.elapsed(), 0u);
}

TEST(TimerTest, MonotonicTicksDoNotGoBack) {
    uint64_t a = vks::monotonicTickMs();
    uint64_t b = vks::monotonicTickMs();
    EXPECT_LE(a, b);
    Timer real(0);
    EXPECT_TRUE(real.expired());
}

// ---------------------------------------------------------------------------------------
// Operating-system release

struct OsCase {
    const char* text;
    const char16_t* name;
    uint16_t major;
    uint16_t minor;
    bool server;
};

TEST(OsReleaseTest, ParsesNameVersionAndVariant) {
    const OsCase cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
         "VERSION_ID=\"12\"\n",
         u"Debian GNU/Linux 12 (bookworm)", 12, 0, false},
        {"NAME=Ubuntu\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nVERSION_ID=22.04\n",
         u"Ubuntu 22.04.3 LTS (Jammy Jellyfish)", 22, 4, false},
        {"NAME='Fedora Linux'\nVERSION_ID=39\nVARIANT_ID=server\n", u"Fedora Linux", 39, 0,
         true},
        {"# comment\nPRETTY_NAME=\"Quote \\\"inside\\\"\"\r\n", u"Quote \"inside\"", 0, 0, false},
        {"", u"unknown Linux version", 0, 0, false},
        {"garbage without equals\nVERSION_ID=x\n", u"unknown Linux version", 0, 0, false},
        {"PRETTY_NAME=\"Gr\xC3\xBCn OS\"\nVERSION_ID=99999999\n", u"Grün OS", 65535, 0, false},
    };
    for (const OsCase& c : cases) {
        vks::OsRelease r = vks::parseOsRelease(c.text);
        EXPECT_EQ(r.name, VKString(c.name)) << c.text;
        EXPECT_EQ(r.majorVersion, c.major) << c.text;
        EXPECT_EQ(r.minorVersion, c.minor) << c.text;
        EXPECT_EQ(r.isServer, c.server) << c.text;
        EXPECT_EQ(r.servicePackMajor, 0);
    }
}

TEST(OsReleaseTest, FilesAndTheRunningSystem) {
    EXPECT_EQ(vks::readOsRelease("/nonexistent/os-release").name, u"unknown Linux version");
    char path[] = "/tmp/vks-os-release-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "PRETTY_NAME=\"Test OS 3.1\"\nVERSION_ID=3.1\n";
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(fd);
    vks::OsRelease r = vks::readOsRelease(path);
    unlink(path);
    EXPECT_EQ(r.name, u"Test OS 3.1");
    EXPECT_EQ(r.majorVersion, 3);
    EXPECT_EQ(r.minorVersion, 1);

    const vks::OsRelease& current = vks::currentOsRelease();
    EXPECT_FALSE(current.name.isEmpty());
    EXPECT_EQ(&current, &vks::currentOsRelease());
    if (access("/etc/os-release", R_OK) == 0) {
        EXPECT_EQ(current.name, vks::readOsRelease("/etc/os-release").name);
    }
}

// ---------------------------------------------------------------------------------------
// Version records

TEST(VersionInfoTest, FileTypeTexts) {
    struct Case {
        uint32_t type;
        uint32_t subtype;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "Unbekannt"},          {1, 5, "Programm"},
        {2, 0, "DLL"},                {3, 0, "Unbekannter Treiber"},
        {3, 9, "Sound-Triber"},       {3, 10, "Kommunikations-Treiber"},
        {3, 11, ""},                  {4, 3, "Truetype Schrift"},
        {4, 4, ""},                   {5, 12, "Virtueller Geraetebezeichner 12"},
        {6, 0, ""},                   {7, 0, "Static-link Library"},
        {8, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vks::fileTypeText(c.type, c.subtype), c.text) << c.type << "/" << c.subtype;
    }
}

TEST(VersionInfoTest, NoteTextFillsTheRecord) {
    std::string longName(300, 'x');
    std::string note =
        "CompanyName=ACME\nProductName=Prod\nFileVersionNumbers=2.3.4.5\nFileType=3\n"
        "FileSubtype=1\nFileFlagsMask=0x3F\nFileFlags=0x23\nUnknownKey=1\nno equals\n"
        "Comments=" + longName + "\nLegalTrademarks=\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
        "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
        "\xC3\xA4\n";
    vks::VersionInfo r;
    vks::parseVersionNote(note, r);
    EXPECT_EQ(r.companyName, "ACME");
    EXPECT_EQ(r.productName, "Prod");
    EXPECT_EQ(r.fileVersionMS, (2u << 16) | 3u);
    EXPECT_EQ(r.fileVersionLS, (4u << 16) | 5u);
    EXPECT_EQ(r.fileType, "Drucker-Treiber");
    EXPECT_TRUE(r.isDebug);
    EXPECT_TRUE(r.isPrerelease);
    EXPECT_TRUE(r.isSpecialBuild);
    EXPECT_FALSE(r.isPatched);
    EXPECT_FALSE(r.isPrivateBuild);
    EXPECT_FALSE(r.isInfoInferred);
    EXPECT_EQ(r.comments.length(), vks::VersionInfo::kCommentsMax - 1);
    // 17 two-byte characters cut to 31 bytes: 15 whole characters.
    EXPECT_EQ(r.legalTrademarks.length(), 30u);

    vks::VersionInfo masked;
    vks::parseVersionNote("FileFlagsMask=0x1\nFileFlags=0x3E\n", masked);
    EXPECT_FALSE(masked.isDebug);
    EXPECT_FALSE(masked.isPrerelease);
}

TEST(VersionInfoTest, MalformedImagesHaveNoNote) {
    std::string text;
    EXPECT_FALSE(vks::findVersionNote("", text));
    EXPECT_FALSE(vks::findVersionNote("not an elf file at all", text));
    std::string header = "\x7f" "ELF";
    header += std::string(60, '\xff');  // absurd section table
    header[4] = 2;
    header[5] = 1;
    EXPECT_FALSE(vks::findVersionNote(header, text));
}

TEST(VersionInfoTest, OwnProgramCarriesTheCompiledInRecord) {
    vks::VersionInfo r;
    ASSERT_TRUE(vks::readOwnVersionInfo(r));
    EXPECT_EQ(r.productName, "VKS Update Service");
    EXPECT_EQ(r.companyName, "Veskaro");
    EXPECT_FALSE(r.legalCopyright.isEmpty());
    EXPECT_EQ(r.fileType, "Programm");
    EXPECT_EQ(r.originalFilename, "test_base");
    EXPECT_EQ(r.internalName, "test_base");
    EXPECT_EQ(r.fileVersion, VKS_BUILD_VERSION_TEXT);
    EXPECT_EQ(r.productVersion, VKS_BUILD_PRODUCT_VERSION);
    EXPECT_EQ(r.fileVersionMS, (VKS_BUILD_VERSION_MAJOR << 16) | VKS_BUILD_VERSION_MINOR);
    EXPECT_EQ(r.fileVersionLS, (VKS_BUILD_VERSION_PATCH << 16) | VKS_BUILD_VERSION_TWEAK);

    char exe[512];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    struct stat st {};
    ASSERT_EQ(stat(exe, &st), 0);
    tm local{};
    localtime_r(&st.st_mtime, &local);
    char date[32];
    std::snprintf(date, sizeof(date), "%02d.%02d.%4d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900);
    EXPECT_EQ(r.fileDate, date);
}

TEST(VersionInfoTest, FilesWithoutTheNote) {
    vks::VersionInfo r;
    r.companyName = VKStringA("stale");
    EXPECT_FALSE(vks::readVersionInfo(VKString(u"/nonexistent/file"), r));
    EXPECT_TRUE(r.companyName.isEmpty());
    if (access("/bin/sh", R_OK) == 0) {
        EXPECT_FALSE(vks::readVersionInfo(VKString(u"/bin/sh"), r));
        EXPECT_TRUE(r.productName.isEmpty());
    }
}

// ---------------------------------------------------------------------------------------
// Machine identifier

TEST(MachineIdTest, FoldBytes) {
    const uint8_t mac[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    EXPECT_EQ(vks::foldBytes(mac, sizeof(mac)), 0x060504030201ull);
    const uint8_t ten[] = {1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x20};
    EXPECT_EQ(vks::foldBytes(ten, sizeof(ten)), 0x0807060504032211ull);
    EXPECT_EQ(vks::foldBytes(nullptr, 0), 0u);
}

TEST(MachineIdTest, AlgorithmOnKnownFacts) {
    vks::MachineFacts none;
    EXPECT_EQ(vks::machineIdFrom(none), 0u);

    vks::MachineFacts f;
    f.adapterAddresses = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0xAA, 0xBB}};
    const uint64_t a1 = 0x060504030201ull;
    const uint64_t a2 = 0xBBAAull;
    uint64_t expected = a1 ^ (a1 << 16) ^ (a2 << 32);
    EXPECT_EQ(vks::machineIdFrom(f), expected);

    f.hasCpuId = true;
    f.cpuMaxLeaf = 0x16;
    f.cpuVendor[0] = 0x756E6547;  // "Genu"
    f.cpuVendor[1] = 0x49656E69;  // "ineI"
    f.cpuVendor[2] = 0x6C65746E;  // "ntel"
    uint32_t mixed = (0x756E6547u << 8) ^ 0x16u;
    uint32_t low = (0x6C65746Eu & 0x00FF00FFu) ^ (0x49656E69u & 0xFF00FF00u) ^ mixed;
    uint32_t high = (0x6C65746Eu & 0xFF00FF00u) ^ (0x49656E69u & 0x00FF00FFu) ^ mixed;
    expected ^= (static_cast<uint64_t>(high) << 32) | low;
    EXPECT_EQ(vks::machineIdFrom(f), expected);

    f.volumeSerials = {0x11112222ull, 0x3333ull, 0x4444ull, 0x5555ull};
    expected ^= (0x11112222ull << 16) ^ (0x3333ull << 32) ^ (0x4444ull << 48) ^ 0x5555ull;
    EXPECT_EQ(vks::machineIdFrom(f), expected);

    f.computerName = "HOSTNAME-LONG";  // 13 characters: the last five wrap around
    uint64_t name = 0;
    for (size_t i = 0; i < f.computerName.size(); ++i) {
        name ^= static_cast<uint64_t>(static_cast<uint8_t>(f.computerName[i])) << (8 * (i % 8));
    }
    expected ^= name;
    EXPECT_EQ(vks::machineIdFrom(f), expected);
}

std::string probeOutput() {
    // Beside this test program unless the test environment names the folder.
    const char* bin = std::getenv("VKS_BIN_DIR");
    std::string dir;
    if (bin != nullptr) {
        dir = bin;
    } else {
        char exe[512];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n <= 0) return "";
        dir.assign(exe, static_cast<size_t>(n));
        dir.erase(dir.find_last_of('/'));
    }
    std::string cmd = dir + "/vks_sysinfo_probe";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char buffer[64] = {};
    std::string out;
    while (std::fgets(buffer, sizeof(buffer), p) != nullptr) out += buffer;
    pclose(p);
    return out;
}

TEST(MachineIdTest, StableWithinAndAcrossProcesses) {
    uint64_t id = vks::machineId(false, false);
    EXPECT_EQ(vks::machineId(false, false), id);
    EXPECT_EQ(vks::machineId(true, false), id);
    EXPECT_EQ(vks::machineIdFrom(vks::collectMachineFacts()), id);

    std::string first = probeOutput();
    std::string second = probeOutput();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    char own[32];
    std::snprintf(own, sizeof(own), "%" PRIu64 "\n", id);
    EXPECT_EQ(first, own);
}

TEST(MachineIdTest, RandomPartIsKeptUntilRefresh) {
    uint64_t plain = vks::machineId(true, false);
    uint64_t random = vks::machineId(false, true);
    EXPECT_NE(random, plain);
    EXPECT_EQ(vks::machineId(false, false), random);
    EXPECT_EQ(vks::machineId(true, false), plain);
}

}  // namespace
