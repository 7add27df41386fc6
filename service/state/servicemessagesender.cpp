/*
 * Tells listeners about changes by setting named events. The constructor fills a map with one
 * event per shared name, and the public send methods pass their constant to sendMessage_intern(),
 * which looks it up there and sets it. The single instance lives in a gated holder, so
 * destroyInstance() waits for current users and getInstance() gives null until allowCreation().
 */
#include "service/state/servicemessagesender.h"

#include <mutex>

#include "base/vkconstants.h"
#include "base/vklogger.h"
#include "service/state/instancegate.h"

namespace vks {

namespace {

// The holder's own destructor deletes nothing, so the sender lives until destroyInstance() is
// called.
GatedInstance<ServiceMessageSender> g_instance;

}  // namespace

ServiceMessageSender* ServiceMessageSender::getInstance() {
    // The lambda stands inside a member function because the constructor is private and
    // GatedInstance could not call it.
    return g_instance.get([] { return new ServiceMessageSender(); });
}

// Waits for calls of the control interface that may still use the instance.
void ServiceMessageSender::destroyInstance() { g_instance.destroy(); }

void ServiceMessageSender::allowCreation() { g_instance.allowCreation(); }

ServiceMessageSender::ServiceMessageSender() {
    for (const char16_t* name : constants::kEventNames) {
        // An event that cannot be opened stays in the map; setting it then fails and logs.
        m_events.emplace(VKString(name), std::make_unique<VKNamedEvent>(VKString(name)));
    }
}

ServiceMessageSender::~ServiceMessageSender() { m_events.clear(); }

bool ServiceMessageSender::sendMessage_intern(const VKString& name) {
    auto it = m_events.find(name);
    // Logged as it is when the name is not in the map; a failed set() replaces it with the event's
    // own error.
    int error = EINVAL;
    if (it != m_events.end()) {
        if (it->second->set()) return true;
        error = it->second->lastError();
    }
    logf(LOG_ERROR, u"L:%1_%2(): Failed: %3", 123, u"ServiceMessageSender::sendMessage_intern",
         error);
    return false;
}

bool ServiceMessageSender::sendNewSoftwareListAvailable() {
    return sendMessage_intern(constants::kEventNewSoftwareListAvailable);
}
bool ServiceMessageSender::sendUpdateDownloadState() {
    return sendMessage_intern(constants::kEventUpdateDownloadState);
}
bool ServiceMessageSender::sendNewNotification() {
    return sendMessage_intern(constants::kEventNewNotification);
}
bool ServiceMessageSender::sendDeveloperModeChanged() {
    return sendMessage_intern(constants::kEventDeveloperModeChanged);
}
bool ServiceMessageSender::sendHeartbeat() {
    return sendMessage_intern(constants::kEventHeartbeat);
}
bool ServiceMessageSender::sendShowEula() { return sendMessage_intern(constants::kEventShowEula); }
bool ServiceMessageSender::sendServiceInit() {
    return sendMessage_intern(constants::kEventServiceInit);
}

}  // namespace vks
