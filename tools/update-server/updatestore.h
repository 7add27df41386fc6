// The update protocol's side of the server: UPDATE.LST of a product version, packets built
// from exactly the files of an uploaded difference list, kept per difference list so that a
// resume on a new connection continues the same packet. Shared by all connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/update-server/catalogue.h"
#include "tools/update-server/frame.h"
#include "tools/update-server/signer.h"

namespace updsrv {

enum class CompressMode { Auto, Never, Always };

// The largest file the update protocol carries: list sizes and archive entries are 32-bit.
constexpr std::uint64_t kMaxProtocolFile = 0xFFFFFFFFull;

struct UpdateStoreSettings {
    std::filesystem::path workDir;  // content cache and packets
    CompressMode compress = CompressMode::Auto;
    unsigned maxPackets = 16;   // packets kept; the least recently used go first
    unsigned maxEntries = 256;  // difference lists remembered (ready, failed or building)
    unsigned maxQueue = 8;      // packet builds waiting; a list beyond them is refused
    std::uint64_t maxCacheBytes = 4ull << 30;  // packets and packed contents on disk together
    unsigned expirySeconds = 24 * 3600;        // unused packets, failures and contents go then
    unsigned notReadyAnswers = 0;  // "not ready" answers to 161/2 before the truth, per packet
    std::optional<std::uint64_t> dropPacketAfter;  // once per packet: drop the connection there
    std::function<void(const std::string&)> log;
    // When set, every version is served with its signed manifest (see signer.h), which
    // replaces one the catalogue may hold.
    Signer* signer = nullptr;
    // Seconds of a monotonic clock; tests move their own.
    std::function<std::uint64_t()> clock;
};

// One file of a version as UPDATE.LST lists it.
struct ListedFile {
    std::string wireName;  // relative, "\" between parts, case as in the catalogue
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint32_t crc = 0;
    bool compressed = false;       // travels as zlib chunks (list flag Z, method 1)
    std::uint64_t packedSize = 0;  // size of the chunk stream when compressed
    std::filesystem::path packedPath;
    std::shared_ptr<const void> packedKeep;  // keeps packedPath on disk while this is held
    bool minimal = false;                    // flag B
    bool option = false;                     // flag O
};

// The product version a difference list belongs to.
struct VersionKey {
    std::string product;
    std::string version;  // folder name
    auto operator<=>(const VersionKey&) const = default;
};

class UpdateStore {
public:
    enum class Readiness { Unknown, Building, Ready, Failed };
    struct Packet {
        std::filesystem::path path;
        std::uint32_t size = 0;
        std::uint32_t checksum = 0;            // CRC-32 of the whole packet
        std::shared_ptr<const PageSums> sums;  // taken while the packet was written
        // The file once built; one that no longer matches was changed since (a change time
        // cannot be set back), and the sums are no longer its own.
        std::uint64_t device = 0, inode = 0;
        std::int64_t changeTimeNs = -1;

        // Whether the sums are those of the open packet file `fd`.
        bool sumsFit(int fd) const;
    };

    explicit UpdateStore(UpdateStoreSettings settings);
    ~UpdateStore();
    UpdateStore(const UpdateStore&) = delete;
    UpdateStore& operator=(const UpdateStore&) = delete;

    // The version folder a login asked for; nullopt with a reason when it is not served.
    std::optional<std::filesystem::path> versionFolder(const Catalogue& catalogue,
                                                       const VersionKey& key, bool internal,
                                                       std::string& why) const;
    // UPDATE.LST of a version folder (CR LF lines); nullopt with a reason on failure.
    std::optional<std::string> listText(const Catalogue& catalogue, const VersionKey& key,
                                        bool internal, std::string& why);
    // A finished upload of a difference list: its bytes and the CRC the client announced.
    // The packet is built in the background unless one for this list is kept already.
    void submitDiff(const Catalogue& catalogue, const VersionKey& key, bool internal,
                    std::uint32_t announcedCrc, std::vector<std::uint8_t> diff);
    // 161/2: counts the injected "not ready" answers.
    Readiness ask(const VersionKey& key, std::uint32_t diffCrc);
    // 161/3: the packet of a difference list when it is ready.
    std::optional<Packet> packet(const VersionKey& key, std::uint32_t diffCrc);
    // The packet download of a connection reached `offset`: true when the injected drop of
    // this packet (once per packet) happens now.
    bool dropNow(const std::filesystem::path& packet, std::uint64_t offset, std::uint64_t end);
    // Removes what has not been used for the expiry time; the builder thread does it on its
    // own from time to time.
    void expire();

    struct Usage {
        std::size_t entries = 0;  // difference lists remembered
        std::size_t queued = 0;   // builds waiting
        std::size_t contents = 0;
        std::uint64_t diskBytes = 0;  // packets and packed contents
    };
    Usage usage();

private:
    struct Entry {
        Readiness state = Readiness::Building;
        Packet packet;
        unsigned notReadyLeft = 0;
        bool dropped = false;
        std::uint64_t lastUse = 0;  // order of use
        std::uint64_t usedAt = 0;   // clock seconds
    };
    struct Job {
        std::string id;
        std::vector<ListedFile> files;  // in the order of the difference list
    };
    using Id = std::string;

    static Id idOf(const VersionKey& key, std::uint32_t diffCrc);
    std::optional<std::vector<ListedFile>> describeVersion(const std::filesystem::path& folder,
                                                           const VersionKey& key, std::string& why);
    bool describeFile(ListedFile& file, std::string& why);
    void builder();
    bool buildPacket(const Job& job, Packet& out, std::string& why);
    void evict(const Id& keep);
    void forget(std::map<Id, Entry>::iterator it);
    void evictContents();
    std::uint64_t now() const;
    void log(const std::string& line) const;

    UpdateStoreSettings settings_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<Id, Entry> packets_;
    std::deque<Job> jobs_;
    // Content cache: CRC and packed form of a file, keyed by its identity on disk.
    struct Content {
        std::uint32_t crc = 0;
        bool compressed = false;
        std::uint64_t packedSize = 0;
        std::filesystem::path packedPath;
        std::shared_ptr<const void> packedKeep;  // the last holder removes the file
        std::uint64_t lastUse = 0;
        std::uint64_t usedAt = 0;
    };
    std::map<std::string, Content> contents_;
    std::mutex contentLock_;  // held while a file is read for the cache (one at a time)
    // Disk use, each changed under its lock and read under the other.
    std::atomic<std::uint64_t> contentBytes_{0};  // packed contents (contentLock_)
    std::atomic<std::uint64_t> packetBytes_{0};   // packets (lock_)
    std::uint64_t contentUse_ = 0;                // order of use of contents (contentLock_)
    std::uint64_t useCounter_ = 0;
    std::uint64_t fileCounter_ = 0;
    std::thread thread_;
};

// Files of the catalogue's versions that the update protocol cannot carry, described for the
// log ("PRODUCT/VERSION/NAME: N bytes ..."); such a version's list is refused.
std::vector<std::string> uncarriableFiles(const Catalogue& catalogue);

// Parses one line of a difference list: the name (field 0, doubled backslashes reduced).
// nullopt for an empty line.
std::optional<std::string> diffLineName(std::string_view line);

}  // namespace updsrv
