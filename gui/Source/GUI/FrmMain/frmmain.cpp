/*
 * Builds the main window with its software table, settings page, tray icon and licence dialog, and
 * stands between the user and the controller behind IGuiActionListener. Downwards, the
 * controller's calls are turned into signals whose slots create or update one SoftwareRow for each
 * product in m_rows; upwards, button and row signals end in listener calls. New rows wait in
 * m_pendingRows until layoutRows puts them into the table together. Settings exist twice, as
 * m_edited and m_saved, and applyLanguage redraws every text. Closing goes through closeEvent,
 * where m_closeToTray decides between hiding and the end of the controller's loop.
 */
#include "gui/Source/GUI/FrmMain/frmmain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/vkconstants.h"
#include "gui/Source/GUI/DesktopNotifier/desktopnotifier.h"
#include "gui/Source/GUI/EulaDlg/euladlg.h"
#include "gui/Source/GUI/FrmMain/softwaretable.h"
#include "gui/Source/GUI/VKAboutDlg/vkaboutdlg.h"
#include "gui/Source/Memory/freememory.h"
#include "gui/Source/SoftwareTableRow/softwaretablerow.h"
#include "gui/Source/StyleSheetLoader/stylesheetloader.h"
#include "gui/Source/SystemProxy/systemproxy.h"
#include "gui/Source/Translator/vktranslator.h"
#include "gui/Source/qtstring.h"

namespace vks::gui {

namespace {

// The mask has to be set before a key is opened or created. Only onSaveSettings uses the write
// mask; the other registry accesses here ask for reading alone.
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;

// Translation keys, marked so that lupdate and the key test see them.
const char* const kColumnNames[] = {
    QT_TRANSLATE_NOOP("", "NAME"), QT_TRANSLATE_NOOP("", "CURRENT VERSION"),
    QT_TRANSLATE_NOOP("", "INSTALLABLE VERSION"), QT_TRANSLATE_NOOP("", "INSTALL"),
    QT_TRANSLATE_NOOP("", "AUTO UPDATE")};
// One name for each tab, in the order buildForm adds them. applyLanguage throws when the counts
// differ, so a new tab needs a new entry here.
const char* const kTabNames[] = {QT_TRANSLATE_NOOP("", "SOFTWARE LIST"),
                                 QT_TRANSLATE_NOOP("", "SETTINGS")};
// There is no counterpart for false: onActionDevModeChange_inner hides the whole line while its
// mode is off.
const char kDevTrue[] = "<b><FONT COLOR='#00AA00' FONT SIZE = 4>true</i></b>";

// Used for the window, the tray tooltip and the message titles, so that they all carry the same
// name.
QString appTitle() { return toQString(VKString(constants::kServiceDisplayName)); }

// The saved language of this user, or the default among the offered languages.
QString loadLanguage() {
    // A missing key, a missing value and an empty string are treated alike: all three fall through
    // to the default language.
    VKRegistry reg(VKRegistryRoot::CurrentUser);
    reg.setAccessMask(kKeyRead);
    VKString code;
    if (reg.open(constants::kMainKey) && reg.tryReadString(constants::kValueLanguage, code) &&
        !code.isEmpty())
        return toQString(code);
    // The translator chooses the default from the codes it offers itself, so the language box will
    // have an entry for the result.
    QStringList codes;
    for (const auto& [name, c] : VKTranslator::instance().languageNames()) codes << c;
    return VKTranslator::instance().defaultLanguage(codes);
}

// The parent owns the button. The object name is what style sheet rules can select it by, and
// strong focus makes it reachable both by Tab and by click.
QToolButton* toolButton(QWidget* parent, const char* name) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFocusPolicy(Qt::StrongFocus);
    return b;
}

}  // namespace

// Queued connections copy their arguments into an event and may look the type up by its registered
// name. The constructor therefore calls this before it connects the queued signals that carry
// SoftwareRef and DownloadStateRef.
void registerGuiMetaTypes() {
    qRegisterMetaType<InfoMessage>("InfoMessage");
    qRegisterMetaType<SoftwareRef>("SoftwareRef");
    qRegisterMetaType<DownloadStateRef>("DownloadStateRef");
}

// Starts from the built-in defaults and lets each registry value that can be read replace one of
// them, so a missing key or value never fails the call. Nothing is cached: each call opens both
// keys again and sees the current settings.
ConnectionSettings readConnectionSettings() {
    ConnectionSettings s;
    s.address = VKString(constants::kDefaultServerHost);
    s.port = constants::kDefaultServerPort;
    VKRegistry conn(VKRegistryRoot::LocalMachine);
    conn.setAccessMask(kKeyRead);
    if (conn.open(constants::kConnectionKey)) {
        VKString address;
        if (conn.tryReadString(constants::kValueAdress, address)) s.address = address;
        const uint32_t port = conn.readDWORD(constants::kValuePort, s.port);
        // Checked before the cast to 16 bits: 70000 would otherwise wrap to 4464. Zero and values
        // above 65535 keep the default port.
        if (port > 0 && port <= 65535) s.port = static_cast<uint16_t>(port);
    }
    VKRegistry proxy(VKRegistryRoot::LocalMachine);
    proxy.setAccessMask(kKeyRead);
    if (proxy.open(constants::kProxyKey)) {
        VKString address;
        if (proxy.tryReadString(constants::kValueAdress, address)) s.proxy.address = address;
        s.proxy.port = static_cast<int32_t>(proxy.readDWORD(constants::kValuePort, 0u));
        // A missing value reads as 0, so the proxy is inactive and the settings are not the
        // administrator's unless the registry says so.
        s.proxy.active = proxy.readDWORD(constants::kValueEnabled, 0u) != 0;
        s.adminSettings = proxy.readDWORD(constants::kValueAdminSettings, 0u) != 0;
    }
    return s;
}

