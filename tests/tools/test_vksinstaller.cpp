// The vksinstaller program, run as a real child process with a recording dpkg in place of the
// system's (VKS_DPKG): which dpkg commands each msiexec-style call becomes, and that dpkg's exit
// status is the installer's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

// Runs the installer against a shell script that poses as dpkg and checks the command lines the
// script recorded. SetUp lays out the script, the package name and exit status it answers with,
// and a dummy package in a temporary folder. run() starts the tool in that folder, and calls()
// turns the script's log back into strings. The two sides talk through files, so a test changes
// dpkg's behaviour by rewriting dpkg.name or dpkg.exit before run(). As run() deletes the log
// first, calls() covers the latest run alone.
extern char** environ;

namespace {

using vks::testing_support::TempDir;

// One line per argument, a line "--" after each call; answers --field with the package name
// in dpkg.name and exits with the number in dpkg.exit.
constexpr char kFakeDpkg[] = R"SH(#!/bin/sh
here=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a" >> "$here/dpkg.calls"; done
printf -- '--\n' >> "$here/dpkg.calls"
printf '%s\n' "$PATH" > "$here/dpkg.path"
printf '%s\n' "$DEBIAN_FRONTEND" > "$here/dpkg.frontend"
if [ "$1" = "--field" ]; then cat "$here/dpkg.name"; exit 0; fi
exit "$(cat "$here/dpkg.exit")"
)SH";

