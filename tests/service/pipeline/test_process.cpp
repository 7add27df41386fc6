#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/pipeline/internal/process.h"
#include "tests/support/fixtures.h"

namespace vks::pipeline_internal {
namespace {

using testing_support::TempDir;

TEST(SplitArguments, QuotesGroupAndAreDropped) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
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
    EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(describeEnd(result), "exit status 7");

    ProcessRequest killed;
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
    badDir.argv = {"true"};
    badDir.workDir = "/nonexistent/folder";
    EXPECT_FALSE(runProcess(badDir).started);
    EXPECT_FALSE(runProcess(ProcessRequest{}).started);
}

TEST(RunProcess, StandardInputIsEmpty) {
    std::string out;
    ProcessRequest r;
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
    r.argv = {"/bin/sh", "-c", "read x < \"$0\"", fifo};
    r.wait = false;
    const ProcessResult result = runProcess(r);
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.ended);
    reapChildren();  // still running: stays
    EXPECT_EQ(kill(result.pid, 0), 0);
    { std::ofstream(fifo) << "x\n"; }
    // Once reaped, the process id no longer names a zombie of ours.
    for (int i = 0; i < 2000 && kill(result.pid, 0) == 0; ++i) {
        reapChildren();
        usleep(1000);
    }
    EXPECT_NE(kill(result.pid, 0), 0);
}

}  // namespace
}  // namespace vks::pipeline_internal
