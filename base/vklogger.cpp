#include "base/vklogger.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/platform/file_platform.h"
#include "base/platform/logger_platform.h"
#include "base/vkconstants.h"
#include "base/vkfile.h"

namespace vks {

namespace {

// Guards the instance pointer: log calls hold it shared, shutdown() exclusively while it
// unhooks the instance, so that no caller of vks::log() can meet a deleted logger.
std::shared_mutex g_instanceLock;
std::atomic<VKLogger*> g_instance{nullptr};
// Serialises shutdown() calls.
std::mutex g_shutdownMutex;
// What the current logger accepts, readable without any lock so that a call whose record
// would be dropped costs next to nothing: bit 32 set while records are accepted, the level
// mask in the low 32 bits (without a logger: the mask a new one starts with). Written under
// g_publishLock so that the last writer wins with the latest state.
std::mutex g_publishLock;
std::atomic<uint64_t> g_published{kLogMaskAll};
constexpr uint64_t kAcceptingBit = uint64_t{1} << 32;

// The attached sinks. Calls hold the lock shared, removal exclusively, so a removed sink is
// never called again. The flag spares every record the lock while no sink is attached.
struct Sinks {
    std::shared_mutex lock;
    std::vector<IVKLogSink*> list;
};
Sinks& sinks() {
    static Sinks instance;
    return instance;
}
std::atomic<bool> g_haveSinks{false};

bool haveSinks() { return g_haveSinks.load(std::memory_order_acquire); }

void deliverToSinks(const VKLogger::Record& record) {
    if (!haveSinks()) return;
    Sinks& all = sinks();
    std::shared_lock<std::shared_mutex> guard(all.lock);
    for (IVKLogSink* sink : all.list) sink->onLogRecord(record);
}

void hexDumpParts(const uint8_t* block, size_t count, size_t offset, VKStringA& hex,
                  VKStringA& chars) {
    char cell[8];
    std::snprintf(cell, sizeof(cell), "%06X", static_cast<unsigned>(offset));
    hex = VKStringA("Hexdump ") + cell + ": ";
    for (size_t i = 0; i < 16; ++i) {
        if (i < count) {
            std::snprintf(cell, sizeof(cell), "%02X ", static_cast<unsigned>(block[i]));
            hex += cell;
        } else {
            hex += "   ";
        }
        if (i == 7) hex += i < count ? "| " : "  ";
    }
    chars.clear();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t c = block[i];
        chars += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        if (i == 7) chars += ' ';
    }
}

// ---- the threads' buffers

// Record kinds in a buffer.
enum RecordKind : uint16_t {
    kPad = 1,       // filler up to the buffer's end
    kText = 2,      // a finished message: ArgHeader + UTF-16
    kDeferred = 3,  // format and arguments, see log_base
    kHeap = 4,      // a message too large for the buffer: a VKString* owned by the record
};

struct RecordHeader {
    uint32_t size;  // bytes of the whole record, a multiple of 16
    uint16_t kind;
    uint16_t argCount;
    uint32_t level;
    uint32_t tick;
    int64_t time;
    uint64_t stamp;  // monotonic nanoseconds: the writer merges the buffers by it
};
static_assert(sizeof(RecordHeader) == 32);

constexpr size_t kRingBytes = 64 * 1024;
// Larger records go to the heap (kHeap), so that a buffer always holds several.
constexpr size_t kMaxRecordBytes = kRingBytes / 4;
// How long a thread waits for room in its full buffer before it drops the record.
constexpr auto kFullWait = std::chrono::milliseconds(250);
// The writer appends its lines to the file in batches of about this size.
constexpr size_t kBatchBytes = 256 * 1024;
// At shutdown a file out of reach for want of descriptors is tried this often, this far apart.
constexpr int kFinalTries = 10;
constexpr auto kFinalPause = std::chrono::milliseconds(100);

// One thread's records: written by that thread only, read by the writer only. Positions
// count bytes from the start and never wrap; a record never wraps around the end.
struct ThreadRing {
    alignas(64) std::atomic<uint64_t> head{0};  // end of the published records
    uint64_t cachedTail = 0;                    // the owner's last look at tail
    uint64_t pending = 0;                       // end of the record being written
    alignas(64) std::atomic<uint64_t> tail{0};  // end of the records taken by the writer
    alignas(64) std::atomic<uint32_t> busy{0};  // the owner is inside a record
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> dropStamp{0};  // monotonic nanoseconds of the first drop counted
    std::atomic<bool> orphaned{false};   // the owning thread has ended
    uint32_t threadId = 0;
    alignas(64) unsigned char data[kRingBytes];
};

struct Rings {
    std::mutex lock;
    std::vector<ThreadRing*> list;
};
Rings& rings() {
    static Rings* instance = new Rings();  // outlives every thread's exit
    return *instance;
}

// The writer sleeps when every buffer is empty; a thread that publishes a record while it
// does wakes it. Threads waiting for room are woken after each pass of the writer.
std::mutex g_wakeLock;
std::condition_variable g_wakeCv;
bool g_wakePending = false;
std::atomic<bool> g_writerIdle{false};
std::mutex g_roomLock;
std::condition_variable g_roomCv;
std::atomic<int> g_roomWaiters{0};

// The two handshakes between a logging thread and the writer (records accepted, writer
// asleep) are each a store followed by a load on both sides. A logging thread runs its side
// for every record; the writer rarely. So the writer's side makes every thread pass a
// barrier, and a logging thread's side only keeps the compiler from reordering.
// Set by the writer once the barrier is registered (which can take a few tens of
// milliseconds), never cleared. Only the writer takes the heavy side, and it sees its own
// store: a logging thread that still sees false takes a full fence, which is always enough.
std::atomic<bool> g_processBarrier{false};

void lightFence() {
    if (g_processBarrier.load(std::memory_order_relaxed))
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

void heavyFence() {
    if (g_processBarrier.load(std::memory_order_relaxed))
        platform::processBarrier();
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

void wakeWriter() {
    {
        std::lock_guard<std::mutex> guard(g_wakeLock);
        g_wakePending = true;
    }
    g_wakeCv.notify_one();
}

thread_local ThreadRing* t_ring = nullptr;
// Set once the thread's exit has given its buffer up; a record logged later (from another
// thread-local's destructor) gets a buffer of its own that is given up at once.
thread_local bool t_ringGone = false;

struct RingRelease {
    bool armed = false;
    ~RingRelease() {
        if (t_ring) t_ring->orphaned.store(true, std::memory_order_release);
        t_ring = nullptr;
        t_ringGone = true;
    }
};
thread_local RingRelease t_release;

ThreadRing* threadRing() {
    if (t_ring) return t_ring;
    auto* ring = new (std::nothrow) ThreadRing();
    if (!ring) return nullptr;
    ring->threadId = platform::currentThreadId();
    {
        Rings& all = rings();
        std::lock_guard<std::mutex> guard(all.lock);
        try {
            all.list.push_back(ring);
        } catch (...) {
            delete ring;
            return nullptr;
        }
    }
    t_ring = ring;
    if (!t_ringGone) t_release.armed = true;
    return ring;
}

bool accepting() { return (g_published.load(std::memory_order_seq_cst) & kAcceptingBit) != 0; }

const RecordHeader* recordAt(const ThreadRing& ring, uint64_t position) {
    return reinterpret_cast<const RecordHeader*>(ring.data + position % kRingBytes);
}

// Room for `bytes` at the ring's head, with a filler record first where the record would
// cross the end. Waits for the writer while the buffer is full, at most kFullWait.
bool reserveRoom(ThreadRing& ring, size_t bytes) {
    const uint64_t head = ring.head.load(std::memory_order_relaxed);
    const size_t toEnd = kRingBytes - head % kRingBytes;
    const size_t filler = toEnd < bytes ? toEnd : 0;
    const size_t need = filler + bytes;
    auto fits = [&] {
        ring.cachedTail = ring.tail.load(std::memory_order_acquire);
        return head + need - ring.cachedTail <= kRingBytes;
    };
    if (head + need - ring.cachedTail > kRingBytes && !fits()) {
        // A writer that has kept the buffer full through one whole wait is stuck (a hung
        // disk, say): the records that follow are dropped at once until it takes some.
        if (ring.dropped.load(std::memory_order_relaxed) != 0) return false;
        if (g_writerIdle.load(std::memory_order_seq_cst)) wakeWriter();
        const auto deadline = std::chrono::steady_clock::now() + kFullWait;
        g_roomWaiters.fetch_add(1, std::memory_order_seq_cst);
        bool room = false;
        {
            // The writer frees room until it has ended, and then (after a file error)
            // discards what arrives; so only the deadline ends this wait.
            std::unique_lock<std::mutex> guard(g_roomLock);
            while (!(room = fits()) && std::chrono::steady_clock::now() < deadline) {
                g_roomCv.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() +
                                                                  std::chrono::milliseconds(10)));
            }
        }
        g_roomWaiters.fetch_sub(1, std::memory_order_seq_cst);
        if (!room) return false;
    }
    if (filler != 0) {
        auto* pad = reinterpret_cast<RecordHeader*>(ring.data + head % kRingBytes);
        pad->size = static_cast<uint32_t>(filler);
        pad->kind = kPad;
    }
    ring.pending = head + filler;
    return true;
}

// Starts a record in the calling thread's buffer: the payload's address, or null when the
// record is dropped. On success the thread stays marked busy until publishRecord().
unsigned char* startRecord(uint16_t kind, uint32_t level, uint32_t argCount, size_t payloadBytes,
                           const int64_t* time = nullptr, const uint32_t* tick = nullptr) {
    ThreadRing* ring = threadRing();
    if (!ring) return nullptr;
    // Paired with quiesce(): either the writer sees this thread busy, or this thread sees
    // that records are no longer accepted.
    ring->busy.store(1, std::memory_order_relaxed);
    lightFence();
    if (!accepting()) {
        ring->busy.store(0, std::memory_order_release);
        return nullptr;
    }
    const size_t bytes = sizeof(RecordHeader) + payloadBytes;
    if (!reserveRoom(*ring, bytes)) {
        if (ring->dropped.load(std::memory_order_relaxed) == 0) {
            int64_t seconds = 0;
            uint64_t stamp = 0;
            platform::logStamps(seconds, stamp);
            ring->dropStamp.store(stamp, std::memory_order_relaxed);
        }
        ring->dropped.fetch_add(1, std::memory_order_release);
        ring->busy.store(0, std::memory_order_release);
        return nullptr;
    }
    auto* header = reinterpret_cast<RecordHeader*>(ring->data + ring->pending % kRingBytes);
    int64_t seconds = 0;
    uint64_t stamp = 0;
    platform::logStamps(seconds, stamp);
    header->size = static_cast<uint32_t>(bytes);
    header->kind = kind;
    header->argCount = static_cast<uint16_t>(argCount);
    header->level = level;
    header->tick = tick ? *tick : static_cast<uint32_t>(stamp / 1000000u);
    header->time = time ? *time : seconds;
    header->stamp = stamp;
    ring->pending += bytes;
    return reinterpret_cast<unsigned char*>(header + 1);
}

void publishRecord() {
    ThreadRing* ring = t_ring;
    // Paired with the writer's idle flag: either it sees this record, or this thread sees
    // it asleep and wakes it.
    ring->head.store(ring->pending, std::memory_order_release);
    ring->busy.store(0, std::memory_order_release);
    lightFence();
    if (g_writerIdle.load(std::memory_order_relaxed)) wakeWriter();
    if (t_ringGone) {
        ring->orphaned.store(true, std::memory_order_release);
        t_ring = nullptr;
    }
}

// Queues a finished message; false when it was dropped.
bool pushText(uint32_t level, const VKString& message, const int64_t* time, const uint32_t* tick) {
    const size_t textBytes = log_base::padded(size_t{message.length()} * 2);
    const bool onHeap =
        sizeof(RecordHeader) + sizeof(log_base::ArgHeader) + textBytes > kMaxRecordBytes;
    const size_t payload = onHeap ? 16 : sizeof(log_base::ArgHeader) + textBytes;
    VKString* copy = nullptr;
    if (onHeap) {
        copy = new (std::nothrow) VKString(message);
        if (!copy) return false;
    }
    unsigned char* p = startRecord(onHeap ? kHeap : kText, level, 0, payload, time, tick);
    if (!p) {
        delete copy;
        return false;
    }
    if (onHeap) {
        std::memcpy(p, &copy, sizeof(copy));
    } else {
        new (p) log_base::ArgHeader{log_base::kArgWide, message.length(), 0};
        if (message.length() != 0) {
            std::memcpy(p + sizeof(log_base::ArgHeader), message.c_str(),
                        size_t{message.length()} * 2);
        }
    }
    publishRecord();
    return true;
}

// The message of a record, with its placeholders filled.
VKString messageOf(const RecordHeader& record) {
    const auto* p = reinterpret_cast<const unsigned char*>(&record + 1);
    if (record.kind == kHeap) {
        VKString* text = nullptr;
        std::memcpy(&text, p, sizeof(text));
        return *text;
    }
    auto textAt = [](const unsigned char* at, const log_base::ArgHeader& arg) {
        if (arg.tag == log_base::kArgNarrow) {
            return fromAnsi(std::string_view(reinterpret_cast<const char*>(at), arg.count));
        }
        return VKString(reinterpret_cast<const char16_t*>(at), arg.count);
    };
    const auto* header = reinterpret_cast<const log_base::ArgHeader*>(p);
    p += sizeof(log_base::ArgHeader);
    VKString text = textAt(p, *header);
    if (record.kind != kDeferred) return text;
    p += log_base::padded(size_t{header->count} * 2);

    std::vector<format_base::FormatableArgBasic> texts;
    texts.reserve(record.argCount);
    std::vector<FmtNumberBasic> integers;
    integers.reserve(record.argCount);
    std::vector<const IFormatableBasic*> args(record.argCount, nullptr);
    std::vector<size_t> textIndex(record.argCount, SIZE_MAX);
    for (uint32_t i = 0; i < record.argCount; ++i) {
        const auto* arg = reinterpret_cast<const log_base::ArgHeader*>(p);
        p += sizeof(log_base::ArgHeader);
        if (arg->tag == log_base::kArgNumber) {
            args[i] = std::launder(reinterpret_cast<const FmtNumberBasic*>(p));
            p += log_base::padded(sizeof(FmtNumberBasic));
        } else if (arg->tag == log_base::kArgInteger) {
            integers.emplace_back(arg->reserved, static_cast<int32_t>(arg->count), false, false,
                                  false, 0, 1);
            args[i] = &integers.back();
        } else {
            textIndex[i] = texts.size();
            texts.emplace_back(textAt(p, *arg));
            p += log_base::padded(size_t{arg->count} * (arg->tag == log_base::kArgWide ? 2 : 1));
        }
    }
    for (uint32_t i = 0; i < record.argCount; ++i) {
        if (textIndex[i] != SIZE_MAX) args[i] = &texts[textIndex[i]];
    }
    return formatList(text, args.data(), args.size());
}

// Frees what a record owns once the writer is done with it.
void releaseRecord(const RecordHeader& record) {
    if (record.kind == kHeap) {
        VKString* text = nullptr;
        std::memcpy(&text, &record + 1, sizeof(text));
        delete text;
    }
}

}  // namespace

