/*
 * Shows one product as a table row, first as plain text items and later, once realize() has run,
 * with live controls on top. Record and download state flow through refresh(), which works out
 * page, text and button state into members, and applyToControls() then copies those members into
 * the widgets. The order is fixed: place() before realize(), and the page before the button, since
 * the offered version depends on the page. User actions leave as signals; nothing here calls the
 * service.
 */
#include "gui/Source/SoftwareTableRow/softwaretablerow.h"

#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolButton>
#include <algorithm>

#include "base/vkconstants.h"
#include "gui/Source/Translator/vktranslator.h"
#include "gui/Source/qtstring.h"

namespace vks::gui {

namespace {

// These paths are compared by address, not by content, in icon() and in the button code. A path
// held in m_iconPath must therefore be one of these arrays, not an equal string from elsewhere.
const char kIconDownload[] = ":/resource/btn_download_32_32.png";
const char kIconCancel[] = ":/resource/btn_cancel_32_32.png";
const char kIconRepair[] = ":/resource/Repair_32_32.png";

const char kComboStyle[] =
    "QComboBox { background-color: transparent; border: 0px; min-width: 0px; min-height: 0px; "
    "text-align: center;} \tQComboBox::drop-down { border-left: 0px; }";
const char kCheckBoxStyle[] = "margin-left:50%; margin-right:50%;";

// One icon object per picture for all rows: they share the decoded pixmap.
const QIcon& icon(const char* path) {
    // Created on first use and never deleted, so no pixmap is released during static destruction,
    // when the application object may already be gone.
    static const QIcon* download = new QIcon(QString::fromLatin1(kIconDownload));
    static const QIcon* cancel = new QIcon(QString::fromLatin1(kIconCancel));
    static const QIcon* repair = new QIcon(QString::fromLatin1(kIconRepair));
    if (path == kIconCancel) return *cancel;
    if (path == kIconRepair) return *repair;
    return *download;
}

// Three parts are shown, so two versions that differ only in the fourth look alike; compare the
// VKVersion values, not these texts.
QString versionText(const VKVersion& v) { return toQString(v.toText(3)); }

// Neither flag set contains selectable or editable, so the text cells can't be selected or typed
// into. Setting flags makes the table announce a change, hence the test for equal flags.
void setEnabledFlag(QTableWidgetItem* item, bool enabled) {
    const Qt::ItemFlags flags = enabled ? Qt::ItemIsEnabled : Qt::NoItemFlags;
    if (item->flags() != flags) item->setFlags(flags);
}

}  // namespace

SoftwareRow::SoftwareRow(QWidget* window, QTableWidget* table, const Software& software,
                         bool developerMode)
    : QObject(window), m_window(window), m_table(table), m_software(software) {
    m_developerMode = developerMode;
}

// Removing the table row also deletes its items and cell widgets. When the table is gone or was
// emptied first, tableRow() gives -1 and nothing is touched.
SoftwareRow::~SoftwareRow() {
    const int row = tableRow();
    if (row >= 0) m_table->removeRow(row);
}

void SoftwareRow::appendRows(QTableWidget* table, const std::vector<SoftwareRow*>& rows) {
    if (rows.empty()) return;
    // New rows go below the existing ones: with 5 rows present and 3 to add, the count becomes 8
    // and the new rows are placed at 5, 6 and 7.
    const int first = table->rowCount();
    // One insertion for the whole list: the view lays out once, not once per row.
    table->setRowCount(first + static_cast<int>(rows.size()));
    table->setAlternatingRowColors(true);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i]->place(first + static_cast<int>(i));
}

// Works once per object; a second call returns at once. The table owns the three items from
// setItem() on, and the pointers kept here only refer to them.
void SoftwareRow::place(int row) {
    if (m_placed || m_table.isNull()) return;
    m_index = row;
    m_nameItem = new QTableWidgetItem();
    m_installedItem = new QTableWidgetItem();
    m_offeredItem = new QTableWidgetItem();
    m_offeredItem->setTextAlignment(Qt::AlignCenter);
    m_table->setItem(row, ColName, m_nameItem);
    m_table->setItem(row, ColInstalled, m_installedItem);
    m_table->setItem(row, ColOffered, m_offeredItem);
    // Must be set before refresh(), which does nothing for a row that is not placed.
    m_placed = true;
    refresh();
}

// The remembered index counts only while that cell still holds this row's own name item. The
// stored pointer is compared and never dereferenced here, so the test also works after the table
// has deleted the item. With index 3 and an emptied table the result is -1.
int SoftwareRow::tableRow() const {
    if (!m_placed || m_table.isNull() || m_index >= m_table->rowCount()) return -1;
    return m_table->item(m_index, ColName) == m_nameItem ? m_index : -1;
}

