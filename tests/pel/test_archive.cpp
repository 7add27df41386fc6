// The packet archive: its format, extraction to files below a target folder, and archives
// that are damaged or try to write elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pel/internal/update.h"
#include "pel/internal/updstage.h"
#include "tests/pel/archive_builder.h"
#include "tests/pel/fixture.h"
#include "tests/support/fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace peltest;

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

std::string randomText(size_t n, unsigned seed, bool compressible) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = compressible ? "abcdefgh \n"[rng() % 10] : static_cast<char>(rng());
    return s;
}

// Every file below root with its content, links as "-> target".
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[rel] = readText(it->path());
    }
    return out;
}

class PelArchives : public PelTest {
protected:
    void SetUp() override {
        PelTest::SetUp();
        tmp_ = std::make_unique<vks::testing_support::TempDir>("pel-archive");
        base_ = tmp_->path();
        work_ = base_ / "work";
        outside_ = base_ / "outside";
        fs::create_directories(work_);
        fs::create_directories(outside_);
        writeText(outside_ / "secret.txt", "keep me");
    }
    void TearDown() override { PelTest::TearDown(); }
    PelArchive* open(const std::vector<uint8_t>& bytes) {
        bytes_ = bytes;
        return PelArchiveOpenMemory(bytes_.data(), bytes_.size(), work_.c_str());
    }
    std::vector<std::string> names(PelArchive* a) {
        std::vector<std::string> out;
        for (auto* e = PelArchiveFirst(a); e; e = PelArchiveNext(a)) out.push_back(e->name);
        return out;
    }
    std::unique_ptr<vks::testing_support::TempDir> tmp_;
    fs::path base_, work_, outside_;
    std::vector<uint8_t> bytes_;
};

TEST_F(PelArchives, ReadsChainedBlocksNamesInTheDataAreaAndBothMethods) {
    std::vector<ArchiveFile> files;
    for (int i = 0; i < 7; ++i) {
        ArchiveFile f;
        f.name = "DIR\\FILE" + std::to_string(i) + ".TXT";
        f.content = randomText(1000 + 5000 * i, i, i % 2 == 0);
        f.method = static_cast<uint16_t>(i % 2);
        f.chunk = 4096;  // several chunks
        files.push_back(f);
    }
    files[3].nameInData = true;
    files[3].name = "A\\VERY\\LONG\\NAME\\THAT\\DOES\\NOT\\FIT\\INTO\\THE\\DIRECTORY\\FIELD.BIN";
    ArchiveFile skipped{"NOT_A_FILE", "x", 0, false, 0};
    files.push_back(skipped);

    PelArchive* a = open(buildArchive(files, 3));  // three blocks: 3, 3, 2 entries
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PelArchiveCount(a), 7u);
    const auto listed = names(a);
    ASSERT_EQ(listed.size(), 7u);
    EXPECT_EQ(listed[3], files[3].name);
    for (int i = 0; i < 7; ++i) {
        const std::string target = "out/" + std::to_string(i) + ".dat";
        ASSERT_EQ(PelArchiveExtract(a, files[i].name.c_str(), target.c_str()), 0) << i;
        EXPECT_EQ(readText(work_ / target), files[i].content) << i;
    }
    // A lookup ignores case and doubled backslashes; without a target the entry's own name
    // (backslashes as folders) below the target folder is used.
    ASSERT_EQ(PelArchiveExtract(a, "dir\\\\file1.txt", nullptr), 0);
    EXPECT_EQ(readText(work_ / "DIR" / "FILE1.TXT"), files[1].content);
    EXPECT_EQ(PelArchiveExtract(a, "NOT_A_FILE", nullptr), -1);
    EXPECT_EQ(PelArchiveExtract(a, "MISSING", nullptr), -1);
    PelArchiveClose(a);
}

TEST_F(PelArchives, SingleBlockWithNextAtZeroAndEmptyArchive) {
    PelArchive* a = open(buildArchive({{"ONE", "1"}, {"TWO", "22"}}));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(names(a), (std::vector<std::string>{"ONE", "TWO"}));
    PelArchiveClose(a);

    PelArchive* empty = open(buildArchive({}));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(PelArchiveCount(empty), 0u);
    EXPECT_EQ(PelArchiveFirst(empty), nullptr);
    PelArchiveClose(empty);
}

TEST_F(PelArchives, OtherMethodsCannotBeExtracted) {
    PelArchive* a = open(buildArchive({{"M2", "data", 2}}));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PelArchiveExtract(a, "M2", nullptr), -1);
    PelArchiveClose(a);
}

