// Linux sources of the system information: the monotonic clock, os-release, the ELF version
// note, network interfaces, CPUID, mounted file systems and the host name.

#include <elf.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "base/platform/volumes_linux.h"
#include "base/vkbuildinfo.h"
#include "base/vksysinfo.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vks {

// The seconds are widened to 64 bits before the multiplication, and the nanoseconds are cut, not
// rounded: 5 s and 250999999 ns give 5250.
uint64_t monotonicTickMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// ---- operating-system release

OsRelease readOsRelease(const std::string& path) {
    // A file that cannot be opened yields the fallback name with all version numbers 0 and the
    // server flag false, so callers get a usable record in either case.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        OsRelease r;
        r.name = kUnknownOsRelease;
        return r;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseOsRelease(text);
}

const OsRelease& currentOsRelease() {
    static const OsRelease release = [] {
        // The first readable path decides. The second file is tried only when the first cannot be
        // read, not when its contents turn out to lack a name.
        for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
            if (::access(path, R_OK) == 0) return readOsRelease(path);
        }
        OsRelease r;
        r.name = kUnknownOsRelease;
        return r;
    }();
    return release;
}

// ---- the version note compiled into every program that uses this library

namespace {
constexpr uint32_t kNoteType = 0x564B5301;  // "VKS" record, layout 1
constexpr char kNoteName[4] = {'V', 'K', 'S', '\0'};

#ifdef NDEBUG
#define VKS_NOTE_FLAGS "0x0"
#else
#define VKS_NOTE_FLAGS "0x1"
#endif

// sizeof counts the terminating zero of this text, so the note's descSize includes it; scanNotes
// cuts the text at that zero again.
constexpr char kNoteText[] = "CompanyName=" VKS_BUILD_COMPANY
                             "\n"
                             "FileDescription=" VKS_BUILD_DESCRIPTION
                             "\n"
                             "FileVersion=" VKS_BUILD_VERSION_TEXT
                             "\n"
                             "LegalCopyright=" VKS_BUILD_COPYRIGHT
                             "\n"
                             "ProductName=" VKS_BUILD_PRODUCT_NAME
                             "\n"
                             "ProductVersion=" VKS_BUILD_PRODUCT_VERSION
                             "\n"
                             "FileVersionNumbers=" VKS_BUILD_VERSION_TEXT
                             "\n"
                             "FileType=1\n"
                             "FileSubtype=0\n"
                             "FileFlagsMask=0x3F\n"
                             "FileFlags=" VKS_NOTE_FLAGS "\n";

// Follows the layout of an ELF note: three 32-bit words, the name, then the description padded to
// a multiple of 4. A text of 301 bytes gets (301 + 3) & ~3 = 304 bytes of room, while descSize
// keeps the unpadded 301. scanNotes applies the same rounding, so the two must change together.
struct alignas(4) VersionNote {
    uint32_t nameSize;
    uint32_t descSize;
    uint32_t type;
    char name[4];
    char desc[(sizeof(kNoteText) + 3) & ~static_cast<size_t>(3)];
};

// The note is read from the program file and not from memory, so its bytes have to be there before
// any code runs; constexpr allows that. Bytes of desc after the text stay zero from the empty
// initializer.
constexpr VersionNote makeNote() {
    VersionNote n{static_cast<uint32_t>(sizeof(kNoteName)),
                  static_cast<uint32_t>(sizeof(kNoteText)),
                  kNoteType,
                  {},
                  {}};
    for (size_t i = 0; i < sizeof(kNoteName); ++i) n.name[i] = kNoteName[i];
    for (size_t i = 0; i < sizeof(kNoteText); ++i) n.desc[i] = kNoteText[i];
    return n;
}

// The used attribute keeps the compiler from dropping an object that hardly anything refers to.
// The alignment of 4 matches the steps in which scanNotes walks a section.
[[gnu::section(".note.vks.version"), gnu::used,
  gnu::aligned(4)]] const VersionNote kVksVersionNote = makeNote();
}  // namespace

