// The signed manifest: minisign keys and signatures, the manifest's lines, and the check of a
// version folder. Signatures are made here with libsodium in minisign's layout; the stock tool
// is used by the integration test of signed installations.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/pipeline/signature.h"

namespace fs = std::filesystem;

namespace {

// The encoded length from libsodium counts the terminating NUL, so the string starts one character
// too long and pop_back() drops the NUL at the end. For the 42 bytes of a public key that is 57
// characters, then 56.
std::string b64(const std::vector<uint8_t>& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), 0);
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// An Ed25519 key pair with a random 8-byte id. publicText() and sign() both write the same id,
// which is how a signature is matched to its key; a test that needs a known id overwrites the
// field before calling either of them.
struct KeyPair {
    uint8_t id[8];
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];

    KeyPair() {
        // sodium_init() returns 1 when the library is already initialised, which is the normal
        // case from the second KeyPair on, so anything from 0 up is accepted. It has to come
        // before the random bytes and the key generation.
        EXPECT_GE(sodium_init(), 0);
        randombytes_buf(id, sizeof id);
        crypto_sign_keypair(pk, sk);
    }
    // Lays out 2 letters, 8 id bytes and 32 key bytes, 42 in all. As 42 divides by 3, the base64
    // line is 56 characters without padding.
    std::string publicText() const {
        std::vector<uint8_t> b = {'E', 'd'};
        b.insert(b.end(), id, id + 8);
        b.insert(b.end(), pk, pk + sizeof pk);
        return "untrusted comment: minisign public key\n" + b64(b) + "\n";
    }
    vks::TrustedKey trusted() const {
        // Goes through the text form instead of filling a TrustedKey by hand, so each test that
        // uses trusted() also relies on parsePublicKey() accepting what publicText() writes.
        std::string why;
        return *vks::parsePublicKey(publicText(), why);
    }
    // A .minisig file; `prehashed` chooses "ED" over the legacy "Ed".
    std::string sign(const std::string& message, bool prehashed = true,
                     const std::string& comment = "timestamp:1\tfile:VKSMANIFEST.TXT") const {
        // The body is what the first signature covers: the message itself in the legacy form, or
        // its 64-byte BLAKE2b hash in the prehashed one. The two letters written below must agree
        // with that choice, since they tell the verifier which of the two to rebuild.
        std::vector<uint8_t> body(message.begin(), message.end());
        if (prehashed) {
            body.assign(crypto_generichash_BYTES_MAX, 0);
            crypto_generichash(body.data(), body.size(),
                               reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                               nullptr, 0);
        }
        std::vector<uint8_t> sig = {'E', prehashed ? uint8_t('D') : uint8_t('d')};
        sig.insert(sig.end(), id, id + 8);
        // The first 10 bytes are the letters and the id, and the 64-byte signature goes behind
        // them, so the decoded line is 74 bytes long.
        sig.resize(10 + crypto_sign_BYTES);
        crypto_sign_detached(sig.data() + 10, nullptr, body.data(), body.size(), sk);
        // The second signature covers the 64 bytes of the first one, without the 10 bytes before
        // them, followed by the trusted comment. A changed comment therefore breaks this signature
        // while the one over the message still holds.
        std::vector<uint8_t> global(sig.begin() + 10, sig.end());
        global.insert(global.end(), comment.begin(), comment.end());
        std::vector<uint8_t> globalSig(crypto_sign_BYTES);
        crypto_sign_detached(globalSig.data(), nullptr, global.data(), global.size(), sk);
        return "untrusted comment: signature\n" + b64(sig) + "\ntrusted comment: " + comment +
               "\n" + b64(globalSig) + "\n";
    }
};

// Creates missing parent folders and replaces the content of an existing file. The temporary
// stream closes at the end of the statement, so the data is written out before the caller goes on.
// Opening follows a symbolic link, which would put the data into the link's target.
void writeFile(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string sha256(const std::string& data) {
    uint8_t d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    // Two digits for each of the 32 bytes and one place for the NUL, 65 in all. sodium_bin2hex()
    // writes lower-case digits, the form the manifest asks for.
    char hex[2 * sizeof d + 1];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    return hex;
}

}  // namespace

