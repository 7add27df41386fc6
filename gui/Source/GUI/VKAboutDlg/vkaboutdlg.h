// The about dialog (banner, program name, the program's own version record and a block on the
// licences of used components) and the licence viewer, which lists the licence files in the
// folder "license" beside the program and shows the chosen one. Closing either only hides it.
#pragma once

#include <QPointer>
#include <map>

#include "gui/Source/GUI/AVKQTDialog/avkqtdialog.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QFormLayout;
class QFrame;
class QTextBrowser;
class QPushButton;
class QWidget;

namespace vks::gui {

class VKLicenseDlg : public AVKQTDialog {
    Q_OBJECT
public:
    VKLicenseDlg(QWidget* parent, bool modal);

    // Appends an entry unless one with this title exists.
    virtual void addLicense(const QString& title, const QString& path);
    // Lists the files of `folder` ending in `extension` (case ignored), sorted by name without
    // regard to case, titled by their names without the extension, and shows the first.
    // False when the extension is empty or the folder does not exist.
    virtual bool loadFolder(const QString& folder, const QString& extension);

    QListWidget* fileList() const { return m_files; }
    QTextBrowser* content() const { return m_content; }
    // Entry title -> absolute path of its file.
    const std::map<QString, QString>& licenses() const { return m_licenses; }

public slots:
    virtual void onLicenceClick(QListWidgetItem* item, QListWidgetItem* previous = nullptr);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void retranslate();

    QLabel* m_lblThirdPartyLic = nullptr;
    QLabel* m_lblLicenceText = nullptr;
    QLabel* m_staticLicence = nullptr;
    QTextBrowser* m_content = nullptr;
    QListWidget* m_files = nullptr;
    QPushButton* m_close = nullptr;
    std::map<QString, QString> m_licenses;
};

class VKAboutDlg : public AVKQTDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 357;
    static constexpr int kHeight = 603;

    VKAboutDlg(const QString& name, const QString& bannerPath, bool modal, bool showLicenseInfo,
               QWidget* parent = nullptr);

    virtual void setBanner(const QString& path);
    virtual void retranslate();
    virtual void addInfoRow(const QString& label, const QString& value);
    virtual void setDescription(const QString& text);
    virtual void setLegalNotice(const QString& text);
    virtual void setLicenseInfoVisible(bool visible);
    virtual VKLicenseDlg* createLicenseDialog(const QString& folder, bool modal);
    virtual void setLicenseButtonVisible(bool visible);

    // The folder the licence viewer lists: "license/" beside the running program.
    static QString licenseFolder();

    QLabel* banner() const { return m_image; }
    QPushButton* licenseButton() const { return m_btnLicence; }
    QPushButton* closeButton() const { return m_btnClose; }
    VKLicenseDlg* licenseDialog() const { return m_licenseDlg; }

public slots:
    void showLicenseWindow();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildForm();
    void fillVersionInfo();
    QFrame* line(QWidget* parent, const char* name);

    QLabel* m_image = nullptr;
    QLabel* m_programName = nullptr;
    QLabel* m_staticInformations = nullptr;
    QWidget* m_productInfo = nullptr;
    QFormLayout* m_productInfoLayout = nullptr;
    QLabel* m_productVersionStatic = nullptr;
    QLabel* m_productVersion = nullptr;
    QLabel* m_fileVersionStatic = nullptr;
    QLabel* m_fileVersion = nullptr;
    QLabel* m_productDateStatic = nullptr;
    QLabel* m_productDate = nullptr;
    QLabel* m_staticDescription = nullptr;
    QLabel* m_programInformation = nullptr;
    QLabel* m_staticCopyRight = nullptr;
    QLabel* m_copyright = nullptr;
    QFrame* m_lineLicense = nullptr;
    QWidget* m_licenseBlock = nullptr;
    QLabel* m_staticLicence3rd = nullptr;
    QLabel* m_license3rd = nullptr;
    QPushButton* m_btnLicence = nullptr;
    QPushButton* m_btnClose = nullptr;
    QString m_productVersionLabel, m_fileVersionLabel, m_fileDateLabel, m_descriptionLabel,
        m_legalNoticeFallback;
    QPointer<VKLicenseDlg> m_licenseDlg;
};

}  // namespace vks::gui
