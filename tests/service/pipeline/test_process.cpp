/*
 * Checks the splitting of a command line into arguments, the search for programs, and the start of
 * child processes with what they inherit and how their end is reported. Each run fills a
 * ProcessRequest and reads the ProcessResult: started, ended, exited, exit status, signal, or left
 * running. Tests that need a child to stay alive let it block on a FIFO and release it by writing
 * a line. Children that were not waited for must later be collected with reapChildren, or they
 * stay behind as zombies.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/pipeline/internal/process.h"
#include "tests/support/fixtures.h"

namespace vks::pipeline_internal {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(SplitArguments, QuotesGroupAndAreDropped) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
    // Quotes join with the text next to them, so a"b c"d is one argument. An empty pair of quotes
    // gives an empty argument, while an empty text gives none. A backslash keeps a quote as a
    // character, a missing closing quote ends at the end of the text, and a semicolon has no
    // meaning of its own.
    const Case cases[] = {
        {"/quiet /qn /norestart", {"/quiet", "/qn", "/norestart"}},
        {"  a\t b  ", {"a", "b"}},
        {"/fpecms \"/tmp/my dir/P_SETUP.msi\"", {"/fpecms", "/tmp/my dir/P_SETUP.msi"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\" x", {"", "x"}},
        {"say \\\"hi\\\"", {"say", "\"hi\""}},
        {"\"unterminated part", {"unterminated part"}},
        {"", {}},
        {"a;rm -rf /", {"a;rm", "-rf", "/"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(splitArguments(k.text), k.expected);
    }
}

TEST(RunProcess, ArgumentsReachTheProgramUntouched) {
    std::string out;
    ProcessRequest r;
    // No shell interprets these: each is one argument.
    r.argv = {"printf", "%s|", "a b", "$HOME", "`id`", "x;y"};
    r.output = &out;
    const ProcessResult result = runProcess(r);
    ASSERT_TRUE(result.started);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(out, "a b|$HOME|`id`|x;y|");
}

TEST(RunProcess, ExitStatusSignalAndWorkingFolder) {
    TempDir dir("vks-process");
    std::string out;
    ProcessRequest r;
    r.argv = {"/bin/sh", "-c", "pwd; exit 7"};
    r.workDir = dir.path();
    r.output = &out;
    ProcessResult result = runProcess(r);
    ASSERT_TRUE(result.ended);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 7);
    EXPECT_FALSE(result.succeeded());
    // The shell prints the resolved path, so links in the temporary folder's path have to be
    // resolved here too.
    EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(describeEnd(result), "exit status 7");

    ProcessRequest killed;
    // $$ is the shell's own process id, so the shell itself dies from signal 9. Such a child has
    // ended but not exited, and its signal field is the one to read.
    killed.argv = {"/bin/sh", "-c", "kill -9 $$"};
    result = runProcess(killed);
    ASSERT_TRUE(result.ended);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, 9);
    EXPECT_EQ(describeEnd(result), "signal 9");
}

TEST(RunProcess, MissingProgramIsNotStarted) {
    ProcessRequest r;
    r.argv = {"vks-no-such-program-anywhere"};
    const ProcessResult result = runProcess(r);
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.error, 0);
    ProcessRequest badDir;
    // The program exists, so the folder alone is what prevents the start. A request without any
    // arguments is likewise reported as not started.
    badDir.argv = {"true"};
    badDir.workDir = "/nonexistent/folder";
    EXPECT_FALSE(runProcess(badDir).started);
    EXPECT_FALSE(runProcess(ProcessRequest{}).started);
}

TEST(RunProcess, StandardInputIsEmpty) {
    std::string out;
    ProcessRequest r;
    // cat returns only at the end of its input. If the child shared the caller's standard input,
    // this run could wait for a terminal.
    r.argv = {"/bin/sh", "-c", "cat; echo end"};
    r.output = &out;
    ASSERT_TRUE(runProcess(r).succeeded());
    EXPECT_EQ(out, "end\n");
}

TEST(RunProcess, ChildrenNotWaitedForAreReaped) {
    TempDir dir("vks-process");
    const std::string fifo = dir / "go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ProcessRequest r;
    // The argument after the script becomes $0, which spares quoting the path inside the script.
    // Opening a FIFO for reading blocks until a writer opens it, so the child lives until the test
    // writes.
    r.argv = {"/bin/sh", "-c", "read x < \"$0\"", fifo};
    r.wait = false;
    const ProcessResult result = runProcess(r);
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.ended);
    reapChildren();  // still running: stays
    // Signal 0 delivers nothing and only tests whether the process id exists. A zombie still
    // exists in this sense, so the loop below ends early only after the child has been reaped.
    EXPECT_EQ(kill(result.pid, 0), 0);
    { std::ofstream(fifo) << "x\n"; }
    // Once reaped, the process id no longer names a zombie of ours.
    for (int i = 0; i < 2000 && kill(result.pid, 0) == 0; ++i) {
        reapChildren();
        usleep(1000);
    }
    EXPECT_NE(kill(result.pid, 0), 0);
}

TEST(RunProcess, ChildrenGetACleanEnvironment) {
    TempDir dir("vks-process");
    // A program found on the caller's PATH only still starts; the child gets the fixed PATH.
    const std::string bin = dir / "bin";
    std::filesystem::create_directories(bin);
    { std::ofstream(bin + "/vks-print-env") << "#!/bin/sh\nexec env\n"; }
    std::filesystem::permissions(bin + "/vks-print-env", std::filesystem::perms::owner_all);
    // The program's folder is put in front of the existing PATH, so sh and the other tools can
    // still be found.
    ScopedEnv path("PATH",
                   bin + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
    ScopedEnv secret("VKS_SECRET_OF_THE_SERVICE", "s3cr3t");
    ScopedEnv tmp("TMPDIR", dir.path());
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    ScopedEnv time("LC_TIME", "C");
    ScopedEnv registry("VKS_REGISTRY_ROOT", dir / "registry");
    std::string out;
    ProcessRequest r;
    r.argv = {"vks-print-env"};
    r.output = &out;
    ASSERT_TRUE(runProcess(r).succeeded());
    std::map<std::string, std::string> env;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first equals sign, so values that contain one stay whole; lines without
        // one are skipped.
        const auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(env["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(env["LANG"], "de_DE.UTF-8");
    EXPECT_EQ(env["LC_TIME"], "C");
    EXPECT_EQ(env["VKS_REGISTRY_ROOT"], dir / "registry");
    // HOME is not set by this test but would come from whoever runs it, and it must not pass
    // either. count() is used because operator[] would insert the name it looks for.
    for (const char* name : {"NOTIFY_SOCKET", "VKS_SECRET_OF_THE_SERVICE", "TMPDIR", "HOME"})
        EXPECT_EQ(env.count(name), 0u) << name;
}

TEST(RunProcess, AStopLeavesTheChildRunningInASessionOfItsOwn) {
    TempDir dir("vks-process");
    const std::string fifo = dir / "go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    ProcessRequest r;
    r.argv = {"/bin/sh", "-c", "read x < \"$0\"", fifo};
    r.newSession = true;
    // The child gets no input until the test writes to the FIFO, so a byte in this pipe is what
    // ends the wait.
    r.stopFd = stop[0];
    // The stop comes while the wait is under way or before it: the child waits for the FIFO.
    std::thread stopper([&] { EXPECT_EQ(write(stop[1], "x", 1), 1); });
    const auto began = std::chrono::steady_clock::now();
    const ProcessResult result = runProcess(r);
    // The thread is joined ahead of the ASSERT lines: a fatal failure returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    ASSERT_TRUE(result.started);
    // A child that was left is neither ended nor reaped. It is still a child of this process, so
    // the loop further down has to collect it.
    EXPECT_TRUE(result.left);
    EXPECT_FALSE(result.ended);
    EXPECT_EQ(kill(result.pid, 0), 0);
    // Its own session: a terminal's signals to the caller's group do not reach it.
    EXPECT_EQ(getsid(result.pid), result.pid);
    { std::ofstream(fifo) << "x\n"; }
    for (int i = 0; i < 5000 && kill(result.pid, 0) == 0; ++i) {
        reapChildren();
        usleep(1000);
    }
    EXPECT_NE(kill(result.pid, 0), 0);
    close(stop[0]);
    close(stop[1]);
}

TEST(RunProcess, ADescriptorIsHandedOnAsDescriptorThree) {
    TempDir dir("vks-process");
    const std::string file = dir / "lock";
    // O_CLOEXEC closes this descriptor when the child's program starts, so the child can have the
    // file only if runProcess hands it on deliberately. readlink inherits descriptor 3 from the
    // shell and names the file behind it.
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string out;
    ProcessRequest r;
    r.argv = {"/bin/sh", "-c", "readlink /proc/self/fd/3"};
    r.passFd = fd;
    r.output = &out;
    ASSERT_TRUE(runProcess(r).succeeded());
    EXPECT_EQ(out, std::filesystem::canonical(file).string() + "\n");
    close(fd);
}

TEST(FindProgram, LooksOnTheCallersPath) {
    // A name with a slash comes back as it is, a bare name is searched for, and an empty result
    // means not found.
    EXPECT_EQ(findProgram("/bin/sh"), "/bin/sh");
    EXPECT_FALSE(findProgram("sh").empty());
    EXPECT_TRUE(findProgram("vks-no-such-program-anywhere").empty());
    EXPECT_TRUE(findProgram("").empty());
}

}  // namespace
}  // namespace vks::pipeline_internal
