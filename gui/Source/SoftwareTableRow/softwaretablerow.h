// One product in the software table: decides from the product record and its latest download
// state what the row shows and what its action button does. The row's texts are table items;
// its controls (state pages, action button, automatic-update check box) are created when the
// row first becomes visible, gets keyboard focus or is asked for by a screen reader, so that a
// list of a thousand products is rebuilt quickly and costs little memory. GUI thread only.
#pragma once

#include <QComboBox>
#include <QObject>
#include <QPointer>
#include <vector>

#include "base/vkstring.h"
#include "base/vkversion.h"
#include "gui/Source/XmlRpcClientHandler/guirecords.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QStackedWidget;
class QTableWidget;
class QTableWidgetItem;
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
    enum Page { PageText, PageProgress, PageCombo };

    // The row of a product for `table`; it enters the table with appendRows().
    SoftwareRow(QWidget* window, QTableWidget* table, const Software& software, bool developerMode);
    // Removes its table row when that row is still in the table.
    ~SoftwareRow() override;

    // Appends one new last table row per row, in order, with each row's texts.
    static void appendRows(QTableWidget* table, const std::vector<SoftwareRow*>& rows);
    bool isPlaced() const { return m_placed; }
    // Creates the row's controls in the table (once; the row must be placed).
    void realize();
    bool isRealized() const { return m_realized; }

    void setSoftware(const Software& software) { m_software = software; }
    void setDownloadState(const DownloadState& state) { m_state = state; }
    // Creates the automatic-update check box on the first switch into developer mode.
    void setDeveloperMode(bool developerMode);
    // Applies record, state and mode to texts and controls (texts in the current language).
    void refresh();

    const Software& software() const { return m_software; }
    const DownloadState& downloadState() const { return m_state; }
    ButtonMode buttonMode() const { return m_mode; }
    Page page() const { return m_page; }
    // The version the action button offers: in developer mode the one chosen in the combo box,
    // otherwise the highest installable version.
    VKVersion offeredVersion() const;
    // The table row that shows this product, or -1.
    int tableRow() const;

    QTableWidgetItem* nameItem() const { return m_nameItem; }
    QTableWidgetItem* installedItem() const { return m_installedItem; }
    QTableWidgetItem* offeredItem() const { return m_offeredItem; }
    // Controls: null until the row is realized (the check box also outside developer mode).
    QStackedWidget* pages() const { return m_stack; }
    QToolButton* actionButton() const { return m_button; }
    QProgressBar* progressPage() const { return m_progress; }
    QLabel* textPage() const { return m_text; }
    VersionComboBox* versionCombo() const { return m_combo; }
    QCheckBox* autoUpdateBox() const { return m_autoUpdate; }
    // The control shown in `column`, or null (text columns, or not realized).
    QWidget* control(int column) const;
    // Columns whose cell is a control once realized.
    bool isControlColumn(int column) const;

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
    void place(int row);
    void createCheckBox();
    void applyToControls();
    void fillCombo();
    void updateButtonState();
    void setAccessibleTexts();

    QWidget* m_window;
    QPointer<QTableWidget> m_table;
    Software m_software;
    DownloadState m_state;
    bool m_developerMode = false;
    bool m_placed = false;
    bool m_realized = false;
    int m_index = -1;
    Page m_page = PageText;
    QString m_pageText;
    ButtonMode m_mode = ModeDownload;
    const char* m_iconPath = nullptr;
    bool m_buttonEnabled = false;
    VKVersion m_chosenVersion;
    // Owned by the table.
    QTableWidgetItem* m_nameItem = nullptr;
    QTableWidgetItem* m_installedItem = nullptr;
    QTableWidgetItem* m_offeredItem = nullptr;
    QStackedWidget* m_stack = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_text = nullptr;
    VersionComboBox* m_combo = nullptr;
    QToolButton* m_button = nullptr;
    QCheckBox* m_autoUpdate = nullptr;
    // The icon the button shows, so that it is set only when it changes.
    const char* m_shownIcon = nullptr;
};

}  // namespace vks::gui
