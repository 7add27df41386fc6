// The two interfaces between the controller and the main window: the window's operations the
// controller uses (IVKusGui) and the user's actions the window reports (IGuiActionListener).
// Both sides run on the GUI thread.
#pragma once

#include <cstdint>

#include "base/vkstring.h"
#include "base/vkversion.h"
#include "gui/Source/XmlRpcClientHandler/guirecords.h"

namespace vks::gui {

class IVKusGui {
public:
    virtual ~IVKusGui() = default;
    virtual void updateDownloadState(DownloadStateRef state) = 0;
    virtual void addSoftware(SoftwareRef software) = 0;
    virtual void clearSoftware() = 0;
    virtual void beginSoftwareList() = 0;
    virtual void showWindow() = 0;
    virtual void bringToFront() = 0;
    virtual void showMessage(const InfoMessage& message) = 0;
    // False once the window was closed for good.
    virtual bool isWindowOpen() = 0;
    // toTray: hide only; otherwise close for good.
    virtual void closeWindow(bool toTray) = 0;
    virtual void hideToTray() = 0;
    virtual void setDeveloperInfo(bool isDev, bool isInternal) = 0;
    // False disables the software table.
    virtual void setServiceAlive(bool alive) = 0;
    virtual void showEula(const VKString& title, const VKString& text) = 0;
    // True once the EULA dialog was answered; `accepted` receives the answer.
    virtual bool pollEulaAnswer(bool& accepted) = 0;
    // The applied language code.
    virtual VKString currentLanguage() = 0;
    // False while the service is taken for not answering: the window says so.
    virtual void setServiceAnswering(bool /*answering*/) {}
    // Shown and not minimised: the loop keeps its short period only then.
    virtual bool isWindowShown() { return true; }
    // Called on every loop pass: a window hidden to a tray that went away comes back.
    virtual void checkTray() {}
};

class IGuiActionListener {
public:
    virtual ~IGuiActionListener() = default;
    virtual void refreshAll() = 0;
    virtual bool requestRefresh() = 0;
    virtual void clearDownloadTable() = 0;
    virtual void startDownload(const VKString& name, bool isInternal, const VKVersion& version) = 0;
    virtual void stopDownload(int32_t id) = 0;
    virtual bool setProxy(const ProxyInfo& proxy) = 0;
    virtual void developerModeChanged(bool isDev, bool isInternal) = 0;
    virtual bool setAutoUpdate(const VKString& name, bool state) = 0;
    virtual ProxyInfo proxyNone() = 0;
    virtual ProxyInfo proxyManual(const VKString& address, int32_t port) = 0;
    virtual ProxyInfo proxySystem() = 0;
    virtual bool setGuiLanguage(const VKString& iso) = 0;
};

}  // namespace vks::gui