// The order matters: the widgets must exist before they are connected, and the language is applied
// last because it fills in texts for all of them. applyLanguage already calls the listener, at a
// time when Controll has not stored the window yet; its setGuiLanguage works without one.
FrmMain::FrmMain(IGuiActionListener* listener, QWidget* parent)
    : MyQMainWindow(parent), m_listener(listener) {
    registerGuiMetaTypes();
    m_eulaDlg = std::make_unique<EulaDlg>();
    m_tray = new QSystemTrayIcon(this);
    const QIcon icon(QStringLiteral(":/resource/Icon.ico"));
    setWindowIcon(icon);
    m_tray->setIcon(icon);
    m_tray->setToolTip(appTitle());
    m_tray->setVisible(true);
    m_closeToTray = true;
    m_developerMode = false;
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(appTitle());
    // A minimised window is named by its icon text (task bars, screen readers).
    setWindowIconText(appTitle());
    buildForm();

    QString style;
    if (loadStyleSheet(QStringLiteral(":/resource/style.qss"), style)) {
        setStyleSheet(style);
        // The dialog is created without this window as its parent, so the window's style sheet
        // would not reach it.
        m_eulaDlg->setStyleSheet(style);
    }

    connect(m_btnInfo, &QToolButton::clicked, this, &FrmMain::showLicenceDialog);
    connect(m_btnOK, &QToolButton::released, this, &FrmMain::onSaveSettings);
    connect(m_btnApply, &QToolButton::released, this, &FrmMain::onSaveSettings);
    // Cancel does not end the program: onCloseProgram closes to the tray, just as OK does after
    // saving.
    connect(m_btnCancel, &QToolButton::released, this, &FrmMain::onCloseProgram);
    connect(m_cobxLanguage, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &FrmMain::onCobxLanguageChange);
    connect(m_btnProxySystem, &QToolButton::released, this, &FrmMain::onProxySettingsDlgOpen);
    connect(m_btnRefresh, &QToolButton::released, this, &FrmMain::refreshSoftwareTable);
    connect(m_tray, &QSystemTrayIcon::messageClicked, this, &QWidget::show);
    connect(m_tray, &QSystemTrayIcon::activated, this, &FrmMain::onTrayIconActivation);
    connect(this, &FrmMain::devChange, this, &FrmMain::onActionDevModeChange_inner);
    connect(this, &FrmMain::messageDlgCall, this, &FrmMain::showInfoDlg);
    connect(this, &FrmMain::messageTrayCall, this, &FrmMain::showInfoTrayMsg, Qt::DirectConnection);
    // This signal and downloadProgramAdded are both queued, so their slots run in the order of
    // emission. Controll::refreshAll sends the products first and their states right after; a
    // direct call here would look for rows that do not exist yet.
    connect(this, &FrmMain::downloadStateChanged, this, &FrmMain::onDownloadStateChanged,
            Qt::QueuedConnection);
    connect(this, &FrmMain::downloadProgramAdded, this, &FrmMain::onDownloadableProgramAdded,
            Qt::QueuedConnection);
    connect(this, &FrmMain::evtShowEula, m_eulaDlg.get(), &EulaDlg::showModal);
    connect(m_table, &QTableWidget::doubleClicked, m_table,
            qOverload<const QModelIndex&>(&QAbstractItemView::update));

    m_table->verticalHeader()->hide();
    // The auto-update column is missing at first; onActionDevModeChange_inner adds it when
    // developer mode is switched on for the first time.
    m_table->setColumnCount(4);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    // Tab moves from control to control, not from cell to cell.
    m_table->setTabKeyNavigation(false);
    m_table->setFocusPolicy(Qt::NoFocus);
    // setItemDelegate does not take ownership; the combo box given as parent deletes the delegate.
    m_cobxLanguage->setItemDelegate(new QStyledItemDelegate(m_cobxLanguage));

    // The user's session proxy is the process environment, which does not change while the
    // GUI runs; only the service's connection settings are watched.
    VKRegistry connection(VKRegistryRoot::LocalMachine);
    connection.setAccessMask(kKeyRead);
    // Without the key there is no watcher. The settings are then read again whenever showWindow
    // runs.
    if (connection.open(constants::kConnectionKey))
        m_connectionWatcher = std::make_unique<VKRegistryChangeWatcher>(connection, true, this);

    // Installed on the application, not on the window, so that eventFilter sees the Ctrl key
    // whichever widget or dialog of the GUI has the focus.
    qApp->installEventFilter(this);
    const VKString language = fromQString(loadLanguage());
    applyLanguage(language);
    // What the translator really loaded counts as saved, which can differ from the code that was
    // asked for.
    m_saved.language = VKTranslator::instance().isLoaded()
                           ? fromQString(VKTranslator::instance().language())
                           : language;
    // Filling the language box in applyLanguage fires onCobxLanguageChange, which changes m_edited
    // and enables Apply. These lines undo that, so the window starts without unsaved changes.
    m_edited.language = m_saved.language;
    m_settingsChanged = false;
    m_btnApply->setEnabled(false);
}

// The filter goes first, so that no application event reaches the half-destroyed window. The table
// is a child widget and is deleted only by the base class, after m_rows, which is why both are
// taken apart by hand here.
FrmMain::~FrmMain() {
    qApp->removeEventFilter(this);
    // The watcher's thread must not call into a window that is being taken apart.
    m_connectionWatcher.reset();
    m_aboutDlg.reset();
    // The table forgets the rows before they go; each takes its table row with it.
    m_table->clearRowObjects();
    m_rows.clear();
}

