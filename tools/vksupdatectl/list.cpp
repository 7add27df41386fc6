// vksupdatectl list: the service's software list.
#include <algorithm>
#include <cstdio>

#include "tools/vksupdatectl/admin.h"
#include "tools/vksupdatectl/controlclient.h"

namespace vks::ctl {

namespace {

// Asks the service once for its software list and prints it as a single JSON object or as an
// aligned table with a count below. listCommand settles help and usage errors first, fetches the
// list, and then takes one of the two output paths. The table is built completely in memory before
// printing, because a column's width depends on all its rows. installedText and width serve the
// table only.
constexpr const char* kListHelp = R"HELP(NAME
    vksupdatectl list - show the VKS Update Service's software list

SYNOPSIS
    vksupdatectl list [--json] [--port PORT]

DESCRIPTION
    Asks the running service for its software list: every product this PC may have, as the
    update server offers it, merged with what is installed. One line per product shows its
    name on the update server, its display name, the installed version ("-" when the product
    is not installed; "(unofficial)" when the server does not offer that version, "(dev)" for
    a development build), the versions the server offers (the newest last, development
    versions marked "dev"), and whether automatic updates are on. Products of the internal
    list are marked "internal".

    Versions travel between the service and its clients with three components (1.2.0 for
    1.2.0.3); "vksupdatectl install" accepts them as shown.

OPTIONS
    --json
        Print one JSON object instead of the table:
        {"products":[{"name":..., "displayName":..., "installed":"1.1.0" or null,
        "installedOfficial":true, "installedDev":false, "versions":[{"version":"1.2.0",
        "dev":true}], "newest":"1.2.0" or null, "autoUpdate":true, "internal":false}]}
    --port PORT
        Talk to the control interface on this local port instead of the one the service
        publishes in the registry.
    -h, --help
        Print this text and exit.

EXIT STATUS
    0   the list was printed (it may be empty while the service has not reached its update
        server yet)
    1   the service answered with an error; the reason is printed on standard error
    2   bad usage
    3   the service could not be reached (not running, or no answer)
)HELP";

// Builds the INSTALLED cell. The two marks are independent, so an unofficial development build
// shows both, as in "1.1.0 (dev) (unofficial)".
std::string installedText(const SoftwareInfo& p) {
    if (!p.installedVersion.isValid()) return "-";
    std::string text = versionText(p.installedVersion);
    if (p.installedVersion.isDev()) text += " (dev)";
    if (!p.installedVersion.isOfficial()) text += " (unofficial)";
    return text;
}

// Counts UTF-8 characters instead of bytes by skipping continuation bytes, whose top two bits are
// 10. "Prüfer" has 7 bytes but counts as 6; with size() the columns after it would shift.
std::size_t width(const std::string& s) {
    std::size_t w = 0;
    for (unsigned char ch : s) w += (ch & 0xC0) != 0x80 ? 1 : 0;
    return w;
}

}  // namespace

int listCommand(const std::vector<std::string>& args) {
    const CommonOptions o = parseCommon(args, {});
    if (o.help) {
        std::fputs(kListHelp, stdout);
        return kExitOk;
    }
    if (!o.error.empty()) return usageError("list", o.error);
    if (!o.flags.empty()) return usageError("list", "unknown option " + o.flags.front());
    if (!o.positional.empty())
        return usageError("list", "unexpected argument " + o.positional.front());
    std::vector<SoftwareInfo> products;
    try {
        products = ControlClient(o.port).softwareList();
    } catch (const ControlError& e) {
        return controlFailure(e, o.json);
    }
    if (o.json) {
        Json list = Json::array();
        for (const SoftwareInfo& p : products) {
            Json j;
            j["name"] = toUtf8(p.OsteroName);
            j["displayName"] = toUtf8(p.DisplayName);
            if (p.installedVersion.isValid()) {
                j["installed"] = versionText(p.installedVersion);
                j["installedOfficial"] = p.installedVersion.isOfficial();
                j["installedDev"] = p.installedVersion.isDev();
            } else {
                j["installed"] = nullptr;
            }
            Json versions = Json::array();
            VKVersion newest;
            for (const VKVersion& v : p.availableVersions) {
                versions.push_back(Json{{"version", versionText(v)}, {"dev", v.isDev()}});
                if (v > newest) newest = v;
            }
            j["versions"] = versions;
            j["newest"] = newest.isValid() ? Json(versionText(newest)) : Json(nullptr);
            j["autoUpdate"] = p.AutoUpdateEnabled;
            j["internal"] = p.isInternal;
            list.push_back(j);
        }
        printJson(Json{{"products", list}});
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows = {
        {"PRODUCT", "DISPLAY NAME", "INSTALLED", "OFFERED", "AUTO-UPDATE"}};
    for (const SoftwareInfo& p : products) {
        std::string offered;
        for (const VKVersion& v : p.availableVersions) {
            if (!offered.empty()) offered += ", ";
            offered += versionText(v) + (v.isDev() ? " dev" : "");
        }
        rows.push_back({toUtf8(p.OsteroName) + (p.isInternal ? " (internal)" : ""),
                        toUtf8(p.DisplayName), installedText(p), offered.empty() ? "-" : offered,
                        p.AutoUpdateEnabled ? "on" : "off"});
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - width(row[i]) + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
    std::printf("%zu product%s\n", products.size(), products.size() == 1 ? "" : "s");
    return kExitOk;
}

}  // namespace vks::ctl
