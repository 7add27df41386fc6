// List lines of the update protocol, the names the server sends, and the CRC-32 variants.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "pel/internal/update.h"
#include "pel/pel.h"

namespace {

using pel::ListLine;
using pel::ListParse;

// Runs each table row through parseListLine and compares the parsed fields just for rows expected
// to be Ok, because a refused line promises nothing about them.
TEST(PelListLines, FieldsFlagsAndLineEnds) {
    struct Case {
        const char* line;
        ListParse result;
        // Name and numbers have defaults so that the Invalid rows can end after their result.
        const char* name = "";
        uint32_t size = 0, number = 0, flags = 0, crc = 0, packed = 0;
    };
    // The commas split a line into name, an unchecked second field, size, number, flags, two
    // unchecked fields, CRC and packed size. The CRC may start with C, c or neither. Blanks around
    // a number are accepted, and a number field of "junk" counts as 0, while a bad size or CRC
    // refuses the line.
    const Case cases[] = {
        {"A.TXT,20240101,123,7,,,,C456,0\r\n", ListParse::Ok, "A.TXT", 123, 7, 0, 456, 0},
        {"A.TXT,x,123,7,,,,c456", ListParse::Ok, "A.TXT", 123, 7, 0, 456, 0},
        {"A.TXT,x,123,7,,,,456\n", ListParse::Ok, "A.TXT", 123, 7, 0, 456, 0},
        {"SUB\\\\B.DLL,x,10,0,ZSBO,,,C4294967295,4", ListParse::Ok, "SUB\\B.DLL", 10, 0,
         PELUPDATE_FLAG_COMPRESSED | PELUPDATE_FLAG_LANGUAGE | PELUPDATE_FLAG_MINIMAL |
             PELUPDATE_FLAG_OPTION,
         0xFFFFFFFFu, 4},
        {"N,x, 5 ,junk,,,,C 9 ,", ListParse::Ok, "N", 5, 0, 0, 9, 0},
        {"", ListParse::Empty, "", 0, 0, 0, 0, 0},
        {"\r\n", ListParse::Empty, "", 0, 0, 0, 0, 0},
        {"A.TXT,x,123,7,,,", ListParse::Invalid},            // no CRC field
        {"A.TXT,x,12a,7,,,,C1", ListParse::Invalid},         // size not a number
        {"A.TXT,x,4294967296,7,,,,C1", ListParse::Invalid},  // size beyond 32 bits
        {"A.TXT,x,1,7,,,,Cx", ListParse::Invalid},           // CRC not a number
        {",x,1,7,,,,C1", ListParse::Invalid},                // no name
        {"A.TXT,x,1,7,Z,,,C1", ListParse::Invalid},          // Z without its packed size
        {"A\rB,x,1,7,,,,C1", ListParse::Invalid},            // a CR inside
    };
    for (const Case& c : cases) {
        ListLine l;
        // ASSERT leaves the test at a wrong result, since the field checks below would then
        // compare meaningless values.
        ASSERT_EQ(pel::parseListLine(c.line, l), c.result) << c.line;
        if (c.result != ListParse::Ok) continue;
        EXPECT_EQ(l.name, c.name) << c.line;
        EXPECT_EQ(l.size, c.size) << c.line;
        EXPECT_EQ(l.number, c.number) << c.line;
        EXPECT_EQ(l.flags, c.flags) << c.line;
        EXPECT_EQ(l.crc, c.crc) << c.line;
        EXPECT_EQ(l.compressedSize, c.packed) << c.line;
        EXPECT_EQ(l.name.find('\r'), std::string::npos);
    }
}

TEST(PelListLines, LengthLimits) {
    ListLine l;
    // 127 characters is the longest name accepted; 128 is the first one refused.
    const std::string name127(127, 'N'), name128(128, 'N');
    EXPECT_EQ(pel::parseListLine(name127 + ",x,1,0,,,,C1", l), ListParse::Ok);
    EXPECT_EQ(pel::parseListLine(name128 + ",x,1,0,,,,C1", l), ListParse::Invalid);
    // Doubled backslashes count once.
    std::string doubled;
    for (int i = 0; i < 63; ++i) doubled += "\\\\";
    EXPECT_EQ(pel::parseListLine(doubled + "A,x,1,0,,,,C1", l), ListParse::Ok);
    // 1024 characters without the line end are allowed, one more is not.
    const std::string head = "A,x,1,0,,", tail = ",,C1";
    // The head has 9 characters and the tail 4, so 1011 blanks bring the line to exactly 1024.
    // They land in the sixth field, whose content does not affect the result.
    const std::string fill(1024 - head.size() - tail.size(), ' ');
    EXPECT_EQ(pel::parseListLine(head + fill + tail + "\r\n", l), ListParse::Ok);
    EXPECT_EQ(pel::parseListLine(head + fill + " " + tail + "\r\n", l), ListParse::Invalid);
}

// matchKey makes different spellings of one name equal, relativeParts cuts a name into local path
// parts or refuses it, and joinLocal puts parts below a folder.
TEST(PelServerNames, MatchingKeysAndLocalParts) {
    EXPECT_EQ(pel::matchKey("sub\\\\file.txt"), pel::matchKey("SUB\\FILE.TXT"));
    // FC and DC are the lower and upper case of one letter. The literal is split before the "e",
    // which would otherwise be read as a further hex digit of the escape.
    EXPECT_EQ(pel::matchKey("gr\xFC\xDF"
                            "e"),
              pel::matchKey("GR\xDC\xDF"
                            "E"));  // Windows-1252
    // The same letter pair as two-byte sequences, so case folding has to work for both encodings.
    EXPECT_EQ(pel::matchKey("gr\xC3\xBC"
                            "e"),
              pel::matchKey("GR\xC3\x9C"
                            "E"));  // UTF-8
    EXPECT_NE(pel::matchKey("A.TXT"), pel::matchKey("B.TXT"));

    struct Case {
        const char* name;
        std::vector<std::string> parts;  // empty: refused
    };
    // Both slashes separate, doubled ones collapse and "." parts vanish. A "..", a leading
    // separator, a drive prefix or a name with no part left refuses the whole name. The single
    // byte E9 comes out as UTF-8 C3 A9.
    const Case cases[] = {
        {"a\\b\\c.txt", {"a", "b", "c.txt"}},
        {".\\a.txt", {"a.txt"}},
        {"a\\\\b", {"a", "b"}},
        {"de/EULA.txt", {"de", "EULA.txt"}},
        {"caf\xE9.txt", {"caf\xC3\xA9.txt"}},
        {"..\\x", {}},
        {"a\\..\\x", {}},
        {"\\x", {}},
        {"/x", {}},
        {"C:\\x", {}},
        {"c:x", {}},
        {"", {}},
        {".", {}},
    };
    for (const Case& c : cases) {
        const auto parts = pel::relativeParts(c.name);
        if (c.parts.empty()) {
            EXPECT_FALSE(parts.has_value()) << c.name;
        } else {
            // Stops here when there is no value, because the next line dereferences the optional.
            ASSERT_TRUE(parts.has_value()) << c.name;
            EXPECT_EQ(*parts, c.parts) << c.name;
        }
    }
    // The explicit length 3 keeps the zero byte inside the string; without it the name would end
    // after "a" and be valid.
    EXPECT_FALSE(pel::relativeParts(std::string("a\0b", 3)).has_value());
    EXPECT_EQ(pel::joinLocal("/w\\d", {"a", "b"}), "/w/d/a/b");

    for (const char* ok : {".", "DE", "en", "A1", "x_y"})
        EXPECT_TRUE(pel::validLanguageDir(ok)) << ok;
    // Refused are the empty name, "..", anything with a separator, and four letters.
    for (const char* bad : {"", "..", "a/b", "a\\", "ABCD", "/"})
        EXPECT_FALSE(pel::validLanguageDir(bad)) << bad;
}

TEST(PelCrc, FoldingAndTablesAgreeWithZlib) {
    std::vector<uint8_t> data(1 << 16);
    // A fixed seed gives the same bytes and start values on each run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Offsets 0 to 16 cover every position relative to a 16-byte boundary. The largest read ends
    // at 16 + 50000 = 50016, inside the 65536 bytes.
    for (size_t offset = 0; offset < 17; ++offset) {
        // Most lengths sit on or next to multiples of 16, 64 and 256, where block loops hand over
        // to their remainder code.
        for (size_t length : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 127u, 128u, 200u, 255u, 256u, 257u,
                              319u, 320u, 511u, 512u, 4095u, 50000u}) {
            // A random start value also checks that an earlier CRC is carried on correctly, which
            // a start of 0 would not show.
            const uint32_t seed = static_cast<uint32_t>(rng());
            const uint32_t expect =
                static_cast<uint32_t>(crc32(seed, data.data() + offset, static_cast<uInt>(length)));
            EXPECT_EQ(pel::crc32Table(seed, data.data() + offset, length), expect);
            EXPECT_EQ(PelCrc32(seed, data.data() + offset, length), expect);
            // Both folding routines where the processor has them (the 512-bit one serves
            // crc32Folding from 256 bytes on).
            if (pel::crc32FoldingAvailable()) {
                EXPECT_EQ(pel::crc32Folding(seed, data.data() + offset, length), expect)
                    << offset << " " << length;
                EXPECT_EQ(pel::crc32Folding128(seed, data.data() + offset, length), expect)
                    << offset << " " << length;
            }
        }
    }
    // Feeding pieces gives the one-call result.
    uint32_t pieces = 0;
    // 65536 bytes make 65 pieces of 1000 and a last one of 536, which std::min cuts to size.
    for (size_t at = 0; at < data.size(); at += 1000)
        pieces = PelCrc32(pieces, data.data() + at, std::min<size_t>(1000, data.size() - at));
    EXPECT_EQ(pieces, PelCrc32(0, data.data(), data.size()));
    EXPECT_EQ(PelCrc32(0, "abc", 3), 0x352441C2u);
}

}  // namespace
