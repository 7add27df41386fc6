// Entry point of VKSUpdateService: the machine identifier, the logger, the communication
// library and the service, started and shut down in a fixed order.
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "base/vkconstants.h"
#include "base/vklogger.h"
#include "base/vkregistry.h"
#include "base/vksysinfo.h"
#include "pel/pel.h"
#include "service/core/platform/servicecontrol.h"
#include "service/pipeline/pellog.h"
#include "service/vkupdatewindowsservice.h"

namespace {

namespace c = vks::constants;
namespace pf = vks::platform;

// The raw string's HELP delimiter lets quotes, backslashes such as those in the registry paths,
// and closing parentheses stand as written. The text starts right after the opening parenthesis,
// so the output has no blank first line. It repeats values that are defined elsewhere, for example
// the ports 49152 and 1024 from xmlrpcport.h, so a change there has to be made here as well.
constexpr const char* kHelp = R"HELP(NAME
    VKSUpdateService - keeps the installed Veskaro products up to date

SYNOPSIS
    VKSUpdateService
    VKSUpdateService --console
    VKSUpdateService --help | --version

DESCRIPTION
    VKSUpdateService is the system service of the VKS Update Service. Once a day at a random
    time between 08:00 and 17:00, after the computer resumes from standby, when a user's tray
    application asks for it, and every five minutes while the last attempt failed, it asks the
    update server which products and versions this computer may have, downloads the packages
    and installs them. It runs as root, normally started by systemd from the unit
    vksupdateservice.service (Type=notify): it reports READY=1 once it runs and STOPPING=1
    when it stops, and SIGTERM (systemctl stop) stops it.

    The tray applications of the logged-in users talk to it over XML-RPC on 127.0.0.1. The
    service takes the first free port from 49152 upwards (after 65535 it goes on at 1024) and
    publishes it in the registry value SOFTWARE\Veskaro\VKSUpdateService\XmlRpc\Port. It tells
    them about changes through named events.

    Started neither by systemd nor with --console, it only logs that it was not started by
    the service manager, prints a hint and ends with status 0.

OPTIONS
    --console
        Run in the terminal instead of under systemd, for development and diagnosis. Ctrl-C
        (SIGINT) or SIGTERM stops the service; it ends after its worker has released
        everything.

    -h, --help
        Print this help and exit.

    -V, --version
        Print the program's name and version and exit.

SIGNALS
    SIGTERM
        Stop the service (the service manager's stop control).
    SIGINT
        Stop the service, with --console only.
    SIGUSR1
        Hand the service an interrogate control; it is written to the log and has no other
        effect.

ENVIRONMENT
    NOTIFY_SOCKET
        Set by systemd; the service sends its status notifications there.
    VKS_REGISTRY_ROOT
        Moves the registry (HKLM and HKCU trees) below this folder, for tests and trials.
    VKS_LOG_DIR
        Folder of the log files (default: the program's own folder; the unit sets
        /var/log/vks).
    VKS_EVENT_DIR
        Folder of the named events (default /dev/shm/vks-events).
    VKS_XMLRPC_FIRST_PORT
        First port of the control port search (1024 to 65535, default 49152), so that
        services run side by side, as in tests, search ranges of their own.
    STATE_DIRECTORY
        Set by systemd (StateDirectory=): the downloads, from which postponed installations
        run at the next start, are kept below $STATE_DIRECTORY/VKUS/.
    TMPDIR
        Without STATE_DIRECTORY the downloads are kept below $TMPDIR/VKUS/ (default
        /tmp/VKUS/).

REGISTRY
    All settings live in the registry key SOFTWARE\Veskaro\VKSUpdateService of
    HKEY_LOCAL_MACHINE (see vksreg(1)):
    devOptions (DWORD)
        Bit 0 set switches the log on, clear switches it off; changes take effect at once.
    MUUID (text)
        The machine identifier, written at every start when the key exists.
    XmlRpc\Port (DWORD)
        The port of the control interface.
    Connection\Adress, Connection\Port
        The update server (default localhost, 8097).
    Connection\Proxy\Adress, Port, Enabled, AdminSettings
        The SOCKS5 proxy to reach it; AdminSettings 1 keeps users from changing it.
    AdminGroup (text)
        When set, only root and members of this group may make changing calls on the
        control port (start and stop downloads, automatic update, licence answers,
        developer mode, proxy, refresh); reading stays open to every local user. The
        caller's uid comes from the kernel. Refused calls answer as failed ones and are
        logged. Unset or empty: every local user may change. Read at every call.
    WaitOnMetered, WaitOnBattery (DWORD)
        1 (the default): unattended downloads wait while the connection is metered, or
        while the computer runs on battery; 0: they do not.
    MaxDownloadKiBps, LimitUserDownloads (DWORD)
        The bandwidth an unattended download may take, in KiB/s (0, the default: no
        limit); LimitUserDownloads 1 limits the downloads a user starts too. Read when a
        download starts.
    RequireSignature (DWORD), Trust
        RequireSignature 1 installs only versions whose signed manifest is valid, signed by
        one of the public keys held as string values of the subkey Trust (0 or missing:
        not checked).

FILES
    /opt/Veskaro/VKSUpdateService/VKSUpdateService
        The program.
    /var/lib/vks/registry/HKLM
        The registry of the machine.
    NNNNNN_VKSUpdateService.VKLog
        One new log file per run, in the log folder, only while devOptions bit 0 is set.

EXIT STATUS
    0   the service ran and stopped, or it was not started by the service manager
    2   the command line was not understood
)HELP";

// Goes to stderr at the end of runService(), because somebody who starts the program by hand would
// otherwise have to look into the log to learn why it ended.
constexpr const char* kNotStartedHint =
    "VKSUpdateService: not started by the service manager; start it with "
    "'systemctl start vksupdateservice' or run 'VKSUpdateService --console' in a terminal\n";

// What main() does with the command line. --console is no command of its own but a flag beside
// these, since it only changes how Run works.
enum class Command { Run, Help, Version, Usage };

// Reads the arguments from left to right, with Run as the result when none of them asks for
// anything else. The order of known options does not matter: "--version --help" and "--help
// --version" both give Help. `console` may be true beside Help or Version, where main() does not
// look at it.
Command parseCommandLine(int argc, char** argv, bool& console) {
    console = false;
    Command command = Command::Run;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--console") {
            console = true;
        } else if (arg == "--help" || arg == "-h") {
            command = Command::Help;
        } else if (arg == "--version" || arg == "-V") {
            // Help outranks Version, so a later --version must not replace it.
            if (command != Command::Help) command = Command::Version;
        } else {
            std::fprintf(stderr, "VKSUpdateService: unknown option '%s'\n", argv[i]);
            // An unknown option ends the parsing at once and outranks everything before it:
            // "--help --foo" gives Usage, not Help.
            return Command::Usage;
        }
    }
    return command;
}

