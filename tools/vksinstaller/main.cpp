// vksinstaller: the installer program of the VKS Update Service on this platform. It takes the
// arguments the service hands to an installer program ("/i PACKAGE /quiet /qn /norestart",
// "/fpecms PACKAGE", "/x PACKAGE") and runs dpkg with them; its exit status is dpkg's. No shell
// ever sees a package name: dpkg is started directly with an argument vector.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

constexpr int kExitUsage = 2;  // as dpkg's own "fatal or usage" status
constexpr const char* kDefaultDpkg = "/usr/bin/dpkg";
// Takes the place of the caller's PATH, which is not passed on; childEnvironment puts the
// program's own folder in front.
constexpr const char* kStandardPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

constexpr const char* kHelp = R"HELP(NAME
    vksinstaller - install, repair and remove installer packages with dpkg

SYNOPSIS
    vksinstaller /i PACKAGE [/quiet] [/qn] [/norestart] [PROPERTY=VALUE...]
    vksinstaller /f[OPTIONS] PACKAGE [/quiet] [/qn] [/norestart]
    vksinstaller /x PACKAGE|NAME [/quiet] [/qn] [/norestart]
    vksinstaller --help

DESCRIPTION
    The VKS Update Service installs the installer package of a product version (the file
    PRODUCT_SETUP.msi of a download, a Debian package under the update server's file name)
    by starting its installer program, named by the registry value InstallerProgram of the
    key SOFTWARE\Veskaro\VKSUpdateService. vksinstaller is the default installer program: it
    takes the arguments in the form the service passes them and installs with dpkg.

    dpkg is started directly, never through a shell, with DEBIAN_FRONTEND=noninteractive and
    a PATH that begins with the folder of vksinstaller, so that the maintainer scripts of a
    package find the tools installed beside it (vksreg). Standard input is /dev/null.

OPTIONS
    /i PACKAGE
        Installs or upgrades the package file: dpkg --install, keeping changed configuration
        files without asking (--force-confdef --force-confold).

    /f[OPTIONS] PACKAGE
        Repairs the installation from the package file: the same package is installed over
        itself (dpkg --install) and missing configuration files are restored
        (--force-confmiss). The option letters after /f (such as /fpecms) are accepted and
        have no further meaning here.

    /x PACKAGE|NAME
        Removes the package (dpkg --remove). An existing file is read for its package name
        (dpkg --field PACKAGE Package); anything else must be a Debian package name.

    /quiet, /qn, /q, /passive, /norestart, /promptrestart, /forcerestart
        Accepted and without effect: dpkg never shows a dialog, and vksinstaller never
        restarts the computer.

    PROPERTY=VALUE
        Installer properties are accepted and ignored, with a note on standard error.

    --help
        Shows this text.

    Options are recognised without regard to case and may also start with "-".

ENVIRONMENT
    VKS_DPKG
        The dpkg program to run (default /usr/bin/dpkg); tests put a recording fake here.

EXIT STATUS
    The exit status of dpkg: 0 success, 1 the package could not be installed or removed,
    2 a fatal error. 2 also when the arguments are wrong or dpkg cannot be started;
    128 + N when dpkg was ended by signal N.

EXAMPLES
    vksinstaller /i /var/lib/vksupdateservice/VKUS/VKSViewer/VKSViewer_SETUP.msi /quiet /qn
    vksinstaller /x vksviewer
)HELP";

// None means that no action option has been read yet; main uses it to refuse a second action and
// to notice a missing one.
enum class Action { None, Install, Repair, Remove };

