/*
 * Describes catalogue versions as update lists and builds the packets that clients ask for.
 * listText() gives a version's files as text lines; submitDiff() takes the lines a client wants,
 * matches them to files and queues a job; one background thread turns jobs into packet files,
 * which ask() and packet() then report and hand out. Lists and packets both rely on
 * describeFile(), which caches each file's CRC and compressed form. lock_ guards the packet
 * entries and the job queue, contentLock_ the cached contents; they are taken one after the other,
 * not nested. Both caches share a disk budget and lose entries that stay unused.
 */
#include "tools/update-server/updatestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "tools/update-server/unique_fd.h"

namespace updsrv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1u << 20;  // uncompressed bytes per zlib chunk
// Names of up to 45 bytes fit with their terminator; from 46 bytes on, buildPacket() puts the name
// into the file's data area.
constexpr std::size_t kDirName = 46;      // directory name field, terminator included
// Name at 0, data length at 46, data offset at 50, compression mark at 62 and one more 16-bit
// field at 64; bytes 54 to 61 stay zero.
constexpr std::size_t kEntryBytes = 66;
constexpr std::size_t kEntriesPerBlock = 32;  // directory blocks are chained
constexpr std::size_t kMaxListName = 127;

std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// unchanged.
std::string upperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Each pair of backslashes becomes one: after a backslash is copied, a second one right behind it
// is skipped. Three in a row therefore become two.
std::string reduceBackslashes(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        out.push_back(name[i]);
        if (name[i] == '\\' && i + 1 < name.size() && name[i + 1] == '\\') ++i;
    }
    return out;
}

// Names are matched as the client matches them: backslashes for slashes, case ignored.
std::string nameKey(std::string_view name) {
    // For example "Data/a.txt" and "data\A.TXT" both give "DATA\A.TXT". The result serves for
    // comparing only; lists carry the name as it is on disk.
    std::string n = reduceBackslashes(name);
    std::replace(n.begin(), n.end(), '/', '\\');
    return upperAscii(n);
}

void le16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Written byte by byte, low byte first, so the result does not depend on the byte order of the
// host.
void le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::int64_t changeTimeOf(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// write() may take fewer bytes than offered, so the loop goes on with the rest. A result of zero
// counts as failure, as it would otherwise loop without progress.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Repeats only interrupted reads. The result may be shorter than `n`; zero is the end of the file
// and a negative value an error, which callers must check.
ssize_t readSome(int fd, std::uint8_t* p, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Reads product.ini's lists of names that get the flags B and O.
void readFlagLists(const fs::path& productFolder, std::set<std::string>& minimal,
                   std::set<std::string>& options) {
    // A missing product.ini yields no lines, which leaves both sets empty and is not an error.
    std::ifstream in(productFolder / "product.ini");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto trim = [](std::string s) {
            const auto a = s.find_first_not_of(" \t");
            const auto b = s.find_last_not_of(" \t");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        const std::string key = trim(line.substr(0, eq));
        std::set<std::string>* target = key == "minimal_set"       ? &minimal
                                        : key == "project_options" ? &options
                                                                   : nullptr;
        if (!target) continue;
        std::string rest = line.substr(eq + 1);
        std::size_t start = 0;
        // The last name has no comma behind it, so the end of the string stands in for one;
        // `start` then becomes size + 1 and ends the loop. "a, b" gives "A" and "B", and empty
        // parts are skipped.
        while (start <= rest.size()) {
            std::size_t comma = rest.find(',', start);
            if (comma == std::string::npos) comma = rest.size();
            const std::string name = trim(rest.substr(start, comma - start));
            if (!name.empty()) target->insert(nameKey(name));
            start = comma + 1;
        }
    }
}

// A packed content on disk, removed when the last holder (the cache, a packet build) lets go.
struct RemovedWhenDone {
    // Holders share this object through a shared_ptr. It cannot be copied, because the destructor
    // of a copy would delete the file while others still use it.
    explicit RemovedWhenDone(fs::path p) : path(std::move(p)) {}
    ~RemovedWhenDone() {
        std::error_code ec;
        fs::remove(path, ec);
    }
    RemovedWhenDone(const RemovedWhenDone&) = delete;
    RemovedWhenDone& operator=(const RemovedWhenDone&) = delete;
    fs::path path;
};

constexpr std::size_t kMaxContents = 20000;  // files whose CRC and packed form are cached

std::string tooLarge(const std::string& what, std::uint64_t size) {
    return what + ": " + std::to_string(size) + " bytes; the update protocol carries at most " +
           std::to_string(kMaxProtocolFile) + " bytes per file";
}

}  // namespace

// Finds ahead of any request the files above the limit that describeFile() enforces. One such file
// makes describeVersion() fail, hence the message that the whole version is not offered.
std::vector<std::string> uncarriableFiles(const Catalogue& catalogue) {
    std::vector<std::string> out;
    for (const CatalogueProduct& product : catalogue.load()) {
        for (const CatalogueVersion& version : product.versions) {
            const fs::path folder = catalogue.root() / product.name / version.text;
            std::error_code ec;
            fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
            for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                // Looks at the entry itself, not at a link's target, so links are passed over here
                // as they are in describeVersion(). An error on one entry skips it, and the
                // following increment resets `ec`.
                const fs::file_status st = it->symlink_status(ec);
                if (ec || !fs::is_regular_file(st)) continue;
                const std::uint64_t size = it->file_size(ec);
                if (ec || size <= kMaxProtocolFile) continue;
                out.push_back(tooLarge(product.name + "/" + version.text + "/" +
                                           fs::relative(it->path(), folder, ec).string(),
                                       size) +
                              "; version " + version.text + " of " + product.name +
                              " is not offered for updates");
            }
        }
    }
    return out;
}

