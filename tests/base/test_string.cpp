/*
 * Checks the wide and narrow strings together with the formatting, number conversion, UTF-8
 * handling, exceptions and shared pointer that go with them. Many tests run a table of inputs
 * through one loop or one parameterised body, so a new rule usually means a new row. The storage
 * tests measure heap use as the difference of a per-thread counter: strings that should not be
 * counted must be built before the counter is. The UTF-8 tests send the same bytes through the
 * strict, lenient, server-text and registry paths, which have to agree on what is well formed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/internal/vkutf8.h"
#include "base/platform/registry_casefold.h"
#include "base/platform/registry_codec.h"
#include "base/vkstring.h"
#include "base/vkversion.h"
#include "tests/base/alloc_counter.h"

namespace {

// Counts the heap allocations of the current thread since it was built. Taking a difference leaves
// out earlier allocations, and other threads don't disturb it.
class AllocationCounter {
public:
    AllocationCounter() : m_start(vkstest::allocationsOnThisThread()) {}
    long count() const { return vkstest::allocationsOnThisThread() - m_start; }

private:
    long m_start;
};

// Builds the text one unit at a time. Above 15 characters the result lies on the heap, so callers
// that count allocations build it before their counter.
VKString repeat(char16_t c, uint32_t n) {
    VKString s;
    for (uint32_t i = 0; i < n; ++i) s.append(c);
    return s;
}

// ---------------------------------------------------------------------------------------
// vks::format placeholder rules

struct FormatCase {
    const char16_t* format;
    // The first entry answers %1, the second %2 and so on.
    std::vector<const char16_t*> args;
    const char16_t* expected;
};

class FormatRules : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatRules, ReplacesPlaceholders) {
    const FormatCase& c = GetParam();
    std::vector<vks::format_base::FormatableArgBasic> holders;
    for (const char16_t* a : c.args) holders.emplace_back(VKString(a));
    // Pointers are taken only once holders is complete. Collected during the loop above, they
    // would dangle as soon as the vector grew and moved its elements.
    std::vector<const IFormatableBasic*> ptrs;
    for (const auto& h : holders) ptrs.push_back(&h);
    EXPECT_EQ(vks::format(VKString(c.format), ptrs), VKString(c.expected)) << VKString(c.format);
}

// The tenth text is the only capital, so "J" for %10 can't be mistaken for %1 followed by a zero.
const std::vector<const char16_t*> kTen = {u"a", u"b", u"c", u"d", u"e",
                                           u"f", u"g", u"h", u"i", u"J"};

// The digits after a percent sign are read as one number. With two arguments %10 stays as it is
// and does not become "x0"; with ten it gives "J". Numbers without an argument, zero included,
// stay in the text, and a doubled percent sign gives a single one.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatRules,
    ::testing::Values(
        FormatCase{u"a%1b%2c", {u"x", u"y"}, u"axbyc"}, FormatCase{u"%2 %1", {u"p", u"q"}, u"q p"},
        FormatCase{u"100%%", {}, u"100%"}, FormatCase{u"%0 and %5", {u"x", u"y"}, u"%0 and %5"},
        FormatCase{u"%1%", {u"x"}, u"x%"}, FormatCase{u"%3%", {u"x", u"y"}, u"%3"},
        FormatCase{u"%1%1%1", {u"ab"}, u"ababab"}, FormatCase{u"%10", {u"x", u"y"}, u"%10"},
        FormatCase{u"%10|%1", kTen, u"J|a"}, FormatCase{u"%1%%", {u"x"}, u"x%"},
        FormatCase{u"%", {u"x"}, u"%"}, FormatCase{u"%%%1", {u"x"}, u"%x"},
        FormatCase{u"% 1", {u"x"}, u"x"},  // read like strtoul: blanks and a sign are accepted
        FormatCase{u"%+1", {u"x"}, u"x"}, FormatCase{u"%-1", {u"x"}, u"%-1"},
        FormatCase{u"% x", {u"x"}, u"% x"},
        FormatCase{u"%99999999999999999999", {u"x"}, u"%99999999999999999999"},
        FormatCase{u"%4294967297", {u"x"}, u"%4294967297"},  // no wrap-around to 1
        FormatCase{u"", {u"x"}, u""}, FormatCase{u"plain", {}, u"plain"},
        FormatCase{u"%1", {u""}, u""},
        FormatCase{u"%1", {u"%2"}, u"%2"}));  // argument text is not scanned again

TEST(VKFormat, ConvertsEachKindOfArgument) {
    // A scoped enum has no implicit conversion to int, so the formatter has to go through its
    // underlying value.
    enum class Code : int { Seven = 7 };
    VKStringA narrow("n\xC3\xA4");
    std::string stdText = "std";
    EXPECT_EQ(vks::format(u"%1", VKString(u"wide")), u"wide");
    // The third argument is -2^40, which would be lost if it passed through 32 bits.
    EXPECT_EQ(vks::format(u"%1 %2 %3", -5, 7u, static_cast<int64_t>(-1) << 40),
              u"-5 7 -1099511627776");
    EXPECT_EQ(vks::format(u"%1", UINT64_MAX), u"18446744073709551615");
    // Doubles get one decimal by default, so 2.0 keeps its ".0".
    EXPECT_EQ(vks::format(u"%1|%2", 2.5, 2.0), u"2.5|2.0");
    // Narrow arguments are decoded as UTF-8. The literal is split before the "e" because that is a
    // hex digit and would be read as part of the \x9F escape.
    EXPECT_EQ(vks::format(u"%1 %2 %3",
                          "gr\xC3\xBC\xC3\x9F"
                          "e",
                          narrow, stdText),
              u"grüße nä std");
    EXPECT_EQ(vks::format(u"%1%2", u"lit", u'!'), u"lit!");
    EXPECT_EQ(vks::format(u"v%1", VKVersion(1, 2, 3, 4)), u"v1.2.3.4");
    // The number contributes only the digits; the "0x" comes from the format text.
    EXPECT_EQ(vks::format(u"0x%1", FmtNumberBasic(48879, true)), u"0xBEEF");
    EXPECT_EQ(vks::format(u"%1 %2", Code::Seven, true), u"7 1");
    // The typed variable selects the overload for narrow text; a null pointer there formats as
    // nothing.
    const char* nullText = nullptr;
    EXPECT_EQ(vks::format(u"[%1]", nullText), u"[]");
    EXPECT_EQ(vks::format(u"%1 %2 %3 %4 %5 %6 %7", 1, 2, 3, 4, 5, 6, 7), u"1 2 3 4 5 6 7");
    // Even without arguments the format is processed: the doubled percent sign shrinks, while %1
    // has nothing to stand for and stays.
    EXPECT_EQ(vks::format(u"100%% %1"), u"100% %1");
}

// ---------------------------------------------------------------------------------------
// FmtNumberBasic

struct NumberCase {
    FmtNumberBasic number;
    // The printf conversion that the number builds from its type and flags; empty when the kind is
    // unknown.
    const char* conversion;
    const char16_t* text;
};

TEST(FmtNumber, ConversionAndTextPerKind) {
    // For integers the flags after the value are hex, plus sign, left alignment, width and
    // precision: (42, false, true, false, 5, 1) gives "%+5.1d" and, padded to five, "  +42". An
    // extra integer before them names the kind, and 9 or -1 names none. Floating-point values take
    // no hex flag. Precision 0 leaves the ".n" part out and also switches a double from f to g. A
    // negative number in hex shows its two's complement, so -1 becomes FFFFFFFF.
    const NumberCase cases[] = {
        {FmtNumberBasic(255, true), "%.1X", u"FF"},
        {FmtNumberBasic(5ul, 3, true, false, false, 0, 1), "%.1lX", u"5"},
        {FmtNumberBasic(2.5), "%.1f", u"2.5"},
        {FmtNumberBasic(2.5, false, false, 0, 0), "%g", u"2.5"},
        {FmtNumberBasic(2.0), "%.1f", u"2.0"},
        {FmtNumberBasic(2.5f), "%.1f", u"2.5"},
        {FmtNumberBasic(42), "%.1d", u"42"},
        {FmtNumberBasic(-42), "%.1d", u"-42"},
        {FmtNumberBasic(-1, true), "%.1X", u"FFFFFFFF"},
        {FmtNumberBasic(4000000000u), "%.1u", u"4000000000"},
        {FmtNumberBasic(-3l), "%.1ld", u"-3"},
        {FmtNumberBasic(9000000000ll), "%.1lld", u"9000000000"},
        {FmtNumberBasic(18446744073709551615ull, true), "%.1llX", u"FFFFFFFFFFFFFFFF"},
        {FmtNumberBasic(42, false, true, false, 5, 1), "%+5.1d", u"  +42"},
        {FmtNumberBasic(42, false, false, true, 5, 1), "%-5.1d", u"42   "},
        {FmtNumberBasic(7, false, false, false, 0, 3), "%.3d", u"007"},
        {FmtNumberBasic(7, false, false, false, 0, 0), "%d", u"7"},
        // Long double swaps f and g: the default precision 1 gives one significant digit.
        {FmtNumberBasic(2.5L), "%.1Lg", u"2"},
        {FmtNumberBasic(2.5L, false, false, 0, 0), "%Lf", u"2.500000"},
        {FmtNumberBasic(1, 9, false, false, false, 0, 1), "", u""},
        {FmtNumberBasic(1, -1, false, false, false, 0, 1), "", u""},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(c.number.conversion(), c.conversion) << c.conversion;
        EXPECT_EQ(c.number.toString(), VKString(c.text)) << c.conversion;
    }
}

TEST(FmtNumber, IntDefaults) {
    FmtNumberBasic n(5);
    EXPECT_EQ(n.kind(), FmtNumberBasic::kSigned32);
    EXPECT_EQ(n.conversion(), "%.1d");
}

TEST(FmtNumber, HugeDoubleIsFormattedInFull) {
    // The length is checked instead of the digits, because 1e300 has no exact double and its
    // expansion is not a one followed by zeros. A small fixed buffer would cut it off.
    VKString s = FmtNumberBasic(1e300).toString();
    EXPECT_EQ(s.length(), 301u + 2u);  // 301 digits, ".0"
    EXPECT_EQ(s.substr(0, 1), u"1");
}

// ---------------------------------------------------------------------------------------
// Storage: inline buffer, sharing, copy-on-write

TEST(VKStringStorage, FifteenCharactersStayInline) {
    VKString s;
    AllocationCounter counter;
    // Fifteen characters are the inline limit. The sixteenth moves the text to the heap with a
    // single allocation.
    for (int i = 0; i < 15; ++i) s.append(u'a');
    EXPECT_EQ(counter.count(), 0);
    EXPECT_TRUE(s.isInline());
    s.append(u'b');
    EXPECT_EQ(counter.count(), 1);
    EXPECT_FALSE(s.isInline());
    EXPECT_EQ(s.length(), 16u);
}

TEST(VKStringStorage, NarrowFifteenBytesStayInline) {
    AllocationCounter counter;
    VKStringA s("123456789012345");
    // An inline string has no buffer to share, so the copy takes the characters themselves. The
    // append below can then move s to the heap without touching it.
    VKStringA copy(s);
    EXPECT_EQ(counter.count(), 0);
    s.append('6');
    EXPECT_EQ(counter.count(), 1);
    EXPECT_EQ(copy, "123456789012345");
}

TEST(VKStringStorage, ShortTemporariesNeverTouchTheHeap) {
    AllocationCounter counter;
    VKString a(u"short");
    VKString b = a + u" text";
    VKString c(b);
    c += u'!';
    VKString n(123456789);
    // Starts at the "o" of "short text!" and takes five characters, blank included. Like all the
    // texts above it stays below sixteen characters, so nothing needs the heap.
    VKString sub = c.substr(2, 5);
    // Read before the comparisons below, so that nothing they might allocate is counted.
    EXPECT_EQ(counter.count(), 0);
    EXPECT_EQ(c, u"short text!");
    EXPECT_EQ(n, u"123456789");
    EXPECT_EQ(sub, u"ort t");
}

TEST(VKStringStorage, CopiesShareHeapBufferUntilModified) {
    // Forty characters are beyond the inline limit, so there is a buffer to share, and it is made
    // before the counter starts.
    VKString original = repeat(u'x', 40);
    AllocationCounter counter;
    VKString copy(original);
    VKString third = copy;
    // Two copies and no allocation: all three strings now point at one buffer.
    EXPECT_EQ(counter.count(), 0);
    EXPECT_TRUE(original.isShared());
    EXPECT_EQ(copy.c_str(), original.c_str());
    copy.append(u"tail");
    // The first change gives copy a buffer of its own, while original and third go on sharing the
    // old one.
    EXPECT_EQ(counter.count(), 1);
    EXPECT_EQ(original, repeat(u'x', 40));
    EXPECT_EQ(third, repeat(u'x', 40));
    EXPECT_EQ(copy, repeat(u'x', 40) + u"tail");
    EXPECT_NE(copy.c_str(), original.c_str());
}

TEST(VKStringStorage, CopyThenAppendLeavesOriginal) {
    // The lengths lie on both sides of the inline limit. At 15 the copy starts inline and moves to
    // the heap through the append.
    for (uint32_t len : {0u, 5u, 15u, 16u, 100u}) {
        VKString original = repeat(u'o', len);
        VKString copy = original;
        copy.append(u"++");
        // Has to follow the append: with length 0 there would be no character at position 0 to
        // replace.
        copy.setAt(0, u'#');
        EXPECT_EQ(original, repeat(u'o', len)) << len;
        EXPECT_EQ(copy.length(), len + 2) << len;
    }
    // Every other modifying operation unshares too.
    VKString base = repeat(u'm', 30);
    // Gives each operation a fresh copy that shares base's buffer. An operation that wrote without
    // unsharing first would show up in base.
    auto checkUnchanged = [&](auto op) {
        VKString copy = base;
        op(copy);
        EXPECT_EQ(base, repeat(u'm', 30));
    };
    checkUnchanged([](VKString& s) { s.insert(3, VKString(u"ins")); });
    checkUnchanged([](VKString& s) { s.erase(3, 4); });
    checkUnchanged([](VKString& s) { s.replace(VKString(u"mm"), VKString(u"q")); });
    checkUnchanged([](VKString& s) { s.trimRight(VKString(u"m")); });
    // 29 is the last valid position of the thirty characters.
    checkUnchanged([](VKString& s) { s.setAt(29, u'z'); });
    checkUnchanged([](VKString& s) { s.clear(); });
}

TEST(VKStringStorage, CapacityRoundingAndGrowth) {
    VKString wide = repeat(u'w', 20);
    // Needed only to make the buffer shared, so that the append below takes the copying path and
    // not the growing one.
    VKString sharer = wide;
    wide.append(u'!');  // shared: exact size rounded to 8 characters
    EXPECT_EQ(wide.capacity() % 8, 0u);
    // Capacity includes the terminator: 21 characters need 22 units, and rounding up to a multiple
    // of 8 gives 24, the only multiple these bounds admit.
    EXPECT_GE(wide.capacity(), 22u);
    EXPECT_LT(wide.capacity(), 22u + 8u);
    // With 24 the loop stops at length 23, where text and terminator fill the buffer. The next
    // append must then raise the capacity to 36 or more.
    uint32_t before = wide.capacity();
    while (wide.length() + 1 < before) wide.append(u'.');
    wide.append(u'.');  // private and full: grows by at least one half
    EXPECT_GE(wide.capacity(), before + before / 2);

    VKStringA narrow(std::string(20, 'n'));
    VKStringA narrowSharer = narrow;
    narrow.append('!');
    // Sixteen narrow characters take as many bytes as eight wide ones, so both widths round to the
    // same 16 bytes.
    EXPECT_EQ(narrow.capacity() % 16, 0u);
    EXPECT_EQ(narrowSharer.length(), 20u);
}

TEST(VKStringStorage, SelfAppendAndInsert) {
    VKString s = repeat(u'a', 10) + u"bcdef";
    // The source is the string's own text. Fifteen characters become thirty, so the text moves to
    // the heap, and the old characters must stay readable until they are copied.
    s.append(s);
    EXPECT_EQ(s, repeat(u'a', 10) + u"bcdef" + repeat(u'a', 10) + u"bcdef");
    VKString t(u"0123456789");
    // The source pointer lies inside the target: "234" from position 2 goes in before the "5". The
    // thirteen characters still fit inline.
    t.insert(5, t.c_str() + 2, 3);
    EXPECT_EQ(t, u"0123423456789");
    VKString u2(u"abc");
    // Source and target overlap here, as the tail moves to the front of the same buffer.
    u2.assign(u2.c_str() + 1, 2);
    EXPECT_EQ(u2, u"bc");
}

TEST(VKStringStorage, MoveLeavesEmptyInline) {
    VKString big = repeat(u'b', 50);
    const char16_t* data = big.c_str();
    VKString moved(std::move(big));
    // The same address means that the buffer was handed over, not copied. The source falls back to
    // the empty inline state and stays usable.
    EXPECT_EQ(moved.c_str(), data);
    EXPECT_TRUE(big.isEmpty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(big.isInline());
    VKString small(u"tiny");
    // An inline text has no buffer to hand over, so the new string has to hold the characters
    // itself.
    VKString moved2(std::move(small));
    EXPECT_EQ(moved2, u"tiny");
    EXPECT_TRUE(moved2.isInline());
}

TEST(VKStringStorage, CopiesAcrossThreadsKeepCountsRight) {
    VKString shared = repeat(u's', 64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The capture by value makes each thread an owner of the same buffer, so the threads raise
        // and lower one count at the same time.
        threads.emplace_back([shared, t] {
            for (int i = 0; i < 2000; ++i) {
                VKString local = shared;
                VKString other(local);
                other.append(static_cast<char16_t>(u'0' + t));
                // Appending one character to the 64 must give 65 in other and leave local alone. A
                // wrong length here ends the whole test program.
                if (other.length() != 65 || local.length() != 64) std::abort();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(shared, repeat(u's', 64));
    // By now the threads' copies are gone. A count still above one would mean that some release
    // was lost.
    EXPECT_FALSE(shared.isShared());
}

TEST(VKStringStorage, AssigningNoTextClears) {
    VKString s = repeat(u'z', 30);
    // The cast picks the overload for text pointers. Assigning null drops the heap buffer and
    // returns to inline storage.
    s = static_cast<const char16_t*>(nullptr);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_TRUE(s.isInline());
    VKString t(u"abc");
    // Length 0 empties the string even when the pointer is its own text.
    t.assign(t.c_str(), 0);
    EXPECT_TRUE(t.isEmpty());
    VKStringA a(static_cast<const char*>(nullptr));
    EXPECT_TRUE(a.isEmpty());
    // An empty string and a null pointer compare as equal.
    EXPECT_EQ(a, static_cast<const char*>(nullptr));
}

TEST(VKStringStorage, NarrowStringSharesTheOperations) {
    VKStringA a("key=value  ");
    a.trimRight();
    EXPECT_EQ(a, "key=value");
    EXPECT_EQ(a.find('='), 3);
    EXPECT_EQ(a.substr(4), "value");
    // The result is the number of replacements made, not a position.
    EXPECT_EQ(a.replace(VKStringA("VALUE"), VKStringA("v"), 0, true, VKCompareMode::IgnoreCase),
              1u);
    EXPECT_EQ(a, "key=v");
    EXPECT_EQ(VKStringA(static_cast<size_t>(123456789012ull)), "123456789012");
    EXPECT_EQ(VKString(static_cast<int64_t>(-5)), u"-5");
    // The text is now "key=v" with positions 0 to 4, so 5 is the first one refused.
    EXPECT_THROW((void)a.at(5), VKERangeError);
}

// ---------------------------------------------------------------------------------------
// Positions, searching, replacing, trimming

TEST(VKStringPositions, OutOfRangeRaisesAndChangesNothing) {
    VKString s(u"hello");
    // Runs one operation, requires the error with its fixed text, and then checks that s was left
    // alone. Because it catches the error itself, the calls below can follow one another on the
    // same string.
    auto expectRange = [&](auto op) {
        try {
            op();
            ADD_FAILURE() << "no VKERangeError";
        } catch (const VKERangeError& e) {
            EXPECT_STREQ(e.what(), "invalid string position");
        }
        EXPECT_EQ(s, u"hello");
    };
    // at and setAt need an existing character and fail from 5 on, the length. substr fails only
    // from 6, because 5 is the end and yields an empty text, as checked further down.
    expectRange([&] { (void)s.at(5); });
    expectRange([&] { (void)s.substr(6); });
    expectRange([&] { s.erase(6); });
    expectRange([&] { s.setAt(5, u'x'); });
    expectRange([&] { s.replace(VKString(u"l"), VKString(u"L"), 6); });
    expectRange([&] { (void)s.toUInt(6); });
    EXPECT_EQ(s.at(4), u'o');
    EXPECT_EQ(s.substr(5), u"");
    // A count that reaches past the end is cut to what is left.
    EXPECT_EQ(s.substr(1, 1000), u"ello");
    s.insert(100, VKString(u"!"));  // beyond the end: appends
    EXPECT_EQ(s, u"hello!");
}

TEST(VKStringSearch, FindAndFindLastOf) {
    VKString s(u"a/b\\c/d");
    EXPECT_EQ(s.find(u'/'), 1);
    EXPECT_EQ(s.find(u'/', 2), 5);
    EXPECT_EQ(s.find(u'x'), -1);
    // Unlike the calls in the test above, a search that starts beyond the end raises nothing and
    // just finds nothing.
    EXPECT_EQ(s.find(u'a', 100), -1);
    EXPECT_EQ(s.find(VKString(u"c/d")), 4);
    EXPECT_EQ(s.find(VKString(u"c/d"), 5), -1);
    EXPECT_EQ(s.find(VKString(u"")), 0);
    // The argument is a set of characters, not a sequence: the last slash or backslash stands at
    // position 5.
    EXPECT_EQ(s.findLastOf(VKString(u"/\\")), 5);
    EXPECT_EQ(s.findLastOf(VKString(u"\\")), 3);
    EXPECT_EQ(s.findLastOf(VKString(u"xyz")), -1);
    EXPECT_EQ(VKString(u"Program FILES").findNoCase(VKString(u"files")), 8);
}

struct ReplaceCase {
    const char16_t* text;
    const char16_t* what;
    const char16_t* with;
    uint32_t start;
    // False stops after the first match.
    bool all;
    VKCompareMode mode;
    const char16_t* expected;
    uint32_t count;
};

TEST(VKStringReplace, ModesStartAndFirstOnly) {
    // Matches don't overlap and replaced text is not searched again: "aaaa" matches "aa" at 0 and
    // 2 and ends as "aa". A start of 2 skips the X at position 1. An empty search text matches
    // nothing, and a start equal to the length is allowed. Plain IgnoreCase leaves Ä and ä
    // different; the locale mode joins them.
    const ReplaceCase cases[] = {
        {u"aXbXc", u"X", u"--", 0, true, VKCompareMode::Exact, u"a--b--c", 2},
        {u"aXbXc", u"X", u"", 0, false, VKCompareMode::Exact, u"abXc", 1},
        {u"aXbXc", u"X", u"y", 2, true, VKCompareMode::Exact, u"aXbyc", 1},
        {u"aXbXc", u"x", u"y", 0, true, VKCompareMode::Exact, u"aXbXc", 0},
        {u"aXbxc", u"x", u"y", 0, true, VKCompareMode::IgnoreCase, u"aybyc", 2},
        {u"ÄpfelÄ", u"ä", u"ae", 0, true, VKCompareMode::IgnoreCase, u"ÄpfelÄ", 0},
        {u"ÄpfelÄ", u"ä", u"ae", 0, true, VKCompareMode::IgnoreCaseLocale, u"aepfelae", 2},
        {u"aaaa", u"aa", u"a", 0, true, VKCompareMode::Exact, u"aa", 2},
        {u"abc", u"", u"x", 0, true, VKCompareMode::Exact, u"abc", 0},
        {u"abc", u"abc", u"abcabc", 3, true, VKCompareMode::Exact, u"abc", 0},
    };
    for (const ReplaceCase& c : cases) {
        VKString s(c.text);
        EXPECT_EQ(s.replace(VKString(c.what), VKString(c.with), c.start, c.all, c.mode), c.count)
            << VKString(c.text);
        EXPECT_EQ(s, VKString(c.expected)) << VKString(c.text);
    }
}

TEST(VKStringTrim, BlanksControlsAndSet) {
    // Without an argument control characters go along with the blanks, 0x01 included.
    VKString s(u"value \t\r\n\x01");
    s.trimRight();
    EXPECT_EQ(s, u"value");
    VKString p(u"C:\\dir\\\\ ");
    // The given set is added to the blanks and does not replace them: the closing blank goes
    // first, then both backslashes behind it.
    p.trimRight(VKString(u"\\"));
    EXPECT_EQ(p, u"C:\\dir");
    VKString all(u"   ");
    all.trimRight();
    EXPECT_TRUE(all.isEmpty());
    // Only the right end is trimmed, so the leading blank stays.
    VKString inner(u" a b");
    inner.trimRight();
    EXPECT_EQ(inner, u" a b");
}

TEST(VKStringCompare, OrderAndEqualityModes) {
    EXPECT_EQ(VKString(u"abc").compare(VKString(u"abd")), -1);
    EXPECT_EQ(VKString(u"abd").compare(VKString(u"abc")), 1);
    // When one text is the beginning of the other, the shorter one sorts first.
    EXPECT_EQ(VKString(u"ab").compare(VKString(u"abc")), -1);
    EXPECT_EQ(VKString(u"abc").compare(VKString(u"ab")), 1);
    EXPECT_EQ(VKString(u"").compare(VKString(u"")), 0);
    EXPECT_EQ(VKString(u"\xE9").compare(VKString(u"z")), 1);  // by code unit, unsigned
    // Narrow bytes are compared as unsigned. As a signed char 0xC3 would be negative and sort
    // before "z".
    EXPECT_EQ(VKStringA("\xC3").compare(VKStringA("z")), 1);
    EXPECT_TRUE(VKString(u"a") < VKString(u"b"));

    EXPECT_TRUE(VKString(u"Hello").equals(VKString(u"hELLO"), VKCompareMode::IgnoreCase));
    EXPECT_FALSE(VKString(u"Hello").equals(VKString(u"hELLO"), VKCompareMode::Exact));
    // IgnoreCase folds neither ö nor ß, and no mode is shown to match ß with "SS"; the upper-case
    // conversion below keeps ß as it is.
    EXPECT_FALSE(VKString(u"Größe").equals(VKString(u"GRÖSSE"), VKCompareMode::IgnoreCase));
    EXPECT_FALSE(VKString(u"ö").equals(VKString(u"Ö"), VKCompareMode::IgnoreCase));
    EXPECT_TRUE(VKString(u"ö").equals(VKString(u"Ö"), VKCompareMode::IgnoreCaseLocale));
    EXPECT_TRUE(VKString(u"Привет").equals(VKString(u"пРИВЕТ"), VKCompareMode::IgnoreCaseLocale));
    EXPECT_FALSE(VKString(u"abc").equals(VKString(u"abcd"), VKCompareMode::IgnoreCaseLocale));
    EXPECT_TRUE(
        VKStringA("D\xC3\x96S").equals(VKStringA("d\xC3\xB6s"), VKCompareMode::IgnoreCaseLocale));
    EXPECT_EQ(vks::toUpperCase(VKString(u"straße öl")), u"STRAßE ÖL");
    EXPECT_EQ(vks::toLowerCase(VKString(u"ÄBC")), u"äbc");
}

// ---------------------------------------------------------------------------------------
// Text to number

struct UIntCase {
    const char16_t* text;
    uint32_t start;
    // Whether a call without the end argument succeeds; where this is false, it raises
    // VKEConvertError.
    bool ok;         // without an end report
    uint32_t value;  // with an end report
    uint32_t end;    // with an end report
};

TEST(VKStringNumbers, ToUIntLikeStrtoul) {
    // The end counts from the start of the string, not from the start position: "x=15" read from 2
    // ends at 4. As in strtoul, "-1" wraps to 4294967295. Overflow gives the same maximum, with
    // the end still behind all the digits. Without any digit both value and end are 0, even if
    // blanks or a sign came first.
    const UIntCase cases[] = {
        {u"42", 0, true, 42, 2},
        {u"  +7x", 0, true, 7, 4},
        {u"\t 12abc", 0, true, 12, 4},
        {u"-1", 0, true, 4294967295u, 2},
        {u"4294967295", 0, true, 4294967295u, 10},
        {u"4294967296", 0, false, 4294967295u, 10},
        {u"99999999999999999999", 0, false, 4294967295u, 20},
        {u"abc", 0, false, 0, 0},
        {u"", 0, false, 0, 0},
        {u"  ", 0, false, 0, 0},
        {u"-", 0, false, 0, 0},
        {u"x=15", 2, true, 15, 4},
    };
    for (const UIntCase& c : cases) {
        VKString s(c.text);
        // No row expects this number, so the check below shows that the end was written even when
        // nothing was converted.
        uint32_t end = 12345;
        EXPECT_EQ(s.toUInt(c.start, &end), c.value) << s;
        EXPECT_EQ(end, c.end) << s;
        // A caller that passes no end can't notice overflow or missing digits, so these raise.
        // Text after the digits, as in "  +7x", is accepted either way.
        if (c.ok) {
            EXPECT_EQ(s.toUInt(c.start), c.value) << s;
        } else {
            try {
                (void)s.toUInt(c.start);
                ADD_FAILURE() << "no VKEConvertError for " << s;
            } catch (const VKEConvertError& e) {
                EXPECT_STREQ(e.what(), "invalid argument in string");
            }
        }
    }
}

TEST(VKStringNumbers, ToIntAndConstructors) {
    EXPECT_EQ(VKString(u"-2147483648").toInt(), INT32_MIN);
    EXPECT_EQ(VKString(u"2147483647").toInt(), INT32_MAX);
    EXPECT_THROW((void)VKString(u"2147483648").toInt(), VKEConvertError);
    EXPECT_THROW((void)VKString(u"-2147483649").toInt(), VKEConvertError);
    uint32_t end = 0;
    // With an end argument the value is clamped, here to the minimum, and the end is 12: the sign
    // and eleven digits.
    EXPECT_EQ(VKString(u"-99999999999").toInt(0, &end), INT32_MIN);
    EXPECT_EQ(end, 12u);
    EXPECT_EQ(VKStringA(" -17").toInt(), -17);

    EXPECT_EQ(VKString(-12), u"-12");
    EXPECT_EQ(VKString(4294967295u), u"4294967295");
    // The smallest int has no positive counterpart in 32 bits, so negating it to print the digits
    // would overflow.
    EXPECT_EQ(VKString(INT32_MIN), u"-2147483648");
    EXPECT_EQ(VKStringA(77), "77");
    EXPECT_EQ(VKString(u'Z'), u"Z");
    EXPECT_EQ(VKString::fromBool(true), u"True");
    EXPECT_EQ(VKString::fromBool(false), u"False");
    EXPECT_EQ(VKStringA::fromBool(true), "True");
}

// ---------------------------------------------------------------------------------------
// Conversions

TEST(VKStringConvert, Utf8RoundTrip) {
    const char* text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC \xF0\x9F\x98\x80";
    VKString w = vks::fromUtf8(text);
    EXPECT_EQ(w, u"Grüße € 😀");
    EXPECT_EQ(w.length(), 10u);  // the emoji is a surrogate pair
    EXPECT_EQ(vks::toUtf8(w), text);
    EXPECT_EQ(VKString(text), w);
    EXPECT_EQ(VKStringA(w), text);
    EXPECT_EQ(w.toOther(), text);
    EXPECT_EQ(vks::toU16(w), std::u16string(u"Grüße € 😀"));
    // The ANSI conversions use UTF-8 as well, so both directions give the same text.
    EXPECT_EQ(vks::toAnsi(w), text);
    EXPECT_EQ(vks::fromAnsi(text), w);
    EXPECT_TRUE(vks::fromUtf8("").isEmpty());
}

TEST(VKStringConvert, InvalidUtf8Raises) {
    // The samples cover bytes that can't start a character, overlong forms, cut sequences, a
    // surrogate and a value beyond U+10FFFF. In "abc\x80" and the last one a valid beginning
    // doesn't save the text: strict decoding refuses it as a whole.
    const std::string invalid[] = {
        "\xFF",         "abc\x80",          "\xC0\x80", "\xE2\x82",
        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3",     "ok\xF0\x9F\x98",
    };
    for (const std::string& s : invalid) {
        try {
            (void)vks::fromUtf8(s);
            ADD_FAILURE() << "accepted invalid UTF-8 of " << s.size() << " bytes";
        } catch (const VKException& e) {
            EXPECT_STREQ(e.what(), "UTF8 decoding failed!");
        }
        // The lenient 8-bit conversion never fails: bad bytes become U+FFFD.
        VKString lenient(s);
        EXPECT_NE(lenient.find(u'\xFFFD'), -1);
    }
}

TEST(VKStringConvert, ServerTextIsUtf8WhenValidElseWindows1252) {
    // The choice is made for the whole text: if it is valid UTF-8 it is read so, otherwise all
    // bytes are read as Windows-1252. The byte E4 would open a three-byte sequence, but "m" can't
    // continue it, so the second row falls to the code page.
    struct Case {
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"G\xC3\xA4mma Werkzeug", u"G\u00E4mma Werkzeug"},  // UTF-8 stays UTF-8
        {"G\xE4mma Werkzeug", u"G\u00E4mma Werkzeug"},      // Windows-1252
        {"\x80 \x9F \x81", u"\u20AC \u0178 \u0081"},        // the code page's own upper half
        {"plain", u"plain"},
        {"", u""},
        {"\xC3", u"\u00C3"},  // a cut UTF-8 sequence is not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(vks::toU16(vks::fromServerText(c.bytes)), c.text);
        EXPECT_EQ(vks::fromUtf8(vks::serverTextToUtf8(c.bytes)), vks::fromServerText(c.bytes));
    }
    EXPECT_TRUE(vks::isValidUtf8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(vks::isValidUtf8("\xED\xA0\x80"));  // an encoded surrogate
}

// The one decoder and everything built on it: strict conversion, the lenient one (U+FFFD per
// bad byte), validation, server texts, the registry's value files and its name folding.
TEST(VKUtf8, EveryUserAgreesOnWhatIsWellFormed) {
    struct Case {
        std::string bytes;
        size_t length;  // of the first character, 0: malformed
        char32_t cp;
    };
    // The valid rows are the smallest and largest code points of the two-, three- and four-byte
    // forms, plus D7FF and E000 on either side of the surrogate range. Many of the malformed rows
    // lie just past these limits.
    const Case cases[] = {
        {"A", 1, U'A'},
        {"\x7F", 1, 0x7F},
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xED\x9F\xBF", 3, 0xD7FF},
        {"\xEE\x80\x80", 3, 0xE000},
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\x80", 0, 0},              // continuation byte alone
        {"\xC0\x80", 0, 0},          // overlong zero
        {"\xC1\xBF", 0, 0},          // overlong 0x7F
        {"\xE0\x9F\xBF", 0, 0},      // overlong 0x7FF
        {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong 0xFFFF
        {"\xED\xA0\x80", 0, 0},      // surrogate D800
        {"\xED\xBF\xBF", 0, 0},      // surrogate DFFF
        {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},  // no such lead byte
        {"\xFF", 0, 0},
        {"\xE2\x82", 0, 0},      // cut short
        {"\xE2\x28\xA1", 0, 0},  // second byte no continuation
        {"\xF0\x9F\x98", 0, 0},  // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        char32_t cp = 0;
        EXPECT_EQ(vks::utf8::decode(c.bytes, cp), c.length);
        const bool wellFormed = c.length != 0;
        // For malformed bytes only the length 0 is promised, so the code point is left unchecked.
        if (wellFormed) {
            EXPECT_EQ(cp, c.cp);
        }
        EXPECT_EQ(vks::utf8::isValid(c.bytes), wellFormed);
        EXPECT_EQ(vks::isValidUtf8(c.bytes), wellFormed);
        if (wellFormed) {
            EXPECT_EQ(vks::fromUtf8(c.bytes), VKString(c.bytes));
            EXPECT_EQ(vks::fromServerText(c.bytes), VKString(c.bytes));
        } else {
            EXPECT_THROW(vks::fromUtf8(c.bytes), VKException);
            // Lenient: one replacement character per byte that starts nothing.
            const VKString lenient(c.bytes);
            ASSERT_GT(lenient.length(), 0u);
            EXPECT_EQ(lenient[0], 0xFFFD);
            // Malformed server text has to equal the pure Windows-1252 reading, with no mix of the
            // two.
            EXPECT_EQ(vks::fromServerText(c.bytes), vks::fromWindows1252(c.bytes));
        }
        // The text goes through the registry's file format and back, and this may succeed only
        // when the bytes are well formed.
        vks::regstore::Value value;
        value.text = c.bytes;
        vks::regstore::Value back;
        EXPECT_EQ(vks::regstore::decodeValue(vks::regstore::encodeValue(value), back) ==
                      vks::regstore::kOk,
                  wellFormed);
        const std::u32string folded = vks::regstore::foldUtf8(c.bytes);
        ASSERT_FALSE(folded.empty());
        if (wellFormed) {
            EXPECT_EQ(folded[0], vks::regstore::foldCodePoint(c.cp));
        } else {
            // Folding never fails. A stray byte maps to 0x110000 plus its value, so FF gives
            // 0x1100FF. That lies above U+10FFFF, the last code point, and therefore never equals
            // a real character.
            EXPECT_EQ(folded[0], 0x110000u + static_cast<unsigned char>(c.bytes[0]));
        }
    }
    // A malformed byte costs only itself: decoding goes on at the next one.
    EXPECT_EQ(vks::toU16(VKString(std::string_view("a\xE2\x82"
                                                   "b\xF0\x9F\x98\x80"))),
              std::u16string(u"a\uFFFD\uFFFDb\U0001F600"));
}

TEST(VKStringConvert, LoneSurrogatesBecomeReplacement) {
    VKString s;
    s.append(u'a');
    // A high half without its low half. append takes it as it is; only the conversion to UTF-8
    // turns it into U+FFFD, the bytes EF BF BD.
    s.append(static_cast<char16_t>(0xD800));
    s.append(u'b');
    EXPECT_EQ(vks::toUtf8(s),
              "a\xEF\xBF\xBD"
              "b");
}

// ---------------------------------------------------------------------------------------
// Exceptions

TEST(VKExceptions, TextsOfTheFamily) {
    EXPECT_STREQ(VKEWriteError(12).what(), "Failed to write 12 bytes!");
    EXPECT_STREQ(VKERangeError().what(), "invalid string position");
    EXPECT_STREQ(VKEConvertError().what(), "invalid argument in string");
    // String objects can be passed to %s directly, and wide text arrives in the message as UTF-8.
    EXPECT_STREQ(VKException("code %d in %s", -3, VKString(u"näme")).what(),
                 "code -3 in n\xC3\xA4me");
    EXPECT_STREQ(VKException("text %s", VKStringA("a")).what(), "text a");
    // A single text is the message itself, never read as a format.
    EXPECT_STREQ(VKException("100% %s %n").what(), "100% %s %n");
    std::string outside = "%s%s%s";
    EXPECT_STREQ(VKException(outside).what(), "%s%s%s");
    const std::exception& base = VKEWriteError(1);
    EXPECT_STREQ(base.what(), "Failed to write 1 bytes!");
}

TEST(VKExceptions, SyncObjectErrorsByCode) {
    struct Case {
        uint32_t code;
        int kind;  // 0 plain, 1 access denied, 2 invalid handle, 3 already exists
    };
    // Two error codes share the access-denied type, and ENOMEM has no type of its own, so it must
    // arrive as the general one.
    const Case cases[] = {{EACCES, 1}, {EPERM, 1}, {EBADF, 2}, {EEXIST, 3}, {ENOMEM, 0}};
    for (const Case& c : cases) {
        try {
            vks::throwSyncObjectError(c.code);
            ADD_FAILURE() << "nothing raised for " << c.code;
        } catch (const VKESyncObjectAccessDenied&) {
            EXPECT_EQ(c.kind, 1);
        } catch (const VKESyncObjectInvalidHandle&) {
            EXPECT_EQ(c.kind, 2);
        } catch (const VKESyncObjectAlreadyExists&) {
            EXPECT_EQ(c.kind, 3);
        } catch (const VKESyncObject& e) {
            // Handlers are tried in order, so this general one is reached only when none of the
            // three above fits.
            EXPECT_EQ(c.kind, 0);
            EXPECT_EQ(e.errorCode(), c.code);
            EXPECT_STREQ(e.what(), std::strerror(static_cast<int>(c.code)));
        }
    }
    // Zero means no error, and the call simply returns.
    EXPECT_NO_THROW(vks::throwSyncObjectError(0));
    EXPECT_EQ(vks::systemMessageText(ENOENT), std::strerror(ENOENT));
}

// ---------------------------------------------------------------------------------------
// printf-style formatting

std::string estimateNarrow(const char* format, ...) {
    // The estimate takes a va_list, so the tests need this variadic step in between. The arguments
    // must match the format, because star widths and string lengths are read from them.
    va_list ap;
    va_start(ap, format);
    uint32_t n = vks::format_base::printfSizeEstimate(format, ap);
    va_end(ap);
    return std::to_string(n);
}

TEST(VKPrintf, BufferEstimateFollowsTheSizingRules) {
    EXPECT_EQ(estimateNarrow("abc"), "4");  // 3 + terminator
    // Literal characters, a fixed allowance per conversion and the terminator are added up: 2 + 16
    // + 1 = 19.
    EXPECT_EQ(estimateNarrow("n=%d", 5), std::to_string(2 + 16 + 1));
    EXPECT_EQ(estimateNarrow("%ld", 5L), std::to_string(24 + 1));
    EXPECT_EQ(estimateNarrow("%f", 1.0), std::to_string(48 + 1));
    EXPECT_EQ(estimateNarrow("%Lf", 1.0L), std::to_string(312 + 1));
    // Width and precision are added on top of the allowance, giving 62. The next row does the same
    // with a width taken from the arguments.
    EXPECT_EQ(estimateNarrow("%10.3f", 1.0), std::to_string(10 + 3 + 48 + 1));
    EXPECT_EQ(estimateNarrow("%*d", 20, 1), std::to_string(20 + 16 + 1));
    EXPECT_EQ(estimateNarrow("%c", 'x'), std::to_string(8 + 1));
    EXPECT_EQ(estimateNarrow("[%s]", "hello"), std::to_string(2 + 5 + 1));
    // The precision counts twice, once as the limit on the text and once as an addition: 2 + 2 + 1
    // = 5.
    EXPECT_EQ(estimateNarrow("%.2s", "hello"), std::to_string(2 + 2 + 1));
    EXPECT_EQ(estimateNarrow("%%"), std::to_string(1 + 1));
}

TEST(VKPrintf, NarrowFormatting) {
    // 2.25 is exact in binary, so the tie rounds to the even digit and gives 2.2, padded with
    // zeros to five characters.
    EXPECT_EQ(vks::formatPrintf("%d-%s-%05.1f", 7, "x", 2.25), "7-x-002.2");
    // Output longer than the estimate is not lost.
    VKStringA big = vks::formatPrintf("%f", 1e300);
    // 301 digits, the point and six decimals make 308 characters, against an estimate of 49. The
    // estimate is therefore a first guess, and the formatter has to cope with more.
    EXPECT_EQ(big.length(), 301u + 7u);
    EXPECT_EQ(vks::formatPrintf("%s", std::string(5000, 'q').c_str()).length(), 5000u);
    EXPECT_EQ(vks::formatPrintf("%lu %llX", 4000000000ul, 0xABCull), "4000000000 ABC");
}

TEST(VKPrintf, WideFormattingWithWideConventions) {
    const char16_t* w = u"wide";
    const char* n = "n\xC3\xA4rrow";
    // In a wide format %s and %ls take wide text, %S and %hs narrow UTF-8 text.
    EXPECT_EQ(vks::formatPrintf(u"%s|%S|%hs|%ls", w, n, n, w), u"wide|närrow|närrow|wide");
    // Width and precision count characters; the minus sign moves the padding to the right.
    EXPECT_EQ(vks::formatPrintf(u"[%6s][%-6s][%.2s]", w, w, w), u"[  wide][wide  ][wi]");
    EXPECT_EQ(vks::formatPrintf(u"%d %u %x %X %lld %5.1f", -1, 3u, 255, 255, 1ll << 40, 2.25),
              u"-1 3 ff FF 1099511627776   2.2");
    EXPECT_EQ(vks::formatPrintf(u"%c%C%%", u'ü', 'a'), u"üa%");
    // Each star takes an int from the arguments before the value itself: width 4 for 7, then width
    // 3 for 8.
    EXPECT_EQ(vks::formatPrintf(u"%*d|%-*d|", 4, 7, 3, 8), u"   7|8  |");
    // The length prefixes cut the value down: 70000 - 65536 = 4464 and 300 - 256 = 44.
    EXPECT_EQ(vks::formatPrintf(u"%hd %hhu", 70000, 300), u"4464 44");
    EXPECT_EQ(vks::formatPrintf(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
    // The marker shows that %n writes nothing through its pointer; the conversion just vanishes
    // from the text.
    int untouched = 99;
    EXPECT_EQ(vks::formatPrintf(u"ab%n", &untouched), u"ab");
    EXPECT_EQ(untouched, 99);
    // A conversion that isn't known is copied to the output as it stands.
    EXPECT_EQ(vks::formatPrintf(u"bad %y rest", 1), u"bad %y rest");
}

// ---------------------------------------------------------------------------------------
// VKSharedPtr

struct Tracked {
    // Raises a counter owned by the test, and the destructor lowers it. A final 0 therefore means
    // exactly one deletion per object; a second one would make it negative. The counter must
    // outlive the object.
    explicit Tracked(std::atomic<int>& alive) : alive(alive) { ++alive; }
    virtual ~Tracked() { --alive; }
    std::atomic<int>& alive;
};
struct TrackedChild : Tracked {
    using Tracked::Tracked;
};

TEST(VKSharedPtrTest, LastOwnerDeletes) {
    std::atomic<int> alive{0};
    {
        VKSharedPtr<Tracked> a(new Tracked(alive));
        EXPECT_EQ(a.useCount(), 1);
        {
            VKSharedPtr<Tracked> b = a;
            VKSharedPtr<Tracked> c;
            c = b;
            // a, b and c own the object together, c having been empty before the assignment.
            // Leaving the block brings the count back to 1 without a deletion.
            EXPECT_EQ(a.useCount(), 3);
            EXPECT_EQ(c.get(), a.get());
        }
        EXPECT_EQ(a.useCount(), 1);
        EXPECT_EQ(alive.load(), 1);
        VKSharedPtr<Tracked> moved(std::move(a));
        EXPECT_TRUE(a.isNull());  // NOLINT(bugprone-use-after-move)
        // A move passes ownership on, so the count stays at 1 and the source becomes null.
        EXPECT_EQ(moved.useCount(), 1);
    }
    EXPECT_EQ(alive.load(), 0);
    VKSharedPtr<Tracked> none;
    EXPECT_EQ(none.useCount(), 0);
    EXPECT_TRUE(none == nullptr);
}

TEST(VKSharedPtrTest, DerivedToBaseAndThreads) {
    std::atomic<int> alive{0};
    {
        VKSharedPtr<TrackedChild> child(new TrackedChild(alive));
        // The pointer to the base type joins the same count instead of starting a second one,
        // which would delete the object twice.
        VKSharedPtr<Tracked> base = child;
        EXPECT_EQ(child.useCount(), 2);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // base is captured by value, so each thread holds its own share while its loop changes
            // the common count.
            threads.emplace_back([base] {
                for (int i = 0; i < 2000; ++i) {
                    VKSharedPtr<Tracked> copy = base;
                    VKSharedPtr<Tracked> other(copy);
                }
            });
        }
        for (auto& th : threads) th.join();
        // Only child and base are left; the copies made in the threads are all released.
        EXPECT_EQ(base.useCount(), 2);
        // The base-typed pointer is now the last owner. It still deletes a TrackedChild correctly,
        // as Tracked's destructor is virtual.
        child.reset();
        EXPECT_EQ(alive.load(), 1);
    }
    EXPECT_EQ(alive.load(), 0);
}

}  // namespace

// The shortcut for plain integers must give what the printf conversion gives.
TEST(FmtNumberBasic, AppendToMatchesPrintfForEveryKind) {
    // The rows cover both ends of the integer ranges, negative numbers in hex and precisions of 0
    // and below, where a hand-written digit loop could differ from printf. A plus sign, a width or
    // a precision of 4 asks for more than bare digits.
    const std::vector<FmtNumberBasic> cases = {
        FmtNumberBasic(0),
        FmtNumberBasic(-1),
        FmtNumberBasic(INT32_MIN),
        FmtNumberBasic(INT32_MAX),
        FmtNumberBasic(-1, true),
        FmtNumberBasic(255, true),
        FmtNumberBasic(4294967295u),
        FmtNumberBasic(0xABCDEFu, true),
        FmtNumberBasic(-5L),
        FmtNumberBasic(-5L, true),
        FmtNumberBasic(18446744073709551615UL),
        FmtNumberBasic(INT64_MIN),
        FmtNumberBasic(static_cast<long long>(INT64_MIN), true),
        FmtNumberBasic(12345ULL, true),
        FmtNumberBasic(7, false, false, false, 0, 0),
        FmtNumberBasic(7, false, false, false, 0, -3),
        FmtNumberBasic(7, false, true),            // plus sign: printf
        FmtNumberBasic(7, false, false, true, 5),  // width: printf
        FmtNumberBasic(7, false, false, false, 0, 4),
        FmtNumberBasic(uint64_t{5}, 9, false, false, false, 0, 1),  // no kind: empty
        FmtNumberBasic(2.5),
    };
    for (const FmtNumberBasic& n : cases) {
        // The text already present shows that appendTo adds and doesn't replace. The row without a
        // valid kind must leave just this "x".
        VKString appended(u"x");
        n.appendTo(appended);
        EXPECT_EQ(vks::toUtf8(appended), "x" + vks::toUtf8(n.toString())) << n.conversion();
    }
    EXPECT_EQ(vks::toUtf8(vks::format(u"%1 %2 %3", -42, FmtNumberBasic(255, true), INT64_MIN)),
              "-42 FF -9223372036854775808");
}
