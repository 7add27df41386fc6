// The registry's on-disk store: value file format, names, case folding, atomic writes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/platform/registry_casefold.h"
#include "base/platform/registry_store.h"
#include "tests/support/fixtures.h"

namespace {

using namespace vks::regstore;
namespace fs = std::filesystem;

using vks::testing_support::ScopedEnv;
using vks::testing_support::TempDir;

// Gives one test its own empty registry root. A test that opens keys declares it first, so that
// the variable is set before the first Key::open and still set while the keys are in use.
class TempRegistry {
public:
    const std::string& root() const { return m_temp.path(); }
    // The hive directory as a plain file path. Tests append key paths to it with forward slashes
    // to look at the stored files without going through Key.
    std::string hklm() const { return m_temp / "HKLM"; }

private:
    TempDir m_temp{"vks-regstore"};
    // Members are built in declaration order, so m_temp has to stand above this line: the path is
    // read from it here. Destruction runs the other way round, the variable first and the
    // directory after it.
    ScopedEnv m_env{"VKS_REGISTRY_ROOT", m_temp.path()};
};

// Binary mode keeps every byte as stored, which the exact format checks need. A file that can't be
// opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the content directly, past the store's own write path, so that a test can plant damaged
// or leftover files.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

TEST(RegistryStoreFormat, EncodeDecodeRoundTrip) {
    // The explicit length 10 counts both zero bytes (4 + 1 + 4 + 1). Built from the bare literal,
    // the string would end at the first zero. 4294967295 is the largest value a DWord can hold.
    const std::vector<Value> values = {
        {ValueType::String, "", 0},
        {ValueType::String, "hello", 0},
        {ValueType::String, std::string("with\0zero\0", 10), 0},
        {ValueType::String, "line\nbreak\n", 0},
        {ValueType::String, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", 0},  // ä € 😀
        {ValueType::DWord, "", 0},
        {ValueType::DWord, "", 8097},
        {ValueType::DWord, "", 4294967295u},
    };
    for (const Value& value : values) {
        const std::string file = encodeValue(value);
        Value back;
        ASSERT_EQ(decodeValue(file, back), kOk) << file;
        EXPECT_EQ(back.type, value.type);
        // Only the field that belongs to the type carries the value, so the other one is not
        // compared.
        if (value.type == ValueType::String) {
            EXPECT_EQ(back.text, value.text);
        } else {
            EXPECT_EQ(back.dword, value.dword);
        }
    }
    // Pins the bytes on disk. The number in the header is the byte length of the payload as text,
    // without the closing newline: 49154 is stored as five digits, hence 5 and not the 4 bytes of
    // a 32-bit number.
    EXPECT_EQ(encodeValue({ValueType::DWord, "", 49154}), "vksreg1 REG_DWORD 5\n49154\n");
    EXPECT_EQ(encodeValue({ValueType::String, "abc", 0}), "vksreg1 REG_SZ 3\nabc\n");
}

TEST(RegistryStoreFormat, DamagedFilesAreCorrupt) {
    // Several rows are cut from this text. Three bytes less leave the payload "hel" against a
    // declared 5, one byte less removes just the closing newline, and an added "x" puts a byte
    // behind it.
    const std::string good = "vksreg1 REG_SZ 5\nhello\n";
    // In rows such as 4294967296, which is one past the 32-bit maximum, the declared length 10 is
    // correct, so it is the check of the number itself that has to refuse the file. The same holds
    // for "12a", "-1" and " 1".
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"garbage", "\x01\x02garbage\xff"},
        {"header only", "vksreg1 REG_SZ 5\n"},
        {"truncated payload", good.substr(0, good.size() - 3)},
        {"missing final newline", good.substr(0, good.size() - 1)},
        {"extra bytes", good + "x"},
        {"length too big", "vksreg1 REG_SZ 9\nhello\n"},
        {"length not a number", "vksreg1 REG_SZ x5\nhello\n"},
        {"negative length", "vksreg1 REG_SZ -5\nhello\n"},
        {"unknown type tag", "vksreg1 REG_FOO 5\nhello\n"},
        {"other magic", "vksreg2 REG_SZ 5\nhello\n"},
        {"no space before length", "vksreg1 REG_SZ\nhello\n"},
        {"invalid UTF-8", "vksreg1 REG_SZ 2\n\xC3\x28\n"},
        {"surrogate in UTF-8", "vksreg1 REG_SZ 3\n\xED\xA0\x80\n"},
        {"dword with letters", "vksreg1 REG_DWORD 3\n12a\n"},
        {"dword empty", "vksreg1 REG_DWORD 0\n\n"},
        {"dword too big", "vksreg1 REG_DWORD 10\n4294967296\n"},
        {"dword with sign", "vksreg1 REG_DWORD 2\n-1\n"},
        {"dword with blank", "vksreg1 REG_DWORD 2\n 1\n"},
    };
    for (const auto& c : cases) {
        Value out;
        // A marker that must survive: decodeValue may write to its result only on success, so a
        // caller keeps its old value when the file is damaged.
        out.text = "unchanged";
        EXPECT_EQ(decodeValue(c.data, out), kRegistryCorrupt) << c.what;
        EXPECT_EQ(out.text, "unchanged") << c.what;
    }
}

