// The update protocol's run against the real reference update server (a child process) and,
// for the steps that need no server, on prepared working folders. Every wait of the run is
// timed by a fake clock, so no test waits 15 s for real.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pel/internal/update.h"
#include "pel/internal/updaterun.h"
#include "tests/pel/archive_builder.h"
#include "tests/pel/fixture.h"
#include "tests/pel/update_fixture.h"
#include "tests/support/fixtures.h"

namespace {

using namespace peltest;

// The generator's sequence is fixed by the C++ standard, so the same size, seed and mode give the
// same bytes on each call. Tests depend on this when they call a second time to get the expected
// content.
std::string randomData(size_t n, unsigned seed, bool compressible) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // The sample text has exactly 20 characters, so the remainder by 20 picks one of them and
    // never the terminating zero. The other mode keeps the low byte of each number, which leaves
    // nothing for a compressor to gain.
    for (auto& c : s)
        c = compressible ? "the quick brown fox\n"[rng() % 20] : static_cast<char>(rng());
    return s;
}

using Files = std::map<std::string, std::string>;  // name with "/" -> content

std::string iniValue(const fs::path& ini, const std::string& key) {
    const std::string text = slurp(ini);
    // The line break in front ties the match to the start of a line. Without it, a search for
    // CONTINUE would also hit MUST_CONTINUE=0.
    const auto at = text.find("\n" + key + "=");
    // A key on the very first line has no line break before it and is tested separately. Otherwise
    // the hit is moved on by one, past the line break, so that both cases point at the key's first
    // letter.
    const size_t from =
        at == std::string::npos ? (text.rfind(key + "=", 0) == 0 ? 0 : std::string::npos) : at + 1;
    if (from == std::string::npos) return "<none>";
    const size_t start = from + key.size() + 1;
    // When the last line has no line break, end is npos; the length passed to substr is then too
    // large and is cut at the end of the text.
    const size_t end = text.find_first_of("\r\n", start);
    return text.substr(start, end - start);
}

// A list line as the server writes it.
std::string listLine(const std::string& name, const std::string& content,
                     const std::string& flags = "") {
    // Size and CRC both come from content, so a caller makes an entry that disagrees with a file
    // by passing other content. For example, name A.TXT with content "a" gives A.TXT,0,1,0,,,,C,
    // then the CRC, then ,0. The last field is the packed size, which stays 0 here.
    return name + ",0," + std::to_string(content.size()) + ",0," + flags + ",,,C" +
           std::to_string(crcOf(content)) + ",0\r\n";
}

// The user pointer must be the address of a string vector that lives until the callback is taken
// off again, so the tests reset it before their vector goes out of scope. The text is copied, not
// kept by pointer.
void collectLog(void* user, int, const char* text) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
}

// Files in the staging folders of the run (named ".pelstage.*" in the working folder).
size_t stagedFiles(const fs::path& work, size_t* folders = nullptr) {
    // Looks one level deep. The folder count also includes empty staging folders, so a test can
    // tell "no files left" from "nothing left at all".
    size_t files = 0, dirs = 0;
    for (const auto& e : fs::directory_iterator(work)) {
        if (e.path().filename().string().rfind(".pelstage.", 0) != 0) continue;
        ++dirs;
        // is_regular_file yields 0 or 1, so only plain files add to the sum.
        for (const auto& f : fs::directory_iterator(e.path())) files += f.is_regular_file();
    }
    if (folders) *folders = dirs;
    return files;
}

// Gives each test its own temporary tree in which the catalogue, the server's data and the working
// folder are siblings. A test fills the catalogue, starts the server and then steps one or more
// drivers. They share one fake clock, so time goes on from one run to the next.
class PelUpdate : public PelTest {
protected:
    void SetUp() override {
        PelTest::SetUp();
        tmp_ = std::make_unique<vks::testing_support::TempDir>("pel-update");
        base_ = tmp_->path();
        catalogue_ = base_ / "catalogue";
        work_ = base_ / "work";
        // The working folder exists but is empty when a test begins. Tests that resume a run put
        // UPDATE.INI and the list files into it before they create the driver.
        fs::create_directories(work_);
    }
    // The server is stopped before its log is printed and before the base class cleans up. The
    // temporary tree is still there, since the member that owns it is destroyed only after
    // TearDown.
    void TearDown() override {
        server_.stop();
        if (HasFailure()) std::cerr << "server log:\n" << server_.log();
        PelTest::TearDown();
    }

    // Adds one version folder to the product TestProd. Folders of earlier versions stay, but
    // product.ini is written anew, so the extra settings of the latest call replace those of the
    // call before.
    void addVersion(const std::string& version, const Files& files,
                    const std::string& productIni = "") {
        const fs::path product = catalogue_ / "TestProd";
        spit(product / "product.ini", "name=Test product\n" + productIni);
        // Made explicitly so that the version exists even when the file map is empty.
        fs::create_directories(product / version);
        for (const auto& [name, content] : files) spit(product / version / name, content);
    }

    // The catalogue may still change after the start: one test adds a second version while the
    // server runs. If the start fails, the assertion prints the server's log and leaves this
    // helper.
    void startServer(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(server_.start(catalogue_, base_ / "server", options)) << server_.log();
    }

    // Every file of files is in the working folder with that content.
    void expectFolderHolds(const Files& files) {
        // Files in the folder that the map does not name are not looked at, so this proves
        // presence and content, not the absence of leftovers.
        for (const auto& [name, content] : files) {
            // A missing file ends the check here, while a file with other content is reported and
            // the loop goes on.
            ASSERT_TRUE(fs::exists(work_ / name)) << name;
            // The comparison is wrapped in EXPECT_TRUE, so a mismatch prints the name alone and
            // not two contents that may be megabytes long.
            EXPECT_TRUE(slurp(work_ / name) == content) << name << " differs";
        }
    }

    // Files of 1.0.0.0: a compressible text, random data, a file in a subfolder.
    Files standardFiles() {
        // The seeds are fixed, so a second call returns equal content. Tests use that to lay out a
        // matching folder or to change a single entry of the set.
        return {{"A.TXT", randomData(20000, 1, true)},
                {"BIN/B.DAT", randomData(3000, 2, false)},
                {"de/EULA.txt", "Lizenz\n"}};
    }

    // Declared before the server so that it is destroyed after it; the server's files lie inside
    // this tree.
    std::unique_ptr<vks::testing_support::TempDir> tmp_;
    fs::path base_, catalogue_, work_;
    UpdateServer server_;
    // Times are in milliseconds. Tests read now to measure a wait and move it forward by hand to
    // make an interval elapse.
    FakeClock clock_;
};

// The complete path with nothing on disk: the run passes through phases 0 to 9 once and in order,
// and ends with a record from which the next run starts afresh.
TEST_F(PelUpdate, EmptyFolderIsBroughtToTheVersion) {
    const Files files = standardFiles();
    addVersion("1.0.0.0", files);
    startServer();
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_UPDATED);
    EXPECT_TRUE(d.errors().empty());
    expectFolderHolds(files);
    // Phase 4 repeats while the server still builds the packet.
    auto phases = d.phases();
    // std::unique joins equal neighbours only. A sequence 3, 4, 4, 4, 5 becomes 3, 4, 5, but a
    // phase that comes back later in the run stays visible and fails the comparison below.
    phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
    EXPECT_EQ(phases, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // START means that no step is left to resume.
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "STEP"), "START");
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "MUST_CONTINUE"), "0");
    // Each archive entry is reported, and the list of the completed comparison is kept.
    EXPECT_EQ(d.of(PELUPDATE_MSG_INSTALL_FILE).size(), 3u);
    EXPECT_TRUE(fs::exists(work_ / "UPDATE.LST"));
    // The downloaded list is called ULDATA.LST while it is being worked on and takes the name
    // UPDATE.LST when the comparison has completed, so just one of the two may be left.
    EXPECT_FALSE(fs::exists(work_ / "ULDATA.LST"));
}

