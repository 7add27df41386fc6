/*
 * Sends XML-RPC requests through the fixture's in-process server and checks both the decoded
 * answer and the state left in DataProvider, UpdateManager or the registry. Tests usually set up
 * the singletons directly, send a request with call(), and then unpack the answer with the typed
 * helpers, which fail on a wrong type. An empty string is the common answer for nothing to report,
 * for a failed operation and for some setters that succeeded, so such tests also look at the
 * stored state. Jobs keep the state a test gives them because no download thread runs.
 */
#include <gtest/gtest.h>

#include "base/vkconstants.h"
#include "base/vknamedevent.h"
#include "base/vkregistry.h"
#include "catalogue_fixture.h"
#include "service/pipeline/internalauth.h"
#include "service/settings/config.h"
#include "tests/support/logcapture.h"

using namespace vks::testing_support;
namespace c = vks::constants;

namespace {

// Without versions the product offers none, which is how tests get an entry lacking the "Versions"
// member.
Software product(const char16_t* name, const char16_t* display,
                 std::initializer_list<const char*> versions = {}) {
    Software s;
    s.OsteroName = name;
    s.DisplayName = display;
    for (const char* v : versions) s.appendVersion(SoftwareVersion(VKVersion(v)));
    return s;
}

// translateTitle is left at its default, which the delivery test expects to arrive as false; the
// other flags are set so that they differ from it.
Notification note(const char16_t* title, bool debug = false) {
    Notification n;
    n.Title = title;
    n.Message = u"INSTALL SUCCESSFULL";
    n.translateMessage = true;
    n.msgType = 2;
    n.showInTray = true;
    n.highImportance = true;
    n.debugMessage = debug;
    return n;
}

Members idArg(int id) { return Members{{"ID", xmlrpc_c::value_int(id)}}; }

}  // namespace

TEST_F(CatalogueTest, GuiOpenedAndGuiClosedAreTwoMethods) {
    EXPECT_TRUE(boolOf(call(c::kMethodGuiOpened)));
    EXPECT_TRUE(DataProvider::getInstance()->isGuiOpen());
    // The answer is the new open state and not a success flag, so false is the normal result of
    // closing.
    EXPECT_FALSE(boolOf(call(c::kMethodGuiClosed)));
    EXPECT_FALSE(DataProvider::getInstance()->isGuiOpen());
}

TEST_F(CatalogueTest, NotImplementedMethodsAnswerAnEmptyString) {
    // Methods without an implementation are still registered: they give a normal result and not a
    // fault, which call() would report.
    EXPECT_TRUE(isEmptyString(call(c::kMethodGetFinishedDownloads)));
    EXPECT_TRUE(isEmptyString(call(c::kMethodStartSelfUpdate)));
}

TEST_F(CatalogueTest, NotificationsAreDeliveredOnceWithoutDebugOnes) {
    DataProvider* p = DataProvider::getInstance();
    p->pushNotification(note(u"first"));
    // The debug entry sits between the two others, so the test shows that it is skipped without
    // ending the delivery or changing the order.
    p->pushNotification(note(u"debug", true));
    p->pushNotification(note(u"second"));
    const std::vector<xmlrpc_c::value> list = arrayOf(call(c::kMethodGetNotifications));
    ASSERT_EQ(list.size(), 2u);
    const Members first = structOf(list[0]);
    EXPECT_EQ(stringOf(first.at("Title")), "first");
    EXPECT_FALSE(boolOf(first.at("translateTitle")));
    EXPECT_EQ(stringOf(first.at("Message")), "INSTALL SUCCESSFULL");
    EXPECT_TRUE(boolOf(first.at("translateMessage")));
    EXPECT_EQ(intOf(first.at("msgType")), 2);
    EXPECT_TRUE(boolOf(first.at("showInTray")));
    EXPECT_TRUE(boolOf(first.at("highImportance")));
    EXPECT_FALSE(boolOf(first.at("debugMessage")));
    // Title, Message, their two translate flags, msgType, showInTray, highImportance and
    // debugMessage make eight; an added or lost member fails here.
    EXPECT_EQ(first.size(), 8u);
    EXPECT_EQ(stringOf(structOf(list[1]).at("Title")), "second");
    // The second call in a row has nothing left.
    EXPECT_TRUE(isEmptyString(call(c::kMethodGetNotifications)));
}