namespace {
// Note sections hold a few small records; a larger one is not ours and is not read.
constexpr uint64_t kMaxNoteSection = 64 * 1024;

// Walks the notes of one note section.
bool scanNotes(std::string_view notes, std::string& text) {
    uint64_t pos = 0;
    const uint64_t end = notes.size();
    // pos never passes end, because a note reaching beyond it is refused below, so the unsigned
    // subtraction cannot wrap. The 12 bytes are the three header words.
    while (end - pos >= 12) {
        uint32_t header[3];
        std::memcpy(header, notes.data() + pos, sizeof header);
        uint64_t nameLen = header[0];
        uint64_t descLen = header[1];
        uint64_t namePos = pos + 12;
        // Name and description each occupy a multiple of 4 bytes. With pos 0, nameLen 4 and
        // descLen 301, the description starts at 16 and the next note at 16 + 304 = 320. The
        // 64-bit sums cannot wrap for 32-bit lengths.
        uint64_t descPos = namePos + ((nameLen + 3) & ~uint64_t{3});
        uint64_t next = descPos + ((descLen + 3) & ~uint64_t{3});
        // A note that does not fit, padding included, ends the walk, since no later position could
        // be relied on. descPos is compared first so that end - descPos cannot go below zero.
        if (descPos > end || next > end || descLen > end - descPos) return false;
        if (header[2] == kNoteType && nameLen == sizeof(kNoteName) &&
            std::memcmp(notes.data() + namePos, kNoteName, sizeof(kNoteName)) == 0) {
            std::string_view desc = notes.substr(descPos, descLen);
            // Without a zero byte, find gives npos and substr then takes the whole description.
            size_t zero = desc.find('\0');
            text.assign(desc.substr(0, zero));
            return true;
        }
        pos = next;
    }
    return false;
}

// Finds the note through `read(offset, out, size)`, which fills `out` with `size` bytes of the
// image at `offset` or answers false. Only the headers and the note sections are read, never
// the whole image: a program file with debug information is tens of megabytes.
template <class Ehdr, class Shdr, class Read>
bool findNoteIn(Read& read, std::string& text) {
    Ehdr eh;
    // The loop below steps through the table by sizeof(Shdr), which only works when the file's
    // entries have exactly that size.
    if (!read(0, &eh, sizeof eh) || eh.e_shentsize != sizeof(Shdr)) return false;
    std::string notes;
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
        Shdr sh;
        if (!read(eh.e_shoff + static_cast<uint64_t>(i) * sizeof(Shdr), &sh, sizeof sh)) {
            return false;
        }
        // The size is tested before the buffer is resized, so a section header cannot demand more
        // than 64 KiB. An oversized section is passed over and the search goes on, whereas a
        // failed read ends it.
        if (sh.sh_type != SHT_NOTE || sh.sh_size > kMaxNoteSection) continue;
        notes.resize(static_cast<size_t>(sh.sh_size));
        if (!read(sh.sh_offset, notes.data(), notes.size())) return false;
        if (scanNotes(notes, text)) return true;
    }
    return false;
}

template <class Read>
bool findNote(Read& read, std::string& text) {
    unsigned char ident[EI_NIDENT];
    // The identification bytes have the same layout in both ELF classes, so they are read first
    // and then select the header types.
    if (!read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
    // Header fields are used as stored, with no byte swapping, so only little-endian images are
    // accepted.
    if (ident[EI_DATA] != ELFDATA2LSB) return false;
    if (ident[EI_CLASS] == ELFCLASS64) return findNoteIn<Elf64_Ehdr, Elf64_Shdr>(read, text);
    if (ident[EI_CLASS] == ELFCLASS32) return findNoteIn<Elf32_Ehdr, Elf32_Shdr>(read, text);
    return false;
}
}  // namespace

bool findVersionNote(std::string_view image, std::string& text) {
    auto read = [image](uint64_t offset, void* out, size_t size) {
        // The order of the two tests matters: once offset is known to lie within the image, the
        // subtraction cannot wrap. Comparing offset + size instead could overflow for a huge
        // offset taken from a header.
        if (offset > image.size() || image.size() - offset < size) return false;
        std::memcpy(out, image.data() + offset, size);
        return true;
    };
    return findNote(read, text);
}

