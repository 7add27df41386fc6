#pragma once
// Registry access: VKRegistry, a handle on one key with typed values, and
// VKRegistryChangeWatcher, a thread that reports changes of a key (or its subtree).
//
// The registry is a tree of keys on disk (see base/platform/registry_store.h): one directory
// per key below $VKS_REGISTRY_ROOT/HKLM or /var/lib/vks/registry/HKLM (HKEY_LOCAL_MACHINE) and
// the per-user $XDG_CONFIG_HOME/vks/registry/HKCU (HKEY_CURRENT_USER). Names ignore case.
// Access follows the files' owners and modes, and the access mask of each object: an object
// opened with KEY_READ cannot write, whoever runs it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/vkstring.h"
#include "base/vkthread.h"

namespace vks {

namespace regstore {
class Key;
class TreeWatch;
}  // namespace regstore

// Access rights and view flags, with the system's values.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr uint32_t KEY_DELETE = 0x10000;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Error codes carried by "Something went wrong: %d" and lastError().
inline constexpr uint32_t VK_ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t VK_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t VK_ERROR_OPEN_FAILED = 110;
inline constexpr uint32_t VK_ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr uint32_t VK_ERROR_DATATYPE_MISMATCH = 1629;

// The predefined roots.
enum class VKRegistryRoot { LocalMachine, CurrentUser };

class VKRegistryChangeWatcher;

class VKRegistry {
public:
    // A closed object on the root, with the process-wide default access mask and view flags.
    explicit VKRegistry(VKRegistryRoot root = VKRegistryRoot::LocalMachine);
    // Same root, subkey, access mask and view flags; when `other` is open its key is opened
    // again (the copy may end up closed if that fails).
    VKRegistry(const VKRegistry& other);
    VKRegistry& operator=(const VKRegistry&) = delete;
    ~VKRegistry();

    // The factory: a new closed object on HKEY_LOCAL_MACHINE with an empty subkey.
    static VKSharedPtr<VKRegistry> createInstance(
        VKRegistryRoot root = VKRegistryRoot::LocalMachine);

    // Process-wide settings that every new object takes at construction.
    static void setDefaultAccessMask(uint32_t mask);
    static uint32_t defaultAccessMask();
    static void setDefaultViewFlags(uint32_t flags);
    static uint32_t defaultViewFlags();

    // This object's mask; a change takes effect at the next open (see reopen()).
    void setAccessMask(uint32_t mask) { m_accessMask = mask; }
    uint32_t accessMask() const { return m_accessMask; }
    uint32_t viewFlags() const { return m_viewFlags; }

    // Creates (or opens) `subkey` below the root, with any missing keys above it. With
    // keepOpen false the key is closed again at once: the call only makes sure it exists.
    [[nodiscard]] bool create(const VKString& subkey, bool keepOpen = true);
    // Creates (or opens) `subkey` below the current key; with switchTo the object moves to it.
    // Fails when no key is open.
    [[nodiscard]] bool createSubKey(const VKString& subkey, bool switchTo = true);
    // Opens an existing key below the root; on failure the object is not open.
    [[nodiscard]] bool open(const VKString& subkey);
    // Opens the current key again with the current access mask.
    [[nodiscard]] bool reopen();
    [[nodiscard]] bool isOpen() const;
    void close();
    // "\HKEY_LOCAL_MACHINE\" followed by the key's path as the names were created; empty until
    // a key was opened or created.
    const VKString& path() const { return m_path; }

    [[nodiscard]] bool valueExists(const VKString& name) const;

    // Raise VKException "Something went wrong: %d" on any failure: 110 when no key is open,
    // 1629 when the value has another type, 2 when it is missing, 1015 when it is damaged.
    [[nodiscard]] uint32_t readDWORD(const VKString& name) const;
    [[nodiscard]] bool readBool(const VKString& name) const;
    // Trailing blanks, control characters and zeros are dropped, then anything from the first
    // zero character on.
    [[nodiscard]] VKString readString(const VKString& name) const;

    // Return `defaultValue` on any failure.
    [[nodiscard]] uint32_t readDWORD(const VKString& name, uint32_t defaultValue) const;
    [[nodiscard]] bool readBool(const VKString& name, bool defaultValue) const;
    [[nodiscard]] VKString readString(const VKString& name, const VKString& defaultValue) const;

