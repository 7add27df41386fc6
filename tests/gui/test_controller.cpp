// The controller through IVKusGui with a recording window: against the real service program,
// pointed at the reference update server with the sample catalogue where products, downloads,
// installations and their notifications are needed, and against a scripted control port for
// reactions the real service cannot be made to show on demand.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include "base/vkconstants.h"
#include "base/vknamedevent.h"
#include "base/vkregistry.h"
#include "gui/Source/Controll/controll.h"
#include "tests/gui/support/fakeservice.h"
#include "tests/gui/support/guitestenv.h"

using namespace vks;
using namespace vks::gui;
using vks::test::FakeService;
using Members = std::map<std::string, xmlrpc_c::value>;

namespace {

class FakeWindow : public IVKusGui {
public:
    std::vector<DownloadStateRef> states;
    std::vector<SoftwareRef> software;
    int clears = 0, begins = 0, shows = 0, fronts = 0, trayHides = 0, languageAsked = 0;
    std::vector<InfoMessage> messages;
    std::vector<bool> closes;
    std::vector<std::pair<bool, bool>> devInfo;
    std::vector<bool> alive;
    std::vector<std::pair<VKString, VKString>> eulas;
    bool open = false;
    bool eulaAnswered = false, eulaAccepted = false;
    VKString language{u"de"};

    void updateDownloadState(DownloadStateRef s) override { states.push_back(s); }
    void addSoftware(SoftwareRef s) override { software.push_back(s); }
    void clearSoftware() override {
        ++clears;
        software.clear();
    }
    void beginSoftwareList() override { ++begins; }
    void showWindow() override {
        ++shows;
        open = true;
    }
    void bringToFront() override { ++fronts; }
    void showMessage(const InfoMessage& m) override { messages.push_back(m); }
    bool isWindowOpen() override { return open; }
    void closeWindow(bool toTray) override {
        closes.push_back(toTray);
        if (!toTray) open = false;
    }
    void hideToTray() override { ++trayHides; }
    void setDeveloperInfo(bool d, bool i) override { devInfo.emplace_back(d, i); }
    void setServiceAlive(bool a) override { alive.push_back(a); }
    void showEula(const VKString& t, const VKString& x) override { eulas.emplace_back(t, x); }
    bool pollEulaAnswer(bool& accepted) override {
        accepted = eulaAccepted;
        return eulaAnswered;
    }
    VKString currentLanguage() override {
        ++languageAsked;
        return language;
    }
    std::vector<bool> answering;
    bool shown = true;
    void setServiceAnswering(bool a) override {
        if (answering.empty() || answering.back() != a) answering.push_back(a);
    }
    bool isWindowShown() override { return shown; }
};

// A setting lives only while some process holds the event open: the setter keeps it open
// until the test ends, so the controller's thread may open the event after it was set.
std::vector<std::unique_ptr<VKNamedEvent>>& heldEvents() {
    static std::vector<std::unique_ptr<VKNamedEvent>> held;
    return held;
}

// A controller with a recording window, a hand-driven clock and no pauses between passes.
struct Harness {
    std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1000);
    FakeWindow* window = nullptr;
    std::unique_ptr<Controll> controll;

    Harness() {
        Controll::Parts parts;
        parts.window = [this](IGuiActionListener*) {
            auto w = std::make_unique<FakeWindow>();
            window = w.get();
            return w;
        };
        parts.ticks = [n = now] { return n->load(); };
        parts.sleep = [](int) {};
        controll = std::make_unique<Controll>(parts);
    }
    ~Harness() {
        controll.reset();
        heldEvents().clear();
    }

