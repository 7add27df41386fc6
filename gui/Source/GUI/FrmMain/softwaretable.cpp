#include "gui/Source/GUI/FrmMain/softwaretable.h"

#include <QAccessibleWidget>
#include <QHeaderView>
#include <QStackedWidget>

#include "gui/Source/SoftwareTableRow/softwaretablerow.h"

namespace vks::gui {

namespace {

class SoftwareTableAccessible : public QAccessibleWidget {
public:
    explicit SoftwareTableAccessible(SoftwareTable* table)
        : QAccessibleWidget(table, QAccessible::Table) {}

    int childCount() const override { return cells().size(); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> list = cells();
        if (index < 0 || index >= list.size()) return nullptr;
        return QAccessible::queryAccessibleInterface(list[index]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child == nullptr) return -1;
        return cells().indexOf(qobject_cast<QWidget*>(child->object()));
    }

private:
    QList<QWidget*> cells() const {
        return static_cast<const SoftwareTable*>(widget())->accessibleCells();
    }
};

// A row's version choice: named by its accessible name (the product), its value the version.
class VersionComboAccessible : public QAccessibleWidget {
public:
    explicit VersionComboAccessible(VersionComboBox* combo)
        : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override {
        auto* combo = static_cast<VersionComboBox*>(widget());
        if (t == QAccessible::Value) return combo->currentText();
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

SoftwareTable::SoftwareTable(QWidget* parent) : QTableWidget(parent) { installAccessibility(); }

void SoftwareTable::installAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}

QList<QWidget*> SoftwareTable::accessibleCells() const {
    QList<QWidget*> list;
    const QHeaderView* header = horizontalHeader();
    for (int r = 0; r < rowCount(); ++r) {
        for (int v = 0; v < header->count(); ++v) {
            const int c = header->logicalIndex(v);
            if (isColumnHidden(c)) continue;
            QWidget* w = cellWidget(r, c);
            if (w == nullptr) continue;
            if (auto* stack = qobject_cast<QStackedWidget*>(w)) w = stack->currentWidget();
            if (w != nullptr) list << w;
        }
    }
    return list;
}

}  // namespace vks::gui