std::optional<std::string> diffLineName(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    // Only the text before the first comma counts, so a whole list line and a bare name both work:
    // "Data\\a.txt,17" gives "Data\a.txt". Without a comma find() returns npos and the whole line
    // is the name.
    return reduceBackslashes(line.substr(0, line.find(',')));
}

UpdateStore::UpdateStore(UpdateStoreSettings settings) : settings_(std::move(settings)) {
    // Started in the constructor's body, when all members exist, because the thread uses them at
    // once.
    thread_ = std::thread([this] { builder(); });
}

// The flag is set under lock_, the mutex under which the builder tests it, so the wake-up cannot
// be missed. The members below are touched without locks, which is only right after the join.
UpdateStore::~UpdateStore() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::error_code ec;
    // Waiting jobs hold references to packed contents, so they go first; clearing contents_
    // afterwards releases the remaining ones and deletes the files.
    jobs_.clear();
    for (const auto& [id, entry] : packets_) {
        if (!entry.packet.path.empty()) fs::remove(entry.packet.path, ec);
    }
    contents_.clear();  // the packed files go with their last holder
}

// Seconds with no relation to the calendar: the steady clock does not jump when the system time is
// set, so nothing expires early or late because of that. Compare the values only with each other.
std::uint64_t UpdateStore::now() const {
    if (settings_.clock) return settings_.clock();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void UpdateStore::log(const std::string& line) const {
    if (settings_.log) settings_.log(line);
}

UpdateStore::Id UpdateStore::idOf(const VersionKey& key, std::uint32_t diffCrc) {
    return key.product + "|" + key.version + "|" + std::to_string(diffCrc);
}

// Checks in turn that the product exists, that the session may see it and that the version is
// offered. The path is put together from the catalogue's own names, not from the text of the
// request.
std::optional<fs::path> UpdateStore::versionFolder(const Catalogue& catalogue,
                                                   const VersionKey& key, bool internal,
                                                   std::string& why) const {
    const auto product = catalogue.find(key.product);
    if (!product) {
        why = "product " + key.product + " is not offered";
        return std::nullopt;
    }
    if (product->internal && !internal) {
        why = "product " + key.product + " is served to internal sessions only";
        return std::nullopt;
    }
    const CatalogueVersion* version = product->findRequested(key.version);
    if (!version) {
        why = "version " + key.version + " of " + key.product + " is not offered";
        return std::nullopt;
    }
    return catalogue.root() / product->name / version->text;
}

bool UpdateStore::describeFile(ListedFile& file, std::string& why) {
    // The checks use fstat on the open descriptor, so the size and time belong to the file that is
    // then read, even if the path is replaced meanwhile.
    UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "cannot read " + file.path.string();
        return false;
    }
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.mtime = st.st_mtim.tv_sec;
    if (file.size > kMaxProtocolFile) {
        // Neither a list line nor an archive entry could describe it.
        why = tooLarge(file.path.string(), file.size);
        return false;
    }
    // Key of the content cache. An edited or replaced file changes its size, time or inode and so
    // gets a new entry; the old one stays until eviction or expiry removes it.
    const std::string identity = file.path.string() + "|" + std::to_string(st.st_size) + "|" +
                                 std::to_string(st.st_mtim.tv_sec) + "." +
                                 std::to_string(st.st_mtim.tv_nsec) + "|" +
                                 std::to_string(st.st_ino);
    // Held during the reading and packing as well, so a content that two callers need at once is
    // packed once and the second caller finds it in the cache.
    std::lock_guard<std::mutex> g(contentLock_);
    auto known = contents_.find(identity);
    if (known == contents_.end()) {
        // First sight of this content: its CRC and, when it pays, its packed form.
        Content c;
        const bool tryPack = settings_.compress != CompressMode::Never;
        fs::path packed;
        UniqueFd out;
        if (tryPack) {
            packed = settings_.workDir / ("content-" + std::to_string(++fileCounter_) + ".z");
            out.reset(::open(packed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!out.valid()) {
                why = "cannot write " + packed.string() + ": " + errnoText();
                return false;
            }
        }
        // Each packed chunk starts with 8 bytes, its plain and its compressed length.
        // compressBound() gives the worst case for a chunk, so data that does not shrink still
        // fits.
        std::vector<std::uint8_t> in(kChunk), zbuf(compressBound(kChunk) + 8);
        std::uint64_t total = 0;
        bool ok = true;
        for (;;) {
            std::size_t got = 0;
            // A read may return less than asked for, so the chunk is filled up first; only the
            // last one may be short. A file of 2.5 MiB gives chunks of 1, 1 and 0.5 MiB.
            while (got < in.size()) {
                const ssize_t n = readSome(fd.get(), in.data() + got, in.size() - got);
                if (n < 0) ok = false;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            // Nothing read means an empty file or one whose size is an exact multiple of the chunk
            // size.
            if (!ok || got == 0) break;
            c.crc = static_cast<std::uint32_t>(::crc32(c.crc, in.data(), static_cast<uInt>(got)));
            total += got;
            if (tryPack) {
                // compress2() takes the room available in `zlen` and returns the compressed length
                // in it, so it must be set anew for each chunk.
                uLongf zlen = static_cast<uLongf>(zbuf.size() - 8);
                if (compress2(zbuf.data() + 8, &zlen, in.data(), got, Z_DEFAULT_COMPRESSION) !=
                    Z_OK) {
                    ok = false;
                    break;
                }
                le32(zbuf, 0, static_cast<std::uint32_t>(got));
                le32(zbuf, 4, static_cast<std::uint32_t>(zlen));
                if (!writeAll(out.get(), zbuf.data(), zlen + 8)) {
                    ok = false;
                    break;
                }
                c.packedSize += zlen + 8;
            }
            if (got < in.size()) break;
        }
        out.reset();
        // A total that differs from the size found by fstat means the file grew or shrank while it
        // was read. Its CRC would not fit the listed size, so nothing is cached and the packed
        // file is removed.
        if (!ok || total != file.size) {
            std::error_code ec;
            if (tryPack) fs::remove(packed, ec);
            why = "reading " + file.path.string() + " failed";
            return false;
        }
        // Packing pays when it saves more than a tenth: of 1000 bytes, 899 packed pay and 900 do
        // not. CompressMode::Always ignores this, but an empty file stays plain in either mode.
        const bool pays = total > 0 && c.packedSize < total - total / 10;
        c.compressed = tryPack && (settings_.compress == CompressMode::Always ? total > 0 : pays);
        if (c.compressed) {
            c.packedPath = packed;
            c.packedKeep = std::make_shared<const RemovedWhenDone>(packed);
            contentBytes_ += c.packedSize;
        } else if (tryPack) {
            std::error_code ec;
            fs::remove(packed, ec);
            // contentBytes_ counts only packed files that are kept. With zero here,
            // evictContents() and expire() can subtract packedSize from any entry without
            // upsetting the sum.
            c.packedSize = 0;
        }
        known = contents_.emplace(identity, c).first;
    }
    // Takes the newest use number, by which evictContents() below recognises this entry and spares
    // it.
    known->second.lastUse = ++contentUse_;
    known->second.usedAt = now();
    file.crc = known->second.crc;
    file.compressed = known->second.compressed;
    file.packedSize = known->second.packedSize;
    file.packedPath = known->second.packedPath;
    // The caller's copy shares ownership of the packed file, which therefore outlives the cache
    // entry for as long as a list or a job needs it.
    file.packedKeep = known->second.packedKeep;
    evictContents();
    return true;
}

void UpdateStore::evictContents() {
    // Caller holds contentLock_. The content used last stays; beyond the disk budget only
    // packed contents help.
    for (;;) {
        // Both limits are worked out anew each round, since one round removes a single entry: the
        // least recently used one that may go.
        const bool tooMany = contents_.size() > kMaxContents;
        const bool tooBig = contentBytes_ + packetBytes_ > settings_.maxCacheBytes;
        if (!tooMany && !tooBig) return;
        auto victim = contents_.end();
        for (auto it = contents_.begin(); it != contents_.end(); ++it) {
            if (it->second.lastUse == contentUse_ || (!tooMany && !it->second.packedKeep)) continue;
            if (victim == contents_.end() || it->second.lastUse < victim->second.lastUse)
                victim = it;
        }
        // With nothing left that may go, the loop ends even though a limit is still exceeded.
        if (victim == contents_.end()) return;
        // The bytes leave the sum at once, while the file itself stays on disk until the last job
        // holding it lets go.
        contentBytes_ -= victim->second.packedSize;
        contents_.erase(victim);
    }
}

std::optional<std::vector<ListedFile>> UpdateStore::describeVersion(const fs::path& folder,
                                                                    const VersionKey& key,
                                                                    std::string& why) {
    std::set<std::string> minimal, options;
    // product.ini lies in the product's folder, one level above the version's, so it applies to
    // all versions of the product.
    readFlagLists(folder.parent_path(), minimal, options);
    std::vector<ListedFile> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) {
        why = "cannot list " + folder.string() + ": " + ec.message();
        return std::nullopt;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::file_status st = it->symlink_status(ec);
        if (ec || fs::is_symlink(st) || !fs::is_regular_file(st)) continue;
        std::string wire;
        // Joins the parts of the relative path with backslashes, the separator used in lists:
        // data/a.txt becomes "data\a.txt".
        for (const auto& part : fs::relative(it->path(), folder, ec)) {
            if (!wire.empty()) wire += '\\';
            wire += part.string();
        }
        if (ec || wire.empty() || wire.size() > kMaxListName ||
            wire.find_first_of(",\r\n") != std::string::npos) {
            log("update list of " + key.product + " " + key.version + ": \"" + wire +
                "\" left out (a list name cannot carry it)");
            continue;
        }
        // With a signer, the manifest and its signature are generated further down. Files of these
        // names at the top of the version are left out, or the list would hold the names twice;
        // deeper folders are not affected.
        if (settings_.signer != nullptr && it.depth() == 0 &&
            (nameKey(wire) == nameKey(kManifestName) ||
             nameKey(wire) == nameKey(kManifestSignatureName)))
            continue;
        ListedFile f;
        f.wireName = wire;
        f.path = it->path();
        f.minimal = minimal.count(nameKey(wire)) > 0;
        f.option = options.count(nameKey(wire)) > 0;
        // One file that cannot be described fails the whole version, rather than giving a list
        // that silently lacks it.
        if (!describeFile(f, why)) return std::nullopt;
        files.push_back(std::move(f));
    }
    // A failed increment turns the iterator into the end iterator and so leaves the loop like a
    // normal finish. Only `ec` tells the two apart.
    if (ec) {
        why = "cannot list " + folder.string() + ": " + ec.message();
        return std::nullopt;
    }
    // Runs after the walk because the manifest must name all the files found. Names go in with "/"
    // as the signer expects, and the two results are described like ordinary files.
    if (settings_.signer != nullptr) {
        std::vector<Signer::Input> inputs;
        for (const ListedFile& f : files) {
            std::string name = f.wireName;
            std::replace(name.begin(), name.end(), '\\', '/');
            inputs.push_back(Signer::Input{name, f.path});
        }
        const auto signedFiles =
            settings_.signer->sign(settings_.workDir, key.product, key.version, inputs, why);
        if (!signedFiles) return std::nullopt;
        for (const auto& path : *signedFiles) {
            ListedFile f;
            f.wireName = path.filename().string();
            f.path = path;
            if (!describeFile(f, why)) return std::nullopt;
            files.push_back(std::move(f));
        }
    }
    // Directory order is arbitrary; sorting gives the same list text for the same files.
    std::sort(files.begin(), files.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.wireName < b.wireName; });
    return files;
}