// Builds the widgets for a placed row, once. The progress bar and the version box are left out, as
// applyToControls() creates them when their page is first needed.
void SoftwareRow::realize() {
    if (m_realized || tableRow() < 0) return;
    m_stack = new QStackedWidget();
    m_text = new QLabel();
    m_text->setAlignment(Qt::AlignCenter);
    m_stack->addWidget(m_text);
    m_button = new QToolButton();
    m_button->setAutoRaise(false);
    // Tab reaches the table's controls through the window, row by row (see FrmMain).
    m_button->setFocusPolicy(Qt::ClickFocus);
    connect(m_button, &QToolButton::released, this, &SoftwareRow::btnReleased);
    // The table takes ownership of both widgets and deletes them with the row.
    m_table->setCellWidget(m_index, ColOffered, m_stack);
    m_table->setCellWidget(m_index, ColAction, m_button);
    // Set before createCheckBox(), which returns without effect on a row that is not realized.
    m_realized = true;
    if (m_developerMode) createCheckBox();
    applyToControls();
    setAccessibleTexts();
}

// May be called repeatedly and in any order with realize(): before the controls exist it does
// nothing, and realize() calls it again if developer mode is on.
void SoftwareRow::createCheckBox() {
    if (m_autoUpdate != nullptr || !m_realized) return;
    m_autoUpdate = new QCheckBox();
    m_autoUpdate->setFocusPolicy(Qt::ClickFocus);
    m_autoUpdate->setStyleSheet(QString::fromLatin1(kCheckBoxStyle));
    // clicked is emitted for user actions but not for setChecked(), so applyToControls() can set
    // the box without sending a change request.
    connect(m_autoUpdate, &QCheckBox::clicked, this, &SoftwareRow::cbxAutoUpdateChanged);
    // The column must exist before the widget is set, as the table ignores a cell widget outside
    // its range.
    if (m_table->columnCount() <= ColAutoUpdate) m_table->setColumnCount(ColAutoUpdate + 1);
    m_table->setCellWidget(m_index, ColAutoUpdate, m_autoUpdate);
    m_autoUpdate->setAccessibleName(
        gui::tr(QStringLiteral("ACC AUTO UPDATE")).arg(toQString(m_software.DisplayName)));
    emit rowWidthChanged();
}

// Switching off leaves an existing check box alone. The page is not chosen again here; that
// happens at the next refresh().
void SoftwareRow::setDeveloperMode(bool developerMode) {
    m_developerMode = developerMode;
    if (developerMode) createCheckBox();
}

// Answers for the column even when no widget exists yet, in which case control() still returns
// null.
bool SoftwareRow::isControlColumn(int column) const {
    return column == ColOffered || column == ColAction ||
           (column == ColAutoUpdate && m_developerMode);
}

// For the offered column this is the page now on top of the stack, so the returned widget changes
// with the state; do not keep it across a refresh().
QWidget* SoftwareRow::control(int column) const {
    if (!m_realized) return nullptr;
    switch (column) {
        case ColOffered:
            return m_stack->currentWidget();
        case ColAction:
            return m_button;
        case ColAutoUpdate:
            return m_autoUpdate;
        default:
            return nullptr;
    }
}

// A chosen version counts only while the combo page is up. With 1.0 chosen and 2.0 newest, the
// result is 1.0 on the combo page and 2.0 on any other.
VKVersion SoftwareRow::offeredVersion() const {
    if (m_page == PageCombo && m_chosenVersion.isValid()) return m_chosenVersion;
    return m_software.newestVersion();
}

