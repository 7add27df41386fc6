// The update-server's side of the update protocol: UPDATE.LST of a version, packets built
// from exactly the files of a difference list (read back here by a reader of this test's own),
// packets kept per difference list, the not-ready answers and the dropped download.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"
#include "tools/update-server/catalogue.h"
#include "tools/update-server/updatestore.h"

namespace {

namespace fs = std::filesystem;
using namespace updsrv;

// Binary mode keeps the bytes as they are, which the size and CRC comparisons need. A file that
// cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the caller goes on.
    std::ofstream(p, std::ios::binary) << s;
}

// Plain zlib CRC-32 started from 0, used alike for file contents, difference lists and whole
// packets.
uint32_t crcOf(const std::string& s) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Each byte passes through uint8_t because a plain char may be signed, and 0xFF would then fill
// the upper bits. The top byte is widened to uint32_t before its shift so that it cannot reach the
// sign bit of an int. at() throws on a packet that is too short, which fails the test. The bytes
// 10 01 00 00 give 0x110, which is 272.
uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b.at(at)) | (static_cast<uint8_t>(b.at(at + 1)) << 8) |
           (static_cast<uint8_t>(b.at(at + 2)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b.at(at + 3))) << 24);
}
uint16_t le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b.at(at)) |
                                 (static_cast<uint8_t>(b.at(at + 1)) << 8));
}

// One file of a packet after unpacking: the name is the resolved one even if the packet kept it
// with the data, and method 0 means the content was stored as is.
struct Entry {
    std::string name;
    uint16_t method = 0;
    std::string content;
};

// Reads a packet the way the format describes it; fails the test on anything malformed.
std::vector<Entry> readPacket(const std::string& p, int* blocks = nullptr) {
    std::vector<Entry> out;
    EXPECT_EQ(p.substr(0, 4), "AR1V");
    // The first directory block starts at byte 16. Later blocks are reached only through the
    // offset stored in the block before.
    size_t block = 16;
    int count = 0;
    while (true) {
        ++count;
        // A block opens with 16 bytes, of which two values are used here: the length of its entry
        // area in bytes and the offset of the next block.
        const uint32_t area = le32(p, block), next = le32(p, block + 4);
        // Entries are 66 bytes each, so a full block of 32 has an area of 2112 bytes.
        for (size_t e = block + 16; e < block + 16 + area; e += 66) {
            Entry entry;
            // strnlen stops at the 46 bytes of the field, so a name without a terminator cannot
            // run into the numbers behind it.
            entry.name = std::string(p.data() + e, strnlen(p.data() + e, 46));
            const uint32_t length = le32(p, e + 46), offset = le32(p, e + 50);
            entry.method = le16(p, e + 62);
            EXPECT_EQ(le16(p, e + 64), 0x1000);
            std::string data = p.substr(offset, length);
            // A name too long for the field leaves it empty and travels ahead of the content: two
            // bytes of length, then the name. The entry's length covers this prefix too, so it
            // must be cut off before the content is read.
            if (entry.name.empty()) {
                const uint16_t n = le16(data, 0);
                entry.name = data.substr(2, n);
                data = data.substr(2 + n);
            }
            if (entry.method == 0) {
                entry.content = data;
            } else {
                // Compressed data is a row of chunks, each with its plain length, its packed
                // length and then the packed bytes. The step of 8 + packed lands on the next
                // chunk's lengths. Empty data has no chunk and gives empty content.
                for (size_t at = 0; at < data.size();) {
                    const uint32_t plain = le32(data, at), packed = le32(data, at + 4);
                    std::string chunk(plain, '\0');
                    // uncompress takes the room available through this variable and returns the
                    // length it wrote, so the later comparison catches a chunk that unpacks
                    // shorter than announced.
                    uLongf len = plain;
                    EXPECT_EQ(
                        uncompress(reinterpret_cast<Bytef*>(chunk.data()), &len,
                                   reinterpret_cast<const Bytef*>(data.data() + at + 8), packed),
                        Z_OK);
                    EXPECT_EQ(len, plain);
                    entry.content += chunk;
                    at += 8 + packed;
                }
            }
            out.push_back(entry);
        }
        // Offset 0 ends the chain.
        if (next == 0) break;
        block = next;
    }
    if (blocks) *blocks = count;
    return out;
}