    bool passUntil(const std::function<bool()>& done, int timeoutMs = 15000) {
        return vks::test::waitUntil(done, timeoutMs, [this] {
            controll->loopPass();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
};

void setEvent(const char16_t* name) {
    auto e = std::make_unique<VKNamedEvent>(VKString(constants::kGlobalPrefix) + VKString(name));
    ASSERT_TRUE(e->isValid());
    ASSERT_TRUE(e->set());
    heldEvents().push_back(std::move(e));
}

std::string logText(const std::string& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(folder, ec))
        all += vks::test::readFile(f.path().string());
    return all;
}

// ---- against the real service -------------------------------------------------------------

class ControllerServiceTest : public ::testing::Test {
protected:
    vks::test::TempDir root;
    vks::test::ServiceRun service{root};
    vks::test::ScopedEnv registry{"VKS_REGISTRY_ROOT", service.registryRoot()};
    vks::test::ScopedEnv events{"VKS_EVENT_DIR", service.eventDir()};

    void SetUp() override {
        // Logging on, so that what the service was told can be read back.
        VKRegistry main(VKRegistryRoot::LocalMachine);
        main.setAccessMask(0xF003F);
        ASSERT_TRUE(main.create(constants::kMainKey));
        ASSERT_TRUE(main.writeDWORD(constants::kValueDevOptions, 1));
        ASSERT_TRUE(service.start()) << service.stderrText();
    }
    void TearDown() override { EXPECT_EQ(service.stop(), std::optional<int>(0)); }
};

}  // namespace

TEST_F(ControllerServiceTest, StartAnnouncesTheGuiAndFetchesListAndStates) {
    Harness h;
    h.controll->setStartFlags(true, false);
    ASSERT_TRUE(h.controll->startWindow());
    EXPECT_TRUE(h.controll->guiClosedOwed());
    EXPECT_EQ(h.window->shows, 1);
    ASSERT_EQ(h.window->devInfo.size(), 1u);
    EXPECT_EQ(h.window->devInfo[0], std::make_pair(true, false));
    EXPECT_GE(h.window->clears, 1);
    EXPECT_GE(h.window->begins, 1);
    EXPECT_TRUE(h.window->messages.empty());
}

TEST_F(ControllerServiceTest, GuiCloseRequestClosesTheGuiForGood) {
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    setEvent(constants::kEventGuiCloseRequest);
    ASSERT_TRUE(h.passUntil([&] { return !h.window->isWindowOpen(); }));
    ASSERT_FALSE(h.window->closes.empty());
    EXPECT_FALSE(h.window->closes.back());  // not to the tray
    EXPECT_TRUE(h.controll->closeRequested());
    EXPECT_FALSE(h.controll->loopPass());
}

TEST_F(ControllerServiceTest, ServiceInitAfterARestartSendsTheLanguageAgain) {
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    h.window->language = VKString(u"de");
    ASSERT_EQ(service.stop(), std::optional<int>(0));
    const int asked = h.window->languageAsked;
    ASSERT_TRUE(service.start()) << service.stderrText();
    ASSERT_TRUE(h.passUntil([&] { return h.window->languageAsked > asked; }));
    ASSERT_TRUE(vks::test::waitUntil(
        [&] {
            return logText(root / "log").find("GUI Language ISO set to de") != std::string::npos;
        },
        15000));
}

TEST_F(ControllerServiceTest, TableIsDisabledAfterFiveSecondsOfSilenceAndEnabledByTheNextEvent) {
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    h.controll->loopPass();
    ASSERT_FALSE(h.window->alive.empty());
    EXPECT_TRUE(h.window->alive.back());
    *h.now += 5001;
    h.controll->loopPass();
    EXPECT_FALSE(h.window->alive.back());
    // The service's next heartbeat enables it again on the following pass.
    ASSERT_TRUE(h.passUntil([&] { return h.window->alive.back(); }));
}

// ---- against the real service and the reference update server ------------------------------

namespace {

// Bounds for what must happen; sanitizer builds on a busy machine are slow.
constexpr int kPatienceMs = 120000;

// Counts the events the controller was handed; added after the controller, so a count seen
// here means the controller has already reacted to that event.
struct EventCounter : IServiceEventListener {
    std::map<VKString, int> seen;
    void onServiceEvent(const VKString& name) override { ++seen[name]; }
    int count(const char16_t* name) const {
        const auto it = seen.find(VKString(name));
        return it == seen.end() ? 0 : it->second;
    }
};

class ControllerCatalogueTest : public ControllerServiceTest {
protected:
    vks::test::UpdateServerRun server{root, VKS_TEST_SOURCE_DIR "/share/catalogue"};

    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.logText();
        service.useUpdateServer(server.port());
        ControllerServiceTest::SetUp();
    }
    void TearDown() override {
        ControllerServiceTest::TearDown();
        EXPECT_EQ(server.stop(), std::optional<int>(0)) << server.logText();
    }

