// A main window that knows whether it is running: true after show(), false after it was
// closed for good.
#pragma once

#include <QMainWindow>

namespace vks::gui {

class MyQMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MyQMainWindow(QWidget* parent = nullptr);
    bool isRunning() const { return m_running; }

protected:
    void showEvent(QShowEvent* event) override;
    void setRunning(bool running) { m_running = running; }

private:
    bool m_running = false;
};

}  // namespace vks::gui
