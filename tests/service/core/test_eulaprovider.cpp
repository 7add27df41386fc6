/*
 * Writes licence files into a temporary package folder and checks which one EulaProvider picks for
 * a language and what text it returns. A file lies at <package>/<language>/EULA.txt.
 * checkFallbackPath looks at the asked language alone, findEula also walks the fallback languages
 * and yields a path, and loadEula reads and decodes the file found that way. An empty string
 * stands for "nothing found" in all three, so the tests compare findEula with loadEula to tell a
 * missing file from an empty one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "service/core/eulaprovider.h"
#include "tests/support/fixtures.h"

namespace vks {
namespace {

namespace fs = std::filesystem;

class EulaProviderTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(package_); }

    // Writes <package>/<relative> with the given bytes.
    void put(const std::string& relative, const std::string& bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of its statement and
        // the provider sees the full bytes. Binary mode keeps them unchanged, and empty bytes
        // still create the file.
        const fs::path p = package_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    VKString folder() const { return VKString(package_.string()); }

    // Members are initialised in declaration order: root_ needs temp_, and package_ needs root_,
    // so these three lines must keep their order.
    testing_support::TempDir temp_{"vks-eula"};
    const fs::path root_{temp_.path()};
    const fs::path package_{root_ / "package"};
};

TEST(EulaFallbackTable, LanguagesFallBackAsListed) {
    // en and de name each other, so following this table without an end condition would loop.
    // Unknown codes, the empty code and upper-case DE all go to en: the table lookup is
    // case-sensitive, unlike the file search.
    const std::map<std::u16string, std::u16string> expected = {
        {u"de", u"en"}, {u"en", u"de"}, {u"hr", u"de"}, {u"pl", u"de"}, {u"no", u"da"},
        {u"pt", u"es"}, {u"da", u"en"}, {u"jp", u"en"}, {u"fr", u"en"}, {u"az", u"en"},
        {u"xx", u"en"}, {u"", u"en"},   {u"DE", u"en"},
    };
    for (const auto& [language, fallback] : expected) {
        EXPECT_EQ(EulaProvider::fallbackLanguage(VKString(language.c_str())),
                  VKString(fallback.c_str()))
            << VKString(language.c_str());
    }
}

TEST_F(EulaProviderTest, FallbackChainPicksTheFirstExistingText) {
    struct Case {
        std::vector<std::string> languages;  // EULA files present
        const char* asked;
        const char* expectedText;  // empty: no text
    };
    // With only en present, pl misses, de misses, and en matches. A chain that reaches en as a
    // fallback ends there: fr tries en and gives up although de exists, while en asked for
    // directly does go on to de.
    const Case cases[] = {
        {{"de", "en", "pl"}, "pl", "text pl"},
        {{"de", "en"}, "pl", "text de"},
        {{"en"}, "pl", "text en"},
        {{"de"}, "en", "text de"},
        {{"en", "de"}, "xx", "text en"},
        {{"en", "de"}, "", "text en"},
        {{"da", "en"}, "no", "text da"},
        {{"en"}, "no", "text en"},
        {{"es"}, "pt", "text es"},
        {{"de"}, "fr", ""},
        {{}, "en", ""},
    };
    for (const Case& c : cases) {
        // Files of the previous case would satisfy this one, so the package is wiped. It is
        // created again so that the case without languages meets an empty folder, not a missing
        // one.
        std::error_code ec;
        fs::remove_all(package_, ec);
        fs::create_directories(package_);
        for (const std::string& language : c.languages)
            put(language + "/EULA.txt", "text " + language);
        const VKString text = EulaProvider::loadEula(VKString(c.asked), folder());
        EXPECT_EQ(text, VKString(c.expectedText)) << "asked " << c.asked;
        EXPECT_EQ(EulaProvider::findEula(VKString(c.asked), folder()).isEmpty(),
                  std::string(c.expectedText).empty());
    }
}

TEST_F(EulaProviderTest, FileNamesMatchIgnoringCase) {
    put("DE/EULA.TXT", "upper");
    put("En/eula.txt", "mixed");
    EXPECT_EQ(EulaProvider::loadEula(VKString(u"de"), folder()), VKString(u"upper"));
    EXPECT_EQ(EulaProvider::loadEula(VKString(u"en"), folder()), VKString(u"mixed"));
    // The returned path carries the spelling found on disk, not the one asked for, so it can be
    // opened on a case-sensitive file system.
    const VKString path = EulaProvider::checkFallbackPath(VKString(u"de"), folder());
    EXPECT_EQ(path, VKString((package_ / "DE" / "EULA.TXT").string()));
}

TEST_F(EulaProviderTest, CheckFallbackPathNeedsAnExistingFile) {
    put("de/EULA.txt", "x");
    EXPECT_FALSE(EulaProvider::checkFallbackPath(VKString(u"de"), folder()).isEmpty());
    EXPECT_TRUE(EulaProvider::checkFallbackPath(VKString(u"fr"), folder()).isEmpty());
    // Without a language there is no sub-folder to look in, so the result is empty, not the
    // package folder.
    EXPECT_TRUE(EulaProvider::checkFallbackPath(VKString(), folder()).isEmpty());
    // Trailing separator on the package folder makes no difference.
    EXPECT_FALSE(EulaProvider::checkFallbackPath(VKString(u"de"), folder() + u"/").isEmpty());
}

TEST_F(EulaProviderTest, LanguageCodesCannotReachOutsideThePackage) {
    // A refused code falls back to en, so this text must exist: getting "english" shows that
    // neither "outside" nor "secret" was read.
    put("en/EULA.txt", "english");
    // A licence text next to the package, and one in a sibling folder.
    std::ofstream(root_ / "EULA.txt") << "outside";
    fs::create_directories(root_ / "secret");
    std::ofstream(root_ / "secret" / "EULA.txt") << "secret";
    // Joined to the package path as they stand, ".." would lead to the text beside the package and
    // "../secret" to the sibling folder. The backslash form covers a separator that is converted
    // on the way.
    for (const char16_t* language :
         {u"..", u"../secret", u"..\\secret", u"/", u"de/../../secret"}) {
        EXPECT_TRUE(EulaProvider::checkFallbackPath(VKString(language), folder()).isEmpty())
            << VKString(language);
        EXPECT_EQ(EulaProvider::loadEula(VKString(language), folder()), VKString(u"english"))
            << VKString(language);
    }
}

TEST_F(EulaProviderTest, TextsAreDecodedAsUtf8AndKeepAByteOrderMark) {
    // The literal is split after \x9C because a hex escape takes in all hex digits that follow,
    // and the "be" of "bersicht" would be read as part of it.
    put("de/EULA.txt",
        "\xEF\xBB\xBF"
        "Lizenz \xC3\x9C"
        "bersicht \xE2\x80\x93 \xF0\x9F\x98\x80");
    const VKString text = EulaProvider::loadEula(VKString(u"de"), folder());
    EXPECT_EQ(text, VKString(u"\uFEFFLizenz \u00DCbersicht \u2013 \U0001F600"));
    // Ends the test here on an empty text, since the next line reads the first character.
    ASSERT_FALSE(text.isEmpty());
    EXPECT_EQ(text[0], u'\uFEFF');
}

TEST_F(EulaProviderTest, InvalidUtf8RaisesTheDecodingError) {
    // C3 opens a two-byte sequence and needs a second byte from 80 to BF; 28 is outside that
    // range. The whole text is rejected instead of having the bad byte replaced.
    put("de/EULA.txt", "broken \xC3\x28 text");
    try {
        (void)EulaProvider::loadEula(VKString(u"de"), folder());
        FAIL() << "no exception";
    } catch (const VKException& e) {
        EXPECT_STREQ(e.what(), "UTF8 decoding failed!");
    }
}

TEST_F(EulaProviderTest, EmptyFileGivesEmptyText) {
    // The empty file counts as found, so only the path from findEula tells it apart from a missing
    // licence.
    put("de/EULA.txt", "");
    EXPECT_TRUE(EulaProvider::loadEula(VKString(u"de"), folder()).isEmpty());
    EXPECT_FALSE(EulaProvider::findEula(VKString(u"de"), folder()).isEmpty());
}

TEST_F(EulaProviderTest, UnreadableFileGivesEmptyText) {
    // A folder where the file should be: found, but it cannot be read as a file.
    fs::create_directories(package_ / "de" / "EULA.txt");
    // The English text is there to show that the fallback depends on whether an entry exists: once
    // the de entry is found, a failed read does not move on to en.
    put("en/EULA.txt", "english");
    EXPECT_FALSE(EulaProvider::findEula(VKString(u"de"), folder()).isEmpty());
    EXPECT_TRUE(EulaProvider::loadEula(VKString(u"de"), folder()).isEmpty());
}

}  // namespace
}  // namespace vks
