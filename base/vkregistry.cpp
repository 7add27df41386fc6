#include "base/vkregistry.h"

#include <utility>

#include "base/platform/inotify_watch.h"
#include "base/platform/registry_store.h"

namespace vks {

namespace {

using regstore::Hive;
using regstore::Key;
using regstore::Value;
using regstore::ValueType;

Hive hiveOf(VKRegistryRoot root) {
    return root == VKRegistryRoot::LocalMachine ? Hive::LocalMachine : Hive::CurrentUser;
}

// Joins the names from index `from` on: {"A", "B", "C"} from 1 gives "B\C". An index at or past
// the end gives an empty path.
VKString joinPath(const std::vector<std::string>& names, size_t from) {
    std::string text;
    for (size_t i = from; i < names.size(); ++i) {
        if (!text.empty()) {
            text += '\\';
        }
        text += names[i];
    }
    return fromUtf8(text);
}

// Covers the blank, the control characters and the zero unit itself.
bool isTrimmed(char16_t c) { return c <= 32; }

// Subkey or value names as the store lists them.
std::vector<VKString> namesFromStore(const std::vector<std::string>& names) {
    std::vector<VKString> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        try {
            out.push_back(fromUtf8(name));
        } catch (const VKException&) {
            // A directory or file put there by hand with a name that is not UTF-8: no key or
            // value of ours.
        }
    }
    return out;
}

[[noreturn]] void throwCode(uint32_t code) {
    throw VKException("Something went wrong: %d", static_cast<int>(code));
}

}  // namespace

// Both defaults are read once, when an object is constructed; changing them later does not affect
// existing objects. They are atomic because any thread may construct one.
std::atomic<uint32_t> VKRegistry::s_defaultAccessMask{KEY_ALL_ACCESS};
std::atomic<uint32_t> VKRegistry::s_defaultViewFlags{0};

VKRegistry::VKRegistry(VKRegistryRoot root)
    : m_root(root),
      m_accessMask(s_defaultAccessMask.load()),
      m_viewFlags(s_defaultViewFlags.load()) {}

// The root key is shared with the original, but the current key is opened anew by its path, so
// closing one object does not close the other. The last error is not copied.
VKRegistry::VKRegistry(const VKRegistry& other)
    : m_root(other.m_root),
      m_rootKey(other.m_rootKey),
      m_subkey(other.m_subkey),
      m_path(other.m_path),
      m_accessMask(other.m_accessMask),
      m_viewFlags(other.m_viewFlags) {
    if (other.isOpen()) {
        (void)reopen();  // a failure leaves the copy closed, as isOpen() tells
    }
}

// Opens the parent's current key a second time, by an empty name, and makes it the root for this
// object's paths. The new object has no current key until open() or create() is called, and takes
// its access mask from the defaults, not from the parent.
VKRegistry::VKRegistry(RootedAt, const VKRegistry& parent)
    : m_root(parent.m_root),
      m_accessMask(s_defaultAccessMask.load()),
      m_viewFlags(s_defaultViewFlags.load()) {
    if (parent.isOpen()) {
        auto rootKey = std::make_shared<Key>();
        if (Key::open(parent.m_key->hive(), parent.m_key.get(), "", 0, false, *rootKey) ==
            regstore::kOk) {
            m_rootKey = std::move(rootKey);
        }
    }
}

VKRegistry::~VKRegistry() = default;

VKSharedPtr<VKRegistry> VKRegistry::createInstance(VKRegistryRoot root) {
    return VKSharedPtr<VKRegistry>(new VKRegistry(root));
}

void VKRegistry::setDefaultAccessMask(uint32_t mask) { s_defaultAccessMask.store(mask); }
uint32_t VKRegistry::defaultAccessMask() { return s_defaultAccessMask.load(); }
void VKRegistry::setDefaultViewFlags(uint32_t flags) { s_defaultViewFlags.store(flags); }
uint32_t VKRegistry::defaultViewFlags() { return s_defaultViewFlags.load(); }

// Records the code and turns it into the success flag, so callers can return the result directly.
// A success overwrites an earlier error.
bool VKRegistry::setError(int code) const {
    m_lastError = static_cast<uint32_t>(code);
    return code == regstore::kOk;
}

