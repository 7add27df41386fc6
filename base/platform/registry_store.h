#pragma once
// The registry's on-disk store: a persistent key/value tree, standard library only.
//
// Layout under a hive directory (HKLM or HKCU):
//   - a key is a directory, named by its escaped name;
//   - a value is a regular file named "@" followed by its escaped name ("@" alone is the
//     unnamed default value);
//   - names starting with "." are the store's own (temporary files, the lock file) and are
//     never shown.
// Names are escaped into file names and values encoded into file contents by the codec
// (registry_codec.h). Names compare case-insensitively (simple Unicode case folding) and keep
// the case they were created with.
//
// Every change is atomic: a value is written to a temporary file in the key's directory, synced
// and renamed over the old one. Changes take a hive-wide lock file so that two writers never
// create the same name in two spellings; readers take no lock.
// Results are the system's error codes (0 = success).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/registry_codec.h"

namespace vks::regstore {

// Access rights, with the system's bit values so masks pass through unchanged.
enum : uint32_t {
    kKeyQueryValue = 0x0001,
    kKeySetValue = 0x0002,
    kKeyCreateSubKey = 0x0004,
    kKeyEnumerateSubKeys = 0x0008,
    kKeyNotify = 0x0010,
    kKeyCreateLink = 0x0020,
    kKeyWow64_64Key = 0x0100,
    kKeyWow64_32Key = 0x0200,
    kDelete = 0x10000,
    kReadControl = 0x20000,
    kWriteDac = 0x40000,
    kWriteOwner = 0x80000,
    kKeyRead = 0x20019,
    kKeyWrite = 0x20006,
    kKeyAllAccess = 0xF003F,
};

enum class Hive { LocalMachine, CurrentUser };

// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
const char* hiveName(Hive hive);

// The hive's directory: $VKS_REGISTRY_ROOT/HKLM|HKCU when that variable is set, otherwise
// /var/lib/vks/registry/HKLM and $XDG_CONFIG_HOME/vks/registry/HKCU (~/.config by default).
std::string hiveDirectory(Hive hive);

// A handle on one open key: the key's directory, held open, so that it keeps naming the same
// key while it is open. Move-only.
class Key {
public:
    Key() = default;
    ~Key();
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // Opens (create = false) or creates and opens (create = true) `subkey` (names separated by
    // backslashes, an empty path is the key itself) below `parent`, or below the hive's root
    // when `parent` is null. Missing intermediate keys are created too. Rights in `access` that
    // change the key need write permission on its directory, the others read permission.
    // `created` (optional) tells whether the last key of the path was new.
    [[nodiscard]] static int open(Hive hive, const Key* parent, std::string_view subkey,
                                  uint32_t access, bool create, Key& out, bool* created = nullptr);

    bool isOpen() const { return fd_ >= 0; }
    void close();
    Hive hive() const { return hive_; }
    uint32_t access() const { return access_; }
    int fd() const { return fd_; }
    // The key's names from the hive root, as they are on disk.
    const std::vector<std::string>& components() const { return components_; }
    // The key's directory.
    std::string directory() const;
    // "\HKEY_LOCAL_MACHINE\A\B" (the root alone: "\HKEY_LOCAL_MACHINE").
    std::string pathText() const;

    [[nodiscard]] int readValue(std::string_view name, Value& out) const;
    [[nodiscard]] bool valueExists(std::string_view name) const;
    [[nodiscard]] int writeValue(std::string_view name, const Value& value) const;
    [[nodiscard]] int deleteValue(std::string_view name) const;

    // Direct subkeys and values, in the store's order (case-insensitive alphabetical).
    [[nodiscard]] int enumSubKeys(std::vector<std::string>& out) const;
    [[nodiscard]] int enumValues(std::vector<std::string>& out) const;

    // Removes this key: its values and its directory; fails with kDirNotEmpty while it has
    // subkeys. The hive root cannot be removed.
    [[nodiscard]] int deleteKey() const;
    // Removes this key with all its subkeys and values.
    [[nodiscard]] int deleteTree() const;

private:
    int checkOpen(uint32_t right) const;
    int findEntry(std::string_view name, bool isValue, std::string& fileName) const;
    int deleteSelf(bool recursive) const;

    int fd_ = -1;
    Hive hive_ = Hive::LocalMachine;
    uint32_t access_ = 0;
    std::vector<std::string> components_;
    std::vector<std::string> fileNames_;  // the same names as they are spelled on disk
};

}  // namespace vks::regstore
