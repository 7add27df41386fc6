#include <algorithm>
#include <atomic>

#include "tests/service/pipeline/jobs_fixture.h"

namespace vks {
namespace {

using testing_support::JobsTest;
using testing_support::lineContaining;
namespace fs = std::filesystem;
namespace c = vks::constants;

bool exists(const std::string& path) { return fs::exists(path); }
// A file that cannot be opened gives an empty string, not an exception, so a missing payload shows
// up as a failed comparison in the calling test.
std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// --- a user's installation ------------------------------------------------------------------

TEST_F(JobsTest, UserJobDownloadsAsksForTheEulaInstallsAndCleansUp) {
    // No installed version is given here, and that is what makes the job ask for the EULA.
    // Products offered with an installed version, as in most later tests, go through without a
    // question.
    offer(product(u"Demo", u"Demo Product", {"1.0.0.0", "1.1.0.0"}));
    runPackage("Demo");
    const int32_t id = startUser("Demo", "1.1.0.0");
    ASSERT_TRUE(pumpUntilState(id, c::STATE_INSTALLED));
    // Reaching the final state is not enough for the checks below: the notification and the
    // removal of the folder may still be on their way, so the test also waits until the manager
    // has nothing left to do.
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(m_eulaQuestions, 1);
    EXPECT_EQ(m_eulaTitle, VKString(u"Demo Product"));
    EXPECT_EQ(read(target("Demo") + "/payload.txt"), "payload of Demo\n");
    EXPECT_EQ(scriptRuns(), (std::vector<std::string>{"init", "run", "exit"}));
    const std::vector<Notification> n = notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].Title, VKString(u"Demo Product"));
    EXPECT_EQ(n[0].Message, VKString(u"INSTALL SUCCESSFULL"));
    EXPECT_TRUE(n[0].translateMessage);
    EXPECT_FALSE(n[0].translateTitle);
    EXPECT_EQ(n[0].msgType, 2);
    EXPECT_TRUE(n[0].showInTray && n[0].highImportance && !n[0].debugMessage);
    EXPECT_FALSE(exists(folderOf("Demo")));
    // The record that would let a restart finish a cut-off installation is gone again.
    EXPECT_FALSE(queuedRecord(u"Demo"));
    // The question is over: nothing is left for a GUI that asks later.
    EXPECT_TRUE(DataProvider::getInstance()->getEulaRequest().eulaText.isEmpty());
    // Every state change of the job was logged in order.
    std::vector<std::string> states;
    // The log holds lines of other origin too, so the lines are filtered by a prefix carrying this
    // job's id and name. What remains after the prefix is just the transition, such as "0 -> 16".
    for (const auto& line : m_log.lines()) {
        const std::string prefix = "Job " + std::to_string(id) + " (Demo): state ";
        // Searching backwards from position 0 can match only at the very start of the message, so
        // this is a starts-with test.
        if (line.message.rfind(prefix, 0) == 0)
            states.push_back(line.message.substr(prefix.size()));
    }
    // The left number of each entry is the right number of the one before. A skipped, repeated or
    // reordered state change therefore breaks the comparison, even if the job still ends in the
    // same state.
    EXPECT_EQ(states,
              (std::vector<std::string>{"0 -> 16", "16 -> 1", "1 -> 17", "17 -> 2", "2 -> 48",
                                        "48 -> 31", "31 -> 32", "32 -> 33", "33 -> 80"}));
}

// Two separate reasons to skip the question are covered. Upd has a EULA in its package but is
// already installed in version 1.0; Int is not installed and has no EULA, but carries the internal
// flag. The same package without that flag fails in the test on missing EULAs.
TEST_F(JobsTest, InstalledProductsAndInternalProductsAreNotAsked) {
    offer(product(u"Upd", u"Update", {"1.0", "2.0"}, "1.0"));
    runPackage("Upd");
    offer(product(u"Int", u"Internal", {"1.0"}, nullptr, true));
    runPackage("Int", /*withEula=*/false);
    const int32_t upd = startUser("Upd", "2.0");
    const int32_t internal = startUser("Int", "1.0");
    // Both jobs are checked in one predicate, so it does not matter which of them finishes first.
    ASSERT_TRUE(pumpUntil([&] {
        return stateOf(upd) == c::STATE_INSTALLED && stateOf(internal) == c::STATE_INSTALLED;
    }));
    EXPECT_EQ(m_eulaQuestions, 0);
    EXPECT_TRUE(exists(target("Int") + "/payload.txt"));
}

TEST_F(JobsTest, DeclinedEulaInstallsNothingButRunsTheExitScript) {
    offer(product(u"Demo", u"Demo", {"1.0"}));
    runPackage("Demo");
    m_eulaAnswer = false;
    const int32_t id = startUser("Demo", "1.0");
    // Declining also ends in STATE_INSTALLED, so the state alone does not tell whether anything
    // was installed. The checks below do: only EXIT ran, the target folder is missing, no
    // notification was sent and the transition 32 -> 33 of an accepted job is not in the log.
    ASSERT_TRUE(pumpUntilState(id, c::STATE_INSTALLED));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(scriptRuns(), std::vector<std::string>{"exit"});
    EXPECT_FALSE(exists(target("Demo")));
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(m_log.count(lineContaining("): state 32 -> 33")), 0u);
    EXPECT_FALSE(exists(folderOf("Demo")));
}

// A public product that is not yet installed must have a EULA to show. Without one the job stops
// before any script, so not even EXIT runs, unlike after a declined question. The user is told,
// and the folder is removed.
TEST_F(JobsTest, MissingEulaOfAPublicProductFails) {
    offer(product(u"Demo", u"Demo", {"1.0"}));
    runPackage("Demo", /*withEula=*/false);
    const int32_t id = startUser("Demo", "1.0");
    ASSERT_TRUE(pumpUntilState(id, c::STATE_ERROR));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_TRUE(m_log.waitFor("Aborting: Eula was empty"));
    EXPECT_TRUE(scriptRuns().empty());
    const std::vector<Notification> n = notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].Message, VKString(u"INSTALL ERROR"));
    EXPECT_FALSE(exists(folderOf("Demo")));
}

TEST_F(JobsTest, UnreadableEulaFailsTheJobInsteadOfLeavingItQueued) {
    offer(product(u"Demo", u"Demo", {"1.0"}));
    runPackage("Demo", false);
    // The bytes 0xFF and 0xFE cannot occur in valid UTF-8. The file is thus present and not empty
    // but cannot be decoded, which is a different path from the missing file above.
    packageFile("Demo", "en/EULA.txt", std::string("bad \xff\xfe text"));
    const int32_t id = startUser("Demo", "1.0");
    ASSERT_TRUE(pumpUntilState(id, c::STATE_ERROR));
    EXPECT_TRUE(scriptRuns().empty());
    ASSERT_EQ(notifications().size(), 1u);
}

// --- exit statuses --------------------------------------------------------------------------