VKLogger::VKLogger() : VKThread(false), m_startTick(platform::tickCountMs()) {}

VKLogger::~VKLogger() { stopWriter(); }

VKLogger* VKLogger::getInstance() {
    VKLogger* logger = g_instance.load(std::memory_order_acquire);
    if (logger) return logger;
    std::unique_lock<std::shared_mutex> guard(g_instanceLock);
    logger = g_instance.load(std::memory_order_acquire);
    if (!logger) {
        try {
            logger = new VKLogger();
        } catch (...) {
            return nullptr;
        }
        g_instance.store(logger, std::memory_order_release);
        logger->publish();
    }
    return logger;
}

void VKLogger::shutdown() {
    std::lock_guard<std::mutex> serial(g_shutdownMutex);
    VKLogger* logger = g_instance.load(std::memory_order_acquire);
    if (!logger) return;
    // Callers go on queueing while the writer flushes; only the unhooking excludes them.
    logger->stopWriter();
    {
        std::unique_lock<std::shared_mutex> guard(g_instanceLock);
        g_instance.store(nullptr, std::memory_order_release);
    }
    {
        std::lock_guard<std::mutex> guard(g_publishLock);
        g_published.store(kLogMaskAll, std::memory_order_seq_cst);
    }
    delete logger;
}

