// vksupdatectl status: the service's jobs, once or following the service's events.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/vkconstants.h"
#include "tools/vksupdatectl/admin.h"
#include "tools/vksupdatectl/controlclient.h"

namespace vks::ctl {

namespace {

namespace c = vks::constants;

// The JSON forms described here are a contract with scripts: the event names and keys must agree
// with the objects that statusCommand builds.
constexpr const char* kStatusHelp = R"HELP(NAME
    vksupdatectl status - show the downloads and installations of the VKS Update Service

SYNOPSIS
    vksupdatectl status [--watch] [--json] [--port PORT]

DESCRIPTION
    Prints every job the running service has had since it started: its identifier, the
    product, what it is doing (waiting, downloading, installing, installed, stopped, failed),
    its download progress and, for a failed job, the reason. When unattended downloads wait
    (the connection is metered, the computer runs on battery), a last line says why.

    With --watch, vksupdatectl then follows the service's events and prints a line whenever a
    job starts, moves on or ends, when the software list changes and when an installation asks
    for its licence agreement, when unattended downloads begin or end to wait, until it is
    interrupted (Ctrl-C). It only looks at the events:
    a tray application of the same machine still receives every one of them.

OPTIONS
    --watch
        Keep following the service after the first report.
    --json
        Without --watch, print one JSON object {"jobs":[JOB...]}, with "unattendedWait":WAIT
        added while unattended downloads wait; with --watch, print one JSON object per line:
        {"event":"job", JOB}, {"event":"softwareList"}, {"event":"eula","title":...} and
        {"event":"unattendedWait", WAIT} (no reasons when the wait ended). JOB holds "id",
        "product", "state", "stateName", "stateText", "position", "size", "errorCode" and
        "errorName". WAIT is {"reasons":[...],"text":...,"waitingJobs":N} with the reasons
        "metered" and "battery".
    --port PORT
        Talk to the control interface on this local port instead of the published one.
    -h, --help
        Print this text and exit.

EXIT STATUS
    0   the report was printed (with --watch: until interrupted)
    1   the service answered with an error
    2   bad usage
    3   the service could not be reached, or stopped answering while watched
)HELP";

std::string progressText(const DownloadStateInfo& j) {
    // A size of zero means there is nothing to divide by, so the progress is a dash.
    if (j.Size == 0) return "-";
    const uint32_t pos = std::min(j.Pos, j.Size);
    // The product needs 64 bits: from a position of 42,949,673 on, a hundred times the value no
    // longer fits into 32. With 50,000,000 of 200,000,000 the result is 25%. The division rounds
    // down, so 100% appears only at the full size, and the clamp above keeps it from going higher.
    return std::to_string(static_cast<uint64_t>(pos) * 100 / j.Size) + "% of " + sizeText(j.Size);
}

// Progress is added only while the job downloads and its size is known, the reason only in the
// error state, so other states end after their own words.
std::string jobLine(const DownloadStateInfo& j) {
    std::string line =
        "job " + std::to_string(j.ID) + " (" + toUtf8(j.Name) + "): " + stateWords(j.State);
    if (j.State == c::STATE_DOWNLOADING && j.Size != 0) line += ", " + progressText(j);
    if (j.State == c::STATE_ERROR) line += ": " + errorWords(j.ErrorCode);
    return line;
}

// Inside this namespace the name hides the C library's clock(), so the calls below get the wall
// time as text, not processor time.
std::string clock() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The format gives eight characters and a terminator, which fit into the 16 bytes.
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// The column widths are minimums: a longer name is not cut but pushes the rest of its row to the
// right.
void printTable(const std::vector<DownloadStateInfo>& jobs) {
    if (jobs.empty()) {
        std::printf("no jobs\n");
        return;
    }
    std::printf("%-6s %-24s %-30s %-18s %s\n", "ID", "PRODUCT", "STATE", "PROGRESS", "ERROR");
    for (const DownloadStateInfo& j : jobs) {
        // The error column shows a dash only when the code is 0 and the job has not failed. A
        // failed job with code 0 still gets a text, and so does a code left on a job in another
        // state.
        std::printf(
            "%-6d %-24s %-30s %-18s %s\n", j.ID, toUtf8(j.Name).c_str(),
            stateWords(j.State).c_str(), progressText(j).c_str(),
            j.ErrorCode == 0 && j.State != c::STATE_ERROR ? "-" : errorWords(j.ErrorCode).c_str());
    }
}

// What a list change is judged by: names, versions and flags of every product.
std::string listSignature(const std::vector<SoftwareInfo>& products) {
    std::string out;
    for (const SoftwareInfo& p : products) {
        out += toUtf8(p.OsteroName) + "|" + toUtf8(p.DisplayName) + "|" +
               toUtf8(p.installedVersion.toText(4)) +
               (p.installedVersion.isOfficial() ? "o" : "u") + (p.AutoUpdateEnabled ? "a" : "m") +
               "|";
        for (const VKVersion& v : p.availableVersions)
            out += toUtf8(v.toText(4)) + (v.isDev() ? "d," : ",");
        out += "\n";
    }
    return out;
}

Json waitJson(const UnattendedWaitInfo& wait) {
    Json reasons = Json::array();
    if (wait.reasons & c::WAIT_METERED) reasons.push_back("metered");
    if (wait.reasons & c::WAIT_ON_BATTERY) reasons.push_back("battery");
    return Json{
        {"reasons", reasons}, {"text", toUtf8(wait.text)}, {"waitingJobs", wait.waitingJobs}};
}

// Compares only what can move within one job; the caller has already matched the two by their
// identifier.
bool sameReport(const DownloadStateInfo& a, const DownloadStateInfo& b) {
    return a.State == b.State && a.Pos == b.Pos && a.Size == b.Size && a.ErrorCode == b.ErrorCode;
}

}  // namespace