TEST_F(JobsTest, ExitStatusesOfTheInstallingStepDecideTheOutcome) {
    // One row gives the exit statuses of INIT and RUN and the outcome they must lead to.
    struct Case {
        const char* name;
        int initExit;
        int runExit;
        int32_t state;
        const char* message;
    };
    // The status of RUN decides. A RUN that exits with 3 makes the job fail, while an INIT that
    // exits with 5 is passed over as long as RUN returns 0.
    const Case cases[] = {
        {"RunOk", 0, 0, c::STATE_INSTALLED, "INSTALL SUCCESSFULL"},
        {"RunFails", 0, 3, c::STATE_ERROR, "INSTALL ERROR"},
        {"InitFails", 5, 0, c::STATE_INSTALLED, "INSTALL SUCCESSFULL"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The installed version 0.9 keeps the EULA question out of the way, which is why the
        // package can be written without a EULA.
        offer(product(fromUtf8(k.name), u"P", {"1.0"}, "0.9"));
        runPackage(k.name, false, k.runExit);
        // This has to follow runPackage, which writes an INIT script of its own; the failing
        // script must be the one that stays in the package.
        if (k.initExit != 0)
            packageFile(k.name, std::string(k.name) + "_INIT.cmd",
                        "exit " + std::to_string(k.initExit) + "\n");
        const int32_t id = startUser(k.name, "1.0");
        // Waiting for either outcome lets a wrong result fail at the comparison below with both
        // states shown, instead of running into the time limit of the pump.
        ASSERT_TRUE(pumpUntil([&] {
            const int32_t s = stateOf(id);
            return s == c::STATE_INSTALLED || s == c::STATE_ERROR;
        }));
        EXPECT_EQ(stateOf(id), k.state);
        // The notification is queued right after the final state shows, before the
        // installation thread ends.
        ASSERT_TRUE(pumpUntilIdle());
        const std::vector<Notification> n = notifications();
        // Exactly one is expected in each round, which holds only if notifications() does not
        // return those of earlier rounds again.
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(toUtf8(n[0].Message), k.message);
    }
    EXPECT_TRUE(m_log.contains("InstallationInstance::executeThread(): RUN script failed"));
}

// --- installer packages ---------------------------------------------------------------------

TEST_F(JobsTest, InstallerPackagesAreInstalledRepairedOrLeftAlone) {
    // The relation between installed and target version selects what is done with the package;
    // installerExit is the status msiexec is told to return, kept as text because it is written to
    // a file.
    struct Case {
        const char* name;
        const char* installed;
        const char* target;
        const char* installerExit;
        int32_t state;
        std::string expectedArguments;  // empty: the installer is not started
    };
    const std::string msi = "_SETUP.msi";
    // With target 2.0 throughout, an installed 1.0 leads to an installation with /i, an installed
    // 2.0 to a repair with /fpecms, and an installed 3.0 to an error without msiexec being
    // started. Refused repeats the first case with a nonzero installer status, which must turn the
    // same command into a failed job.
    const Case cases[] = {
        {"Fresh", "1.0", "2.0", "0", c::STATE_INSTALLED,
         "/i " + folderOf("Fresh") + "Fresh" + msi + " /quiet /qn /norestart"},
        {"Same", "2.0", "2.0", "0", c::STATE_INSTALLED,
         "/fpecms " + folderOf("Same") + "Same" + msi},
        // A lower version than the installed one is not installed, and says so.
        {"Older", "3.0", "2.0", "0", c::STATE_ERROR, ""},
        {"Refused", "1.0", "2.0", "1603", c::STATE_ERROR,
         "/i " + folderOf("Refused") + "Refused" + msi + " /quiet /qn /norestart"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Calls of the previous round are dropped so that the count and calls[0] below speak of
        // this product alone. Removing a file that does not exist is no error, which covers the
        // first round.
        fs::remove(m_dir / "bin/msiexec.calls");
        // The temporary stream is closed at the end of this statement, so the status is on disk
        // before the job can start the installer.
        std::ofstream(m_dir / "bin/msiexec.exit") << k.installerExit;
        offer(product(fromUtf8(k.name), u"P", {"1.0", "2.0", "3.0"}, k.installed));
        packageFile(k.name, std::string(k.name) + msi, "package");
        const int32_t id = startUser(k.name, k.target);
        ASSERT_TRUE(pumpUntil([&] {
            const int32_t s = stateOf(id);
            return s == c::STATE_INSTALLED || s == c::STATE_ERROR;
        }));
        EXPECT_EQ(stateOf(id), k.state);
        const std::vector<std::string> calls = installerCalls();
        if (k.expectedArguments.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            // The arguments follow the first '|' of a recorded call. Were there no '|', npos + 1
            // would wrap to 0 and the whole line would be compared, which then fails visibly.
            const std::string args = calls[0].substr(calls[0].find('|') + 1);
            EXPECT_EQ(args, k.expectedArguments);
        }
        // The next round changes the files under bin, so this job has to be completely done with
        // them first.
        ASSERT_TRUE(pumpUntilIdle());
    }
    EXPECT_TRUE(m_log.contains("downgradeInstall not implemented"));
    EXPECT_TRUE(m_log.contains("standart Installation failed"));
    // The repair runs the installer found on PATH without a working folder of the package.
    EXPECT_EQ(m_log.count(lineContaining("Executing(Wait=True | Workdir=) - \"msiexec /fpecms")),
              1u);
}

// A package with neither a RUN script nor a setup file has nothing that installs. This is found
// out only after INIT has run, so "init" is in the script log although the job fails.
TEST_F(JobsTest, OnlyAnInitScriptIsNoInstallation) {
    offer(product(u"Half", u"Half", {"1.0"}, "0.5"));
    packageFile("Half", "Half_INIT.cmd", "echo init >> \"" + log() + "\"\n");
    const int32_t id = startUser("Half", "1.0");
    ASSERT_TRUE(pumpUntilState(id, c::STATE_ERROR));
    EXPECT_EQ(scriptRuns(), std::vector<std::string>{"init"});
    EXPECT_TRUE(m_log.contains(
        "InstallationInstance::executeThread(): NO INIT script NOR SETUP.msi found; Canceling..."));
}

// The file names differ from the product name and from the usual suffixes in case, which matters
// on a file system that tells cases apart. Both kinds of installer are present, and RUN takes
// precedence: the MSI file is left untouched.
TEST_F(JobsTest, PackageFilesAreFoundIgnoringCaseAndRunOnlyTheRunScript) {
    offer(product(u"Mixed", u"Mixed", {"1.0"}, "0.5"));
    packageFile("Mixed", "MIXED_RUN.CMD", "echo run >> \"" + log() + "\"\n");
    packageFile("Mixed", "mixed_setup.MSI", "package");
    const int32_t id = startUser("Mixed", "1.0");
    ASSERT_TRUE(pumpUntilState(id, c::STATE_INSTALLED));
    EXPECT_EQ(scriptRuns(), std::vector<std::string>{"run"});
    EXPECT_TRUE(installerCalls().empty());
}

TEST_F(JobsTest, InstallLocationDecidesWhetherTheProductCanBeInstalled) {
    // A record without a location fails; no record at all takes the default location.
    VKRegistry key;
    // The record is written by hand with a name and a version but no location, the one thing the
    // job needs to know where to install.
    ASSERT_TRUE(key.create(VKString(c::kInstalledProgramsKey) + u"\\NoPlace"));
    ASSERT_TRUE(key.writeString(u"OsteroName", u"NoPlace"));
    ASSERT_TRUE(key.writeString(u"installVersion", u"1.0"));
    offer(product(u"NoPlace", u"NoPlace", {"2.0"}, "1.0"));
    runPackage("NoPlace");
    const int32_t failed = startUser("NoPlace", "2.0");
    ASSERT_TRUE(pumpUntilState(failed, c::STATE_ERROR));
    EXPECT_TRUE(scriptRuns().empty());
    ASSERT_TRUE(pumpUntilIdle());
    // Versions and package are like those of NoPlace, so the registry record is what makes the
    // difference between the two outcomes.
    offer(product(u"Fresh", u"Fresh", {"2.0"}, "1.0"));
    runPackage("Fresh");
    EXPECT_TRUE(pumpUntilState(startUser("Fresh", "2.0"), c::STATE_INSTALLED));
}

// --- the service's own product --------------------------------------------------------------

TEST_F(JobsTest, SelfUpdateStartsThePackageWithoutWaitingAndKeepsTheFolder) {
    const std::string hold = m_dir / "bin/msiexec.hold";
    // Reading from a FIFO blocks until something is written, so msiexec can be kept running for as
    // long as the test needs. The FIFO has to exist before the job starts the installer.
    ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
    offer(product(u"VKUS", u"VKS Update Service", {"1.0", "2.0"}, "1.0"));
    packageFile("VKUS", "VKUS_SETUP.msi", "package");
    VKRegistry record;
    // An empty record is created up front so that the later check for its absence proves a removal
    // and does not pass merely because there was none.
    ASSERT_TRUE(record.create(VKString(c::kQueuedProgramsKey) + u"\\VKUS"));
    record.close();
    const int32_t id = startUser("VKUS", "2.0");
    // The job ends while the installer still runs.
    ASSERT_TRUE(pumpUntilState(id, c::STATE_INSTALLED));
    // The installer may still read its package when the job ends, so the folder is marked with
    // DELETE_FOLDER and not removed. The setup file must therefore still be there beside the
    // marker.
    EXPECT_TRUE(exists(folderOf("VKUS") + "DELETE_FOLDER"));
    EXPECT_TRUE(exists(folderOf("VKUS") + "VKUS_SETUP.msi"));
    EXPECT_FALSE(queuedRecord(u"VKUS"));
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(
        m_log.contains("InstallationInstance::executeThread(): Selfupdate triggered, programm will "
                       "be closed soon"));
    { std::ofstream(hold) << "go\n"; }
    // The job did not wait for the installer, so its end says nothing about the call; the record
    // of it has to be polled for after the FIFO was written.
    ASSERT_TRUE(pumpUntil([&] { return installerCalls().size() == 1; }));
    EXPECT_NE(installerCalls()[0].find("/i " + folderOf("VKUS") + "VKUS_SETUP.msi /quiet"),
              std::string::npos);
}

// --- unattended updates and the next start ---------------------------------------------------

TEST_F(JobsTest, PostponedInstallationComesBackOnceAtTheNextStart) {
    // An unattended job downloads but does not install by itself. The test follows it over two
    // restarts: the first must install it from the registry record and the folder on disk, the
    // second must find no trace of it.
    offer(product(u"Auto", u"Auto", {"1.0.0.0", "1.2.0.3"}, "1.0.0.0"));
    runPackage("Auto");
    UpdateManager* m = UpdateManager::getInstance();
    const int32_t id =
        m->addToDownloadQueue(DataProvider::getInstance()->getDownloadBaseFolder(), u"Auto",
                              VKVersion("1.2.0.3"), c::TRIGGER_UNATTENDED, false);
    // STATE_QUEUED_INSTALL is where a postponed job rests, so there is no final state to wait for;
    // idleness of the manager marks the end of its work here.
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(stateOf(id), c::STATE_QUEUED_INSTALL);
    std::map<VKString, VKString> values;
    // The three values are what the next start has to rebuild the job from. Path is the download
    // base folder, not the product's own folder below it, and Version keeps all four components.
    ASSERT_TRUE(queuedRecord(u"Auto", &values));
    EXPECT_EQ(values[u"OsteroName"], VKString(u"Auto"));
    EXPECT_EQ(values[u"Path"], DataProvider::getInstance()->getDownloadBaseFolder());
    EXPECT_EQ(values[u"Version"], VKString(u"1.2.0.3"));
    EXPECT_TRUE(scriptRuns().empty());
    EXPECT_TRUE(exists(folderOf("Auto") + "WAIT_INSTALL"));

    // The next start installs it without a question and without a notification...
    UpdateManager::destroyInstance();
    UpdateManager::allowCreation();
    // The pointer fetched earlier belonged to the destroyed manager and must not be used any more,
    // so it is fetched anew. The recovered job is taken from the new manager's map, not looked up
    // with the old id.
    m = UpdateManager::getInstance();
    JobMap jobs;
    m->getJobs(jobs);
    ASSERT_EQ(jobs.size(), 1u);
    const int32_t recovered = jobs.begin()->first;
    // The shared pointer is taken while the job is live. Once it has ended, the manager gives up
    // the live job, and trigger() could no longer be read through it.
    const VKSharedPtr<DownloadInstance> recoveredJob = m->findLiveJob(recovered);
    ASSERT_TRUE(recoveredJob);
    ASSERT_TRUE(pumpUntilState(recovered, c::STATE_INSTALLED));
    EXPECT_EQ(recoveredJob->trigger(), c::TRIGGER_RECOVERED);
    EXPECT_EQ(scriptRuns(), (std::vector<std::string>{"init", "run", "exit"}));
    EXPECT_EQ(m_eulaQuestions, 0);
    EXPECT_TRUE(notifications().empty());
    EXPECT_FALSE(queuedRecord(u"Auto"));
    ASSERT_TRUE(pumpUntilIdle());

    // ...and the start after that finds nothing to install again.
    UpdateManager::destroyInstance();
    UpdateManager::allowCreation();
    // The map still holds the job of the previous start, so the emptiness check also relies on
    // getJobs replacing the contents and not adding to them.
    UpdateManager::getInstance()->getJobs(jobs);
    EXPECT_TRUE(jobs.empty());
}

TEST_F(JobsTest, AStopLeavesTheInstallerRunningAndTheNextStartGoesOnAfterIt) {
    // The RUN script waits for the test; "running" exists while one runs, and a second one
    // beside it would say so.
    offer(product(u"Long", u"Long", {"2.0"}, "1.0"));
    runPackage("Long");
    const std::string gate = m_dir / "gate";
    const std::string running = m_dir / "running";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    packageFile("Long", "Long_RUN.cmd",
                "mkdir \"" + running + "\" || echo overlap >> \"" + log() + "\"\necho run >> \"" +
                    log() + "\"\nread x < \"" + gate + "\"\nrmdir \"" + running +
                    "\"\necho run-end >> \"" + log() + "\"\n");
    const int32_t id = startUser("Long", "2.0");
    ASSERT_TRUE(pumpUntil([&] { return scriptRuns().size() == 2; }));
    // The service stops: the queues end at once, the RUN script runs on.
    const auto began = std::chrono::steady_clock::now();
    UpdateManager::destroyInstance();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_TRUE(m_log.contains(
        "InstallationInstance::executeThread(): the installation of \"Long\" is left to the next "
        "start, which goes on with it"));
    EXPECT_TRUE(fs::is_directory(running));
    VKRegistry recovery;
    EXPECT_TRUE(recovery.open(VKString(c::kRecoveryProgramsKey) + u"\\Long"));
    recovery.close();
    (void)id;

    // The next start waits for it instead of running it again...
    UpdateManager::allowCreation();
    UpdateManager* m = UpdateManager::getInstance();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m_log.waitFor(lineContaining("RUN of \"Long\" still runs from an earlier start")));
    JobMap jobs;
    m->getJobs(jobs);
    ASSERT_EQ(jobs.size(), 1u);
    const int32_t recovered = jobs.begin()->first;
    EXPECT_EQ(stateOf(recovered), c::STATE_INSTALLING);
    { std::ofstream(gate) << "go\n"; }
    // ...and goes on after it: EXIT once, the record and the folder gone.
    ASSERT_TRUE(pumpUntilState(recovered, c::STATE_INSTALLED));
    EXPECT_EQ(scriptRuns(), (std::vector<std::string>{"init", "run", "run-end", "exit"}));
    EXPECT_FALSE(recovery.open(VKString(c::kRecoveryProgramsKey) + u"\\Long"));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_FALSE(exists(folderOf("Long")));
}

// The same unattended trigger as in the postponement test, but with the update-now answer set, so
// the job goes on to install and leaves no record for a next start.
TEST_F(JobsTest, UpdateNowInstallsAnUnattendedJobAtOnce) {
    offer(product(u"Now", u"Now", {"1.0", "2.0"}, "1.0"));
    runPackage("Now");
    m_updateNow = true;
    const int32_t id = UpdateManager::getInstance()->addToDownloadQueue(
        DataProvider::getInstance()->getDownloadBaseFolder(), u"Now", VKVersion("2.0"),
        c::TRIGGER_UNATTENDED, false);
    // Taken before the job ends, because updateNow() is read afterwards, when the manager no
    // longer lists the job as live.
    const VKSharedPtr<DownloadInstance> job = UpdateManager::getInstance()->findLiveJob(id);
    ASSERT_TRUE(job);
    ASSERT_TRUE(pumpUntilState(id, c::STATE_INSTALLED));
    EXPECT_TRUE(job->updateNow());
    EXPECT_FALSE(queuedRecord(u"Now"));
    EXPECT_TRUE(notifications().empty());  // not a user's job
}

// Listed is known with versions 1.0 and 2.0, so its record for 3.0 is rejected. Unknown is not on
// the list at all, and its record is accepted: the check applies to products whose versions are
// known. The records are written before the manager is first fetched in this test, since it reads
// them when it starts.
TEST_F(JobsTest, RecoveredRecordsAreCheckedAgainstTheServersVersions) {
    offer(product(u"Listed", u"Listed", {"1.0", "2.0"}));
    for (const auto& [name, version] : std::vector<std::pair<const char16_t*, const char16_t*>>{
             {u"Listed", u"3.0"}, {u"Unknown", u"1.0"}}) {
        VKRegistry key;
        ASSERT_TRUE(key.create(VKString(c::kQueuedProgramsKey) + u"\\" + name));
        ASSERT_TRUE(key.writeString(u"OsteroName", name));
        ASSERT_TRUE(key.writeString(u"Path", DataProvider::getInstance()->getDownloadBaseFolder()));
        ASSERT_TRUE(key.writeString(u"Version", version));
    }
    runPackage("Unknown");
    // A recovered job installs from its download folder, so the package is copied there as an
    // earlier run would have left it.
    fs::create_directories(folderOf("Unknown"));
    fs::copy(m_dir / "packages/Unknown", folderOf("Unknown"), fs::copy_options::recursive);
    JobMap jobs;
    UpdateManager::getInstance()->getJobs(jobs);
    EXPECT_TRUE(
        m_log.contains("searchQueuedItems(): item \"Listed\" was rejected from install "
                       "because Version: 3.0 was not found"));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.begin()->second->Name, VKString(u"Unknown"));
    ASSERT_TRUE(pumpUntilState(jobs.begin()->first, c::STATE_INSTALLED));
    EXPECT_TRUE(exists(target("Unknown") + "/payload.txt"));
}

