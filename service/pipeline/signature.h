// Signed versions: a product version may carry a manifest of its other files, signed in the
// format of the stock minisign tool, so that a maker signs with a tool admins already know.
//
// VKSMANIFEST.TXT (UTF-8, lines ending in LF):
//     VKSMANIFEST 1
//     product <product name>
//     version <version, 1 to 4 numbers>
//     <sha256 hex, 64 lower-case digits> <size in bytes> <name>
//     ...
// one line per file of the version, names relative to the version folder with "/" between
// folders. VKSMANIFEST.TXT.minisig beside it is the detached signature of that file as
// `minisign -S -m VKSMANIFEST.TXT` writes it (the prehashed "ED" form or the legacy "Ed").
// Both travel as ordinary files of the version.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/vkstring.h"
#include "base/vkversion.h"

namespace vks {

inline constexpr char kManifestName[] = "VKSMANIFEST.TXT";
inline constexpr char kManifestSignatureName[] = "VKSMANIFEST.TXT.minisig";
// The installation steps whose run a supervisor marks in the download folder with
// "<STEP>.LOCK" and, once ended, "<STEP>.DONE" (written as "<STEP>.DONE.part" first).
inline constexpr const char* kSupervisedSteps[] = {"INIT", "RUN", "SETUP", "EXIT"};

struct TrustedKey {
    std::array<uint8_t, 8> id{};
    std::array<uint8_t, 32> key{};
    // The id as minisign prints it (upper-case hex, no leading zeros).
    std::string idText() const;
};

// A minisign public key: the text of its file ("untrusted comment:" line, then the key) or the
// key line alone. nullopt with the reason in `why` when it is none.
std::optional<TrustedKey> parsePublicKey(std::string_view text, std::string& why);

enum class SignatureResult {
    Ok = 0,
    Missing,       // no manifest or no signature file
    BadSignature,  // malformed signature or one that does not verify
    UnknownKey,    // signed by a key that is not trusted
    Mismatch,      // the manifest does not describe the files (or this product version)
    Stopped,       // the check was stopped before it ended
};
const char* toText(SignatureResult result);

struct SignatureCheck {
    SignatureResult result = SignatureResult::Missing;
    std::string detail;  // for the log: which file, which key
    bool ok() const { return result == SignatureResult::Ok; }
};

// Verifies `signatureText` (a .minisig file) over `message` with the trusted key of its id.
SignatureCheck verifySignature(std::string_view message, std::string_view signatureText,
                               const std::vector<TrustedKey>& keys);

// One file line of a manifest.
struct ManifestEntry {
    std::string sha256;  // 64 lower-case hex digits
    uint64_t size = 0;
    std::string name;
};
struct Manifest {
    std::string product;
    std::string version;
    std::vector<ManifestEntry> files;
};
std::optional<Manifest> parseManifest(std::string_view text, std::string& why);
std::string manifestText(const Manifest& manifest);

// Asked between blocks of a long check: true ends it (SignatureResult::Stopped).
using SignatureStop = std::function<bool()>;

// The SHA-256 of a file, read in blocks (hex); nullopt when it cannot be read or `stop` said so.
std::optional<std::string> fileSha256(const std::string& path, uint64_t* size = nullptr,
                                      const SignatureStop& stop = {});

// Checks a version folder: the signature of its manifest, that the manifest names this product
// and version, and that the folder holds exactly the listed files with their sizes and hashes.
// Unlisted files are allowed only under the names the download and installation keep there
// themselves (markers, the update module's lists, the steps' lock and status files).
// The manifest's version must have the first three numbers of `version`, and its fourth too
// unless that is 0 (three numbers on the wire ask for the greatest version with them).
SignatureCheck verifyVersionFolder(const std::string& folder, const std::vector<TrustedKey>& keys,
                                   const std::string& product, const VKVersion* version,
                                   const SignatureStop& stop = {});

// What the registry asks for: RequireSignature (DWORD) in the main key and the keys of Trust.
struct SignaturePolicy {
    static bool required();
    // Values of Trust that are no key are left out with a log line.
    static std::vector<TrustedKey> trustedKeys();
};

// The installation's gate: with RequireSignature on, Allowed only for a folder that passes
// verifyVersionFolder() with the trusted keys; the outcome is logged. Off: Allowed, nothing
// read but the policy.
enum class SignatureGate { Allowed, Refused, Stopped };
SignatureGate checkSignatureBeforeInstall(const VKString& folder, const VKString& product,
                                          const VKVersion& version, const SignatureStop& stop);

}  // namespace vks
