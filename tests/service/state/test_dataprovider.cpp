/*
 * Checks the state that DataProvider holds for the service: flags, products, notifications, the
 * EULA question, proxy data and the download folder. The fixture points the event folder and
 * TMPDIR into a temporary directory and builds the singleton anew for each test, so no test sees
 * the values of another. Values go in through setters and come back as copies, and a pushed
 * notification also sets a named event that a waiter can see. Two tests read and write from two
 * threads at once. The folder tests change the environment or place objects on disk and then
 * recreate the instance, so that a result from an earlier case cannot answer for the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/vkconstants.h"
#include "base/vknamedevent.h"
#include "service/state/dataprovider.h"
#include "service/state/servicemessagesender.h"
#include "tests/support/fixtures.h"

using vks::testing_support::ScopedEnv;
using vks::testing_support::TempDir;

namespace {

class DataProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty path, tmp() would be the real "/tmp" and the event folder would be
        // "/events". A fatal failure in SetUp keeps the test body from running there.
        ASSERT_FALSE(dir.path().empty());
        mkdir(tmp().c_str(), 0700);
        // Destroying first drops whatever an earlier test left behind; allowCreation() then lets
        // getInstance() build a new provider. The sender is enabled as well, because a pushed
        // notification is expected to set a named event.
        DataProvider::destroyInstance();
        DataProvider::allowCreation();
        ServiceMessageSender::allowCreation();
    }
    void TearDown() override {
        // The provider goes first, while the sender still exists.
        DataProvider::destroyInstance();
        ServiceMessageSender::destroyInstance();
    }
    // Builds the same path that TMPDIR gets below, so a test can state the expected folder without
    // asking the provider for it.
    std::string tmp() const { return dir.path() + "/tmp"; }

    static Software product(const char16_t* name, const char16_t* display = u"") {
        Software s;
        s.OsteroName = name;
        s.DisplayName = display;
        return s;
    }

    static Notification note(const char16_t* title, bool debug = false) {
        Notification n;
        n.Title = title;
        n.debugMessage = debug;
        return n;
    }

    // Must stay the first member: the initialisers below read dir.path(). Members are destroyed in
    // reverse, so the environment settings end before the directory object does.
    TempDir dir;
    ScopedEnv events{"VKS_EVENT_DIR", dir.path() + "/events"};
    ScopedEnv tmpdir{"TMPDIR", dir.path() + "/tmp"};
    // Set only where a test says so: the service started by hand has none.
    ScopedEnv state{"STATE_DIRECTORY", std::nullopt};
};

}  // namespace

TEST_F(DataProviderTest, DefaultsOfANewProvider) {
    DataProvider* p = DataProvider::getInstance();
    EXPECT_EQ(p, DataProvider::getInstance());
    EXPECT_FALSE(p->isGuiOpen());
    EXPECT_FALSE(p->isDeveloperMode());
    // The only one of the four flags that starts as true.
    EXPECT_TRUE(p->isCheckInternal());
    EXPECT_FALSE(p->isRefreshRequested());
    SoftwareSnapshot snap;
    p->getSoftwareSnapshot(snap);
    EXPECT_TRUE(snap.empty());
    Notification out;
    EXPECT_FALSE(p->popNotification(out));
    EulaRequest eula = p->getEulaRequest();
    EXPECT_TRUE(eula.eulaText.isEmpty());
    EXPECT_FALSE(eula.answered);
}

// The four flags are independent: every combination reads back as set, each flag coming from
// the opposite value, so a setter that does nothing, writes another flag or inverts shows.
TEST_F(DataProviderTest, EveryCombinationOfFlagsReadsBackAsSet) {
    DataProvider* p = DataProvider::getInstance();
    // Bit 0 is the GUI flag, bit 1 developer mode, bit 2 internal checks and bit 3 the refresh
    // request. So bits = 5 (binary 0101) turns on the GUI flag and internal checks and turns the
    // other two off.
    auto setAll = [p](unsigned bits) {
        p->setGuiOpen(bits & 1u);
        p->setDeveloperMode(bits & 2u);
        p->setCheckInternal(bits & 4u);
        p->setRefreshRequested(bits & 8u);
    };
    for (unsigned bits = 0; bits < 16; ++bits) {
        // Flips all four bits: for bits = 5 this writes 10 first, so each setter in the next call
        // has to change its flag.
        setAll(bits ^ 15u);
        setAll(bits);
        EXPECT_EQ(p->isGuiOpen(), (bits & 1u) != 0) << bits;
        EXPECT_EQ(p->isDeveloperMode(), (bits & 2u) != 0) << bits;
        EXPECT_EQ(p->isCheckInternal(), (bits & 4u) != 0) << bits;
        EXPECT_EQ(p->isRefreshRequested(), (bits & 8u) != 0) << bits;
    }
}

// The control thread and the worker change the flags at the same time; each keeps what its
// own writer last set (and ThreadSanitizer sees any flag left unguarded).
TEST_F(DataProviderTest, FlagsWrittenFromTwoThreadsStayApart) {
    DataProvider* p = DataProvider::getInstance();
    constexpr int kRounds = 2000;
    // Plain integers are enough for the counters: each is written by one thread only, and
    // wrongMode is read after join().
    int wrongGui = 0;
    int wrongMode = 0;
    std::thread worker([p, &wrongMode] {
        for (int i = 0; i < kRounds; ++i) {
            p->setDeveloperMode(i % 2 == 0);
            p->setRefreshRequested(i % 3 == 0);
            // Only this thread writes developer mode, so reading back another value means that the
            // other thread's writes reached it.
            if (p->isDeveloperMode() != (i % 2 == 0)) ++wrongMode;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        p->setGuiOpen(i % 2 != 0);
        p->setCheckInternal(i % 5 == 0);
        if (p->isGuiOpen() != (i % 2 != 0) || p->isCheckInternal() != (i % 5 == 0)) ++wrongGui;
    }
    worker.join();
    EXPECT_EQ(wrongGui, 0);
    EXPECT_EQ(wrongMode, 0);
    // The last round is i = 1999. Both 1999 % 2 and 1999 % 3 are 1, so both flags must end as
    // false.
    EXPECT_EQ(p->isDeveloperMode(), (kRounds - 1) % 2 == 0);
    EXPECT_EQ(p->isRefreshRequested(), (kRounds - 1) % 3 == 0);
}

TEST_F(DataProviderTest, SameNameReplacesAndSnapshotHoldsOnlyTheProvidersEntries) {
    DataProvider* p = DataProvider::getInstance();
    p->setSoftware(product(u"prod", u"first"));
    p->setSoftware(product(u"prod", u"second"));
    p->setSoftware(product(u"other"));
    SoftwareSnapshot snap;
    // Seeded so that a snapshot call which merges into the map, instead of replacing its content,
    // leaves this entry behind and fails.
    snap[u"stale"] = product(u"stale");
    p->getSoftwareSnapshot(snap);
    // Three calls but two names: the second "prod" took the place of the first.
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap.at(u"prod").DisplayName, VKString(u"second"));
    EXPECT_EQ(snap.count(u"stale"), 0u);
    p->clearSoftwareList();
    p->getSoftwareSnapshot(snap);
    EXPECT_TRUE(snap.empty());
}

TEST_F(DataProviderTest, NotificationsComeOutInPushOrderThenFalse) {
    DataProvider* p = DataProvider::getInstance();
    for (const char16_t* t : {u"one", u"two", u"three"}) p->pushNotification(note(t));
    Notification out;
    for (const char16_t* t : {u"one", u"two", u"three"}) {
        ASSERT_TRUE(p->popNotification(out));
        EXPECT_EQ(out.Title, VKString(t));
    }
    // A marker value: a pop from the empty queue must return false and leave the caller's object
    // as it was.
    out.Title = u"untouched";
    EXPECT_FALSE(p->popNotification(out));
    EXPECT_EQ(out.Title, VKString(u"untouched"));
}

TEST_F(DataProviderTest, PushSignalsNewNotification) {
    vks::VKNamedEvent gui(vks::constants::kEventNewNotification);
    vks::VKNamedEventWaiter waiter;
    ASSERT_EQ(waiter.add(gui), 0);
    std::vector<std::size_t> fired;
    // A timeout of 0 only polls. It shows that nothing is pending yet, so the signal seen below
    // comes from the push.
    EXPECT_EQ(waiter.wait(0, fired), vks::VKNamedEventWaiter::Result::Timeout);
    DataProvider::getInstance()->pushNotification(note(u"x"));
    // The ten seconds only limit a failing run; the wait returns as soon as the event is set.
    EXPECT_EQ(waiter.wait(10000, fired), vks::VKNamedEventWaiter::Result::Signalled);
}

TEST_F(DataProviderTest, EulaQuestionAndAnswer) {
    DataProvider* p = DataProvider::getInstance();
    // Set before the question is asked, and still expected in the request after the question and
    // the answer.
    p->setGuiLanguage(u"en");
    p->setEulaRequest(u"text", u"Product");
    EulaRequest r = p->getEulaRequest();
    EXPECT_EQ(r.eulaText, VKString(u"text"));
    EXPECT_EQ(r.eulaTitle, VKString(u"Product"));
    EXPECT_FALSE(r.answered);
    p->setEulaAnswer(true);
    r = p->getEulaRequest();
    EXPECT_TRUE(r.answered);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.guiLanguage, VKString(u"en"));
    // A new question clears the previous answer.
    p->setEulaRequest(u"text2", u"Other");
    EXPECT_FALSE(p->getEulaRequest().answered);
    // The callback gets the request itself and its result is handed back. The first question was
    // accepted, so false here shows that a new question resets the decision too, not only the
    // answered flag.
    EXPECT_FALSE(p->withEulaRequest([](EulaRequest& e) { return e.accepted; }));
}

TEST_F(DataProviderTest, ConnectionAndProxyCopiesKeepTheirType) {
    // A type known only to this test: the provider has to store and return it without knowing its
    // fields.
    struct Proxy {
        VKString address;
        int port = 0;
    };
    DataProvider* p = DataProvider::getInstance();
    Proxy out;
    // Nothing is stored yet, so the call reports false.
    EXPECT_FALSE(p->getProxy(out));
    p->setProxy(Proxy{u"proxy", 1080});
    ASSERT_TRUE(p->getProxy(out));
    EXPECT_EQ(out.address, VKString(u"proxy"));
    EXPECT_EQ(out.port, 1080);
    int wrongType = 0;
    // The stored value is a Proxy, so asking for an int must fail instead of converting. The
    // connection below has a slot of its own: it stays empty although a value of the requested
    // type sits in the proxy slot.
    EXPECT_FALSE(p->getProxy(wrongType));
    EXPECT_FALSE(p->getConnection(out));
}

TEST_F(DataProviderTest, ConcurrentReadersAndWritersSeeWholeProducts) {
    DataProvider* p = DataProvider::getInstance();
    std::thread writer([p] {
        for (int i = 0; i < 200; ++i) {
            p->clearSoftwareList();
            // k runs from 0 to 4 and gives b, a, b, a, b, so there are at most two keys and both
            // are overwritten while the other thread reads.
            for (int k = 0; k < 5; ++k) p->setSoftware(product(k % 2 ? u"a" : u"b", u"name"));
            p->pushNotification(note(u"n"));
        }
    });
    int seen = 0;
    for (int i = 0; i < 200; ++i) {
        SoftwareSnapshot snap;
        p->getSoftwareSnapshot(snap);
        // Clearing and refilling are separate calls, so a snapshot may hold no, one or two
        // products. Only the entries it does hold are checked: key, name and display name must
        // belong together.
        for (const auto& [key, sw] : snap) {
            EXPECT_EQ(key, sw.OsteroName);
            EXPECT_EQ(sw.DisplayName, VKString(u"name"));
        }
        Notification n;
        while (p->popNotification(n)) ++seen;
    }
    // The final drain has to follow join(), or the writer could still push after it. The pops from
    // both loops must add up to the 200 pushes, which shows that no notification was lost or
    // delivered twice.
    writer.join();
    Notification n;
    while (p->popNotification(n)) ++seen;
    EXPECT_EQ(seen, 200);
}

TEST_F(DataProviderTest, DownloadBaseFolderLiesBelowTmpdirAndIsPrivate) {
    DataProvider* p = DataProvider::getInstance();
    // The trailing slash is part of the expected result.
    const VKString expected = vks::fromUtf8(tmp() + "/VKUS/");
    EXPECT_EQ(p->downloadBaseFolderPath(), expected);
    EXPECT_EQ(p->getDownloadBaseFolder(), expected);
    struct stat st {};
    // lstat() does not follow links, so a symbolic link to a folder would fail the next check.
    ASSERT_EQ(lstat((tmp() + "/VKUS").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(DataProviderTest, TemporaryFolderFallsBackToTmp) {
    struct Case {
        const char* tmpdir;  // null: unset
        const char* expected;
    };
    // Unset, empty and relative values give "/tmp". An absolute value is kept without its trailing
    // slashes, however many: "/x//" becomes "/x".
    for (const Case& c : {Case{nullptr, "/tmp"}, Case{"", "/tmp"}, Case{"relative/dir", "/tmp"},
                          Case{"/var/tmp/", "/var/tmp"}, Case{"/x//", "/x"}}) {
        // Holds the setting for one round. For the null case it stays empty, and the value the
        // fixture gave TMPDIR is removed instead.
        std::optional<ScopedEnv> env;
        if (c.tmpdir != nullptr)
            env.emplace("TMPDIR", c.tmpdir);
        else
            unsetenv("TMPDIR");
        EXPECT_EQ(vks::toUtf8(DataProvider::temporaryFolder()), c.expected);
    }
}

TEST_F(DataProviderTest, DownloadBaseFolderLiesInTheStateFolderWhenTheUnitGivesOne) {
    // systemd's StateDirectory=: the folder survives a restart, the private /tmp does not.
    const std::string state = dir.path() + "/state";
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    };
    // Unset, empty and relative values fall back to the temporary folder. For an absolute value a
    // trailing slash is dropped and a colon ends the first entry, so state + ":/var/lib/vks" gives
    // state and the download folder state + "/VKUS/".
    const Case cases[] = {
        {std::nullopt, tmp()},
        {"", tmp()},
        {"relative/state", tmp()},
        {state, state},
        {state + "/", state},
        {state + ":/var/lib/vks", state},  // several entries: the first is the service's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedEnv env("STATE_DIRECTORY", c.value);
        EXPECT_EQ(vks::toUtf8(DataProvider::stateFolder()), c.expected);
        // A new instance has to work out its folder under the current setting; the old one could
        // still hold the folder of the previous case.
        DataProvider::destroyInstance();
        DataProvider::allowCreation();
        EXPECT_EQ(vks::toUtf8(DataProvider::getInstance()->getDownloadBaseFolder()),
                  c.expected + "/VKUS/");
    }
}

TEST_F(DataProviderTest, ForeignDownloadBaseFoldersAreRefused) {
    const std::string vkus = tmp() + "/VKUS";
    const std::string elsewhere = dir.path() + "/elsewhere";
    // Private to this user, so the link case below can be refused only for being a link, not for
    // what it points to.
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    struct Case {
        const char* what;
        // The callbacks capture the paths by reference and run while these locals are alive. A
        // failed ASSERT inside one leaves only the callback, not the test.
        std::function<void()> make;
        bool needsRoot;
    };
    const Case cases[] = {
        {"symbolic link to a folder",
         [&] { ASSERT_EQ(symlink(elsewhere.c_str(), vkus.c_str()), 0); }, false},
        {"plain file", [&] { std::ofstream(vkus) << "x"; }, false},
        // Others could put a job folder of their own into it.
        {"folder writable by all (sticky)",
         [&] {
             ASSERT_EQ(mkdir(vkus.c_str(), 0700), 0);
             // mkdir() masks its mode with the umask, which may remove the write bits this case
             // needs; chmod() sets them exactly.
             ASSERT_EQ(chmod(vkus.c_str(), 01777), 0);
         },
         false},
        {"folder writable by the group",
         [&] {
             ASSERT_EQ(mkdir(vkus.c_str(), 0700), 0);
             ASSERT_EQ(chmod(vkus.c_str(), 0770), 0);
         },
         false},
        {"folder of another user",
         [&] {
             ASSERT_EQ(mkdir(vkus.c_str(), 0777), 0);
             // Giving a folder to another user id needs root rights, hence the flag on this case.
             ASSERT_EQ(chown(vkus.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            std::cout << "skipped case without root rights: " << c.what << "\n";
            continue;
        }
        // The name must be free before make() runs, because mkdir() and symlink() fail on an
        // existing one. A link is removed itself; its target stays.
        std::filesystem::remove_all(vkus);
        c.make();
        DataProvider::destroyInstance();
        DataProvider::allowCreation();
        // A refusal shows as an empty path.
        EXPECT_TRUE(DataProvider::getInstance()->getDownloadBaseFolder().isEmpty());
    }
    // Once the foreign object is gone the folder is created and used again.
    std::filesystem::remove_all(vkus);
    // This is the same instance that has just refused the folder, so a refusal must not be
    // remembered.
    EXPECT_FALSE(DataProvider::getInstance()->getDownloadBaseFolder().isEmpty());
}

TEST_F(DataProviderTest, OwnVersionBlockIsReadAtCreation) {
    // Every program of the project carries the build's version record.
    const vks::VersionInfo& block = DataProvider::getInstance()->getServiceVersionBlock();
    EXPECT_EQ(std::string(block.productName.c_str()), "VKS Update Service");
    EXPECT_FALSE(block.productVersion.isEmpty());
}
