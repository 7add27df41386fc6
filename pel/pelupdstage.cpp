// The packet while it arrives: written by a writer thread, its entries staged by workers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/vkthread.h"
#include "pel/internal/support.h"
#include "pel/internal/updstage.h"
#include "pel/pel.h"

namespace pel::upd {

namespace {

// Blocks queued beyond this wait for the writer: the memory stays bounded whatever the disk.
constexpr size_t kQueueLimit = 32u << 20;
// Written blocks' buffers kept for the next ones: as many as the queue can hold, so that a
// download takes no new memory once the queue has been full.
constexpr size_t kSpareLimit = kQueueLimit;
// How far ahead of the writes the packet's room on disk is taken.
constexpr uint64_t kRoomAhead = 64u << 20;
// Four whatever the cores: a worker waits for the disk about as long as it inflates, so even two
// cores keep four of them busy. They run at the lowest priority, so that where cores are few the
// download, which they can only follow, keeps the processor first.
constexpr unsigned kWorkers = 4;
constexpr char kStagePrefix[] = ".pelstage.";

// The names in an open folder that `wanted` picks; the folder's descriptor stays open.
template <typename Pick>
std::vector<std::string> namesIn(int dir, Pick wanted) {
    std::vector<std::string> names;
    const int listFd = ::dup(dir);
    DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!list) {
        if (listFd >= 0) ::close(listFd);
        return names;
    }
    while (const dirent* e = ::readdir(list))
        if (wanted(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(list);
    return names;
}

// Removes the plain files of a staging folder, then the folder. Nothing in it is followed.
void removeStageFolder(int parent, const char* name) {
    const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        const auto files = namesIn(dir, [](const char* n) {
            return std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0;
        });
        for (const std::string& n : files) ::unlinkat(dir, n.c_str(), 0);
        ::close(dir);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

// The packet file as far as it is written; a read of bytes still to come waits for them.
class PacketStage::GrowingSource final : public ByteSource {
public:
    explicit GrowingSource(PacketStage& stage) : stage_(stage) {}
    uint64_t size() const override { return stage_.size_; }
    bool read(uint64_t offset, void* dest, size_t n) override {
        if (offset > stage_.size_ || n > stage_.size_ - offset) return false;
        return stage_.waitFor(offset + n) && readAtFd(stage_.packetFd_, offset, dest, n);
    }

private:
    PacketStage& stage_;
};

PacketStage::PacketStage(int packetFd, uint64_t start, uint64_t size,
                         const std::string& stageParent,
                         std::unordered_map<std::string, StageTarget> targets)
    : size_(size), packetFd_(packetFd), targets_(std::move(targets)) {
    written_ = start;
    if (!targets_.empty()) {
        std::string path = nativePath((stageParent + kStagePrefix + "XXXXXX").c_str());
        if (::mkdtemp(path.data())) {
            stagePath_ = path;
            stageDir_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (stageDir_ < 0) ::rmdir(path.c_str());
        }
    }
    const unsigned workers = stageDir_ >= 0 ? kWorkers : 0;
    workersLeft_ = workers;
    try {
        threads_.emplace_back([this] { writerLoop(); });
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this, i] { workerLoop(i); });
    } catch (...) {
        stopAll();
        throw;
    }
}

PacketStage::~PacketStage() { stopAll(); }

void PacketStage::stopAll() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    queued_.notify_all();
    changed_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    closeFd(packetFd_);
    packetFd_ = -1;
    if (stageDir_ >= 0) {
        ::close(stageDir_);
        stageDir_ = -1;
        try {
            const size_t slash = stagePath_.rfind('/');
            const std::string parent =
                slash == std::string::npos ? "." : stagePath_.substr(0, slash);
            const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                removeStageFolder(dir, stagePath_.substr(slash + 1).c_str());
                ::close(dir);
            }
        } catch (...) {
            // Out of memory: the folder goes with the leftovers at the end of a later run.
        }
    }
}

void PacketStage::removeLeftovers(const std::string& folder) {
    try {
        removeLeftoversIn(folder);
    } catch (...) {
        // Out of memory: the leftovers wait for the next run.
    }
}