// The first run fills the folder; the second finds each file matching and must end after the
// comparison, without sending a difference list.
TEST_F(PelUpdate, AllFilesMatchingGivesResult2WithoutUpload) {
    const Files files = standardFiles();
    addVersion("1.0.0.0", files);
    startServer();
    UpdateDriver first(server_.port(), "TestProd", "1.0.0", work_, clock_);
    ASSERT_EQ(first.run(), PELUPDATE_STEP_FINISHED);
    ASSERT_EQ(first.result(), PELUPDATE_RESULT_UPDATED);
    const std::string list = slurp(work_ / "UPDATE.LST");
    // Removed so that the file found at the end can only come from the second run.
    fs::remove(work_ / "UPDATE.LST");
    // The server's log grows over the whole test, so the count is taken here and must be the same
    // after the second run.
    const size_t uploads = server_.count("difference list received");

    UpdateDriver second(server_.port(), "TestProd", "1.0.0", work_, clock_);
    EXPECT_EQ(second.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(second.result(), PELUPDATE_RESULT_NOTHING_TO_UPDATE);
    EXPECT_FALSE(second.hasPhase(PELUPDATE_PHASE_UPLOADING));
    EXPECT_EQ(server_.count("difference list received"), uploads);
    // ULDATA.LST replaced UPDATE.LST.
    EXPECT_FALSE(fs::exists(work_ / "ULDATA.LST"));
    // The catalogue did not change between the runs, so the new list must equal the old one byte
    // for byte.
    EXPECT_EQ(slurp(work_ / "UPDATE.LST"), list);
}

// One empty file is missing and the other has the wrong content. Both count as changed, yet they
// add 0 bytes to fetch, so the run ends as "nothing to update".
TEST_F(PelUpdate, ChangedFilesOfSizeZeroCountAsNothing) {
    Files files = standardFiles();
    files["EMPTY.DAT"] = "";
    files["EMPTY2.DAT"] = "";
    addVersion("1.0.0.0", files);
    startServer();
    // The other files are laid out with matching content, which leaves the two empty entries as
    // the only differences.
    for (const auto& [name, content] : standardFiles()) spit(work_ / name, content);
    spit(work_ / "EMPTY2.DAT", "not empty here");  // differs, but the list says 0 bytes
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_NOTHING_TO_UPDATE);
    EXPECT_FALSE(d.hasPhase(PELUPDATE_PHASE_UPLOADING));
    EXPECT_EQ(server_.count("difference list received"), 0u);
    // Both were compared and found changed.
    int changed = 0;
    for (const auto& e : d.of(PELUPDATE_MSG_PROJECT_OPTION)) {
        // This message has two uses: value 1 reports a file found changed, value 0 a project
        // option. Without the test for 1, both kinds would be counted.
        if (e.value == 1 && (e.entry == "EMPTY.DAT" || e.entry == "EMPTY2.DAT")) ++changed;
    }
    EXPECT_EQ(changed, 2);
}

// With ADDRESS saved, the packet download continues there; at the size of UPDATE.PCK when
// that is smaller.
TEST_F(PelUpdate, ResumeAtTheSavedAddress) {
    // A first complete run supplies a real list and packet. Each case then builds a folder as an
    // interrupted download would leave it and lets a new run finish it.
    Files files = standardFiles();
    files["C.BIN"] = randomData(5000, 9, false);
    addVersion("1.0.0.0", files);
    startServer({"--compress", "never"});
    UpdateDriver first(server_.port(), "TestProd", "1.0.0", work_, clock_);
    ASSERT_EQ(first.run(), PELUPDATE_STEP_FINISHED);
    const std::string list = slurp(work_ / "UPDATE.LST");
    const std::string packet = slurp(work_ / "UPDATE.PCK");
    // Both cuts (1500 and 600 bytes) and the saved address 1000 must lie inside the packet,
    // otherwise there would be nothing left to download.
    ASSERT_GT(packet.size(), 2000u);

    struct Case {
        size_t present;     // bytes of UPDATE.PCK already on disk
        uint32_t expected;  // where the download continues
    };
    // The start is the smaller of ADDRESS and the file's size. With 1500 bytes on disk it is 1000,
    // so bytes 1000 to 1499 are fetched again; with 600 bytes it is 600, since going on at 1000
    // would leave a gap.
    for (const Case c : {Case{1500, 1000}, Case{600, 600}}) {
        SCOPED_TRACE(c.present);
        const fs::path dir = base_ / ("resume" + std::to_string(c.present));
        fs::create_directories(dir);
        // The comparison of an empty folder lists every line as read.
        spit(dir / "ULDIFF.LST", list);
        spit(dir / "ULDATA.LST", list);
        spit(dir / "UPDATE.PCK", packet.substr(0, c.present));
        // CHECKSUM and CRC are computed from the first run's packet and list, so the record fits
        // the packet that the server already holds for this difference list.
        spit(dir / "UPDATE.INI",
             "[CURRENT]\r\nSTEP=DOWNLOAD_PACKET\r\n[DOWNLOAD]\r\nADDRESS=1000\r\nCHECKSUM=" +
                 std::to_string(crcOf(packet)) +
                 "\r\n[DIFFLIST]\r\nCRC=" + std::to_string(crcOf(list)) + "\r\n");
        UpdateDriver d(server_.port(), "TestProd", "1.0.0", dir, clock_);
        EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
        EXPECT_EQ(d.result(), PELUPDATE_RESULT_UPDATED);
        // The run enters at DOWNLOAD_PACKET, so the product's list must not be fetched again.
        EXPECT_FALSE(d.hasPhase(PELUPDATE_PHASE_LIST_DOWNLOAD));
        // The first progress after the download started names the offset it continues at.
        const auto phase6 =
            std::find_if(d.events.begin(), d.events.end(), [](const UpdateEvent& e) {
                return e.code == PELUPDATE_MSG_STATE && e.value == PELUPDATE_PHASE_DOWNLOADING;
            });
        // The iterators are dereferenced below, so a phase or message that never came must end the
        // test here.
        ASSERT_NE(phase6, d.events.end());
        const auto first = std::find_if(phase6, d.events.end(), [](const UpdateEvent& e) {
            return e.code == PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS;
        });
        ASSERT_NE(first, d.events.end());
        EXPECT_EQ(first->value, c.expected);
        // Equality with the first run's packet shows that the old part and the newly fetched part
        // join with neither gap nor overlap.
        EXPECT_EQ(slurp(dir / "UPDATE.PCK"), packet);
        for (const auto& [name, content] : files) EXPECT_TRUE(slurp(dir / name) == content) << name;
    }
}

TEST_F(PelUpdate, MinimalSetFirstThenTheRestFromTheKeptList) {
    const Files v1 = standardFiles();
    Files v2 = v1;
    // Against v1, two files change and one is new, while de/EULA.txt stays the same. Of the three
    // differences A.TXT belongs to the minimal set, so two are left for the third run.
    v2["A.TXT"] = randomData(21000, 11, true);
    v2["BIN/B.DAT"] = randomData(3100, 12, false);
    v2["NEW.TXT"] = "new file\n";
    addVersion("1.0.0.0", v1);
    startServer();
    UpdateDriver one(server_.port(), "TestProd", "1.0.0", work_, clock_);
    ASSERT_EQ(one.run(), PELUPDATE_STEP_FINISHED);
    ASSERT_EQ(one.result(), PELUPDATE_RESULT_UPDATED);
    // The server reads product.ini on every request.
    addVersion("2.0.0.0", v2, "minimal_set=A.TXT\n");

    UpdateDriver two(server_.port(), "TestProd", "2.0.0", work_, clock_);
    EXPECT_EQ(two.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(two.result(), PELUPDATE_RESULT_MINIMAL_SET);
    // CONTINUE=1 is the mark that makes the next run go on with the kept rest.
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "CONTINUE"), "1");
    EXPECT_EQ(slurp(work_ / "A.TXT"), v2.at("A.TXT"));
    EXPECT_EQ(slurp(work_ / "BIN/B.DAT"), v1.at("BIN/B.DAT"));  // not yet
    ASSERT_TRUE(fs::exists(work_ / "ULDDEF.LST"));
    const std::string rest = slurp(work_ / "ULDDEF.LST");
    EXPECT_NE(rest.find("NEW.TXT"), std::string::npos);
    EXPECT_EQ(rest.find("A.TXT"), std::string::npos);
    // One upload by each of the first two runs. The count grows over the whole test.
    EXPECT_EQ(server_.count("difference list received"), 2u);

    // UPDATE.LST of the first completed comparison exists: the rest is sent without a new list.
    UpdateDriver three(server_.port(), "TestProd", "2.0.0", work_, clock_);
    EXPECT_EQ(three.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(three.result(), PELUPDATE_RESULT_UPDATED);
    const auto phases = three.phases();
    ASSERT_GE(phases.size(), 2u);
    // Phase 0 is followed directly by the upload, so neither the list download nor the comparison
    // took place.
    EXPECT_EQ(phases[1], static_cast<uint32_t>(PELUPDATE_PHASE_UPLOADING));
    // The server logs the number of bytes it received. A match with the size of ULDDEF.LST shows
    // that the kept list was sent unchanged, and sent once.
    EXPECT_EQ(server_.count("difference list received: " + std::to_string(rest.size()) + " bytes"),
              1u);
    // The mark must be cleared, or the next run would look for a rest that is already installed.
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "CONTINUE"), "0");
    expectFolderHolds(v2);
}