// The record names a folder that was not created. The job must fail and take its record along; if
// the record stayed, each later start would bring back the same failing job.
TEST_F(JobsTest, RecoveredRecordWithoutItsFolderFailsOnceAndIsForgotten) {
    VKRegistry key;
    ASSERT_TRUE(key.create(VKString(c::kQueuedProgramsKey) + u"\\Gone"));
    ASSERT_TRUE(key.writeString(u"OsteroName", u"Gone"));
    ASSERT_TRUE(key.writeString(u"Path", DataProvider::getInstance()->getDownloadBaseFolder()));
    ASSERT_TRUE(key.writeString(u"Version", u"1.0.0"));
    key.close();
    JobMap jobs;
    UpdateManager::getInstance()->getJobs(jobs);
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(pumpUntilState(jobs.begin()->first, c::STATE_ERROR));
    EXPECT_FALSE(queuedRecord(u"Gone"));
    ASSERT_TRUE(pumpUntilIdle());
    UpdateManager::destroyInstance();
    UpdateManager::allowCreation();
    UpdateManager::getInstance()->getJobs(jobs);
    EXPECT_TRUE(jobs.empty());
}

// --- the download queue ---------------------------------------------------------------------

TEST_F(JobsTest, OneDownloadAtATime) {
    // With the download of A held, B has to wait in the queue. The hold is set before the jobs are
    // queued, otherwise A could be finished before the states are looked at.
    offer(product(u"A", u"A", {"1.0"}, "0.1"));
    offer(product(u"B", u"B", {"1.0"}, "0.1"));
    runPackage("A");
    runPackage("B");
    hold();
    const int32_t a = startUser("A", "1.0");
    const int32_t b = startUser("B", "1.0");
    ASSERT_TRUE(waitUntilHeld());
    EXPECT_EQ(stateOf(a), c::STATE_DOWNLOADING);
    // The manager gets an explicit chance to start the next download while A still occupies the
    // slot; only then does B's unchanged state mean something.
    UpdateManager::getInstance()->work();
    EXPECT_EQ(stateOf(b), c::STATE_QUEUED_DOWNLOAD);
    EXPECT_FALSE(UpdateManager::getInstance()->isIdle());
    release();
    ASSERT_TRUE(pumpUntil(
        [&] { return stateOf(a) == c::STATE_INSTALLED && stateOf(b) == c::STATE_INSTALLED; }));
    ASSERT_TRUE(pumpUntilIdle());
}

