/*
 * Checks named events, which are FIFOs in a shared folder, together with the waiter that listens
 * to them and the sender that sets them for the service. An event is opened by name, given to a
 * waiter with add(), and set through any other object or process that uses the same name; wait()
 * then returns the indexes of the events that fired and consumes the setting. Further tests cover
 * stopping a wait, and names or objects on disk that must be refused. The sender tests reuse the
 * same fixture and need allowCreation() before the first getInstance().
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/vkconstants.h"
#include "base/vknamedevent.h"
#include "service/state/servicemessagesender.h"
#include "tests/support/fixtures.h"

using vks::VKNamedEvent;
using vks::VKNamedEventWaiter;
using vks::testing_support::ScopedEnv;
using vks::testing_support::TempDir;

extern char** environ;

namespace {

constexpr int kLongWaitMs = 10000;  // for waits that must end because of a setting
constexpr int kShortWaitMs = 50;    // for waits that must time out

class NamedEventTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
    std::string eventDir() const { return dir.path() + "/events"; }

    TempDir dir;
    // Reads dir.path(), so it has to be declared after dir.
    ScopedEnv env{"VKS_EVENT_DIR", dir.path() + "/events"};
};

using Result = VKNamedEventWaiter::Result;

}  // namespace

TEST_F(NamedEventTest, FolderAndFifoAreCreatedForEveryAccount) {
    VKNamedEvent e(u"Global\\VKUS_event_Heartbeat");
    ASSERT_TRUE(e.isValid()) << e.lastError();
    // The "Global\" prefix is cut off, so names with and without it mean the same FIFO.
    EXPECT_EQ(e.name(), VKString(u"VKUS_event_Heartbeat"));
    struct stat st {};
    ASSERT_EQ(lstat(eventDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 includes the sticky bit: every account may create entries here but may not
    // remove those of others.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(lstat((eventDir() + "/VKUS_event_Heartbeat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Read and write for everyone, even though the usual umask would take write access away from a
    // newly made FIFO.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(NamedEventTest, SetIsConsumedOnceAndSeveralSettingsReadAsOne) {
    VKNamedEvent setter(u"ev");
    VKNamedEvent waiterSide(u"Global\\ev");
    VKNamedEventWaiter waiter;
    ASSERT_EQ(waiter.add(waiterSide), 0);
    std::vector<std::size_t> fired;
    EXPECT_EQ(waiter.wait(kShortWaitMs, fired), Result::Timeout);
    EXPECT_TRUE(setter.set());
    EXPECT_TRUE(setter.set());
    ASSERT_EQ(waiter.wait(kLongWaitMs, fired), Result::Signalled);
    // The index is the one that add() returned for the event.
    EXPECT_EQ(fired, std::vector<std::size_t>{0});
    // Auto-reset: the two settings were one.
    EXPECT_EQ(waiter.wait(kShortWaitMs, fired), Result::Timeout);
    // A timeout also clears the list that the previous wait filled.
    EXPECT_TRUE(fired.empty());
}

TEST_F(NamedEventTest, SettingStaysUntilSomeoneWaits) {
    {
        VKNamedEvent service(u"ev");
        VKNamedEvent gui(u"ev");  // keeps the FIFO open, as a running GUI does
        EXPECT_TRUE(service.set());
        VKNamedEventWaiter waiter;
        ASSERT_GE(waiter.add(gui), 0);
        std::vector<std::size_t> fired;
        // A timeout of 0 does not wait, so the setting made before this waiter existed must
        // already be stored in the FIFO.
        EXPECT_EQ(waiter.wait(0, fired), Result::Signalled);
    }
}

TEST_F(NamedEventTest, WaiterReportsOnlyTheEventsThatWereSet) {
    VKNamedEvent a(u"a"), b(u"b"), c(u"c");
    VKNamedEventWaiter waiter;
    ASSERT_EQ(waiter.add(a), 0);
    ASSERT_EQ(waiter.add(b), 1);
    ASSERT_EQ(waiter.add(c), 2);
    VKNamedEvent setC(u"c"), setA(u"a");
    setC.set();
    setA.set();
    std::vector<std::size_t> fired;
    ASSERT_EQ(waiter.wait(kLongWaitMs, fired), Result::Signalled);
    // Indexes come in the order of add(), not in the order of setting: c was set before a, yet the
    // result is 0, 2.
    EXPECT_EQ(fired, (std::vector<std::size_t>{0, 2}));
}

TEST_F(NamedEventTest, OneSettingWakesExactlyOneOfTwoWaiters) {
    VKNamedEvent first(u"ev"), second(u"ev"), setter(u"ev");
    VKNamedEventWaiter w1, w2;
    ASSERT_GE(w1.add(first), 0);
    ASSERT_GE(w2.add(second), 0);
    setter.set();
    std::vector<std::size_t> f1, f2;
    const Result r1 = w1.wait(kShortWaitMs, f1);
    const Result r2 = w2.wait(kShortWaitMs, f2);
    // Each comparison counts as 0 or 1. The waits run one after the other, so whichever takes the
    // setting leaves the other to time out.
    EXPECT_EQ((r1 == Result::Signalled) + (r2 == Result::Signalled), 1);
}

TEST_F(NamedEventTest, WakeEndsAWaitFromAnotherThread) {
    VKNamedEvent e(u"ev");
    VKNamedEventWaiter waiter;
    ASSERT_GE(waiter.add(e), 0);
    std::vector<std::size_t> fired;
    std::thread t([&] { waiter.wake(); });
    // -1 waits without a limit. The thread may call wake() before or after this wait begins, and
    // both orders must end it.
    EXPECT_EQ(waiter.wait(-1, fired), Result::Woken);
    t.join();
    // Stays woken: a stopping waiter does not block again.
    EXPECT_EQ(waiter.wait(-1, fired), Result::Woken);
    EXPECT_TRUE(waiter.isWoken());
}

TEST_F(NamedEventTest, ExternalStopHandleEndsTheWait) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    VKNamedEvent e(u"ev");
    VKNamedEventWaiter waiter;
    ASSERT_GE(waiter.add(e), 0);
    waiter.setStopHandle(pipeFds[0]);
    std::vector<std::size_t> fired;
    // The pipe is still empty, so having a stop handle does not end a wait by itself.
    EXPECT_EQ(waiter.wait(kShortWaitMs, fired), Result::Timeout);
    ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
    // The byte makes the read end readable. No event was set, so the result is Woken and not
    // Signalled.
    EXPECT_EQ(waiter.wait(-1, fired), Result::Woken);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST_F(NamedEventTest, AnotherProcessSetsTheEvent) {
    // The event has to be open before the shell runs: without the FIFO the redirection would
    // create a plain file, and without a reader it would block.
    VKNamedEvent e(u"VKUS_event_showRequest");
    ASSERT_TRUE(e.isValid());
    VKNamedEventWaiter waiter;
    ASSERT_GE(waiter.add(e), 0);
    // A plain shell write into the FIFO is a setting, as any other process may do.
    const std::string cmd = "printf x > '" + eventDir() + "/VKUS_event_showRequest'";
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>(cmd.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    // The child has ended before the wait starts, so its byte is already in the FIFO.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::size_t> fired;
    EXPECT_EQ(waiter.wait(kLongWaitMs, fired), Result::Signalled);
}

TEST_F(NamedEventTest, ForeignObjectsUnderTheNameAreRefused) {
    // Opened only because a valid event creates the folder that the objects below are put into.
    VKNamedEvent makeFolder(u"x");
    ASSERT_TRUE(makeFolder.isValid());
    const std::string file = eventDir() + "/plainfile";
    std::ofstream(file) << "data";
    const std::string target = dir.path() + "/elsewhere";
    // The link leads to a real FIFO with the usual rights, so it can be refused only for being a
    // link.
    ASSERT_EQ(mkfifo(target.c_str(), 0666), 0);
    ASSERT_EQ(symlink(target.c_str(), (eventDir() + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((eventDir() + "/dir").c_str(), 0700), 0);
    for (const char16_t* name : {u"plainfile", u"link", u"dir"}) {
        VKNamedEvent e{VKString(name)};
        EXPECT_FALSE(e.isValid()) << vks::toUtf8(VKString(name));
        EXPECT_FALSE(e.set());
    }
}

TEST_F(NamedEventTest, NamesThatLeaveTheFolderAreRefused) {
    // The prefix is removed before the check, so "Global\" counts as an empty name and "Global\.."
    // as "..".
    for (const char16_t* name :
         {u"", u"Global\\", u".", u"..", u"../up", u"a/b", u"Global\\..", u"/abs"}) {
        VKNamedEvent e{VKString(name)};
        EXPECT_FALSE(e.isValid()) << vks::toUtf8(VKString(name));
    }
    struct stat st {};
    // "../up" seen from the event folder would be this path; nothing may have been created there.
    EXPECT_NE(lstat((dir.path() + "/up").c_str(), &st), 0);
}

TEST_F(NamedEventTest, FolderThatIsNoDirectoryMakesEventsInvalid) {
    std::ofstream(eventDir()) << "not a folder";
    VKNamedEvent e(u"ev");
    EXPECT_FALSE(e.isValid());
    EXPECT_NE(e.lastError(), 0);
    VKNamedEventWaiter waiter;
    // An invalid event gets no index.
    EXPECT_EQ(waiter.add(e), -1);
}

class ServiceMessageSenderTest : public NamedEventTest {
protected:
    void SetUp() override {
        // The base version checks the temporary directory and has to be called by hand, since this
        // function overrides it.
        NamedEventTest::SetUp();
        ServiceMessageSender::allowCreation();
    }
    void TearDown() override { ServiceMessageSender::destroyInstance(); }
};

TEST_F(ServiceMessageSenderTest, EachOperationSetsTheEventOfItsName) {
    struct Case {
        // A pointer to a member function, so one loop can call every send operation of the table.
        bool (ServiceMessageSender::*send)();
        const char16_t* event;
    };
    const Case cases[] = {
        {&ServiceMessageSender::sendNewSoftwareListAvailable,
         vks::constants::kEventNewSoftwareListAvailable},
        {&ServiceMessageSender::sendUpdateDownloadState, vks::constants::kEventUpdateDownloadState},
        {&ServiceMessageSender::sendNewNotification, vks::constants::kEventNewNotification},
        {&ServiceMessageSender::sendDeveloperModeChanged,
         vks::constants::kEventDeveloperModeChanged},
        {&ServiceMessageSender::sendHeartbeat, vks::constants::kEventHeartbeat},
        {&ServiceMessageSender::sendShowEula, vks::constants::kEventShowEula},
        {&ServiceMessageSender::sendServiceInit, vks::constants::kEventServiceInit},
    };
    // The GUI's side: all twelve events, opened before the service (the same objects).
    std::vector<std::unique_ptr<VKNamedEvent>> gui;
    // Declared after the events, so it is destroyed before them.
    VKNamedEventWaiter waiter;
    for (const char16_t* name : vks::constants::kEventNames) {
        // Listening to every known event makes a send that sets a wrong or an additional one show
        // up. The pointers keep each event at its address while the vector grows.
        gui.push_back(std::make_unique<VKNamedEvent>(VKString(u"Global\\") + name));
        ASSERT_GE(waiter.add(*gui.back()), 0);
    }
    ServiceMessageSender* sender = ServiceMessageSender::getInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(vks::toUtf8(VKString(c.event)));
        EXPECT_TRUE((sender->*c.send)());
        std::vector<std::size_t> fired;
        ASSERT_EQ(waiter.wait(kLongWaitMs, fired), VKNamedEventWaiter::Result::Signalled);
        // Each setting is consumed before the next send, so exactly one index may be reported per
        // operation.
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(waiter.event(fired[0]).name(), VKString(c.event));
    }
}

TEST_F(ServiceMessageSenderTest, UnknownNameFails) {
    EXPECT_FALSE(ServiceMessageSender::getInstance()->sendMessage_intern(u"VKUS_event_nope"));
}

TEST_F(ServiceMessageSenderTest, UnusableEventFolderMakesEverySendFail) {
    // The file must be in place before the first getInstance(), or the sender could create the
    // folder itself.
    std::ofstream(eventDir()) << "not a folder";
    ServiceMessageSender* sender = ServiceMessageSender::getInstance();
    EXPECT_FALSE(sender->sendHeartbeat());
    EXPECT_FALSE(sender->sendServiceInit());
}

TEST_F(ServiceMessageSenderTest, DestroyClosesAndAFreshInstanceWorksAgain) {
    // Opened before the sender and kept open throughout, so the FIFO has a holder while the sender
    // is destroyed and built again.
    VKNamedEvent gui(u"VKUS_event_Heartbeat");
    VKNamedEventWaiter waiter;
    ASSERT_GE(waiter.add(gui), 0);
    ServiceMessageSender::getInstance()->sendHeartbeat();
    ServiceMessageSender::destroyInstance();
    std::vector<std::size_t> fired;
    // The GUI still holds the FIFO open, so the setting survived the service's close.
    EXPECT_EQ(waiter.wait(kLongWaitMs, fired), VKNamedEventWaiter::Result::Signalled);
    // A late caller does not bring the events back; only a new run does.
    EXPECT_EQ(ServiceMessageSender::getInstance(), nullptr);
    ServiceMessageSender::allowCreation();
    EXPECT_TRUE(ServiceMessageSender::getInstance()->sendHeartbeat());
    EXPECT_EQ(waiter.wait(kLongWaitMs, fired), VKNamedEventWaiter::Result::Signalled);
}