TEST(RegistryStoreNames, EscapingKeepsEveryNameOneSafeFileName) {
    // A slash or percent sign is escaped wherever it stands, a dot or at sign only in first place:
    // ".." becomes "%2E." while "mid.dot@" stays. The percent sign must be escaped to keep names
    // apart, since "/" is stored as "%2F" and a name that really reads "%2F" as "%252F".
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"Plain Name", "Plain Name"}, {"a/b", "a%2Fb"}, {"100%", "100%25"},       {"..", "%2E."},
        {".hidden", "%2Ehidden"},     {"@at", "%40at"}, {"mid.dot@", "mid.dot@"}, {"%2F", "%252F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeName(c.name), c.file) << c.name;
        // Enumeration has to give back the caller's spelling, so escaping must be fully
        // reversible.
        EXPECT_EQ(unescapeName(escapeName(c.name)), c.name) << c.name;
        EXPECT_EQ(escapeName(c.name).find('/'), std::string::npos);
    }
    // Malformed escapes read literally.
    EXPECT_EQ(unescapeName("a%zz%4"), "a%zz%4");
}

TEST(RegistryStoreNames, SimpleCaseFolding) {
    // Folding maps one code point to one code point, which is why ß matches ẞ but not "ss". Equal
    // names may still differ in byte length: K takes one byte, the Kelvin sign three. Bytes that
    // are not UTF-8 compare by their own value, so FF and FE stay different.
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Port", "PORT", true},
        {"InstalledPrograms", "installedprograms", true},
        {"\xC3\x84rger", "\xC3\xA4RGER", true},          // Ärger / äRGER
        {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82", true},  // ΣΣ / σς
        {"\xE1\xBA\x9E", "\xC3\x9F", true},              // ẞ / ß (simple folding)
        {"\xD0\x96", "\xD0\xB6", true},                  // Ж / ж
        {"Port", "Port2", false},
        {"\xC3\x9F", "ss", false},    // no full folding
        {"K", "\xE2\x84\xAA", true},  // K / Kelvin sign
        {"a\xFF", "A\xFF", true},     // stray byte kept as itself
        {"a\xFF", "a\xFE", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(RegistryStoreKeys, SplitKeyPath) {
    // Reused by the calls below, so each success must replace the earlier names: after "A\B\" the
    // empty path has to leave the list empty.
    std::vector<std::string> names;
    EXPECT_EQ(splitKeyPath("SOFTWARE\\Veskaro\\VKSUpdateService", names), kOk);
    EXPECT_EQ(names, (std::vector<std::string>{"SOFTWARE", "Veskaro", "VKSUpdateService"}));
    // A single closing backslash is dropped and adds no empty name.
    EXPECT_EQ(splitKeyPath("A\\B\\", names), kOk);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
    // The empty path is valid and names the starting point itself; opening a hive's root relies on
    // this.
    EXPECT_EQ(splitKeyPath("", names), kOk);
    EXPECT_TRUE(names.empty());
    // Empty components are refused at the front, in the middle and before a closing backslash.
    for (const char* bad : {"\\A", "A\\\\B", "\\", "A\\\\"}) {
        EXPECT_EQ(splitKeyPath(bad, names), kInvalidParameter) << bad;
    }
    // The length 3 carries the zero byte into the string; a zero inside a name is refused.
    EXPECT_EQ(splitKeyPath(std::string("A\0B", 3), names), kInvalidParameter);
    // A component that is too long has an error code of its own, so callers can tell it from a
    // malformed path.
    EXPECT_EQ(splitKeyPath(std::string(300, 'x'), names), kNameTooLong);
}

TEST(RegistryStoreKeys, CreateOpenCaseInsensitiveCasePreserving) {
    TempRegistry reg;
    Key key;
    bool created = false;
    // With no parent key the path starts at the hive. The flag after the access mask allows
    // creation, and all three levels are made in one call.
    ASSERT_EQ(Key::open(Hive::LocalMachine, nullptr, "SOFTWARE\\Veskaro\\Mixed", kKeyAllAccess,
                        true, key, &created),
              kOk);
    EXPECT_TRUE(created);
    EXPECT_EQ(key.pathText(), "\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\Mixed");
    EXPECT_TRUE(fs::is_directory(reg.hklm() + "/SOFTWARE/Veskaro/Mixed"));

    Key again;
    // Creation is allowed here too, yet the existing directories must be found. On a
    // case-sensitive file system a plain lookup would make a second tree beside the first. created
    // still holds true from above, so the check below proves that it was written.
    ASSERT_EQ(Key::open(Hive::LocalMachine, nullptr, "software\\VESKARO\\mixed", kKeyAllAccess,
                        true, again, &created),
              kOk);
    EXPECT_FALSE(created);
    // The path shows the spelling stored at creation, not the one used to open.
    EXPECT_EQ(again.pathText(), "\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\Mixed");

    Key missing;
    EXPECT_EQ(Key::open(Hive::LocalMachine, nullptr, "SOFTWARE\\Nope", kKeyRead, false, missing),
              kNotFound);
    EXPECT_FALSE(missing.isOpen());

    // Values: one file per value, found whatever the case, written in the first spelling.
    ASSERT_EQ(key.writeValue("Port", {ValueType::DWord, "", 1}), kOk);
    // Written through one handle and read through the other, in three spellings: both handles work
    // on the same file, and the later write wins.
    ASSERT_EQ(again.writeValue("PORT", {ValueType::DWord, "", 2}), kOk);
    Value value;
    ASSERT_EQ(key.readValue("port", value), kOk);
    EXPECT_EQ(value.dword, 2u);
    std::vector<std::string> names;
    ASSERT_EQ(key.enumValues(names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"Port"});

    // A key and a value may share a name.
    Key sub;
    // The first name argument is now relative to key. Value files start with "@", so the directory
    // "Port" and the file "@Port" can lie side by side.
    ASSERT_EQ(Key::open(Hive::LocalMachine, &key, "Port", kKeyAllAccess, true, sub), kOk);
    ASSERT_EQ(key.enumSubKeys(names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"Port"});
    ASSERT_EQ(key.readValue("Port", value), kOk);
}

TEST(RegistryStoreKeys, HostileNamesStayInsideTheKey) {
    TempRegistry reg;
    Key key;
    ASSERT_EQ(Key::open(Hive::LocalMachine, nullptr, "Base", kKeyAllAccess, true, key), kOk);
    // Used unescaped as file names, these would climb out of the key, be absolute, or look like
    // the store's own files. Only the backslash separates components, so "../../escape" is one
    // name.
    for (const char* name : {"..", ".", "../../escape", "/etc", ".lock", "@x"}) {
        Key sub;
        ASSERT_EQ(Key::open(Hive::LocalMachine, &key, name, kKeyAllAccess, true, sub), kOk) << name;
        EXPECT_EQ(sub.components().back(), name);
        ASSERT_EQ(sub.writeValue(name, {ValueType::String, name, 0}), kOk) << name;
        Value value;
        ASSERT_EQ(sub.readValue(name, value), kOk) << name;
        EXPECT_EQ(value.text, name);
    }
    std::vector<std::string> names;
    ASSERT_EQ(key.enumSubKeys(names), kOk);
    // Names come back unescaped and in byte order: the dot (2E) sorts before the slash (2F), and
    // that before the at sign (40).
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "../../escape", ".lock", "/etc", "@x"}));
    // Everything lies below the key's own directory.
    EXPECT_FALSE(fs::exists(reg.root() + "/escape"));
    EXPECT_FALSE(fs::exists(reg.root() + "/HKLM/escape"));
    // The hive directory must be the sole entry at the root, which also catches escapes under
    // names not tested above.
    for (const auto& entry : fs::directory_iterator(reg.root())) {
        EXPECT_EQ(entry.path().filename(), "HKLM");
    }
}