// Gives each test its own catalogue, with one product and one version, next to an empty work
// folder. Tests change the settings first and then build their own store, since the store takes
// them in its constructor.
class UpdateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<vks::testing_support::TempDir>("update-store");
        base_ = tmp_->path();
        fs::create_directories(base_ / "work");
        // These two keys decide flags in the list: Sub/B.TXT is expected with "B" and OPT.CMD with
        // "O".
        spit(base_ / "cat" / "Prod" / "product.ini",
             "name=Prod\nminimal_set=Sub/B.TXT\nproject_options=OPT.CMD\n");
        version_ = base_ / "cat" / "Prod" / "1.2.0.3";
        // The fixed seed yields the same bytes in every run, and random bytes do not compress, so
        // RANDOM.BIN covers the case where packing does not pay.
        std::mt19937 rng(3);
        std::string random(100000, '\0');
        for (auto& c : random) c = static_cast<char>(rng());
        // The set covers a highly compressible file, a subfolder, an option file, incompressible
        // data, an empty file and a name too long for the packet's name field.
        files_ = {{"A.TXT", std::string(300000, 'a')},
                  {"Sub/B.TXT", "bee"},
                  {"OPT.CMD", "option"},
                  {"RANDOM.BIN", random},
                  {"EMPTY.DAT", ""},
                  {"a_name_that_is_longer_than_forty_five_characters_for_sure.txt", "long"}};
        for (const auto& [n, c] : files_) spit(version_ / n, c);
        // Made once the files exist. Tests that add files to the version folder later go on using
        // this same object.
        catalogue_ = std::make_unique<Catalogue>(base_ / "cat");
    }

    UpdateStoreSettings settings() {
        UpdateStoreSettings s;
        s.workDir = base_ / "work";
        return s;
    }

    // Waits until the store answers ready or failed for the difference list.
    UpdateStore::Readiness waitReady(UpdateStore& store, const VersionKey& key, uint32_t crc) {
        // Only Building keeps the loop going, so Unknown ends it as well. With 60000 rounds of at
        // least 1 ms, the wait lasts a minute or more before it gives up.
        for (int i = 0; i < 60000; ++i) {
            const auto r = store.ask(key, crc);
            if (r != UpdateStore::Readiness::Building) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Building here means that time ran out, so callers comparing with Ready or Failed fail
        // instead of hanging.
        return UpdateStore::Readiness::Building;
    }

    // Members are destroyed in reverse order, so the temporary folder, declared first, outlives
    // the catalogue that points into it.
    std::unique_ptr<vks::testing_support::TempDir> tmp_;
    fs::path base_, version_;
    std::map<std::string, std::string> files_;
    std::unique_ptr<Catalogue> catalogue_;
};

TEST_F(UpdateStoreTest, ListNamesEveryFileWithSizeFlagsAndCrc) {
    UpdateStore store(settings());
    std::string why;
    // Clients ask with three components; the version folder has four.
    const auto list = store.listText(*catalogue_, {"Prod", "1.2.0"}, false, why);
    ASSERT_TRUE(list) << why;
    std::map<std::string, std::vector<std::string>> lines;
    std::istringstream in(*list);
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        // Lines end in CR LF. getline removes only the LF, so the CR is checked and taken off
        // before the fields are split.
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string field;
        while (std::getline(ls, field, ',')) f.push_back(field);
        // Splitting with getline yields nothing after a final comma, so an empty last field has to
        // be added by hand: "a,b," gives two fields and needs a third.
        if (line.back() == ',') f.push_back("");
        ASSERT_EQ(f.size(), 9u) << line;
        lines[f[0]] = f;
    }
    ASSERT_EQ(lines.size(), files_.size());
    for (const auto& [name, content] : files_) {
        std::string wire = name;
        // The list uses backslashes, while the names in files_ are kept with slashes.
        std::replace(wire.begin(), wire.end(), '/', '\\');
        ASSERT_TRUE(lines.count(wire)) << wire;
        const auto& f = lines[wire];
        EXPECT_EQ(f[2], std::to_string(content.size())) << wire;
        // Field 7 is the letter C followed by the CRC of the uncompressed content in decimal.
        EXPECT_EQ(f[7], "C" + std::to_string(crcOf(content))) << wire;
    }
    EXPECT_EQ(lines["A.TXT"][4], "Z");  // compressible
    // Field 8 is the packed size: 300000 equal letters must shrink below 30000 bytes.
    EXPECT_LT(std::stoul(lines["A.TXT"][8]), 300000u / 10);
    EXPECT_EQ(lines["RANDOM.BIN"][4], "");  // does not pay
    EXPECT_EQ(lines["Sub\\B.TXT"][4], "B");
    EXPECT_EQ(lines["OPT.CMD"][4], "O");
    EXPECT_EQ(lines["EMPTY.DAT"][4], "");

    // An unknown version and an unknown product both give no list.
    EXPECT_FALSE(store.listText(*catalogue_, {"Prod", "9.9.9"}, false, why));
    EXPECT_FALSE(store.listText(*catalogue_, {"Other", "1.2.0"}, false, why));
}

