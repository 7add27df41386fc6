// The update service itself: answers the frame's callbacks, finds the control interface's port,
// and runs the worker thread that initialises the subsystems in a fixed order, drives the
// queues, signals the GUIs, rebuilds the software list at start, on its schedule and on request,
// queues unattended updates, and releases everything again in a fixed order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/vkregistry.h"
#include "service/core/abstractwindowsservice.h"
#include "service/core/systemconditions.h"
#include "service/core/updatedecider.h"

namespace vks {

class VKUpdateWindowsService : public AbstractWindowsService,
                               public WindowsServiceListener,
                               public IVKRegistryChangeWatcherListener {
public:
    // Verbosity the control interface is started with.
    static constexpr uint32_t kXmlRpcVerbosity = 255;
    // Pause after a failed attempt of a periodic update.
    static constexpr uint32_t kRetryPauseMs = 5000;
    // Attempts of a periodic update after a resume from standby (one otherwise).
    static constexpr int kResumeAttempts = 5;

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

    // Called on the watcher's thread when a product record below InstalledPrograms changes:
    // rebuilds the list without asking the server.
    void onRegistryKeyChange(const VKSharedPtr<VKRegistry>& registry) override;

    // Searches a free local port from 49152 on, starts the control interface on it and
    // publishes the port in XmlRpc\Port. False when no port or no registry value.
    bool startupXmlRpcHandler();
    // The worker's start-up, in its fixed order; false when the first software list failed.
    bool initWorker();
    // Releases the singletons in their fixed order.
    void shutdownWorker();

    // Runs the periodic update when the scheduler or a refresh request asks for one; false
    // only when a due update failed in all its attempts (the scheduler's panic flag is then
    // set).
    bool longUpdate(UpdateDecider& scheduler);
    // Rebuilds the software list from the server's product list (or, without
    // refreshFromServer, from the current list) and the installed products. False when the
    // server's list could not be fetched; the list then stays as it was.
    bool updateSoftwareList(bool refreshFromServer);
    // Queues unattended downloads of newer versions of installed products whose automatic
    // update is on. False when the software list is empty.
    bool checkForSoftwareUpdates();

    // The pause between failed attempts of a periodic update; it ends early when the service
    // stops. Replaceable so that the retries can be shown without waiting.
    void setRetryPause(std::function<void(uint32_t)> pause) { m_retryPause = std::move(pause); }

private:
    VKUpdateWindowsService();

    // Watches InstalledPrograms; created by initWorker on the worker thread, released by
    // shutdownWorker before the singletons it uses.
    std::unique_ptr<VKRegistryChangeWatcher> m_registryWatcher;
    // The network's and the power's state for unattended downloads; created by initWorker,
    // released by shutdownWorker before the queues.
    std::unique_ptr<SystemConditionsWatcher> m_conditions;
    // Rebuilds run on the worker thread and on the watcher's thread; one at a time, so each
    // ends with a complete list.
    std::mutex m_rebuildMutex;
    std::function<void(uint32_t)> m_retryPause;
};

}  // namespace vks

using vks::VKUpdateWindowsService;