TEST(RegistryStoreValues, DamagedValueFileReadsAsCorruptAndCanBeRewritten) {
    TempRegistry reg;
    Key key;
    ASSERT_EQ(Key::open(Hive::LocalMachine, nullptr, "K", kKeyAllAccess, true, key), kOk);
    ASSERT_EQ(key.writeValue("V", {ValueType::String, "fine", 0}), kOk);
    const std::string file = reg.hklm() + "/K/@V";
    // The header is well formed but promises 40 bytes, and only five follow.
    writeFile(file, "vksreg1 REG_SZ 40\nshort");
    Value value;
    EXPECT_EQ(key.readValue("V", value), kRegistryCorrupt);
    // Existence depends on the file being there, not on its content, so a damaged value still
    // counts as existing.
    EXPECT_TRUE(key.valueExists("V"));
    ASSERT_EQ(key.writeValue("V", {ValueType::String, "repaired", 0}), kOk);
    ASSERT_EQ(key.readValue("V", value), kOk);
    EXPECT_EQ(value.text, "repaired");
    // A directory where a value file should be is no value.
    fs::create_directory(reg.hklm() + "/K/@D");
    EXPECT_EQ(key.readValue("D", value), kNotFound);
}

TEST(RegistryStoreValues, WritesLeaveNoTemporaryFilesAndUseFixedModes) {
    TempRegistry reg;
    // This mask would turn 0644 into 0600 and 0755 into 0700 if the store relied on the modes it
    // passes at creation. The checks below therefore show that the modes are set regardless of the
    // caller's mask.
    const mode_t old = ::umask(077);
    Key key;
    ASSERT_EQ(Key::open(Hive::LocalMachine, nullptr, "A\\B", kKeyAllAccess, true, key), kOk);
    ASSERT_EQ(key.writeValue("V", {ValueType::DWord, "", 7}), kOk);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((reg.hklm() + "/A/B/@V").c_str(), &st), 0);
    // 07777 drops the file type but keeps the set-id and sticky bits, which must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((reg.hklm() + "/A/B").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const auto& entry : fs::directory_iterator(reg.hklm() + "/A/B")) {
        // Searching backwards from position 0 can match only at the start of the name, so this is
        // a prefix test.
        EXPECT_EQ(entry.path().filename().string().rfind(".tmp", 0), std::string::npos);
    }
    EXPECT_EQ(readFile(reg.hklm() + "/A/B/@V"), "vksreg1 REG_DWORD 1\n7\n");
}

