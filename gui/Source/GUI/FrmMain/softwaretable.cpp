/*
 * Builds the controls of table rows only when a row comes near the view or something asks for one,
 * and presents the table to accessibility clients as one flat list of cells. Qt gets the
 * accessible objects from factory(); the table's object turns a child number into a row and a
 * visible column, then returns the row's control or a registered text cell. Positions in
 * m_rowObjects are used as table row numbers, so rows must be appended in table order. The ids of
 * registered text cells stay in m_cellInterfaces until the rows are cleared or the table is
 * destroyed.
 */
#include "gui/Source/GUI/FrmMain/softwaretable.h"

#include <QAccessibleWidget>
#include <QHeaderView>
#include <QScrollBar>
#include <QStackedWidget>

#include "gui/Source/SoftwareTableRow/softwaretablerow.h"

namespace vks::gui {

namespace {

// A text cell of the table, as screen readers see it.
class TextCellAccessible : public QAccessibleInterface {
public:
    TextCellAccessible(SoftwareTable* table, int row, int column)
        : m_table(table), m_row(row), m_column(column) {}

    // An accessibility client can hold this object after the table has shrunk or gone, so the
    // position is checked again before an item is read.
    bool isValid() const override {
        return !m_table.isNull() && m_row < m_table->rowCount() &&
               m_column < m_table->columnCount();
    }
    // A text cell has no QObject; indexOfChild() relies on this null to tell text cells from
    // controls.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override {
        return m_table.isNull() ? nullptr : m_table->window()->windowHandle();
    }
    QAccessibleInterface* parent() const override {
        return m_table.isNull() ? nullptr : QAccessible::queryAccessibleInterface(m_table.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        const QTableWidgetItem* item = isValid() ? m_table->item(m_row, m_column) : nullptr;
        if (item == nullptr) return QString();
        if (t == QAccessible::Name) {
            // A cell can be read out with other words than it shows; without such a text the
            // displayed one serves as the name.
            const QString named = item->data(Qt::AccessibleTextRole).toString();
            return named.isEmpty() ? item->text() : named;
        }
        if (t == QAccessible::Value) return item->text();
        return QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return QRect();
        const QRect r = m_table->visualRect(m_table->model()->index(m_row, m_column));
        // visualRect() is relative to the viewport, which excludes the headers, so the viewport
        // and not the table must do the mapping.
        return QRect(m_table->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::Cell; }
    QAccessible::State state() const override {
        QAccessible::State s;
        const QTableWidgetItem* item = isValid() ? m_table->item(m_row, m_column) : nullptr;
        s.disabled = item == nullptr || !(item->flags() & Qt::ItemIsEnabled);
        s.readOnly = true;
        const QRect r = rect();
        // A cell scrolled out of the viewport counts as invisible too, not just offscreen.
        s.invisible = !m_table->isVisible() ||
                      !m_table->viewport()->rect().intersects(
                          m_table->visualRect(m_table->model()->index(m_row, m_column)));
        s.offscreen = s.invisible || r.isEmpty();
        return s;
    }

private:
    QPointer<SoftwareTable> m_table;
    int m_row, m_column;
};

class SoftwareTableAccessible : public QAccessibleWidget {
public:
    explicit SoftwareTableAccessible(SoftwareTable* table)
        : QAccessibleWidget(table, QAccessible::Table) {}

    int childCount() const override {
        // Hidden columns and headers are not counted: 3 rows with 4 visible columns give 12
        // children.
        return table()->rowObjectCount() * static_cast<int>(table()->visibleColumns().size());
    }
    QAccessibleInterface* child(int index) const override {
        const std::vector<int> columns = table()->visibleColumns();
        if (columns.empty() || index < 0 || index >= childCount()) return nullptr;
        // Children run row by row: with 4 visible columns, index 6 is row 1 and the third visible
        // column, columns[2].
        const int row = index / static_cast<int>(columns.size());
        const int column = columns[static_cast<std::size_t>(index) % columns.size()];
        // Asking for a child may create the controls of its row, even when that row is far out of
        // view.
        if (QWidget* control = table()->controlAt(row, column))
            return QAccessible::queryAccessibleInterface(control);
        return QAccessible::accessibleInterface(table()->cellInterfaceId(row, column));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child == nullptr) return -1;
        const std::vector<int> columns = table()->visibleColumns();
        int row = -1, column = -1;
        if (auto* w = qobject_cast<QWidget*>(child->object())) {
            if (!table()->locate(w, row, column)) return -1;
        } else {
            const QAccessible::Id id =
                QAccessible::uniqueId(const_cast<QAccessibleInterface*>(child));
            // Text cells are found by comparing ids. cellInterfaceId() registers a cell that has
            // no id yet, so the search adds entries up to the match.
            for (int r = 0; r < table()->rowObjectCount() && row < 0; ++r)
                for (int c : columns)
                    if (static_cast<QAccessible::Id>(table()->cellInterfaceId(r, c)) == id) {
                        row = r;
                        column = c;
                        break;
                    }
            if (row < 0) return -1;
        }
        const auto pos = std::find(columns.begin(), columns.end(), column);
        if (pos == columns.end()) return -1;
        // The inverse of child(): row 1 and position 2 among 4 visible columns give 6. Both must
        // use the same column order.
        return row * static_cast<int>(columns.size()) + static_cast<int>(pos - columns.begin());
    }

private:
    SoftwareTable* table() const { return static_cast<SoftwareTable*>(widget()); }
};

// A row's version choice: named by its accessible name (the product), its value the version.
class VersionComboAccessible : public QAccessibleWidget {
public:
    explicit VersionComboAccessible(VersionComboBox* combo)
        : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override {
        auto* combo = static_cast<VersionComboBox*>(widget());
        if (t == QAccessible::Value) return combo->currentText();
        // Without an accessible name the box would have no product to announce, so the version
        // stands in as its name.
        if (t == QAccessible::Name && combo->accessibleName().isEmpty())
            return combo->currentText();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override {
        return QStringList{showMenuAction()} << QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == showMenuAction())
            static_cast<VersionComboBox*>(widget())->showPopup();
        else
            QAccessibleWidget::doAction(action);
    }
};

// Returning null leaves the object to Qt's other factories and its standard handling. The class
// names must match the meta-object names, namespace included.
QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (className == QLatin1String("vks::gui::VersionComboBox")) {
        if (auto* combo = qobject_cast<VersionComboBox*>(object))
            return new VersionComboAccessible(combo);
    }
    if (className == QLatin1String("vks::gui::SoftwareTable")) {
        if (auto* table = qobject_cast<SoftwareTable*>(object))
            return new SoftwareTableAccessible(table);
    }
    return nullptr;
}

}  // namespace

