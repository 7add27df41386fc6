// The control interface under load: round trips and calls per second of XmlRpc_GetSoftwareList
// (1000 products) and XmlRpc_GetDownloadStates (1000 jobs) against the service's own server,
// next to the same calls answered by a minimal xmlrpc-c Abyss server on the same data (the
// codec's value tree and serialisation); and the service program's CPU time while it idles
// for 60 s. The goal for both calls: at most half the Abyss server's round-trip time.
//
//   bench_xmlrpc                                   everything (the idle run takes 60 s)
//   bench_xmlrpc --benchmark_filter=RoundTrip      only the round trips
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/server_abyss.hpp>
#include <xmlrpc-c/xml.hpp>

#include "base/vkconstants.h"
#include "service/pipeline/servicecontrol.h"
#include "service/pipeline/updatemanager.h"
#include "service/state/dataprovider.h"
#include "service/state/servicemessagesender.h"
#include "service/xmlrpc/internal/httpserver.h"
#include "service/xmlrpc/internal/methods.h"
#include "service/xmlrpc/xmlrpchandler.h"

// Fills the service's singletons with products and jobs in a temporary tree, then puts two
// in-process servers over them and calls both through one raw-socket client. The data has to exist
// before the servers start, and the servers have to stop before the singletons are destroyed. The
// benchmark functions reach the servers through two global pointers that main sets for the length
// of one block. Their timings go to a reporter, which pairs them up by benchmark name. The idle
// measurement stands apart: it spawns the service program with its own environment and reads its
// CPU time from /proc.
extern char** environ;

namespace {

constexpr int kProducts = 1000;
constexpr int kJobs = 1000;
// An upper bound on own time divided by Abyss time. A ratio of exactly 0.50 still counts as met.
constexpr double kGoalRatio = 0.5;

// Root of the temporary tree. setUpData() creates it, the idle benchmark adds a subdirectory to
// it, and main removes all of it at the end.
std::string g_root;

void setUpData() {
    char pattern[] = "/tmp/vks-bench-xmlrpc-XXXXXX";
    g_root = mkdtemp(pattern);
    std::filesystem::create_directories(g_root + "/tmp");
    // The variables are set before the first getInstance() call, so that code reading them from
    // there on finds the temporary tree and not the machine's real registry or events. The last
    // argument 1 overrides values inherited from the shell.
    setenv("VKS_REGISTRY_ROOT", (g_root + "/registry").c_str(), 1);
    setenv("VKS_EVENT_DIR", (g_root + "/events").c_str(), 1);
    setenv("TMPDIR", (g_root + "/tmp").c_str(), 1);
    DataProvider* provider = DataProvider::getInstance();
    // Each product gets the same three versions, with the first one marked as installed. Reading
    // availableVersions[0] needs the loop before it to have appended at least one version.
    for (int i = 0; i < kProducts; ++i) {
        Software s;
        s.OsteroName = vks::fromUtf8("Product" + std::to_string(i));
        s.DisplayName = vks::fromUtf8("Product number " + std::to_string(i));
        for (const char* v : {"1.0.0.0", "1.5.2.0", "2.0.0.17"})
            s.appendVersion(SoftwareVersion(VKVersion(v)));
        s.installedVersion = s.availableVersions[0];
        provider->setSoftware(s);
    }
    UpdateManager* manager = UpdateManager::getInstance();
    const VKString base = provider->getDownloadBaseFolder();
    // Job i names product i, which works because kJobs does not exceed kProducts. With a larger
    // kJobs the extra jobs would name products that were never registered. The version is the last
    // one given to each product above.
    for (int i = 0; i < kJobs; ++i)
        manager->addToDownloadQueue(base, vks::fromUtf8("Product" + std::to_string(i)),
                                    VKVersion("2.0.0.17"), vks::constants::TRIGGER_USER, false);
}

// A keep-alive HTTP client that reconnects when the server closes.
class Client {
public:
    // Opens no connection yet. The first call() does that, because m_fd starts at -1.
    explicit Client(int port) : m_port(port) {}
    ~Client() { disconnect(); }

