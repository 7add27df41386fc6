#include "gui/Source/ServiceMassageDispatcher/servicemassagedispatcher.h"

#include <memory>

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

void ServiceMassageDispatcher::deliverPending() {
    VKLockGuard<VKSynchronizer> lock(*this);
    // Taken off the queue first, so that every listener gets every name, not only the first.
    std::deque<VKString> names;
    names.swap(m_pending);
    for (IServiceEventListener* listener : m_listeners)
        for (const VKString& name : names) listener->onServiceEvent(name);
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
    if (events.empty()) return 1;
    waiter.setStopHandle(stopFd());

    std::vector<std::size_t> fired;
    while (!stopRequested()) {
        const VKNamedEventWaiter::Result r = waiter.wait(-1, fired);
        if (r == VKNamedEventWaiter::Result::Signalled) {
            VKLockGuard<VKSynchronizer> lock(*this);
            for (std::size_t index : fired) m_pending.push_back(waiter.event(index).name());
        } else if (r == VKNamedEventWaiter::Result::Failed) {
            // A failing wait does not end the thread; pause so it cannot spin.
            waitForStop(25);
        }
    }
    return 0;
}

}  // namespace vks::gui
