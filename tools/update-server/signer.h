// Signs the versions the server serves: for each version a manifest of its files (SHA-256 and
// size of each) and its detached signature in the minisign format, served as two more files of
// the version (VKSMANIFEST.TXT and VKSMANIFEST.TXT.minisig, the format the service checks).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace updsrv {

inline constexpr char kManifestName[] = "VKSMANIFEST.TXT";
inline constexpr char kManifestSignatureName[] = "VKSMANIFEST.TXT.minisig";

class Signer {
public:
    // Loads an unencrypted minisign secret key (`minisign -G -W`); nullptr with the reason in
    // `why` for an encrypted, damaged or unknown key.
    static std::unique_ptr<Signer> load(const std::filesystem::path& keyFile, std::string& why);

    struct Input {
        std::string name;            // relative, "/" between folders
        std::filesystem::path path;  // the signer reads the file's state itself
    };
    // Writes (or reuses, while the files are unchanged) the manifest of a version and its
    // signature into a folder of its own below `workDir`; returns the two files' paths.
    std::optional<std::array<std::filesystem::path, 2>> sign(const std::filesystem::path& workDir,
                                                             const std::string& product,
                                                             const std::string& version,
                                                             const std::vector<Input>& files,
                                                             std::string& why);
    // The key id as minisign prints it.
    std::string keyId() const;

    // The minisign signature file of `message` (prehashed "ED" form).
    std::string signatureFile(const std::string& message, const std::string& fileName) const;

private:
    Signer() = default;
    std::array<std::uint8_t, 8> id_{};
    std::array<std::uint8_t, 64> secret_{};
    std::mutex lock_;
    std::map<std::string, std::string> signedState_;  // folder -> fingerprint of its files
};

}  // namespace updsrv
