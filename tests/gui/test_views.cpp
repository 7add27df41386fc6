// The main window, its rows, the settings page and the dialogs, offscreen. The window talks to
// a recording listener in place of the controller; registry and environment are the test's own.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>

#include "base/vkconstants.h"
#include "base/vknamedevent.h"
#include "base/vkregistry.h"
#include "base/vksysinfo.h"
#include "gui/Source/Controll/controll.h"
#include "gui/Source/GUI/EulaDlg/euladlg.h"
#include "gui/Source/GUI/FrmMain/frmmain.h"
#include "gui/Source/GUI/VKAboutDlg/vkaboutdlg.h"
#include "gui/Source/SoftwareTableRow/softwaretablerow.h"
#include "gui/Source/Translator/vktranslator.h"
#include "gui/Source/qtstring.h"
#include "tests/gui/support/fakeservice.h"
#include "tests/gui/support/guitestenv.h"

using namespace vks;
using namespace vks::gui;

namespace {

struct RecordingListener : IGuiActionListener {
    std::vector<std::tuple<VKString, bool, VKVersion>> downloads;
    std::vector<int32_t> stops;
    std::vector<ProxyInfo> proxies;
    std::vector<std::pair<VKString, bool>> autoUpdates;
    std::vector<VKString> languages;
    int refreshRequests = 0;

    void refreshAll() override {}
    bool requestRefresh() override {
        ++refreshRequests;
        return true;
    }
    void clearDownloadTable() override {}
    void startDownload(const VKString& n, bool i, const VKVersion& v) override {
        downloads.emplace_back(n, i, v);
    }
    void stopDownload(int32_t id) override { stops.push_back(id); }
    bool setProxy(const ProxyInfo& p) override {
        proxies.push_back(p);
        return true;
    }
    void developerModeChanged(bool, bool) override {}
    bool setAutoUpdate(const VKString& n, bool s) override {
        autoUpdates.emplace_back(n, s);
        return true;
    }
    ProxyInfo proxyNone() override { return {}; }
    ProxyInfo proxyManual(const VKString&, int32_t) override { return {}; }
    ProxyInfo proxySystem() override { return {}; }
    bool setGuiLanguage(const VKString& iso) override {
        languages.push_back(iso);
        return true;
    }
};

SoftwareRef product(const char16_t* name, const char* installed,
                    std::initializer_list<const char*> versions) {
    SoftwareRef s(new Software());
    s->OsteroName = name;
    s->DisplayName = VKString(name) + VKString(u" Suite");
    s->installedVersion = VKVersion(installed);
    for (const char* v : versions) s->appendVersion(VKVersion(v));
    return s;
}

DownloadStateRef state(const char16_t* name, int stateNo, uint32_t pos = 0, uint32_t size = 0,
                       int id = 7) {
    DownloadStateRef s(new DownloadState());
    s->Name = name;
    s->State = stateNo;
    s->Pos = pos;
    s->Size = size;
    s->ID = id;
    return s;
}

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, 0);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, 0);
}

class ViewTest : public ::testing::Test {
protected:
    vks::test::TempDir root;
    vks::test::ScopedEnv registry{"VKS_REGISTRY_ROOT", root / "registry"};
    vks::test::ScopedEnv http{"http_proxy", std::nullopt};
    vks::test::ScopedEnv httpUpper{"HTTP_PROXY", std::nullopt};
    vks::test::ScopedEnv https{"https_proxy", std::nullopt};
    vks::test::ScopedEnv all{"all_proxy", std::nullopt};
    vks::test::ScopedEnv allUpper{"ALL_PROXY", std::nullopt};
    vks::test::ScopedEnv noProxy{"no_proxy", std::nullopt};
    RecordingListener listener;
    std::unique_ptr<FrmMain> window;

    void SetUp() override {
        setUserLanguage(u"en");
        window = std::make_unique<FrmMain>(&listener);
    }
    void TearDown() override { window.reset(); }

    static void setUserLanguage(const char16_t* code) {
        VKRegistry reg(VKRegistryRoot::CurrentUser);
        reg.setAccessMask(0xF003F);
        ASSERT_TRUE(reg.create(constants::kMainKey));
        ASSERT_TRUE(reg.writeString(constants::kValueLanguage, VKString(code)));
    }
    static VKString userLanguage() {
        VKRegistry reg(VKRegistryRoot::CurrentUser);
        reg.setAccessMask(0x20019);
        VKString code;
        if (reg.open(constants::kMainKey)) (void)reg.tryReadString(constants::kValueLanguage, code);
        return code;
    }

    SoftwareRow* add(const SoftwareRef& s) {
        window->addSoftware(s);
        settle();
        return window->row(s->OsteroName);
    }
    void setState(const DownloadStateRef& s) {
        window->updateDownloadState(s);
        settle();
    }
    template <class T>
    T* child(const char* name) {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
};

bool iconIs(QToolButton* b, const char* resource) {
    const QImage want = QIcon(QString::fromLatin1(resource)).pixmap(32, 32).toImage();
    const QImage got = b->icon().pixmap(32, 32).toImage();
    return !want.isNull() && want == got;
}

const char kDownload[] = ":/resource/btn_download_32_32.png";
const char kCancel[] = ":/resource/btn_cancel_32_32.png";
const char kRepair[] = ":/resource/Repair_32_32.png";

}  // namespace

// ---- rows ------------------------------------------------------------------------------------