// Builds one line per file, with the CRC in decimal. A packed file of 5000 bytes flagged B might
// give "a.txt,1700000000,5000,0,ZB,,,C123,900"; a file without flags leaves that field empty and,
// being unpacked, ends in 0.
std::optional<std::string> UpdateStore::listText(const Catalogue& catalogue, const VersionKey& key,
                                                 bool internal, std::string& why) {
    const auto folder = versionFolder(catalogue, key, internal, why);
    if (!folder) return std::nullopt;
    const auto files = describeVersion(*folder, key, why);
    if (!files) return std::nullopt;
    std::string text;
    for (const ListedFile& f : *files) {
        std::string flags;
        if (f.compressed) flags += 'Z';
        if (f.minimal) flags += 'B';
        if (f.option) flags += 'O';
        text += f.wireName + "," + std::to_string(f.mtime) + "," + std::to_string(f.size) + ",0," +
                flags + ",,,C" + std::to_string(f.crc) + "," +
                std::to_string(f.compressed ? f.packedSize : 0) + "\r\n";
    }
    return text;
}

// Works in three steps: claim the entry under lock_, check the list and describe the version
// without it, then queue the job under lock_ again. ask() can answer during the slow middle step.
// A refusal is kept as a Failed entry, so that ask() can report it.
void UpdateStore::submitDiff(const Catalogue& catalogue, const VersionKey& key, bool internal,
                             std::uint32_t announcedCrc, std::vector<std::uint8_t> diff) {
    const Id id = idOf(key, announcedCrc);
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = packets_.find(id);
        // A list that is being built, or whose packet file still exists, is not built twice; only
        // its counter of "not ready" answers starts again. A failed one is tried afresh.
        if (it != packets_.end() && it->second.state != Readiness::Failed) {
            std::error_code ec;
            if (it->second.state == Readiness::Building || fs::exists(it->second.packet.path, ec)) {
                it->second.lastUse = ++useCounter_;
                it->second.usedAt = now();
                it->second.notReadyLeft = settings_.notReadyAnswers;
                log("difference list " + id + " known; its packet is kept");
                return;
            }
        }
        Entry& e = packets_[id];
        // Reached for a ready packet whose file has disappeared. Its size must leave the sum
        // before the entry is reset, since the size is lost with it.
        if (e.state == Readiness::Ready) packetBytes_ -= e.packet.size;
        e = Entry{};
        e.notReadyLeft = settings_.notReadyAnswers;
        e.lastUse = ++useCounter_;
        e.usedAt = now();
        evict(id);
    }
    // Takes lock_ itself, so it must not be called with the lock held. operator[] puts the entry
    // back if it was evicted in the meantime.
    auto fail = [&](const std::string& why) {
        log("difference list " + id + " refused: " + why);
        std::lock_guard<std::mutex> g(lock_);
        packets_[id].state = Readiness::Failed;
    };
    const auto crc =
        static_cast<std::uint32_t>(::crc32(0, diff.data(), static_cast<uInt>(diff.size())));
    // The entry's id contains the announced CRC, so a list with other contents must not be built
    // under it.
    if (crc != announcedCrc) return fail("its CRC-32 differs from the one announced");
    std::string why;
    const auto folder = versionFolder(catalogue, key, internal, why);
    if (!folder) return fail(why);
    const auto files = describeVersion(*folder, key, why);
    if (!files) return fail(why);
    // The pointers lead into `files`, which has to stay unchanged while the map is in use; jobs
    // receive copies. If two names differ only in case, emplace keeps the first in sorted order.
    std::map<std::string, const ListedFile*> byName;
    for (const ListedFile& f : *files) byName.emplace(nameKey(f.wireName), &f);

    Job job;
    job.id = id;
    std::set<std::string> seen;
    std::string text(diff.begin(), diff.end());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const auto name = diffLineName(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (!name) continue;
        auto found = byName.find(nameKey(*name));
        // A single unknown name refuses the whole list, because the packet would otherwise lack a
        // file the client asked for.
        if (found == byName.end()) return fail("\"" + *name + "\" is not a file of the version");
        // `seen` holds the matching form of the name, so a file listed twice, even in different
        // case, is packed once, at the place of its first mention.
        if (seen.insert(found->first).second) job.files.push_back(*found->second);
    }
    if (job.files.empty()) return fail("it names no file");
    {
        std::lock_guard<std::mutex> g(lock_);
        // The limit counts waiting jobs; the one being built has already left the queue.
        if (jobs_.size() >= settings_.maxQueue) {
            packets_[id].state = Readiness::Failed;
            log("difference list " + id + " refused: " + std::to_string(jobs_.size()) +
                " packet builds are waiting already");
            return;
        }
        log("difference list " + id + ": building a packet of " + std::to_string(job.files.size()) +
            " files");
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

// Reports Building for the set number of answers even if the packet is finished: with
// notReadyAnswers at 2, the third question is the first to see the real state. A failure is
// reported at once. Asking postpones expiry through usedAt but leaves lastUse, and so the eviction
// order, as it is.
UpdateStore::Readiness UpdateStore::ask(const VersionKey& key, std::uint32_t diffCrc) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = packets_.find(idOf(key, diffCrc));
    if (it == packets_.end()) return Readiness::Unknown;
    Entry& e = it->second;
    e.usedAt = now();
    if (e.state == Readiness::Failed) return Readiness::Failed;
    if (e.notReadyLeft > 0) {
        --e.notReadyLeft;
        return Readiness::Building;
    }
    return e.state;
}

