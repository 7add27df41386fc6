#include "gui/Source/Controll/controll.h"

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <deque>

#include "base/vkconstants.h"
#include "base/vknamedevent.h"
#include "base/vkregistry.h"
#include "gui/Source/GUI/FrmMain/frmmain.h"
#include "gui/Source/GUI/HighDpi/highdpi.h"
#include "gui/Source/Memory/freememory.h"
#include "gui/Source/SystemProxy/systemproxy.h"
#include "gui/Source/main/crashreport.h"
#include "gui/Source/main/platformstart.h"
#include "gui/Source/main/vkcliparams.h"

namespace vks::gui {

namespace {

constexpr uint32_t kKeyRead = 0x20019;

// readlink writes no terminator, so the string is built from the returned length. Empty when the
// link cannot be read.
std::string ownProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return std::string(path, static_cast<std::size_t>(n));
}

bool isEvent(const VKString& name, const char16_t* event) { return name == VKString(event); }

}  // namespace

// m_aliveTimer takes its ticks from m_parts, so m_parts must stay declared before it. The
// dispatcher starts in the body, once every member exists and the wake-up is set. Empty ticks and
// sleep parts stay empty; nowMs() and guiLoop() choose the fallback.
Controll::Controll(Parts parts)
    : m_parts(std::move(parts)),
      m_aliveTimer(kAlivePeriodMs, true, m_parts.ticks),
      m_dispatcher(std::make_unique<ServiceMassageDispatcher>()) {
    if (!m_parts.window)
        m_parts.window = [](IGuiActionListener* l) { return std::make_unique<FrmMain>(l); };
    if (!m_parts.link) m_parts.link = [] { return std::make_unique<XmlRpcClientHandler>(); };
    if (!m_parts.sessions) m_parts.sessions = [] { return createLoginSessionSource(); };
    // The GUI only reads the service's settings; every change goes through the service.
    VKRegistry::setDefaultAccessMask(kKeyRead);
    m_dispatcher->setWakeUp([this] { wakeLoop(); });
    m_dispatcher->start();
}

// The probe thread uses this object, and destroying a joinable std::thread ends the process, so it
// is joined first; that can wait for the running call. The window is reset by hand because m_app
// is declared later and would otherwise be destroyed before it.
Controll::~Controll() {
    joinProbe();
    m_window.reset();
    m_dispatcher.reset();
}

std::unique_ptr<XmlRpcClientHandler> Controll::link() {
    std::unique_ptr<XmlRpcClientHandler> h = m_parts.link();
    h->setAnswerState(m_answer);
    return h;
}

// With replaced ticks, probe spacing and the alive timer run on the same clock.
uint64_t Controll::nowMs() const { return m_parts.ticks ? m_parts.ticks() : monotonicTickMs(); }

// The queued call sets m_woken on the GUI thread, so the flag needs no lock, and posting it also
// ends a blocked processEvents().
void Controll::wakeLoop() {
    QMetaObject::invokeMethod(
        this, [this] { m_woken = true; }, Qt::QueuedConnection);
}

void Controll::joinProbe() {
    if (m_probe.joinable()) m_probe.join();
    m_probeRunning = false;
}

// At most one probe exists at a time: a finished one is joined before another may start, and none
// starts while the service answers.
void Controll::probeIfDue() {
    if (m_probeRunning && m_probeDone.load()) joinProbe();
    if (m_probeRunning || m_answer->answering.load()) return;
    const uint64_t now = nowMs();
    // The first probe ever goes out at once; later ones keep their distance from the last start.
    // With the last at 10000 ms, a pass at 14975 returns here and one at 15000 probes.
    if (m_probes > 0 && now - m_lastProbeMs < kAlivePeriodMs) return;
    m_lastProbeMs = now;
    ++m_probes;
    std::unique_ptr<XmlRpcClientHandler> h = link();
    h->setProbe(true);
    http::CallLimits limits = h->callLimits();
    // Only ever raises the limit: 450 ms becomes 3000, a longer one stays.
    limits.timeoutMs = std::max(limits.timeoutMs, kProbeCallLimitMs);
    h->setCallLimits(limits);
    // Cleared before the thread exists; cleared afterwards, it could wipe out the result of a
    // quick probe and leave it unjoined.
    m_probeDone = false;
    m_probeRunning = true;
    // Any answer, a fault too, reopens the link (the handler marks it).
    m_probe = std::thread([this, h = std::move(h)] {
        (void)h->getDeveloperMode();
        m_probeDone = true;
        wakeLoop();
    });
}

