/*
 * Checks the identifiers of download records and the starting values of records and notifications.
 * Identifiers come from one counter per process, so the tests compare neighbouring records instead
 * of assuming numbers. The test that needs the very first identifiers starts this binary again if
 * the counter has already moved. The test of the counter's end sets it by hand and puts it back.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "service/state/downloadstate.h"

extern char** environ;

namespace {

// Runs one test of this binary in a process of its own; true when it passed.
bool runInFreshProcess(const std::string& filter) {
    const std::string exe = "/proc/self/exe";
    std::string filterArg = "--gtest_filter=" + filter;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // Tells the child not to start another process.
    env.emplace_back("VKS_FRESH_PROCESS=1");
    std::vector<char*> envp;
    // Pointers are taken only after env is complete, since a growing vector moves its strings.
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), filterArg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // Death by a signal counts as a failure too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(DownloadStateTest, Defaults) {
    DownloadState s;
    EXPECT_TRUE(s.Name.isEmpty());
    EXPECT_EQ(s.Pos.load(), 0u);
    EXPECT_EQ(s.State.load(), 1);
    EXPECT_EQ(s.Speed.load(), 0u);
    EXPECT_EQ(s.Size.load(), 0u);
    EXPECT_EQ(s.ErrorCode.load(), 0u);
}

TEST(DownloadStateTest, IdentifiersAscendAndCopiesKeepThem) {
    DownloadState a(u"a");
    DownloadState b(u"b");
    EXPECT_EQ(b.ID.load(), a.ID.load() + 1);
    a.State = 17;
    a.Pos = 42;
    DownloadState copy(a);
    EXPECT_EQ(copy.ID.load(), a.ID.load());
    EXPECT_EQ(copy.State.load(), 17);
    EXPECT_EQ(copy.Pos.load(), 42u);
    EXPECT_EQ(copy.Name, VKString(u"a"));
    b = a;
    EXPECT_EQ(b.ID.load(), a.ID.load());
    // Copying creates no new identifier.
    DownloadState next;
    // With a at n and b at n + 1, the next record gets n + 2 only if neither the copy nor the
    // assignment took a number.
    EXPECT_EQ(next.ID.load(), a.ID.load() + 2);
}

// The first two records of a process get 0 and 1. This needs a process in which no record
// was made yet, so the check runs in a child process of its own.
TEST(DownloadStateFresh, FirstTwoJobsOfAProcessGetZeroAndOne) {
    if (getenv("VKS_FRESH_PROCESS") == nullptr && DownloadState::peekNextId() != 0) {
        EXPECT_TRUE(runInFreshProcess("DownloadStateFresh.FirstTwoJobsOfAProcessGetZeroAndOne"));
        return;
    }
    ASSERT_EQ(DownloadState::peekNextId(), 0u);
    DownloadState first;
    DownloadState second;
    EXPECT_EQ(first.ID.load(), 0);
    EXPECT_EQ(second.ID.load(), 1);
}

TEST(DownloadStateTest, CounterStopsAtItsEndAndGivesZero) {
    const uint32_t saved = DownloadState::peekNextId();
    // One record still gets 0xFFFFFFFD; the counter then stays at 0xFFFFFFFE and later records get
    // 0.
    vks::state_internal::setJobIdCounter(0xFFFFFFFDu);
    DownloadState last;
    EXPECT_EQ(static_cast<uint32_t>(last.ID.load()), 0xFFFFFFFDu);
    EXPECT_EQ(DownloadState::peekNextId(), 0xFFFFFFFEu);
    DownloadState afterEnd;
    DownloadState again;
    EXPECT_EQ(afterEnd.ID.load(), 0);
    EXPECT_EQ(again.ID.load(), 0);
    EXPECT_EQ(DownloadState::peekNextId(), 0xFFFFFFFEu);
    // Without this, later records in this process would all get 0.
    vks::state_internal::setJobIdCounter(saved);
}

TEST(NotificationTest, Defaults) {
    Notification n;
    EXPECT_TRUE(n.Title.isEmpty());
    EXPECT_FALSE(n.translateTitle);
    EXPECT_FALSE(n.debugMessage);
    EXPECT_EQ(n.msgType, 0);
}