// Here the minimal set comes in the very first run, so no earlier comparison has left an
// UPDATE.LST. The following run cannot rely on the kept rest alone and starts again at the list
// download.
TEST_F(PelUpdate, MinimalSetWithoutAKeptListComparesAgain) {
    Files v2 = standardFiles();
    v2["NEW.TXT"] = "new file\n";
    // The set is written with a backslash, while the file map uses "/" for the same file; both
    // must name one entry.
    addVersion("2.0.0.0", v2, "minimal_set=de\\EULA.txt\n");
    startServer();
    UpdateDriver two(server_.port(), "TestProd", "2.0.0", work_, clock_);
    ASSERT_EQ(two.run(), PELUPDATE_STEP_FINISHED);
    ASSERT_EQ(two.result(), PELUPDATE_RESULT_MINIMAL_SET);
    ASSERT_FALSE(fs::exists(work_ / "UPDATE.LST"));
    UpdateDriver three(server_.port(), "TestProd", "2.0.0", work_, clock_);
    EXPECT_EQ(three.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(three.result(), PELUPDATE_RESULT_UPDATED);
    const auto phases = three.phases();
    ASSERT_GE(phases.size(), 4u);
    // Phases 0, 1, 2, 3 are the normal opening of a run, in contrast to the jump from 0 to the
    // upload in the test before.
    EXPECT_EQ(std::vector<uint32_t>(phases.begin(), phases.begin() + 4),
              (std::vector<uint32_t>{0, 1, 2, 3}));
    expectFolderHolds(v2);
}

// Measures the distance between the questions on the fake clock, while the server answers "not
// ready" three times before it announces the packet.
TEST_F(PelUpdate, PacketQuestionIsRepeatedEveryFiveSeconds) {
    addVersion("1.0.0.0", standardFiles());
    startServer({"--packet-not-ready", "3"});
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_UPDATED);
    const auto asks = d.of(PELUPDATE_MSG_STATE);
    std::vector<uint64_t> at;
    for (const auto& e : asks)
        if (e.value == PELUPDATE_PHASE_WAIT_PACKET) at.push_back(e.at);
    // Three "not ready" answers: the first question at once, then one every 5 s.
    ASSERT_EQ(at.size(), 4u);
    const uint64_t slack = 300;  // fake time that passes while a question travels
    // The fake clock also moves while an answer is awaited, so a distance may exceed its nominal
    // value by up to this many milliseconds.
    EXPECT_LE(at[1] - at[0], slack);
    // Starts at 2 because the gap between the first two entries is the short one checked above.
    // The remaining two gaps must each be 5000 to 5300 ms.
    for (size_t i = 2; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 5000u) << i;
        EXPECT_LE(at[i] - at[i - 1], 5000u + slack) << i;
    }
    // "Not ready" is an ordinary answer, so it must not show up as an error.
    EXPECT_TRUE(d.errors().empty());
}

// A packet of size 0 means that the server has nothing for this difference list. Asking again
// would not help, so after the wait the run goes back to the list download and makes a new
// difference list.
TEST_F(PelUpdate, PacketSizeZeroRestartsAtTheListAfterTheWait) {
    const Files files = standardFiles();
    addVersion("1.0.0.0", files);
    startServer();
    // A difference list the server never received: it announces a packet of size 0.
    const std::string diff = listLine("A.TXT", "something else");
    spit(work_ / "ULDIFF.LST", diff);
    spit(work_ / "UPDATE.INI", "[CURRENT]\r\nSTEP=DOWNLOAD_PACKET\r\n[DIFFLIST]\r\nCRC=" +
                                   std::to_string(crcOf(diff)) + "\r\n");
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_UPDATED);
    EXPECT_TRUE(d.errors().empty());
    const auto phases = d.phases();
    ASSERT_GE(phases.size(), 5u);
    // The run resumes at phase 5, learns of size 0, waits (10), resumes (11) and continues at 1
    // instead of repeating 5.
    EXPECT_EQ(std::vector<uint32_t>(phases.begin(), phases.begin() + 5),
              (std::vector<uint32_t>{0, 5, 10, 11, 1}));
    const auto wait = d.of(PELUPDATE_MSG_STATE);
    uint64_t waitAt = 0, resumeAt = 0;
    for (const auto& e : wait) {
        if (e.value == PELUPDATE_PHASE_WAITING) {
            // The message states the length of the wait in seconds, while the clock below counts
            // milliseconds.
            EXPECT_EQ(e.value2, 15u);
            waitAt = e.at;
        }
        if (e.value == PELUPDATE_PHASE_RESUMING) resumeAt = e.at;
    }
    // The wait must last the full 15 s; the upper bound allows 100 ms for the step that notices
    // its end.
    EXPECT_GE(resumeAt - waitAt, 15000u);
    EXPECT_LE(resumeAt - waitAt, 15100u);
    EXPECT_EQ(d.of(PELUPDATE_MSG_STEP_FAILED).size(), 1u);
    // The countdown reports the whole seconds since the wait began.
    const auto ticks = d.of(PELUPDATE_MSG_INSTALL);
    uint32_t lastSecond = 0;
    for (const auto& t : ticks)
        if (t.value == PELUPDATE_INSTALL_WAITING) lastSecond = t.value2;
    // Seconds are rounded down, so the last value is 14: on reaching 15 the wait is over and no
    // further tick is sent.
    EXPECT_EQ(lastSecond, 14u);
    expectFolderHolds(files);
}

// The server cuts the connection in the middle of the packet. The run must wait, connect again and
// fetch only what is missing, from the packet that was already built.
TEST_F(PelUpdate, LostConnectionContinuesAtTheSavedOffset) {
    Files files = standardFiles();
    // 3 MiB of random data, so the cut after 1200000 bytes falls well inside the packet.
    files["BIG.BIN"] = randomData(3 << 20, 21, false);
    addVersion("1.0.0.0", files);
    startServer({"--compress", "never", "--drop-packet-after", "1200000"});
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_UPDATED);
    EXPECT_TRUE(d.errors().empty()) << "a lost connection is retried, not reported";
    expectFolderHolds(files);
    // Download, failure, 15 s, and the download again from the saved offset.
    std::vector<uint32_t> resumed;
    bool afterWait = false;
    uint64_t waitAt = 0, resumeAt = 0;
    // Walks through the messages in order and picks the first progress value after the second
    // start of the download, which is the offset where it continued.
    for (size_t i = 0; i < d.events.size(); ++i) {
        const auto& e = d.events[i];
        if (e.code == PELUPDATE_MSG_STATE && e.value == PELUPDATE_PHASE_WAITING) waitAt = e.at;
        if (e.code == PELUPDATE_MSG_STATE && e.value == PELUPDATE_PHASE_RESUMING) resumeAt = e.at;
        // During the first download waitAt is still 0, so its progress messages are passed over.
        if (e.code == PELUPDATE_MSG_STATE && e.value == PELUPDATE_PHASE_DOWNLOADING && waitAt)
            afterWait = true;
        if (afterWait && e.code == PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS) {
            resumed.push_back(e.value);
            // Cleared after one value, so each restarted download adds a single entry. A second
            // restart would give two and fail the size check below.
            afterWait = false;
        }
    }
    EXPECT_GE(resumeAt - waitAt, 15000u);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_GT(resumed[0], 0u);
    EXPECT_LE(resumed[0], 1200000u);
    // A block is 0x7FFE0 = 524256 bytes. Two of them make 1048512, which is below the cut at
    // 1200000, so the offset can be 524256 or 1048512; a partly received third block does not
    // count.
    EXPECT_EQ(resumed[0] % 0x7FFE0u, 0u) << "whole blocks without a gap";
    // The second connection must be served from the packet built for the first one.
    EXPECT_EQ(server_.count("building a packet"), 1u);
    EXPECT_EQ(server_.count("dropping the connection in the packet download"), 1u);
    EXPECT_EQ(stagedFiles(work_), 0u);
}