TEST_F(PelArchives, ServerNamesInWindows1252BecomeUtf8Paths) {
    PelArchive* a =
        open(buildArchive({{"GR\xDC\xDF"
                            "E.TXT",
                            "hallo"}}));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(PelArchiveExtract(a,
                                "gr\xFC\xDF"
                                "e.txt",
                                nullptr),
              0);
    EXPECT_EQ(readText(work_ / "GR\xC3\x9C\xC3\x9F"
                               "E.TXT"),
              "hallo");
    PelArchiveClose(a);
}

TEST_F(PelArchives, BusyTargetIsMovedAside) {
    // A running program cannot be opened for writing (ETXTBSY), as a file in use on Windows.
    const fs::path program = work_ / "tool.bin";
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    pid_t child = 0;
    char arg0[] = "tool.bin", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    const std::string old = readText(program);
    // Until the program runs, the open may still succeed; wait until it is busy.
    for (int i = 0; i < 5000; ++i) {
        const int fd = ::open(program.c_str(), O_WRONLY);
        if (fd < 0 && errno == ETXTBSY) break;
        if (fd >= 0) ::close(fd);
        ::usleep(1000);
    }
    PelArchive* a = open(buildArchive({{"TOOL.BIN", "new program"}}));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PelArchiveExtract(a, "TOOL.BIN", "tool.bin"), 0);
    EXPECT_EQ(readText(program), "new program");
    EXPECT_EQ(readText(work_ / "tool.bin_T"), old);
    PelArchiveClose(a);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// Names that would write elsewhere are refused; nothing outside the folder changes.
TEST_F(PelArchives, HostileNamesNeverWriteOutsideTheFolder) {
    fs::create_directory_symlink(outside_, work_ / "link");
    fs::create_symlink(outside_ / "secret.txt", work_ / "victim.txt");
    const auto before = snapshot(outside_);
    const std::vector<std::string> hostile = {
        "/tmp/evil.txt",       "\\evil.txt",   "..\\evil.txt",
        "A\\..\\..\\evil.txt", "C:\\evil.txt", "link\\secret.txt",
        "link\\NEW.TXT",       "..",           ".",
        "\\\\server\\share\\x"};
    std::vector<ArchiveFile> files;
    for (const auto& n : hostile) files.push_back({n, "overwritten"});
    files.push_back({"VICTIM.TXT", "overwritten"});
    PelArchive* a = open(buildArchive(files));
    ASSERT_NE(a, nullptr);
    for (const auto& n : hostile) {
        EXPECT_EQ(PelArchiveExtract(a, n.c_str(), nullptr), -1) << n;
        EXPECT_EQ(PelArchiveExtract(a, n.c_str(), n.c_str()), -1) << n;
    }
    // A link where the target should be is moved aside, never written through.
    EXPECT_EQ(PelArchiveExtract(a, "VICTIM.TXT", "victim.txt"), 0);
    EXPECT_EQ(readText(work_ / "victim.txt"), "overwritten");
    EXPECT_TRUE(fs::is_symlink(work_ / "victim.txt_T"));
    PelArchiveClose(a);
    EXPECT_EQ(snapshot(outside_), before);
    EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
    EXPECT_FALSE(fs::exists(base_ / "evil.txt"));
}

TEST_F(PelArchives, DamagedArchivesFailWithoutHarm) {
    const auto good = buildArchive(
        {{"A.TXT", randomText(50000, 3, true), 1}, {"B.TXT", randomText(3000, 4, false), 0}});
    // A truncated archive does not open, or extracts exactly the entries it still holds whole.
    const size_t endOfA = good.size() - 3000;
    int opened = 0;
    for (size_t cut = 0; cut < good.size(); cut += 97) {
        std::vector<uint8_t> part(good.begin(), good.begin() + static_cast<long>(cut));
        PelArchive* a = open(part);
        if (!a) {
            EXPECT_LT(cut, 16u + 16u + 2 * 66u);
            continue;
        }
        ++opened;
        EXPECT_EQ(PelArchiveExtract(a, "A.TXT", "t.out"), cut >= endOfA ? 0 : -1) << cut;
        EXPECT_EQ(PelArchiveExtract(a, "B.TXT", "t.out"), -1) << cut;
        PelArchiveClose(a);
    }
    EXPECT_GT(opened, 0);
    auto wrongMagic = good;
    wrongMagic[0] = 'X';
    EXPECT_EQ(open(wrongMagic), nullptr);

    auto loop = good;
    put32(loop, 20, 16);  // the only block names itself as the next one
    EXPECT_EQ(open(loop), nullptr);

    auto bigArea = good;
    put32(bigArea, 16, 0x7FFFFFFF);  // a directory larger than the file
    EXPECT_EQ(open(bigArea), nullptr);

    // Corrupt zlib data, a chunk longer than its data area, a wrong uncompressed length.
    auto a1 = buildArchive({{"Z", randomText(20000, 5, true), 1}});
    const size_t data = 16 + 16 + 66;
    for (size_t i = data + 10; i < data + 40; ++i) a1[i] ^= 0x5A;
    PelArchive* a = open(a1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PelArchiveExtract(a, "Z", nullptr), -1);
    PelArchiveClose(a);

    auto a2 = buildArchive({{"Z", randomText(20000, 5, true), 1}});
    put32(a2, data + 4, 0x00FFFFFF);
    a = open(a2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PelArchiveExtract(a, "Z", nullptr), -1);
    PelArchiveClose(a);

    auto a3 = buildArchive({{"Z", randomText(20000, 5, true), 1}});
    put32(a3, data, 19999);
    a = open(a3);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PelArchiveExtract(a, "Z", nullptr), -1);
    PelArchiveClose(a);

    // A name in the data area that is missing or longer than the area.
    ArchiveFile f{"", "x"};
    f.nameInData = true;
    auto a4 = buildArchive({f});
    EXPECT_EQ(open(a4), nullptr);
    auto a5 = buildArchive({{"LONGNAME", "content", 0, true}});
    put16(a5, data, 0xFFFF);
    EXPECT_EQ(open(a5), nullptr);
}