    // One call; false when no answer arrived.
    bool call(const std::string& request, std::string& body) {
        // Two attempts, because a kept-alive connection may have been closed by the server since
        // the last call, which shows up only when sending or receiving fails. The second attempt
        // then starts on a fresh connection. If connecting itself fails there is no retry.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_fd < 0 && !connectNow()) return false;
            if (sendAll(request) && readAnswer(body)) return true;
            // Drops the socket after a half-finished exchange. Keeping it would let the rest of an
            // old answer be read as the start of the next one.
            disconnect();
        }
        return false;
    }

private:
    bool connectNow() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(m_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A server that stopped answering must not hang the benchmark.
        timeval limit{10, 0};
        // The limit applies to each recv() and not to the whole answer. A timeout makes recv()
        // return -1, which fill() reports as a failure, so a silent server costs about 10 s per
        // attempt.
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            disconnect();
            return false;
        }
        // Bytes left over from an earlier connection must not be taken for the start of an answer
        // on this one.
        m_buffer.clear();
        return true;
    }
    void disconnect() {
        if (m_fd >= 0) close(m_fd);
        // The value -1 marks the client as unconnected. It makes a second disconnect() harmless
        // and tells call() to connect again.
        m_fd = -1;
    }
    bool sendAll(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            // send() may accept just a part of the data, so the loop carries on from the first
            // unsent byte. MSG_NOSIGNAL turns a connection closed by the peer into an error
            // return; without it SIGPIPE would end the whole benchmark.
            const ssize_t n = send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool fill() {
        char buf[65536];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        // 0 means that the server closed the connection, a negative value an error or the receive
        // timeout. Both end the answer early.
        if (n <= 0) return false;
        m_buffer.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Reads one answer in two stages: up to the blank line that ends the headers, then as many
    // body bytes as Content-Length announces. The body argument is written only when the answer is
    // complete.
    bool readAnswer(std::string& body) {
        std::size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return false;
        // Stays 0 if no Content-Length header is found, and the body is then empty.
        std::size_t length = 0;
        std::istringstream head(m_buffer.substr(0, end));
        std::string line;
        bool close = false;
        while (std::getline(head, line)) {
            std::string lower = line;
            for (char& ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The name with its colon is 15 characters long. For "Content-Length: 120" the rest is
            // " 120" plus a carriage return; stoul skips the blank and stops at the carriage
            // return, giving 120.
            if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
            if (lower.rfind("connection:", 0) == 0 && lower.find("close") != std::string::npos)
                close = true;
        }
        while (m_buffer.size() < end + 4 + length)
            if (!fill()) return false;
        // The 4 stands for the two line ends that close the headers. With headers ending at offset
        // 100 and a length of 120, the body covers bytes 104 to 223 and the answer takes up 224
        // bytes of the buffer.
        body = m_buffer.substr(end + 4, length);
        m_buffer.erase(0, end + 4 + length);
        // The server has announced that it will close, so the socket is given up now and the next
        // call connects anew without wasting an attempt. The local variable hides the system's
        // close() in this method, hence the call to disconnect().
        if (close) disconnect();
        return true;
    }

    int m_port;
    int m_fd = -1;
    std::string m_buffer;
};

std::string request(const char* method) {
    const std::string body = std::string("<?xml version=\"1.0\"?><methodCall><methodName>") +
                             method + "</methodName><params></params></methodCall>";
    // No Connection header is sent, because HTTP/1.1 keeps a connection open by default. The
    // length is taken from the finished body, so the method name can vary freely.
    return "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The service's own server on a free loopback port.
class OwnServer {
public:
    OwnServer() {
        m_handler = XmlRpcHandler::GetInstance();
        // The handler gets its ServiceControl before dispatching starts, so no call can arrive
        // while it has none.
        if (m_handler != nullptr) m_handler->setServiceControl(std::make_shared<ServiceControl>());
        // The port is read only after both start steps have succeeded. If one fails, m_port stays
        // 0, the client cannot connect and the benchmark reports "no answer".
        if (m_handler != nullptr && m_handler->StartDispatching(255, 0) && m_handler->start())
            m_port = vks::xmlrpc_internal::server()->transport().port();
    }
    ~OwnServer() {
        // The thread is stopped, with no time limit on the wait, before the instance is released.
        // The opposite order would release the handler while its thread may still be using it.
        if (m_handler != nullptr) m_handler->terminateThread(true, vks::kInfinite);
        XmlRpcHandler::ReleaseInstance();
    }
    int port() const { return m_port; }

private:
    XmlRpcHandler* m_handler = nullptr;
    int m_port = 0;
};

// The same two answers from a minimal Abyss server with the codec's registry.
class AbyssMethod : public xmlrpc_c::method {
public:
    explicit AbyssMethod(bool softwareList) : m_softwareList(softwareList) {}
    // Builds the value tree anew for each call, so the measured time includes fetching the data,
    // encoding it and serialising it. A missing list is answered as an empty array and not as a
    // fault.
    void execute(const xmlrpc_c::paramList&, xmlrpc_c::value* result) override {
        ServiceControl control;
        std::vector<xmlrpc_c::value> items;
        if (m_softwareList) {
            const std::vector<vks::SoftwareInfo> list =
                control.getSoftwareList().value_or(std::vector<vks::SoftwareInfo>());
            for (const vks::SoftwareInfo& sw : list)
                items.push_back(vks::xmlrpc_methods::encodeSoftware(sw));
        } else {
            const std::vector<vks::DownloadStateInfo> list =
                control.getDownloadStates().value_or(std::vector<vks::DownloadStateInfo>());
            for (const vks::DownloadStateInfo& s : list)
                items.push_back(vks::xmlrpc_methods::encodeDownloadState(s));
        }
        *result = xmlrpc_c::value_array(items);
    }

private:
    // Chooses the answer: true for the software list, false for the download states. One class can
    // thus be registered under both method names.
    bool m_softwareList;
};

class AbyssServer {
public:
    AbyssServer() {
        // Both methods are registered before the server thread starts, so the registry does not
        // change while calls are running. The methodPtr takes ownership of the new object.
        m_registry.addMethod(vks::constants::kMethodGetSoftwareList,
                             xmlrpc_c::methodPtr(new AbyssMethod(true)));
        m_registry.addMethod(vks::constants::kMethodGetDownloadStates,
                             xmlrpc_c::methodPtr(new AbyssMethod(false)));
        // Loopback only, like the service's own server.
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still 0, which lets the kernel pick a free one. getsockname()
        // then reads back the port that was chosen.
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // The high request limit per connection and the 60 s timeout keep the client's connection
        // open through a run, so that reconnecting does not distort the Abyss figures. Signal
        // handling is left to the process because the server runs beside the benchmark and another
        // server.
        m_server = std::make_unique<xmlrpc_c::serverAbyss>(xmlrpc_c::serverAbyss::constrOpt()
                                                               .registryP(&m_registry)
                                                               .socketFd(m_fd)
                                                               .keepaliveMaxConn(1000000)
                                                               .keepaliveTimeout(60)
                                                               .serverOwnsSignals(false));
        // run() blocks until terminate() is called, so it needs a thread of its own.
        m_thread = std::thread([this] { m_server->run(); });
    }
    ~AbyssServer() {
        // The order matters: terminate() makes run() return, join() waits for that, and only then
        // may the server object go. The socket is closed last, since it was opened here and handed
        // to the server as a descriptor.
        m_server->terminate();
        m_thread.join();
        m_server.reset();
        close(m_fd);
    }
    int port() const { return m_port; }

private:
    // Declared before m_server, which holds a plain pointer to it, so that it is destroyed after
    // the server.
    xmlrpc_c::registry m_registry;
    int m_fd = -1;
    int m_port = 0;
    std::unique_ptr<xmlrpc_c::serverAbyss> m_server;
    std::thread m_thread;
};

// Console output plus, at the end, round-trip time and calls per second of each own benchmark
// as a ratio to its Abyss counterpart (wall-clock time: the work happens in the servers, not in
// the calling thread).
class RoundTripReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Aggregate rows such as mean or median are left out. The library appends settings to the
        // name, as in "BM_x/min_time:2.000/real_time", so the key is cut at the first slash. With
        // repetitions the last one replaces the earlier ones.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                m_realTime[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] =
                    r.GetAdjustedRealTime();
    }
    void printRatios() const {
        std::printf("\nown server / Abyss server (round-trip time; below 1 is faster):\n");
        for (const char* call : {"GetSoftwareList", "GetDownloadStates"}) {
            // The keys are put together from the benchmark function names, so renaming one of
            // those functions makes its ratio disappear from the output.
            auto own = m_realTime.find(std::string("BM_RoundTrip_Own_") + call);
            auto abyss = m_realTime.find(std::string("BM_RoundTrip_Abyss_") + call);
            // A filter on the command line may have left out one half of a pair. Such a pair is
            // passed over, as is an Abyss time of 0, which cannot be divided by.
            if (own == m_realTime.end() || abyss == m_realTime.end() || abyss->second <= 0)
                continue;
            // Both times are in microseconds, so the unit cancels out. 400 against 1000 gives 0.40
            // and "met", 600 against 1000 gives 0.60 and "NOT met".
            const double ratio = own->second / abyss->second;
            std::printf("  XmlRpc_%-20s %6.2f  (goal <= %.2f: %s)\n", call, ratio, kGoalRatio,
                        ratio <= kGoalRatio ? "met" : "NOT met");
        }
    }

private:
    std::map<std::string, double> m_realTime;
};

// Benchmark functions receive nothing but the State, so the servers reach them through these
// pointers. They are valid only while the inner block in main runs.
OwnServer* g_own = nullptr;
AbyssServer* g_abyss = nullptr;

void roundTrip(benchmark::State& state, int port, const char* method) {
    // A new client for each run of the benchmark function. It connects during the first call, so
    // one connection set-up falls into the measured time and is spread over all iterations.
    Client client(port);
    const std::string req = request(method);
    std::string body;
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!client.call(req, body)) {
            state.SkipWithError("no answer");
            // SkipWithError() marks the run as failed but does not leave the loop, so the break is
            // needed.
            break;
        }
        bytes += body.size();
    }
    // One item is one call. As the benchmarks use real time, the items per second are calls per
    // second of wall-clock time, including the wait for the server.
    state.SetItemsProcessed(state.iterations());  // calls per second
    state.counters["answer_bytes"] = static_cast<double>(body.size());
    (void)bytes;
}

