// The control interface between the service and its GUIs, in the terms both programs share:
// the operations of IServiceControl, the records they exchange and the member names these
// records carry on the wire. The service implements the interface over its engine and serves
// it through XML-RPC; the GUI's client implements it as a proxy over the same wire. The method
// names are in base/vkconstants.h. Only base types here, so the GUI needs no service library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/vkconstants.h"
#include "base/vkstring.h"
#include "base/vkversion.h"

namespace vks {

// One product as the GUI sees it (the entries of XmlRpc_GetSoftwareList).
struct SoftwareInfo {
    VKString OsteroName;  // the product's name on the update server; its key everywhere
    VKString DisplayName;
    bool isInternal = false;
    bool AutoUpdateEnabled = true;
    // 0.0.0.0 when not installed. Versions carry their isDev / isOfficial flags; on the wire
    // their text has three components.
    VKVersion installedVersion;
    std::vector<VKVersion> availableVersions;  // in the server's order
};

// The progress of one job, copied out of the service (XmlRpc_GetDownloadState(s)). State and
// ErrorCode take the numbers of constants::JobState and constants::JobError.
struct DownloadStateInfo {
    VKString Name;  // the product's OsteroName
    int32_t ID = 0;
    uint32_t Pos = 0;  // bytes downloaded so far
    int32_t State = constants::STATE_STARTED;
    uint32_t Speed = 0;
    uint32_t Size = 0;  // total bytes announced
    uint32_t ErrorCode = constants::DLERR_NONE;
};

// One message for the GUI's tray.
struct Notification {
    VKString Title;
    bool translateTitle = false;  // Title is a translation key
    VKString Message;
    bool translateMessage = false;  // Message is a translation key
    int32_t msgType = 0;
    bool showInTray = false;
    bool highImportance = false;
    bool debugMessage = false;  // never delivered to the GUI
};

struct DeveloperModeInfo {
    bool developerMode = false;
    bool isInternal = false;  // check-internal set and the authentication library loads
};

struct DeveloperModeChange {
    bool success = false;
    std::optional<bool> changed;  // absent when storing failed
};

// Why unattended downloads wait now (XmlRpc_GetUnattendedWait).
struct UnattendedWaitInfo {
    uint32_t reasons = constants::WAIT_NONE;  // constants::UnattendedWait bits; 0: they go on
    VKString text;                            // the reasons in words; empty when none
    uint32_t waitingJobs = 0;                 // unattended jobs held back by them now
};

struct EulaShowRequest {
    VKString text;  // empty when no EULA waits for an answer
    VKString title;
};

// The operations of the control interface. An operation that answers a value gives it as
// std::optional: nothing means no answer came. The GUI's client gives nothing when the service
// cannot be reached or answers in an unexpected shape; the service itself gives nothing only
// where the wire carries no result (an unknown job, or while it shuts down). Operations without
// an answer give true when they were carried out.
// Calls come from one thread at a time (the service's control thread, the GUI's thread).
class IServiceControl {
public:
    virtual ~IServiceControl() = default;

