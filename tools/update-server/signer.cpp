/*
 * Turns an unencrypted minisign secret key into a signer and produces, for one version, a manifest
 * with the SHA-256 and size of each file plus a minisign signature over it. load() comes first,
 * since it alone creates a Signer and fills in the key id and secret that the other methods read.
 * sign() takes a fingerprint of the files' state, compares it under a mutex with the one
 * remembered for the version's folder, and hashes, signs and writes when they differ or an output
 * is gone. Fingerprints live only in the object, so a new Signer signs each version again.
 */
#include "tools/update-server/signer.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tools/update-server/unique_fd.h"

namespace updsrv {

namespace fs = std::filesystem;

namespace {

// Secret key file: "Ed", KDF ("Sc" scrypt or two zeros: none), "B2", 32 salt, 8 opslimit,
// 8 memlimit, then key id (8), secret key (64) and a BLAKE2b-256 checksum (32).
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
constexpr std::size_t kHashBlock = 1u << 16;

// Two digits per byte, high half first, so the byte 0x0A gives "0A" and leading zeros are kept.
// keyId() relies on this fixed width.
std::string hex(const std::uint8_t* data, std::size_t n, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

// sodium_base64_ENCODED_LEN counts the terminating zero that sodium_bin2base64 writes, so the
// string is made one longer than the text and cut afterwards.
std::string toBase64(const std::uint8_t* data, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

// `size` counts the bytes that went into the hash rather than what stat reports, so the digest and
// the size in a manifest line describe the same data. It is meaningful only when a digest is
// returned.
std::optional<std::string> sha256Of(const fs::path& path, std::uint64_t& size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::nullopt;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<std::uint8_t> block(kHashBlock);
    size = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        crypto_hash_sha256_update(&state, block.data(), static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return hex(digest, sizeof digest, false);
}

// The text goes to a neighbouring ".part" file that is renamed over the target, so a reader of
// `path` finds the old or the new text, not half of one. The inner block closes the stream before
// the rename.
bool writeAtomically(const fs::path& path, const std::string& text) {
    const fs::path part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(part, path, ec);
    return !ec;
}

}  // namespace

std::unique_ptr<Signer> Signer::load(const fs::path& keyFile, std::string& why) {
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure.
    if (sodium_init() < 0) {
        why = "libsodium cannot be initialised";
        return nullptr;
    }
    std::ifstream in(keyFile);
    if (!in) {
        why = "cannot read the secret key " + keyFile.string();
        return nullptr;
    }
    std::string line, keyLine;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first line that is neither empty nor an untrusted comment is taken as the key;
        // anything after it is not read.
        if (line.empty() || line.rfind("untrusted comment:", 0) == 0) continue;
        keyLine = line;
        break;
    }
    std::vector<std::uint8_t> bytes(kSecretKeyBytes + 1);
    std::size_t length = 0;
    // A key decodes to exactly 158 bytes. Passing nullptr for the end pointer makes libsodium
    // reject a line with anything left over after the base64 text.
    if (keyLine.empty() ||
        sodium_base642bin(bytes.data(), bytes.size(), keyLine.data(), keyLine.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != kSecretKeyBytes || bytes[0] != 'E' || bytes[1] != 'd' || bytes[4] != 'B' ||
        bytes[5] != '2') {
        why = keyFile.string() + " is not a minisign secret key";
        return nullptr;
    }
    if (bytes[2] != 0 || bytes[3] != 0) {
        why = keyFile.string() +
              " is encrypted with a password; make an unencrypted key with `minisign -G -W`";
        return nullptr;
    }
    // Offset 54: the algorithm and KDF fields, the salt and both limits are skipped. From here the
    // key id takes bytes 0 to 7, the secret key 8 to 71 and the checksum 72 to 103.
    const std::uint8_t* keynum = bytes.data() + 2 + 2 + 2 + 32 + 8 + 8;
    // An unencrypted key may carry no checksum (all zeros); the key pair must then agree with
    // its own seed. A checksum covers the algorithm, the key id and the secret key.
    std::uint8_t check[32] = {};
    bool intact = true;
    if (sodium_is_zero(keynum + 8 + 64, sizeof check) == 0) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, sizeof check);
        crypto_generichash_update(&state, bytes.data(), 2);
        crypto_generichash_update(&state, keynum, 8 + 64);
        crypto_generichash_final(&state, check, sizeof check);
        intact = sodium_memcmp(check, keynum + 8 + 64, sizeof check) == 0;
    }
    std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    // The first 32 bytes of an Ed25519 secret key are its seed and the last 32 its public key.
    // Deriving the pair again from the seed and comparing all 64 bytes shows a mismatch between
    // the halves, even when there is no checksum.
    crypto_sign_seed_keypair(pk, sk, keynum + 8);
    intact = intact && sodium_memcmp(sk, keynum + 8, sizeof sk) == 0;
    sodium_memzero(sk, sizeof sk);
    if (!intact) {
        why = keyFile.string() + " is damaged (its checksum does not match)";
        return nullptr;
    }
    // The constructor is private, which std::make_unique could not call.
    std::unique_ptr<Signer> signer(new Signer());
    std::copy_n(keynum, 8, signer->id_.begin());
    std::copy_n(keynum + 8, 64, signer->secret_.begin());
    sodium_memzero(bytes.data(), bytes.size());
    return signer;
}

// The id is stored low byte first, so it is reversed before printing. "00000000000000AB" becomes
// "AB"; for an id of zeros the search finds nothing and the minimum with size - 1 keeps one "0".
std::string Signer::keyId() const {
    std::array<std::uint8_t, 8> reversed{};
    std::reverse_copy(id_.begin(), id_.end(), reversed.begin());
    const std::string text = hex(reversed.data(), reversed.size(), true);
    // Printed as a number: without leading zeros.
    return text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
}

std::string Signer::signatureFile(const std::string& message, const std::string& fileName) const {
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const std::uint8_t*>(message.data()),
                       message.size(), nullptr, 0);
    std::uint8_t signature[2 + 8 + crypto_sign_BYTES] = {'E', 'D'};
    std::copy(id_.begin(), id_.end(), signature + 2);
    // The first signature covers the 64-byte BLAKE2b hash of the message, not the message itself;
    // "ED" marks this form. It starts at byte 10, after the 2 algorithm bytes and the 8 id bytes.
    crypto_sign_detached(signature + 10, nullptr, digest, sizeof digest, secret_.data());
    const std::string comment =
        "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" + fileName + "\thashed";
    // The second signature covers the first one followed by the trusted comment, which ties the
    // timestamp and file name to this very signature.
    std::vector<std::uint8_t> global(crypto_sign_BYTES + comment.size());
    std::memcpy(global.data(), signature + 10, crypto_sign_BYTES);
    std::memcpy(global.data() + crypto_sign_BYTES, comment.data(), comment.size());
    std::uint8_t globalSignature[crypto_sign_BYTES];
    crypto_sign_detached(globalSignature, nullptr, global.data(), global.size(), secret_.data());
    return "untrusted comment: signature from minisign secret key\n" +
           toBase64(signature, sizeof signature) + "\ntrusted comment: " + comment + "\n" +
           toBase64(globalSignature, sizeof globalSignature) + "\n";
}

std::optional<std::array<fs::path, 2>> Signer::sign(const fs::path& workDir,
                                                    const std::string& product,
                                                    const std::string& version,
                                                    const std::vector<Input>& files,
                                                    std::string& why) {
    // The newline separates the two names, and hex makes any characters in them, slashes included,
    // usable as one folder name: product "a" with version "1" gives "610a31".
    const std::string key = product + "\n" + version;
    const fs::path folder =
        workDir / "signed" /
        hex(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(), false);
    const std::array<fs::path, 2> out = {folder / kManifestName, folder / kManifestSignatureName};
    // Sorting by name makes the manifest and the fingerprint independent of the order in which the
    // caller lists the files.
    std::vector<Input> sorted = files;
    std::sort(sorted.begin(), sorted.end(),
              [](const Input& a, const Input& b) { return a.name < b.name; });
    // Size, time to the nanosecond and inode: an edit within the same second is seen too.
    std::string fingerprint;
    for (const Input& f : sorted) {
        struct stat st {};
        if (::lstat(f.path.c_str(), &st) != 0) {
            why = "cannot read " + f.path.string() + " to sign it";
            return std::nullopt;
        }
        fingerprint += f.name + "\n" + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino) + "\n";
    }