void printVersion() {
    vks::VersionInfo info;
    vks::readOwnVersionInfo(info);
    std::printf("VKSUpdateService (%s) %s\n%s\n", info.productName.c_str(),
                info.productVersion.c_str(), info.legalCopyright.c_str());
}

// Upper-case hexadecimal without leading zeros.
vks::VKString machineIdText(uint64_t id) {
    // A 64-bit value has at most 16 hexadecimal digits, so with the closing NUL 17 of the 24
    // characters are used. For example 0x00AB12 becomes "AB12", and 0 becomes "0".
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRIX64, id);
    return vks::VKString(text);
}

// Brings the parts up in the order registry, logger, PEL, service and takes them down again from
// the service backwards. Each stage needs the one before it: without a ready logger neither PEL
// nor the service is started, and without PEL the service object is not created.
int runService() {
    // Peers that hang up must not end the service through SIGPIPE; a failed write is enough.
    ::signal(SIGPIPE, SIG_IGN);

    VKRegistry::setDefaultViewFlags(0);
    {
        // The inner block ends the life of this key object before the logger starts.
        VKRegistry key;
        // The key is opened, not created: on a machine without it the identifier is not written
        // and the start goes on.
        if (key.open(c::kMainKey)) {
            // Before the logger starts: a failure has no log to go to.
            (void)key.writeString(c::kValueMUUID, machineIdText(vks::machineId(false, false)));
        }
    }

    VKLogger* logger = VKLogger::getInstance();
    const bool loggerReady = logger != nullptr && logger->init(vks::VKString());
    // Held by pointer so that the reset() below can end it at a chosen point, after the logger's
    // shutdown, instead of at the end of the function.
    auto logSwitch = std::make_unique<VKLoggerRegistryListener>();

    vks::VersionInfo info;
    vks::readOwnVersionInfo(info);
    vks::logf(vks::LOG_INFO, u"VKUS STARTING | Name: %1 Version: %2 - Starting", info.productName,
              info.productVersion);

    // Keeps 0 when the logger or PEL fails to start or registerService() throws; the check for the
    // hint below looks at this value.
    int dispatcherResult = 0;
    if (loggerReady) {
        // The library's own lines, "PelInit failed on ..." among them, go into this log.
        vks::connectPelLog();
        if (PelInit() != PEL_OK) {
            vks::log(vks::LOG_ERROR, u"Failed to initialize PEL");
            // PelInit() did not succeed, so there is no PelExit() here; only the log connection
            // and the logger are undone, in reverse order.
            vks::disconnectPelLog();
            VKLogger::shutdown();
        } else {
            VKUpdateWindowsService* service = VKUpdateWindowsService::getInstance();
            // An exception derived from std::exception ends in a log line here, so that the
            // teardown below runs after a failure just as after a normal return.
            try {
                dispatcherResult = service->registerService();
            } catch (const std::exception& e) {
                vks::logf(vks::LOG_ERROR, u"L:%1_%2(): %3", __LINE__, u"main", e.what());
            }
            // The service is stopped and destroyed while PEL is still up, since its pipeline calls
            // the library. The log connection outlasts PelExit() so that lines written during the
            // exit still have a place to go, and the logger itself goes last.
            VKUpdateWindowsService::stopService();
            VKUpdateWindowsService::destroyInstance();
            PelExit();
            vks::disconnectPelLog();
            VKLogger::shutdown();
        }
    }
    logSwitch.reset();

    if (dispatcherResult == VKUpdateWindowsService::kErrorFailedServiceControllerConnect) {
        std::fputs(kNotStartedHint, stderr);
    }
    return 0;
}

}  // namespace

// Help, Version and Usage return before runService(), so they start neither the logger nor the
// service. Requested texts go to stdout with status 0; a misunderstood command line goes to stderr
// with status 2, after the line that parseCommandLine() has already printed about the option.
int main(int argc, char** argv) {
    bool console = false;
    switch (parseCommandLine(argc, argv, console)) {
        case Command::Help:
            std::fputs(kHelp, stdout);
            return 0;
        case Command::Version:
            printVersion();
            return 0;
        case Command::Usage:
            std::fputs("usage: VKSUpdateService [--console] | --help | --version\n", stderr);
            return 2;
        case Command::Run:
            break;
    }
    // runService() takes no parameters, so --console reaches the service only through the launch
    // stored here; it has to be set before the call.
    pf::setServiceLaunch(pf::detectServiceLaunch(console));
    return runService();
}
