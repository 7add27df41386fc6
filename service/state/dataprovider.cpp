/*
 * Keeps the service's shared state in one gated instance and lets threads exchange it by copy.
 * Readers and writers of the software list, modes, notifications and EULA record go through one
 * lock, while the refresh flag is atomic and also wakes the worker. The folder path and version
 * record are set in the constructor and only read afterwards, so they need no lock.
 */
#include "service/state/dataprovider.h"

#include <mutex>

#include "base/vklogger.h"
#include "service/state/instancegate.h"
#include "service/state/internal/privatefolder.h"
#include "service/state/servicemessagesender.h"
#include "service/state/workerwake.h"

namespace vks {

namespace {

GatedInstance<DataProvider> g_instance;

}  // namespace

DataProvider* DataProvider::getInstance() {
    // The constructor is private, so the creating lambda has to live in this member function.
    return g_instance.get([] { return new DataProvider(); });
}

void DataProvider::destroyInstance() { g_instance.destroy(); }

void DataProvider::allowCreation() { g_instance.allowCreation(); }

VKString DataProvider::temporaryFolder() { return fromUtf8(state_platform::systemTempFolder()); }

VKString DataProvider::stateFolder() { return fromUtf8(state_platform::serviceStateFolder()); }

DataProvider::DataProvider() {
    // A program without a version record leaves the block empty.
    (void)readOwnVersionInfo(m_serviceVersionBlock);
    // Postponed installations run from here at the next start: it must survive one.
    m_downloadBaseFolder = stateFolder() + u"/VKUS/";
}

DataProvider::~DataProvider() = default;

void DataProvider::getSoftwareSnapshot(SoftwareSnapshot& snapshot) const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    snapshot.assign(m_software);
}

void DataProvider::setSoftware(const Software& software) {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    // Assigning through the name index covers both cases: a new name is inserted, a known one
    // overwritten.
    m_software[software.OsteroName] = software;
}

void DataProvider::setSoftwareList(const SoftwareSnapshot& list) {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    m_software.assign(list);
}

void DataProvider::setRefreshRequested(bool requested) {
    // The flag is set before the wake, so the woken worker has something to find. Clearing it
    // wakes nobody.
    m_refreshRequested.store(requested, std::memory_order_relaxed);
    if (requested) WorkerWake::wake();
}

void DataProvider::clearSoftwareList() {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    m_software.clear();
}

bool DataProvider::isGuiOpen() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return m_guiOpen;
}

void DataProvider::setGuiOpen(bool open) {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    m_guiOpen = open;
}

bool DataProvider::isDeveloperMode() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return m_developerMode;
}

void DataProvider::setDeveloperMode(bool enabled) {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    m_developerMode = enabled;
}

bool DataProvider::isCheckInternal() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return m_checkInternal;
}

void DataProvider::setCheckInternal(bool enabled) {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    m_checkInternal = enabled;
}

VKString DataProvider::getDownloadBaseFolder() const {
    std::string folder = toUtf8(m_downloadBaseFolder);
    // Drops the trailing slash for the check only: "/x/VKUS/" is tested as "/x/VKUS". With the
    // slash, a path lookup would follow a symbolic link instead of seeing the link itself. The
    // returned path keeps its slash, so callers can append a name directly.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string reason;
    if (!state_platform::ensurePrivateFolder(folder, reason)) {
        logf(LOG_ERROR, u"L:%1_%2(): download folder \"%3\" refused: %4", 124,
             u"DataProvider::getDownloadBaseFolder", m_downloadBaseFolder, reason);
        return VKString();
    }
    return m_downloadBaseFolder;
}

void DataProvider::pushNotification(const Notification& notification) {
    // The entry is queued before the signal, so a receiver that reacts at once finds it after
    // waiting for the lock. Without a sender, as during shut-down, it simply stays queued.
    VKLockGuard<VKCriticalSection> lock(m_lock);
    m_notifications.push_back(notification);
    if (ServiceMessageSender* sender = ServiceMessageSender::getInstance(); sender != nullptr)
        sender->sendNewNotification();
}

bool DataProvider::popNotification(Notification& out) {
    // Test, copy and removal share one lock, so two callers cannot take the same entry.
    VKLockGuard<VKCriticalSection> lock(m_lock);
    if (m_notifications.empty()) return false;
    out = m_notifications.front();
    m_notifications.pop_front();
    return true;
}

EulaRequest DataProvider::getEulaRequest() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return m_eula;
}

void DataProvider::setEulaRequest(const VKString& text, const VKString& title) {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    m_eula.eulaText = text;
    m_eula.eulaTitle = title;
    // Resetting both flags together with the new text keeps an earlier answer from counting for
    // this question. The GUI language is left alone.
    m_eula.answered = false;
    m_eula.accepted = false;
}

void DataProvider::setEulaAnswer(bool accepted) {
    // Both flags change under one lock, so a copy of the record never shows an answer without its
    // verdict.
    VKLockGuard<VKCriticalSection> lock(m_lock);
    m_eula.answered = true;
    m_eula.accepted = accepted;
}

VKString DataProvider::getGuiLanguage() const {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    return m_eula.guiLanguage;
}

void DataProvider::setGuiLanguage(const VKString& iso) {
    VKLockGuard<VKCriticalSection> lock(m_lock);
    m_eula.guiLanguage = iso;
}

}  // namespace vks