    // Held while hashing and writing, so two calls for one version cannot write the same ".part"
    // files together. The fingerprint was taken before the hashing: a file edited in between no
    // longer matches it, and the next call signs again.
    std::lock_guard<std::mutex> g(lock_);
    std::error_code ec;
    const auto known = signedState_.find(folder.string());
    if (known != signedState_.end() && known->second == fingerprint && fs::exists(out[0], ec) &&
        fs::exists(out[1], ec))
        return out;
    std::string manifest = "VKSMANIFEST 1\nproduct " + product + "\nversion " + version + "\n";
    for (const Input& f : sorted) {
        std::uint64_t size = 0;
        const auto sha = sha256Of(f.path, size);
        if (!sha) {
            why = "cannot read " + f.path.string() + " to sign it";
            return std::nullopt;
        }
        manifest += *sha + " " + std::to_string(size) + " " + f.name + "\n";
    }
    fs::create_directories(folder, ec);
    if (ec || !writeAtomically(out[0], manifest) ||
        !writeAtomically(out[1], signatureFile(manifest, kManifestName))) {
        why = "cannot write the signed manifest into " + folder.string();
        return std::nullopt;
    }
    // Recorded only after both files are in place, so a failed write is not remembered as done.
    signedState_[folder.string()] = fingerprint;
    return out;
}

}  // namespace updsrv
