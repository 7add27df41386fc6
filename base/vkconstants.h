// Identity constants shared by the service and the GUI: names, registry keys and value names.
// Flat on purpose: each section below is owned by one subsystem; add new names to the end of
// the matching section and never change an existing value (other programs read the same keys).
#pragma once

namespace vks::constants {

// ---------------------------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------------------------

// Service name; also the name of the service's own registry key.
inline constexpr char16_t kServiceName[] = u"VKSUpdateService";
// Display name of the service and window title of the GUI.
inline constexpr char16_t kServiceDisplayName[] = u"VKS Update Service";
// Short prefix of event names and log texts.
inline constexpr char16_t kShortPrefix[] = u"VKUS";
// Prefix of the named events.
inline constexpr char16_t kGlobalPrefix[] = u"Global\\";
// Host of the local control interface.
inline constexpr char16_t kLocalHost[] = u"127.0.0.1";
inline constexpr char16_t kLocalHostName[] = u"localhost";

// ---------------------------------------------------------------------------------------------
// Registry keys (below HKEY_LOCAL_MACHINE; Language below HKEY_CURRENT_USER)
// ---------------------------------------------------------------------------------------------

inline constexpr char16_t kParentKey[] = u"SOFTWARE\\Veskaro\\";
inline constexpr char16_t kMainKey[] = u"SOFTWARE\\Veskaro\\VKSUpdateService";

// Names of the subkeys, relative to the main key.
inline constexpr char16_t kSubKeyXmlRpc[] = u"XmlRpc";
inline constexpr char16_t kSubKeyConnection[] = u"Connection";
inline constexpr char16_t kSubKeyProxy[] = u"Connection\\Proxy";
inline constexpr char16_t kSubKeyInstalledPrograms[] = u"InstalledPrograms";
inline constexpr char16_t kSubKeyQueuedPrograms[] = u"QueuedPrograms";
inline constexpr char16_t kSubKeyRovadoDE[] = u"RovadoDE";

// Full paths of the subkeys, as opened from the root.
inline constexpr char16_t kXmlRpcKey[] = u"SOFTWARE\\Veskaro\\VKSUpdateService\\XmlRpc";
inline constexpr char16_t kConnectionKey[] = u"SOFTWARE\\Veskaro\\VKSUpdateService\\Connection";
inline constexpr char16_t kProxyKey[] = u"SOFTWARE\\Veskaro\\VKSUpdateService\\Connection\\Proxy";
inline constexpr char16_t kInstalledProgramsKey[] =
    u"SOFTWARE\\Veskaro\\VKSUpdateService\\InstalledPrograms";
inline constexpr char16_t kQueuedProgramsKey[] =
    u"SOFTWARE\\Veskaro\\VKSUpdateService\\QueuedPrograms";
// Installations cut off by a stop or a crash, one record per product with the values of a
// QueuedPrograms record: a postponed installation of the same product keeps its own record.
inline constexpr char16_t kRecoveryProgramsKey[] =
    u"SOFTWARE\\Veskaro\\VKSUpdateService\\RecoveryPrograms";
inline constexpr char16_t kRovadoDEKey[] = u"SOFTWARE\\Veskaro\\VKSUpdateService\\RovadoDE";
// The public keys whose signed manifests are trusted, one value per key id.
inline constexpr char16_t kTrustKey[] = u"SOFTWARE\\Veskaro\\VKSUpdateService\\Trust";

// ---------------------------------------------------------------------------------------------
// Registry value names
// ---------------------------------------------------------------------------------------------

// Main key.
inline constexpr char16_t kValueMUUID[] = u"MUUID";
inline constexpr char16_t kValueDevOptions[] = u"devOptions";
inline constexpr char16_t kValueSearchOldVKSSoftware[] = u"SearchOldVKSSoftware";
// The program that installs and repairs installer packages (default "msiexec", found on PATH).
inline constexpr char16_t kValueInstallerProgram[] = u"InstallerProgram";
// A group name (string): when set, only root and the group's members may make changing calls
// on the control port; reading stays open to every local user.
inline constexpr char16_t kValueAdminGroup[] = u"AdminGroup";
// Manners of unattended downloads (DWORDs; see the README's service section).
inline constexpr char16_t kValueWaitOnMetered[] = u"WaitOnMetered";
inline constexpr char16_t kValueWaitOnBattery[] = u"WaitOnBattery";
inline constexpr char16_t kValueMaxDownloadKiBps[] = u"MaxDownloadKiBps";
inline constexpr char16_t kValueLimitUserDownloads[] = u"LimitUserDownloads";
// DWORD: 1 refuses every version without a valid signed manifest (0 or missing: not checked).
inline constexpr char16_t kValueRequireSignature[] = u"RequireSignature";

// XmlRpc, Connection and Connection\Proxy ("Adress" is the stored spelling).
inline constexpr char16_t kValuePort[] = u"Port";
inline constexpr char16_t kValueAdress[] = u"Adress";
inline constexpr char16_t kValueEnabled[] = u"Enabled";
inline constexpr char16_t kValueType[] = u"Type";
inline constexpr char16_t kValueAdminSettings[] = u"AdminSettings";

// InstalledPrograms\<product> and QueuedPrograms\<product>.
inline constexpr char16_t kValueOsteroName[] = u"OsteroName";
inline constexpr char16_t kValueAutoUpdateEnabled[] = u"AutoUpdateEnabled";
inline constexpr char16_t kValueDisplayName[] = u"DisplayName";
inline constexpr char16_t kValueInstallLocation[] = u"InstallLocation";
inline constexpr char16_t kValueInstallVersion[] = u"InstallVersion";
inline constexpr char16_t kValueIsDevVersion[] = u"IsDevVersion";
inline constexpr char16_t kValuePath[] = u"Path";
inline constexpr char16_t kValueVersion[] = u"Version";
inline constexpr char16_t kValueIsInternalSoftware[] = u"IsInternalSoftware";

// Per user, below HKEY_CURRENT_USER\<main key>: the GUI's language code.
inline constexpr char16_t kValueLanguage[] = u"Language";

// ---------------------------------------------------------------------------------------------
// Update-server connection defaults written on first start
// ---------------------------------------------------------------------------------------------

inline constexpr char16_t kDefaultServerHost[] = u"localhost";
inline constexpr unsigned short kDefaultServerPort = 8097;

// ---------------------------------------------------------------------------------------------
// Named events (state and signalling)
// ---------------------------------------------------------------------------------------------

// Names without the "Global\" prefix; both programs build the same list in this order.
inline constexpr char16_t kEventNewSoftwareListAvailable[] = u"VKUS_event_newSoftwareListAvailable";
inline constexpr char16_t kEventUpdateDownloadState[] = u"VKUS_event_updateDownloadState";
inline constexpr char16_t kEventNewNotification[] = u"VKUS_event_newNotification";
inline constexpr char16_t kEventRequestSelfUpdate[] = u"VKUS_event_requestSelfUpdate";
inline constexpr char16_t kEventDownloadFinished[] = u"VKUS_event_downloadFinished";
inline constexpr char16_t kEventGuiCloseRequest[] = u"VKUS_event_GuiCloseRequest";
inline constexpr char16_t kEventShowRequest[] = u"VKUS_event_showRequest";
inline constexpr char16_t kEventError[] = u"VKUS_event_Error";
inline constexpr char16_t kEventDeveloperModeChanged[] = u"VKUS_event_DeveloperModeChanged";
inline constexpr char16_t kEventHeartbeat[] = u"VKUS_event_Heartbeat";
inline constexpr char16_t kEventShowEula[] = u"VKUS_event_showEula";
inline constexpr char16_t kEventServiceInit[] = u"VKUS_event_serviceInit";

inline constexpr const char16_t* kEventNames[] = {
    kEventNewSoftwareListAvailable,
    kEventUpdateDownloadState,
    kEventNewNotification,
    kEventRequestSelfUpdate,
    kEventDownloadFinished,
    kEventGuiCloseRequest,
    kEventShowRequest,
    kEventError,
    kEventDeveloperModeChanged,
    kEventHeartbeat,
    kEventShowEula,
    kEventServiceInit,
};
inline constexpr unsigned kEventCount = sizeof(kEventNames) / sizeof(kEventNames[0]);

// ---------------------------------------------------------------------------------------------
// XML-RPC method names (control interface)
// ---------------------------------------------------------------------------------------------

// 8-bit on the wire; the odd spellings are part of the protocol.
inline constexpr char kMethodGuiOpened[] = "XmlRpc_GuiOpened";
inline constexpr char kMethodGuiClosed[] = "XmlRpc_GuiClosed";
inline constexpr char kMethodGetFinishedDownloads[] = "XmlRpc_GetFinishedDownloads";
inline constexpr char kMethodStartSelfUpdate[] = "XmlRpc_StartSelfUpdate";
inline constexpr char kMethodGetNotifications[] = "XmlRpc_GetNotifications";
inline constexpr char kMethodGetDownloadState[] = "XmlRpc_GetDownloadState";
inline constexpr char kMethodGetDownloadStates[] = "XmlRpc_GetDownloadStates";
inline constexpr char kMethodGetSoftwareList[] = "XmlRpc_GetSoftwareList";
inline constexpr char kMethodStopDownload[] = "XmlRpc_StopDownload";
inline constexpr char kMethodStartDownload[] = "XmlRpc_StartDownload";
inline constexpr char kMethodSetProxy[] = "XmlRpc_SetProxy";
inline constexpr char kMethodGetDeveloperMode[] = "XmlRpc_GetDeveloperMode";
inline constexpr char kMethodSetDeveloperMode[] = "XmlRpc_SetDeveloperMode";
inline constexpr char kMethodSetSoftwareAutoUpate[] = "XmlRpc_SetSoftwareAutoUpate";
inline constexpr char kMethodRequestRefresh[] = "XmlRpc_RequestRefresh";
inline constexpr char kMethodSetEulaAccepted[] = "XmlRpc_setEulaAccepted";
inline constexpr char kMethodGetEulaShowRequest[] = "XmlRpc_getEulaShowRequest";
inline constexpr char kMethodSetGUILanguageIso[] = "XmlRpc_setGUILanguageIso";
// Why unattended downloads wait (an addition of this service; older GUIs never call it).
inline constexpr char kMethodGetUnattendedWait[] = "XmlRpc_GetUnattendedWait";
// Shared name that the service does not serve (calls of it get a fault).
inline constexpr char kMethodGetLastError[] = "XmlRpc_GetLastError";

// Path of the control interface's requests.
inline constexpr char kXmlRpcPath[] = "/RPC2";

// ---------------------------------------------------------------------------------------------
// Job states, job error codes and update triggers (numbers seen by the GUI; never change them)
// ---------------------------------------------------------------------------------------------

// Why unattended downloads wait: bits, combined (XmlRpc_GetUnattendedWait's "Reasons").
enum UnattendedWait : unsigned {
    WAIT_NONE = 0,
    WAIT_METERED = 1,     // the connection is metered
    WAIT_ON_BATTERY = 2,  // the computer runs on battery
};

enum JobState : int {
    STATE_NEW = 0,
    STATE_STARTED = 1,
    STATE_CHECKING = 2,
    STATE_QUEUED_DOWNLOAD = 16,
    STATE_DOWNLOADING = 17,
    STATE_DOWNLOAD_FINISHED = 31,
    STATE_QUEUED_INSTALL = 32,
    STATE_INSTALLING = 33,
    STATE_UPDATE_WAIT = 48,
    STATE_INSTALLED = 80,
    STATE_CANCEL_REQUESTED = 81,
    STATE_CANCELED = 82,
    STATE_ERROR = 255,
};

inline constexpr const char16_t* toText(JobState state) {
    switch (state) {
        case STATE_NEW:
            return u"STATE_NEW";
        case STATE_STARTED:
            return u"STATE_STARTED";
        case STATE_CHECKING:
            return u"STATE_CHECKING";
        case STATE_QUEUED_DOWNLOAD:
            return u"STATE_QUEUED_DOWNLOAD";
        case STATE_DOWNLOADING:
            return u"STATE_DOWNLOADING";
        case STATE_DOWNLOAD_FINISHED:
            return u"STATE_DOWNLOAD_FINISHED";
        case STATE_QUEUED_INSTALL:
            return u"STATE_QUEUED_INSTALL";
        case STATE_INSTALLING:
            return u"STATE_INSTALLING";
        case STATE_UPDATE_WAIT:
            return u"STATE_UPDATE_WAIT";
        case STATE_INSTALLED:
            return u"STATE_INSTALLED";
        case STATE_CANCEL_REQUESTED:
            return u"STATE_CANCEL_REQUESTED";
        case STATE_CANCELED:
            return u"STATE_CANCELED";
        case STATE_ERROR:
            return u"STATE_ERROR";
    }
    return u"STATE_UNKNOWN";
}

// States 1..63 count as active (a job of the product is still under way).
inline constexpr bool isActiveJobState(int state) { return state >= 1 && state <= 63; }

enum JobError : unsigned {
    DLERR_NONE = 0,
    DLERR_GENERAL = 1,
    DLERR_CONNECTION = 5,
    DLERR_NO_ANSWER = 6,
    DLERR_UNKNOWN_PRODUCT = 7,
    DLERR_DOWNLOAD = 9,
    DLERR_QUEUE_FOR_RESTART = 10,
    DLERR_FILE = 12,
    DLERR_EXTRACT = 13,
    DLERR_CHECK = 14,
    // The version's signed manifest is missing, badly signed, by an unknown key, or does not
    // match its files.
    DLERR_SIGNATURE = 15,
};

inline constexpr const char16_t* toText(JobError error) {
    switch (error) {
        case DLERR_NONE:
            return u"DLERR_NONE";
        case DLERR_GENERAL:
            return u"DLERR_GENERAL";
        case DLERR_CONNECTION:
            return u"DLERR_CONNECTION";
        case DLERR_NO_ANSWER:
            return u"DLERR_NO_ANSWER";
        case DLERR_UNKNOWN_PRODUCT:
            return u"DLERR_UNKNOWN_PRODUCT";
        case DLERR_DOWNLOAD:
            return u"DLERR_DOWNLOAD";
        case DLERR_QUEUE_FOR_RESTART:
            return u"DLERR_QUEUE_FOR_RESTART";
        case DLERR_FILE:
            return u"DLERR_FILE";
        case DLERR_EXTRACT:
            return u"DLERR_EXTRACT";
        case DLERR_CHECK:
            return u"DLERR_CHECK";
        case DLERR_SIGNATURE:
            return u"DLERR_SIGNATURE";
    }
    return u"DLERR_UNKNOWN";
}

// Tested bit-wise: 0x20 install at once, 0x10 postpone unless the package says otherwise.
enum UpdateTrigger : unsigned {
    TRIGGER_UNATTENDED = 0x12,
    TRIGGER_USER = 0x21,
    TRIGGER_RECOVERED = 0x22,
};

inline constexpr const char16_t* toText(UpdateTrigger trigger) {
    switch (trigger) {
        case TRIGGER_UNATTENDED:
            return u"TRIGGER_UNATTENDED";
        case TRIGGER_USER:
            return u"TRIGGER_USER";
        case TRIGGER_RECOVERED:
            return u"TRIGGER_RECOVERED";
    }
    return u"TRIGGER_UNKNOWN";
}

// ---------------------------------------------------------------------------------------------
// GUI translation keys
// ---------------------------------------------------------------------------------------------

}  // namespace vks::constants
