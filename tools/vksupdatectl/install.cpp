// vksupdatectl install: a product installed from the terminal, as the tray application's
// download button does it, with a progress bar and the licence question on the terminal.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>

#include "base/vkconstants.h"
#include "tools/vksupdatectl/admin.h"
#include "tools/vksupdatectl/controlclient.h"

namespace vks::ctl {

namespace {

namespace c = vks::constants;

// Starts a product installation in the running service and follows the job to its end, reporting
// as a terminal bar, plain lines or JSON. installCommand resolves the product and version from the
// service's list, starts the job, then loops: read the job, report changes, handle Ctrl-C, answer
// the licence question, wait. Display does the reporting and remembers the last percentage and
// whether a bar is open on the current line. The final job state and the licence answer given here
// together decide the result word and exit status. A ControlError thrown in any step ends the
// command through one handler.
constexpr const char* kInstallHelp = R"HELP(NAME
    vksupdatectl install - install a product through the VKS Update Service

SYNOPSIS
    vksupdatectl install [--accept-eula] [--internal] [--json] [--port PORT] PRODUCT [VERSION]

DESCRIPTION
    Asks the running service to download PRODUCT (its name on the update server, as
    "vksupdatectl list" shows it) in VERSION, or in the newest version the server offers, and
    to install it, exactly as the tray application's download button does. The service
    downloads the package into its own folder, runs the package's scripts or installer and
    removes the folder again; this command follows the job until it has ended and shows its
    progress (a progress bar on a terminal, one line per step otherwise).

    A first installation asks for the product's licence agreement: its text is printed and
    the question is answered on the terminal. Without a terminal the licence is declined
    unless --accept-eula is given. A tray application may answer the same question; the first
    answer counts.

    A product has at most one job at a time: while one has not ended (started by the tray
    application, by an unattended update or by another command), no second one is started and
    this command says which job runs.

    Ctrl-C sends a stop request for the job and waits until it has stopped; a second Ctrl-C
    leaves at once (the job goes on).

SIGNALS
    SIGINT, SIGTERM
        The first sends a stop request for the job and waits until it has stopped (exit
        status 1); the second leaves at once, the job goes on in the service (exit status 130).
    SIGHUP
        Ends this command at once (the terminal went away); the job is not stopped: the
        service goes on with it, and "vksupdatectl status" shows how it ends.

OPTIONS
    --accept-eula
        Accept the licence agreement without asking (for scripts).
    --internal
        Ask for an internal session for the download (products of the internal list always
        do).
    --json
        Print one JSON object per line instead of text: {"event":"state", JOB} when the job
        moves on, {"event":"progress","position":N,"size":N} once per whole percent,
        {"event":"eula","title":...,"accepted":BOOL,"answeredBy":"option"|"terminal"|
        "nobody"}, and last {"event":"result","result":"installed"|"declined"|"stopped"|
        "failed", "version":..., JOB}. JOB holds "id", "product", "state", "stateName",
        "stateText", "position", "size", "errorCode" and "errorName".
    --port PORT
        Talk to the control interface on this local port instead of the published one.
    -h, --help
        Print this text and exit.

EXIT STATUS
    0   the product was installed
    1   it was not: the service does not offer it, the product already has a job, the
        licence was declined, the job was stopped or failed (the reason is printed)
    2   bad usage
    3   the service could not be reached (not running, or no answer)
    130 left with a second Ctrl-C before the job ended

EXAMPLES
    vksupdatectl install VKSViewer
    vksupdatectl install --accept-eula --json VKSPruefer 2.1.5
)HELP";

// Compares byte by byte without regard to case. The casts to unsigned char are needed because
// std::tolower is undefined for negative values, which bytes of UTF-8 names can be where char is
// signed.
bool lowerEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Reports one job in one of three modes: JSON lines, a bar redrawn in place, or plain lines when
// stdout is not a terminal. Text that follows a bar needs endBar first, which state and note see
// to themselves.
class Display {
public:
    Display(bool json, std::string label) : m_json(json), m_label(std::move(label)) {
        m_bar = !json && isatty(STDOUT_FILENO);
    }
    // Closes an open bar on early exits too. When a ControlError is thrown, unwinding runs this
    // before the handler, so the error text starts on a fresh line.
    ~Display() { endBar(); }

    // Called when the job's state has changed. In bar mode the states of showsBar are drawn as
    // part of the bar; the others close it and get a line of their own.
    void state(const DownloadStateInfo& job) {
        if (m_json) {
            Json line{{"event", "state"}};
            // Merges the job's fields into the same object, so event and job data stay on one
            // line.
            line.update(jobJson(job));
            printJson(line);
            return;
        }
        if (m_bar && showsBar(job.State)) {
            progress(job);
            return;
        }
        endBar();
        std::printf("%s: %s\n", m_label.c_str(), stateWords(job.State).c_str());
        std::fflush(stdout);
    }

