#include "base/vklogger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "base/platform/file_platform.h"
#include "base/platform/logger_platform.h"
#include "base/vkconstants.h"
#include "base/vkfile.h"

namespace vks {

namespace {

// Records written per pass of the writer.
constexpr int kRecordsPerPass = 15;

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
        g_published.store(kLogMaskAll, std::memory_order_release);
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
    g_published.store(value, std::memory_order_release);
}

void VKLogger::stopWriter() {
    requestStop();
    m_wake.set();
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
    enqueue(level, message, false);
}

void VKLogger::enqueue(uint32_t level, const VKString& message, bool always) {
    Record record;
    record.time = platform::secondsSinceEpoch();
    record.tick = platform::tickCountMs();
    record.level = level;
    record.threadId = platform::currentThreadId();
    record.message = message;
    deliverToSinks(record);
    bool wasEmpty;
    {
        VKLockGuard<VKCriticalSection> guard(m_queueLock);
        // Checked again under the lock: once the final flush has begun nothing may slip in.
        if (!always && !isWriting()) return;
        wasEmpty = m_queue.empty();
        m_queue.push_back(std::move(record));
    }
    // The writer sets the event again itself while records remain, so only the record that
    // makes the queue non-empty needs to wake it.
    if (wasEmpty) m_wake.set();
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

VKStringA VKLogger::formatLine(const Record& record, uint32_t elapsedMs) {
    platform::LocalTime t;
    platform::toLocalTime(record.time, t);
    char head[160];
    std::snprintf(head, sizeof(head), "[%04d-%02d-%02d %02d:%02d:%02d]", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    VKStringA line(head);

    std::snprintf(head, sizeof(head), "[%02uh%02um%02us%03ums]", elapsedMs / 3600000u,
                  elapsedMs / 60000u % 60u, elapsedMs / 1000u % 60u, elapsedMs % 1000u);
    line += head;

    char field[32];
    std::snprintf(field, sizeof(field), "[TID %u", record.threadId);
    std::snprintf(head, sizeof(head), "%-12s] ", field);
    line += head;

    std::snprintf(field, sizeof(field), "[%s", levelName(record.level));
    std::snprintf(head, sizeof(head), "%-12s]", field);
    line += head;

    if (record.message.isEmpty()) {
        line += " - WARNING: tempLog.vksMessage.Length() == 0";
    } else {
        line += " - ";
        line += toAnsi(record.message);
    }
    line += "\r\n";
    return line;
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
    try {
        while (!stopRequested()) {
            waitForStop(1);
            const uint32_t result = m_wake.wait(1000);
            if (result != kWaitSignalled && result != kWaitTimeout) {
                requestStop();
                break;
            }
            // After a shortage the next try waits for the next record or the second's end.
            const bool written = writeRecords(kRecordsPerPass);
            VKLockGuard<VKCriticalSection> guard(m_queueLock);
            if (written && !m_queue.empty()) m_wake.set();
        }
        // Records stop being accepted before the final flush: threads that keep logging
        // could otherwise keep the queue from ever running empty, and shutdown() would wait
        // forever.
        {
            VKLockGuard<VKCriticalSection> guard(m_queueLock);
            setAccepting(false);
        }
        for (;;) {
            if (!writeRecords(kRecordsPerPass)) break;
            VKLockGuard<VKCriticalSection> guard(m_queueLock);
            if (m_queue.empty()) break;
        }
        for (const char16_t* text :
             {u"Logger thread is now terminating",
              u"-------------------------- End of log --------------------------"}) {
            if (passes(LOG_INFO)) enqueue(LOG_INFO, VKString(text), true);
        }
        writeRecords(kRecordsPerPass);
    } catch (...) {
        // A file that cannot be opened or written ends the writer; what is queued stays.
    }
    setAccepting(false);
    return 0;
}

bool VKLogger::writeRecords(int count) {
    for (int i = 0; i < count; ++i) {
        {
            VKLockGuard<VKCriticalSection> guard(m_queueLock);
            if (m_queue.empty()) return true;
        }
        if (!writeOneRecord()) return false;
    }
    return true;
}

bool VKLogger::writeOneRecord() {
    Record record;
    {
        VKLockGuard<VKCriticalSection> guard(m_queueLock);
        if (m_queue.empty()) return true;
        record = m_queue.front();
    }
    const VKStringA line = formatLine(record, record.tick - m_startTick);
    // Opened and closed per line, so the file can be read, copied or deleted between lines.
    VKFileStream file;
    if (!file.open(m_logFilePath, VKFileStream::OpenReadWriteCreate | VKFileStream::ShareRead)) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOMEM) return false;
        throw VKException("Failed to open file: %s", m_logFilePath);
    }
    file.seek(0, VKStream::End);
    file.writeAll(line.c_str(), line.length());
    file.close();
    VKLockGuard<VKCriticalSection> guard(m_queueLock);
    m_queue.pop_front();
    return true;
}

// ---- free functions

void log(uint32_t level, const VKString& message) {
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
