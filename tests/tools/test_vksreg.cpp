// The vksreg program, run as a real child process on a registry folder of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/vkregistry.h"

// Drives the registry tool through its command line and compares exit status, output and the files
// it leaves on disk. Each test gets a fresh folder holding a copy of the tool and the registry
// tree, which the child finds through environment variables set in this process. run() builds on
// spawn() and waitExit() for one finished command, while the waiting and racing tests call those
// two directly to keep several processes alive. Some tests also open the same tree through the
// library in this process, so both must agree on the root folder and the file format.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Carries no root name; the tests find keys given this way under HKLM unless --hkcu is used.
const std::string kMain = "SOFTWARE\\Veskaro\\VKSUpdateService";

// An exitCode of -1 means the process could not be started, since waitExit() does not return a
// negative number.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts the program without waiting and returns its pid, or -1 on failure; the caller must reap
// it. A stdoutFd of 0 or more takes the place of outFile, which is then not opened. The program is
// run by path with no PATH search, so argv[0] must be a full path.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outFile,
            const std::string& errFile, int stdoutFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> args;
    for (const auto& a : argv) {
        // posix_spawn takes pointers to non-const char for historical C reasons but does not write
        // to the strings.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // Passing environ hands on what setenv has changed in this process, which is how the registry
    // root and the shell loops' values reach the child.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Reaps the child, trying again when a signal interrupts the wait. A normal exit gives its status
// and a signal gives 128 plus its number, so a crash by SIGABRT (6) reads as 134.
int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class VksregTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* binDir = std::getenv("VKS_BIN_DIR");
        ASSERT_NE(binDir, nullptr) << "VKS_BIN_DIR is not set";
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vks-vksreg-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        // A copy of the program inside the test folder, reachable by any user.
        m_tool = m_root + "/vksreg";
        // mkdtemp creates the folder with mode 0700. Without the chmod calls that follow, the
        // unprivileged user could not enter it to run the copy.
        fs::copy_file(std::string(binDir) + "/vksreg", m_tool);
        ::chmod(m_root.c_str(), 0755);
        ::chmod(m_tool.c_str(), 0755);
        ::setenv("VKS_REGISTRY_ROOT", (m_root + "/reg").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_root + "/config").c_str(), 1);
    }
    void TearDown() override {
        // With an error code passed in, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(m_root, ec);
        ::unsetenv("VKS_REGISTRY_ROOT");
    }

    // The prefix goes in front of the tool, so a launcher such as setpriv can start it with other
    // rights. The output files are opened before the launcher runs, hence still with the test's
    // own rights. Another run() truncates both files, but the Result holds its own copies.
    Result run(std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(m_tool);
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = m_root + "/out";
        const std::string err = m_root + "/err";
        Result result;
        const pid_t pid = spawn(argv, out, err);
        EXPECT_GT(pid, 0);
        if (pid > 0) {
            result.exitCode = waitExit(pid);
        }
        result.out = readFile(out);
        result.err = readFile(err);
        return result;
    }

    // Maps a key to its folder on disk: keys are nested folders below the root's name, with
    // slashes for backslashes, and a value is a file named "@" plus the value's name.
    std::string regDir(const std::string& rel) const { return m_root + "/reg/HKLM/" + rel; }

    std::string m_root;
    std::string m_tool;
};

