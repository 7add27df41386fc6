// One product in the software table: owns the row's widgets and decides from the product record
// and its latest download state what the row shows and what its action button does.
// Widgets of pages that are not shown yet are created when first needed, so that a long list
// costs little memory. Runs on the GUI thread only.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QObject>
#include <QPointer>

#include "base/vkstring.h"
#include "base/vkversion.h"
#include "gui/Source/XmlRpcClientHandler/guirecords.h"

class QCheckBox;
class QProgressBar;
class QStackedWidget;
class QTableWidget;
class QToolButton;
class QWidget;

namespace vks::gui {

// The version choice of a row. Screen readers on this platform take a combo box's name from its
// current text; this one is named by its product instead (see SoftwareTable).
class VersionComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
};

class SoftwareRow : public QObject {
    Q_OBJECT
public:
    enum ButtonMode { ModeDownload = 0, ModeStop = 1 };
    enum Column { ColName = 0, ColInstalled = 1, ColOffered = 2, ColAction = 3, ColAutoUpdate = 4 };

    // Appends a new last row to `table` holding this row's widgets.
    SoftwareRow(QWidget* window, QTableWidget* table, const Software& software, bool developerMode);
    // Removes its table row when that row is still in the table.
    ~SoftwareRow() override;

    void setSoftware(const Software& software) { m_software = software; }
    void setDownloadState(const DownloadState& state) { m_state = state; }
    // Creates the automatic-update check box on the first switch into developer mode.
    void setDeveloperMode(bool developerMode);
    // Applies record, state and mode to the widgets (texts in the current language).
    void refresh();

    const Software& software() const { return m_software; }
    const DownloadState& downloadState() const { return m_state; }
    ButtonMode buttonMode() const { return m_mode; }
    const VKVersion& chosenVersion() const { return m_chosenVersion; }
    // The table row that shows this product, or -1.
    int tableRow() const;

    QLabel* nameLabel() const { return m_name; }
    QLabel* installedLabel() const { return m_installed; }
    QStackedWidget* pages() const { return m_stack; }
    QToolButton* actionButton() const { return m_button; }
    // Pages and the check box: null until first needed.
    QProgressBar* progressPage() const { return m_progress; }
    QLabel* textPage() const { return m_text; }
    VersionComboBox* versionCombo() const { return m_combo; }
    QCheckBox* autoUpdateBox() const { return m_autoUpdate; }

signals:
    void downloadRequestPressed(vks::VKString sName, bool isInternalSoft, vks::VKVersion version);
    void stopRequestPressed(unsigned long id);
    void swAutoUpdateChange(vks::VKString sName, bool bState);
    void rowWidthChanged();

public slots:
    void btnReleased();
    void cbVersionChanged(const QString& text);
    void cbxAutoUpdateChanged(bool state);

private:
    void showProgressPage();
    void showTextPage(const QString& text, bool enabled);
    void showComboPage();
    void updateButton();
    // The version the button offers: the one chosen in the combo when it is shown, otherwise
    // the highest installable version.
    VKVersion offeredVersion() const;
    void setAccessibleTexts();

    QWidget* m_window;
    QPointer<QTableWidget> m_table;
    Software m_software;
    DownloadState m_state;
    bool m_developerMode = false;
    ButtonMode m_mode = ModeDownload;
    VKVersion m_chosenVersion;
    // Owned by the table once placed in a cell.
    QPointer<QLabel> m_name;
    QLabel* m_installed = nullptr;
    QStackedWidget* m_stack = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_text = nullptr;
    VersionComboBox* m_combo = nullptr;
    QToolButton* m_button = nullptr;
    QCheckBox* m_autoUpdate = nullptr;
    // Which icon the button shows, so that it is set only when it changes.
    const char* m_icon = nullptr;
};

}  // namespace vks::gui