TEST_F(UpdateStoreTest, PacketHoldsExactlyTheListedFilesAndIsKeptPerList) {
    UpdateStoreSettings s = settings();
    // Makes the store answer Building twice even if the packet is finished sooner, so the two
    // answers checked below do not depend on timing.
    s.notReadyAnswers = 2;
    UpdateStore store(s);
    const VersionKey key{"Prod", "1.2.0"};
    std::string why;
    const auto list = store.listText(*catalogue_, key, false, why);
    ASSERT_TRUE(list);
    // The difference list names three files, in the client's case and with doubled backslashes.
    std::string diff;
    std::istringstream in(*list);
    std::string line;
    while (std::getline(in, line)) {
        const std::string name = line.substr(0, line.find(','));
        if (name == "A.TXT" || name == "Sub\\B.TXT" || name.rfind("a_name", 0) == 0 ||
            name == "EMPTY.DAT") {
            std::string n = name == "Sub\\B.TXT" ? "SUB\\\\b.txt" : name;
            // The rest of the line still ends in its CR, so adding only the LF restores the line
            // ending of the original list.
            diff += n + line.substr(line.find(',')) + "\n";
        }
    }
    // The CRC of the list's text, together with product and version, is what a packet is filed
    // under.
    const uint32_t crc = crcOf(diff);
    // Asking does not start anything: the list has to be submitted first.
    EXPECT_EQ(store.ask(key, crc), UpdateStore::Readiness::Unknown);
    store.submitDiff(*catalogue_, key, false, crc, std::vector<uint8_t>(diff.begin(), diff.end()));
    // Two "not ready" answers first, whatever the build's pace.
    EXPECT_EQ(store.ask(key, crc), UpdateStore::Readiness::Building);
    EXPECT_EQ(store.ask(key, crc), UpdateStore::Readiness::Building);
    ASSERT_EQ(waitReady(store, key, crc), UpdateStore::Readiness::Ready);
    const auto packet = store.packet(key, crc);
    ASSERT_TRUE(packet);
    const std::string bytes = slurp(packet->path);
    EXPECT_EQ(bytes.size(), packet->size);
    // Size and checksum describe the finished packet file as a whole, not the files inside it.
    EXPECT_EQ(crcOf(bytes), packet->checksum);
    const auto entries = readPacket(bytes);
    ASSERT_EQ(entries.size(), 4u);
    std::map<std::string, Entry> byName;
    for (const auto& e : entries) byName[e.name] = e;
    EXPECT_EQ(byName["A.TXT"].method, 1);
    EXPECT_EQ(byName["A.TXT"].content, files_["A.TXT"]);
    // Packet names come out in upper case with single backslashes, although the list spelled this
    // one SUB\\b.txt.
    EXPECT_EQ(byName["SUB\\B.TXT"].content, "bee");
    EXPECT_EQ(byName["EMPTY.DAT"].content, "");
    // This name does not fit the 46-byte field, so it reaches the map through the name stored
    // ahead of the data.
    EXPECT_EQ(byName["A_NAME_THAT_IS_LONGER_THAN_FORTY_FIVE_CHARACTERS_FOR_SURE.TXT"].content,
              "long");

    // The same list on another connection gets the same packet without a new build.
    store.submitDiff(*catalogue_, key, false, crc, std::vector<uint8_t>(diff.begin(), diff.end()));
    ASSERT_EQ(waitReady(store, key, crc), UpdateStore::Readiness::Ready);
    // An equal path shows that the second submission led to the packet already kept.
    EXPECT_EQ(store.packet(key, crc)->path, packet->path);
    // Another product version does not see it.
    EXPECT_FALSE(store.packet({"Prod", "1.2.1"}, crc));
}