// The hook samples ADDRESS from UPDATE.INI whenever new progress shows and then moves the clock by
// 30 s, so each later sample shows what the elapsed interval caused to be saved.
TEST_F(PelUpdate, DownloadSavesItsAddressEveryThirtySeconds) {
    Files files = standardFiles();
    files["BIG.BIN"] = randomData(4 << 20, 31, false);
    addVersion("1.0.0.0", files);
    // Slow answers, so that the download spans many passes.
    startServer({"--compress", "never", "--delay-ms", "20"});
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    std::vector<std::string> saved;  // ADDRESS after each jump of the clock
    uint32_t lastProgress = 0;
    bool downloading = false;
    // Called after each step. It reads all messages again from the beginning, so the last state
    // message decides whether the download is still going on.
    d.afterStep = [&](int) {
        for (const auto& e : d.events) {
            if (e.code == PELUPDATE_MSG_STATE) downloading = e.value == PELUPDATE_PHASE_DOWNLOADING;
        }
        // Progress of the packet: the messages after the download began.
        uint32_t latest = 0;
        // Needed so that progress reported before the packet download is not taken for progress of
        // the packet.
        bool afterStart = false;
        for (const auto& e : d.events) {
            if (e.code == PELUPDATE_MSG_STATE && e.value == PELUPDATE_PHASE_DOWNLOADING)
                afterStart = true;
            if (afterStart && e.code == PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS) latest = e.value;
        }
        // Leaves unless new bytes have arrived since the last sample. Otherwise idle steps would
        // use up the three samples on one and the same offset.
        if (!downloading || latest == 0 || latest == lastProgress) return;
        lastProgress = latest;
        if (saved.size() < 3) {
            // Read before the clock is moved. The first sample thus shows the state before any
            // interval has passed, the second the effect of the first jump, and the third that of
            // the second.
            saved.push_back(iniValue(work_ / "UPDATE.INI", "ADDRESS"));
            clock_.now += 30000;
        }
    };
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_UPDATED);
    // Before the first 30 s pass nothing is saved; after each, the bytes received so far.
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0], "0");
    EXPECT_GT(std::stoul(saved[1]), 0u);
    // The address must grow from save to save, which shows that it follows the download and is not
    // written just once.
    EXPECT_GT(std::stoul(saved[2]), std::stoul(saved[1]));
    // A finished download leaves 0.
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "ADDRESS"), "0");
}

// The disk-space policy: the first write that fails for lack of space stops the run (stop
// code 1); the caller steps on, the run resumes at the list download, and the next failure,
// with the stop code now as the policy value, cancels the run.
TEST_F(PelUpdate, FullDiskStopsTheRunThenCancelsIt) {
    Files files;
    // The 40 names alone add up to more than 1000 bytes, so a list of all files cannot fit under
    // the limit of 600 bytes set below.
    for (int i = 0; i < 40; ++i) files["FILE_WITH_A_LONG_NAME_" + std::to_string(i) + ".TXT"] = "x";
    addVersion("1.0.0.0", files);
    // The server must start before the limit is lowered, because a child process inherits the
    // limits of its parent.
    startServer();
    ::signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ ends the process when a write crosses the file size limit. With the
    // signal ignored, the write fails with EFBIG, which the run can handle.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // The run asks for the free space after a failed write. Answering 0 makes it treat the failure
    // as a full disk and not as some other write error.
    pel::setUpdateFreeSpaceHook([](const std::string&) { return int64_t(0); });
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    std::vector<int> results;
    d.afterStep = [&](int r) {
        // Keeps the results that end a stretch of stepping: first the stop, then the finish.
        if (r != PELUPDATE_STEP_AGAIN) results.push_back(r);
        // From the first comparison on, files beyond 600 bytes cannot be written.
        struct rlimit lim = old;
        // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
        // restored without special rights.
        lim.rlim_cur = d.hasPhase(PELUPDATE_PHASE_COMPARING) ? 600 : old.rlim_cur;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    };
    // The argument lets the driver step on after one stop; the other tests leave it out and end at
    // the first stop.
    const int r = d.run(1);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The hook and the file size limit belong to the whole process, so both are put back before
    // the checks and the following tests.
    pel::setUpdateFreeSpaceHook(nullptr);
    EXPECT_EQ(results, (std::vector<int>{PELUPDATE_STEP_STOPPED_LISTS, PELUPDATE_STEP_FINISHED}))
        << ::testing::PrintToString(d.phases()) << ::testing::PrintToString(d.errors());
    EXPECT_EQ(r, PELUPDATE_STEP_FINISHED);
    // Cancelling by policy gives the result "failed" but no error message, since the full disk was
    // already made known by the stop.
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_FAILED);
    EXPECT_TRUE(d.errors().empty());
    EXPECT_FALSE(d.hasPhase(PELUPDATE_PHASE_WAITING));
    // Once before the stop and once after it: the resumed run fetches the list again.
    EXPECT_EQ(d.of(PELUPDATE_MSG_LIST_DOWNLOAD).size(), 2u);
}

// The entries are extracted into the staging folder while the packet still arrives; none of
// them takes its name before the whole packet has passed its check.
TEST_F(PelUpdate, EntriesAreStagedWhileThePacketArrivesAndBecomeCurrentAfterItsCheck) {
    // About 4 MiB in four large files and a delay per answer spread the download over many steps,
    // so the hook can look into the folder while the packet is incomplete.
    Files files = standardFiles();
    files["SMALL.TXT"] = "small and early\n";
    for (int i = 0; i < 4; ++i)
        files["BIG" + std::to_string(i) + ".BIN"] = randomData(1 << 20, 40 + i, false);
    addVersion("1.0.0.0", files);
    // A leftover of a killed run goes when the next download starts.
    fs::create_directories(work_ / ".pelstage.killed");
    // Must be gone by the end as well: the final check expects no staging folder at all, not
    // merely none of this run.
    spit(work_ / ".pelstage.killed" / "3", "half an entry");
    startServer({"--compress", "never", "--delay-ms", "20"});
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    uint32_t size = 0, latest = 0;
    size_t stagedWhileArriving = 0;
    bool currentTooEarly = false;
    d.afterStep = [&](int) {
        bool downloading = false;
        for (const auto& e : d.events) {
            if (e.code == PELUPDATE_MSG_STATE) downloading = e.value == PELUPDATE_PHASE_DOWNLOADING;
            if (e.code == PELUPDATE_MSG_CHANGE_DOWNLOAD_SIZE) size = e.value;
            if (e.code == PELUPDATE_MSG_CHANGE_DOWNLOAD_PROGRESS) latest = e.value;
        }
        // Lets through only the moments in which the size is known and bytes are still missing.
        // Once the last byte is there, files may take their names and a sample would prove
        // nothing.
        if (!downloading || size == 0 || latest >= size) return;
        // Keeps the highest count seen, because the files disappear from the staging folder when
        // they become current.
        stagedWhileArriving = std::max(stagedWhileArriving, stagedFiles(work_));
        // One early sighting of any product file sets the flag for good.
        for (const auto& [name, content] : files) currentTooEarly |= fs::exists(work_ / name);
    };
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_UPDATED);
    EXPECT_TRUE(d.errors().empty());
    expectFolderHolds(files);
    EXPECT_GT(stagedWhileArriving, 0u);
    EXPECT_FALSE(currentTooEarly);
    // Each entry is reported once, although it was extracted ahead of the install step.
    EXPECT_EQ(d.of(PELUPDATE_MSG_INSTALL_FILE).size(), files.size());
    size_t folders = 0;
    EXPECT_EQ(stagedFiles(work_, &folders), 0u);
    // The staging folder itself must be removed too, not just emptied.
    EXPECT_EQ(folders, 0u);
}

