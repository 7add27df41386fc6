// The service's side of the named events: it owns one event per name of the shared list and
// sets them to tell the GUIs that asking again is worth it. Setting never blocks.
#pragma once

#include <map>
#include <memory>

#include "base/vknamedevent.h"
#include "base/vkstring.h"

namespace vks {

class ServiceMessageSender {
public:
    // Created on first use; opens (or creates) all events of the list. Never created after
    // destroyInstance(): null then, so that a late caller during shut-down cannot reopen them.
    static ServiceMessageSender* getInstance();
    // Closes all events and deletes the instance.
    static void destroyInstance();
    // Lets getInstance() create the instance again after destroyInstance() (a new run).
    static void allowCreation();

    bool sendNewSoftwareListAvailable();
    bool sendUpdateDownloadState();
    bool sendNewNotification();
    bool sendDeveloperModeChanged();
    bool sendHeartbeat();
    bool sendShowEula();
    bool sendServiceInit();

    // Sets the event of that name (without prefix); false, with an Error log line, when the
    // event is unknown or cannot be set.
    bool sendMessage_intern(const VKString& name);

    virtual ~ServiceMessageSender();

private:
    ServiceMessageSender();
    ServiceMessageSender(const ServiceMessageSender&) = delete;
    ServiceMessageSender& operator=(const ServiceMessageSender&) = delete;

    // Written only during construction, read without a lock afterwards.
    std::map<VKString, std::unique_ptr<VKNamedEvent>> m_events;
};

}  // namespace vks

using vks::ServiceMessageSender;