// Unattended jobs wait in their place while the conditions hold them; a user's job behind them
// starts, and a stop removes a waiting one.
TEST_F(JobsTest, HeldUnattendedJobsWaitAndUserJobsPassThem) {
    for (const char16_t* name : {u"U", u"V", u"Mine"}) {
        offer(product(name, name, {"1.0", "2.0"}, "1.0"));
        runPackage(toUtf8(name));
    }
    std::atomic<uint32_t> wait{c::WAIT_METERED};
    UpdateManager::setUnattendedWaitCheck([&] { return wait.load(); });
    UpdateManager* m = UpdateManager::getInstance();
    const VKString base = DataProvider::getInstance()->getDownloadBaseFolder();
    const int32_t u =
        m->addToDownloadQueue(base, u"U", VKVersion("2.0"), c::TRIGGER_UNATTENDED, false);
    const int32_t v =
        m->addToDownloadQueue(base, u"V", VKVersion("2.0"), c::TRIGGER_UNATTENDED, false);
    const int32_t mine = startUser("Mine", "2.0");
    ASSERT_TRUE(pumpUntilState(mine, c::STATE_INSTALLED));
    EXPECT_EQ(stateOf(u), c::STATE_QUEUED_DOWNLOAD);
    EXPECT_EQ(stateOf(v), c::STATE_QUEUED_DOWNLOAD);
    EXPECT_EQ(m->queuedUnattendedCount(), 2u);
    EXPECT_EQ(m->currentDownloadId(), -1);
    EXPECT_TRUE(m_log.contains(
        "UpdateManager::startNextDownload(): Unattended downloads wait: the connection is "
        "metered"));
    EXPECT_EQ(m->stopJob(v), UpdateManager::StopResult::Canceled);
    wait = c::WAIT_NONE;
    ASSERT_TRUE(pumpUntil([&] { return stateOf(u) == c::STATE_QUEUED_INSTALL; }));
    EXPECT_TRUE(m_log.contains("UpdateManager::startNextDownload(): Unattended downloads go on"));
    EXPECT_EQ(stateOf(v), c::STATE_CANCELED);
    EXPECT_EQ(m->queuedUnattendedCount(), 0u);
}

