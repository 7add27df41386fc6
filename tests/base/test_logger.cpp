/*
 * Checks the logger from the outside: a test logs records, shuts the logger down, reads the log
 * file back and compares levels, thread ids and messages line by line. The shutdown comes before
 * the reading because it makes the writer thread flush its records and add two closing lines. One
 * logger is shared by the whole process, so the fixture ends it before and after its tests and
 * points the log folder at a temporary directory through an environment variable. Further tests
 * watch records through a capture on the logging thread, take descriptors, folder or reader away
 * from the writer, switch the level mask through the registry, and feed the stopwatch a scripted
 * clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/vkconstants.h"
#include "base/vkfile.h"
#include "base/vklogger.h"
#include "base/vkprofiling.h"
#include "base/vkregistry.h"
#include "tests/base/alloc_counter.h"
#include "tests/support/fixtures.h"
#include "tests/support/logcapture.h"

namespace fs = std::filesystem;

namespace {

// Converts to UTF-8 so that results compare directly with narrow literals and gtest prints them
// readably on a failure.
std::string S(const VKString& s) { return vks::toUtf8(s); }

using vks::testing_support::LogCapture;
using vks::testing_support::ScopedEnv;
using vks::testing_support::TempDir;

// Returns an empty string when the file cannot be opened. The polling tests rely on that, because
// they start reading before the writer has created the file.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls every 5 ms and gives up after 20 seconds. The condition is tested before the deadline, so
// one that already holds returns true at once, and the steady clock keeps the limit independent of
// changes to the system time.
bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The kernel's thread id, which is the number the logger prints in the TID field, not the value of
// std::this_thread::get_id().
uint32_t myTid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// The writer thread logs this and the next text as its last two records at shutdown. They are Info
// records subject to the level mask, so tests that compare a whole file expect both unless the
// mask was narrowed.
const char kTerminating[] = "Logger thread is now terminating";
const char kEndOfLog[] = "-------------------------- End of log --------------------------";

// One parsed log line. If the text did not have the expected shape, raw is filled in and the other
// members keep their empty defaults.
struct Line {
    std::string raw;
    uint32_t tid = 0;
    std::string level;
    std::string message;
};

// Splits a log file into lines; every line must end with "\r\n" and have the line shape.
std::vector<Line> parseLog(const std::string& text) {
    // Group 1 is the thread id, group 2 the level and group 3 the message; the blanks that pad the
    // first two stay outside the groups. The dot does not match a line break character, so a stray
    // CR or LF inside a message is reported as a wrong shape. The hours may grow beyond two
    // digits.
    static const std::regex shape(
        R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[\d{2,}h\d{2}m\d{2}s\d{3}ms\])"
        R"(\[TID (\d+) *\] \[(\w+) *\] - (.*)$)");
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            // Text after the last CRLF is a half-written line. The failure is recorded without
            // leaving the function, and the lines parsed so far are still returned. For this
            // reason callers parse a file once its writer has finished.
            ADD_FAILURE() << "line without CRLF: " << text.substr(pos);
            break;
        }
        Line line;
        line.raw = text.substr(pos, end - pos);
        std::smatch m;
        if (std::regex_match(line.raw, m, shape)) {
            line.tid = static_cast<uint32_t>(std::stoul(m[1]));
            line.level = m[2];
            line.message = m[3];
        } else {
            ADD_FAILURE() << "line of the wrong shape: " << line.raw;
        }
        // A line of the wrong shape is kept as well, so that indexes and counts still correspond
        // to the lines in the file.
        lines.push_back(line);
        // Steps over the two characters of the CRLF.
        pos = end + 2;
    }
    return lines;
}

std::vector<std::string> messagesOf(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(l.message);
    return out;
}

// File names without their folder, sorted because a directory iterator gives no particular order
// and the callers compare whole lists.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The default log file name of this test program with a given number.
std::string logName(int number) {
    // Built from the running binary's own name with its last extension cut off, so the tests do
    // not depend on what the binary is called. For a binary named base.bin, number 2 gives
    // 000002_base.VKLog.
    std::string program = fs::read_symlink("/proc/self/exe").filename().string();
    const size_t dot = program.rfind('.');
    if (dot != std::string::npos) program.resize(dot);
    // Large enough for any int: at most eleven characters with the sign, then the underscore and
    // the terminator.
    char prefix[16];
    std::snprintf(prefix, sizeof(prefix), "%06d_", number);
    return prefix + program + ".VKLog";
}

// Every test starts without a logger and with its own log folder.
class LoggerTest : public ::testing::Test {
protected:
    // Ends a logger that an earlier test may have left behind; without this, getInstance() would
    // hand that one out and init() would refuse to run a second time.
    void SetUp() override { VKLogger::shutdown(); }
    // Runs before the members are destroyed, so the writer finishes while the log folder and the
    // environment variable are still in place. A test that has already shut the logger down simply
    // does so again.
    void TearDown() override { VKLogger::shutdown(); }
    // Initialises with an empty name, which makes the logger choose the numbered default name that
    // logName() predicts. The environment variable must be set by then, because the log folder is
    // taken from it.
    VKLogger* initLogger() {
        VKLogger* logger = VKLogger::getInstance();
        EXPECT_NE(logger, nullptr);
        EXPECT_TRUE(logger->init(VKString()));
        return logger;
    }
    // Meant to be called after the shutdown: before it the closing lines are absent and the last
    // line may be incomplete, which parseLog() reports as a failure.
    std::vector<Line> logLines(int number = 0) {
        return parseLog(readText(m_dir / logName(number)));
    }

    // Must stay declared before m_logDir, whose initialiser uses its path. Destruction runs the
    // other way round, so the folder outlives the variable that points to it.
    TempDir m_dir{"vks-log"};
    ScopedEnv m_logDir{"VKS_LOG_DIR", m_dir.path()};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Line format and file names (pure)
// ---------------------------------------------------------------------------------------------

TEST(VKLoggerFormat, LineIsExact) {
    // The expected lines contain wall-clock text, so the time zone is pinned; in another zone the
    // same timestamp would print a different hour.
    const vks::testing_support::ScopedTimeZone utc("UTC");
    struct Case {
        uint32_t level;
        uint32_t tid;
        uint32_t elapsed;
        std::u16string message;
        std::string expected;
    };
    const int64_t t = 1463047872;  // 2016-05-12 10:11:12 UTC
    // The elapsed time is in milliseconds: 3723004 is 3600000 + 120000 + 3000 + 4, hence
    // 01h02m03s004ms. Thread ids are padded to seven characters, but a longer one is printed whole
    // and widens the line. The values 3 and 64 are not levels and print as Invalid, 255 prints as
    // Info, and an empty message is replaced by a warning text.
    const Case cases[] = {
        {4, 1234, 1234, u"text.",
         "[2016-05-12 10:11:12][00h00m01s234ms][TID 1234   ] [Info       ] - text.\r\n"},
        {1, 7, 3723004, u"e",
         "[2016-05-12 10:11:12][01h02m03s004ms][TID 7      ] [Error      ] - e\r\n"},
        {2, 1234567890, 0, u"w",
         "[2016-05-12 10:11:12][00h00m00s000ms][TID 1234567890] [Warning    ] - w\r\n"},
        {8, 1, 0, u"r", "[2016-05-12 10:11:12][00h00m00s000ms][TID 1      ] [DebugRaw   ] - r\r\n"},
        {16, 1, 0, u"m",
         "[2016-05-12 10:11:12][00h00m00s000ms][TID 1      ] [DebugMiddle] - m\r\n"},
        {32, 1, 0, u"f",
         "[2016-05-12 10:11:12][00h00m00s000ms][TID 1      ] [DebugFine  ] - f\r\n"},
        {255, 1, 0, u"a",
         "[2016-05-12 10:11:12][00h00m00s000ms][TID 1      ] [Info       ] - a\r\n"},
        {3, 1, 0, u"i", "[2016-05-12 10:11:12][00h00m00s000ms][TID 1      ] [Invalid    ] - i\r\n"},
        {64, 1, 0, u"i",
         "[2016-05-12 10:11:12][00h00m00s000ms][TID 1      ] [Invalid    ] - i\r\n"},
        {4, 1, 0, u"",
         "[2016-05-12 10:11:12][00h00m00s000ms][TID 1      ] [Info       ] - WARNING: "
         "tempLog.vksMessage.Length() == 0\r\n"},
        {4, 1, 0, u"gr\u00fc\u00dfe \u20ac",
         "[2016-05-12 10:11:12][00h00m00s000ms][TID 1      ] [Info       ] - gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC\r\n"},
    };
    for (const Case& c : cases) {
        VKLogger::Record r;
        r.time = t;
        r.level = c.level;
        r.threadId = c.tid;
        r.message = VKString(std::u16string_view(c.message));
        const VKStringA line = VKLogger::formatLine(r, c.elapsed);
        // Built from pointer and length, so that a NUL inside the line would show up as a
        // difference instead of ending the comparison early.
        EXPECT_EQ(std::string(line.c_str(), line.length()), c.expected);
    }
}

TEST(VKLoggerFormat, HexDumpLines) {
    // Twenty bytes fill one row of sixteen and leave four for a second row, whose offset 000010 is
    // hexadecimal for 16.
    const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
    // Covers the edges of the printable range: 0x20 and 0x7E appear as themselves, while 0x00,
    // 0x0A, 0x7F, 0x80 and 0xFF become dots.
    const unsigned char odd[] = {0x80, 0x00, 0x7F, 0x20, 0x41, 0xFF, 0x0A, 0x7E};
    struct Case {
        std::string data;
        std::vector<std::string> lines;
    };
    // The eight-byte row ends with a blank because the gap between the two character groups is
    // written as soon as the first group is full; the three-byte row has none, nor the bar between
    // the byte groups. No data gives no rows at all.
    const Case cases[] = {
        {twenty,
         {"Hexdump 000000: 41 42 43 44 45 46 47 48 | 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGH IJKLMNOP",
          "Hexdump 000010: 51 52 53 54                                        QRST"}},
        {std::string(reinterpret_cast<const char*>(odd), sizeof(odd)),
         {"Hexdump 000000: 80 00 7F 20 41 FF 0A 7E |                          ... A..~ "}},
        {"xyz", {"Hexdump 000000: 78 79 7A                                           xyz"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const VKString& l : VKLogger::hexDumpLines(c.data.data(), c.data.size()))
            got.push_back(S(l));
        EXPECT_EQ(got, c.lines);
    }
    // Column check of the short line: four byte columns, then blanks to the character part.
    const std::string second = S(VKLogger::hexDumpLines(twenty.data(), twenty.size())[1]);
    // The sum is 71: 16 characters of prefix, 48 for sixteen byte columns of three, 2 for the
    // group separator, 1 blank, and the 4 characters QRST. Missing bytes are filled with blanks so
    // that the character part starts in the same column in every row.
    EXPECT_EQ(second.size(), std::string("Hexdump 000010: ").size() + 16 * 3 + 2 + 1 + 4);
}

TEST_F(LoggerTest, FileNameTakesLowestFreeNumber) {
    struct Case {
        std::vector<int> existing;
        int expected;
    };
    // The first gap wins, not the highest number plus one: with 0, 1, 2 and 4 taken the answer is
    // 3, and with just 1 taken it is 0.
    const Case cases[] = {{{}, 0}, {{0, 1}, 2}, {{1}, 0}, {{0, 2}, 1}, {{0, 1, 2, 4}, 3}};
    for (const Case& c : cases) {
        TempDir dir;
        for (int n : c.existing) std::ofstream(dir / logName(n)) << "old";
        // The first seven characters, 000000_, are cut off because chooseFileName() puts the
        // number in front itself. The folder is passed with its trailing slash.
        const VKString chosen = VKLogger::chooseFileName(vks::fromUtf8(dir.path() + "/"),
                                                         vks::fromUtf8(logName(0).substr(7)));
        EXPECT_EQ(S(chosen), logName(c.expected));
    }

    // The same rule end to end: earlier files are left as they are.
    std::ofstream(m_dir / logName(0)) << "run 0";
    std::ofstream(m_dir / logName(1)) << "run 1";
    // Numbers 0 and 1 are taken at this point, so the logger has to settle on 2.
    VKLogger* logger = initLogger();
    EXPECT_EQ(S(logger->logFileName()), logName(2));
    EXPECT_EQ(S(logger->logDirectory()), m_dir.path() + "/");
    vks::log(vks::LOG_INFO, VKString(u"third run"));
    VKLogger::shutdown();
    EXPECT_EQ(readText(m_dir / logName(0)), "run 0");
    EXPECT_EQ(readText(m_dir / logName(1)), "run 1");
    EXPECT_EQ(messagesOf(logLines(2)),
              (std::vector<std::string>{"third run", kTerminating, kEndOfLog}));
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

TEST_F(LoggerTest, WritesEveryLevelInOrder) {
    initLogger();
    // The last two entries are not plain levels: LOG_ALWAYS is written as Info, and 3 joins the
    // bits of Error and Warning, which passes the full mask but has no name of its own.
    const std::pair<uint32_t, const char*> levels[] = {
        {vks::LOG_ERROR, "Error"},
        {vks::LOG_WARNING, "Warning"},
        {vks::LOG_INFO, "Info"},
        {vks::LOG_DEBUG_RAW, "DebugRaw"},
        {vks::LOG_DEBUG_MIDDLE, "DebugMiddle"},
        {vks::LOG_DEBUG_FINE, "DebugFine"},
        {vks::LOG_ALWAYS, "Info"},
        {3, "Invalid"},
    };
    for (const auto& [level, name] : levels) {
        vks::logf(level, u"L:%1_%2(): level %3", 42, u"Some::function", name);
    }
    // An empty message is not skipped; the file shows a substitute text in its place, checked
    // below.
    vks::log(vks::LOG_INFO, VKString());
    VKLogger::shutdown();

    const std::vector<Line> lines = logLines();
    // Three more than the table: the empty message and the two closing lines. It is an ASSERT
    // because the loop below indexes into the result.
    ASSERT_EQ(lines.size(), std::size(levels) + 3);
    for (size_t i = 0; i < std::size(levels); ++i) {
        EXPECT_EQ(lines[i].level, levels[i].second);
        EXPECT_EQ(lines[i].message,
                  std::string("L:42_Some::function(): level ") + levels[i].second);
        EXPECT_EQ(lines[i].tid, myTid());
        // Fixed columns: the TID and level fields are padded to 12 characters.
        EXPECT_EQ(lines[i].raw.substr(37, 5), "[TID ");
        // The date takes 21 characters and the elapsed time 16, so the TID field starts at 37.
        // Five for its opening and seven for the number lead to 49; three for the joint and eleven
        // for the level name lead to 63. This holds for thread ids of up to seven digits.
        EXPECT_EQ(lines[i].raw.substr(49, 3), "] [");
        EXPECT_EQ(lines[i].raw.substr(63, 4), "] - ");
    }
    EXPECT_EQ(lines[std::size(levels)].message, "WARNING: tempLog.vksMessage.Length() == 0");
    EXPECT_EQ(lines[std::size(levels) + 1].message, kTerminating);
    EXPECT_EQ(lines[std::size(levels) + 2].message, kEndOfLog);
    EXPECT_EQ(lines.back().level, "Info");
    EXPECT_NE(lines.back().tid, myTid());  // written by the writer thread itself
}

TEST_F(LoggerTest, LevelMaskFilters) {
    VKLogger* logger = initLogger();
    EXPECT_EQ(logger->levelMask(), vks::kLogMaskAll);
    // The mask is now 1 | 32 = 33.
    logger->setLevelMask(vks::LOG_ERROR | vks::LOG_DEBUG_FINE);
    EXPECT_EQ(logger->levelMask(), uint32_t{vks::LOG_ERROR | vks::LOG_DEBUG_FINE});
    // 6 is the counterpart of 33: it has two bits as well, but 6 & 33 is 0, so it is dropped.
    for (uint32_t level : {1u, 2u, 4u, 8u, 16u, 32u, 255u, 6u, 33u}) {
        vks::logf(level, u"level %1", level);
    }
    VKLogger::shutdown();
    // 255 passes any mask, as Info; 33 shares a bit with the mask; the closing lines are
    // Info records and are filtered like any other.
    const std::vector<Line> lines = logLines();
    EXPECT_EQ(messagesOf(lines),
              (std::vector<std::string>{"level 1", "level 32", "level 255", "level 33"}));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].level, "Info");
    EXPECT_EQ(lines[3].level, "Invalid");
}

TEST_F(LoggerTest, MaskZeroLeavesNoFile) {
    VKLogger* logger = initLogger();
    // The log file is created by the first line written to it, not by init(). With the mask at
    // zero even the closing lines are filtered, so the folder stays empty.
    logger->setLevelMask(0);
    for (uint32_t level : {1u, 2u, 4u, 8u, 16u, 32u}) vks::log(level, VKString(u"dropped"));
    const unsigned char bytes[] = {1, 2, 3};
    vks::logHexDump(vks::LOG_DEBUG_RAW, bytes, sizeof(bytes));
    EXPECT_FALSE(vks::logLevelPasses(vks::LOG_ERROR));
    // LOG_ALWAYS passes even a zero mask. The test therefore asks about it without logging it,
    // since a record would create the file.
    EXPECT_TRUE(vks::logLevelPasses(vks::LOG_ALWAYS));
    VKLogger::shutdown();
    EXPECT_TRUE(entriesOf(m_dir.path()).empty());
}

TEST_F(LoggerTest, HexDumpIsLoggedLineByLine) {
    VKLogger* logger = initLogger();
    const std::string data = "ABCDEFGHIJKLMNOPQRST";
    vks::logHexDump(vks::LOG_DEBUG_RAW, data.data(), data.size());
    // Narrowing the mask here filters the second dump and also the closing lines, so exactly two
    // lines remain. The first dump is still written, because the mask is applied when a record is
    // logged and not when the writer gets to it.
    logger->setLevelMask(vks::LOG_ERROR);
    vks::logHexDump(vks::LOG_DEBUG_RAW, data.data(), data.size());  // filtered
    VKLogger::shutdown();
    const std::vector<Line> lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].level, "DebugRaw");
        EXPECT_EQ(lines[i].message, S(VKLogger::hexDumpLines(data.data(), data.size())[i]));
    }
}

TEST_F(LoggerTest, UninitialisedLoggerDropsRecords) {
    // getInstance() creates the logger, but no writer runs until init(). Both ways of logging,
    // through the object and through the free function, must then drop the record without creating
    // a file.
    VKLogger* logger = VKLogger::getInstance();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(VKLogger::getInstance(), logger);
    EXPECT_FALSE(logger->isWriting());
    logger->log(vks::LOG_ERROR, VKString(u"nobody writes this"));
    vks::log(vks::LOG_ERROR, VKString(u"nor this"));
    VKLogger::shutdown();
    EXPECT_TRUE(entriesOf(m_dir.path()).empty());
}

TEST_F(LoggerTest, RecordsAfterShutdownAreDropped) {
    initLogger();
    vks::log(vks::LOG_INFO, VKString(u"before"));
    VKLogger::shutdown();
    vks::log(vks::LOG_ERROR, VKString(u"after"));
    // After a shutdown getInstance() makes a new logger, which is not initialised. Even LOG_ALWAYS
    // is dropped there: it gets past the mask, but there is no writer.
    VKLogger* fresh = VKLogger::getInstance();
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->isWriting());
    fresh->log(vks::LOG_ALWAYS, VKString(u"after, too"));
    VKLogger::shutdown();
    EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{logName(0)});
    EXPECT_EQ(messagesOf(logLines()),
              (std::vector<std::string>{"before", kTerminating, kEndOfLog}));
}

TEST_F(LoggerTest, ShutdownFlushesEverythingFromSeveralThreads) {
    initLogger();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never moves under them. Each thread writes its
    // own element, and the joins make the values visible here.
    std::vector<uint32_t> tids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &tids] {
            tids[t] = myTid();
            for (int i = 0; i < kPerThread; ++i) vks::logf(vks::LOG_DEBUG_MIDDLE, u"t%1 #%2", t, i);
        });
    }
    // All threads must be done before the shutdown, otherwise records could come too late and the
    // exact count below would not hold.
    for (std::thread& th : threads) th.join();
    VKLogger::shutdown();

    const std::vector<Line> lines = logLines();
    // 4 * 1500 records and the two closing lines, 6002 in all.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread + 2));
    // next[t] is the number expected from thread t. Threads may interleave in the file as they
    // like, but within one thread the numbers must run 0, 1, 2 and so on.
    std::vector<int> next(kThreads, 0);
    static const std::regex msg(R"(t(\d+) #(\d+))");
    // Leaves out the two closing lines. Writing i + 2 on the left avoids subtracting from an
    // unsigned size.
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i].message, m, msg)) << lines[i].raw;
        const int t = std::stoi(m[1]);
        // Guards the indexing of next and tids below.
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(std::stoi(m[2]), next[t]) << "records of one thread keep their order";
        EXPECT_EQ(lines[i].tid, tids[t]);
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
    EXPECT_EQ(lines[lines.size() - 2].message, kTerminating);
    EXPECT_EQ(lines.back().message, kEndOfLog);
}

TEST_F(LoggerTest, LoggingWhileShuttingDownIsSafe) {
    initLogger();
    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &stop, &started] {
            int i = 0;
            started.fetch_add(1);
            while (!stop.load()) vks::logf(vks::LOG_INFO, u"t%1 #%2", t, i++);
            // Go on past the shutdown for a while: those records meet a new logger.
            for (int k = 0; k < 200; ++k) vks::logf(vks::LOG_INFO, u"t%1 #%2", t, i++);
        });
    }
    // The shutdown has to hit a running system: all threads have started, and the file exists, so
    // the writer has already written something.
    ASSERT_TRUE(waitUntil([&] { return started.load() == kThreads; }));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(m_dir / logName(0)); }));
    // The threads are still logging at this moment; stop is set afterwards on purpose.
    VKLogger::shutdown();
    stop.store(true);
    for (std::thread& th : threads) th.join();
    // Ends the logger that late records may have met. It was never initialised, so it must not
    // have produced a second file, which the last check confirms.
    VKLogger::shutdown();

    // Whatever was written is, per thread, an unbroken run from the first record on.
    std::vector<int> next(kThreads, 0);
    static const std::regex msg(R"(t(\d+) #(\d+))");
    for (const Line& line : logLines()) {
        std::smatch m;
        // Skips lines that do not come from the test threads, such as the closing lines.
        if (!std::regex_match(line.message, m, msg)) continue;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]);
        ++next[t];
    }
    EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{logName(0)});
}

// ---------------------------------------------------------------------------------------------
// Sinks
// ---------------------------------------------------------------------------------------------

TEST_F(LoggerTest, SinkSeesRecordsAsTheyAreLoggedAfterTheMask) {
    VKLogger* logger = initLogger();
    // From its construction on, the capture receives the records that pass the mask.
    LogCapture capture;
    vks::log(vks::LOG_WARNING, VKString(u"w"));
    vks::log(vks::LOG_ALWAYS, VKString(u"always"));
    logger->setLevelMask(vks::LOG_ERROR);
    vks::log(vks::LOG_INFO, VKString(u"masked"));
    vks::logf(vks::LOG_ERROR, u"e %1", 7);
    vks::logHexDump(vks::LOG_ERROR, "AB", 2);
    // Seen at once, on the logging thread: no waiting for the writer.
    const std::vector<LogCapture::Line> lines = capture.lines();
    // Four out of five calls: the Info record is masked out, and the two-byte dump makes a single
    // row.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].level, vks::LOG_WARNING);
    EXPECT_EQ(lines[0].message, "w");
    // LOG_ALWAYS is already turned into Info when the sink sees it, not just in the file.
    EXPECT_EQ(lines[1].level, vks::LOG_INFO);
    EXPECT_EQ(lines[1].message, "always");
    EXPECT_EQ(lines[2].message, "e 7");
    EXPECT_EQ(lines[3].message, S(VKLogger::hexDumpLines("AB", 2)[0]));
    for (const LogCapture::Line& line : lines) EXPECT_EQ(line.threadId, myTid());
    // The file gets the same records.
    logger->setLevelMask(vks::kLogMaskAll);
    VKLogger::shutdown();
    EXPECT_EQ(messagesOf(logLines()),
              (std::vector<std::string>{"w", "always", "e 7", lines[3].message, kTerminating,
                                        kEndOfLog}));
    EXPECT_TRUE(capture.contains(kEndOfLog));
}

TEST_F(LoggerTest, SinkOutlivesLoggersAndNeedsNoFile) {
    // Created before any logger exists. Sinks are not tied to one logger, so this capture stays
    // attached across the shutdown and the next getInstance().
    LogCapture capture;
    vks::log(vks::LOG_INFO, VKString(u"no logger yet"));
    initLogger();
    vks::log(vks::LOG_INFO, VKString(u"first logger"));
    VKLogger::shutdown();
    vks::logf(vks::LOG_INFO, u"after %1", u"shutdown");
    // This creates a new logger without a writer. Its mask still decides what the sinks get, so
    // the next record must not arrive.
    VKLogger::getInstance()->setLevelMask(0);
    vks::log(vks::LOG_ERROR, VKString(u"masked"));
    EXPECT_TRUE(capture.contains("no logger yet"));
    EXPECT_TRUE(capture.contains("first logger"));
    EXPECT_TRUE(capture.contains("after shutdown"));
    EXPECT_FALSE(capture.contains("masked"));
    VKLogger::shutdown();
    // Only the initialised logger wrote a file, and only what it was given.
    EXPECT_EQ(messagesOf(logLines()),
              (std::vector<std::string>{"first logger", kTerminating, kEndOfLog}));
}

TEST_F(LoggerTest, RemovedSinkIsNotCalledAgain) {
    initLogger();
    auto first = std::make_unique<LogCapture>();
    auto second = std::make_unique<LogCapture>();
    vks::log(vks::LOG_INFO, VKString(u"both"));
    first.reset();  // a deleted sink that was still called would show under ASan
    vks::log(vks::LOG_INFO, VKString(u"second only"));
    // The predicate accepts every line, so this is the total: one line logged to both captures and
    // one after the first was removed.
    EXPECT_EQ(second->count([](const LogCapture::Line&) { return true; }), 2u);
    second->clear();
    EXPECT_FALSE(second->contains("both"));
    // Without a writer, only an attached sink makes a record worth formatting.
    VKLogger::shutdown();
    // The logger is gone, yet the level passes because a sink is still attached. Once that is
    // removed as well, nobody would receive the record and the answer turns false.
    EXPECT_TRUE(vks::logLevelPasses(vks::LOG_INFO));
    second.reset();
    EXPECT_FALSE(vks::logLevelPasses(vks::LOG_INFO));
}

TEST_F(LoggerTest, CaptureWaitsForALineOfAnotherThread) {
    LogCapture capture;
    // Holds the other thread back, so that the first wait is certain to find nothing and has to
    // time out.
    VKEvent go(false, false);
    std::thread other([&go] {
        go.wait(vks::kInfinite);
        vks::log(vks::LOG_INFO, VKString(u"from the other thread"));
    });
    // Not there yet: the wait runs out.
    EXPECT_FALSE(capture.waitFor("from the other thread", std::chrono::milliseconds(20)));
    go.set();
    EXPECT_TRUE(capture.waitFor("from the other thread"));
    other.join();
    // A timeout of zero looks at what has been captured so far without waiting.
    EXPECT_TRUE(capture.waitFor(vks::testing_support::lineContaining("other thread"),
                                std::chrono::milliseconds(0)));
    // A plain string must equal the whole message. This one is just the beginning of the captured
    // line, so it does not match, whereas lineContaining() above accepts a part.
    EXPECT_FALSE(capture.waitFor("from the other", std::chrono::milliseconds(0)));
}

TEST_F(LoggerTest, CaptureKeepsConcurrentLinesOfEveryThread) {
    // No logger is initialised here, so no writer adds closing lines and every captured line must
    // match the pattern. The four threads deliver to the same capture at the same time, and all
    // 800 lines have to be there.
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) vks::logf(vks::LOG_INFO, u"t%1 #%2", t, i);
        });
    }
    for (std::thread& th : threads) th.join();
    std::vector<int> next(kThreads, 0);
    static const std::regex msg(R"(t(\d+) #(\d+))");
    for (const LogCapture::Line& line : capture.lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line.message, m, msg)) << line.message;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]) << "lines of one thread keep their order";
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

// ---------------------------------------------------------------------------------------------
// init and failures
// ---------------------------------------------------------------------------------------------

TEST_F(LoggerTest, InitOnceAndExplicitNameReplacesOldFile) {
    // The explicit name is used as it stands, without a number. An existing file of that name is
    // therefore replaced, unlike numbered files, which are left alone.
    std::ofstream(m_dir / "chosen.VKLog") << "old content\r\n";
    VKLogger* logger = VKLogger::getInstance();
    ASSERT_TRUE(logger->init(VKString(u"chosen.VKLog")));
    EXPECT_FALSE(fs::exists(m_dir / "chosen.VKLog"));  // deleted, created again by a line
    EXPECT_FALSE(logger->init(VKString()));            // once only
    vks::log(vks::LOG_WARNING, VKString(u"new"));
    VKLogger::shutdown();
    EXPECT_EQ(messagesOf(parseLog(readText(m_dir / "chosen.VKLog"))),
              (std::vector<std::string>{"new", kTerminating, kEndOfLog}));
}

TEST_F(LoggerTest, InitFailsWhenTheOldFileCannotBeDeleted) {
    // A directory stands where the log file should go, so it cannot be deleted as an old file.
    // init() must return false, start no writer and leave the directory in place.
    fs::create_directory(m_dir / "blocker");
    VKLogger* logger = VKLogger::getInstance();
    EXPECT_FALSE(logger->init(VKString(u"blocker")));
    EXPECT_FALSE(logger->isWriting());
    vks::log(vks::LOG_ERROR, VKString(u"dropped"));
    VKLogger::shutdown();
    EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{"blocker"});
}

TEST_F(LoggerTest, LogFolderIsCreatedAndWriterEndsWhenItsFileCannotBeWritten) {
    // None of the three nested folders exists yet; init() has to create them all. The inner
    // ScopedEnv takes precedence over the one of the fixture.
    const std::string folder = m_dir / "var/log/vks";
    ScopedEnv logDir("VKS_LOG_DIR", folder);
    VKLogger* logger = initLogger();
    EXPECT_TRUE(fs::is_directory(folder));
    vks::log(vks::LOG_INFO, VKString(u"first"));
    // Waits for the first line in the file, so that the removal below hits a writer that has been
    // working normally.
    ASSERT_TRUE(waitUntil(
        [&] { return readText(folder + "/" + logName(0)).find("first") != std::string::npos; }));

    fs::remove_all(folder);
    vks::log(vks::LOG_INFO, VKString(u"cannot be written"));
    // With the folder gone the file cannot be opened again, and the writer ends by itself instead
    // of retrying.
    ASSERT_TRUE(waitUntil([&] { return !logger->isWriting(); }));

    // Bringing the folder back does not revive the writer: neither the new record nor the closing
    // lines appear.
    fs::create_directories(folder);
    vks::log(vks::LOG_INFO, VKString(u"dropped"));
    VKLogger::shutdown();
    EXPECT_TRUE(entriesOf(folder).empty());
}

TEST_F(LoggerTest, RecordsWaitOutAShortageOfDescriptors) {
    const std::string file = m_dir / logName(0);
    VKLogger* logger = initLogger();
    vks::log(vks::LOG_INFO, VKString(u"before"));
    // The writer must have written once before the descriptors run out, so that the shortage is
    // the one thing that changes.
    ASSERT_TRUE(waitUntil([&] { return readText(file).find("before") != std::string::npos; }));

    // No descriptor left for the process while a record is written.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Lowers the soft limit to at most 256, which keeps the number of duplicates small. The hard
    // limit is untouched, so the old value can be restored later.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Duplicates stderr until dup() fails, which means that no descriptor is free any more.
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) fillers.push_back(fd);
    vks::log(vks::LOG_INFO, VKString(u"during the shortage"));
    // The writer meets the shortage on its next pass; it must not end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    bool ended = false;
    // Watches for half a second whether the writer gives up. The result is kept in a variable and
    // checked after the descriptors are back.
    while (!ended && std::chrono::steady_clock::now() < until) {
        ended = !logger->isWriting();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Has to happen before the file is polled below, because readText() needs a descriptor too.
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    // A shortage is treated as passing: the writer keeps the record and tries again, in contrast
    // to a missing folder, which ends it.
    EXPECT_FALSE(ended);
    EXPECT_TRUE(
        waitUntil([&] { return readText(file).find("during the shortage") != std::string::npos; }));
    vks::log(vks::LOG_INFO, VKString(u"after"));
    EXPECT_TRUE(waitUntil([&] { return readText(file).find("after") != std::string::npos; }));
}

// The undefined-behaviour sanitizer checks an object's type through a pipe of its own; with no
// descriptor free it reports every virtual call as one on a wrong type. Tests that call such
// code while every descriptor is taken cannot run under it (the sanitizer builds pair it with
// AddressSanitizer).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kTypeChecksNeedDescriptors = true;
#else
constexpr bool kTypeChecksNeedDescriptors = false;
#endif

// Takes every descriptor the process may still open, for as long as it lives.
struct DescriptorShortage {
    rlimit saved{};
    std::vector<int> fillers;
    DescriptorShortage() {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        // The same cap as in the test above: fewer duplicates are needed, and restoring the soft
        // limit stays possible.
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) fillers.push_back(fd);
    }
    ~DescriptorShortage() { end(); }
    // May be called early and is then run once more by the destructor. Clearing the list matters
    // for that: the closed numbers may have been given to other files meanwhile, and a second
    // close() would hit those.
    void end() {
        for (int fd : fillers) close(fd);
        fillers.clear();
        setrlimit(RLIMIT_NOFILE, &saved);
    }
};

TEST_F(LoggerTest, RecordsOfALongShortageAreKeptInBoundsAndCounted) {
    if (kTypeChecksNeedDescriptors)
        GTEST_SKIP() << "the sanitizer's type checks need free descriptors";
    // More than the writer keeps back while the file is out of reach: what finds no room is
    // dropped and counted, nothing is lost unaccounted or written twice.
    const std::string file = m_dir / logName(0);
    initLogger();
    vks::log(vks::LOG_INFO, VKString(u"before"));
    ASSERT_TRUE(waitUntil([&] { return readText(file).find("before") != std::string::npos; }));
    constexpr int kRecords = 20000;
    {
        // The block limits the shortage to the logging loop; its end frees the descriptors so that
        // the writer can empty the buffer.
        DescriptorShortage shortage;
        ASSERT_FALSE(shortage.fillers.empty());
        // Makes every record over 80 characters long, so that 20000 of them come to more than 1.6
        // million characters, beyond what is kept back.
        const std::string pad(80, 'x');
        for (int i = 0; i < kRecords; ++i) vks::logf(vks::LOG_INFO, u"r%1 %2", i, pad.c_str());
    }
    // The buffer is still full when the shortage ends: wait for the writer to have emptied it.
    ASSERT_TRUE(
        waitUntil([&] { return readText(file).find("were dropped") != std::string::npos; }));
    VKLogger::shutdown();

    static const std::regex record(R"(r(\d+) x+)");
    static const std::regex dropped(R"(VKLogger: (\d+) records of this thread were dropped.*)");
    // The lowest number that may follow. Gaps are allowed since records may be dropped, but going
    // back is not: after record 5, next is 6, so 9 is accepted while another 5 would fail as a
    // duplicate.
    int next = 0;
    long long written = 0;
    long long counted = 0;
    for (const Line& line : parseLog(readText(file))) {
        std::smatch m;
        if (std::regex_match(line.message, m, record)) {
            const int n = std::stoi(m[1]);
            EXPECT_GE(n, next) << line.raw;
            next = n + 1;
            ++written;
        } else if (std::regex_match(line.message, m, dropped)) {
            // Added up, because records can be dropped in more than one stretch, each with its own
            // notice.
            counted += std::stoll(m[1]);
        }
    }
    // Without any drops the test would not have reached the limit it is about.
    EXPECT_GT(counted, 0);
    // Every record is accounted for once, either as a line or in a count. The lines that match
    // neither pattern, such as the first and the closing ones, are left out of both sums.
    EXPECT_EQ(written + counted, kRecords);
}

TEST_F(LoggerTest, ShutdownDuringAShortageOfDescriptorsEnds) {
    if (kTypeChecksNeedDescriptors)
        GTEST_SKIP() << "the sanitizer's type checks need free descriptors";
    const std::string file = m_dir / logName(0);
    initLogger();
    vks::log(vks::LOG_INFO, VKString(u"before"));
    ASSERT_TRUE(waitUntil([&] { return readText(file).find("before") != std::string::npos; }));
    // Stays in force through the shutdown, so the final flush has no chance of opening the file.
    DescriptorShortage shortage;
    ASSERT_FALSE(shortage.fillers.empty());
    vks::log(vks::LOG_INFO, VKString(u"during the shortage"));
    // The final flush gives up after a few tries instead of waiting for descriptors forever.
    const auto start = std::chrono::steady_clock::now();
    VKLogger::shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Descriptors must be free before the file is read: otherwise readText() would return an empty
    // string and the check below would pass whatever the file holds.
    shortage.end();
    // The record is given up together with the flush, so it must not be in the file.
    EXPECT_EQ(readText(file).find("during the shortage"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// devOptions
// ---------------------------------------------------------------------------------------------

namespace {
// Adds a registry of its own in a second temporary folder, so devOptions starts out missing in
// each test and changes do not reach other tests.
class LoggerRegistryTest : public LoggerTest {
protected:
    // Sets devOptions as an administrator would.
    void writeDevOptions(uint32_t value) {
        VKRegistry key;
        // An ASSERT in a helper leaves the helper and not the calling test; the test goes on with
        // the failure recorded.
        ASSERT_TRUE(key.create(VKString(vks::constants::kMainKey)));
        ASSERT_TRUE(key.writeDWORD(VKString(vks::constants::kValueDevOptions), value));
    }
    TempDir m_registry{"vks-log-registry"};
    ScopedEnv m_registryRoot{"VKS_REGISTRY_ROOT", m_registry.path()};
};
}  // namespace

TEST_F(LoggerRegistryTest, DevOptionsZeroMeansNoFileAtAll) {
    writeDevOptions(0);
    VKLogger* logger = initLogger();
    {
        // The listener applies devOptions to the logger's mask while it is being constructed, so
        // the mask can be checked right away.
        VKLoggerRegistryListener listener;
        EXPECT_TRUE(listener.isWatching());
        EXPECT_EQ(logger->levelMask(), 0u);
        for (uint32_t level : {1u, 2u, 4u, 8u, 16u, 32u}) vks::log(level, VKString(u"x"));
        // Called inside the block, so the logger ends first and the listener is destroyed after
        // it.
        VKLogger::shutdown();
    }
    EXPECT_TRUE(entriesOf(m_dir.path()).empty());
}

TEST_F(LoggerRegistryTest, DevOptionsOneWritesDebugFine) {
    writeDevOptions(1);
    VKLogger* logger = initLogger();
    VKLoggerRegistryListener listener;
    EXPECT_EQ(logger->levelMask(), vks::kLogMaskAll);
    vks::log(vks::LOG_DEBUG_FINE, VKString(u"fine detail"));
    VKLogger::shutdown();
    const std::vector<Line> lines = logLines(0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, "DebugFine");
    EXPECT_EQ(lines[0].message, "fine detail");
}

TEST_F(LoggerRegistryTest, ChangingDevOptionsSwitchesLoggingWhileRunning) {
    writeDevOptions(1);
    VKLogger* logger = initLogger();
    VKLoggerRegistryListener listener;
    vks::log(vks::LOG_INFO, VKString(u"on"));
    writeDevOptions(0);
    // The change reaches the logger with a delay. Without this wait the next record could still
    // pass under the old mask and end up in the file.
    ASSERT_TRUE(waitUntil([&] { return logger->levelMask() == 0; }));
    vks::log(vks::LOG_INFO, VKString(u"off"));
    // 3 turns logging on because its lowest bit is set, as 1 does.
    writeDevOptions(3);
    ASSERT_TRUE(waitUntil([&] { return logger->levelMask() == vks::kLogMaskAll; }));
    vks::log(vks::LOG_INFO, VKString(u"on again"));
    // The mask is open again by now, so the closing lines are written as well.
    VKLogger::shutdown();
    EXPECT_EQ(messagesOf(logLines()),
              (std::vector<std::string>{"on", "on again", kTerminating, kEndOfLog}));
}

TEST_F(LoggerRegistryTest, MissingOrMistypedDevOptionsMeansOff) {
    VKLogger* logger = initLogger();
    {
        VKLoggerRegistryListener listener;  // creates the key; the value is missing
        EXPECT_TRUE(listener.isWatching());
        EXPECT_EQ(logger->levelMask(), 0u);
    }
    VKRegistry key;
    // open() instead of create() is enough, because the first listener has made the key.
    ASSERT_TRUE(key.open(VKString(vks::constants::kMainKey)));
    // The text 1 is stored as a string where a DWORD is expected. The wrong type counts as off,
    // whatever the content.
    ASSERT_TRUE(key.writeString(VKString(vks::constants::kValueDevOptions), VKString(u"1")));
    // Set to everything first, so that the zero below can have come from the second listener
    // alone.
    logger->setLevelMask(vks::kLogMaskAll);
    {
        VKLoggerRegistryListener listener;
        EXPECT_EQ(logger->levelMask(), 0u);
    }
    // The lowest bit decides: 1 and 0xFFFFFFFF are odd and open the mask, 0 and 2 are even and
    // close it.
    for (const auto& [value, mask] : std::map<uint32_t, uint32_t>{
             {0u, 0u}, {1u, vks::kLogMaskAll}, {2u, 0u}, {0xFFFFFFFFu, vks::kLogMaskAll}}) {
        EXPECT_EQ(VKLoggerRegistryListener::maskForDevOptions(value), mask) << value;
    }
}

// ---------------------------------------------------------------------------------------------
// Profiling stopwatch
// ---------------------------------------------------------------------------------------------

namespace {
// A scripted clock: each reading takes the next value; a negative value is a failure.
std::vector<int64_t> g_readings;
// Index of the next value to hand out. It is global like the list, so a test has to reset it when
// it installs new readings.
size_t g_nextReading = 0;
// Stands in for the system clock of VKProfiler. A negative value becomes the error code, so -22
// reports error 22, and once the list is used up every reading is 0.
bool scriptedClock(int64_t& ns, int& error) {
    const int64_t v = g_nextReading < g_readings.size() ? g_readings[g_nextReading++] : 0;
    if (v < 0) {
        error = static_cast<int>(-v);
        return false;
    }
    ns = v;
    return true;
}
}  // namespace

TEST_F(LoggerTest, ProfilingStopwatchLogsDurations) {
    initLogger();
    // Nanoseconds in the order in which the calls below consume them, start before stop; the
    // failed start uses up a single value. The first pair differs by 2500000 ns, which is 2.5 ms.
    // Adding a call below means adding its readings at the same place here.
    g_readings = {1000, 1000 + 2500000,  // 2.5 ms
                  0,    1500000000,      // 1.5 s
                  0,    999000,          // 0.999 ms, below the threshold of 1 ms
                  0,    5000000,         // not logged on request
                  0,    7000000,         // no label
                  -22,                   // start fails
                  0,    -5};             // stop fails
    g_nextReading = 0;
    VKProfiler p(&scriptedClock);

    // Takes no reading, as the next start still gets the 1000. It returns zero and logs the first
    // of the expected warnings.
    EXPECT_DOUBLE_EQ(p.ProfilingStop(), 0.0);  // never started
    p.ProfilingStart(VKString(u"short"), 1.0);
    EXPECT_TRUE(p.isRunning());
    // The result is in seconds although the threshold given to ProfilingStart() is in
    // milliseconds: 2.5 ms comes back as 0.0025.
    EXPECT_DOUBLE_EQ(p.ProfilingStop(), 0.0025);
    EXPECT_FALSE(p.isRunning());
    p.ProfilingStart(VKString(u"long"), 1.0);
    // From the same format the log shows this one as 1.500 s, while the shorter durations are
    // shown in ms.
    EXPECT_DOUBLE_EQ(p.ProfilingStop(), 1.5);
    p.ProfilingStart(VKString(u"quick"), 1.0);
    // Below the threshold just the log line is left out; the measured duration is returned all the
    // same.
    EXPECT_NEAR(p.ProfilingStop(), 0.000999, 1e-12);
    p.ProfilingStart(VKString(u"silent"), 0.0);
    // The threshold of zero would let this through, so it is the false argument that keeps it out
    // of the log.
    EXPECT_DOUBLE_EQ(p.ProfilingStop(false), 0.005);
    p.ProfilingStart();
    p.ProfilingStop();
    // The clock fails on this start, so the stopwatch must not count as running. The error 22 is
    // logged in hexadecimal as 0x16.
    p.ProfilingStart(VKString(u"broken start"));
    EXPECT_FALSE(p.isRunning());
    p.ProfilingStart(VKString(u"broken stop"));
    // Without a second reading there is no duration, so the result is zero and error 5 is logged.
    EXPECT_DOUBLE_EQ(p.ProfilingStop(), 0.0);
    VKLogger::shutdown();

    const std::vector<Line> lines = logLines();
    EXPECT_EQ(messagesOf(lines),
              (std::vector<std::string>{
                  "ProfilingStop() called, but profiling is not running (did you call "
                  "ProfilingStart())?",
                  "short - duration: 2.500 ms", "long - duration: 1.500 s",
                  "<no string provided by caller of ProfilingStart()> - duration: 7.000 ms",
                  "ProfilingStart(), QueryPerformanceCounter() failed, last error 0x16",
                  "ProfilingStop(), QueryPerformanceCounter() failed, last error 0x5", kTerminating,
                  kEndOfLog}));
    for (size_t i = 0; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].level, "Warning");
}

TEST(VKProfiler, SystemClockMeasuresForward) {
    VKProfiler p;
    // The threshold of 1e9 ms is more than eleven days, so stopping logs nothing. The real clock
    // is merely checked for not running backwards.
    p.ProfilingStart(VKString(u"real"), 1e9);
    EXPECT_TRUE(p.isRunning());
    EXPECT_GE(p.ProfilingStop(), 0.0);
    EXPECT_FALSE(p.isRunning());
}

// ---------------------------------------------------------------------------------------------
// The callers' buffers
// ---------------------------------------------------------------------------------------------

enum class Shade : short { kLight = 1, kDark = 2 };

TEST_F(LoggerTest, CallerAllocatesNothingPerLineAndWriterFillsPlaceholdersAsFormatDoes) {
    initLogger();
    const VKString function(u"DataProvider::setEventForTheWholeList");
    const VKString shortText(u"abc");
    const std::string narrow = "narrow text longer than fifteen";
    // Printed as hexadecimal digits without a prefix; the 0x in the output comes from the format
    // string.
    const FmtNumberBasic hex(255, true);
    const VKString finished(u"a finished message of more than fifteen characters");
    std::vector<std::string> expected;
    // One of each before counting: the thread's buffer is made on its first record.
    vks::logf(vks::LOG_INFO, u"warm-up %1", 1);
    expected.push_back("warm-up 1");

    // The counter is kept per thread, so allocations of the writer thread do not disturb the
    // measurement. Everything between here and the second reading must be logging calls alone.
    const long before = vkstest::allocationsOnThisThread();
    for (int i = 0; i < 300; ++i) {
        vks::logf(vks::LOG_INFO, u"L:%1_%2(): %3 %4 %5 %6 %7 0x%8 %9%%", 42, function, shortText,
                  narrow, i, u"wide", 2.5, hex, 'c');
        // The argument i has no placeholder to go to and is ignored; the text is logged as it
        // stands.
        vks::logf(vks::LOG_DEBUG_FINE, function, i);  // the format holds no placeholder
        // Placeholders are filled by number and not by position, so the second argument is printed
        // first.
        vks::logf(vks::LOG_ALWAYS, u"%2-%1-%3", -7, 4000000000u, static_cast<int64_t>(-1) << 40);
        vks::logf(vks::LOG_INFO, u"%1 %2 %3 %4 %5 %6", true, Shade::kDark, short{-3},
                  uint16_t{60000}, -5L, ~0UL);
        vks::log(vks::LOG_WARNING, finished);
    }
    // Read before the expected texts are built, since building those allocates on this very
    // thread.
    const long allocations = vkstest::allocationsOnThisThread() - before;
    EXPECT_EQ(allocations, 0) << "heap allocations by the caller in 1500 log calls";

    for (int i = 0; i < 300; ++i) {
        expected.push_back(S(vks::format(u"L:%1_%2(): %3 %4 %5 %6 %7 0x%8 %9%%", 42, function,
                                         shortText, narrow, i, u"wide", 2.5, hex, 'c')));
        expected.push_back(S(function));
        expected.push_back(
            S(vks::format(u"%2-%1-%3", -7, 4000000000u, static_cast<int64_t>(-1) << 40)));
        expected.push_back(S(vks::format(u"%1 %2 %3 %4 %5 %6", true, Shade::kDark, short{-3},
                                         uint16_t{60000}, -5L, ~0UL)));
        expected.push_back(S(finished));
    }
    // Spelled out by hand, because format() and the writer could otherwise agree on the same wrong
    // text. Index 0 is the warm-up, so the five records of the first round are at 1 to 5, and %%
    // has become a single percent sign.
    EXPECT_EQ(expected[1],
              "L:42_DataProvider::setEventForTheWholeList(): abc narrow text longer "
              "than fifteen 0 wide 2.5 0xFF c%");
    EXPECT_EQ(expected[3], "4000000000--7--1099511627776");
    // true prints as 1, the enumerator as its value 2, and ~0UL as the largest unsigned 64-bit
    // number.
    EXPECT_EQ(expected[4], "1 2 -3 60000 -5 18446744073709551615");
    VKLogger::shutdown();
    const std::vector<Line> lines = logLines();
    // One warm-up line, 300 rounds of five records and the two closing lines make 1503.
    ASSERT_EQ(lines.size(), expected.size() + 2);
    expected.push_back(kTerminating);
    expected.push_back(kEndOfLog);
    EXPECT_EQ(messagesOf(lines), expected);
    EXPECT_EQ(lines[3].level, "Info") << "255 is written as Info";
    EXPECT_EQ(lines[2].level, "DebugFine");
}

// The log file is a pipe that nobody reads at first: the writer hangs in its write as on a
// stuck disk. The thread's buffer fills, the thread waits briefly, then drops and counts;
// once the pipe is read, the count is logged where the records are missing.
TEST_F(LoggerTest, StuckWriterMakesCallersDropAndTheCountIsLogged) {
    const std::string path = m_dir / "stuck.VKLog";
    VKLogger* logger = VKLogger::getInstance();
    ASSERT_NE(logger, nullptr);
    ASSERT_TRUE(logger->init(VKString(u"stuck.VKLog")));
    // Created after init(), which would delete an existing file of that name, and before the first
    // record, since the writer would otherwise create an ordinary file.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Held open here so that the pipe keeps what the writer puts in between its opens.
    const int pipe = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pipe, 0);

    constexpr int kLines = 4000;  // ~100 bytes each: far more than buffer and pipe hold
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) vks::logf(vks::LOG_INFO, u"stuck line %1 of the test", i);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // If each of the 4000 records waited for room separately, the short waits would add up to far
    // more than this.
    EXPECT_LT(seconds, 10.0) << "a stuck writer holds a caller up briefly, not per record";

    // Read the pipe until the end of the log.
    std::string text;
    // The flag is the one thing both threads look at while the reader runs; text belongs to the
    // reader until it has been joined.
    std::atomic<bool> countRead{false};
    std::thread reader([&] {
        char buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Stops at the last line of the log, or after 30 seconds, so that the join below returns
        // even if that line never comes.
        while (text.find(kEndOfLog) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = read(pipe, buffer, sizeof(buffer));
            if (n > 0) text.append(buffer, static_cast<size_t>(n));
            // The pipe is opened non-blocking, so an empty pipe gives an error at once; the short
            // sleep avoids spinning.
            if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (text.find("were dropped") != std::string::npos) countRead.store(true);
        }
    });
    // Once the count is out, the writer has emptied the buffer: this record finds room.
    EXPECT_TRUE(waitUntil([&] { return countRead.load(); }));
    vks::log(vks::LOG_INFO, VKString(u"after the jam"));
    // The reader must still be draining the pipe here, or the final flush would find it full
    // again.
    VKLogger::shutdown();
    reader.join();
    close(pipe);

    // Written lines run from 0 without a gap, then the count stands for every missing one.
    static const std::regex msg(R"(stuck line (\d+) of the test)");
    static const std::regex dropped(
        R"(VKLogger: (\d+) records of this thread were dropped, the log buffer stayed full)");
    int next = 0;
    // -1 means that no notice has been seen yet; it also tells the loop whether a line comes
    // before or after the drops.
    long droppedCount = -1;
    std::vector<std::string> rest;
    for (const Line& line : parseLog(text)) {
        std::smatch m;
        if (std::regex_match(line.message, m, msg)) {
            // The jam lasted until the loop had ended, so once records were dropped, none of the
            // later ones may show up behind the notice.
            EXPECT_EQ(droppedCount, -1) << "no record after the drops was kept";
            EXPECT_EQ(std::stoi(m[1]), next);
            ++next;
        } else if (std::regex_match(line.message, m, dropped)) {
            EXPECT_EQ(line.level, "Warning");
            // The notice carries the id of the thread that lost the records, not that of the
            // writer.
            EXPECT_EQ(line.tid, myTid());
            droppedCount = std::stol(m[1]);
        } else {
            rest.push_back(line.message);
        }
    }
    EXPECT_GT(next, 0);
    EXPECT_GT(droppedCount, 0);
    // For example, 900 written lines need a count of 3100 to make up the 4000.
    EXPECT_EQ(next + droppedCount, kLines) << "every record is either written or counted";
    // Whatever else was written, in order: the record logged after the jam and the closing lines.
    // Any unexpected line would appear here.
    EXPECT_EQ(rest, (std::vector<std::string>{"after the jam", kTerminating, kEndOfLog}));
}