void Controll::waitForWork(int maxMs) {
    QAbstractEventDispatcher* events = QAbstractEventDispatcher::instance();
    if (events == nullptr) {
        QThread::msleep(static_cast<unsigned long>(maxMs));
        return;
    }
    // Sleeps in the event loop: input, paint and timers are served at once, service events and
    // probe results end the wait early.
    QTimer deadline;
    // The timer's own event also ends WaitForMoreEvents, so the wait is bounded even when nothing
    // else happens.
    deadline.setSingleShot(true);
    deadline.start(maxMs);
    // A window shown meanwhile goes back to the short period at once.
    const bool shown = m_window && m_window->isWindowShown();
    while (!m_woken && deadline.isActive() && m_window && m_window->isWindowOpen() &&
           m_window->isWindowShown() == shown)
        events->processEvents(QEventLoop::WaitForMoreEvents);
    // Uses up the wake-up. One that arrived during the pass before is still set on entry, so that
    // wait ends without sleeping.
    m_woken = false;
}

int Controll::run(int argc, char** argv) {
    const VKCLIParams params(argc, argv);
    // Only the value 1 switches a flag on, any other switches it off, and an absent parameter
    // keeps the default: isdev off, chkintern on.
    if (params.has(u"isdev")) m_isDev = params.get(u"isdev") == VKString(u"1");
    if (params.has(u"chkintern")) m_checkInternal = params.get(u"chkintern") == VKString(u"1");

    // A service that accepts and never answers must not hold the window.
    XmlRpcClientHandler::setDefaultTimeoutMs(kInteractiveCallLimitMs);
    // The flags are sent before the instance check, so a second start passes its own to the
    // service too.
    m_startLink = link();
    bool changed = false;
    (void)m_startLink->SetDeveloperMode(m_isDev, m_checkInternal, changed);

    bool run = true;
    // Held for the life of the process.
    static SingleInstanceLock instanceLock;
    if (!instanceLock.acquire()) {
        run = false;
    } else if (params.has(u"impersonate")) {
        const VKString mode = toLowerCase(params.get(u"impersonate"));
        std::vector<std::string> args;
        // Starts at 1 because ownProgram() supplies the program itself.
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        args = removeImpersonateArgument(args);
        std::unique_ptr<ISessionSource> sessions = m_parts.sessions();
        bool launched = false;
        // An empty value counts as user. An unknown one launches nothing, so this process goes on
        // as the GUI.
        if (mode.isEmpty() || mode == VKString(u"user"))
            launched = launchInConsoleSession(*sessions, ownProgram(), args);
        else if (mode == VKString(u"alluser"))
            launched = launchInAllSessions(*sessions, ownProgram(), args);
        // A failed launch leaves the GUI to this process.
        if (launched) run = false;
    }
    if (run && !isInteractiveUserProcess()) run = false;

    // Nothing so far needs a window: it all runs without a display.
    if (!run) {
        // Stop our own waiter first, so that it cannot take the wake-up meant for the GUI
        // already running in this session.
        m_dispatcher->terminateThread(true, kInfinite);
        VKNamedEvent wake(VKString(constants::kGlobalPrefix) +
                          VKString(constants::kEventNewSoftwareListAvailable));
        if (wake.isValid()) wake.set();
        // The copy already running is brought to the front: without a tray it is the only
        // way back to a closed window.
        VKNamedEvent show(VKString(constants::kGlobalPrefix) +
                          VKString(constants::kEventShowRequest));
        if (show.isValid()) show.set();
        return 1;
    }
    if (!checkDisplay(argc, argv)) return kExitNoWindow;

    // QApplication keeps a reference to argc, and m_app outlives this function, so the count needs
    // static storage.
    static int qtArgc;
    qtArgc = argc;
    enableHighDpiScaling();
    {
        const PlatformStartGuard guard;
        m_app = std::make_unique<QApplication>(qtArgc, argv);
    }
    // The window hides to the tray; the loop ends when the controller says so.
    QApplication::setQuitOnLastWindowClosed(false);
    // Runs only once exec() is processing events; a quit() issued before that would have no
    // effect.
    QTimer::singleShot(0, this, [this] { deferredStartGuarded(); });
    QApplication::exec();
    return 0;
}

void Controll::deferredStartGuarded() {
    // Exceptions must not travel through Qt's event loop: report them here.
    try {
        deferredStart();
    } catch (...) {
        reportUncaughtException();
        // Ends the process at once, without destructors or atexit handlers.
        std::_Exit(0);
    }
}

