/*
 * Checks the path helpers, VKDir, VKFileStream and the whole-file functions against a real file
 * system. Tests that need files build a small tree in their own TempDir, run one operation and
 * then look at the disk through std::filesystem and plain streams, so that the code under test
 * does not confirm itself. Many are tables of cases whose failure message names the case. Failures
 * are provoked with files in the way, with /dev/full and with a folder the remover may not change,
 * which ties the tests to Linux.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/vkfile.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// V and S convert between UTF-8 std::string and VKString, so expectations can be written, compared
// and printed as ordinary strings.
VKString V(const std::string& s) { return vks::fromUtf8(s); }
std::string S(const VKString& s) { return vks::toUtf8(s); }

using vks::testing_support::TempDir;

// Creates missing parent folders first, so a test can lay out a deep tree with one call per file.
// Existing content is replaced, and binary mode keeps the bytes as given.
void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string. The comparisons in these tests expect non-empty text,
// so a deleted file shows up as a mismatch.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps the order, so comparing the result with a vector checks the order of names as well as the
// names.
std::vector<std::string> toStd(const std::vector<VKString>& list) {
    std::vector<std::string> out;
    for (const VKString& s : list) out.push_back(S(s));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Path values and path text
// ---------------------------------------------------------------------------------------------

TEST(VKAbstractFile, ValidityIsNonEmptyWithoutNul) {
    // The path is a u16string because a literal pointer would end at the NUL; with an explicit
    // length of 3, the last case keeps all of a, NUL and b.
    struct Case {
        std::u16string path;
        bool valid;
    };
    const Case cases[] = {
        {u"", false},
        {u"/tmp/a", true},
        {u"relative/x?y*z", true},  // wildcards and colons are ordinary name characters here
        {u"C:\\dir", true},
        {std::u16string(u"a\0b", 3), false},
    };
    for (const Case& c : cases) {
        VKDir dir(VKString(std::u16string_view(c.path)));
        EXPECT_EQ(dir.isValid(), c.valid) << S(VKString(std::u16string_view(c.path)));
        // Validity belongs to the current path, not to the object: after assign even a VKDir built
        // from an empty path is valid.
        dir.assign(VKString(u"/other"));
        EXPECT_TRUE(dir.isValid());
        EXPECT_EQ(S(dir.path()), "/other");
    }
    EXPECT_EQ(S(VKAbstractFile::separator()), "/");
    EXPECT_TRUE(VKAbstractFile::driveSeparator().isEmpty());
}

TEST(VKAbstractFile, ExistsAndIsDirectory) {
    TempDir tmp;
    writeText(tmp / "f.txt", "x");
    fs::create_directory(tmp / "d");
    fs::create_directory_symlink(tmp / "d", tmp / "link");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    struct Case {
        std::string rel;
        bool exists;
        bool isDir;
    };
    // For dangling, exists is true although the target is missing, so it looks at the link itself.
    // isDirectory follows the link: the one to d counts as a folder, the dangling one does not.
    const Case cases[] = {{"f.txt", true, false},
                          {"d", true, true},
                          {"link", true, true},
                          {"dangling", true, false},
                          {"missing", false, false}};
    for (const Case& c : cases) {
        VKDir d(V(tmp / c.rel));
        EXPECT_EQ(d.exists(), c.exists) << c.rel;
        EXPECT_EQ(d.isDirectory(), c.isDir) << c.rel;
    }
}

TEST(PathText, SplitAndJoin) {
    EXPECT_EQ(S(vks::fileNameOf(V("/x/y.txt"))), "y.txt");
    // With false the extension is dropped. In the next case the dot belongs to the folder x.d, so
    // the name y has nothing to lose.
    EXPECT_EQ(S(vks::fileNameOf(V("/x/y.txt"), false)), "y");
    EXPECT_EQ(S(vks::fileNameOf(V("/x.d/y"), false)), "y");
    EXPECT_EQ(S(vks::fileNameOf(V("bare"))), "bare");
    // The folder keeps its separator, so folder plus file name gives the path again: "/x/" and
    // "y.txt", or "" and "bare.txt". That is why "/top" yields "/" and not an empty text.
    EXPECT_EQ(S(vks::folderOf(V("/x/y.txt"))), "/x/");
    EXPECT_EQ(S(vks::folderOf(V("bare.txt"))), "");
    EXPECT_EQ(S(vks::folderOf(V("/top"))), "/");

    EXPECT_EQ(S(vks::withTrailingSeparator(V("/a"))), "/a/");
    EXPECT_EQ(S(vks::withTrailingSeparator(V("/a/"))), "/a/");
    // An empty folder must not become the root.
    EXPECT_EQ(S(vks::withTrailingSeparator(V(""))), "");

    EXPECT_EQ(S(vks::replaceExtension(V("VKSUpdateService"), V(".VKLog"))),
              "VKSUpdateService.VKLog");
    // The new extension brings its own dot, and just the last extension is replaced: a.b.c becomes
    // a.b.x, not a.x.
    EXPECT_EQ(S(vks::replaceExtension(V("prog.exe"), V(".VKLog"))), "prog.VKLog");
    EXPECT_EQ(S(vks::replaceExtension(V("a.b.c"), V(".x"))), "a.b.x");
    // A dot in a folder name is not an extension.
    EXPECT_EQ(S(vks::replaceExtension(V("/opt/v1.2/prog"), V(".VKLog"))), "/opt/v1.2/prog.VKLog");

    // Exactly one separator ends up between the parts, however many they bring: "/a//" and "/b"
    // give "/a/b". An empty folder adds none, so the result stays relative.
    EXPECT_EQ(S(vks::joinPath(V("/a"), V("b"))), "/a/b");
    EXPECT_EQ(S(vks::joinPath(V("/a/"), V("b"))), "/a/b");
    EXPECT_EQ(S(vks::joinPath(V("/a//"), V("/b"))), "/a/b");
    EXPECT_EQ(S(vks::joinPath(V("/"), V("b"))), "/b");
    EXPECT_EQ(S(vks::joinPath(V(""), V("b"))), "b");
}

TEST(PathText, WireNamesBecomeRelativeLocalPaths) {
    struct Case {
        const char* wire;
        bool accepted;
        const char* local;
    };
    // Both slashes separate, and empty or "." parts inside a name vanish, so .\a\\b\.\c becomes
    // a/b/c. Refused are names with no part left, with a leading separator or with a drive letter.
    // A ".." part is refused wherever it stands, even in a/../b, which would not leave the folder.
    const Case cases[] = {
        {"file.txt", true, "file.txt"},
        {"sub\\dir\\FILE.TXT", true, "sub/dir/FILE.TXT"},
        {"sub/dir\\f", true, "sub/dir/f"},
        {".\\a\\\\b\\.\\c", true, "a/b/c"},
        {"a..b\\c..", true, "a..b/c.."},  // dots inside names are fine
        {"", false, ""},
        {"\\", false, ""},
        {".", false, ""},
        {"\\abs\\file", false, ""},
        {"/abs/file", false, ""},
        {"\\\\server\\share\\f", false, ""},
        {"C:\\Windows\\x", false, ""},
        {"c:relative", false, ""},
        {"..", false, ""},
        {"..\\up", false, ""},
        {"a\\..\\..\\up", false, ""},
        {"a/../b", false, ""},
        {"a\\..", false, ""},
    };
    for (const Case& c : cases) {
        // The preset text shows that a refused name leaves the output argument alone.
        VKString local = V("untouched");
        EXPECT_EQ(vks::localPathFromWireName(V(c.wire), local), c.accepted) << c.wire;
        EXPECT_EQ(S(local), c.accepted ? c.local : "untouched") << c.wire;
    }
    VKString local;
    EXPECT_FALSE(vks::localPathFromWireName(VKString(std::u16string_view(u"a\0b", 3)), local));
}

TEST(PathText, WildcardsIgnoreCase) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // The pattern has to cover the whole name, so *.msi does not match x.msi.bak. A star may stand
    // for nothing, a question mark for exactly one character. In aXXbYYc the stars take XX and YY;
    // aXXbYY fails because no c is left for the end. Case is ignored beyond ASCII too.
    const Case cases[] = {
        {"*", "anything", true},
        {"*", "", true},
        {"*_INIT.cmd", "pkg_init.CMD", true},
        {"*_INIT.cmd", "pkg_run.cmd", false},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*.msi", "x.msi.bak", false},
        {"DE", "de", true},
        {"\xC3\x84*", "\xC3\xA4rger", true},  // Ä* matches ärger
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vks::wildcardMatch(V(c.pattern), V(c.name)), c.match)
            << c.pattern << " vs " << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// VKDir
// ---------------------------------------------------------------------------------------------

TEST(VKDir, CreateMakesMissingParents) {
    TempDir tmp;
    // Just the first level exists beforehand, so create has to make both b and c.
    fs::create_directory(tmp / "a");
    VKDir dir(V(tmp / "a/b/c"));
    EXPECT_TRUE(dir.create());
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));

    // Existing folder: success without change.
    writeText(tmp / "a/b/c/keep", "1");
    EXPECT_TRUE(dir.create());
    EXPECT_EQ(readText(tmp / "a/b/c/keep"), "1");

    EXPECT_TRUE(VKDir(V(tmp / "x/y/")).create());  // trailing separator
    EXPECT_TRUE(fs::is_directory(tmp / "x/y"));
    // The root exists already and has no parent to create, yet it counts as success.
    EXPECT_TRUE(VKDir(V("/")).create());

    // A file in the way is not a folder.
    writeText(tmp / "file", "f");
    // Three refusals: the path is a file, a parent of the path is a file, and the path is empty.
    EXPECT_FALSE(VKDir(V(tmp / "file")).create());
    EXPECT_FALSE(VKDir(V(tmp / "file/below")).create());
    EXPECT_FALSE(VKDir(VKString()).create());
}

TEST(VKDir, RemoveDeletesTreeAndTreatsMissingOrInvalidAsDone) {
    TempDir tmp;
    writeText(tmp / "t/a.txt", "a");
    writeText(tmp / "t/s1/s2/b.txt", "b");
    fs::create_directories(tmp / "t/empty");
    std::vector<VKString> failed;
    EXPECT_TRUE(VKDir(V(tmp / "t")).remove(&failed));
    EXPECT_TRUE(failed.empty());
    EXPECT_FALSE(fs::exists(tmp / "t"));

    // Remove asks for an end state. A folder that is already gone meets it, so the answer is true
    // and nothing is added to the failed list.
    EXPECT_TRUE(VKDir(V(tmp / "t")).remove(&failed));  // missing
    EXPECT_TRUE(VKDir(VKString()).remove(&failed));    // invalid
    EXPECT_TRUE(VKDir(VKString()).removeContents(&failed));
    EXPECT_TRUE(failed.empty());

    // A plain file is not a folder: it stays.
    writeText(tmp / "plain", "p");
    EXPECT_FALSE(VKDir(V(tmp / "plain")).remove(&failed));
    EXPECT_TRUE(fs::exists(tmp / "plain"));
    // The failed list holds full paths, not names relative to the folder.
    EXPECT_EQ(toStd(failed), std::vector<std::string>{tmp / "plain"});
}

TEST(VKDir, RemoveNeverFollowsSymbolicLinks) {
    TempDir tmp;
    // Something outside the tree that links point to.
    writeText(tmp / "outside/precious.txt", "keep me");
    writeText(tmp / "outside/deeper/also.txt", "keep me too");
    writeText(tmp / "outside-file.txt", "keep");

    writeText(tmp / "tree/own.txt", "x");
    // Covers links to a folder at the top and one level down, a link to a file and a link to
    // nothing. Each has to be deleted as an entry of its own; descending into one would destroy
    // the files checked at the end.
    fs::create_directory_symlink(tmp / "outside", tmp / "tree/dirlink");
    fs::create_directories(tmp / "tree/sub");
    fs::create_directory_symlink(tmp / "outside/deeper", tmp / "tree/sub/deeplink");
    fs::create_symlink(tmp / "outside-file.txt", tmp / "tree/filelink");
    fs::create_symlink(tmp / "nowhere", tmp / "tree/dangling");

    std::vector<VKString> failed;
    EXPECT_TRUE(VKDir(V(tmp / "tree")).remove(&failed));
    EXPECT_TRUE(failed.empty());
    // symlink_status looks at the name itself, so an entry of any kind left there fails the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
    EXPECT_EQ(readText(tmp / "outside/precious.txt"), "keep me");
    EXPECT_EQ(readText(tmp / "outside/deeper/also.txt"), "keep me too");
    EXPECT_EQ(readText(tmp / "outside-file.txt"), "keep");
}

TEST(VKDir, LinkStandingForTheFolderIsRemovedAsLinkButNeverEmptied) {
    TempDir tmp;
    writeText(tmp / "target/data.txt", "data");
    fs::create_directory_symlink(tmp / "target", tmp / "link");

    std::vector<VKString> failed;
    // Emptying through the link would delete the target's data, so removeContents refuses and
    // reports the link. remove can succeed, because deleting the link leaves the target alone.
    EXPECT_FALSE(VKDir(V(tmp / "link")).removeContents(&failed));
    EXPECT_EQ(toStd(failed), std::vector<std::string>{tmp / "link"});
    EXPECT_EQ(readText(tmp / "target/data.txt"), "data");

    // The refused call left an entry in the list, which would spoil the check for emptiness below.
    failed.clear();
    EXPECT_TRUE(VKDir(V(tmp / "link")).remove(&failed));
    EXPECT_TRUE(failed.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
    EXPECT_EQ(readText(tmp / "target/data.txt"), "data");
}

TEST(VKDir, RemoveContentsKeepsTheFolder) {
    TempDir tmp;
    writeText(tmp / "f/a", "a");
    writeText(tmp / "f/d/b", "b");
    std::vector<VKString> failed;
    EXPECT_TRUE(VKDir(V(tmp / "f")).removeContents(&failed));
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(fs::is_directory(tmp / "f"));
    EXPECT_TRUE(fs::is_empty(tmp / "f"));
    // The folder is empty by now, and the failed list may be null.
    EXPECT_TRUE(VKDir(V(tmp / "f")).removeContents(nullptr));  // nothing to do
}

namespace {
// Runs remove or removeContents on `top` where `top/locked/keep.txt` cannot be deleted: the
// call runs without the right to change `locked` (as an unprivileged user in a child when the
// tests run as root, since root may delete anything).
struct RemoveOutcome {
    // Starts as true while the test expects false, so a run that did not store its result would be
    // noticed.
    bool result = true;
    std::vector<std::string> failed;
};
RemoveOutcome removeWithLockedFile(const std::string& top, bool contentsOnly) {
    // Shared by both ways of running, so the direct call and the child process do exactly the same
    // work.
    auto run = [&](RemoveOutcome& out) {
        std::vector<VKString> failed;
        VKDir dir(V(top));
        out.result = contentsOnly ? dir.removeContents(&failed) : dir.remove(&failed);
        out.failed = toStd(failed);
    };
    RemoveOutcome outcome;
    // Deleting a file needs write permission on its folder, not on the file. Mode 0555 takes that
    // right from locked, and it is given back afterwards so that the tree can be cleaned up.
    if (geteuid() != 0) {
        chmod((top + "/locked").c_str(), 0555);
        run(outcome);
        chmod((top + "/locked").c_str(), 0755);
        return outcome;
    }
    // The child has its own copy of the memory, so its outcome must come back through a pipe.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The group has to change first: once the user id is given up, the process has no right
        // left to change its group. _exit ends the child without returning into the test run or
        // its cleanup, which belong to the parent.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        RemoveOutcome child;
        run(child);
        // The outcome travels as lines: first 1 or 0 for the result, then one failed path per
        // line. One blocked file gives "0" followed by its path. This relies on paths without line
        // breaks.
        std::string text = child.result ? "1\n" : "0\n";
        for (const std::string& f : child.failed) text += f + "\n";
        const bool ok =
            write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(ok ? 0 : 4);
    }
    // The parent must close its copy of the write end, or read would go on waiting for data after
    // the child has ended.
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waits after the pipe has been drained; the other way round, a child blocked on a full pipe
    // would keep both processes waiting.
    waitpid(pid, &status, 0);
    // Checked before the text is parsed, so a child that could not give up its rights or send its
    // report is not taken for a failed removal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    outcome.result = line == "1";
    while (std::getline(lines, line)) outcome.failed.push_back(line);
    return outcome;
}

// top/ (writable by all) holds a.txt, sub/b.txt and locked/keep.txt (locked/ is read-only to
// the remover).
void buildLockedTree(const TempDir& tmp, const std::string& top) {
    // Lets the unprivileged child pass through the temporary folder to reach top.
    chmod(tmp.path().c_str(), 0755);
    writeText(top + "/a.txt", "a");
    writeText(top + "/sub/b.txt", "b");
    writeText(top + "/locked/keep.txt", "k");
    // Modes are set explicitly, since those of newly created folders depend on the umask. top and
    // sub are open to all so that their entries can be deleted by another user; locked can be
    // changed by its owner alone, which already stops the child. For a non-root run,
    // removeWithLockedFile tightens it further.
    chmod(top.c_str(), 0777);
    chmod((top + "/sub").c_str(), 0777);
    chmod((top + "/locked").c_str(), 0755);
}
}  // namespace

TEST(VKDir, RemoveGoesOnAfterFailureAndReportsWhatRemains) {
    for (const bool contentsOnly : {false, true}) {
        SCOPED_TRACE(contentsOnly ? "removeContents" : "remove");
        TempDir tmp;
        const std::string top = tmp / "top";
        buildLockedTree(tmp, top);
        const RemoveOutcome out = removeWithLockedFile(top, contentsOnly);
        EXPECT_FALSE(out.result);
        // The list names the file that could not be deleted, but not locked or top, which remain
        // merely because of it.
        EXPECT_EQ(out.failed, std::vector<std::string>{top + "/locked/keep.txt"});
        EXPECT_TRUE(fs::exists(top + "/locked/keep.txt"));
        EXPECT_FALSE(fs::exists(top + "/a.txt"));
        EXPECT_FALSE(fs::exists(top + "/sub"));
        // True for both calls, for different reasons: removeContents keeps the folder by design,
        // while remove cannot delete it with locked still inside.
        EXPECT_TRUE(fs::is_directory(top));
    }
}

TEST(VKDir, ListFiltersByPatternAndKindSorted) {
    TempDir tmp;
    writeText(tmp / "d/Pkg_RUN.cmd", "");
    writeText(tmp / "d/pkg_INIT.cmd", "");
    writeText(tmp / "d/readme.txt", "");
    fs::create_directories(tmp / "d/Sub");
    fs::create_directories(tmp / "d/another");
    fs::create_directory_symlink(tmp / "d/Sub", tmp / "d/sublink");

    struct Case {
        const char* pattern;
        uint32_t flags;
        std::vector<std::string> names;
    };
    // An empty pattern matches everything, and flags of 0 list both kinds. Sorting goes by
    // character code, so capitals come first: Pkg_RUN.cmd, Sub, another. A link to a folder is
    // listed as a file, which is why "s*" among folders finds Sub but not sublink.
    const Case cases[] = {
        {"", 0, {"Pkg_RUN.cmd", "Sub", "another", "pkg_INIT.cmd", "readme.txt", "sublink"}},
        {"*", VKDir::ListFolders, {"Sub", "another"}},
        {"*", VKDir::ListFiles, {"Pkg_RUN.cmd", "pkg_INIT.cmd", "readme.txt", "sublink"}},
        {"*_init.CMD", 0, {"pkg_INIT.cmd"}},
        {"*.cmd", VKDir::ListFiles, {"Pkg_RUN.cmd", "pkg_INIT.cmd"}},
        {"s*", VKDir::ListFolders, {"Sub"}},
        {"nothing*", 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<VKString> names;
        EXPECT_TRUE(VKDir(V(tmp / "d")).list(names, V(c.pattern), c.flags));
        EXPECT_EQ(toStd(names), c.names) << c.pattern << " flags " << c.flags;
    }
    std::vector<VKString> names;
    // A missing folder is an error, unlike a folder in which nothing matches.
    EXPECT_FALSE(VKDir(V(tmp / "missing")).list(names));

    std::vector<VKDir> folders;
    EXPECT_TRUE(VKDir(V(tmp / "d")).listSubFolders(folders));
    // ASSERT ends the test here on a wrong count, before the elements are accessed. The link
    // sublink is not among the sub-folders.
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(S(folders[0].path()), tmp / "d/Sub");
    EXPECT_EQ(S(folders[1].path()), tmp / "d/another");
}

TEST(VKDir, FindIgnoringCase) {
    TempDir tmp;
    writeText(tmp / "pkg/DE/EULA.TXT", "de");
    writeText(tmp / "pkg/en/eula.txt", "en");
    // Needs a file system that tells case apart; otherwise this would overwrite the file before
    // it.
    writeText(tmp / "pkg/en/EULA.txt", "exact");

    struct Case {
        const char* rel;
        bool found;
        const char* path;  // relative to tmp
    };
    // Each part of the path is matched against the real names. For EN/Eula.Txt no exact name
    // exists, so the first in sorted order wins: EULA.txt, as E sorts before e. Empty and "."
    // parts are skipped, but ".." is refused even where it would lead back inside. Nothing is
    // found below a plain file.
    const Case cases[] = {
        {"de/EULA.txt", true, "pkg/DE/EULA.TXT"},
        {"DE/eula.txt", true, "pkg/DE/EULA.TXT"},
        {"./de//eula.TXT", true, "pkg/DE/EULA.TXT"},
        {"en/EULA.txt", true, "pkg/en/EULA.txt"},  // the exact name wins
        {"EN/Eula.Txt", true, "pkg/en/EULA.txt"},  // else the first in sorted order
        {"fr/EULA.txt", false, ""},
        {"de/EULA.txt/x", false, ""},
        {"../pkg/de/EULA.txt", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        VKString found = V("untouched");
        EXPECT_EQ(VKDir::findIgnoringCase(V(tmp / "pkg"), V(c.rel), found), c.found) << c.rel;
        EXPECT_EQ(S(found), c.found ? tmp / c.path : "untouched") << c.rel;
    }
}

// ---------------------------------------------------------------------------------------------
// VKFileStream and whole files
// ---------------------------------------------------------------------------------------------

TEST(VKFileStream, EveryOperationOnAClosedStreamRaises) {
    VKFileStream s;
    char buf[4] = {};
    // One call per entry, so each is tried by itself; a failure is reported with its index in this
    // list, and the loop goes on with the next.
    const std::vector<std::function<void()>> ops = {
        [&] { s.seek(0, VKStream::Begin); },
        [&] { s.position(); },
        [&] { s.size(); },
        [&] { s.readAt(0, buf, 1); },
        [&] { s.read(buf, 1); },
        [&] { s.writeAt(0, buf, 1); },
        [&] { s.write(buf, 1); },
        [&] { s.truncate(); },
        [&] { s.writeAll(buf, 1); },
    };
    for (size_t i = 0; i < ops.size(); ++i) {
        try {
            ops[i]();
            ADD_FAILURE() << "operation " << i << " did not raise";
        } catch (const VKException& e) {
            EXPECT_STREQ(e.what(), "Invalid operation") << i;
        }
    }
}

TEST(VKFileStream, OpenFlagsAndFailures) {
    TempDir tmp;
    VKFileStream s;
    // Neither plain mode creates a file, and the exists check makes sure that the failed opens
    // left none behind.
    EXPECT_FALSE(s.open(V(tmp / "missing"), VKFileStream::OpenRead));
    EXPECT_FALSE(s.open(V(tmp / "missing"), VKFileStream::OpenWrite));
    EXPECT_FALSE(fs::exists(tmp / "missing"));
    EXPECT_FALSE(s.open(VKString(), VKFileStream::OpenReadWriteCreate));

    try {
        // The create flag makes the file but not missing folders, and the message has to name the
        // path.
        s.openOrThrow(V(tmp / "no/such/dir/f"), VKFileStream::OpenReadWriteCreate);
        ADD_FAILURE() << "no exception";
    } catch (const VKException& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file: " + tmp / "no/such/dir/f");
    }

    ASSERT_TRUE(
        s.open(V(tmp / "new"), VKFileStream::OpenReadWriteCreate | VKFileStream::ShareRead));
    EXPECT_TRUE(s.isOpen());
    s.writeAll("hello", 5);
    s.close();
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(readText(tmp / "new"), "hello");

    // Opening an existing file with create keeps its content.
    ASSERT_TRUE(s.open(V(tmp / "new"), VKFileStream::OpenReadWriteCreate));
    // The stream is still open when the next open is made, so opening again must replace the file
    // in use.
    EXPECT_EQ(s.size(), 5);

    // Read-only: writes write nothing, and writeAll says so.
    ASSERT_TRUE(s.open(V(tmp / "new"), VKFileStream::OpenRead | VKFileStream::SequentialScan));
    // The two calls report differently: write returns how many bytes went out, here 0, while
    // writeAll raises unless all of them did.
    EXPECT_EQ(s.write("x", 1), 0u);
    EXPECT_THROW(s.writeAll("x", 1), VKEWriteError);
    EXPECT_EQ(readText(tmp / "new"), "hello");
}

TEST(VKFileStream, PositionsReadAtWriteAtAndTruncate) {
    TempDir tmp;
    VKFileStream s;
    ASSERT_TRUE(s.open(V(tmp / "f"), VKFileStream::OpenReadWriteCreate));
    s.writeAll("0123456789", 10);
    EXPECT_EQ(s.position(), 10);
    EXPECT_EQ(s.size(), 10);

    // seek returns the new position: 2, then 2 + 3 = 5, then 10 - 1 = 9. A target before the start
    // gives -1.
    EXPECT_EQ(s.seek(2, VKStream::Begin), 2);
    EXPECT_EQ(s.seek(3, VKStream::Current), 5);
    EXPECT_EQ(s.seek(-1, VKStream::End), 9);
    EXPECT_EQ(s.seek(-100, VKStream::Begin), -1);

    char buf[8] = {};
    EXPECT_EQ(s.seek(1, VKStream::Begin), 1);
    EXPECT_EQ(s.readAt(6, buf, 3), 3u);  // does not move the position
    EXPECT_EQ(std::string(buf, 3), "678");
    EXPECT_EQ(s.position(), 1);
    // Ten bytes minus offset 8 leaves two, so a short count marks the end of the file and is no
    // error.
    EXPECT_EQ(s.readAt(8, buf, 8), 2u);  // short at the end

    // Reading goes on from position 1, which readAt left alone, and ends at 1 + 2 = 3.
    EXPECT_EQ(s.read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "12");
    EXPECT_EQ(s.position(), 3);

    // Unlike readAt, the position ends behind the written bytes: 4 + 2 = 6.
    EXPECT_EQ(s.writeAt(4, "ab", 2), 2u);  // moves the position
    EXPECT_EQ(s.position(), 6);
    EXPECT_EQ(s.writeAt(12, "Z", 1), 1u);  // past the end: the gap reads as zeros
    EXPECT_EQ(s.size(), 13);

    // truncate takes no length; it cuts at the current position. Of 0123ab6789 and what follows,
    // the first seven bytes remain: 0123ab6.
    EXPECT_EQ(s.seek(7, VKStream::Begin), 7);
    EXPECT_TRUE(s.truncate());
    EXPECT_EQ(s.size(), 7);
    s.close();
    EXPECT_EQ(readText(tmp / "f"), "0123ab6");
}

TEST(VKFileStream, ShortWriteRaisesWriteError) {
    VKFileStream s;
    // This Linux device can be opened for writing, but each write fails as if the disk were full.
    ASSERT_TRUE(s.open(V("/dev/full"), VKFileStream::OpenWrite));
    EXPECT_EQ(s.write("abc", 3), 0u);
    try {
        s.writeAll("12345", 5);
        ADD_FAILURE() << "no exception";
    } catch (const VKEWriteError& e) {
        // The number is the size asked for, not the count actually written.
        EXPECT_STREQ(e.what(), "Failed to write 5 bytes!");
    }
}

TEST(WholeFile, ReadWriteAndExistsByOpening) {
    TempDir tmp;
    const VKString path = V(tmp / "w.txt");
    EXPECT_FALSE(vks::fileExistsByOpening(path));
    VKStringA content("untouched");
    EXPECT_FALSE(vks::readWholeFile(path, content));
    EXPECT_EQ(std::string(content.c_str()), "untouched");

    EXPECT_TRUE(vks::writeWholeFile(path, VKStringA("a longer first content")));
    // Without truncation the file would read "shortger first content".
    EXPECT_TRUE(vks::writeWholeFile(path, VKStringA("short")));  // truncates
    EXPECT_TRUE(vks::fileExistsByOpening(path));
    ASSERT_TRUE(vks::readWholeFile(path, content));
    EXPECT_EQ(std::string(content.c_str(), content.length()), "short");

    // The length is given because of the NUL inside. 0xFF cannot occur in UTF-8, so the bytes must
    // pass through without conversion.
    const std::string binary("a\0b\xff", 4);
    EXPECT_TRUE(vks::writeWholeFile(path, VKStringA(binary.data(), 4)));
    ASSERT_TRUE(vks::readWholeFile(path, content));
    EXPECT_EQ(std::string(content.c_str(), content.length()), binary);

    // An empty file is a successful read, and the four bytes left in content from before must be
    // gone.
    EXPECT_TRUE(vks::writeWholeFile(path, VKStringA()));
    ASSERT_TRUE(vks::readWholeFile(path, content));
    EXPECT_TRUE(content.isEmpty());

    EXPECT_FALSE(vks::writeWholeFile(V(tmp / "no/dir/x"), VKStringA("x")));
    // Here the open succeeds and the write fails, so the result has to depend on both.
    EXPECT_FALSE(vks::writeWholeFile(V("/dev/full"), VKStringA("x")));
    // Linux lets a folder be opened for reading, so a successful open alone does not prove that
    // there is a file.
    EXPECT_FALSE(vks::readWholeFile(V(tmp.path()), content));  // a folder is not a file
}