void SoftwareRow::refresh() {
    if (!m_placed) return;
    const bool installed = m_software.installedVersion.isValid();
    m_nameItem->setText(toQString(m_software.DisplayName));
    m_installedItem->setText(installed ? versionText(m_software.installedVersion)
                                       : QStringLiteral("-"));

    // State 82 is handled twice: it shows the version box in developer mode when versions exist,
    // and the canceled text otherwise.
    const bool comboState = m_state.State == 1 || m_state.State == 80 || m_state.State == 82;
    if (m_state.State == 17) {
        m_page = PageProgress;
        // The product needs 64 bits: 3,000,000,000 of 4,000,000,000 gives 300,000,000,000 before
        // the division and 75 after it. Capping the position keeps the result at 100 or less, and
        // a size of 0 gives 0.
        const int percent = m_state.Size > 0
                                ? static_cast<int>(uint64_t(std::min(m_state.Pos, m_state.Size)) *
                                                   100 / m_state.Size)
                                : 0;
        m_pageText = QStringLiteral("%1 %").arg(percent);
    } else if (comboState && m_developerMode && !m_software.availableVersions.empty()) {
        m_page = PageCombo;
        // The chosen version stays while it is offered; otherwise the highest is chosen.
        if (!m_chosenVersion.isValid() || m_software.versionIndex.count(m_chosenVersion) == 0)
            m_chosenVersion = m_software.newestVersion();
        m_pageText = versionText(m_chosenVersion);
    } else {
        m_page = PageText;
        switch (m_state.State) {
            case 2:
            case 48:
                m_pageText = gui::tr(QStringLiteral("STATE CHECKING"));
                break;
            case 16:
                m_pageText = gui::tr(QStringLiteral("STATE QUEUE DOWNLOAD"));
                break;
            case 31:
            case 32:
                m_pageText = gui::tr(QStringLiteral("STATE QUEUE SETUP"));
                break;
            case 33:
                m_pageText = gui::tr(QStringLiteral("STATE SETUP"));
                break;
            case 82:
                m_pageText = gui::tr(QStringLiteral("STATE CANCELED"));
                break;
            case 255:
                // A refused signature is told apart: the admin has to act, not retry.
                m_pageText = m_state.ErrorCode == vks::constants::DLERR_SIGNATURE
                                 ? gui::tr(QStringLiteral("STATE SIGNATURE ERROR"))
                                 : gui::tr(QStringLiteral("STATE ERROR"));
                break;
            default:
                m_pageText = m_software.availableVersions.empty()
                                 ? gui::tr(QStringLiteral("NO VERSION AVAILABLE"))
                                 : versionText(m_software.newestVersion());
        }
    }
    m_offeredItem->setText(m_pageText);
    setEnabledFlag(m_nameItem, installed);
    setEnabledFlag(m_installedItem, installed);
    setEnabledFlag(m_offeredItem, installed);
    // Runs after the page and the chosen version are settled, because offeredVersion() reads both.
    updateButtonState();
    if (m_realized) applyToControls();
    setAccessibleTexts();
}

void SoftwareRow::applyToControls() {
    const bool installed = m_software.installedVersion.isValid();
    if (m_autoUpdate != nullptr) {
        m_autoUpdate->setChecked(m_software.AutoUpdateEnabled);
        m_autoUpdate->setEnabled(installed);
    }
    switch (m_page) {
        case PageProgress: {
            if (m_progress == nullptr) {
                m_progress = new QProgressBar();
                m_stack->addWidget(m_progress);
            }
            // The bar counts in ints; sizes above 2 GiB are scaled down with the position.
            uint32_t size = m_state.Size, pos = std::min(m_state.Pos, m_state.Size);
            // A size of 3,000,000,000 at position 1,500,000,000 becomes 1,500,000,000 at
            // 750,000,000, the same fraction. A size of 0 gives the range 0 to 0, which Qt draws
            // as a busy indicator.
            while (size > 0x7FFFFFFFu) {
                size >>= 1;
                pos >>= 1;
            }
            m_progress->setRange(0, static_cast<int>(size));
            m_progress->setValue(static_cast<int>(pos));
            m_stack->setCurrentWidget(m_progress);
            break;
        }
        case PageCombo:
            // Comes first because it creates m_combo on first use.
            fillCombo();
            m_stack->setCurrentWidget(m_combo);
            break;
        case PageText:
            m_text->setText(m_pageText);
            m_text->setEnabled(installed);
            m_stack->setCurrentWidget(m_text);
            break;
    }
    if (m_iconPath != m_shownIcon) {
        m_shownIcon = m_iconPath;
        m_button->setIcon(icon(m_iconPath));
        m_button->setIconSize(QSize(32, 32));
    }
    m_button->setEnabled(m_buttonEnabled);
}

void SoftwareRow::fillCombo() {
    if (m_combo == nullptr) {
        m_combo = new VersionComboBox();
        m_combo->setFocusPolicy(Qt::ClickFocus);
        m_combo->setStyleSheet(QString::fromLatin1(kComboStyle));
        m_stack->addWidget(m_combo);
        connect(m_combo, &QComboBox::currentTextChanged, this, &SoftwareRow::cbVersionChanged);
    }
    // Without the block, clearing and refilling would run cbVersionChanged(): the first item added
    // becomes current, and m_chosenVersion would be overwritten with it before the right entry is
    // selected below.
    const QSignalBlocker block(m_combo);
    m_combo->clear();
    // The item data is the position in the record, so that all four parts of the version
    // travel on, not only the three that are shown.
    for (std::size_t i = 0; i < m_software.availableVersions.size(); ++i)
        m_combo->addItem(versionText(m_software.availableVersions[i]), static_cast<int>(i));
    const auto it = m_software.versionIndex.find(m_chosenVersion);
    m_combo->setCurrentIndex(it != m_software.versionIndex.end() ? it->second
                                                                 : m_software.newestVersionIndex);
}