void Controll::deferredStart() {
    const bool run = startWindow();
    if (run) {
        refreshAll();
        guiLoop();
        // GuiClosed is sent only to a service that accepted GuiOpened.
        if (m_guiClosedOwed) (void)m_startLink->GuiClosed();
    }
    // A window closed while hidden in the tray ends no event loop by itself.
    QCoreApplication::quit();
}

bool Controll::startWindow() {
    const VKCLIParams params{VKString()};
    m_window = m_parts.window(this);
    developerModeChanged(m_isDev, m_checkInternal);
    m_dispatcher->addListener(this);

    bool run = true;
    bool toTray = false;
    // Without show the window opens normally, TNA sends it to the tray after showing, and any
    // other value means no GUI.
    if (params.has(u"show")) {
        if (params.get(u"show") == VKString(u"TNA"))
            toTray = true;
        else
            run = false;
    }
    if (!run) return false;
    m_window->showWindow();
    if (!m_window->isWindowOpen()) return false;
    if (toTray) m_window->hideToTray();

    // Empty only when this step is reached without run().
    if (!m_startLink) m_startLink = link();
    if (m_startLink->GuiOpened()) {
        m_guiClosedOwed = true;
    } else {
        InfoMessage message;
        message.message = VKString(u"CONNECTION FAIL");
        message.translateTitle = false;
        message.translateMessage = true;
        message.msgType = 4;
        message.showInTray = true;
        message.highImportance = true;
        message.debugMessage = false;
        m_window->showMessage(message);
    }
    return true;
}

bool Controll::loopPass() {
    if (!m_window || !m_window->isWindowOpen()) return false;
    ++m_passes;
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, 0);
    // The request is set while events are delivered further down, so the window closes on the
    // following pass.
    if (m_closeRequested) m_window->closeWindow(false);
    m_window->checkTray();
    // Alive follows the timer that events restart; answering, further down, also changes with the
    // outcome of calls.
    m_window->setServiceAlive(!m_aliveTimer.expired(false));
    bool accepted = false;
    if (m_eulaPending && m_window->pollEulaAnswer(accepted)) {
        (void)link()->setEulaAccepted(accepted);
        m_eulaPending = false;
    }
    if (m_dispatcher->hasFinished()) m_window->closeWindow(false);
    m_dispatcher->deliverPending();
    probeIfDue();
    const bool answering = m_answer->answering.load();
    // Back after a silence: what was missed meanwhile is fetched again.
    if (answering && !m_lastAnswering) refreshAll();
    // Read again because the refresh makes calls itself, and one that times out clears the flag.
    // The next recovery then triggers a new refresh.
    m_lastAnswering = m_answer->answering.load();
    if (m_window) m_window->setServiceAnswering(m_lastAnswering);
    return m_window && m_window->isWindowOpen();
}

void Controll::guiLoop() {
    if (!m_window || !m_window->isWindowOpen()) return;
    while (m_window->isWindowOpen()) {
        loopPass();
        // Chosen anew after each pass, so hiding the window slows the loop from 25 to 5000 ms
        // straight away.
        const int pause = m_window->isWindowShown() ? kLoopPeriodMs : kHiddenWaitMs;
        if (m_parts.sleep)
            m_parts.sleep(pause);
        else
            waitForWork(pause);
    }
}

void Controll::onServiceEvent(const VKString& name) {
    using namespace constants;
    // Any event shows the service alive: calls are made again.
    m_answer->answering = true;
    if (isEvent(name, kEventNewNotification)) {
        std::deque<InfoMessage> queue;
        (void)link()->GetNotifications(queue);
        if (m_window) {
            while (!queue.empty()) {
                m_window->showMessage(queue.front());
                queue.pop_front();
            }
        }
    } else if (isEvent(name, kEventNewSoftwareListAvailable)) {
        rebuildSoftwareTable();
    } else if (isEvent(name, kEventUpdateDownloadState)) {
        std::vector<DownloadStateRef> states;
        (void)link()->GetDownloadStates(states);
        if (m_window)
            for (const DownloadStateRef& s : states) m_window->updateDownloadState(s);
    } else if (isEvent(name, kEventGuiCloseRequest)) {
        // Only noted here; loopPass() does the closing, outside event delivery.
        m_closeRequested = true;
    } else if (isEvent(name, kEventDeveloperModeChanged)) {
        bool dev = false, internal = false;
        if (link()->GetDeveloperMode(dev, internal)) developerModeChanged(dev, internal);
    } else if (isEvent(name, kEventShowRequest)) {
        // Raised by a second start in run() before it exits.
        if (m_window) m_window->bringToFront();
    } else if (isEvent(name, kEventShowEula)) {
        VKString title, text;
        if (link()->getEulaShowRequest(title, text)) {
            if (title.isEmpty()) title = VKString(kServiceDisplayName);
            if (m_window) m_window->showEula(title, text);
            // Makes loopPass() poll for the answer, so the dialog does not block the loop.
            m_eulaPending = true;
        }
    } else if (isEvent(name, kEventServiceInit)) {
        // Tells a newly started service the window's current language again.
        if (m_window) setGuiLanguage(m_window->currentLanguage());
    }
    // Restarted for unknown names too, and after the handling, so time spent in calls does not
    // count as silence.
    m_aliveTimer.restart();
}