TEST(RegistryStoreValues, AccessMaskLimitsOperations) {
    TempRegistry reg;
    Key writer;
    ASSERT_EQ(Key::open(Hive::LocalMachine, nullptr, "K", kKeyAllAccess, true, writer), kOk);
    ASSERT_EQ(writer.writeValue("V", {ValueType::DWord, "", 1}), kOk);
    // Three handles on the same key differ only in the access they were opened with. That mask
    // decides what each may do, whatever the file permissions are.
    Key reader;
    ASSERT_EQ(Key::open(Hive::LocalMachine, nullptr, "K", kKeyRead, false, reader), kOk);
    Value value;
    EXPECT_EQ(reader.readValue("V", value), kOk);
    EXPECT_EQ(reader.writeValue("V", {ValueType::DWord, "", 2}), kAccessDenied);
    EXPECT_EQ(reader.deleteValue("V"), kAccessDenied);
    EXPECT_EQ(reader.deleteTree(), kAccessDenied);
    Key sub;
    // The parent's mask counts here: asking for full access to the new key doesn't help when the
    // parent was opened for reading.
    EXPECT_EQ(Key::open(Hive::LocalMachine, &reader, "Sub", kKeyAllAccess, true, sub),
              kAccessDenied);
    Key writeOnly;
    ASSERT_EQ(Key::open(Hive::LocalMachine, nullptr, "K", kKeyWrite, false, writeOnly), kOk);
    EXPECT_EQ(writeOnly.readValue("V", value), kAccessDenied);
    // Still the first value, so the refused write and deletes had no effect.
    ASSERT_EQ(reader.readValue("V", value), kOk);
    EXPECT_EQ(value.dword, 1u);
}