    std::string diagnostics() {
        return "service log:\n" + tail(logText(root / "log")) + "\nservice stderr:\n" +
               tail(service.stderrText());
    }
    static std::string tail(const std::string& text) {
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }
};

const Software* findSoftware(const std::vector<SoftwareRef>& list, const char16_t* name) {
    for (const SoftwareRef& s : list)
        if (s->OsteroName == VKString(name)) return s.get();
    return nullptr;
}

bool hasVersion(const Software& s, const VKVersion& v) {
    return std::find(s.availableVersions.begin(), s.availableVersions.end(), v) !=
           s.availableVersions.end();
}

std::vector<int> statesOf(const std::vector<DownloadStateRef>& states, int32_t id) {
    std::vector<int> out;
    for (const DownloadStateRef& s : states)
        if (s->ID == id && (out.empty() || out.back() != s->State)) out.push_back(s->State);
    return out;
}

bool isFinal(int state) {
    return state == constants::STATE_INSTALLED || state == constants::STATE_ERROR ||
           state == constants::STATE_CANCELED;
}

// Starts the download of VKSPruefer 2.1.5.0 through the controller, accepts the licence in the
// window once it is asked and passes until the job has ended. The job's id, or -1 when it did
// not start or did not end in time.
int32_t downloadAndInstall(Harness& h) {
    h.window->states.clear();
    h.controll->startDownload(u"VKSPruefer", false, VKVersion(2, 1, 5, 0));
    // The state read right after the start is shown at once.
    if (h.window->states.size() != 1) return -1;
    const int32_t id = h.window->states[0]->ID;
    const bool ended = h.passUntil(
        [&] {
            if (!h.window->eulas.empty()) h.window->eulaAccepted = h.window->eulaAnswered = true;
            const std::vector<int> seen = statesOf(h.window->states, id);
            return !seen.empty() && isFinal(seen.back());
        },
        kPatienceMs);
    return ended ? id : -1;
}

}  // namespace