void Controll::rebuildSoftwareTable() {
    std::vector<SoftwareRef> list;
    // A failed call rebuilds from an empty list.
    if (!link()->GetSoftwareList(list)) list.clear();
    if (!m_window) return;
    m_window->clearSoftware();
    m_window->beginSoftwareList();
    for (const SoftwareRef& s : list) m_window->addSoftware(s);
    // The answer's decoding is gone by now. A list whose products all stay hidden lays out no
    // rows, so the table's own release would not come.
    releaseFreeHeap();
}

void Controll::refreshAll() {
    rebuildSoftwareTable();
    std::vector<DownloadStateRef> states;
    (void)link()->GetDownloadStates(states);
    if (m_window)
        for (const DownloadStateRef& s : states) m_window->updateDownloadState(s);
}

bool Controll::requestRefresh() { return link()->RequestRefresh(); }

void Controll::clearDownloadTable() {}

void Controll::startDownload(const VKString& name, bool isInternal, const VKVersion& version) {
    std::unique_ptr<XmlRpcClientHandler> h = link();
    const int32_t id = h->StartDownload(name, isInternal, version);
    // -1 means no job was started, so there is nothing to show or stop.
    if (id == -1) return;
    DownloadState state;
    if (h->GetDownloadState(id, state)) {
        if (m_window) m_window->updateDownloadState(DownloadStateRef(new DownloadState(state)));
    } else {
        // A job whose state cannot be shown is not left running unseen.
        (void)h->StopDownload(id);
    }
}

void Controll::stopDownload(int32_t id) {
    std::unique_ptr<XmlRpcClientHandler> h = link();
    (void)h->StopDownload(id);
    DownloadState state;
    // Asked whatever the stop call returned, so the row shows the state the service reports.
    if (h->GetDownloadState(id, state) && m_window)
        m_window->updateDownloadState(DownloadStateRef(new DownloadState(state)));
}

bool Controll::setProxy(const ProxyInfo& proxy) { return link()->SetProxy(proxy); }

void Controll::developerModeChanged(bool isDev, bool isInternal) {
    // Before the window exists there is nothing to update; startWindow() calls this right after
    // creating it.
    if (!m_window) return;
    m_window->setDeveloperInfo(isDev, isInternal);
    refreshAll();
}

bool Controll::setAutoUpdate(const VKString& name, bool state) {
    return link()->SetSoftwareAutoUpate(name, state);
}

// Like its two siblings, returns the settings it sent, not whether the service accepted them.
ProxyInfo Controll::proxyNone() {
    ProxyInfo p;
    setProxy(p);
    return p;
}

ProxyInfo Controll::proxyManual(const VKString& address, int32_t port) {
    ProxyInfo p;
    p.address = address;
    p.port = port;
    p.active = true;
    setProxy(p);
    return p;
}

ProxyInfo Controll::proxySystem() {
    const ProxyInfo p = systemProxy();
    setProxy(p);
    return p;
}

ProxyInfo Controll::systemProxy() {
    ProxyInfo p;
    const SystemProxy found = lookupSystemProxy(environmentProxySettings(), std::string());
    // Without an applicable proxy the default ProxyInfo goes back, and proxySystem() sends that to
    // the service.
    if (!found.applies) return p;
    p.address = fromUtf8(found.host);
    p.port = found.port;
    p.active = true;
    return p;
}

bool Controll::setGuiLanguage(const VKString& iso) { return link()->setGUILanguageIso(iso); }

}  // namespace vks::gui
