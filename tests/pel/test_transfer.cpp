// Transfer jobs on a connection to a scripted server: download, upload, range fetch.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pel/internal/comm.h"
#include "tests/pel/fixture.h"
#include "tests/pel/peer.h"

namespace {

using namespace peltest;

// The generator is seeded explicitly, so the same n and seed give the same bytes on each run. A
// test can therefore hand one vector to the scripted server and later compare the client's result
// with it.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Failures come back as marker strings rather than as test failures, so a caller's EXPECT_EQ
// prints what went wrong next to the contents it wanted. An empty file gives an empty string,
// which differs from both markers.
std::string readFile(const std::string& path) {
    int h = PelFileOpen(path.c_str(), PEL_FILE_READ, 0, 0);
    if (h < 0) return "<missing>";
    std::string s(static_cast<size_t>(PelFileGetSize(h)), '\0');
    const int64_t read = PelFileRead(h, s.data(), static_cast<int64_t>(s.size()));
    PelFileClose(h);
    if (read != static_cast<int64_t>(s.size())) return "<short read>";
    return s;
}

// Takes the full path of the file and creates the directories above it first; the download test
// relies on this for its "D" subdirectory. Old contents are truncated away, so a path can be
// reused with shorter data. A failed write is recorded with EXPECT, and the calling test goes on.
void writeFile(const std::string& path, const std::string& data) {
    PelFileCreateDirs(path.c_str());
    int h = PelFileOpen(path.c_str(), PEL_FILE_WRITE | PEL_FILE_CREATE | PEL_FILE_TRUNCATE, 0, 0);
    EXPECT_EQ(PelFileWrite(h, data.data(), static_cast<int64_t>(data.size())),
              static_cast<int64_t>(data.size()));
    PelFileClose(h);
}

// Gives each test its own temporary directory and one connection slot. conn_ is registered with
// the library as the owner pointer, so it turns null by itself once a close has completed. Tests
// that run several cases wait for that null before they call connect() again.
class PelTransfers : public PelTest {
protected:
    void SetUp() override {
        PelTest::SetUp();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal. The returned pointer refers to this local array, and the
        // assignment to dir_ copies the text before the array goes away.
        char tmpl[] = "/tmp/pel-transfer-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        // Tests that closed the connection themselves arrive here with conn_ null and skip this.
        // For the others the close completes during work passes, and the wait keeps the fixture
        // alive until the library has cleared conn_ through the registered pointer.
        if (conn_) {
            PelCommClose(conn_);
            pump([&] { return conn_ == nullptr; });
        }
        PelDirRemoveTree(dir_.c_str());
        PelTest::TearDown();
    }
    // Opens a connection to the scripted server on the loopback address and pumps until it is up.
    // The address format is host, comma, port. Because the wait compares with >=, a connection
    // that has already moved past CONNECTED to a higher state ends it too.
    bool connect(uint16_t port) {
        PelCommDescriptor d;
        PelCommDescriptorInit(&d);
        std::snprintf(d.address, sizeof(d.address), "127.0.0.1,%u", port);
        // 0x80020 is 524320 bytes, well above the largest block answer in these tests, which is
        // 65536 data bytes plus headers.
        d.recvBufferSize = d.sendBufferSize = 0x80020;
        conn_ = PelCommCreate(nullptr, &d);
        // Hands the library the address of conn_. This is what makes the later waits for conn_ ==
        // nullptr end, so without it they would run until pump gives up.
        PelCommSetOwner(conn_, &conn_);
        return pump([&] { return PelCommGetState(conn_) >= PELCOMM_STATE_CONNECTED; });
    }
    // Copies conn_ by value, so it has to be called after connect(). The defaults are one request
    // at a time and no repetition, which makes a bad or missing answer end the job at once; tests
    // that need parallel requests, repeats or a pace change the returned struct.
    PelTransferParams params(uint32_t block, uint32_t timeout = 3000) {
        PelTransferParams p{};
        p.connection = conn_;
        p.channel = 5;
        p.blockSize = block;
        p.parallel = 1;
        p.repetitions = 0;
        p.timeout = timeout;
        return p;
    }
    // Steps the job with the work passes until it finishes; returns its error.
    int run(PelTransfer* t) {
        // Takes over the job: t is released before returning and must not be used afterwards. The
        // last step result is kept in r, so that it can be checked against the job's error.
        int r = PELTRANSFER_RUNNING;
        EXPECT_TRUE(pump([&] { return (r = PelTransferStep(t)) != PELTRANSFER_RUNNING; }));
        // Ties the two ways of reporting together: a job is DONE exactly when its error is 0.
        EXPECT_EQ(r == PELTRANSFER_DONE, PelTransferGetError(t) == 0);
        // The error has to be read before the release, because it lives in the job.
        int e = PelTransferGetError(t);
        PelTransferRelease(t);
        return e;
    }
    std::string dir_;
    PelCommObject* conn_ = nullptr;
};

// With 40000 bytes and blocks of 16384 the client should ask for 16384, 16384 and 7232 bytes at
// offsets 0, 16384 and 32768. The target already exists, so the test also shows that the finished
// download replaces it.
TEST_F(PelTransfers, DownloadGoesThroughTempFileIntoTheTarget) {
    const std::vector<uint8_t> data = randomBytes(40000, 1);
    Peer peer([&data](Peer& p, Conn& c) {
        WireFrame f;
        if (!p.expect(c, PELMSG_FILE_ANNOUNCE, &f)) return;
        // The remote name must go out unchanged, backslash included, and on the channel set by
        // params().
        if (f.payload != bytes("sub\\UPDATE.LST") || f.channel != 5) p.fail("announce differs");
        p.answer(c, f, PELMSG_FILE_ANNOUNCE, 0, le32(static_cast<uint32_t>(data.size())));
        // Blocks of at most 16384 bytes, in order.
        uint32_t expected = 0;
        // The peer advances by what it has served, so a repeated, skipped or reordered request
        // shows up as an offset that differs from expected.
        while (expected < data.size()) {
            if (!p.expect(c, PELMSG_RANGE, &f)) return;
            const uint32_t off = readLe32(f.payload, 0), len = readLe32(f.payload, 4);
            if (off != expected || len != std::min<uint32_t>(16384, data.size() - off))
                p.fail("block request differs");
            // Answer with message 88 (16-bit length) every other block.
            std::vector<uint8_t> a = le32(off);
            // Offsets 0 and 32768 are multiples of 32768 and get the 32-bit length; offset 16384
            // gets the 16-bit form. One download thus covers both answer layouts.
            if (off % 32768 == 0) {
                auto l = le32(len);
                a.insert(a.end(), l.begin(), l.end());
            } else {
                auto l = le16(static_cast<uint16_t>(len));
                a.insert(a.end(), l.begin(), l.end());
            }
            a.insert(a.end(), data.begin() + off, data.begin() + off + len);
            p.answer(c, f, off % 32768 == 0 ? PELMSG_RANGE : PELMSG_RANGE_SHORT, 0, a);
            expected += len;
        }
        // The peer stays here until the client hangs up, which is why the test closes the
        // connection before it calls peer.finish().
        c.waitClosed(5000);
    });
    ASSERT_TRUE(connect(peer.port()));
    const std::string target = dir_ + "/D/ULDATA.LST";
    // Different text in the old file makes the later comparison fail if the target was left
    // untouched.
    writeFile(target, "old contents");
    PelTransferParams p = params(16384);
    int progress = 0;
    p.extraUser = &progress;
    // Sees the frames of the job's channel and counts block answers only. Returning NOT_MINE
    // leaves the frame to the job; the download would not get its data if the handler claimed it.
    // The answer to the announcement has another code, so the count ends at 3.
    p.extraHandler = [](void* user, const PelFrameInfo* f) {
        if (f->code == PELMSG_RANGE || f->code == PELMSG_RANGE_SHORT) ++*static_cast<int*>(user);
        return PELCOMM_VERDICT_NOT_MINE;
    };
    EXPECT_EQ(run(PelTransferDownloadFile(&p, "sub\\UPDATE.LST", target.c_str())), 0);
    EXPECT_EQ(readFile(target), std::string(data.begin(), data.end()));
    // The temporary file sits beside the target, in D, and must be gone once its contents have
    // become the target.
    EXPECT_EQ(PelFileExists((dir_ + "/D/TEMP.TMP").c_str()), 0);
    EXPECT_EQ(progress, 3);
    PelCommClose(conn_);
    pump([&] { return conn_ == nullptr; });
    EXPECT_TRUE(peer.finish().empty());
}

// A server that announces a size of 0 must not cost the user the existing file. The job has to
// stop right after the announcement, with its own error code and without a temporary file.
TEST_F(PelTransfers, ZeroSizeAnnouncementEndsWithError5AndLeavesTargetAlone) {
    Peer peer([](Peer& p, Conn& c) {
        WireFrame f;
        if (!p.expect(c, PELMSG_FILE_ANNOUNCE, &f)) return;
        p.answer(c, f, PELMSG_FILE_ANNOUNCE, 0, le32(0));
        std::vector<WireFrame> extra;
        // Frames that arrive before the hang-up are collected in extra, so a single block request
        // after the zero announcement fails the test.
        if (!c.waitClosed(5000, &extra) || !extra.empty()) p.fail("blocks requested");
    });
    ASSERT_TRUE(connect(peer.port()));
    const std::string target = dir_ + "/ULDATA.LST";
    writeFile(target, "keep me");
    PelTransferParams p = params(16384);
    EXPECT_EQ(run(PelTransferDownloadFile(&p, "UPDATE.LST", target.c_str())),
              PELTRANSFER_ERROR_ZERO_FILE);
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_EQ(PelFileExists((dir_ + "/TEMP.TMP").c_str()), 0);
    PelCommClose(conn_);
    pump([&] { return conn_ == nullptr; });
    EXPECT_TRUE(peer.finish().empty());
}

// The file is 100 bytes in one block, but the first answer carries 50. The client must then ask
// for offset 50, length 50, and at that point the server hangs up. The old target stays, and the
// 50 bytes received so far remain in the temporary file.
TEST_F(PelTransfers, InterruptedDownloadLeavesTempFileAndOldTarget) {
    Peer peer([](Peer& p, Conn& c) {
        WireFrame f;
        if (!p.expect(c, PELMSG_FILE_ANNOUNCE, &f)) return;
        p.answer(c, f, PELMSG_FILE_ANNOUNCE, 0, le32(100));
        if (!p.expect(c, PELMSG_RANGE, &f)) return;
        std::vector<uint8_t> a = le32(0);
        auto l = le32(50);
        a.insert(a.end(), l.begin(), l.end());
        // The vector already holds the 8 header bytes, offset and length, so this appends 50 data
        // bytes behind them.
        a.resize(a.size() + 50, 'z');
        p.answer(c, f, PELMSG_RANGE, 0, a);  // half of the block
        if (!p.expect(c, PELMSG_RANGE, &f)) return;
        if (readLe32(f.payload, 0) != 50 || readLe32(f.payload, 4) != 50)
            p.fail("the rest of a short block is asked again");
        c.close();
    });
    ASSERT_TRUE(connect(peer.port()));
    const std::string target = dir_ + "/x.bin";
    writeFile(target, "old");
    PelTransferParams p = params(100);
    EXPECT_EQ(run(PelTransferDownloadFile(&p, "x.bin", target.c_str())), PELTRANSFER_ERROR_LOST);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(readFile(dir_ + "/TEMP.TMP"), std::string(50, 'z'));
    EXPECT_TRUE(peer.finish().empty());
}

// One upload run: the block size asked for, the file size, the block lengths the server should
// see, and the message form. The header is 6 bytes for a 32-bit offset with a 16-bit length, and 8
// bytes when the length has 32 bits too.
struct UploadCase {
    const char* name;
    uint32_t block;
    size_t size;
    std::vector<uint32_t> blocks;
    uint32_t code;
    size_t header;
};

// Checks how a file is cut into blocks: 40000 bytes give 16384 + 16384 + 7232 or 32768 + 7232,
// depending on the block size. An empty file gives no data block at all, just the end marker.
TEST_F(PelTransfers, UploadSendsBlocksAndTheEndMarker) {
    const std::vector<UploadCase> cases = {
        {"small blocks", 16384, 40000, {16384, 16384, 7232}, PELMSG_UPLOAD, 6},
        {"large blocks", 32768, 40000, {32768, 7232}, PELMSG_UPLOAD_LARGE, 8},
        {"empty file", 16384, 0, {}, PELMSG_UPLOAD, 6},
    };
    for (const UploadCase& uc : cases) {
        const std::vector<uint8_t> data = randomBytes(uc.size, 3);
        const std::string local = dir_ + "/ULDIFF.LST";
        writeFile(local, std::string(data.begin(), data.end()));
        // The peer's script fills both vectors from its own thread. They are declared before the
        // peer so that they outlive it, and they are compared only after peer.finish().
        std::vector<uint8_t> received;
        std::vector<uint32_t> lengths;
        Peer peer([&](Peer& p, Conn& c) {
            WireFrame f;
            for (size_t i = 0; i < uc.blocks.size(); ++i) {
                if (!p.expect(c, uc.code, &f)) return;
                const uint32_t off = readLe32(f.payload, 0);
                const uint32_t len =
                    uc.header == 6 ? (f.payload[4] | (f.payload[5] << 8)) : readLe32(f.payload, 4);
                // Requiring the offset to equal the bytes received so far proves that blocks come
                // in order without gaps or overlap. The size check proves that the declared length
                // matches the data actually sent.
                if (off != received.size() || f.payload.size() != uc.header + len)
                    p.fail("block header differs");
                lengths.push_back(len);
                received.insert(received.end(), f.payload.begin() + uc.header, f.payload.end());
                // A 16-bit 1 accepts the block, and the client then goes on to the next;
                // UploadFailures answers with 0 to refuse.
                p.answer(c, f, uc.code, 0, le16(1));
            }
            // The end marker: message 87 with an all-zero header and no data.
            if (!p.expect(c, PELMSG_UPLOAD, &f)) return;
            // In the large-block case the marker still uses the PELMSG_UPLOAD code, but its zero
            // header is 8 bytes long instead of 6.
            if (f.payload != std::vector<uint8_t>(uc.header, 0)) p.fail("end marker differs");
            p.answer(c, f, PELMSG_UPLOAD, 0, le16(1));
            c.waitClosed(5000);
        });
        ASSERT_TRUE(connect(peer.port()));
        PelTransferParams p = params(uc.block);
        EXPECT_EQ(run(PelTransferUploadFile(&p, local.c_str())), 0) << uc.name;
        PelCommClose(conn_);
        pump([&] { return conn_ == nullptr; });
        EXPECT_TRUE(peer.finish().empty()) << uc.name;
        EXPECT_EQ(lengths, uc.blocks) << uc.name;
        EXPECT_EQ(received, data) << uc.name;
    }
}

// Two jobs run one after the other on the same connection. The missing local file must fail
// without sending anything, since the peer answers just one upload message and that one has to
// belong to the second job. The first failure must also leave the connection usable.
TEST_F(PelTransfers, UploadFailures) {
    Peer peer([](Peer& p, Conn& c) {
        WireFrame f;
        if (!p.expect(c, PELMSG_UPLOAD, &f)) return;
        p.answer(c, f, PELMSG_UPLOAD, 0, le16(0));  // refused
        c.waitClosed(5000);
    });
    ASSERT_TRUE(connect(peer.port()));
    PelTransferParams p = params(16384);
    EXPECT_EQ(run(PelTransferUploadFile(&p, (dir_ + "/missing").c_str())),
              PELTRANSFER_ERROR_LOCAL_FILE);
    writeFile(dir_ + "/f", "data");
    EXPECT_EQ(run(PelTransferUploadFile(&p, (dir_ + "/f").c_str())), PELTRANSFER_ERROR_REFUSED);
    PelCommClose(conn_);
    pump([&] { return conn_ == nullptr; });
    EXPECT_TRUE(peer.finish().empty());
}

// A single answer to a range request, and the error the job must end with.
struct RangeCase {
    const char* name;
    std::vector<uint8_t> answer;  // payload of the answer to the first request
    uint32_t code;
    int error;
};

// Each case asks for 8 bytes at offset 10 and gets one faulty answer. No repetition is allowed, so
// the job ends with the error of that answer, and the buffer must remain untouched.
TEST_F(PelTransfers, RangeFetchRejectsBadBlocks) {
    // Builds an answer whose declared length and real data size can disagree. For example,
    // block(10, 8, 4) claims 8 bytes at offset 10 but carries 4, which must be reported as a short
    // answer.
    auto block = [](uint32_t off, uint32_t declared, size_t actual) {
        std::vector<uint8_t> a = le32(off);
        auto l = le32(declared);
        a.insert(a.end(), l.begin(), l.end());
        a.resize(a.size() + actual, 'q');
        return a;
    };
    const std::vector<RangeCase> cases = {
        {"header too short", {1, 2, 3}, PELMSG_RANGE, PELTRANSFER_ERROR_SHORT_ANSWER},
        {"data shorter than declared", block(10, 8, 4), PELMSG_RANGE,
         PELTRANSFER_ERROR_SHORT_ANSWER},
        {"empty block", block(10, 0, 0), PELMSG_RANGE, PELTRANSFER_ERROR_EMPTY_BLOCK},
        {"wrong offset", block(11, 8, 8), PELMSG_RANGE, PELTRANSFER_ERROR_REFUSED},
        {"longer than asked", block(10, 9, 9), PELMSG_RANGE, PELTRANSFER_ERROR_REFUSED},
        {"unexpected message", {}, 20, PELTRANSFER_ERROR_REFUSED},
    };
    for (const RangeCase& rc : cases) {
        Peer peer([&rc](Peer& p, Conn& c) {
            WireFrame f;
            if (!p.expect(c, PELMSG_RANGE, &f)) return;
            if (readLe32(f.payload, 0) != 10 || readLe32(f.payload, 4) != 8)
                p.fail("range request differs");
            p.answer(c, f, rc.code, 0, rc.answer);
            c.waitClosed(5000);
        });
        ASSERT_TRUE(connect(peer.port()));
        PelTransferParams p = params(16384);
        // Starts as zeros while the faulty answers carry 'q' bytes, so any byte copied before the
        // checks were finished would show in the comparison below.
        std::vector<uint8_t> buf(8, 0);
        EXPECT_EQ(
            run(PelTransferFetchRange(&p, 10, 8, -1, buf.data(), buf.size(), nullptr, nullptr)),
            rc.error)
            << rc.name;
        EXPECT_EQ(buf, std::vector<uint8_t>(8, 0)) << rc.name;
        PelCommClose(conn_);
        pump([&] { return conn_ == nullptr; });
        EXPECT_TRUE(peer.finish().empty()) << rc.name;
    }
}

// A one-shot event between the peer's thread and the test.
class Signal {
public:
    // The flag is kept under the lock, so a set() that comes before the wait() is not lost.
    void set() {
        std::lock_guard<std::mutex> g(lock_);
        set_ = true;
        cv_.notify_all();
    }
    // Returns true at once if the signal is already set, and false if it stays unset for the whole
    // timeout.
    bool wait(int timeoutMs = 10000) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
    }
    // For use inside a pump condition, where blocking in wait() would stop the work passes that
    // have to send the request in the first place.
    bool isSet() {
        std::lock_guard<std::mutex> g(lock_);
        return set_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Releasing a job whose block request is still waiting: the answer that arrives afterwards
// must reach neither the freed job nor its data handler, and the channel's pending request
// must not be failed into the freed job (AddressSanitizer watches).
TEST_F(PelTransfers, ReleaseWhileABlockIsRequestedEndsTheJobAtOnce) {
    // Declared before the peer and therefore destroyed after it, since the peer's script uses them
    // by reference.
    Signal requested, go, answered;
    Peer peer([&](Peer& p, Conn& c) {
        WireFrame f;
        if (!p.expect(c, PELMSG_RANGE, &f)) return;
        requested.set();
        if (!go.wait()) return p.fail("test did not release the job");
        std::vector<uint8_t> block = le32(0);
        auto len = le32(8);
        block.insert(block.end(), len.begin(), len.end());
        block.resize(block.size() + 8, 'x');
        p.answer(c, f, PELMSG_RANGE, 0, block);
        answered.set();
        // The peer hangs up after its answer; the client reads the answer first.
        c.close();
    });
    ASSERT_TRUE(connect(peer.port()));
    // The timeout is long so that the request is still pending at the release and has not already
    // been given up.
    PelTransferParams p = params(8, 60000);
    struct Seen {
        int blocks = 0;
    } seen;
    // The range is 16 bytes in blocks of 8, so the one answer the peer sends could not complete
    // the job. Neither a file nor a buffer is given; data would reach the test through the handler
    // alone.
    PelTransfer* t = PelTransferFetchRange(
        &p, 0, 16, -1, nullptr, 0,
        [](void* user, uint32_t, const uint8_t*, uint32_t) {
            ++static_cast<Seen*>(user)->blocks;
            return 0;
        },
        &seen);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(pump([&] {
        EXPECT_EQ(PelTransferStep(t), PELTRANSFER_RUNNING);
        return requested.isSet();
    }));
    // No work pass runs between the answer and the release: it waits in the socket.
    go.set();
    // Blocks on the signal instead of pumping, because a work pass here would deliver the answer
    // to the job while it still exists.
    ASSERT_TRUE(answered.wait());
    PelTransferRelease(t);
    // These passes read the late answer and then the hang-up. Waiting for the closed state makes
    // sure the answer has been processed before the block count is checked.
    EXPECT_TRUE(pump([&] { return PelCommGetState(conn_) == PELCOMM_STATE_CLOSED || !conn_; }));
    EXPECT_EQ(seen.blocks, 0);
    EXPECT_TRUE(peer.finish().empty());
}

// The pace callback is asked before every block request: nothing is requested while it says
// "not yet", and what it granted adds up to the range.
TEST_F(PelTransfers, RangeFetchAsksThePaceBeforeEveryBlock) {
    const std::vector<uint8_t> data = randomBytes(5000, 11);
    Peer peer([&data](Peer& p, Conn& c) { p.serveRanges(c, data, 0xFFFF); });
    ASSERT_TRUE(connect(peer.port()));
    // Acts as a gate: the test puts in a number of grants and the callback uses them up, counting
    // refusals and adding up the lengths it let through.
    struct Pace {
        int grants = 0;  // requests it still lets go
        int refusals = 0;
        uint64_t granted = 0;
    } pace;
    PelTransferParams p = params(1024);
    // Two requests could be in flight, so it is the pace and not the parallel limit that holds the
    // job to one block at a time.
    p.parallel = 2;
    p.pace = [](void* user, uint32_t length) {
        auto* self = static_cast<Pace*>(user);
        if (self->grants == 0) {
            ++self->refusals;
            return 0;
        }
        --self->grants;
        self->granted += length;
        return 1;
    };
    p.paceUser = &pace;
    std::vector<uint8_t> buf(4000, 0);
    PelTransfer* t =
        PelTransferFetchRange(&p, 1000, 4000, -1, buf.data(), buf.size(), nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(pump([&] {
        EXPECT_EQ(PelTransferStep(t), PELTRANSFER_RUNNING);
        // Fifty refusals show that the job keeps asking on later steps after a "no" and stays
        // RUNNING without failing.
        return pace.refusals >= 50;
    }));
    EXPECT_EQ(PelTransferGetBytes(t), 0u);
    // One block at a time: each arrives before the next is let go.
    for (int block = 1; block <= 4; ++block) {
        pace.grants = 1;
        ASSERT_TRUE(pump([&] {
            // Compares with FAILED and not with RUNNING, as the step that takes in the last block
            // may already report DONE.
            EXPECT_NE(PelTransferStep(t), PELTRANSFER_FAILED);
            return PelTransferGetBytes(t) >= static_cast<uint64_t>(block) * 1024 ||
                   PelTransferGetBytes(t) == 4000;
        })) << block;
        EXPECT_EQ(pace.grants, 0);
    }
    // The callback is given the real length of each request: 3 * 1024 + 928, with the last one
    // already cut to the rest of the range.
    EXPECT_EQ(pace.granted, 4000u);
    EXPECT_EQ(run(t), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 1000));
    PelCommClose(conn_);
    pump([&] { return conn_ == nullptr; });
    peer.finish();
}

// First writes bytes 1000 to 4999 of the data into an existing file of 1000 bytes, then cancels a
// second job on the same connection.
TEST_F(PelTransfers, RangeFetchIntoFileAndCancel) {
    const std::vector<uint8_t> data = randomBytes(5000, 9);
    Peer peer([&data](Peer& p, Conn& c) { p.serveRanges(c, data, 0xFFFF); });
    ASSERT_TRUE(connect(peer.port()));
    const std::string path = dir_ + "/UPDATE.PCK";
    writeFile(path, std::string(1000, '-'));
    int h = PelFileOpen(path.c_str(), PEL_FILE_WRITE | PEL_FILE_READ, 0, 0);
    PelTransferParams p = params(1024);
    // Resume at offset 1000 of the file.
    PelTransfer* t = PelTransferFetchRange(&p, 1000, 4000, h, nullptr, 0, nullptr, nullptr);
    // The size is the length of the range, 4000, and not its end at 5000.
    EXPECT_EQ(PelTransferGetSize(t), 4000u);
    EXPECT_EQ(run(t), 0);
    // The handle belongs to the test and not to the job. It is closed after run() has released the
    // job and before the file is read back.
    PelFileClose(h);
    std::string want(1000, '-');
    want.append(data.begin() + 1000, data.end());
    EXPECT_EQ(readFile(path), want);

    // A cancelled job ends with error 10 and closes its channel.
    t = PelTransferFetchRange(
        &p, 0, 5000, -1, nullptr, 0, [](void*, uint32_t, const uint8_t*, uint32_t) { return 0; },
        nullptr);
    EXPECT_EQ(PelTransferStep(t), PELTRANSFER_RUNNING);
    // The cancelled job still has to be stepped to its end and released, which run() does.
    PelTransferCancel(t);
    EXPECT_EQ(run(t), PELTRANSFER_ERROR_CANCELLED);
    PelCommClose(conn_);
    pump([&] { return conn_ == nullptr; });
    peer.finish();
}

}  // namespace

namespace {

// Hands turns between the peer's thread and the test: the peer waits for turn n.
class Turns {
public:
    // Keeps the highest turn, so a lower number given later cannot take back a turn.
    void give(int n) {
        std::lock_guard<std::mutex> g(lock_);
        given_ = std::max(given_, n);
        cv_.notify_all();
    }
    // Passes at once if turn n or a later one has been given, and returns false after ten seconds
    // so that a stuck test ends with a message.
    bool await(int n) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, std::chrono::seconds(10), [&] { return given_ >= n; });
    }
    int given() {
        std::lock_guard<std::mutex> g(lock_);
        return given_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    int given_ = 0;
};

// Returns the complete encoded frame as raw bytes, so a test can cut it into parts or damage
// single bytes before sending. Channel and id are copied from the request so that the client can
// match the answer to it. off + len must not exceed data.size().
std::vector<uint8_t> blockAnswer(const WireFrame& req, const std::vector<uint8_t>& data,
                                 uint32_t off, uint32_t len) {
    WireFrame a;
    a.channel = req.channel;
    a.id = req.id;
    a.code = PELMSG_RANGE;
    a.payload = le32(off);
    const auto l = le32(len);
    a.payload.insert(a.payload.end(), l.begin(), l.end());
    a.payload.insert(a.payload.end(), data.begin() + off, data.begin() + off + len);
    return encode(a);
}

// A range fetch through a handler with lent memory: what the handler saw, and where.
struct LentSink {
    explicit LentSink(size_t size) : got(size) {}
    // Starts the fetch of [0, size) into this sink; null when the job cannot start.
    PelTransfer* fetch(PelTransferParams& p) {
        // The job keeps a pointer to this sink, so the sink must stay at its address until the job
        // is released.
        PelTransfer* t = PelTransferFetchRange(
            &p, 0, static_cast<uint32_t>(got.size()), -1, nullptr, 0,
            [](void* user, uint32_t offset, const uint8_t* bytes, uint32_t length) {
                auto* s = static_cast<LentSink*>(user);
                ++s->blocks;
                // Counts the blocks whose data pointer is the start of the lent memory, meaning
                // they were received there directly and not in some other buffer.
                s->inLent += bytes == s->lent.data();
                // Placing the data by offset keeps the result right when parallel requests are
                // answered in another order. got covers the whole range, so offset + length stays
                // inside it.
                std::memcpy(s->got.data() + offset, bytes, length);
                return 0;
            },
            this);
        if (t) {
            pel::transferLend(t, [this](uint32_t, uint32_t length) {
                // Resizing may move the storage, so a pointer lent earlier must not be used after
                // the next call. Clearing it also keeps bytes of an earlier block from passing as
                // new ones.
                lent.assign(length, 0);
                return lent.data();
            });
        }
        return t;
    }
    std::vector<uint8_t> lent;
    std::vector<uint8_t> got;
    int inLent = 0;
    int blocks = 0;
};

}  // namespace