TEST_F(ControllerCatalogueTest, ListIsFetchedAndRebuiltAfterNewSoftwareListAvailable) {
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    // The service builds its list at start and announces it.
    ASSERT_TRUE(h.passUntil(
        [&] { return findSoftware(h.window->software, u"VKSPruefer") != nullptr; }, kPatienceMs))
        << diagnostics();
    // A refresh the user asks for: the service builds the list anew and announces it, and the
    // table is cleared and filled again from what the service lists now.
    const int clears = h.window->clears, begins = h.window->begins;
    h.window->software.clear();
    ASSERT_TRUE(h.controll->requestRefresh());
    ASSERT_TRUE(h.passUntil([&] { return h.window->clears > clears; }, kPatienceMs))
        << diagnostics();
    EXPECT_GT(h.window->begins, begins);

    const Software* viewer = findSoftware(h.window->software, u"VKSViewer");
    const Software* pruefer = findSoftware(h.window->software, u"VKSPruefer");
    ASSERT_NE(viewer, nullptr);
    ASSERT_NE(pruefer, nullptr);
    EXPECT_EQ(viewer->DisplayName, VKString(u"VKS Viewer"));
    EXPECT_TRUE(hasVersion(*viewer, VKVersion(1, 0, 0, 0)));
    EXPECT_TRUE(hasVersion(*viewer, VKVersion(1, 1, 0, 0)));
    EXPECT_EQ(viewer->installedVersion, VKVersion());
    EXPECT_EQ(pruefer->DisplayName, VKString(u"VKS Prüfer"));
    EXPECT_TRUE(hasVersion(*pruefer, VKVersion(2, 0, 0, 0)));
    EXPECT_TRUE(hasVersion(*pruefer, VKVersion(2, 1, 5, 0)));
    EXPECT_EQ(pruefer->availableVersions[pruefer->newestVersionIndex], VKVersion(2, 1, 5, 0));
    EXPECT_FALSE(pruefer->isInternal);
    // Served only to internal sessions; this one is not.
    EXPECT_EQ(findSoftware(h.window->software, u"VKSServiceTool"), nullptr);
    // Nothing else than what the service lists.
    XmlRpcClientHandler link;
    std::vector<SoftwareRef> list;
    ASSERT_TRUE(link.GetSoftwareList(list)) << link.lastError();
    EXPECT_EQ(h.window->software.size(), list.size());
}

TEST_F(ControllerCatalogueTest, StatesOfARealDownloadArriveAfterUpdateDownloadState) {
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    ASSERT_TRUE(h.passUntil(
        [&] { return findSoftware(h.window->software, u"VKSPruefer") != nullptr; }, kPatienceMs))
        << diagnostics();
    const int32_t id = downloadAndInstall(h);
    ASSERT_GE(id, 0) << diagnostics();
    const std::vector<int> seen = statesOf(h.window->states, id);
    ASSERT_EQ(seen.back(), constants::STATE_INSTALLED) << diagnostics();
    // The licence question of the product, in the language the window uses.
    ASSERT_EQ(h.window->eulas.size(), 1u);
    EXPECT_NE(toUtf8(h.window->eulas[0].second).find("Lizenzvereinbarung für VKS Prüfer 2.1.5.0"),
              std::string::npos)
        << toUtf8(h.window->eulas[0].second);

    // More than the state shown at the start, and in the job's order.
    EXPECT_GE(seen.size(), 2u);
    const std::vector<int> order = {
        constants::STATE_QUEUED_DOWNLOAD, constants::STATE_STARTED,
        constants::STATE_DOWNLOADING,     constants::STATE_CHECKING,
        constants::STATE_UPDATE_WAIT,     constants::STATE_DOWNLOAD_FINISHED,
        constants::STATE_QUEUED_INSTALL,  constants::STATE_INSTALLING,
        constants::STATE_INSTALLED};
    auto at = order.begin();
    for (int state : seen) {
        at = std::find(at, order.end(), state);
        ASSERT_NE(at, order.end())
            << "state " << state << " out of order in " << ::testing::PrintToString(seen);
    }
    for (const DownloadStateRef& s : h.window->states) {
        if (s->ID != id) continue;
        EXPECT_EQ(s->Name, VKString(u"VKSPruefer"));
        EXPECT_EQ(s->ErrorCode, 0u);
    }
}