// The replaced start function refuses A and starts other jobs normally. A's error is checked
// without pumping, so the failure must be recorded within the call that queues the job. B then has
// to get through, which shows that the refused job did not keep the download slot.
TEST_F(JobsTest, AJobWhoseThreadCannotStartFailsAndFreesTheQueue) {
    offer(product(u"A", u"A", {"1.0"}, "0.1"));
    offer(product(u"B", u"B", {"1.0"}, "0.1"));
    runPackage("B");
    UpdateManager::setThreadStart(
        [](DownloadInstance& job) { return job.Name == VKString(u"A") ? false : job.start(); });
    const int32_t a = startUser("A", "1.0");
    EXPECT_EQ(stateOf(a), c::STATE_ERROR);
    EXPECT_EQ(UpdateManager::getInstance()->findJob(a)->ErrorCode.load(), c::DLERR_GENERAL);
    EXPECT_TRUE(m_log.contains("UpdateManager::startNextDownload(): failed to start download"));
    EXPECT_TRUE(pumpUntilState(startUser("B", "1.0"), c::STATE_INSTALLED));
}

TEST_F(JobsTest, FailedDownloadsAreNeverInstalled) {
    offer(product(u"P", u"P", {"1.0"}, "0.1"));
    runPackage("P");
    struct Case {
        const char* name;
        std::function<void(JobsTest&)> arrange;
        uint32_t error;
    };
    // Unknown product at the thread's start; a run that ends without a usable result.
    const int32_t unknown = startUser("Nope", "1.0");
    // Held for the thread id, which is needed for the expected log line after the job has ended.
    const VKSharedPtr<DownloadInstance> unknownJob =
        UpdateManager::getInstance()->findLiveJob(unknown);
    ASSERT_TRUE(unknownJob);
    ASSERT_TRUE(pumpUntilState(unknown, c::STATE_ERROR));
    EXPECT_EQ(UpdateManager::getInstance()->findJob(unknown)->ErrorCode.load(),
              c::DLERR_UNKNOWN_PRODUCT);
    EXPECT_TRUE(m_log.contains("Download thread started | TID:" +
                               std::to_string(unknownJob->threadId()) + " | Name:Nope"));
    // The package of P is complete, but the run reports 0 as its result. The result counts, not
    // the files present: no script runs, and the folder is marked for deletion.
    m_runResult = 0;
    const int32_t failed = startUser("P", "1.0");
    ASSERT_TRUE(pumpUntilState(failed, c::STATE_ERROR));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_TRUE(scriptRuns().empty());
    EXPECT_TRUE(exists(folderOf("P") + "DELETE_FOLDER"));
}

// A product name becomes a folder name below the download folder, so names with separators or
// parent references and the empty name are turned down. The product is offered first, so the
// refusal comes from the name; the error is DLERR_FILE and not the one for unknown products. The
// state is set when the call returns, and nothing enters the queue.
TEST_F(JobsTest, NamesThatLeaveTheDownloadFolderAreRefused) {
    for (const char16_t* name : {u"../evil", u"a/b", u"..", u"a\\..\\b", u""}) {
        offer(product(name, u"Evil", {"1.0"}));
        const int32_t id = UpdateManager::getInstance()->addToDownloadQueue(
            DataProvider::getInstance()->getDownloadBaseFolder(), name, VKVersion("1.0"),
            c::TRIGGER_USER, false);
        EXPECT_EQ(stateOf(id), c::STATE_ERROR) << toUtf8(VKString(name));
        EXPECT_EQ(UpdateManager::getInstance()->findJob(id)->ErrorCode.load(), c::DLERR_FILE);
    }
    EXPECT_FALSE(exists(m_dir / "tmp/evil"));
    EXPECT_EQ(UpdateManager::getInstance()->downloadQueueLength(), 0u);
}

// --- update messages ------------------------------------------------------------------------

TEST_F(JobsTest, UpdateErrorsRecordTheirCodeAndName) {
    // Each row holds the error number of the message, the code the job must record and the name
    // that must be logged. The last row covers a number without a name of its own: 40 becomes
    // DLERR_GENERAL, and the number is added to the logged text.
    const std::tuple<int, uint32_t, const char*> cases[] = {
        {17, c::DLERR_DOWNLOAD, "PELUPDATE_ERROR_FILELOAD_ZERO_FILE"},
        {2, c::DLERR_CONNECTION, "PELUPDATE_ERROR_CANT_CONNECT_OSTERO"},
        {10, c::DLERR_FILE, "PELUPDATE_ERROR_FILE_OPEN"},
        {18, c::DLERR_CHECK, "PELUPDATE_ERROR_FILELOAD_DATAERROR"},
        {16, c::DLERR_NO_ANSWER, "PELUPDATE_ERROR_FILELOAD_NO_ANSWER"},
        {40, c::DLERR_GENERAL, "PELUPDATE_ERROR_COMMUNICATION(40)"},
    };
    for (const auto& [error, code, name] : cases) {
        // The job is built without the manager and its thread is not started, so the messages are
        // handled right here and the state can be read after each call without waiting.
        DownloadInstance job(DataProvider::getInstance()->getDownloadBaseFolder(), u"E",
                             VKVersion("1.0"), c::TRIGGER_USER, false);
        job.setState(c::STATE_DOWNLOADING);
        job.onUpdateMessage(12, static_cast<uint32_t>(error), 0);
        EXPECT_EQ(job.State.load(), c::STATE_ERROR);
        EXPECT_EQ(job.ErrorCode.load(), code);
        EXPECT_TRUE(m_log.contains(name));
        // A later message changes nothing: the first error is the job's.
        job.onUpdateMessage(12, 3, 0);
        // This message reports a successful end, which on a healthy job finishes the download, as
        // the next test shows. After an error it must not bring the job back.
        job.onUpdateMessage(0, 9, 1);
        EXPECT_EQ(job.ErrorCode.load(), code);
        EXPECT_EQ(job.State.load(), c::STATE_ERROR);
    }
}

