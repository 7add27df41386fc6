/*
 * Decides whether the folder of a product version may be installed, by checking a minisign
 * signature over its manifest and then the folder against that manifest. The gate at the end reads
 * the registry policy and hands the keys on to the folder check, which verifies the signature,
 * parses the manifest, walks the folder for unlisted names and last hashes each listed file. The
 * manifest is parsed only after its bytes have passed the signature, so the later steps work on
 * signed text. The first failure ends the check and comes back with a result and a reason for the
 * log.
 */
#include "service/pipeline/signature.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/vkconstants.h"
#include "base/vklogger.h"
#include "base/vkregistry.h"

namespace vks {

namespace c = vks::constants;

namespace {

// Both binary forms start alike: two algorithm letters, then eight bytes of key id, then the key
// or the signature itself. That makes 2 + 8 + 32 = 42 bytes for a key and 2 + 8 + 64 = 74 for a
// signature, and it is why the payload is read from offset 10 further down.
constexpr size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;
// A manifest is a list of names: anything near this size is no manifest.
constexpr uint64_t kMaxManifestBytes = 16u << 20;
constexpr size_t kHashBlock = 1u << 16;
// The two prefixes differ at their end on purpose of use: this one stops at the colon, so it still
// matches a comment line whose trailing blanks parsePublicKey has cut off. The other includes the
// blank, because its length also marks where the signed comment text begins.
constexpr char kUntrusted[] = "untrusted comment:";
constexpr char kTrusted[] = "trusted comment: ";

// sodium_init() gives 0 on the first call, 1 when the library is already set up and -1 on failure,
// so anything from 0 up is good. The static runs it once, also with several threads, and a failure
// stays for the life of the process.
bool ensureSodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string hex(const uint8_t* data, size_t n, bool upper) {
    static const char lower[] = "0123456789abcdef";
    static const char capital[] = "0123456789ABCDEF";
    const char* digits = upper ? capital : lower;
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

// Strict decoding: no character is skipped, and text left over after the base64 makes it fail. The
// buffer has one byte more than wanted, so a slightly long input can still decode; callers must
// therefore compare the size with the exact length they need.
std::optional<std::vector<uint8_t>> base64(std::string_view text, size_t maxBytes) {
    std::vector<uint8_t> out(maxBytes + 1);
    size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

// The lines are views into `text`, which has to outlive them. A line end closes a line and opens
// no new one at the end: "a\nb\n" gives two lines, "a\n\nb" gives three with an empty one in the
// middle. One CR before the LF is dropped as well.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Returns the whole file, or nullopt with `missing` telling an absent file from one that cannot be
// used. Only ENOENT counts as missing; a symbolic link as the last part of the path, a folder or a
// file over the limit leaves it false, which callers report as a different result.
std::optional<std::string> readSmallFile(const std::string& path, bool& missing) {
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        missing = errno == ENOENT;
        return std::nullopt;
    }
    struct stat st {};
    std::string out;
    // The size is checked here before anything is read, and again after each block, since the file
    // can grow between fstat and the last read. Exactly 16 MiB is still accepted.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) <= kMaxManifestBytes;
    char block[4096];
    while (ok) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(block, static_cast<size_t>(n));
        ok = out.size() <= kMaxManifestBytes;
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return out;
}

// Accepts only names that stay below the version folder once they are appended to its path. Blanks
// inside a name are fine, because the name is the last field of its line; control characters,
// backslashes and a slash at either end are not.
bool usableName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    for (char ch : name)
        if (ch == '\\' || ch == '\0' || static_cast<unsigned char>(ch) < 0x20) return false;
    size_t at = 0;
    // Walks the parts between slashes. For "lib/a.dll" the first part ends at 3 and the next
    // starts at 4; that one ends at 9, the length, so `at` becomes 10 and the loop stops. "a//b"
    // fails on its empty middle part, "a/../b" on the "..".
    while (at <= name.size()) {
        const size_t end = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

// Files the download and the installation keep in the folder themselves, never run.
bool ownFile(const std::string& name) {
    // Built once: the fixed names and, for each supervised step, its three marker names, such as
    // "INIT.LOCK", "INIT.DONE" and "INIT.DONE.part". The comparison is exact, so "init.lock" is
    // not among them. A new file that the download or installation leaves in the folder has to be
    // added here, or the folder check refuses it.
    static const std::set<std::string> names = [] {
        std::set<std::string> s = {
            "DOWNLOADING", "WAIT_INSTALL", "DELETE_FOLDER",       "UPDATE.PCK", "UPDATE.INI",
            "UPDATE.LST",  "ULDATA.LST",   "ULDDEF.LST",          "ULDIFF.LST", "ULDMIN.LST",
            "TEMP.TMP",    kManifestName,  kManifestSignatureName};
        for (const char* step : kSupervisedSteps)
            for (const char* suffix : {".LOCK", ".DONE", ".DONE.part"})
                s.insert(std::string(step) + suffix);
        return s;
    }();
    return names.count(name) != 0;
}

bool versionMatches(const std::string& text, const VKVersion& wanted) {
    VKVersion listed;
    if (!listed.fromText(fromAnsi(text)) || !listed.isValid()) return false;
    if (listed == wanted) return true;
    // Three numbers ask for the greatest version with those three, as the server reads them.
    return wanted.toText(4) == wanted.toText(3) + u".0" && listed.toText(3) == wanted.toText(3);
}

SignatureCheck fail(SignatureResult result, std::string detail) {
    return SignatureCheck{result, std::move(detail)};
}

}  // namespace

std::string TrustedKey::idText() const {
    // minisign prints the id as a little-endian 64-bit number.
    std::array<uint8_t, 8> reversed{};
    // `id` is kept in the byte order of the file, so that it can be compared directly with the id
    // in a signature; only the printed form is turned round. The min() below keeps the last digit
    // when no digit other than 0 is found.
    std::reverse_copy(id.begin(), id.end(), reversed.begin());
    const std::string text = hex(reversed.data(), reversed.size(), true);
    // Printed as a number: without leading zeros.
    return text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
}

// Takes the first line that is neither blank nor an untrusted comment as the key and ignores what
// follows it. Blanks and tabs around the line are cut first, because base64() would fail on them.
// `why` is written only on failure.
std::optional<TrustedKey> parsePublicKey(std::string_view text, std::string& why) {
    if (!ensureSodium()) {
        why = "libsodium cannot be initialised";
        return std::nullopt;
    }
    std::string_view keyLine;
    for (std::string_view line : splitLines(text)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || startsWith(line, kUntrusted)) continue;
        keyLine = line;
        break;
    }
    const auto bytes = base64(keyLine, kKeyBytes);
    if (keyLine.empty() || !bytes || bytes->size() != kKeyBytes) {
        why = "not a minisign public key";
        return std::nullopt;
    }
    // Keys carry the letters "Ed" only. The "ED" form exists for signatures, where it says that a
    // hash was signed, so it is not accepted here.
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        why = "not an Ed25519 minisign public key";
        return std::nullopt;
    }
    TrustedKey key;
    std::copy_n(bytes->begin() + 2, 8, key.id.begin());
    std::copy_n(bytes->begin() + 10, crypto_sign_PUBLICKEYBYTES, key.key.begin());
    return key;
}

const char* toText(SignatureResult result) {
    switch (result) {
        case SignatureResult::Ok:
            return "valid";
        case SignatureResult::Missing:
            return "no signed manifest";
        case SignatureResult::BadSignature:
            return "bad signature";
        case SignatureResult::UnknownKey:
            return "signed by an unknown key";
        case SignatureResult::Mismatch:
            return "the manifest does not match the files";
        case SignatureResult::Stopped:
            return "the check was stopped";
    }
    // Reached only by a value outside the enumeration, for instance one cast from a number.
    return "unknown";
}

// Works through format, algorithm letters, key lookup, signature over the message and signature
// over the trusted comment, and reports Ok only when all of them hold. Lines after the fourth are
// ignored. With an empty `keys` the result can never be Ok, which checkSignatureBeforeInstall
// relies on.
SignatureCheck verifySignature(std::string_view message, std::string_view signatureText,
                               const std::vector<TrustedKey>& keys) {
    if (!ensureSodium())
        return fail(SignatureResult::BadSignature, "libsodium cannot be initialised");
    const std::vector<std::string_view> lines = splitLines(signatureText);
    // The count is tested first, since lines[0] to lines[3] are read without further checks.
    if (lines.size() < 4 || !startsWith(lines[0], kUntrusted) || !startsWith(lines[2], kTrusted))
        return fail(SignatureResult::BadSignature, "the signature file is malformed");
    const auto signature = base64(lines[1], kSignatureBytes);
    const auto global = base64(lines[3], crypto_sign_BYTES);
    if (!signature || signature->size() != kSignatureBytes || !global ||
        global->size() != crypto_sign_BYTES)
        return fail(SignatureResult::BadSignature, "the signature file is malformed");
    const uint8_t* s = signature->data();
    const bool prehashed = s[0] == 'E' && s[1] == 'D';
    if (!prehashed && !(s[0] == 'E' && s[1] == 'd'))
        return fail(SignatureResult::BadSignature, "unknown signature algorithm");
    TrustedKey signer;
    std::copy_n(s + 2, 8, signer.id.begin());
    // The id only selects the key and proves nothing by itself. The first key with this id is
    // used, and another one with the same id further back is not tried.
    const auto key = std::find_if(keys.begin(), keys.end(),
                                  [&](const TrustedKey& k) { return k.id == signer.id; });
    if (key == keys.end())
        return fail(SignatureResult::UnknownKey, "key id " + signer.idText() + " is not trusted");

    // The prehashed form signs the 64-byte BLAKE2b hash of the message, the legacy form the
    // message itself. `body` may point into this array, so the array has to live until the
    // verification below.
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    const auto* body = reinterpret_cast<const uint8_t*>(message.data());
    size_t bodySize = message.size();
    if (prehashed) {
        if (crypto_generichash(digest.data(), digest.size(), body, bodySize, nullptr, 0) != 0)
            return fail(SignatureResult::BadSignature, "the manifest cannot be hashed");
        body = digest.data();
        bodySize = digest.size();
    }
    if (crypto_sign_verify_detached(s + 10, body, bodySize, key->key.data()) != 0)
        return fail(SignatureResult::BadSignature,
                    "the signature does not verify with key " + key->idText());
    // The trusted comment is signed together with the signature.
    const std::string_view comment = lines[2].substr(std::strlen(kTrusted));
    // The second signature covers the 64 raw signature bytes followed by the comment text without
    // its prefix: a comment of 20 characters gives 84 bytes. This ties the comment to this one
    // signature, so it cannot be moved to another.
    std::vector<uint8_t> globalMessage(s + 10, s + 10 + crypto_sign_BYTES);
    globalMessage.insert(globalMessage.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), globalMessage.data(), globalMessage.size(),
                                    key->key.data()) != 0)
        return fail(SignatureResult::BadSignature, "the trusted comment does not verify");
    return SignatureCheck{SignatureResult::Ok, "key " + key->idText()};
}

