// vksupdatectl: the VKS Update Service from the command line: its software list, installations,
// stop requests and jobs, and a check of the update-server connection.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/vklogger.h"
#include "pel/pel.h"
#include "service/core/config.h"
#include "service/pipeline/internalauth.h"
#include "service/pipeline/pellock.h"
#include "service/pipeline/pellog.h"
#include "service/pipeline/softwarewebservice.h"
#include "service/state/dataprovider.h"
#include "tools/vksupdatectl/admin.h"
#include "tools/vksupdatectl/fetch.h"

namespace {

using namespace vks;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kHelp = R"HELP(NAME
    vksupdatectl - administer the VKS Update Service and check its update server

SYNOPSIS
    vksupdatectl list [--json] [--port PORT]
    vksupdatectl install [--accept-eula] [--internal] [--json] [--port PORT] PRODUCT [VERSION]
    vksupdatectl stop [--json] [--port PORT] ID
    vksupdatectl status [--watch] [--json] [--port PORT]
    vksupdatectl [OPTION]... server-check
    vksupdatectl [--log] fetch [--json] [--internal] [--retries N] [--deadline SECONDS]
                 [--trust KEYFILE]... [--trust-registry] PRODUCT VERSION DIR
    vksupdatectl COMMAND --help
    vksupdatectl --help

DESCRIPTION
    The commands list, install, stop and status talk to the running service through its
    local control interface (127.0.0.1, on the port the service publishes in the registry),
    as the tray application does; they need no rights beyond reading the registry. Each has
    a --json form for scripts and its own --help.

    server-check talks to the update server the way the VKS Update Service does: it reads
    the connection settings from the registry, connects (through the configured SOCKS5
    proxy when one is enabled), logs in with the service's login document and asks the web
    service "vkssoftwareupdate" for the product list and the versions of each product.

COMMANDS
    list
        The service's software list: every product with its installed and offered versions.

    install PRODUCT [VERSION]
        Downloads and installs a product through the service, with a progress bar, and asks
        for its licence agreement on the terminal (--accept-eula for scripts). SIGINT and
        SIGTERM send a stop request for the job (a second one leaves, the job goes on);
        SIGHUP ends the command and leaves the job running in the service.

    stop ID
        A stop request for one job.

    status [--watch]
        The service's downloads and installations; with --watch, follows them as they go.

    server-check
        Fetches the product list with its versions and prints it as a table: one line per
        version with the product's name on the server, its display name, the version and
        its flags ("newest" for the greatest version of a product, "dev" for a development
        build, "internal" for a product of the internal list). A product without versions
        is shown with a dash. When the server cannot be reached, refuses the login or
        answers the web-service call with an error, the reason is printed on standard error
        and the exit status is 1.

