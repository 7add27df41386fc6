// Waits on the service's named events on its own thread and queues the name of every event
// that fires; the GUI thread takes the names with deliverPending(). Never calls the service and
// never touches widgets.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "base/vkstring.h"
#include "base/vkthread.h"

namespace vks::gui {

class IServiceEventListener {
public:
    virtual ~IServiceEventListener() = default;
    // Called on the GUI thread from deliverPending(), without the dispatcher's lock: the event
    // thread goes on queueing while it runs. `name` is the event's name without the "Global\"
    // prefix.
    virtual void onServiceEvent(const VKString& name) = 0;
};

class ServiceMassageDispatcher : public VKThread {
public:
    ServiceMassageDispatcher();
    // Requests the stop and waits for the thread; the wait ends at once (private stop handle).
    ~ServiceMassageDispatcher() override;

    // Starts the thread at normal priority.
    bool start() { return VKThread::start(PriorityNormal); }
    void addListener(IServiceEventListener* listener);
    // Called on the dispatcher's thread after names were queued and when the thread ends, so
    // that a sleeping GUI thread can wake up; it must only post, never deliver.
    void setWakeUp(std::function<void()> wakeUp);
    // For each listener in order, hands it every queued name, oldest first.
    void deliverPending();
    std::size_t pendingCount();
    // The names waited on, in this order; "Global\" is added when each is opened.
    static const std::vector<VKString>& eventNames();

protected:
    // Exit code 1 when no event could be opened, else 0 after the stop.
    uint32_t executeThread() override;

private:
    void wakeUp();

    std::vector<IServiceEventListener*> m_listeners;
    std::function<void()> m_wakeUp;
    std::deque<VKString> m_pending;
};

}  // namespace vks::gui
