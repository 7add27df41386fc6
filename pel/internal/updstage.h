// The packet while it arrives: its blocks are written to the packet file by a writer thread,
// which also sums the packet's CRC-32 over the bytes in order, and the archive's entries are
// extracted by worker threads into a staging folder of the run as soon as their bytes are in
// the file. Nothing staged is current: the state machine renames a staged file over its target
// only after the packet's checksum matched, and only when the staged content has the listed
// size and CRC. A run that ends otherwise removes the staging folder with everything in it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pel/internal/update.h"

namespace pel::upd {

// A file of the difference list that an archive entry may replace.
struct StageTarget {
    std::vector<std::string> parts;  // below the working folder
    uint32_t size = 0;
    uint32_t crc = 0;
};

class PacketStage {
public:
    // packetFd (owned) is the packet file, holding `start` valid bytes of `size`; targets by
    // match key. stageParent: the folder (ending with "/") in which the staging folder is made.
    PacketStage(int packetFd, uint64_t start, uint64_t size, const std::string& stageParent,
                std::unordered_map<std::string, StageTarget> targets);
    // Stops the threads, waits for them and removes the staging folder.
    ~PacketStage();
    PacketStage(const PacketStage&) = delete;
    PacketStage& operator=(const PacketStage&) = delete;

    // Removes what staging folders of earlier runs left in folder (a crash, a kill).
    static void removeLeftovers(const std::string& folder);

    // ---- the receiving thread ----
    // Queues a block for the writer; false when a write failed already (then nothing more is
    // written).
    bool put(uint64_t offset, const uint8_t* data, size_t length);
    // Memory a block of length bytes may be received into (null when there is none); a put()
    // of that memory takes it over instead of copying it.
    uint8_t* lend(size_t length) noexcept;
    // Bytes from the start of the file without a gap, written.
    uint64_t written() const;
    bool writeFailed() const;
    // Whether every queued block is written (or a write failed).
    bool drained() const;
    // Waits until drained().
    void waitDrained();
    // No more blocks come.
    void endInput();

    // ---- after the download ----
    // The CRC-32 of the first crcBytes bytes of the packet, summed as they were written.
    void crcSoFar(uint32_t& crc, uint64_t& crcBytes) const;
    // Whether the workers are done with every entry they could stage.
    bool extractionDone() const;
    // The staged file for archive entry `item` when it was extracted with exactly this
    // target's size and CRC; its name lies in stageDirFd(). Empty otherwise.
    std::string stagedFor(size_t item, const StageTarget& target) const;
    int stageDirFd() const { return stageDir_; }
    bool usable() const { return stageDir_ >= 0; }

private:
    class GrowingSource;
    // A block's bytes are received or copied over whole, so a grown buffer is not cleared first.
    template <typename T>
    struct UninitAllocator : std::allocator<T> {
        template <typename U>
        struct rebind {
            using other = UninitAllocator<U>;
        };
        UninitAllocator() = default;
        template <typename U>
        UninitAllocator(const UninitAllocator<U>&) noexcept {}
        template <typename U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <typename U, typename... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    using Buffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;
    struct Block {
        uint64_t offset = 0;
        Buffer data;
    };
    struct Staged {
        bool ok = false;
        uint32_t size = 0;
        uint32_t crc = 0;
        std::vector<std::string> parts;
    };

    static void removeLeftoversIn(const std::string& folder);
    void writerLoop();
    void workerLoop(unsigned index);
    bool stageItem(GrowingSource& source, size_t item, const StageTarget& target);
    // Waits until `end` bytes are written or the input ended; false when they never will be.
    bool waitFor(uint64_t end);
    void stopAll();

    const uint64_t size_;
    int packetFd_;
    int stageDir_ = -1;
    std::string stagePath_;
    const std::unordered_map<std::string, StageTarget> targets_;

    mutable std::mutex lock_;
    // The writer waits for blocks alone, so that queueing one wakes no thread but the writer.
    std::condition_variable queued_;   // blocks queued, input ended, stop
    std::condition_variable changed_;  // bytes written, room in the queue, input ended, stop
    std::deque<Block> queue_;
    std::vector<Buffer> spare_;
    size_t spareBytes_ = 0;
    Buffer lent_;  // the receiving thread's alone
    size_t queuedBytes_ = 0;
    bool writing_ = false;
    uint64_t written_ = 0;
    std::map<uint64_t, uint64_t> beyond_;  // written blocks after a gap: start -> end
    uint32_t crc_ = 0;
    uint64_t crcBytes_ = 0;
    bool failed_ = false;
    bool inputEnded_ = false;
    std::atomic<bool> stop_{false};

    // Extraction.
    bool directoryTried_ = false;
    bool directoryOk_ = false;
    std::vector<ArchiveItem> items_;
    std::vector<std::pair<size_t, const StageTarget*>> work_;  // item, target
    size_t nextWork_ = 0;
    unsigned workersLeft_ = 0;
    std::unordered_map<size_t, Staged> staged_;

    std::vector<std::thread> threads_;
};

// The files of the run's difference list by match key, for staging (pelupda2.cpp).
std::unordered_map<std::string, StageTarget> stageTargets();

}  // namespace pel::upd
