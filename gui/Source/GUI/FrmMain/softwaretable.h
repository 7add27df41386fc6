// The software table. Screen readers see a plain table cell where a cell only hosts a widget,
// so this table offers its own accessible object whose children are the row's widgets (name,
// installed version, version choice or state, action button, automatic update) in row order.
#pragma once

#include <QTableWidget>

namespace vks::gui {

class SoftwareTable : public QTableWidget {
    Q_OBJECT
public:
    explicit SoftwareTable(QWidget* parent = nullptr);

    // The widgets of all rows in the order a screen reader reads them: rows top to bottom,
    // visible columns in their visual order; of a stacked cell only its current page.
    QList<QWidget*> accessibleCells() const;

    // Installs the accessible-object factory for this class (once per process).
    static void installAccessibility();
};

}  // namespace vks::gui