// Returns a copy, so the caller needs no lock to use it. Handing a packet out counts as a use for
// both eviction and expiry.
std::optional<UpdateStore::Packet> UpdateStore::packet(const VersionKey& key,
                                                       std::uint32_t diffCrc) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = packets_.find(idOf(key, diffCrc));
    if (it == packets_.end() || it->second.state != Readiness::Ready) return std::nullopt;
    it->second.lastUse = ++useCounter_;
    it->second.usedAt = now();
    return it->second.packet;
}

// Says yes once per entry, when the sent range passes the configured byte. With 1000 configured,
// bytes 500 to 1001 trigger it, while a range ending at exactly 1000 does not. Without the setting
// the answer is no.
bool UpdateStore::dropNow(const fs::path& packet, std::uint64_t offset, std::uint64_t end) {
    if (!settings_.dropPacketAfter) return false;
    const std::uint64_t at = *settings_.dropPacketAfter;
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [id, e] : packets_) {
        if (e.packet.path != packet || e.dropped) continue;
        if (end > at || offset >= at) {
            e.dropped = true;
            return true;
        }
    }
    return false;
}

// Body of the background thread: it takes one job at a time, builds it without holding lock_ and
// then records the result.
void UpdateStore::builder() {
    // Expiry is checked a few times within the expiry time, at least once a minute.
    const auto period =
        std::chrono::seconds(std::clamp<std::uint64_t>(settings_.expirySeconds / 4, 1, 60));
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> g(lock_);
            // The condition is tested before sleeping too, so a job queued while the thread was
            // busy is seen at once. False means that a whole period passed without work, which is
            // when old entries are expired.
            if (!wake_.wait_for(g, period, [this] { return stopping_ || !jobs_.empty(); })) {
                // expire() locks the same mutex, which is not recursive, so it has to be released
                // first.
                g.unlock();
                expire();
                continue;
            }
            // Tested before a job is taken, so jobs still waiting at shutdown are not built.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        Packet packet;
        std::string why;
        const bool ok = buildPacket(job, packet, why);
        job.files.clear();  // lets go of the packed contents it used
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = packets_.find(job.id);
            if (it == packets_.end()) {
                // Forgotten while it was built (bounds or expiry): nobody waits for it.
                std::error_code ec;
                // No entry refers to the finished file any more, so nothing else would delete it.
                if (ok) fs::remove(packet.path, ec);
                continue;
            }
            Entry& e = it->second;
            e.state = ok ? Readiness::Ready : Readiness::Failed;
            e.packet = packet;
            e.usedAt = now();
            if (ok) {
                // Only ready packets count towards packetBytes_, matching forget(), which
                // subtracts for that state alone. The new packet is passed to evict() as the one
                // to keep.
                packetBytes_ += packet.size;
                evict(job.id);
            }
        }
        if (ok) {
            // The new packet uses up part of the shared disk budget, so packed contents may have
            // to go as well. lock_ has been released by now.
            std::lock_guard<std::mutex> g(contentLock_);
            evictContents();
        }
        char crcText[16];
        std::snprintf(crcText, sizeof crcText, "%08X", packet.checksum);
        log(ok ? "packet " + job.id + " ready: " + std::to_string(packet.size) + " bytes, CRC-32 " +
                     crcText
               : "packet " + job.id + " failed: " + why);
    }
}