TEST(SignatureTest, PublicKeysAreTakenAsFileTextOrBase64Line) {
    const KeyPair pair;
    const std::string text = pair.publicText();
    // Cuts out the second line without its line end: with the first newline at p and n characters
    // in all, the line runs from p + 1 to n - 2, which is n - p - 2 characters.
    const std::string line = text.substr(text.find('\n') + 1, text.size() - text.find('\n') - 2);
    std::string why;
    for (const std::string& form : {text, line, "  " + line + "  \r\n"}) {
        const auto key = vks::parsePublicKey(form, why);
        ASSERT_TRUE(key) << form << why;
        EXPECT_EQ(0, std::memcmp(key->key.data(), pair.pk, sizeof pair.pk));
    }
    // The id reads as minisign prints it: a little-endian number, no leading zeros.
    KeyPair small;
    // Read from the last byte to the first this is 000A456789ABCDEF, and dropping the leading
    // zeros leaves A456789ABCDEF. The zero in front of the A goes too, so zeros are dropped by
    // digit and not by byte.
    const uint8_t id[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x0A, 0x00};
    std::memcpy(small.id, id, sizeof id);
    EXPECT_EQ(small.trusted().idText(), "A456789ABCDEF");
    // With an id of zeros, dropping every leading zero would leave an empty text; one digit has to
    // stay.
    std::memset(small.id, 0, sizeof small.id);
    EXPECT_EQ(small.trusted().idText(), "0");
    // In order: no text, a comment without a key line, characters outside base64, a key line four
    // characters short (39 bytes instead of 42), and 42 bytes that have the right length but begin
    // with "xx" instead of "Ed".
    for (const std::string& bad :
         {std::string(), std::string("untrusted comment: x\n"), std::string("not base64!"),
          line.substr(0, line.size() - 4), b64(std::vector<uint8_t>(42, 'x'))}) {
        EXPECT_FALSE(vks::parsePublicKey(bad, why)) << bad;
    }
}

TEST(SignatureTest, SignaturesVerifyOnlyWithTheTrustedKeyOverTheExactText) {
    const KeyPair maker, stranger;
    const std::string message = "VKSMANIFEST 1\nproduct P\nversion 1\n";
    // The stranger's key comes first, so a check that just tried the first trusted key would fail
    // the good cases: the key has to be found by its id.
    const std::vector<vks::TrustedKey> keys = {stranger.trusted(), maker.trusted()};
    using R = vks::SignatureResult;
    std::string tamperedComment = maker.sign(message);
    // Same length, one digit changed. The signature over the message stays valid, so a refusal can
    // come from nothing but the second signature.
    tamperedComment.replace(tamperedComment.find("timestamp:1"), 11, "timestamp:2");
    std::string flipped = maker.sign(message);
    const size_t sigLine = flipped.find('\n') + 1;
    // Character 40 of the base64 line belongs to decoded byte 30, behind the 10 bytes of letters
    // and id. The id still names the maker, so the result is BadSignature and not UnknownKey.
    // Swapping between A and B makes sure the character really changes.
    flipped[sigLine + 40] = flipped[sigLine + 40] == 'A' ? 'B' : 'A';
    std::string threeLines = maker.sign(message);
    // The search starts before the final newline and so finds the end of the third line; what
    // follows it, the second signature, is erased.
    threeLines.erase(threeLines.rfind('\n', threeLines.size() - 2) + 1);
    const struct {
        const char* what;
        std::string message;
        std::string signature;
        std::vector<vks::TrustedKey> keys;
        R result;
    } cases[] = {
        {"prehashed", message, maker.sign(message), keys, R::Ok},
        {"legacy", message, maker.sign(message, false), keys, R::Ok},
        {"other text", message + "x", maker.sign(message), keys, R::BadSignature},
        {"other text, legacy", message + "x", maker.sign(message, false), keys, R::BadSignature},
        {"unknown key", message, maker.sign(message), {stranger.trusted()}, R::UnknownKey},
        {"no keys", message, maker.sign(message), {}, R::UnknownKey},
        {"trusted comment changed", message, tamperedComment, keys, R::BadSignature},
        {"signature changed", message, flipped, keys, R::BadSignature},
        {"three lines", message, threeLines, keys, R::BadSignature},
        {"empty", message, "", keys, R::BadSignature},
    };
    for (const auto& c : cases) {
        const vks::SignatureCheck check = vks::verifySignature(c.message, c.signature, c.keys);
        EXPECT_EQ(check.result, c.result) << c.what << ": " << check.detail;
    }
}