// Block answers whose data arrive after their header (the client reads in between) land in
// the buffer as a whole; a damaged one is still dropped as a whole and the block asked again.
TEST_F(PelTransfers, RangeAnswersArrivingInPartsFillTheBuffer) {
    constexpr uint32_t kBlock = 65536;
    const std::vector<uint8_t> data = randomBytes(3 * kBlock, 5);
    enum class Damage { None, Checksum, EndByte, Data };
    const struct {
        const char* name;
        Damage damage;
    } cases[] = {{"whole", Damage::None},
                 {"checksum", Damage::Checksum},
                 {"end byte", Damage::EndByte},
                 {"data", Damage::Data}};
    for (const auto& dc : cases) {
        Turns sent, go;  // the peer sent part n; the test read it
        Peer peer([&](Peer& p, Conn& c) {
            int part = 0;
            for (uint32_t off = 0; off < data.size(); off += kBlock) {
                for (int attempt = 0; attempt < 2; ++attempt) {
                    WireFrame req;
                    if (!p.expect(c, PELMSG_RANGE, &req)) return;
                    std::vector<uint8_t> a = blockAnswer(req, data, off, kBlock);
                    // True for the block at offset 65536 on its first attempt only; the second
                    // attempt sends the same block intact and leaves the inner loop.
                    const bool damaged = dc.damage != Damage::None && off == kBlock && attempt == 0;
                    if (damaged && dc.damage == Damage::Checksum) a[23] ^= 1;
                    if (damaged && dc.damage == Damage::EndByte) a.back() = 0x04;
                    // Byte 30000 lies in the second part of the frame, so by the time the damage
                    // arrives the client has already begun to take the block in.
                    if (damaged && dc.damage == Damage::Data) a[30000] ^= 0x10;
                    // Header and a little data first, the rest once the client has read them.
                    c.sendRaw(std::vector<uint8_t>(a.begin(), a.begin() + 1000));
                    // Parts are numbered across blocks and attempts, so a repeated block gets a
                    // new number and the test cannot mistake it for one already read.
                    sent.give(++part);
                    if (!go.await(part)) return p.fail("the client did not read");
                    c.sendRaw(std::vector<uint8_t>(a.begin() + 1000, a.end()));
                    if (!damaged) break;
                }
            }
            c.waitClosed(5000);
        });
        ASSERT_TRUE(connect(peer.port()));
        // A dropped answer is noticed when the request times out, so the timeout is short here and
        // one repetition is allowed.
        PelTransferParams p = params(kBlock, 500);
        p.repetitions = 1;
        std::vector<uint8_t> buf(data.size(), 0);
        PelTransfer* t = PelTransferFetchRange(&p, 0, static_cast<uint32_t>(data.size()), -1,
                                               buf.data(), buf.size(), nullptr, nullptr);
        ASSERT_NE(t, nullptr);
        int r = PELTRANSFER_RUNNING;
        ASSERT_TRUE(pump([&] {
            r = PelTransferStep(t);
            // The peer is ahead by a part and waits in go.await(). The passes must come before the
            // turn is given; otherwise both parts could be read together and the split would not
            // be tested.
            if (sent.given() > go.given()) {
                // What the peer sent is in the socket: a few passes read it all.
                for (int i = 0; i < 3; ++i) PelCommWork();
                go.give(sent.given());
            }
            return r != PELTRANSFER_RUNNING;
        })) << dc.name;
        EXPECT_EQ(r, PELTRANSFER_DONE) << dc.name;
        EXPECT_EQ(PelTransferGetError(t), 0) << dc.name;
        // The damaged block must not count towards the bytes received, or the sum would be 4 *
        // 65536 instead of 3 * 65536.
        EXPECT_EQ(PelTransferGetBytes(t), data.size()) << dc.name;
        PelTransferRelease(t);
        EXPECT_TRUE(buf == data) << dc.name;
        EXPECT_EQ(go.given(), dc.damage == Damage::None ? 3 : 4) << dc.name;
        PelCommClose(conn_);
        pump([&] { return conn_ == nullptr; });
        EXPECT_TRUE(peer.finish().empty()) << dc.name;
    }
}