// Writes the header, the directory blocks and then the data areas in one pass. Because the
// directory comes first and holds offsets, all positions are worked out before the first byte is
// written.
bool UpdateStore::buildPacket(const Job& job, Packet& out, std::string& why) {
    const std::size_t n = job.files.size();
    // Rounded up: 40 files need 2 blocks, and the head then takes 16 + 2 * 16 + 40 * 66 = 2688
    // bytes.
    const std::size_t blocks = (n + kEntriesPerBlock - 1) / kEntriesPerBlock;
    std::vector<std::uint8_t> head(16 + blocks * 16 + n * kEntryBytes, 0);
    std::memcpy(head.data(), "AR1V", 4);
    le16(head, 4, 20);

    // Data areas follow the directory; long names travel at the start of their data area.
    std::uint64_t offset = head.size();
    std::vector<std::uint64_t> areaOffset(n), areaLength(n);
    for (std::size_t i = 0; i < n; ++i) {
        const ListedFile& f = job.files[i];
        const std::string name = upperAscii(f.wireName);
        // A long name takes 2 length bytes plus its text at the start of the data area: 45 bytes
        // need no prefix, 46 need 48. The same test decides below where the name is written, so
        // the places must agree.
        const std::uint64_t prefix = name.size() < kDirName ? 0 : 2 + name.size();
        areaOffset[i] = offset;
        areaLength[i] = prefix + (f.compressed ? f.packedSize : f.size);
        offset += areaLength[i];
    }
    // Directory fields for offsets and lengths have 32 bits. Checking the end offset covers them
    // all, before a file is created.
    if (offset > 0xFFFFFFFFull) {
        why = "the packet would exceed 4 GiB";
        return false;
    }
    std::size_t pos = 16;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t first = b * kEntriesPerBlock;
        const std::size_t count = std::min(kEntriesPerBlock, n - first);
        const std::size_t next = pos + 16 + count * kEntryBytes;
        le32(head, pos, static_cast<std::uint32_t>(count * kEntryBytes));
        // Each block points to the next one and the last holds 0. With 40 files the first block
        // lies at 16 and points to 16 + 16 + 32 * 66 = 2144, where the second holds the other 8
        // entries.
        le32(head, pos + 4, b + 1 < blocks ? static_cast<std::uint32_t>(next) : 0);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = first + k;
            const ListedFile& f = job.files[i];
            const std::string name = upperAscii(f.wireName);
            const std::size_t e = pos + 16 + k * kEntryBytes;
            // A long name leaves this field all zero, as `head` was filled with zeros.
            if (name.size() < kDirName) std::memcpy(head.data() + e, name.data(), name.size());
            le32(head, e + 46, static_cast<std::uint32_t>(areaLength[i]));
            le32(head, e + 50, static_cast<std::uint32_t>(areaOffset[i]));
            le16(head, e + 62, f.compressed ? 1 : 0);
            le16(head, e + 64, 0x1000);
        }
        pos = next;
    }

    fs::path path;
    {
        std::lock_guard<std::mutex> g(lock_);
        path = settings_.workDir / ("packet-" + std::to_string(++fileCounter_) + ".pck");
    }
    // Built under another name and renamed when complete, so the final name does not show a
    // partial packet.
    const fs::path temp = path.string() + ".part";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        why = "cannot create " + temp.string() + ": " + errnoText();
        return false;
    }
    std::uint32_t crc = 0;
    auto sums = std::make_shared<PageSums>();
    sums->reserve(offset);
    // All output goes through here, so the CRC, the page sums and the file see the same bytes in
    // the same order.
    auto put = [&](const std::uint8_t* p, std::size_t len) {
        crc = static_cast<std::uint32_t>(::crc32(crc, p, static_cast<uInt>(len)));
        sums->add({p, len});
        return writeAll(fd.get(), p, len);
    };
    bool ok = put(head.data(), head.size());
    std::vector<std::uint8_t> buf(kChunk);
    for (std::size_t i = 0; ok && i < n; ++i) {
        {
            // Looked at before each file, so the destructor waits for the current file at most and
            // not for the whole packet.
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_) {
                why = "the server stops";
                ok = false;
                break;
            }
        }
        const ListedFile& f = job.files[i];
        const std::string name = upperAscii(f.wireName);
        if (name.size() >= kDirName) {
            std::vector<std::uint8_t> prefix(2);
            le16(prefix, 0, static_cast<std::uint16_t>(name.size()));
            prefix.insert(prefix.end(), name.begin(), name.end());
            ok = put(prefix.data(), prefix.size());
        }
        // The packed form is copied as describeFile() wrote it, chunk headers included; nothing is
        // compressed again here.
        const fs::path& source = f.compressed ? f.packedPath : f.path;
        const std::uint64_t expected = f.compressed ? f.packedSize : f.size;
        UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::uint64_t copied = 0;
        while (ok && in.valid()) {
            const ssize_t r = readSome(in.get(), buf.data(), buf.size());
            if (r < 0) ok = false;
            if (r <= 0) break;
            ok = put(buf.data(), static_cast<std::size_t>(r));
            copied += static_cast<std::uint64_t>(r);
        }
        // The directory already states this length and the offsets of the files behind it, so a
        // source that is gone or has another size now would shift everything after it.
        if (ok && (!in.valid() || copied != expected)) {
            why = f.path.string() + " changed while the packet was built";
            ok = false;
        }
    }
    fd.reset();
    std::error_code ec;
    // The comma operator renames first and then tests `ec`; after an earlier failure the rename is
    // not attempted.
    if (!ok || (fs::rename(temp, path, ec), ec)) {
        if (why.empty()) why = "writing " + temp.string() + " failed";
        fs::remove(temp, ec);
        return false;
    }
    out.path = path;
    out.size = static_cast<std::uint32_t>(offset);
    out.checksum = crc;
    // Taken after the rename, since renaming can alter the change time. If stat fails, the packet
    // is still usable, but without sums, and sumsFit() answers false.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        out.sums = std::move(sums);
        out.device = st.st_dev;
        out.inode = st.st_ino;
        out.changeTimeNs = changeTimeOf(st);
    }
    return true;
}

