// The GUI's link to the service: one XML-RPC call per operation to the control port on
// 127.0.0.1, answers turned into the GUI's own records. Used on the GUI thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/vkcontrol.h"
#include "base/vkstring.h"
#include "base/vkversion.h"
#include "gui/Source/XmlRpcClientHandler/guirecords.h"
#include "gui/Source/XmlRpcClientHandler/internal/httpcall.h"

namespace xmlrpc_c {
class value;
class paramList;
}  // namespace xmlrpc_c

namespace vks::gui {

struct ServiceAnswerState {
    std::atomic<bool> answering{true};
};

// The proxy of IServiceControl over the wire, plus the GUI's operations in their own terms
// (a success flag and the GUI's records).
class XmlRpcClientHandler : public IServiceControl {
public:
    // Finds the port in the registry value "Port" of the service's XmlRpc key on first use.
    XmlRpcClientHandler();
    // Talks to a known port; the registry is not read.
    explicit XmlRpcClientHandler(uint16_t port);
    virtual ~XmlRpcClientHandler();
    XmlRpcClientHandler(const XmlRpcClientHandler&) = delete;
    XmlRpcClientHandler& operator=(const XmlRpcClientHandler&) = delete;

    void setCallLimits(const http::CallLimits& limits) { m_limits = limits; }
    const http::CallLimits& callLimits() const { return m_limits; }
    // Every call uses this limit unless the handler sets its own; 3000 ms at start.
    static void setDefaultTimeoutMs(int timeoutMs);
    static int defaultTimeoutMs();

    // Shared by the handlers of one controller: once a call ran out of time, every call of
    // theirs fails at once instead of waiting out its limit, until the service shows life
    // again (the controller sets it back, or a probe gets an answer).
    void setAnswerState(std::shared_ptr<ServiceAnswerState> state) { m_answer = std::move(state); }
    // A probe passes even while the service is taken for not answering.
    void setProbe(bool probe) { m_probe = probe; }

    // Each operation is true when the call reached the service, no fault came back and the
    // answer had the expected shape. Nothing throws.
    bool GetSoftwareList(std::vector<SoftwareRef>& list);
    bool GetDownloadStates(std::vector<DownloadStateRef>& list);
    bool GetDownloadState(int32_t id, DownloadState& state);
    // The new job's identifier; -1 when the call failed or the answer carries none.
    int32_t StartDownload(const VKString& name, bool checkInternal, const VKVersion& version);
    bool StopDownload(int32_t id);
    bool SetSoftwareAutoUpate(const VKString& name, bool state);
    bool SetProxy(const ProxyInfo& proxy);
    bool SetDeveloperMode(bool isDev, bool checkInternal, bool& changed);
    bool GetDeveloperMode(bool& isDev, bool& isInternal);
    bool getEulaShowRequest(VKString& title, VKString& text);
    bool setGUILanguageIso(const VKString& iso);
    bool GetNotifications(std::deque<InfoMessage>& queue);
    bool RequestRefresh();
    bool GuiOpened();
    bool GuiClosed();

    // IServiceControl: nothing when the call failed or the answer had an unexpected shape.
    std::optional<bool> guiOpened() override;
    std::optional<bool> guiClosed() override;
    bool getFinishedDownloads() override;
    bool startSelfUpdate() override;
    std::optional<std::vector<Notification>> getNotifications() override;
    std::optional<DownloadStateInfo> getDownloadState(int32_t id) override;
    std::optional<std::vector<DownloadStateInfo>> getDownloadStates() override;
    std::optional<std::vector<SoftwareInfo>> getSoftwareList() override;
    std::optional<bool> stopDownload(int32_t id) override;
    std::optional<int32_t> startDownload(const VKString& name, const VKVersion& version,
                                         bool checkInternal) override;
    std::optional<bool> setProxy(const VKString& address, int32_t port, bool active) override;
    std::optional<DeveloperModeInfo> getDeveloperMode() override;
    std::optional<DeveloperModeChange> setDeveloperMode(bool developerMode,
                                                        bool checkInternal) override;
    bool setSoftwareAutoUpdate(const VKString& name, bool enabled) override;
    std::optional<bool> requestRefresh() override;
    std::optional<bool> setEulaAccepted(bool accepted) override;
    std::optional<EulaShowRequest> getEulaShowRequest() override;
    bool setGuiLanguageIso(const VKString& iso) override;
    std::optional<UnattendedWaitInfo> getUnattendedWait() override;

    // Why the last call failed, for logs and tests; empty after a success.
    const std::string& lastError() const { return m_lastError; }

private:
    bool ensurePort();
    bool call(const char* method, const xmlrpc_c::paramList& params, xmlrpc_c::value& result);
    bool fail(std::string why);
    // List calls: the elements converted before a malformed one are kept.
    bool softwareList(std::vector<SoftwareInfo>& out);
    bool downloadStates(std::vector<DownloadStateInfo>& out);
    bool notifications(std::vector<Notification>& out);
    std::optional<bool> booleanCall(const char* method, const xmlrpc_c::paramList& params);

    std::shared_ptr<ServiceAnswerState> m_answer;
    bool m_probe = false;
    bool m_fixedPort = false;
    bool m_havePort = false;
    uint16_t m_port = 0;
    http::CallLimits m_limits;
    std::string m_lastError;
};

}  // namespace vks::gui
