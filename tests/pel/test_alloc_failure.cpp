// Allocation failures inside the library's entry points: operator new of this test binary
// throws std::bad_alloc at the Nth allocation of a PelUpdateStep call, for every N a whole
// update run makes. No exception may reach the caller; a run that an allocation failure broke
// ends (no endless stepping), says so, and never reports as updated a folder that does not
// hold the files. A run that resumes at INSTALL_PACKET needs no server: extraction, the check
// of what it wrote and the comparison after it all allocate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "pel/pel.h"
#include "tests/pel/archive_builder.h"
#include "tests/pel/fixture.h"
#include "tests/pel/update_fixture.h"
#include "tests/support/fixtures.h"

namespace {

// Allocation failure injection for the calling thread: armed, the allocation that brings the
// countdown to zero throws.
thread_local bool t_armed = false;
thread_local long t_countdown = 0;
thread_local long t_counted = 0;
thread_local bool t_thrown = false;

void* allocate(std::size_t size) {
    if (t_armed) {
        ++t_counted;
        if (t_countdown > 0 && --t_countdown == 0) {
            t_thrown = true;
            throw std::bad_alloc();
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// The test's own code (callbacks included) never runs armed.
struct Disarmed {
    bool was = t_armed;
    Disarmed() { t_armed = false; }
    ~Disarmed() { t_armed = was; }
};

}  // namespace

// Every form the library uses is replaced, so that each delete meets the new it belongs to.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace peltest;

std::string listLine(const std::string& name, const std::string& content) {
    return name + ",0," + std::to_string(content.size()) + ",0,,,,C" +
           std::to_string(crcOf(content)) + ",0\r\n";
}

struct Outcome {
    int stepResult = -1;
    int steps = 0;
    int runResult = -1;  // phase 9's value, -1 without phase 9
    std::vector<int> errors;
    bool extracting = false;     // phase 7 was reported
    bool guarded = false;        // the entry point's barrier logged the failure
    bool finishedFirst = false;  // phase 9 came before that
};

constexpr const char* kGuardLine = "PelUpdateStep: ended by an internal failure (std::bad_alloc)";

// Where the run starts: extraction of a prepared packet (it then checks what it wrote and
// compares again), or the comparison of a folder with one file that differs (the upload
// after it fails without a server).
struct Scenario {
    const char* step;
    int cleanResult;
};

class PelAllocFailure : public PelTest, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override {
        PelTest::SetUp();
        tmp_ = std::make_unique<vks::testing_support::TempDir>("pel-alloc");
        PelSetLogCallback(&PelAllocFailure::onLog, this);
    }
    void TearDown() override {
        PelSetLogCallback(nullptr, nullptr);
        PelTest::TearDown();
    }

    // A fresh working folder that resumes at the scenario's step. Always the same path: the
    // number of allocations depends on the lengths of the texts.
    fs::path prepare() {
        const fs::path work = fs::path(tmp_->path()) / "work";
        fs::remove_all(work);
        fs::create_directories(work);
        std::string list;
        for (const auto& [name, content] : files_) list += listLine(name, content);
        const auto packet = buildArchive({{"A.TXT", files_.at("A.TXT"), 1},
                                          {"SUB\\B.DAT", files_.at("SUB\\B.DAT"), 0},
                                          {"C.TXT", files_.at("C.TXT"), 1}},
                                         2);
        spit(work / "UPDATE.PCK", std::string(packet.begin(), packet.end()));
        spit(work / "ULDIFF.LST", list);
        spit(work / "ULDATA.LST", list);
        spit(work / "UPDATE.INI", std::string("[CURRENT]\r\nSTEP=") + GetParam().step + "\r\n");
        if (std::string(GetParam().step) == "CREATE_DIFFLIST") {
            spit(work / "A.TXT", files_.at("A.TXT"));
            spit(work / "C.TXT", "an older C.TXT\n");
        }
        return work;
    }

    bool holdsTheFiles(const fs::path& work) {
        for (const auto& [name, content] : files_) {
            std::string local = name;
            for (char& c : local)
                if (c == '\\') c = '/';
            if (!fs::exists(work / local) || slurp(work / local) != content) return false;
        }
        return true;
    }

    // One run; failAt > 0 makes that allocation of the run's steps throw.
    Outcome run(const fs::path& work, long failAt) {
        Outcome out;
        outcome_ = &out;
        PelUpdateParams p;
        PelUpdateParamsClear(&p);
        std::memcpy(p.language, "DE", 3);
        std::memcpy(p.languageDir, ".", 2);
        const std::string dir = work.string() + "/";
        std::memcpy(p.workDir, dir.c_str(), std::min(dir.size(), sizeof p.workDir - 1));
        p.messageCb = &PelAllocFailure::onMessage;
        p.user = this;
        PelUpdateSetClock(&FakeClock::read, &clock_);
        clock_.stepPerRead = 1000;  // waits before a retry pass in a few steps
        EXPECT_EQ(PelUpdateStart(&p), 1);
        t_countdown = failAt;
        t_thrown = false;
        int r = PELUPDATE_STEP_AGAIN;
        while (r == PELUPDATE_STEP_AGAIN && out.steps < 100000) {
            ++out.steps;
            t_armed = true;
            r = PelUpdateStep();
            t_armed = false;
        }
        t_countdown = 0;
        out.stepResult = r;
        PelUpdateEnd();
        PelUpdateSetClock(nullptr, nullptr);
        outcome_ = nullptr;
        return out;
    }

    static int onMessage(int code, const PelUpdateMsg* m) {
        Disarmed quiet;
        auto* self = static_cast<PelAllocFailure*>(m->user);
        if (code == PELUPDATE_MSG_ERROR)
            self->outcome_->errors.push_back(static_cast<int>(m->value));
        if (code == PELUPDATE_MSG_STATE && m->value == PELUPDATE_PHASE_FINISHED)
            self->outcome_->runResult = static_cast<int>(m->value2);
        if (code == PELUPDATE_MSG_STATE && m->value == PELUPDATE_PHASE_EXTRACTING)
            self->outcome_->extracting = true;
        return 0;
    }
    static void onLog(void* user, int, const char* text) {
        Disarmed quiet;
        auto* self = static_cast<PelAllocFailure*>(user);
        if (self->outcome_ && std::string(text) == kGuardLine) {
            self->outcome_->guarded = true;
            self->outcome_->finishedFirst = self->outcome_->runResult >= 0;
        }
    }

    std::unique_ptr<vks::testing_support::TempDir> tmp_;
    FakeClock clock_;
    Outcome* outcome_ = nullptr;
    const std::map<std::string, std::string> files_{
        {"A.TXT", std::string(3000, 'a') + "end"},
        {"SUB\\B.DAT", "binary\x01\x02\x03"},
        {"C.TXT", "the quick brown fox jumps over the lazy dog\n"}};
};

TEST_P(PelAllocFailure, EveryAllocationOfAnUpdateStepMayFailWithoutAnExceptionLeaving) {
    // The run without failures, which tells how many allocations its steps make. The first
    // run of the process also makes the library's one-time allocations.
    ASSERT_EQ(run(prepare(), 0).runResult, GetParam().cleanResult);
    t_counted = 0;
    const fs::path clean = prepare();
    const Outcome good = run(clean, 0);
    ASSERT_EQ(good.stepResult, PELUPDATE_STEP_FINISHED);
    ASSERT_EQ(good.runResult, GetParam().cleanResult);
    ASSERT_EQ(holdsTheFiles(clean), GetParam().cleanResult == PELUPDATE_RESULT_UPDATED);
    const long total = t_counted;
    ASSERT_GT(total, 20);

    int guarded = 0;
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        const fs::path work = prepare();
        Outcome o;
        ASSERT_NO_THROW(o = run(work, n));
        ASSERT_TRUE(t_thrown);
        // The run ended: finished or stopped, never stepping on for ever.
        EXPECT_NE(o.stepResult, PELUPDATE_STEP_AGAIN);
        // Success only with the files in place.
        if (o.runResult == PELUPDATE_RESULT_UPDATED) {
            EXPECT_TRUE(holdsTheFiles(work));
        }
        if (o.guarded && !o.finishedFirst) {
            ++guarded;
            // The barrier ended the run as failed with the internal error (or, when even
            // that failed, without further messages).
            if (o.runResult >= 0) {
                EXPECT_EQ(o.runResult, PELUPDATE_RESULT_FAILED);
                EXPECT_NE(std::find(o.errors.begin(), o.errors.end(), PELUPDATE_ERROR_INTERNAL),
                          o.errors.end());
            }
            // Once the packet was being extracted, the next run starts afresh rather than
            // repeating what failed.
            if (o.extracting) {
                const std::string ini = slurp(work / "UPDATE.INI");
                EXPECT_EQ(ini.find("STEP=INSTALL_PACKET"), std::string::npos) << ini;
            }
        }
    }
    // Most failures reach the entry point's barrier; some are handled where they happen.
    EXPECT_GT(guarded, 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, PelAllocFailure,
                         ::testing::Values(Scenario{"INSTALL_PACKET", PELUPDATE_RESULT_UPDATED},
                                           Scenario{"CREATE_DIFFLIST", PELUPDATE_RESULT_FAILED}),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return info.param.cleanResult == PELUPDATE_RESULT_UPDATED
                                        ? std::string("Extraction")
                                        : std::string("Comparison");
                         });

}  // namespace