bool VKRegistry::isOpen() const { return m_key && m_key->isOpen(); }

// m_subkey and m_path are kept, which lets reopen() find the key again.
void VKRegistry::close() { m_key.reset(); }

// Common path for opening and creating. The name is resolved against the current key with
// `fromCurrent`, else against the root key if there is one, else against the hive. With `moveTo`
// the object switches to the new key; without it the key is only opened or created, then released
// on return.
bool VKRegistry::openKey(const VKString& subkey, bool create, bool fromCurrent, uint32_t extraFlags,
                         bool keepOpen, bool moveTo) {
    const Key* parent = nullptr;
    size_t rootDepth = 0;
    if (fromCurrent) {
        if (!isOpen()) {
            return setError(regstore::kOpenFailed);
        }
        parent = m_key.get();
    } else if (m_rootKey) {
        if (!m_rootKey->isOpen()) {
            close();
            return setError(regstore::kOpenFailed);
        }
        parent = m_rootKey.get();
    }
    // m_subkey is counted from the root key even when opening from the current key, because
    // reopen() starts at the root. With a root of two components and a new key of four, the last
    // two are stored.
    if (m_rootKey) {
        rootDepth = m_rootKey->components().size();
    }
    std::string name;
    try {
        name = toUtf8(subkey);
    } catch (const VKException&) {
        return setError(regstore::kInvalidParameter);
    }
    // A separate object is needed because `parent` may be the current key, which has to stay open
    // during the call and survive a failure.
    auto key = std::make_unique<Key>();
    const int rc = Key::open(hiveOf(m_root), parent, name, m_accessMask | m_viewFlags | extraFlags,
                             create, *key);
    if (rc != regstore::kOk) {
        if (!fromCurrent) {
            close();  // a failed open leaves the object closed
        }
        return setError(rc);
    }
    if (moveTo) {
        // The paths are taken before the key is moved into m_key. In reopen(), `subkey` refers to
        // m_subkey itself, so it must not be read after this assignment.
        m_subkey = joinPath(key->components(), rootDepth);
        m_path = fromUtf8(key->pathText());
        if (keepOpen) {
            m_key = std::move(key);
        } else {
            close();
        }
    }
    return setError(regstore::kOk);
}

// With `keepOpen` false the key is created and closed again, but its path is remembered for a
// later reopen().
bool VKRegistry::create(const VKString& subkey, bool keepOpen) {
    return openKey(subkey, true, false, 0, keepOpen, true);
}

bool VKRegistry::createSubKey(const VKString& subkey, bool switchTo) {
    // No registry views here: the 32-bit view flag is passed along and has no effect.
    return openKey(subkey, true, true, KEY_WOW64_32KEY, true, switchTo);
}

bool VKRegistry::open(const VKString& subkey) {
    return openKey(subkey, false, false, 0, true, true);
}

// Never creates: if the key has been deleted in the meantime, the object ends up closed.
bool VKRegistry::reopen() { return openKey(m_subkey, false, false, 0, true, true); }

// Returns the code without recording it; callers pass it to setError. On success just one of
// `dword` and `text` is filled, according to the type.
int VKRegistry::readRaw(const VKString& name, int expectedType, uint32_t& dword,
                        VKString& text) const {
    if (!isOpen()) {
        return regstore::kOpenFailed;
    }
    std::string valueName;
    try {
        valueName = toUtf8(name);
    } catch (const VKException&) {
        return regstore::kInvalidParameter;
    }
    Value value;
    if (int rc = m_key->readValue(valueName, value); rc != regstore::kOk) {
        return rc;
    }
    // Types are not converted: a number stored as text is a mismatch for readDWORD.
    if (static_cast<int>(value.type) != expectedType) {
        return regstore::kDatatypeMismatch;
    }
    if (value.type == ValueType::DWord) {
        dword = value.dword;
        return regstore::kOk;
    }
    try {
        text = fromUtf8(value.text);
    } catch (const VKException&) {
        return regstore::kRegistryCorrupt;
    }
    return regstore::kOk;
}

