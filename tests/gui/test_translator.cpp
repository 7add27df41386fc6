#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QLibraryInfo>
#include <filesystem>
#include <set>

#include "gui/Source/StyleSheetLoader/stylesheetloader.h"
#include "gui/Source/Translator/vktranslator.h"
#include "tests/gui/support/guitestenv.h"

using namespace vks::gui;
namespace fs = std::filesystem;

namespace {

// A program folder whose Language folder holds the named fixtures under the given names.
struct ProgramDir {
    vks::test::TempDir dir;
    explicit ProgramDir(const std::vector<std::pair<std::string, std::string>>& files) {
        fs::create_directories(dir / "Language");
        for (const auto& [fixture, name] : files)
            fs::copy_file(std::string(VKS_GUI_FIXTURES) + "/" + fixture,
                          dir / ("Language/" + name));
    }
    QString path() const { return QString::fromStdString(dir.path()); }
};

}  // namespace

TEST(TranslatorTest, LanguagesAreListedAndNamedByTheirOwnFiles) {
    ProgramDir program({{"de.qm", "de.qm"}, {"en.qm", "en.qm"}, {"xx.qm", "FR.QM"}});
    VKTranslator t(program.path());
    EXPECT_EQ(t.availableLanguages(), (QStringList{"de", "en", "fr"}));
    const std::map<QString, QString> names = t.languageNames();
    // The file without its own code's name is listed but not offered by name.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.begin()->first, "Deutsch");
    EXPECT_EQ(names.begin()->second, "de");
    EXPECT_EQ(names.rbegin()->first, "English");
}

TEST(TranslatorTest, DefaultFollowsTheSystemLocaleWhenOffered) {
    ProgramDir program({{"de.qm", "de.qm"}, {"en.qm", "en.qm"}});
    VKTranslator t(program.path());
    t.setSystemLocaleName("de_AT");
    EXPECT_EQ(t.defaultLanguage({"de", "en"}), "de");
    EXPECT_EQ(t.defaultLanguage({"en"}), "en");
    t.setSystemLocaleName("it_IT");
    EXPECT_EQ(t.defaultLanguage({"de", "en"}), "en");
}

TEST(TranslatorTest, SwitchingFallsBackToEnglishThenToTheKeys) {
    ProgramDir program({{"de.qm", "de.qm"}, {"en.qm", "en.qm"}});
    VKTranslator t(program.path());
    EXPECT_EQ(t.translate("STATE SETUP", true), "STATE SETUP");
    EXPECT_EQ(t.translate("STATE SETUP", false), "");
    ASSERT_TRUE(t.setLanguage("de"));
    EXPECT_EQ(t.translate("STATE SETUP", true), "Wird installiert");
    EXPECT_EQ(t.translate("NOT A KEY", true), "NOT A KEY");
    ASSERT_TRUE(t.setLanguage("it"));
    EXPECT_EQ(t.language(), "en");
    EXPECT_EQ(t.translate("STATE SETUP", true), "Installing");

    ProgramDir empty({});
    VKTranslator none(empty.path());
    EXPECT_FALSE(none.setLanguage("de"));
    EXPECT_FALSE(none.isLoaded());
    EXPECT_EQ(none.translate("STATE SETUP", true), "STATE SETUP");
}

TEST(TranslatorTest, ShippedLanguagesEachNameTheirOwnLanguage) {
    VKTranslator t(QString::fromStdString(vks::test::binDir()));
    const std::map<QString, QString> names = t.languageNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.at("Deutsch"), "de");
    EXPECT_EQ(names.at("English"), "en");
    // Every key the views show has a translation in both.
    for (const char* code : {"de", "en"}) {
        ASSERT_TRUE(t.setLanguage(code));
        for (const char* key : {"CONNECTION FAIL", "STATE QUEUE DOWNLOAD", "NO VERSION AVAILABLE",
                                "DLG TITLE CRITICAL", "SOFTWARE LIST", "SETTINGS", "EN", "DE"})
            EXPECT_FALSE(t.translate(key, false).isEmpty()) << code << " " << key;
    }
}

