// The GUI with a list of 1,000 products (about 1.6 MB on the wire):
//   BM_FetchAndDecodeSoftwareList  one XmlRpc_GetSoftwareList round trip, decoded into records
//   BM_GuiResidentMemory           VmRSS of VKSUpdateServiceGUI once it shows the list
//                                  (goal: at most 45 MiB; VKS_BENCH_GUI_SMAPS=file keeps
//                                  its /proc smaps of that moment)
//   BM_TableRebuild                the shown main window empties its table and lists the
//                                  1,000 products again, rows laid out (goal: at most 100 ms)
//   BM_HiddenIdle                  VKSUpdateServiceGUI started hidden (/show=TNA), no job,
//                                  the service's heartbeat every 2 s: wake-ups of its GUI
//                                  thread per second (goal: at most 2) and CPU share of one
//                                  core (goal: at most 0.1 %), over 60 s
//                                  (VKS_BENCH_IDLE_SECONDS changes the span)
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QTableWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/vkconstants.h"
#include "base/vknamedevent.h"
#include "base/vkregistry.h"
#include "gui/Source/GUI/FrmMain/frmmain.h"
#include "gui/Source/XmlRpcClientHandler/xmlrpcclienthandler.h"
#include "tests/gui/support/fakeservice.h"
#include "tests/gui/support/guitestenv.h"

using namespace vks;
using Members = std::map<std::string, xmlrpc_c::value>;

namespace {

// Used for the encoded list and for the records of the table benchmark alike, so both work on
// lists of the same length.
constexpr int kProducts = 1000;

xmlrpc_c::value version(const std::string& text) {
    return xmlrpc_c::value_struct(Members{{"Version", xmlrpc_c::value_string(text)},
                                          {"isOfficial", xmlrpc_c::value_boolean(true)},
                                          {"isDev", xmlrpc_c::value_boolean(false)}});
}

// Products as the service lists them: an installed version and a few installable ones.
xmlrpc_c::value productList() {
    // The values vary with the index. Product 9 gets the versions 3.0.0, 3.1.0 and 3.2.0 (9 % 7 +
    // 1 = 3), the installed version 1.0.0 because 9 is divisible by 3, and no automatic update
    // because 9 is odd.
    std::vector<xmlrpc_c::value> products;
    for (int i = 0; i < kProducts; ++i) {
        std::vector<xmlrpc_c::value> versions;
        for (int v = 0; v < 3; ++v)
            versions.push_back(version(std::to_string(i % 7 + 1) + "." + std::to_string(v) + ".0"));
        const std::string name = "Product_" + std::to_string(i);
        products.push_back(xmlrpc_c::value_struct(
            Members{{"OsteroName", xmlrpc_c::value_string(name)},
                    {"DisplayName", xmlrpc_c::value_string("Veskaro Product " + std::to_string(i))},
                    {"InstalledVersion", version(i % 3 == 0 ? "1.0.0" : "0.0.0")},
                    {"Versions", xmlrpc_c::value_array(versions)},
                    {"AutoUpdateEnabled", xmlrpc_c::value_boolean(i % 2 == 0)},
                    {"isInternal", xmlrpc_c::value_boolean(false)}}));
    }
    return xmlrpc_c::value_array(products);
}

void BM_FetchAndDecodeSoftwareList(benchmark::State& state) {
    test::FakeService service;
    const xmlrpc_c::value list = productList();
    // Encoded once: the time measured is the GUI's (transfer and decoding), not the encoder's.
    const std::string xml = test::encodeAnswer(list);
    // A complete HTTP message, with its length taken from the encoded text, so the reader knows
    // where the body ends. It must be set before the first fetch.
    service.setRawAnswer("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-length: " +
                         std::to_string(xml.size()) + "\r\n\r\n" + xml);
    // Created once, outside the loop, so its construction is not part of the measured time.
    gui::XmlRpcClientHandler link(service.port());
    std::size_t products = 0;
    for (auto _ : state) {
        // A new vector in each iteration, so the time includes creating the records and releasing
        // them again.
        std::vector<gui::SoftwareRef> got;
        if (!link.GetSoftwareList(got)) state.SkipWithError(link.lastError().c_str());
        products = got.size();
        benchmark::DoNotOptimize(got.data());
    }
    state.counters["products"] = static_cast<double>(products);
    // Size of the encoded list in decimal megabytes, without the HTTP headers.
    state.counters["answer_MB"] = static_cast<double>(test::encodeAnswer(list).size()) / 1e6;
}
BENCHMARK(BM_FetchAndDecodeSoftwareList)->Unit(benchmark::kMillisecond);

// Returns the number behind one field of /proc/PID/status, or -1 if the file cannot be opened or
// the field is absent. The field name has to be passed with its colon, as in "VmRSS:".
long statusKiB(pid_t pid, const char* field) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const std::size_t len = std::strlen(field);
    // For a line such as "VmRSS:", a tab and "51200 kB", the offset skips the name and the tab.
    // atol() passes over leading blanks and stops before the unit, giving 51200, which the caller
    // turns into 50 MiB.
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, len) == 0) value = std::atol(line + len + 1);
    std::fclose(f);
    return value;
}