TEST_F(ViewTest, InstalledHighestVersionShowsRepairAndDownloadsThatVersion) {
    SoftwareRow* row = add(product(u"Alpha", "2.1.0.4", {"1.0.0.0", "2.1.0.4"}));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->installedItem()->text(), QStringLiteral("2.1.0"));
    EXPECT_EQ(row->textPage()->text(), QStringLiteral("2.1.0"));
    EXPECT_TRUE(iconIs(row->actionButton(), kRepair));
    EXPECT_FALSE(iconIs(row->actionButton(), kDownload));
    EXPECT_TRUE(row->actionButton()->isEnabled());
    row->actionButton()->click();
    ASSERT_EQ(listener.downloads.size(), 1u);
    EXPECT_EQ(std::get<0>(listener.downloads[0]), VKString(u"Alpha"));
    // All four parts of the version, not only the three shown.
    EXPECT_EQ(std::get<2>(listener.downloads[0]), VKVersion(2, 1, 0, 4));
}

TEST_F(ViewTest, ButtonWithoutAValidVersionIsDisabled) {
    struct Case {
        bool developerMode;
        std::initializer_list<const char*> versions;
        const char* shown;
    };
    const Case cases[] = {{true, {}, "No version available"}, {false, {"0.0.0.0"}, "0.0.0"}};
    for (const Case& c : cases) {
        window->clearSoftware();
        window->onActionDevModeChange_inner(c.developerMode, false);
        SoftwareRow* row = add(product(u"Beta", "0.0.0.0", c.versions));
        ASSERT_NE(row, nullptr);
        EXPECT_FALSE(row->actionButton()->isEnabled()) << c.shown;
        EXPECT_TRUE(iconIs(row->actionButton(), kDownload));
        EXPECT_EQ(row->installedItem()->text(), QStringLiteral("-"));
        EXPECT_FALSE(row->nameItem()->flags() & Qt::ItemIsEnabled);
        if (!c.developerMode) {
            EXPECT_EQ(row->textPage()->text(), QString::fromLatin1(c.shown));
        }
        row->btnReleased();
        EXPECT_TRUE(listener.downloads.empty());
    }
}

TEST_F(ViewTest, ProductWithoutVersionsIsListedOnlyInDeveloperMode) {
    EXPECT_EQ(add(product(u"Gamma", "1.0.0.0", {})), nullptr);
    window->onActionDevModeChange_inner(true, false);
    EXPECT_NE(add(product(u"Gamma", "1.0.0.0", {})), nullptr);
}

TEST_F(ViewTest, DownloadShowsProgressThenCanceledAndTheDownloadButtonAgain) {
    SoftwareRow* row = add(product(u"Delta", "0.0.0.0", {"3.0.0.0", "3.1.0.2"}));
    ASSERT_NE(row, nullptr);
    setState(state(u"Delta", 16));
    EXPECT_EQ(row->textPage()->text(), QStringLiteral("Waiting for download"));
    setState(state(u"Delta", 17, 250, 1000, 9));
    ASSERT_NE(row->progressPage(), nullptr);
    EXPECT_EQ(row->pages()->currentWidget(), row->progressPage());
    EXPECT_EQ(row->progressPage()->maximum(), 1000);
    EXPECT_EQ(row->progressPage()->value(), 250);
    EXPECT_TRUE(iconIs(row->actionButton(), kCancel));
    EXPECT_EQ(row->buttonMode(), SoftwareRow::ModeStop);
    row->actionButton()->click();
    ASSERT_EQ(listener.stops, std::vector<int32_t>{9});

    setState(state(u"Delta", 82));
    EXPECT_EQ(row->pages()->currentWidget(), row->textPage());
    EXPECT_EQ(row->textPage()->text(), gui::tr(QStringLiteral("STATE CANCELED")));
    EXPECT_TRUE(iconIs(row->actionButton(), kDownload));
    EXPECT_EQ(row->buttonMode(), SoftwareRow::ModeDownload);
    ASSERT_TRUE(row->actionButton()->isEnabled());
    // The state text is no version: the button offers the highest version again.
    row->actionButton()->click();
    ASSERT_EQ(listener.downloads.size(), 1u);
    EXPECT_EQ(std::get<2>(listener.downloads[0]), VKVersion(3, 1, 0, 2));
}

TEST_F(ViewTest, StatesChooseTextIconAndButton) {
    SoftwareRow* row = add(product(u"Eps", "1.0.0.0", {"1.5.0.0"}));
    ASSERT_NE(row, nullptr);
    struct Case {
        int state;
        const char* key;  // nullptr: the version
        const char* icon;
        bool enabled;
    };
    const Case cases[] = {
        {2, "STATE CHECKING", kCancel, true},     {48, "STATE CHECKING", kCancel, true},
        {31, "STATE QUEUE SETUP", kCancel, true}, {32, "STATE QUEUE SETUP", kCancel, true},
        {33, "STATE SETUP", kCancel, false},      {255, "STATE ERROR", kCancel, true},
        {80, nullptr, kDownload, true},           {40, nullptr, kDownload, false}};
    for (const Case& c : cases) {
        setState(state(u"Eps", c.state));
        const QString want =
            c.key != nullptr ? gui::tr(QString::fromLatin1(c.key)) : QStringLiteral("1.5.0");
        EXPECT_EQ(row->textPage()->text(), want) << c.state;
        EXPECT_TRUE(iconIs(row->actionButton(), c.icon)) << c.state;
        EXPECT_EQ(row->actionButton()->isEnabled(), c.enabled) << c.state;
    }
    // A refused signature has words of its own; other errors keep the plain ones.
    for (const auto& [code, key] :
         {std::make_pair(15u, "STATE SIGNATURE ERROR"), std::make_pair(14u, "STATE ERROR")}) {
        DownloadStateRef failed = state(u"Eps", 255);
        failed->ErrorCode = code;
        setState(failed);
        EXPECT_EQ(row->textPage()->text(), gui::tr(QString::fromLatin1(key))) << code;
        EXPECT_NE(gui::tr(QString::fromLatin1(key)), QString::fromLatin1(key)) << code;
    }
    // States of products that are not listed are dropped.
    setState(state(u"Unknown", 17, 1, 2));
    EXPECT_EQ(window->rowCount(), 1u);
}