// Returns the exit status so that main can report and leave in a single return statement.
int usage(const std::string& message) {
    std::fprintf(stderr, "vksinstaller: %s\nTry 'vksinstaller --help'.\n", message.c_str());
    return kExitUsage;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "/i", "-i", "/I" all read as "i"; anything else gives an empty text.
std::string optionName(std::string_view arg) {
    // "/I" gives "i" and "/fpecms" gives "fpecms", but "/var/a.msi" gives an empty text because of
    // its second slash. "--i" gives "-i", which main refuses as unknown.
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return std::string();
    // An absolute path is a package, not an option.
    if (arg[0] == '/' && arg.find('/', 1) != std::string_view::npos) return std::string();
    return lower(arg.substr(1));
}

// Expects a name already lowered by optionName; the comparison itself is exact.
bool isUiOrRestartOption(const std::string& name) {
    static const char* const kNames[] = {
        "quiet",         "qn",          "q", "qb", "qr", "qf", "passive", "norestart",
        "promptrestart", "forcerestart"};
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

// Debian package names: lower-case letters, digits, "+", "-" and ".", starting with a letter or
// digit, at least two characters.
bool isPackageName(std::string_view name) {
    // "vksviewer" passes, "VKSViewer" and "a" do not. Since the first character is a letter or
    // digit, an accepted name cannot be taken for an option when it follows --remove.
    if (name.size() < 2) return false;
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(name[0])) return false;
    for (char c : name)
        if (!alnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// The link leads to the real program file, so the folder is right even when the program was
// started through a symbolic link or found by PATH. An empty result means the folder is unknown.
std::string ownFolder() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The environment of dpkg: ours, with a PATH that finds the tools beside this program first and
// the system's programs dpkg itself needs, and no questions asked.
std::vector<std::string> childEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // The inherited values are left out rather than followed by new ones, because with two
        // entries of the same name a lookup usually finds the first.
        if (entry.rfind("PATH=", 0) == 0 || entry.rfind("DEBIAN_FRONTEND=", 0) == 0) continue;
        env.emplace_back(entry);
    }
    const std::string folder = ownFolder();
    // The colon is added only with a folder: an empty element at the start of PATH would mean the
    // current directory.
    env.push_back("PATH=" + (folder.empty() ? std::string() : folder + ":") + kStandardPath);
    env.emplace_back("DEBIAN_FRONTEND=noninteractive");
    return env;
}

// The pointers refer into the given strings, which must therefore outlive the result and stay
// unchanged until execve has run. execve needs the null pointer at the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

struct RunResult {
    // Stays in place when the pipe, fork or waitpid fails, so these cases exit with 2 like a
    // failed start.
    int status = kExitUsage;
    std::string output;
};

// Runs dpkg and waits for it; with `capture` its standard output is collected.
RunResult runDpkg(const std::string& dpkg, std::vector<std::string> argv, bool capture) {
    RunResult result;
    // The argument and environment arrays are made before the fork, so the child has only to
    // redirect and exec.
    std::vector<std::string> env = childEnvironment();
    std::vector<char*> argp = pointers(argv);
    std::vector<char*> envp = pointers(env);
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of dpkg and the maintainer scripts; the copy that
    // dup2 makes on descriptor 1 does not carry the flag and survives.
    if (capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "vksinstaller: pipe: %s\n", std::strerror(errno));
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "vksinstaller: fork: %s\n", std::strerror(errno));
        if (capture) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        return result;
    }
    if (pid == 0) {
        // A maintainer script that reads its input gets end of file at once instead of waiting for
        // an answer.
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull >= 0) ::dup2(devNull, 0);
        if (capture) ::dup2(pipeFds[1], 1);
        ::execve(dpkg.c_str(), argp.data(), envp.data());
        // Reached only when execve failed. _exit keeps the child from returning into main and from
        // flushing stdio buffers copied from the parent; the parent then sees 2 as if dpkg had
        // returned it.
        std::fprintf(stderr, "vksinstaller: cannot start %s: %s\n", dpkg.c_str(),
                     std::strerror(errno));
        ::_exit(kExitUsage);
    }
    // The parent's write end has to be closed before reading, since read reports the end only when
    // no writer is left. Reading comes before waitpid because dpkg would block on a full pipe
    // while the parent waited for it to end.
    if (capture) {
        ::close(pipeFds[1]);
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Beyond 64 KiB the data is read but dropped, so that dpkg can go on writing. The size
            // is tested before the append, so the text can reach at most 65535 + 4096 bytes.
            if (result.output.size() < 65536) result.output.append(buffer, static_cast<size_t>(n));
        }
        ::close(pipeFds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "vksinstaller: waitpid: %s\n", std::strerror(errno));
            return result;
        }
    }
    // Without WUNTRACED, waitpid reports only children that have ended, by exit or by signal. An
    // exit with 1 gives 1, signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// stat follows symbolic links, so a link to a package file counts as one; a missing or unreachable
// path gives false.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A relative package path would name a different file once dpkg runs elsewhere, and one that
// starts with "-" would read as an option.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    // Without a known working directory "./" still keeps a name such as "-a.msi" from reading as
    // an option; normally it becomes "/tmp/-a.msi" when started in /tmp.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "./" + path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

