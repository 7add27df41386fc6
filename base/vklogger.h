#pragma once
// The process-wide diagnostic log. Any thread hands a level and a message to the logger; a
// writer thread turns each record into one line and appends it to the log file. Callers never
// wait for file input or output: they only copy the record into a buffer of their own thread
// (vks::logf copies its format and arguments, the writer fills the placeholders). The writer
// merges the threads' buffers by the time of logging. A full buffer makes its thread wait for
// the writer for a short while; a record that still finds no room is dropped and counted, and
// the writer logs the count. While the file cannot be opened for want of descriptors or
// memory, the writer keeps its lines and tries again at least once a second; any other
// failure to write the file ends it.
//
// Log files lie beside the program, or in the folder named by VKS_LOG_DIR. Every run writes a
// new file "NNNNNN_<program>.VKLog" with the lowest free number; the file itself is created
// with its first line, so a run whose records are all filtered out leaves no file behind.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/vkregistry.h"
#include "base/vkstring.h"
#include "base/vkthread.h"

namespace vks {

// Levels are bit flags; 255 is always written and shown as Info.
enum VKLogLevel : uint32_t {
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 4,
    LOG_DEBUG_RAW = 8,
    LOG_DEBUG_MIDDLE = 16,
    LOG_DEBUG_FINE = 32,
    LOG_ALWAYS = 255,
};

// All six levels.
inline constexpr uint32_t kLogMaskAll = 63;

class VKLogger : public VKThread {
public:
    // One queued record.
    struct Record {
        int64_t time = 0;   // seconds since 1970
        uint32_t tick = 0;  // monotonic milliseconds at logging
        uint32_t level = 0;
        uint32_t threadId = 0;
        VKString message;
    };

    // The logger, constructed on first use; null when it cannot be constructed.
    static VKLogger* getInstance();
    // Stops the writer after it has written everything queued, then deletes the instance. A
    // later log call meets a new, uninitialised logger that drops every record.
    static void shutdown();

    // Chooses the log file (an empty name: the numbered rule) and starts the writer. False
    // when the program's path cannot be read, an existing file of that name cannot be deleted,
    // the writer cannot be started, or the logger was already initialised.
    [[nodiscard]] bool init(const VKString& fileName);
    // Queues a record when the level passes the mask (255 always passes, as Info) and the
    // writer runs; otherwise the record is dropped.
    void log(uint32_t level, const VKString& message);
    // Logs a block of bytes as hex-dump lines of 16 bytes each.
    void logHexDump(uint32_t level, const void* data, size_t length);
    void setLevelMask(uint32_t mask);
    uint32_t levelMask() const { return m_levelMask.load(std::memory_order_acquire); }
    // Whether a record of this level would pass the mask.
    bool passes(uint32_t level) const { return level == LOG_ALWAYS || (level & levelMask()) != 0; }
    // Whether records are accepted: from init() until the writer begins its final flush.
    bool isWriting() const { return m_writerRunning.load(std::memory_order_acquire); }

    // The folder (with trailing separator) and the name of the log file; empty before init.
    VKString logDirectory() const { return m_logDirectory; }
    VKString logFileName() const { return m_logFileName; }
    VKString logFilePath() const { return m_logFilePath; }

    // The level's name in a log line: Error, Warning, Info, DebugRaw, DebugMiddle, DebugFine,
    // or Invalid.
    static const char* levelName(uint32_t level);
    // One log line, "\r\n" included. `elapsedMs` is the time since the logger was constructed.
    static VKStringA formatLine(const Record& record, uint32_t elapsedMs);
    // The hex-dump lines of a block, as they are logged.
    static std::vector<VKString> hexDumpLines(const void* data, size_t length);
    // The numbered file name rule: "%06d_<base>" with the lowest number 0..9999 for which no
    // entry exists in `directory`; `base` itself when all are taken.
    static VKString chooseFileName(const VKString& directory, const VKString& baseName);

protected:
    uint32_t executeThread() override;

private:
    VKLogger();
    ~VKLogger() override;

    void stopWriter();
    // Hands a record that passed the filters to the sinks and queues it for the file; the
    // buffers take nothing once records are no longer accepted.
    void enqueue(uint32_t level, const VKString& message);
    void setAccepting(bool accepting);
    // Publishes mask and accepting state for logLevelPasses(), which runs without locks.
    void publish();
    // Moves what the threads' buffers hold into lines and the lines into the file; the
    // number of records taken.
    size_t drain();
    // Appends the lines in m_batch to the file. False when the file cannot be opened for want
    // of descriptors or memory: the lines stay in m_batch for a later try. Any other failure
    // throws and ends the writer.
    [[nodiscard]] bool flushBatch();
    // flushBatch() at shutdown: a shortage is waited out for a short while only, then the
    // lines are discarded (false).
    bool flushFinal();
    // Waits until no thread is between its check of the accepting state and the end of its
    // record, writing (or, after a file error, discarding) what arrives meanwhile.
    void quiesce(bool write);
    void appendLine(int64_t time, uint32_t tick, uint32_t threadId, uint32_t level,
                    const VKString& message);