// The sums hold only for the very file they were computed from. Device and inode identify it; size
// and change time show whether it was touched since.
bool UpdateStore::Packet::sumsFit(int fd) const {
    struct stat st {};
    return sums && ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode &&
           static_cast<std::uint64_t>(st.st_size) == size && changeTimeOf(st) == changeTimeNs;
}

void UpdateStore::evict(const Id& keep) {
    // Caller holds lock_. Ready packets beyond their number or the disk budget go, least
    // recently used first; then, beyond the number of entries, failures before packets.
    // Entries being built stay: the build queue bounds them.
    for (;;) {
        std::size_t ready = 0;
        auto oldestReady = packets_.end(), oldestFailed = packets_.end();
        for (auto it = packets_.begin(); it != packets_.end(); ++it) {
            if (it->first == keep || it->second.state == Readiness::Building) continue;
            if (it->second.state == Readiness::Failed) {
                if (oldestFailed == packets_.end() ||
                    it->second.lastUse < oldestFailed->second.lastUse)
                    oldestFailed = it;
                continue;
            }
            // Counts the ready packets without `keep`, which is added again below if it is ready.
            // With maxPackets at 3, three others plus a ready `keep` make 4, so the oldest goes.
            ++ready;
            if (oldestReady == packets_.end() || it->second.lastUse < oldestReady->second.lastUse)
                oldestReady = it;
        }
        auto victim = packets_.end();
        if (oldestReady != packets_.end() &&
            (ready + (packets_.count(keep) && packets_.at(keep).state == Readiness::Ready) >
                 settings_.maxPackets ||
             contentBytes_ + packetBytes_ > settings_.maxCacheBytes)) {
            victim = oldestReady;
        } else if (packets_.size() > settings_.maxEntries) {
            // Failures are cheaper to learn again than packets are to build.
            victim = oldestFailed != packets_.end() ? oldestFailed : oldestReady;
        }
        // Nothing is left that may be removed, so the function returns even if a limit is still
        // exceeded.
        if (victim == packets_.end()) return;
        forget(victim);
    }
}