TEST_F(ViewTest, DeveloperModeColumnIsAddedHiddenAndShownAgain) {
    QTableWidget* table = window->softwareTable();
    add(product(u"Zeta", "1.0.0.0", {"1.0.0.0", "1.2.0.0"}));
    EXPECT_EQ(table->columnCount(), 4);
    window->setDeveloperInfo(true, false);
    settle();
    ASSERT_EQ(table->columnCount(), 5);
    EXPECT_FALSE(table->isColumnHidden(4));
    EXPECT_EQ(table->horizontalHeaderItem(4)->text(), gui::tr(QStringLiteral("AUTO UPDATE")));
    // Between the version and the install column.
    EXPECT_EQ(table->horizontalHeader()->visualIndex(4), 3);
    EXPECT_EQ(table->horizontalHeader()->visualIndex(3), 4);
    SoftwareRow* row = window->row(u"Zeta");
    ASSERT_NE(row->autoUpdateBox(), nullptr);
    EXPECT_EQ(table->cellWidget(0, 4), row->autoUpdateBox());
    EXPECT_TRUE(row->autoUpdateBox()->isEnabled());
    row->autoUpdateBox()->click();
    ASSERT_EQ(listener.autoUpdates.size(), 1u);
    EXPECT_EQ(listener.autoUpdates[0], std::make_pair(VKString(u"Zeta"), true));
    // The combo offers every version, the highest chosen; choosing the installed one repairs.
    ASSERT_NE(row->versionCombo(), nullptr);
    EXPECT_EQ(row->pages()->currentWidget(), row->versionCombo());
    EXPECT_EQ(row->versionCombo()->count(), 2);
    EXPECT_EQ(row->versionCombo()->currentText(), QStringLiteral("1.2.0"));
    EXPECT_TRUE(iconIs(row->actionButton(), kDownload));
    row->versionCombo()->setCurrentIndex(0);
    EXPECT_TRUE(iconIs(row->actionButton(), kRepair));
    row->actionButton()->click();
    ASSERT_EQ(listener.downloads.size(), 1u);
    EXPECT_EQ(std::get<2>(listener.downloads[0]), VKVersion(1, 0, 0, 0));
    // A new list keeps the chosen version.
    add(product(u"Zeta", "1.0.0.0", {"1.0.0.0", "1.2.0.0"}));
    EXPECT_EQ(row->versionCombo()->currentText(), QStringLiteral("1.0.0"));

    window->setDeveloperInfo(false, false);
    settle();
    EXPECT_TRUE(table->isColumnHidden(4));
    EXPECT_EQ(row->pages()->currentWidget(), row->textPage());
    window->setDeveloperInfo(true, false);
    settle();
    EXPECT_EQ(table->columnCount(), 5);
    EXPECT_FALSE(table->isColumnHidden(4));
    EXPECT_EQ(table->horizontalHeader()->visualIndex(4), 3);
}

TEST_F(ViewTest, ClearingTheListRemovesEveryRow) {
    add(product(u"A1", "0.0.0.0", {"1.0.0.0"}));
    add(product(u"A2", "0.0.0.0", {"1.0.0.0"}));
    EXPECT_EQ(window->softwareTable()->rowCount(), 2);
    window->clearSoftware();
    EXPECT_EQ(window->softwareTable()->rowCount(), 0);
    EXPECT_EQ(window->rowCount(), 0u);
    EXPECT_EQ(window->softwareTable()->horizontalHeaderItem(0)->text(), QStringLiteral("Name"));
}