TEST_F(PelArchives, ExtractionStopsAtTheAllowedSize) {
    // An entry that inflates far beyond what the list announced is cut off as an error.
    const std::string big(1 << 20, 'x');
    auto bytes = buildArchive({{"BOMB", big, 1}});
    auto source = pel::memorySource(bytes.data(), bytes.size());
    auto items = pel::readArchiveDirectory(*source);
    ASSERT_TRUE(items && items->size() == 1);
    size_t written = 0;
    auto sink = [&](const uint8_t*, size_t n) {
        written += n;
        return true;
    };
    EXPECT_FALSE(pel::extractArchiveItem(*source, (*items)[0], sink, 1000));
    EXPECT_LE(written, 1000u);
    written = 0;
    EXPECT_TRUE(pel::extractArchiveItem(*source, (*items)[0], sink, big.size()));
    EXPECT_EQ(written, big.size());
}

// Runs fn in a child process; its wall time and the growth of its resident memory.
struct Bounded {
    bool ran = false;
    bool result = false;
    double ms = 0;
    long rssGrowthKb = 0;
};
template <class Fn>
Bounded runInChild(Fn fn) {
    Bounded out;
    int fds[2];
    if (::pipe(fds) != 0) return out;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        struct rusage before {
        }, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto t0 = std::chrono::steady_clock::now();
        const bool r = fn();
        const auto t1 = std::chrono::steady_clock::now();
        ::getrusage(RUSAGE_SELF, &after);
        Bounded b;
        b.ran = true;
        b.result = r;
        b.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        b.rssGrowthKb = after.ru_maxrss - before.ru_maxrss;
        (void)!::write(fds[1], &b, sizeof b);
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return out;
    }
    // A child that explodes is stopped after a minute instead of holding the machine.
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) > 0 && ::read(fds[0], &out, sizeof out) != sizeof out) out = Bounded{};
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return out;
}

TEST_F(PelArchives, OverlappingDirectoryBlocksFailFastInLittleMemory) {
    const auto bytes = overlappingDirectory();
    ASSERT_EQ(bytes.size(), 528032u);
    const Bounded b = runInChild([&] {
        auto source = pel::memorySource(bytes.data(), bytes.size());
        return pel::readArchiveDirectory(*source).has_value();
    });
    ASSERT_TRUE(b.ran) << "the directory walk did not end within a minute";
    EXPECT_FALSE(b.result);
    EXPECT_LT(b.ms, 1000.0);
    EXPECT_LT(b.rssGrowthKb, 64 * 1024);
    // Through the library's entry point as well.
    EXPECT_EQ(open(bytes), nullptr);
}

TEST_F(PelArchives, DirectoryWalkIsBoundedByTheFile) {
    // Blocks that follow one another still open.
    auto good = buildArchive({{"A", "a"}, {"B", "b"}, {"C", "c"}}, 1);
    PelArchive* a = open(good);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(names(a), (std::vector<std::string>{"A", "B", "C"}));
    PelArchiveClose(a);
    // A next block that starts inside the area before it, or before that area.
    for (uint32_t next : {16u + 16u + 10u, 16u + 16u + 65u, 8u}) {
        auto bad = good;
        put32(bad, 20, next);
        EXPECT_EQ(open(bad), nullptr) << next;
    }
    // Names in data areas may not add up to more than the file: 200 entries sharing one
    // data area with a 60,000-byte name.
    std::vector<uint8_t> shared(16 + 16 + 200 * 66, 0);
    std::memcpy(shared.data(), "AR1V", 4);
    put32(shared, 16, 200 * 66);
    const uint32_t dataAt = static_cast<uint32_t>(shared.size());
    for (size_t i = 0; i < 200; ++i) {
        const size_t e = 32 + i * 66;
        put32(shared, e + 46, 2 + 60000);
        put32(shared, e + 50, dataAt);
        put16(shared, e + 64, 0x1000);
    }
    shared.resize(shared.size() + 2 + 60000, 'N');
    put16(shared, dataAt, 60000);
    EXPECT_EQ(open(shared), nullptr);
    shared[16] = 66;  // one entry only: a name that long is still read
    shared[17] = 0;
    a = open(shared);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PelArchiveCount(a), 1u);
    PelArchiveClose(a);
}

