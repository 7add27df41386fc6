#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "gui/Source/main/crashreport.h"
#include "tests/gui/support/guitestenv.h"

using namespace vks::gui;

namespace {

// A CRLF at the end of the text adds no empty last entry: "a\r\nb" and "a\r\nb\r\n" both give two
// lines, while an empty line in the middle is kept. The line counts below rely on this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// Reads one line from a FIFO within the time; empty when nothing came.
std::string readFifoLine(const std::string& path, int timeoutMs) {
    // Without O_NONBLOCK the open would block until a writer opens the FIFO, and a viewer that is
    // not started would hang the test past its time limit.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    std::string got;
    vks::test::waitUntil(
        [&] {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[512];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                // Zero means that no writer holds the other end, -1 that nothing could be read;
                // neither adds data. Pieces are collected over several rounds, so a line may
                // arrive in parts.
                if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            }
            return got.find('\n') != std::string::npos;
        },
        timeoutMs, [] {});
    ::close(fd);
    // Without a newline find returns npos, and substr then gives back whatever part of a line had
    // arrived.
    return got.substr(0, got.find('\n'));
}

}  // namespace

TEST(CrashReportTest, TextHasTheFixedLayout) {
    registerCrashReport(nullptr);
    CrashText text;
    CrashTime t;
    // One-digit values show the zero padding: day 3 and month 7 appear as 03.07., the time as
    // 09:05:01.
    t.day = 3;
    t.month = 7;
    t.year = 2026;
    t.hour = 9;
    t.minute = 5;
    t.second = 1;
    buildCrashText(kCrashAccessViolation, 0x401A2Bu, t, "Debian GNU/Linux 12 (bookworm)", text);
    const std::vector<std::string> expected = {
        "Time: 03.07.2026 at 09:05:01",
        "Error:            Access Violation",
        "Position:         Unknown",
        "Last value A:     0",
        "Last value B:     0",
        "Last string:      ",
        "Address:          0x0000000000401A2B",
        "Operating system: Debian GNU/Linux 12 (bookworm)",
        "Vista product:    An unknown product",
        "Service Pack:     0",
    };
    EXPECT_EQ(lines(text.data()), expected);
}

TEST(CrashReportTest, ErrorLinesByCode) {
    struct Case {
        uint32_t code;
        const char* line;
    };
    const Case cases[] = {
        {kCrashAccessViolation, "Error:            Access Violation"},
        {kCrashFltDivideByZero, "Error(float):     Divide By Zero"},
        {kCrashIntDivideByZero, "Error(int):       Divide By Zero"},
        {kCrashStackOverflow, "Error:            Stack Overflow"},
        {kCrashUserDefined, "Error:            User Defined"},
        {kCrashProgramException, "Error:            Unknown"},
        {0x12345678u, "Error:            Unknown"},
    };
    for (const Case& c : cases) EXPECT_STREQ(crashErrorLine(c.code), c.line);
    EXPECT_EQ(crashCodeForSignal(SIGSEGV, SEGV_MAPERR, false), kCrashAccessViolation);
    // Signal and signal code equal those of the line before; the third argument alone turns an
    // access violation into a stack overflow.
    EXPECT_EQ(crashCodeForSignal(SIGSEGV, SEGV_MAPERR, true), kCrashStackOverflow);
    EXPECT_EQ(crashCodeForSignal(SIGFPE, FPE_INTDIV, false), kCrashIntDivideByZero);
    EXPECT_EQ(crashCodeForSignal(SIGILL, ILL_PRVOPC, false), kCrashPrivilegedInstruction);
    EXPECT_EQ(crashCodeForSignal(SIGBUS, BUS_ADRALN, false), kCrashDatatypeMisalignment);
    // The code for an abort prints as Unknown, which is also the line the throw case of the probe
    // test expects.
    EXPECT_EQ(crashCodeForSignal(SIGABRT, 0, false), kCrashProgramException);
}

TEST(CrashReportTest, FilesAreNumberedAndNeverOverwritten) {
    vks::test::TempDir dir;
    vks::test::writeFile(dir / "CrashReport_Protocol_001.txt", "first");
    vks::test::writeFile(dir / "CrashReport_Protocol_002.txt", "second");
    registerCrashReport(nullptr);
    CrashText text;
    buildCrashText(kCrashProgramException, 0, CrashTime(), "os", text);
    char name[300];
    // The prefix ends at CrashReport_; writeCrashFile adds the rest and hands back the full path
    // in name. With 001 and 002 taken, that is 003.
    ASSERT_TRUE(writeCrashFile(text, (dir.path() + "/CrashReport_").c_str(), name, sizeof name));
    EXPECT_EQ(std::string(name), dir / "CrashReport_Protocol_003.txt");
    EXPECT_EQ(vks::test::readFile(dir / "CrashReport_Protocol_001.txt"), "first");
    const std::vector<std::string> l = lines(vks::test::readFile(name));
    // Ten lines of report text and 32 trace lines. The trace part does not shrink when nothing was
    // recorded: its lines then have no text, no file and line number 0.
    ASSERT_EQ(l.size(), 10u + 32u);
    for (std::size_t i = 10; i < l.size(); ++i) EXPECT_EQ(l[i], " in  (0)");
}

