// Who may make changing calls: with AdminGroup set, a caller whose uid is not root's or a
// member's is refused and answered as a failed call; reading stays open.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "catalogue_fixture.h"
#include "service/xmlrpc/internal/changepolicy.h"
#include "tests/support/logcapture.h"

using namespace vks::testing_support;
namespace c = vks::constants;
using vks::xmlrpc::ChangePolicy;

namespace {

// The refusal cases need a caller that is not root yet has a user record, so that the group check
// decides and not a failed user lookup. The first test asserts that this record exists.
constexpr uint32_t kNobody = 65534;

// ASSERT macros need a function returning void. A failure here leaves only this helper, and the
// calling test goes on after it.
void setAdminGroup(const char16_t* group) {
    VKRegistry key;
    key.setAccessMask(KEY_ALL_ACCESS);
    ASSERT_TRUE(key.create(c::kMainKey));
    ASSERT_TRUE(key.writeString(c::kValueAdminGroup, group));
}

// The name of the primary group of uid 65534 in the user database ("nogroup" on Debian).
std::string nobodysPrimaryGroup() {
    // Both lookups return pointers into storage owned by the C library, which later calls may
    // overwrite, so the name leaves here as a std::string copy. A missing user or group gives an
    // empty string, which the caller turns into a test failure.
    const passwd* pw = getpwuid(kNobody);
    if (pw == nullptr) return {};
    const group* gr = getgrgid(pw->pw_gid);
    return gr != nullptr ? gr->gr_name : std::string();
}

// The version "1.0" is the one that the queued job and the StartDownload call below ask for.
Software product(const char16_t* name) {
    Software s;
    s.OsteroName = name;
    s.DisplayName = name;
    s.appendVersion(SoftwareVersion(VKVersion("1.0")));
    return s;
}

}  // namespace

