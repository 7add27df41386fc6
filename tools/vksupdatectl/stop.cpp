// vksupdatectl stop: a stop request for one job.
#include <cstdio>
#include <cstdlib>

#include "tools/vksupdatectl/admin.h"
#include "tools/vksupdatectl/controlclient.h"

namespace vks::ctl {

namespace {

constexpr const char* kStopHelp = R"HELP(NAME
    vksupdatectl stop - stop a download or installation of the VKS Update Service

SYNOPSIS
    vksupdatectl stop [--json] [--port PORT] ID

DESCRIPTION
    Sends a stop request for the job ID (as "vksupdatectl status" shows it) and prints what
    became of the job. A job that waits for its download or installation stops at once and is
    never installed. A running download winds down by itself ("stopping", then "stopped").
    An installation stops before its installing step; once the package's installer or RUN
    script has started, the installation is completed and the job reports its real outcome.
    A finished job is left as it is.

OPTIONS
    --json
        Print one JSON object: {"id":ID, "product":..., "state":82, "stateName":...,
        "stateText":..., "before":..., "position":..., "size":..., "errorCode":...,
        "errorName":...}.
    --port PORT
        Talk to the control interface on this local port instead of the published one.
    -h, --help
        Print this text and exit.

EXIT STATUS
    0   the request was made (also for a job that had already ended)
    1   no job has that identifier, or the service answered with an error
    2   bad usage
    3   the service could not be reached (not running, or no answer)
)HELP";

}  // namespace

int stopCommand(const std::vector<std::string>& args) {
    const CommonOptions o = parseCommon(args, {});
    if (o.help) {
        std::fputs(kStopHelp, stdout);
        return kExitOk;
    }
    if (!o.error.empty()) return usageError("stop", o.error);
    if (!o.flags.empty()) return usageError("stop", "unknown option " + o.flags.front());
    if (o.positional.size() != 1) return usageError("stop", "give the identifier of one job");
    char* end = nullptr;
    const long id = std::strtol(o.positional[0].c_str(), &end, 10);
    if (o.positional[0].empty() || *end != '\0' || id < 0 || id > 0x7FFFFFFF)
        return usageError("stop", "'" + o.positional[0] + "' is not a job identifier");
    try {
        const ControlClient client(o.port);
        const std::optional<DownloadStateInfo> before =
            client.downloadState(static_cast<int32_t>(id));
        if (!before || !client.stopDownload(static_cast<int32_t>(id)))
            return failure("there is no job " + std::to_string(id), o.json);
        const std::optional<DownloadStateInfo> after =
            client.downloadState(static_cast<int32_t>(id));
        const DownloadStateInfo& job = after ? *after : *before;
        if (o.json) {
            Json j = jobJson(job);
            j["before"] = before->State;
            printJson(j);
        } else {
            std::printf("job %ld (%s): %s, now %s\n", id, toUtf8(job.Name).c_str(),
                        before->State == job.State ? "unchanged" : "stop requested",
                        stateWords(job.State).c_str());
        }
    } catch (const ControlError& e) {
        return controlFailure(e, o.json);
    }
    return kExitOk;
}

}  // namespace vks::ctl