// Creates the widgets without translated texts; applyLanguage supplies those later, also on each
// change of language. Nearly every widget gets an object name. The central widget and its layouts
// own what is added, so the members are plain pointers.
void FrmMain::buildForm() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    auto* grid = new QGridLayout(central);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setSpacing(6);
    grid->setContentsMargins(11, 11, 11, 11);
    m_tabs = new QTabWidget(central);
    m_tabs->setObjectName(QStringLiteral("twMain"));
    m_tabs->setTabPosition(QTabWidget::North);
    m_tabs->setAutoFillBackground(false);
    grid->addWidget(m_tabs, 0, 0);

    auto* softwarePage = new QWidget();
    softwarePage->setObjectName(QStringLiteral("tabSoftwarePalette"));
    auto* pageGrid = new QGridLayout(softwarePage);
    pageGrid->setObjectName(QStringLiteral("gridLayout_3"));
    pageGrid->setHorizontalSpacing(6);
    pageGrid->setVerticalSpacing(3);
    m_table = new SoftwareTable(softwarePage);
    m_table->setObjectName(QStringLiteral("tableSoftware"));
    pageGrid->addWidget(m_table, 0, 0);
    auto* bar = new QWidget(softwarePage);
    bar->setObjectName(QStringLiteral("widget"));
    // 26 px buttons on a 35 px bar at the usual font, growing with a larger one.
    const int buttonHeight = std::max(26, fontMetrics().height() + 5);
    // With a font height of 16 the buttons are 26 high and the bar 35; with a height of 30 they
    // are 35 and 44.
    bar->setFixedHeight(std::max(35, buttonHeight + 9));
    auto* barGrid = new QGridLayout(bar);
    barGrid->setObjectName(QStringLiteral("gridLayout_4"));
    barGrid->setSpacing(5);
    barGrid->setContentsMargins(0, 0, 0, 0);
    m_btnRefresh = toolButton(bar, "btnRefresh");
    m_btnRefresh->setMinimumSize(80, buttonHeight);
    barGrid->addWidget(m_btnRefresh, 0, 0);
    m_lblServiceState = new QLabel(bar);
    m_lblServiceState->setObjectName(QStringLiteral("lblServiceState"));
    m_lblServiceState->setStyleSheet(QStringLiteral("color: #C00000; font-weight: bold;"));
    // Hidden explicitly, because setServiceAnswering compares against this very flag to see
    // whether anything has changed.
    m_lblServiceState->setVisible(false);
    barGrid->addWidget(m_lblServiceState, 0, 3);
    barGrid->addItem(new QSpacerItem(20, 10, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 1);
    m_widEulaInfo = new QWidget(bar);
    m_widEulaInfo->setObjectName(QStringLiteral("widget_EulaInfo"));
    auto* eulaRow = new QHBoxLayout(m_widEulaInfo);
    eulaRow->setContentsMargins(0, 0, 0, 0);
    m_lblEulaInfo = new QLabel(m_widEulaInfo);
    m_lblEulaInfo->setObjectName(QStringLiteral("lblEulaInfo"));
    m_lblEulaInfo->setWordWrap(true);
    eulaRow->addWidget(m_lblEulaInfo);
    barGrid->addWidget(m_widEulaInfo, 0, 2);
    m_widEulaInfo->setVisible(false);
    pageGrid->addWidget(bar, 1, 0);
    // addTab takes over ownership of the page. The empty label is filled by applyLanguage from
    // kTabNames.
    m_tabs->addTab(softwarePage, QString());
    m_tabs->addTab(buildSettingsPage(), QString());
    m_tabs->setCurrentIndex(0);

    auto* buttons = new QWidget(central);
    buttons->setObjectName(QStringLiteral("widget_4"));
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->addStretch(1);
    m_btnCancel = toolButton(buttons, "btnGlobCancel");
    m_btnOK = toolButton(buttons, "btnGlobOK");
    m_btnApply = toolButton(buttons, "btnGlobApply");
    for (QToolButton* b : {m_btnCancel, m_btnOK, m_btnApply}) {
        b->setMinimumSize(80, std::max(26, fontMetrics().height() + 5));
        buttonRow->addWidget(b);
    }
    m_btnApply->setEnabled(false);
    grid->addWidget(buttons, 1, 0);
    setCentralWidget(central);
    resize(760, 480);
}

// Returns the page without a parent; the caller must hand it to an owner, which buildForm does
// with addTab. It also creates the language box and the mode labels that the constructor and the
// slots use later without a null check.
QWidget* FrmMain::buildSettingsPage() {
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("tabEinstellungen"));
    auto* grid = new QGridLayout(page);
    grid->setObjectName(QStringLiteral("gridLayout_2"));

    auto* top = new QWidget(page);
    top->setObjectName(QStringLiteral("widget_2"));
    top->setFixedHeight(40);
    auto* topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(0, 0, 0, 0);
    topRow->addStretch(1);
    m_btnInfo = toolButton(top, "btnInfo");
    // A plain button: a checkable one offers screen readers only "toggle", which opens nothing.
    // The information sign: the program's own icon reads as a download button.
    m_btnInfo->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    m_btnInfo->setIconSize(QSize(24, 24));
    m_btnInfo->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_btnInfo->setMinimumHeight(30);
    topRow->addWidget(m_btnInfo);
    grid->addWidget(top, 0, 0);

    auto* holder = new QWidget(page);
    holder->setObjectName(QStringLiteral("widget_3"));
    auto* holderRow = new QHBoxLayout(holder);
    holderRow->setContentsMargins(0, 0, 0, 0);
    auto* options = new QWidget(holder);
    options->setObjectName(QStringLiteral("wdOptionsRight"));
    auto* column = new QVBoxLayout(options);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setContentsMargins(0, 0, 0, 0);

    m_grpBoxProxy = new QGroupBox(options);
    m_grpBoxProxy->setObjectName(QStringLiteral("grpBoxProxy"));
    auto* proxyColumn = new QVBoxLayout(m_grpBoxProxy);
    proxyColumn->setContentsMargins(9, 14, 9, 9);
    auto* widProxySystem = new QWidget(m_grpBoxProxy);
    widProxySystem->setObjectName(QStringLiteral("widProxySystem"));
    auto* proxyRow = new QHBoxLayout(widProxySystem);
    proxyRow->setContentsMargins(0, 0, 0, 0);
    m_btnProxySystem = toolButton(widProxySystem, "btnOpenProxySystemSettings");
    m_btnProxySystem->setMinimumWidth(200);
    m_btnProxySystem->setMinimumHeight(26);
    proxyRow->addWidget(m_btnProxySystem);
    proxyRow->addStretch(1);
    proxyColumn->addWidget(widProxySystem);
    for (const char* name : {"widProxyManuell", "widProxyNone"}) {
        auto* placeholder = new QWidget(m_grpBoxProxy);
        placeholder->setObjectName(QString::fromLatin1(name));
        placeholder->setVisible(false);
        proxyColumn->addWidget(placeholder);
    }
    column->addWidget(m_grpBoxProxy);

    m_widDeveloperMode = new QWidget(options);
    m_widDeveloperMode->setObjectName(QStringLiteral("widDeveloperMode"));
    m_widDeveloperMode->setEnabled(false);
    auto* devRow = new QHBoxLayout(m_widDeveloperMode);
    auto* devStatic = new QLabel(QStringLiteral("Is in developer mode:"), m_widDeveloperMode);
    devStatic->setObjectName(QStringLiteral("static_lbDeveloperMode"));
    m_lblDeveloperMode = new QLabel(m_widDeveloperMode);
    m_lblDeveloperMode->setObjectName(QStringLiteral("lblDeveloperMode"));
    devRow->addWidget(devStatic);
    devRow->addWidget(m_lblDeveloperMode);
    devRow->addStretch(1);
    column->addWidget(m_widDeveloperMode);

    m_widInternalMode = new QWidget(options);
    m_widInternalMode->setObjectName(QStringLiteral("widInternalMode"));
    auto* intRow = new QHBoxLayout(m_widInternalMode);
    auto* intStatic = new QLabel(QStringLiteral("Is Internal:"), m_widInternalMode);
    intStatic->setObjectName(QStringLiteral("static_lblIsInternal"));
    m_lblIsInternal = new QLabel(m_widInternalMode);
    m_lblIsInternal->setObjectName(QStringLiteral("lblIsInternal"));
    intRow->addWidget(intStatic);
    intRow->addWidget(m_lblIsInternal);
    intRow->addStretch(1);
    column->addWidget(m_widInternalMode);
    // Both lines appear only when onActionDevModeChange_inner reports the mode as on.
    m_widDeveloperMode->setVisible(false);
    m_widInternalMode->setVisible(false);

    auto* spacer = new QWidget(options);
    spacer->setObjectName(QStringLiteral("widget_5"));
    column->addWidget(spacer);

    m_grpBoxLang = new QGroupBox(options);
    m_grpBoxLang->setObjectName(QStringLiteral("grpBoxLang"));
    auto* langRow = new QHBoxLayout(m_grpBoxLang);
    langRow->setContentsMargins(9, 14, 9, 9);
    m_cobxLanguage = new QComboBox(m_grpBoxLang);
    m_cobxLanguage->setObjectName(QStringLiteral("cobxLanguage"));
    m_cobxLanguage->setMinimumWidth(200);
    langRow->addWidget(m_cobxLanguage);
    langRow->addStretch(1);
    column->addWidget(m_grpBoxLang);
    column->addStretch(1);
    holderRow->addWidget(options);
    grid->addWidget(holder, 1, 0);
    return page;
}

