// The common base of the GUI's dialogs: a dialog that hides itself on close and is kept for
// reuse by its owner.
#pragma once

#include <QDialog>

namespace vks::gui {

class AVKQTDialog : public QDialog {
    Q_OBJECT
public:
    explicit AVKQTDialog(QWidget* parent = nullptr) : QDialog(parent) {}
};

}  // namespace vks::gui
