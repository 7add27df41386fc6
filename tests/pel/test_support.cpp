// Start-up, settings, files, text helpers, CRC-32, INI text engine and XML text reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pel/internal/update.h"
#include "pel/pel.h"
#include "tests/pel/fixture.h"

namespace {

using peltest::PelTest;

// Checks the library's support functions against fixed expectations: checksums, start-up and its
// undoing, zlib binding, named settings, files, path building, and the INI and XML text engines.
// Most tests feed literal text through a create or parse call, compare what the read calls return,
// and release the handle by hand. Tests that touch the disk work below a new directory from
// mkdtemp, whose path comes back empty on failure, and remove the tree at their end. The start-up
// test uses no fixture because it calls PelInit and PelExit itself and changes process-wide
// settings, which it puts back.
std::string tempDir() {
    char tmpl[] = "/tmp/pel-test-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

TEST(PelCrc, KnownValuesAndPiecewise) {
    EXPECT_EQ(PelCrc32(0, "abc", 3), 0x352441C2u);
    EXPECT_EQ(PelCrc32(0, "", 0), 0u);
    EXPECT_EQ(PelCrc32(0, "123456789", 9), 0xCBF43926u);
    std::vector<uint8_t> data(100003);
    std::mt19937 rng(7);
    // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint32_t whole = PelCrc32(0, data.data(), data.size());
    // zlib's own crc32, linked directly, serves as an independent reference for the whole buffer.
    EXPECT_EQ(whole, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
    uint32_t pieces = 0;
    // Pieces grow as 1, 4, 13, 40 and so on, starting at offsets 0, 1, 5, 18, 58, so many starts
    // are unaligned. The offset advances before the step changes, and min trims the last piece to
    // the data that is left. Each result is the seed of the next call.
    for (size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 + 1)
        pieces = PelCrc32(pieces, data.data() + off, std::min(step, data.size() - off));
    EXPECT_EQ(pieces, whole);
}

struct LogCapture {
    std::vector<std::string> lines;
    static void cb(void* user, int level, const char* text) {
        if (level == PEL_LOG_ERROR) static_cast<LogCapture*>(user)->lines.push_back(text);
    }
};

TEST(PelInitTest, MissingZlibFailsStartAndUndoesEarlierSteps) {
    LogCapture log;
    PelSetLogCallback(LogCapture::cb, &log);
    // The name has to be replaced before PelInit, which is where the library is looked up.
    PelZlibSetLibraryName("libz-missing-for-test.so.9");
    EXPECT_EQ(PelInit(), PEL_ERR_INIT_ZLIB);
    // Exactly one error line is allowed, so undoing the earlier steps must not log errors of its
    // own.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "PelInit failed on PelZlibSystemInit");
    // The steps before zlib were undone: no object can be created.
    PelCommDescriptor d;
    PelCommDescriptorInit(&d);
    std::snprintf(d.address, sizeof(d.address), "127.0.0.1,1");
    EXPECT_EQ(PelCommCreate(nullptr, &d), nullptr);
    // Null brings back the default library name. The PelInit that follows shows that a failed
    // start leaves nothing that blocks a second attempt.
    PelZlibSetLibraryName(nullptr);
    EXPECT_EQ(PelInit(), PEL_OK);
    EXPECT_EQ(PelZlibIsLoaded(), 1);
    PelExit();
    // The callback holds a pointer to the local log, so it is removed before the test returns.
    PelSetLogCallback(nullptr, nullptr);
}

TEST_F(PelTest, ZlibBindingCompressesAndNamedSettingsWork) {
    std::string text(5000, 'x');
    std::vector<uint8_t> packed(6000), back(6000);
    // Both lengths work in two directions: they go in as the buffer's capacity and come back as
    // the bytes used. That is why the comparison below takes only the first backLen bytes of the
    // 6000.
    unsigned long packedLen = packed.size(), backLen = back.size();
    ASSERT_EQ(PelZlibCompress2(packed.data(), &packedLen,
                               reinterpret_cast<const uint8_t*>(text.data()), text.size(), 9),
              Z_OK);
    EXPECT_LT(packedLen, text.size());
    ASSERT_EQ(PelZlibUncompress(back.data(), &backLen, packed.data(), packedLen), Z_OK);
    EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<long>(backLen)), text);
    EXPECT_EQ(PelZlibCrc32(0, reinterpret_cast<const uint8_t*>("abc"), 3), 0x352441C2u);

    char buf[16];
    EXPECT_EQ(PelEnvironmentGet("Nothing", buf, sizeof(buf)), 0);
    EXPECT_EQ(PelEnvironmentSet("Name", "a-long-value-here"), PEL_OK);
    // With room for 5 the value is cut to four characters and a terminator, and the call still
    // returns 1, so the return value does not reveal the cut.
    EXPECT_EQ(PelEnvironmentGet("Name", buf, 5), 1);
    EXPECT_STREQ(buf, "a-lo");
    // A null value removes the setting; the lookup after it returns 0 as for a name that was never
    // set.
    EXPECT_EQ(PelEnvironmentSet("Name", nullptr), PEL_OK);
    EXPECT_EQ(PelEnvironmentGet("Name", buf, sizeof(buf)), 0);
}

TEST_F(PelTest, FileLayer) {
    const std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    // Backslashes are separators too.
    const std::string file = dir + "\\sub\\deeper\\a.bin";
    // Only the parts before the last separator become directories, since a.bin is opened as a file
    // right after.
    ASSERT_EQ(PelFileCreateDirs(file.c_str()), 1);
    int h = PelFileOpen(file.c_str(), PEL_FILE_WRITE | PEL_FILE_READ | PEL_FILE_CREATE, 0, 0);
    // Numbers 0 to 2 belong to the standard streams, so a valid handle is expected to start at 3.
    ASSERT_GE(h, 3);
    EXPECT_EQ(PelFileWrite(h, "hello world", 11), 11);
    EXPECT_EQ(PelFileGetSize(h), 11);
    EXPECT_EQ(PelFileSeek(h, 6, PEL_SEEK_SET), 6);
    // Five bytes go into a zeroed buffer of eight, so the text is terminated although the read
    // adds no terminator.
    char buf[8] = {0};
    EXPECT_EQ(PelFileRead(h, buf, 5), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_GT(PelFileGetTime(h), 0);
    EXPECT_EQ(PelFileClose(h), 1);
    // Closing a handle a second time must report 0 instead of success.
    EXPECT_EQ(PelFileClose(h), 0);
    EXPECT_EQ(PelFileSizeByPath(file.c_str()), 11);
    EXPECT_EQ(PelFileExists(file.c_str()), 1);
    // The target lies one level higher, so the directory deeper stays behind empty and is counted
    // in the listing below.
    const std::string moved = dir + "/sub/b.bin";
    EXPECT_EQ(PelFileRename(file.c_str(), moved.c_str()), 1);
    EXPECT_EQ(PelFileExists(file.c_str()), 0);
    EXPECT_EQ(PelFileSetTime(moved.c_str(), 1000000000), 1);
    // Without a callback the call only counts the entries; "." and ".." are not among them.
    int entries = PelDirList((dir + "/sub").c_str(), nullptr, nullptr);
    EXPECT_EQ(entries, 2);  // b.bin and deeper
    EXPECT_GT(PelDiskFreeSpace(dir.c_str()), 0);
    EXPECT_EQ(PelFileOpen((dir + "/missing").c_str(), PEL_FILE_READ, 0, 0), -1);

    // Removing a tree never follows a link out of it.
    const std::string outside = tempDir();
    const std::string keep = outside + "/keep.txt";
    h = PelFileOpen(keep.c_str(), PEL_FILE_WRITE | PEL_FILE_CREATE, 0, 0);
    PelFileClose(h);
    // The link leads from inside the tree to a directory outside it. Removal must delete the link
    // itself and leave keep.txt alone, which the last checks confirm.
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/sub/link").c_str()), 0);
    EXPECT_EQ(PelDirRemoveTree(dir.c_str()), 1);
    EXPECT_EQ(PelFileExists(dir.c_str()), 0);
    EXPECT_EQ(PelFileExists(keep.c_str()), 1);
    PelDirRemoveTree(outside.c_str());
}

TEST(PelText, FieldsAndReplace) {
    char out[8];
    EXPECT_EQ(PelGetField("a,bb,,dddd", out, sizeof(out), 1, ','), 1);
    EXPECT_STREQ(out, "bb");
    // Fields count from 0. Field 2 is empty but exists, so the call returns 1 with an empty text;
    // an index past the last field returns 0.
    EXPECT_EQ(PelGetField("a,bb,,dddd", out, sizeof(out), 2, ','), 1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(PelGetField("a,bb,,dddd", out, 3, 3, ','), 1);
    EXPECT_STREQ(out, "dd");
    EXPECT_EQ(PelGetField("a,bb", out, sizeof(out), 2, ','), 0);
    char big[32];
    // The result is the number of replacements. Inserted text is not searched again, otherwise
    // "--" would match "-" without end.
    EXPECT_EQ(PelReplaceText("a-b-c", "-", "--", big, sizeof(big)), 2);
    EXPECT_STREQ(big, "a--b--c");
    // The full result would need 12 characters; the buffer of 8 keeps 7 and the terminator, and
    // the error code tells of the cut.
    EXPECT_EQ(PelReplaceText("aaaa", "a", "bbb", out, sizeof(out)), PEL_ERR_TRUNCATED);
    EXPECT_EQ(std::strlen(out), 7u);
}

TEST(PelText, LocalPathsFromServerNames) {
    // A ".." part is refused wherever it stands, even in "a/../b", which would stay inside the
    // directory, while "a..b" is an ordinary name. Refusals must also leave the output empty.
    struct Case {
        const char* name;
        int result;
        const char* path;
    } cases[] = {
        {"file.txt", PEL_OK, "/work/d/file.txt"},
        {"sub\\file.txt", PEL_OK, "/work/d/sub/file.txt"},
        {"sub\\\\file.txt", PEL_OK, "/work/d/sub/file.txt"},
        {".\\a\\b", PEL_OK, "/work/d/a/b"},
        {"..\\evil", PEL_ERR_PATH, ""},
        {"a\\..\\..\\evil", PEL_ERR_PATH, ""},
        {"a/../b", PEL_ERR_PATH, ""},
        {"\\etc\\passwd", PEL_ERR_PATH, ""},
        {"/etc/passwd", PEL_ERR_PATH, ""},
        {"C:\\Windows\\x", PEL_ERR_PATH, ""},
        {"c:x", PEL_ERR_PATH, ""},
        {"", PEL_ERR_PATH, ""},
        {"..", PEL_ERR_PATH, ""},
        {"a..b\\c", PEL_OK, "/work/d/a..b/c"},
        // Server texts: UTF-8 when valid, else Windows-1252.
        {"caf\xE9.txt", PEL_OK, "/work/d/caf\xC3\xA9.txt"},
        {"caf\xC3\xA9.txt", PEL_OK, "/work/d/caf\xC3\xA9.txt"},
        {"sub\\", PEL_OK, "/work/d/sub/"},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(PelBuildLocalPath("/work/d/", c.name, out, sizeof(out)), c.result) << c.name;
        EXPECT_STREQ(out, c.path) << c.name;
    }
    char tiny[8];
    // The directory has no trailing slash here, so one is added: "/work/d/file.txt" takes 16
    // characters and cannot fit in 8.
    EXPECT_EQ(PelBuildLocalPath("/work/d", "file.txt", tiny, sizeof(tiny)), PEL_ERR_TRUNCATED);

    // The public path and the extraction's path agree for every name, safe or not.
    for (const std::string name :
         {"GR\xDC\xDF"
          "E.TXT",
          "\x80\x9F\xFF\\x",
          "gr\xC3\xBC\xC3\x9F"
          "e",
          "a\\.\\b", "..", "a\\..\\b", "\\x", "C:x", "x\\\\y", "\xE9\\..\\..\\z"}) {
        // 256 bytes hold every name in the list, so a refusal here can come only from the path
        // rules, not from a lack of space.
        char out[256];
        const int r = PelBuildLocalPath("/work/d", name.c_str(), out, sizeof(out));
        const auto parts = pel::relativeParts(name);
        ASSERT_EQ(r == PEL_OK, parts.has_value()) << name;
        if (parts) EXPECT_EQ(out, pel::joinLocal("/work/d", *parts)) << name;
    }
}

// ---- INI ------------------------------------------------------------------------------------

std::string iniText(PelIni* ini) { return PelIniText(ini, nullptr); }

TEST(PelIniTest, ReadsValuesOfEachKind) {
    const std::string text =
        "[CURRENT]\r\nSTEP=DOWNLOAD_PACKET   // resume here\r\nN1=0x1F\r\nN2=1Fh\r\nN3=-12\r\n"
        "B1=1\r\nB2=2\r\nB3=true\r\nD=2.5\r\nSPACED  = v\r\n[OTHER]\r\nSTEP=X\r\n";
    PelIni* ini = PelIniCreate(text.data(), text.size(), nullptr);
    char buf[64];
    ASSERT_EQ(PelIniRead(ini, "CURRENT", "STEP", buf, sizeof(buf), PEL_INI_TEXT), 1);
    // The "//" comment and the blanks before it are not part of the value.
    EXPECT_STREQ(buf, "DOWNLOAD_PACKET");
    ASSERT_EQ(PelIniRead(ini, "CURRENT", "STEP", buf, 5, PEL_INI_TEXT), 1);
    EXPECT_STREQ(buf, "DOWN");
    EXPECT_EQ(PelIniRead(ini, "OTHER", "STEP", buf, sizeof(buf), PEL_INI_TEXT), 1);
    EXPECT_STREQ(buf, "X");
    EXPECT_EQ(PelIniRead(ini, "CURRENT", "SPACED", buf, sizeof(buf), PEL_INI_TEXT), 1);
    // Blanks between key and "=" are ignored, but the blank after "=" belongs to the value.
    EXPECT_STREQ(buf, " v");
    struct IntCase {
        const char* key;
        int kind;
        int32_t value;
    } ints[] = {{"N1", PEL_INI_INT, 31}, {"N2", PEL_INI_INT, 31}, {"N3", PEL_INI_INT, -12},
                {"B1", PEL_INI_BOOL, 1}, {"B2", PEL_INI_BOOL, 0}, {"B3", PEL_INI_BOOL, 0}};
    // "0x1F" and "1Fh" are two spellings of 31. For the boolean kind only "1" reads as true in
    // these cases; "2" and even "true" give 0.
    for (const IntCase& c : ints) {
        // None of the cases expects 77, so a read that returns 1 without storing a value is
        // caught.
        int32_t v = 77;
        EXPECT_EQ(PelIniRead(ini, "CURRENT", c.key, &v, sizeof(v), c.kind), 1) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
    double d = 0;
    EXPECT_EQ(PelIniRead(ini, "CURRENT", "D", &d, sizeof(d), PEL_INI_DOUBLE), 1);
    EXPECT_DOUBLE_EQ(d, 2.5);
    // Keys match as a whole: "N" must not find N1, N2 or N3.
    EXPECT_EQ(PelIniRead(ini, "CURRENT", "N", buf, sizeof(buf), PEL_INI_TEXT), 0);
    EXPECT_EQ(PelIniRead(ini, "MISSING", "STEP", buf, sizeof(buf), PEL_INI_TEXT), 0);
    // N1 exists only in [CURRENT], so the search has to stop at the section's borders.
    EXPECT_EQ(PelIniRead(ini, "OTHER", "N1", buf, sizeof(buf), PEL_INI_TEXT), 0);
    PelIniRelease(ini);
}

TEST(PelIniTest, WritesReplaceInsertAndAppend) {
    struct Case {
        const char* before;
        const char* section;
        const char* key;
        const char* value;
        const char* after;
    } cases[] = {
        // A missing section is appended at the end.
        {"[A]\r\nX=1\r\n", "B", "Y", "2", "[A]\r\nX=1\r\n[B]\r\nY=2\r\n"},
        {"", "B", "Y", "2", "[B]\r\nY=2\r\n"},
        // An existing value is replaced in place, a comment stays.
        {"[A]\r\nX=1 // c\r\n", "A", "X", "abc", "[A]\r\nX=abc // c\r\n"},
        // A missing key goes after the last non-blank line of its section.
        {"[A]\r\nX=1\r\n\r\n[B]\r\nZ=3\r\n", "A", "Y", "2",
         "[A]\r\nX=1\r\nY=2\r\n\r\n[B]\r\nZ=3\r\n"},
        // A hand-edited text without a final line break keeps the insertion inside the text.
        {"[A]\r\nX=1", "A", "Y", "2", "[A]\r\nX=1\r\nY=2\r\n"},
        {"[A]\r\nX=1", "B", "Y", "2", "[A]\r\nX=1\r\n[B]\r\nY=2\r\n"},
        // A bracketed name inside a value is no section header.
        {"[A]\r\nX=[B]\r\n", "B", "Y", "2", "[A]\r\nX=[B]\r\n[B]\r\nY=2\r\n"},
    };
    for (const Case& c : cases) {
        PelIni* ini = PelIniCreate(c.before, std::strlen(c.before), nullptr);
        ASSERT_EQ(PelIniWrite(ini, c.section, c.key, c.value, PEL_INI_TEXT), 1) << c.before;
        // Comparing the whole text also shows that nothing outside the written entry has changed.
        EXPECT_EQ(iniText(ini), c.after) << c.before;
        char back[16];
        ASSERT_EQ(PelIniRead(ini, c.section, c.key, back, sizeof(back), PEL_INI_TEXT), 1);
        EXPECT_STREQ(back, c.value);
        PelIniRelease(ini);
    }
}

TEST_F(PelTest, IniWritesNumbersSavesAndLoads) {
    const std::string dir = tempDir();
    const std::string path = dir + "/UPDATE.INI";
    // The path given here is kept with the object; saving with a null path writes to it.
    PelIni* ini = PelIniCreate("", 0, path.c_str());
    const int32_t n = -5;
    // 200 does not fit a signed byte, so the saved text shows that the value is read as unsigned:
    // 200, not -56.
    const uint8_t b = 200;
    EXPECT_EQ(PelIniWrite(ini, "DOWNLOAD", "ADDRESS", &n, PEL_INI_INT), 1);
    EXPECT_EQ(PelIniWrite(ini, "INIT", "CONTINUE", &b, PEL_INI_BYTE), 1);
    // A line break would create a line of its own.
    EXPECT_EQ(PelIniWrite(ini, "INIT", "X", "a\r\n[EVIL]", PEL_INI_TEXT), 0);
    ASSERT_EQ(PelIniSave(ini, nullptr), 1);
    PelIniRelease(ini);
    ini = PelIniLoad(path.c_str());
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(iniText(ini), "[DOWNLOAD]\r\nADDRESS=-5\r\n[INIT]\r\nCONTINUE=200\r\n");
    // A shorter text rewrites the whole file.
    PelIniRelease(ini);
    // The text is 10 bytes long: 3 for "[S]", 3 for "K=1" and two line breaks of 2. The file held
    // 46 before, so a size of 10 proves that no old tail remains.
    ini = PelIniCreate("[S]\r\nK=1\r\n", 10, path.c_str());
    ASSERT_EQ(PelIniSave(ini, nullptr), 1);
    PelIniRelease(ini);
    EXPECT_EQ(PelFileSizeByPath(path.c_str()), 10);
    EXPECT_EQ(PelIniLoad((dir + "/none.ini").c_str()), nullptr);
    PelDirRemoveTree(dir.c_str());
}

// ---- XML ------------------------------------------------------------------------------------

std::string elementText(const PelXmlDoc* doc, const char* name) {
    const PelXmlElement* e = PelXmlFindElement(doc, name);
    if (!e) return "<missing>";
    // The first call has no buffer and returns only the length. One more character makes room for
    // the terminator, which pop_back then removes.
    std::string out(PelXmlElementText(e, nullptr, 0) + 1, '\0');
    PelXmlElementText(e, out.data(), out.size());
    out.pop_back();
    return out;
}

TEST(PelXmlTest, DecodesTextAndAttributes) {
    const std::string xml =
        "<?xml version=\"1.0\"?><!-- c --><root a=\"x &amp; y\" b='2'>"
        "<errorInfo>A &lt;b&gt; &quot;c&quot; &apos;d&apos; &amp; &#65;&#x42;&#xe9; &nope; "
        "&#0; tail</errorInfo><lines>one\r\ntwo\nthree\rfour</lines>"
        "<cdata><![CDATA[<raw>&amp;]]></cdata><empty/><errorInfo>second</errorInfo></root>"
        "trailing garbage <x";
    PelXmlDoc* doc = PelXmlParse(xml.data(), xml.size());
    ASSERT_NE(doc, nullptr);
    // The search returns the first errorInfo, not the later "second". &#xe9; becomes two UTF-8
    // bytes, while the unknown &nope; and the zero character &#0; stay as written.
    EXPECT_EQ(elementText(doc, "errorInfo"), "A <b> \"c\" 'd' & AB\xC3\xA9 &nope; &#0; tail");
    // A carriage return followed by a line feed is kept as a pair; either one alone is dropped.
    EXPECT_EQ(elementText(doc, "lines"), "one\r\ntwothreefour");
    EXPECT_EQ(elementText(doc, "cdata"), "<raw>&amp;");
    EXPECT_EQ(elementText(doc, "empty"), "");
    EXPECT_EQ(elementText(doc, "nothing"), "<missing>");
    char v[16];
    const PelXmlElement* root = PelXmlRoot(doc);
    ASSERT_EQ(PelXmlElementAttribute(root, "a", v, sizeof(v)), 1);
    EXPECT_STREQ(v, "x & y");
    ASSERT_EQ(PelXmlElementAttribute(root, "b", v, sizeof(v)), 1);
    EXPECT_STREQ(v, "2");
    EXPECT_EQ(PelXmlElementAttribute(root, "c", v, sizeof(v)), 0);
    PelXmlRelease(doc);
}

TEST(PelXmlTest, EntitiesAreShortAndAmpersandRunsStayLiteral) {
    struct Case {
        std::string text;
        std::string want;
    };
    // Hardly any of these ampersands begins a reference. If each one searched on to the next ";",
    // the first run alone would take about five billion steps, so the search has to be bounded.
    const std::string run(100000, '&');
    const Case cases[] = {
        // A reference of 12 characters between "&" and ";" is read; one of 13 is kept as text.
        {"&#0000000065;", "A"}, {"&#00000000065;", "&#00000000065;"},  {"&&amp;&", "&&&"},
        {"&amp", "&amp"},       {run + "&lt;" + run, run + "<" + run},
    };
    for (const Case& c : cases) {
        const std::string xml = "<errorInfo>" + c.text + "</errorInfo>";
        PelXmlDoc* doc = PelXmlParse(xml.data(), xml.size());
        ASSERT_NE(doc, nullptr) << c.text.substr(0, 40);
        EXPECT_EQ(elementText(doc, "errorInfo"), c.want) << c.text.substr(0, 40);
        PelXmlRelease(doc);
    }
}

TEST(PelXmlTest, EndTagsCloseTheInnermostOpenElementOfTheirName) {
    struct Case {
        std::string xml;
        std::vector<std::pair<const char*, std::string>> texts;
    };
    // 20000 stray end tags meet 20000 open elements. Walking through all open elements for each
    // stray tag would take 400 million steps, and the nesting itself would strain a recursive
    // parser.
    const size_t depth = 20000;
    std::string deep = "<r>";
    for (size_t i = 0; i < depth; ++i) deep += "<a>";
    for (size_t i = 0; i < depth; ++i) deep += "</c>";
    for (size_t i = 0; i < depth; ++i) deep += "</a>";
    deep += "tail</r><late>not read</late>";
    // An element's text is its own, without that of its children: in the first case the outer a
    // has "1" and "4", the inner one "23". The search finds the outer one first, hence "14".
    const Case cases[] = {
        // A stray end tag is passed over; the element closes at its own end tag.
        {"<r><a>1<a>2</c>3</a>4</a>5</r>", {{"r", "5"}, {"a", "14"}}},
        // An end tag for an element open further out closes everything inside it.
        {"<r><x><y>text</x>tail</r>", {{"r", "tail"}, {"x", ""}, {"y", "text"}}},
        {deep, {{"r", "tail"}, {"late", "<missing>"}}},
    };
    for (const Case& c : cases) {
        PelXmlDoc* doc = PelXmlParse(c.xml.data(), c.xml.size());
        ASSERT_NE(doc, nullptr) << c.xml.substr(0, 40);
        for (const auto& [name, text] : c.texts)
            EXPECT_EQ(elementText(doc, name), text) << c.xml.substr(0, 40) << " " << name;
        PelXmlRelease(doc);
    }
}

TEST(PelXmlTest, IncompleteOrMalformedTextGivesNoDocument) {
    // The root must be closed by its own end tag; in "<a><b></b>" it never is. Attribute values
    // need quotes on both sides, and an open comment or an empty tag name also yields null, so
    // there is nothing to release.
    for (const char* bad :
         {"", "no markup", "<a><b></b>", "<a x=1></a>", "<a x=\"1></a>", "<!-- open", "<>"}) {
        EXPECT_EQ(PelXmlParse(bad, std::strlen(bad)), nullptr) << bad;
    }
    // A stray end tag is ignored; the element closes at its own end tag.
    const char* ok = "<a>x</b>y</a>";
    PelXmlDoc* doc = PelXmlParse(ok, std::strlen(ok));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(elementText(doc, "a"), "xy");
    PelXmlRelease(doc);
}

}  // namespace