void UpdateStore::forget(std::map<Id, Entry>::iterator it) {
    // Caller holds lock_. A connection still reading the packet keeps its open descriptor.
    if (it->second.state == Readiness::Ready) {
        // Only a ready entry owns a file and a share of packetBytes_; the others are simply
        // erased.
        std::error_code ec;
        fs::remove(it->second.packet.path, ec);
        packetBytes_ -= it->second.packet.size;
    }
    packets_.erase(it);
}

void UpdateStore::expire() {
    const std::uint64_t t = now();
    const std::uint64_t ttl = settings_.expirySeconds;
    std::size_t packets = 0, contents = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = packets_.begin(); it != packets_.end();) {
            // Fetched first, because forget() erases `it`; in a std::map the other iterators stay
            // valid.
            const auto next = std::next(it);
            // With a limit of 600 s, an entry last used at second 1000 goes from second 1600 on.
            // Entries being built are spared, as the builder still has to record its result in
            // them.
            if (it->second.state != Readiness::Building && it->second.usedAt + ttl <= t) {
                forget(it);
                ++packets;
            }
            it = next;
        }
    }
    {
        std::lock_guard<std::mutex> g(contentLock_);
        for (auto it = contents_.begin(); it != contents_.end();) {
            if (it->second.usedAt + ttl <= t) {
                // The sum shrinks before the entry is erased; its packed file follows once no job
                // holds it.
                contentBytes_ -= it->second.packedSize;
                it = contents_.erase(it);
                ++contents;
            } else {
                ++it;
            }
        }
    }
    if (packets || contents)
        log("expired after " + std::to_string(ttl) + " s unused: " + std::to_string(packets) +
            " difference lists, " + std::to_string(contents) + " cached contents");
}

// The locks are taken one after the other, so the numbers may come from slightly different
// moments. `queued` leaves out the job being built.
UpdateStore::Usage UpdateStore::usage() {
    Usage u;
    {
        std::lock_guard<std::mutex> g(lock_);
        u.entries = packets_.size();
        u.queued = jobs_.size();
    }
    std::lock_guard<std::mutex> g(contentLock_);
    u.contents = contents_.size();
    u.diskBytes = contentBytes_ + packetBytes_;
    return u;
}

}  // namespace updsrv
