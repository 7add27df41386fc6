#include "gui/Source/ServiceMassageDispatcher/servicemassagedispatcher.h"

#include <memory>
#include <utility>

#include "base/vkconstants.h"
#include "base/vknamedevent.h"

namespace vks::gui {

ServiceMassageDispatcher::ServiceMassageDispatcher() = default;

ServiceMassageDispatcher::~ServiceMassageDispatcher() { terminateThread(true, kInfinite); }

const std::vector<VKString>& ServiceMassageDispatcher::eventNames() {
    static const std::vector<VKString> names = [] {
        std::vector<VKString> v;
        for (const char16_t* n : constants::kEventNames) v.emplace_back(n);
        return v;
    }();
    return names;
}

void ServiceMassageDispatcher::addListener(IServiceEventListener* listener) {
    VKLockGuard<VKSynchronizer> lock(*this);
    m_listeners.push_back(listener);
}

void ServiceMassageDispatcher::setWakeUp(std::function<void()> wakeUp) {
    VKLockGuard<VKSynchronizer> lock(*this);
    m_wakeUp = std::move(wakeUp);
}

void ServiceMassageDispatcher::deliverPending() {
    // Taken off the queue first, so that every listener gets every name, not only the first.
    // The listeners run without the lock: a reaction may open a dialog with its own event
    // loop, and the thread keeps queueing meanwhile.
    std::deque<VKString> names;
    std::vector<IServiceEventListener*> listeners;
    {
        VKLockGuard<VKSynchronizer> lock(*this);
        names.swap(m_pending);
        listeners = m_listeners;
    }
    for (IServiceEventListener* listener : listeners)
        for (const VKString& name : names) listener->onServiceEvent(name);
}

void ServiceMassageDispatcher::wakeUp() {
    std::function<void()> wake;
    {
        VKLockGuard<VKSynchronizer> lock(*this);
        wake = m_wakeUp;
    }
    if (wake) wake();
}

std::size_t ServiceMassageDispatcher::pendingCount() {
    VKLockGuard<VKSynchronizer> lock(*this);
    return m_pending.size();
}

uint32_t ServiceMassageDispatcher::executeThread() {
    std::vector<std::unique_ptr<VKNamedEvent>> events;
    VKNamedEventWaiter waiter;
    for (const VKString& name : eventNames()) {
        if (name.isEmpty()) continue;
        auto event = std::make_unique<VKNamedEvent>(VKString(constants::kGlobalPrefix) + name);
        // An event that cannot be opened is simply not watched.
        if (waiter.add(*event) < 0) continue;
        events.push_back(std::move(event));
    }
    if (events.empty()) {
        wakeUp();
        return 1;
    }
    waiter.setStopHandle(stopFd());

    std::vector<std::size_t> fired;
    while (!stopRequested()) {
        const VKNamedEventWaiter::Result r = waiter.wait(-1, fired);
        if (r == VKNamedEventWaiter::Result::Signalled) {
            {
                VKLockGuard<VKSynchronizer> lock(*this);
                for (std::size_t index : fired) m_pending.push_back(waiter.event(index).name());
            }
            wakeUp();
        } else if (r == VKNamedEventWaiter::Result::Failed) {
            // A failing wait does not end the thread; pause so it cannot spin.
            waitForStop(25);
        }
    }
    return 0;
}

}  // namespace vks::gui
