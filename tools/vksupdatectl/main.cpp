// vksupdatectl: the VKS Update Service from the command line: its software list, installations,
// stop requests, jobs and events, and a check of the update-server connection.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/vklogger.h"
#include "pel/pel.h"
#include "service/pipeline/internalauth.h"
#include "service/pipeline/pellock.h"
#include "service/pipeline/pellog.h"
#include "service/pipeline/softwarewebservice.h"
#include "service/settings/config.h"
#include "tools/vksupdatectl/admin.h"
#include "tools/vksupdatectl/fetch.h"

namespace {

using namespace vks;

using ctl::kExitFailed;
using ctl::kExitOk;
using ctl::kExitUnreachable;
using ctl::kExitUsage;

// A raw string: the backslashes of the registry paths and the double quotes stand unescaped, and
// the literal ends only at a closing parenthesis followed by HELP and a quote. The text goes out
// through fputs, not as a printf format, so a percent sign in it needs no doubling.
constexpr const char* kHelp = R"HELP(NAME
    vksupdatectl - administer the VKS Update Service and check its update server

SYNOPSIS
    vksupdatectl list [--json] [--port PORT]
    vksupdatectl install [--accept-eula] [--internal] [--json] [--port PORT] PRODUCT [VERSION]
    vksupdatectl stop [--json] [--port PORT] ID
    vksupdatectl status [--watch] [--json] [--port PORT]
    vksupdatectl events [--json] [--take] [--event NAME]... [--ignore NAME]... [--count N]
                        [--timeout SECONDS]
    vksupdatectl [--dev] [--internal] [--log] server-check [--json]
    vksupdatectl [--log] fetch [--json] [--internal] [--retries N] [--deadline SECONDS]
                 [--trust KEYFILE]... [--trust-registry] PRODUCT VERSION DIR
    vksupdatectl COMMAND --help
    vksupdatectl --help

DESCRIPTION
    The commands list, install, stop and status talk to the running service through its
    local control interface (127.0.0.1, on the port the service publishes in the registry),
    as the tray application does; they need no rights beyond reading the registry. events
    waits on the service's named events as the tray application does. Each command has a
    --json form for scripts and its own --help.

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

    events
        Prints the service's named events as they arrive, one line each: the time, the
        event's name and what it means. See 'vksupdatectl events --help'.

    server-check
        Fetches the product list with its versions and prints it as a table: one line per
        version with the product's name on the server, its display name, the version and
        its flags ("newest" for the greatest version of a product, "dev" for a development
        build, "internal" for a product of the internal list). A product without versions
        is shown with a dash. When the server cannot be reached, refuses the login or
        answers the web-service call with an error, the reason is printed on standard error
        (exit status 3 when it could not be reached, 1 otherwise).

    fetch PRODUCT VERSION DIR
        Brings the folder DIR up to VERSION of PRODUCT through the update protocol, as the
        service's download worker does: file list, comparison, difference list, packet,
        download and extraction, resumable after a break. The exit status is 0 only when
        DIR then holds that version; with --trust or --trust-registry the version's signed
        manifest is checked too (exit status 5 when it fails). See 'vksupdatectl fetch --help'.

OPTIONS (server-check, fetch)
    --json
        server-check prints one JSON object instead of the table: {"server":SERVER,
        "products":[{"name":..., "displayName":..., "internal":false, "versions":[
        {"version":"1.1.0.0", "newest":true, "dev":false}]}]}; when it fails, {"server":SERVER,
        "error":TEXT, "reachable":BOOL}. SERVER is {"address":..., "port":N, "proxy":null or
        {"address":..., "port":N}}. For fetch see its --help.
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
    One table for every command; each command's --help says which of them it uses.
    0   done: the command's report was printed, the product installed, the list received,
        the events watched until the end that was asked for
    1   it failed; the reason is printed on standard error (with --json also as JSON)
    2   bad usage
    3   not reached: the service (list, install, stop, status) or the update server
        (server-check, fetch) could not be reached or did not answer
    4   a time limit passed first: events --timeout before --count events arrived, fetch
        --deadline before the folder was brought up to the version
    5   refused: fetch --trust or --trust-registry found the signed manifest missing, badly
        signed, signed by a key not trusted, or not matching the files
    130 install was left with a second Ctrl-C before its job ended (the job goes on)

EXAMPLES
    vksupdatectl list
    vksupdatectl install VKSViewer
    vksupdatectl status --watch
    vksupdatectl events --ignore Heartbeat
    vksupdatectl server-check --json
    vksreg set 'SOFTWARE\Veskaro\VKSUpdateService\Connection' Adress --string 127.0.0.1
    vksreg set 'SOFTWARE\Veskaro\VKSUpdateService\Connection' Port --dword 8097
    VKS_REGISTRY_ROOT=/tmp/demo/registry vksupdatectl --dev server-check
)HELP";

