// The GUI's main window: the software table, the settings page and the tray icon. It
// implements IVKusGui for the controller and reports the user's actions to IGuiActionListener.
// Products and states arrive through queued signals and are applied on the next event pass.
#pragma once

#include <QSystemTrayIcon>
#include <functional>
#include <map>
#include <memory>

#include "base/vkregistry.h"
#include "gui/Source/GUI/IVKusGui/ivkusgui.h"
#include "gui/Source/GUI/IVKusGui/metatypes.h"
#include "gui/Source/GUI/MyQMainWindow/myqmainwindow.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QModelIndex;
class QTabWidget;
class QTableWidget;
class QToolButton;
class QWidget;

namespace vks::gui {

class EulaDlg;
class SoftwareRow;
class SoftwareTable;
class VKAboutDlg;

// The service's connection settings as the GUI reads them (read access only).
struct ConnectionSettings {
    VKString address;  // the update server
    uint16_t port = 0;
    ProxyInfo proxy;             // the proxy in the registry
    bool adminSettings = false;  // the administrator fixed the proxy
};
ConnectionSettings readConnectionSettings();

class FrmMain : public MyQMainWindow, public IVKusGui, public IVKRegistryChangeWatcherListener {
    Q_OBJECT
public:
    explicit FrmMain(IGuiActionListener* listener, QWidget* parent = nullptr);
    ~FrmMain() override;

    // IVKusGui
    void updateDownloadState(DownloadStateRef state) override;
    void addSoftware(SoftwareRef software) override;
    void clearSoftware() override;
    void beginSoftwareList() override;
    void showWindow() override;
    void bringToFront() override;
    void showMessage(const InfoMessage& message) override;
    bool isWindowOpen() override;
    void closeWindow(bool toTray) override;
    void hideToTray() override;
    void setDeveloperInfo(bool isDev, bool isInternal) override;
    void setServiceAlive(bool alive) override;
    void showEula(const VKString& title, const VKString& text) override;
    bool pollEulaAnswer(bool& accepted) override;
    VKString currentLanguage() override;
    void setServiceAnswering(bool answering) override;
    bool isWindowShown() override;
    void checkTray() override;

    // Whether a tray can show the icon now (a tray host, or a StatusNotifierItem host).
    static bool trayAvailable();
    // Replaces Qt's answer to trayAvailable() (tests, pictures); empty: Qt's.
    static void setTrayCheck(std::function<bool()> check);

    // IVKRegistryChangeWatcherListener (the watcher's thread): the proxy is refreshed on the
    // GUI thread.
    void onRegistryKeyChange(const VKSharedPtr<VKRegistry>& registry) override;

    // Looks up the proxy the service is to use and sends it: the user's session proxy for the
    // update server unless the administrator fixed the proxy.
    void refreshProxy(bool followSystem);
    // Switches the language and every text, refills the language list, tells the service.
    void applyLanguage(const VKString& code);

    QTableWidget* softwareTable() const;
    bool developerMode() const { return m_developerMode; }
    bool settingsChanged() const { return m_settingsChanged; }
    const VKString& editedLanguage() const { return m_edited.language; }
    // Products in the table, by server name.
    std::size_t rowCount() const { return m_rows.size(); }
    SoftwareRow* row(const VKString& name) const;
    EulaDlg* eulaDialog() const { return m_eulaDlg.get(); }
    VKAboutDlg* aboutDialog() const { return m_aboutDlg.get(); }
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    // Whether the connection watcher runs (its key could be opened).
    bool watchesConnection() const { return m_connectionWatcher != nullptr; }

signals:
    void devChange(bool isDev, bool isInternal);
    void messageDlgCall(vks::gui::InfoMessage message);
    void messageTrayCall(vks::gui::InfoMessage message);
    void downloadProgramAdded(vks::gui::SoftwareRef program);
    void downloadStateChanged(vks::gui::DownloadStateRef state);
    void evtShowEula();

public slots:
    void forceShow();
    void releaseDownloadableProgramms();
    void onActionDevModeChange_inner(bool isDev, bool isInternal);
    void onDownloadableProgramAdded(vks::gui::SoftwareRef program);
    void configureProxyGUI();
    void refreshSoftwareTable();
    void clearDownloadTable();
    void showLicenceDialog();
    void btnDownloadClick(vks::VKString name, bool isInternalSoft, vks::VKVersion version);
    void btnStopClick(unsigned long id);
    void onSaveSettings();
    void onRevertSettings();
    void onProxySettingsDlgOpen();
    void onSettingsChange();
    void onCloseProgram();
    void showInfoDlg(vks::gui::InfoMessage message);
    void showInfoTrayMsg(vks::gui::InfoMessage message);
    void onSWAutoUpdateChange(vks::VKString sName, bool bState);
    void onSoftwareRowWidthChanged();
    void onDownloadStateChanged(vks::gui::DownloadStateRef pDownlState);
    void onCobxLanguageChange(int index);
    void onTrayIconActivation(QSystemTrayIcon::ActivationReason reason);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Settings {
        ProxyInfo proxy;
        VKString language;
    };

    void buildForm();
    QWidget* buildSettingsPage();
    void setTexts();
    void setHeaderTexts();
    void adjustColumnWidths();
    // Column widths and the keyboard order follow the rows once the current batch is applied.
    void scheduleLayout();
    void layoutRows();
    // Hides to the tray, or minimises when there is none to come back from.
    void hideOrMinimise();

    IGuiActionListener* m_listener;
    QTabWidget* m_tabs = nullptr;
    SoftwareTable* m_table = nullptr;
    QToolButton* m_btnRefresh = nullptr;
    QWidget* m_widEulaInfo = nullptr;
    QLabel* m_lblEulaInfo = nullptr;
    QLabel* m_lblServiceState = nullptr;
    QToolButton* m_btnInfo = nullptr;
    QGroupBox* m_grpBoxProxy = nullptr;
    QToolButton* m_btnProxySystem = nullptr;
    QGroupBox* m_grpBoxLang = nullptr;
    QComboBox* m_cobxLanguage = nullptr;
    QWidget* m_widDeveloperMode = nullptr;
    QWidget* m_widInternalMode = nullptr;
    QLabel* m_lblDeveloperMode = nullptr;
    QLabel* m_lblIsInternal = nullptr;
    QToolButton* m_btnCancel = nullptr;
    QToolButton* m_btnOK = nullptr;
    QToolButton* m_btnApply = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    std::unique_ptr<EulaDlg> m_eulaDlg;
    std::unique_ptr<VKAboutDlg> m_aboutDlg;
    std::unique_ptr<VKRegistryChangeWatcher> m_connectionWatcher;
    std::map<VKString, std::shared_ptr<SoftwareRow>> m_rows;
    // Rows created since the last layout pass, not yet in the table.
    std::vector<std::weak_ptr<SoftwareRow>> m_pendingRows;
    Settings m_edited, m_saved;
    bool m_settingsChanged = false;
    bool m_developerMode = false;
    bool m_closeToTray = true;
    bool m_ctrlHeld = false;
    bool m_eulaWaiting = false;
    bool m_layoutScheduled = false;
    int m_trayMessageTime = 2500;
};

}  // namespace vks::gui
