#include "tools/vksupdatectl/admin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/vkconstants.h"
#include "base/vkcontrol.h"
#include "base/vknamedevent.h"

namespace vks::ctl {

namespace {

namespace c = vks::constants;

std::atomic<int> g_interrupts{0};
int g_interruptPipe[2] = {-1, -1};

// Runs in signal context, so it is limited to an atomic add and write(), which is
// async-signal-safe. The counter is raised first, so a wait woken by the pipe already finds it
// set.
void onInterrupt(int) {
    g_interrupts.fetch_add(1);
    if (g_interruptPipe[1] >= 0) {
        const char one = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_interruptPipe[1], &one, 1);
    }
}

}  // namespace

// Stops at the first bad argument, so check error before using the other fields. Unknown options
// are not refused but land in flags for the caller to judge. Entries of valued include their
// dashes.
CommonOptions parseCommon(const std::vector<std::string>& args,
                          const std::vector<std::string>& valued) {
    CommonOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--port" || a.rfind("--port=", 0) == 0) {
            std::string value;
            if (a == "--port") {
                if (i + 1 >= args.size()) {
                    o.error = "--port needs a number";
                    return o;
                }
                value = args[++i];
            } else {
                value = a.substr(7);
            }
            char* end = nullptr;
            const unsigned long port = std::strtoul(value.c_str(), &end, 10);
            // *end finds leftovers, as in "80x". Numbers too large for strtoul(), and -1, which it
            // wraps around, come out above 65535 and fail too.
            if (value.empty() || *end != '\0' || port == 0 || port > 65535) {
                o.error = "--port needs a number from 1 to 65535, not '" + value + "'";
                return o;
            }
            o.port = static_cast<uint16_t>(port);
        } else if (a == "--") {
            for (++i; i < args.size(); ++i) o.positional.push_back(args[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            // Brings both spellings into one form: with --limit in valued, "--limit 5" and
            // "--limit=5" are both stored as --limit=5.
            const std::string name = a.substr(0, a.find('='));
            bool takesValue = false;
            for (const std::string& v : valued) takesValue = takesValue || v == name;
            if (takesValue && a.find('=') == std::string::npos) {
                if (i + 1 >= args.size()) {
                    o.error = name + " needs a value";
                    return o;
                }
                o.flags.push_back(name + "=" + args[++i]);
            } else {
                o.flags.push_back(a);
            }
        } else {
            o.positional.push_back(a);
        }
    }
    return o;
}

int usageError(const std::string& command, const std::string& message) {
    std::fprintf(stderr,
                 "vksupdatectl %s: %s\nTry 'vksupdatectl %s --help' for more information.\n",
                 command.c_str(), message.c_str(), command.c_str());
    return kExitUsage;
}

int failure(const std::string& message, bool json, int code) {
    if (json) {
        Json j;
        j["error"] = message;
        printJson(j);
    }
    std::fprintf(stderr, "vksupdatectl: %s\n", message.c_str());
    return code;
}

std::string stateWords(int32_t state) {
    switch (state) {
        case c::STATE_NEW:
            return "created";
        case c::STATE_STARTED:
            return "starting";
        case c::STATE_CHECKING:
            return "checking the files";
        case c::STATE_QUEUED_DOWNLOAD:
            return "waiting for its download";
        case c::STATE_DOWNLOADING:
            return "downloading";
        case c::STATE_DOWNLOAD_FINISHED:
            return "downloaded";
        case c::STATE_QUEUED_INSTALL:
            return "waiting for its installation";
        case c::STATE_INSTALLING:
            return "installing";
        case c::STATE_UPDATE_WAIT:
            return "unpacking";
        case c::STATE_INSTALLED:
            return "installed";
        case c::STATE_CANCEL_REQUESTED:
            return "stopping";
        case c::STATE_CANCELED:
            return "stopped";
        case c::STATE_ERROR:
            return "failed";
    }
    // A state without a case still prints, by its number.
    return "in state " + std::to_string(state);
}

std::string stateName(int32_t state) {
    return toUtf8(VKString(c::toText(static_cast<c::JobState>(state))));
}

std::string errorWords(uint32_t error) {
    switch (error) {
        case c::DLERR_NONE:
            // Only a failure reported without its reason gets here.
            return "the service gave no reason";
        case c::DLERR_GENERAL:
            return "the update did not complete";
        case c::DLERR_CONNECTION:
            return "the update server could not be reached";
        case c::DLERR_NO_ANSWER:
            return "the update server did not answer";
        case c::DLERR_UNKNOWN_PRODUCT:
            return "the product is not in the service's software list";
        case c::DLERR_DOWNLOAD:
            return "the download failed";
        case c::DLERR_QUEUE_FOR_RESTART:
            return "the installation could not be postponed to the next start";
        case c::DLERR_FILE:
            return "a file or folder could not be created, opened or found";
        case c::DLERR_EXTRACT:
            return "the package could not be unpacked";
        case c::DLERR_CHECK:
            return "the downloaded files are damaged";
        case c::DLERR_SIGNATURE:
            return "refused: the version's signed manifest is missing, badly signed, signed by "
                   "an unknown key, or does not match its files";
    }
    return "error " + std::to_string(error);
}