TEST_F(UpdateStoreTest, BadDifferenceListsFail) {
    UpdateStore store(settings());
    const VersionKey key{"Prod", "1.2.0"};
    // The CRC sent with this list is right, so the failure comes from the file name alone.
    const std::string unknown = "NOT_THERE.TXT,0,1,0,,,,C1,0\r\n";
    store.submitDiff(*catalogue_, key, false, crcOf(unknown),
                     std::vector<uint8_t>(unknown.begin(), unknown.end()));
    EXPECT_EQ(waitReady(store, key, crcOf(unknown)), UpdateStore::Readiness::Failed);
    // The same text builds a packet in other tests, although its size and CRC columns do not fit
    // A.TXT. What fails here is only the CRC sent with it, which is one too high.
    const std::string good = "A.TXT,0,1,0,,,,C1,0\r\n";
    store.submitDiff(*catalogue_, key, false, crcOf(good) + 1,
                     std::vector<uint8_t>(good.begin(), good.end()));
    EXPECT_EQ(waitReady(store, key, crcOf(good) + 1), UpdateStore::Readiness::Failed);
    // A name that climbs out of the version folder fails the whole list through the ordinary
    // Failed answer.
    const std::string outside = "..\\..\\secret,0,1,0,,,,C1,0\r\n";
    store.submitDiff(*catalogue_, key, false, crcOf(outside),
                     std::vector<uint8_t>(outside.begin(), outside.end()));
    EXPECT_EQ(waitReady(store, key, crcOf(outside)), UpdateStore::Readiness::Failed);
}

TEST_F(UpdateStoreTest, ManyFilesChainDirectoryBlocksAndOldPacketsGo) {
    std::string diff;
    // More files than two directory blocks hold, so the chain needs a middle block as well as a
    // first and a last one.
    for (int i = 0; i < 70; ++i) {
        const std::string n = "MANY" + std::to_string(i);
        spit(version_ / n, "content " + std::to_string(i));
        diff += n + ",0,1,0,,,,C1,0\r\n";
    }
    UpdateStoreSettings s = settings();
    s.maxPackets = 1;
    // Without compression every entry must show method 0, and its content is read back directly.
    s.compress = CompressMode::Never;
    UpdateStore store(s);
    const VersionKey key{"Prod", "1.2.0"};
    store.submitDiff(*catalogue_, key, false, crcOf(diff),
                     std::vector<uint8_t>(diff.begin(), diff.end()));
    ASSERT_EQ(waitReady(store, key, crcOf(diff)), UpdateStore::Readiness::Ready);
    const auto first = store.packet(key, crcOf(diff));
    ASSERT_TRUE(first);
    int blocks = 0;
    const auto entries = readPacket(slurp(first->path), &blocks);
    EXPECT_EQ(entries.size(), 70u);
    // 70 entries fill two blocks and put 6 into the third.
    EXPECT_EQ(blocks, 3);  // 32 entries per block
    for (const auto& e : entries) EXPECT_EQ(e.method, 0);

    // A second packet pushes the first out (one is kept).
    const std::string other = "A.TXT,0,1,0,,,,C1,0\r\n";
    store.submitDiff(*catalogue_, key, false, crcOf(other),
                     std::vector<uint8_t>(other.begin(), other.end()));
    ASSERT_EQ(waitReady(store, key, crcOf(other)), UpdateStore::Readiness::Ready);
    EXPECT_FALSE(store.packet(key, crcOf(diff)));
    // The file must leave the disk too, not just the store's records.
    EXPECT_FALSE(fs::exists(first->path));
}

