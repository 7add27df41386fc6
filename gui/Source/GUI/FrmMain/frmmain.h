// The GUI's main window: the software table, the settings page and the tray icon. It
// implements IVKusGui for the controller and reports the user's actions to IGuiActionListener.
// Products and states arrive through queued signals and are applied on the next event pass.
#pragma once

#include <QSystemTrayIcon>
#include <map>

#include "gui/Source/GUI/IVKusGui/ivkusgui.h"
#include "gui/Source/GUI/IVKusGui/metatypes.h"
#include "gui/Source/GUI/MyQMainWindow/myqmainwindow.h"

class QLabel;
class QTabWidget;
class QTableWidget;
class QToolButton;
class QWidget;

namespace vks::gui {

class FrmMain : public MyQMainWindow, public IVKusGui {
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

    QTableWidget* softwareTable() const { return m_table; }
    bool developerMode() const { return m_developerMode; }
    // Products in the table, by server name.
    std::size_t rowCount() const { return m_rows.size(); }

signals:
    void devChange(bool isDev, bool isInternal);
    void messageDlgCall(vks::gui::InfoMessage message);
    void messageTrayCall(vks::gui::InfoMessage message);
    void downloadProgramAdded(vks::gui::SoftwareRef program);
    void downloadStateChanged(vks::gui::DownloadStateRef state);
    void evtShowEula();

public slots:
    void forceShow();
    void refreshSoftwareTable();
    void onCloseProgram();
    void showInfoDlg(vks::gui::InfoMessage message);
    void showInfoTrayMsg(vks::gui::InfoMessage message);
    void onActionDevModeChange_inner(bool isDev, bool isInternal);
    void onDownloadableProgramAdded(vks::gui::SoftwareRef program);
    void onDownloadStateChanged(vks::gui::DownloadStateRef state);
    void onTrayIconActivation(QSystemTrayIcon::ActivationReason reason);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Row {
        Software software;
        DownloadState state;
        int index = 0;
    };

    void buildForm();
    void setTexts();
    void refreshRow(Row& row);

    IGuiActionListener* m_listener;
    QTabWidget* m_tabs = nullptr;
    QTableWidget* m_table = nullptr;
    QToolButton* m_btnRefresh = nullptr;
    QWidget* m_widDeveloperMode = nullptr;
    QWidget* m_widInternalMode = nullptr;
    QLabel* m_lblDeveloperMode = nullptr;
    QLabel* m_lblIsInternal = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    std::map<VKString, Row> m_rows;
    bool m_developerMode = false;
    bool m_closeToTray = true;
    VKString m_savedLanguage;
    int m_trayMessageTime = 2500;
};

}  // namespace vks::gui
