#include <gtest/gtest.h>

#include <map>

#include "base/vkversion.h"

namespace {

struct ParseCase {
    const char16_t* text;
    bool ok;
    uint32_t numbers[4];
};

TEST(VKVersionParse, ExamplesOfTheRule) {
    // Missing numbers become 0, a space ends the version, and a number too large for 32 bits is
    // capped, so 4294967296 reads as 4294967295. A fifth number, an empty part or a character that
    // is no digit makes the whole text fail.
    const ParseCase cases[] = {
        {u"1.2.3.4", true, {1, 2, 3, 4}},
        {u"7.1", true, {7, 1, 0, 0}},
        {u"2.0.15", true, {2, 0, 15, 0}},
        {u"3.2 beta", true, {3, 2, 0, 0}},
        {u"12", true, {12, 0, 0, 0}},
        {u"0.0.0.0", true, {0, 0, 0, 0}},
        {u"1.2.3.4 rest.5", true, {1, 2, 3, 4}},
        {u"4294967295.1", true, {4294967295u, 1, 0, 0}},
        {u"4294967296.1", true, {4294967295u, 1, 0, 0}},
        {u"1.99999999999999999999999", true, {1, 4294967295u, 0, 0}},
        {u"1.2.3.4.5", false, {0, 0, 0, 0}},
        {u"1.x", false, {0, 0, 0, 0}},
        {u"1..2", false, {0, 0, 0, 0}},
        {u"1.2.", false, {0, 0, 0, 0}},
        {u".5", false, {0, 0, 0, 0}},
        {u"", false, {0, 0, 0, 0}},
        {u" 1.2", false, {0, 0, 0, 0}},
        {u"+1.2", false, {0, 0, 0, 0}},
        {u"v1.2", false, {0, 0, 0, 0}},
    };
    for (const ParseCase& c : cases) {
        VKVersion v(9, 9, 9, 9);
        EXPECT_EQ(v.fromText(VKString(c.text)), c.ok) << VKString(c.text);
        EXPECT_EQ(v, VKVersion(c.numbers[0], c.numbers[1], c.numbers[2], c.numbers[3]))
            << VKString(c.text) << " -> " << v.toText();
        // The constructor has no return value, so bad text shows there only as 0.0.0.0.
        EXPECT_EQ(VKVersion(VKString(c.text)), v) << VKString(c.text);
    }
}

TEST(VKVersionParse, FlagsAreNotTouched) {
    VKVersion v;
    // Both flags are set against their defaults, so a parse that reset them would be noticed.
    v.setDev(true);
    v.setOfficial(false);
    EXPECT_FALSE(v.fromText(VKString(u"bad")));
    EXPECT_TRUE(v.isDev());
    EXPECT_FALSE(v.isOfficial());
}

TEST(VKVersionOrder, NumericNotTextual) {
    // As text "1.10" would sort before "1.9"; as numbers 10 is greater than 9.
    EXPECT_TRUE(VKVersion(u"1.10.0.0").greater(VKVersion(u"1.9.0.0")));
    EXPECT_TRUE(VKVersion(u"1.9").less(VKVersion(u"1.10")));
    EXPECT_FALSE(VKVersion(u"1.9").less(VKVersion(u"1.9")));
    EXPECT_TRUE(VKVersion(0, 0, 0, 1) > VKVersion());
    EXPECT_TRUE(VKVersion(4294967295u, 0, 0, 0) > VKVersion(2147483648u, 0, 0, 0));
    EXPECT_TRUE(VKVersion(1, 2, 3, 4) < VKVersion(1, 2, 3, 5));
    // The first differing number decides: 4 against 3 outweighs 0 against 99.
    EXPECT_TRUE(VKVersion(1, 2, 4, 0) > VKVersion(1, 2, 3, 99));
}

TEST(VKVersionOrder, FlagsTakeNoPart) {
    VKVersion a(2, 0, 0, 0);
    VKVersion b(u"2.0");
    b.setDev(true);
    b.setOfficial(false);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.less(b));
    EXPECT_FALSE(a.greater(b));
    std::map<VKVersion, int> index;
    index[a] = 1;
    // `b` equals `a` as a key, so this overwrites the value 1 and adds no entry. The three keys
    // then sort as 1.9, 1.10, 2.0 with the values 4, 3, 2.
    index[b] = 2;
    index[VKVersion(u"1.10")] = 3;
    index[VKVersion(u"1.9")] = 4;
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index.begin()->second, 4);
    EXPECT_EQ(index.rbegin()->second, 2);
}

TEST(VKVersionText, Components) {
    VKVersion two(u"2.0.0.0");
    VKVersion twoShort(u"2.0");
    EXPECT_EQ(two.toText(4), u"2.0.0.0");
    EXPECT_EQ(twoShort.toText(4), u"2.0.0.0");
    EXPECT_EQ(two.toText(2), u"2.0");
    VKVersion v(5, 6, 7, 8);
    EXPECT_EQ(v.toText(3), u"5.6.7");
    EXPECT_EQ(v.toText(1), u"5");
    // The count is held between 1 and 4, so 0 prints one number and 9 prints four.
    EXPECT_EQ(v.toText(0), u"5");
    EXPECT_EQ(v.toText(9), u"5.6.7.8");
    EXPECT_EQ(v.toText(), u"5.6.7.8");
    EXPECT_EQ(VKVersion(4294967295u, 0, 0, 1).toText(), u"4294967295.0.0.1");
    EXPECT_EQ(vks::format(u"[%1]", v), u"[5.6.7.8]");
    const IFormatableBasic& f = v;
    EXPECT_EQ(f.toString(), u"5.6.7.8");
}

TEST(VKVersionLife, DefaultsCopyAndMove) {
    VKVersion d;
    EXPECT_FALSE(d.isValid());
    EXPECT_FALSE(d.isDev());
    EXPECT_TRUE(d.isOfficial());
    EXPECT_TRUE(VKVersion(0, 0, 0, 1).isValid());
    EXPECT_TRUE(VKVersion(1, 0, 0, 0).isValid());

    VKVersion src(1, 2, 3, 4);
    src.setDev(true);
    src.setOfficial(false);
    VKVersion copy(src);
    EXPECT_EQ(copy, src);
    // The flags need checks of their own, because == ignores them.
    EXPECT_TRUE(copy.isDev());
    EXPECT_FALSE(copy.isOfficial());

    VKVersion moved(std::move(src));
    EXPECT_EQ(moved.toText(), u"1.2.3.4");
    EXPECT_TRUE(moved.isDev());
    // A move resets its source to the defaults: numbers 0, dev off, official on. This class
    // promises more than the usual unspecified state.
    EXPECT_FALSE(src.isValid());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(src.isDev());
    EXPECT_TRUE(src.isOfficial());

    VKVersion target;
    target = std::move(moved);
    EXPECT_EQ(target.toText(), u"1.2.3.4");
    EXPECT_FALSE(moved.isValid());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