TEST_F(UpdateStoreTest, DropHappensOncePerPacket) {
    UpdateStoreSettings s = settings();
    s.dropPacketAfter = 1000;
    UpdateStore store(s);
    const VersionKey key{"Prod", "1.2.0"};
    const std::string diff = "RANDOM.BIN,0,1,0,,,,C1,0\r\n";
    store.submitDiff(*catalogue_, key, false, crcOf(diff),
                     std::vector<uint8_t>(diff.begin(), diff.end()));
    ASSERT_EQ(waitReady(store, key, crcOf(diff)), UpdateStore::Readiness::Ready);
    const auto p = store.packet(key, crcOf(diff));
    ASSERT_TRUE(p);
    // Reaching the limit of 1000 exactly does not drop yet, while 1001 does. After that the packet
    // has had its drop, so even 5000 passes and a repeated download can finish.
    EXPECT_FALSE(store.dropNow(p->path, 0, 1000));
    EXPECT_TRUE(store.dropNow(p->path, 0, 1001));
    EXPECT_FALSE(store.dropNow(p->path, 0, 5000));
}

TEST_F(UpdateStoreTest, FilesLeftBehindAreRemoved) {
    {
        // The inner scope ends the store's life before the folder is looked at again, because the
        // clearing up is tied to its destruction.
        UpdateStore store(settings());
        std::string why;
        ASSERT_TRUE(store.listText(*catalogue_, {"Prod", "1.2.0"}, false, why));
        // Making a list already leaves files in the work folder, so there is something to remove
        // without any packet being built.
        EXPECT_FALSE(fs::is_empty(base_ / "work"));
    }
    // is_empty throws if the path does not exist, so this also shows that the folder itself stays.
    EXPECT_TRUE(fs::is_empty(base_ / "work"));
}

// A difference list that names one file; `variant` changes its text (and so its CRC) only.
std::vector<uint8_t> diffOf(const std::string& name, int variant) {
    // The variant goes into the second field, which the build does not hold against the file.
    // Variants 0 and 1 of one name therefore ask for the same content under different CRCs.
    const std::string text = name + "," + std::to_string(variant) + ",1,0,,,,C1,0\r\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}

uint32_t crcOf(const std::vector<uint8_t>& b) { return crcOf(std::string(b.begin(), b.end())); }

// Measures the files themselves, as a check on the numbers the store reports through usage().
uint64_t bytesBelow(const fs::path& dir) {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

TEST_F(UpdateStoreTest, FilesTheProtocolCannotCarryAreRefusedByName) {
    // Sparse: 4 GiB on paper, nothing on disk, and never read.
    const fs::path huge = version_ / "HUGE.ISO";
    std::ofstream(huge).close();
    // 0x100000000 is 4294967296, one more than a 32-bit size can express.
    fs::resize_file(huge, 0x100000000ull);
    const auto named = uncarriableFiles(*catalogue_);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0],
              "Prod/1.2.0.3/HUGE.ISO: 4294967296 bytes; the update protocol carries at most "
              "4294967295 bytes per file; version 1.2.0.3 of Prod is not offered for updates");

    UpdateStore store(settings());
    const VersionKey key{"Prod", "1.2.0"};
    std::string why;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.listText(*catalogue_, key, false, why));
    // This message gives the file's full path, while the one above starts at the product.
    EXPECT_NE(why.find(huge.string() + ": 4294967296 bytes"), std::string::npos) << why;
    // The list names only A.TXT, which could be carried, yet it must fail: one file that is too
    // large takes the whole version out of the offer.
    const auto diff = diffOf("A.TXT", 0);
    store.submitDiff(*catalogue_, key, false, crcOf(diff), diff);
    EXPECT_EQ(waitReady(store, key, crcOf(diff)), UpdateStore::Readiness::Failed);
    // The time limit guards against the 4 GiB being read before the refusal.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // One byte less is carried.
    fs::resize_file(huge, 0xFFFFFFFFull);
    EXPECT_TRUE(uncarriableFiles(*catalogue_).empty());
}

