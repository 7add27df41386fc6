// update-server: the reference update server. Serves a catalogue folder over the binary
// update-server protocol on a local TCP port.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/update-server/server.h"

namespace {

using updsrv::logLine;

// Printed as it stands by --help. The defaults named here are plain text, not taken from the
// settings structs, so a changed default must be changed here too: 120 seconds of idle time, for
// example, is idleTimeoutMs = 120000 in ServerSettings. The raw string ends at the first closing
// parenthesis followed by a double quote, so the text must not contain that pair.
constexpr const char* kHelp = R"(NAME
    update-server - reference update server for the VKS Update Service

SYNOPSIS
    update-server [OPTION]...

DESCRIPTION
    Serves the products and versions of a catalogue folder over the binary update-server
    protocol: the connect check, JSON logins with optional internal-session authentication,
    the web service "vkssoftwareupdate" (getProduktListe, getVersionDetails), file downloads,
    range fetches and uploads, and the update protocol: UPDATE.LST of the product version a
    login asks for, the upload of a difference list and the packet built from exactly its
    files. Each connection runs on its own thread.

    Once the port is open the server prints one line on standard output:
        listening on ADDRESS:PORT
    Log lines go to standard error. SIGTERM or SIGINT stops the server cleanly (exit status 0).

OPTIONS
    --port N
        TCP port to listen on (default 8097). 0 picks a free port; the line above names it.
    --listen ADDRESS
        IPv4 address to listen on (default 127.0.0.1).
    --catalogue DIR
        Catalogue folder (default: ../share/catalogue relative to the program's folder, else
        share/catalogue of the source tree). See CATALOGUE below.
    --upload-dir DIR
        Folder for uploaded files (default: a new folder update-server-uploads-XXXXXX in
        $TMPDIR or /tmp). Each finished upload is stored as upload-NNNNNN.dat; uploads a
        former run left there count as well, and numbering goes on after them.
    --max-upload-bytes N
        Largest upload accepted (default 268435456).
    --max-uploads N
        Finished uploads kept (default 100, at least 1). When a new upload is stored, the
        oldest ones are removed until this and --max-upload-folder-bytes hold.
    --max-upload-folder-bytes N
        Bytes of all finished uploads together (default 1073741824); at least
        --max-upload-bytes. The upload just stored is always kept.
    --max-connections N
        Connections served at the same time (default 32); more are closed at once.
    --idle-timeout SECONDS
        Close a connection on which the client has sent nothing, or has taken none of an
        answer, for this long (default 120; 0 never closes), so that idle clients cannot
        hold every connection.
    --log-frames
        Log every frame received and sent, one line each, on standard error.