// A job released while half of a block answer is in: the rest of the answer must not be
// written into the buffer, which is gone (AddressSanitizer watches), and the connection goes
// on with the frames after it.
TEST_F(PelTransfers, ReleaseWhileAnAnswerArrivesLeavesTheBufferAlone) {
    constexpr uint32_t kBlock = 65536;
    const std::vector<uint8_t> data = randomBytes(kBlock, 6);
    Turns sent, go;
    Peer peer([&](Peer& p, Conn& c) {
        WireFrame req;
        if (!p.expect(c, PELMSG_RANGE, &req)) return;
        const std::vector<uint8_t> a = blockAnswer(req, data, 0, kBlock);
        c.sendRaw(std::vector<uint8_t>(a.begin(), a.begin() + 1000));
        sent.give(1);
        if (!go.await(1)) return p.fail("the client did not read");
        c.sendRaw(std::vector<uint8_t>(a.begin() + 1000, a.end()));
        sent.give(2);
        c.waitClosed(5000);
    });
    ASSERT_TRUE(connect(peer.port()));
    PelTransferParams p = params(kBlock, 60000);
    // Held on the heap through a pointer so that reset() really frees it, which lets
    // AddressSanitizer report a late write.
    auto buf = std::make_unique<std::vector<uint8_t>>(kBlock, 0);
    PelTransfer* t =
        PelTransferFetchRange(&p, 0, kBlock, -1, buf->data(), buf->size(), nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(pump([&] {
        EXPECT_EQ(PelTransferStep(t), PELTRANSFER_RUNNING);
        return sent.given() >= 1;
    }));
    // Reads the first part, so that the answer is half received when the job is released.
    for (int i = 0; i < 3; ++i) PelCommWork();
    // The job must go before its buffer: while it exists it may still write there.
    PelTransferRelease(t);
    buf.reset();
    go.give(1);
    ASSERT_TRUE(pump([&] { return sent.given() >= 2; }));
    for (int i = 0; i < 3; ++i) PelCommWork();
    // The rest of the frame has to be read and discarded by its length. If it were taken for the
    // start of a new frame, the connection would not stay up.
    EXPECT_EQ(PelCommGetState(conn_), PELCOMM_STATE_CONNECTED);
    PelCommClose(conn_);
    pump([&] { return conn_ == nullptr; });
    EXPECT_TRUE(peer.finish().empty());
}

// With lent memory a handler sees each block that arrived in parts in that memory, a damaged
// one never, and the blocks add up to the range.
TEST_F(PelTransfers, RangeFetchThroughAHandlerReceivesIntoLentMemory) {
    constexpr uint32_t kBlock = 65536;
    const std::vector<uint8_t> data = randomBytes(2 * kBlock, 8);
    Turns sent, go;
    Peer peer([&](Peer& p, Conn& c) {
        int part = 0;
        for (uint32_t off = 0; off < data.size(); off += kBlock) {
            for (int attempt = 0; attempt < 2; ++attempt) {
                WireFrame req;
                if (!p.expect(c, PELMSG_RANGE, &req)) return;
                std::vector<uint8_t> a = blockAnswer(req, data, off, kBlock);
                const bool damaged = off == 0 && attempt == 0;
                // Byte 5000 is beyond the first 1000 bytes, so the damage arrives after the client
                // has started to receive the block.
                if (damaged) a[5000] ^= 0x20;
                c.sendRaw(std::vector<uint8_t>(a.begin(), a.begin() + 1000));
                sent.give(++part);
                if (!go.await(part)) return p.fail("the client did not read");
                c.sendRaw(std::vector<uint8_t>(a.begin() + 1000, a.end()));
                if (!damaged) break;
            }
        }
        c.waitClosed(5000);
    });
    ASSERT_TRUE(connect(peer.port()));
    LentSink seen(data.size());
    PelTransferParams p = params(kBlock, 500);
    p.repetitions = 1;
    PelTransfer* t = seen.fetch(p);
    ASSERT_NE(t, nullptr);
    int r = PELTRANSFER_RUNNING;
    ASSERT_TRUE(pump([&] {
        r = PelTransferStep(t);
        if (sent.given() > go.given()) {
            for (int i = 0; i < 3; ++i) PelCommWork();
            go.give(sent.given());
        }
        return r != PELTRANSFER_RUNNING;
    }));
    EXPECT_EQ(r, PELTRANSFER_DONE);
    PelTransferRelease(t);
    EXPECT_EQ(seen.blocks, 2);
    EXPECT_EQ(seen.inLent, 2);
    EXPECT_TRUE(seen.got == data);
    PelCommClose(conn_);
    pump([&] { return conn_ == nullptr; });
    EXPECT_TRUE(peer.finish().empty());
}

// One work pass hands over at most one block, so that its channel asks for the next block
// before the answers already waiting behind it are read: a server that has answered every
// request is not left idle while the client reads.
TEST_F(PelTransfers, EachBlockIsHandedOverInAPassOfItsOwn) {
    constexpr uint32_t kBlock = 4096;
    constexpr uint32_t kBlocks = 5;
    const std::vector<uint8_t> data = randomBytes(kBlocks * kBlock, 9);
    Turns asked, go;
    Peer peer([&](Peer& p, Conn& c) {
        std::vector<WireFrame> first(2);
        // Both requests are collected before either is answered; this relies on the job running
        // with parallel = 2.
        for (WireFrame& r : first)
            if (!p.expect(c, PELMSG_RANGE, &r)) return;
        asked.give(1);
        if (!go.await(1)) return p.fail("the client did not go on");
        // Both answers in one write: they wait in the client's socket together.
        std::vector<uint8_t> both;
        for (const WireFrame& r : first) {
            const auto a = blockAnswer(r, data, readLe32(r.payload, 0), kBlock);
            both.insert(both.end(), a.begin(), a.end());
        }
        c.sendRaw(both);
        // Two of the five blocks are already served, so three more requests are expected, and each
        // is answered by the offset it names.
        for (uint32_t served = 2; served < kBlocks; ++served) {
            WireFrame r;
            if (!p.expect(c, PELMSG_RANGE, &r)) return;
            c.sendRaw(blockAnswer(r, data, readLe32(r.payload, 0), kBlock));
        }
        c.waitClosed(5000);
    });
    ASSERT_TRUE(connect(peer.port()));
    LentSink seen(data.size());
    PelTransferParams p = params(kBlock);
    p.parallel = 2;
    PelTransfer* t = seen.fetch(p);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(pump([&] {
        (void)PelTransferStep(t);
        return asked.given() >= 1;
    }));
    go.give(1);
    // No pass runs until both answers are in the socket.
    pollfd fd{};
    ASSERT_EQ(PelCommGetPollFd(conn_, &fd), 1);
    // An answer takes 4096 data bytes plus 40 for the frame and its offset and length, so the two
    // make 2 * 4136 = 8272 bytes.
    const int both = 2 * static_cast<int>(kBlock + 40);
    int waiting = 0;
    // One write may still arrive in pieces, so the loop asks how many bytes are waiting until both
    // frames are there. It reads nothing itself, which leaves the data for the work pass below.
    for (int tries = 0; tries < 10000 && waiting < both; ++tries) {
        ::poll(&fd, 1, 1);
        ASSERT_EQ(::ioctl(fd.fd, FIONREAD, &waiting), 0);
    }
    ASSERT_EQ(waiting, both);
    // Exactly one pass: with both answers readable, a pass that did not stop after the first block
    // would bring the count to 2.
    PelCommWork();
    EXPECT_EQ(seen.blocks, 1) << "a pass read past the first block";
    int r = PELTRANSFER_RUNNING;
    ASSERT_TRUE(pump([&] { return (r = PelTransferStep(t)) != PELTRANSFER_RUNNING; }));
    EXPECT_EQ(r, PELTRANSFER_DONE);
    PelTransferRelease(t);
    EXPECT_EQ(seen.blocks, static_cast<int>(kBlocks));
    EXPECT_TRUE(seen.got == data);
    PelCommClose(conn_);
    pump([&] { return conn_ == nullptr; });
    EXPECT_TRUE(peer.finish().empty());
}