void BM_RoundTrip_Own_GetSoftwareList(benchmark::State& s) {
    roundTrip(s, g_own->port(), vks::constants::kMethodGetSoftwareList);
}
void BM_RoundTrip_Abyss_GetSoftwareList(benchmark::State& s) {
    roundTrip(s, g_abyss->port(), vks::constants::kMethodGetSoftwareList);
}
void BM_RoundTrip_Own_GetDownloadStates(benchmark::State& s) {
    roundTrip(s, g_own->port(), vks::constants::kMethodGetDownloadStates);
}
void BM_RoundTrip_Abyss_GetDownloadStates(benchmark::State& s) {
    roundTrip(s, g_abyss->port(), vks::constants::kMethodGetDownloadStates);
}

// Each at least 2 s, so the slower server's figure rests on more than a handful of calls.
BENCHMARK(BM_RoundTrip_Own_GetSoftwareList)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_RoundTrip_Abyss_GetSoftwareList)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_RoundTrip_Own_GetDownloadStates)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_RoundTrip_Abyss_GetDownloadStates)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2);

// CPU seconds (user + system) of a process from /proc/PID/stat.
double cpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain blanks or parentheses, so
    // counting starts after the last closing one. An unreadable file gives an empty string and so
    // -1.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text after ") " begins with field 3, the process state, and i carries the field's number
    // in the whole line. Fields 14 and 15 are the user and system ticks: 120 and 30 at 100 ticks
    // per second make 1.5 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts the service program from the benchmark's own directory, leaves it alone for 60 s and
