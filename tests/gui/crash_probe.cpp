// A process under the GUI's crash guard that crashes on request: "segv" or "throw".
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "gui/Source/main/crashreport.h"

namespace {

[[noreturn]] void throwUncaught() noexcept(false) { throw std::runtime_error("not caught"); }

void crashNoexcept() noexcept { throwUncaught(); }

}  // namespace

int main(int argc, char** argv) {
    using namespace vks::gui;
    installCrashGuard();
    static VKUSCrashReport report;
    registerCrashReport(&report);
    if (argc > 1 && std::strcmp(argv[1], "segv") == 0) {
        // An unmapped address that is not null, so that no sanitizer check comes first.
        volatile uintptr_t where = 16;
        *reinterpret_cast<volatile int*>(where) = 1;
    } else if (argc > 1 && std::strcmp(argv[1], "throw") == 0) {
        crashNoexcept();
    }
    return 3;
}