std::optional<Manifest> parseManifest(std::string_view text, std::string& why) {
    if (text.empty() || text.back() != '\n') {
        why = "the manifest does not end with a line end";
        return std::nullopt;
    }
    // Without the last line end, the final entry is still a full line for splitLines. The test
    // above makes sure that a manifest cut off in the middle of a line is refused.
    text.remove_suffix(1);
    Manifest manifest;
    std::set<std::string> seen;
    size_t number = 0;
    for (std::string_view line : splitLines(text)) {
        ++number;
        const std::string at = "line " + std::to_string(number) + ": ";
        if (number == 1) {
            if (line != "VKSMANIFEST 1") {
                why = at + "not a manifest of format 1";
                return std::nullopt;
            }
        } else if (number == 2 || number == 3) {
            const std::string_view field = number == 2 ? "product " : "version ";
            if (!startsWith(line, field) || line.size() == field.size()) {
                why = at + "\"" + std::string(field) + "...\" expected";
                return std::nullopt;
            }
            (number == 2 ? manifest.product : manifest.version) = line.substr(field.size());
        } else {
            ManifestEntry entry;
            // The fields stand at fixed places: hash at 0 to 63, a blank at 64, the size from 65
            // up to the next blank, then the name. For a size of "1234" sizeEnd is 69 and the name
            // starts at 70. The shortest line worth looking at has 67 characters, which also makes
            // the reads at 64 and 65 valid. Twenty digits are the length of the greatest 64-bit
            // number.
            const size_t sizeEnd = line.size() > 66 ? line.find(' ', 65) : std::string_view::npos;
            bool ok = sizeEnd != std::string_view::npos && line[64] == ' ' && sizeEnd > 65 &&
                      sizeEnd - 65 <= 20;
            if (ok) {
                entry.sha256 = line.substr(0, 64);
                ok = std::all_of(entry.sha256.begin(), entry.sha256.end(), [](char ch) {
                    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                });
            }
            for (size_t i = 65; ok && i < sizeEnd; ++i) {
                const char ch = line[i];
                const uint64_t digit = static_cast<uint64_t>(ch - '0');
                // Tests for overflow before multiplying. With 1844674407370955161 read so far, a
                // final 5 gives exactly UINT64_MAX and passes, while a 6 lowers the limit to
                // ...160 and is refused. For a character that is no digit, `digit` is meaningless,
                // but the range tests in front keep it from being used.
                ok = ch >= '0' && ch <= '9' && entry.size <= (UINT64_MAX - digit) / 10;
                if (ok) entry.size = entry.size * 10 + digit;
            }
            if (ok) {
                entry.name = line.substr(sizeEnd + 1);
                ok = usableName(entry.name);
            }
            if (!ok) {
                why = at + "\"<sha256> <size> <name>\" expected";
                return std::nullopt;
            }
            // Names are compared byte for byte, so "A.dll" and "a.dll" are two entries. A second
            // entry for one file could state another hash for it.
            if (!seen.insert(entry.name).second) {
                why = at + "\"" + entry.name + "\" is listed twice";
                return std::nullopt;
            }
            manifest.files.push_back(std::move(entry));
        }
    }
    // A manifest with the three head lines and no file line is valid and gives an empty list.
    if (number < 3) {
        why = "the manifest has no product and version";
        return std::nullopt;
    }
    return manifest;
}