// reads its CPU time. The figure covers the process from its start, so the work of starting up is
// included.
void BM_ServiceIdleCpu60s(benchmark::State& state) {
    const std::string program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
        "/VKSUpdateService";
    if (!std::filesystem::exists(program)) {
        state.SkipWithError("VKSUpdateService is not built");
        return;
    }
    for (auto _ : state) {
        const std::string root = g_root + "/idle";
        std::filesystem::create_directories(root + "/tmp");
        std::filesystem::create_directories(root + "/log");
        std::vector<std::string> env;
        // The child must not inherit the paths that setUpData() set for this process, or both
        // would work on the same data. NOTIFY_SOCKET is dropped too, so that the child does not
        // report to a service manager that started the benchmark.
        for (char** e = environ; *e != nullptr; ++e) {
            std::string v = *e;
            if (v.rfind("VKS_", 0) == 0 || v.rfind("TMPDIR=", 0) == 0 ||
                v.rfind("NOTIFY_SOCKET=", 0) == 0)
                continue;
            env.push_back(v);
        }
        env.push_back("VKS_REGISTRY_ROOT=" + root + "/registry");
        env.push_back("VKS_EVENT_DIR=" + root + "/events");
        env.push_back("VKS_LOG_DIR=" + root + "/log");
        env.push_back("TMPDIR=" + root + "/tmp");
        std::vector<char*> envp;
        // The pointers refer to the strings' own storage. The vector env must therefore be
        // complete before this loop and stay unchanged until posix_spawn() has returned.
        for (std::string& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--console"),
                        nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            state.SkipWithError("cannot start VKSUpdateService");
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        // Read while the process is still there, because its /proc entry disappears once waitpid()
        // has collected it.
        const double cpu = cpuSeconds(pid);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        kill(pid, SIGTERM);
        int status = 0;
        // Waits for the real end of the service, so it no longer writes below g_root when main
        // deletes that tree.
        waitpid(pid, &status, 0);
        state.SetIterationTime(wall);
        state.counters["cpu_seconds"] = cpu;
        // Share of one core: 0.03 CPU seconds over 60 s give 0.05 percent.
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
    }
}

// The iteration count is fixed at one, since the library would otherwise repeat the 60 s run to
// settle on a count. Manual time makes it report the wall time passed to SetIterationTime().
BENCHMARK(BM_ServiceIdleCpu60s)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

// Whether two answers carry the same values (read with the codec), so the two servers are
// compared on the same work.
bool sameValues(const xmlrpc_c::value& a, const xmlrpc_c::value& b) {
    // A number and a string with the same digits count as different, since a client would decode
    // them differently.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case xmlrpc_c::value::TYPE_STRING:
            return xmlrpc_c::value_string(a).cvalue() == xmlrpc_c::value_string(b).cvalue();
        case xmlrpc_c::value::TYPE_INT:
            return xmlrpc_c::value_int(a).cvalue() == xmlrpc_c::value_int(b).cvalue();
        case xmlrpc_c::value::TYPE_BOOLEAN:
            return xmlrpc_c::value_boolean(a).cvalue() == xmlrpc_c::value_boolean(b).cvalue();
        case xmlrpc_c::value::TYPE_ARRAY: {
            const auto x = xmlrpc_c::value_array(a).vectorValueValue();
            const auto y = xmlrpc_c::value_array(b).vectorValueValue();
            // Arrays must agree in length and order: element i is compared with element i, through
            // this same function.
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!sameValues(x[i], y[i])) return false;
            return true;
        }
        case xmlrpc_c::value::TYPE_STRUCT: {
            const std::map<std::string, xmlrpc_c::value> x = xmlrpc_c::value_struct(a);
            const std::map<std::string, xmlrpc_c::value> y = xmlrpc_c::value_struct(b);
            // Members are looked up by name, so their order on the wire does not matter. With
            // equal sizes and every name of x found in y, y cannot hold an extra member.
            if (x.size() != y.size()) return false;
            for (const auto& [name, value] : x) {
                auto it = y.find(name);
                if (it == y.end() || !sameValues(value, it->second)) return false;
            }
            return true;
        }
        default:
            // Types without a case above, such as doubles or dates, count as different. If an
            // answer begins to use one, it needs a case here, or the comparison reports a
            // mismatch.
            return false;
    }
}