// Reads all arguments first, then builds one dpkg command line and runs it, so a wrong argument at
// the end is reported before anything is installed or removed.
int main(int argc, char** argv) {
    Action action = Action::None;
    std::string package;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help ends the program as soon as it is met, even after a complete action; an error
        // further left is reported first.
        if (arg == "--help" || arg == "-h" || arg == "/?" || lower(arg) == "/help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        const std::string name = optionName(arg);
        Action given = Action::None;
        if (name == "i" || name == "package") {
            given = Action::Install;
        } else if (!name.empty() && name[0] == 'f' &&
                   name.find_first_not_of("fpoedcamusv") == std::string::npos) {
            // Each letter must come from the list, so "/fpecms" and a bare "/f" are repairs, while
            // "/forcerestart" fails on its "r" and goes on to the options without effect.
            given = Action::Repair;
        } else if (name == "x" || name == "uninstall") {
            given = Action::Remove;
        } else if (!name.empty() && isUiOrRestartOption(name)) {
            continue;
        } else if (!name.empty()) {
            return usage("unknown option " + arg);
        } else if (arg.find('=') != std::string::npos && arg[0] != '/') {
            // "ALLUSERS=1" ends up here. An argument starting with "/" does not, so "/tmp/a=b.msi"
            // without an action before it is refused instead of silently ignored.
            std::fprintf(stderr, "vksinstaller: property %s ignored\n", arg.c_str());
            continue;
        } else {
            return usage("unexpected argument " + arg);
        }
        if (action != Action::None) return usage("only one of /i, /f and /x may be given");
        if (i + 1 >= argc || std::string_view(argv[i + 1]).empty())
            return usage("option " + arg + " needs a package");
        // The package is taken as it stands, without optionName: "/i /setup.msi" works although
        // "/setup.msi" alone would be an unknown option. In "/i /quiet" the word "/quiet" is thus
        // the package, and the file check below refuses it.
        action = given;
        package = argv[++i];
    }
    if (action == Action::None) return usage("one of /i, /f and /x is needed");

    const char* fromEnv = std::getenv("VKS_DPKG");
    // An empty VKS_DPKG counts as unset. execve does not search PATH, so the value has to be a
    // path to the program.
    const std::string dpkg = fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : kDefaultDpkg;

    std::vector<std::string> command = {dpkg};
    if (action == Action::Install || action == Action::Repair) {
        // Checked here so that a mistyped path ends with a clear message and status 2, without
        // starting dpkg.
        if (!isRegularFile(package)) return usage("no package file " + package);
        // The two work together: confold settles the cases for which confdef finds no default
        // action, so no question remains.
        command.insert(command.end(), {"--force-confdef", "--force-confold"});
        if (action == Action::Repair) command.emplace_back("--force-confmiss");
        command.emplace_back("--install");
        command.push_back(absolutePath(package));
    } else {
        std::string name = package;
        // A file takes precedence: "/x vksviewer" reads the package name from a file called
        // vksviewer if the current directory has one, and otherwise takes the word itself as the
        // name.
        if (isRegularFile(package)) {
            const RunResult field =
                runDpkg(dpkg, {dpkg, "--field", absolutePath(package), "Package"}, true);
            // dpkg prints the field with a line end, so "vksviewer\n" has to lose it before
            // isPackageName can accept it.
            name = field.output;
            while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
            // Status 0 alone is not enough, since the output may be empty or no valid name. The
            // exit status is then 2, and otherwise the one dpkg gave.
            if (field.status != 0 || !isPackageName(name)) {
                std::fprintf(stderr, "vksinstaller: %s has no package name\n", package.c_str());
                return field.status != 0 ? field.status : kExitUsage;
            }
        } else if (!isPackageName(name)) {
            return usage("neither a package file nor a package name: " + package);
        }
        command.insert(command.end(), {"--remove", name});
    }
    // This text is for the reader of the log only; dpkg gets the vector, in which a path with
    // spaces stays one argument. It is written first so that it stands before dpkg's own messages.
    std::string line;
    for (const std::string& a : command) line += (line.empty() ? "" : " ") + a;
    std::fprintf(stderr, "vksinstaller: %s\n", line.c_str());
    std::fflush(stderr);
    // Nothing is captured here, so dpkg's output goes straight to the caller's standard output.
    return runDpkg(dpkg, command, false).status;
}