TEST_F(CatalogueTest, QueueOfOnlyDebugNotificationsAnswersEmptyAndIsEmptied) {
    DataProvider* p = DataProvider::getInstance();
    p->pushNotification(note(u"d1", true));
    p->pushNotification(note(u"d2", true));
    EXPECT_TRUE(isEmptyString(call(c::kMethodGetNotifications)));
    Notification out;
    // Asks the queue directly, since a further request would answer an empty string whether the
    // debug entries were removed or merely filtered out again.
    EXPECT_FALSE(p->popNotification(out));
}

TEST_F(CatalogueTest, NoDownloadsAnswersEmptyStrings) {
    EXPECT_TRUE(isEmptyString(call(c::kMethodGetDownloadStates)));
    // No job has been queued yet, so no ID can match.
    EXPECT_TRUE(isEmptyString(call(c::kMethodGetDownloadState, idArg(0))));
    // Also without the manager (before it exists or after it was released).
    UpdateManager::destroyInstance();
    EXPECT_TRUE(isEmptyString(call(c::kMethodGetDownloadStates)));
    // Stopping answers the boolean false without a manager, where the list query above gives an
    // empty string.
    EXPECT_FALSE(boolOf(call(c::kMethodStopDownload, idArg(0))));
}

TEST_F(CatalogueTest, DownloadStatesInAscendingIdOrderWithAllMembers) {
    UpdateManager* m = UpdateManager::getInstance();
    const VKString base = DataProvider::getInstance()->getDownloadBaseFolder();
    // The fixture's thread start hook reports success without running anything, so both jobs
    // remain queued and their fields can be set by hand.
    const int32_t a =
        m->addToDownloadQueue(base, u"alpha", VKVersion("1.2.3"), c::TRIGGER_USER, false);
    const int32_t b =
        m->addToDownloadQueue(base, u"beta", VKVersion("2.0"), c::TRIGGER_UNATTENDED, false);
    // The progress is set on the second job alone, so entries that were swapped or mixed up would
    // show in the checks below.
    m->findJob(b)->Pos = 100;
    m->findJob(b)->Size = 4000;
    const std::vector<xmlrpc_c::value> list = arrayOf(call(c::kMethodGetDownloadStates));
    ASSERT_EQ(list.size(), 2u);
    const Members first = structOf(list[0]);
    const Members second = structOf(list[1]);
    EXPECT_EQ(intOf(first.at("ID")), a);
    EXPECT_EQ(stringOf(first.at("Name")), "alpha");
    EXPECT_EQ(intOf(first.at("State")), c::STATE_QUEUED_DOWNLOAD);
    // The seven are ID, Name, State, Pos, Size, Speed and ErrorCode.
    EXPECT_EQ(first.size(), 7u);
    EXPECT_EQ(intOf(second.at("ID")), b);
    EXPECT_EQ(intOf(second.at("Pos")), 100);
    EXPECT_EQ(intOf(second.at("Size")), 4000);
    EXPECT_EQ(intOf(second.at("Speed")), 0);
    EXPECT_EQ(intOf(second.at("ErrorCode")), 0);
    // The query for one job answers the struct itself, not an array of one.
    const Members single = structOf(call(c::kMethodGetDownloadState, idArg(b)));
    EXPECT_EQ(stringOf(single.at("Name")), "beta");
    // An ID that was not handed out gives an empty string and no fault.
    EXPECT_TRUE(isEmptyString(call(c::kMethodGetDownloadState, idArg(b + 100))));
}

