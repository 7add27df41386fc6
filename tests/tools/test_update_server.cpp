// Tests of the update-server program: the real binary on a free port, talked to over a real
// socket by a small client that lays out frames byte by byte (it shares no code with the
// server, so a symmetric mistake in a codec cannot hide).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn(), so the server inherits the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;

// Generous: these must happen, however slow the machine (sanitizers included).
constexpr int kWaitMs = 30000;

// ---------------------------------------------------------------------------------------------
// Frame layout: start 0x01 | version u16 | channel u16 | id u16 | 3 zero | flags u8 | 4 zero |
// code u32 | param u32 | checksum u32 | length u32 | payload | end 0x03.
// Checksum: sum of bytes 1..22 and of bytes 27 .. end of payload.

void le16(Bytes& b, std::uint16_t v) {
    // Low byte first: 0x4100 is appended as 00 41.
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low byte first, as in le16(): 70000 is 0x00011170 and is appended as 70 11 01 00.
void le32(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 16) & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 24));
}

// Uses at(), so a payload that is too short throws and fails the test instead of reading past its
// end.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) | (static_cast<std::uint32_t>(b.at(at + 1)) << 8) |
           (static_cast<std::uint32_t>(b.at(at + 2)) << 16) |
           (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}

std::uint16_t get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The fields of one received frame. The default values matter: call() returns such an empty Wire
// when no answer came, and its code 0 then fails the caller's comparison.
struct Wire {
    std::uint16_t version = 0;
    std::uint16_t channel = 0;
    std::uint16_t id = 0;
    std::uint8_t flags = 0;
    std::uint32_t code = 0;
    std::uint32_t param = 0;
    Bytes payload;
};

// Builds a whole frame of 32 bytes plus the payload. The defaults give a valid request; a test
// passes flags 0 or another version to get a frame that breaks or stretches one rule while its
// checksum is still right.
Bytes layOut(std::uint16_t channel, std::uint16_t id, std::uint32_t code, std::uint32_t param,
             const Bytes& payload, std::uint8_t flags = 1, std::uint16_t version = 1) {
    Bytes f;
    f.push_back(0x01);
    le16(f, version);
    le16(f, channel);
    le16(f, id);
    f.insert(f.end(), {0, 0, 0});
    f.push_back(flags);
    f.insert(f.end(), {0, 0, 0, 0});
    le32(f, code);
    le32(f, param);
    le32(f, 0);  // checksum, filled in below
    le32(f, static_cast<std::uint32_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(0x03);
    std::uint32_t sum = 0;
    // The sum leaves out the start byte, the checksum field and the end byte. For channel 3, id 1,
    // code 17 and payload "1", the first range adds 1 + 3 + 1 + 1 + 17 = 23 and the second 1 + 49
    // = 50, so byte 23 becomes 73 and the next three stay zero.
    for (std::size_t i = 1; i <= 22; ++i) sum += f[i];
    for (std::size_t i = 27; i < 31 + payload.size(); ++i) sum += f[i];
    f[23] = static_cast<std::uint8_t>(sum & 0xFF);
    f[24] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
    f[25] = static_cast<std::uint8_t>((sum >> 16) & 0xFF);
    f[26] = static_cast<std::uint8_t>(sum >> 24);
    return f;
}

// Takes one frame off the front of `buffer`; nullopt while incomplete. Every layout rule is
// checked, so a malformed answer fails the test instead of being skipped.
std::optional<Wire> cutFrame(Bytes& buffer) {
    // 32 bytes is a frame with an empty payload; with fewer, the length field may not be there
    // yet.
    if (buffer.size() < 32) return std::nullopt;
    EXPECT_EQ(buffer[0], 0x01) << "answer does not start with the start byte";
    const std::uint32_t length = get32(buffer, 27);
    // The buffer is left as it is while the payload is incomplete, so the caller can add bytes and
    // try again.
    if (buffer.size() < 32 + length) return std::nullopt;
    Wire w;
    w.version = get16(buffer, 1);
    w.channel = get16(buffer, 3);
    w.id = get16(buffer, 5);
    w.flags = buffer[10];
    w.code = get32(buffer, 15);
    w.param = get32(buffer, 19);
    // The filler bytes are combined with OR, so the result is zero only if each of them is zero.
    EXPECT_EQ(buffer[7] | buffer[8] | buffer[9], 0);
    EXPECT_EQ(buffer[11] | buffer[12] | buffer[13] | buffer[14], 0);
    std::uint32_t sum = 0;
    for (std::size_t i = 1; i <= 22; ++i) sum += buffer[i];
    for (std::size_t i = 27; i < 31 + length; ++i) sum += buffer[i];
    EXPECT_EQ(get32(buffer, 23), sum) << "checksum of the answer";
    EXPECT_EQ(buffer[31 + length], 0x03) << "end byte of the answer";
    w.payload.assign(buffer.begin() + 31, buffer.begin() + 31 + length);
    // Removes just this frame; bytes of a following one that came in the same read stay for the
    // next call.
    buffer.erase(buffer.begin(), buffer.begin() + 32 + length);
    return w;
}

// ---------------------------------------------------------------------------------------------

class Client {
public:
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }

    // A true result means only that the system accepted the connection. The server may still turn
    // the client away afterwards, which the tests of the connection limit rely on.
    bool connectTo(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    // Repeats until everything is handed over, since send() may take only part. The ASSERT leaves
    // this method alone, so the calling test goes on and fails where it expects the answer.
    void sendRaw(const Bytes& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "send failed";
            off += static_cast<std::size_t>(n);
        }
    }

    std::uint16_t send(std::uint16_t channel, std::uint32_t code, std::uint32_t param,
                       const Bytes& payload) {
        // A new identifier for each request, so call() can tell whether an answer belongs to its
        // own request and not to an earlier one.
        const std::uint16_t id = nextId_++;
        sendRaw(layOut(channel, id, code, param, payload));
        return id;
    }

    // Next answer frame, or nullopt when the connection ended or nothing came in time.
    std::optional<Wire> receive() {
        for (;;) {
            // The buffer is tried before the socket: two answers may arrive in one read, and
            // waiting for more bytes first would stall on the second.
            if (auto frame = cutFrame(buffer_)) return frame;
            if (!fill()) return std::nullopt;
        }
    }

    // One request and its answer, which must carry the request's channel and identifier.
    Wire call(std::uint16_t channel, std::uint32_t code, std::uint32_t param,
              const Bytes& payload) {
        // Expects the very next frame to be the answer, so no earlier request sent with send() may
        // still be unanswered.
        const std::uint16_t id = send(channel, code, param, payload);
        auto answer = receive();
        EXPECT_TRUE(answer.has_value()) << "no answer to code " << code;
        // Without this the checks below would read an empty optional; the empty Wire lets the
        // caller go on to its own checks.
        if (!answer) return {};
        EXPECT_EQ(answer->version, 1);
        EXPECT_EQ(answer->flags, 0) << "an answer must not carry the request flag";
        EXPECT_EQ(answer->channel, channel);
        EXPECT_EQ(answer->id, id);
        return *answer;
    }

    // Reads until the server closes; returns every byte that came before the end.
    std::optional<Bytes> readUntilClosed() {
        while (fill()) {
        }
        // fill() returns false both for a time-out and for a closed connection; closed_ tells them
        // apart. The result is nothing if the server kept the connection open, and an empty list
        // if it closed without sending a byte.
        if (!closed_) return std::nullopt;
        Bytes all;
        all.swap(buffer_);
        return all;
    }

    // True once the server has closed the connection, waiting at most `ms` for it; what
    // arrives meanwhile is kept for receive().
    bool closedWithin(int ms) {
        while (!closed_ && fill(ms)) {
        }
        return closed_;
    }

private:
    bool fill(int waitMs = kWaitMs) {
        pollfd p{fd_, POLLIN, 0};
        // A time-out leaves closed_ false, so the caller can wait again later.
        if (::poll(&p, 1, waitMs) <= 0) return false;
        std::uint8_t chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // A reset counts as closed just like an orderly end, since a server that closes with
        // unread input may cause one.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
    }

    int fd_ = -1;
    std::uint16_t nextId_ = 0x4100;
    Bytes buffer_;
    bool closed_ = false;
};