// Only sets members, so it also works for rows without controls. It starts from a disabled
// download button, and each state then enables or changes it.
void SoftwareRow::updateButtonState() {
    const bool installed = m_software.installedVersion.isValid();
    m_iconPath = kIconDownload;
    m_buttonEnabled = false;
    // With no version on offer the button stays disabled whatever the state.
    if (m_software.availableVersions.empty()) {
        m_mode = ModeDownload;
        return;
    }
    switch (m_state.State) {
        case 0:
        case 1:
        case 80:
        case 82:
            m_mode = ModeDownload;
            if (installed) {
                m_buttonEnabled = true;
                // Installed 2.0 with 2.0 on offer means repair; choosing 1.9 in the version box
                // turns the same button back into a download.
                if (offeredVersion() == m_software.installedVersion) m_iconPath = kIconRepair;
            } else {
                m_buttonEnabled = m_software.newestVersion().isValid();
            }
            break;
        case 2:
        case 16:
        case 17:
        case 31:
        case 32:
        case 48:
        // The error state shares the stop mode, so a press sends the stop signal with the state's
        // ID and not a new download.
        case 255:
            m_iconPath = kIconCancel;
            m_mode = ModeStop;
            m_buttonEnabled = true;
            break;
        // Shows the cancel icon but leaves the button disabled.
        case 33:
            m_iconPath = kIconCancel;
            m_mode = ModeStop;
            break;
        // A state not listed keeps the previous mode, with the button disabled.
        default:
            break;
    }
}

// Reads the mode, icon and page text, so it has to run after updateButtonState(), and only on a
// placed row since it writes to the items.
void SoftwareRow::setAccessibleTexts() {
    const QString product = toQString(m_software.DisplayName);
    const QString version = versionText(offeredVersion());
    QString action;
    if (m_mode == ModeStop)
        action = gui::tr(QStringLiteral("ACC CANCEL")).arg(product);
    else if (m_iconPath == kIconRepair)
        action = gui::tr(QStringLiteral("ACC REPAIR")).arg(product, version);
    else
        action = gui::tr(QStringLiteral("ACC DOWNLOAD")).arg(product, version);
    // Passing both values to one arg() call replaces them in a single pass, so a percent sign
    // followed by a digit in a product name is not taken for a placeholder.
    m_installedItem->setData(
        Qt::AccessibleTextRole,
        gui::tr(QStringLiteral("ACC INSTALLED")).arg(product, m_installedItem->text()));
    m_offeredItem->setData(Qt::AccessibleTextRole,
                           gui::tr(QStringLiteral("ACC STATE")).arg(product, m_pageText));
    if (!m_realized) return;
    m_button->setAccessibleName(action);
    m_button->setToolTip(action);
    m_text->setAccessibleName(gui::tr(QStringLiteral("ACC STATE")).arg(product, m_text->text()));
    if (m_progress != nullptr)
        m_progress->setAccessibleName(gui::tr(QStringLiteral("ACC PROGRESS")).arg(product));
    if (m_combo != nullptr)
        m_combo->setAccessibleName(gui::tr(QStringLiteral("ACC VERSION")).arg(product));
    if (m_autoUpdate != nullptr)
        m_autoUpdate->setAccessibleName(gui::tr(QStringLiteral("ACC AUTO UPDATE")).arg(product));
}

void SoftwareRow::btnReleased() {
    if (m_mode == ModeDownload) {
        const VKVersion version = offeredVersion();
        // A row without a valid version has nothing to download (its button is disabled).
        if (!version.isValid()) return;
        emit downloadRequestPressed(m_software.OsteroName, m_software.isInternal, version);
    } else {
        emit stopRequestPressed(static_cast<unsigned long>(m_state.ID));
    }
}

// The version comes from the position stored with the item, not from the text passed in, which
// lacks the fourth part.
void SoftwareRow::cbVersionChanged(const QString&) {
    const int i = m_combo != nullptr ? m_combo->currentData().toInt() : -1;
    if (i >= 0 && static_cast<std::size_t>(i) < m_software.availableVersions.size())
        m_chosenVersion = m_software.availableVersions[static_cast<std::size_t>(i)];
    m_pageText = versionText(m_chosenVersion);
    m_offeredItem->setText(m_pageText);
    // Needs the new m_chosenVersion, which decides between the repair and the download icon.
    updateButtonState();
    // Only the button follows: the combo box is inside its own change notification.
    if (m_realized) {
        if (m_iconPath != m_shownIcon) {
            m_shownIcon = m_iconPath;
            m_button->setIcon(icon(m_iconPath));
        }
        m_button->setEnabled(m_buttonEnabled);
    }
    setAccessibleTexts();
}

// The record is not changed here, so the next refresh() sets the box back to whatever
// AutoUpdateEnabled says then.
void SoftwareRow::cbxAutoUpdateChanged(bool state) {
    emit swAutoUpdateChange(m_software.OsteroName, state);
}

}  // namespace vks::gui