TEST_F(ViewTest, RowControlsAreNamedAndReachableWithTheKeyboard) {
    window->showWindow();
    window->setDeveloperInfo(true, false);
    add(product(u"Beta Monitor", "3.0.0.0", {"3.1.0.0"}));
    add(product(u"Omega", "0.0.0.0", {"2.0.0.0"}));
    settle();
    SoftwareRow* beta = window->row(u"Beta Monitor");
    EXPECT_EQ(beta->actionButton()->accessibleName(),
              QStringLiteral("Download Beta Monitor Suite 3.1.0"));
    EXPECT_EQ(beta->versionCombo()->accessibleName(),
              QStringLiteral("Version of Beta Monitor Suite to install"));
    EXPECT_EQ(beta->autoUpdateBox()->accessibleName(),
              QStringLiteral("Automatic updates of Beta Monitor Suite"));
    // Tab walks from the tabs through every control of every row to the refresh button.
    QApplication::setActiveWindow(window.get());
    window->findChild<QTabWidget*>(QStringLiteral("twMain"))->tabBar()->setFocus();
    auto press = [](Qt::KeyboardModifiers modifiers) {
        QWidget* focus = QApplication::focusWidget();
        if (focus == nullptr) return static_cast<QWidget*>(nullptr);
        QKeyEvent key(QEvent::KeyPress, modifiers ? Qt::Key_Backtab : Qt::Key_Tab, modifiers);
        QApplication::sendEvent(focus, &key);
        return QApplication::focusWidget();
    };
    std::vector<QWidget*> order;
    for (int i = 0; i < 6; ++i) order.push_back(press(Qt::NoModifier));
    SoftwareRow* omega = window->row(u"Omega");
    // Omega is not installed: its automatic-update box is disabled and Tab passes it by.
    ASSERT_NE(omega->autoUpdateBox(), nullptr);
    EXPECT_FALSE(omega->autoUpdateBox()->isEnabled());
    const std::vector<QWidget*> want = {beta->versionCombo(),  beta->autoUpdateBox(),
                                        beta->actionButton(),  omega->versionCombo(),
                                        omega->actionButton(), child<QToolButton>("btnRefresh")};
    ASSERT_GE(order.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(order[i], want[i]) << i;
    // Shift+Tab walks back the same way.
    for (std::size_t i = want.size() - 1; i > 0; --i)
        EXPECT_EQ(press(Qt::ShiftModifier), want[i - 1]) << i;
}

TEST_F(ViewTest, RowsBelowTheViewGetTheirControlsWhenReachedOrRead) {
    window->showWindow();
    QApplication::setActiveWindow(window.get());
    constexpr int kRows = 60;
    for (int i = 0; i < kRows; ++i) {
        const VKString name = VKString(u"P") + VKString(std::to_string(100 + i).c_str());
        window->addSoftware(product(name.c_str(), "0.0.0.0", {"1.0.0.0"}));
    }
    settle();
    QTableWidget* table = window->softwareTable();
    ASSERT_EQ(table->rowCount(), kRows);
    SoftwareRow* last = window->row(u"P159");
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->isRealized());
    // Shift+Tab from the button below the table lands on the last row's button, in view.
    child<QToolButton>("btnRefresh")->setFocus();
    QKeyEvent back(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
    QApplication::sendEvent(QApplication::focusWidget(), &back);
    settle();
    ASSERT_TRUE(last->isRealized());
    EXPECT_EQ(QApplication::focusWidget(), last->actionButton());
    EXPECT_TRUE(table->viewport()->rect().intersects(
        table->visualRect(table->model()->index(kRows - 1, SoftwareRow::ColAction))));
    EXPECT_EQ(last->actionButton()->accessibleName(), QStringLiteral("Download P159 Suite 1.0.0"));
    // A screen reader asking for a row's button gets a named one, created on the way.
    SoftwareRow* middle = window->row(u"P130");
    ASSERT_NE(middle, nullptr);
    EXPECT_FALSE(middle->isRealized());
    QAccessibleInterface* tableIface = QAccessible::queryAccessibleInterface(table);
    ASSERT_NE(tableIface, nullptr);
    const int columns = tableIface->childCount() / kRows;
    ASSERT_EQ(columns, 4);
    QAccessibleInterface* button = tableIface->child(30 * columns + SoftwareRow::ColAction);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("Download P130 Suite 1.0.0"));
    EXPECT_TRUE(middle->isRealized());
    EXPECT_EQ(tableIface->indexOfChild(button), 30 * columns + SoftwareRow::ColAction);
    QAccessibleInterface* name = tableIface->child(30 * columns + SoftwareRow::ColName);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(QAccessible::Name), QStringLiteral("P130 Suite"));
}

// ---- messages, tray, closing -----------------------------------------------------------------

TEST_F(ViewTest, MessagesWhileHiddenAreShownOnlyWhenImportant) {
    std::vector<InfoMessage> tray, dialogs;
    QObject::connect(window.get(), &FrmMain::messageTrayCall,
                     [&](const InfoMessage& m) { tray.push_back(m); });
    // The dialog itself would wait for the user; only the request is recorded here.
    QObject::disconnect(window.get(), &FrmMain::messageDlgCall, window.get(),
                        &FrmMain::showInfoDlg);
    QObject::connect(window.get(), &FrmMain::messageDlgCall,
                     [&](const InfoMessage& m) { dialogs.push_back(m); });
    InfoMessage m;
    m.message = u"INSTALL SUCCESSFULL";
    m.translateMessage = true;
    m.msgType = 2;
    m.showInTray = true;
    ASSERT_FALSE(window->isVisible());
    window->showMessage(m);
    EXPECT_TRUE(tray.empty());
    m.highImportance = true;
    m.msgType = 4;
    window->showMessage(m);
    ASSERT_EQ(tray.size(), 1u);
    EXPECT_EQ(tray[0].msgType, 4);
    m.highImportance = false;
    m.showInTray = false;
    window->showWindow();
    window->showMessage(m);
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(tray.size(), 1u);
}

TEST_F(ViewTest, MessageDialogTitleAndIconFollowTheTypeAndNoNestedLoopRuns) {
    window->showWindow();
    // A nested event loop would run this before showInfoDlg returns.
    bool ranInside = false;
    QTimer::singleShot(0, [&] { ranInside = true; });
    InfoMessage m;
    m.message = u"INSTALL ERROR";
    m.msgType = 3;
    window->showInfoDlg(m);
    EXPECT_FALSE(ranInside);
    auto* box = window->findChild<QMessageBox*>(QStringLiteral("messageBox"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->isModal());
    EXPECT_EQ(box->windowTitle(), QStringLiteral("VKS Update Service - Warning"));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    QPointer<QMessageBox> watch(box);
    box->accept();
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());
    EXPECT_TRUE(ranInside);
}

// Tray availability as the test says, for one test.
struct TrayIs {
    explicit TrayIs(bool available) {
        FrmMain::setTrayCheck([available] { return available; });
    }
    ~TrayIs() { FrmMain::setTrayCheck({}); }
};

TEST_F(ViewTest, WithoutATrayClosingAndStartingHiddenMinimiseAndShowRequestsRestore) {
    TrayIs none(false);
    window->showWindow();
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    EXPECT_FALSE(window->isWindowShown());
    // Named while minimised too.
    EXPECT_EQ(window->windowIconText(), QStringLiteral("VKS Update Service"));
    EXPECT_TRUE(window->isWindowOpen());
    window->bringToFront();
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isWindowShown());
    window->hideToTray();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    // Hidden and unimportant messages stay quiet; important ones still reach the user.
    std::vector<InfoMessage> tray;
    QObject::connect(window.get(), &FrmMain::messageTrayCall,
                     [&](const InfoMessage& m) { tray.push_back(m); });
    InfoMessage m;
    m.message = u"CONNECTION FAIL";
    m.translateMessage = true;
    m.msgType = 4;
    m.showInTray = true;
    m.highImportance = true;
    window->showMessage(m);
    EXPECT_EQ(tray.size(), 1u);
}