// Protocol helpers on top of the client -----------------------------------------------------

constexpr std::uint16_t kChannel = 3;

// Describes a client machine in the first login message. Without `requested` the key RequestedSW
// is left out altogether, which is an ordinary login; with it, the login also names a product and
// the version wanted.
std::string loginDocument(
    bool internal, const std::optional<std::pair<std::string, std::string>>& requested = {}) {
    Json device = Json::object();
    device["Name"] = "VKS Update Service";
    device["SW Version"] = "1.0.0";
    device["OS Version"] = "Debian GNU/Linux 12 (bookworm)";
    device["DeviceType"] = "x86/x64-Machine";
    device["UUID"] = "1234567890123";
    Json doc = Json::object();
    doc["Device"] = device;
    doc["IsInternal"] = internal;
    if (requested) {
        Json sw = Json::object();
        sw["Name"] = requested->first;
        sw["CurrentVersion"] = "";
        sw["ReqVersion"] = requested->second;
        doc["RequestedSW"] = sw;
    }
    return doc.dump();
}

// Exceptions are turned off for the parse, so text that is not JSON gives a discarded value; the
// value() calls in the tests then throw on it, which fails the test.
Json jsonOf(const Wire& w) {
    return Json::parse(std::string(w.payload.begin(), w.payload.end()), nullptr, false);
}

// Takes two requests in this order: code 224, then code 4 with param 1 carrying the document. The
// answer is returned whether it grants or refuses, as some tests expect a refusal. An internal
// login needs a third step, code 4 with param 2, which its test sends itself.
Json login(Client& c, const std::string& document) {
    const Wire start = c.call(kChannel, 224, 0, Bytes{16});
    EXPECT_EQ(start.code, 224u);
    const Wire answer = c.call(kChannel, 4, 1, text(document));
    EXPECT_EQ(answer.code, 4u);
    EXPECT_EQ(answer.param, 1u);
    return jsonOf(answer);
}

struct Fetched {
    Bytes data;
    std::vector<std::uint32_t> codes;  // answer code of every block
};

// Fetches [offset, offset + total) in blocks with requests 86, checking each answer's header.
Fetched fetch(Client& c, std::uint32_t offset, std::uint32_t total, std::uint32_t block) {
    Fetched out;
    std::uint32_t pos = offset;
    // Moves on by the length the server delivered, not by the length asked for, so a shorter block
    // is continued where it ended. With 70000 bytes in blocks of 16384 this makes four full
    // requests and a last one for 4464 bytes.
    while (pos < offset + total) {
        const std::uint32_t want = std::min(block, offset + total - pos);
        Bytes req;
        le32(req, pos);
        le32(req, want);
        const Wire a = c.call(kChannel, 86, 0, req);
        out.codes.push_back(a.code);
        std::size_t header = 0;
        std::uint32_t length = 0;
        // Both answers begin with the offset in four bytes. Code 86 follows it with a four-byte
        // length, giving a header of 8 bytes; code 88 uses a two-byte length and a header of 6.
        if (a.code == 86) {
            header = 8;
            length = get32(a.payload, 4);
        } else if (a.code == 88) {
            header = 6;
            length = get16(a.payload, 4);
        } else {
            ADD_FAILURE() << "range answered with code " << a.code;
            return out;
        }
        EXPECT_EQ(get32(a.payload, 0), pos);
        EXPECT_EQ(a.payload.size(), header + length);
        // An empty block would never advance `pos`, and a wrong size leaves no reliable data, so
        // the loop ends here; the caller then sees too few bytes.
        if (length == 0 || a.payload.size() != header + length) return out;
        out.data.insert(out.data.end(), a.payload.begin() + static_cast<std::ptrdiff_t>(header),
                        a.payload.end());
        pos += length;
    }
    return out;
}

// Names a file to be read next on this connection. The answer is its size in bytes, or 0 when the
// server refuses the name, so 0 is what the tests compare with for a refusal.
std::uint32_t announce(Client& c, const std::string& name) {
    const Wire a = c.call(kChannel, 60, 0, text(name));
    EXPECT_EQ(a.code, 60u);
    EXPECT_EQ(a.payload.size(), 4u);
    return a.payload.size() == 4 ? get32(a.payload, 0) : 0;
}

// The answer to a web service request holds only the length of the XML text; the text itself is
// then read in ranges from offset 0, like a file. It thereby becomes the data that later ranges on
// this connection refer to.
std::string webService(Client& c, const std::string& request) {
    const Wire a = c.call(kChannel, 29, 0, text(request));
    EXPECT_EQ(a.code, 29u);
    EXPECT_EQ(a.payload.size(), 4u);
    if (a.payload.size() != 4) return {};
    const Fetched f = fetch(c, 0, get32(a.payload, 0), 16384);
    return std::string(f.data.begin(), f.data.end());
}

// Children of the result element, found the way the client finds it: along the chain of
// first child elements.
struct XmlEntry {
    // Text by element name. An element without text is stored as an empty string, and of two with
    // the same name the later one stays.
    std::map<std::string, std::string> fields;
};

// Returns nothing if the XML cannot be parsed or the result element is not on the path; a result
// element without children gives an empty list instead.
std::optional<std::vector<XmlEntry>> resultEntries(const std::string& xml, const char* resultName) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
    // Looks at the first child on each level and never at its siblings, so a result element placed
    // after another one is not found.
    const tinyxml2::XMLElement* e = doc.FirstChildElement();
    while (e && std::string(e->Name()) != resultName) e = e->FirstChildElement();
    if (!e) return std::nullopt;
    std::vector<XmlEntry> entries;
    for (auto* child = e->FirstChildElement(); child; child = child->NextSiblingElement()) {
        XmlEntry entry;
        for (auto* field = child->FirstChildElement(); field; field = field->NextSiblingElement()) {
            entry.fields[field->Name()] = field->GetText() ? field->GetText() : "";
        }
        entries.push_back(entry);
    }
    return entries;
}

// The error number and text the way the client reads them: the number after "<error" ... ">",
// the text of errorInfo.
std::optional<std::pair<long, std::string>> errorOf(const std::string& xml) {
    // Nothing is returned for an answer without an error, so tests can assert that one is present.
    const auto at = xml.find("<error");
    if (at == std::string::npos) return std::nullopt;
    const auto gt = xml.find('>', at);
    // strtol() stops at the first character that is no digit, so the number may be followed
    // directly by another tag.
    const long number = std::strtol(xml.c_str() + gt + 1, nullptr, 10);
    tinyxml2::XMLDocument doc;
    doc.Parse(xml.c_str(), xml.size());
    std::string info;
    // Searches the whole tree with a stack, as the depth of errorInfo is not fixed. If the text
    // did not parse, the root can be null; the check in the loop skips it and the text stays
    // empty.
    std::vector<const tinyxml2::XMLElement*> stack{doc.RootElement()};
    while (!stack.empty()) {
        const auto* el = stack.back();
        stack.pop_back();
        if (!el) continue;
        if (std::string(el->Name()) == "errorInfo" && el->GetText()) info = el->GetText();
        for (auto* c = el->FirstChildElement(); c; c = c->NextSiblingElement()) stack.push_back(c);
    }
    return std::make_pair(number, info);
}

