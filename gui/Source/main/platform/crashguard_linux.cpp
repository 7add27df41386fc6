// The crash guard on Linux: signal handlers on an alternate stack and a terminate handler map
// to the report's exception codes. After a crash only async-signal-safe calls are made.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "base/vkstring.h"
#include "base/vksysinfo.h"
#include "gui/Source/main/crashreport.h"

extern char** environ;

namespace vks::gui {

namespace {

// Resolved when the guard is armed.
char g_viewer[4096];
char g_osName[256];
long g_utcOffset = 0;
pid_t g_mainThread = 0;
uintptr_t g_stackLow = 0;
CrashText g_text;
volatile sig_atomic_t g_reporting = 0;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr unsigned kReportSeconds = 30;
// The report's own copy, with the trace lines appended.
CrashText g_fileText;

void copyBounded(char* to, std::size_t size, const char* from) {
    std::size_t i = 0;
    for (; from != nullptr && from[i] != '\0' && i + 1 < size; ++i) to[i] = from[i];
    to[i] = '\0';
}

bool findOnPath(const char* program, char* out, std::size_t size) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs(path);
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start);
        if (candidate.empty()) candidate.push_back('.');  // an empty entry is the current folder
        candidate.push_back('/');
        candidate.append(program);
        if (::access(candidate.c_str(), X_OK) == 0 && candidate.size() < size) {
            copyBounded(out, size, candidate.c_str());
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

void startViewer(const char* fileName) {
    if (g_viewer[0] == '\0') return;
    // Not fork(): it takes the heap's locks first, which the crashed code or another thread
    // may hold for ever. _Fork() runs no handlers and takes no lock.
    const pid_t child = ::_Fork();
    if (child == 0) {
        char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(fileName), nullptr};
        ::execve(g_viewer, argv, environ);
        ::_exit(127);
    }
    // Not waited for: the process ends right after, and the viewer outlives it.
}

// Whether the crash was taken care of: false when no writer is registered (before main
// registers one, or after it was destroyed at exit), and the signal is to end the process.
bool report(uint32_t code, uint64_t address) {
    if (g_reporting) return true;
    ICrashReportWriter* writer = registeredCrashReport();
    if (writer == nullptr) return false;
    g_reporting = 1;
    // Whatever still blocks the report (a hung file system), the process ends.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGALRM, &dfl, nullptr);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    ::alarm(kReportSeconds);
    buildCrashText(code, address, crashTimeNow(), g_osName, g_text);
    writer->writeReport(g_text);
    return true;
}

// The signal's default action once the handler returns (it is blocked until then).
void endBySignal(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void onSignal(int signal, siginfo_t* info, void* context) {
    // Only the main thread runs inside the guard; a crash elsewhere ends the process as usual.
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != g_mainThread) {
        endBySignal(signal);
        return;
    }
    uint64_t address = 0;
#if defined(__x86_64__)
    address = static_cast<uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    address = static_cast<uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
    (void)context;
#endif
    const auto fault = reinterpret_cast<uintptr_t>(info->si_addr);
    // A fault just below the lowest page of the main stack is the stack running out.
    const bool overflow = signal == SIGSEGV && g_stackLow != 0 &&
                          fault + 1024 * 1024 >= g_stackLow && fault < g_stackLow + 64 * 1024;
    if (!report(crashCodeForSignal(signal, info->si_code, overflow), address)) {
        endBySignal(signal);
        return;
    }
    ::_exit(0);
}

void onTerminate() {
    if (!report(kCrashProgramException, 0)) std::abort();
    ::_exit(0);
}

}  // namespace

CrashTime crashTimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t local = static_cast<int64_t>(now.tv_sec) + g_utcOffset;
    int64_t days = local / 86400;
    int64_t secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    CrashTime t;
    civilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(secs / 3600);
    t.minute = static_cast<int>(secs % 3600 / 60);
    t.second = static_cast<int>(secs % 60);
    return t;
}

bool writeCrashFile(CrashText& text, const char* prefix, char* nameOut, std::size_t nameSize) {
    appendCrashTraceLines(text);
    char name[261];
    int fd = -1;
    for (int n = 1; n <= 99999; ++n) {
        CrashText num;
        num.appendInt(n, 3, true);
        name[0] = '\0';
        std::size_t len = 0;
        for (const char* parts[] = {prefix, "Protocol_", num.data(), ".txt"}; const char* p : parts)
            for (; *p != '\0' && len < 260; ++p) name[len++] = *p;
        name[len] = '\0';
        // A new file only: an existing report (or anything planted under its name) is kept.
        fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (nameOut != nullptr) copyBounded(nameOut, nameSize, name);
    bool written = false;
    if (fd >= 0) {
        std::size_t done = 0;
        while (done < text.length()) {
            const ssize_t n = ::write(fd, text.data() + done, text.length() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        written = done == text.length();
        ::close(fd);
    }
    startViewer(name);
    return written;
}

void VKUSCrashReport::writeReport(const CrashText& text) {
    // writeCrashFile appends the trace lines, so it works on its own copy.
    g_fileText = text;
    writeCrashFile(g_fileText, "./CrashReport_", nullptr, 0);
}

void installCrashGuard() {
    if (!findOnPath("xdg-open", g_viewer, sizeof g_viewer)) g_viewer[0] = '\0';
    copyBounded(g_osName, sizeof g_osName, toUtf8(currentOsRelease().name).c_str());
    const time_t now = ::time(nullptr);
    tm local{};
    if (::localtime_r(&now, &local) != nullptr) g_utcOffset = local.tm_gmtoff;
    g_mainThread = static_cast<pid_t>(::syscall(SYS_gettid));

    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        void* low = nullptr;
        size_t size = 0;
        if (::pthread_attr_getstack(&attr, &low, &size) == 0)
            g_stackLow = reinterpret_cast<uintptr_t>(low);
        ::pthread_attr_destroy(&attr);
    }

    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) ::sigaction(s, &sa, nullptr);
    std::set_terminate(onTerminate);
}

void reportUncaughtException() { report(kCrashProgramException, 0); }

}  // namespace vks::gui