    void progress(const DownloadStateInfo& job) {
        // The clamp keeps the result within 0 to 100 even if the position passes the size, and
        // size 0 avoids a division by zero. The product needs 64 bits: position 50,000,000 times
        // 100 is 5,000,000,000, above the 32-bit limit of 4,294,967,295.
        const uint32_t percent =
            job.Size == 0
                ? 0
                : static_cast<uint32_t>(static_cast<uint64_t>(std::min(job.Pos, job.Size)) * 100 /
                                        job.Size);
        if (m_json) {
            // Polls that stay within the same whole percent print nothing, and neither does a job
            // whose size is still 0.
            if (job.Size != 0 && percent != m_lastPercent)
                printJson(Json{{"event", "progress"}, {"position", job.Pos}, {"size", job.Size}});
            m_lastPercent = percent;
            return;
        }
        if (!m_bar) {
            // Prints only when the tens digit changes: 19 to 20 gives a line, 20 to 27 none. A
            // jump from 5 to 38 between two polls gives a single line with 38%.
            if (job.Size != 0 && percent / 10 != m_lastPercent / 10) {
                std::printf("%s: %u%% of %s\n", m_label.c_str(), percent,
                            sizeText(job.Size).c_str());
                std::fflush(stdout);
            }
            m_lastPercent = percent;
            return;
        }
        constexpr int kWidth = 30;
        // Rounds down: 47 percent gives 47 * 30 / 100 = 14 hashes and 16 dashes. As percent is at
        // most 100, the count of dashes below can't go negative.
        const int filled = static_cast<int>(percent * kWidth / 100);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(kWidth - filled), '-');
        // The carriage return draws over the previous bar, and the state words are padded to 24
        // columns so that shorter words cover longer ones. Without a newline the text may stay in
        // the buffer, hence the flush.
        std::printf("\r%s [%s] %3u%%  %s / %s  %-24s", m_label.c_str(), bar.c_str(), percent,
                    sizeText(std::min(job.Pos, job.Size)).c_str(), sizeText(job.Size).c_str(),
                    stateWords(job.State).c_str());
        std::fflush(stdout);
        m_barShown = true;
        m_lastPercent = percent;
    }

    void note(const std::string& text) {
        endBar();
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }

    // Ends the bar's line once; further calls do nothing until progress draws a bar again, so it
    // can be called freely.
    void endBar() {
        if (!m_barShown) return;
        std::printf("\n");
        m_barShown = false;
    }

private:
    static bool showsBar(int32_t state) {
        return state == c::STATE_STARTED || state == c::STATE_DOWNLOADING ||
               state == c::STATE_CHECKING || state == c::STATE_UPDATE_WAIT;
    }

    bool m_json;
    std::string m_label;
    bool m_bar = false;
    bool m_barShown = false;
    // Starts at a value no percentage can have, so the first reading counts as a change, also in
    // the comparison by tens (100 against 0 to 10).
    uint32_t m_lastPercent = 1000;
};

}  // namespace

