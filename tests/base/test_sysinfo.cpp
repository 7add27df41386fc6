/*
 * Checks the timer, the Linux release parser, the version record reader and the machine identifier
 * against inputs the tests control. Time comes from a counter that the test moves by hand, release
 * and version texts are literals, and disk detection runs on a fake sysfs tree built in a
 * temporary folder. The mount test feeds that tree and invented mount lines through the volume
 * scan and then into the identifier formula. A few tests also read the running system and start a
 * helper program to compare identifiers between processes. The machine identifier is kept per
 * process, so tests that call machineId share state, and the last one ends with a refresh that
 * drops its random part.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/platform/volumes_linux.h"
#include "base/vkbuildinfo.h"
#include "base/vksysinfo.h"
#include "tests/support/fixtures.h"

namespace {

// ---------------------------------------------------------------------------------------
// Timer with an injected tick source

struct FakeTicks {
    // Starts above zero so that a test can move the counter back without wrapping the unsigned
    // value: 1000 + 90 - 500 is still 590.
    uint64_t now = 1000;
    // The lambda holds a pointer to this object, so the FakeTicks must outlive the Timer and stay
    // at its address. The tests declare it before the timer, which makes it die last.
    Timer::TickSource source() {
        return [this] { return now; };
    }
};

// Being stopped outranks the period: a stopped timer does not expire after a million ticks, nor
// with period 0. A running timer with period 0 reports expiry at once, and again right after the
// restart made by expired(true).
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

// The argument of expired() asks for a restart, but that happens only when the answer is true. At
// 60 of 100 ticks, expired(true) returns false and the elapsed time stays 60.
TEST(TimerTest, RestartsOnlyWhenReportingExpiry) {
    FakeTicks ticks;
    Timer t(100, true, ticks.source());
    ticks.now += 60;
    EXPECT_FALSE(t.expired(true));
    EXPECT_EQ(t.elapsed(), 60u);
    ticks.now += 40;
    EXPECT_TRUE(t.expired(false));  // no restart
    EXPECT_EQ(t.elapsed(), 100u);
    EXPECT_TRUE(t.expired(true));  // still expired: now restarts
    EXPECT_EQ(t.elapsed(), 0u);
    // Expiry is reached at elapsed equal to the period, not one tick later: 99 of 100 is too
    // early, 100 is enough.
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
    // The counter is now 590, below the start value of 1000. A plain unsigned subtraction would
    // wrap to a huge elapsed time and look like expiry. The timer instead counts anew from 590, so
    // it expires at 690 and not at 689.
    ticks.now -= 500;  // the counter went back
    EXPECT_FALSE(t.expired());
    EXPECT_EQ(t.elapsed(), 0u);
    ticks.now += 99;
    EXPECT_FALSE(t.expired());
    ticks.now += 1;
    EXPECT_TRUE(t.expired());

    // The expired() call just before restarted the timer, because restarting is the default.
    // Without that restart the elapsed time would be 180 here and the next check would fail.
    ticks.now += 80;
    EXPECT_FALSE(t.expired());
    // 80 ticks have passed, already more than the new period of 50. A new period must therefore
    // start a new count, or the timer would expire immediately.
    t.setPeriod(50);
    EXPECT_EQ(t.period(), 50u);
    EXPECT_EQ(t.elapsed(), 0u);
    ticks.now += 49;
    EXPECT_FALSE(t.expired());
    // Stopping hides expiry but does not freeze the count. 49 + 10 = 59 ticks have passed since
    // the start, so the timer is expired as soon as it runs again. If stopped time were left out,
    // 49 would still be below 50.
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
    // Equality is allowed because both calls can fall into the same millisecond.
    EXPECT_LE(a, b);
    // Uses the defaults of the constructor, which must give a running timer with a real tick
    // source.
    Timer real(0);
    EXPECT_TRUE(real.expired());
}

// ---------------------------------------------------------------------------------------
// Operating-system release

struct OsCase {
    // Whole content of an os-release file. It is also printed on failure to show which case broke.
    const char* text;
    const char16_t* name;
    uint16_t major;
    uint16_t minor;
    bool server;
};

TEST(OsReleaseTest, ParsesNameVersionAndVariant) {
    // PRETTY_NAME wins over NAME, and without it NAME and VERSION are joined if both exist.
    // Numbers come from VERSION_ID: 22.04 gives 22 and 4, a text such as x gives 0, and 99999999
    // is capped at 65535 to fit 16 bits. Quotes, escaped quotes and a trailing carriage return are
    // resolved, and comments or lines without an equals sign are skipped.
    const OsCase cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
         "VERSION_ID=\"12\"\n",
         u"Debian GNU/Linux 12 (bookworm)", 12, 0, false},
        {"NAME=Ubuntu\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nVERSION_ID=22.04\n",
         u"Ubuntu 22.04.3 LTS (Jammy Jellyfish)", 22, 4, false},
        {"NAME='Fedora Linux'\nVERSION_ID=39\nVARIANT_ID=server\n", u"Fedora Linux", 39, 0, true},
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
    // A file that cannot be opened gives the same fallback name as an empty text.
    EXPECT_EQ(vks::readOsRelease("/nonexistent/os-release").name, u"unknown Linux version");
    // Must be a writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/vks-os-release-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "PRETTY_NAME=\"Test OS 3.1\"\nVERSION_ID=3.1\n";
    // The terminating zero of the literal is not part of the file, hence the minus one.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(fd);
    vks::OsRelease r = vks::readOsRelease(path);
    unlink(path);
    EXPECT_EQ(r.name, u"Test OS 3.1");
    EXPECT_EQ(r.majorVersion, 3);
    EXPECT_EQ(r.minorVersion, 1);

    const vks::OsRelease& current = vks::currentOsRelease();
    EXPECT_FALSE(current.name.isEmpty());
    // Comparing addresses shows that repeated calls return one kept object, so the reference stays
    // usable between calls.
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
    // The subtype matters for types 3, 4 and 5. Drivers and fonts look it up, and an unlisted one
    // such as 3/11 or 4/4 gives an empty text, while 3/0 has a text of its own. Type 5 prints the
    // number itself. Type 1 ignores the 5 it is given here.
    const Case cases[] = {
        {0, 0, "Unbekannt"},
        {1, 5, "Programm"},
        {2, 0, "DLL"},
        {3, 0, "Unbekannter Treiber"},
        {3, 9, "Sound-Triber"},
        {3, 10, "Kommunikations-Treiber"},
        {3, 11, ""},
        {4, 3, "Truetype Schrift"},
        {4, 4, ""},
        {5, 12, "Virtueller Geraetebezeichner 12"},
        {6, 0, ""},
        {7, 0, "Static-link Library"},
        {8, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vks::fileTypeText(c.type, c.subtype), c.text) << c.type << "/" << c.subtype;
    }
}

TEST(VersionInfoTest, NoteTextFillsTheRecord) {
    std::string longName(300, 'x');
    // One key=value pair per line. The unknown key and the line without an equals sign stand in
    // the middle, so the fields after them show that parsing goes on. The two last values are too
    // long for their fields.
    std::string note =
        "CompanyName=ACME\nProductName=Prod\nFileVersionNumbers=2.3.4.5\nFileType=3\n"
        "FileSubtype=1\nFileFlagsMask=0x3F\nFileFlags=0x23\nUnknownKey=1\nno equals\n"
        "Comments=" +
        longName +
        "\nLegalTrademarks=\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
        "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
        "\xC3\xA4\n";
    vks::VersionInfo r;
    vks::parseVersionNote(note, r);
    EXPECT_EQ(r.companyName, "ACME");
    EXPECT_EQ(r.productName, "Prod");
    // Each half packs two version parts into 32 bits: 2.3 becomes 0x00020003 and 4.5 becomes
    // 0x00040005.
    EXPECT_EQ(r.fileVersionMS, (2u << 16) | 3u);
    EXPECT_EQ(r.fileVersionLS, (4u << 16) | 5u);
    EXPECT_EQ(r.fileType, "Drucker-Treiber");
    // 0x23 is 0x20 + 0x02 + 0x01, which are the special build, prerelease and debug bits. The mask
    // 0x3F lets all of them through.
    EXPECT_TRUE(r.isDebug);
    EXPECT_TRUE(r.isPrerelease);
    EXPECT_TRUE(r.isSpecialBuild);
    EXPECT_FALSE(r.isPatched);
    EXPECT_FALSE(r.isPrivateBuild);
    EXPECT_FALSE(r.isInfoInferred);
    // The 300 characters are cut to one less than the field size.
    EXPECT_EQ(r.comments.length(), vks::VersionInfo::kCommentsMax - 1);
    // 17 two-byte characters cut to 31 bytes: 15 whole characters.
    EXPECT_EQ(r.legalTrademarks.length(), 30u);

    vks::VersionInfo masked;
    // Only flags covered by the mask count. 0x3E has the prerelease bit set, but 0x3E & 0x1 is 0,
    // so neither flag may appear.
    vks::parseVersionNote("FileFlagsMask=0x1\nFileFlags=0x3E\n", masked);
    EXPECT_FALSE(masked.isDebug);
    EXPECT_FALSE(masked.isPrerelease);
}

TEST(VersionInfoTest, MalformedImagesHaveNoNote) {
    std::string text;
    EXPECT_FALSE(vks::findVersionNote("", text));
    EXPECT_FALSE(vks::findVersionNote("not an elf file at all", text));
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF is one.
    std::string header =
        "\x7f"
        "ELF";
    // Four magic bytes plus 60 give 64, the size of a 64-bit ELF header. The text is thus long
    // enough to be read as a header whose offsets and counts are all ones and point far outside
    // the data.
    header += std::string(60, '\xff');  // absurd section table
    // Bytes 4 and 5 say 64-bit and little-endian, so the header looks valid up to the section
    // table and is not turned down for its class or byte order.
    header[4] = 2;
    header[5] = 1;
    EXPECT_FALSE(vks::findVersionNote(header, text));
}

TEST(VersionInfoTest, OwnProgramCarriesTheCompiledInRecord) {
    vks::VersionInfo r;
    // Fatal on failure, because the checks below would only compare empty fields.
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
    // readlink does not write a terminating zero, so one byte is kept free and the zero is set by
    // hand.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    struct stat st {};
    ASSERT_EQ(stat(exe, &st), 0);
    tm local{};
    localtime_r(&st.st_mtime, &local);
    char date[32];
    // The file date is the modification time of the program in local time. tm_mon counts from 0
    // and tm_year from 1900, so month 2 and year 124 on day 5 print as 05.03.2024.
    std::snprintf(date, sizeof(date), "%02d.%02d.%4d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900);
    EXPECT_EQ(r.fileDate, date);
}

TEST(VersionInfoTest, FilesWithoutTheNote) {
    vks::VersionInfo r;
    // Old content must be gone even when reading fails, so that a caller who reuses a record does
    // not see values of an earlier file.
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
    // Byte i is XORed in at bit 8 * (i % 8), lowest byte first. The ninth and tenth bytes wrap
    // onto the first two: 0x01 ^ 0x10 = 0x11 and 0x02 ^ 0x20 = 0x22.
    const uint8_t ten[] = {1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x20};
    EXPECT_EQ(vks::foldBytes(ten, sizeof(ten)), 0x0807060504032211ull);
    EXPECT_EQ(vks::foldBytes(nullptr, 0), 0u);
}

TEST(MachineIdTest, AlgorithmOnKnownFacts) {
    // Without any facts nothing is mixed in, so the result is 0.
    vks::MachineFacts none;
    EXPECT_EQ(vks::machineIdFrom(none), 0u);

    vks::MachineFacts f;
    f.adapterAddresses = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0xAA, 0xBB}};
    const uint64_t a1 = 0x060504030201ull;
    const uint64_t a2 = 0xBBAAull;
    // The first address enters twice, unshifted and shifted by 16, and the second is shifted by
    // 32. Since everything is XORed, the later steps can add one kind of fact at a time to the
    // same expected value.
    uint64_t expected = a1 ^ (a1 << 16) ^ (a2 << 32);
    EXPECT_EQ(vks::machineIdFrom(f), expected);

    f.hasCpuId = true;
    f.cpuMaxLeaf = 0x16;
    f.cpuVendor[0] = 0x756E6547;  // "Genu"
    f.cpuVendor[1] = 0x49656E69;  // "ineI"
    f.cpuVendor[2] = 0x6C65746E;  // "ntel"
    // The shift drops the top byte 0x75 of the vendor word: 0x6E654700 ^ 0x16 gives 0x6E654716.
    // This value goes into both halves.
    uint32_t mixed = (0x756E6547u << 8) ^ 0x16u;
    // The two masks take alternate bytes, so low and high each hold two bytes of either vendor
    // word and together use all eight.
    uint32_t low = (0x6C65746Eu & 0x00FF00FFu) ^ (0x49656E69u & 0xFF00FF00u) ^ mixed;
    uint32_t high = (0x6C65746Eu & 0xFF00FF00u) ^ (0x49656E69u & 0x00FF00FFu) ^ mixed;
    expected ^= (static_cast<uint64_t>(high) << 32) | low;
    EXPECT_EQ(vks::machineIdFrom(f), expected);

    f.volumeSerials = {0x11112222ull, 0x3333ull, 0x4444ull, 0x5555ull};
    // The shift depends on the position: 16, 32, 48, and then back to 0 for the fourth volume. The
    // same serials in another order would give another identifier, so the list needs a stable
    // order.
    expected ^= (0x11112222ull << 16) ^ (0x3333ull << 32) ^ (0x4444ull << 48) ^ 0x5555ull;
    EXPECT_EQ(vks::machineIdFrom(f), expected);

    f.computerName = "HOSTNAME-LONG";  // 13 characters: the last five wrap around
    uint64_t name = 0;
    for (size_t i = 0; i < f.computerName.size(); ++i) {
        // The inner cast keeps a char above 127 from being sign-extended over the upper bytes.
        name ^= static_cast<uint64_t>(static_cast<uint8_t>(f.computerName[i])) << (8 * (i % 8));
    }
    expected ^= name;
    EXPECT_EQ(vks::machineIdFrom(f), expected);
}

// A sysfs tree of a machine with every kind of block device, built as the kernel shows it:
// /sys/dev/block/MAJ:MIN links into /sys/devices.
class FakeSysfs {
public:
    FakeSysfs() {
        const std::string sata =
            "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
        // sda2 is linked here as 8:2 and is used again below as the base of two mappings.
        disk(sata, "0", {{"sda1", 8, 1}, {"sda2", 8, 2}});
        disk("devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "0",
             {{"nvme0n1p1", 259, 1}});
        // A stick that says it is removable, and a USB disk that does not.
        disk("devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
             "1", {{"sdb1", 8, 17}});
        disk("devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc",
             "0", {{"sdc1", 8, 33}});
        // An SD card in a built-in reader reports fixed media; its card type gives it away.
        const std::string sd =
            "devices/pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
        disk(sd, "0", {{"mmcblk0p1", 179, 1}});
        write(sd + "/device/type", "SD");
        const std::string emmc = "devices/platform/emmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1";
        disk(emmc, "0", {{"mmcblk1p1", 179, 9}});
        // Same layout as the SD card and also not removable. Only the card type differs, and MMC
        // must count as fixed.
        write(emmc + "/device/type", "MMC");
        // A loop device (an image file), whole and partitioned.
        disk("devices/virtual/block/loop0", "0", {{"loop0p1", 259, 7}});
        write("devices/virtual/block/loop0/loop/backing_file", "/media/stick/image.iso");
        // disk() links partitions only, so a device that is looked up as a whole needs its own
        // link.
        link("7:0", "devices/virtual/block/loop0");
        disk("devices/virtual/block/ram0", "0", {});
        link("1:0", "devices/virtual/block/ram0");
        // Device-mapper volumes: one over a disk partition, one over the loop device, one
        // over both.
        mapping("dm-0", 254, 0, {sata + "/sda2"});
        mapping("dm-1", 254, 1, {"devices/virtual/block/loop0"});
        // One layer on a fixed disk is not enough: a mapping counts as fixed only if everything
        // below it does.
        mapping("dm-2", 254, 2, {sata + "/sda2", "devices/virtual/block/loop0"});
    }
    const std::string& root() const { return m_dir.path(); }

private:
    struct Part {
        const char* name;
        unsigned major, minor;
    };
    // Creates missing parent folders first, so callers can write in any order. The newline is
    // added because sysfs attributes end with one.
    void write(const std::string& rel, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(m_dir / rel).parent_path());
        std::ofstream(m_dir / rel) << text << "\n";
    }
    void link(const std::string& number, const std::string& target) {
        std::filesystem::create_directories(m_dir / "dev/block");
        // The link lies in dev/block, two levels below the root, so two steps up lead back to it.
        // Relative targets keep the tree valid wherever the temporary folder is.
        std::filesystem::create_directory_symlink("../../" + target,
                                                  m_dir / ("dev/block/" + number));
    }
    // The removable attribute is written for the disk and not for its partitions. A lookup that
    // starts at a partition has to climb to the parent to find it.
    void disk(const std::string& rel, const char* removable, const std::vector<Part>& parts) {
        write(rel + "/removable", removable);
        for (const Part& p : parts) {
            write(rel + "/" + p.name + "/partition", "1");
            link(std::to_string(p.major) + ":" + std::to_string(p.minor), rel + "/" + p.name);
        }
    }
    void mapping(const std::string& name, unsigned major, unsigned minor,
                 const std::vector<std::string>& below) {
        const std::string rel = "devices/virtual/block/" + name;
        write(rel + "/removable", "0");
        std::filesystem::create_directories(m_dir / (rel + "/slaves"));
        for (const std::string& target : below) {
            const std::string leaf = std::filesystem::path(target).filename();
            // The link lies in devices/virtual/block/NAME/slaves, five levels below the root,
            // hence five steps up.
            std::filesystem::create_directory_symlink("../../../../../" + target,
                                                      m_dir / (rel + "/slaves/" + leaf));
        }
        link(std::to_string(major) + ":" + std::to_string(minor), rel);
    }

    // Initialized before the constructor body runs, which the body needs because it writes all its
    // files through this member.
    vks::testing_support::TempDir m_dir{"vks-sysfs"};
};

TEST(MachineIdTest, OnlyFixedDisksCount) {
    FakeSysfs sysfs;
    const struct {
        unsigned major, minor;
        bool fixed;
        const char* what;
    } cases[] = {
        {8, 1, true, "SATA partition"},
        {8, 2, true, "second SATA partition"},
        {259, 1, true, "NVMe partition"},
        {179, 9, true, "eMMC partition"},
        {254, 0, true, "mapping over a fixed disk"},
        {8, 17, false, "USB stick"},
        {8, 33, false, "USB disk that reports fixed media"},
        {179, 1, false, "SD card"},
        {7, 0, false, "loop device"},
        {259, 7, false, "partition of a loop device"},
        {1, 0, false, "RAM disk"},
        {254, 1, false, "mapping over a loop device"},
        {254, 2, false, "mapping over a fixed disk and a loop device"},
        {8, 99, false, "unknown to sysfs"},
    };
    // Anything that cannot be proven fixed counts as not fixed, including the number 8:99 that has
    // no link and, after the loop, a root that does not exist.
    for (const auto& c : cases) {
        EXPECT_EQ(vks::platform::isFixedDisk(sysfs.root(), c.major, c.minor), c.fixed) << c.what;
    }
    EXPECT_FALSE(vks::platform::isFixedDisk(sysfs.root() + "/missing", 8, 1));
}

TEST(MachineIdTest, StickOrImageMountedAtStartDoesNotChangeTheId) {
    FakeSysfs sysfs;
    // mountinfo lines: id parent MAJ:MIN root mount-point options - type source options
    const std::string fixed =
        "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "22 21 0:21 / /proc rw - proc proc rw\n"
        "23 21 0:5 / /dev/shm rw - tmpfs tmpfs rw\n"
        "24 21 254:0 / /home rw - ext4 /dev/mapper/vg-home rw\n"
        "25 21 259:1 / /data\\040disk rw - xfs /dev/nvme0n1p1 rw\n"
        "26 21 8:1 /srv /srv rw - ext4 /dev/sda1 rw\n"  // the same file system again
        "27 21 0:40 / /btrfs rw - btrfs /dev/sda2 rw\n";
    const std::string removable =
        "31 21 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n"
        "32 21 8:33 / /media/backup rw - ext4 /dev/sdc1 rw\n"
        "33 21 179:1 / /media/card rw - vfat /dev/mmcblk0p1 rw\n"
        "34 31 7:0 / /media/image rw - iso9660 /dev/loop0 ro\n"
        "35 21 254:1 / /mnt/vault rw - ext4 /dev/mapper/vault rw\n";
    // The removable media have identifiers too, so one that was counted by mistake would show up
    // in the result.
    const std::map<std::string, uint64_t> fsids = {
        {"/", 0x1111},           {"/srv", 0x1111},         {"/home", 0},
        {"/data disk", 0x3333},  {"/media/stick", 0x4444}, {"/media/backup", 0x5555},
        {"/media/card", 0x6666}, {"/media/image", 0x7777}, {"/mnt/vault", 0x8888}};
    std::vector<std::string> asked;
    const vks::platform::FileSystemIdReader reader = [&](const std::string& mountPoint) {
        // Recording each question shows which mount points were touched, not only which values
        // came back.
        asked.push_back(mountPoint);
        const auto it = fsids.find(mountPoint);
        return it == fsids.end() ? std::optional<uint64_t>() : std::optional<uint64_t>(it->second);
    };
    // /home reads as 0 and is counted by its device number instead.
    const std::vector<uint64_t> expected = {0x1111, 0x3333, (uint64_t{254} << 32) | 0};
    const std::vector<uint64_t> plain =
        vks::platform::fixedDiskVolumeIds(fixed, sysfs.root(), reader);
    EXPECT_EQ(plain, expected);
    // /srv is missing because its device was already seen, and no mount without a fixed disk is
    // asked about.
    EXPECT_EQ(asked, (std::vector<std::string>{"/", "/home", "/data disk"}));

    asked.clear();
    const std::vector<uint64_t> withMedia =
        vks::platform::fixedDiskVolumeIds(removable + fixed, sysfs.root(), reader);
    EXPECT_EQ(withMedia, expected);
    EXPECT_EQ(asked, (std::vector<std::string>{"/", "/home", "/data disk"}));

    vks::MachineFacts facts;
    facts.computerName = "host";
    facts.volumeSerials = plain;
    const uint64_t before = vks::machineIdFrom(facts);
    facts.volumeSerials = withMedia;
    EXPECT_EQ(vks::machineIdFrom(facts), before);
}

// Runs the helper program and returns what it prints, or an empty string if its folder cannot be
// found or the pipe cannot be opened.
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
        // Cuts the program name together with the slash, which the command below puts back.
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
    // The first argument forces a new calculation and the second asks for a random part. Cached,
    // refreshed and directly calculated values must agree, which holds only while no random part
    // is kept in this process.
    uint64_t id = vks::machineId(false, false);
    EXPECT_EQ(vks::machineId(false, false), id);
    EXPECT_EQ(vks::machineId(true, false), id);
    EXPECT_EQ(vks::machineIdFrom(vks::collectMachineFacts()), id);

    std::string first = probeOutput();
    std::string second = probeOutput();
    // popen succeeds even if the program is missing, since it only starts a shell. Empty output is
    // the sign of that, and two empty outputs would otherwise pass as equal.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    char own[32];
    // The helper prints the identifier in decimal with a newline, so the newline is part of the
    // comparison.
    std::snprintf(own, sizeof(own), "%" PRIu64 "\n", id);
    EXPECT_EQ(first, own);
}

TEST(MachineIdTest, RandomPartIsKeptUntilRefresh) {
    // Refreshes first to get a baseline that does not depend on what ran before.
    uint64_t plain = vks::machineId(true, false);
    uint64_t random = vks::machineId(false, true);
    EXPECT_NE(random, plain);
    // The random value comes back although this call does not ask for one, because without a
    // refresh the kept identifier is returned.
    EXPECT_EQ(vks::machineId(false, false), random);
    // The refresh drops the random part and also leaves the plain identifier behind for later
    // calls in this process.
    EXPECT_EQ(vks::machineId(true, false), plain);
}

}  // namespace