TEST_F(JobsTest, OnlyACompleteRunFinishesTheDownload) {
    // Second value of the last phase: what the folder holds afterwards.
    const std::tuple<uint32_t, int32_t, const char*> cases[] = {
        {1, c::STATE_DOWNLOAD_FINISHED, "WAIT_INSTALL"},  // updated
        {2, c::STATE_DOWNLOAD_FINISHED, "WAIT_INSTALL"},  // nothing to update
        {3, c::STATE_CHECKING, nullptr},                  // minimal set only: another run follows
        {0, c::STATE_ERROR, "DELETE_FOLDER"},             // failed
        {5, c::STATE_ERROR, "DELETE_FOLDER"},             // still different after five rounds
    };
    for (const auto& [result, state, marker] : cases) {
        SCOPED_TRACE(result);
        // A marker left by the previous round would spoil the check below, so each result starts
        // with an empty folder.
        fs::remove_all(folderOf("R"));
        fs::create_directories(folderOf("R"));
        DownloadInstance job(DataProvider::getInstance()->getDownloadBaseFolder(), u"R",
                             VKVersion("1.0"), c::TRIGGER_USER, false);
        job.setState(c::STATE_STARTED);
        job.onUpdateMessage(0, 0, 0);
        job.onUpdateMessage(0, 8, 1);
        job.onUpdateMessage(0, 9, result);
        EXPECT_EQ(job.State.load(), state);
        // Result 3 is the one case in which the run has to go on, so the job must not tell it to
        // end; the other results are final, whether good or bad.
        EXPECT_EQ(job.downloadShouldEnd(), state != c::STATE_CHECKING);
        // Both markers are looked at in each round, so a wrong one in addition to the right one is
        // noticed as well. The null check comes first because a std::string must not be built from
        // a null pointer, as it would be for result 3.
        for (const char* m : {"WAIT_INSTALL", "DELETE_FOLDER"})
            EXPECT_EQ(exists(folderOf("R") + m), marker != nullptr && std::string(marker) == m)
                << m;
    }
}

// The messages are those that normally move a job forward, up to a successful end. After a stop
// request none of them may change the state, or the request would be lost; at the same time
// downloadShouldEnd() has to tell the run to finish.
TEST_F(JobsTest, ProgressNeverOverwritesAStopRequest) {
    DownloadInstance job(DataProvider::getInstance()->getDownloadBaseFolder(), u"S",
                         VKVersion("1.0"), c::TRIGGER_USER, false);
    job.setState(c::STATE_CANCEL_REQUESTED);
    for (const auto& [code, value] :
         std::vector<std::pair<int, uint32_t>>{{0, 0}, {0, 8}, {1, 0}, {1, 1}})
        job.onUpdateMessage(code, value, 0);
    job.onUpdateMessage(0, 9, 1);
    EXPECT_EQ(job.State.load(), c::STATE_CANCEL_REQUESTED);
    EXPECT_TRUE(job.downloadShouldEnd());
}

// --- stop requests --------------------------------------------------------------------------

TEST_F(JobsTest, StopWhileQueuedForDownload) {
    // B waits behind the held download of A and has no thread of its own yet, so the stop takes
    // effect at once and returns Canceled. Its entry is passed over when A's end lets the queue
    // move on, as the log line shows.
    offer(product(u"A", u"A", {"1.0"}, "0.1"));
    offer(product(u"B", u"B", {"1.0"}, "0.1"));
    runPackage("A");
    runPackage("B");
    hold();
    const int32_t a = startUser("A", "1.0");
    const int32_t b = startUser("B", "1.0");
    ASSERT_TRUE(waitUntilHeld());
    EXPECT_EQ(UpdateManager::getInstance()->stopJob(b), UpdateManager::StopResult::Canceled);
    release();
    ASSERT_TRUE(pumpUntilState(a, c::STATE_INSTALLED));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(stateOf(b), c::STATE_CANCELED);
    EXPECT_FALSE(exists(target("B")));
    EXPECT_TRUE(m_log.contains("UpdateManager::startNextDownload(): Download was cancelled"));
}

TEST_F(JobsTest, StopWhileDownloading) {
    offer(product(u"A", u"A", {"1.0"}, "0.1"));
    runPackage("A");
    hold();
    const int32_t a = startUser("A", "1.0");
    ASSERT_TRUE(waitUntilHeld());
    // The download thread has to notice the stop first, so the answer is CancelRequested, and the
    // final state arrives later. Compare the queued job above, which is canceled at once.
    EXPECT_EQ(UpdateManager::getInstance()->stopJob(a), UpdateManager::StopResult::CancelRequested);
    ASSERT_TRUE(pumpUntilState(a, c::STATE_CANCELED));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_TRUE(m_log.waitFor(lineContaining("Download thread CANCELED")));
    EXPECT_TRUE(exists(folderOf("A") + "DELETE_FOLDER"));
    EXPECT_TRUE(scriptRuns().empty());
}

TEST_F(JobsTest, StopWhileTheEulaQuestionWaits) {
    offer(product(u"A", u"A", {"1.0"}));
    runPackage("A");
    // Without a value there is no answer, and the question stays open. The EULA text becoming
    // available to the GUI is the sign that the job has reached it.
    m_eulaAnswer.reset();
    const int32_t a = startUser("A", "1.0");
    ASSERT_TRUE(pumpUntil(
        [] { return !DataProvider::getInstance()->getEulaRequest().eulaText.isEmpty(); }));
    EXPECT_EQ(UpdateManager::getInstance()->stopJob(a), UpdateManager::StopResult::Canceled);
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(stateOf(a), c::STATE_CANCELED);
    // The stopped question ends like a declined one as far as the scripts go: EXIT runs, INIT and
    // RUN do not. The request is withdrawn too, so a GUI asking later does not show a question for
    // a dead job.
    EXPECT_EQ(scriptRuns(), std::vector<std::string>{"exit"});
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(DataProvider::getInstance()->getEulaRequest().eulaText.isEmpty());
}