// A failed extraction leaves the file that was there; a good one replaces it without a trace.
TEST_F(PelArchives, FailedExtractionKeepsTheOldFile) {
    auto corrupt = buildArchive({{"Z.TXT", randomText(20000, 5, true), 1}, {"OK.TXT", "new"}});
    for (size_t i = 16 + 16 + 2 * 66 + 10; i < 16 + 16 + 2 * 66 + 40; ++i) corrupt[i] ^= 0x5A;
    writeText(work_ / "Z.TXT", "old content");
    writeText(work_ / "OK.TXT", "old");
    fs::permissions(work_ / "OK.TXT", fs::perms::owner_all | fs::perms::group_read);
    PelArchive* a = open(corrupt);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PelArchiveExtract(a, "Z.TXT", nullptr), -1);
    EXPECT_EQ(readText(work_ / "Z.TXT"), "old content");
    EXPECT_EQ(PelArchiveExtract(a, "OK.TXT", nullptr), 0);
    EXPECT_EQ(readText(work_ / "OK.TXT"), "new");
    // The replaced file keeps its mode (an executable stays one).
    EXPECT_EQ(fs::status(work_ / "OK.TXT").permissions(),
              fs::perms::owner_all | fs::perms::group_read);
    PelArchiveClose(a);
    EXPECT_EQ(snapshot(work_),
              (std::map<std::string, std::string>{{"OK.TXT", "new"}, {"Z.TXT", "old content"}}));
}

TEST_F(PelArchives, FileArchivesAreReadFromDisk) {
    const auto bytes = buildArchive({{"X\\Y.TXT", "from disk", 1}});
    writeText(base_ / "UPDATE.PCK", std::string(bytes.begin(), bytes.end()));
    PelArchive* a = PelArchiveOpen((base_ / "UPDATE.PCK").c_str(), work_.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PelArchiveExtract(a, "X\\Y.TXT", nullptr), 0);
    EXPECT_EQ(readText(work_ / "X" / "Y.TXT"), "from disk");
    PelArchiveClose(a);
    EXPECT_EQ(PelArchiveOpen((base_ / "missing.pck").c_str(), work_.c_str()), nullptr);
}

// A server that announces a large packet and then sends little makes the client take room on
// disk only a step ahead of what it wrote, and the file's size stays what was written (where
// a later start goes on).
TEST_F(PelArchives, PacketRoomOnDiskIsTakenOnlyAheadOfTheWrites) {
    const fs::path packet = base_ / "UPDATE.PCK";
    const int fd = ::open(packet.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> block(1u << 20, 0x5A);
    {
        pel::upd::PacketStage stage(fd, 0, 0xF0000000u, (base_ / "").string(), {});
        ASSERT_TRUE(stage.put(0, block.data(), block.size()));
        stage.waitDrained();
        ASSERT_FALSE(stage.writeFailed());
    }
    struct stat st {};
    ASSERT_EQ(::stat(packet.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), block.size());
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{256} << 20)
        << "room taken for the whole announced size";
}

// The workers give way to the download where cores are few: each lowers its own priority, and
// the thread that receives the blocks (here the test's) keeps its own.
TEST_F(PelArchives, StageWorkersLowerTheirOwnPriorityOnly) {
    const auto lowest = [] {
        int n = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            errno = 0;
            const int nice = ::getpriority(
                PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename().string())));
            if (errno == 0 && nice == 19) ++n;
        }
        return n;
    };
    const int ownNice = ::getpriority(PRIO_PROCESS, 0);
    if (ownNice == 19) GTEST_SKIP() << "the tests run at nice 19: the workers cannot be told apart";
    const int before = lowest();
    const int fd =
        ::open((base_ / "UPDATE.PCK").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::unordered_map<std::string, pel::upd::StageTarget> targets;
    targets["A.TXT"] = pel::upd::StageTarget{{"A.TXT"}, 3, 0};
    pel::upd::PacketStage stage(fd, 0, 1u << 20, (base_ / "").string(), std::move(targets));
    ASSERT_TRUE(stage.usable());
    // The workers wait for the archive's directory meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lowest() < before + 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(lowest(), before + 4);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), ownNice);
}

}  // namespace
