#include "service/state/servicemessagesender.h"

#include <mutex>

#include "base/vkconstants.h"
#include "base/vklogger.h"
#include "service/state/instancegate.h"

namespace vks {

namespace {

std::mutex g_instanceMutex;
ServiceMessageSender* g_instance = nullptr;
bool g_destroyed = false;  // guarded by g_instanceMutex

}  // namespace

ServiceMessageSender* ServiceMessageSender::getInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (g_instance == nullptr && !g_destroyed) g_instance = new ServiceMessageSender();
    return g_instance;
}

void ServiceMessageSender::destroyInstance() {
    // Waits for calls of the control interface that may still use the instance.
    InstanceGate::Release gate;
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
    g_destroyed = true;
}

void ServiceMessageSender::allowCreation() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    g_destroyed = false;
}

ServiceMessageSender::ServiceMessageSender() {
    for (const char16_t* name : constants::kEventNames) {
        // An event that cannot be opened stays in the map; setting it then fails and logs.
        m_events.emplace(VKString(name), std::make_unique<VKNamedEvent>(VKString(name)));
    }
}

ServiceMessageSender::~ServiceMessageSender() { m_events.clear(); }

bool ServiceMessageSender::sendMessage_intern(const VKString& name) {
    auto it = m_events.find(name);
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