TEST(SignatureTest, ManifestLinesAreStrict) {
    const std::string head = "VKSMANIFEST 1\nproduct P\nversion 1.2\n";
    const std::string hash(64, 'a');
    std::string why;
    const auto good =
        vks::parseManifest(head + hash + " 12 de/EULA file.txt\n" + hash + " 0 b\n", why);
    ASSERT_TRUE(good) << why;
    EXPECT_EQ(good->product, "P");
    EXPECT_EQ(good->version, "1.2");
    ASSERT_EQ(good->files.size(), 2u);
    // The name runs to the end of the line, so it may hold a blank and a subfolder. The hash and
    // the size are split off before it.
    EXPECT_EQ(good->files[0].name, "de/EULA file.txt");
    EXPECT_EQ(good->files[0].size, 12u);
    // Writing the parsed manifest gives back the same text byte for byte. A signature covers exact
    // bytes, so a different order or spacing here would no longer match it.
    EXPECT_EQ(vks::manifestText(*good), head + hash + " 12 de/EULA file.txt\n" + hash + " 0 b\n");
    for (const std::string& bad : std::vector<std::string>{
             head + hash + " 1 a",                                // no line end
             "VKSMANIFEST 2\nproduct P\nversion 1\n",             // other format
             "VKSMANIFEST 1\nversion 1\nproduct P\n",             // fields out of order
             "VKSMANIFEST 1\nproduct P\n",                        // no version
             head + std::string(64, 'A') + " 1 a\n",              // upper-case hex
             head + hash.substr(1) + " 1 a\n",                    // short hash
             head + hash + " 99999999999999999999 a\n",           // size beyond 64 bits
             head + hash + " -1 a\n", head + hash + " 1\n",       // bad size, no name
             head + hash + " 1 ../a\n", head + hash + " 1 /a\n",  // leaves the folder
             head + hash + " 1 a//b\n", head + hash + " 1 a\\b\n",
             head + hash + " 1 a\n" + hash + " 2 a\n",  // listed twice
         }) {
        EXPECT_FALSE(vks::parseManifest(bad, why)) << bad;
    }
}

// Gives each test a fresh version folder with two files, one of them in a subfolder. The folder
// has no manifest until the test calls sign(); check() then verifies it with maker_ as the one
// trusted key.
class SignatureFolderTest : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
        // pointer to the literal.
        char name[] = "/tmp/vks-signature-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
        // Larger than a hash block, so the file is hashed in parts.
        payload_.resize(300000);
        // Each byte follows from its index, so the content is the same in every run and payload_
        // can serve later as the expected content.
        for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>(i * 7);
        writeFile(root_ / "P_RUN.cmd", "echo run\n");
        writeFile(root_ / "data" / "payload.bin", payload_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Hashes and sizes come from the intended contents, not from the files on disk. A file altered
    // before or after sign() therefore differs from the manifest. The extra lines are added before
    // signing, so the signature is valid for them as well.
    void sign(const std::string& product = "P", const std::string& version = "1.0.0.0",
              const std::string& extraLines = "") {
        const std::string text = "VKSMANIFEST 1\nproduct " + product + "\nversion " + version +
                                 "\n" + sha256("echo run\n") + " 9 P_RUN.cmd\n" + sha256(payload_) +
                                 " " + std::to_string(payload_.size()) + " data/payload.bin\n" +
                                 extraLines;
        writeFile(root_ / vks::kManifestName, text);
        writeFile(root_ / vks::kManifestSignatureName, maker_.sign(text));
    }
    vks::SignatureCheck check(const char* version = "1.0.0") {
        const VKVersion v(version);
        return vks::verifyVersionFolder(root_.string(), {maker_.trusted()}, "P", &v);
    }

    // Public: the table's changes work on them.
    fs::path root_;
    std::string payload_;
    KeyPair maker_;
};

TEST_F(SignatureFolderTest, ExactlyTheListedFilesPass) {
    sign();
    EXPECT_TRUE(check().ok()) << check().detail;
    EXPECT_TRUE(check("1.0.0.0").ok());
    // The folder's own files beside the version's: markers, lists, the steps' records.
    for (const char* own : {"WAIT_INSTALL", "UPDATE.LST", "ULDATA.LST", "INIT.DONE", "RUN.LOCK"})
        writeFile(root_ / own, "x");
    EXPECT_TRUE(check().ok()) << check().detail;
    uint64_t size = 0;
    EXPECT_EQ(vks::fileSha256((root_ / "data" / "payload.bin").string(), &size), sha256(payload_));
    EXPECT_EQ(size, payload_.size());
}