void PacketStage::removeLeftoversIn(const std::string& folder) {
    const int dir = ::open(nativePath(folder.c_str()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const auto stages = namesIn(dir, [](const char* n) {
        return std::strncmp(n, kStagePrefix, sizeof kStagePrefix - 1) == 0;
    });
    for (const std::string& n : stages) removeStageFolder(dir, n.c_str());
    ::close(dir);
}

uint8_t* PacketStage::lend(size_t length) noexcept {
    try {
        if (lent_.capacity() < length) {
            std::lock_guard<std::mutex> g(lock_);
            if (!spare_.empty()) {
                spareBytes_ -= spare_.back().capacity();
                lent_ = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        lent_.resize(length);
        return lent_.data();
    } catch (...) {
        return nullptr;  // the block is received and copied the common way
    }
}

bool PacketStage::put(uint64_t offset, const uint8_t* data, size_t length) {
    const bool lent = !lent_.empty() && data == lent_.data() && length <= lent_.size();
    Buffer buffer;
    {
        std::unique_lock<std::mutex> l(lock_);
        changed_.wait(l, [&] {
            return stop_ || failed_ || queuedBytes_ == 0 || queuedBytes_ + length <= kQueueLimit;
        });
        if (stop_ || failed_) return false;
        if (!lent && !spare_.empty()) {
            spareBytes_ -= spare_.back().capacity();
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (lent) {
        buffer.swap(lent_);
        buffer.resize(length);
    } else {
        buffer.assign(data, data + length);
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        queue_.push_back(Block{offset, std::move(buffer)});
        queuedBytes_ += length;
    }
    queued_.notify_one();
    return true;
}

uint64_t PacketStage::written() const {
    std::lock_guard<std::mutex> g(lock_);
    return written_;
}

bool PacketStage::writeFailed() const {
    std::lock_guard<std::mutex> g(lock_);
    return failed_;
}

bool PacketStage::drained() const {
    std::lock_guard<std::mutex> g(lock_);
    return failed_ || (queue_.empty() && !writing_);
}

void PacketStage::waitDrained() {
    std::unique_lock<std::mutex> l(lock_);
    changed_.wait(l, [&] { return stop_ || failed_ || (queue_.empty() && !writing_); });
}

void PacketStage::endInput() {
    {
        std::lock_guard<std::mutex> g(lock_);
        inputEnded_ = true;
    }
    queued_.notify_all();
    changed_.notify_all();
}

void PacketStage::crcSoFar(uint32_t& crc, uint64_t& crcBytes) const {
    std::lock_guard<std::mutex> g(lock_);
    crc = crc_;
    crcBytes = crcBytes_;
}

bool PacketStage::extractionDone() const {
    std::lock_guard<std::mutex> g(lock_);
    return workersLeft_ == 0;
}

std::string PacketStage::stagedFor(size_t item, const StageTarget& target) const {
    std::lock_guard<std::mutex> g(lock_);
    const auto it = staged_.find(item);
    if (it == staged_.end() || !it->second.ok || it->second.size != target.size ||
        it->second.crc != target.crc || it->second.parts != target.parts)
        return std::string();
    return std::to_string(item);
}

bool PacketStage::waitFor(uint64_t end) {
    std::unique_lock<std::mutex> l(lock_);
    changed_.wait(l, [&] {
        return stop_ || failed_ || written_ >= end || (inputEnded_ && queue_.empty() && !writing_);
    });
    return !stop_ && !failed_ && written_ >= end;
}

void PacketStage::writerLoop() {
    // Where the room taken on disk ends (only this thread changes written_).
    uint64_t roomEnd = written_;
    for (;;) {
        Block b;
        uint32_t crc = 0;
        bool inOrder = false;
        {
            std::unique_lock<std::mutex> l(lock_);
            queued_.wait(l, [&] { return stop_ || !queue_.empty() || inputEnded_; });
            if (stop_ || queue_.empty()) return;
            b = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            inOrder = b.offset == crcBytes_;
            crc = crc_;
        }
        const size_t n = b.data.size();
        bool ok = false;
        if (!failed_) {
            // Room is taken ahead of the writes, in large steps, so that they do not each look
            // for it. The file's size stays what is written (a later start goes on from there);
            // a server that stops sending leaves at most one step taken; without the room the
            // writes fail as before.
            if (b.offset + n > roomEnd && roomEnd < size_) {
                const uint64_t to = std::min<uint64_t>(size_, b.offset + n + kRoomAhead);
                (void)::fallocate(packetFd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(roomEnd),
                                  static_cast<off_t>(to - roomEnd));
                roomEnd = to;
            }
            ok = writeAtFd(packetFd_, b.offset, b.data.data(), n);
            // The bytes are summed while they are at hand; a block after a gap is summed
            // later, from the file.
            if (ok && inOrder) crc = PelCrc32(crc, b.data.data(), n);
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            writing_ = false;
            queuedBytes_ -= n;
            if (!ok) {
                failed_ = true;
            } else {
                if (inOrder) {
                    crc_ = crc;
                    crcBytes_ += n;
                }
                const uint64_t end = b.offset + n;
                if (b.offset > written_) {
                    beyond_[b.offset] = std::max<uint64_t>(beyond_[b.offset], end);
                } else {
                    written_ = std::max<uint64_t>(written_, end);
                    for (auto it = beyond_.begin(); it != beyond_.end() && it->first <= written_;) {
                        written_ = std::max<uint64_t>(written_, it->second);
                        it = beyond_.erase(it);
                    }
                }
            }
            try {
                const size_t capacity = b.data.capacity();
                if (spareBytes_ + capacity <= kSpareLimit) {
                    spare_.push_back(std::move(b.data));
                    spareBytes_ += capacity;
                }
            } catch (...) {
                // Without a spare the next block takes a new buffer.
            }
        }
        changed_.notify_all();
    }
}

void PacketStage::workerLoop(unsigned index) {
    vks::setCurrentThreadPriority(vks::VKThread::PriorityIdle);
    GrowingSource source(*this);
    try {
        if (index == 0) {
            auto items = readArchiveDirectory(source);
            std::lock_guard<std::mutex> g(lock_);
            directoryTried_ = true;
            if (items && !stop_) {
                items_ = std::move(*items);
                // The first entry of a name wins, as in the extraction after the download.
                std::set<std::string> seen;
                for (size_t i = 0; i < items_.size(); ++i) {
                    std::string key = matchKey(items_[i].name);
                    const auto t = targets_.find(key);
                    if (t == targets_.end() || !seen.insert(std::move(key)).second) continue;
                    work_.emplace_back(i, &t->second);
                }
                directoryOk_ = true;
            }
        }
        if (index == 0) changed_.notify_all();
        {
            std::unique_lock<std::mutex> l(lock_);
            changed_.wait(l, [&] { return stop_ || directoryTried_; });
        }
        for (;;) {
            std::pair<size_t, const StageTarget*> w;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (stop_ || !directoryOk_ || nextWork_ >= work_.size()) break;
                w = work_[nextWork_++];
            }
            stageItem(source, w.first, *w.second);
        }
    } catch (...) {
        // Out of memory or threads: what is not staged is extracted after the download.
        std::lock_guard<std::mutex> g(lock_);
        directoryTried_ = true;
        nextWork_ = work_.size();
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        --workersLeft_;
    }
    changed_.notify_all();
}

bool PacketStage::stageItem(GrowingSource& source, size_t item, const StageTarget& target) {
    const std::string name = std::to_string(item);
    const int fd = ::openat(stageDir_, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    uint64_t size = 0;
    uint32_t crc = 0;
    bool ok;
    {
        FileSink sink(fd);
        ok = extractArchiveItem(
            source, items_[item],
            [&](const uint8_t* p, size_t n) {
                if (stop_) return false;
                size += n;
                crc = PelCrc32(crc, p, n);
                return sink.put(p, n);
            },
            target.size);
        ok = sink.flush() && ok;
    }
    // The content is on disk before a rename can make it current.
    ok = ok && size == target.size && crc == target.crc && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlinkat(stageDir_, name.c_str(), 0);
    std::lock_guard<std::mutex> g(lock_);
    Staged& s = staged_[item];
    s.ok = ok;
    s.size = target.size;
    s.crc = target.crc;
    s.parts = target.parts;
    return ok;
}

}  // namespace pel::upd
