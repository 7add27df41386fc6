/*
 * Marks the window as running each time Qt delivers a show event to it.
 */
#include "gui/Source/GUI/MyQMainWindow/myqmainwindow.h"

namespace vks::gui {

MyQMainWindow::MyQMainWindow(QWidget* parent) : QMainWindow(parent) {}

void MyQMainWindow::showEvent(QShowEvent* event) {
    m_running = true;
    QMainWindow::showEvent(event);
}

}  // namespace vks::gui