  Update protocol
    --packet-dir DIR
        Folder for packed file contents and packets (default: a new folder
        update-server-packets-XXXXXX in $TMPDIR or /tmp). The server deletes what it wrote
        there when it stops.
    --compress MODE
        auto    files travel zlib-compressed (list flag Z, archive method 1) when that saves
                at least a tenth of their size (default);
        never   every file travels as it is (method 0);
        always  every file that is not empty travels compressed.
    --sign-key FILE
        Sign every version served: the server writes a manifest of each version's files
        (VKSMANIFEST.TXT: SHA-256 and size of each) and its minisign signature
        (VKSMANIFEST.TXT.minisig) into the packet folder and serves both as files of the
        version, in place of any the catalogue holds. FILE is a minisign secret key without
        a password, as `minisign -G -W` makes it; an encrypted key is refused.
    --max-packets N
        Packets kept for resumed downloads (default 16); the least recently used go first.
    --max-diff-lists N
        Difference lists remembered with their packet, their failure or their build (default
        256, at least 1); beyond them the least recently used that is not being built goes.
    --max-build-queue N
        Packet builds that may wait (default 8, at least 1); a difference list arriving when
        that many wait is answered as failed, and its client tries again later.
    --max-cache-bytes N
        Disk space of packets and packed file contents together (default 4294967296); beyond
        it the least recently used go. The packet just built is always kept.
    --expire-after SECONDS
        Packets, failures and packed contents unused for this long are removed while the
        server runs (default 86400, at least 1).
    Files larger than 4294967295 bytes cannot travel in the update protocol: a version
    holding one is named in the log at start and its UPDATE.LST is refused.
    A packet is kept per difference list (product, version and the list's CRC-32), so a
    download broken off continues on a new connection with the same packet. product.ini may
    name files of the minimal set (flag B) and project options (flag O):
        minimal_set=PRODUCT_INIT.cmd, de\EULA.txt
        project_options=PRODUCT_EXIT.cmd

  Internal sessions
    --internal-auth MODE
        check   the authentication value must be the one the provider computes for the
                key issued at the login (default);
        accept  any value is accepted;
        refuse  internal sessions are never granted.
    --auth-provider PATH
        Compute expected values with the entry point SrvAuthProv_getAuthValue of this library
        (for example libSrvAuthProvider.so) instead of the built-in copy of the test algorithm.

  Fault injection (for tests)
    --refuse-login CODE
        Refuse every JSON login with {"Success":false,"Code":CODE,...}, then close.
    --webservice-error TEXT
        Answer every web-service call with an error element carrying TEXT.
    --webservice-error-number N
        Number of that error element (default 1; 0 would mean "no error" and is refused).
    --drop-after BYTES
        Close each connection once BYTES bytes have been sent on it.
    --delay-ms N
        Wait N milliseconds before every answer.
    --packet-not-ready N
        Answer "not ready" to the first N questions for each packet (message 161/2).
    --drop-packet-after BYTES
        Close the connection once a packet download reaches BYTES, once per packet.

    -h, --help
        Show this text and exit.
    --version
        Show the version and exit.

CATALOGUE
    CATALOGUE/PRODUCT/product.ini     display name and flags of product PRODUCT:
                                          name=Display name (UTF-8)
                                          internal=false
                                          dev_versions=1.2.0.3, 1.3.0.0
    CATALOGUE/PRODUCT/VERSION/...     the files of one version (VERSION is 1 to 4 numbers
                                      separated by dots), e.g. PRODUCT_INIT.cmd,
                                      PRODUCT_SETUP.msi, de/EULA.txt, en/EULA.txt
    File names sent by clients are taken relative to CATALOGUE ("\" counts as "/"); names that
    would leave it (absolute, "..", a drive prefix) and symbolic links are refused.

EXIT STATUS
    0 stopped by a signal; 1 could not start; 2 wrong command line.

EXAMPLES
    update-server --port 0 --catalogue ./catalogue --log-frames
    update-server --internal-auth check --auth-provider ./lib/libSrvAuthProvider.so
)";

struct Options {
    updsrv::ServerSettings server;
    updsrv::UpdateStoreSettings updates;
    std::string packetDir;
    std::string catalogue;
    std::string uploadDir;
    std::string authProvider;
    std::string signKey;
    updsrv::UploadLimits uploadLimits;
    updsrv::InternalAuthMode authMode = updsrv::InternalAuthMode::Check;
    bool help = false;
    bool version = false;
};

// Decimal digits only, with a value of at most `max`; anything else gives nullopt. The digit test
// comes first because strtoull by itself accepts leading blanks and signs and would turn "-1" into
// 18446744073709551615. Twenty characters is the length of that largest 64-bit value; leading
// zeros count towards it.
std::optional<unsigned long long> parseUnsigned(std::string_view text, unsigned long long max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos ||
        text.size() > 20) {
        return std::nullopt;
    }
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // must be wiped first. 99999999999999999999 has 20 digits, passes the length test and is
    // caught here by ERANGE.
    errno = 0;
    // The view need not end in a NUL, which strtoull relies on, hence the copy into a string.
    const unsigned long long value = std::strtoull(std::string(text).c_str(), nullptr, 10);
    if (errno != 0 || value > max) return std::nullopt;
    return value;
}

std::optional<long long> parseSigned(std::string_view text) {
    if (!text.empty() && text.front() == '-') {
        // The bound 2^62 fits in long long, so neither the cast nor the negation can overflow.
        // "-5" is parsed as "5" and negated; a lone "-" leaves empty text and fails.
        const auto magnitude = parseUnsigned(text.substr(1), 1ull << 62);
        if (!magnitude) return std::nullopt;
        return -static_cast<long long>(*magnitude);
    }
    const auto value = parseUnsigned(text, 1ull << 62);
    if (!value) return std::nullopt;
    return static_cast<long long>(*value);
}

// Returns false in every case, so that parseOptions can print and fail in one statement: return
// usage(...).
bool usage(const std::string& message) {
    std::cerr << "update-server: " << message << "\n"
              << "Try 'update-server --help' for more information.\n";
    return false;
}

bool parseOptions(int argc, char** argv, Options& options) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (name.rfind("--", 0) == 0) {
            if (const auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        const auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        const auto flag = [&]() {
            if (inlineValue) return usage("option " + name + " takes no value");
            return true;
        };
        const auto number = [&](unsigned long long max) -> std::optional<unsigned long long> {
            const auto text = value();
            if (!text) {
                usage("option " + name + " needs a value");
                return std::nullopt;
            }
            const auto parsed = parseUnsigned(*text, max);
            if (!parsed)
                usage("option " + name + ": not a number up to " + std::to_string(max) + ": " +
                      *text);
            return parsed;
        };
        const auto text = [&]() -> std::optional<std::string> {
            const auto v = value();
            if (!v) usage("option " + name + " needs a value");
            return v;
        };

        if (name == "-h" || name == "--help") {
            if (!flag()) return false;
            options.help = true;
        } else if (name == "--version") {
            if (!flag()) return false;
            options.version = true;
        } else if (name == "--log-frames") {
            if (!flag()) return false;
            options.server.logFrames = true;
        } else if (name == "--port") {
            const auto v = number(65535);
            if (!v) return false;
            options.server.port = static_cast<std::uint16_t>(*v);
        } else if (name == "--listen") {
            const auto v = text();
            if (!v) return false;
            options.server.listenAddress = *v;
        } else if (name == "--catalogue") {
            const auto v = text();
            if (!v) return false;
            options.catalogue = *v;
        } else if (name == "--upload-dir") {
            const auto v = text();
            if (!v) return false;
            options.uploadDir = *v;
        } else if (name == "--max-upload-bytes") {
            const auto v = number(~0ull);
            if (!v) return false;
            options.server.session.maxUploadBytes = *v;
        } else if (name == "--max-uploads") {
            const auto v = number(1000000);
            if (!v) return false;
            if (*v == 0) return usage("--max-uploads must be at least 1");
            options.uploadLimits.maxFiles = static_cast<std::uint32_t>(*v);
        } else if (name == "--max-upload-folder-bytes") {
            const auto v = number(~0ull);
            if (!v) return false;
            options.uploadLimits.maxTotalBytes = *v;
        } else if (name == "--idle-timeout") {
            const auto v = number(24ull * 3600);
            if (!v) return false;
            options.server.idleTimeoutMs = static_cast<unsigned>(*v * 1000);
        } else if (name == "--max-connections") {
            const auto v = number(4096);
            if (!v) return false;
            if (*v == 0) return usage("--max-connections must be at least 1");
            options.server.maxConnections = static_cast<unsigned>(*v);
        } else if (name == "--internal-auth") {
            const auto v = text();
            if (!v) return false;
            if (*v == "check") {
                options.authMode = updsrv::InternalAuthMode::Check;
            } else if (*v == "accept") {
                options.authMode = updsrv::InternalAuthMode::Accept;
            } else if (*v == "refuse") {
                options.authMode = updsrv::InternalAuthMode::Refuse;
            } else {
                return usage("--internal-auth must be check, accept or refuse");
            }
        } else if (name == "--auth-provider") {
            const auto v = text();
            if (!v) return false;
            options.authProvider = *v;
        } else if (name == "--refuse-login") {
            const auto v = text();
            if (!v) return false;
            const auto code = parseSigned(*v);
            if (!code) return usage("--refuse-login needs a number: " + *v);
            options.server.session.refuseLoginCode = *code;
        } else if (name == "--webservice-error") {
            const auto v = text();
            if (!v) return false;
            options.server.session.webServiceError = *v;
        } else if (name == "--webservice-error-number") {
            const auto v = number(2147483647);
            if (!v) return false;
            if (*v == 0) return usage("--webservice-error-number must not be 0");
            options.server.session.webServiceErrorNumber = static_cast<int>(*v);
        } else if (name == "--drop-after") {
            const auto v = number(~0ull);
            if (!v) return false;
            options.server.dropAfterBytes = *v;
        } else if (name == "--sign-key") {
            const auto v = text();
            if (!v) return false;
            options.signKey = *v;
        } else if (name == "--packet-dir") {
            const auto v = text();
            if (!v) return false;
            options.packetDir = *v;
        } else if (name == "--compress") {
            const auto v = text();
            if (!v) return false;
            if (*v == "auto") {
                options.updates.compress = updsrv::CompressMode::Auto;
            } else if (*v == "never") {
                options.updates.compress = updsrv::CompressMode::Never;
            } else if (*v == "always") {
                options.updates.compress = updsrv::CompressMode::Always;
            } else {
                return usage("--compress must be auto, never or always");
            }
        } else if (name == "--max-packets") {
            const auto v = number(100000);
            if (!v) return false;
            if (*v == 0) return usage("--max-packets must be at least 1");
            options.updates.maxPackets = static_cast<unsigned>(*v);
        } else if (name == "--max-diff-lists") {
            const auto v = number(1000000);
            if (!v) return false;
            if (*v == 0) return usage("--max-diff-lists must be at least 1");
            options.updates.maxEntries = static_cast<unsigned>(*v);
        } else if (name == "--max-build-queue") {
            const auto v = number(100000);
            if (!v) return false;
            if (*v == 0) return usage("--max-build-queue must be at least 1");
            options.updates.maxQueue = static_cast<unsigned>(*v);
        } else if (name == "--max-cache-bytes") {
            const auto v = number(~0ull);
            if (!v) return false;
            options.updates.maxCacheBytes = *v;
        } else if (name == "--expire-after") {
            const auto v = number(10ull * 365 * 24 * 3600);
            if (!v) return false;
            if (*v == 0) return usage("--expire-after must be at least 1");
            options.updates.expirySeconds = static_cast<unsigned>(*v);
        } else if (name == "--packet-not-ready") {
            const auto v = number(1000000);
            if (!v) return false;
            options.updates.notReadyAnswers = static_cast<unsigned>(*v);
        } else if (name == "--drop-packet-after") {
            const auto v = number(~0ull);
            if (!v) return false;
            options.updates.dropPacketAfter = *v;
        } else if (name == "--delay-ms") {
            const auto v = number(24ull * 3600 * 1000);
            if (!v) return false;
            options.server.delayMs = static_cast<unsigned>(*v);
        } else {
            return usage("unknown option " + name);
        }
    }
    if (options.server.session.maxUploadBytes > options.uploadLimits.maxTotalBytes) {
        return usage("--max-upload-bytes (" +
                     std::to_string(options.server.session.maxUploadBytes) +
                     ") must not exceed --max-upload-folder-bytes (" +
                     std::to_string(options.uploadLimits.maxTotalBytes) + ")");
    }
    return true;
}

// The link /proc/self/exe names the running program whatever the working directory or the way it
// was started. On failure the path is empty, and defaultCatalogue then skips the candidate that
// depends on it.
std::filesystem::path programFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

// Returns the first candidate that is a folder, or an empty string. Each path looked at is added
// to `tried`, so that main can name them all when none fits.
std::string defaultCatalogue(std::vector<std::string>& tried) {
    std::vector<std::filesystem::path> candidates;
    const auto folder = programFolder();
    // A program in /opt/x/bin leads to /opt/x/share/catalogue: the parent of its folder, then
    // share/catalogue.
    if (!folder.empty()) candidates.push_back(folder.parent_path() / "share" / "catalogue");
#ifdef VKS_SOURCE_CATALOGUE
    // Compiled in only when the build defines the macro. It comes second, so a catalogue installed
    // beside the program wins over the one in the source tree.
    candidates.emplace_back(VKS_SOURCE_CATALOGUE);
#endif
    for (const auto& candidate : candidates) {
        std::error_code ec;
        tried.push_back(candidate.string());
        // The overload with an error code does not throw; a path that cannot be examined counts as
        // no folder and the search goes on.
        if (std::filesystem::is_directory(candidate, ec)) return candidate.string();
    }
    return {};
}

// Creates a new folder with a unique name and returns its path, or an empty string on failure. A
// TMPDIR that is set but empty is treated like an unset one.
std::string makeTempDir(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    // mkdtemp overwrites the six X in the string's own buffer, so afterwards `pattern` holds the
    // real name. It needs those X at the very end, which is why nothing may be appended after
    // them.
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

std::string makeUploadDir() { return makeTempDir("update-server-uploads"); }

// Handed to the sessions as their source of login keys. A draw of 0 is repeated, so 0 is never
// issued. The random device is local to the call, so callers on different threads share no object
// here.
std::uint32_t newAuthKey() {
    std::random_device device;
    std::uint32_t key = 0;
    while (key == 0) key = static_cast<std::uint32_t>(device());
    return key;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) return 2;
    if (options.help) {
        std::cout << kHelp;
        return 0;
    }
    if (options.version) {
        std::cout << "update-server " << VKS_VERSION_TEXT << "\n";
        return 0;
    }

    if (options.catalogue.empty()) {
        std::vector<std::string> tried;
        options.catalogue = defaultCatalogue(tried);
        if (options.catalogue.empty()) {
            std::string list;
            for (const auto& t : tried) list += " " + t;
            logLine("no catalogue folder found (tried:" + list + "); use --catalogue DIR");
            return 1;
        }
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(options.catalogue, ec)) {
        logLine("catalogue folder " + options.catalogue + " does not exist");
        return 1;
    }
    if (options.uploadDir.empty()) {
        options.uploadDir = makeUploadDir();
        if (options.uploadDir.empty()) {
            logLine("cannot create a folder for uploads; use --upload-dir DIR");
            return 1;
        }
    } else if (!std::filesystem::is_directory(options.uploadDir, ec)) {
        logLine("upload folder " + options.uploadDir + " does not exist");
        return 1;
    }

    bool ownPacketDir = false;
    if (options.packetDir.empty()) {
        options.packetDir = makeTempDir("update-server-packets");
        ownPacketDir = true;
        if (options.packetDir.empty()) {
            logLine("cannot create a folder for packets; use --packet-dir DIR");
            return 1;
        }
    } else if (!std::filesystem::is_directory(options.packetDir, ec)) {
        logLine("packet folder " + options.packetDir + " does not exist");
        return 1;
    }

    std::unique_ptr<updsrv::AuthProvider> provider;
    if (options.authProvider.empty()) {
        provider = updsrv::AuthProvider::builtIn();
    } else {
        std::string error;
        provider = updsrv::AuthProvider::load(options.authProvider, error);
        if (!provider) {
            logLine(error);
            return 1;
        }
    }

    std::unique_ptr<updsrv::Signer> signer;
    if (!options.signKey.empty()) {
        std::string error;
        signer = updsrv::Signer::load(options.signKey, error);
        if (!signer) {
            logLine(error);
            return 1;
        }
        logLine("versions are signed with key " + signer->keyId());
    }

    const updsrv::Catalogue catalogue(options.catalogue);
    std::vector<std::string> warnings;
    const auto products = catalogue.load(&warnings);
    for (const auto& w : warnings) logLine("catalogue: " + w);
    for (const auto& w : updsrv::uncarriableFiles(catalogue)) logLine("catalogue: " + w);

    updsrv::UploadStore uploads(options.uploadDir, options.uploadLimits);
    for (const auto& name : uploads.scan()) {
        logLine("oldest upload " + name + " removed to stay within the limits");
    }
    auto& session = options.server.session;
    session.catalogue = &catalogue;
    session.authMode = options.authMode;
    session.authProvider = provider.get();
    session.uploads = &uploads;
    session.newAuthKey = newAuthKey;

    // Signals are taken through a descriptor; every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        logLine("cannot block the stop signals");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    updsrv::UniqueFd stopFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!stopFd.valid()) {
        logLine("cannot create a signal descriptor");
        return 1;
    }

    // Started after the stop signals are blocked: its thread must never take them.
    options.updates.workDir = options.packetDir;
    options.updates.log = [](const std::string& line) { logLine(line); };
    options.updates.signer = signer.get();
    auto updates = std::make_unique<updsrv::UpdateStore>(options.updates);
    session.updates = updates.get();

    updsrv::Server server(options.server);
    std::string error;
    if (!server.listen(error)) {
        logLine(error);
        return 1;
    }
    logLine("catalogue " + options.catalogue + " with " + std::to_string(products.size()) +
            " products; uploads go to " + options.uploadDir + " (" +
            std::to_string(uploads.count()) + " kept there); internal sessions: " +
            (options.authMode == updsrv::InternalAuthMode::Check
                 ? "checked with the " + provider->description()
             : options.authMode == updsrv::InternalAuthMode::Accept ? "any value accepted"
                                                                    : "refused"));
    std::cout << "listening on " << server.address() << ":" << server.port() << std::endl;

    server.run(stopFd.get());
    updates.reset();
    if (ownPacketDir) std::filesystem::remove(options.packetDir, ec);
    logLine("stopped");
    return 0;
}
