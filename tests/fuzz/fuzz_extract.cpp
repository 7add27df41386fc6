// The update run's extraction step over whole hostile packets: the input is a difference list
// (sizes and CRCs for the names the packet's own directory holds) and the packet itself. The
// run starts at INSTALL_PACKET in a working folder below a temporary directory, beside a
// folder it must never touch (a link to it lies in the working folder), and must end in one of
// its defined results with nothing written outside the working folder and no temporary file
// left behind.
//
// Input: byte 0 = number of list lines n (at most 16), then n records of 8 bytes (size, CRC;
// little-endian, the size taken modulo 1 MiB), then the packet. Line i names the packet's i-th
// directory entry (or "LINE<i>" when it has fewer); names are written as the packet holds them.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pel/internal/update.h"
#include "pel/pel.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxLines = 16;
constexpr uint32_t kMaxListedSize = 1u << 20;
constexpr int kMaxSteps = 200000;

struct Folders {
    fs::path base, work, outside;
};

const Folders& folders() {
    static const Folders f = [] {
        if (PelInit() != PEL_OK) abort();
        Folders out;
        // TMPDIR=/dev/shm spares the disk the run's flushes.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-extract-XXXXXX";
        if (!::mkdtemp(pattern.data())) abort();
        out.base = pattern;
        out.work = out.base / "work";
        out.outside = out.base / "outside";
        fs::create_directories(out.outside);
        std::ofstream(out.outside / "keep.txt", std::ios::binary) << "keep";
        return out;
    }();
    return f;
}

void spit(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct Outcome {
    int finishedResult = -1;
    int errors = 0;
};

int onMessage(int code, const PelUpdateMsg* m) {
    auto* o = static_cast<Outcome*>(m->user);
    if (code == PELUPDATE_MSG_STATE && m->value == PELUPDATE_PHASE_FINISHED)
        o->finishedResult = static_cast<int>(m->value2);
    if (code == PELUPDATE_MSG_ERROR) ++o->errors;
    return 0;
}

uint64_t fakeNow = 0;
uint64_t clockRead(void*) { return fakeNow += 700; }

// Nothing but the working folder and the untouched folder below the base.
void checkOutside(const Folders& f) {
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(f.base)) {
        ++entries;
        if (e.path() != f.work && e.path() != f.outside) abort();
    }
    if (entries != 2) abort();
    size_t inside = 0;
    for (const auto& e : fs::recursive_directory_iterator(f.outside)) {
        (void)e;
        ++inside;
    }
    if (inside != 1 || slurp(f.outside / "keep.txt") != "keep") abort();
}

void checkNoTemporaryFiles(const fs::path& work) {
    for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_symlink()) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = it->path().filename().string();
        if (name.rfind(".pel", 0) == 0 && name.size() > 8 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0)
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Folders& f = folders();
    if (size < 1) return 0;
    const size_t lines = std::min<size_t>(data[0], kMaxLines);
    if (size < 1 + lines * 8) return 0;
    const uint8_t* records = data + 1;
    const uint8_t* packet = records + lines * 8;
    const size_t packetSize = size - 1 - lines * 8;

    std::error_code ec;
    fs::remove_all(f.work, ec);
    fs::create_directories(f.work);
    fs::create_directory_symlink(f.outside, f.work / "link");

    // The list names what the packet's directory holds, so the extraction gets that far.
    std::vector<std::string> names;
    auto source = pel::memorySource(packet, packetSize);
    if (const auto items = pel::readArchiveDirectory(*source)) {
        for (const auto& item : *items) {
            if (names.size() == lines) break;
            // A name that would break its list line is not a case of the extraction.
            const bool fits =
                item.name.size() <= pel::kListNameMax &&
                item.name.find_first_of(std::string(",\r\n\0", 4)) == std::string::npos;
            names.push_back(fits ? item.name : "");
        }
    }
    for (size_t i = 0; i < lines; ++i) {
        if (i >= names.size()) names.emplace_back();
        if (names[i].empty()) names[i] = "LINE" + std::to_string(i);
    }
    std::string list;
    std::vector<std::pair<uint32_t, uint32_t>> listed;
    for (size_t i = 0; i < lines; ++i) {
        const std::string& name = names[i];
        const uint32_t listedSize = le32(records + i * 8) % kMaxListedSize;
        const uint32_t crc = le32(records + i * 8 + 4);
        listed.emplace_back(listedSize, crc);
        list +=
            name + ",0," + std::to_string(listedSize) + ",0,,,,C" + std::to_string(crc) + ",0\r\n";
    }
    spit(f.work / "ULDIFF.LST", list);
    spit(f.work / "ULDATA.LST", list);
    spit(f.work / "UPDATE.PCK", std::string(reinterpret_cast<const char*>(packet), packetSize));
    spit(f.work / "UPDATE.INI", "[CURRENT]\r\nSTEP=INSTALL_PACKET\r\n");

    Outcome outcome;
    PelUpdateParams p;
    PelUpdateParamsClear(&p);
    std::memcpy(p.language, "DE", 3);
    std::memcpy(p.languageDir, ".", 2);
    const std::string dir = f.work.string() + "/";
    std::memcpy(p.workDir, dir.c_str(), std::min(dir.size(), sizeof p.workDir - 1));
    p.messageCb = &onMessage;
    p.user = &outcome;
    PelUpdateSetClock(&clockRead, nullptr);
    if (PelUpdateStart(&p) != 1) abort();
    int r = PELUPDATE_STEP_AGAIN;
    int steps = 0;
    while ((r = PelUpdateStep()) == PELUPDATE_STEP_AGAIN) {
        // A run that never ends is a finding too.
        if (++steps > kMaxSteps) abort();
    }
    PelUpdateEnd();
    PelUpdateSetClock(nullptr, nullptr);

    // A defined end: finished with a known result, or stopped by the disk-space policy.
    if (r == PELUPDATE_STEP_FINISHED) {
        const int res = outcome.finishedResult;
        if (res != PELUPDATE_RESULT_FAILED && res != PELUPDATE_RESULT_UPDATED &&
            res != PELUPDATE_RESULT_NOTHING_TO_UPDATE && res != PELUPDATE_RESULT_MINIMAL_SET &&
            res != PELUPDATE_RESULT_STILL_DIFFERENT)
            abort();
        // Updated without an error: every listed file holds its size and CRC.
        if (res == PELUPDATE_RESULT_UPDATED && outcome.errors == 0) {
            for (size_t i = 0; i < lines; ++i) {
                const auto parts = pel::relativeParts(names[i]);
                if (!parts) abort();
                const std::string content = slurp(pel::joinLocal(f.work.string(), *parts));
                if (content.size() != listed[i].first ||
                    PelCrc32(0, content.data(), content.size()) != listed[i].second)
                    abort();
            }
        }
    } else if (r != PELUPDATE_STEP_STOPPED_LISTS && r != PELUPDATE_STEP_STOPPED_PACKET) {
        abort();
    }
    const std::string ini = slurp(f.work / "UPDATE.INI");
    const size_t at = ini.find("STEP=");
    if (at == std::string::npos) abort();
    const std::string step = ini.substr(at + 5, ini.find_first_of("\r\n", at) - at - 5);
    bool known = false;
    for (const char* name : {"START", "DOWNLOAD_UPDATELIST", "CREATE_DIFFLIST", "UPLOAD_DIFFLIST",
                             "DOWNLOAD_PACKET", "INSTALL_PACKET"}) {
        if (step == name) known = true;
    }
    if (!known) abort();
    checkOutside(f);
    checkNoTemporaryFiles(f.work);
    return 0;
}
