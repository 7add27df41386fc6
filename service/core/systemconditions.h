// Watches what the machine reports about its network and power on the system bus: whether the
// connection is metered and whether the computer runs on battery. A bus or a service that is
// not there counts as neither. Read at start, on every change the services signal, and again
// every kRecheckMs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "service/core/downloadpolicy.h"

namespace vks {

class SystemConditionsWatcher {
public:
    static constexpr uint32_t kRecheckMs = 60000;

    // Starts the watching thread. onChange runs on that thread after the conditions changed;
    // it must not block.
    explicit SystemConditionsWatcher(std::function<void()> onChange = {});
    // Wakes the thread and waits for its end; the conditions read as neither afterwards.
    ~SystemConditionsWatcher();
    SystemConditionsWatcher(const SystemConditionsWatcher&) = delete;
    SystemConditionsWatcher& operator=(const SystemConditionsWatcher&) = delete;

    SystemConditions current() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// What the process's watcher read last; neither while no watcher runs. Any thread.
SystemConditions currentSystemConditions();

}  // namespace vks
