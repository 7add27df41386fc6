/*
 * Builds the licence dialog in code and ties its Accept button to the scroll bar of the text.
 * Title and text arrive through setters that emit signals to the window and the text browser; a
 * new text then moves the bar's range or value, and the two slider slots decide whether Accept is
 * usable. Both buttons close the dialog through QDialog, so the owner reads the answer from
 * result() once the dialog is hidden.
 */
#include "gui/Source/GUI/EulaDlg/euladlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "gui/Source/Translator/vktranslator.h"

namespace vks::gui {

EulaDlg::EulaDlg() : AVKQTDialog(nullptr) {
    setWindowModality(Qt::ApplicationModal);
    setObjectName(QStringLiteral("EulaDlg"));
    resize(640, 520);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    auto* textArea = new QWidget(this);
    textArea->setObjectName(QStringLiteral("widget"));
    auto* grid = new QGridLayout(textArea);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setContentsMargins(0, 0, 0, 0);
    m_text = new QTextBrowser(textArea);
    m_text->setObjectName(QStringLiteral("TxtBrEula"));
    m_text->setFont(QFont(QStringLiteral("Arial"), 10));
    grid->addWidget(m_text, 0, 0);
    layout->addWidget(textArea);
    auto* buttons = new QWidget(this);
    buttons->setObjectName(QStringLiteral("widget_2"));
    auto* row = new QHBoxLayout(buttons);
    row->setObjectName(QStringLiteral("horizontalLayout"));
    row->setContentsMargins(0, 0, 0, 0);
    m_decline = new QPushButton(QStringLiteral("Decline"), buttons);
    m_decline->setObjectName(QStringLiteral("btnDecline"));
    m_accept = new QPushButton(QStringLiteral("Accept"), buttons);
    m_accept->setObjectName(QStringLiteral("btnAccept"));
    // Enter must not accept a text that was not read.
    m_accept->setAutoDefault(false);
    m_decline->setAutoDefault(false);
    m_hint = new QLabel(buttons);
    m_hint->setObjectName(QStringLiteral("lblReadToEnd"));
    m_hint->setWordWrap(true);
    row->addWidget(m_hint, 1);
    row->addWidget(m_decline);
    row->addWidget(m_accept);
    layout->addWidget(buttons);
    setWindowTitle(QStringLiteral("EULA"));

    connect(m_accept, &QPushButton::released, this, &QDialog::accept);
    connect(m_decline, &QPushButton::released, this, &QDialog::reject);
    connect(m_text->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &EulaDlg::onSliderValueChange);
    connect(m_text->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &EulaDlg::onSliderRangeChanged);
    connect(this, &EulaDlg::eulaTextChange, m_text, &QTextBrowser::setText);
    connect(this, &EulaDlg::windowTitleChange, this, &QWidget::setWindowTitle);
    // An empty text has nothing to scroll, so Accept starts enabled; the scroll bar signals take
    // over once a text is laid out.
    setAcceptEnabled(true);
    setButtonTexts();
}

void EulaDlg::setTitle(const QString& title) { emit windowTitleChange(title); }

void EulaDlg::setText(const QString& text) { emit eulaTextChange(text); }

// show() does not wait for the user, so the value returned is not the answer to this showing.
int EulaDlg::showModal() {
    show();
    return result();
}

void EulaDlg::show() {
    // Labels are fetched anew at each showing, so a language change since the last one is picked
    // up.
    setButtonTexts();
    QDialog::show();
}

void EulaDlg::hide() { QDialog::hide(); }

void EulaDlg::setButtonTexts() {
    m_accept->setText(gui::tr(QStringLiteral("ACCEPT")));
    m_decline->setText(gui::tr(QStringLiteral("DECLINE")));
    m_hint->setText(gui::tr(QStringLiteral("EULA READ TO END")));
    m_accept->setAccessibleName(m_accept->text());
    // Lets a screen reader give the reason while the button is greyed.
    m_accept->setAccessibleDescription(m_hint->text());
    m_decline->setAccessibleName(m_decline->text());
}

void EulaDlg::onSliderValueChange(int value) {
    if (!m_mustScrollToEnd) return;
    setAcceptEnabled(value >= m_text->verticalScrollBar()->maximum());
}

void EulaDlg::setAcceptEnabled(bool enabled) {
    m_accept->setEnabled(enabled);
    // Kept in the layout, so that the buttons do not move when it goes.
    QSizePolicy policy = m_hint->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    m_hint->setSizePolicy(policy);
    m_hint->setVisible(!enabled);
}

// Runs when a new text or window size changes the scroll range: 0 to 0 means that the whole text
// fits and enables Accept, 0 to 300 greys it until onSliderValueChange() sees 300.
void EulaDlg::onSliderRangeChanged(int minimum, int maximum) {
    if (!m_mustScrollToEnd) return;
    setAcceptEnabled(minimum == maximum);
}

}  // namespace vks::gui
