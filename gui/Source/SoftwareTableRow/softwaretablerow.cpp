#include "gui/Source/SoftwareTableRow/softwaretablerow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolButton>

#include "gui/Source/Translator/vktranslator.h"
#include "gui/Source/qtstring.h"

namespace vks::gui {

namespace {

const char kIconDownload[] = ":/resource/btn_download_32_32.png";
const char kIconCancel[] = ":/resource/btn_cancel_32_32.png";
const char kIconRepair[] = ":/resource/Repair_32_32.png";

const char kComboStyle[] =
    "QComboBox { background-color: transparent; border: 0px; min-width: 0px; min-height: 0px; "
    "text-align: center;} \tQComboBox::drop-down { border-left: 0px; }";
const char kCheckBoxStyle[] = "margin-left:50%; margin-right:50%;";

// One icon object per picture for all rows: they share the decoded pixmap.
const QIcon& icon(const char* path) {
    static const QIcon* download = new QIcon(QString::fromLatin1(kIconDownload));
    static const QIcon* cancel = new QIcon(QString::fromLatin1(kIconCancel));
    static const QIcon* repair = new QIcon(QString::fromLatin1(kIconRepair));
    if (path == kIconCancel) return *cancel;
    if (path == kIconRepair) return *repair;
    return *download;
}

QString versionText(const VKVersion& v) { return toQString(v.toText(3)); }

}  // namespace

SoftwareRow::SoftwareRow(QWidget* window, QTableWidget* table, const Software& software,
                         bool developerMode)
    : QObject(window), m_window(window), m_table(table), m_software(software) {
    const int row = table->rowCount();
    table->insertRow(row);
    table->setAlternatingRowColors(true);
    m_name = new QLabel();
    m_installed = new QLabel();
    m_stack = new QStackedWidget();
    m_button = new QToolButton();
    m_button->setAutoRaise(false);
    m_button->setFocusPolicy(Qt::StrongFocus);
    table->setCellWidget(row, ColName, m_name);
    table->setCellWidget(row, ColInstalled, m_installed);
    table->setCellWidget(row, ColOffered, m_stack);
    table->setCellWidget(row, ColAction, m_button);
    connect(m_button, &QToolButton::released, this, &SoftwareRow::btnReleased);
    setDeveloperMode(developerMode);
}

SoftwareRow::~SoftwareRow() {
    const int row = tableRow();
    if (row >= 0) m_table->removeRow(row);
}

int SoftwareRow::tableRow() const {
    if (m_table.isNull() || m_name.isNull()) return -1;
    for (int r = m_table->rowCount() - 1; r >= 0; --r)
        if (m_table->cellWidget(r, ColName) == m_name) return r;
    return -1;
}

void SoftwareRow::setDeveloperMode(bool developerMode) {
    m_developerMode = developerMode;
    if (!developerMode || m_autoUpdate != nullptr || m_table.isNull()) return;
    m_autoUpdate = new QCheckBox();
    m_autoUpdate->setStyleSheet(QString::fromLatin1(kCheckBoxStyle));
    connect(m_autoUpdate, &QCheckBox::clicked, this, &SoftwareRow::cbxAutoUpdateChanged);
    if (m_table->columnCount() <= ColAutoUpdate) m_table->setColumnCount(ColAutoUpdate + 1);
    const int row = tableRow();
    if (row >= 0) m_table->setCellWidget(row, ColAutoUpdate, m_autoUpdate);
    emit rowWidthChanged();
}

void SoftwareRow::refresh() {
    const bool installed = m_software.installedVersion.isValid();
    m_installed->setText(installed ? versionText(m_software.installedVersion)
                                   : QStringLiteral("-"));
    if (m_autoUpdate != nullptr) {
        m_autoUpdate->setChecked(m_software.AutoUpdateEnabled);
        m_autoUpdate->setEnabled(installed);
    }
    m_name->setText(toQString(m_software.DisplayName));

    switch (m_state.State) {
        case 17:
            showProgressPage();
            break;
        case 1:
        case 80:
        case 82:
            if (m_developerMode && !m_software.availableVersions.empty()) {
                showComboPage();
                break;
            }
            [[fallthrough]];
        default: {
            QString text;
            switch (m_state.State) {
                case 2:
                case 48:
                    text = gui::tr("STATE CHECKING");
                    break;
                case 16:
                    text = gui::tr("STATE QUEUE DOWNLOAD");
                    break;
                case 31:
                case 32:
                    text = gui::tr("STATE QUEUE SETUP");
                    break;
                case 33:
                    text = gui::tr("STATE SETUP");
                    break;
                case 82:
                    text = gui::tr("STATE CANCELED");
                    break;
                case 255:
                    text = gui::tr("STATE ERROR");
                    break;
                default:
                    text = m_software.availableVersions.empty()
                               ? gui::tr("NO VERSION AVAILABLE")
                               : versionText(m_software.newestVersion());
            }
            showTextPage(text, installed);
        }
    }
    m_name->setEnabled(installed);
    m_installed->setEnabled(installed);
    updateButton();
    setAccessibleTexts();
}

void SoftwareRow::showProgressPage() {
    if (m_progress == nullptr) {
        m_progress = new QProgressBar();
        m_stack->addWidget(m_progress);
    }
    // The bar counts in ints; sizes above 2 GiB are scaled down together with the position.
    uint32_t size = m_state.Size, pos = std::min(m_state.Pos, m_state.Size);
    while (size > 0x7FFFFFFFu) {
        size >>= 1;
        pos >>= 1;
    }
    m_progress->setRange(0, static_cast<int>(size));
    m_progress->setValue(static_cast<int>(pos));
    m_stack->setCurrentWidget(m_progress);
}

void SoftwareRow::showTextPage(const QString& text, bool enabled) {
    if (m_text == nullptr) {
        m_text = new QLabel();
        m_text->setAlignment(Qt::AlignCenter);
        m_stack->addWidget(m_text);
    }
    m_text->setText(text);
    m_text->setEnabled(enabled);
    m_stack->setCurrentWidget(m_text);
}

void SoftwareRow::showComboPage() {
    if (m_combo == nullptr) {
        m_combo = new VersionComboBox();
        m_combo->setStyleSheet(QString::fromLatin1(kComboStyle));
        m_stack->addWidget(m_combo);
        connect(m_combo, &QComboBox::currentTextChanged, this, &SoftwareRow::cbVersionChanged);
    }
    const VKVersion remembered = m_chosenVersion;
    {
        const QSignalBlocker block(m_combo);
        m_combo->clear();
        // The item data is the position in the record, so that all four components of the
        // version travel on, not only the three that are shown.
        for (std::size_t i = 0; i < m_software.availableVersions.size(); ++i)
            m_combo->addItem(versionText(m_software.availableVersions[i]), static_cast<int>(i));
        int select = m_software.newestVersionIndex;
        if (remembered.isValid()) {
            const auto it = m_software.versionIndex.find(remembered);
            if (it != m_software.versionIndex.end()) select = it->second;
        }
        m_combo->setCurrentIndex(select);
    }
    m_chosenVersion =
        m_software
            .availableVersions[static_cast<std::size_t>(std::max(0, m_combo->currentIndex()))];
    m_stack->setCurrentWidget(m_combo);
}

VKVersion SoftwareRow::offeredVersion() const {
    if (m_combo != nullptr && m_stack->currentWidget() == m_combo) return m_chosenVersion;
    return m_software.newestVersion();
}

void SoftwareRow::updateButton() {
    const bool installed = m_software.installedVersion.isValid();
    const char* iconPath = kIconDownload;
    bool enabled = false;
    if (m_software.availableVersions.empty()) {
        m_mode = ModeDownload;
    } else {
        switch (m_state.State) {
            case 0:
            case 1:
            case 80:
            case 82:
                m_mode = ModeDownload;
                if (installed) {
                    enabled = true;
                    if (offeredVersion() == m_software.installedVersion) iconPath = kIconRepair;
                } else {
                    enabled = m_software.newestVersion().isValid();
                }
                break;
            case 2:
            case 16:
            case 17:
            case 31:
            case 32:
            case 48:
            case 255:
                iconPath = kIconCancel;
                m_mode = ModeStop;
                enabled = true;
                break;
            case 33:
                iconPath = kIconCancel;
                m_mode = ModeStop;
                break;
            default:
                break;
        }
    }
    if (iconPath != m_icon) {
        m_icon = iconPath;
        m_button->setIcon(icon(iconPath));
        m_button->setIconSize(QSize(32, 32));
    }
    m_button->setEnabled(enabled);
}

void SoftwareRow::setAccessibleTexts() {
    const QString product = toQString(m_software.DisplayName);
    const QString version = versionText(offeredVersion());
    QString action;
    if (m_mode == ModeStop)
        action = gui::tr("ACC CANCEL").arg(product);
    else if (m_icon == kIconRepair)
        action = gui::tr("ACC REPAIR").arg(product, version);
    else
        action = gui::tr("ACC DOWNLOAD").arg(product, version);
    m_button->setAccessibleName(action);
    m_button->setToolTip(action);
    m_installed->setAccessibleName(gui::tr("ACC INSTALLED").arg(product, m_installed->text()));
    if (m_text != nullptr)
        m_text->setAccessibleName(gui::tr("ACC STATE").arg(product, m_text->text()));
    if (m_progress != nullptr) m_progress->setAccessibleName(gui::tr("ACC PROGRESS").arg(product));
    if (m_combo != nullptr) m_combo->setAccessibleName(gui::tr("ACC VERSION").arg(product));
    if (m_autoUpdate != nullptr)
        m_autoUpdate->setAccessibleName(gui::tr("ACC AUTO UPDATE").arg(product));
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

void SoftwareRow::cbVersionChanged(const QString&) {
    const int i = m_combo != nullptr ? m_combo->currentData().toInt() : -1;
    if (i >= 0 && static_cast<std::size_t>(i) < m_software.availableVersions.size())
        m_chosenVersion = m_software.availableVersions[static_cast<std::size_t>(i)];
    updateButton();
    setAccessibleTexts();
}

void SoftwareRow::cbxAutoUpdateChanged(bool state) {
    emit swAutoUpdateChange(m_software.OsteroName, state);
}

}  // namespace vks::gui