// Must run after the translator has been given the language, since gui::tr is asked at this moment
// and the widgets keep the result. The text of the proxy button is left out, because it depends on
// the registry; configureProxyGUI sets it.
void FrmMain::setTexts() {
    m_btnRefresh->setText(gui::tr(QStringLiteral("REFRESH")));
    m_btnInfo->setText(gui::tr(QStringLiteral("INFO")));
    m_btnCancel->setText(gui::tr(QStringLiteral("CANCEL")));
    m_btnOK->setText(gui::tr(QStringLiteral("OK")));
    m_btnApply->setText(gui::tr(QStringLiteral("APPLY")));
    m_lblEulaInfo->setText(gui::tr(QStringLiteral("EULAINFO")));
    m_lblServiceState->setText(gui::tr(QStringLiteral("SERVICE NOT ANSWERING")));
    m_grpBoxProxy->setTitle(gui::tr(QStringLiteral("PROXY")));
    m_grpBoxLang->setTitle(gui::tr(QStringLiteral("LANGUAGE")));
    // Reads the title back, so it has to follow the line that translates it.
    m_cobxLanguage->setAccessibleName(m_grpBoxLang->title());
    m_table->setAccessibleName(gui::tr(QStringLiteral("SOFTWARE LIST")));
}

void FrmMain::setHeaderTexts() {
    const int columns = m_table->columnCount();
    // The loop below indexes kColumnNames by column number, so a column without a name would read
    // past the array.
    if (columns > static_cast<int>(std::size(kColumnNames)))
        throw VKException("header count and const_columnNames.size differ");
    for (int i = 0; i < columns; ++i) {
        QTableWidgetItem* item = m_table->horizontalHeaderItem(i);
        // A column has no header item until one is set. Existing items are reused, so only their
        // text changes on a new language.
        if (item == nullptr) {
            item = new QTableWidgetItem();
            m_table->setHorizontalHeaderItem(i, item);
        }
        item->setText(gui::tr(QString::fromLatin1(kColumnNames[i])));
    }
}

// Switches the translator first and then renews everything that shows text. The code comes by
// reference, and filling the box changes m_edited.language on the way, so callers pass a copy of
// their own and never that member.
void FrmMain::applyLanguage(const VKString& code) {
    VKTranslator& translator = VKTranslator::instance();
    translator.setLanguage(toQString(code));
    setTexts();

    // Taken before clear(), which sets the index to -1. With index 2 of 5 before and a code that
    // is not offered, entry 2 is chosen again. Index 0 needs no restoring: the first item added to
    // an empty box becomes current by itself.
    const int before = m_cobxLanguage->currentIndex();
    m_cobxLanguage->clear();
    int select = -1;
    for (const auto& [name, c] : translator.languageNames()) {
        if (c == toQString(code)) select = m_cobxLanguage->count();
        // Each language once, in its own name.
        m_cobxLanguage->addItem(name, c);
    }
    // The applied language is shown; a code that is not offered keeps the earlier choice.
    if (select < 0 && before > 0 && before < m_cobxLanguage->count()) select = before;
    if (select >= 0) m_cobxLanguage->setCurrentIndex(select);

    if (m_tabs->count() != static_cast<int>(std::size(kTabNames)))
        throw VKException("Tab count and const_tabNames.size differ");
    for (int i = 0; i < m_tabs->count(); ++i)
        m_tabs->setTabText(i, gui::tr(QString::fromLatin1(kTabNames[i])));

    for (auto& [name, row] : m_rows) row->refresh();
    setHeaderTexts();
    configureProxyGUI();
    // Comes after the rows and headers have their new texts, because the widths are measured from
    // them.
    adjustColumnWidths();
    if (m_listener != nullptr) m_listener->setGuiLanguage(code);
}

QTableWidget* FrmMain::softwareTable() const { return m_table; }

// The window keeps ownership. The pointer is good until the next clearSoftware, which Controll
// calls on every rebuild of the list; null means that the product has no row.
SoftwareRow* FrmMain::row(const VKString& name) const {
    const auto it = m_rows.find(name);
    return it == m_rows.end() ? nullptr : it->second.get();
}

// Returns before the row has changed: the slot runs from the event loop, behind products that were
// added earlier.
void FrmMain::updateDownloadState(DownloadStateRef state) { emit downloadStateChanged(state); }

void FrmMain::addSoftware(SoftwareRef software) { emit downloadProgramAdded(software); }