void VKLogger::setLevelMask(uint32_t mask) {
    m_levelMask.store(mask, std::memory_order_release);
    publish();
}

void VKLogger::setAccepting(bool accepting) {
    m_writerRunning.store(accepting, std::memory_order_release);
    publish();
}

void VKLogger::publish() {
    std::lock_guard<std::mutex> guard(g_publishLock);
    if (g_instance.load(std::memory_order_acquire) != this) return;
    const uint64_t value = (isWriting() ? kAcceptingBit : 0) | levelMask();
    g_published.store(value, std::memory_order_seq_cst);
}

void VKLogger::stopWriter() {
    requestStop();
    wakeWriter();
    waitForExit(kInfinite);
}

bool VKLogger::init(const VKString& fileName) {
    if (isWriting() || isRunning()) return false;
    const std::string program = platform::programPath();
    if (program.empty()) return false;
    const VKString programPath = fromAnsi(program);
    const int sep = programPath.findLastOf(VKString(u"/"));
    if (sep < 0) return false;
    m_programName = programPath.substr(static_cast<uint32_t>(sep) + 1);
    VKString directory = programPath.left(static_cast<uint32_t>(sep) + 1);

    const std::string overrideDir = platform::logDirectoryOverride();
    if (!overrideDir.empty()) {
        directory = withTrailingSeparator(fromAnsi(overrideDir));
        // A log folder of its own (e.g. below /var/log) may not exist before the first run.
        // One that cannot be made shows as a file that cannot be written: the writer ends.
        (void)VKDir(directory).create();
    }

    const VKString name =
        fileName.isEmpty()
            ? chooseFileName(directory, replaceExtension(m_programName, VKString(u".VKLog")))
            : fileName;

    // DeleteLogFileIfExist
    const VKString fullPath = directory + name;
    const std::string native = nativePath(fullPath);
    if (platform::entryExists(native)) {
        const int error = platform::removeFile(native);
        if (error != 0 && platform::entryExists(native)) {
            log(LOG_WARNING,
                vks::format(u"VKLogger::DeleteLogFileIfExist(), DeleteFile() failed on <%1>, "
                            u"last error %2",
                            fullPath, error));
            return false;
        }
    }

    m_logDirectory = directory;
    m_logFileName = name;
    m_logFilePath = fullPath;
    setAccepting(true);
    if (!start(PriorityNormal)) {
        setAccepting(false);
        return false;
    }
    // A thread asked to stop before it begins skips its body, flush included; waiting here
    // means a shutdown() right after init() still finds a writer that flushes.
    while (m_started.wait(50) != kWaitSignalled) {
        if (!isRunning()) {
            setAccepting(false);
            return false;
        }
    }
    return true;
}