    // Sets the GUI-open flag; the flag's value afterwards.
    [[nodiscard]] virtual std::optional<bool> guiOpened() = 0;
    [[nodiscard]] virtual std::optional<bool> guiClosed() = 0;
    // Not implemented by the service: only logged.
    virtual bool getFinishedDownloads() = 0;
    virtual bool startSelfUpdate() = 0;
    // Takes every pending notification out of the service's queue; debug ones are dropped.
    [[nodiscard]] virtual std::optional<std::vector<Notification>> getNotifications() = 0;
    // Nothing for an unknown identifier.
    [[nodiscard]] virtual std::optional<DownloadStateInfo> getDownloadState(int32_t id) = 0;
    // All jobs, in ascending identifier order.
    [[nodiscard]] virtual std::optional<std::vector<DownloadStateInfo>> getDownloadStates() = 0;
    // All products, in the software list's order.
    [[nodiscard]] virtual std::optional<std::vector<SoftwareInfo>> getSoftwareList() = 0;
    // False for an unknown identifier.
    [[nodiscard]] virtual std::optional<bool> stopDownload(int32_t id) = 0;
    // The new job's identifier; -1 for an unknown product.
    [[nodiscard]] virtual std::optional<int32_t> startDownload(const VKString& name,
                                                               const VKVersion& version,
                                                               bool checkInternal) = 0;
    // Kept by the service for reference; its own connections read the proxy from the registry.
    [[nodiscard]] virtual std::optional<bool> setProxy(const VKString& address, int32_t port,
                                                       bool active) = 0;
    [[nodiscard]] virtual std::optional<DeveloperModeInfo> getDeveloperMode() = 0;
    [[nodiscard]] virtual std::optional<DeveloperModeChange> setDeveloperMode(
        bool developerMode, bool checkInternal) = 0;
    virtual bool setSoftwareAutoUpdate(const VKString& name, bool enabled) = 0;
    // True when this call asked for the refresh, false when one was already pending.
    [[nodiscard]] virtual std::optional<bool> requestRefresh() = 0;
    [[nodiscard]] virtual std::optional<bool> setEulaAccepted(bool accepted) = 0;
    [[nodiscard]] virtual std::optional<EulaShowRequest> getEulaShowRequest() = 0;
    virtual bool setGuiLanguageIso(const VKString& iso) = 0;
    // The reasons unattended downloads wait for (a metered connection, battery), as the
    // service's switches let them count, and the jobs they hold back.
    [[nodiscard]] virtual std::optional<UnattendedWaitInfo> getUnattendedWait() = 0;
};

// Member names on the wire (8-bit, case-sensitive; the odd spellings are part of the protocol).
// Parameters travel as the members of one struct, the call's first parameter.
namespace wire {

// The largest answer a client of the control interface reads and decodes (HTTP body and XML
// document alike): a list of 10,000 products is about 16 MB. Every client uses this one bound.
inline constexpr std::size_t kMaxAnswerBytes = 32u * 1024u * 1024u;

// SoftwareInfo
inline constexpr char kOsteroName[] = "OsteroName";
inline constexpr char kDisplayName[] = "DisplayName";
inline constexpr char kIsInternal[] = "isInternal";
inline constexpr char kAutoUpdateEnabled[] = "AutoUpdateEnabled";
inline constexpr char kInstalledVersion[] = "InstalledVersion";
inline constexpr char kVersions[] = "Versions";  // absent when the product offers none
// A version struct (InstalledVersion, each element of Versions); also StartDownload's version
inline constexpr char kVersion[] = "Version";
inline constexpr char kIsDev[] = "isDev";
inline constexpr char kIsOfficial[] = "isOfficial";

// DownloadStateInfo; "Name" and "ID" also name the parameters of the job and product calls,
// "State" the flag of SetSoftwareAutoUpate
inline constexpr char kName[] = "Name";
inline constexpr char kId[] = "ID";
inline constexpr char kPos[] = "Pos";
inline constexpr char kState[] = "State";
inline constexpr char kSpeed[] = "Speed";
inline constexpr char kSize[] = "Size";
inline constexpr char kErrorCode[] = "ErrorCode";

// Notification; "Title" also in getEulaShowRequest's answer
inline constexpr char kTitle[] = "Title";
inline constexpr char kTranslateTitle[] = "translateTitle";
inline constexpr char kMessage[] = "Message";
inline constexpr char kTranslateMessage[] = "translateMessage";
inline constexpr char kMsgType[] = "msgType";
inline constexpr char kShowInTray[] = "showInTray";
inline constexpr char kHighImportance[] = "highImportance";
inline constexpr char kDebugMessage[] = "debugMessage";

// StartDownload
inline constexpr char kCheckInternalParam[] = "checkInternal";
// SetProxy
inline constexpr char kAddress[] = "Adress";
inline constexpr char kPort[] = "Port";
inline constexpr char kActive[] = "Active";
// Get/SetDeveloperMode
inline constexpr char kDeveloperMode[] = "DeveloperMode";
inline constexpr char kIsInternalMode[] = "IsInternal";
inline constexpr char kCheckInternal[] = "CheckInternal";
inline constexpr char kChanged[] = "changed";
// SetDeveloperMode's and RequestRefresh's answers
inline constexpr char kSuccess[] = "success";
// setEulaAccepted, getEulaShowRequest, setGUILanguageIso
inline constexpr char kAccepted[] = "accepted";
inline constexpr char kText[] = "Text";
inline constexpr char kIso[] = "iso";
// getUnattendedWait's answer (with "Text")
inline constexpr char kReasons[] = "Reasons";
inline constexpr char kWaitingJobs[] = "WaitingJobs";

}  // namespace wire

}  // namespace vks
