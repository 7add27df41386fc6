// A pipeline of its own for job tests: registry, events and temporary folder below a fresh
// folder, a recording installer program on PATH, and a stand-in download that copies a package
// folder prepared by the test into the job folder while reporting the update module's messages.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "service/pipeline/installedsoftwaresearcher.h"
#include "service/pipeline/updatemanager.h"
#include "service/state/dataprovider.h"
#include "service/state/servicemessagesender.h"
#include "tests/support/fixtures.h"
#include "tests/support/logcapture.h"

namespace vks::testing_support {

namespace fs = std::filesystem;
namespace c = vks::constants;

// Records its working folder and arguments, one line per call; exits with the number in
// msiexec.exit (0 when missing); waits for a line on msiexec.hold when that FIFO exists.
inline constexpr char kFakeInstaller[] = R"SH(#!/bin/sh
here=$(dirname "$0")
printf '%s|%s\n' "$PWD" "$*" >> "$here/msiexec.calls"
if [ -p "$here/msiexec.hold" ]; then read x < "$here/msiexec.hold"; fi
[ -f "$here/msiexec.exit" ] && exit "$(cat "$here/msiexec.exit")"
exit 0
)SH";

class JobsTest : public ::testing::Test {
protected:
    JobsTest()
        : m_registry("VKS_REGISTRY_ROOT", m_dir / "registry"),
          m_events("VKS_EVENT_DIR", m_dir / "events"),
          m_tmp("TMPDIR", m_dir / "tmp"),
          m_path("PATH", m_dir / "bin" + ":" + std::string(getenv("PATH") ? getenv("PATH") : "")) {
        // Every test is a new run: the singletons released by the last one may be made again.
        DataProvider::allowCreation();
        ServiceMessageSender::allowCreation();
        UpdateManager::allowCreation();
        fs::create_directories(m_dir / "tmp");
        fs::create_directories(m_dir / "bin");
        fs::create_directories(m_dir / "target");
        const std::string installer = m_dir / "bin/msiexec";
        std::ofstream(installer) << kFakeInstaller;
        chmod(installer.c_str(), 0755);
        // Found on PATH by its bare name, in place of the installer beside the program.
        VKRegistry settings;
        EXPECT_TRUE(settings.create(c::kMainKey) &&
                    settings.writeString(c::kValueInstallerProgram, u"msiexec"));
        DownloadInstance::setDownloadRun([this](DownloadInstance& job) { fakeDownload(job); });
    }

    ~JobsTest() override {
        release();
        UpdateManager::destroyInstance();
        DownloadInstance::setDownloadRun({});
        UpdateManager::setThreadStart({});
        UpdateManager::setUnattendedWaitCheck({});
        InstalledSoftwareSearcher::destroyInstance();
        ServiceMessageSender::destroyInstance();
        DataProvider::destroyInstance();
        // Later tests in this process start from fresh singletons.
        DataProvider::allowCreation();
        ServiceMessageSender::allowCreation();
        UpdateManager::allowCreation();
    }

    // --- products and packages ---------------------------------------------------------------

    static Software product(const VKString& name, const VKString& display,
                            std::vector<const char*> versions, const char* installed = nullptr,
                            bool internal = false) {
        Software s;
        s.OsteroName = name;
        s.DisplayName = display;
        s.isInternal = internal;
        for (const char* v : versions) s.appendVersion(SoftwareVersion(VKVersion(v)));
        if (installed) s.installedVersion = SoftwareVersion(VKVersion(installed));
        return s;
    }
    void offer(const Software& s) { DataProvider::getInstance()->setSoftware(s); }