void VKLogger::log(uint32_t level, const VKString& message) {
    if (!passes(level)) return;
    if (level == LOG_ALWAYS) level = LOG_INFO;
    if (!isWriting() && !haveSinks()) return;
    enqueue(level, message);
}

void VKLogger::enqueue(uint32_t level, const VKString& message) {
    Record record;
    record.time = platform::secondsSinceEpoch();
    record.tick = platform::tickCountMs();
    record.level = level;
    record.threadId = platform::currentThreadId();
    record.message = message;
    deliverToSinks(record);
    if (!isWriting()) return;
    (void)pushText(level, message, &record.time, &record.tick);
}

void VKLogger::logHexDump(uint32_t level, const void* data, size_t length) {
    if (!passes(level) || (!isWriting() && !haveSinks()) || data == nullptr) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    VKStringA hex;
    VKStringA chars;
    for (size_t offset = 0; offset < length; offset += 16) {
        const size_t count = length - offset < 16 ? length - offset : 16;
        hexDumpParts(bytes + offset, count, offset, hex, chars);
        if (hex.isEmpty() || chars.isEmpty()) {
            log(LOG_WARNING,
                vks::format(u"RovadoDeLoggingEngine::HexDumpSingleLine(), parameter check failed, "
                            u"pszHexBuffer.size = %1, pszAsciiBuffer.size = %2",
                            hex.length(), chars.length()));
            continue;
        }
        log(level, vks::format(u"%1 %2", hex, chars));
    }
}