// A layoutRows call that is already queued stays queued; it finds the pending list empty, or
// holding only rows added since, and handles both.
void FrmMain::clearSoftware() {
    // Emptying the table first spares every row the search for its own table row.
    m_table->clearRowObjects();
    m_table->setRowCount(0);
    m_pendingRows.clear();
    m_rows.clear();
    setHeaderTexts();
}

void FrmMain::beginSoftwareList() {}

// Reads the settings on every show. The session's proxy is followed unless the administrator has
// set one, and refreshProxy passes the outcome on to the service.
void FrmMain::showWindow() {
    m_widDeveloperMode->setVisible(false);
    m_widInternalMode->setVisible(false);
    refreshProxy(!readConnectionSettings().adminSettings);
    show();
    showNormal();
    activateWindow();
}

// Clears only the minimised bit and keeps the other window states; raise() then puts the window
// above the others.
void FrmMain::bringToFront() {
    showWindow();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    QApplication::setActiveWindow(this);
    raise();
}

void FrmMain::showMessage(const InfoMessage& message) {
    // A hidden window lets only important messages through. Qt counts a minimised window as
    // visible, so there ordinary messages are still shown.
    if (!isVisible() && !message.highImportance) return;
    if (message.showInTray)
        emit messageTrayCall(message);
    else
        emit messageDlgCall(message);
}

// Open means not finally closed: a window hidden in the tray is still open. closeEvent turns this
// false, which ends Controll::guiLoop.
bool FrmMain::isWindowOpen() { return isRunning(); }

// The flag must be set before close(), because closeEvent reads it. closeEvent sets it back to
// true afterwards, so the choice holds for a single close.
void FrmMain::closeWindow(bool toTray) {
    m_closeToTray = toTray;
    close();
}

void FrmMain::hideToTray() { closeWindow(true); }

namespace {
// A static inside a function is created on first use, so it does not depend on the order in which
// globals are initialised. The check is shared by every window; an empty function means that Qt is
// asked.
std::function<bool()>& trayCheck() {
    static std::function<bool()> check;
    return check;
}
}  // namespace

void FrmMain::setTrayCheck(std::function<bool()> check) { trayCheck() = std::move(check); }