    // Writes one file of the package that the stand-in download delivers for `name`.
    void packageFile(const std::string& name, const std::string& relative,
                     const std::string& text) {
        const fs::path path = m_dir / ("packages/" + name + "/" + relative);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // A package whose RUN script copies payload.txt into target/<name>/ and records its run.
    void runPackage(const std::string& name, bool withEula = true, int runExit = 0) {
        packageFile(name, "payload.txt", "payload of " + name + "\n");
        packageFile(name, name + "_INIT.cmd", "echo init >> \"" + log() + "\"\n");
        packageFile(name, name + "_RUN.cmd",
                    "echo run >> \"" + log() + "\"\nmkdir -p \"" + target(name) +
                        "\" && cp payload.txt \"" + target(name) + "/\"\nexit " +
                        std::to_string(runExit) + "\n");
        packageFile(name, name + "_EXIT.cmd", "echo exit >> \"" + log() + "\"\n");
        if (withEula) packageFile(name, "en/EULA.txt", "Licence of " + name + "\n");
    }
    std::string target(const std::string& name) const { return m_dir / ("target/" + name); }
    std::string log() const { return m_dir / "scripts.log"; }
    std::vector<std::string> scriptRuns() const { return lines(log()); }
    std::vector<std::string> installerCalls() const { return lines(m_dir / "bin/msiexec.calls"); }
    static std::vector<std::string> lines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string base() const {
        return toUtf8(DataProvider::getInstance()->getDownloadBaseFolder());
    }
    std::string folderOf(const std::string& name) const { return base() + name + "/"; }

    // --- the stand-in download ---------------------------------------------------------------

    // Messages the stand-in download reports after the copy: phase 0, size and progress,
    // phase 8, extraction, then phase 9 with this result.
    uint32_t m_runResult = 1;
    bool m_updateNow = false;
    // While held, a download waits after phase 0 until released or stopped.
    void hold() {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        m_held = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_holdMutex);
            m_held = false;
        }
        m_holdCv.notify_all();
    }
    bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_holdMutex);
        return m_holdCv.wait_for(lock, timeout, [this] { return m_waiting > 0; });
    }

    void fakeDownload(DownloadInstance& job) {
        job.onUpdateMessage(0, 0, 0);
        {
            std::unique_lock<std::mutex> lock(m_holdMutex);
            ++m_waiting;
            m_holdCv.notify_all();
            while (m_held && !job.downloadShouldEnd())
                m_holdCv.wait_for(lock, std::chrono::milliseconds(5));
            --m_waiting;
        }
        if (job.downloadShouldEnd()) return;
        const fs::path source = m_dir / ("packages/" + toUtf8(job.Name));
        std::error_code ec;
        fs::copy(source, toUtf8(job.getDownloadFolder()), fs::copy_options::recursive, ec);
        job.onUpdateMessage(5, 1000, 0);
        job.onUpdateMessage(6, 1000, 0);
        if (m_updateNow) job.onUpdateMessage(14, 0, 1);
        job.onUpdateMessage(0, 8, 0);
        job.onUpdateMessage(1, 0, 0);
        job.onUpdateMessage(1, 1, 0);
        job.onUpdateMessage(0, 9, m_runResult);
    }

    // --- driving ------------------------------------------------------------------------------

    // The answer the test gives to a EULA question (nothing: no answer).
    std::optional<bool> m_eulaAnswer = true;
    int m_eulaQuestions = 0;

    // Drives the queues until `done` holds; answers EULA questions meanwhile.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        UpdateManager* m = UpdateManager::getInstance();
        while (std::chrono::steady_clock::now() < deadline) {
            m->work();
            answerEula();
            if (done()) return true;
            usleep(2000);
        }
        return false;
    }
    void answerEula() {
        DataProvider* p = DataProvider::getInstance();
        const EulaRequest r = p->getEulaRequest();
        if (r.eulaText.isEmpty() || r.answered) return;
        if (!m_eulaAnswer) return;
        ++m_eulaQuestions;
        m_eulaTitle = r.eulaTitle;
        p->setEulaAnswer(*m_eulaAnswer);
    }
    int32_t stateOf(int32_t id) { return UpdateManager::getInstance()->findJob(id)->State.load(); }
    // A final state counts once the queues are idle again: the job's threads have done
    // everything that follows the state (notification, folder, records).
    bool pumpUntilState(int32_t id, int32_t state) {
        const bool final =
            state == c::STATE_INSTALLED || state == c::STATE_CANCELED || state == c::STATE_ERROR;
        return pumpUntil([&] {
            return stateOf(id) == state && (!final || UpdateManager::getInstance()->isIdle());
        });
    }
    bool pumpUntilIdle() {
        return pumpUntil([] { return UpdateManager::getInstance()->isIdle(); });
    }
    int32_t startUser(const char* name, const char* version) {
        return UpdateManager::getInstance()->addToDownloadQueue(
            DataProvider::getInstance()->getDownloadBaseFolder(), fromUtf8(name),
            VKVersion(version), c::TRIGGER_USER, false);
    }
    std::vector<Notification> notifications() {
        std::vector<Notification> out;
        Notification n;
        while (DataProvider::getInstance()->popNotification(n)) out.push_back(n);
        return out;
    }
    static bool queuedRecord(const VKString& name, std::map<VKString, VKString>* values = nullptr) {
        VKRegistry key;
        if (!key.open(VKString(c::kQueuedProgramsKey) + u"\\" + name)) return false;
        if (values) {
            for (const char16_t* v : {u"OsteroName", u"Path", u"Version"})
                (*values)[VKString(v)] = key.readString(v, VKString(u"<missing>"));
        }
        return true;
    }

    TempDir m_dir{"vks-jobs"};
    ScopedEnv m_registry;
    ScopedEnv m_events;
    ScopedEnv m_tmp;
    ScopedEnv m_path;
    LogCapture m_log;
    VKString m_eulaTitle;

private:
    std::mutex m_holdMutex;
    std::condition_variable m_holdCv;
    bool m_held = false;
    int m_waiting = 0;
};

}  // namespace vks::testing_support