std::vector<VKString> VKLogger::hexDumpLines(const void* data, size_t length) {
    std::vector<VKString> lines;
    if (data == nullptr) return lines;
    const auto* bytes = static_cast<const uint8_t*>(data);
    VKStringA hex;
    VKStringA chars;
    for (size_t offset = 0; offset < length; offset += 16) {
        const size_t count = length - offset < 16 ? length - offset : 16;
        hexDumpParts(bytes + offset, count, offset, hex, chars);
        lines.push_back(vks::format(u"%1 %2", hex, chars));
    }
    return lines;
}

const char* VKLogger::levelName(uint32_t level) {
    switch (level) {
        case LOG_ERROR:
            return "Error";
        case LOG_WARNING:
            return "Warning";
        case LOG_INFO:
        case LOG_ALWAYS:
            return "Info";
        case LOG_DEBUG_RAW:
            return "DebugRaw";
        case LOG_DEBUG_MIDDLE:
            return "DebugMiddle";
        case LOG_DEBUG_FINE:
            return "DebugFine";
        default:
            return "Invalid";
    }
}

namespace {

void appendDigits(std::string& out, uint32_t value, int width) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) out += '0';
    while (n > 0) out += digits[--n];
}

// "[YYYY-MM-DD hh:mm:ss]" of a wall-clock second.
void formatDate(int64_t time, char (&date)[24]) {
    platform::LocalTime t;
    platform::toLocalTime(time, t);
    std::snprintf(date, sizeof(date), "[%04d-%02d-%02d %02d:%02d:%02d]", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
}

// Everything of a line after its date.
void appendLineRest(std::string& out, uint32_t elapsedMs, uint32_t threadId, uint32_t level,
                    const VKString& message) {
    out += '[';
    appendDigits(out, elapsedMs / 3600000u, 2);
    out += 'h';
    appendDigits(out, elapsedMs / 60000u % 60u, 2);
    out += 'm';
    appendDigits(out, elapsedMs / 1000u % 60u, 2);
    out += 's';
    appendDigits(out, elapsedMs % 1000u, 3);
    out += "ms]";

    // "[TID n" and "[Level", each padded with blanks to 12 characters.
    size_t field = out.size();
    out += "[TID ";
    appendDigits(out, threadId, 1);
    if (out.size() - field < 12) out.append(12 - (out.size() - field), ' ');
    out += "] ";
    field = out.size();
    out += '[';
    out += VKLogger::levelName(level);
    if (out.size() - field < 12) out.append(12 - (out.size() - field), ' ');
    out += ']';

    if (message.isEmpty()) {
        out += " - WARNING: tempLog.vksMessage.Length() == 0";
    } else {
        out += " - ";
        const size_t mark = out.size();
        const char16_t* text = message.c_str();
        const uint32_t length = message.length();
        uint32_t i = 0;
        while (i < length && text[i] < 0x80) ++i;
        if (i == length) {
            out.resize(mark + length);
            for (uint32_t k = 0; k < length; ++k) out[mark + k] = static_cast<char>(text[k]);
        } else {
            const VKStringA ansi = toAnsi(message);
            out.append(ansi.c_str(), ansi.length());
        }
    }
    out += "\r\n";
}

}  // namespace