void copyFile(const std::string& from, const std::string& to) {
    std::FILE* in = std::fopen(from.c_str(), "r");
    std::FILE* out = std::fopen(to.c_str(), "w");
    char buf[65536];
    std::size_t n = 0;
    while (in != nullptr && out != nullptr && (n = std::fread(buf, 1, sizeof buf, in)) > 0)
        std::fwrite(buf, 1, n, out);
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
}

void BM_GuiResidentMemory(benchmark::State& state) {
    for (auto _ : state) {
        test::TempDir root;
        ::mkdir((root / "run").c_str(), 0700);
        test::ScopedEnv registry("VKS_REGISTRY_ROOT", root / "registry");
        test::ScopedEnv events("VKS_EVENT_DIR", root / "events");
        test::FakeService service;
        const xmlrpc_c::value list = productList();
        service.on(constants::kMethodGetSoftwareList,
                   [&](const xmlrpc_c::paramList&) { return list; });
        service.on(constants::kMethodGetDownloadStates,
                   [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_string(""); });
        service.on(constants::kMethodGuiOpened,
                   [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
        service.on(constants::kMethodSetGUILanguageIso,
                   [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_string(""); });
        {
            VKRegistry reg(VKRegistryRoot::LocalMachine);
            reg.setAccessMask(0xF003F);
            if (!reg.create(constants::kXmlRpcKey) ||
                !reg.writeDWORD(constants::kValuePort, service.port())) {
                state.SkipWithError("cannot publish the control port in the test registry");
                return;
            }
        }
        auto env = test::baseEnvironment();
        env["VKS_REGISTRY_ROOT"] = root / "registry";
        env["VKS_EVENT_DIR"] = root / "events";
        env["XDG_RUNTIME_DIR"] = root / "run";
        env["QT_QPA_PLATFORM"] = "offscreen";
        test::Child gui(test::binDir() + "/VKSUpdateServiceGUI", {}, env, root.path(),
                        root / "gui-stderr.txt");
        // Start-up done: the list was fetched twice (developer mode, then the first refresh).
        if (!service.waitForCall(constants::kMethodGetDownloadStates, 2, 120000)) {
            state.SkipWithError("the GUI did not start");
            return;
        }
        // A list change, then the service's start event: the language call comes one loop pass
        // after the rebuilt rows were applied.
        VKNamedEvent changed(VKString(constants::kGlobalPrefix) +
                             VKString(constants::kEventNewSoftwareListAvailable));
        changed.set();
        service.waitForCall(constants::kMethodGetSoftwareList, 3, 120000);
        VKNamedEvent init(VKString(constants::kGlobalPrefix) +
                          VKString(constants::kEventServiceInit));
        init.set();
        if (!service.waitForCall(constants::kMethodSetGUILanguageIso, 1, 120000)) {
            state.SkipWithError("the GUI did not show the list");
            return;
        }
        const long rss = statusKiB(gui.pid(), "VmRSS:");
        const long peak = statusKiB(gui.pid(), "VmHWM:");
        // VKS_BENCH_GUI_SMAPS=file keeps the GUI's mappings at that moment, to see what the
        // memory is.
        if (const char* keep = std::getenv("VKS_BENCH_GUI_SMAPS"); keep != nullptr && *keep)
            copyFile("/proc/" + std::to_string(gui.pid()) + "/smaps", keep);
        VKNamedEvent close(VKString(constants::kGlobalPrefix) +
                           VKString(constants::kEventGuiCloseRequest));
        close.set();
        gui.waitExit(60000);
        state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
        state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
        state.counters["goal_MiB"] = 45;
    }
}
BENCHMARK(BM_GuiResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Context switches of one thread of `pid` (voluntary + involuntary): each is a wake-up.
long threadSwitches(pid_t pid, pid_t tid) {
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long total = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        long n = 0;
        // sscanf() matches from the start of the line, so the first pattern does not fit the
        // "nonvoluntary" line and neither line is counted twice.
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
            std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
            total += n;
    }
    std::fclose(f);
    return total;
}

// User + system CPU time of the whole process, in clock ticks.
long cpuTicks(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char buf[1024];
    // One byte is kept free for the terminating zero, which strrchr() and sscanf() need.
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return -1;
    unsigned long utime = 0, stime = 0;
    // p + 2 skips the parenthesis and the blank. The eleven starred items pass over fields 3 to 13
    // without storing them, so the result 2 means that both times were read.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
        2)
        return -1;
    return static_cast<long>(utime + stime);
}

// Measures the hidden GUI as a difference between two readings of its counters, with heartbeats
// going on in between. What it spends on starting up lies before the first reading and does not
// count.
void BM_HiddenIdle(benchmark::State& state) {
    const char* span = std::getenv("VKS_BENCH_IDLE_SECONDS");
    // An unset variable, text that is no number, zero and negative values all lead to 60 seconds.
    const int seconds = span != nullptr && std::atoi(span) > 0 ? std::atoi(span) : 60;
    for (auto _ : state) {
        test::TempDir root;
        ::mkdir((root / "run").c_str(), 0700);
        test::ScopedEnv registry("VKS_REGISTRY_ROOT", root / "registry");
        test::ScopedEnv events("VKS_EVENT_DIR", root / "events");
        test::FakeService service;
        for (const char* m :
             {constants::kMethodGetSoftwareList, constants::kMethodGetDownloadStates,
              constants::kMethodSetGUILanguageIso, constants::kMethodSetProxy})
            service.on(m, [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_string(""); });
        // This call is answered with true, and its first arrival is taken below as the sign that
        // the GUI has started.
        service.on(constants::kMethodGuiOpened,
                   [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
        {
            // Written before the child starts, because the port differs from run to run and the
            // GUI has no other hint of it in its arguments or environment.
            VKRegistry reg(VKRegistryRoot::LocalMachine);
            reg.setAccessMask(0xF003F);
            if (!reg.create(constants::kXmlRpcKey) ||
                !reg.writeDWORD(constants::kValuePort, service.port())) {
                state.SkipWithError("cannot publish the control port in the test registry");
                return;
            }
        }
        auto env = test::baseEnvironment();
        env["VKS_REGISTRY_ROOT"] = root / "registry";
        env["VKS_EVENT_DIR"] = root / "events";
        env["XDG_RUNTIME_DIR"] = root / "run";
        env["QT_QPA_PLATFORM"] = "offscreen";
        test::Child gui(test::binDir() + "/VKSUpdateServiceGUI", {"/show=TNA"}, env, root.path(),
                        root / "gui-stderr.txt");
        if (!service.waitForCall(constants::kMethodGuiOpened, 1, 120000)) {
            state.SkipWithError("the GUI did not start");
            return;
        }
        VKNamedEvent heartbeat(VKString(constants::kGlobalPrefix) +
                               VKString(constants::kEventHeartbeat));
        // Start-up settles first.
        for (int i = 0; i < 2; ++i) {
            heartbeat.set();
            ::usleep(2000 * 1000);
        }
        // The process id is passed as the thread id as well, because on Linux the main thread
        // carries the id of its process. That thread is the one running the GUI.
        const long switches0 = threadSwitches(gui.pid(), gui.pid());
        const long ticks0 = cpuTicks(gui.pid());
        const auto start = std::chrono::steady_clock::now();
        // One heartbeat every 2 s: 60 seconds give 30 rounds, and 61 give 30 as well because the
        // division rounds down.
        for (int i = 0; i < seconds / 2; ++i) {
            heartbeat.set();
            ::usleep(2000 * 1000);
        }
        // The rates are based on the time that really passed, since usleep() may sleep longer than
        // asked and setting the event takes time too.
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Both counters are read before the close request, so the work of shutting down stays out
        // of the result.
        const long switches = threadSwitches(gui.pid(), gui.pid()) - switches0;
        const long ticks = cpuTicks(gui.pid()) - ticks0;
        VKNamedEvent close(VKString(constants::kGlobalPrefix) +
                           VKString(constants::kEventGuiCloseRequest));
        close.set();
        gui.waitExit(60000);
        // 90 switches in 60 s make 1.5 wake-ups per second.
        const double wakeups = static_cast<double>(switches) / elapsed;
        // Ticks are divided by the ticks per second and then by the span. 6 ticks at 100 per
        // second over 60 s are 0.06 s of CPU time, which is 0.1 percent of one core.
        const double cpu = 100.0 * static_cast<double>(ticks) /
                           static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed;
        state.counters["wakeups_per_s"] = wakeups;
        state.counters["cpu_percent"] = cpu;
        state.counters["goal_wakeups"] = 2;
        state.counters["goal_cpu_percent"] = 0.1;
        std::printf(
            "hidden idle over %.0f s: %.2f wake-ups/s of the GUI thread, %.3f %% of a core\n",
            elapsed, wakeups, cpu);
    }
}
// A single iteration, because each one lasts for the whole span.
BENCHMARK(BM_HiddenIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

// Stands in for the service behind the main window. Requests do nothing, and those with a
// yes-or-no result report success, so the table benchmark measures the window without any network
// traffic.
struct NoService : gui::IGuiActionListener {
    void refreshAll() override {}
    bool requestRefresh() override { return true; }
    void clearDownloadTable() override {}
    void startDownload(const VKString&, bool, const VKVersion&) override {}
    void stopDownload(int32_t) override {}
    bool setProxy(const gui::ProxyInfo&) override { return true; }
    void developerModeChanged(bool, bool) override {}
    bool setAutoUpdate(const VKString&, bool) override { return true; }
    gui::ProxyInfo proxyNone() override { return {}; }
    gui::ProxyInfo proxyManual(const VKString&, int32_t) override { return {}; }
    gui::ProxyInfo proxySystem() override { return {}; }
    bool setGuiLanguage(const VKString&) override { return true; }
};

// Times the window itself inside this process. The argument switches developer mode, which is set
// before the window is shown, so both ways of listing the products are measured.
void BM_TableRebuild(benchmark::State& state) {
    const bool developerMode = state.range(0) != 0;
    test::TempDir root;
    test::ScopedEnv registry("VKS_REGISTRY_ROOT", root / "registry");
    // The records are built ahead of the loop, so the measured time holds no work for creating
    // them.
    std::vector<gui::SoftwareRef> list;
    for (int i = 0; i < kProducts; ++i) {
        gui::SoftwareRef s(new gui::Software());
        s->OsteroName = VKString(u"Product_") + VKString(std::to_string(i).c_str());
        s->DisplayName = VKString(u"Veskaro Product ") + VKString(std::to_string(i).c_str());
        s->installedVersion = VKVersion(i % 3 == 0 ? "1.0.0" : "0.0.0");
        for (int v = 0; v < 3; ++v)
            s->appendVersion(
                VKVersion((std::to_string(i % 7 + 1) + "." + std::to_string(v)).c_str()));
        list.push_back(s);
    }
    NoService listener;
    gui::FrmMain window(&listener);
    window.setDeveloperInfo(developerMode, false);
    window.showWindow();
    // One full cycle: empty the table, begin a new list, hand over each product, then let Qt do
    // the work that is still queued. Without the last two calls the loop would time the queuing
    // and not the display.
    auto rebuild = [&] {
        window.clearSoftware();
        window.beginSoftwareList();
        for (const gui::SoftwareRef& s : list) window.addSoftware(s);
        // The rows arrive through queued signals and are laid out on the next pass.
        QCoreApplication::sendPostedEvents(nullptr, 0);
        QCoreApplication::processEvents();
    };
    // The first fill is not timed. From then on each timed pass starts with a full table and so
    // includes the cost of emptying it.
    rebuild();
    for (auto _ : state) rebuild();
    // Shows how many rows the table really holds at the end, as a check that the products have
    // arrived.
    state.counters["rows"] = window.softwareTable()->rowCount();
    state.counters["goal_ms"] = 100;
    window.closeWindow(false);
}
// Registers two runs, with developer mode off (0) and on (1).
BENCHMARK(BM_TableRebuild)->Arg(0)->Arg(1)->ArgName("developer")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The in-process window needs no display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt needs the application object before any widget is created, and BM_TableRebuild creates
    // the main window in this process. It also takes Qt's own options out of argv before the
    // benchmark library reads the rest.
    QApplication app(argc, argv);
    // Registers the compiled-in resource file explicitly. When resources are linked in from a
    // static library, the linker may otherwise drop their automatic registration.
    Q_INIT_RESOURCE(resource);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