// Looks for the name whatever the value's type, and leaves the last error as it was.
bool VKRegistry::valueExists(const VKString& name) const {
    if (!isOpen()) {
        return false;
    }
    try {
        return m_key->valueExists(toUtf8(name));
    } catch (const VKException&) {
        return false;
    }
}

// `out` is written only on success, so a caller's preset value survives a failure.
bool VKRegistry::tryReadDWORD(const VKString& name, uint32_t& out) const {
    uint32_t value = 0;
    VKString unused;
    if (!setError(readRaw(name, static_cast<int>(ValueType::DWord), value, unused))) {
        return false;
    }
    out = value;
    return true;
}

bool VKRegistry::tryReadBool(const VKString& name, bool& out) const {
    uint32_t value = 0;
    if (!tryReadDWORD(name, value)) {
        return false;
    }
    out = value != 0;
    return true;
}

bool VKRegistry::tryReadString(const VKString& name, VKString& out) const {
    uint32_t unused = 0;
    VKString raw;
    if (!setError(readRaw(name, static_cast<int>(ValueType::String), unused, raw))) {
        return false;
    }
    // Values written by other programs may carry a terminating zero or trailing blanks.
    uint32_t length = raw.length();
    // Zeros count as trimmed too, so "ab", a blank and a final zero shrink from four units to two.
    // Leading blanks are kept; a text of blanks alone becomes empty and still counts as read.
    while (length > 0 && isTrimmed(raw[length - 1])) {
        --length;
    }
    // Cuts at the first zero left inside the text: "ab", zero, "cd" gives "ab".
    uint32_t end = 0;
    while (end < length && raw[end] != 0) {
        ++end;
    }
    out = VKString(raw.c_str(), end);
    return true;
}

uint32_t VKRegistry::readDWORD(const VKString& name) const {
    uint32_t value = 0;
    // The failed read has just set m_lastError, so the exception carries its code.
    if (!tryReadDWORD(name, value)) {
        throwCode(m_lastError);
    }
    return value;
}

bool VKRegistry::readBool(const VKString& name) const { return readDWORD(name) != 0; }

VKString VKRegistry::readString(const VKString& name) const {
    VKString value;
    if (!tryReadString(name, value)) {
        throwCode(m_lastError);
    }
    return value;
}

// The default covers every failure, a wrong type as well as a missing value; lastError() still
// tells which it was.
uint32_t VKRegistry::readDWORD(const VKString& name, uint32_t defaultValue) const {
    uint32_t value = 0;
    return tryReadDWORD(name, value) ? value : defaultValue;
}

bool VKRegistry::readBool(const VKString& name, bool defaultValue) const {
    bool value = false;
    return tryReadBool(name, value) ? value : defaultValue;
}

VKString VKRegistry::readString(const VKString& name, const VKString& defaultValue) const {
    VKString value;
    return tryReadString(name, value) ? value : defaultValue;
}

bool VKRegistry::writeDWORD(const VKString& name, uint32_t value) {
    if (!isOpen()) {
        return setError(regstore::kOpenFailed);
    }
    Value stored;
    stored.type = ValueType::DWord;
    stored.dword = value;
    try {
        return setError(m_key->writeValue(toUtf8(name), stored));
    } catch (const VKException&) {
        return setError(regstore::kInvalidParameter);
    }
}

bool VKRegistry::writeBool(const VKString& name, bool value) {
    return writeDWORD(name, value ? 1 : 0);
}

bool VKRegistry::writeString(const VKString& name, const VKString& text) {
    if (!isOpen()) {
        return setError(regstore::kOpenFailed);
    }
    Value stored;
    stored.type = ValueType::String;
    // Both conversions finish before writeValue runs, so a text or name that cannot be converted
    // leaves the stored value unchanged.
    try {
        stored.text = toUtf8(text);
        return setError(m_key->writeValue(toUtf8(name), stored));
    } catch (const VKException&) {
        return setError(regstore::kInvalidParameter);
    }
}

std::vector<VKString> VKRegistry::enumSubKeys() const {
    std::vector<std::string> names;
    if (!isOpen()) {
        setError(regstore::kOpenFailed);
        return {};
    }
    if (!setError(m_key->enumSubKeys(names))) {
        return {};
    }
    return namesFromStore(names);
}