VKStringA VKLogger::formatLine(const Record& record, uint32_t elapsedMs) {
    char date[24];
    formatDate(record.time, date);
    std::string line(date);
    appendLineRest(line, elapsedMs, record.threadId, record.level, record.message);
    return VKStringA(line.data(), static_cast<uint32_t>(line.size()));
}

void VKLogger::appendLine(int64_t time, uint32_t tick, uint32_t threadId, uint32_t level,
                          const VKString& message) {
    if (time != m_dateSecond) {
        formatDate(time, m_date);
        m_dateSecond = time;
    }
    m_batch += m_date;
    appendLineRest(m_batch, tick - m_startTick, threadId, level, message);
}

VKString VKLogger::chooseFileName(const VKString& directory, const VKString& baseName) {
    char prefix[16];
    for (int i = 0; i <= 9999; ++i) {
        std::snprintf(prefix, sizeof(prefix), "%06d_", i);
        const VKString name = VKString(prefix) + baseName;
        if (!platform::entryExists(nativePath(directory + name))) return name;
    }
    return baseName;
}

uint32_t VKLogger::executeThread() {
    m_started.set();
    if (!g_processBarrier.load(std::memory_order_relaxed) && platform::registerProcessBarrier())
        g_processBarrier.store(true, std::memory_order_relaxed);
    try {
        while (!stopRequested()) {
            const size_t taken = drain();
            // Lines left unwritten by a shortage are tried again at the next wake, within a
            // second.
            const bool unwritten = !m_batch.empty();
            if (taken != 0 && !unwritten) continue;
            // Paired with publishRecord(): a record published after the look below finds
            // the flag set and wakes the writer.
            g_writerIdle.store(true, std::memory_order_relaxed);
            heavyFence();
            bool empty = true;
            {
                Rings& all = rings();
                std::lock_guard<std::mutex> guard(all.lock);
                for (ThreadRing* ring : all.list) {
                    if (ring->head.load(std::memory_order_acquire) !=
                            ring->tail.load(std::memory_order_relaxed) ||
                        ring->dropped.load(std::memory_order_relaxed) != 0) {
                        empty = false;
                    }
                }
            }
            if (empty || unwritten) {
                std::unique_lock<std::mutex> guard(g_wakeLock);
                g_wakeCv.wait_for(guard, std::chrono::seconds(1),
                                  [this] { return g_wakePending || stopRequested(); });
                g_wakePending = false;
            }
            g_writerIdle.store(false, std::memory_order_relaxed);
        }
        // Records stop being accepted before the final flush: threads that keep logging
        // could otherwise keep the buffers from ever running empty, and shutdown() would
        // wait forever.
        setAccepting(false);
        quiesce(true);
        const uint32_t threadId = platform::currentThreadId();
        for (const char16_t* text :
             {u"Logger thread is now terminating",
              u"-------------------------- End of log --------------------------"}) {
            if (!passes(LOG_INFO)) continue;
            const VKString message(text);
            Record record;
            record.time = platform::secondsSinceEpoch();
            record.tick = platform::tickCountMs();
            record.level = LOG_INFO;
            record.threadId = threadId;
            record.message = message;
            deliverToSinks(record);
            appendLine(record.time, record.tick, threadId, LOG_INFO, message);
        }
        (void)flushFinal();
    } catch (...) {
        // A file that cannot be opened or written ends the writer; what is buffered then is
        // discarded, and later records are dropped.
        m_batch.clear();
        setAccepting(false);
        try {
            quiesce(false);
        } catch (...) {
        }
    }
    setAccepting(false);
    return 0;
}

void VKLogger::quiesce(bool write) {
    for (;;) {
        if (write) {
            drain();
            // A shortage that outlasts the tries: the rest is discarded, not waited for.
            if (!flushFinal()) write = false;
        }
        bool idle = true;
        // Records are no longer accepted (setAccepting(false) came first): a thread that has
        // not seen that yet is seen busy below.
        heavyFence();
        {
            Rings& all = rings();
            std::lock_guard<std::mutex> guard(all.lock);
            for (ThreadRing* ring : all.list) {
                if (!write) {
                    // Discards: every record up to the head is released unwritten.
                    uint64_t tail = ring->tail.load(std::memory_order_relaxed);
                    const uint64_t head = ring->head.load(std::memory_order_acquire);
                    while (tail != head) {
                        const RecordHeader* record = recordAt(*ring, tail);
                        releaseRecord(*record);
                        tail += record->size;
                    }
                    ring->tail.store(tail, std::memory_order_release);
                    ring->dropped.store(0, std::memory_order_relaxed);
                }
                if (ring->busy.load(std::memory_order_acquire) != 0 ||
                    ring->head.load(std::memory_order_acquire) !=
                        ring->tail.load(std::memory_order_relaxed)) {
                    idle = false;
                }
            }
        }
        if (g_roomWaiters.load(std::memory_order_seq_cst) != 0) {
            { std::lock_guard<std::mutex> guard(g_roomLock); }
            g_roomCv.notify_all();
        }
        if (idle) return;
        std::this_thread::yield();
    }
}

