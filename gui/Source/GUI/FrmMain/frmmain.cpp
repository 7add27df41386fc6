#include "gui/Source/GUI/FrmMain/frmmain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "gui/Source/StyleSheetLoader/stylesheetloader.h"
#include "gui/Source/Translator/vktranslator.h"
#include "gui/Source/qtstring.h"

namespace vks::gui {

namespace {

const char* const kColumnNames[] = {"NAME", "CURRENT VERSION", "INSTALLABLE VERSION", "INSTALL",
                                    "AUTO UPDATE"};
const char kDevTrue[] = "<b><FONT COLOR='#00AA00' FONT SIZE = 4>true</i></b>";

QString appTitle() { return toQString(VKString(constants::kServiceDisplayName)); }

// The saved language of this user, or the default among the offered languages.
QString loadLanguage() {
    VKRegistry reg(VKRegistryRoot::CurrentUser);
    reg.setAccessMask(0x20019);
    VKString code;
    if (reg.open(constants::kMainKey) && reg.tryReadString(constants::kValueLanguage, code) &&
        !code.isEmpty())
        return toQString(code);
    QStringList codes;
    for (const auto& [name, c] : VKTranslator::instance().languageNames()) codes << c;
    return VKTranslator::instance().defaultLanguage(codes);
}

}  // namespace

void registerGuiMetaTypes() {
    qRegisterMetaType<InfoMessage>("InfoMessage");
    qRegisterMetaType<SoftwareRef>("SoftwareRef");
    qRegisterMetaType<DownloadStateRef>("DownloadStateRef");
}

FrmMain::FrmMain(IGuiActionListener* listener, QWidget* parent)
    : MyQMainWindow(parent), m_listener(listener) {
    registerGuiMetaTypes();
    m_tray = new QSystemTrayIcon(this);
    const QIcon icon(QStringLiteral(":/resource/Icon.ico"));
    setWindowIcon(icon);
    m_tray->setIcon(icon);
    m_tray->setToolTip(appTitle());
    m_tray->setVisible(true);
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(appTitle());
    buildForm();

    QString style;
    if (loadStyleSheet(QStringLiteral(":/resource/style.qss"), style)) setStyleSheet(style);

    connect(m_btnRefresh, &QToolButton::released, this, &FrmMain::refreshSoftwareTable);
    connect(m_tray, &QSystemTrayIcon::messageClicked, this, &QWidget::show);
    connect(m_tray, &QSystemTrayIcon::activated, this, &FrmMain::onTrayIconActivation);
    connect(this, &FrmMain::devChange, this, &FrmMain::onActionDevModeChange_inner);
    connect(this, &FrmMain::messageDlgCall, this, &FrmMain::showInfoDlg);
    connect(this, &FrmMain::messageTrayCall, this, &FrmMain::showInfoTrayMsg, Qt::DirectConnection);
    connect(this, &FrmMain::downloadStateChanged, this, &FrmMain::onDownloadStateChanged,
            Qt::QueuedConnection);
    connect(this, &FrmMain::downloadProgramAdded, this, &FrmMain::onDownloadableProgramAdded,
            Qt::QueuedConnection);

    const QString language = loadLanguage();
    VKTranslator::instance().setLanguage(language);
    m_savedLanguage = fromQString(
        VKTranslator::instance().isLoaded() ? VKTranslator::instance().language() : language);
    setTexts();
}

FrmMain::~FrmMain() = default;

void FrmMain::buildForm() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    auto* grid = new QGridLayout(central);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setSpacing(6);
    grid->setContentsMargins(11, 11, 11, 11);
    m_tabs = new QTabWidget(central);
    m_tabs->setObjectName(QStringLiteral("twMain"));
    grid->addWidget(m_tabs, 0, 0);

    auto* softwarePage = new QWidget();
    softwarePage->setObjectName(QStringLiteral("tabSoftwarePalette"));
    auto* pageGrid = new QGridLayout(softwarePage);
    pageGrid->setObjectName(QStringLiteral("gridLayout_3"));
    pageGrid->setHorizontalSpacing(6);
    pageGrid->setVerticalSpacing(3);
    m_table = new QTableWidget(softwarePage);
    m_table->setObjectName(QStringLiteral("tableSoftware"));
    pageGrid->addWidget(m_table, 0, 0);
    auto* bar = new QWidget(softwarePage);
    bar->setObjectName(QStringLiteral("widget"));
    bar->setFixedHeight(35);
    auto* barGrid = new QGridLayout(bar);
    barGrid->setObjectName(QStringLiteral("gridLayout_4"));
    barGrid->setSpacing(5);
    barGrid->setContentsMargins(0, 0, 0, 0);
    m_btnRefresh = new QToolButton(bar);
    m_btnRefresh->setObjectName(QStringLiteral("btnRefresh"));
    m_btnRefresh->setMinimumSize(80, 26);
    barGrid->addWidget(m_btnRefresh, 0, 0);
    barGrid->setColumnStretch(1, 1);
    pageGrid->addWidget(bar, 1, 0);
    m_tabs->addTab(softwarePage, QString());