// The counterpart of parseManifest. Values are written as they are, without checks: the text can
// be read back only if product and version are not empty, each hash has 64 lower-case digits and
// each name is usable and appears once.
std::string manifestText(const Manifest& manifest) {
    std::string out =
        "VKSMANIFEST 1\nproduct " + manifest.product + "\nversion " + manifest.version + "\n";
    for (const ManifestEntry& f : manifest.files)
        out += f.sha256 + " " + std::to_string(f.size) + " " + f.name + "\n";
    return out;
}

// Hash and size come from the same bytes read, not from fstat, so they belong together even if the
// file changes meanwhile. `size` is written only on success. A stopped check and an unreadable
// file both give nullopt; the caller has to ask `stop` again to tell them apart.
std::optional<std::string> fileSha256(const std::string& path, uint64_t* size,
                                      const SignatureStop& stop) {
    if (!ensureSodium()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<uint8_t> block(kHashBlock);
    uint64_t total = 0;
    while (ok) {
        // Asked before each read, also the first one. A file of 200000 bytes takes four blocks and
        // a last read that returns 0, so `stop` is asked five times.
        if (stop && stop()) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        crypto_hash_sha256_update(&state, block.data(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    if (size != nullptr) *size = total;
    return hex(digest.data(), digest.size(), false);
}

SignatureCheck verifyVersionFolder(const std::string& folder, const std::vector<TrustedKey>& keys,
                                   const std::string& product, const VKVersion* version,
                                   const SignatureStop& stop) {
    std::string base = folder;
    if (base.empty() || base.back() != '/') base += '/';
    bool missing = false;
    const auto text = readSmallFile(base + kManifestName, missing);
    if (!text)
        return fail(missing ? SignatureResult::Missing : SignatureResult::Mismatch,
                    std::string(kManifestName) + (missing ? " is missing" : " cannot be read"));
    const auto signature = readSmallFile(base + kManifestSignatureName, missing);
    if (!signature)
        return fail(
            missing ? SignatureResult::Missing : SignatureResult::BadSignature,
            std::string(kManifestSignatureName) + (missing ? " is missing" : " cannot be read"));
    // Comes before parseManifest, which thus sees only text that a known key has signed.
    SignatureCheck check = verifySignature(*text, *signature, keys);
    if (!check.ok()) return check;
    const std::string signer = check.detail;

    std::string why;
    const auto manifest = parseManifest(*text, why);
    if (!manifest) return fail(SignatureResult::Mismatch, why);
    if (manifest->product != product)
        return fail(SignatureResult::Mismatch,
                    "the manifest is for the product \"" + manifest->product + "\"");
    if (version != nullptr && !versionMatches(manifest->version, *version))
        return fail(SignatureResult::Mismatch,
                    "the manifest is for the version " + manifest->version);

    // Points into manifest->files, which is constant from here on, so the pointers stay valid.
    std::map<std::string, const ManifestEntry*> listed;
    for (const ManifestEntry& e : manifest->files) listed[e.name] = &e;
    // Every file in the folder is listed or the folder's own; nothing else is there.
    std::error_code error;
    namespace fs = std::filesystem;
    // Links to folders are not followed. As symlink_status looks at the link itself, a symbolic
    // link is neither a folder nor a regular file and is refused below. Folders are passed over,
    // so an empty unlisted one does no harm, and own names count only at the top level.
    fs::recursive_directory_iterator it(fs::path(base), fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().lexically_relative(base).generic_string();
        const fs::file_status status = entry.symlink_status(error);
        if (error) break;
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status))
            return fail(SignatureResult::Mismatch, "\"" + name + "\" is not a regular file");
        if (listed.count(name) == 0 && !(it.depth() == 0 && ownFile(name)))
            return fail(SignatureResult::Mismatch, "\"" + name + "\" is not in the manifest");
    }
    // An error ends the loop just as the end of the folder does; without this test a folder read
    // only in part would pass as complete.
    if (error)
        return fail(SignatureResult::Mismatch, "the folder cannot be read: " + error.message());
    // The walk found files too many; this loop finds those missing or changed. `stop` is asked
    // before the hash is looked at, as a stopped hash looks like an unreadable file. Once it has
    // said true it must go on doing so, or the stop is reported as a mismatch.
    for (const ManifestEntry& e : manifest->files) {
        uint64_t size = 0;
        const auto sha = fileSha256(base + e.name, &size, stop);
        if (stop && stop()) return fail(SignatureResult::Stopped, "at \"" + e.name + "\"");
        if (!sha)
            return fail(SignatureResult::Mismatch, "\"" + e.name + "\" is missing or unreadable");
        if (size != e.size || *sha != e.sha256)
            return fail(SignatureResult::Mismatch, "\"" + e.name + "\" differs from the manifest");
    }
    return SignatureCheck{SignatureResult::Ok,
                          std::to_string(manifest->files.size()) + " files, " + signer};
}

// Only a DWORD that can be read and is not 0 turns the check on.
bool SignaturePolicy::required() {
    VKRegistry main;
    main.setAccessMask(KEY_READ);
    uint32_t required = 0;
    return main.open(c::kMainKey) && main.tryReadDWORD(c::kValueRequireSignature, required) &&
           required != 0;
}

std::vector<TrustedKey> SignaturePolicy::trustedKeys() {
    std::vector<TrustedKey> keys;
    VKRegistry trust;
    trust.setAccessMask(KEY_READ);
    if (!trust.open(c::kTrustKey)) return keys;
    for (const VKString& name : trust.enumValues()) {
        VKString value;
        std::string why;
        std::optional<TrustedKey> key;
        if (trust.tryReadString(name, value))
            key = parsePublicKey(toUtf8(value), why);
        else
            why = "not a string value";
        if (!key) {
            logf(LOG_WARNING, u"Signature: the trusted key \"%1\" is left out: %2", name,
                 fromAnsi(why));
            continue;
        }
        const VKString id = fromAnsi(key->idText());
        // The value name is expected to be the key's id. Leading zeros are dropped as idText()
        // drops them, so "00A1" and "a1" both fit the id "A1"; equal length and a matching start
        // together mean equal text. A name that differs is only logged, and the key is used all
        // the same.
        VKString number = name;
        while (number.length() > 1 && number.at(0) == u'0') number = number.substr(1);
        if (number.length() != id.length() || !number.startsWith(id, VKCompareMode::IgnoreCase))
            logf(LOG_WARNING, u"Signature: the trusted key \"%1\" is the key %2", name, id);
        keys.push_back(*key);
    }
    return keys;
}

SignatureGate checkSignatureBeforeInstall(const VKString& folder, const VKString& product,
                                          const VKVersion& version, const SignatureStop& stop) {
    // Off, nothing else is read: the installation goes on as it always did.
    if (!SignaturePolicy::required()) return SignatureGate::Allowed;
    // An empty list is logged but does not end the gate here: the check still runs and cannot
    // succeed without a key, so the version is refused with its reason in the log.
    const std::vector<TrustedKey> keys = SignaturePolicy::trustedKeys();
    if (keys.empty())
        logf(LOG_WARNING, u"Signature: RequireSignature is set but %1 holds no trusted key",
             VKString(c::kTrustKey));
    const SignatureCheck check =
        verifyVersionFolder(toUtf8(folder), keys, toUtf8(product), &version, stop);
    if (check.result == SignatureResult::Stopped) {
        logf(LOG_INFO, u"Signature: the check of %1 %2 was stopped; it is not installed", product,
             version.toText(4));
        return SignatureGate::Stopped;
    }
    if (!check.ok()) {
        logf(LOG_ERROR, u"Signature: %1 %2 is refused before its installation: %3 (%4)", product,
             version.toText(4), fromAnsi(toText(check.result)), fromAnsi(check.detail));
        return SignatureGate::Refused;
    }
    logf(LOG_INFO, u"Signature: the signed manifest of %1 %2 is valid (%3)", product,
         version.toText(4), fromAnsi(check.detail));
    return SignatureGate::Allowed;
}

}  // namespace vks