// A first run makes the server build and keep a packet, and the test alters that file. The second
// run compares an equally empty folder, sends the same list and is served the altered packet.
TEST_F(PelUpdate, DamagedPacketIsFetchedOnceMoreThenTheRunFails) {
    addVersion("1.0.0.0", standardFiles());
    startServer({"--compress", "never"});
    // Uses a folder of its own so that work_ stays empty for the second run.
    UpdateDriver first(server_.port(), "TestProd", "1.0.0", base_ / "first", clock_);
    ASSERT_EQ(first.run(), PELUPDATE_STEP_FINISHED);
    const std::string changed = "packet file changed since it was built";
    // The notice must not be in the log yet; otherwise finding it at the end would prove nothing.
    EXPECT_EQ(server_.log().find(changed), std::string::npos);
    // Damage the packet the server keeps (it announces the checksum it computed). Its
    // blocks must still travel in frames whose checksums hold, so that the client's check of
    // the whole packet is what finds the damage.
    std::vector<fs::path> packets;
    for (const auto& e : fs::directory_iterator(base_ / "server" / "packets"))
        if (e.path().extension() == ".pck") packets.push_back(e.path());
    ASSERT_EQ(packets.size(), 1u);
    std::string bytes = slurp(packets[0]);
    // Flips a single bit and keeps the length, so the size check passes and only the checksum over
    // the whole packet can tell.
    bytes[bytes.size() / 2] ^= 0x40;
    spit(packets[0], bytes);

    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_FAILED);
    // Exactly one error although the check fails twice: the first failure leads to a silent second
    // attempt.
    EXPECT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_FILELOAD_DATAERROR});
    EXPECT_NE(server_.log().find(changed), std::string::npos);
    int downloads = 0;
    for (uint32_t p : d.phases()) downloads += p == PELUPDATE_PHASE_DOWNLOADING;
    // The first fetch and one repetition; a third would mean that the limit on attempts does not
    // hold.
    EXPECT_EQ(downloads, 2);
    EXPECT_FALSE(d.hasPhase(PELUPDATE_PHASE_EXTRACTING));
    // What was staged from the damaged packet went with it; nothing took a file's name.
    size_t folders = 0;
    EXPECT_EQ(stagedFiles(work_, &folders), 0u);
    EXPECT_EQ(folders, 0u);
    for (const auto& [name, content] : standardFiles()) EXPECT_FALSE(fs::exists(work_ / name));
}

// An entry that cannot be written would fail again with the same packet, so the run stops after
// one attempt and neither compares nor downloads anew.
TEST_F(PelUpdate, ExtractionFailingWith25IsNotRetried) {
    addVersion("1.0.0.0", standardFiles());
    startServer();
    // The plain file takes the name of the folder that de/EULA.txt needs, so the folder cannot be
    // created.
    spit(work_ / "de", "a file where the folder should be");
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    // The default policy stops the run (stop code 2) instead of retrying.
    EXPECT_EQ(d.run(), PELUPDATE_STEP_STOPPED_PACKET);
    EXPECT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_ARCHIVE_ENTRY});
    int extractions = 0, uploads = 0;
    for (uint32_t p : d.phases()) {
        extractions += p == PELUPDATE_PHASE_EXTRACTING;
        uploads += p == PELUPDATE_PHASE_UPLOADING;
    }
    EXPECT_EQ(extractions, 1);
    EXPECT_EQ(uploads, 1);
    EXPECT_FALSE(d.hasPhase(PELUPDATE_PHASE_RECHECKING));
    EXPECT_FALSE(d.hasPhase(PELUPDATE_PHASE_FINISHED));
    // The failed step is not kept for resuming; the next run starts with a new comparison.
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "STEP"), "START");
    EXPECT_EQ(slurp(work_ / "de"), "a file where the folder should be");
}

// The run's own files as product files: refused with error 8 and the file's name, never
// reported as updated.
TEST_F(PelUpdate, ProductFilesWithTheRunsOwnNamesAreRefused) {
    // The last name differs from the first in case only, so the names have to be compared without
    // regard to case even where the file system tells them apart.
    const std::vector<std::string> names = {"UPDATE.INI", "UPDATE.LST", "UPDATE.PCK", "update.ini"};
    // A product each, since the server serves the highest version of a product.
    for (size_t i = 0; i < names.size(); ++i) {
        const fs::path product = catalogue_ / ("Own" + std::to_string(i));
        spit(product / "product.ini", "name=Own files\n");
        Files files = standardFiles();
        files[names[i]] = "a product file named " + names[i];
        for (const auto& [name, content] : files) spit(product / "1.0.0.0" / name, content);
    }
    startServer();
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& own = names[i];
        SCOPED_TRACE(own);
        // Each name gets an empty folder, so that files or records of the previous pass cannot
        // influence the run.
        fs::remove_all(work_);
        fs::create_directories(work_);
        std::vector<std::string> log;
        PelSetLogCallback(&collectLog, &log);
        UpdateDriver d(server_.port(), "Own" + std::to_string(i), "1.0.0", work_, clock_);
        EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
        PelSetLogCallback(nullptr, nullptr);
        EXPECT_EQ(d.result(), PELUPDATE_RESULT_FAILED);
        // Must hold before the next line reads the first error message.
        ASSERT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_INSTALL_FILES});
        EXPECT_EQ(d.of(PELUPDATE_MSG_ERROR)[0].text1, own);
        // The refusal comes before the upload, so no packet is requested for such a list.
        EXPECT_FALSE(d.hasPhase(PELUPDATE_PHASE_UPLOADING));
        EXPECT_NE(std::find_if(log.begin(), log.end(),
                               [&](const std::string& l) {
                                   return l.find("a name of the update's own files") !=
                                          std::string::npos;
                               }),
                  log.end());
        EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "STEP"), "START");
    }
}

// A packet whose directory blocks overlap, left on disk by an earlier run, fails at once; the
// packet goes, the run's record points at a step that fetches a new one, and the run does so.
TEST_F(PelUpdate, HostilePacketOnDiskIsReplacedByANewOne) {
    const Files files = standardFiles();
    addVersion("1.0.0.0", files);
    startServer();
    // The archive comes from a helper and takes the place of a packet that was downloaded earlier.
    const auto hostile = overlappingDirectory();
    spit(work_ / "UPDATE.PCK", std::string(hostile.begin(), hostile.end()));
    std::string diff;
    for (const auto& [name, content] : files) diff += listLine(name, content);
    spit(work_ / "ULDIFF.LST", diff);
    // The record points straight at the installation, so the packet on disk is opened before the
    // server is asked for anything.
    spit(work_ / "UPDATE.INI", "[CURRENT]\r\nSTEP=INSTALL_PACKET\r\n");
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    std::string stepAtRecheck;
    // Starts as true, so the check below fails if the hook never sees the recheck.
    bool packetAtRecheck = true;
    // Real time and not the fake clock, because the test limits the actual work spent on reading
    // the packet.
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now(), failed;
    d.afterStep = [&](int) {
        // The empty string serves as the mark for "not sampled yet", so the values are taken once,
        // at the first step after the recheck began.
        if (stepAtRecheck.empty() && d.hasPhase(PELUPDATE_PHASE_RECHECKING)) {
            failed = std::chrono::steady_clock::now();
            // What a process that died here would leave for the next start.
            stepAtRecheck = iniValue(work_ / "UPDATE.INI", "STEP");
            packetAtRecheck = fs::exists(work_ / "UPDATE.PCK");
        }
    };
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_UPDATED);
    // The bad packet is replaced without an error message, since the run can recover by itself.
    EXPECT_TRUE(d.errors().empty()) << ::testing::PrintToString(d.errors());
    EXPECT_EQ(stepAtRecheck, "START");
    EXPECT_FALSE(packetAtRecheck);
    // Measured from before the run to the first sight of the recheck, so it covers the opening and
    // the refusal of the packet.
    EXPECT_LT(std::chrono::duration<double>(failed - began).count(), 1.0);
    EXPECT_TRUE(d.hasPhase(PELUPDATE_PHASE_DOWNLOADING));
    expectFolderHolds(files);
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "STEP"), "START");
}