TEST_F(CatalogueTest, SoftwareListEncodesEveryProduct) {
    DataProvider* p = DataProvider::getInstance();
    Software withVersions = product(u"prodB", u"Product B", {"1.0.0.0", "2.5.1.7"});
    withVersions.availableVersions[1].setDev(true);
    withVersions.installedVersion = SoftwareVersion(VKVersion("1.0.0.0"));
    withVersions.installedVersion.setOfficial(false);
    withVersions.isInternal = true;
    withVersions.AutoUpdateEnabled = false;
    // prodB is stored before prodA but comes second in the answer: the list is ordered by name,
    // not by insertion.
    p->setSoftware(withVersions);
    p->setSoftware(product(u"prodA", u"Pr\u00f6dukt <A> & \"A\""));
    const std::vector<xmlrpc_c::value> list = arrayOf(call(c::kMethodGetSoftwareList));
    ASSERT_EQ(list.size(), 2u);
    const Members a = structOf(list[0]);
    EXPECT_EQ(stringOf(a.at("OsteroName")), "prodA");
    // The literal is split because the "d" after the escape would be read as another hex digit.
    EXPECT_EQ(stringOf(a.at("DisplayName")),
              "Pr\xc3\xb6"
              "dukt <A> & \"A\"");
    EXPECT_EQ(a.count("Versions"), 0u);  // no offered versions: no member
    const Members installedA = structOf(a.at("InstalledVersion"));
    // A product that is not installed still has an InstalledVersion, reading "0.0.0" and marked
    // official.
    EXPECT_EQ(stringOf(installedA.at("Version")), "0.0.0");
    EXPECT_TRUE(boolOf(installedA.at("isOfficial")));
    const Members b = structOf(list[1]);
    EXPECT_TRUE(boolOf(b.at("isInternal")));
    EXPECT_FALSE(boolOf(b.at("AutoUpdateEnabled")));
    const Members installedB = structOf(b.at("InstalledVersion"));
    EXPECT_EQ(stringOf(installedB.at("Version")), "1.0.0");
    EXPECT_FALSE(boolOf(installedB.at("isOfficial")));
    const std::vector<xmlrpc_c::value> versions = arrayOf(b.at("Versions"));
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(stringOf(structOf(versions[1]).at("Version")), "2.5.1");
    EXPECT_TRUE(boolOf(structOf(versions[1]).at("isDev")));
    EXPECT_FALSE(boolOf(structOf(versions[0]).at("isDev")));
    // An empty list is an empty string, not an empty array.
    p->clearSoftwareList();
    EXPECT_TRUE(isEmptyString(call(c::kMethodGetSoftwareList)));
}

TEST_F(CatalogueTest, StopDownloadFollowsTheStateRules) {
    UpdateManager* m = UpdateManager::getInstance();
    const VKString base = DataProvider::getInstance()->getDownloadBaseFolder();
    // The state set before the first stop, and the state expected after each of three stops in a
    // row.
    struct Case {
        int32_t before;
        int32_t afterFirst;
        int32_t afterSecond;
        int32_t afterThird;
    };
    const Case cases[] = {
        // A running download or installation is asked to wind down, a second stop ends it.
        {c::STATE_DOWNLOADING, c::STATE_CANCEL_REQUESTED, c::STATE_CANCELED, c::STATE_CANCELED},
        {c::STATE_STARTED, c::STATE_CANCEL_REQUESTED, c::STATE_CANCELED, c::STATE_CANCELED},
        {c::STATE_INSTALLING, c::STATE_CANCEL_REQUESTED, c::STATE_CANCELED, c::STATE_CANCELED},
        // Waiting or finished downloads end at once.
        {c::STATE_QUEUED_DOWNLOAD, c::STATE_CANCELED, c::STATE_CANCELED, c::STATE_CANCELED},
        {c::STATE_DOWNLOAD_FINISHED, c::STATE_CANCELED, c::STATE_CANCELED, c::STATE_CANCELED},
        {c::STATE_QUEUED_INSTALL, c::STATE_CANCELED, c::STATE_CANCELED, c::STATE_CANCELED},
        {c::STATE_CANCEL_REQUESTED, c::STATE_CANCELED, c::STATE_CANCELED, c::STATE_CANCELED},
        {c::STATE_CANCELED, c::STATE_CANCELED, c::STATE_CANCELED, c::STATE_CANCELED},
        {c::STATE_ERROR, c::STATE_CANCELED, c::STATE_CANCELED, c::STATE_CANCELED},
        // An installed product stays installed: there is nothing left to stop.
        {c::STATE_INSTALLED, c::STATE_INSTALLED, c::STATE_INSTALLED, c::STATE_INSTALLED},
    };
    // For a running download the three stops give CANCEL_REQUESTED, CANCELED and CANCELED, so the
    // third shows that the end state is stable. The request answers true each time, even for an
    // installed product whose state stays as it is: true means that the job was found, not that
    // something was stopped.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.before);
        const int32_t id =
            m->addToDownloadQueue(base, u"p", VKVersion("1.0"), c::TRIGGER_USER, false);
        // The state is written straight into the job, as no thread is there to bring it about.
        m->findJob(id)->State = k.before;
        EXPECT_TRUE(boolOf(call(c::kMethodStopDownload, idArg(id))));
        EXPECT_EQ(m->findJob(id)->State.load(), k.afterFirst);
        EXPECT_TRUE(boolOf(call(c::kMethodStopDownload, idArg(id))));
        EXPECT_EQ(m->findJob(id)->State.load(), k.afterSecond);
        EXPECT_TRUE(boolOf(call(c::kMethodStopDownload, idArg(id))));
        EXPECT_EQ(m->findJob(id)->State.load(), k.afterThird);
    }
    // An ID without a job is the case that answers false.
    EXPECT_FALSE(boolOf(call(c::kMethodStopDownload, idArg(123456))));
}

