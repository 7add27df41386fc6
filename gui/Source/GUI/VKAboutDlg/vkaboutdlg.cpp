/*
 * Builds two Qt dialogs in code: an about box filled from the program's own version record, and a
 * viewer that lists licence files and displays the selected one. The about box creates its widgets
 * with placeholder texts, translates them, then fills in the version data, and this order matters
 * because the captions come from the translation step. Its licence button builds a new viewer each
 * time, so folder and language are read afresh. Closing either dialog hides it, and closing the
 * about box also destroys its viewer.
 */
#include "gui/Source/GUI/VKAboutDlg/vkaboutdlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextCodec>
#include <QVBoxLayout>

#include "base/vksysinfo.h"
#include "gui/Source/Translator/vktranslator.h"

namespace vks::gui {

namespace {

// The parent owns the label, so callers keep plain pointers and never delete it. The object name
// lets style sheets and findChild() address it.
QLabel* label(QWidget* parent, const char* name, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

// Decodes the bytes as UTF-8 and passes the length explicitly, so the text is not cut at the first
// zero byte.
QString fromAnsi(const VKStringA& s) { return QString::fromUtf8(s.c_str(), int(s.length())); }

}  // namespace

// ---- licence viewer -------------------------------------------------------------------------

VKLicenseDlg::VKLicenseDlg(QWidget* parent, bool modal) : AVKQTDialog(parent) {
    // Qt applies a change of modality only when a window is next shown, so it is set here, before
    // the first show().
    setWindowModality(modal ? Qt::ApplicationModal : Qt::NonModal);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setObjectName(QStringLiteral("VKLicenceDlg"));
    resize(976, 763);
    auto* outer = new QGridLayout(this);
    outer->setObjectName(QStringLiteral("gridLayout_2"));
    auto* widget = new QWidget(this);
    widget->setObjectName(QStringLiteral("widget"));
    auto* grid3 = new QGridLayout(widget);
    grid3->setObjectName(QStringLiteral("gridLayout_3"));
    // Nested layouts would each add their own default margins; zeroing the inner ones keeps the
    // insets from adding up.
    grid3->setContentsMargins(0, 0, 0, 0);
    auto* widget2 = new QWidget(widget);
    widget2->setObjectName(QStringLiteral("widget_2"));
    auto* grid6 = new QGridLayout(widget2);
    grid6->setObjectName(QStringLiteral("gridLayout_6"));
    m_lblThirdPartyLic = label(widget2, "lblThirdPartyLic", QStringLiteral("THIRDPARTYLIBS_TEXT"));
    grid6->addWidget(m_lblThirdPartyLic, 0, 1);
    auto* widget3 = new QWidget(widget2);
    widget3->setObjectName(QStringLiteral("widget_3"));
    auto* grid = new QGridLayout(widget3);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setContentsMargins(0, 0, 0, 0);
    m_lblLicenceText = label(widget3, "lblLicenceText", QStringLiteral("LICENSETEXT_TEXT"));
    m_content = new QTextBrowser(widget3);
    m_content->setObjectName(QStringLiteral("lwFileContent"));
    m_content->setReadOnly(true);
    // Links to outside addresses go to the desktop's handler instead of being loaded into this
    // browser.
    m_content->setOpenExternalLinks(true);
    // Lines wrap at the widget's width (see setLineWrapMode below), so normal text needs no
    // sideways scrolling.
    m_content->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_content->setLineWrapMode(QTextEdit::WidgetWidth);
    m_lblLicenceText->setBuddy(m_content);
    grid->addWidget(m_lblLicenceText, 0, 0);
    grid->addWidget(m_content, 1, 0);
    grid6->addWidget(widget3, 1, 1);
    auto* sep = new QFrame(widget2);
    sep->setObjectName(QStringLiteral("line"));
    sep->setFrameShape(QFrame::VLine);
    sep->setFrameShadow(QFrame::Sunken);
    grid6->addWidget(sep, 1, 2);
    auto* widget4 = new QWidget(widget2);
    widget4->setObjectName(QStringLiteral("widget_4"));
    // Caps the list column, so extra width gained by enlarging the window goes to the licence
    // text.
    widget4->setMaximumWidth(250);
    auto* grid4 = new QGridLayout(widget4);
    grid4->setObjectName(QStringLiteral("gridLayout_4"));
    grid4->setContentsMargins(0, 0, 0, 0);
    m_staticLicence = label(widget4, "static_lblLicence", QStringLiteral("LICENSE_TEXT"));
    m_files = new QListWidget(widget4);
    m_files->setObjectName(QStringLiteral("lwFiles"));
    m_staticLicence->setBuddy(m_files);
    grid4->addWidget(m_staticLicence, 0, 0);
    grid4->addWidget(m_files, 1, 0);
    auto* widget5 = new QWidget(widget4);
    widget5->setObjectName(QStringLiteral("widget_5"));
    auto* grid5 = new QGridLayout(widget5);
    grid5->setObjectName(QStringLiteral("gridLayout_5"));
    grid5->setContentsMargins(0, 0, 0, 0);
    // The empty column 0 takes the spare width and pushes the close button to the right edge.
    grid5->setColumnStretch(0, 1);
    m_close = new QPushButton(QStringLiteral("CLOSE_TEXT"), widget5);
    m_close->setObjectName(QStringLiteral("btnClose"));
    grid5->addWidget(m_close, 0, 1);
    grid4->addWidget(widget5, 2, 0);
    grid6->addWidget(widget4, 1, 3);
    grid3->addWidget(widget2, 0, 0);
    outer->addWidget(widget, 0, 0);

    connect(m_close, &QPushButton::clicked, this, &QWidget::close);
    // itemPressed also fires for the entry that is already current, which then reads its file
    // again. The lambda is needed because the signal has one argument while the slot takes two,
    // and default arguments do not count in such a connect.
    connect(m_files, &QListWidget::itemPressed, this,
            [this](QListWidgetItem* item) { onLicenceClick(item); });
    // Covers selection by keyboard as well; the item is null when the list has no current entry
    // any more.
    connect(m_files, &QListWidget::currentItemChanged, this, &VKLicenseDlg::onLicenceClick);
    retranslate();
    hide();
}

// Runs once, from the constructor, so a viewer keeps the language it was created in. The
// accessible names are copied from the labels and must therefore be set after the label texts.
void VKLicenseDlg::retranslate() {
    setWindowTitle(gui::tr(QStringLiteral("LICENSES")));
    m_lblThirdPartyLic->setText(gui::tr(QStringLiteral("LICENSE TEXT")));
    m_lblLicenceText->setText(gui::tr(QStringLiteral("LICENSE INFO")));
    m_staticLicence->setText(gui::tr(QStringLiteral("USED 3RD PARTY")));
    m_close->setText(gui::tr(QStringLiteral("CLOSE")));
    m_files->setAccessibleName(m_staticLicence->text());
    m_content->setAccessibleName(m_lblThirdPartyLic->text());
}

// The title is the key that links a list row to its path. A second file with the same title is
// dropped before either container changes, so rows and map entries stay one to one.
void VKLicenseDlg::addLicense(const QString& title, const QString& path) {
    if (m_licenses.count(title) != 0) return;
    m_files->addItem(title);
    m_licenses.emplace(title, path);
}

// Replaces the whole content. The old list, map and text are cleared before the arguments are
// checked, so a false result also leaves the viewer empty. A folder that exists but holds no
// matching file still returns true.
bool VKLicenseDlg::loadFolder(const QString& folder, const QString& extension) {
    m_content->clear();
    {
        // Removing rows can change the current item; blocking the signal keeps onLicenceClick()
        // from running halfway through the reset, while the map still holds the old entries.
        const QSignalBlocker block(m_files);
        m_files->clear();
    }
    m_licenses.clear();
    QString ext = extension.trimmed();
    if (ext.isEmpty()) return false;
    // Accepts the extension with or without its dot: "HTML" becomes ".HTML". QDir name filters
    // ignore case by default, so this also finds "zlib.html".
    if (!ext.startsWith('.')) ext.prepend('.');
    // absolutePath() drops a trailing slash, so joining the path and a file name below puts
    // exactly one separator between them.
    QDir dir(QDir(folder).absolutePath());
    if (!dir.exists()) return false;
    dir.setNameFilters({QStringLiteral("*") + ext});
    dir.setFilter(QDir::Files);
    dir.setSorting(QDir::Name | QDir::IgnoreCase);
    for (const QString& file : dir.entryList()) {
        // Cuts by length rather than by text, so the case of the suffix does not matter:
        // "zlib.html" has 9 characters, ".HTML" has 5, and the first 4 give "zlib".
        const QString title = file.left(file.size() - ext.size());
        addLicense(title, dir.path() + QDir::separator() + file);
    }
    if (!m_licenses.empty() && m_files->count() > 0) {
        QListWidgetItem* first = m_files->item(0);
        {
            // The selection is made silently and the file is then loaded by the direct call below,
            // so the first licence is read once and not twice.
            const QSignalBlocker block(m_files);
            m_files->setCurrentItem(first);
        }
        onLicenceClick(first, nullptr);
    }
    return true;
}

// Shows the file behind a list entry. The text is cleared first, so a null item, an unknown title
// or a file that cannot be opened leaves an empty page rather than the previous licence.
void VKLicenseDlg::onLicenceClick(QListWidgetItem* item, QListWidgetItem*) {
    m_content->clear();
    if (item == nullptr || item->text().isEmpty()) return;
    const auto it = m_licenses.find(item->text());
    if (it == m_licenses.end()) return;
    QFile file(it->second);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return;
    const QByteArray bytes = file.readAll();
    // UTF-8 (the system's 8-bit code page here) unless a byte-order mark says otherwise.
    QTextCodec* codec = QTextCodec::codecForUtfText(bytes, QTextCodec::codecForName("UTF-8"));
    // setText() guesses the format: content that looks like HTML is rendered, anything else is
    // shown as plain text.
    m_content->setText(codec->toUnicode(bytes));
}

// Refuses the close, which makes close() return false, and hides the window instead. The object
// and its loaded list survive until the owner deletes them.
void VKLicenseDlg::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

// ---- about dialog ---------------------------------------------------------------------------

VKAboutDlg::VKAboutDlg(const QString& name, const QString& bannerPath, bool modal,
                       bool showLicenseInfo, QWidget* parent)
    : AVKQTDialog(parent) {
    // Must come first: every later step of the constructor works on widgets created here. Virtual
    // methods called from this constructor run in this class's version, even when a derived dialog
    // is being built.
    buildForm();
    setWindowTitle(gui::tr(QStringLiteral("ABOUT TEXT")) + ' ' + name);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowModality(modal ? Qt::ApplicationModal : Qt::NonModal);
    // The size has to be fixed before setBanner(), which derives the largest banner width from
    // width().
    setFixedSize(kWidth, kHeight);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_btnClose, &QPushButton::clicked, this, &QWidget::close);
    connect(m_btnLicence, &QPushButton::clicked, this, &VKAboutDlg::showLicenseWindow);
    // One flag sets the starting state of both the licence block and the button; later
    // setLicenseInfoVisible() and setLicenseButtonVisible() change them independently.
    setLicenseInfoVisible(showLicenseInfo);
    m_btnLicence->setEnabled(showLicenseInfo);
    m_btnLicence->setVisible(showLicenseInfo);
    // The markup makes the label show the name large and bold; the accessible name gets it without
    // tags, so a screen reader does not meet them.
    m_programName->setText(QStringLiteral("<b><font size=\"+2\">") + name);
    m_programName->setAccessibleName(name);
    setBanner(bannerPath);
    retranslate();
    fillVersionInfo();
    hide();
}

QFrame* VKAboutDlg::line(QWidget* parent, const char* name) {
    auto* l = new QFrame(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setFrameShape(QFrame::HLine);
    l->setFrameShadow(QFrame::Sunken);
    return l;
}

// Creates the widget tree: banner, rule, program name and information area on top, the two buttons
// at the bottom. Many texts set here are placeholders that retranslate(), setBanner() or
// fillVersionInfo() replace.
void VKAboutDlg::buildForm() {
    setObjectName(QStringLiteral("VKAboutDlg"));
    resize(kWidth, kHeight);
    auto* grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setContentsMargins(0, 0, 0, 0);
    auto* top = new QWidget(this);
    top->setObjectName(QStringLiteral("widget_2"));
    auto* grid3 = new QGridLayout(top);
    grid3->setObjectName(QStringLiteral("gridLayout_3"));
    m_image = label(top, "lblImage", QStringLiteral("TextLabel"));
    m_image->setAlignment(Qt::AlignCenter);
    grid3->addWidget(m_image, 0, 0, Qt::AlignCenter);
    QFrame* l = line(top, "line");
    l->setMinimumHeight(18);
    grid3->addWidget(l, 1, 0);
    auto* w7 = new QWidget(top);
    w7->setObjectName(QStringLiteral("widget_7"));
    auto* v5 = new QVBoxLayout(w7);
    v5->setObjectName(QStringLiteral("verticalLayout_5"));
    v5->setContentsMargins(0, 0, 0, 0);
    m_programName = label(w7, "lblProgramName", QString());
    v5->addWidget(m_programName);
    grid3->addWidget(w7, 2, 0);
    auto* w3 = new QWidget(top);
    w3->setObjectName(QStringLiteral("widget_3"));
    auto* grid4 = new QGridLayout(w3);
    grid4->setObjectName(QStringLiteral("gridLayout_4"));
    grid4->setContentsMargins(0, 0, 0, 0);

    auto* w4 = new QWidget(w3);
    w4->setObjectName(QStringLiteral("widget_4"));
    auto* v1 = new QVBoxLayout(w4);
    v1->setObjectName(QStringLiteral("verticalLayout"));
    v1->setContentsMargins(0, 0, 0, 0);
    m_staticInformations =
        label(w4, "lbl_staticInformations", QStringLiteral("<b>INFORMATIONS_TEXT</b>"));
    v1->addWidget(m_staticInformations);
    v1->addWidget(line(w4, "line_4"));
    m_productInfo = new QWidget(w4);
    m_productInfo->setObjectName(QStringLiteral("pnlProductInfo"));
    m_productInfoLayout = new QFormLayout(m_productInfo);
    m_productInfoLayout->setObjectName(QStringLiteral("formLayout"));
    m_productInfoLayout->setContentsMargins(0, 0, 0, 0);
    m_productVersionStatic = label(m_productInfo, "lblProductVersion_static",
                                   QStringLiteral("<b>INFORMATIONS_TEXT</b>"));
    m_productVersion = label(m_productInfo, "lblProductVersion", QString());
    m_fileVersionStatic = label(m_productInfo, "lblFileVersion_static", QString());
    m_fileVersion = label(m_productInfo, "lblFileVersion", QString());
    m_productDateStatic = label(m_productInfo, "lblProductDate_static", QString());
    m_productDate = label(m_productInfo, "lblProductDate", QString());
    // Keeps the values starting at a steady distance from the left even when the translated
    // captions are short.
    for (QLabel* left : {m_productVersionStatic, m_fileVersionStatic, m_productDateStatic})
        left->setMinimumWidth(120);
    m_productInfoLayout->addRow(m_productVersionStatic, m_productVersion);
    m_productInfoLayout->addRow(m_fileVersionStatic, m_fileVersion);
    m_productInfoLayout->addRow(m_productDateStatic, m_productDate);
    v1->addWidget(m_productInfo);
    grid4->addWidget(w4, 0, 0);
    grid4->addWidget(line(w3, "line_6"), 1, 0);

    auto* w5 = new QWidget(w3);
    w5->setObjectName(QStringLiteral("widget_5"));
    auto* v2 = new QVBoxLayout(w5);
    v2->setObjectName(QStringLiteral("verticalLayout_2"));
    v2->setContentsMargins(0, 0, 0, 0);
    m_staticDescription = label(w5, "lbl_StaticDescription", QStringLiteral("<b>DESCRIPTION_TEXT"));
    m_programInformation =
        label(w5, "lblProgrammInformation", QStringLiteral("ProgramInformation"));
    m_programInformation->setWordWrap(true);
    v2->addWidget(m_staticDescription);
    v2->addWidget(line(w5, "line_7"));
    v2->addWidget(m_programInformation);
    grid4->addWidget(w5, 2, 0);
    grid4->addWidget(line(w3, "line_5"), 3, 0);

    auto* w6 = new QWidget(w3);
    w6->setObjectName(QStringLiteral("widget_6"));
    auto* v3 = new QVBoxLayout(w6);
    v3->setObjectName(QStringLiteral("verticalLayout_3"));
    v3->setContentsMargins(0, 0, 0, 0);
    m_staticCopyRight = label(w6, "lbl_staticCopyRight", QStringLiteral("<b>COPYRIGHT_TEXT"));
    m_copyright = label(w6, "lblCopyright", QStringLiteral("TextLabel"));
    m_copyright->setWordWrap(true);
    v3->addWidget(m_staticCopyRight);
    v3->addWidget(line(w6, "line_2"));
    v3->addWidget(m_copyright);
    grid4->addWidget(w6, 4, 0);
    // Kept as a member, unlike the other rules, because it must disappear together with the
    // licence block below it.
    m_lineLicense = line(w3, "linelicense");
    grid4->addWidget(m_lineLicense, 5, 0);

    m_licenseBlock = new QWidget(w3);
    m_licenseBlock->setObjectName(QStringLiteral("widget_LicenseInformation3rd"));
    auto* v4 = new QVBoxLayout(m_licenseBlock);
    v4->setObjectName(QStringLiteral("verticalLayout_4"));
    v4->setContentsMargins(0, 0, 0, 0);
    const QString placeholder =
        QStringLiteral("<html><head/><body><p>LICENSE_3RD_INFORMATION_TEXT</p></body></html>");
    m_staticLicence3rd = label(m_licenseBlock, "lbl_staticLicence3rd", placeholder);
    m_license3rd = label(m_licenseBlock, "lblLicense3rd", placeholder);
    m_license3rd->setWordWrap(true);
    v4->addWidget(m_staticLicence3rd);
    v4->addWidget(line(m_licenseBlock, "line_3"));
    v4->addWidget(m_license3rd);
    grid4->addWidget(m_licenseBlock, 6, 0);
    // Row 7 is empty and absorbs the spare height, so the blocks stay packed at the top, also when
    // the licence block in row 6 is hidden.
    grid4->setRowStretch(7, 1);
    grid3->addWidget(w3, 3, 0);
    grid->addWidget(top, 0, 0);

    auto* bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("widget"));
    auto* grid2 = new QGridLayout(bottom);
    grid2->setObjectName(QStringLiteral("gridLayout_2"));
    m_btnLicence = new QPushButton(QStringLiteral("LICENCE_TEXT"), bottom);
    m_btnLicence->setObjectName(QStringLiteral("btnLicence"));
    m_btnClose = new QPushButton(QStringLiteral("CLOSE_TEXT"), bottom);
    m_btnClose->setObjectName(QStringLiteral("btnClose"));
    grid2->addWidget(m_btnLicence, 0, 0);
    // The stretching middle column keeps the licence button at the left edge and the close button
    // at the right.
    grid2->setColumnStretch(1, 1);
    grid2->addWidget(m_btnClose, 0, 2);
    grid->addWidget(bottom, 1, 0);
}

// An icon file is requested at 128 x 128; other images are loaded at full size and only shrunk
// when too large. The limits are 357 - 28 = 329 pixels wide and 170 high with the aspect ratio
// kept, so a 658 x 200 image becomes 329 x 100.
void VKAboutDlg::setBanner(const QString& path) {
    QPixmap pixmap = QIcon(path).pixmap(128, 128);
    if (QFileInfo(path).completeSuffix().toLower() != QLatin1String("ico")) {
        pixmap = QPixmap(path);
        const int maxWidth = width() - 28;
        if (pixmap.width() > maxWidth || pixmap.height() > 170)
            pixmap = pixmap.scaled(maxWidth, 170, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    // An image that cannot be loaded has height 0, which leaves a minimum height of 2.
    m_image->setMinimumHeight(pixmap.height() + 2);
    m_image->setPixmap(pixmap);
}

void VKAboutDlg::retranslate() {
    m_staticInformations->setText(gui::tr(QStringLiteral("PROGRAM INFORMATION")));
    m_staticDescription->setText(gui::tr(QStringLiteral("PROGRAM DESCRIPTION")));
    m_staticCopyRight->setText(gui::tr(QStringLiteral("PROGRAM COPYRIGHT")));
    m_staticLicence3rd->setText(gui::tr(QStringLiteral("LICENSE INFO")));
    m_btnLicence->setText(gui::tr(QStringLiteral("LICENSES")));
    m_btnClose->setText(gui::tr(QStringLiteral("CLOSE")));
    m_license3rd->setText(gui::tr(QStringLiteral("LICENSE INFO 3RDPARTY")));
    m_productVersionLabel = gui::tr(QStringLiteral("PRODUCT VERSION"));
    m_fileVersionLabel = gui::tr(QStringLiteral("FILE VERSION"));
    m_fileDateLabel = gui::tr(QStringLiteral("FILE DATE"));
    m_descriptionLabel = gui::tr(QStringLiteral("DESCRIPTION"));
    m_legalNoticeFallback = gui::tr(QStringLiteral("COPYRIGHT TEXT"));
}

void VKAboutDlg::fillVersionInfo() {
    VersionInfo info;
    if (!readOwnVersionInfo(info)) return;
    m_productDate->setText(fromAnsi(info.fileDate));
    m_productDateStatic->setText(m_fileDateLabel);
    m_productVersion->setText(fromAnsi(info.productVersion));
    m_productVersionStatic->setText(m_productVersionLabel);
    m_fileVersion->setText(fromAnsi(info.fileVersion));
    m_fileVersionStatic->setText(m_fileVersionLabel);
    setDescription(fromAnsi(info.fileDescription));
    const QString legal = fromAnsi(info.legalCopyright);
    setLegalNotice(legal.isEmpty() ? m_legalNoticeFallback : legal);
}

// Appends below the three version rows. The texts are shown as passed and are not touched by
// retranslate().
void VKAboutDlg::addInfoRow(const QString& labelText, const QString& value) {
    m_productInfoLayout->addRow(new QLabel(labelText, m_productInfo),
                                new QLabel(value, m_productInfo));
}

void VKAboutDlg::setDescription(const QString& text) { m_programInformation->setText(text); }

void VKAboutDlg::setLegalNotice(const QString& text) { m_copyright->setText(text); }

// A child that was hidden explicitly stays hidden when its parent is shown again, so the children
// get the same flag as the block itself.
void VKAboutDlg::setLicenseInfoVisible(bool visible) {
    for (QWidget* w : m_licenseBlock->findChildren<QWidget*>()) w->setVisible(visible);
    m_lineLicense->setVisible(visible);
    m_licenseBlock->setVisible(visible);
    m_licenseBlock->setEnabled(visible);
}

// The new viewer is a child of this dialog and is destroyed with it at the latest. The result of
// loadFolder() is not passed on: a missing folder gives an empty viewer, not a null pointer.
VKLicenseDlg* VKAboutDlg::createLicenseDialog(const QString& folder, bool modal) {
    auto* dlg = new VKLicenseDlg(this, modal);
    dlg->loadFolder(folder, QStringLiteral("HTML"));
    return dlg;
}

void VKAboutDlg::setLicenseButtonVisible(bool visible) {
    m_btnLicence->setEnabled(visible);
    m_btnLicence->setVisible(visible);
}

QString VKAboutDlg::licenseFolder() {
    return VKTranslator::programDir() + QStringLiteral("/license/");
}

// Deletes the previous viewer first, so repeated clicks do not pile up windows. The new one takes
// over this dialog's modality, and show() returns without waiting for it to be closed.
void VKAboutDlg::showLicenseWindow() {
    delete m_licenseDlg.data();
    m_licenseDlg = createLicenseDialog(licenseFolder(), windowModality() == Qt::ApplicationModal);
    m_licenseDlg->show();
}

// Hides this dialog instead of closing it and removes the viewer, which would otherwise stay open.
// The QPointer turns null on deletion, so the delete in a later showLicenseWindow() call does
// nothing.
void VKAboutDlg::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
    delete m_licenseDlg.data();
}

}  // namespace vks::gui