TEST(StyleSheetTest, ResourcesHoldTheStyleSheetAndThePictures) {
    QString style;
    ASSERT_TRUE(loadStyleSheet(":/resource/style.qss", style));
    EXPECT_TRUE(style.contains("QTableWidget"));
    EXPECT_TRUE(style.contains(":/resource/doublearrow_down_22_22.png"));
    QString none;
    EXPECT_FALSE(loadStyleSheet(":/resource/missing.qss", none));
    const QIcon icon(":/resource/Icon.ico");
    const QList<QSize> sizes = icon.availableSizes();
    for (int s : {16, 32, 48, 64, 128, 256}) EXPECT_TRUE(sizes.contains(QSize(s, s))) << s;
    for (const char* name : {"btn_download_32_32.png", "btn_cancel_32_32.png", "Repair_32_32.png"})
        EXPECT_EQ(QImage(QString(":/resource/") + name).size(), QSize(32, 32)) << name;
    EXPECT_EQ(QImage(":/resource/Banner.png").size(), QSize(250, 83));
    EXPECT_EQ(QImage(":/resource/cbx_checked_gray_24_24.png").size(), QSize(24, 24));
}

// Every key the views translate, found in the sources (tr(QStringLiteral("KEY")) and the
// QT_TRANSLATE_NOOP marks of key tables) and the message keys that arrive from elsewhere, has
// a translation in both shipped languages.
TEST(TranslatorTest, EveryKeyInUseHasBothTranslations) {
    std::set<std::string> keys = {"CONNECTION FAIL",
                                  "PROXY SYSTEM HINT",
                                  "INSTALL SUCCESSFULL",
                                  "INSTALL ERROR",
                                  "SIGNATURE ERROR",
                                  "EN",
                                  "DE"};
    std::size_t files = 0;
    for (const auto& entry :
         fs::recursive_directory_iterator(std::string(VKS_TEST_SOURCE_DIR) + "/gui/Source")) {
        if (entry.path().extension() != ".cpp") continue;
        ++files;
        const std::string text = vks::test::readFile(entry.path().string());
        for (const std::string marker : {"tr(QStringLiteral(\"", "QT_TRANSLATE_NOOP(\"\", \""}) {
            for (std::size_t at = text.find(marker); at != std::string::npos;
                 at = text.find(marker, at + 1)) {
                const std::size_t begin = at + marker.size();
                const std::size_t end = text.find('"', begin);
                if (end != std::string::npos) keys.insert(text.substr(begin, end - begin));
            }
        }
    }
    ASSERT_GT(files, 10u);
    // The tables and the newer keys are among them.
    for (const char* k : {"NAME", "SETTINGS", "DLG TITLE WARNING", "DESCRIPTION",
                          "SERVICE NOT ANSWERING", "EULA READ TO END", "STATE SIGNATURE ERROR"})
        EXPECT_EQ(keys.count(k), 1u) << k;
    VKTranslator t(QString::fromStdString(vks::test::binDir()));
    for (const char* language : {"en", "de"}) {
        ASSERT_TRUE(t.setLanguage(QString::fromLatin1(language)));
        ASSERT_EQ(t.language(), QString::fromLatin1(language));
        for (const std::string& key : keys)
            EXPECT_FALSE(t.translate(QString::fromStdString(key), false).isEmpty())
                << "\"" << key << "\" has no " << language << " translation";
    }
}

// Qt's own texts (context menus, standard buttons) follow the GUI's language.
TEST(TranslatorTest, QtsOwnTextsAreGermanWhenTheGuiIs) {
    const QString qtFile =
        QLibraryInfo::location(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_de.qm");
    if (!QFileInfo::exists(qtFile))
        GTEST_SKIP() << qtFile.toStdString()
                     << " is missing: package qttranslations5-l10n (scripts/setup.sh)";
    VKTranslator t(QString::fromStdString(vks::test::binDir()));
    ASSERT_TRUE(t.setLanguage(QStringLiteral("de")));
    EXPECT_TRUE(t.qtTextsTranslated());
    EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Undo"), QStringLiteral("&Rückgängig"));
    ASSERT_TRUE(t.setLanguage(QStringLiteral("en")));
    EXPECT_FALSE(t.qtTextsTranslated());
    EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Undo"), QStringLiteral("&Undo"));
}