TEST_F(ViewTest, AWindowHiddenToATrayThatGoesAwayComesBackMinimised) {
    bool tray = true;
    FrmMain::setTrayCheck([&tray] { return tray; });
    window->showWindow();
    window->hideToTray();
    EXPECT_FALSE(window->isVisible());
    window->checkTray();
    EXPECT_FALSE(window->isVisible());
    tray = false;
    window->checkTray();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    FrmMain::setTrayCheck({});
}

TEST_F(ViewTest, CloseHidesToTheTrayAndCtrlClosesForGood) {
    TrayIs present(true);
    window->showWindow();
    ASSERT_TRUE(window->isWindowOpen());
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->isWindowOpen());
    // Cancel also hides.
    window->showWindow();
    child<QToolButton>("btnGlobCancel")->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->isWindowOpen());

    window->showWindow();
    add(product(u"Eta", "0.0.0.0", {"1.0.0.0"}));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
    QApplication::sendEvent(window->softwareTable(), &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
    QApplication::sendEvent(window->softwareTable(), &release);
    // Released again: closing hides.
    window->close();
    EXPECT_TRUE(window->isWindowOpen());
    window->showWindow();
    QApplication::sendEvent(window->softwareTable(), &press);
    window->close();
    EXPECT_FALSE(window->isWindowOpen());
    EXPECT_EQ(window->softwareTable()->rowCount(), 0);
    QApplication::sendEvent(window->softwareTable(), &release);
}

TEST_F(ViewTest, ANotAnsweringServiceIsNamedInTheWindow) {
    window->showWindow();
    auto* label = child<QLabel>("lblServiceState");
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->isVisible());
    window->setServiceAnswering(false);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), gui::tr(QStringLiteral("SERVICE NOT ANSWERING")));
    EXPECT_NE(label->text(), QStringLiteral("SERVICE NOT ANSWERING"));
    window->setServiceAnswering(true);
    EXPECT_FALSE(label->isVisible());
}

TEST_F(ViewTest, TheInfoButtonCarriesNoDownloadArrow) {
    auto* info = child<QToolButton>("btnInfo");
    ASSERT_NE(info, nullptr);
    ASSERT_FALSE(info->icon().isNull());
    const QImage own = QIcon(QStringLiteral(":/resource/Icon.ico")).pixmap(24, 24).toImage();
    const QImage download = QIcon(QString::fromLatin1(kDownload))
                                .pixmap(24, 24)
                                .toImage()
                                .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage shown =
        info->icon().pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_NE(shown, own.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    EXPECT_NE(shown, download);
    const QImage sign = window->style()
                            ->standardIcon(QStyle::SP_MessageBoxInformation)
                            .pixmap(24, 24)
                            .toImage()
                            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(shown, sign);
}

TEST_F(ViewTest, BarsAndButtonsGrowWithTheFont) {
    const int small = child<QToolButton>("btnRefresh")->minimumHeight();
    const int smallBar = child<QWidget>("widget")->minimumHeight();
    EXPECT_EQ(smallBar, 35);
    EXPECT_EQ(small, 26);
    QFont big = QApplication::font();
    big.setPixelSize(40);
    QApplication::setFont(big);
    FrmMain large(&listener);
    QApplication::setFont(QFont());
    auto* button = large.findChild<QToolButton*>(QStringLiteral("btnRefresh"));
    auto* bar = large.findChild<QWidget*>(QStringLiteral("widget"));
    // Room for the text and its margins: a 40 px font does not fill a 26 px button.
    EXPECT_GE(button->minimumHeight(), 40 + 10);
    EXPECT_GT(button->minimumHeight(), small);
    EXPECT_GE(bar->minimumHeight(), button->minimumHeight());
    EXPECT_GT(bar->minimumHeight(), smallBar);
}

TEST_F(ViewTest, ServiceSilenceDisablesTheTable) {
    window->setServiceAlive(false);
    EXPECT_FALSE(window->softwareTable()->isEnabled());
    window->setServiceAlive(true);
    EXPECT_TRUE(window->softwareTable()->isEnabled());
}

// ---- settings --------------------------------------------------------------------------------

TEST_F(ViewTest, LanguageListNamesEachLanguageInItsOwnAndTheActiveLanguage) {
    auto* combo = child<QComboBox>("cobxLanguage");
    ASSERT_EQ(combo->count(), 2);
    // Each once, in its own name.
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Deutsch"));
    EXPECT_EQ(combo->itemText(1), QStringLiteral("English"));
    EXPECT_EQ(combo->currentData().toString(), QStringLiteral("en"));
    EXPECT_FALSE(window->settingsChanged());
    EXPECT_FALSE(child<QToolButton>("btnGlobApply")->isEnabled());
    EXPECT_EQ(listener.languages.back(), VKString(u"en"));
}

TEST_F(ViewTest, ApplySavesSwitchesAndTellsTheService) {
    window->showWindow();
    auto* combo = child<QComboBox>("cobxLanguage");
    auto* apply = child<QToolButton>("btnGlobApply");
    combo->setCurrentIndex(0);
    EXPECT_TRUE(window->settingsChanged());
    EXPECT_TRUE(apply->isEnabled());
    EXPECT_EQ(userLanguage(), VKString(u"en"));
    apply->click();
    EXPECT_EQ(userLanguage(), VKString(u"de"));
    EXPECT_EQ(listener.languages.back(), VKString(u"de"));
    EXPECT_EQ(window->currentLanguage(), VKString(u"de"));
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_FALSE(window->settingsChanged());
    EXPECT_EQ(child<QToolButton>("btnRefresh")->text(), QStringLiteral("Aktualisieren"));
    EXPECT_EQ(window->findChild<QTabWidget*>(QStringLiteral("twMain"))->tabText(1),
              gui::tr(QStringLiteral("SETTINGS")));
    EXPECT_EQ(combo->itemText(1), QStringLiteral("English"));
    EXPECT_EQ(combo->currentData().toString(), QStringLiteral("de"));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(ViewTest, OkSavesAndHidesCancelHidesWithoutSaving) {
    TrayIs present(true);
    auto* combo = child<QComboBox>("cobxLanguage");
    window->showWindow();
    combo->setCurrentIndex(0);
    child<QToolButton>("btnGlobCancel")->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(userLanguage(), VKString(u"en"));
    EXPECT_EQ(window->currentLanguage(), VKString(u"en"));
    window->showWindow();
    child<QToolButton>("btnGlobOK")->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->isWindowOpen());
    EXPECT_EQ(userLanguage(), VKString(u"de"));
    EXPECT_EQ(listener.languages.back(), VKString(u"de"));
}

namespace {

void writeConnection(const char16_t* host, uint32_t port, const char16_t* proxyHost,
                     uint32_t proxyPort, bool enabled, bool admin) {
    VKRegistry reg(VKRegistryRoot::LocalMachine);
    reg.setAccessMask(0xF003F);
    ASSERT_TRUE(reg.create(constants::kConnectionKey));
    ASSERT_TRUE(reg.writeString(constants::kValueAdress, VKString(host)));
    ASSERT_TRUE(reg.writeDWORD(constants::kValuePort, port));
    VKRegistry proxy(VKRegistryRoot::LocalMachine);
    proxy.setAccessMask(0xF003F);
    ASSERT_TRUE(proxy.create(constants::kProxyKey));
    ASSERT_TRUE(proxy.writeString(constants::kValueAdress, VKString(proxyHost)));
    ASSERT_TRUE(proxy.writeDWORD(constants::kValuePort, proxyPort));
    ASSERT_TRUE(proxy.writeDWORD(constants::kValueEnabled, enabled ? 1 : 0));
    ASSERT_TRUE(proxy.writeDWORD(constants::kValueAdminSettings, admin ? 1 : 0));
}

}  // namespace

TEST_F(ViewTest, ShowingTheWindowSendsTheSessionProxyForTheServer) {
    writeConnection(u"updates.example.org", 8097, u"", 0, false, false);
    struct Case {
        const char* http;
        const char* all;
        const char* bypass;
        bool active;
        const char16_t* host;
        int port;
    };
    const Case cases[] = {
        {"http://user:secret@proxy1:8080/", nullptr, nullptr, true, u"proxy1", 8080},
        {nullptr, "socks5://proxy:3128", nullptr, true, u"proxy", 3128},
        {"proxy1:8080", nullptr, "localhost, .example.org", false, u"", 0},
        {"proxy1:8080", nullptr, "other.org", true, u"proxy1", 8080},
        {nullptr, nullptr, nullptr, false, u"", 0},
    };
    for (const Case& c : cases) {
        vks::test::ScopedEnv h(
            "http_proxy", c.http != nullptr ? std::optional<std::string>(c.http) : std::nullopt);
        vks::test::ScopedEnv a("all_proxy",
                               c.all != nullptr ? std::optional<std::string>(c.all) : std::nullopt);
        vks::test::ScopedEnv n(
            "no_proxy", c.bypass != nullptr ? std::optional<std::string>(c.bypass) : std::nullopt);
        listener.proxies.clear();
        window->showWindow();
        ASSERT_EQ(listener.proxies.size(), 1u);
        EXPECT_EQ(listener.proxies[0].active, c.active) << (c.http ? c.http : "-");
        EXPECT_EQ(listener.proxies[0].address, VKString(c.host));
        EXPECT_EQ(listener.proxies[0].port, c.port);
    }
    settle();
    auto* button = child<QToolButton>("btnOpenProxySystemSettings");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text(), gui::tr(QStringLiteral("PROXY SYSTEM")));
}