TEST_F(VksregTest, SetGetDeleteRoundTrips) {
    const struct {
        std::vector<std::string> set;
        std::vector<std::string> get;
        std::string printed;
    } cases[] = {
        {{"set", kMain + "\\XmlRpc", "Port", "--dword", "49154"},
         {"get", kMain + "\\XmlRpc", "Port"},
         "49154\n"},
        {{"set", kMain, "devOptions", "--dword", "0x1F"}, {"get", kMain, "DEVOPTIONS"}, "31\n"},
        {{"set", kMain, "Max", "--dword", "4294967295"}, {"get", kMain, "max"}, "4294967295\n"},
        {{"set", "HKLM\\" + kMain + "\\Connection", "Adress", "--string", "update.example"},
         {"get", "software\\veskaro\\vksupdateservice\\connection", "Adress"},
         "update.example\n"},
        {{"set", "HKEY_LOCAL_MACHINE\\" + kMain, "MUUID", "--string", "\xC3\xA4 \xE2\x82\xAC"},
         {"get", "\\HKEY_LOCAL_MACHINE\\" + kMain, "MUUID"},
         "\xC3\xA4 \xE2\x82\xAC\n"},
        {{"set", kMain, "Empty", "--string", ""}, {"get", kMain, "Empty"}, "\n"},
        {{"set", kMain, "", "--string", "default"}, {"get", kMain, ""}, "default\n"},
        {{"--hkcu", "set", kMain, "Language", "--string", "de"},
         {"get", "HKCU\\" + kMain, "Language"},
         "de\n"},
        {{"set", kMain, "Dash", "--string", "--not-an-option"},
         {"get", kMain, "Dash"},
         "--not-an-option\n"},
    };
    for (const auto& c : cases) {
        const Result set = run(c.set);
        ASSERT_EQ(set.exitCode, 0) << c.set[1] << ": " << set.err;
        EXPECT_EQ(set.out, "");
        const Result get = run(c.get);
        ASSERT_EQ(get.exitCode, 0) << c.get[1] << ": " << get.err;
        EXPECT_EQ(get.out, c.printed);
    }
    EXPECT_TRUE(fs::exists(m_root + "/reg/HKCU/SOFTWARE/Veskaro/VKSUpdateService/@Language"));
    // Without VKS_REGISTRY_ROOT the per-user tree lies in the user's configuration folder.
    ::unsetenv("VKS_REGISTRY_ROOT");
    const Result user = run({"--hkcu", "set", kMain, "Language", "--string", "fr"});
    ::setenv("VKS_REGISTRY_ROOT", (m_root + "/reg").c_str(), 1);
    EXPECT_EQ(user.exitCode, 0) << user.err;
    EXPECT_TRUE(fs::exists(m_root + "/config/vks/registry/HKCU/SOFTWARE/Veskaro/"
                                    "VKSUpdateService/@Language"));
    // Still "de" with the root variable restored, so the "fr" written without it went to a
    // separate tree.
    EXPECT_EQ(run({"--hkcu", "get", kMain, "Language"}).out, "de\n");

    // What vksreg writes, the library reads.
    VKRegistry reg;
    // The library runs in this process and must see the same root as the child did, so
    // VKS_REGISTRY_ROOT has to be set again before this point.
    ASSERT_TRUE(reg.open(u"SOFTWARE\\Veskaro\\VKSUpdateService\\XmlRpc"));
    EXPECT_EQ(reg.readDWORD(u"Port"), 49154u);

    EXPECT_EQ(run({"delete", kMain, "devOptions"}).exitCode, 0);
    EXPECT_EQ(run({"get", kMain, "devOptions"}).exitCode, 1);
    // With no value name, delete removes the key itself; the sibling XmlRpc must survive, as the
    // last check shows.
    EXPECT_EQ(run({"delete", kMain + "\\Connection"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(regDir("SOFTWARE/Veskaro/VKSUpdateService/Connection")));
    EXPECT_EQ(run({"get", kMain + "\\XmlRpc", "Port"}).out, "49154\n");
}

TEST_F(VksregTest, MissingKeysAndValuesExitOne) {
    // Makes the main key exist, so the cases naming "Absent" fail on the value and not on the key.
    ASSERT_EQ(run({"set", kMain, "Present", "--dword", "1"}).exitCode, 0);
    // Covers a missing value and a missing key for the reading, changing and waiting commands.
    // wait must report the missing key with 1 instead of running into its timeout, which would
    // give 4.
    const std::vector<std::string> cases[] = {
        {"get", kMain, "Absent"},
        {"get", kMain + "\\NoSuchKey", "Port"},
        {"list", kMain + "\\NoSuchKey"},
        {"export", "SOFTWARE\\Nothing"},
        {"delete", kMain, "Absent"},
        {"delete", kMain + "\\NoSuchKey"},
        {"wait", kMain + "\\NoSuchKey", "--timeout", "10"},
    };
    for (const auto& args : cases) {
        const Result r = run(args);
        EXPECT_EQ(r.exitCode, 1) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(VksregTest, BadUsageExitsTwo) {
    ASSERT_EQ(run({"set", kMain, "Present", "--dword", "1"}).exitCode, 0);
    // Among the boundaries, 4294967296 is one more than 32 bits can hold, and C3 28 is broken
    // UTF-8 because C3 needs a following byte from 80 to BF. A root alone is refused for set and
    // delete, empty path parts are refused, and --hkcu may not contradict a root written in the
    // key.
    const std::vector<std::string> cases[] = {
        {},
        {"frobnicate", kMain},
        {"get", kMain},
        {"get", kMain, "a", "b"},
        {"set", kMain, "V"},
        {"set", kMain, "V", "--string", "x", "--dword", "1"},
        {"set", kMain, "V", "--dword", "4294967296"},
        {"set", kMain, "V", "--dword", "-1"},
        {"set", kMain, "V", "--dword", "12abc"},
        {"set", kMain, "V", "--string", "\xC3\x28"},
        {"set", kMain, "V", "--dword"},
        {"set", "HKLM", "V", "--dword", "1"},
        {"get", kMain, "Present", "--subtree"},
        {"list", kMain, "--string", "x"},
        {"--hkcu", "get", "HKLM\\" + kMain, "Present"},
        {"get", "SOFTWARE\\\\Veskaro", "Present"},
        {"get", "\\\\SOFTWARE", "Present"},
        {"delete", "HKLM"},
        {"delete", "HKEY_LOCAL_MACHINE\\"},
        {"wait", kMain, "--timeout", "soon"},
        {"--bogus", "list", kMain},
    };
    for (const auto& args : cases) {
        const Result r = run(args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(r.exitCode, 2) << line;
        // rfind with position 0 can match at the start alone, so this requires the message to
        // begin with the program's name.
        EXPECT_EQ(r.err.rfind("vksreg: ", 0), 0u) << line << ": " << r.err;
    }
    // The rejected commands must have had no effect: the value still reads 1, and the tree
    // survived the attempts to delete the root.
    EXPECT_EQ(run({"get", kMain, "Present"}).out, "1\n");
    EXPECT_TRUE(fs::is_directory(regDir("SOFTWARE")));
}

TEST_F(VksregTest, HelpDescribesEveryCommand) {
    // Help counts as success and goes to standard output, unlike the usage errors, whose message
    // is on standard error.
    for (const char* flag : {"--help", "-h"}) {
        const Result r = run({flag});
        EXPECT_EQ(r.exitCode, 0);
        for (const char* part :
             {"SYNOPSIS", "DESCRIPTION", "COMMANDS", "get KEY NAME", "set KEY NAME",
              "delete KEY [NAME]", "list KEY", "export KEY", "wait KEY", "--hkcu",
              "VKS_REGISTRY_ROOT", "EXIT STATUS", "EXAMPLES", "/var/lib/vks/registry/HKLM"}) {
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
        }
    }
}

TEST_F(VksregTest, ListAndExportShowTheTree) {
    ASSERT_EQ(run({"set", kMain, "devOptions", "--dword", "1"}).exitCode, 0);
    ASSERT_EQ(run({"set", kMain, "MUUID", "--string", "A1B2"}).exitCode, 0);
    ASSERT_EQ(run({"set", kMain + "\\XmlRpc", "Port", "--dword", "49152"}).exitCode, 0);
    ASSERT_EQ(run({"set", kMain + "\\Connection", "Adress", "--string", "a\"b\\c\nd"}).exitCode, 0);
    // A second level below the main key, to tell listing one key from exporting a whole subtree.
    ASSERT_EQ(run({"set", kMain + "\\Connection\\Proxy", "Enabled", "--dword", "0"}).exitCode, 0);

    const Result list = run({"list", kMain});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    // Subkeys come first, marked by a trailing backslash, then values as name, type and data split
    // by tabs. Proxy is absent because list shows direct children. devOptions stands before MUUID,
    // although plain byte order would put the capital M first.
    EXPECT_EQ(list.out, "Connection\\\nXmlRpc\\\ndevOptions\tREG_DWORD\t1\nMUUID\tREG_SZ\tA1B2\n");

    const Result exported = run({"export", "HKLM\\" + kMain});
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
    // Export walks the subtree with a parent before its children, so Proxy follows Connection and
    // precedes XmlRpc. Numbers are eight hex digits (49152 is 0000c000); a quote, backslash or
    // newline inside a string is escaped, and an empty line closes each key.
    EXPECT_EQ(exported.out,
              "[\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\VKSUpdateService]\n"
              "\"devOptions\"=dword:00000001\n"
              "\"MUUID\"=\"A1B2\"\n"
              "\n"
              "[\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\VKSUpdateService\\Connection]\n"
              "\"Adress\"=\"a\\\"b\\\\c\\nd\"\n"
              "\n"
              "[\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\VKSUpdateService\\Connection\\Proxy]\n"
              "\"Enabled\"=dword:00000000\n"
              "\n"
              "[\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\VKSUpdateService\\XmlRpc]\n"
              "\"Port\"=dword:0000c000\n"
              "\n");
}

TEST_F(VksregTest, DamagedValueIsReportedNotCrashed) {
    ASSERT_EQ(run({"set", kMain, "V", "--string", "fine"}).exitCode, 0);
    const std::string file = regDir("SOFTWARE/Veskaro/VKSUpdateService/@V");
    // Four kinds of damage: an empty file, bytes without a header, a header that says 20 with two
    // bytes after it, and an unknown type name.
    for (const std::string& damage :
         {std::string(), std::string("garbage\xff\xfe"), std::string("vksreg1 REG_SZ 20\nfi"),
          std::string("vksreg1 REG_WHAT 4\nfine\n")}) {
        // Writes the value's file directly, since the tool itself would store a well-formed one.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << damage;
        const Result get = run({"get", kMain, "V"});
        EXPECT_EQ(get.exitCode, 3) << damage;
        EXPECT_NE(get.err.find("damaged"), std::string::npos) << get.err;
        const Result list = run({"list", kMain});
        // One damaged value is enough to make listing its key fail with the same status.
        EXPECT_EQ(list.exitCode, 3);
    }
    // Setting a value must work over a damaged file, so that damage can be repaired with the tool
    // itself.
    EXPECT_EQ(run({"set", kMain, "V", "--string", "again"}).exitCode, 0);
    EXPECT_EQ(run({"get", kMain, "V"}).out, "again\n");
}

TEST_F(VksregTest, WaitExitsOnTheFirstChangeOrTimesOut) {
    ASSERT_EQ(run({"set", kMain + "\\InstalledPrograms", "Marker", "--dword", "1"}).exitCode, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Standard output goes to a pipe so the test can tell when the watch is ready. --subtree is
    // needed because the later change happens two levels below the watched key.
    const pid_t waiter = spawn({m_tool, "wait", kMain, "--subtree", "--timeout", "60000"}, "",
                               m_root + "/wait.err", pipeFds[1]);
    ::close(pipeFds[1]);
    ASSERT_GT(waiter, 0);
    // Change only after the watch is in place.
    std::string line;
    char c;
    // Reads byte by byte up to the first newline. This process has closed its own write end, so if
    // the waiter dies early the read returns 0 and the loop ends instead of blocking.
    while (line.find('\n') == std::string::npos && ::read(pipeFds[0], &c, 1) == 1) {
        line += c;
    }
    ::close(pipeFds[0]);
    EXPECT_EQ(line, "watching\n");
    // Creates a new key and a value in it below a key that already existed when the watch began.
    ASSERT_EQ(run({"set", kMain + "\\InstalledPrograms\\Product", "OsteroName", "--string", "P"})
                  .exitCode,
              0);
    EXPECT_EQ(waitExit(waiter), 0) << readFile(m_root + "/wait.err");

    // Nothing changes the key during these 50 milliseconds, so the timeout has to end the wait,
    // with a status of its own.
    const Result quiet = run({"wait", kMain, "--timeout", "50"});
    EXPECT_EQ(quiet.exitCode, 4);
    EXPECT_NE(quiet.err.find("no change"), std::string::npos);
}

TEST_F(VksregTest, UnprivilegedUserCanReadButNotChange) {
    // Switching to another user id needs root, so the test is skipped rather than failed
    // elsewhere.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run vksreg as an unprivileged user";
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "setpriv is not installed";
    }
    ASSERT_EQ(run({"set", kMain + "\\Connection", "Adress", "--string", "service-host"}).exitCode,
              0);
    // Clearing the supplementary groups matters: root's groups could otherwise still grant access
    // to the files.
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    const Result get = run({"get", kMain + "\\Connection", "Adress"}, asNobody);
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, "service-host\n");
    EXPECT_EQ(run({"list", kMain}, asNobody).exitCode, 0);
    EXPECT_EQ(run({"export", kMain}, asNobody).exitCode, 0);

    // Each way of changing the tree is tried: overwriting a value, adding one, creating a key,
    // deleting a value and deleting a key.
    const std::vector<std::string> changes[] = {
        {"set", kMain + "\\Connection", "Adress", "--string", "attacker"},
        {"set", kMain + "\\Connection", "Port", "--dword", "1"},
        {"set", kMain + "\\NewKey", "V", "--dword", "1"},
        {"delete", kMain + "\\Connection", "Adress"},
        {"delete", kMain + "\\Connection"},
    };
    for (const auto& args : changes) {
        const Result r = run(args, asNobody);
        // Bad usage also exits with 2, so the message is checked as well to show that the refusal
        // came from missing rights.
        EXPECT_EQ(r.exitCode, 2) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find("access denied"), std::string::npos) << r.err;
    }
    // Back with root's rights, the old value must be intact and the refused Port must be reported
    // as not found.
    EXPECT_EQ(run({"get", kMain + "\\Connection", "Adress"}).out, "service-host\n");
    EXPECT_EQ(run({"get", kMain + "\\Connection", "Port"}).exitCode, 1);
    EXPECT_FALSE(fs::exists(regDir("SOFTWARE/Veskaro/VKSUpdateService/NewKey")));
    // No half-written file was left behind.
    for (const auto& entry :
         fs::directory_iterator(regDir("SOFTWARE/Veskaro/VKSUpdateService/Connection"))) {
        EXPECT_EQ(entry.path().filename(), "@Adress");
    }
}

// Two writer processes (spelling the value's name differently) and two readers, one of them a
// process, race on one value: every read sees one whole value, never a mixture.
TEST_F(VksregTest, ConcurrentProcessesNeverSeeTornValues) {
    // The values differ in letter and in length, 6000 bytes against 9000 plus the 2 bytes of the
    // last character, so a cut, mixed or overlong read equals neither.
    const std::string a(6000, 'a');
    const std::string b = std::string(9000, 'b') + "\xC3\xA4";
    // Stores a value before any process starts, so that a reader arriving first does not find the
    // key missing.
    ASSERT_EQ(run({"set", "Race", "Value", "--string", a}).exitCode, 0);
    ::setenv("VKSREG", m_tool.c_str(), 1);
    ::setenv("VALUE_A", a.c_str(), 1);
    ::setenv("VALUE_B", b.c_str(), 1);
    constexpr int kRounds = 60;
    const std::string loops = std::to_string(kRounds);
    // The long value travels in an environment variable, which keeps it out of the script text. A
    // failing set ends the loop with 9, so an exit status of 0 proves that all rounds succeeded.
    const pid_t writerA = spawn(
        {"/bin/sh", "-c",
         "i=0; while [ $i -lt " + loops +
             " ]; do \"$VKSREG\" set Race Value --string \"$VALUE_A\" || exit 9; i=$((i+1)); done"},
        m_root + "/wa.out", m_root + "/wa.err");
    const pid_t writerB = spawn(
        {"/bin/sh", "-c",
         "i=0; while [ $i -lt " + loops +
             " ]; do \"$VKSREG\" set race VALUE --string \"$VALUE_B\" || exit 9; i=$((i+1)); done"},
        m_root + "/wb.out", m_root + "/wb.err");
    // A failed get adds a "FAILED" line to the output and the loop goes on; that line equals
    // neither value, so the check of the lines below catches it.
    const pid_t reader =
        spawn({"/bin/sh", "-c",
               "i=0; while [ $i -lt " + loops +
                   " ]; do \"$VKSREG\" get RACE value || echo \"FAILED $?\"; i=$((i+1)); done"},
              m_root + "/r.out", m_root + "/r.err");
    ASSERT_GT(writerA, 0);
    ASSERT_GT(writerB, 0);
    ASSERT_GT(reader, 0);

    // Meanwhile this process reads through the library.
    const VKString wideA = vks::fromUtf8(a);
    const VKString wideB = vks::fromUtf8(b);
    VKRegistry reg;
    ASSERT_TRUE(reg.open(u"Race"));
    int torn = 0;
    int statusA = 0;
    bool writerADone = false;
    // Keeps reading while writer A is running, up to 5000 times. WNOHANG makes waitpid return at
    // once, giving the pid when the writer has ended and 0 before that.
    for (int i = 0; i < 5000 && !writerADone; ++i) {
        VKString value;
        // A read that fails counts as torn too: while a value is being replaced, it must not seem
        // to be missing.
        if (!reg.tryReadString(u"value", value) || (value != wideA && value != wideB)) {
            ++torn;
        }
        writerADone = ::waitpid(writerA, &statusA, WNOHANG) == writerA;
    }
    EXPECT_EQ(torn, 0);
    // The loop may have reaped writer A already, and a child can be waited for once. Otherwise
    // block here until it ends, so that statusA is valid below.
    if (!writerADone) {
        ::waitpid(writerA, &statusA, 0);
    }
    EXPECT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0) << readFile(m_root + "/wa.err");
    EXPECT_EQ(waitExit(writerB), 0) << readFile(m_root + "/wb.err");
    EXPECT_EQ(waitExit(reader), 0);

    std::istringstream lines(readFile(m_root + "/r.out"));
    std::string line;
    int reads = 0;
    while (std::getline(lines, line)) {
        ++reads;
        EXPECT_TRUE(line == a || line == b)
            << "read " << line.size() << " bytes: " << line.substr(0, 40);
    }
    // Neither value contains a newline, so each get yields one line and 60 rounds must give 60
    // lines.
    EXPECT_EQ(reads, kRounds);
    EXPECT_EQ(readFile(m_root + "/r.err"), "");

    // One value, in the spelling it was first written with, and nothing left over.
    const Result list = run({"list", "Race"});
    // Which writer finishes last is open, so either value is right. The name has to be "Value"
    // although the second writer used "VALUE".
    EXPECT_TRUE(list.out == "Value\tREG_SZ\t" + a + "\n" ||
                list.out == "Value\tREG_SZ\t" + b + "\n");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(regDir("Race"))) {
        files.push_back(entry.path().filename());
    }
    // A single file proves that both spellings reached the same value and that no temporary file
    // stayed behind.
    EXPECT_EQ(files, std::vector<std::string>{"@Value"});
}

}  // namespace
