/*
 * A record is converted to UTF-8, stored under m_mutex and announced to waiting threads. The
 * queries take the same mutex and run their match over the stored lines, so a match must not call
 * back into the capture: the mutex is not recursive. Waiting also looks at lines stored earlier,
 * so one logged before the call counts.
 */
#include "tests/support/logcapture.h"

#include <algorithm>

namespace vks::testing_support {

LogCapture::LogCapture() { addLogSink(this); }

LogCapture::~LogCapture() { removeLogSink(this); }

void LogCapture::onLogRecord(const VKLogger::Record& record) {
    Line line{record.level, record.threadId, toUtf8(record.message)};
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(std::move(line));
    }
    // Notified after the lock is released, so that a woken thread can take it at once.
    m_added.notify_all();
}

// The caller must hold m_mutex.
bool LogCapture::anyLocked(const Match& match) const {
    return std::any_of(m_lines.begin(), m_lines.end(), match);
}

bool LogCapture::waitFor(const std::string& message, std::chrono::milliseconds timeout) {
    return waitFor([&message](const Line& line) { return line.message == message; }, timeout);
}

bool LogCapture::waitFor(const Match& match, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_added.wait_for(guard, timeout, [&] { return anyLocked(match); });
}

bool LogCapture::contains(const std::string& message) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return anyLocked([&message](const Line& line) { return line.message == message; });
}

size_t LogCapture::count(const Match& match) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(), match));
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.clear();
}

LogCapture::Match lineContaining(const std::string& part) {
    return [part](const LogCapture::Line& line) {
        return line.message.find(part) != std::string::npos;
    };
}

}  // namespace vks::testing_support
