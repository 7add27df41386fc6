// A process under the GUI's crash guard that crashes on request: "segv", "throw",
// "segv-heap-locked" (a segmentation fault while another thread holds the heap's lock), or
// "abort-at-exit" (SIGABRT after main returned, once the writer was destroyed).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "gui/Source/main/crashreport.h"

namespace {

[[noreturn]] void throwUncaught() noexcept(false) { throw std::runtime_error("not caught"); }

void crashNoexcept() noexcept { throwUncaught(); }

[[noreturn]] void segv() {
    // An unmapped address that is not null, so that no sanitizer check comes first.
    volatile uintptr_t where = 16;
    *reinterpret_cast<volatile int*>(where) = 1;
    __builtin_trap();
}

// malloc_stats() holds the main arena's lock while it prints to stderr; with stderr on a full
// pipe that nobody reads, the lock stays taken for good. Returns once that thread sleeps in
// write(), or after some seconds when it never gets there (a heap of a sanitizer).
void holdHeapLock() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK) != 0) return;
    char fill[4096];
    std::memset(fill, 'x', sizeof fill);
    while (::write(fds[1], fill, sizeof fill) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
    // Only the C library's stderr goes to the pipe; descriptor 2 stays free for the sanitizers'
    // own messages.
    FILE* full = ::fdopen(fds[1], "w");
    if (full == nullptr) return;
    std::setvbuf(full, nullptr, _IONBF, 0);
    // No stream lock: what ends the process may flush every stream, and must not wait for
    // this one.
    ::__fsetlocking(full, FSETLOCKING_BYCALLER);
    stderr = full;
    // From here on this thread must not allocate: the heap it shares is about to be locked.
    static std::atomic<pid_t> tid{0};
    std::thread([] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        ::malloc_stats();
    }).detach();
    while (tid == 0) ::usleep(1000);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    char writing[16];
    std::snprintf(writing, sizeof writing, "%d ", static_cast<int>(SYS_write));
    for (int i = 0; i < 5000; ++i) {
        char line[64] = {};
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)::read(fd, line, sizeof line - 1);
            ::close(fd);
        }
        if (std::strncmp(line, writing, std::strlen(writing)) == 0) return;
        ::usleep(1000);
    }
}

// Destroyed after the writer when made before it, as a sanitizer's exit check would abort.
struct AbortWhenDestroyed {
    ~AbortWhenDestroyed() { ::raise(SIGABRT); }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace vks::gui;
    installCrashGuard();
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "abort-at-exit") static AbortWhenDestroyed late;
    static VKUSCrashReport report;
    registerCrashReport(&report);
    if (what == "segv") {
        segv();
    } else if (what == "throw") {
        crashNoexcept();
    } else if (what == "segv-heap-locked") {
        holdHeapLock();
        segv();
    } else if (what == "abort-at-exit") {
        return 0;
    }
    return 3;
}