TEST_F(CatalogueTest, StartDownloadQueuesAUserJob) {
    // Has to exist before the requests, because the message checked at the end is logged while
    // they run.
    LogCapture log;
    DataProvider* p = DataProvider::getInstance();
    p->setSoftware(product(u"prod", u"Product", {"1.0", "2.0"}));
    const Members unknown = structOf(
        call(c::kMethodStartDownload, Members{{"Name", xmlrpc_c::value_string("nope")},
                                              {"Version", xmlrpc_c::value_string("1.0")}}));
    // An unknown product is answered with a normal struct whose ID is -1, so a client must check
    // the ID before it polls.
    EXPECT_EQ(intOf(unknown.at("ID")), -1);
    // Version 2.0.1 is not among the offered 1.0 and 2.0 and is accepted all the same: the product
    // name must be known, the version need not be listed.
    const Members known = structOf(
        call(c::kMethodStartDownload, Members{{"Name", xmlrpc_c::value_string("prod")},
                                              {"Version", xmlrpc_c::value_string("2.0.1")},
                                              {"checkInternal", xmlrpc_c::value_boolean(true)}}));
    const int id = intOf(known.at("ID"));
    ASSERT_GE(id, 0);
    VKSharedPtr<UpdateJob> job = UpdateManager::getInstance()->findLiveJob(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Name, VKString(u"prod"));
    EXPECT_TRUE(job->version() == VKVersion("2.0.1"));
    EXPECT_EQ(job->trigger(), c::TRIGGER_USER);
    EXPECT_TRUE(job->isInternal());
    EXPECT_EQ(job->State.load(), c::STATE_QUEUED_DOWNLOAD);
    // The folder is made from the product name alone, without the version.
    EXPECT_EQ(job->getDownloadFolder(), p->getDownloadBaseFolder() + u"prod/");
    // A second request for the product, in another version, would share the job's folder: it
    // is answered with the job that runs.
    const Members next = structOf(
        call(c::kMethodStartDownload, Members{{"Name", xmlrpc_c::value_string("prod")},
                                              {"Version", xmlrpc_c::value_string("1.0")}}));
    EXPECT_EQ(intOf(next.at("ID")), id);
    // The job has already been taken from the queue and is the current one, so the queue length is
    // 0 although the job's state still says queued.
    EXPECT_EQ(UpdateManager::getInstance()->currentDownloadId(), id);
    EXPECT_EQ(UpdateManager::getInstance()->downloadQueueLength(), 0u);
    // IDs are handed out in ascending order, so a second job would have been found under the next
    // one.
    EXPECT_FALSE(UpdateManager::getInstance()->findJob(id + 1));
    // The log writes versions with four parts, so the requested "1.0" appears as 1.0.0.0.
    EXPECT_TRUE(log.contains("addToDownloadQueue(): prod already has a job (id " +
                             std::to_string(id) + ", state 16): the request for version " +
                             "1.0.0.0 is answered with that job"));
}

TEST_F(CatalogueTest, StartDownloadWithoutUsableFolderFailsTheJob) {
    DataProvider* p = DataProvider::getInstance();
    p->setSoftware(product(u"prod", u"Product", {"1.0"}));
    // Someone else's object where the download folder belongs.
    const std::string vkus = dir() + "/tmp/VKUS";
    // create_symlink() throws if the path exists, so whatever is there has to go first.
    std::filesystem::remove_all(vkus);
    // The link leads to a folder that does exist, so the job must fail because of the link itself
    // and not because its target is missing.
    std::filesystem::create_symlink(dir(), vkus);
    const Members r = structOf(
        call(c::kMethodStartDownload, Members{{"Name", xmlrpc_c::value_string("prod")},
                                              {"Version", xmlrpc_c::value_string("1.0")}}));
    // The request still hands out an ID. The failure is recorded in the job, where a client finds
    // it by asking for the download state.
    VKSharedPtr<DownloadState> job = UpdateManager::getInstance()->findJob(intOf(r.at("ID")));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->State.load(), c::STATE_ERROR);
    EXPECT_EQ(job->ErrorCode.load(), c::DLERR_FILE);
    // The failed job does not stay behind in the queue, where it would hold up later ones.
    EXPECT_EQ(UpdateManager::getInstance()->downloadQueueLength(), 0u);
}