// The announced packet size must fit what the difference list asks for.
TEST_F(PelUpdate, PacketLargerThanTheListAllowsIsRefused) {
    Files files = standardFiles();
    files["BIG.BIN"] = randomData(300000, 11, false);
    addVersion("1.0.0.0", files);
    startServer({"--compress", "never"});
    // The list understates the file's size; the server builds the packet from the names.
    spit(work_ / "ULDIFF.LST", listLine("BIG.BIN", "tiny"));
    spit(work_ / "UPDATE.INI", "[CURRENT]\r\nSTEP=UPLOAD_DIFFLIST\r\n");
    std::vector<std::string> log;
    PelSetLogCallback(&collectLog, &log);
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    PelSetLogCallback(nullptr, nullptr);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_FAILED);
    // Refused on the announcement: there is neither a download nor a wait with another attempt.
    EXPECT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_OSTERO_PACKET_DOWNLOAD});
    EXPECT_FALSE(d.hasPhase(PELUPDATE_PHASE_DOWNLOADING));
    EXPECT_FALSE(d.hasPhase(PELUPDATE_PHASE_WAITING));
    EXPECT_FALSE(fs::exists(work_ / "BIG.BIN"));
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "STEP"), "START");
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& l) {
                               return l.rfind("update: the server announces a packet of ", 0) == 0;
                           }),
              log.end());
}

// Cancels in the middle of the 15 s wait and checks that the run ends without waiting for the rest
// of it.
TEST_F(PelUpdate, CancelEndsTheWaitAtOnce) {
    addVersion("1.0.0.0", standardFiles());
    startServer();
    // The server never received this list and answers with size 0, which reliably leads into the
    // wait.
    const std::string diff = listLine("A.TXT", "x");
    spit(work_ / "ULDIFF.LST", diff);
    spit(work_ / "UPDATE.INI", "[CURRENT]\r\nSTEP=DOWNLOAD_PACKET\r\n[DIFFLIST]\r\nCRC=" +
                                   std::to_string(crcOf(diff)) + "\r\n");
    UpdateDriver d(server_.port(), "TestProd", "1.0.0", work_, clock_);
    uint64_t waitBegan = 0;
    d.afterStep = [&](int) {
        // Looks at the last message only, so the hook acts on the step that has just entered the
        // wait.
        if (!d.events.empty() && d.events.back().code == PELUPDATE_MSG_STATE &&
            d.events.back().value == PELUPDATE_PHASE_WAITING) {
            waitBegan = clock_.now;
            // Takes no handle: the request goes to the run in progress.
            PelUpdateCancel();
        }
    };
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_FAILED);
    EXPECT_FALSE(d.hasPhase(PELUPDATE_PHASE_RESUMING));
    EXPECT_LT(clock_.now - waitBegan, 1000u);
    // A cancelled run no longer records its steps.
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "STEP"), "DOWNLOAD_PACKET");
}

// The difference list's table keeps parsed lines, not the records handed to the application
// (more than 1 KB each): a long list costs about its own size.
TEST(PelUpdateMemory, DifferenceListEntriesStaySmall) {
    // With at most 1000000 entries of at most 96 bytes, the entries themselves stay below 96 MB.
    // At more than 1 KB each they would need over 1 GB.
    EXPECT_LE(sizeof(pel::upd::DiffEntry), 96u);
    EXPECT_GT(sizeof(PelUpdateEntry), 1024u);
    EXPECT_LE(pel::upd::kMaxDiffEntries, 1000000u);
}

// ---- steps that need no server -------------------------------------------------------------

class PelUpdateOffline : public PelUpdate {
protected:
    // Port 0 because no server runs: a test either ends before the run needs a connection or
    // expects the upload to fail.
    UpdateDriver driver() { return UpdateDriver(0, "TestProd", "1.0.0", work_, clock_); }
    // Replaces the whole UPDATE.INI, so other keys are gone afterwards. Tests that need more keys
    // write the file themselves.
    void startAt(const std::string& step) {
        spit(work_ / "UPDATE.INI", "[CURRENT]\r\nSTEP=" + step + "\r\n");
    }
};

// Checks both limits of a slice, lines and bytes, by counting the compared lines per step call.
TEST_F(PelUpdateOffline, ComparisonRunsInSlicesOfLinesAndBytes) {
    std::string list;
    for (int i = 0; i < 1200; ++i) {
        const std::string name = "F" + std::to_string(i) + ".TXT",
                          content = "x" + std::to_string(i);
        spit(work_ / name, content);
        list += listLine(name, content);
    }
    // Two files of 716800 bytes exceed 1 MiB = 1048576, so a slice can take one of them. The third
    // call handles the last 200 small files and the first large one, and the other two need a call
    // each: five in all.
    for (int i = 0; i < 3; ++i) {
        const std::string name = "BIG" + std::to_string(i),
                          content = randomData(700 * 1024, i, false);
        spit(work_ / name, content);
        list += listLine(name, content);
    }
    spit(work_ / "ULDATA.LST", list);
    startAt("CREATE_DIFFLIST");
    auto d = driver();
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_NOTHING_TO_UPDATE);
    // Per step call: at most 500 lines and 1 MiB of examined files.
    std::map<int, int> lines;
    // Groups the reports by the number of the step call that sent them.
    for (const auto& e : d.of(PELUPDATE_MSG_COMPARE)) ++lines[e.call];
    int total = 0, calls = 0;
    for (const auto& [call, n] : lines) {
        EXPECT_LE(n, 500);
        total += n;
        ++calls;
    }
    EXPECT_EQ(total, 1203);
    EXPECT_GE(calls, 5);  // 500 + 500 + 200 lines, and three files of 700 KiB need two more
    const auto progress = d.of(PELUPDATE_MSG_COMPARE_PROGRESS);
    ASSERT_FALSE(progress.empty());
    // Progress is counted in bytes of the list and not in lines, so the last value equals the size
    // announced as the total.
    EXPECT_EQ(progress.back().value, list.size());
    EXPECT_EQ(d.of(PELUPDATE_MSG_TOTAL).at(0).value, list.size());
}