    fetch PRODUCT VERSION DIR
        Brings the folder DIR up to VERSION of PRODUCT through the update protocol, as the
        service's download worker does: file list, comparison, difference list, packet,
        download and extraction, resumable after a break. The exit status is 0 only when
        DIR then holds that version; with --trust or --trust-registry the version's signed
        manifest is checked too (exit status 3 when it fails). See 'vksupdatectl fetch --help'.

OPTIONS (server-check, fetch)
    --dev
        Ask in developer mode: the list includes development builds.
    --internal
        Ask for an internal session (internal products too). This needs the provider
        library libSrvAuthProvider.so, found through the system's library search or in the
        folder of this program.
    --log
        Also write the service's log lines, with those of its communication library, into a
        log file (beside the program, or in the folder named by VKS_LOG_DIR).
    -h, --help
        Print this text and exit.

REGISTRY
    HKLM\SOFTWARE\Veskaro\VKSUpdateService\Connection
        Adress (REG_SZ) and Port (REG_DWORD) of the update server. When the key has no
        address, it is created with localhost and 8097, as the service does on its first
        start (this needs write access to the registry).
    HKLM\SOFTWARE\Veskaro\VKSUpdateService\Connection\Proxy
        Adress, Port and Enabled of the SOCKS5 proxy.

ENVIRONMENT
    VKS_REGISTRY_ROOT
        Use the registry below this folder instead of /var/lib/vks/registry.
    VKS_LOG_DIR
        Folder of the log file written with --log.

EXIT STATUS
    0   done: the command's report was printed, the product installed, the list received
    1   it failed; the reason is printed on standard error (see each command's --help)
    2   bad usage

EXAMPLES
    vksupdatectl list
    vksupdatectl install VKSViewer
    vksupdatectl status --watch
    vksupdatectl server-check
    vksreg set 'SOFTWARE\Veskaro\VKSUpdateService\Connection' Adress --string 127.0.0.1
    vksreg set 'SOFTWARE\Veskaro\VKSUpdateService\Connection' Port --dword 8097
    VKS_REGISTRY_ROOT=/tmp/demo/registry vksupdatectl --dev server-check
)HELP";

int usage(const std::string& message) {
    std::fprintf(stderr, "vksupdatectl: %s\nTry 'vksupdatectl --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

// Columns are counted in characters, not bytes, so that names with umlauts line up.
std::size_t displayWidth(const std::string& text) {
    std::size_t width = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++width;
    }
    return width;
}

void printTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], displayWidth(row[i]));
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - displayWidth(row[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

std::string text(const VKString& s) { return toUtf8(s); }

int serverCheck(bool isDev, bool internal) {
    ConnectionInfo connection;
    connection.load();
    std::printf("Update server: %s\n", text(connection.toString()).c_str());

    std::vector<Software> products;
    SoftwareWebservice client;
    const bool ok = client.getProduktListe(isDev, internal, products);
    if (!ok) {
        const VKString reason = client.lastError().isEmpty()
                                    ? VKString(u"the product list could not be read")
                                    : client.lastError();
        std::fprintf(stderr, "vksupdatectl: server-check failed: %s\n", text(reason).c_str());
        return kExitFailed;
    }

    std::vector<std::vector<std::string>> rows = {{"PRODUCT", "DISPLAY NAME", "VERSION", "FLAGS"}};
    for (const Software& product : products) {
        const std::string name = text(product.OsteroName);
        const std::string display = text(product.DisplayName);
        if (product.availableVersions.empty()) {
            rows.push_back({name, display, "-", product.isInternal ? "internal" : ""});
            continue;
        }
        for (std::size_t i = 0; i < product.availableVersions.size(); ++i) {
            const SoftwareVersion& version = product.availableVersions[i];
            std::string flags;
            auto add = [&flags](const char* flag) {
                if (!flags.empty()) flags += ",";
                flags += flag;
            };
            if (static_cast<std::int32_t>(i) == product.newestVersionIndex) add("newest");
            if (version.isDev()) add("dev");
            if (product.isInternal) add("internal");
            rows.push_back({i == 0 ? name : "", i == 0 ? display : "",
                            text(version.version.toText(4)), flags});
        }
    }
    printTable(rows);
    std::printf("%zu product%s\n", products.size(), products.size() == 1 ? "" : "s");
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // The admin commands talk to the running service; everything after the command is theirs.
    if (argc >= 2) {
        const std::string_view first = argv[1];
        const std::vector<std::string> rest(argv + 2, argv + argc);
        if (first == "list") return ctl::listCommand(rest);
        if (first == "install") return ctl::installCommand(rest);
        if (first == "stop") return ctl::stopCommand(rest);
        if (first == "status") return ctl::statusCommand(rest);
    }
    bool isDev = false;
    bool internal = false;
    bool writeLog = false;
    std::string command;
    std::vector<std::string> commandArgs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (command == "fetch") {
            // The rest belongs to the command.
            commandArgs.emplace_back(arg);
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        if (arg == "--dev") {
            isDev = true;
        } else if (arg == "--internal") {
            internal = true;
        } else if (arg == "--log") {
            writeLog = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage("unknown option " + std::string(arg));
        } else if (command.empty()) {
            command = arg;
        } else {
            return usage("unexpected argument " + std::string(arg));
        }
    }
    if (command.empty()) return usage("no command given");
    if (command != "server-check" && command != "fetch") {
        return usage("unknown command '" + command + "'");
    }
    if (command == "fetch" &&
        std::find_if(commandArgs.begin(), commandArgs.end(), [](const std::string& a) {
            return a == "-h" || a == "--help";
        }) != commandArgs.end()) {
        return fetchCommand(commandArgs);
    }

    if (writeLog &&
        (VKLogger::getInstance() == nullptr || !VKLogger::getInstance()->init(VKString()))) {
        std::fprintf(stderr, "vksupdatectl: the log file could not be started\n");
    }
    connectPelLog();
    const int started = withPelLock([] { return PelInit(); });
    if (started != PEL_OK) {
        std::fprintf(stderr, "vksupdatectl: the communication library did not start: %s\n",
                     PelResultToText(started));
        disconnectPelLog();
        VKLogger::shutdown();
        return kExitFailed;
    }
    const int result =
        command == "fetch" ? fetchCommand(commandArgs) : serverCheck(isDev, internal);
    withPelLock([] { PelExit(); });
    disconnectPelLog();
    DataProvider::destroyInstance();
    VKLogger::shutdown();
    return result;
}