int installCommand(const std::vector<std::string>& args) {
    const CommonOptions o = parseCommon(args, {});
    if (o.help) {
        std::fputs(kInstallHelp, stdout);
        return kExitOk;
    }
    if (!o.error.empty()) return usageError("install", o.error);
    bool acceptEula = false;
    bool internal = false;
    for (const std::string& f : o.flags) {
        if (f == "--accept-eula") {
            acceptEula = true;
        } else if (f == "--internal") {
            internal = true;
        } else {
            return usageError("install", "unknown option " + f);
        }
    }
    if (o.positional.empty() || o.positional.size() > 2)
        return usageError("install", "give a product and, optionally, a version");

    try {
        const ControlClient client(o.port);
        const std::vector<SoftwareInfo> products = client.softwareList();
        const SoftwareInfo* product = nullptr;
        for (const SoftwareInfo& p : products)
            if (toUtf8(p.OsteroName) == o.positional[0]) product = &p;
        for (const SoftwareInfo& p : products)
            if (product == nullptr && lowerEquals(toUtf8(p.OsteroName), o.positional[0]))
                product = &p;
        if (product == nullptr) {
            return failure("the service does not offer '" + o.positional[0] +
                               "' ('vksupdatectl list' shows what it offers)",
                           o.json);
        }
        if (product->availableVersions.empty())
            return failure("the update server offers no version of " + toUtf8(product->OsteroName),
                           o.json);
        VKVersion version;
        std::string offered;
        for (const VKVersion& v : product->availableVersions) {
            offered += (offered.empty() ? "" : ", ") + versionText(v);
            if (o.positional.size() == 1 && v > version) version = v;
            if (o.positional.size() == 2 &&
                VKVersion(fromUtf8(o.positional[1])).toText(3) == v.toText(3))
                version = v;
        }
        if (!version.isValid())
            return failure(toUtf8(product->OsteroName) + " is not offered in version " +
                               o.positional[1] + " (offered: " + offered + ")",
                           o.json);
        const std::string name = toUtf8(product->OsteroName);
        const std::string display = toUtf8(product->DisplayName);
        // The service answers a request for a product that has a job with that job.
        std::vector<DownloadStateInfo> running;
        for (const DownloadStateInfo& j : client.downloadStates())
            if (toUtf8(j.Name) == name && !isFinalState(j.State)) running.push_back(j);
        const int32_t id =
            client.startDownload(name, versionText(version), internal || product->isInternal);
        if (id < 0) return failure("the service refused to download " + name, o.json);
        for (const DownloadStateInfo& j : running) {
            if (j.ID != id) continue;
            return failure(name + " already has a job that has not ended (job " +
                               std::to_string(id) + ": " + stateWords(j.State) +
                               "); no second one was started ('vksupdatectl stop " +
                               std::to_string(id) + "' stops it)",
                           o.json);
        }

        Display out(o.json, name + " " + versionText(version));
        if (!o.json)
            out.note("job " + std::to_string(id) + ": " + display + " " + versionText(version));
        catchInterrupts();
        EventWatch events;
        std::optional<DownloadStateInfo> last;
        std::string eulaResult;  // "", "accepted", "declined"
        bool stopSent = false;
        DownloadStateInfo job;
        for (;;) {
            const std::optional<DownloadStateInfo> now = client.downloadState(id);
            if (!now)
                return failure("the service no longer knows job " + std::to_string(id), o.json);
            job = *now;
            // After a declined licence the job ends as 80 with nothing installed: the result
            // line says so, not a state line that reads "installed".
            const bool declinedEnd = job.State == c::STATE_INSTALLED && eulaResult == "declined";
            if ((!last || last->State != job.State) && (o.json || !declinedEnd)) {
                out.state(job);
            } else if (last->Pos != job.Pos || last->Size != job.Size) {
                out.progress(job);
            }
            last = job;
            if (isFinalState(job.State)) break;

            if (interruptCount() >= 2) {
                out.note("left without waiting; job " + std::to_string(id) + " goes on");
                return kExitLeft;
            }
            if (interruptCount() == 1 && !stopSent) {
                stopSent = true;
                client.stopDownload(id);
                if (!o.json)
                    out.note("stopping job " + std::to_string(id) +
                             " (Ctrl-C again to leave at once)");
            }
            if (eulaResult.empty() && !stopSent &&
                (job.State == c::STATE_QUEUED_INSTALL || job.State == c::STATE_DOWNLOAD_FINISHED)) {
                const EulaShowRequest question = client.eulaShowRequest();
                if (!question.text.isEmpty() && toUtf8(question.title) == display) {
                    bool accepted = false;
                    std::string by;
                    if (acceptEula) {
                        accepted = true;
                        by = "option";
                    } else if (!o.json && isatty(STDIN_FILENO)) {
                        out.note("\nLicence agreement of " + display + ":\n\n" +
                                 toUtf8(question.text));
                        std::printf("\nDo you accept the licence agreement of %s? [y/N] ",
                                    display.c_str());
                        std::fflush(stdout);
                        std::string answer;
                        if (!std::getline(std::cin, answer)) std::cin.clear();
                        accepted = lowerEquals(answer, "y") || lowerEquals(answer, "yes");
                        by = "terminal";
                    } else {
                        by = "nobody";
                        if (!o.json)
                            out.note("no terminal to answer the licence question of " + display +
                                     ": declined (--accept-eula accepts it)");
                    }
                    if (interruptCount() == 0) {
                        client.setEulaAccepted(accepted);
                        eulaResult = accepted ? "accepted" : "declined";
                        if (o.json) {
                            printJson(Json{{"event", "eula"},
                                           {"title", display},
                                           {"accepted", accepted},
                                           {"answeredBy", by}});
                        } else if (by == "option") {
                            out.note("licence agreement of " + display +
                                     " accepted (--accept-eula)");
                        }
                    }
                    continue;
                }
            }
            events.wait(250);
        }
        out.endBar();
        std::string result;
        int code = kExitFailed;
        std::string words;
        if (job.State == c::STATE_INSTALLED && eulaResult != "declined") {
            result = "installed";
            code = kExitOk;
            words = name + " " + versionText(version) + " installed";
        } else if (job.State == c::STATE_INSTALLED) {
            result = "declined";
            words = name + " was not installed: the licence agreement was declined";
        } else if (job.State == c::STATE_CANCELED) {
            result = "stopped";
            words = name + " was not installed: the job was stopped";
        } else {
            result = "failed";
            words = name + " was not installed: " + errorWords(job.ErrorCode);
        }
        if (o.json) {
            Json line{{"event", "result"}, {"result", result}, {"version", versionText(version)}};
            line.update(jobJson(job));
            printJson(line);
        } else if (code == kExitOk) {
            std::printf("%s\n", words.c_str());
        } else {
            std::fprintf(stderr, "vksupdatectl: %s\n", words.c_str());
        }
        return code;
    } catch (const ControlError& e) {
        return controlFailure(e, o.json);
    }
}

}  // namespace vks::ctl