// A file that cannot be opened gives an empty string rather than an error, so calls() returns an
// empty list when dpkg was not started.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class VksinstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* binDir = std::getenv("VKS_BIN_DIR");
        ASSERT_NE(binDir, nullptr) << "VKS_BIN_DIR is not set";
        m_tool = std::string(binDir) + "/vksinstaller";
        m_toolFolder = binDir;
        // The temporary stream is closed at the end of the statement, so the script is complete
        // and no longer open for writing when it is executed.
        std::ofstream(m_dir / "dpkg") << kFakeDpkg;
        ASSERT_EQ(::chmod((m_dir / "dpkg").c_str(), 0755), 0);
        std::ofstream(m_dir / "dpkg.name") << "vksdemo\n";
        setExit(0);
        std::ofstream(m_package) << "a package";
    }

    void setExit(int status) { std::ofstream(m_dir / "dpkg.exit") << status; }

    // Runs the tool with the given arguments; its standard output goes to tool.out, its
    // standard error to tool.err.
    int run(const std::vector<std::string>& args) {
        ::unlink((m_dir / "dpkg.calls").c_str());
        std::vector<std::string> argv = {m_tool};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        // The pointers refer into the strings of argv, so argv must not grow or change from here
        // until the spawn.
        for (auto& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        // This is the child's whole environment. DEBIAN_FRONTEND starts as "dialog", so a
        // "noninteractive" seen by dpkg must have come from the tool.
        std::vector<std::string> env = {"VKS_DPKG=" + (m_dir / "dpkg"), "PATH=/usr/bin:/bin",
                                        "DEBIAN_FRONTEND=dialog"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (m_dir / "tool.out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (m_dir / "tool.err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child works in the test folder: the relative package path resolves there, and a
        // stray "touch pwned" would leave its file there.
        posix_spawn_file_actions_addchdir_np(&actions, m_dir.path().c_str());
        pid_t pid = -1;
        const int rc =
            ::posix_spawn(&pid, m_tool.c_str(), &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return -1;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Death by a signal maps above 128, for example 128 + 11 = 139 for SIGSEGV, so a crash
        // cannot pass for one of the statuses the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The recorded dpkg calls, each as its arguments joined by "|".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(m_dir / "dpkg.calls"));
        std::string line, call;
        while (std::getline(in, line)) {
            // The separator closes a call. The lines "--remove", "vksdemo", "--" become the one
            // entry "--remove|vksdemo".
            if (line == "--") {
                out.push_back(call);
                call.clear();
            } else {
                call += (call.empty() ? "" : "|") + line;
            }
        }
        return out;
    }

    // Must stay declared before m_package, whose initialiser uses it; members are initialised in
    // order of declaration.
    TempDir m_dir{"vks-vksinstaller"};
    std::string m_tool;
    std::string m_toolFolder;
    // A name no shell could pass through unchanged.
    std::string m_package = m_dir / "Viewer $(touch pwned) 'x'_SETUP.msi";
};

TEST_F(VksinstallerTest, EachActionBecomesItsDpkgCommand) {
    const std::string pkg = m_package;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> calls;
    };
    // Options are accepted in either case, and /f differs from /i by the added --force-confmiss.
    // Removing by package file takes two dpkg calls, the first asking for the name that the second
    // removes; removing by name takes one.
    const Case cases[] = {
        {{"/i", pkg, "/quiet", "/qn", "/norestart"},
         {"--force-confdef|--force-confold|--install|" + pkg}},
        {{"/I", pkg, "/QUIET", "REBOOT=ReallySuppress"},
         {"--force-confdef|--force-confold|--install|" + pkg}},
        {{"/fpecms", pkg}, {"--force-confdef|--force-confold|--force-confmiss|--install|" + pkg}},
        {{"/x", pkg, "/quiet"}, {"--field|" + pkg + "|Package", "--remove|vksdemo"}},
        {{"/x", "vksviewer"}, {"--remove|vksviewer"}},
        // A relative package path is made absolute, so dpkg cannot read it as an option.
        {{"/i", "Viewer $(touch pwned) 'x'_SETUP.msi"},
         {"--force-confdef|--force-confold|--install|" + pkg}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[0] + " " + k.args[1]);
        EXPECT_EQ(run(k.args), 0) << readFile(m_dir / "tool.err");
        EXPECT_EQ(calls(), k.calls);
    }
    EXPECT_FALSE(std::ifstream(m_dir / "pwned").good()) << "a shell saw the package name";
    // The script overwrites these two files on each call, so they show the environment of the last
    // dpkg call of the loop.
    EXPECT_EQ(readFile(m_dir / "dpkg.frontend"), "noninteractive\n");
    EXPECT_EQ(readFile(m_dir / "dpkg.path").rfind(m_toolFolder + ":", 0), 0u)
        << "maintainer scripts find the tools beside the installer: "
        << readFile(m_dir / "dpkg.path");
}

TEST_F(VksinstallerTest, ExitStatusIsDpkgs) {
    // Both commands lead to a single dpkg call that ends with dpkg.exit. Removing by package file
    // would first run --field, which the script answers with status 0 whatever dpkg.exit holds.
    for (int status : {0, 1, 2, 100}) {
        setExit(status);
        EXPECT_EQ(run({"/i", m_package, "/quiet", "/qn", "/norestart"}), status);
        EXPECT_EQ(run({"/x", "vksviewer"}), status);
    }
}

TEST_F(VksinstallerTest, WrongArgumentsRunNoDpkgAndExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"/quiet", "/qn"},
        {"/i"},
        {"/i", m_dir / "missing_SETUP.msi"},
        {"/i", m_package, "/x", "vksviewer"},
        {"/x", "Bad;Name"},
        {"/x", "-rf"},
        {"/l*v", "log.txt", "/i", m_package},
        {"stray", "/i", m_package},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(run(args), 2);
        EXPECT_TRUE(calls().empty());
    }
    // A package file without a readable package name is not removed.
    std::ofstream(m_dir / "dpkg.name") << "Not A Name\n";
    // The one recorded call is the --field query. Its answer, "Not A Name", is refused, so no
    // --remove follows.
    EXPECT_EQ(run({"/x", m_package}), 2);
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(VksinstallerTest, HelpRunsNoDpkg) {
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_TRUE(calls().empty());
    const std::string help = readFile(m_dir / "tool.out");
    for (const char* usage :
         {"vksinstaller /i PACKAGE", "vksinstaller /x PACKAGE|NAME", "VKS_DPKG"})
        EXPECT_NE(help.find(usage), std::string::npos) << usage;
}

}  // namespace
