// vksupdatectl events: the service's named events as they arrive.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "base/platform/namedevent_platform.h"
#include "base/vkconstants.h"
#include "base/vknamedevent.h"
#include "tools/vksupdatectl/admin.h"
#include "tools/vksupdatectl/eventreport.h"

namespace vks::ctl {

namespace {

namespace c = vks::constants;
using Clock = std::chrono::steady_clock;

constexpr const char* kEventsHelp = R"HELP(NAME
    vksupdatectl events - print the named events of the VKS Update Service as they arrive

SYNOPSIS
    vksupdatectl events [--json] [--take] [--event NAME]... [--ignore NAME]... [--count N]
                        [--timeout SECONDS]

DESCRIPTION
    Waits on the twelve named events with which the service tells its tray applications
    that something is worth asking for again, and prints one line for each setting seen:
    the local time, the event's name and what the service means by it. A message on
    standard error says when the watch has begun; settings made before it are not shown
    (with --take, those still waiting are taken and shown first).
    The service need not be running: the events are opened (or created) in the events
    folder, and the first settings appear when it starts.

    The events are only watched, not taken: a tray application of the same machine still
    receives every one of them. A setting that such an application takes before this
    watch has looked may be missed; settings that come faster than they are printed are
    shown as one line with their number. Of the settings that pile up in an event that
    nobody takes, all but one are dropped when it is half full, so that it never fills up
    (it stays set for whoever takes it). With --take, vksupdatectl waits on the events as a
    tray application does and takes each setting (then that application does not get it).

    The watch ends with SIGINT or SIGTERM (Ctrl-C), after --count lines, or when the time
    of --timeout has passed.

