#include "service/vkupdatewindowsservice.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/vkconstants.h"
#include "base/vklogger.h"
#include "base/vksysinfo.h"
#include "service/core/folderhandler.h"
#include "service/core/updatedecider.h"
#include "service/core/xmlrpcport.h"
#include "service/pipeline/servicecontrol.h"
#include "service/pipeline/updatemanager.h"
#include "service/state/dataprovider.h"
#include "service/state/servicemessagesender.h"
#include "service/xmlrpc/xmlrpchandler.h"

namespace vks {
namespace {

namespace c = vks::constants;

VKUpdateWindowsService* g_instance = nullptr;

void pause(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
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
}

VKUpdateWindowsService::~VKUpdateWindowsService() {
    setListener(nullptr);
    m_registryWatcher.reset();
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

void VKUpdateWindowsService::onRegistryKeyChange(const VKSharedPtr<VKRegistry>&) {
    // TODO(wiring): rebuild the software list once updateSoftwareList exists.
}

bool VKUpdateWindowsService::startupXmlRpcHandler() {
    XmlRpcHandler* handler = XmlRpcHandler::GetInstance();
    if (handler == nullptr) {
        return false;
    }
    handler->setServiceControl(std::make_shared<ServiceControl>());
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

    // TODO(wiring): the first software list, updateSoftwareList(true), whose result becomes
    // the result of initWorker, once the list rebuild exists.
    const bool listBuilt = true;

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
    pause(500);
    log(LOG_DEBUG_FINE, u"freeing UpdateManager");
    UpdateManager::destroyInstance();
    log(LOG_DEBUG_FINE, u"freeing ServiceMessageSender");
    ServiceMessageSender::destroyInstance();
    log(LOG_DEBUG_FINE, u"freeing DataProvider");
    DataProvider::destroyInstance();
    log(LOG_DEBUG_FINE, u"freeing InstalledSoftwareSearcher");
    // TODO(wiring): InstalledSoftwareSearcher::destroyInstance() once the searcher exists.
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

uint32_t VKUpdateWindowsService::execute(void*) {
    UpdateDecider scheduler;
    Timer downloadStateTimer(kDownloadStatePeriodMs, false);
    Timer heartbeatTimer(kHeartbeatPeriodMs, true);
    bool keepSignalling = false;

    logf(LOG_INFO, u"%1(): Dispatching Started | CtrlCode:", u"VKUpdateWindowsService::execute");
    if (!initWorker()) {
        logf(LOG_ERROR, u"L:%1_%2(): PANIC from INIT", __LINE__,
             u"VKUpdateWindowsService::execute");
        scheduler.setPanic(true);
    }
    ServiceMessageSender* sender = ServiceMessageSender::getInstance();
    sender->sendNewSoftwareListAvailable();
    UpdateManager* updateManager = UpdateManager::getInstance();

    while (!waitForStopEvent(0)) {
        updateManager->work();
        if (!updateManager->isIdle()) {
            downloadStateTimer.restart();
            downloadStateTimer.setRunning(true);
            keepSignalling = true;
            sender->sendUpdateDownloadState();
        } else if (keepSignalling) {
            if (downloadStateTimer.expired(false)) {
                keepSignalling = false;
            } else {
                sender->sendUpdateDownloadState();
            }
        }
        if (heartbeatTimer.expired(true)) {
            sender->sendHeartbeat();
        }
        // TODO(wiring): longUpdate(scheduler) once the periodic update exists.
        // The loop's sleep ends early when the stop event is set, so a stop is prompt.
        waitForStopEvent(kLoopSleepMs);
    }

    logf(LOG_INFO, u"L:%1_%2(): ServiceStopEvent received... Stopping", __LINE__,
         u"VKUpdateWindowsService::execute");
    shutdownWorker();
    log(LOG_DEBUG_RAW, u"Exiting now");
    return 0;
}

}  // namespace vks
