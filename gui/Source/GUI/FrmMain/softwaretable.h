// The software table. It knows the SoftwareRow of each table row, creates the rows' controls
// when they are needed, and offers screen readers its own accessible object: the children are,
// row by row and in the visual column order, the text cells and the row's controls (a table
// cell that only hosts a widget would otherwise be read as an empty cell).
#pragma once

#include <QPointer>
#include <QTableWidget>
#include <map>
#include <vector>

namespace vks::gui {

class SoftwareRow;

class SoftwareTable : public QTableWidget {
    Q_OBJECT
public:
    explicit SoftwareTable(QWidget* parent = nullptr);
    ~SoftwareTable() override;

    // The rows in table order; emptied with the table.
    void appendRowObjects(const std::vector<SoftwareRow*>& rows);
    void clearRowObjects();
    SoftwareRow* rowObject(int row) const;
    int rowObjectCount() const { return static_cast<int>(m_rowObjects.size()); }

    // Creates the controls of the rows in view and a few beyond.
    void realizeVisibleRows();
    // The visible logical columns in visual order.
    std::vector<int> visibleColumns() const;
    // The control of (row, column), created when needed; null for text cells.
    QWidget* controlAt(int row, int column);
    // The table position of a control of a row; false for other widgets.
    bool locate(const QWidget* control, int& row, int& column) const;

    // Accessible children of the text cells, kept until the table is emptied.
    int cellInterfaceId(int row, int column);

    // Installs the accessible-object factory for the table and the version boxes (once).
    static void installAccessibility();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void dropCellInterfaces();

    // Rows are owned by the window; one that is gone reads as null.
    std::vector<QPointer<SoftwareRow>> m_rowObjects;
    std::map<std::pair<int, int>, unsigned> m_cellInterfaces;
};

}  // namespace vks::gui