// Fetches the same method from both servers and compares the decoded values, because the two XML
// texts may differ in layout. A missing answer, unreadable XML and a fault all give false.
bool answersAgree(int ownPort, int abyssPort, const char* method) {
    std::string ownBody, abyssBody;
    Client own(ownPort), abyss(abyssPort);
    if (!own.call(request(method), ownBody) || !abyss.call(request(method), abyssBody))
        return false;
    // A thousand products are more than the reader's default limit of 512 KiB.
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, 64 * 1024 * 1024);
    try {
        xmlrpc_c::rpcOutcome a, b;
        xmlrpc_c::xml::parseResponse(ownBody, &a);
        xmlrpc_c::xml::parseResponse(abyssBody, &b);
        // succeeded() is checked first, because a fault outcome has no result for getResult() to
        // return.
        return a.succeeded() && b.succeeded() && sameValues(a.getResult(), b.getResult());
    } catch (const std::exception&) {
        return false;
    }
}

int main(int argc, char** argv) {
    setUpData();
    int result;
    {
        OwnServer own;
        AbyssServer abyss;
        g_own = &own;
        g_abyss = &abyss;
        // Initialize() removes the options it knows from argv, so whatever is left afterwards is
        // reported as unrecognised.
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        // Runs before the measurements and only prints its finding. A "NO" does not stop the
        // benchmarks, but the ratios then compare unequal work.
        for (const char* method :
             {vks::constants::kMethodGetSoftwareList, vks::constants::kMethodGetDownloadStates})
            std::printf("%s: both servers answer the same values: %s\n", method,
                        answersAgree(own.port(), abyss.port(), method) ? "yes" : "NO");
        RoundTripReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.printRatios();
        benchmark::Shutdown();
        result = 0;
        g_own = nullptr;
        g_abyss = nullptr;
    }
    // Comes after the inner block, whose end has stopped both servers and their threads, so no
    // call is still being answered when the singletons go. The files are removed last.
    UpdateManager::destroyInstance();
    ServiceMessageSender::destroyInstance();
    DataProvider::destroyInstance();
    std::filesystem::remove_all(g_root);
    return result;
}