std::vector<VKString> VKRegistry::enumValues() const {
    std::vector<std::string> names;
    if (!isOpen()) {
        setError(regstore::kOpenFailed);
        return {};
    }
    if (!setError(m_key->enumValues(names))) {
        return {};
    }
    return namesFromStore(names);
}

// Deletes depth first, since the key itself goes only after its subkeys. The names are collected
// before the first deletion. If one subkey fails, its siblings are still tried, the first error is
// kept and this key stays. The object is closed in either case.
bool VKRegistry::deleteTree() {
    if (!isOpen()) {
        return setError(regstore::kOpenFailed);
    }
    int result = regstore::kOk;
    for (const VKString& name : enumSubKeys()) {
        VKRegistry child(RootedAt{}, *this);
        if (!child.open(name) || !child.deleteTree()) {
            if (result == regstore::kOk) {
                result = static_cast<int>(child.lastError());
            }
        }
    }
    if (result == regstore::kOk) {
        result = m_key->deleteKey();
    }
    close();
    return setError(result);
}

// ---------------------------------------------------------------------------------------------

VKRegistryChangeWatcher::VKRegistryChangeWatcher(const VKSharedPtr<VKRegistry>& registry,
                                                 bool watchSubtree,
                                                 IVKRegistryChangeWatcherListener* listener)
    : VKThread(false), m_listener(listener), m_watchSubtree(watchSubtree) {
    if (registry) {
        m_registry = VKSharedPtr<VKRegistry>(new VKRegistry(*registry));
    }
    startWatching();
}

VKRegistryChangeWatcher::VKRegistryChangeWatcher(const VKRegistry& registry, bool watchSubtree,
                                                 IVKRegistryChangeWatcherListener* listener)
    : VKThread(false),
      m_registry(new VKRegistry(registry)),
      m_listener(listener),
      m_watchSubtree(watchSubtree) {
    startWatching();
}

void VKRegistryChangeWatcher::startWatching() {
    if (m_registry) {
        // A changed mask takes effect only when a key is opened, hence the reopen. A registry that
        // was closed when copied stays closed.
        m_registry->setAccessMask(m_registry->accessMask() | KEY_NOTIFY);
        // A key that cannot be opened again is not watched: the thread ends at once.
        if (m_registry->isOpen()) (void)m_registry->reopen();
    }
    // The watch is set up here, not in the thread, so that no change after the constructor
    // returns can be missed.
    if (m_registry && m_listener && m_registry->isOpen()) {
        // m_watch is set only if the watch really started, and before the thread is, so
        // executeThread can take a null pointer to mean there is nothing to do.
        auto watch = std::make_unique<regstore::TreeWatch>();
        if (watch->start(m_registry->m_key->fd(), m_watchSubtree) == 0) {
            m_watch = std::move(watch);
        }
    }
    // Without a thread nothing is reported; isRunning() tells the owner.
    (void)start(VKThread::PriorityBelowNormal);
}

// The thread uses m_watch, m_registry and the listener, so it must have ended before the members
// are destroyed; the call is repeated until it succeeds.
VKRegistryChangeWatcher::~VKRegistryChangeWatcher() {
    // The thread wakes through its stop descriptor; only a busy listener can delay it.
    while (!terminateThread(true, 1000)) {
    }
}

uint32_t VKRegistryChangeWatcher::executeThread() {
    if (!m_registry || !m_listener || !m_registry->isOpen() || !m_watch) {
        return 0;
    }
    while (!stopRequested()) {
        switch (m_watch->wait(stopFd())) {
            case regstore::TreeWatch::Result::Changed:
                // A stop may be requested just as a change arrives; checking again avoids starting
                // a callback then.
                if (stopRequested()) {
                    return 0;
                }
                // Runs on the watcher's thread and passes the watcher's own copy of the registry,
                // so the listener must be ready for calls from there.
                m_listener->onRegistryKeyChange(m_registry);
                break;
            // The watch does not resume after deletion, even if a key of the same name is created
            // later.
            case regstore::TreeWatch::Result::Gone:  // the key was deleted
            case regstore::TreeWatch::Result::Stopped:
            case regstore::TreeWatch::Result::Failed:
                return 0;
        }
    }
    return 0;
}

}  // namespace vks
