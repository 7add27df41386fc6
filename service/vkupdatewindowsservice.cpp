#include "service/vkupdatewindowsservice.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/vkconstants.h"
#include "base/vklogger.h"
#include "base/vksysinfo.h"
#include "service/core/folderhandler.h"
#include "service/core/platform/servicecontrol.h"
#include "service/core/workerpacer.h"
#include "service/core/xmlrpcport.h"
#include "service/pipeline/installedsoftwaresearcher.h"
#include "service/pipeline/internalauth.h"
#include "service/pipeline/servicecontrol.h"
#include "service/pipeline/softwarewebservice.h"
#include "service/pipeline/updatemanager.h"
#include "service/settings/config.h"
#include "service/state/dataprovider.h"
#include "service/state/servicemessagesender.h"
#include "service/state/workerwake.h"
#include "service/xmlrpc/xmlrpchandler.h"

namespace vks {
namespace {

namespace c = vks::constants;

// Not a gated instance: getInstance() after destroyInstance() simply makes a new service object.
VKUpdateWindowsService* g_instance = nullptr;

void pause(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The search for older product generations runs when SearchOldVKSSoftware is missing or not
// zero; the value is set to 0 afterwards, so it runs again only when someone sets it again.
bool takeSearchOldFlag() {
    VKRegistry key;
    // If the key cannot be opened or created, the flag is unknown and the search runs.
    if (!key.create(c::kMainKey)) return true;
    bool searchOld = true;
    if (key.valueExists(c::kValueSearchOldVKSSoftware)) {
        uint32_t value = 0;
        // A value that exists but cannot be read counts as set, so in doubt the search runs rather
        // than being left out.
        searchOld = key.tryReadDWORD(c::kValueSearchOldVKSSoftware, value) ? value != 0 : true;
    }
    // The search runs once; a flag that cannot be cleared only repeats it at the next start.
    if (!key.writeDWORD(c::kValueSearchOldVKSSoftware, 0))
        log(LOG_WARNING, u"takeSearchOldFlag(): SearchOldVKSSoftware cannot be cleared");
    return searchOld;
}

}  // namespace

VKUpdateWindowsService* VKUpdateWindowsService::getInstance() {
    if (g_instance == nullptr) {
        g_instance = new VKUpdateWindowsService();
    }
    return g_instance;
}

void VKUpdateWindowsService::destroyInstance() {
    delete g_instance;
    g_instance = nullptr;
}

VKUpdateWindowsService::VKUpdateWindowsService() : AbstractWindowsService(c::kServiceName) {
    setListener(this);
    // Waits on the stop event instead of sleeping, so that a stop request can cut a retry pause
    // short.
    m_retryPause = [](uint32_t milliseconds) { waitForStopEvent(milliseconds); };
}

VKUpdateWindowsService::~VKUpdateWindowsService() {
    setListener(nullptr);
    m_registryWatcher.reset();
    m_conditions.reset();
}

bool VKUpdateWindowsService::onStart() {
    logf(LOG_DEBUG_FINE, u"L:%1_%2(): called", __LINE__, u"VKUpdateWindowsService::onStart");
    return startupXmlRpcHandler();
}

bool VKUpdateWindowsService::onStop() {
    logf(LOG_DEBUG_FINE, u"L:%1_%2(): called", __LINE__, u"VKUpdateWindowsService::onStop");
    return true;
}

void VKUpdateWindowsService::onEvent(uint32_t controlCode) {
    logf(LOG_DEBUG_FINE, u"L:%1_%2(): called event: %3", __LINE__,
         u"VKUpdateWindowsService::onEvent", controlCode);
}

void VKUpdateWindowsService::onRegistryKeyChange(const VKSharedPtr<VKRegistry>& registry) {
    logf(LOG_DEBUG_RAW, u"onRegistryKeyChange(): reg change occured (\"%1\")",
         registry ? registry->path() : VKString());
    // With false the offered versions come from the current snapshot and only the installed state
    // is read again, so a registry change causes no product list request to the server.
    updateSoftwareList(false);
    ServiceMessageSender::getInstance()->sendNewSoftwareListAvailable();
    // Ends the worker's sleep early, so its next pass does not wait for the pacer's deadline.
    WorkerWake::wake();
}

bool VKUpdateWindowsService::startupXmlRpcHandler() {
    XmlRpcHandler* handler = XmlRpcHandler::GetInstance();
    if (handler == nullptr) {
        return false;
    }
    handler->setServiceControl(std::make_shared<ServiceControl>());
    // Stays in use when the environment setting is missing, empty or not a valid port; a bad
    // setting is logged but does not stop the start.
    uint16_t port = kFirstXmlRpcPort;
    if (const char* setting = std::getenv(kFirstXmlRpcPortSetting);
        setting != nullptr && *setting != '\0') {
        if (const auto first = parseFirstXmlRpcPort(setting)) {
            port = *first;
            logf(LOG_DEBUG_MIDDLE, u"the control port search starts at %1 (set by %2)",
                 static_cast<unsigned>(port), kFirstXmlRpcPortSetting);
        } else {
            logf(LOG_WARNING,
                 u"%1=\"%2\" is not a port from 1024 to 65535; the control port search starts "
                 u"at %3",
                 kFirstXmlRpcPortSetting, setting, static_cast<unsigned>(port));
        }
    }
    // Each failed attempt moves on to the port that nextXmlRpcPort() gives. Success or a registry
    // failure leaves the loop through a return, so the warning below is reached only when all
    // attempts are used up.
    for (uint32_t attempt = 0; attempt < kMaxXmlRpcPortAttempts; ++attempt) {
        if (!handler->StartDispatching(kXmlRpcVerbosity, port)) {
            const uint16_t next = nextXmlRpcPort(port);
            logf(LOG_DEBUG_MIDDLE,
                 u"XmlRpcHandler::GetInstance()->StartDispatching( Verbosity=<%1>, Port=<%2>) "
                 u"failed - wait some time and try Port=<%3>",
                 kXmlRpcVerbosity, static_cast<unsigned>(port), static_cast<unsigned>(next));
            port = next;
            continue;
        }
        log(LOG_INFO,
            u"XmlRpcHandler::GetInstance()->StartDispatching() success, Xml-Rpc server running");
        VKRegistry key;
        if (!key.create(c::kXmlRpcKey)) {
            logf(LOG_DEBUG_MIDDLE, u"L:%1_%2(): VKRegistry::create() failed", __LINE__,
                 u"VKUpdateWindowsService::startupXmlRpcHandler");
            return false;
        }
        // Written only after dispatching has begun, because the port that worked may differ from
        // the one the search started with. Failure to record it makes the whole start count as
        // failed.
        if (!key.writeDWORD(c::kValuePort, port)) {
            logf(LOG_DEBUG_MIDDLE, u"L:%1_%2(): VKRegistry::writeDWORDValue() failed", __LINE__,
                 u"VKUpdateWindowsService::startupXmlRpcHandler");
            return false;
        }
        return true;
    }
    log(LOG_WARNING,
        u"bXmlRpcServerRunning equals false - looks like Xml-Rpc server could not be started");
    return false;
}

bool VKUpdateWindowsService::initWorker() {
    DataProvider* provider = DataProvider::getInstance();
    provider->setGuiLanguage(u"en");

    ServiceMessageSender* sender = ServiceMessageSender::getInstance();
    sender->sendServiceInit();
    sender->sendDeveloperModeChanged();

    if (XmlRpcHandler* handler = XmlRpcHandler::GetInstance(); handler != nullptr) {
        if (!handler->start(0)) {
            logf(LOG_ERROR, u"L:%1_%2(): XmlRpcHandler::start() failed", __LINE__,
                 u"VKUpdateWindowsService::initWorker");
        }
    }

    // An unusable download folder comes back empty (and is logged by the provider); cleaning
    // "nothing" must not turn into cleaning the file system's root.
    const VKString downloadBase = provider->getDownloadBaseFolder();
    if (!downloadBase.isEmpty()) {
        FolderHandler folders(downloadBase);
        folders.removeFinishedFolders();
        folders.removeOldFolders();
    }

    // A change lets the worker start the unattended downloads that waited for it.
    m_conditions = std::make_unique<SystemConditionsWatcher>([] { WorkerWake::wake(); });

    const bool listBuilt = updateSoftwareList(true);

    sender->sendNewSoftwareListAvailable();

    UpdateManager::getInstance();

    VKRegistry installed;
    installed.setAccessMask(KEY_READ);
    if (installed.open(c::kInstalledProgramsKey)) {
        m_registryWatcher.reset();
        m_registryWatcher = std::make_unique<VKRegistryChangeWatcher>(installed, true, this);
    }
    return listBuilt;
}

void VKUpdateWindowsService::shutdownWorker() {
    log(LOG_DEBUG_FINE, u"start deconstructing");
    // The watcher rebuilds the list through the singletons released below.
    m_registryWatcher.reset();
    pause(500);
    m_conditions.reset();
    log(LOG_DEBUG_FINE, u"freeing UpdateManager");
    UpdateManager::destroyInstance();
    log(LOG_DEBUG_FINE, u"freeing ServiceMessageSender");
    ServiceMessageSender::destroyInstance();
    log(LOG_DEBUG_FINE, u"freeing DataProvider");
    DataProvider::destroyInstance();
    log(LOG_DEBUG_FINE, u"freeing InstalledSoftwareSearcher");
    InstalledSoftwareSearcher::destroyInstance();
    pause(100);
    log(LOG_DEBUG_FINE, u"freeing XmlRpcHandler terminateThread");
    if (XmlRpcHandler* handler = XmlRpcHandler::GetInstance(); handler != nullptr) {
        handler->terminateThread(true, kInfinite);
    }
    log(LOG_DEBUG_FINE, u"freeing XmlRpcHandler ReleaseInstance");
    XmlRpcHandler::ReleaseInstance();
    pause(100);
    log(LOG_DEBUG_FINE, u"done deconstructing");
}

// Rebuilds the list when the scheduler reports a trigger or a refresh was requested, and returns
// true when neither is the case. The outcome is also kept in the scheduler: success clears its
// panic state and failure sets it.
bool VKUpdateWindowsService::longUpdate(UpdateDecider& scheduler) {
    DataProvider* provider = DataProvider::getInstance();
    const int trigger = scheduler.decide();
    const bool refresh = provider->isRefreshRequested();
    if (trigger == UpdateDecider::TRIGGER_NONE && !refresh) return true;
    if (refresh) {
        // Cleared before the line is written: whoever reads the line may ask again at once.
        provider->setRefreshRequested(false);
        logf(LOG_DEBUG_FINE, u"%1(): The requested refresh is now Processing",
             u"VKUpdateWindowsService::longUpdate");
    }
    logf(LOG_INFO, u"%1(): LongUpdate [Trigger: %2]", u"VKUpdateWindowsService::longUpdate",
         trigger);
    // Only a resume gets several attempts; a scheduled run or a requested refresh gets one.
    const int attempts = trigger == UpdateDecider::TRIGGER_RESUMED ? kResumeAttempts : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        bool ok = updateSoftwareList(true);
        // The check stands left of && so that it runs even when the rebuild failed, using the list
        // stored earlier. Only a scheduled trigger gets here, so a requested refresh on its own
        // never queues unattended updates.
        if (trigger == UpdateDecider::TRIGGER_SCHEDULED) ok = checkForSoftwareUpdates() && ok;
        if (ok) {
            ServiceMessageSender::getInstance()->sendNewSoftwareListAvailable();
            if (scheduler.isPanic()) scheduler.setPanic(false);
            return true;
        }
        if (attempts > 1)
            logf(LOG_WARNING, u"LongUpdate(): Retry %1/%2. Trigger(%3)", attempt, attempts,
                 trigger);
        // Also runs after the last attempt, so even a single failed attempt pauses once before
        // panic is set.
        m_retryPause(kRetryPauseMs);
        if (stopEventSet()) break;
    }
    log(LOG_WARNING,
        u"LongUpdate(): all retrys failed. Throw your hands in the air and run in circles. "
        u"Rovadode is not available.");
    scheduler.setPanic(true);
    return false;
}

bool VKUpdateWindowsService::updateSoftwareList(bool refreshFromServer) {
    std::lock_guard<std::mutex> rebuild(m_rebuildMutex);
    DataProvider* provider = DataProvider::getInstance();
    const bool searchOld = takeSearchOldFlag();
    bool result = true;
    std::vector<Software> products;
    if (refreshFromServer) {
        SoftwareWebservice client;
        client.setConnectionHandover(
            [provider](const ConnectionInfo& connection) { provider->setConnection(connection); });
        // Polled all through the list's requests: the watchdog sees the rebuild go on.
        client.setStopCheck([] {
            if (stopEventSet()) return true;
            platform::keepWatchdogAlive();
            return false;
        });
        const bool isDev = provider->isDeveloperMode();
        if (!client.getProduktListe(isDev, false, products)) {
            result = false;
            logf(LOG_ERROR, u"L%1: %2 getProduktListe() Failed to Establish Ostero connection",
                 __LINE__, u"VKUpdateWindowsService::updateSoftwareList");
        }
        if (provider->isCheckInternal() && authProviderLoads()) {
            std::vector<Software> internal;
            if (client.getProduktListe(isDev, true, internal)) {
                products.insert(products.end(), internal.begin(), internal.end());
            } else {
                logf(LOG_ERROR,
                     u"L%1: %2 getProduktListe() internal Failed. No internal data Available. See "
                     u"HexDump.",
                     __LINE__, u"VKUpdateWindowsService::updateSoftwareList");
            }
        }
    } else {
        SoftwareSnapshot snapshot;
        provider->getSoftwareSnapshot(snapshot);
        for (const auto& [name, software] : snapshot) {
            Software product = software;
            product.installedVersion = SoftwareVersion();
            products.push_back(product);
        }
    }

    InstalledSoftwareSearcher* searcher = InstalledSoftwareSearcher::getInstance();
    searcher->start(searchOld);
    searcher->waitIdle();
    if (!result) return false;

    InstalledProgramMap installed;
    searcher->getResult(installed);
    SoftwareSnapshot list;
    for (Software& product : products) {
        const auto found = installed.find(product.OsteroName);
        if (found != installed.end()) {
            const InstalledProgram& program = found->second;
            if (const auto index = product.findVersion(program.installedVersion)) {
                logf(LOG_DEBUG_FINE, u"%1 set installed version to %2", product.OsteroName,
                     program.installedVersion.toText(4));
                product.installedVersion =
                    product.availableVersions[static_cast<std::size_t>(*index)];
            } else {
                logf(LOG_DEBUG_FINE, u"%1 added unofficial version %2", product.OsteroName,
                     program.installedVersion.toText(4));
                VKVersion version = program.installedVersion;
                version.setDev(program.isDevVersion);
                version.setOfficial(false);
                product.installedVersion = SoftwareVersion(version);
            }
        }
        list[product.OsteroName] = product;
    }
    provider->setSoftwareList(list);
    return true;
}

// Queues an unattended download for installed products that have a newer version. The result says
// only whether the list held any products, not whether something was queued, so an empty list
// makes a scheduled run count as failed.
bool VKUpdateWindowsService::checkForSoftwareUpdates() {
    SoftwareSnapshot snapshot;
    DataProvider::getInstance()->getSoftwareSnapshot(snapshot);
    UpdateManager* manager = UpdateManager::getInstance();
    if (manager == nullptr) return false;  // released: the service is stopping
    for (const auto& [name, product] : snapshot) {
        const VKVersion& installed = product.installedVersion.version;
        // Products without a valid installed version are passed over: this updates what is there
        // and never installs something new.
        if (!installed.isValid()) continue;
        const SoftwareVersion newest = product.newestVersion();
        if (!(installed < newest.version)) continue;
        JobMap jobs;
        // Fetched again for each product, so that the busy test does not rely on a job list taken
        // before earlier products were queued.
        manager->getJobs(jobs);
        bool busy = false;
        for (const auto& [id, job] : jobs) {
            if (job->Name == product.OsteroName && c::isActiveJobState(job->State.load())) {
                busy = true;
                break;
            }
        }
        if (busy) continue;
        // Tested last, so the warning appears only when an update is really available and no job
        // for the product is active.
        if (!product.AutoUpdateEnabled) {
            logf(LOG_WARNING,
                 u"VKUpdateWindowsService::checkForSoftwareUpdates(): New version for %1 found but "
                 u"AutoUpdate is Disabled!",
                 product.OsteroName);
            continue;
        }
        logf(LOG_DEBUG_RAW,
             u"VKUpdateWindowsService::checkForSoftwareUpdates(): Unattended update added %1 to "
             u"the Download Queue",
             product.OsteroName);
        manager->addToDownloadQueue(DataProvider::getInstance()->getDownloadBaseFolder(),
                                    product.OsteroName, newest.version, c::TRIGGER_UNATTENDED,
                                    product.isInternal);
    }
    return !snapshot.empty();
}

// The worker's whole life: initialise, loop until a stop request, then shut down on this same
// thread. The scheduler and pacer are local, so panic state and pacing start afresh with each run.
uint32_t VKUpdateWindowsService::execute(void*) {
    UpdateDecider scheduler(createSchedulerClock(), nullptr, nullptr);
    WorkerPacer pacer;

    logf(LOG_INFO, u"%1(): Dispatching Started | CtrlCode:", u"VKUpdateWindowsService::execute");
    if (!initWorker()) {
        logf(LOG_ERROR, u"L:%1_%2(): PANIC from INIT", __LINE__,
             u"VKUpdateWindowsService::execute");
        // A failed start does not end the worker; it enters the loop in panic state, which the
        // next successful longUpdate() clears.
        scheduler.setPanic(true);
    }
    ServiceMessageSender* sender = ServiceMessageSender::getInstance();
    sender->sendNewSoftwareListAvailable();
    // shutdownWorker() releases this object and the sender, so neither pointer may be used after
    // the loop.
    UpdateManager* updateManager = UpdateManager::getInstance();

    while (!waitForStopEvent(0)) {
        platform::keepWatchdogAlive();
        // Jobs are advanced before the pacer is asked, so the sleep time and the events to send
        // follow from the state after this step.
        updateManager->work();
        const WorkerPacer::Pass pass = pacer.onPass(!updateManager->isIdle());
        if (pass.sendDownloadState) sender->sendUpdateDownloadState();
        if (pass.sendHeartbeat) sender->sendHeartbeat();
        // The result is not needed here, because a failure is already kept as the scheduler's
        // panic state.
        longUpdate(scheduler);
        // Every 25 ms while jobs are active; otherwise asleep until the next deadline or until
        // work arrives. A stop request ends the sleep at once.
        if (waitForStopEventOr(pass.sleepMs, WorkerWake::fd())) break;
        // Without this the descriptor would stay readable and the loop would no longer sleep. It
        // is taken before the next pass, so work announced during that pass sets it again and cuts
        // the following sleep short.
        WorkerWake::consume();
    }

    logf(LOG_INFO, u"L:%1_%2(): ServiceStopEvent received... Stopping", __LINE__,
         u"VKUpdateWindowsService::execute");
    shutdownWorker();
    log(LOG_DEBUG_RAW, u"Exiting now");
    return 0;
}

}  // namespace vks