    auto* settingsPage = new QWidget();
    settingsPage->setObjectName(QStringLiteral("tabEinstellungen"));
    auto* settingsLayout = new QGridLayout(settingsPage);
    m_widDeveloperMode = new QWidget(settingsPage);
    m_widDeveloperMode->setObjectName(QStringLiteral("widDeveloperMode"));
    auto* devLayout = new QHBoxLayout(m_widDeveloperMode);
    auto* devStatic = new QLabel(QStringLiteral("Is in developer mode:"), m_widDeveloperMode);
    devStatic->setObjectName(QStringLiteral("static_lbDeveloperMode"));
    m_lblDeveloperMode = new QLabel(m_widDeveloperMode);
    m_lblDeveloperMode->setObjectName(QStringLiteral("lblDeveloperMode"));
    devLayout->addWidget(devStatic);
    devLayout->addWidget(m_lblDeveloperMode);
    m_widInternalMode = new QWidget(settingsPage);
    m_widInternalMode->setObjectName(QStringLiteral("widInternalMode"));
    auto* intLayout = new QHBoxLayout(m_widInternalMode);
    auto* intStatic = new QLabel(QStringLiteral("Is Internal:"), m_widInternalMode);
    intStatic->setObjectName(QStringLiteral("static_lblIsInternal"));
    m_lblIsInternal = new QLabel(m_widInternalMode);
    m_lblIsInternal->setObjectName(QStringLiteral("lblIsInternal"));
    intLayout->addWidget(intStatic);
    intLayout->addWidget(m_lblIsInternal);
    settingsLayout->addWidget(m_widDeveloperMode, 0, 0);
    settingsLayout->addWidget(m_widInternalMode, 1, 0);
    settingsLayout->setRowStretch(2, 1);
    m_tabs->addTab(settingsPage, QString());
    m_tabs->setCurrentIndex(0);
    setCentralWidget(central);

    m_table->verticalHeader()->hide();
    m_table->setColumnCount(4);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
}

void FrmMain::setTexts() {
    m_tabs->setTabText(0, gui::tr("SOFTWARE LIST"));
    m_tabs->setTabText(1, gui::tr("SETTINGS"));
    m_btnRefresh->setText(gui::tr("REFRESH"));
    QStringList headers;
    for (int i = 0; i < m_table->columnCount(); ++i) headers << gui::tr(kColumnNames[i]);
    m_table->setHorizontalHeaderLabels(headers);
}

void FrmMain::updateDownloadState(DownloadStateRef state) { emit downloadStateChanged(state); }

void FrmMain::addSoftware(SoftwareRef software) { emit downloadProgramAdded(software); }

void FrmMain::clearSoftware() {
    m_rows.clear();
    m_table->setRowCount(0);
    setTexts();
}

void FrmMain::beginSoftwareList() {}

void FrmMain::showWindow() {
    m_widDeveloperMode->setVisible(false);
    m_widInternalMode->setVisible(false);
    show();
    showNormal();
    activateWindow();
}

void FrmMain::bringToFront() {
    showWindow();
    QApplication::setActiveWindow(this);
    raise();
}

void FrmMain::showMessage(const InfoMessage& message) {
    if (!isVisible() && !message.highImportance) return;
    if (message.showInTray)
        emit messageTrayCall(message);
    else
        emit messageDlgCall(message);
}

bool FrmMain::isWindowOpen() { return isRunning(); }

void FrmMain::closeWindow(bool toTray) {
    m_closeToTray = toTray;
    close();
}

void FrmMain::hideToTray() { closeWindow(true); }

void FrmMain::setDeveloperInfo(bool isDev, bool isInternal) { emit devChange(isDev, isInternal); }

void FrmMain::setServiceAlive(bool alive) { m_table->setEnabled(alive); }

void FrmMain::showEula(const VKString&, const VKString&) {
    // The EULA dialog joins the window with the settings page; until then nothing is shown.
    emit evtShowEula();
}

bool FrmMain::pollEulaAnswer(bool&) { return false; }

VKString FrmMain::currentLanguage() { return m_savedLanguage; }

void FrmMain::forceShow() { bringToFront(); }

void FrmMain::refreshSoftwareTable() {
    if (m_listener != nullptr) m_listener->requestRefresh();
}

void FrmMain::onCloseProgram() { closeWindow(true); }

void FrmMain::showInfoDlg(InfoMessage message) {
    static const char* const kTitles[] = {"DLG TITLE DEFAULT", "DLG TITLE INFORMATION",
                                          "DLG TITLE WARNING", "DLG TITLE CRITICAL"};
    static const QMessageBox::Icon kIcons[] = {QMessageBox::Question, QMessageBox::Information,
                                               QMessageBox::Warning, QMessageBox::Critical};
    QString title = appTitle();
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if (message.msgType >= 1 && message.msgType <= 4) {
        title += QStringLiteral(" - ") + gui::tr(kTitles[message.msgType - 1]);
        icon = kIcons[message.msgType - 1];
    }
    QMessageBox box(icon, title, gui::tr(toQString(message.message)), QMessageBox::Ok, this);
    box.exec();
}