std::vector<std::string> field(const std::vector<XmlEntry>& entries, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.fields.count(name) ? e.fields.at(name) : "<none>");
    return out;
}

// ---------------------------------------------------------------------------------------------

std::string binDir() {
    // Without the variable the result is empty and the server's path becomes "/update-server".
    const char* dir = std::getenv("VKS_BIN_DIR");
    return dir ? dir : "";
}

class ServerProcess {
public:
    ~ServerProcess() {
        // Only a server that was not collected before is killed: waitExit() sets pid_ to -1, so a
        // number the system may have given to another process is never signalled. Waiting
        // afterwards leaves no zombie behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Starts the server and waits for its "listening on" line.
    bool start(const std::vector<std::string>& args, const fs::path& logFile) {
        logFile_ = logFile;
        const std::string program = binDir() + "/update-server";
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        // These pointers refer to the strings in `all`, which must stay unchanged until the
        // process is started. The list ends with a null pointer, as for exec.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);

        int pipeFds[2];
        // Both ends close on exec, so a server started later does not inherit them. The copy made
        // on descriptor 1 below stays open in the child. Were a write end open elsewhere,
        // readAll() would not see the end of the output.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        // The log goes to a file and not to a pipe, so the server can never block on a log nobody
        // reads. An existing file is emptied first.
        posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const int rc =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        out_ = pipeFds[0];
        if (rc != 0) {
            // No child exists, so the destructor must find no process number to kill.
            pid_ = -1;
            return false;
        }
        // This line is the signal that the server is ready, and it carries the port, which is not
        // known beforehand when the server is started with port 0.
        const std::string line = readLine();
        const std::string prefix = "listening on 127.0.0.1:";
        // After a failure here pid_ is kept, so a caller can still collect the exit status of a
        // program that ended at once; the command line test does so.
        if (line.rfind(prefix, 0) != 0) return false;
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
        return port_ != 0;
    }

    std::uint16_t port() const { return port_; }

    // SIGTERM, then the exit status (-1 when it did not exit in time or not normally).
    int stop() {
        // Also covers a server whose status was collected before: there is nothing left to signal.
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        return waitExit();
    }

    int waitExit() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // Asks without blocking, so a server that hangs makes the test fail after kWaitMs
            // instead of stopping the whole run. On such a time-out pid_ stays set and the
            // destructor kills the process.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string log() const {
        std::ifstream in(logFile_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits until the server's log holds `needle` (the log is a file the server appends to).
    bool waitForLog(const std::string& needle) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // Reads the whole file again on each turn, so a line written before the call is found as
        // well as one still to come.
        while (log().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string readLine() {
        std::string line;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) <= 0) break;
            char c = 0;
            // Reads one byte at a time so that nothing after the line end is taken from the pipe;
            // the rest stays there for readAll(). On a time-out or the end of the output the part
            // read so far is returned.
            if (::read(out_, &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        firstLine_ = line;
        return line;
    }

    // Standard output up to the end, the first line included.
    std::string readAll() {
        // start() has already taken the first line out of the pipe, so it is put back in front,
        // with the line end that readLine() dropped.
        std::string all = firstLine_ + "\n";
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) <= 0) return all;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return all;
            all.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Positive while a process is running or not yet collected, otherwise -1. Public because
    // TearDown() uses it to find the servers it still has to stop.
    pid_t pid_ = -1;

private:
    int out_ = -1;
    std::uint16_t port_ = 0;
    std::string firstLine_;
    fs::path logFile_;
};

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class UpdateServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/update-server-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        catalogue_ = root_ / "catalogue";
        uploads_ = root_ / "uploads";
        fs::create_directories(uploads_);

        writeFile(catalogue_ / "Viewer" / "product.ini",
                  "# sample\nname=Bildbetrachter für Übersichten\ndev_versions=1.2.0.0\n");
        writeFile(catalogue_ / "Viewer" / "1.0.0.0" / "Viewer_SETUP.msi", "setup of 1.0\n");
        writeFile(catalogue_ / "Viewer" / "1.0.0.0" / "de" / "EULA.txt", "Lizenz für 1.0 – äöü\n");
        // Longer than 65535 bytes, so that one block can exceed a two-byte length. The term i /
        // 251 keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 16384 is 65,
        // so a block read from the wrong offset is noticed.
        std::string big(70000, '\0');
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        writeFile(catalogue_ / "Viewer" / "1.0.0.0" / "big.bin", big);
        writeFile(catalogue_ / "Viewer" / "1.2.0.0" / "Viewer_SETUP.msi", "setup of 1.2 dev\n");
        writeFile(catalogue_ / "Nightly" / "product.ini", "name=Nightly\ndev_versions=0.1.0.0\n");
        writeFile(catalogue_ / "Nightly" / "0.1.0.0" / "a.txt", "a\n");
        writeFile(catalogue_ / "Intern" / "product.ini", "name=Internes Werkzeug\ninternal=true\n");
        writeFile(catalogue_ / "Intern" / "3.0.0.0" / "Intern_SETUP.msi", "internal setup\n");
        writeFile(root_ / "secret.txt", "outside the catalogue\n");
        // A link inside the catalogue that leads out of it, for the test of refused names.
        fs::create_symlink(root_ / "secret.txt", catalogue_ / "Viewer" / "1.0.0.0" / "link-out");
    }

