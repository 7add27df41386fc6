// VKSUpdateServiceGUI: the tray application of one user session.
#include <cstdlib>

#include "base/vkregistry.h"
#include "gui/Source/Controll/controll.h"
#include "gui/Source/main/crashreport.h"
#include "gui/Source/main/guihelp.h"

int main(int argc, char** argv) {
    using namespace vks::gui;
    if (printHelpIfAsked(argc, argv)) return 0;
    // The guard first: everything after it that fails ends in a crash report and exit code 0.
    installCrashGuard();
    vks::VKRegistry::setDefaultViewFlags(0);
    static VKUSCrashReport report;
    registerCrashReport(&report);
    Q_INIT_RESOURCE(resource);
    try {
        // Not destroyed on a crash: the report is the last thing the run does.
        auto* controll = new Controll();
        const int result = controll->run(argc, argv);
        delete controll;
        return result;
    } catch (...) {
        reportUncaughtException();
        std::_Exit(0);
    }
}
