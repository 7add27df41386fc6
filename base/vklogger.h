#pragma once
// The process-wide diagnostic log. Any thread hands a level and a message to the logger; a
// writer thread turns each record into one line and appends it to the log file. Callers never
// wait for file input or output: they only append to an in-memory queue.
//
// Log files lie beside the program, or in the folder named by VKS_LOG_DIR. Every run writes a
// new file "NNNNNN_<program>.VKLog" with the lowest free number; the file itself is created
// with its first line, so a run whose records are all filtered out leaves no file behind.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

    // Writes up to `count` records, oldest first.
    // False when the file cannot be opened for want of descriptors or memory: the records stay
    // queued for a later try. Any other failure throws and ends the writer.
    bool writeRecords(int count);
    bool writeOneRecord();
    void stopWriter();
    // Hands a record that passed the filters to the sinks and queues it for the file; the
    // queue takes nothing once records are no longer accepted (unless `always`, used for the
    // writer's own closing lines).
    void enqueue(uint32_t level, const VKString& message, bool always);
    void setAccepting(bool accepting);
    // Publishes mask and accepting state for logLevelPasses(), which runs without locks.
    void publish();

    VKCriticalSection m_queueLock;
    std::deque<Record> m_queue;
    std::atomic<uint32_t> m_levelMask{kLogMaskAll};
    std::atomic<bool> m_writerRunning{false};
    VKString m_logDirectory;
    VKString m_logFileName;
    VKString m_programName;
    VKString m_logFilePath;
    VKEvent m_wake{false, false};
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

// vks::format, then log.
template <class... A>
void logf(uint32_t level, const VKString& fmt, const A&... args) {
    if (!logLevelPasses(level)) return;
    log(level, vks::format(fmt, args...));
}
// The same for a literal format, which becomes a string only when the record is kept.
template <class... A>
void logf(uint32_t level, const char16_t* fmt, const A&... args) {
    if (!logLevelPasses(level)) return;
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