    The events (NAME may leave out the "VKUS_event_" at its start; any case):
        VKUS_event_serviceInit               the service has started
        VKUS_event_Heartbeat                 the service is alive (every 2 seconds)
        VKUS_event_newSoftwareListAvailable  the software list was rebuilt
        VKUS_event_updateDownloadState       downloads or installations are under way or
                                             have just ended
        VKUS_event_newNotification           a notification for the user was queued
        VKUS_event_DeveloperModeChanged      the developer mode or the internal check was set
        VKUS_event_showEula                  an installation waits for its licence agreement
        VKUS_event_GuiCloseRequest           the tray applications are asked to close
        VKUS_event_showRequest               a tray application is asked to come to the front
        VKUS_event_requestSelfUpdate, VKUS_event_downloadFinished, VKUS_event_Error
                                             never set by the service

OPTIONS
    --json
        Print one JSON object per line: {"time":"2027-01-04T07:12:03.045+0100",
        "event":NAME, "meaning":TEXT, "settings":N}.
    --take
        Take the settings, as a tray application does, instead of only watching them.
    --event NAME
        Only this event (may be given several times).
    --ignore NAME
        Not this event (may be given several times), for example --ignore Heartbeat.
    --count N
        End after N lines.
    --timeout SECONDS
        End when SECONDS (a decimal number) have passed.
    -h, --help
        Print this text and exit.

ENVIRONMENT
    VKS_EVENT_DIR
        Use the events in this folder instead of /dev/shm/vks-events.

EXIT STATUS
    0   ended by a signal, after --count lines, or at the end of a --timeout without --count
    1   the events could not be opened
    2   bad usage
    4   --timeout passed before --count lines were printed

EXAMPLES
    vksupdatectl events --ignore Heartbeat
    vksupdatectl events --json --event newSoftwareListAvailable --count 1 --timeout 30
)HELP";

struct Options {
    bool json = false;
    bool take = false;
    // Both sets hold names in the spelling of the event table. An empty set here means all events;
    // a name in both sets is left out, since eventsCommand() applies the ignored ones as well.
    std::set<std::string> only;
    std::set<std::string> ignored;
    long count = 0;      // 0: no limit
    double timeout = 0;  // seconds; 0: no limit
};

// Cuts at the first '=', so "--event=a=b" gives "a=b". Without one, npos + 1 is 0 and the whole
// flag comes back, which the callers' checks then refuse.
std::string flagValue(const std::string& flag) { return flag.substr(flag.find('=') + 1); }

// Settings waiting in an event that nobody has taken (one byte each).
std::uint32_t waiting(int handle) {
    int n = 0;
    if (::ioctl(handle, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::uint32_t>(n);
}

// Drops the settings surplusSettings() names; returns the settings waiting afterwards.
std::uint32_t keepRoom(int handle, std::uint32_t now) {
    // If the pipe's size cannot be had, 0 is passed on, and then all settings but one are dropped.
    const int capacity = ::fcntl(handle, F_GETPIPE_SZ);
    std::uint32_t drop =
        surplusSettings(now, capacity > 0 ? static_cast<std::uint32_t>(capacity) : 0);
    char buffer[4096];
    // Reads at most the surplus, so that one setting is left for its taker: 39999 goes in nine
    // full reads of 4096 and one of 3135. An error or an end stops the loop early.
    while (drop > 0) {
        const ssize_t n = ::read(handle, buffer, std::min<std::size_t>(drop, sizeof buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        drop -= static_cast<std::uint32_t>(n);
    }
    // Read afresh and not worked out from the drop, as other programs may have set or taken the
    // event meanwhile.
    return waiting(handle);
}

class Printer {
public:
    Printer(bool json, long limit) : m_json(json), m_limit(limit) {}
    void print(const std::string& name, std::uint32_t settings) {
        // One wake-up can bring several events; those past the limit are not printed. The limit
        // counts lines, so "(3 settings)" is one.
        if (done()) return;
        const std::string time = eventTime(std::chrono::system_clock::now());
        if (m_json) {
            printJson(eventJson(time, name, settings));
        } else {
            std::printf("%s\n", eventLine(time, name, settings).c_str());
            // Standard output into a pipe or file is buffered in blocks; without the flush a
            // reader would get the lines much later.
            std::fflush(stdout);
        }
        ++m_printed;
    }
    bool done() const { return m_limit > 0 && m_printed >= m_limit; }

private:
    bool m_json;
    long m_limit;
    long m_printed = 0;
};

// Milliseconds until `deadline` (at least 0), or -1 without one.
int msUntil(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
}

// SIGINT and SIGTERM end the wait through a descriptor of their own: blocked, they wait in a
// signalfd that the wait polls beside the events, so no handler has to run between a check
// and the wait. The signals stay blocked until the program ends; what arrived is read here.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        // Blocking comes first: an unblocked signal would end the program by its default action
        // and not reach the descriptor. If either call fails, m_fd stays -1, which eventsCommand()
        // checks.
        if (::sigprocmask(SIG_BLOCK, &m_set, nullptr) == 0)
            m_fd = ::signalfd(-1, &m_set, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~StopSignals() {
        if (m_fd < 0) return;
        signalfd_siginfo info;
        // Takes what is still pending until a read comes up short. The descriptor must be
        // non-blocking for that, or the last read would hang.
        while (::read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        ::close(m_fd);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int handle() const { return m_fd; }
    // Whether a stop signal came; it stays to be seen by the next wait too.
    bool pending() const {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    sigset_t m_set;
    int m_fd = -1;
};

// Watches without taking: every event is watched edge-triggered, so that each setting wakes
// the watch, also while earlier settings wait in the event because nobody took them. What an
// event holds tells how many settings came since the last look.
bool watch(std::vector<std::unique_ptr<VKNamedEvent>>& events, Printer& out,
           const std::optional<Clock::time_point>& deadline, const StopSignals& stopSignals,
           bool& timedOut) {
    // The order is fixed: register the descriptors, use up their first reports, note the levels,
    // then wait. A wake-up becomes a count by comparing the event's level with the noted one.
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) {
        std::fprintf(stderr, "vksupdatectl: no poller: %s\n", std::strerror(errno));
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{poller};
    // One past the last event index, so a report from the stop descriptor cannot be mistaken for
    // an event.
    const std::uint64_t kStop = events.size();
    epoll_event stop{};
    // Level-triggered, unlike the events: a signal that nobody has read is reported again by each
    // wait.
    stop.events = EPOLLIN;
    stop.data.u64 = kStop;
    bool added = ::epoll_ctl(poller, EPOLL_CTL_ADD, stopSignals.handle(), &stop) == 0;
    for (std::size_t i = 0; i < events.size() && added; ++i) {
        epoll_event e{};
        // Without EPOLLET the unread bytes, which this mode leaves in the pipe, would make every
        // wait return at once.
        e.events = EPOLLIN | EPOLLET;
        e.data.u64 = i;
        added = ::epoll_ctl(poller, EPOLL_CTL_ADD, events[i]->handle(), &e) == 0;
    }
    if (!added) {
        std::fprintf(stderr, "vksupdatectl: the events cannot be watched: %s\n",
                     std::strerror(errno));
        return false;
    }
    // Events that were set before the watch report themselves once when added; that is not
    // news. A setting after this look wakes the watch below.
    std::vector<epoll_event> ready(events.size() + 1);
    const int early = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 0);
    for (int k = 0; k < early; ++k)
        if (ready[k].data.u64 == kStop) return true;
    std::vector<std::uint32_t> before;
    // Must follow the look above. A setting that arrives in between is already in this level but
    // also wakes the watch: 3 against 3 shows no difference, and newSettings() then counts it as
    // 1. In the other order the early look could use up its wake-up, and it would show only with
    // the next one.
    for (const auto& e : events) before.push_back(keepRoom(e->handle(), waiting(e->handle())));
    // Comes after the levels are noted, so whoever waits for this line can set an event and see it
    // printed.
    std::fprintf(stderr, "vksupdatectl: watching the service's events in %s\n",
                 platform::namedEventFolder().c_str());
    for (;;) {
        if (stopSignals.pending() || out.done()) return true;
        const int n =
            ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), msUntil(deadline));
        // After EINTR n is -1, so the loops below do nothing and the deadline is still checked.
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "vksupdatectl: waiting on the events failed: %s\n",
                         std::strerror(errno));
            return false;
        }
        // Flags are collected first, so that the lines of one wake-up come in the order of the
        // event table and not in that of the poller.
        std::vector<bool> woke(events.size(), false);
        for (int k = 0; k < n; ++k) {
            if (ready[k].data.u64 == kStop) return true;
            woke[ready[k].data.u64] = true;
        }
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (!woke[i]) continue;
            const std::uint32_t now = waiting(events[i]->handle());
            // Counted before keepRoom() drops anything; the next comparison starts from what it
            // left. Level 1 before and 32768 now gives 32767 settings, and with a pipe of 65536
            // bytes the new level is 1 if nobody else touches it.
            const std::uint32_t settings = newSettings(before[i], now, true);
            before[i] = keepRoom(events[i]->handle(), now);
            out.print(toUtf8(events[i]->name()), settings);
        }
        // Looked at after the printing, so what arrived together with the deadline is still shown.
        if (deadline && Clock::now() >= *deadline) {
            timedOut = true;
            return true;
        }
    }
}

// Waits as a tray application does: every setting seen is taken.
bool take(std::vector<std::unique_ptr<VKNamedEvent>>& events, Printer& out,
          const std::optional<Clock::time_point>& deadline, const StopSignals& stopSignals,
          bool& timedOut) {
    VKNamedEventWaiter waiter;
    for (const auto& e : events) (void)waiter.add(*e);
    // Makes a stop signal end the wait with Woken; without it Ctrl-C, being blocked, would go
    // unnoticed until an event or the deadline came.
    waiter.setStopHandle(stopSignals.handle());
    std::fprintf(stderr, "vksupdatectl: taking the service's events in %s\n",
                 platform::namedEventFolder().c_str());
    std::vector<std::size_t> fired;
    while (!stopSignals.pending() && !out.done()) {
        switch (waiter.wait(msUntil(deadline), fired)) {
            case VKNamedEventWaiter::Result::Signalled:
                // The indices are the waiter's own, so it is asked for the name and not the
                // vector. Each event reported counts as one setting here.
                for (std::size_t i : fired) out.print(toUtf8(waiter.event(i).name()), 1);
                break;
            case VKNamedEventWaiter::Result::Woken:
                return true;
            case VKNamedEventWaiter::Result::Timeout:
                // Ends with true all the same; eventsCommand() decides whether the time-out gets
                // an exit status of its own.
                timedOut = true;
                return true;
            case VKNamedEventWaiter::Result::Failed:
                std::fprintf(stderr, "vksupdatectl: waiting on the events failed\n");
                return false;
        }
    }
    return true;
}

}  // namespace

// Checks all options before an event is opened, then opens the events, blocks the stop signals,
// sets the deadline and hands over to take() or watch(). Opening may create events, so a mistyped
// option leaves nothing behind in the folder.
int eventsCommand(const std::vector<std::string>& args) {
    const CommonOptions o = parseCommon(args, {"--event", "--ignore", "--count", "--timeout"});
    if (o.help) {
        std::fputs(kEventsHelp, stdout);
        return kExitOk;
    }
    if (!o.error.empty()) return usageError("events", o.error);
    if (o.port != 0)
        return usageError("events", "--port has no use here: the events are not asked for");
    Options opt;
    opt.json = o.json;
    for (const std::string& f : o.flags) {
        const std::string name = f.substr(0, f.find('='));
        if (f == "--take") {
            opt.take = true;
        } else if (name == "--event" || name == "--ignore") {
            const std::optional<std::string> event = resolveEventName(flagValue(f));
            if (!event) return usageError("events", "no event is called '" + flagValue(f) + "'");
            (name == "--event" ? opt.only : opt.ignored).insert(*event);
        } else if (name == "--count") {
            const std::string v = flagValue(f);
            char* end = nullptr;
            // strtol stops at the first character that does not belong to the number, so "5x" is
            // caught by *end. A number too large for long comes back as LONG_MAX and is refused by
            // the upper limit.
            opt.count = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || opt.count <= 0 || opt.count > 1000000000L)
                return usageError("events", "--count needs a number above 0, not '" + v + "'");
        } else if (name == "--timeout") {
            const std::string v = flagValue(f);
            char* end = nullptr;
            // strtod also accepts "inf" and "nan", hence isfinite. The limit of 1e8 s keeps the
            // conversion to clock ticks in range: in nanoseconds it is 1e17, and 64 signed bits
            // hold about 9.2e18.
            opt.timeout = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !std::isfinite(opt.timeout) || opt.timeout <= 0 ||
                opt.timeout > 1e8)
                return usageError("events",
                                  "--timeout needs a number of seconds above 0, not '" + v + "'");
        } else {
            return usageError("events", "unknown option " + f);
        }
    }
    if (!o.positional.empty())
        return usageError("events", "unexpected argument " + o.positional.front());

    std::vector<std::unique_ptr<VKNamedEvent>> events;
    std::string failed;
    for (const char16_t* n : c::kEventNames) {
        const std::string name = toUtf8(VKString(n));
        if (!opt.only.empty() && opt.only.count(name) == 0) continue;
        if (opt.ignored.count(name) != 0) continue;
        auto event = std::make_unique<VKNamedEvent>(VKString(n));
        if (!event->isValid()) {
            // The first failure is kept for the message; the remaining events are still tried.
            if (failed.empty()) failed = name + ": " + std::strerror(event->lastError());
            continue;
        }
        events.push_back(std::move(event));
    }
    // An empty list has two causes: opening failed, or the options excluded everything, which is a
    // usage error.
    if (events.empty()) {
        if (failed.empty()) return usageError("events", "every event is ignored");
        return failure("the events in " + platform::namedEventFolder() + " could not be opened (" +
                           failed + ")",
                       opt.json);
    }
    if (!failed.empty()) std::fprintf(stderr, "vksupdatectl: not watched: %s\n", failed.c_str());

    // Kept until the return, so a Ctrl-C from here on is held for the first check in watch() or
    // take().
    const StopSignals stopSignals;
    if (stopSignals.handle() < 0) return failure("no handle to end the wait with", false);
    std::optional<Clock::time_point> deadline;
    // Counted on the steady clock, so setting the system time does not move it; without --timeout
    // it stays empty.
    if (opt.timeout > 0)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(opt.timeout));
    Printer out(opt.json, opt.count);
    bool timedOut = false;
    const bool ok = opt.take ? take(events, out, deadline, stopSignals, timedOut)
                             : watch(events, out, deadline, stopSignals, timedOut);
    if (!ok) return kExitFailed;
    // A time-out counts as a failure when lines were asked for and are missing: --count 3 with 2
    // printed gives 4. With the third printed in the last round, or without --count, the status is
    // 0.
    if (timedOut && opt.count > 0 && !out.done()) return kExitTimeLimit;
    return kExitOk;
}

}  // namespace vks::ctl