std::string errorName(uint32_t error) {
    return toUtf8(VKString(c::toText(static_cast<c::JobError>(error))));
}

bool isFinalState(int32_t state) {
    return state == c::STATE_INSTALLED || state == c::STATE_CANCELED || state == c::STATE_ERROR;
}

std::string versionText(const VKVersion& version) { return toUtf8(version.toText(3)); }

// The limits are exclusive: 1023 gives "1023 B" and 1024 "1 KiB". KiB are rounded to whole
// numbers, so 1048575 prints as "1024 KiB"; 1572864 gives "1.5 MiB".
std::string sizeText(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB",
                      static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    return text;
}

Json jobJson(const DownloadStateInfo& job) {
    Json j;
    j["id"] = job.ID;
    j["product"] = toUtf8(job.Name);
    j["state"] = job.State;
    j["stateName"] = stateName(job.State);
    j["stateText"] = stateWords(job.State);
    j["position"] = job.Pos;
    j["size"] = job.Size;
    j["errorCode"] = job.ErrorCode;
    j["errorName"] = errorName(job.ErrorCode);
    return j;
}

void printJson(const Json& value) {
    std::printf("%s\n", value.dump().c_str());
    // Lets a reader at the other end of a pipe get each value at once.
    std::fflush(stdout);
}

void catchInterrupts() {
    // A second call keeps the existing pipe. If pipe2() fails, both ends are -1: the handler skips
    // its write and poll() ignores the negative descriptor. O_NONBLOCK keeps a full pipe from
    // blocking the handler.
    if (g_interruptPipe[0] < 0 && ::pipe2(g_interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_interruptPipe[0] = g_interruptPipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int interruptCount() { return g_interrupts.load(); }

int interruptHandle() { return g_interruptPipe[0]; }

struct EventWatch::Impl {
    std::vector<std::unique_ptr<VKNamedEvent>> events;
    // Time of the last wait() that returned events, kept here so that the pause spans calls.
    std::chrono::steady_clock::time_point lastSeen{};
};

EventWatch::EventWatch() : m_impl(new Impl) {
    for (const char16_t* name : c::kEventNames) {
        auto event = std::make_unique<VKNamedEvent>(VKString(name));
        // Events that are not valid are left out without a message, so wait() may watch fewer than
        // kEventNames lists.
        if (event->isValid()) m_impl->events.push_back(std::move(event));
    }
}

EventWatch::~EventWatch() { delete m_impl; }

// Returns the names of the set events, or nothing on a time-out or a signal; interruptCount()
// tells those two apart. Events are not polled until minIntervalMs after the last hit, so one that
// stays set cannot make the caller loop without pause.
std::vector<std::string> EventWatch::wait(int timeoutMs, int minIntervalMs) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    const auto quietUntil = m_impl->lastSeen + std::chrono::milliseconds(minIntervalMs);
    std::vector<pollfd> fds;
    fds.push_back({g_interruptPipe[0], POLLIN, 0});
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || interruptCount() > 0) return {};
        const bool quiet = now < quietUntil;
        fds.resize(1);
        if (!quiet)
            for (const auto& e : m_impl->events) fds.push_back({e->handle(), POLLIN, 0});
        // With a hit at 1000 ms, an interval of 200 and the time now 1050, poll() sleeps 150 ms on
        // the interrupt pipe alone, or less if the deadline comes first.
        const auto until = quiet ? std::min(deadline, quietUntil) : deadline;
        // Rounded up, because 0.4 ms cut to 0 would make poll() return at once and the loop spin.
        const int ms =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
        const int r = ::poll(fds.data(), fds.size(), ms);
        // Covers a time-out and a poll() broken by a signal; the checks at the top of the loop
        // decide what follows.
        if (r <= 0) continue;
        if (fds[0].revents != 0) return {};
        std::vector<std::string> set;
        // Slot 0 is the interrupt pipe, so fds[i] belongs to events[i - 1].
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) set.push_back(toUtf8(m_impl->events[i - 1]->name()));
        if (!set.empty()) {
            m_impl->lastSeen = std::chrono::steady_clock::now();
            return set;
        }
    }
}

}  // namespace vks::ctl