TEST_F(SignatureFolderTest, AStopEndsTheCheckBetweenBlocks) {
    sign();
    int asked = 0;
    const VKVersion v("1.0.0");
    // The payload takes several blocks: the stop comes in the middle of it.
    const vks::SignatureCheck stopped = vks::verifyVersionFolder(
        root_.string(), {maker_.trusted()}, "P", &v, [&] { return ++asked > 3; });
    EXPECT_EQ(stopped.result, vks::SignatureResult::Stopped) << stopped.detail;
    // Shows that the question was put at least four times, so the stop did not come from a failure
    // before the hashing.
    EXPECT_GE(asked, 4);
    // A stop at the first question yields no hash at all, rather than the hash of the part read so
    // far. The size pointer may be null.
    EXPECT_FALSE(
        vks::fileSha256((root_ / "data" / "payload.bin").string(), nullptr, [] { return true; }));
}

TEST_F(SignatureFolderTest, EveryDifferenceIsRefused) {
    using R = vks::SignatureResult;
    // Each row changes one thing in a correctly signed folder. The changes are lambdas without
    // captures, which convert to plain function pointers, so they reach the folder through the
    // fixture reference alone.
    const struct {
        const char* what;
        void (*change)(SignatureFolderTest&);
        R result;
        const char* version;
    } cases[] = {
        {"no manifest", [](SignatureFolderTest& t) { fs::remove(t.root_ / vks::kManifestName); },
         R::Missing, "1.0.0"},
        {"no signature",
         [](SignatureFolderTest& t) { fs::remove(t.root_ / vks::kManifestSignatureName); },
         R::Missing, "1.0.0"},
        {"last byte of the payload",
         [](SignatureFolderTest& t) {
             std::string p = t.payload_;
             // Flips one bit and keeps the size, so the hash is what has to tell the difference.
             p.back() ^= 1;
             writeFile(t.root_ / "data" / "payload.bin", p);
         },
         R::Mismatch, "1.0.0"},
        {"payload one byte longer",
         [](SignatureFolderTest& t) {
             writeFile(t.root_ / "data" / "payload.bin", t.payload_ + "x");
         },
         R::Mismatch, "1.0.0"},
        {"listed file missing", [](SignatureFolderTest& t) { fs::remove(t.root_ / "P_RUN.cmd"); },
         R::Mismatch, "1.0.0"},
        {"extra file", [](SignatureFolderTest& t) { writeFile(t.root_ / "P_INIT.cmd", "x"); },
         R::Mismatch, "1.0.0"},
        {"own name in a subfolder",
         [](SignatureFolderTest& t) { writeFile(t.root_ / "data" / "UPDATE.INI", "x"); },
         R::Mismatch, "1.0.0"},
        {"symbolic link",
         [](SignatureFolderTest& t) {
             fs::remove(t.root_ / "P_RUN.cmd");
             fs::create_symlink("/bin/sh", t.root_ / "P_RUN.cmd");
         },
         R::Mismatch, "1.0.0"},
        {"other product", [](SignatureFolderTest& t) { t.sign("Q"); }, R::Mismatch, "1.0.0"},
        {"other version", [](SignatureFolderTest& t) { t.sign("P", "1.0.1.0"); }, R::Mismatch,
         "1.0.0"},
        {"other fourth number", [](SignatureFolderTest& t) { t.sign("P", "1.0.0.4"); }, R::Mismatch,
         "1.0.0.3"},
        {"manifest names a file twice",
         [](SignatureFolderTest& t) {
             // The name is already listed, here with a second hash. The manifest is signed again
             // with this line in it, so the result is Mismatch and not BadSignature.
             t.sign("P", "1.0.0.0", std::string(64, '0') + " 9 P_RUN.cmd\n");
         },
         R::Mismatch, "1.0.0"},
    };
    for (const auto& c : cases) {
        // Never written through the link an earlier case left.
        fs::remove(root_ / "P_RUN.cmd");
        // The rows share one folder, so everything an earlier row may have changed is put back
        // before the next change: manifest and signature here, the two files below, and the added
        // files last. A new row that touches something else needs its own reset here.
        sign();
        writeFile(root_ / "P_RUN.cmd", "echo run\n");
        writeFile(root_ / "data" / "payload.bin", payload_);
        // Removing a file that does not exist is no error for fs::remove(), so this also works in
        // rows where no extra file was added.
        fs::remove(root_ / "P_INIT.cmd");
        fs::remove(root_ / "data" / "UPDATE.INI");
        c.change(*this);
        const vks::SignatureCheck result = check(c.version);
        EXPECT_EQ(result.result, c.result) << c.what << ": " << result.detail;
    }
}