    void TearDown() override {
        for (auto& server : servers_) {
            if (server->pid_ > 0) {
                EXPECT_EQ(server->stop(), 0) << "the server must stop cleanly on SIGTERM";
            }
        }
        // The server objects go before the folder does, so that a server that failed to stop is
        // killed before its files are removed.
        servers_.clear();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Starts a server on the fixture catalogue; extra options after the defaults.
    ServerProcess& start(std::vector<std::string> extra = {}, bool withCatalogue = true) {
        // Port 0 lets the system choose a free port, so servers of several tests can run side by
        // side.
        std::vector<std::string> args{"--port", "0", "--upload-dir", uploads_.string()};
        if (withCatalogue) {
            args.push_back("--catalogue");
            args.push_back(catalogue_.string());
        }
        args.insert(args.end(), extra.begin(), extra.end());
        // Held by pointer because tests keep the returned reference while they start another
        // server: growing the vector moves the pointers, not the servers.
        servers_.push_back(std::make_unique<ServerProcess>());
        auto& server = *servers_.back();
        // Numbered by the count of servers, so two servers in one test do not write to the same
        // log.
        const auto logFile = root_ / ("server" + std::to_string(servers_.size()) + ".log");
        EXPECT_TRUE(server.start(args, logFile)) << "server did not start: " << server.log();
        return server;
    }

    std::unique_ptr<Client> connect(const ServerProcess& server) {
        auto c = std::make_unique<Client>();
        EXPECT_TRUE(c->connectTo(server.port()));
        return c;
    }

    std::unique_ptr<Client> loggedIn(const ServerProcess& server) {
        auto c = connect(server);
        // A public session: it sees neither internal products nor their files.
        const Json answer = login(*c, loginDocument(false));
        EXPECT_EQ(answer.value("Success", false), true) << answer.dump();
        return c;
    }

    fs::path root_;
    fs::path catalogue_;
    fs::path uploads_;
    std::vector<std::unique_ptr<ServerProcess>> servers_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(UpdateServerTest, ConnectCheckConfirmsOfferedCapabilities) {
    auto& server = start();
    auto c = connect(server);
    const struct {
        std::string asked;
        std::string answered;
    } cases[] = {
        {"1,4,104", "1#1,4#1,104#1"},
        {"7", "7#0"},
        {"1,x,4", "1#1,4#1"},
        {"", ""},
    };
    // Each number asked for comes back with #1 if offered and #0 if not, and an entry that is no
    // number is dropped. The text ends with a zero byte, so the empty question is answered by that
    // byte alone.
    for (const auto& tc : cases) {
        const Wire a = c->call(kChannel, 17, 0, text(tc.asked));
        EXPECT_EQ(a.code, 17u);
        Bytes expected = text(tc.answered);
        expected.push_back(0);
        EXPECT_EQ(a.payload, expected) << "asked " << tc.asked;
    }
}

TEST_F(UpdateServerTest, LoginServesUntilLogout) {
    auto& server = start();
    auto c = connect(server);
    const Json answer = login(*c, loginDocument(false));
    // Compared as a whole text, so an additional key, such as the authentication key of an
    // internal login, would fail too.
    EXPECT_EQ(answer.dump(), R"({"Success":true})");

    const auto list = resultEntries(webService(*c, "vkssoftwareupdate|getProduktListe|isdev=False"),
                                    "getProduktListeResult");
    ASSERT_TRUE(list);
    // Nightly is missing because it has no released version, Intern because it is internal.
    EXPECT_EQ(field(*list, "osteroanmeldename"), std::vector<std::string>{"Viewer"});

    const Wire bye = c->call(kChannel, 250, 0, {});
    EXPECT_EQ(bye.code, 250u);
    const auto after = errorOf(webService(*c, "vkssoftwareupdate|getProduktListe|isdev=False"));
    ASSERT_TRUE(after);
    // The connection itself survives the logout: the same client gets an orderly error answer.
    EXPECT_EQ(after->first, 6) << "after the logout the session is no longer logged in";
}

TEST_F(UpdateServerTest, RequestsBeforeLoginAreRefused) {
    auto& server = start();
    auto c = connect(server);

    const auto ws = errorOf(webService(*c, "vkssoftwareupdate|getProduktListe|isdev=False"));
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->first, 6);
    EXPECT_EQ(ws->second, "not logged in");

    // The file exists and would be announced to a session that is logged in, so 0 can only come
    // from the missing login.
    EXPECT_EQ(announce(*c, "Viewer\\1.0.0.0\\Viewer_SETUP.msi"), 0u);

    Bytes range;
    le32(range, 0);
    le32(range, 10);
    const Wire r = c->call(kChannel, 86, 0, range);
    EXPECT_EQ(r.code, 86u);
    // An empty range is answered with code 86, whose length field is the four bytes from position
    // 4.
    EXPECT_EQ(get32(r.payload, 4), 0u) << "nothing announced, nothing to read";

    // A well-formed block of three bytes at offset 0, so that nothing but the missing login speaks
    // against it. The last check makes sure that the refusal left no file behind.
    Bytes block;
    le32(block, 0);
    le16(block, 3);
    block.insert(block.end(), {'a', 'b', 'c'});
    const Wire u = c->call(kChannel, 87, 0, block);
    EXPECT_EQ(u.code, 87u);
    EXPECT_EQ(u.payload, (Bytes{0, 0}));
    EXPECT_TRUE(fs::is_empty(uploads_));
}

TEST_F(UpdateServerTest, RefusedLoginsAnswerThenEndTheConversation) {
    // Code 17 is the one given on the command line. Code 5 stands for a document that cannot be
    // used: no JSON, no object, no Device or a flag of the wrong type. Code 6 stands for software
    // the session cannot have: an unknown product, an unknown version or an internal product in a
    // public login.
    const struct {
        std::vector<std::string> options;
        std::string document;
        long code;
    } cases[] = {
        {{"--refuse-login", "17"}, loginDocument(false), 17},
        {{}, "this is not JSON", 5},
        {{}, "[1,2]", 5},
        {{}, R"({"IsInternal":false})", 5},
        {{}, R"({"Device":{},"IsInternal":"yes"})", 5},
        {{}, loginDocument(false, std::make_pair("NoSuchProduct", "1.0.0")), 6},
        {{}, loginDocument(false, std::make_pair("Viewer", "9.9.9")), 6},
        {{}, loginDocument(false, std::make_pair("Intern", "3.0.0")), 6},
    };
    ServerProcess& plain = start();
    ServerProcess& refusing = start({"--refuse-login", "17"});
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.document);
        auto c = connect(tc.options.empty() ? plain : refusing);
        const Json answer = login(*c, tc.document);
        // The default passed to value() is the opposite of what is expected, so an answer without
        // the key fails as well.
        EXPECT_EQ(answer.value("Success", true), false);
        EXPECT_EQ(answer.value("Code", 0L), tc.code);
        EXPECT_FALSE(answer.value("Desc", std::string()).empty());
        const auto rest = c->readUntilClosed();
        ASSERT_TRUE(rest.has_value()) << "the server must close the connection";
        // Nothing may follow the refusal: the answer was read by login(), and then the connection
        // ends.
        EXPECT_TRUE(rest->empty());
    }

    // A request the server offers is accepted: the three-part version names the folder 1.0.0.0.
    auto ok = connect(plain);
    EXPECT_EQ(
        login(*ok, loginDocument(false, std::make_pair("Viewer", "1.0.0"))).value("Success", false),
        true);
}

std::optional<std::int32_t> providerValue(std::uint32_t key) {
    // Asks the same library that a server may be given for the right value to a key, so the test
    // needs no copy of the calculation. Nothing is returned if the library or the function is not
    // found or the function returns 0.
    const std::string path = binDir() + "/../lib/libSrvAuthProvider.so";
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::nullopt;
    using Fn = std::uint8_t (*)(std::uint32_t, std::int32_t*, std::uint32_t);
    auto fn = reinterpret_cast<Fn>(::dlsym(lib, "SrvAuthProv_getAuthValue"));
    std::optional<std::int32_t> result;
    std::int32_t value = 0;
    if (fn && fn(key, &value, 0) != 0) result = value;
    ::dlclose(lib);
    // The value was copied before the library was closed, so it does not depend on it any more.
    return result;
}