TEST(ChangePolicyTest, RootAndMembersMayOthersAreRefusedWithTheirUid) {
    const std::string nogroup = nobodysPrimaryGroup();
    ASSERT_FALSE(nogroup.empty()) << "uid 65534 has no user record";
    struct Case {
        const char* what;
        std::string group;
        std::optional<uint32_t> uid;
        bool allowed;
        std::string line;  // the refusal's log line
    };
    // Root passes although its group does not exist, so membership must not be looked up before
    // root is let through. The row for uid 3999999 holds only on a machine without such a user.
    // The reason text is handed over in every row, but only the expected line of the caller
    // without a uid repeats it.
    const Case cases[] = {
        {"root, in no group", "vks-no-such-group", 0u, true, ""},
        {"primary group", nogroup, kNobody, true, ""},
        {"not a member", "root", kNobody, false,
         "XmlRpc_StartDownload refused for uid 65534: not in group root"},
        {"unknown group", "vks-no-such-group", kNobody, false,
         "XmlRpc_StartDownload refused for uid 65534: no group vks-no-such-group"},
        {"no user record", "root", 3999999u, false,
         "XmlRpc_StartDownload refused for uid 3999999: no user with this uid"},
        {"unreadable setting", "", kNobody, false,
         "XmlRpc_StartDownload refused for uid 65534: AdminGroup is not a text"},
        {"uid not learned", "root", std::nullopt, false,
         "XmlRpc_StartDownload refused for an unknown uid: the peer closed its socket"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Log and policy are new for each row. Three rows refuse uid 65534 for the same method, so
        // with a shared policy the limit of one line per uid and method a minute could swallow the
        // later ones.
        LogCapture log;
        ChangePolicy policy;
        EXPECT_EQ(
            policy.decide(c::kMethodStartDownload, k.group, k.uid, "the peer closed its socket"),
            k.allowed);
        if (k.allowed)
            EXPECT_EQ(log.count(lineContaining("refused")), 0u);
        else
            EXPECT_TRUE(log.contains(k.line));
    }
}

TEST(ChangePolicyTest, RefusalIsLoggedOncePerUidAndMethodPerMinute) {
    // The policy reads this variable through the lambda's reference, so the test moves time by
    // adding to it and never sleeps. It must be declared before the policy so that it outlives it.
    auto now = std::chrono::steady_clock::now();
    ChangePolicy policy([&now] { return now; });
    LogCapture log;
    // Counts over the whole capture, so the figures below are running totals and not lines per
    // step.
    const auto refusals = [&log] { return log.count(lineContaining("refused for uid")); };
    // The limit applies to the log alone: all 50 calls must be refused, though only the first
    // leaves a line.
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(policy.decide(c::kMethodRequestRefresh, "root", kNobody, ""));
    EXPECT_EQ(refusals(), 1u);
    // Another method, another uid: each is told once.
    EXPECT_FALSE(policy.decide(c::kMethodStopDownload, "root", kNobody, ""));
    EXPECT_FALSE(policy.decide(c::kMethodRequestRefresh, "root", 3999999u, ""));
    EXPECT_EQ(refusals(), 3u);
    // 59 seconds after the first line the same uid and method stay silent.
    now += std::chrono::seconds(59);
    EXPECT_FALSE(policy.decide(c::kMethodRequestRefresh, "root", kNobody, ""));
    EXPECT_EQ(refusals(), 3u);
    // Now 61 seconds after the first line, but only 2 after the last refusal. The new line shows
    // that a silent refusal does not restart the minute.
    now += std::chrono::seconds(2);
    EXPECT_FALSE(policy.decide(c::kMethodRequestRefresh, "root", kNobody, ""));
    EXPECT_EQ(refusals(), 4u);
}

TEST_F(CatalogueTest, EveryMethodOfTheCatalogueIsClassified) {
    std::set<std::string> changing;
    for (const auto& method : vks::xmlrpc_methods::createAll(m_control)) {
        // Comparing the names makes sure that the rule returned belongs to this very method.
        const vks::xmlrpc_methods::MethodRule rule = vks::xmlrpc_methods::ruleOf(method->name());
        EXPECT_EQ(std::string(rule.name), method->name());
        if (rule.access == vks::xmlrpc_methods::MethodAccess::Change)
            changing.insert(method->name());
    }
    // The sets must match exactly: a new changing method has to be added here, and one
    // reclassified as reading fails the test too.
    const std::set<std::string> expected = {
        c::kMethodStartSelfUpdate, c::kMethodStopDownload,     c::kMethodStartDownload,
        c::kMethodSetProxy,        c::kMethodSetDeveloperMode, c::kMethodSetSoftwareAutoUpate,
        c::kMethodRequestRefresh,  c::kMethodSetEulaAccepted,  c::kMethodSetGUILanguageIso};
    EXPECT_EQ(changing, expected);
}

// A call handed to the server without a connection has no uid the kernel could give: with the
// policy on, every change is refused (fail closed) and answers as its failed call does.
TEST_F(CatalogueTest, WithAdminGroupAChangeFromAnUnknownCallerIsRefusedAsAFailedCall) {
    setAdminGroup(u"root");
    DataProvider* p = DataProvider::getInstance();
    p->setSoftware(product(u"prod"));
    p->setEulaRequest(u"text", u"title");
    p->setGuiLanguage(u"en");
    // A real job gives StopDownload something to stop, so its state can show whether a refused
    // call got through.
    const int32_t job = UpdateManager::getInstance()->addToDownloadQueue(
        p->getDownloadBaseFolder(), u"prod", VKVersion("1.0"), c::TRIGGER_USER, false);
    ASSERT_GE(job, 0);
    const int32_t jobState = UpdateManager::getInstance()->findJob(job)->State.load();
    // The call below sends the opposite of both values, so a change that slipped through would
    // show whatever the defaults are.
    const bool developerMode = p->isDeveloperMode();
    const bool checkInternal = p->isCheckInternal();
    LogCapture log;

    struct Case {
        const char* method;
        Members args;
        // Failed answers differ in form by method: an empty string, false, an ID of -1, or a
        // success member that is false.
        std::function<bool(const xmlrpc_c::value&)> refusedAnswer;
    };
    const Case cases[] = {
        {c::kMethodStartSelfUpdate, {}, isEmptyString},
        {c::kMethodStopDownload,
         {{"ID", xmlrpc_c::value_int(job)}},
         [](const xmlrpc_c::value& v) { return !boolOf(v); }},
        {c::kMethodStartDownload,
         {{"Name", xmlrpc_c::value_string("prod")}, {"Version", xmlrpc_c::value_string("1.0")}},
         [](const xmlrpc_c::value& v) {
             const Members m = structOf(v);
             return m.size() == 1 && intOf(m.at("ID")) == -1;
         }},
        {c::kMethodSetProxy,
         {{"Adress", xmlrpc_c::value_string("proxy.local")},
          {"Port", xmlrpc_c::value_int(3128)},
          {"Active", xmlrpc_c::value_boolean(true)}},
         boolOf},
        {c::kMethodSetDeveloperMode,
         {{"DeveloperMode", xmlrpc_c::value_boolean(!developerMode)},
          {"CheckInternal", xmlrpc_c::value_boolean(!checkInternal)}},
         [](const xmlrpc_c::value& v) {
             const Members m = structOf(v);
             return m.size() == 1 && !boolOf(m.at("success"));
         }},
        {c::kMethodSetSoftwareAutoUpate,
         {{"Name", xmlrpc_c::value_string("prod")}, {"State", xmlrpc_c::value_boolean(false)}},
         isEmptyString},
        {c::kMethodRequestRefresh,
         {},
         [](const xmlrpc_c::value& v) {
             // The size is tested first, so an empty answer fails the row instead of reading past
             // the array.
             const std::vector<xmlrpc_c::value> a = arrayOf(v);
             return a.size() == 1 && !boolOf(structOf(a[0]).at("success"));
         }},
        {c::kMethodSetEulaAccepted, {{"accepted", xmlrpc_c::value_boolean(true)}}, isEmptyString},
        {c::kMethodSetGUILanguageIso, {{"iso", xmlrpc_c::value_string("de")}}, isEmptyString},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method);
        EXPECT_TRUE(k.refusedAnswer(call(k.method, k.args)));
        EXPECT_TRUE(log.contains(std::string(k.method) +
                                 " refused for an unknown uid: not a network call"));
    }
    // Nothing changed.
    EXPECT_EQ(UpdateManager::getInstance()->findJob(job)->State.load(), jobState);
    // StartDownload would have queued a second job; this relies on the next job taking the
    // following id.
    EXPECT_FALSE(UpdateManager::getInstance()->findJob(job + 1));
    // SetProxy answers true even when refused, so its answer cannot show whether the proxy was
    // set; the log has to.
    EXPECT_EQ(log.count(lineContaining("Proxy set to")), 0u);
    EXPECT_EQ(p->isDeveloperMode(), developerMode);
    EXPECT_EQ(p->isCheckInternal(), checkInternal);
    EXPECT_FALSE(p->isRefreshRequested());
    EXPECT_FALSE(p->getEulaRequest().answered);
    EXPECT_EQ(p->getGuiLanguage(), VKString(u"en"));
    SoftwareSnapshot snap;
    p->getSoftwareSnapshot(snap);
    // The refused call asked for false, so the product must still have the value it was stored
    // with.
    EXPECT_TRUE(snap.at(u"prod").AutoUpdateEnabled);

    // Reading stays open.
    EXPECT_EQ(arrayOf(call(c::kMethodGetSoftwareList)).size(), 1u);
    EXPECT_EQ(arrayOf(call(c::kMethodGetDownloadStates)).size(), 1u);
    EXPECT_EQ(intOf(structOf(call(c::kMethodGetDownloadState, {{{"ID", xmlrpc_c::value_int(job)}}}))
                        .at("ID")),
              job);
    EXPECT_EQ(arrayOf(call(c::kMethodGetDeveloperMode)).size(), 1u);
    EXPECT_EQ(stringOf(structOf(call(c::kMethodGetEulaShowRequest)).at("Title")), "title");
    // Not named as a Get method, yet open as well: it is missing from the set of changing methods
    // above.
    EXPECT_TRUE(boolOf(call(c::kMethodGuiOpened)));
    // Refusal lines begin with the method's name, so one for a Get call would be counted here.
    EXPECT_EQ(log.count(lineContaining("XmlRpc_Get")), 0u);
}

TEST_F(CatalogueTest, WithoutAdminGroupEveryCallerMayChange) {
    // A setting made up only of spaces counts as no group, so the policy stays off.
    for (const char16_t* setting : {u"", u"  "}) {
        setAdminGroup(setting);
        // Clears the request left by an earlier round, so each call starts with none pending.
        DataProvider::getInstance()->setRefreshRequested(false);
        const std::vector<xmlrpc_c::value> a = arrayOf(call(c::kMethodRequestRefresh));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_TRUE(boolOf(structOf(a[0]).at("success")));
    }
    // Third case: the value does not exist at all. The loop above created the key, so opening it
    // must succeed before the tree can be deleted.
    VKRegistry key;
    key.setAccessMask(KEY_ALL_ACCESS);
    ASSERT_TRUE(key.open(c::kMainKey));
    ASSERT_TRUE(key.deleteTree());
    DataProvider::getInstance()->setRefreshRequested(false);
    const std::vector<xmlrpc_c::value> a = arrayOf(call(c::kMethodRequestRefresh));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(boolOf(structOf(a[0]).at("success")));
}