TEST_F(CatalogueTest, SetProxyStoresTheSettingAndAnswersTrue) {
    // "Adress" is the member name used on the wire; with another spelling the member would count
    // as missing.
    EXPECT_TRUE(
        boolOf(call(c::kMethodSetProxy, Members{{"Adress", xmlrpc_c::value_string("proxy.local")},
                                                {"Port", xmlrpc_c::value_int(3128)},
                                                {"Active", xmlrpc_c::value_boolean(true)}})));
    vks::ProxyInfo stored;
    ASSERT_TRUE(DataProvider::getInstance()->getProxy(stored));
    EXPECT_EQ(stored.address(), VKString(u"proxy.local"));
    EXPECT_EQ(stored.port(), 3128);
    EXPECT_TRUE(stored.isEnabled());
    EXPECT_EQ(stored.toString(), VKString(u"ProxyInfo: proxy.local:3128 (Active = True)"));
    // Missing members read as empty values; the answer is still true.
    EXPECT_TRUE(boolOf(call(c::kMethodSetProxy, Members{})));
    ASSERT_TRUE(DataProvider::getInstance()->getProxy(stored));
    EXPECT_TRUE(stored.address().isEmpty());
    EXPECT_FALSE(stored.isEnabled());
    // The registry's proxy setting is not touched: the service's connections read it there.
    VKRegistry reg;
    // The key does not exist in the test's private registry, so a failing open() shows that the
    // request did not create it.
    EXPECT_FALSE(reg.open(c::kProxyKey));
}

// Unlike the other setters, a proxy setting that cannot be read is still answered with true;
// the setting stored before stays.
TEST_F(CatalogueTest, SetProxyWithWrongMemberTypesAnswersTrueAndKeepsTheSetting) {
    // Fatal, because the cases below are all checked against this stored setting.
    ASSERT_TRUE(
        boolOf(call(c::kMethodSetProxy, Members{{"Adress", xmlrpc_c::value_string("kept.local")},
                                                {"Port", xmlrpc_c::value_int(8080)},
                                                {"Active", xmlrpc_c::value_boolean(true)}})));
    const xmlrpc_c::value str = xmlrpc_c::value_string("x");
    const xmlrpc_c::value num = xmlrpc_c::value_int(1);
    // Two cases pair a readable new address with an unreadable port or flag. The old setting must
    // survive whole, so no member may be stored before all have been read.
    const std::optional<Members> cases[] = {
        Members{{"Adress", num}},
        Members{{"Adress", xmlrpc_c::value_string("other.local")}, {"Port", str}},
        Members{{"Adress", xmlrpc_c::value_string("other.local")}, {"Active", num}},
        std::nullopt,  // no struct at all
    };
    for (const std::optional<Members>& args : cases) {
        SCOPED_TRACE(args ? args->size() : 0);
        LogCapture log;
        EXPECT_TRUE(boolOf(call(c::kMethodSetProxy, args)));
        // Each request logs exactly one error, and its answer gives no hint of it, so the log is
        // the one place where the failure shows.
        EXPECT_EQ(log.count([](const LogCapture::Line& l) {
            return l.level == vks::LOG_ERROR && l.message == "Failed to set Proxy";
        }),
                  1u);
        // The method deals with the failure itself; this message would mean that it had reached
        // the general handling for failed methods.
        EXPECT_FALSE(log.contains("SaveXmlRpcServerMethod: Failed execution of XmlRpc_SetProxy"));
        vks::ProxyInfo stored;
        ASSERT_TRUE(DataProvider::getInstance()->getProxy(stored));
        EXPECT_EQ(stored.toString(), VKString(u"ProxyInfo: kept.local:8080 (Active = True)"));
    }
}