size_t VKLogger::drain() {
    // Lines kept back by a shortage come first; while they cannot be written, the records
    // wait in the buffers, which bounds what is held.
    if (m_batch.size() >= kBatchBytes && !flushBatch()) return 0;
    // The buffers as they are now; a thread that ends meanwhile only marks its own.
    std::vector<ThreadRing*> list;
    {
        Rings& all = rings();
        std::lock_guard<std::mutex> guard(all.lock);
        list = all.list;
    }
    struct Cursor {
        ThreadRing* ring;
        uint64_t tail;
        uint64_t head;
        uint64_t dropped;  // a count to log, in its place among the thread's records
        uint64_t dropStamp;
    };
    std::vector<Cursor> cursors;
    cursors.reserve(list.size());
    size_t taken = 0;
    for (ThreadRing* ring : list) {
        // The count before the head: records published after the count was taken come
        // after the drops.
        const uint64_t dropped = ring->dropped.exchange(0, std::memory_order_acquire);
        const uint64_t dropStamp = ring->dropStamp.load(std::memory_order_relaxed);
        cursors.push_back({ring, ring->tail.load(std::memory_order_relaxed),
                           ring->head.load(std::memory_order_acquire), dropped, dropStamp});
    }
    // Oldest record first across the buffers, up to what each held when the pass began.
    for (;;) {
        Cursor* oldest = nullptr;
        const RecordHeader* oldestRecord = nullptr;
        uint64_t oldestStamp = 0;
        for (Cursor& c : cursors) {
            while (c.tail != c.head && recordAt(*c.ring, c.tail)->kind == kPad) {
                c.tail += recordAt(*c.ring, c.tail)->size;
            }
            const RecordHeader* record = c.tail != c.head ? recordAt(*c.ring, c.tail) : nullptr;
            if (c.dropped != 0 && (!record || c.dropStamp < record->stamp))
                record = nullptr;
            else if (!record)
                continue;
            const uint64_t stamp = record ? record->stamp : c.dropStamp;
            if (!oldest || stamp < oldestStamp) {
                oldest = &c;
                oldestRecord = record;
                oldestStamp = stamp;
            }
        }
        if (!oldest) break;
        ++taken;
        if (!oldestRecord) {
            if (passes(LOG_WARNING)) {
                appendLine(platform::secondsSinceEpoch(), platform::tickCountMs(),
                           oldest->ring->threadId, LOG_WARNING,
                           vks::format(u"VKLogger: %1 records of this thread were dropped, the "
                                       u"log buffer stayed full",
                                       oldest->dropped));
            }
            oldest->dropped = 0;
            continue;
        }
        try {
            appendLine(oldestRecord->time, oldestRecord->tick, oldest->ring->threadId,
                       oldestRecord->level, messageOf(*oldestRecord));
        } catch (...) {
            releaseRecord(*oldestRecord);
            throw;
        }
        releaseRecord(*oldestRecord);
        oldest->tail += oldestRecord->size;
        oldest->ring->tail.store(oldest->tail, std::memory_order_release);
        if (m_batch.size() >= kBatchBytes && !flushBatch()) break;
    }
    for (Cursor& c : cursors) {
        c.ring->tail.store(c.tail, std::memory_order_release);
        if (c.dropped != 0) {
            // A count not yet logged goes back, with the time of its first drop.
            c.ring->dropStamp.store(c.dropStamp, std::memory_order_relaxed);
            c.ring->dropped.fetch_add(c.dropped, std::memory_order_release);
        }
    }
    if (g_roomWaiters.load(std::memory_order_seq_cst) != 0) {
        { std::lock_guard<std::mutex> guard(g_roomLock); }
        g_roomCv.notify_all();
    }
    (void)flushBatch();

    // Buffers of ended threads go once they are empty.
    Rings& all = rings();
    std::lock_guard<std::mutex> guard(all.lock);
    for (auto it = all.list.begin(); it != all.list.end();) {
        ThreadRing* ring = *it;
        if (ring->orphaned.load(std::memory_order_acquire) &&
            ring->head.load(std::memory_order_acquire) ==
                ring->tail.load(std::memory_order_relaxed) &&
            ring->dropped.load(std::memory_order_relaxed) == 0) {
            it = all.list.erase(it);
            delete ring;
        } else {
            ++it;
        }
    }
    return taken;
}

bool VKLogger::flushBatch() {
    if (m_batch.empty()) return true;
    // Opened and closed per batch, so the file can be read, copied or deleted between them.
    VKFileStream file;
    errno = 0;
    if (!file.open(m_logFilePath, VKFileStream::OpenReadWriteCreate | VKFileStream::ShareRead)) {
        // Near the descriptor limit descriptors come and go: the lines wait for a later try.
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOMEM) return false;
        throw VKException("Failed to open file: %s", m_logFilePath);
    }
    file.seek(0, VKStream::End);
    file.writeAll(m_batch.data(), m_batch.size());
    file.close();
    m_batch.clear();
    return true;
}