TEST_F(ViewTest, AdministratorsProxyIsSentUnchangedAndTheButtonDisabled) {
    vks::test::ScopedEnv h("http_proxy", "proxy1:8080");
    writeConnection(u"localhost", 8097, u"adminproxy", 1080, true, true);
    window->showWindow();
    ASSERT_EQ(listener.proxies.size(), 1u);
    EXPECT_EQ(listener.proxies[0].address, VKString(u"adminproxy"));
    EXPECT_EQ(listener.proxies[0].port, 1080);
    EXPECT_TRUE(listener.proxies[0].active);
    settle();
    auto* button = child<QToolButton>("btnOpenProxySystemSettings");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), QStringLiteral("Set by the administrator"));
}

TEST_F(ViewTest, AChangedConnectionKeyRefreshesTheProxy) {
    writeConnection(u"localhost", 8097, u"", 0, false, false);
    // The window watches the key from its construction on.
    window = std::make_unique<FrmMain>(&listener);
    ASSERT_TRUE(window->watchesConnection());
    listener.proxies.clear();
    writeConnection(u"localhost", 8097, u"adminproxy", 1080, true, true);
    ASSERT_TRUE(vks::test::waitUntil(
        [&] {
            return !listener.proxies.empty() &&
                   listener.proxies.back().address == VKString(u"adminproxy");
        },
        15000, [] { settle(); }));
}

// ---- EULA ------------------------------------------------------------------------------------