TEST_F(ControllerCatalogueTest, TheInstallationsNotificationIsShownOnce) {
    EventCounter counter;
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    h.controll->dispatcher().addListener(&counter);
    ASSERT_TRUE(h.passUntil(
        [&] { return findSoftware(h.window->software, u"VKSPruefer") != nullptr; }, kPatienceMs))
        << diagnostics();
    const int32_t id = downloadAndInstall(h);
    ASSERT_GE(id, 0) << diagnostics();
    ASSERT_EQ(statesOf(h.window->states, id).back(), constants::STATE_INSTALLED) << diagnostics();
    ASSERT_TRUE(h.passUntil([&] { return !h.window->messages.empty(); }, kPatienceMs))
        << diagnostics();
    EXPECT_GE(counter.count(constants::kEventNewNotification), 1);
    // Another announcement: the controller asks again and the service has nothing new.
    const int announced = counter.count(constants::kEventNewNotification);
    setEvent(constants::kEventNewNotification);
    ASSERT_TRUE(h.passUntil(
        [&] { return counter.count(constants::kEventNewNotification) > announced; }, kPatienceMs));
    ASSERT_EQ(h.window->messages.size(), 1u);
    const InfoMessage& m = h.window->messages[0];
    EXPECT_EQ(m.message, VKString(u"INSTALL SUCCESSFULL"));
    EXPECT_TRUE(m.translateMessage);
    EXPECT_EQ(m.title, VKString(u"VKS Prüfer"));
}

// ---- against a scripted control port -------------------------------------------------------

namespace {

class ControllerScriptedTest : public ::testing::Test {
protected:
    vks::test::TempDir root;
    vks::test::ScopedEnv registry{"VKS_REGISTRY_ROOT", root / "registry"};
    vks::test::ScopedEnv events{"VKS_EVENT_DIR", root / "events"};
    FakeService service;

