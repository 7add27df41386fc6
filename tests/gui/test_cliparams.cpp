/*
 * Checks how command line arguments become named parameters, from an argument array and from a
 * single text, and how impersonation arguments are filtered out of a list. The cases fix the rules
 * for prefixes, letter case, duplicates and quotes.
 */
#include <gtest/gtest.h>

#include "gui/Source/main/session.h"
#include "gui/Source/main/vkcliparams.h"

using vks::VKCLIParams;

namespace {

// Puts a program name in front, as in main()'s argv, so the cases list only real arguments.
VKCLIParams parse(std::vector<const char*> args) {
    args.insert(args.begin(), "VKSUpdateServiceGUI");
    return VKCLIParams(static_cast<int>(args.size()), args.data());
}

}  // namespace

TEST(CliParamsTest, NamesAreLowerCasedValuesKeepTheirCase) {
    struct Case {
        std::vector<const char*> args;
        const char16_t* name;
        const char16_t* value;
        bool present;
    };
    // One leading '/' or '-' is dropped and the first '=' separates, so "-a=b=c" gives a = "b=c"
    // and "//double" keeps a slash. Arguments with an empty name leave no entry.
    const Case cases[] = {
        {{"/isDev=1", "-CHKINTERN=0"}, u"isdev", u"1", true},
        {{"/isDev=1", "-CHKINTERN=0"}, u"chkintern", u"0", true},
        {{"/isdev=true"}, u"isdev", u"true", true},
        {{"/show=TNA"}, u"show", u"TNA", true},
        {{"show=tna"}, u"show", u"tna", true},
        {{"/impersonate"}, u"impersonate", u"", true},
        {{"-a=b=c"}, u"a", u"b=c", true},
        {{"/=x", "-", ""}, u"", u"", false},
        {{"//double"}, u"/double", u"", true},
    };
    for (const Case& c : cases) {
        const VKCLIParams p = parse(c.args);
        SCOPED_TRACE(c.args.front());
        if (c.present) {
            EXPECT_TRUE(p.has(c.name));
            EXPECT_EQ(p.getLowerCase(c.name), VKString(c.value));
        } else {
            EXPECT_TRUE(p.all().empty());
        }
    }
}

// get() strips the prefix and lower-cases the name; has() only lower-cases, so "/isdev" is not
// found.
TEST(CliParamsTest, GetNormalisesButHasOnlyLowerCases) {
    const VKCLIParams p = parse({"/isDev=1"});
    EXPECT_EQ(p.get(u"/ISDEV"), VKString(u"1"));
    EXPECT_EQ(p.get(u"-IsDev"), VKString(u"1"));
    EXPECT_TRUE(p.has(u"ISDEV"));
    EXPECT_FALSE(p.has(u"/isdev"));
    EXPECT_EQ(p.get(u"missing"), VKString());
}

TEST(CliParamsTest, ANameGivenTwiceThrowsWithTheLowerCasedName) {
    try {
        parse({"/isDev=1", "/ISDEV=0"});
        FAIL() << "no exception";
    } catch (const VKException& e) {
        EXPECT_STREQ(e.what(), "Parameter 'isdev' already present!");
    }
}

// The text form is sorted by name, not by order given, and the separator also follows the last
// entry.
TEST(CliParamsTest, SetRemoveAndTextForm) {
    VKCLIParams p = parse({"/b=2", "a=1"});
    p.set(u"C", u"X");
    EXPECT_EQ(p.toText(u"/", u" "), VKString(u"/a=1 /b=2 /c=X "));
    EXPECT_TRUE(p.remove(u"-B"));
    EXPECT_FALSE(p.remove(u"b"));
    p.clear();
    EXPECT_TRUE(p.all().empty());
}

TEST(CliParamsTest, CommandLineTextIsSplitHonouringQuotes) {
    const VKCLIParams p(VKString(u"/path=\"a b\" -x  y"));
    EXPECT_EQ(p.get(u"path"), VKString(u"a b"));
    EXPECT_TRUE(p.has(u"x"));
    EXPECT_TRUE(p.has(u"y"));
    EXPECT_THROW(VKCLIParams(VKString(u"/a=\"open")), VKException);
}

// The whole name must match, whatever its prefix, case or value, so "/impersonator" stays.
TEST(ImpersonateArgumentTest, EverySpellingIsRemovedAndTheRestKept) {
    const std::vector<std::string> in = {"/isDev=1",    "/impersonate=alluser",
                                         "-show=TNA",   "-IMPERSONATE=user",
                                         "impersonate", "/impersonator"};
    const std::vector<std::string> expected = {"/isDev=1", "-show=TNA", "/impersonator"};
    EXPECT_EQ(vks::gui::removeImpersonateArgument(in), expected);
}