TEST_F(ViewTest, EulaAcceptNeedsTheEndOfTheText) {
    EulaDlg* dlg = window->eulaDialog();
    QString longText;
    for (int i = 0; i < 300; ++i)
        longText += QStringLiteral("Clause %1 of the agreement.\n").arg(i);
    window->showEula(u"", fromQString(longText));
    settle();
    ASSERT_TRUE(dlg->isVisible());
    QScrollBar* bar = dlg->textBrowser()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_FALSE(dlg->acceptButton()->isEnabled());
    bool accepted = false;
    EXPECT_FALSE(window->pollEulaAnswer(accepted));
    bar->setValue(bar->maximum());
    EXPECT_TRUE(dlg->acceptButton()->isEnabled());
    bar->setValue(bar->maximum() / 2);
    EXPECT_FALSE(dlg->acceptButton()->isEnabled());
    // The keyboard reaches the end as well.
    bar->setValue(0);
    QKeyEvent end(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
    QApplication::sendEvent(dlg->textBrowser(), &end);
    EXPECT_TRUE(dlg->acceptButton()->isEnabled());
    dlg->acceptButton()->click();
    EXPECT_FALSE(dlg->isVisible());
    ASSERT_TRUE(window->pollEulaAnswer(accepted));
    EXPECT_TRUE(accepted);
}

TEST_F(ViewTest, TheGreyedAcceptSaysWhyInTheUsersLanguage) {
    EulaDlg* dlg = window->eulaDialog();
    QString longText;
    for (int i = 0; i < 300; ++i) longText += QStringLiteral("Clause %1.\n").arg(i);
    window->showEula(u"", fromQString(longText));
    settle();
    ASSERT_FALSE(dlg->acceptButton()->isEnabled());
    EXPECT_TRUE(dlg->readHint()->isVisible());
    EXPECT_EQ(dlg->readHint()->text(), gui::tr(QStringLiteral("EULA READ TO END")));
    EXPECT_NE(dlg->readHint()->text(), QStringLiteral("EULA READ TO END"));
    EXPECT_EQ(dlg->acceptButton()->accessibleDescription(), dlg->readHint()->text());
    QScrollBar* bar = dlg->textBrowser()->verticalScrollBar();
    bar->setValue(bar->maximum());
    EXPECT_TRUE(dlg->acceptButton()->isEnabled());
    EXPECT_FALSE(dlg->readHint()->isVisible());
    dlg->close();
}

TEST_F(ViewTest, ShortEulaIsAcceptableAtOnceAndClosingDeclines) {
    EulaDlg* dlg = window->eulaDialog();
    window->showEula(u"Terms of Alpha", u"Short terms.");
    settle();
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Terms of Alpha"));
    EXPECT_TRUE(dlg->acceptButton()->isEnabled());
    EXPECT_EQ(dlg->acceptButton()->text(), QStringLiteral("Accept"));
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("lblEulaInfo"))->isVisibleTo(window.get()),
              true);
    dlg->close();
    bool accepted = true;
    ASSERT_TRUE(window->pollEulaAnswer(accepted));
    EXPECT_FALSE(accepted);
}

// ---- about and licences ----------------------------------------------------------------------

TEST(AboutTest, BannerIsScaledOnlyWhenTooLarge) {
    vks::test::TempDir root;
    struct Case {
        int w, h, wantW, wantH;
    };
    for (const Case& c :
         {Case{250, 83, 250, 83}, Case{600, 100, 329, 54}, Case{200, 340, 100, 170}}) {
        QImage image(c.w, c.h, QImage::Format_ARGB32);
        image.fill(Qt::darkGreen);
        const QString path = QString::fromStdString(root / "banner.png");
        ASSERT_TRUE(image.save(path));
        VKAboutDlg dlg(QStringLiteral("VKS Update Service"), path, true, true);
        EXPECT_EQ(dlg.banner()->pixmap(Qt::ReturnByValue).width(), c.wantW) << c.w;
        EXPECT_EQ(dlg.banner()->pixmap(Qt::ReturnByValue).height(), c.wantH) << c.w;
        EXPECT_EQ(dlg.banner()->minimumHeight(), c.wantH + 2);
    }
    VKAboutDlg dlg(QStringLiteral("VKS Update Service"), QStringLiteral(":/resource/Banner.png"),
                   true, true);
    EXPECT_EQ(dlg.banner()->pixmap(Qt::ReturnByValue).size(), QSize(250, 83));
    EXPECT_EQ(dlg.size(), QSize(357, 603));
    EXPECT_EQ(dlg.windowTitle(), gui::tr(QStringLiteral("ABOUT TEXT")) + " VKS Update Service");
}

TEST(AboutTest, VersionBlockComesFromTheProgramsRecord) {
    VersionInfo info;
    ASSERT_TRUE(readOwnVersionInfo(info));
    VKAboutDlg dlg(QStringLiteral("VKS Update Service"), QStringLiteral(":/resource/Banner.png"),
                   true, true);
    auto text = [&](const char* name) {
        return dlg.findChild<QLabel*>(QString::fromLatin1(name))->text();
    };
    EXPECT_EQ(text("lblProductVersion"), QString::fromUtf8(info.productVersion.c_str()));
    EXPECT_EQ(text("lblFileVersion"), QString::fromUtf8(info.fileVersion.c_str()));
    EXPECT_EQ(text("lblProductDate"), QString::fromUtf8(info.fileDate.c_str()));
    EXPECT_EQ(text("lblProductVersion_static"), gui::tr(QStringLiteral("PRODUCT VERSION")));
    EXPECT_FALSE(text("lblProductVersion").isEmpty());
    const QString legal = QString::fromUtf8(info.legalCopyright.c_str());
    EXPECT_EQ(text("lblCopyright"),
              legal.isEmpty() ? gui::tr(QStringLiteral("COPYRIGHT TEXT")) : legal);
}