TEST(CrashReportTest, TraceLinesStartWithTheNewestPosition) {
    registerCrashReport(nullptr);
    recordCrashPosition("a.cpp", 10, "first");
    recordCrashPosition("b.cpp", 20, "second");
    CrashText text;
    // Built after both recordings, since the Position line shows the newest one.
    buildCrashText(kCrashAccessViolation, 0, CrashTime(), "os", text);
    appendCrashTraceLines(text);
    const std::vector<std::string> l = lines(text.data());
    EXPECT_EQ(l[2], "Position:         b.cpp(20), second");
    // Index 10 is the first line after the ten of the report text. Trace lines put the text before
    // the file, unlike the Position line.
    EXPECT_EQ(l[10], "second in b.cpp (20)");
    EXPECT_EQ(l[11], "first in a.cpp (10)");
    EXPECT_EQ(l[12], " in  (0)");
    // Drops the two positions, so that a later test in this process does not find them in its
    // report.
    registerCrashReport(nullptr);
}

// The guard in a real process: a report in the current folder, the viewer started with its
// name, exit code 0; also when another thread holds the heap's lock at the time of the crash.
TEST(CrashReportTest, CrashesOfTheMainThreadEndInAReport) {
    struct Case {
        const char* what;
        const char* errorLine;
    };
    const Case cases[] = {{"segv", "Error:            Access Violation"},
                          {"throw", "Error:            Unknown"},
                          {"segv-heap-locked", "Error:            Access Violation"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vks::test::TempDir dir;
        const std::string fifo = dir / "viewer.fifo";
        // The FIFO must exist before the probe starts, or the shell's redirection would create a
        // plain file of that name.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ::mkdir((dir / "bin").c_str(), 0700);
        vks::test::writeFile(dir / "bin/xdg-open",
                             "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$VIEWER_FIFO\"\n", 0755);
        auto env = vks::test::baseEnvironment();
        env["PATH"] = dir / "bin" + ":" + env["PATH"];
        env["VIEWER_FIFO"] = fifo;
        // The sanitizers' own handlers would report first; the guard is what is tested here.
        env["ASAN_OPTIONS"] = "handle_segv=0:detect_leaks=0";
        env["TSAN_OPTIONS"] = "handle_segv=0";
        vks::test::Child probe(vks::test::binDir() + "/vks_gui_crash_probe", {c.what}, env,
                               dir.path(), dir / "stderr.txt");
        const std::string opened = readFifoLine(fifo, 20000);
        EXPECT_EQ(probe.waitExit(20000), std::optional<int>(0))
            << vks::test::readFile(dir / "stderr.txt");
        EXPECT_EQ(opened, "./CrashReport_Protocol_001.txt");
        const std::vector<std::string> l =
            lines(vks::test::readFile(dir / "CrashReport_Protocol_001.txt"));
        ASSERT_EQ(l.size(), 42u);
        EXPECT_EQ(l[0].rfind("Time: ", 0), 0u);
        EXPECT_EQ(l[1], c.errorLine);
        EXPECT_EQ(l[2], "Position:         Unknown");
        EXPECT_EQ(l[41], " in  (0)");
    }
}

// A signal after the writer is gone (a sanitizer's check at exit aborting during static
// destruction) writes no report and ends the process by that signal, not with exit code 0.
TEST(CrashReportTest, ASignalAfterTheWriterIsDestroyedEndsTheProcessUnreported) {
    vks::test::TempDir dir;
    ::mkdir((dir / "bin").c_str(), 0700);
    vks::test::writeFile(dir / "bin/xdg-open", "#!/bin/sh\ntouch \"$1.opened\"\n", 0755);
    auto env = vks::test::baseEnvironment();
    env["PATH"] = dir / "bin" + ":" + env["PATH"];
    env["ASAN_OPTIONS"] = "handle_abort=0:detect_leaks=0";
    vks::test::Child probe(vks::test::binDir() + "/vks_gui_crash_probe", {"abort-at-exit"}, env,
                           dir.path(), dir / "stderr.txt");
    // waitExit gives a death by signal as the negative signal number, which keeps it apart from an
    // ordinary exit code.
    EXPECT_EQ(probe.waitExit(20000), std::optional<int>(-SIGABRT))
        << vks::test::readFile(dir / "stderr.txt");
    struct stat st {};
    EXPECT_NE(::stat((dir / "CrashReport_Protocol_001.txt").c_str(), &st), 0);
    // "runtime error" is the wording of UndefinedBehaviorSanitizer's messages, so a build with it
    // also fails here on undefined behaviour during the late signal.
    EXPECT_EQ(vks::test::readFile(dir / "stderr.txt").find("runtime error"), std::string::npos)
        << vks::test::readFile(dir / "stderr.txt");
}