TEST_F(UpdateStoreTest, DifferenceListsPacketsAndDiskStayBounded) {
    UpdateStoreSettings s = settings();
    s.maxEntries = 4;
    s.maxPackets = 2;
    s.compress = CompressMode::Never;
    // One GiB is far more than this test writes, so only the limits on entries and packets can
    // push anything out here.
    s.maxCacheBytes = 1u << 30;
    UpdateStore store(s);
    const VersionKey key{"Prod", "1.2.0"};
    // Packets of one 100000-byte file, each under a list of its own.
    std::vector<uint32_t> crcs;
    // Waiting for each build before the next submission fixes the order of age, so it is certain
    // which packets are the newest.
    for (int i = 0; i < 6; ++i) {
        const auto diff = diffOf("RANDOM.BIN", i);
        crcs.push_back(crcOf(diff));
        store.submitDiff(*catalogue_, key, false, crcs.back(), diff);
        ASSERT_EQ(waitReady(store, key, crcs.back()), UpdateStore::Readiness::Ready);
        EXPECT_LE(store.usage().entries, 4u);
    }
    EXPECT_TRUE(store.packet(key, crcs[5]));
    EXPECT_TRUE(store.packet(key, crcs[4]));
    // With two packets kept, numbers 4 and 5 remain of 0 to 5, and number 3 is the first one gone.
    EXPECT_FALSE(store.packet(key, crcs[3]));
    // Failed lists are remembered within the same bound.
    for (int i = 0; i < 20; ++i) {
        const auto bad = diffOf("NOT_THERE.TXT", i);
        store.submitDiff(*catalogue_, key, false, crcOf(bad), bad);
        EXPECT_EQ(waitReady(store, key, crcOf(bad)), UpdateStore::Readiness::Failed);
    }
    EXPECT_LE(store.usage().entries, 4u);
    // Two packets of 100000 bytes of content, with 1000 bytes each to spare for header and
    // directory.
    EXPECT_LE(bytesBelow(base_ / "work"), 2 * 101000u);

    // A disk budget of one and a half packets keeps one, the newest.
    UpdateStoreSettings tight = settings();
    // A folder of its own, because the first store is still alive and its files would otherwise be
    // counted here.
    tight.workDir = base_ / "tight";
    fs::create_directories(tight.workDir);
    tight.compress = CompressMode::Never;
    tight.maxCacheBytes = 150000;
    UpdateStore small(tight);
    for (int i = 0; i < 4; ++i) {
        const auto diff = diffOf("RANDOM.BIN", i);
        small.submitDiff(*catalogue_, key, false, crcOf(diff), diff);
        ASSERT_EQ(waitReady(small, key, crcOf(diff)), UpdateStore::Readiness::Ready);
        // The packet just built must survive the clearing that makes room for it: two would need
        // over 200000 bytes, so the older one goes.
        EXPECT_TRUE(small.packet(key, crcOf(diff)));
        EXPECT_LE(small.usage().diskBytes, 150000u);
        EXPECT_LE(bytesBelow(tight.workDir), 150000u);
    }
}