bool readVersionInfo(const VKString& path, VersionInfo& record) {
    // Resetting first guarantees an empty record on every early return, whatever the caller passed
    // in.
    record = VersionInfo();
    std::string file = toUtf8(path);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    auto read = [fd](uint64_t offset, void* out, size_t size) {
        auto* bytes = static_cast<char*>(out);
        // pread may deliver fewer bytes than asked for, so the loop continues until the request is
        // complete. An interrupted call is repeated; end of file counts as failure because a
        // header or section would be incomplete.
        while (size > 0) {
            const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes += n;
            offset += static_cast<uint64_t>(n);
            size -= static_cast<size_t>(n);
        }
        return true;
    };
    std::string text;
    // The result is kept in a variable so that the descriptor is closed on both outcomes.
    const bool found = findNote(read, text);
    ::close(fd);
    if (!found) return false;
    parseVersionNote(text, record);
    // The library's note is shared by all programs; the names come from the file itself.
    size_t slash = file.find_last_of('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    // The built-in note text has no key for either name. Each is cut to one byte less than its
    // maximum, 63 and 31 bytes, because the limits include the terminator.
    if (record.internalName.isEmpty()) {
        record.internalName = VKStringA(base.substr(0, VersionInfo::kInternalNameMax - 1));
    }
    if (record.originalFilename.isEmpty()) {
        record.originalFilename = VKStringA(base.substr(0, VersionInfo::kOriginalFilenameMax - 1));
    }
    struct stat st {};
    // A failing stat leaves only the date empty; the record still counts as read.
    if (::stat(file.c_str(), &st) == 0) {
        tm local{};
        // The date is in local time. tm counts months from 0 and years from 1900, so mday 2, mon
        // 2, year 124 become "02.03.2024".
        localtime_r(&st.st_mtime, &local);
        record.fileDate =
            formatPrintf("%02d.%02d.%4d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    }
    return true;
}

bool readOwnVersionInfo(VersionInfo& record) {
    // Keeps the note in programs that link this file.
    (void)kVksVersionNote.type;
    char path[512];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        record = VersionInfo();
        return false;
    }
    // readlink writes no terminator, so the text is bounded by the returned length.
    return readVersionInfo(fromAnsi(std::string_view(path, static_cast<size_t>(n))), record);
}

// ---- machine facts

namespace {
std::vector<uint64_t> localVolumeIds() {
    std::ifstream in("/proc/self/mountinfo");
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platform::fixedDiskVolumeIds(table, "/sys", [](const std::string& mountPoint) {
        struct statfs sf {};
        // A mount point that cannot be queried reports no id instead of an id of 0.
        if (::statfs(mountPoint.c_str(), &sf) != 0) return std::optional<uint64_t>();
        uint32_t words[2];
        static_assert(sizeof(sf.f_fsid) == sizeof(words));
        std::memcpy(words, &sf.f_fsid, sizeof(words));
        // The second word becomes the upper half: words 1 and 2 give 0x0000000200000001.
        return std::optional<uint64_t>((static_cast<uint64_t>(words[1]) << 32) | words[0]);
    });
}
// Virtual interfaces (bridges, veth pairs, tunnels) come and go with containers and VPNs
// and often get random addresses; only adapters backed by a device keep the id stable.
bool isDeviceBacked(const char* ifname) {
    // Only the existence of the device entry in sysfs counts; stat's other results are ignored.
    struct stat st {};
    std::string path = std::string("/sys/class/net/") + ifname + "/device";
    return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

// The sources are independent: one that fails leaves its field at the default and the rest are
// still collected.
MachineFacts collectMachineFacts() {
    MachineFacts f;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            // getifaddrs lists an interface once per address, and an entry may have none. The
            // AF_PACKET entry is the one carrying the hardware address.
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
            if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
            if (a->ifa_name == nullptr || !isDeviceBacked(a->ifa_name)) continue;
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // The length comes from the system, so it is limited to the array's size before being
            // used as the end of the range.
            size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
            f.adapterAddresses.emplace_back(ll->sll_addr, ll->sll_addr + len);
        }
        ::freeifaddrs(list);
    }
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) {
        f.hasCpuId = true;
        f.cpuMaxLeaf = eax;
        f.cpuVendor[0] = ebx;  // the vendor text runs through EBX, EDX, ECX
        f.cpuVendor[1] = edx;
        f.cpuVendor[2] = ecx;
    }
#endif
    f.volumeSerials = localVolumeIds();
    // The zeroed buffer and the size reduced by one keep the name terminated even if it is
    // truncated.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0) f.computerName = host;
    return f;
}

}  // namespace vks
