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
inline constexpr char16_t kRovadoDEKey[] = u"SOFTWARE\\Veskaro\\VKSUpdateService\\RovadoDE";

// ---------------------------------------------------------------------------------------------
// Registry value names
// ---------------------------------------------------------------------------------------------

// Main key.
inline constexpr char16_t kValueMUUID[] = u"MUUID";
inline constexpr char16_t kValueDevOptions[] = u"devOptions";
inline constexpr char16_t kValueSearchOldVKSSoftware[] = u"SearchOldVKSSoftware";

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
    kEventNewSoftwareListAvailable, kEventUpdateDownloadState, kEventNewNotification,
    kEventRequestSelfUpdate,        kEventDownloadFinished,    kEventGuiCloseRequest,
    kEventShowRequest,              kEventError,               kEventDeveloperModeChanged,
    kEventHeartbeat,                kEventShowEula,            kEventServiceInit,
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
// Shared name that the service does not serve (calls of it get a fault).
inline constexpr char kMethodGetLastError[] = "XmlRpc_GetLastError";

// Path of the control interface's requests.
inline constexpr char kXmlRpcPath[] = "/RPC2";

// ---------------------------------------------------------------------------------------------
// GUI translation keys
// ---------------------------------------------------------------------------------------------

}  // namespace vks::constants