TEST_F(UpdateStoreTest, BuildQueueIsBounded) {
    // The builder reports a finished packet on its own thread: holding that report holds the
    // builder, so the queue behind it fills up.
    std::mutex m;
    std::condition_variable cv;
    // Both flags are read and written under m. They are declared before the store, as are the
    // other objects the log callback refers to, so they outlive its builder thread.
    bool hold = true, held = false;
    std::vector<std::string> lines;
    UpdateStoreSettings s = settings();
    s.maxQueue = 2;
    s.log = [&](const std::string& line) {
        std::unique_lock<std::mutex> g(m);
        lines.push_back(line);
        // Only the report of a finished packet blocks. Refusals start with "difference list" and
        // must get through while the builder is held.
        if (line.rfind("packet ", 0) == 0) {
            held = true;
            cv.notify_all();
            // Waiting gives up m, so the test can look at held and further lines can be logged
            // meanwhile.
            cv.wait(g, [&] { return !hold; });
        }
    };
    UpdateStore store(s);
    // Whatever happens, the builder is let go before the store waits for it.
    struct Release {
        std::function<void()> f;
        // Runs before the store's destructor, since it is declared after the store, and also when
        // a failed ASSERT returns early. Without it the store would wait for a builder that nobody
        // lets go.
        ~Release() { f(); }
    } release{[&] {
        {
            std::lock_guard<std::mutex> g(m);
            hold = false;
        }
        cv.notify_all();
    }};
    const VersionKey key{"Prod", "1.2.0"};
    std::vector<uint32_t> crcs;
    for (int i = 0; i < 6; ++i) {
        const auto diff = diffOf("Sub\\B.TXT", i);
        crcs.push_back(crcOf(diff));
        store.submitDiff(*catalogue_, key, false, crcs.back(), diff);
        // Once the builder is held on the first packet, that one no longer counts as waiting.
        // Submitting on without this pause would leave the number of free places to chance.
        if (i == 0) {
            std::unique_lock<std::mutex> g(m);
            ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return held; }));
        }
    }
    EXPECT_EQ(store.usage().queued, 2u);
    // The first is built, two wait, the other three are refused at once.
    for (int i = 3; i < 6; ++i) EXPECT_EQ(store.ask(key, crcs[i]), UpdateStore::Readiness::Failed);
    // The destructor calls this again later, which only sets hold to false once more.
    release.f();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(waitReady(store, key, crcs[i]), UpdateStore::Readiness::Ready) << i;
    // The builder may still be logging, so lines is read under the same mutex.
    std::lock_guard<std::mutex> g(m);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "difference list Prod|1.2.0|" + std::to_string(crcs[3]) +
                            " refused: 2 packet builds are waiting already"),
              lines.end());
}

TEST_F(UpdateStoreTest, UnusedPacketsFailuresAndContentsExpire) {
    // Atomic because the test changes the time while the store's own thread may be reading it.
    std::atomic<uint64_t> clock{1000};
    UpdateStoreSettings s = settings();
    s.expirySeconds = 3600;
    s.clock = [&clock] { return clock.load(); };
    UpdateStore store(s);
    const VersionKey key{"Prod", "1.2.0"};
    const auto old = diffOf("A.TXT", 1), used = diffOf("A.TXT", 2), bad = diffOf("NONE", 3);
    for (const auto* d : {&old, &used, &bad}) {
        store.submitDiff(*catalogue_, key, false, crcOf(*d), *d);
        // The third list is expected to fail, so any finished answer will do here.
        EXPECT_NE(waitReady(store, key, crcOf(*d)), UpdateStore::Readiness::Building);
    }
    ASSERT_TRUE(store.packet(key, crcOf(old)));
    EXPECT_GT(store.usage().contents, 0u);
    EXPECT_GT(bytesBelow(base_ / "work"), 0u);

    clock = 1000 + 3000;
    ASSERT_TRUE(store.packet(key, crcOf(used)));  // used again: its time starts anew
    // At 4600 the old packet was last used 3600 seconds ago and goes, while the other one was used
    // at 4000 and stays.
    clock = 1000 + 3600;
    store.expire();
    EXPECT_FALSE(store.packet(key, crcOf(old)));
    // A forgotten failure is Unknown again, so the same list can be submitted anew.
    EXPECT_EQ(store.ask(key, crcOf(bad)), UpdateStore::Readiness::Unknown);
    ASSERT_TRUE(store.packet(key, crcOf(used)));  // used at 4600
    EXPECT_EQ(store.usage().entries, 1u);
    EXPECT_EQ(store.usage().contents, 0u);  // the contents' time was the build's

    // 8199 is 3599 seconds after the last use at 4600, one short of the limit. At 8200 the full
    // 3600 are reached and the packet goes.
    clock = 1000 + 3600 + 3599;
    store.expire();
    EXPECT_EQ(store.usage().entries, 1u);
    clock = 1000 + 3600 + 3600;
    store.expire();
    EXPECT_EQ(store.usage().entries, 0u);
    EXPECT_EQ(store.usage().diskBytes, 0u);
    // The files must be gone as well, not only the store's count of them.
    EXPECT_EQ(bytesBelow(base_ / "work"), 0u);
}

}  // namespace