TEST_F(JobsTest, StopDuringTheInitScriptPreventsTheInstallation) {
    offer(product(u"A", u"A", {"1.0"}, "0.1"));
    runPackage("A");
    const std::string gate = m_dir / "init.gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    // INIT logs its start and then blocks on the FIFO, which gives the test a definite moment for
    // the stop. The file is written after runPackage so that it takes the place of the ordinary
    // INIT.
    packageFile("A", "A_INIT.cmd", "echo init >> \"" + log() + "\"\nread x < \"" + gate + "\"\n");
    const int32_t a = startUser("A", "1.0");
    ASSERT_TRUE(pumpUntil([&] { return scriptRuns().size() == 1; }));
    EXPECT_EQ(stateOf(a), c::STATE_INSTALLING);
    // A running script is not cut off; the request is acted on once INIT has returned. RUN is then
    // left out while EXIT still runs, and the recovery record is removed so that a restart does
    // not resume a canceled job.
    EXPECT_EQ(UpdateManager::getInstance()->stopJob(a), UpdateManager::StopResult::CancelRequested);
    { std::ofstream(gate) << "go\n"; }
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(stateOf(a), c::STATE_CANCELED);
    EXPECT_EQ(scriptRuns(), (std::vector<std::string>{"init", "exit"}));
    EXPECT_FALSE(exists(target("A")));
    EXPECT_FALSE(queuedRecord(u"A"));
}

TEST_F(JobsTest, StopWhileQueuedForInstallation) {
    offer(product(u"A", u"A", {"1.0"}));
    // B has an installed version and needs no answer, so the open question of A is what holds it
    // back.
    offer(product(u"B", u"B", {"1.0"}, "0.1"));
    runPackage("A");
    runPackage("B");
    m_eulaAnswer.reset();  // A's question keeps the installation slot busy
    const int32_t a = startUser("A", "1.0");
    const int32_t b = startUser("B", "1.0");
    ASSERT_TRUE(pumpUntil([&] { return stateOf(b) == c::STATE_QUEUED_INSTALL; }));
    EXPECT_EQ(UpdateManager::getInstance()->stopJob(b), UpdateManager::StopResult::Canceled);
    m_eulaAnswer = true;
    ASSERT_TRUE(pumpUntilState(a, c::STATE_INSTALLED));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(stateOf(b), c::STATE_CANCELED);
    EXPECT_FALSE(exists(target("B")));
    // Unlike a job stopped before its download, B already has files on disk, so its folder is
    // marked for deletion.
    EXPECT_TRUE(exists(folderOf("B") + "DELETE_FOLDER"));
}

// A postponed job can still be stopped although the manager is idle: its registry record goes, so
// the next start does not install it, and the folder is marked. A job that has ended is left as it
// is and answers AlreadyFinished.
TEST_F(JobsTest, StopOfAPostponedOrFinishedJob) {
    offer(product(u"Auto", u"Auto", {"1.0", "2.0"}, "1.0"));
    runPackage("Auto");
    const int32_t id = UpdateManager::getInstance()->addToDownloadQueue(
        DataProvider::getInstance()->getDownloadBaseFolder(), u"Auto", VKVersion("2.0"),
        c::TRIGGER_UNATTENDED, false);
    ASSERT_TRUE(pumpUntilIdle());
    ASSERT_TRUE(queuedRecord(u"Auto"));
    EXPECT_EQ(UpdateManager::getInstance()->stopJob(id), UpdateManager::StopResult::Canceled);
    EXPECT_FALSE(queuedRecord(u"Auto"));
    EXPECT_TRUE(exists(folderOf("Auto") + "DELETE_FOLDER"));

    offer(product(u"Done", u"Done", {"1.0"}, "0.1"));
    runPackage("Done");
    const int32_t done = startUser("Done", "1.0");
    ASSERT_TRUE(pumpUntilState(done, c::STATE_INSTALLED));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(UpdateManager::getInstance()->stopJob(done),
              UpdateManager::StopResult::AlreadyFinished);
    EXPECT_EQ(stateOf(done), c::STATE_INSTALLED);
    // The download slot stays free for the next job.
    offer(product(u"Next", u"Next", {"1.0"}, "0.1"));
    runPackage("Next");
    EXPECT_TRUE(pumpUntilState(startUser("Next", "1.0"), c::STATE_INSTALLED));
}

}  // namespace
}  // namespace vks

