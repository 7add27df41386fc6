// The update service itself: answers the frame's callbacks, finds the control interface's port,
// and runs the worker thread that initialises the subsystems in a fixed order, drives the
// queues every 25 ms, signals the GUIs and releases everything again in a fixed order.
#pragma once

#include <cstdint>
#include <memory>

#include "base/vkregistry.h"
#include "service/core/abstractwindowsservice.h"

namespace vks {

class VKUpdateWindowsService : public AbstractWindowsService,
                               public WindowsServiceListener,
                               public IVKRegistryChangeWatcherListener {
public:
    // Period of the worker loop, and of the two signals it sends to the GUIs.
    static constexpr uint32_t kLoopSleepMs = 25;
    static constexpr uint32_t kHeartbeatPeriodMs = 2000;
    static constexpr uint32_t kDownloadStatePeriodMs = 3000;
    // Verbosity the control interface is started with.
    static constexpr uint32_t kXmlRpcVerbosity = 255;

    // Created on first use, by the entry point; makes itself the frame's listener.
    static VKUpdateWindowsService* getInstance();
    // Deletes the instance (and with it the product-record watcher).
    static void destroyInstance();
    ~VKUpdateWindowsService() override;

    // Frame callbacks.
    bool onStart() override;
    bool onStop() override;
    void onEvent(uint32_t controlCode) override;
    uint32_t execute(void* parameter) override;

    // Called on the watcher's thread when a product record below InstalledPrograms changes.
    void onRegistryKeyChange(const VKSharedPtr<VKRegistry>& registry) override;

    // Searches a free local port from 49152 on, starts the control interface on it and
    // publishes the port in XmlRpc\Port. False when no port or no registry value.
    bool startupXmlRpcHandler();
    // The worker's start-up, in its fixed order; false when the first software list failed.
    bool initWorker();
    // Releases the singletons in their fixed order.
    void shutdownWorker();

private:
    VKUpdateWindowsService();

    // Watches InstalledPrograms; created by initWorker on the worker thread, deleted with the
    // service after the worker has ended.
    std::unique_ptr<VKRegistryChangeWatcher> m_registryWatcher;
};

}  // namespace vks

using vks::VKUpdateWindowsService;