SoftwareTable::SoftwareTable(QWidget* parent) : QTableWidget(parent) {
    installAccessibility();
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { realizeVisibleRows(); });
}

SoftwareTable::~SoftwareTable() { dropCellInterfaces(); }

void SoftwareTable::installAccessibility() {
    // The static initialiser runs once per process, however many tables are created.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}

void SoftwareTable::appendRowObjects(const std::vector<SoftwareRow*>& rows) {
    for (SoftwareRow* row : rows) m_rowObjects.emplace_back(row);
}

// Ids are keyed by position, so they are dropped with the rows; otherwise they would carry over to
// whatever fills the table next.
void SoftwareTable::clearRowObjects() {
    dropCellInterfaces();
    m_rowObjects.clear();
}

void SoftwareTable::dropCellInterfaces() {
    // Qt deletes the interface object along with its id, so pointers obtained earlier from child()
    // are invalid after this.
    for (const auto& [cell, id] : m_cellInterfaces) QAccessible::deleteAccessibleInterface(id);
    m_cellInterfaces.clear();
}

SoftwareRow* SoftwareTable::rowObject(int row) const {
    return row >= 0 && row < rowObjectCount() ? m_rowObjects[static_cast<std::size_t>(row)].data()
                                              : nullptr;
}

std::vector<int> SoftwareTable::visibleColumns() const {
    std::vector<int> columns;
    const QHeaderView* header = horizontalHeader();
    for (int v = 0; v < header->count(); ++v) {
        const int c = header->logicalIndex(v);
        if (!isColumnHidden(c)) columns.push_back(c);
    }
    return columns;
}

QWidget* SoftwareTable::controlAt(int row, int column) {
    SoftwareRow* r = rowObject(row);
    if (r == nullptr || !r->isControlColumn(column)) return nullptr;
    // Also called on every scroll and resize, so realize() has to tolerate rows whose controls
    // already exist.
    r->realize();
    return r->control(column);
}

// Climbs from the control to the ancestor placed directly in the viewport, which is the cell
// widget. When false is returned, row and column are left unchanged.
bool SoftwareTable::locate(const QWidget* control, int& row, int& column) const {
    if (control == nullptr || !viewport()->isAncestorOf(control)) return false;
    for (QWidget* cell = const_cast<QWidget*>(control); cell != nullptr;
         cell = cell->parentWidget()) {
        if (cell->parentWidget() != viewport()) continue;
        // Cells out of view keep a stale geometry: the guess from it is checked, and the
        // table searched when it was wrong.
        const QModelIndex index = indexAt(cell->geometry().center());
        if (index.isValid() && cellWidget(index.row(), index.column()) == cell) {
            row = index.row();
            column = index.column();
            return true;
        }
        for (int r = 0; r < rowCount(); ++r)
            for (int c = 0; c < columnCount(); ++c)
                if (cellWidget(r, c) == cell) {
                    row = r;
                    column = c;
                    return true;
                }
        return false;
    }
    return false;
}

int SoftwareTable::cellInterfaceId(int row, int column) {
    const auto key = std::make_pair(row, column);
    const auto it = m_cellInterfaces.find(key);
    if (it != m_cellInterfaces.end()) return static_cast<int>(it->second);
    // Qt's registry owns the new object from here on; the table keeps just the id for later lookup
    // and deletion.
    const QAccessible::Id id =
        QAccessible::registerAccessibleInterface(new TextCellAccessible(this, row, column));
    m_cellInterfaces.emplace(key, id);
    return static_cast<int>(id);
}

void SoftwareTable::realizeVisibleRows() {
    if (rowObjectCount() == 0) return;
    // rowAt() gives -1 where no row lies, for example below the last row of a short table; the
    // range then extends to the first or last row.
    int first = rowAt(0);
    int last = rowAt(viewport()->height() - 1);
    if (first < 0) first = 0;
    if (last < 0) last = rowObjectCount() - 1;
    // A few rows beyond the view, so that scrolling and Tab find them ready.
    first = std::max(0, first - 2);
    // With rows 10 to 20 in view, rows 8 to 24 are realized; with 22 rows in total the range ends
    // at 21.
    last = std::min(rowObjectCount() - 1, last + 4);
    for (int r = first; r <= last; ++r)
        if (SoftwareRow* row = rowObject(r)) row->realize();
}

void SoftwareTable::resizeEvent(QResizeEvent* event) {
    // A taller view can uncover rows without moving the scroll bar. The base class goes first so
    // that the rows are looked up after its own resize work.
    QTableWidget::resizeEvent(event);
    realizeVisibleRows();
}

}  // namespace vks::gui