    // Return false on any failure and leave `out` unchanged.
    [[nodiscard]] bool tryReadDWORD(const VKString& name, uint32_t& out) const;
    [[nodiscard]] bool tryReadBool(const VKString& name, bool& out) const;
    [[nodiscard]] bool tryReadString(const VKString& name, VKString& out) const;

    [[nodiscard]] bool writeDWORD(const VKString& name, uint32_t value);
    // Stored as DWORD 0 or 1.
    [[nodiscard]] bool writeBool(const VKString& name, bool value);
    // A string value of the characters, without a terminating zero.
    [[nodiscard]] bool writeString(const VKString& name, const VKString& text);

    // Names of the direct subkeys (empty when no key is open).
    [[nodiscard]] std::vector<VKString> enumSubKeys() const;
    // Names of the key's values (empty when no key is open).
    [[nodiscard]] std::vector<VKString> enumValues() const;
    // Deletes every subkey (recursively), then the current key; the object is closed after.
    // False when any part could not be deleted.
    [[nodiscard]] bool deleteTree();

    // The error code of the last operation that failed (0 after success).
    uint32_t lastError() const { return m_lastError; }

private:
    friend class VKRegistryChangeWatcher;

    // An object whose root is the current key of `parent`.
    struct RootedAt {};
    VKRegistry(RootedAt, const VKRegistry& parent);

    bool openKey(const VKString& subkey, bool create, bool fromCurrent, uint32_t extraFlags,
                 bool keepOpen, bool moveTo);
    int readRaw(const VKString& name, int expectedType, uint32_t& dword, VKString& text) const;
    bool setError(int code) const;

    VKRegistryRoot m_root;
    std::shared_ptr<const regstore::Key> m_rootKey;  // null: the root of the tree itself
    std::unique_ptr<regstore::Key> m_key;            // open when it holds a key
    VKString m_subkey;  // path of the current key below the root, as stored
    VKString m_path;
    uint32_t m_accessMask;
    uint32_t m_viewFlags;
    mutable uint32_t m_lastError = 0;

    static std::atomic<uint32_t> s_defaultAccessMask;
    static std::atomic<uint32_t> s_defaultViewFlags;
};

// Receives change reports of a VKRegistryChangeWatcher.
class IVKRegistryChangeWatcherListener {
public:
    virtual ~IVKRegistryChangeWatcherListener() = default;
    // Called on the watcher's own thread, once for a burst of changes, with the watcher's own
    // registry object (its path names the watched key). It may block; changes meanwhile are
    // reported once after it returns. Not called any more once the watcher's destructor has
    // started and this call has returned.
    virtual void onRegistryKeyChange(const VKSharedPtr<VKRegistry>& registry) = 0;
};

// Reports every change of a key, or of its whole subtree, to a listener. The watch is in place
// when the constructor returns; a watcher whose key is not open reports nothing.
class VKRegistryChangeWatcher : public VKThread {
public:
    VKRegistryChangeWatcher(const VKSharedPtr<VKRegistry>& registry, bool watchSubtree,
                            IVKRegistryChangeWatcherListener* listener);
    VKRegistryChangeWatcher(const VKRegistry& registry, bool watchSubtree,
                            IVKRegistryChangeWatcherListener* listener);
    // Stops the thread: it is woken at once unless its listener is busy, which is waited for.
    ~VKRegistryChangeWatcher() override;

    const VKSharedPtr<VKRegistry>& registry() const { return m_registry; }
    bool watchesSubtree() const { return m_watchSubtree; }

protected:
    uint32_t executeThread() override;

private:
    void startWatching();

    VKSharedPtr<VKRegistry> m_registry;
    IVKRegistryChangeWatcherListener* m_listener;
    bool m_watchSubtree;
    std::unique_ptr<regstore::TreeWatch> m_watch;
};

}  // namespace vks

using vks::IVKRegistryChangeWatcherListener;
using vks::KEY_ALL_ACCESS;
using vks::KEY_CREATE_LINK;
using vks::KEY_CREATE_SUB_KEY;
using vks::KEY_DELETE;
using vks::KEY_ENUMERATE_SUB_KEYS;
using vks::KEY_NOTIFY;
using vks::KEY_QUERY_VALUE;
using vks::KEY_READ;
using vks::KEY_SET_VALUE;
using vks::KEY_WOW64_32KEY;
using vks::KEY_WOW64_64KEY;
using vks::KEY_WRITE;
using vks::VKRegistry;
using vks::VKRegistryChangeWatcher;
using vks::VKRegistryRoot;