int statusCommand(const std::vector<std::string>& args) {
    const CommonOptions o = parseCommon(args, {});
    if (o.help) {
        std::fputs(kStatusHelp, stdout);
        return kExitOk;
    }
    if (!o.error.empty()) return usageError("status", o.error);
    bool watch = false;
    for (const std::string& f : o.flags) {
        if (f == "--watch") {
            watch = true;
        } else {
            return usageError("status", "unknown option " + f);
        }
    }
    if (!o.positional.empty())
        return usageError("status", "unexpected argument " + o.positional.front());
    try {
        const ControlClient client(o.port);
        std::vector<DownloadStateInfo> jobs = client.downloadStates();
        if (!watch) {
            const std::optional<UnattendedWaitInfo> wait = client.unattendedWait();
            if (o.json) {
                Json list = Json::array();
                for (const DownloadStateInfo& j : jobs) list.push_back(jobJson(j));
                Json report{{"jobs", list}};
                if (wait && wait->reasons != c::WAIT_NONE)
                    report["unattendedWait"] = waitJson(*wait);
                printJson(report);
            } else {
                printTable(jobs);
                if (wait && wait->reasons != c::WAIT_NONE)
                    std::printf("Unattended downloads wait: %s\n", toUtf8(wait->text).c_str());
            }
            return kExitOk;
        }
        catchInterrupts();
        EventWatch events;
        std::string lastList = listSignature(client.softwareList());
        std::string lastEula;
        std::map<int32_t, DownloadStateInfo> known;
        auto report = [&](const std::vector<DownloadStateInfo>& now) {
            for (const DownloadStateInfo& j : now) {
                const auto it = known.find(j.ID);
                if (it != known.end() && sameReport(it->second, j)) continue;
                // Progress alone is reported once per whole percent.
                if (it != known.end() && it->second.State == j.State && j.Size != 0 &&
                    it->second.Size == j.Size &&
                    static_cast<uint64_t>(it->second.Pos) * 100 / j.Size ==
                        static_cast<uint64_t>(j.Pos) * 100 / j.Size)
                    continue;
                known[j.ID] = j;
                if (o.json) {
                    Json line = Json{{"event", "job"}};
                    line.update(jobJson(j));
                    printJson(line);
                } else {
                    std::printf("%s %s\n", clock().c_str(), jobLine(j).c_str());
                    std::fflush(stdout);
                }
            }
        };
        uint32_t lastWait = c::WAIT_NONE;
        auto reportWait = [&](const std::optional<UnattendedWaitInfo>& wait) {
            const UnattendedWaitInfo now = wait.value_or(UnattendedWaitInfo{});
            if (now.reasons == lastWait) return;
            lastWait = now.reasons;
            if (o.json) {
                Json line = Json{{"event", "unattendedWait"}};
                line.update(waitJson(now));
                printJson(line);
            } else if (now.reasons != c::WAIT_NONE) {
                std::printf("%s Unattended downloads wait: %s\n", clock().c_str(),
                            toUtf8(now.text).c_str());
            } else {
                std::printf("%s Unattended downloads go on\n", clock().c_str());
            }
        };
        if (!o.json) printTable(jobs);
        for (const DownloadStateInfo& j : jobs) known[j.ID] = j;
        if (o.json) {
            known.clear();
            report(jobs);
        }
        reportWait(client.unattendedWait());
        std::fflush(stdout);
        while (interruptCount() == 0) {
            const std::vector<std::string> set = events.wait(1000);
            if (interruptCount() > 0) break;
            // An event that no tray application takes stays set: what is reported is what
            // changed, not that an event was seen.
            for (const std::string& name : set) {
                if (name == toUtf8(VKString(c::kEventNewSoftwareListAvailable))) {
                    const std::string list = listSignature(client.softwareList());
                    if (list == lastList) continue;
                    lastList = list;
                    if (o.json) {
                        printJson(Json{{"event", "softwareList"}});
                    } else {
                        std::printf("%s the software list changed\n", clock().c_str());
                    }
                } else if (name == toUtf8(VKString(c::kEventShowEula))) {
                    const EulaShowRequest eula = client.eulaShowRequest();
                    const std::string question = toUtf8(eula.title) + "\n" + toUtf8(eula.text);
                    if (eula.text.isEmpty() || question == lastEula) continue;
                    lastEula = question;
                    if (o.json) {
                        printJson(Json{{"event", "eula"}, {"title", toUtf8(eula.title)}});
                    } else {
                        std::printf("%s %s asks for its licence agreement to be accepted\n",
                                    clock().c_str(), toUtf8(eula.title).c_str());
                    }
                }
            }
            std::fflush(stdout);
            report(client.downloadStates());
            reportWait(client.unattendedWait());
            std::fflush(stdout);
        }
    } catch (const ControlError& e) {
        return controlFailure(e, o.json);
    }
    return kExitOk;
}

}  // namespace vks::ctl
