// The system bus through sd-bus, every call asynchronous so that the thread only ever waits in
// poll() on the bus and its stop descriptor.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "base/vklogger.h"
#include "service/core/systemconditions.h"

namespace vks {

namespace {

constexpr char kNmName[] = "org.freedesktop.NetworkManager";
constexpr char kNmPath[] = "/org/freedesktop/NetworkManager";
constexpr char kUpName[] = "org.freedesktop.UPower";
constexpr char kUpPath[] = "/org/freedesktop/UPower";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// NetworkManager's metered values: 1 yes, 3 guessed yes (0 unknown, 2 no, 4 guessed no).
constexpr uint32_t kMeteredYes = 1;
constexpr uint32_t kMeteredGuessYes = 3;

std::atomic<bool> g_metered{false};
std::atomic<bool> g_onBattery{false};

uint64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

const char16_t* yesNo(bool b) { return b ? u"yes" : u"no"; }

}  // namespace

struct SystemConditionsWatcher::Impl {
    std::function<void()> onChange;
    int stopFd = -1;
    std::thread thread;
    sd_bus* bus = nullptr;
    // What the thread read; published to the atomics when a round of answers is in.
    SystemConditions read;
    SystemConditions published;

    void run();
    void connect();
    void disconnect();
    void ask();
    void publish();
    static int onMetered(sd_bus_message* m, void* user, sd_bus_error*);
    static int onBattery(sd_bus_message* m, void* user, sd_bus_error*);
    static int onSignal(sd_bus_message* m, void* user, sd_bus_error*);
};

void SystemConditionsWatcher::Impl::connect() {
    sd_bus* opened = nullptr;
    if (sd_bus_open_system(&opened) < 0) return;  // no bus: neither condition
    bus = opened;
    // Any property change of the two objects, and a service that comes or goes, asks again.
    for (const char* path : {kNmPath, kUpPath})
        sd_bus_match_signal_async(bus, nullptr, nullptr, path, kProperties, "PropertiesChanged",
                                  &Impl::onSignal, nullptr, this);
    sd_bus_match_signal_async(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameOwnerChanged", &Impl::onSignal, nullptr,
                              this);
}

void SystemConditionsWatcher::Impl::disconnect() {
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
}

namespace {

// Asks for one property without starting the service: one that does not run counts as saying
// no, and a machine without it is not made to run it.
bool askProperty(sd_bus* bus, const char* service, const char* path, const char* property,
                 sd_bus_message_handler_t handler, void* user) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, service, path, kProperties, "Get");
    if (r >= 0) r = sd_bus_message_set_auto_start(m, 0);
    if (r >= 0) r = sd_bus_message_append(m, "ss", service, property);
    if (r >= 0) r = sd_bus_call_async(bus, nullptr, m, handler, user, 0);
    sd_bus_message_unref(m);
    return r >= 0;
}

}  // namespace

void SystemConditionsWatcher::Impl::ask() {
    if (!bus) return;
    if (!askProperty(bus, kNmName, kNmPath, "Metered", &Impl::onMetered, this))
        read.metered = false;
    if (!askProperty(bus, kUpName, kUpPath, "OnBattery", &Impl::onBattery, this))
        read.onBattery = false;
}

int SystemConditionsWatcher::Impl::onMetered(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* self = static_cast<Impl*>(user);
    uint32_t value = 0;
    // An error answer (no such service, no such property) counts as not metered.
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "v", "u", &value) < 0)
        value = 0;
    self->read.metered = value == kMeteredYes || value == kMeteredGuessYes;
    self->publish();
    return 0;
}

int SystemConditionsWatcher::Impl::onBattery(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* self = static_cast<Impl*>(user);
    int value = 0;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "v", "b", &value) < 0)
        value = 0;
    self->read.onBattery = value != 0;
    self->publish();
    return 0;
}

int SystemConditionsWatcher::Impl::onSignal(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* self = static_cast<Impl*>(user);
    if (sd_bus_message_has_signature(m, "sss")) {
        // NameOwnerChanged: only the two services matter.
        const char* name = nullptr;
        if (sd_bus_message_read(m, "s", &name) < 0 || name == nullptr) return 0;
        const std::string n(name);
        if (n != kNmName && n != kUpName) return 0;
    }
    self->ask();
    return 0;
}

void SystemConditionsWatcher::Impl::publish() {
    if (read.metered == published.metered && read.onBattery == published.onBattery) return;
    published = read;
    g_metered = read.metered;
    g_onBattery = read.onBattery;
    logf(LOG_INFO, u"System conditions: metered connection: %1, on battery: %2",
         yesNo(read.metered), yesNo(read.onBattery));
    if (onChange) onChange();
}

void SystemConditionsWatcher::Impl::run() {
    uint64_t nextCheck = 0;
    for (;;) {
        uint64_t now = monotonicUs();
        if (now >= nextCheck) {
            if (!bus) connect();
            if (bus) {
                ask();
            } else {
                read = SystemConditions{};
                publish();
            }
            nextCheck = now + static_cast<uint64_t>(kRecheckMs) * 1000u;
        }
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {-1, 0, 0}};
        uint64_t waitUs = nextCheck - now;
        if (bus) {
            fds[1].fd = sd_bus_get_fd(bus);
            const int events = sd_bus_get_events(bus);
            fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
            uint64_t until = 0;
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX)
                waitUs = std::min(waitUs, until > now ? until - now : 0);
        }
        const int timeoutMs = static_cast<int>((waitUs + 999) / 1000);
        if (poll(fds, bus ? 2 : 1, timeoutMs) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        if (!bus) continue;
        int r = 0;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            // The bus went away: neither condition until it is back at the next check.
            logf(LOG_WARNING, u"System conditions: the system bus was lost (%1)", -r);
            disconnect();
            read = SystemConditions{};
            publish();
        }
    }
    disconnect();
}

SystemConditionsWatcher::SystemConditionsWatcher(std::function<void()> onChange)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->onChange = std::move(onChange);
    m_impl->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_impl->stopFd < 0) {
        log(LOG_ERROR, u"System conditions: no stop descriptor; not watched");
        return;
    }
    Impl* impl = m_impl.get();
    m_impl->thread = std::thread([impl] {
        try {
            impl->run();
        } catch (...) {
            log(LOG_ERROR, u"System conditions: the watcher ended on an exception");
        }
    });
}

SystemConditionsWatcher::~SystemConditionsWatcher() {
    if (m_impl->thread.joinable()) {
        const uint64_t one = 1;
        if (write(m_impl->stopFd, &one, sizeof one) < 0) {
            // An eventfd only refuses when its counter is full: it is set already.
        }
        m_impl->thread.join();
    }
    if (m_impl->stopFd >= 0) close(m_impl->stopFd);
    g_metered = false;
    g_onBattery = false;
}

SystemConditions SystemConditionsWatcher::current() const { return currentSystemConditions(); }

SystemConditions currentSystemConditions() {
    SystemConditions c;
    c.metered = g_metered.load();
    c.onBattery = g_onBattery.load();
    return c;
}

}  // namespace vks