TEST_F(CatalogueTest, DeveloperModeAnswerIsAnArrayOfOneStruct) {
    struct Case {
        bool checkInternal;
        bool authAvailable;
        bool expectInternal;
    };
    // IsInternal needs both the stored setting and an available provider: true with true gives
    // true, while either one missing gives false.
    for (const Case& k :
         {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        vks::ServiceControlHooks hooks;
        // The hook refers to this round's k, so each round installs a control of its own before
        // sending its request.
        hooks.authProviderAvailable = [&] { return k.authAvailable; };
        setControl(std::make_shared<ServiceControl>(hooks));
        DataProvider::getInstance()->setCheckInternal(k.checkInternal);
        DataProvider::getInstance()->setDeveloperMode(true);
        const std::vector<xmlrpc_c::value> list = arrayOf(call(c::kMethodGetDeveloperMode));
        ASSERT_EQ(list.size(), 1u);
        const Members m = structOf(list[0]);
        EXPECT_TRUE(boolOf(m.at("DeveloperMode")));
        EXPECT_EQ(boolOf(m.at("IsInternal")), k.expectInternal);
    }
    // The service's own loader with no provider library anywhere.
    const vks::AuthProviderLocation saved = vks::authProviderLocation();
    // The location belongs to the whole process and not to the control, so the old one is saved
    // above and put back at the end for later tests.
    vks::setAuthProviderLocation({VKStringA("libNoSuchProvider.so"), vks::fromUtf8(dir())});
    setControl(std::make_shared<ServiceControl>());
    DataProvider::getInstance()->setCheckInternal(true);
    const std::vector<xmlrpc_c::value> list = arrayOf(call(c::kMethodGetDeveloperMode));
    ASSERT_EQ(list.size(), 1u);
    // The setting is on, yet the answer is false because the loader finds no library under that
    // name.
    EXPECT_FALSE(boolOf(structOf(list[0]).at("IsInternal")));
    vks::setAuthProviderLocation(saved);
}

TEST_F(CatalogueTest, SetDeveloperModeSignalsAndRequestsRefreshOnlyOnChange) {
    vks::VKNamedEvent gui(c::kEventDeveloperModeChanged);
    vks::VKNamedEventWaiter waiter;
    // The waiter watches the event before the first request, so that a signal cannot be missed.
    // The 0 is the index of the first event added.
    ASSERT_EQ(waiter.add(gui), 0);
    std::vector<std::size_t> fired;
    DataProvider* p = DataProvider::getInstance();
    // The current values (false, true): nothing changes.
    Members r = structOf(call(c::kMethodSetDeveloperMode,
                              Members{{"DeveloperMode", xmlrpc_c::value_boolean(false)},
                                      {"CheckInternal", xmlrpc_c::value_boolean(true)}}));
    // "changed" and "success" are independent: setting the values already in place succeeds
    // without changing anything.
    EXPECT_FALSE(boolOf(r.at("changed")));
    EXPECT_TRUE(boolOf(r.at("success")));
    EXPECT_FALSE(p->isRefreshRequested());
    // That no signal comes can only be shown by waiting, so the time is kept short; the 10000 ms
    // further down are an upper limit that ends with the signal.
    EXPECT_EQ(waiter.wait(50, fired), vks::VKNamedEventWaiter::Result::Timeout);
    // "checkInternal" (lower case) is not this method's member: it reads as false.
    r = structOf(call(c::kMethodSetDeveloperMode,
                      Members{{"DeveloperMode", xmlrpc_c::value_boolean(true)},
                              {"checkInternal", xmlrpc_c::value_boolean(true)}}));
    EXPECT_TRUE(boolOf(r.at("changed")));
    EXPECT_TRUE(p->isDeveloperMode());
    // Went from true to false because the misspelt member was ignored, so a missing member
    // switches the setting off and does not leave it alone.
    EXPECT_FALSE(p->isCheckInternal());
    EXPECT_TRUE(p->isRefreshRequested());
    EXPECT_EQ(waiter.wait(10000, fired), vks::VKNamedEventWaiter::Result::Signalled);
}

TEST_F(CatalogueTest, SetSoftwareAutoUpdateSavesAndUpdatesTheList) {
    VKRegistry reg;
    reg.setAccessMask(KEY_ALL_ACCESS);
    ASSERT_TRUE(reg.create(VKString(c::kInstalledProgramsKey) + u"\\{id}"));
    // The record is found by this value and not by its key name, which is "{id}" here while the
    // request says "prod".
    ASSERT_TRUE(reg.writeString(c::kValueOsteroName, u"prod"));
    DataProvider* p = DataProvider::getInstance();
    p->setSoftware(product(u"prod", u"Product"));
    p->setSoftware(product(u"norecord", u"No record"));
    // The setter answers an empty string on success as well, so the result has to be checked in
    // the registry and in the list.
    EXPECT_TRUE(isEmptyString(
        call(c::kMethodSetSoftwareAutoUpate, Members{{"Name", xmlrpc_c::value_string("prod")},
                                                     {"State", xmlrpc_c::value_boolean(false)}})));
    // The default of 99 tells a value that was not written from a stored 0.
    EXPECT_EQ(reg.readDWORD(c::kValueAutoUpdateEnabled, 99), 0u);
    SoftwareSnapshot snap;
    p->getSoftwareSnapshot(snap);
    EXPECT_FALSE(snap.at(u"prod").AutoUpdateEnabled);
    // No record, or an unknown name: the flag stays.
    for (const char* name : {"norecord", "unknown"}) {
        EXPECT_TRUE(isEmptyString(call(c::kMethodSetSoftwareAutoUpate,
                                       Members{{"Name", xmlrpc_c::value_string(name)},
                                               {"State", xmlrpc_c::value_boolean(false)}})));
    }
    p->getSoftwareSnapshot(snap);
    EXPECT_TRUE(snap.at(u"norecord").AutoUpdateEnabled);
    // Setting a flag for an unknown name must not add an entry to the list.
    EXPECT_EQ(snap.count(u"unknown"), 0u);
}

TEST_F(CatalogueTest, RequestRefreshTwiceAnswersTrueThenFalse) {
    const std::vector<xmlrpc_c::value> first = arrayOf(call(c::kMethodRequestRefresh));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(boolOf(structOf(first[0]).at("success")));
    const std::vector<xmlrpc_c::value> second = arrayOf(call(c::kMethodRequestRefresh));
    ASSERT_EQ(second.size(), 1u);
    // False means that a refresh was already pending, not that the request was lost: the flag
    // checked below is still set.
    EXPECT_FALSE(boolOf(structOf(second[0]).at("success")));
    EXPECT_TRUE(DataProvider::getInstance()->isRefreshRequested());
}

TEST_F(CatalogueTest, EulaAnswerMissingOrUnreadableCountsAsDeclined) {
    // A missing optional stands for a call without a parameter, which differs from an empty
    // struct.
    struct Case {
        const char* what;
        std::optional<Members> args;
        bool accepted;
    };
    const Case cases[] = {
        {"accepted", Members{{"accepted", xmlrpc_c::value_boolean(true)}}, true},
        {"declined", Members{{"accepted", xmlrpc_c::value_boolean(false)}}, false},
        {"missing member", Members{}, false},
        {"wrong type", Members{{"accepted", xmlrpc_c::value_string("yes")}}, false},
        {"no parameters", std::nullopt, false},
    };
    DataProvider* p = DataProvider::getInstance();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The request is set anew in each round, so that the answer checked belongs to this case.
        p->setEulaRequest(u"text", u"title");
        // True confirms that an answer was recorded, not that the licence was accepted; an
        // unreadable answer is also recorded, as a refusal.
        EXPECT_TRUE(boolOf(call(c::kMethodSetEulaAccepted, k.args)));
        const EulaRequest r = p->getEulaRequest();
        EXPECT_TRUE(r.answered);
        EXPECT_EQ(r.accepted, k.accepted);
    }
}

