// The GUI's centre: owns the event dispatcher and the main window, turns the window's actions
// into service calls and service events into window updates, and runs the loop that keeps Qt's
// events, the event delivery, the service-alive indicator and the EULA answer going. Everything
// here runs on the GUI thread.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "base/vksysinfo.h"
#include "gui/Source/GUI/IVKusGui/ivkusgui.h"
#include "gui/Source/ServiceMassageDispatcher/servicemassagedispatcher.h"
#include "gui/Source/XmlRpcClientHandler/xmlrpcclienthandler.h"
#include "gui/Source/main/session.h"

class QApplication;

namespace vks::gui {

class Controll : public QObject, public IServiceEventListener, public IGuiActionListener {
    Q_OBJECT
public:
    // Replaceable parts; each empty member means the program's own.
    struct Parts {
        // Creates the main window (FrmMain).
        std::function<std::unique_ptr<IVKusGui>(IGuiActionListener*)> window;
        // Creates the link for one operation (a handler reading the registry's port).
        std::function<std::unique_ptr<XmlRpcClientHandler>()> link;
        // Millisecond ticks of the service-alive timer.
        Timer::TickSource ticks;
        // The pause between two loop passes; empty: wait in Qt's event loop until an event, a
        // service event or the end of the pause (25 ms with the window shown, kHiddenWaitMs
        // without).
        std::function<void(int ms)> sleep;
        // Login sessions for the relaunch.
        std::function<std::unique_ptr<ISessionSource>()> sessions;
    };

    static constexpr uint64_t kAlivePeriodMs = 5000;  // two heartbeats and some slack
    static constexpr int kLoopPeriodMs = 25;
    // Hidden or minimised, the loop passes only this often unless a service event, a probe's
    // result or the window being shown wakes it; the alive state is looked at as often.
    static constexpr int kHiddenWaitMs = 5000;
    // The program's limit for each call on the GUI thread: a service that stops answering
    // costs the window this much once, then calls stop until it shows life again.
    static constexpr int kInteractiveCallLimitMs = 450;
    // Probes run on their own thread and may wait longer.
    static constexpr int kProbeCallLimitMs = 3000;

    // Arms the alive timer, sets the registry's default access to read-only and starts the
    // dispatcher.
    explicit Controll(Parts parts = {});
    ~Controll() override;

    // The whole run: command line, developer mode, single instance, relaunch, interactive
    // check, then either the wake-and-stop path (1) or the event loop (0).
    int run(int argc, char** argv);
    // Runs inside the event loop: creates the window, announces the GUI, runs the loop.
    void deferredStart();

    // Start-up steps of deferredStart up to the loop; false when the GUI is not to run.
    bool startWindow();
    // One pass of the controller loop; false once the window is closed.
    bool loopPass();
    void guiLoop();

    // The flags the command line set.
    void setStartFlags(bool isDev, bool checkInternal) {
        m_isDev = isDev;
        m_checkInternal = checkInternal;
    }
    bool isDev() const { return m_isDev; }
    bool checkInternal() const { return m_checkInternal; }
    bool closeRequested() const { return m_closeRequested; }
    bool eulaPending() const { return m_eulaPending; }
    bool guiClosedOwed() const { return m_guiClosedOwed; }
    // False from a call that ran out of time until the service shows life again.
    bool serviceAnswering() const { return m_answer->answering.load(); }
    // Loop passes so far.
    uint64_t passCount() const { return m_passes; }
    // Probes started while the service was not answering.
    int probeCount() const { return m_probes; }
    IVKusGui* window() const { return m_window.get(); }
    ServiceMassageDispatcher& dispatcher() { return *m_dispatcher; }

    // IServiceEventListener
    void onServiceEvent(const VKString& name) override;

    // IGuiActionListener
    void refreshAll() override;
    bool requestRefresh() override;
    void clearDownloadTable() override;
    void startDownload(const VKString& name, bool isInternal, const VKVersion& version) override;
    void stopDownload(int32_t id) override;
    bool setProxy(const ProxyInfo& proxy) override;
    void developerModeChanged(bool isDev, bool isInternal) override;
    bool setAutoUpdate(const VKString& name, bool state) override;
    ProxyInfo proxyNone() override;
    ProxyInfo proxyManual(const VKString& address, int32_t port) override;
    ProxyInfo proxySystem() override;
    bool setGuiLanguage(const VKString& iso) override;

    // The proxy of the user's session (http_proxy, else all_proxy); not active when none is
    // set.
    static ProxyInfo systemProxy();

private:
    std::unique_ptr<XmlRpcClientHandler> link();
    uint64_t nowMs() const;
    // Asks the service on a thread of its own whether it answers again.
    void probeIfDue();
    void joinProbe();
    // Called from other threads: ends the current wait of the loop.
    void wakeLoop();
    void waitForWork(int maxMs);
    void rebuildSoftwareTable();
    void deferredStartGuarded();

    Parts m_parts;
    Timer m_aliveTimer;
    std::unique_ptr<ServiceMassageDispatcher> m_dispatcher;
    std::unique_ptr<IVKusGui> m_window;
    std::unique_ptr<XmlRpcClientHandler> m_startLink;
    std::unique_ptr<QApplication> m_app;
    bool m_isDev = false;
    bool m_checkInternal = true;
    bool m_closeRequested = false;
    bool m_eulaPending = false;
    bool m_guiClosedOwed = false;
    std::shared_ptr<ServiceAnswerState> m_answer = std::make_shared<ServiceAnswerState>();
    bool m_lastAnswering = true;
    std::thread m_probe;
    std::atomic<bool> m_probeDone{false};
    bool m_probeRunning = false;
    uint64_t m_lastProbeMs = 0;
    int m_probes = 0;
    bool m_woken = false;
    uint64_t m_passes = 0;
};

}  // namespace vks::gui