bool FrmMain::trayAvailable() {
    if (trayCheck()) return trayCheck()();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void FrmMain::hideOrMinimise() {
    // Without a tray a hidden window could not be reached again: it stays on the task bar.
    if (trayAvailable()) {
        hide();
    } else {
        if (!isVisible()) show();
        showMinimized();
    }
}

// Controll::guiLoop picks its pause by this answer: 25 ms while the window is shown, 5000 ms while
// it is hidden or minimised.
bool FrmMain::isWindowShown() { return isVisible() && !isMinimized(); }

// Called on each loop pass. It covers a tray that disappears while the window is hidden in it: the
// window then comes back minimised on the task bar.
void FrmMain::checkTray() {
    // The tray's answer is cached by Qt and kept current by the display's events: cheap.
    if (isRunning() && !isVisible() && !trayAvailable()) hideOrMinimise();
}

void FrmMain::setServiceAnswering(bool answering) {
    // isHidden() reports the label's own flag. isVisible() would also be false whenever the window
    // or the tab page is not shown, and so could not tell the two states apart.
    if (m_lblServiceState->isHidden() == answering) return;
    m_lblServiceState->setVisible(!answering);
}

// On the GUI thread the slot runs before this returns, so Controll::developerModeChanged can
// reload the list straight afterwards and have it filtered by the new mode.
void FrmMain::setDeveloperInfo(bool isDev, bool isInternal) { emit devChange(isDev, isInternal); }

// Disabling the table disables the controls in its rows too, so nothing can be started while the
// service is silent. It also keeps Tab from entering the table, see focusNextPrevChild.
void FrmMain::setServiceAlive(bool alive) { m_table->setEnabled(alive); }

// Does not wait for the answer; Controll fetches it with pollEulaAnswer. The signal reaches
// showModal directly on the GUI thread, so the dialog is already visible on return. That matters,
// because the poll takes an invisible dialog for an answered one.
void FrmMain::showEula(const VKString& title, const VKString& text) {
    m_eulaDlg->setTitle(toQString(title));
    m_eulaDlg->setText(toQString(text));
    m_eulaWaiting = true;
    m_widEulaInfo->setVisible(true);
    emit evtShowEula();
}

// False means that the user is still reading. Once the dialog is gone, anything but Accept counts
// as a refusal. Without a dialog, accepted keeps the value the caller gave it, which is false in
// Controll::loopPass.
bool FrmMain::pollEulaAnswer(bool& accepted) {
    if (!m_eulaDlg) return true;
    if (m_eulaDlg->isVisible()) return false;
    accepted = m_eulaDlg->result() == QDialog::Accepted;
    m_eulaWaiting = false;
    m_widEulaInfo->setVisible(false);
    return true;
}

VKString FrmMain::currentLanguage() { return m_saved.language; }

// The settings are read inside the queued call, so they are as fresh as possible when it runs. Qt
// drops the call if the window is destroyed first.
void FrmMain::onRegistryKeyChange(const VKSharedPtr<VKRegistry>&) {
    // Widgets and the translator belong to the GUI thread.
    QMetaObject::invokeMethod(
        this, [this] { refreshProxy(!readConnectionSettings().adminSettings); },
        Qt::QueuedConnection);
}

// Starts from the proxy in the registry and, when followSystem is set, replaces address, port and
// active flag with those of the user's session. The result goes to the service each time, whether
// it has changed or not.
void FrmMain::refreshProxy(bool followSystem) {
    const ConnectionSettings connection = readConnectionSettings();
    ProxyInfo proxy = connection.proxy;
    if (followSystem) {
        const std::string target =
            toUtf8(connection.address) + ":" + std::to_string(connection.port);
        // The target has the form host:port, so that the lookup can decide whether the proxy
        // applies to this very server.
        const SystemProxy found = lookupSystemProxy(environmentProxySettings(), target);
        proxy.address = fromUtf8(found.host);
        proxy.port = found.port;
        proxy.active = found.applies;
    }
    m_edited.proxy = proxy;
    // The button is updated from the event loop, after the caller has finished.
    QTimer::singleShot(0, this, &FrmMain::configureProxyGUI);
    if (m_listener != nullptr) m_listener->setProxy(proxy);
}

// Asks the registry again instead of using a stored flag, since the administrator's setting can
// change while the GUI runs. When it is set, the button is locked and its text gives the reason.
void FrmMain::configureProxyGUI() {
    if (readConnectionSettings().adminSettings) {
        m_btnProxySystem->setEnabled(false);
        m_btnProxySystem->setText(gui::tr(QStringLiteral("PROXY ADMINSET")));
    } else {
        m_btnProxySystem->setEnabled(true);
        m_btnProxySystem->setText(gui::tr(QStringLiteral("PROXY SYSTEM")));
    }
}

void FrmMain::onCobxLanguageChange(int index) {
    // clear() in applyLanguage reports index -1, for which there is no language. Filling the box
    // ends up here as well, not just a choice by the user.
    if (index < 0) return;
    m_edited.language = fromQString(m_cobxLanguage->itemData(index).toString());
    onSettingsChange();
}

void FrmMain::onSettingsChange() {
    m_settingsChanged = true;
    m_btnApply->setEnabled(true);
}

void FrmMain::onRevertSettings() {
    if (!m_settingsChanged) return;
    m_settingsChanged = false;
    m_btnApply->setEnabled(false);
    m_edited.language = m_saved.language;
}

// Shared by OK and Apply. It stores the language, applies it and then brings m_edited, m_saved and
// the Apply button back in step, since applyLanguage itself fires the change handler.
void FrmMain::onSaveSettings() {
    // sender() is valid only while a signal is being delivered to this slot; a direct call would
    // be treated like Apply.
    const bool fromOK = sender() == m_btnOK;
    // A copy is needed: applyLanguage refills the language box, and that overwrites
    // m_edited.language before the lines below store the value.
    const VKString language = m_edited.language;
    VKRegistry reg(VKRegistryRoot::CurrentUser);
    reg.setAccessMask(kKeyWrite);
    // Without a writable per-user key the language still applies for this run.
    if (reg.create(constants::kMainKey)) (void)reg.writeString(constants::kValueLanguage, language);
    applyLanguage(language);
    m_saved.language = language;
    m_edited.language = language;
    m_settingsChanged = false;
    m_btnApply->setEnabled(false);
    if (fromOK) closeWindow(true);
}

void FrmMain::onProxySettingsDlgOpen() {
    // The session proxy is the environment the desktop session starts programs with; there is
    // no settings program to open, so the user is told where it comes from.
    InfoMessage message;
    message.message = VKString(u"PROXY SYSTEM HINT");
    message.translateMessage = true;
    message.msgType = 2;
    emit messageDlgCall(message);
}

void FrmMain::forceShow() { bringToFront(); }

void FrmMain::releaseDownloadableProgramms() { clearSoftware(); }

void FrmMain::refreshSoftwareTable() {
    // The table does not change here. It is rebuilt when the controller receives the event for a
    // new software list.
    if (m_listener != nullptr) m_listener->requestRefresh();
}

void FrmMain::clearDownloadTable() {
    if (m_listener != nullptr) m_listener->clearDownloadTable();
}

void FrmMain::showLicenceDialog() {
    // The previous dialog is destroyed before the new one is built, so there are never two. The
    // new one has no parent, hence the reset in the destructor.
    m_aboutDlg.reset();
    m_aboutDlg = std::make_unique<VKAboutDlg>(appTitle(), QStringLiteral(":/resource/Banner.png"),
                                              true, true, nullptr);
    m_aboutDlg->show();
}

void FrmMain::btnDownloadClick(VKString name, bool isInternalSoft, VKVersion version) {
    if (m_listener != nullptr) m_listener->startDownload(name, isInternalSoft, version);
}

void FrmMain::btnStopClick(unsigned long id) {
    if (m_listener != nullptr) m_listener->stopDownload(static_cast<int32_t>(id));
}

void FrmMain::onSWAutoUpdateChange(VKString sName, bool bState) {
    if (m_listener != nullptr) m_listener->setAutoUpdate(sName, bState);
}

void FrmMain::onSoftwareRowWidthChanged() {}

void FrmMain::onCloseProgram() { closeWindow(true); }

// Types 1 to 4 select entries 0 to 3 of both arrays: type 4 gives the critical title and icon. Any
// other type shows the plain program name without an icon.
void FrmMain::showInfoDlg(InfoMessage message) {
    static const char* const kTitles[] = {
        QT_TRANSLATE_NOOP("", "DLG TITLE DEFAULT"), QT_TRANSLATE_NOOP("", "DLG TITLE INFORMATION"),
        QT_TRANSLATE_NOOP("", "DLG TITLE WARNING"), QT_TRANSLATE_NOOP("", "DLG TITLE CRITICAL")};
    static const QMessageBox::Icon kIcons[] = {QMessageBox::Question, QMessageBox::Information,
                                               QMessageBox::Warning, QMessageBox::Critical};
    QString title = appTitle();
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if (message.msgType >= 1 && message.msgType <= 4) {
        title += QStringLiteral(" - ") + gui::tr(QString::fromLatin1(kTitles[message.msgType - 1]));
        icon = kIcons[message.msgType - 1];
    }
    // Not exec(): a nested event loop here would stop the controller's loop (progress, EULA
    // answer, service events) until the user closes the box.
    auto* box =
        new QMessageBox(icon, title, gui::tr(toQString(message.message)), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("messageBox"));
    // No pointer to the box is kept; it deletes itself once the user closes it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
}

// Builds a heading from the message type and puts the message's own title, if any, as a first line
// above the text. Controll's CONNECTION FAIL message has type 4 and no title, so it appears as the
// critical heading with only the translated text below.
void FrmMain::showInfoTrayMsg(InfoMessage message) {
    m_tray->setVisible(true);
    QString title;
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
    switch (message.msgType) {
        case 2:
            title = appTitle() + QStringLiteral(" - ") +
                    gui::tr(QStringLiteral("DLG TITLE INFORMATION"));
            icon = QSystemTrayIcon::Information;
            break;
        case 3:
            title =
                appTitle() + QStringLiteral(" - ") + gui::tr(QStringLiteral("DLG TITLE WARNING"));
            icon = QSystemTrayIcon::Warning;
            break;
        case 4:
            title =
                appTitle() + QStringLiteral(" - ") + gui::tr(QStringLiteral("DLG TITLE CRITICAL"));
            icon = QSystemTrayIcon::Critical;
            break;
        default:
            title = gui::tr(QStringLiteral("DLG TITLE DEFAULT"));
            break;
    }
    QString msgTitle = toQString(message.title);
    QString text = toQString(message.message);
    if (message.translateTitle && !msgTitle.isEmpty()) msgTitle = gui::tr(msgTitle);
    if (message.translateMessage && !text.isEmpty()) text = gui::tr(text);
    if (!msgTitle.isEmpty()) text = msgTitle + '\n' + text;
    // Only the default branch can end with an empty heading, because the others contain at least
    // the dash. Such a message is not shown.
    if (title.isEmpty()) return;
    // A tray may exist and still be unable to show messages, so both are asked before the
    // notification service is used instead.
    if (trayAvailable() && m_tray->supportsMessages()) {
        m_tray->showMessage(title, text, icon, m_trayMessageTime);
        return;
    }
    // No tray to show it: the desktop's notification service does.
    const NotificationUrgency urgency = message.highImportance || message.msgType == 4
                                            ? NotificationUrgency::Critical
                                            : NotificationUrgency::Normal;
    (void)sendDesktopNotification(appTitle(), title, text, urgency, m_trayMessageTime);
}

// Sets up the labels, the auto-update column and the existing rows for the new mode. Products that
// had no row in the old mode are not added here; they come with the refreshAll that
// Controll::developerModeChanged makes next.
void FrmMain::onActionDevModeChange_inner(bool isDev, bool isInternal) {
    m_widDeveloperMode->setVisible(isDev);
    m_developerMode = isDev;
    if (isDev) m_lblDeveloperMode->setText(QString::fromLatin1(kDevTrue));
    m_widInternalMode->setVisible(isInternal);
    if (isInternal) m_lblIsInternal->setText(QString::fromLatin1(kDevTrue));
    if (!isDev) {
        if (m_table->columnCount() > SoftwareRow::ColAutoUpdate)
            m_table->setColumnHidden(SoftwareRow::ColAutoUpdate, true);
    } else {
        if (m_table->columnCount() <= SoftwareRow::ColAutoUpdate) {
            // Done only the first time. Later changes of the mode hide or show the column, and its
            // place and header are kept.
            m_table->setColumnCount(SoftwareRow::ColAutoUpdate + 1);
            m_table->setHorizontalHeaderItem(
                SoftwareRow::ColAutoUpdate,
                new QTableWidgetItem(gui::tr(QStringLiteral("AUTO UPDATE"))));
        }
        // The check box column stands before the install column.
        QHeaderView* header = m_table->horizontalHeader();
        // Moving a section changes only its place on the screen; the logical column number by
        // which cells are addressed stays the same. Once moved, the visual index equals ColAction,
        // so a repeated call leaves the order alone.
        const int visual = header->visualIndex(SoftwareRow::ColAutoUpdate);
        if (visual != SoftwareRow::ColAction) header->moveSection(visual, SoftwareRow::ColAction);
        m_table->setColumnHidden(SoftwareRow::ColAutoUpdate, false);
    }
    for (auto& [name, row] : m_rows) {
        row->setDeveloperMode(isDev);
        row->refresh();
    }
    adjustColumnWidths();
}

void FrmMain::onDownloadableProgramAdded(SoftwareRef program) {
    if (!program) return;
    // A product without an installable version gets a row only in developer mode.
    if (program->availableVersions.empty() && !m_developerMode) return;
    auto it = m_rows.find(program->OsteroName);
    if (it == m_rows.end()) {
        auto row = std::make_shared<SoftwareRow>(this, m_table, *program, m_developerMode);
        connect(row.get(), &SoftwareRow::downloadRequestPressed, this, &FrmMain::btnDownloadClick);
        connect(row.get(), &SoftwareRow::stopRequestPressed, this, &FrmMain::btnStopClick);
        connect(row.get(), &SoftwareRow::swAutoUpdateChange, this, &FrmMain::onSWAutoUpdateChange);
        connect(row.get(), &SoftwareRow::rowWidthChanged, this,
                &FrmMain::onSoftwareRowWidthChanged);
        // Stored as a weak reference, so that a row dropped before the layout is simply skipped.
        // This has to come before the next line, which moves the shared pointer into m_rows.
        m_pendingRows.push_back(row);
        it = m_rows.emplace(program->OsteroName, std::move(row)).first;
    } else {
        // The same product again, for instance from two lists close together, updates its row and
        // does not add a second one.
        it->second->setSoftware(*program);
    }
    it->second->refresh();
    scheduleLayout();
}

void FrmMain::onDownloadStateChanged(DownloadStateRef state) {
    if (!state) return;
    auto it = m_rows.find(state->Name);
    // States can arrive for products that have no row, for example those filtered out on adding;
    // they are ignored.
    if (it == m_rows.end()) return;
    it->second->setDownloadState(*state);
    it->second->refresh();
}

void FrmMain::scheduleLayout() {
    // With 40 products in a list, the first one queues the layout and the other 39 return here, so
    // rows and widths are computed once.
    if (m_layoutScheduled) return;
    m_layoutScheduled = true;
    // Queued behind the products of the same list, so that the whole list enters the table
    // at once.
    QMetaObject::invokeMethod(this, &FrmMain::layoutRows, Qt::QueuedConnection);
}

void FrmMain::layoutRows() {
    // Cleared first, so that a product added from now on schedules a layout of its own.
    m_layoutScheduled = false;
    std::vector<SoftwareRow*> rows;
    // Plain pointers are enough after the lock: m_rows still owns each row found, and
    // clearSoftware runs on this same thread.
    for (const std::weak_ptr<SoftwareRow>& w : m_pendingRows)
        if (auto row = w.lock()) rows.push_back(row.get());
    m_pendingRows.clear();
    SoftwareRow::appendRows(m_table, rows);
    m_table->appendRowObjects(rows);
    m_table->realizeVisibleRows();
    // Must follow realizeVisibleRows, because the widths are measured from the controls that the
    // rows have by then.
    adjustColumnWidths();
    // The list's answer and its decoding are gone by now; their pages lie below the new rows.
    releaseFreeHeap();
}

// Fixes each visible column at the width its header, texts and controls need, then lets the name
// column stretch over the rest. It has to run again whenever texts, rows or visible columns
// change.
void FrmMain::adjustColumnWidths() {
    QHeaderView* header = m_table->horizontalHeader();
    const int columns = m_table->columnCount();
    int lastVisual = -1;
    // Searches from the right in screen order, since the auto-update column may have been moved
    // and hidden columns do not count. If every column is hidden, lastVisual stays -1.
    for (int v = header->count() - 1; v >= 0 && lastVisual < 0; --v)
        if (!m_table->isColumnHidden(header->logicalIndex(v))) lastVisual = v;
    const QFontMetrics headerMetrics(header->font());
    const QFontMetrics cellMetrics(m_table->font());
    // Controls are alike in every row: the widest one shown stands for its column. Texts are
    // measured in every row, controls exist only in rows that were shown.
    int total = 0;
    for (int c = 0; c < columns; ++c) {
        if (m_table->isColumnHidden(c)) continue;
        // A stretched section takes its size from the header view and would ignore the
        // setColumnWidth below.
        header->setSectionResizeMode(c, QHeaderView::Fixed);
        const QTableWidgetItem* headerItem = m_table->horizontalHeaderItem(c);
        const int headerWidth =
            headerMetrics.horizontalAdvance(headerItem != nullptr ? headerItem->text() : QString());
        int width;
        if (header->visualIndex(c) == lastVisual) {
            // The last column depends on its header alone: a text of 20 pixels gives 50, one of 60
            // gives 78.
            width = std::max(headerWidth + 18, 50);
        } else {
            int widest = headerWidth;
            int controlExtra = 0;
            for (int r = 0; r < m_table->rowCount(); ++r) {
                if (const QTableWidgetItem* item = m_table->item(r, c))
                    widest = std::max(widest, cellMetrics.horizontalAdvance(item->text()) + 8);
                SoftwareRow* row = m_table->rowObject(r);
                QWidget* w = row != nullptr ? row->control(c) : nullptr;
                if (w == nullptr) continue;
                const int hint = w->sizeHint().width();
                widest = std::max(widest, hint);
                // A version box needs room for its arrow beside the text.
                if (auto* combo = qobject_cast<QComboBox*>(w))
                    controlExtra = std::max(
                        controlExtra, hint - cellMetrics.horizontalAdvance(combo->currentText()));
            }
            // For example, a header of 60, a cell text of 100 and a version box with a size hint
            // of 130 around a text of 70: widest is max(60, 108, 130) = 130, the extra is 130 - 70
            // = 60, and the column becomes 130 + 60 + 19 = 209.
            width = widest + controlExtra + 19;
        }
        m_table->setColumnWidth(c, width);
        total += width;
    }
    // The name column takes what is left; it never gets narrower than its content.
    header->setSectionResizeMode(SoftwareRow::ColName, QHeaderView::Stretch);
    // Adds the frame on both sides and the vertical scroll bar to the sum, so that the columns
    // still fit when the bar appears.
    m_table->setMinimumWidth(total + 2 * m_table->frameWidth() +
                             m_table->verticalScrollBar()->sizeHint().width());
}

bool FrmMain::focusNextPrevChild(bool next) {
    // The table's controls are reached row by row; rows that were not shown yet get their
    // controls on the way and are scrolled into view.
    QWidget* focus = QApplication::focusWidget();
    // Logical column numbers; slot below is a position in this list, not a column number.
    const std::vector<int> columns = m_table->visibleColumns();
    int row = -1, column = -1;
    bool fromTable = m_table->locate(focus, row, column);
    if (!fromTable) {
        // Tab enters from the tab bar while the software page is open, Shift+Tab from the refresh
        // button. Any other move, an empty table or a disabled one is left to Qt.
        const bool enter = (next && focus == m_tabs->tabBar() && m_tabs->currentIndex() == 0) ||
                           (!next && focus == m_btnRefresh);
        if (!enter || m_table->rowObjectCount() == 0 || !m_table->isEnabled())
            return MyQMainWindow::focusNextPrevChild(next);
        row = next ? 0 : m_table->rowObjectCount() - 1;
        column = -1;
    }
    auto position = [&](int c) {
        return static_cast<int>(std::find(columns.begin(), columns.end(), c) - columns.begin());
    };
    // The loop steps before it looks, so the start lies one place outside the row when the table
    // is entered: -1 going forward, or 4 with four columns going back, which makes 3 the first
    // slot tried.
    int slot = column < 0 ? (next ? -1 : static_cast<int>(columns.size())) : position(column);
    while (row >= 0 && row < m_table->rowObjectCount()) {
        slot += next ? 1 : -1;
        // With four columns, slot 3 of row 0 steps to 4; that selects row 1 with slot -1, and the
        // next turn tries slot 0. Going back mirrors this and ends at row -1.
        if (slot < 0 || slot >= static_cast<int>(columns.size())) {
            row += next ? 1 : -1;
            slot = next ? -1 : static_cast<int>(columns.size());
            continue;
        }
        QWidget* control = m_table->controlAt(row, columns[static_cast<std::size_t>(slot)]);
        // Cells without a usable control are passed over, so a row with none at all is skipped
        // completely.
        if (control == nullptr || !control->isEnabled() || control->focusPolicy() == Qt::NoFocus)
            continue;
        m_table->scrollToItem(m_table->item(row, SoftwareRow::ColName));
        control->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    // Past the last row: the button below the table; before the first: the tabs.
    QWidget* leave = next ? static_cast<QWidget*>(m_btnRefresh) : m_tabs->tabBar();
    leave->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void FrmMain::onTrayIconActivation(QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click on the icon opens the window; other kinds of activation do nothing.
    if (reason == QSystemTrayIcon::Trigger) showWindow();
}

bool FrmMain::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Repeats from a held key are ignored, so only the real press and release change the
        // flags. The event is passed on in any case, and shortcuts with Ctrl keep working.
        if (key->key() == Qt::Key_Control && !key->isAutoRepeat()) {
            // Held Ctrl turns the next close into the end of the GUI.
            m_ctrlHeld = event->type() == QEvent::KeyPress;
            m_closeToTray = !m_ctrlHeld;
        }
    }
    return MyQMainWindow::eventFilter(watched, event);
}

// Hiding ignores the event, so the window and its rows live on. A final close drops the rows and
// marks the window as not running, which Controll::guiLoop notices at its next check.
void FrmMain::closeEvent(QCloseEvent* event) {
    if (m_closeToTray) {
        hideOrMinimise();
        event->ignore();
    } else {
        clearSoftware();
        setRunning(false);
        event->accept();
    }
    // Back to the normal case, so a later close from the title bar hides the window unless
    // closeWindow or the Ctrl key asks otherwise.
    m_closeToTray = true;
}

}  // namespace vks::gui