TEST(RegistryStoreKeys, DeleteKeyAndTree) {
    TempRegistry reg;
    Key top;
    ASSERT_EQ(Key::open(Hive::LocalMachine, nullptr, "Top", kKeyAllAccess, true, top), kOk);
    Key deep;
    ASSERT_EQ(Key::open(Hive::LocalMachine, &top, "A\\B\\C", kKeyAllAccess, true, deep), kOk);
    ASSERT_EQ(deep.writeValue("V", {ValueType::DWord, "", 1}), kOk);
    // Top still holds the subkey A, so the plain delete refuses; deleteTree then removes A, B, C
    // and the value along with it.
    EXPECT_EQ(top.deleteKey(), kDirNotEmpty);
    ASSERT_EQ(top.deleteTree(), kOk);
    EXPECT_FALSE(fs::exists(reg.hklm() + "/Top"));
    // The deleted key's handle reports it.
    Value value;
    // deep is still open although its directory is gone. The code differs from kNotFound, which
    // stands for a missing value in a living key, and a write must not bring the directory back.
    EXPECT_EQ(deep.readValue("V", value), kKeyDeleted);
    EXPECT_EQ(deep.writeValue("V", {ValueType::DWord, "", 2}), kKeyDeleted);
    // The root of the tree stays.
    Key root;
    // An empty path without a parent opens the hive's own root.
    ASSERT_EQ(Key::open(Hive::LocalMachine, nullptr, "", kKeyAllAccess, false, root), kOk);
    EXPECT_EQ(root.deleteTree(), kAccessDenied);
    EXPECT_TRUE(fs::is_directory(reg.hklm()));
}

TEST(RegistryStoreKeys, StoreFilesAndSymlinksAreNotKeys) {
    TempRegistry reg;
    Key key;
    ASSERT_EQ(Key::open(Hive::LocalMachine, nullptr, "K", kKeyAllAccess, true, key), kOk);
    ASSERT_EQ(key.writeValue("V", {ValueType::DWord, "", 1}), kOk);
    fs::create_directory(reg.root() + "/outside");
    // The link sits where a subkey directory would, and the stale file where a value would.
    // Neither may be listed or opened as such.
    fs::create_directory_symlink(reg.root() + "/outside", reg.hklm() + "/K/Link");
    writeFile(reg.hklm() + "/K/.tmp-stale", "x");
    std::vector<std::string> names;
    ASSERT_EQ(key.enumSubKeys(names), kOk);
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(key.enumValues(names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"V"});
    Key link;
    // Only the refusal is pinned, not which error code reports it.
    EXPECT_NE(Key::open(Hive::LocalMachine, &key, "Link", kKeyRead, false, link), kOk);
    // Deleting the tree removes the link itself, never what it points to.
    fs::create_directory(reg.root() + "/outside/keep");
    ASSERT_EQ(key.deleteTree(), kOk);
    EXPECT_TRUE(fs::exists(reg.root() + "/outside/keep"));
}

TEST(RegistryStoreHive, Directories) {
    {
        ScopedEnv root("VKS_REGISTRY_ROOT", "/srv/reg");
        EXPECT_EQ(hiveDirectory(Hive::LocalMachine), "/srv/reg/HKLM");
        EXPECT_EQ(hiveDirectory(Hive::CurrentUser), "/srv/reg/HKCU");
    }
    // Without the root variable the hives part: the machine's goes to a fixed system directory,
    // the user's below the configuration directory.
    ScopedEnv noRoot("VKS_REGISTRY_ROOT", std::nullopt);
    EXPECT_EQ(hiveDirectory(Hive::LocalMachine), "/var/lib/vks/registry/HKLM");
    ScopedEnv home("HOME", "/home/u");
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/home/u/cfg");
        EXPECT_EQ(hiveDirectory(Hive::CurrentUser), "/home/u/cfg/vks/registry/HKCU");
    }
    {
        // A relative configuration path is ignored, so the result equals that of the last check,
        // where the variable is unset: .config below HOME.
        ScopedEnv config("XDG_CONFIG_HOME", "relative");
        EXPECT_EQ(hiveDirectory(Hive::CurrentUser), "/home/u/.config/vks/registry/HKCU");
    }
    ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(hiveDirectory(Hive::CurrentUser), "/home/u/.config/vks/registry/HKCU");
}

}  // namespace
