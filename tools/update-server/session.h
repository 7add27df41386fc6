// The conversation on one client connection: request frames in, answer frames out.
// No socket I/O here; the connection thread feeds frames and writes the answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/update-server/auth.h"
#include "tools/update-server/catalogue.h"
#include "tools/update-server/frame.h"
#include "tools/update-server/login.h"
#include "tools/update-server/mapped_file.h"
#include "tools/update-server/unique_fd.h"
#include "tools/update-server/updatestore.h"
#include "tools/update-server/uploads.h"

namespace updsrv {

// Message codes of the protocol.
enum MessageCode : std::uint32_t {
    kMsgLogin = 4,          // param 1: JSON login, param 2: internal authentication
    kMsgCapabilities = 17,  // connect check
    kMsgBinaryLogin = 20,
    kMsgWebService = 29,
    kMsgFileAnnounce = 60,
    kMsgUploadBlockLarge = 84,
    kMsgRange = 86,
    kMsgUploadBlock = 87,
    kMsgRangeShort = 88,  // range answer with a 16-bit length
    kMsgPacket = 161,     // update protocol: difference list and packet
    kMsgLoginStart = 224,
    kMsgLogout = 250,
};

inline constexpr std::uint32_t kLoginParamJson = 1;
inline constexpr std::uint32_t kLoginParamInternalAuth = 2;

// Largest block one range answer carries.
inline constexpr std::uint32_t kMaxRangeBlock = 1u << 20;

// Shared by all sessions; everything here is read-only or thread-safe.
struct SessionSettings {
    const Catalogue* catalogue = nullptr;
    std::optional<long long> refuseLoginCode;
    std::optional<std::string> webServiceError;
    int webServiceErrorNumber = 1;
    InternalAuthMode authMode = InternalAuthMode::Check;
    const AuthProvider* authProvider = nullptr;
    // Finished uploads go here; unfinished ones are kept beside them as upload-*.part.
    UploadStore* uploads = nullptr;
    std::uint64_t maxUploadBytes = 256ull << 20;
    UpdateStore* updates = nullptr;  // the update protocol's lists and packets
    // Returns a fresh nonzero authentication key.
    std::function<std::uint32_t()> newAuthKey;
    // Writes one log line; called on the session's thread.
    std::function<void(const std::string&)> log;
};

class Session {
public:
    struct Reply {
        std::vector<Frame> answers;
        // The server ends the conversation after sending the answers.
        bool endConversation = false;
        // The server drops the connection at once (fault injection).
        bool dropConnection = false;
    };

    explicit Session(const SessionSettings& settings) : settings_(settings) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Reply handle(const Frame& request);
    // Takes back the payload of an answer that was sent; the next block answer reuses its
    // memory.
    void recycle(std::vector<std::uint8_t>&& payload) {
        if (payload.capacity() > spare_.capacity()) spare_ = std::move(payload);
    }

    bool loggedIn() const { return loggedIn_; }
    bool internal() const { return internal_; }

private:
    std::vector<std::uint8_t> spare_;
    // Data announced last on this connection (a web-service answer or a file); range requests
    // read from it.
    struct Announced {
        std::vector<std::uint8_t> memory;
        UniqueFd file;
        // A packet is mapped (the server writes it once and never in place): its blocks go from
        // the file, and the mapping serves the pages a range cuts and any file system that
        // cannot send from a file.
        MappedFile mapped;
        std::shared_ptr<const PageSums> sums;  // of a packet, for its range answers' checksums
        std::uint64_t size = 0;
        std::filesystem::path packet;  // set when the data is an update packet
        bool rangeSeen = false;        // the first range request was logged
    };

    Reply onCapabilities(const Frame& request);
    Reply onLogin(const Frame& request);
    Reply onInternalAuth(const Frame& request);
    Reply onLogout(const Frame& request);
    Reply onWebService(const Frame& request);
    Reply onFileAnnounce(const Frame& request);
    Reply onRange(const Frame& request);
    Reply onUploadBlock(const Frame& request);
    Reply onPacket(const Frame& request);
    Reply onUpdateList(const Frame& request);
    Reply onDiffBlock(const Frame& request);
    std::optional<VersionKey> requestedVersion() const;

    Reply refuse(const Frame& request, long long code, const std::string& why);
    bool finishUpload(std::string& storedPath);
    void abortUpload();
    void log(const std::string& line) const;

    const SessionSettings& settings_;
    bool loggedIn_ = false;
    bool internal_ = false;
    std::uint32_t issuedKey_ = 0;
    std::optional<RequestedSoftware> requested_;
    std::optional<Announced> announced_;
    UniqueFd upload_;
    std::filesystem::path uploadTemp_;
    // Update protocol: a difference list announced with 161/1 travels in the next upload.
    std::optional<std::uint32_t> pendingDiff_;
    std::vector<std::uint8_t> diffUpload_;
    std::optional<std::uint32_t> submittedDiff_;
    std::optional<UpdateStore::Packet> packet_;
};

}  // namespace updsrv