    void SetUp() override {
        VKRegistry reg(VKRegistryRoot::LocalMachine);
        reg.setAccessMask(0xF003F);
        ASSERT_TRUE(reg.create(constants::kXmlRpcKey));
        ASSERT_TRUE(reg.writeDWORD(constants::kValuePort, service.port()));
        service.on(constants::kMethodGuiOpened,
                   [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
    }
};

Members stateMembers(const char* name, int id, int state) {
    return Members{{"Name", xmlrpc_c::value_string(name)}, {"ID", xmlrpc_c::value_int(id)},
                   {"Pos", xmlrpc_c::value_int(10)},       {"State", xmlrpc_c::value_int(state)},
                   {"Speed", xmlrpc_c::value_int(0)},      {"Size", xmlrpc_c::value_int(100)},
                   {"ErrorCode", xmlrpc_c::value_int(0)}};
}

}  // namespace

TEST_F(ControllerScriptedTest, StatesArriveAfterUpdateDownloadState) {
    std::atomic<int> state{16};
    service.on(constants::kMethodGetDownloadStates, [&](const xmlrpc_c::paramList&) {
        return xmlrpc_c::value_array(
            std::vector<xmlrpc_c::value>{xmlrpc_c::value_struct(stateMembers("Gamma", 3, state))});
    });
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    h.window->states.clear();
    state = 17;
    setEvent(constants::kEventUpdateDownloadState);
    ASSERT_TRUE(h.passUntil([&] { return !h.window->states.empty(); }));
    EXPECT_EQ(h.window->states[0]->State, 17);
    EXPECT_EQ(h.window->states[0]->Name, VKString(u"Gamma"));
    EXPECT_EQ(h.window->states[0]->Pos, 10u);
}

TEST_F(ControllerScriptedTest, NotificationsAreShownOnce) {
    std::atomic<int> served{0};
    service.on(constants::kMethodGetNotifications, [&](const xmlrpc_c::paramList&) {
        // The service hands each notification out once.
        if (served++ > 0) return xmlrpc_c::value(xmlrpc_c::value_string(""));
        std::vector<xmlrpc_c::value> items;
        for (const char* text : {"INSTALL SUCCESSFULL", "INSTALL ERROR"}) {
            Members m{{"Title", xmlrpc_c::value_string("")},
                      {"translateTitle", xmlrpc_c::value_boolean(false)},
                      {"Message", xmlrpc_c::value_string(text)},
                      {"translateMessage", xmlrpc_c::value_boolean(true)},
                      {"msgType", xmlrpc_c::value_int(2)},
                      {"showInTray", xmlrpc_c::value_boolean(true)},
                      {"highImportance", xmlrpc_c::value_boolean(false)},
                      {"debugMessage", xmlrpc_c::value_boolean(false)}};
            items.push_back(xmlrpc_c::value_struct(m));
        }
        return xmlrpc_c::value(xmlrpc_c::value_array(items));
    });
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    setEvent(constants::kEventNewNotification);
    ASSERT_TRUE(h.passUntil([&] { return h.window->messages.size() == 2; }));
    setEvent(constants::kEventNewNotification);
    // The second event fetches again and gets nothing new.
    ASSERT_TRUE(h.passUntil([&] { return served >= 2; }));
    h.controll->loopPass();
    ASSERT_EQ(h.window->messages.size(), 2u);
    EXPECT_EQ(h.window->messages[0].message, VKString(u"INSTALL SUCCESSFULL"));
    EXPECT_EQ(h.window->messages[1].message, VKString(u"INSTALL ERROR"));
    EXPECT_TRUE(h.window->messages[0].translateMessage);
}

TEST_F(ControllerScriptedTest, EulaRequestIsShownAndItsAnswerSentOnce) {
    service.on(constants::kMethodGetEulaShowRequest, [](const xmlrpc_c::paramList&) {
        return xmlrpc_c::value_struct(Members{{"Title", xmlrpc_c::value_string("")},
                                              {"Text", xmlrpc_c::value_string("Terms")}});
    });
    service.on(constants::kMethodSetEulaAccepted,
               [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    setEvent(constants::kEventShowEula);
    ASSERT_TRUE(h.passUntil([&] { return h.controll->eulaPending(); }));
    ASSERT_EQ(h.window->eulas.size(), 1u);
    EXPECT_EQ(h.window->eulas[0].first, VKString(u"VKS Update Service"));
    EXPECT_EQ(h.window->eulas[0].second, VKString(u"Terms"));
    h.window->eulaAnswered = true;
    h.window->eulaAccepted = true;
    h.controll->loopPass();
    h.controll->loopPass();
    EXPECT_FALSE(h.controll->eulaPending());
    const auto sent = service.paramsOf(constants::kMethodSetEulaAccepted);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(static_cast<bool>(xmlrpc_c::value_boolean(
        static_cast<Members>(xmlrpc_c::value_struct(sent[0][0])).at("accepted"))));
}

TEST_F(ControllerScriptedTest, ADownloadWhoseStateCannotBeReadIsStoppedAgain) {
    service.on(constants::kMethodStartDownload, [](const xmlrpc_c::paramList&) {
        return xmlrpc_c::value_struct(Members{{"ID", xmlrpc_c::value_int(5)}});
    });
    service.on(constants::kMethodGetDownloadState,
               [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_string(""); });
    service.on(constants::kMethodStopDownload,
               [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    h.controll->startDownload(u"Gamma", false, VKVersion(1, 2, 3, 0));
    const auto stops = service.paramsOf(constants::kMethodStopDownload);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(static_cast<int>(xmlrpc_c::value_int(
                  static_cast<Members>(xmlrpc_c::value_struct(stops[0][0])).at("ID"))),
              5);
}

TEST_F(ControllerScriptedTest, DeveloperModeChangeIsFetchedShownAndRefreshes) {
    service.on(constants::kMethodGetDeveloperMode, [](const xmlrpc_c::paramList&) {
        Members m{{"DeveloperMode", xmlrpc_c::value_boolean(true)},
                  {"IsInternal", xmlrpc_c::value_boolean(true)}};
        return xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{xmlrpc_c::value_struct(m)});
    });
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    const int clears = h.window->clears;
    setEvent(constants::kEventDeveloperModeChanged);
    ASSERT_TRUE(h.passUntil([&] { return h.window->devInfo.size() == 2; }))
        << h.window->devInfo.size() << " " << ::testing::PrintToString(service.calls());
    EXPECT_EQ(h.window->devInfo[1], std::make_pair(true, true));
    EXPECT_GT(h.window->clears, clears);
    setEvent(constants::kEventShowRequest);
    ASSERT_TRUE(h.passUntil([&] { return h.window->fronts == 1; }));
}

TEST_F(ControllerScriptedTest, AServiceThatNeverAnswersLeavesTheLoopResponsive) {
    // Short call limits for this test only, also when it fails.
    struct Limit {
        Limit() { XmlRpcClientHandler::setDefaultTimeoutMs(300); }
        ~Limit() { XmlRpcClientHandler::setDefaultTimeoutMs(3000); }
    } limit;
    service.setSilent(true);
    Harness h;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.controll->startWindow());
    // Unanswered is unreachable: the user is told.
    ASSERT_EQ(h.window->messages.size(), 1u);
    EXPECT_EQ(h.window->messages[0].message, VKString(u"CONNECTION FAIL"));
    setEvent(constants::kEventGuiCloseRequest);
    ASSERT_TRUE(h.passUntil([&] { return !h.window->isWindowOpen(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ControllerStartTest, UnreachableServiceGivesTheConnectionFailMessage) {
    vks::test::TempDir root;
    vks::test::ScopedEnv registry("VKS_REGISTRY_ROOT", root / "registry");
    vks::test::ScopedEnv events("VKS_EVENT_DIR", root / "events");
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    EXPECT_FALSE(h.controll->guiClosedOwed());
    ASSERT_EQ(h.window->messages.size(), 1u);
    const InfoMessage& m = h.window->messages[0];
    EXPECT_EQ(m.message, VKString(u"CONNECTION FAIL"));
    EXPECT_TRUE(m.title.isEmpty());
    EXPECT_FALSE(m.translateTitle);
    EXPECT_TRUE(m.translateMessage);
    EXPECT_EQ(m.msgType, 4);
    EXPECT_TRUE(m.showInTray);
    EXPECT_TRUE(m.highImportance);
    EXPECT_FALSE(m.debugMessage);
    // No events for more than 5 s: the table is disabled.
    *h.now += 6000;
    h.controll->loopPass();
    EXPECT_FALSE(h.window->alive.back());
}

TEST(ControllerStartTest, AnEndedEventThreadClosesTheGui) {
    vks::test::TempDir root;
    vks::test::writeFile(root / "events", "not a folder");
    vks::test::ScopedEnv registry("VKS_REGISTRY_ROOT", root / "registry");
    vks::test::ScopedEnv events("VKS_EVENT_DIR", root / "events");
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    ASSERT_TRUE(h.passUntil([&] { return !h.window->isWindowOpen(); }));
    EXPECT_FALSE(h.window->closes.back());
}

// A service that accepts and never answers costs the GUI one call's limit, not one per call:
// after the first call runs out of time nothing more is sent until the service shows life.
TEST_F(ControllerScriptedTest, AfterOneUnansweredCallTheGuiStopsCallingUntilTheServiceIsBack) {
    struct Limit {
        Limit() { XmlRpcClientHandler::setDefaultTimeoutMs(300); }
        ~Limit() { XmlRpcClientHandler::setDefaultTimeoutMs(3000); }
    } limit;
    service.on(constants::kMethodGetSoftwareList,
               [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_string(""); });
    service.setSilent(true);
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    h.controll->refreshAll();
    // The start's calls and the refresh: only the first reached the service.
    EXPECT_EQ(service.calls().size(), 1u) << ::testing::PrintToString(service.calls());
    EXPECT_FALSE(h.controll->serviceAnswering());
    h.controll->loopPass();
    ASSERT_FALSE(h.window->answering.empty());
    EXPECT_FALSE(h.window->answering.back());
    // A user action does not wait for the silent service at all.
    const std::size_t before = service.calls().size();
    const auto start = std::chrono::steady_clock::now();
    h.controll->startDownload(u"Gamma", false, VKVersion(1, 2, 3, 0));
    (void)h.controll->setAutoUpdate(u"Gamma", true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    // The probe on the alive timer is the only call meanwhile.
    EXPECT_LE(service.calls().size(), before + 1);

    // The service is back and sends an event: calls are made again and what was missed is
    // fetched.
    service.setSilent(false);
    const std::size_t lists = service.paramsOf(constants::kMethodGetSoftwareList).size();
    setEvent(constants::kEventHeartbeat);
    ASSERT_TRUE(h.passUntil([&] { return h.controll->serviceAnswering(); }));
    ASSERT_TRUE(h.passUntil(
        [&] { return service.paramsOf(constants::kMethodGetSoftwareList).size() > lists; }));
    h.controll->loopPass();
    EXPECT_TRUE(h.window->answering.back());
}

TEST_F(ControllerScriptedTest, AProbeOnTheAliveTimerFindsTheServiceBackWithoutAnEvent) {
    struct Limit {
        Limit() { XmlRpcClientHandler::setDefaultTimeoutMs(300); }
        ~Limit() { XmlRpcClientHandler::setDefaultTimeoutMs(3000); }
    } limit;
    service.on(constants::kMethodGetDeveloperMode, [](const xmlrpc_c::paramList&) {
        Members m{{"DeveloperMode", xmlrpc_c::value_boolean(false)},
                  {"IsInternal", xmlrpc_c::value_boolean(false)}};
        return xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{xmlrpc_c::value_struct(m)});
    });
    service.setSilent(true);
    Harness h;
    ASSERT_TRUE(h.controll->startWindow());
    ASSERT_FALSE(h.controll->serviceAnswering());
    h.controll->loopPass();
    EXPECT_EQ(h.controll->probeCount(), 1);
    // The first probe meets the silent service too.
    ASSERT_TRUE(service.waitForCall(constants::kMethodGetDeveloperMode, 1, 15000));
    service.setSilent(false);
    // No second probe before the alive period has passed, however many passes run.
    for (int i = 0; i < 20; ++i) h.controll->loopPass();
    EXPECT_EQ(h.controll->probeCount(), 1);
    *h.now += Controll::kAlivePeriodMs;
    ASSERT_TRUE(h.passUntil([&] { return h.controll->serviceAnswering(); }));
    EXPECT_EQ(h.controll->probeCount(), 2);
}

// Hidden, with nothing to do, the loop sleeps until an event instead of passing every 25 ms.
TEST(ControllerIdleTest, HiddenTheLoopPassesRarelyAndAServiceEventStillArrives) {
    vks::test::TempDir root;
    vks::test::ScopedEnv registry("VKS_REGISTRY_ROOT", root / "registry");
    vks::test::ScopedEnv events("VKS_EVENT_DIR", root / "events");
    Controll::Parts parts;
    FakeWindow* window = nullptr;
    parts.window = [&](IGuiActionListener*) {
        auto w = std::make_unique<FakeWindow>();
        window = w.get();
        return w;
    };
    Controll controll(parts);
    ASSERT_TRUE(controll.startWindow());
    window->shown = false;
    // The service asks to be shown after a while; the loop ends once the window saw it (or
    // after a minute).
    QTimer ask, giveUp, poll;
    ask.setSingleShot(true);
    QObject::connect(&ask, &QTimer::timeout, [] { setEvent(constants::kEventShowRequest); });
    ask.start(3000);
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [&] { window->open = false; });
    giveUp.start(60000);
    const uint64_t before = controll.passCount();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (window->fronts > 0) window->open = false;
    });
    poll.start(500);
    const auto start = std::chrono::steady_clock::now();
    controll.guiLoop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(window->fronts, 1);
    // 25 ms passes would be 40 a second; hidden it is at most about one.
    EXPECT_LT(static_cast<double>(controll.passCount() - before), 3.0 * seconds + 5.0)
        << "passes " << controll.passCount() - before << " in " << seconds << " s";
    heldEvents().clear();
}