TEST_F(CatalogueTest, EulaShowRequestAndLanguage) {
    Members r = structOf(call(c::kMethodGetEulaShowRequest));
    // With no request pending the answer is still a struct, with both texts empty, and not the
    // plain empty string other queries give.
    EXPECT_EQ(stringOf(r.at("Text")), "");
    EXPECT_EQ(stringOf(r.at("Title")), "");
    DataProvider::getInstance()->setEulaRequest(u"Lizenz \u00e4", u"Product");
    r = structOf(call(c::kMethodGetEulaShowRequest));
    // The text is stored as UTF-16 and sent as UTF-8: U+00E4 becomes the two bytes C3 A4.
    EXPECT_EQ(stringOf(r.at("Text")), "Lizenz \xc3\xa4");
    EXPECT_EQ(stringOf(r.at("Title")), "Product");
    EXPECT_TRUE(isEmptyString(
        call(c::kMethodSetGUILanguageIso, Members{{"iso", xmlrpc_c::value_string("de")}})));
    EXPECT_EQ(DataProvider::getInstance()->getGuiLanguage(), VKString(u"de"));
}

TEST_F(CatalogueTest, UnattendedWaitTellsTheReasonsAndTheJobsTheyHold) {
    uint32_t wait = c::WAIT_NONE;
    // The check reads the local variable by reference, so the assignment below changes the reasons
    // without installing a new check.
    UpdateManager::setUnattendedWaitCheck([&] { return wait; });
    DataProvider::getInstance()->setSoftware(product(u"prod", u"Product", {"1.0", "2.0"}));
    Members r = structOf(call(c::kMethodGetUnattendedWait));
    EXPECT_EQ(intOf(r.at("Reasons")), 0);
    EXPECT_EQ(stringOf(r.at("Text")), "");
    EXPECT_EQ(intOf(r.at("WaitingJobs")), 0);
    wait = c::WAIT_METERED | c::WAIT_ON_BATTERY;
    UpdateManager::getInstance()->addToDownloadQueue(
        DataProvider::getInstance()->getDownloadBaseFolder(), u"prod", VKVersion("2.0"),
        c::TRIGGER_UNATTENDED, false);
    r = structOf(call(c::kMethodGetUnattendedWait));
    // Reasons is a bit set: the two flags together make 3, and the text joins one phrase per flag
    // with "and".
    EXPECT_EQ(intOf(r.at("Reasons")), 3);
    EXPECT_EQ(stringOf(r.at("Text")), "the connection is metered and the computer runs on battery");
    EXPECT_EQ(intOf(r.at("WaitingJobs")), 1);
    // Released singletons: no answer.
    UpdateManager::destroyInstance();
    EXPECT_TRUE(isEmptyString(call(c::kMethodGetUnattendedWait)));
}