// One entry for each way through the sorting: SAME matches and drops out, FORCED matches but is
// taken by the callback, MIN goes into the minimal set, SKIP is excluded, and PACKED and NORMAL
// are missing from the folder.
TEST_F(PelUpdateOffline, SetsTotalsExclusionsAndTheApplicationsVerdict) {
    spit(work_ / "SAME.TXT", "same");
    spit(work_ / "FORCED.TXT", "forced");
    std::string list = listLine("SAME.TXT", "same") + listLine("FORCED.TXT", "forced") +
                       listLine("MIN.TXT", "minimal content", "B") +
                       "PACKED.DLL,0,1000,0,Z,,,C5,300\r\n" + listLine("SKIP.TMP", "skipped") +
                       listLine("NORMAL.TXT", "normal");
    spit(work_ / "ULDATA.LST", list);
    startAt("CREATE_DIFFLIST");
    auto d = driver();
    // Written in lower case, while the file is called SKIP.TMP; the entry still has to be
    // excluded.
    d.exclusions = PelUpdateExclusionsCreate(".tmp, bak");
    d.onCompare = [](const PelUpdateMsg& m) {
        // 1 makes the run treat the file as changed although it matches. 0 leaves the run's own
        // finding in place, as the missing files show, which still reach the sets.
        return std::string(m.entry->name) == "FORCED.TXT" ? 1 : 0;
    };
    // Without a server the upload fails; the sets it would send are on disk.
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_INTERNAL});
    // The flag B puts the entry into the first set to be sent; the others wait in ULDDEF.LST in
    // the order of the list.
    EXPECT_EQ(slurp(work_ / "ULDIFF.LST"), listLine("MIN.TXT", "minimal content", "B"));
    EXPECT_EQ(slurp(work_ / "ULDDEF.LST"), listLine("FORCED.TXT", "forced") +
                                               "PACKED.DLL,0,1000,0,Z,,,C5,300\r\n" +
                                               listLine("NORMAL.TXT", "normal"));
    // FORCED counts 6 bytes, PACKED its packed size of 300 instead of its 1000, and NORMAL 6,
    // which gives 312. MIN is not part of the postponed set.
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "DEFSIZE"), std::to_string(6 + 300 + 6));
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "CLEAN"), "0");
    // An excluded file must not appear in any message, not even as compared.
    for (const auto& e : d.events) EXPECT_NE(e.entry, "SKIP.TMP");
    EXPECT_EQ(iniValue(work_ / "UPDATE.INI", "STEP"), "START");
}

// The flag O marks a project option, which is handed to the application during the comparison.
TEST_F(PelUpdateOffline, ProjectOptionsAreReportedOnce) {
    spit(work_ / "ULDATA.LST", listLine("OPT.CMD", "option", "O"));
    startAt("CREATE_DIFFLIST");
    auto d = driver();
    d.run();
    int reports = 0;
    for (const auto& e : d.of(PELUPDATE_MSG_PROJECT_OPTION)) {
        // The file is also missing and may be reported as changed with value 1, so only reports
        // with value 0 are counted.
        if (e.value == 0) {
            EXPECT_EQ(e.value2, 1u);
            EXPECT_EQ(e.entry, "OPT.CMD");
            ++reports;
        }
    }
    EXPECT_EQ(reports, 1);
}

TEST_F(PelUpdateOffline, MalformedListLineFailsTheComparison) {
    spit(work_ / "ULDATA.LST", listLine("A.TXT", "a") + "B.TXT,0,notanumber,0,,,,C1\r\n");
    startAt("CREATE_DIFFLIST");
    auto d = driver();
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_FAILED);
    ASSERT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_CHECK_FILES});
    // Lines are counted from 1, and the message names the line that could not be parsed.
    EXPECT_EQ(d.of(PELUPDATE_MSG_ERROR)[0].text2, "line 2");
    // The first line is valid and its file is missing, yet no partial difference list may be left
    // on disk.
    EXPECT_FALSE(fs::exists(work_ / "ULDIFF.LST"));
}

TEST_F(PelUpdateOffline, ListLinesOfFilesOver4GiBNameTheCause) {
    std::vector<std::string> log;
    PelSetLogCallback(
        [](void* user, int, const char* text) {
            static_cast<std::vector<std::string>*>(user)->push_back(text);
        },
        &log);
    // The list line writes the backslash doubled, while the message shows the name with a single
    // one.
    const std::string why =
        "line 2: \"BIG\\DISK.ISO\" is listed with 5000000000 bytes; the update protocol "
        "carries at most 4294967295 bytes per file";
    const std::string whyPacked =
        "line 2: \"BIG\\DISK.ISO\" is listed with 4294967296 bytes packed; the update "
        "protocol carries at most 4294967295 bytes per file";
    // The first line exceeds the limit by its plain size. The second lists just 12 bytes but
    // 4294967296 packed, one more than 32 bits can hold, so both fields have to be checked.
    for (const auto& [line, expected] :
         {std::pair<std::string, std::string>{"BIG\\\\DISK.ISO,0,5000000000,0,,,,C1,0\r\n", why},
          {"BIG\\\\DISK.ISO,0,12,0,Z,,,C1,4294967296\r\n", whyPacked}}) {
        SCOPED_TRACE(line);
        // Without this, the text found for the second case could be a leftover of the first.
        log.clear();
        spit(work_ / "ULDATA.LST", listLine("A.TXT", "a") + line);
        startAt("CREATE_DIFFLIST");
        auto d = driver();
        EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
        EXPECT_EQ(d.result(), PELUPDATE_RESULT_FAILED);
        ASSERT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_CHECK_FILES});
        EXPECT_EQ(d.of(PELUPDATE_MSG_ERROR)[0].text2, expected);
        EXPECT_NE(std::find(log.begin(), log.end(), "update: ULDATA.LST " + expected), log.end());
    }
    PelSetLogCallback(nullptr, nullptr);
}

// Prepares INSTALL_PACKET with a difference list and a packet.
class PelUpdateInstall : public PelUpdateOffline {
protected:
    // List and packet are passed separately so that a test can make them disagree. The folder is
    // not cleared, so files laid out before the call play the part of the old version.
    void prepare(const std::vector<ArchiveFile>& packed, const std::string& diff) {
        const auto bytes = buildArchive(packed, 4);
        spit(work_ / "UPDATE.PCK", std::string(bytes.begin(), bytes.end()));
        spit(work_ / "ULDIFF.LST", diff);
        spit(work_ / "ULDATA.LST", diff);
        startAt("INSTALL_PACKET");
    }
};

// Each name would lead out of the working folder: through the parent, through a link, by an
// absolute path or by a drive letter. The run must stop with an entry error and touch nothing
// outside.
TEST_F(PelUpdateInstall, HostileNamesInTheListAndPacketStayInside) {
    fs::create_directories(base_ / "outside");
    spit(base_ / "outside" / "keep.txt", "keep");
    for (const std::string name : {"..\\evil.txt", "link\\keep.txt", "link\\new.txt", "\\abs.txt",
                                   "C:\\d.txt", "A\\..\\..\\evil.txt"}) {
        SCOPED_TRACE(name);
        fs::remove_all(work_);
        fs::create_directories(work_);
        // Makes link\keep.txt point at an existing file outside and link\new.txt at one that could
        // be created there.
        fs::create_directory_symlink(base_ / "outside", work_ / "link");
        prepare({{name, "evil"}}, listLine(name, "evil"));
        auto d = driver();
        EXPECT_EQ(d.run(), PELUPDATE_STEP_STOPPED_PACKET);
        EXPECT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_ARCHIVE_ENTRY});
        EXPECT_EQ(slurp(base_ / "outside" / "keep.txt"), "keep");
        // The outside folder held one file at the start, so a count of 1 shows that nothing was
        // added.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(base_ / "outside"), fs::directory_iterator()), 1);
        // This is where ..\evil.txt would land, and A\..\..\evil.txt as well, as it goes one level
        // down and two up.
        EXPECT_FALSE(fs::exists(base_ / "evil.txt"));
        EXPECT_FALSE(fs::exists("/abs.txt"));
    }
}

// A failing extraction leaves the old file as it was, and no temporary file behind.
TEST_F(PelUpdateInstall, FailedExtractionLeavesTheOldFile) {
    struct Case {
        const char* what;
        std::string packed;  // what the packet holds for A.TXT
        std::string listed;  // what the list states
        int step;
        int error;
    };
    for (const Case& c : {
             // The first packet holds 31 bytes where the list allows 3, which stops the extraction
             // itself. In the second, "new" and "nex" have equal length, so only the CRC can tell
             // and the failure shows in the check afterwards.
             Case{"larger than listed", "new content, longer than listed", "new",
                  PELUPDATE_STEP_STOPPED_PACKET, PELUPDATE_ERROR_ARCHIVE_ENTRY},
             Case{"wrong CRC", "new", "nex", PELUPDATE_STEP_FINISHED, PELUPDATE_ERROR_CHECK_FILES},
         }) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work_);
        fs::create_directories(work_);
        spit(work_ / "A.TXT", "the old content");
        prepare({{"A.TXT", c.packed, 1}}, listLine("A.TXT", c.listed));
        auto d = driver();
        EXPECT_EQ(d.run(), c.step);
        EXPECT_EQ(d.errors(), std::vector<int>{c.error});
        EXPECT_EQ(slurp(work_ / "A.TXT"), "the old content");
        // Looks for ".pel" anywhere in the name, which covers the staging folders too.
        for (const auto& e : fs::directory_iterator(work_))
            EXPECT_EQ(e.path().filename().string().find(".pel"), std::string::npos) << e.path();
    }
}