TEST(AboutTest, LicenceListTakesOnlyHtmlFilesSortedAndShowsTheFirst) {
    vks::test::TempDir root;
    vks::test::writeFile(root / "b.HTML", "<html><body><p>Licence B</p></body></html>");
    vks::test::writeFile(root / "a.html", "<html><body><p>Licence A</p></body></html>");
    vks::test::writeFile(root / "c.txt", "not listed");
    VKLicenseDlg dlg(nullptr, false);
    ASSERT_TRUE(dlg.loadFolder(QString::fromStdString(root.path()), QStringLiteral("HTML")));
    ASSERT_EQ(dlg.fileList()->count(), 2);
    EXPECT_EQ(dlg.fileList()->item(0)->text(), QStringLiteral("a"));
    EXPECT_EQ(dlg.fileList()->item(1)->text(), QStringLiteral("b"));
    EXPECT_EQ(dlg.content()->toPlainText(), QStringLiteral("Licence A"));
    dlg.fileList()->setCurrentRow(1);
    EXPECT_EQ(dlg.content()->toPlainText(), QStringLiteral("Licence B"));
    EXPECT_FALSE(dlg.loadFolder(QString::fromStdString(root / "missing"), QStringLiteral("html")));
    EXPECT_EQ(dlg.fileList()->count(), 0);
    EXPECT_FALSE(dlg.loadFolder(QString::fromStdString(root.path()), QStringLiteral("  ")));
}

TEST(AboutTest, ShippedLicencesAreListedAndTheViewerIsFreshEachTime) {
    VKAboutDlg dlg(QStringLiteral("VKS Update Service"), QStringLiteral(":/resource/Banner.png"),
                   true, true);
    dlg.show();
    dlg.licenseButton()->click();
    QPointer<VKLicenseDlg> first = dlg.licenseDialog();
    ASSERT_FALSE(first.isNull());
    QStringList titles;
    for (int i = 0; i < first->fileList()->count(); ++i)
        titles << first->fileList()->item(i)->text();
    EXPECT_EQ(titles, (QStringList{"nlohmann-json", "Qt", "tinyxml2", "xmlrpc-c", "zlib"}));
    EXPECT_TRUE(first->content()->toPlainText().contains(QStringLiteral("Copyright")));
    dlg.licenseButton()->click();
    EXPECT_TRUE(first.isNull());
    QPointer<VKLicenseDlg> second = dlg.licenseDialog();
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->isVisible());
    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_TRUE(second.isNull());
}

TEST_F(ViewTest, InfoButtonOpensAFreshAboutDialog) {
    window->showWindow();
    child<QToolButton>("btnInfo")->click();
    QPointer<VKAboutDlg> first = window->aboutDialog();
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowModality(), Qt::ApplicationModal);
    first->close();
    child<QToolButton>("btnInfo")->click();
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(window->aboutDialog()->isVisible());
    window->aboutDialog()->close();
    // A screen reader opens it through the button's default action as well.
    QAccessibleInterface* info =
        QAccessible::queryAccessibleInterface(child<QToolButton>("btnInfo"));
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->actionInterface(), nullptr);
    const QStringList actions = info->actionInterface()->actionNames();
    ASSERT_FALSE(actions.isEmpty());
    QPointer<VKAboutDlg> third = window->aboutDialog();
    info->actionInterface()->doAction(actions.first());
    // The action clicks the button after its pressed look has been shown.
    for (int i = 0; i < 200 && !third.isNull(); ++i) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        settle();
    }
    EXPECT_TRUE(third.isNull()) << actions.join(QLatin1Char(',')).toStdString();
    ASSERT_NE(window->aboutDialog(), nullptr);
    EXPECT_TRUE(window->aboutDialog()->isVisible());
    window->aboutDialog()->close();
}

// ---- the window with the controller --------------------------------------------------------

using Members = std::map<std::string, xmlrpc_c::value>;

TEST(WindowControllerTest, EulaAnswerOfTheRealDialogReachesTheService) {
    vks::test::TempDir root;
    vks::test::ScopedEnv registry("VKS_REGISTRY_ROOT", root / "registry");
    vks::test::ScopedEnv events("VKS_EVENT_DIR", root / "events");
    vks::test::FakeService service;
    {
        VKRegistry reg(VKRegistryRoot::LocalMachine);
        reg.setAccessMask(0xF003F);
        ASSERT_TRUE(reg.create(constants::kXmlRpcKey));
        ASSERT_TRUE(reg.writeDWORD(constants::kValuePort, service.port()));
    }
    auto ok = [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); };
    service.on(constants::kMethodGuiOpened, ok);
    service.on(constants::kMethodSetEulaAccepted, ok);
    service.on(constants::kMethodGetEulaShowRequest, [](const xmlrpc_c::paramList&) {
        return xmlrpc_c::value_struct(Members{{"Title", xmlrpc_c::value_string("Viewer")},
                                              {"Text", xmlrpc_c::value_string("Short terms.")}});
    });
    Controll::Parts parts;
    parts.sleep = [](int) {};
    Controll controll(parts);
    ASSERT_TRUE(controll.startWindow());
    auto* window = dynamic_cast<FrmMain*>(controll.window());
    ASSERT_NE(window, nullptr);
    VKNamedEvent event(VKString(constants::kGlobalPrefix) + VKString(constants::kEventShowEula));
    ASSERT_TRUE(event.set());
    ASSERT_TRUE(vks::test::waitUntil([&] { return window->eulaDialog()->isVisible(); }, 15000,
                                     [&] { controll.loopPass(); }));
    EXPECT_EQ(window->eulaDialog()->windowTitle(), QStringLiteral("Viewer"));
    controll.loopPass();
    EXPECT_TRUE(service.paramsOf(constants::kMethodSetEulaAccepted).empty());
    ASSERT_TRUE(window->eulaDialog()->acceptButton()->isEnabled());
    window->eulaDialog()->acceptButton()->click();
    ASSERT_TRUE(vks::test::waitUntil([&] { return !controll.eulaPending(); }, 15000,
                                     [&] { controll.loopPass(); }));
    const auto sent = service.paramsOf(constants::kMethodSetEulaAccepted);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(static_cast<bool>(xmlrpc_c::value_boolean(
        static_cast<Members>(xmlrpc_c::value_struct(sent[0][0])).at("accepted"))));
    window->closeWindow(false);
}
