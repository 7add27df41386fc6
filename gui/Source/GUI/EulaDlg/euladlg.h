// The licence-agreement dialog of an installation. Accept becomes usable only once the text
// has been scrolled to its end (at once when it fits). One dialog serves the whole run; the
// main window owns it and reports its answer to the controller once it is closed.
#pragma once

#include "gui/Source/GUI/AVKQTDialog/avkqtdialog.h"

class QLabel;
class QPushButton;
class QTextBrowser;

namespace vks::gui {

class EulaDlg : public AVKQTDialog {
    Q_OBJECT
public:
    EulaDlg();

    void setTitle(const QString& title);
    void setText(const QString& text);

    QTextBrowser* textBrowser() const { return m_text; }
    QPushButton* acceptButton() const { return m_accept; }
    QPushButton* declineButton() const { return m_decline; }
    // Shown beside the buttons while Accept is greyed: the text must be read to its end.
    QLabel* readHint() const { return m_hint; }

signals:
    void eulaTextChange(QString eulaText);
    void windowTitleChange(QString title);

public slots:
    // Shows the dialog (application-modal, not blocking) and returns the current result code.
    int showModal();
    void show();
    void hide();
    void onSliderValueChange(int value);
    void onSliderRangeChanged(int minimum, int maximum);

private:
    void setButtonTexts();
    void setAcceptEnabled(bool enabled);

    QTextBrowser* m_text = nullptr;
    QPushButton* m_accept = nullptr;
    QPushButton* m_decline = nullptr;
    QLabel* m_hint = nullptr;
    bool m_mustScrollToEnd = true;
};

}  // namespace vks::gui