TEST_F(CatalogueTest, WrongMemberTypesNeverProduceAFault) {
    DataProvider::getInstance()->setSoftware(product(u"prod", u"Product", {"1.0"}));
    struct Case {
        const char* method;
        std::optional<Members> args;
    };
    // Values of the wrong type: a string where a number or boolean is expected, and a number where
    // a string or boolean is.
    const xmlrpc_c::value str = xmlrpc_c::value_string("x");
    const xmlrpc_c::value num = xmlrpc_c::value_int(1);
    const Case cases[] = {
        {c::kMethodGetDownloadState, Members{{"ID", str}}},
        {c::kMethodGetDownloadState, std::nullopt},
        {c::kMethodStopDownload, Members{{"ID", str}}},
        {c::kMethodStartDownload, Members{{"Name", num}}},
        {c::kMethodStartDownload,
         Members{{"Name", xmlrpc_c::value_string("prod")}, {"checkInternal", str}}},
        {c::kMethodSetDeveloperMode, Members{{"DeveloperMode", num}}},
        {c::kMethodSetSoftwareAutoUpate, Members{{"State", str}}},
        {c::kMethodSetGUILanguageIso, Members{{"iso", num}}},
        {c::kMethodSetGUILanguageIso, std::nullopt},
    };
    // The start request for "prod" names a known product and has just its checkInternal flag
    // wrong. It must queue nothing, so an unreadable optional member fails the whole call and is
    // not taken as absent.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method);
        // A fault would already fail inside call(); the check here adds that the answer is the
        // empty string, unlike SetProxy and SetEulaAccepted, which answer true to such input.
        EXPECT_TRUE(isEmptyString(call(k.method, k.args)));
    }
    // Nothing was queued or changed by the failed calls.
    EXPECT_EQ(UpdateManager::getInstance()->downloadQueueLength(), 0u);
    EXPECT_FALSE(DataProvider::getInstance()->isDeveloperMode());
    EXPECT_TRUE(DataProvider::getInstance()->getGuiLanguage().isEmpty());
}

TEST_F(CatalogueTest, ParametersBeyondTheFirstStructAreIgnored) {
    // Built by hand because call() sends at most one struct.
    xmlrpc_c::paramList list;
    list.add(xmlrpc_c::value_struct(Members{{"iso", xmlrpc_c::value_string("fr")}}));
    list.add(xmlrpc_c::value_int(5));
    std::string xml;
    xmlrpc_c::xml::generateCall(c::kMethodSetGUILanguageIso, list, &xml);
    const auto begin = xml.find("<params>");
    const auto end = xml.find("</params>");
    // The text between the tags is cut out as in call(), with 8 for the length of "<params>",
    // because callXml() adds the tags itself.
    EXPECT_TRUE(
        callXml(c::kMethodSetGUILanguageIso, xml.substr(begin + 8, end - begin - 8)).succeeded());
    EXPECT_EQ(DataProvider::getInstance()->getGuiLanguage(), VKString(u"fr"));
}

TEST_F(CatalogueTest, OnlyTheCatalogueAndTheEngineNamesAreServed) {
    // The name has a constant but no registered method, so the server answers with a fault.
    // callXml() is used since call() would count the fault as a test failure.
    EXPECT_FALSE(callXml(c::kMethodGetLastError).succeeded());
    EXPECT_FALSE(callXml("xmlrpc_guiopened").succeeded());  // names are case-sensitive
}