bool VKLogger::flushFinal() {
    while (!flushBatch()) {
        if (++m_finalFailures >= kFinalTries) {
            m_batch.clear();
            return false;
        }
        std::this_thread::sleep_for(kFinalPause);
    }
    return true;
}

// ---- free functions

namespace log_base {

Slot beginDeferred(uint32_t level, uint32_t argCount, size_t payloadBytes,
                   unsigned char*& payload) {
    if (haveSinks() || sizeof(RecordHeader) + payloadBytes > kMaxRecordBytes ||
        argCount > UINT16_MAX) {
        return Slot::Declined;
    }
    if (level == LOG_ALWAYS) level = LOG_INFO;
    payload = startRecord(kDeferred, level, argCount, payloadBytes);
    return payload ? Slot::Ready : Slot::Dropped;
}

void commitRecord() { publishRecord(); }

}  // namespace log_base

void log(uint32_t level, const VKString& message) {
    // Without sinks a record only goes to the buffers, which need no logger instance.
    if (!haveSinks()) {
        const uint64_t state = g_published.load(std::memory_order_acquire);
        if ((state & kAcceptingBit) != 0 &&
            (level == LOG_ALWAYS || (level & static_cast<uint32_t>(state)) != 0)) {
            (void)pushText(level == LOG_ALWAYS ? LOG_INFO : level, message, nullptr, nullptr);
            return;
        }
    }
    if (!logLevelPasses(level)) {
        // Dropped either way; a logger is still made for a caller that finds none, as the
        // accessor does.
        if (!g_instance.load(std::memory_order_acquire)) VKLogger::getInstance();
        return;
    }
    // A logger made on the way is uninitialised: its file gets nothing, its sinks the record.
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::shared_lock<std::shared_mutex> guard(g_instanceLock);
            if (VKLogger* logger = g_instance.load(std::memory_order_acquire)) {
                logger->log(level, message);
                return;
            }
        }
        if (!VKLogger::getInstance()) return;
    }
}

void logHexDump(uint32_t level, const void* data, size_t length) {
    if (!logLevelPasses(level)) return;
    std::shared_lock<std::shared_mutex> guard(g_instanceLock);
    if (VKLogger* logger = g_instance.load(std::memory_order_acquire)) {
        logger->logHexDump(level, data, length);
    }
}

bool logLevelPasses(uint32_t level) {
    const uint64_t state = g_published.load(std::memory_order_acquire);
    if ((state & kAcceptingBit) == 0 && !haveSinks()) return false;
    return level == LOG_ALWAYS || (level & static_cast<uint32_t>(state)) != 0;
}

void setLogLevelMask(uint32_t mask) {
    std::shared_lock<std::shared_mutex> guard(g_instanceLock);
    if (VKLogger* logger = g_instance.load(std::memory_order_acquire)) logger->setLevelMask(mask);
}

void addLogSink(IVKLogSink* sink) {
    if (sink == nullptr) return;
    Sinks& all = sinks();
    std::unique_lock<std::shared_mutex> guard(all.lock);
    if (std::find(all.list.begin(), all.list.end(), sink) == all.list.end())
        all.list.push_back(sink);
    g_haveSinks.store(true, std::memory_order_release);
}

void removeLogSink(IVKLogSink* sink) {
    Sinks& all = sinks();
    std::unique_lock<std::shared_mutex> guard(all.lock);
    all.list.erase(std::remove(all.list.begin(), all.list.end(), sink), all.list.end());
    g_haveSinks.store(!all.list.empty(), std::memory_order_release);
}

// ---- registry listener

VKLoggerRegistryListener::VKLoggerRegistryListener() {
    VKSharedPtr<VKRegistry> key = VKRegistry::createInstance();
    key->setAccessMask(KEY_ALL_ACCESS);
    if (key->create(VKString(constants::kMainKey), true)) {
        m_watcher = std::make_unique<VKRegistryChangeWatcher>(key, false, this);
    }
    apply(*key);
}

VKLoggerRegistryListener::~VKLoggerRegistryListener() {
    // The watcher's destructor waits for a running callback, so none outlives this object.
    m_watcher.reset();
}

void VKLoggerRegistryListener::onRegistryKeyChange(const VKSharedPtr<VKRegistry>& registry) {
    if (registry) apply(*registry);
}

uint32_t VKLoggerRegistryListener::maskForDevOptions(uint32_t devOptions) {
    return (devOptions & 1u) ? kLogMaskAll : 0u;
}

void VKLoggerRegistryListener::apply(const VKRegistry& key) {
    const uint32_t devOptions = key.readDWORD(VKString(constants::kValueDevOptions), 0u);
    setLogLevelMask(maskForDevOptions(devOptions));
}

}  // namespace vks