void FrmMain::showInfoTrayMsg(InfoMessage message) {
    m_tray->setVisible(true);
    QString title;
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
    switch (message.msgType) {
        case 2:
            title = appTitle() + QStringLiteral(" - ") + gui::tr("DLG TITLE INFORMATION");
            icon = QSystemTrayIcon::Information;
            break;
        case 3:
            title = appTitle() + QStringLiteral(" - ") + gui::tr("DLG TITLE WARNING");
            icon = QSystemTrayIcon::Warning;
            break;
        case 4:
            title = appTitle() + QStringLiteral(" - ") + gui::tr("DLG TITLE CRITICAL");
            icon = QSystemTrayIcon::Critical;
            break;
        default:
            title = gui::tr("DLG TITLE DEFAULT");
            break;
    }
    QString msgTitle = toQString(message.title);
    QString text = toQString(message.message);
    if (message.translateTitle && !msgTitle.isEmpty()) msgTitle = gui::tr(msgTitle);
    if (message.translateMessage && !text.isEmpty()) text = gui::tr(text);
    if (!msgTitle.isEmpty()) text = msgTitle + '\n' + text;
    if (!title.isEmpty()) m_tray->showMessage(title, text, icon, m_trayMessageTime);
}

void FrmMain::onActionDevModeChange_inner(bool isDev, bool isInternal) {
    m_widDeveloperMode->setVisible(isDev);
    m_developerMode = isDev;
    if (isDev) m_lblDeveloperMode->setText(QString::fromLatin1(kDevTrue));
    m_widInternalMode->setVisible(isInternal);
    if (isInternal) m_lblIsInternal->setText(QString::fromLatin1(kDevTrue));
    if (!isDev) {
        if (m_table->columnCount() > 4) m_table->setColumnHidden(4, true);
    } else {
        if (m_table->columnCount() < 5) {
            m_table->setColumnCount(5);
            m_table->setHorizontalHeaderItem(4, new QTableWidgetItem(gui::tr("AUTO UPDATE")));
            m_table->horizontalHeader()->moveSection(3, 4);
        }
        m_table->setColumnHidden(4, false);
    }
    for (auto& [name, row] : m_rows) refreshRow(row);
}

void FrmMain::onDownloadableProgramAdded(SoftwareRef program) {
    if (!program) return;
    if (program->availableVersions.empty() && !m_developerMode) return;
    auto it = m_rows.find(program->OsteroName);
    if (it == m_rows.end()) {
        Row row;
        row.index = m_table->rowCount();
        m_table->insertRow(row.index);
        m_table->setAlternatingRowColors(true);
        it = m_rows.emplace(program->OsteroName, row).first;
    }
    it->second.software = *program;
    refreshRow(it->second);
}

void FrmMain::onDownloadStateChanged(DownloadStateRef state) {
    if (!state) return;
    auto it = m_rows.find(state->Name);
    if (it == m_rows.end()) return;
    it->second.state = *state;
    refreshRow(it->second);
}

void FrmMain::refreshRow(Row& row) {
    const Software& s = row.software;
    const bool installed = s.installedVersion.isValid();
    auto setCell = [&](int column, const QString& text) {
        auto* item = new QTableWidgetItem(text);
        item->setFlags(installed ? Qt::ItemIsEnabled : Qt::NoItemFlags);
        m_table->setItem(row.index, column, item);
    };
    setCell(0, toQString(s.DisplayName));
    setCell(1, installed ? toQString(s.installedVersion.toText(3)) : QStringLiteral("-"));
    QString offered;
    switch (row.state.State) {
        case 2:
        case 48:
            offered = gui::tr("STATE CHECKING");
            break;
        case 16:
            offered = gui::tr("STATE QUEUE DOWNLOAD");
            break;
        case 17:
            offered = QStringLiteral("%1 / %2").arg(row.state.Pos).arg(row.state.Size);
            break;
        case 31:
        case 32:
            offered = gui::tr("STATE QUEUE SETUP");
            break;
        case 33:
            offered = gui::tr("STATE SETUP");
            break;
        case 82:
            offered = gui::tr("STATE CANCELED");
            break;
        case 255:
            offered = gui::tr("STATE ERROR");
            break;
        default:
            offered = s.availableVersions.empty() ? gui::tr("NO VERSION AVAILABLE")
                                                  : toQString(s.newestVersion().toText(3));
    }
    setCell(2, offered);
}

void FrmMain::onTrayIconActivation(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) showWindow();
}

void FrmMain::closeEvent(QCloseEvent* event) {
    if (m_closeToTray) {
        hide();
        event->ignore();
    } else {
        clearSoftware();
        setRunning(false);
        event->accept();
    }
    m_closeToTray = true;
}

}  // namespace vks::gui