namespace vks {
namespace {

using testing_support::JobsTest;

TEST_F(JobsTest, AVersionNamedWithThreeComponentsIsTheListedOne) {
    // The control interface carries versions with three components.
    offer(testing_support::JobsTest::product(u"Four", u"Four", {"1.0.0.0", "1.2.0.3"}, "1.0.0.0"));
    runPackage("Four");
    const int32_t id = startUser("Four", "1.2.0");
    const VKSharedPtr<DownloadInstance> four = UpdateManager::getInstance()->findLiveJob(id);
    ASSERT_TRUE(four);
    ASSERT_TRUE(pumpUntilState(id, constants::STATE_INSTALLED));
    EXPECT_EQ(four->version(), VKVersion(1, 2, 0, 3));
    // A version that is not listed at all stays as it was asked for.
    offer(testing_support::JobsTest::product(u"Other", u"Other", {"2.0.0.1", "2.0.0.2"}, "1.0"));
    runPackage("Other");
    const int32_t other = startUser("Other", "2.0.0");
    const VKSharedPtr<DownloadInstance> otherJob = UpdateManager::getInstance()->findLiveJob(other);
    ASSERT_TRUE(otherJob);
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(otherJob->version(), VKVersion(2, 0, 0, 0));
}

// Counts the entries of the process's descriptor folder in procfs. Walking the folder needs a
// descriptor itself, which is counted too; as this happens in each call, differences between two
// calls are not affected.
int openDescriptors() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// True for the three states a job does not leave again. STATE_QUEUED_INSTALL is not among them,
// although a postponed job rests there, since it can still be stopped or installed.
bool hasEnded(int32_t state) {
    return state == constants::STATE_INSTALLED || state == constants::STATE_CANCELED ||
           state == constants::STATE_ERROR;
}

TEST_F(JobsTest, EndedJobsReleaseTheirThreadsAndOnlyABoundedHistoryIsKept) {
    UpdateManager* m = UpdateManager::getInstance();
    // Going 200 jobs beyond the limit makes sure that old entries are pushed out. The oldest one
    // kept is then ids[200], as total - kJobHistoryLimit is 200.
    const std::size_t total = UpdateManager::kJobHistoryLimit + 200;
    int descriptorsAfterWarmUp = 0;
    std::vector<int32_t> ids;
    for (std::size_t i = 0; i < total; ++i) {
        // Unknown to the list: each job runs its thread and fails at once.
        const int32_t id = startUser("Gone", "1.0");
        ids.push_back(id);
        // The final state can show before the thread is released, so the wait also covers the
        // count of live jobs. The pointer is checked because findJob returns an empty one for ids
        // it no longer knows.
        ASSERT_TRUE(pumpUntil([&] {
            const VKSharedPtr<DownloadState> job = m->findJob(id);
            return job && hasEnded(job->State.load()) && m->liveJobCount() == 0;
        })) << i;
        // The baseline is taken after 51 jobs, when descriptors opened once and kept are already
        // there. A leak of one descriptor per job would add at least 149 by the end, far beyond
        // the tolerance of 2.
        if (i == 50) descriptorsAfterWarmUp = openDescriptors();
    }
    // Every ended job gave back its thread and its descriptors.
    EXPECT_LE(openDescriptors(), descriptorsAfterWarmUp + 2);
    EXPECT_EQ(m->liveJobCount(), 0u);
    EXPECT_EQ(m->historyLength(), UpdateManager::kJobHistoryLimit);
    JobMap jobs;
    m->getJobs(jobs);
    ASSERT_EQ(jobs.size(), UpdateManager::kJobHistoryLimit);
    // The newest are kept, with their last state and error code.
    EXPECT_EQ(jobs.begin()->first, ids[total - UpdateManager::kJobHistoryLimit]);
    EXPECT_EQ(jobs.rbegin()->first, ids.back());
    EXPECT_EQ(jobs.rbegin()->second->State.load(), constants::STATE_ERROR);
    EXPECT_EQ(jobs.rbegin()->second->ErrorCode.load(), constants::DLERR_UNKNOWN_PRODUCT);
    EXPECT_FALSE(m->findJob(ids.front()));
    // A stop request for an ended job leaves its record alone.
    EXPECT_EQ(m->stopJob(ids.back()), UpdateManager::StopResult::AlreadyFinished);
    EXPECT_EQ(m->findJob(ids.back())->State.load(), constants::STATE_ERROR);
}

// While the first job is held in its download, a request for another version of the same product
// returns the existing id. The requested 1.1.0 is not queued behind it; it needs a new request
// after the first job has ended, which then gets a higher id.
TEST_F(JobsTest, ASecondRequestForAProductWithALiveJobIsAnsweredWithThatJob) {
    offer(product(u"Two", u"Two", {"1.0.0", "1.1.0"}, "0.1"));
    runPackage("Two");
    hold();
    const int32_t first = startUser("Two", "1.0.0");
    ASSERT_TRUE(waitUntilHeld());
    const int32_t second = startUser("Two", "1.1.0");
    EXPECT_EQ(second, first);
    EXPECT_TRUE(m_log.contains("addToDownloadQueue(): Two already has a job (id " +
                               std::to_string(first) +
                               ", state 17): the request for version 1.1.0.0 is answered with "
                               "that job"));
    release();
    ASSERT_TRUE(pumpUntilState(first, constants::STATE_INSTALLED));
    // One installation ran: INIT, RUN and EXIT of one job.
    EXPECT_EQ(scriptRuns(), (std::vector<std::string>{"init", "run", "exit"}));
    JobMap jobs;
    UpdateManager::getInstance()->getJobs(jobs);
    EXPECT_EQ(jobs.size(), 1u);
    // Once it has ended, the product may have a new job.
    const int32_t third = startUser("Two", "1.1.0");
    EXPECT_GT(third, first);
    EXPECT_TRUE(pumpUntilState(third, constants::STATE_INSTALLED));
}

TEST_F(JobsTest, ADownloadThatEndsWithoutAResultFailsWithACodeAndFreesTheQueue) {
    offer(product(u"Min", u"Min", {"1.0"}, "0.1"));
    offer(product(u"After", u"After", {"1.0"}, "0.1"));
    runPackage("After");
    // Min gets a run of its own, while other products go on to the ordinary fake download, so that
    // After can succeed. The function captures the fixture, which must outlive any job still
    // running it.
    DownloadInstance::setDownloadRun([this](DownloadInstance& job) {
        if (job.Name != VKString(u"Min")) return fakeDownload(job);
        // Rounds that only brought the minimal set, then the run gives up.
        job.onUpdateMessage(0, 0, 0);
        // Result 3 leaves the job waiting for a further round, but none follows and the function
        // returns. The job then has to fail on its own account with DLERR_GENERAL; otherwise it
        // would stay unfinished and keep After from downloading.
        job.onUpdateMessage(0, 9, 3);
        job.onUpdateMessage(0, 9, 3);
    });
    const int32_t min = startUser("Min", "1.0");
    const int32_t after = startUser("After", "1.0");
    ASSERT_TRUE(pumpUntilState(min, constants::STATE_ERROR));
    EXPECT_EQ(UpdateManager::getInstance()->findJob(min)->ErrorCode.load(),
              constants::DLERR_GENERAL);
    EXPECT_TRUE(m_log.contains("Download of Min ended without a result (state 17)"));
    EXPECT_TRUE(pumpUntilState(after, constants::STATE_INSTALLED));
}

TEST_F(JobsTest, AStopRacingProgressReportsAlwaysEndsCanceled) {
    offer(product(u"Race", u"Race", {"1.0"}, "0.1"));
    // Set by the download thread and read by the test, hence atomic. The run refers to this local
    // variable, so the thread must be done with it before the test returns.
    std::atomic<bool> spinning{false};
    DownloadInstance::setDownloadRun([&spinning](DownloadInstance& job) {
        job.onUpdateMessage(0, 0, 0);
        spinning = true;
        // Progress as fast as it comes: each report is a state update of its own.
        while (!job.downloadShouldEnd()) job.advanceState(constants::STATE_DOWNLOADING);
    });
    UpdateManager* m = UpdateManager::getInstance();
    // Whether the stop falls between reading and writing the state in a progress report is a
    // matter of chance, so the attempt is repeated many times. A lost request would leave the run
    // spinning, as it ends only when told to.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Reset before the job is queued; a value left from the previous round would let the wait
        // below pass before the new run has begun.
        spinning = false;
        const int32_t id = startUser("Race", "1.0");
        ASSERT_TRUE(pumpUntil([&] { return spinning.load(); }));
        EXPECT_EQ(m->stopJob(id), UpdateManager::StopResult::CancelRequested);
        ASSERT_TRUE(pumpUntil([&] { return hasEnded(m->findJob(id)->State.load()); }));
        ASSERT_EQ(m->findJob(id)->State.load(), constants::STATE_CANCELED);
        // The next round asks for the same product. If this job were still live, that request
        // would be answered with its id instead of starting a new one.
        ASSERT_TRUE(pumpUntilIdle());
    }
}

TEST_F(JobsTest, AnInstallationsRecoveryRecordLeavesThePostponementRecordAlone) {
    offer(product(u"R", u"R", {"1.0", "2.0"}, "0.1"));
    runPackage("R");
    // The manager is created before the record is written. Created afterwards, it would read the
    // record at its start and recover a job for R, which would get in the way of the one queued
    // below.
    UpdateManager::getInstance();
    // A postponed installation of R, as an earlier run left it for the next start.
    {
        VKRegistry key;
        ASSERT_TRUE(key.create(VKString(c::kQueuedProgramsKey) + u"\\R"));
        ASSERT_TRUE(key.writeString(c::kValueOsteroName, u"R"));
        ASSERT_TRUE(
            key.writeString(c::kValuePath, DataProvider::getInstance()->getDownloadBaseFolder()));
        ASSERT_TRUE(key.writeString(c::kValueVersion, u"2.0"));
    }
    // The job installs 1.0 while the record asks for 2.0, so the version read back tells whether
    // the record was overwritten. The job's own recovery record lives under a different key and
    // has to be gone after success.
    const int32_t id = startUser("R", "1.0");
    ASSERT_TRUE(pumpUntilState(id, c::STATE_INSTALLED));
    std::map<VKString, VKString> values;
    ASSERT_TRUE(queuedRecord(u"R", &values));
    EXPECT_EQ(values[u"Version"], VKString(u"2.0"));
    VKRegistry recovery;
    EXPECT_FALSE(recovery.open(VKString(c::kRecoveryProgramsKey) + u"\\R"));
}

}  // namespace
}  // namespace vks