// Returns the usage status itself, so that a caller can report and leave in one statement. The
// message goes to standard error, which keeps standard output empty for a script that reads it.
int usage(const std::string& message) {
    std::fprintf(stderr, "vksupdatectl: %s\nTry 'vksupdatectl --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

// Columns are counted in characters, not bytes, so that names with umlauts line up.
std::size_t displayWidth(const std::string& text) {
    std::size_t width = 0;
    for (unsigned char c : text) {
        // In UTF-8 the bytes after the first one of a character have the form 10xxxxxx, and those
        // are not counted. An "ä" is C3 A4: C3 masked with C0 gives C0 and counts, A4 gives 80 and
        // does not, so the width is 1.
        if ((c & 0xC0) != 0x80) ++width;
    }
    return width;
}

// Works in two passes, because a column's width is known only when every row has been measured.
// The header is simply the first row and is measured like the others.
void printTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may have different lengths; widths grows to the longest one, so that widths[i]
        // exists for every cell in the second pass.
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], displayWidth(row[i]));
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The padding is built by hand because printf field widths count bytes. The
            // subtraction cannot go below zero, since widths[i] is the maximum of its column: in a
            // column of width 7 a cell of 3 characters gets 7 - 3 + 2 = 6 spaces. The last cell
            // gets none, and the loop below removes what an empty last cell leaves behind.
            if (i + 1 < row.size()) line += std::string(widths[i] - displayWidth(row[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

std::string text(const VKString& s) { return toUtf8(s); }

ctl::Json versionsJson(const Software& product) {
    ctl::Json versions = ctl::Json::array();
    for (std::size_t i = 0; i < product.availableVersions.size(); ++i) {
        const SoftwareVersion& version = product.availableVersions[i];
        versions.push_back({{"version", text(version.version.toText(4))},
                            {"newest", static_cast<std::int32_t>(i) == product.newestVersionIndex},
                            {"dev", version.isDev()}});
    }
    return versions;
}

// The first error of a request that never reached the server (the connection's own words).
bool neverConnected(const VKString& firstError) {
    const std::string error = text(firstError);
    static constexpr std::string_view kCannotConnect = ": Cannot connect";
    return error.size() >= kCannotConnect.size() &&
           error.compare(error.size() - kCannotConnect.size(), kCannotConnect.size(),
                         kCannotConnect) == 0;
}

ctl::Json serverJson(const ConnectionInfo& connection) {
    ctl::Json server = {{"address", text(connection.address())}, {"port", connection.port()}};
    const ProxyInfo& proxy = connection.proxy();
    server["proxy"] = proxy.isEnabled()
                          ? ctl::Json{{"address", text(proxy.address())}, {"port", proxy.port()}}
                          : ctl::Json(nullptr);
    return server;
}

int serverCheck(bool isDev, bool internal, bool json) {
    ConnectionInfo connection;
    connection.load();
    const ctl::Json server = serverJson(connection);
    if (!json) std::printf("Update server: %s\n", text(connection.toString()).c_str());

    std::vector<Software> products;
    SoftwareWebservice client;
    const bool ok = client.getProduktListe(isDev, internal, products);
    if (!ok) {
        const VKString reason = client.lastError().isEmpty()
                                    ? VKString(u"the product list could not be read")
                                    : client.lastError();
        const bool reached = !neverConnected(client.lastError());
        if (json) {
            ctl::printJson({{"server", server}, {"error", text(reason)}, {"reachable", reached}});
        }
        std::fprintf(stderr, "vksupdatectl: server-check failed: %s\n", text(reason).c_str());
        return reached ? kExitFailed : kExitUnreachable;
    }
    if (json) {
        ctl::Json list = ctl::Json::array();
        for (const Software& product : products) {
            list.push_back({{"name", text(product.OsteroName)},
                            {"displayName", text(product.DisplayName)},
                            {"internal", product.isInternal},
                            {"versions", versionsJson(product)}});
        }
        ctl::printJson({{"server", server}, {"products", list}});
        return kExitOk;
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
        if (first == "events") return ctl::eventsCommand(rest);
    }
    bool isDev = false;
    bool internal = false;
    bool writeLog = false;
    bool json = false;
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
        } else if (arg == "--json") {
            json = true;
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
    // "vksupdatectl --json fetch ..." means the same as "vksupdatectl fetch --json ...".
    if (command == "fetch" && json) commandArgs.insert(commandArgs.begin(), "--json");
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
        command == "fetch" ? fetchCommand(commandArgs) : serverCheck(isDev, internal, json);
    withPelLock([] { PelExit(); });
    disconnectPelLog();
    VKLogger::shutdown();
    return result;
}