TEST_F(PelUpdateInstall, ExtractionRunsInTimeSlices) {
    std::vector<ArchiveFile> packed;
    std::string diff;
    for (int i = 0; i < 30; ++i) {
        const std::string n = "F" + std::to_string(i), c = "content " + std::to_string(i);
        packed.push_back({n, c, static_cast<uint16_t>(i % 2)});
        diff += listLine(n, c);
    }
    prepare(packed, diff);
    // Every reading of the clock moves it by 600 ms: the first slice (5 s) holds about eight
    // entries, every later one (1 s) about two.
    clock_.stepPerRead = 600;
    auto d = driver();
    // The driver adds no time of its own between steps, so the clock moves only when it is read
    // and the slices can be predicted.
    d.idleStep = 0;
    d.run();
    // Ordered by call number, so the first element is the long first slice. The bounds follow from
    // 5000 / 600, about 8, and 1000 / 600, rounded up to 2.
    std::map<int, int> perCall;
    for (const auto& e : d.of(PELUPDATE_MSG_INSTALL_PROGRESS)) ++perCall[e.call];
    ASSERT_GE(perCall.size(), 5u);
    auto it = perCall.begin();
    EXPECT_GE(it->second, 7);
    EXPECT_LE(it->second, 9);
    // Steps past the first slice before the loop begins, as that one has the larger limit.
    for (++it; it != perCall.end(); ++it) EXPECT_LE(it->second, 2);
    EXPECT_EQ(d.of(PELUPDATE_MSG_INSTALL_PROGRESS).back().value, 30u);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(slurp(work_ / ("F" + std::to_string(i))), "content " + std::to_string(i));
}

// Both texts are 21 bytes long, so the size agrees and only the CRC shows the difference. The run
// fails at once and does not compare again.
TEST_F(PelUpdateInstall, FilesNotMatchingTheListAfterExtractionFailTheRun) {
    // The packet holds other content than the list announces.
    prepare({{"A.TXT", "what the packet holds"}}, listLine("A.TXT", "what the list states!"));
    auto d = driver();
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_FAILED);
    EXPECT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_CHECK_FILES});
    EXPECT_FALSE(d.hasPhase(PELUPDATE_PHASE_RECHECKING));
}

// Both entries carry the flag B, and one of them does not match. A minimal set must pass the same
// check before the run may record it as done.
TEST_F(PelUpdateInstall, CheckAfterExtractionAlsoCoversTheMinimalSet) {
    prepare({{"A.TXT", "right"}, {"B.TXT", "wrong"}},
            listLine("A.TXT", "right", "B") + listLine("B.TXT", "rignt", "B"));
    // Has to come after prepare, which writes an UPDATE.INI without MUST_CONTINUE.
    spit(work_ / "UPDATE.INI", "[CURRENT]\r\nSTEP=INSTALL_PACKET\r\n[INIT]\r\nMUST_CONTINUE=1\r\n");
    auto d = driver();
    EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
    EXPECT_EQ(d.result(), PELUPDATE_RESULT_FAILED);
    EXPECT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_CHECK_FILES});
    // With CONTINUE=1 the next run would carry on with the rest on top of a minimal set that is
    // wrong.
    EXPECT_NE(iniValue(work_ / "UPDATE.INI", "CONTINUE"), "1");
}

// Covers a packet that cannot be opened as an archive and a proper archive without entries. Each
// fails with its own code, which shows up in the log only.
TEST_F(PelUpdateInstall, UnreadablePacketsAreExtractedAgainAfterARecheck) {
    struct Case {
        std::string packet;
        int error;
    };
    const auto empty = buildArchive({});
    for (const Case& c :
         {Case{"not an archive at all", PELUPDATE_ERROR_ARCHIVE_OPEN},
          Case{std::string(empty.begin(), empty.end()), PELUPDATE_ERROR_ARCHIVE_EMPTY}}) {
        SCOPED_TRACE(c.error);
        fs::remove_all(work_);
        fs::create_directories(work_);
        prepare({}, listLine("A.TXT", "a"));
        // Replaces the packet that prepare has just written, while its lists and record stay in
        // use.
        spit(work_ / "UPDATE.PCK", c.packet);
        std::vector<std::string> log;
        PelSetLogCallback(&collectLog, &log);
        auto d = driver();
        EXPECT_EQ(d.run(), PELUPDATE_STEP_FINISHED);
        PelSetLogCallback(nullptr, nullptr);
        const std::string expected =
            std::string("update: extraction failed with ") + PelUpdateErrorToText(c.error);
        // Only the start of the line is compared, so whatever follows the error text does not
        // matter.
        EXPECT_NE(std::find_if(log.begin(), log.end(),
                               [&](const std::string& l) { return l.rfind(expected, 0) == 0; }),
                  log.end());
        // Errors other than 25 are not reported at once: the run re-checks and (without a
        // server here) ends at the upload of the new difference list.
        EXPECT_TRUE(d.hasPhase(PELUPDATE_PHASE_RECHECKING));
        // The single error belongs to the later upload, which finds no server; the extraction
        // error itself is not among them.
        EXPECT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_INTERNAL});
        EXPECT_EQ(d.result(), PELUPDATE_RESULT_FAILED);
    }
}

// The same failing write is judged by the free space reported: with none left the run stops for
// the caller to decide, with plenty left it is an ordinary file error.
TEST_F(PelUpdateOffline, ListsThatCannotBeWrittenApplyTheDiskSpacePolicy) {
    // Writes beyond 600 bytes fail (EFBIG) while the comparison writes its sets.
    std::string list;
    for (int i = 0; i < 40; ++i)
        list += listLine("MISSING" + std::to_string(i) + ".TXT", "content");
    // Twice the limit of 600 bytes, so writing the difference list is sure to cross it.
    ASSERT_GT(list.size(), 1200u);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);

    struct Case {
        int64_t freeSpace;
        int stepResult;
    };
    for (const Case c :
         {Case{0, PELUPDATE_STEP_STOPPED_LISTS}, Case{int64_t(1) << 40, PELUPDATE_STEP_FINISHED}}) {
        SCOPED_TRACE(c.freeSpace);
        fs::remove_all(work_);
        fs::create_directories(work_);
        spit(work_ / "ULDATA.LST", list);
        startAt("CREATE_DIFFLIST");
        // The hook refers to the loop's current case and is therefore taken off before the pass
        // ends.
        pel::setUpdateFreeSpaceHook([&](const std::string&) { return c.freeSpace; });
        auto d = driver();
        d.afterStep = [&](int) {
            // Limit writes only while the comparison runs (its sets are written at its end).
            struct rlimit lim = old;
            lim.rlim_cur = d.hasPhase(PELUPDATE_PHASE_COMPARING) ? 600 : old.rlim_cur;
            ::setrlimit(RLIMIT_FSIZE, &lim);
        };
        const int r = d.run();
        ::setrlimit(RLIMIT_FSIZE, &old);
        pel::setUpdateFreeSpaceHook(nullptr);
        EXPECT_EQ(r, c.stepResult);
        if (c.freeSpace == 0) {
            // Lack of space is told through the step result alone; no error message is sent.
            EXPECT_TRUE(d.errors().empty());
        } else {
            // With 1 TiB reported free, the failed write cannot be blamed on the disk, so it ends
            // the run as a file error.
            EXPECT_EQ(d.errors(), std::vector<int>{PELUPDATE_ERROR_FILE_OPEN});
        }
    }
}

}  // namespace