TEST_F(UpdateServerTest, InternalAuthenticationDecidesTheSession) {
    const std::string provider = binDir() + "/../lib/libSrvAuthProvider.so";
    enum class Value { Right, Wrong, Missing };
    const struct {
        std::vector<std::string> options;
        Value value;
        bool granted;
    } cases[] = {
        {{}, Value::Right, true},
        {{}, Value::Wrong, false},
        {{}, Value::Missing, false},
        {{"--auth-provider", provider}, Value::Right, true},
        {{"--auth-provider", provider}, Value::Wrong, false},
        {{"--internal-auth", "accept"}, Value::Wrong, true},
        {{"--internal-auth", "refuse"}, Value::Right, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::PrintToString(tc.options) + " value " +
                     std::to_string(static_cast<int>(tc.value)));
        // Each row needs a server of its own because the options differ; it is stopped at the end
        // of the row.
        ServerProcess& server = start(tc.options);
        auto c = connect(server);
        const Json answer = login(*c, loginDocument(true));
        // The first answer grants the login only provisionally: it carries a key, and the session
        // becomes internal or ends with the reply to that key.
        ASSERT_EQ(answer.value("Success", false), true);
        ASSERT_TRUE(answer.contains("ReqAuthKey") && answer["ReqAuthKey"].is_number_unsigned());
        const auto key = answer["ReqAuthKey"].get<std::uint32_t>();
        EXPECT_NE(key, 0u);
        const auto right = providerValue(key);
        ASSERT_TRUE(right) << "test provider library not usable";

        std::string doc = "{}";
        if (tc.value != Value::Missing) {
            Json auth = Json::object();
            auth["ReqAuthKey"] = key;
            // The exclusive OR flips four bits, so the wrong value differs from the right one
            // whatever that is. For Missing the document stays an empty object.
            auth["ReqAuthVal"] =
                tc.value == Value::Right ? *right : static_cast<std::int32_t>(*right ^ 0x55);
            doc = auth.dump();
        }
        const Wire verdict = c->call(kChannel, 4, 2, text(doc));
        EXPECT_EQ(verdict.code, 4u);
        EXPECT_EQ(verdict.param, 2u);
        const Json v = jsonOf(verdict);
        // The default is the opposite of the expected result, so a verdict without Success fails
        // in both directions.
        EXPECT_EQ(v.value("Success", !tc.granted), tc.granted) << v.dump();
        if (tc.granted) {
            // An internal session sees the internal list and the internal files.
            const auto list =
                resultEntries(webService(*c, "vkssoftwareupdate|getProduktListe|isdev=False"),
                              "getProduktListeResult");
            ASSERT_TRUE(list);
            // Viewer is not in this list: an internal session gets the internal products in place
            // of the public ones.
            EXPECT_EQ(field(*list, "osteroanmeldename"), std::vector<std::string>{"Intern"});
            EXPECT_EQ(announce(*c, "Intern\\3.0.0.0\\Intern_SETUP.msi"), 15u);
        } else {
            EXPECT_EQ(v.value("Code", 0L), 6L);
            EXPECT_TRUE(c->readUntilClosed().has_value())
                << "a refused authentication ends the conversation";
        }
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST_F(UpdateServerTest, ProductListFollowsDeveloperMode) {
    auto& server = start();
    auto c = loggedIn(server);
    // The last row writes the service, the parameter name and its value in another case and must
    // get the same list as the row before it.
    const struct {
        std::string request;
        std::vector<std::string> names;
        std::vector<std::string> displayNames;
    } cases[] = {
        {"vkssoftwareupdate|getProduktListe|isdev=False",
         {"Viewer"},
         {"Bildbetrachter für Übersichten"}},
        {"vkssoftwareupdate|getProduktListe|isdev=True",
         {"Nightly", "Viewer"},
         {"Nightly", "Bildbetrachter für Übersichten"}},
        {"VKSSOFTWAREUPDATE|getProduktListe|ISDEV=true",
         {"Nightly", "Viewer"},
         {"Nightly", "Bildbetrachter für Übersichten"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        const std::string xml = webService(*c, tc.request);
        EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
        const auto list = resultEntries(xml, "getProduktListeResult");
        ASSERT_TRUE(list) << xml;
        // The order counts: Nightly comes before Viewer.
        EXPECT_EQ(field(*list, "osteroanmeldename"), tc.names);
        EXPECT_EQ(field(*list, "public_name"), tc.displayNames);
    }
}

TEST_F(UpdateServerTest, VersionDetailsCarryTheDevelopmentFlag) {
    auto& server = start();
    auto c = loggedIn(server);
    const auto plain = resultEntries(
        webService(*c, "vkssoftwareupdate|getVersionDetails|osteroanmeldename=Viewer|isDev=False"),
        "getVersionDetailsResult");
    ASSERT_TRUE(plain);
    EXPECT_EQ(field(*plain, "version"), std::vector<std::string>{"1.0.0.0"});
    EXPECT_EQ(field(*plain, "isdev"), std::vector<std::string>{"False"});

    const auto dev = resultEntries(
        webService(*c, "vkssoftwareupdate|getVersionDetails|osteroanmeldename=Viewer|isDev=True"),
        "getVersionDetailsResult");
    ASSERT_TRUE(dev);
    EXPECT_EQ(field(*dev, "version"), (std::vector<std::string>{"1.0.0.0", "1.2.0.0"}));
    EXPECT_EQ(field(*dev, "isdev"), (std::vector<std::string>{"False", "True"}));

    // Number 5 is given for an unknown product and for an internal one alike, so a public session
    // cannot tell that the internal one exists. Number 4 means a parameter that is missing or has
    // no usable value, 3 an unknown method and 2 an unknown service.
    const struct {
        std::string request;
        long number;
    } errors[] = {
        {"vkssoftwareupdate|getVersionDetails|osteroanmeldename=Nope|isDev=False", 5},
        {"vkssoftwareupdate|getVersionDetails|osteroanmeldename=Intern|isDev=False", 5},
        {"vkssoftwareupdate|getVersionDetails|isDev=False", 4},
        {"vkssoftwareupdate|getVersionDetails|osteroanmeldename=Viewer|isDev=maybe", 4},
        {"vkssoftwareupdate|deleteEverything", 3},
        {"otherservice|getProduktListe|isdev=False", 2},
    };
    for (const auto& tc : errors) {
        const auto e = errorOf(webService(*c, tc.request));
        ASSERT_TRUE(e) << tc.request;
        EXPECT_EQ(e->first, tc.number) << tc.request;
        EXPECT_FALSE(e->second.empty()) << tc.request;
    }
}

TEST_F(UpdateServerTest, FilesAreDownloadedInBlocks) {
    auto& server = start();
    auto c = loggedIn(server);
    const std::string eula = readFile(catalogue_ / "Viewer" / "1.0.0.0" / "de" / "EULA.txt");
    // Backslashes and another case still find the file.
    ASSERT_EQ(announce(*c, "viewer\\1.0.0.0\\DE\\eula.TXT"), eula.size());
    // The file has 27 bytes, as umlauts take two each and the dash three. Blocks of 5 make six
    // requests and cut the last ü in half, so the server must count bytes and not characters.
    const Fetched small = fetch(*c, 0, static_cast<std::uint32_t>(eula.size()), 5);
    EXPECT_EQ(std::string(small.data.begin(), small.data.end()), eula);

    const std::string big = readFile(catalogue_ / "Viewer" / "1.0.0.0" / "big.bin");
    ASSERT_EQ(announce(*c, "Viewer/1.0.0.0/big.bin"), big.size());
    const struct {
        std::uint32_t block;
        std::uint32_t code;  // blocks above 65535 bytes need the 32-bit length of answer 86
    } cases[] = {{16384, 88}, {70000, 86}};
    for (const auto& tc : cases) {
        const Fetched f = fetch(*c, 0, static_cast<std::uint32_t>(big.size()), tc.block);
        EXPECT_EQ(std::string(f.data.begin(), f.data.end()), big) << "block " << tc.block;
        ASSERT_FALSE(f.codes.empty());
        // Only the first block is looked at: with 16384 bytes the short form 88 is enough, while
        // 70000 bytes in one block do not fit its length field.
        EXPECT_EQ(f.codes.front(), tc.code) << "block " << tc.block;
    }
}

TEST_F(UpdateServerTest, RangesReadTheDataAnnouncedLast) {
    auto& server = start();
    auto c = loggedIn(server);
    // Sent by hand instead of through webService(), because the test needs the announced length
    // and reads the same answer several times.
    const Wire ws = c->call(kChannel, 29, 0, text("vkssoftwareupdate|getProduktListe|isdev=False"));
    const std::uint32_t length = get32(ws.payload, 0);
    // The block is larger than the text, so a single request fetches all of it.
    const Fetched whole = fetch(*c, 0, length, 100000);
    const std::string xml(whole.data.begin(), whole.data.end());
    ASSERT_EQ(xml.size(), length);

    const Fetched tail = fetch(*c, length - 3, 3, 100);
    EXPECT_EQ(std::string(tail.data.begin(), tail.data.end()), xml.substr(length - 3));
    // A range past the end is clipped; one that starts past it is empty.
    Bytes req;
    le32(req, length - 3);
    le32(req, 100);
    const Wire clipped = c->call(kChannel, 86, 0, req);
    // 100 bytes were asked for and three are left, so the length in the answer is 3, in the
    // two-byte form.
    EXPECT_EQ(get16(clipped.payload, 4), 3u);
    req.clear();
    le32(req, length + 10);
    le32(req, 5);
    const Wire beyond = c->call(kChannel, 86, 0, req);
    // Eight bytes are just the header of answer 86, with the offset and a length of zero.
    EXPECT_EQ(beyond.payload.size(), 8u);
    EXPECT_EQ(get32(beyond.payload, 4), 0u);

    // A file announced afterwards replaces the answer; a refused name clears it.
    ASSERT_EQ(announce(*c, "Viewer\\1.0.0.0\\Viewer_SETUP.msi"), 13u);
    const Fetched file = fetch(*c, 0, 13, 64);
    EXPECT_EQ(std::string(file.data.begin(), file.data.end()), "setup of 1.0\n");
    EXPECT_EQ(announce(*c, "Viewer\\missing.txt"), 0u);
    req.clear();
    le32(req, 0);
    le32(req, 5);
    // The setup file was readable a moment ago; after the refused name the same range yields
    // nothing.
    EXPECT_EQ(get32(c->call(kChannel, 86, 0, req).payload, 4), 0u);
}

TEST_F(UpdateServerTest, UploadsAreStoredWhole) {
    auto& server = start();
    auto c = loggedIn(server);
    std::string data(40000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 23);

    // Sends `data` in blocks and then the end marker. Code 87 gives the block length in two bytes
    // and code 84 in four, which is why the header is built in two ways.
    const auto upload = [&](std::uint32_t code, std::size_t block, std::size_t endHeader) {
        for (std::size_t off = 0; off < data.size(); off += block) {
            const std::size_t n = std::min(block, data.size() - off);
            Bytes b;
            le32(b, static_cast<std::uint32_t>(off));
            if (code == 87) {
                le16(b, static_cast<std::uint16_t>(n));
            } else {
                le32(b, static_cast<std::uint32_t>(n));
            }
            b.insert(b.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                     data.begin() + static_cast<std::ptrdiff_t>(off + n));
            const Wire a = c->call(kChannel, code, 0, b);
            EXPECT_EQ(a.code, code);
            // The payload 1, 0 means stored; 0, 0 means refused.
            EXPECT_EQ(a.payload, (Bytes{1, 0})) << "block at " << off;
        }
        // The end marker is a header of zeros without data. It is sent with code 87 for both kinds
        // of upload and differs only in its size, 6 or 8 bytes.
        const Wire end = c->call(kChannel, 87, 0, Bytes(endHeader, 0));
        EXPECT_EQ(end.payload, (Bytes{1, 0})) << "end marker";
    };
    upload(87, 16384, 6);  // 16384 + 16384 + 7232 bytes
    upload(84, 20000, 8);
    EXPECT_EQ(readFile(uploads_ / "upload-000001.dat"), data);
    EXPECT_EQ(readFile(uploads_ / "upload-000002.dat"), data);

    // A block whose length does not match its data is refused and nothing is stored.
    Bytes bad;
    le32(bad, 0);
    le16(bad, 10);
    bad.insert(bad.end(), {'x', 'y'});
    // The header promises 10 bytes and two follow.
    EXPECT_EQ(c->call(kChannel, 87, 0, bad).payload, (Bytes{0, 0}));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(uploads_)) ++files;
    EXPECT_EQ(files, 2u) << "no partial file is left behind";
}

// Sends `data` as one upload in blocks of 87; true when every block and the end were stored.
bool uploadWhole(Client& c, const std::string& data) {
    bool stored = true;
    for (std::size_t off = 0; off < data.size(); off += 16384) {
        const std::size_t n = std::min<std::size_t>(16384, data.size() - off);
        Bytes b;
        le32(b, static_cast<std::uint32_t>(off));
        le16(b, static_cast<std::uint16_t>(n));
        b.insert(b.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                 data.begin() + static_cast<std::ptrdiff_t>(off + n));
        // The call stands to the left of &&, so it is made even after an earlier block failed; the
        // other way round the remaining blocks would not be sent.
        stored = c.call(kChannel, 87, 0, b).payload == Bytes{1, 0} && stored;
    }
    return c.call(kChannel, 87, 0, Bytes(6, 0)).payload == Bytes{1, 0} && stored;
}

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    // A directory lists its entries in no fixed order, so they are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(UpdateServerTest, FinishedUploadsStayWithinTheirLimits) {
    // A former run left one upload; a file of someone else's shares the folder.
    writeFile(uploads_ / "upload-000007.dat", "0123456789");
    // Has no upload name, so it must neither be removed nor stand in for the oldest upload.
    writeFile(uploads_ / "notes.txt", "not an upload\n");
    const std::string data(30000, 'u');
    {
        // The count limit of 10 is never reached here, so what happens is due to the folder size
        // alone.
        auto& server = start({"--max-uploads", "10", "--max-upload-folder-bytes", "100000",
                              "--max-upload-bytes", "40000"});
        auto c = loggedIn(server);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(uploadWhole(*c, data)) << "upload " << i;
        // 10 + 4 * 30000 bytes are over the limit: the oldest two make room for the newest.
        EXPECT_EQ(folderNames(uploads_),
                  (std::vector<std::string>{"notes.txt", "upload-000009.dat", "upload-000010.dat",
                                            "upload-000011.dat"}));
        // New files are numbered after the one found at the start, from 8 to 11. After the fourth
        // the folder holds 120010 bytes: removing number 7 leaves 120000, still over 100000, and
        // removing number 8 leaves 90000.
        EXPECT_EQ(readFile(uploads_ / "upload-000011.dat"), data);
        const std::string log = server.log();
        EXPECT_NE(log.find("oldest upload upload-000007.dat removed"), std::string::npos) << log;
        EXPECT_NE(log.find("oldest upload upload-000008.dat removed"), std::string::npos) << log;
    }
    // A server started on the folder with a lower count removes the oldest at once and goes on
    // numbering after the newest.
    auto& server = start({"--max-uploads", "2"});
    // Three uploads are in the folder and two are allowed, so number 9 goes before any client
    // connects. The first server is still running until TearDown(), but it has no client any more.
    EXPECT_EQ(folderNames(uploads_),
              (std::vector<std::string>{"notes.txt", "upload-000010.dat", "upload-000011.dat"}));
    auto c = loggedIn(server);
    ASSERT_TRUE(uploadWhole(*c, "newest"));
    EXPECT_EQ(folderNames(uploads_),
              (std::vector<std::string>{"notes.txt", "upload-000011.dat", "upload-000012.dat"}));
    EXPECT_EQ(readFile(uploads_ / "upload-000012.dat"), "newest");
}

TEST_F(UpdateServerTest, IdleConnectionsAreClosedSoOthersGetServed) {
    // Room for two connections, each of which may be silent for one second.
    auto& server = start({"--idle-timeout", "1", "--max-connections", "2"});
    auto idle = connect(server);
    auto busy = loggedIn(server);
    // Both places are taken: a third client is turned away.
    auto third = connect(server);
    const auto rest = third->readUntilClosed();
    ASSERT_TRUE(rest.has_value());
    // Turned away means closed without a single byte, not answered with an error.
    EXPECT_TRUE(rest->empty());

    // The busy client keeps asking while the idle one says nothing: only the idle one is
    // closed, twice over (a second idle client comes in its place), so the busy connection
    // outlives two idle time-outs.
    for (int round = 0; round < 2; ++round) {
        int requests = 0;
        // Waits a tenth of a second at a time for the idle connection to end and lets the busy
        // client ask once in between, well within its own second. At most about 300 turns are
        // allowed, some 30 seconds.
        while (!idle->closedWithin(100)) {
            ASSERT_EQ(announce(*busy, "Viewer\\1.0.0.0\\Viewer_SETUP.msi"), 13u);
            ASSERT_LT(++requests, kWaitMs / 100) << "the idle connection stays open";
        }
        // Replacing the pointer closes the old socket; the new connection takes the place the
        // server has just freed.
        idle = connect(server);
    }
    EXPECT_EQ(announce(*busy, "Viewer\\1.0.0.0\\Viewer_SETUP.msi"), 13u);
    EXPECT_NE(server.log().find("idle for 1 s; connection closed"), std::string::npos)
        << server.log();
}

TEST_F(UpdateServerTest, ClientsThatTakeNoAnswerAreClosed) {
    auto& server = start({"--idle-timeout", "1"});
    auto c = loggedIn(server);
    ASSERT_EQ(announce(*c, "Viewer\\1.0.0.0\\big.bin"), 70000u);
    // Far more answer data than the socket buffers hold, and none of it is read.
    for (int i = 0; i < 400; ++i) {
        // 400 answers of 65535 bytes each make about 26 MB, while the requests are 40 bytes each
        // and 16000 in all, so the client can send them without having to read.
        Bytes req;
        le32(req, 0);
        le32(req, 65535);
        c->send(kChannel, 86, 0, req);
    }
    // Nothing is read until the server has given up on the connection.
    EXPECT_TRUE(server.waitForLog("the client took nothing for 1 s; connection closed"))
        << server.log();
    // Must come after the wait for the log: reading earlier would take data from the server and
    // start its time-out again.
    EXPECT_TRUE(c->readUntilClosed().has_value()) << "the connection must end";
    // The server goes on serving others.
    auto other = loggedIn(server);
    EXPECT_EQ(announce(*other, "Viewer\\1.0.0.0\\Viewer_SETUP.msi"), 13u);
}

TEST_F(UpdateServerTest, NamesOutsideTheCatalogueAreRefused) {
    auto& server = start();
    auto c = loggedIn(server);
    // The target must exist, otherwise the refusals below could simply mean that there is no such
    // file.
    ASSERT_TRUE(fs::exists(root_ / "secret.txt"));
    const std::string names[] = {
        "..\\secret.txt",
        "Viewer\\..\\..\\secret.txt",
        "Viewer/1.0.0.0/../../../secret.txt",
        "/etc/passwd",
        "\\etc\\passwd",
        "C:\\secret.txt",
        "C:secret.txt",
        "Viewer\\1.0.0.0\\link-out",          // symbolic link to a file outside
        "Viewer\\1.0.0.0",                    // a folder
        "Intern\\3.0.0.0\\Intern_SETUP.msi",  // internal product, public session
        "",
    };
    for (const auto& name : names) {
        EXPECT_EQ(announce(*c, name), 0u) << name;
    }
    // The opposite case: a leading dot and a doubled backslash are unusual but stay inside the
    // catalogue, so the file is found.
    EXPECT_EQ(announce(*c, ".\\Viewer\\\\1.0.0.0\\Viewer_SETUP.msi"), 13u);
    EXPECT_NE(server.log().find("refused"), std::string::npos);
}

TEST_F(UpdateServerTest, FaultInjection) {
    // Each connection is cut after 40 bytes, in the middle of the first answer (46 bytes).
    auto& dropping = start({"--drop-after", "40"});
    // The second round shows that the 40 bytes are counted for each connection and not for the
    // server as a whole.
    for (int round = 0; round < 2; ++round) {
        auto c = connect(dropping);
        c->send(kChannel, 17, 0, text("1,4,104"));
        const auto got = c->readUntilClosed();
        ASSERT_TRUE(got.has_value());
        // The complete answer would have 32 bytes of frame, 13 characters and the closing zero
        // byte, 46 in all.
        EXPECT_EQ(got->size(), 40u);
        EXPECT_EQ(got->front(), 0x01);
    }

    auto& failing = start(
        {"--webservice-error", "Wartung läuft\r\nbitte später", "--webservice-error-number", "42"});
    auto c = loggedIn(failing);
    // Both methods are valid and would succeed on an ordinary server, so the error can only come
    // from the option.
    for (const char* request :
         {"vkssoftwareupdate|getProduktListe|isdev=False",
          "vkssoftwareupdate|getVersionDetails|osteroanmeldename=Viewer|isDev=False"}) {
        const std::string xml = webService(*c, request);
        const auto e = errorOf(xml);
        ASSERT_TRUE(e) << xml;
        EXPECT_EQ(e->first, 42);
        // The text travels unchanged (an XML parser then reads the line end as LF).
        EXPECT_NE(xml.find("<errorInfo>Wartung läuft\r\nbitte später</errorInfo>"),
                  std::string::npos)
            << xml;
    }
}

TEST_F(UpdateServerTest, MalformedFramesAreSkipped) {
    auto& server = start({"--log-frames"});
    auto c = connect(server);
    // Holds no start byte, so the server has to pass over it to find the first frame.
    Bytes stream = {0x00, 0x7F, 0x03};  // noise
    Bytes badSum = layOut(kChannel, 1, 17, 0, text("1"));
    // One flipped bit makes the checksum wrong by one; everything else in the frame is right.
    badSum[23] ^= 0x01;
    Bytes badEnd = layOut(kChannel, 2, 17, 0, text("1"));
    // The end byte is not part of the checksum, so this frame has the wrong end as its only flaw.
    badEnd.back() = 0x04;
    const Bytes answerFlag = layOut(kChannel, 3, 17, 0, text("1"), 0);
    const Bytes badVersion = layOut(kChannel, 4, 17, 0, text("1"), 1, 3);
    for (const Bytes* b :
         std::initializer_list<const Bytes*>{&badSum, &badEnd, &answerFlag, &badVersion}) {
        stream.insert(stream.end(), b->begin(), b->end());
    }
    const Bytes good = layOut(kChannel, 5, 17, 0, text("4"), 1, 2);  // version 2 is accepted
    stream.insert(stream.end(), good.begin(), good.end());
    // All frames go out in one piece, so the server must find the start of the next frame after
    // each bad one. The first answer to arrive has to be the one with id 5.
    c->sendRaw(stream);
    const auto a = c->receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 5u) << "only the well-formed request is answered";
    // The zero byte is appended separately because a string built from "4#1" alone ends before it.
    EXPECT_EQ(a->payload, text(std::string("4#1") + '\0'));

    const std::string log = server.log();
    EXPECT_NE(log.find("<- ch=3 id=5 request code=17"), std::string::npos) << log;
    EXPECT_NE(log.find("-> ch=3 id=5 answer code=17"), std::string::npos) << log;
    EXPECT_NE(log.find("wrong checksum"), std::string::npos) << log;
}

TEST_F(UpdateServerTest, ConnectionsKeepTheirOwnState) {
    auto& server = start();
    auto a = loggedIn(server);
    auto b = loggedIn(server);
    auto anonymous = connect(server);
    // Both files are announced before either is read: if the connections shared this state, the
    // first client would now get the second one's file.
    ASSERT_EQ(announce(*a, "Viewer\\1.0.0.0\\Viewer_SETUP.msi"), 13u);
    ASSERT_EQ(announce(*b, "Viewer\\1.2.0.0\\Viewer_SETUP.msi"), 17u);
    EXPECT_EQ(announce(*anonymous, "Viewer\\1.0.0.0\\Viewer_SETUP.msi"), 0u);
    // Blocks of 4 bytes take several requests, each of which has to find the right file again.
    const Fetched fa = fetch(*a, 0, 13, 4);
    const Fetched fb = fetch(*b, 0, 17, 4);
    EXPECT_EQ(std::string(fa.data.begin(), fa.data.end()), "setup of 1.0\n");
    EXPECT_EQ(std::string(fb.data.begin(), fb.data.end()), "setup of 1.2 dev\n");
}

TEST_F(UpdateServerTest, ConnectionsBeyondTheLimitAreClosed) {
    auto& server = start({"--max-connections", "1"});
    // The login proves that this client holds the only place before the second one connects.
    auto first = loggedIn(server);
    auto second = connect(server);
    const auto rest = second->readUntilClosed();
    ASSERT_TRUE(rest.has_value()) << "the connection over the limit must be closed";
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(announce(*first, "Viewer\\1.0.0.0\\Viewer_SETUP.msi"), 13u)
        << "the first one is still served";
}

TEST_F(UpdateServerTest, StopsWhileAnAnswerIsDelayed) {
    // The answer would wait ten minutes; SIGTERM must end that wait.
    auto& server = start({"--delay-ms", "600000", "--log-frames"});
    auto c = connect(server);
    c->send(kChannel, 17, 0, text("1"));
    // Once the request is logged the server is waiting to answer it; then stop it.
    ASSERT_TRUE(server.waitForLog("<- ch=3")) << server.log();
    // stop() waits 30 seconds at most, far less than the delay, so status 0 shows that the waiting
    // was broken off and the server ended in an orderly way.
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(UpdateServerTest, BundledCatalogueIsTheDefault) {
    // The second argument leaves out --catalogue, so the server has to find the one it comes with.
    auto& server = start({}, false);
    auto c = connect(server);
    login(*c, loginDocument(false));
    const auto list = resultEntries(webService(*c, "vkssoftwareupdate|getProduktListe|isdev=True"),
                                    "getProduktListeResult");
    ASSERT_TRUE(list);
    const auto names = field(*list, "osteroanmeldename");
    EXPECT_NE(std::find(names.begin(), names.end(), "VKSViewer"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "VKSPruefer"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "VKSServiceTool"), names.end()) << "internal";
}

TEST_F(UpdateServerTest, CommandLine) {
    // Help and version end with 0, an option that is unknown or has an unusable value with 2, and
    // a catalogue folder that does not exist with 1. One row gives two values that are valid alone
    // but not together: an upload may not be larger than the folder limit.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string output;
    } cases[] = {
        {{"--help"}, 0, "--drop-after BYTES"},
        {{"--version"}, 0, "update-server "},
        {{"--port", "70000"}, 2, ""},
        {{"--internal-auth", "maybe"}, 2, ""},
        {{"--no-such-option"}, 2, ""},
        {{"--catalogue", "/nonexistent/folder"}, 1, ""},
        {{"--help"}, 0, "--idle-timeout SECONDS"},
        {{"--max-uploads", "0"}, 2, ""},
        {{"--idle-timeout", "soon"}, 2, ""},
        {{"--max-upload-bytes", "2000", "--max-upload-folder-bytes", "1000"}, 2, ""},
        {{"--help"}, 0, "--max-build-queue N"},
        {{"--help"}, 0, "--max-diff-lists N"},
        {{"--help"}, 0, "--max-cache-bytes N"},
        {{"--help"}, 0, "--expire-after SECONDS"},
        {{"--max-build-queue", "0"}, 2, ""},
        {{"--max-diff-lists", "many"}, 2, ""},
        {{"--max-cache-bytes", "-1"}, 2, ""},
        {{"--expire-after", "0"}, 2, ""},
    };
    for (const auto& tc : cases) {
        // Not started through the fixture, which would report a missing "listening" line as a
        // failure. All rows use the same log file, emptied at each start.
        ServerProcess p;
        // start() fails (no "listening" line); the exit status is what counts.
        EXPECT_FALSE(p.start(tc.args, root_ / "cmdline.log"));
        EXPECT_EQ(p.waitExit(), tc.status) << ::testing::PrintToString(tc.args);
        if (!tc.output.empty()) {
            // The process has already ended, but its output is still waiting in the pipe.
            EXPECT_NE(p.readAll().find(tc.output), std::string::npos);
        }
    }
}

// A file over 4 GiB - 1 cannot be described by a list line or an archive entry: the server
// names it when it loads the catalogue and refuses the version's list (a sparse file).
TEST_F(UpdateServerTest, FilesTheProtocolCannotCarryAreNotOffered) {
    const fs::path huge = catalogue_ / "Viewer" / "1.0.0.0" / "huge.iso";
    std::ofstream(huge).close();
    // 0x100000000 is 4294967296, one more than 32 bits can hold. It has to be in place before the
    // server starts, because the sizes are checked when the catalogue is loaded.
    fs::resize_file(huge, 0x100000000ull);
    auto& server = start();
    EXPECT_TRUE(
        server.waitForLog("Viewer/1.0.0.0/huge.iso: 4294967296 bytes; the update "
                          "protocol carries at most 4294967295 bytes per file"))
        << server.log();
    EXPECT_NE(server.log().find("version 1.0.0.0 of Viewer is not offered for updates"),
              std::string::npos);
    auto c = connect(server);
    const Json answer = login(*c, loginDocument(false, std::make_pair("Viewer", "1.0.0.0")));
    // The login still succeeds, as the product and the version exist; it is the announcement of
    // the version's list that is refused.
    ASSERT_EQ(answer.value("Success", false), true) << answer.dump();
    EXPECT_EQ(announce(*c, "UPDATE.LST"), 0u);
    EXPECT_TRUE(server.waitForLog("UPDATE.LST refused: " + huge.string() + ": 4294967296 bytes"))
        << server.log();
    // The file itself is not announced either: its size does not fit the answer.
    EXPECT_EQ(announce(*c, "Viewer\\1.0.0.0\\huge.iso"), 0u);
}

}  // namespace