    std::string m_batch;
    // Failed tries of the final flush.
    int m_finalFailures = 0;
    int64_t m_dateSecond = -1;
    char m_date[24] = {};
    std::atomic<uint32_t> m_levelMask{kLogMaskAll};
    std::atomic<bool> m_writerRunning{false};
    VKString m_logDirectory;
    VKString m_logFileName;
    VKString m_programName;
    VKString m_logFilePath;
    // Set by the writer when it begins, so that init() returns with the writer at work.
    VKEvent m_started{true, false};
    const uint32_t m_startTick;
};

// Receives every record the logger accepts, at the moment it is logged; tests use it to wait
// for a line instead of reading the log file.
class IVKLogSink {
public:
    virtual ~IVKLogSink() = default;
    // Runs on the thread that logs, for each record that passes the level mask (255 shown as
    // Info), also while no writer runs. It must neither log nor block for long; `record` is
    // valid for the call only. Calls for records of different threads may overlap.
    virtual void onLogRecord(const VKLogger::Record& record) = 0;
};
// Adds a sink; it is called for records logged after this returns. Sinks outlive loggers:
// shutdown() and a new logger leave them attached.
void addLogSink(IVKLogSink* sink);
// Removes a sink; once this returns, no call to it runs or will run.
void removeLogSink(IVKLogSink* sink);

// The logger's accessor plus log(); safe against a concurrent shutdown().
void log(uint32_t level, const VKString& message);
void logHexDump(uint32_t level, const void* data, size_t length);
// Whether a record of this level would currently be kept (saves formatting it otherwise).
bool logLevelPasses(uint32_t level);
// Sets the mask of the current logger, if there is one; safe against a concurrent shutdown().
void setLogLevelMask(uint32_t mask);

namespace log_base {

// How vks::logf hands a record to the writer without formatting it: the format and every
// argument are copied into the calling thread's buffer, each as a 16-byte header followed by
// its bytes (padded to 16), and the writer fills the placeholders as vks::format would.
enum ArgTag : uint32_t {
    kArgWide = 1,     // UTF-16 code units
    kArgNarrow = 2,   // 8-bit text, converted as fromAnsi() does
    kArgNumber = 3,   // a FmtNumberBasic, copied in place
    kArgInteger = 4,  // a whole number as vks::format takes it: kind in count, bits in reserved
};
struct ArgHeader {
    uint32_t tag;
    uint32_t count;  // code units of a text
    uint64_t reserved;
};
static_assert(sizeof(ArgHeader) == 16);
constexpr size_t padded(size_t bytes) { return (bytes + 15) & ~size_t{15}; }
static_assert(alignof(FmtNumberBasic) <= 16);

// Whether an argument of this type can be copied as it is. Other IFormatableBasic types
// (a VKVersion, say) make logf format on the caller's thread.
template <class T>
inline constexpr bool kDeferrable = [] {
    using D = std::decay_t<const T&>;
    if constexpr (std::is_same_v<D, FmtNumberBasic>) return true;
    if constexpr (std::is_base_of_v<IFormatableBasic, D>) return false;
    return true;
}();

template <class T>
struct Text {
    uint32_t tag;
    const void* data;
    size_t count;
};

// The text of a text argument; a null tag for numbers.
template <class T>
Text<T> textOf(const T& v) {
    using D = std::decay_t<const T&>;
    if constexpr (std::is_same_v<D, VKString>) {
        return {kArgWide, v.c_str(), v.length()};
    } else if constexpr (std::is_same_v<D, char16_t>) {
        return {kArgWide, &v, 1};
    } else if constexpr (std::is_same_v<D, char>) {
        return {kArgNarrow, &v, 1};
    } else if constexpr (format_base::isWideText<D>) {
        if constexpr (std::is_pointer_v<D>) {
            const char16_t* text = v;
            return {kArgWide, text, text ? std::char_traits<char16_t>::length(text) : 0};
        } else {
            return {kArgWide, v.data(), v.size()};
        }
    } else if constexpr (format_base::isNarrowText<D>) {
        if constexpr (std::is_pointer_v<D>) {
            const char* text = v;
            return {kArgNarrow, text, text ? std::strlen(text) : 0};
        } else if constexpr (std::is_same_v<D, VKStringA>) {
            return {kArgNarrow, v.c_str(), v.length()};
        } else {
            return {kArgNarrow, v.data(), v.size()};
        }
    } else {
        return {0, nullptr, 0};
    }
}

// Whole numbers of the language's own types (enumerations and bool included) fill a
// placeholder as a FmtNumberBasic of an integer kind with every other field at its default:
// the header alone carries them.
template <class T>
inline constexpr bool kPlainInteger =
    string_base::NumberType<std::decay_t<const T&>> || std::is_enum_v<std::decay_t<const T&>> ||
    std::is_same_v<std::decay_t<const T&>, bool>;

template <class T>
size_t argBytes(const T& v) {
    const Text<T> text = textOf(v);
    if (text.tag == kArgWide) return sizeof(ArgHeader) + padded(text.count * 2);
    if (text.tag == kArgNarrow) return sizeof(ArgHeader) + padded(text.count);
    if constexpr (kPlainInteger<T>) return sizeof(ArgHeader);
    return sizeof(ArgHeader) + padded(sizeof(FmtNumberBasic));
}

template <class T>
unsigned char* putArg(unsigned char* p, const T& v) {
    using D = std::decay_t<const T&>;
    const Text<T> text = textOf(v);
    auto* header = new (p) ArgHeader{text.tag, static_cast<uint32_t>(text.count), 0};
    p += sizeof(ArgHeader);
    if (text.tag == kArgWide || text.tag == kArgNarrow) {
        const size_t bytes = text.count * (text.tag == kArgWide ? 2 : 1);
        if (bytes != 0) std::memcpy(p, text.data, bytes);
        return p + padded(bytes);
    }
    if constexpr (kPlainInteger<T>) {
        const format_base::ArgHolder<T> holder(v);
        const auto* n = static_cast<const FmtNumberBasic*>(holder.get());
        header->tag = kArgInteger;
        header->count = static_cast<uint32_t>(n->kind());
        header->reserved = n->value();
        return p;
    }
    header->tag = kArgNumber;
    if constexpr (std::is_same_v<D, FmtNumberBasic>) {
        new (p) FmtNumberBasic(v);
    } else {
        // The FmtNumberBasic that vks::format itself would make of this value.
        const format_base::ArgHolder<T> holder(v);
        new (p) FmtNumberBasic(*static_cast<const FmtNumberBasic*>(holder.get()));
    }
    return p + padded(sizeof(FmtNumberBasic));
}

enum class Slot { Ready, Dropped, Declined };
// Reserves a record of `payloadBytes` (a multiple of 16) in the calling thread's buffer.
// Ready: `payload` is where its bytes go, and commitRecord() must follow at once. Dropped:
// the record is gone (no writer, or no room in time; counted). Declined: the caller takes
// the ordinary path (a sink is attached, or the record is too large for the buffer).
Slot beginDeferred(uint32_t level, uint32_t argCount, size_t payloadBytes, unsigned char*& payload);
void commitRecord();

// Copies format and arguments for the writer; false when the caller must format.
template <class... A>
bool logDeferred(uint32_t level, const char16_t* fmt, size_t fmtLength, const A&... args) {
    const size_t bytes =
        sizeof(ArgHeader) + padded(fmtLength * 2) + (size_t{0} + ... + argBytes(args));
    unsigned char* p = nullptr;
    const Slot slot = beginDeferred(level, sizeof...(A), bytes, p);
    if (slot == Slot::Declined) return false;
    if (slot == Slot::Dropped) return true;
    new (p) ArgHeader{kArgWide, static_cast<uint32_t>(fmtLength), 0};
    p += sizeof(ArgHeader);
    if (fmtLength != 0) std::memcpy(p, fmt, fmtLength * 2);
    p += padded(fmtLength * 2);
    ((p = putArg(p, args)), ...);
    commitRecord();
    return true;
}

}  // namespace log_base

// vks::format, then log; the formatting itself happens on the writer thread where it can.
template <class... A>
void logf(uint32_t level, const VKString& fmt, const A&... args) {
    if (!logLevelPasses(level)) return;
    if constexpr ((log_base::kDeferrable<A> && ...)) {
        if (log_base::logDeferred(level, fmt.c_str(), fmt.length(), args...)) return;
    }
    log(level, vks::format(fmt, args...));
}
// The same for a literal format.
template <class... A>
void logf(uint32_t level, const char16_t* fmt, const A&... args) {
    if (!logLevelPasses(level)) return;
    if constexpr ((log_base::kDeferrable<A> && ...)) {
        const size_t length = std::char_traits<char16_t>::length(fmt);
        if (log_base::logDeferred(level, fmt, length, args...)) return;
    }
    log(level, vks::format(VKString(fmt), args...));
}

// Switches logging on and off from the DWORD value devOptions of the service's main key:
// bit 0 set gives all six levels, anything else (also a missing or unreadable value) none.
// Reads the value at construction and again on every change of the key, which it watches for
// its whole life. Create it right after VKLogger::init() and keep it until the program ends.
class VKLoggerRegistryListener : public IVKRegistryChangeWatcherListener {
public:
    VKLoggerRegistryListener();
    ~VKLoggerRegistryListener() override;
    VKLoggerRegistryListener(const VKLoggerRegistryListener&) = delete;
    VKLoggerRegistryListener& operator=(const VKLoggerRegistryListener&) = delete;

    // Runs on the watcher's thread; only changes the level mask.
    void onRegistryKeyChange(const VKSharedPtr<VKRegistry>& registry) override;
    // Whether the key could be opened and is being watched.
    bool isWatching() const { return m_watcher != nullptr; }
    // The mask that a devOptions value stands for.
    static uint32_t maskForDevOptions(uint32_t devOptions);

private:
    static void apply(const VKRegistry& key);

    std::unique_ptr<VKRegistryChangeWatcher> m_watcher;
};

}  // namespace vks

using vks::VKLogger;
using vks::VKLoggerRegistryListener;
