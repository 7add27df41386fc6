// VKRegistry and VKRegistryChangeWatcher on a real registry folder of their own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/registry_store.h"
#include "base/vkregistry.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: these only bound how long a broken build hangs, they never measure speed.
constexpr auto kEventually = 10s;

// Relative to a root and without a leading backslash. A default-constructed VKRegistry puts it
// below HKEY_LOCAL_MACHINE, while an object built with CurrentUser puts the same text below
// HKEY_CURRENT_USER.
const VKString kMainKey = u"SOFTWARE\\Veskaro\\VKSUpdateService";

// Gives a test a store of its own: VKS_REGISTRY_ROOT points at a fresh temporary folder, in which
// keys are directories and values are files whose names start with "@". Tests can therefore check
// the result of a registry call on disk, or plant a file and see how it is read.
class RegistryTest : public ::testing::Test {
protected:
    // Both defaults are static and outlive a test, so they are set again before the body runs and
    // before it constructs any VKRegistry.
    void SetUp() override {
        VKRegistry::setDefaultAccessMask(KEY_ALL_ACCESS);
        VKRegistry::setDefaultViewFlags(0);
    }
    // Runs even if an ASSERT ended the body early, so a default lowered to KEY_READ does not leak
    // into later tests.
    void TearDown() override { VKRegistry::setDefaultAccessMask(KEY_ALL_ACCESS); }

    // Maps a key below HKEY_LOCAL_MACHINE to its folder. The relative path uses forward slashes
    // and the stored case: dir("K") gives m_root + "/HKLM/K". Keys of the current user lie under
    // HKCU and need their path built by hand.
    std::string dir(const std::string& rel) const { return m_root + "/HKLM/" + rel; }

    // Writes a value file the way another program might have left it.
    void writeRaw(const std::string& keyRel, const std::string& valueFile,
                  const std::string& data) {
        // Leaves an existing key folder as it is, so a loop can replace the value of a key that a
        // VKRegistry holds open. The caller passes the file name with its "@" prefix.
        fs::create_directories(dir(keyRel));
        // Binary mode keeps NUL and control bytes as given, and truncation keeps the tail of a
        // longer earlier value from surviving behind a shorter one.
        std::ofstream out(dir(keyRel) + "/" + valueFile, std::ios::binary | std::ios::trunc);
        out << data;
    }

    // Runs a read that is expected to throw and returns the message, so a test can compare the
    // text, which ends in the error code. Exceptions other than VKException pass through and fail
    // the test.
    static std::string errorOf(const std::function<void()>& read) {
        try {
            read();
        } catch (const VKException& e) {
            return e.what();
        }
        // Differs from the expected messages, so a read that wrongly succeeds shows up as a plain
        // text mismatch.
        return "no exception";
    }

    // The order of these three members matters: the folder must exist before its path is copied,
    // and the path before the variable is set. Destruction runs backwards, so the variable is
    // given up before the folder object goes.
    vks::testing_support::TempDir m_temp{"vks-registry"};
    const std::string m_root = m_temp.path();
    vks::testing_support::ScopedEnv m_rootEnv{"VKS_REGISTRY_ROOT", m_root};
};

TEST_F(RegistryTest, WriteAndReadBackEachType) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(kMainKey));
    EXPECT_TRUE(reg.isOpen());
    EXPECT_EQ(reg.path(), VKString(u"\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\VKSUpdateService"));

    // Covers the empty string, inner and leading blanks, and characters of two, three and four
    // UTF-8 bytes. The last entry uses the constructor that takes a length.
    const VKString texts[] = {u"",
                              u"localhost",
                              u"a b",
                              u"  leading blanks stay",
                              u"\u00e4\u20ac\U0001F600 unicode",
                              VKString(u"x", 1)};
    // The same value is overwritten on each pass, so "a b" after "localhost" also shows that
    // nothing of a longer predecessor remains.
    for (const VKString& text : texts) {
        ASSERT_TRUE(reg.writeString(u"Adress", text));
        EXPECT_EQ(reg.readString(u"Adress"), text);
    }
    // Takes in both ends of the unsigned range and 0x80000000, which would turn negative if it
    // passed through a signed 32-bit type. The last number stays stored and is read again further
    // down.
    for (uint32_t number : {0u, 1u, 8097u, 0x80000000u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(reg.writeDWORD(u"Port", number));
        EXPECT_EQ(reg.readDWORD(u"Port"), number);
    }
    // A bool is kept as a DWORD of 1 or 0, and reading one back treats other nonzero numbers as
    // true too, as the 7 below shows.
    ASSERT_TRUE(reg.writeBool(u"Enabled", true));
    EXPECT_TRUE(reg.readBool(u"Enabled"));
    EXPECT_EQ(reg.readDWORD(u"Enabled"), 1u);
    ASSERT_TRUE(reg.writeBool(u"Enabled", false));
    EXPECT_FALSE(reg.readBool(u"Enabled"));
    EXPECT_EQ(reg.readDWORD(u"Enabled"), 0u);
    ASSERT_TRUE(reg.writeDWORD(u"Enabled", 7));
    EXPECT_TRUE(reg.readBool(u"Enabled"));

    // Names ignore case.
    EXPECT_TRUE(reg.valueExists(u"PORT"));
    // Still the last number from the loop above, found under a third spelling of the name.
    EXPECT_EQ(reg.readDWORD(u"port"), 0xFFFFFFFFu);
    EXPECT_FALSE(reg.valueExists(u"Missing"));
    // Asking for a missing value just before this did not count as an error: valueExists() answers
    // false and leaves the code at 0.
    EXPECT_EQ(reg.lastError(), 0u);
}

TEST_F(RegistryTest, StringsFromOtherProgramsAreTrimmed) {
    // Reading cuts at the first NUL and drops trailing blanks, tabs and line ends: "abc \0\0"
    // becomes "abc " and then "abc". Inner blanks survive. Entries with a NUL need an explicit
    // length, since a plain literal would end there; "abc\0garbage" is 3 + 1 + 7 = 11 bytes.
    const struct {
        std::string stored;
        const char16_t* read;
    } cases[] = {
        {std::string("abc\0", 4), u"abc"},
        {"abc   ", u"abc"},
        {"abc \t\r\n", u"abc"},
        {std::string("abc \0\0", 6), u"abc"},
        {std::string("abc\0garbage", 11), u"abc"},
        {std::string("\0abc", 4), u""},
        {"a b", u"a b"},
        {"   ", u""},
    };
    VKRegistry reg;
    ASSERT_TRUE(reg.create(u"K"));
    for (const auto& c : cases) {
        // Encodes the value directly instead of calling writeString(), so the untrimmed bytes
        // reach the file exactly as listed.
        writeRaw("K", "@V",
                 vks::regstore::encodeValue({vks::regstore::ValueType::String, c.stored, 0}));
        EXPECT_EQ(reg.readString(u"V"), VKString(c.read)) << c.stored;
    }
}

TEST_F(RegistryTest, FailuresRaiseOrFallBack) {
    VKRegistry reg;
    // No key open.
    EXPECT_EQ(errorOf([&] { (void)reg.readDWORD(u"Port"); }), "Something went wrong: 110");
    // The three throwing readers share one code for an object without an open key. The calls after
    // them report the same state through false or an empty list instead of an exception.
    EXPECT_EQ(errorOf([&] { (void)reg.readString(u"Port"); }), "Something went wrong: 110");
    EXPECT_EQ(errorOf([&] { (void)reg.readBool(u"Port"); }), "Something went wrong: 110");
    EXPECT_FALSE(reg.writeDWORD(u"Port", 1));
    EXPECT_EQ(reg.lastError(), 110u);
    EXPECT_FALSE(reg.createSubKey(u"Sub", true));
    EXPECT_TRUE(reg.enumSubKeys().empty());
    EXPECT_FALSE(reg.deleteTree());
    EXPECT_FALSE(reg.valueExists(u"Port"));

    ASSERT_TRUE(reg.create(u"K"));
    // The text consists of digits on purpose: a string value is not converted when a number is
    // asked for, so the reads below fail on the type alone.
    ASSERT_TRUE(reg.writeString(u"Text", u"8097"));
    ASSERT_TRUE(reg.writeDWORD(u"Number", 8097));
    // Wrong type.
    EXPECT_EQ(errorOf([&] { (void)reg.readDWORD(u"Text"); }), "Something went wrong: 1629");
    EXPECT_EQ(errorOf([&] { (void)reg.readBool(u"Text"); }), "Something went wrong: 1629");
    EXPECT_EQ(errorOf([&] { (void)reg.readString(u"Number"); }), "Something went wrong: 1629");
    // Missing.
    EXPECT_EQ(errorOf([&] { (void)reg.readDWORD(u"Nope"); }), "Something went wrong: 2");

    // Default and "try" variants never raise.
    EXPECT_EQ(reg.readDWORD(u"Text", 42), 42u);
    EXPECT_EQ(reg.readString(u"Number", u"dflt"), VKString(u"dflt"));
    EXPECT_TRUE(reg.readBool(u"Nope", true));
    // The default steps in only on failure; here the stored 8097 wins over 42.
    EXPECT_EQ(reg.readDWORD(u"Number", 42), 8097u);
    // A failed tryRead leaves the caller's variable untouched, so the 5 must survive. The reason
    // is then available from lastError(), which is checked before the next call fails for a
    // different reason.
    uint32_t number = 5;
    EXPECT_FALSE(reg.tryReadDWORD(u"Text", number));
    EXPECT_EQ(number, 5u);
    EXPECT_EQ(reg.lastError(), 1629u);
    VKString text = u"keep";
    EXPECT_FALSE(reg.tryReadString(u"Nope", text));
    EXPECT_EQ(text, VKString(u"keep"));
    bool flag = true;
    EXPECT_FALSE(reg.tryReadBool(u"Text", flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(reg.tryReadDWORD(u"Number", number));
    EXPECT_EQ(number, 8097u);
}

TEST_F(RegistryTest, DamagedValueFilesReadAsFailures) {
    // A value file is a header line with format tag, type and byte count, followed by the data.
    // "vksreg1 REG_SZ 10\nhal" promises 10 bytes but has 3. 99999999999 has the right length of 11
    // but exceeds the 32-bit maximum of 4294967295, and "abcd" has the right length but is no
    // number.
    const struct {
        const char* what;
        std::string data;
        const char* dwordError;
        // Null means that the string read is not checked. This applies to the entry tagged REG_SZ
        // with the data 8097, which is a well-formed string and fails only as a DWORD, with the
        // wrong-type code 1629 instead of 1015.
        const char* stringError;
    } cases[] = {
        {"empty", "", "Something went wrong: 1015", "Something went wrong: 1015"},
        {"garbage", "\x7f\x45LF\x02\x01\x01\xff\xfe", "Something went wrong: 1015",
         "Something went wrong: 1015"},
        {"truncated", "vksreg1 REG_SZ 10\nhal", "Something went wrong: 1015",
         "Something went wrong: 1015"},
        {"unknown type tag", "vksreg1 REG_BINARY 2\nab\n", "Something went wrong: 1015",
         "Something went wrong: 1015"},
        {"dword tagged as text", "vksreg1 REG_SZ 4\n8097\n", "Something went wrong: 1629", nullptr},
        {"text tagged as dword", "vksreg1 REG_DWORD 4\nabcd\n", "Something went wrong: 1015",
         "Something went wrong: 1015"},
        {"huge dword", "vksreg1 REG_DWORD 11\n99999999999\n", "Something went wrong: 1015",
         "Something went wrong: 1015"},
    };
    VKRegistry reg;
    ASSERT_TRUE(reg.create(u"K"));
    for (const auto& c : cases) {
        writeRaw("K", "@V", c.data);
        // Existence does not depend on readable content: even an empty file counts as a value.
        EXPECT_TRUE(reg.valueExists(u"V")) << c.what;
        EXPECT_EQ(errorOf([&] { (void)reg.readDWORD(u"V"); }), c.dwordError) << c.what;
        if (c.stringError != nullptr) {
            EXPECT_EQ(errorOf([&] { (void)reg.readString(u"V"); }), c.stringError) << c.what;
        }
        // The overload with a default hides damage just as it hides a missing value or a wrong
        // type.
        EXPECT_EQ(reg.readDWORD(u"V", 3), 3u) << c.what;
    }
}

TEST_F(RegistryTest, CreateWithoutKeepOpenLeavesObjectClosed) {
    VKRegistry reg;
    EXPECT_TRUE(reg.path().isEmpty());
    // With false as second argument the key and its missing parents are created, but the object
    // does not hold the key open. It still remembers the path, so path() being filled does not
    // mean that writes will work.
    ASSERT_TRUE(reg.create(u"SOFTWARE\\Veskaro\\VKSUpdateService\\XmlRpc", false));
    EXPECT_FALSE(reg.isOpen());
    EXPECT_TRUE(fs::is_directory(dir("SOFTWARE/Veskaro/VKSUpdateService/XmlRpc")));
    EXPECT_EQ(reg.path(),
              VKString(u"\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\VKSUpdateService\\XmlRpc"));
    EXPECT_FALSE(reg.writeDWORD(u"Port", 1));
}

TEST_F(RegistryTest, PathKeepsTheCaseTheKeyWasCreatedWith) {
    VKRegistry first;
    ASSERT_TRUE(first.create(u"SOFTWARE\\Veskaro\\InstalledPrograms\\MyProduct"));
    VKRegistry other;
    // The lookup ignores case, but path() reports the names as stored, not as typed here.
    ASSERT_TRUE(other.open(u"software\\VESKARO\\installedprograms\\myproduct"));
    EXPECT_EQ(other.path(),
              VKString(u"\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\InstalledPrograms\\MyProduct"));
    VKRegistry user(VKRegistryRoot::CurrentUser);
    ASSERT_TRUE(user.create(kMainKey));
    EXPECT_EQ(user.path(), VKString(u"\\HKEY_CURRENT_USER\\SOFTWARE\\Veskaro\\VKSUpdateService"));
    ASSERT_TRUE(user.writeString(u"Language", u"de"));
    // Built from m_root because dir() leads into the HKLM folder.
    EXPECT_TRUE(fs::exists(m_root + "/HKCU/SOFTWARE/Veskaro/VKSUpdateService/@Language"));
}

TEST_F(RegistryTest, OpenFailureClosesAndKeepsPath) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(u"A"));
    const VKString before = reg.path();
    // A failed open() has already given up the key held before. Afterwards the object is closed,
    // yet path() still names A, so callers must look at isOpen() or the return value rather than
    // the path.
    EXPECT_FALSE(reg.open(u"Missing\\Key"));
    EXPECT_FALSE(reg.isOpen());
    EXPECT_EQ(reg.lastError(), 2u);
    EXPECT_EQ(reg.path(), before);
    EXPECT_FALSE(reg.open(u"\\leading"));
    EXPECT_FALSE(reg.open(u"a\\\\b"));
    EXPECT_FALSE(reg.isOpen());
    // open() does not create what it fails to find; the first missing level would show up here.
    EXPECT_FALSE(fs::exists(dir("Missing")));
}

TEST_F(RegistryTest, CreateSubKeyMovesOrStays) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(kMainKey));
    // Creates both levels in one call. With false the object stays on its own key, so later reads
    // and writes still go to the parent.
    ASSERT_TRUE(reg.createSubKey(u"Connection\\Proxy", false));
    EXPECT_TRUE(reg.isOpen());
    EXPECT_EQ(reg.path(), VKString(u"\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\VKSUpdateService"));
    EXPECT_TRUE(fs::is_directory(dir("SOFTWARE/Veskaro/VKSUpdateService/Connection/Proxy")));
    ASSERT_TRUE(reg.createSubKey(u"XmlRpc", true));
    EXPECT_EQ(reg.path(),
              VKString(u"\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\VKSUpdateService\\XmlRpc"));
    // Goes to XmlRpc, since true moved the object there; the file check below proves the place.
    ASSERT_TRUE(reg.writeDWORD(u"Port", 49154));
    EXPECT_TRUE(fs::exists(dir("SOFTWARE/Veskaro/VKSUpdateService/XmlRpc/@Port")));
    // reopen() returns to the key the object moved to.
    ASSERT_TRUE(reg.reopen());
    EXPECT_EQ(reg.readDWORD(u"Port"), 49154u);
}

TEST_F(RegistryTest, AccessMaskDecidesWhatAnObjectMayDo) {
    {
        // Constructed while the default is still KEY_ALL_ACCESS, because the default is taken over
        // when an object is made. The block ends this writer before the default is lowered.
        VKRegistry writer;
        ASSERT_TRUE(writer.create(kMainKey));
        ASSERT_TRUE(writer.writeDWORD(u"devOptions", 1));
    }
    VKRegistry::setDefaultAccessMask(KEY_READ);
    VKRegistry reader;
    EXPECT_EQ(reader.accessMask(), KEY_READ);
    ASSERT_TRUE(reader.open(kMainKey));
    EXPECT_EQ(reader.readDWORD(u"devOptions"), 1u);
    EXPECT_FALSE(reader.writeDWORD(u"devOptions", 0));
    EXPECT_EQ(reader.lastError(), 5u);
    EXPECT_FALSE(reader.createSubKey(u"New", true));
    // A new mask takes effect with reopen().
    reader.setAccessMask(KEY_ALL_ACCESS);
    // Still refused: the key was opened with KEY_READ, and changing the mask does not alter a key
    // that is already open.
    EXPECT_FALSE(reader.writeDWORD(u"devOptions", 0));
    ASSERT_TRUE(reader.reopen());
    EXPECT_TRUE(reader.writeDWORD(u"devOptions", 0));
    EXPECT_EQ(reader.readDWORD(u"devOptions"), 0u);

    VKRegistry::setDefaultViewFlags(KEY_WOW64_32KEY);
    auto made = VKRegistry::createInstance();
    // KEY_READ is still the default, as setAccessMask() on the reader changed that one object
    // only.
    EXPECT_EQ(made->accessMask(), KEY_READ);
    EXPECT_EQ(made->viewFlags(), KEY_WOW64_32KEY);
    EXPECT_FALSE(made->isOpen());
    EXPECT_TRUE(made->path().isEmpty());
    VKRegistry::setDefaultViewFlags(0);
}

TEST_F(RegistryTest, EnumSubKeysInStoreOrder) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(u"Products"));
    // Created out of order to show the sorting. ASCII letters compare without case, so beta comes
    // before Zulu, which plain byte order would reverse. The name starting with a non-ASCII letter
    // comes last rather than next to Alpha.
    for (const char16_t* name : {u"beta", u"Alpha", u"gamma", u"\u00c4rger", u"Zulu"}) {
        ASSERT_TRUE(reg.createSubKey(name, false));
    }
    // Values lie in the same folder as subkeys and must not be listed as such.
    ASSERT_TRUE(reg.writeDWORD(u"NotAKey", 1));
    const std::vector<VKString> expected = {u"Alpha", u"beta", u"gamma", u"Zulu", u"\u00c4rger"};
    EXPECT_EQ(reg.enumSubKeys(), expected);
    reg.close();
    EXPECT_TRUE(reg.enumSubKeys().empty());
}

TEST_F(RegistryTest, EnumValuesInStoreOrder) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(u"SOFTWARE\\Veskaro\\VKSUpdateService\\Trust"));
    ASSERT_TRUE(reg.writeString(u"beta", u"b"));
    ASSERT_TRUE(reg.writeDWORD(u"Alpha", 1));
    // A value holding an empty string still exists and has to be listed.
    ASSERT_TRUE(reg.writeString(u"gamma", u""));
    ASSERT_TRUE(reg.writeString(u"\u00c4rger", u"\u00e4"));
    ASSERT_TRUE(reg.writeDWORD(u"Zulu", 0));
    // The reverse of the subkey test: a folder among the value files must be left out.
    ASSERT_TRUE(reg.createSubKey(u"NotAValue", false));
    const std::vector<VKString> expected = {u"Alpha", u"beta", u"gamma", u"Zulu", u"\u00c4rger"};
    EXPECT_EQ(reg.enumValues(), expected);
    reg.close();
    EXPECT_TRUE(reg.enumValues().empty());
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingAndClosesTheObject) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(u"SOFTWARE\\Veskaro\\VKSUpdateService\\QueuedPrograms\\Demo"));
    ASSERT_TRUE(reg.writeString(u"Path", u"/tmp/x"));
    ASSERT_TRUE(reg.createSubKey(u"A\\B\\C", false));
    // This object ends up in Demo\D and keeps that key open while a second object removes the tree
    // above it.
    ASSERT_TRUE(reg.createSubKey(u"D", true));
    ASSERT_TRUE(reg.writeDWORD(u"V", 1));

    VKRegistry target;
    ASSERT_TRUE(target.open(u"SOFTWARE\\Veskaro\\VKSUpdateService\\QueuedPrograms\\Demo"));
    EXPECT_TRUE(target.deleteTree());
    EXPECT_FALSE(target.isOpen());
    EXPECT_FALSE(fs::exists(dir("SOFTWARE/Veskaro/VKSUpdateService/QueuedPrograms/Demo")));
    // Deletion stops at the key itself; the parent stays.
    EXPECT_TRUE(fs::is_directory(dir("SOFTWARE/Veskaro/VKSUpdateService/QueuedPrograms")));
    EXPECT_FALSE(target.open(u"SOFTWARE\\Veskaro\\VKSUpdateService\\QueuedPrograms\\Demo"));
    // The object that still pointed into the tree sees its key gone.
    EXPECT_FALSE(reg.writeDWORD(u"V", 2));
}

TEST_F(RegistryTest, DeleteTreeNeedsDeleteRight) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(u"Keep\\Sub"));
    VKRegistry reader;
    // Must come before open(), which is when the mask takes effect.
    reader.setAccessMask(KEY_READ);
    ASSERT_TRUE(reader.open(u"Keep"));
    EXPECT_FALSE(reader.deleteTree());
    // deleteTree() closes the object even when the deletion is refused, so it has to be opened
    // again before further use.
    EXPECT_FALSE(reader.isOpen());
    EXPECT_TRUE(fs::is_directory(dir("Keep")));
}

TEST_F(RegistryTest, CopyOpensTheKeyAgain) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(kMainKey));
    // The key held by reg was opened with full access and stays so; the new mask shows its effect
    // in the copy, which opens the key for itself.
    reg.setAccessMask(KEY_READ);
    VKRegistry copy(reg);
    EXPECT_TRUE(copy.isOpen());
    EXPECT_EQ(copy.path(), reg.path());
    EXPECT_EQ(copy.accessMask(), KEY_READ);
    // The copy has its own open key and does not depend on the source staying open.
    reg.close();
    EXPECT_TRUE(copy.isOpen());
    EXPECT_FALSE(copy.writeDWORD(u"X", 1));  // opened again with the object's KEY_READ
    VKRegistry closedCopy(reg);
    EXPECT_FALSE(closedCopy.isOpen());
}

// ---------------------------------------------------------------------------------------------
// Change watching

class RecordingListener : public IVKRegistryChangeWatcherListener {
public:
    // Runs on the watcher's thread. The call is counted and announced before it blocks, so
    // waitForCalls() can return while the callback is still held. Waiting on m_release gives up
    // the mutex, which lets the test call calls() and setBlocking() meanwhile.
    void onRegistryKeyChange(const VKSharedPtr<VKRegistry>& registry) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_calls;
        m_lastPath = registry ? registry->path() : VKString();
        m_changed.notify_all();
        m_release.wait(lock, [this] { return !m_blocking; });
    }
    // Waits until at least `calls` calls happened.
    bool waitForCalls(int calls) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns the state of the condition when the time is up, so false means that too few
        // calls came. The test is "at least" because one change may be reported by more than one
        // call.
        return m_changed.wait_for(lock, kEventually, [&] { return m_calls >= calls; });
    }
    int calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    VKString lastPath() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastPath;
    }
    // Changing the flag under the mutex ensures that a callback about to wait cannot miss the
    // wake-up. Set it to true before the change whose callback should be held.
    void setBlocking(bool blocking) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocking = blocking;
        m_release.notify_all();
    }

private:
    // Guards all the fields below and serves both conditions: m_changed wakes the test, m_release
    // wakes the held callback.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::condition_variable m_release;
    int m_calls = 0;
    bool m_blocking = false;
    VKString m_lastPath;
};

TEST_F(RegistryTest, SubtreeWatcherReportsEveryKindOfChange) {
    auto reg = VKRegistry::createInstance();
    ASSERT_TRUE(reg->create(u"SOFTWARE\\Veskaro\\VKSUpdateService\\InstalledPrograms"));
    // Declared before the watcher and therefore destroyed after it, so the watcher cannot call a
    // listener that is gone.
    RecordingListener listener;
    VKRegistryChangeWatcher watcher(reg, true, &listener);

    // Shared by the first steps, which build on each other: it opens P1, moves down to Deep\Deeper
    // and writes there. After P1 is renamed to P2, the later steps open keys of their own by the
    // new path. The order of the list must be kept.
    VKRegistry writer;
    const std::string base = "SOFTWARE/Veskaro/VKSUpdateService/InstalledPrograms";
    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"create subkey",
         [&] { ASSERT_TRUE(writer.create(kMainKey + u"\\InstalledPrograms\\P1")); }},
        {"write value in new subkey",
         [&] { ASSERT_TRUE(writer.writeString(u"OsteroName", u"P1")); }},
        {"create nested subkey", [&] { ASSERT_TRUE(writer.createSubKey(u"Deep\\Deeper", true)); }},
        {"write value two levels down", [&] { ASSERT_TRUE(writer.writeDWORD(u"X", 1)); }},
        {"rewrite the same value", [&] { ASSERT_TRUE(writer.writeDWORD(u"X", 2)); }},
        {"rename a subkey", [&] { fs::rename(dir(base + "/P1"), dir(base + "/P2")); }},
        {"write below the renamed subkey",
         [&] {
             VKRegistry w;
             ASSERT_TRUE(w.open(kMainKey + u"\\InstalledPrograms\\P2\\Deep\\Deeper"));
             ASSERT_TRUE(w.writeDWORD(u"Y", 1));
         }},
        {"delete a subkey",
         [&] {
             VKRegistry w;
             ASSERT_TRUE(w.open(kMainKey + u"\\InstalledPrograms\\P2"));
             ASSERT_TRUE(w.deleteTree());
         }},
        {"write a value in the key itself",
         [&] {
             VKRegistry w;
             ASSERT_TRUE(w.open(kMainKey + u"\\InstalledPrograms"));
             ASSERT_TRUE(w.writeString(u"Direct", u"x"));
         }},
    };
    int expected = 0;
    for (const auto& step : steps) {
        step.change();
        ++expected;
        ASSERT_TRUE(listener.waitForCalls(expected)) << step.what;
        // Takes over the real count, since one step may cause several calls. If the first step
        // gave 2 calls, the next one waits for a third instead of being satisfied by the second.
        expected = listener.calls();
    }
    // The listener receives the watched key, not the subkey in which the change happened.
    EXPECT_EQ(
        listener.lastPath(),
        VKString(u"\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Veskaro\\VKSUpdateService\\InstalledPrograms"));
}

TEST_F(RegistryTest, KeyWatcherReportsItsOwnValuesAndSubkeys) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(kMainKey));
    RecordingListener listener;
    // With false the watch covers the key alone, without its subtree. Adding a direct subkey still
    // counts as a change of the key, as the second half shows.
    VKRegistryChangeWatcher watcher(reg, false, &listener);
    VKRegistry writer;
    ASSERT_TRUE(writer.open(kMainKey));
    ASSERT_TRUE(writer.writeDWORD(u"devOptions", 1));
    ASSERT_TRUE(listener.waitForCalls(1));
    const int before = listener.calls();
    ASSERT_TRUE(writer.createSubKey(u"XmlRpc", false));
    ASSERT_TRUE(listener.waitForCalls(before + 1));
}

TEST_F(RegistryTest, BurstOfWritesGivesFewCalls) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(u"Burst"));
    RecordingListener listener;
    constexpr int kWrites = 100;
    {
        // The inner block destroys the watcher before the counts are compared, so no further call
        // can arrive in between.
        VKRegistryChangeWatcher watcher(reg, true, &listener);
        VKRegistry writer;
        ASSERT_TRUE(writer.open(u"Burst"));
        for (int i = 0; i < kWrites; ++i) {
            ASSERT_TRUE(writer.writeDWORD(u"Counter", static_cast<uint32_t>(i)));
        }
        ASSERT_TRUE(listener.waitForCalls(1));
    }
    EXPECT_GE(listener.calls(), 1);
    // How many writes are merged depends on timing, so the test just demands that there be fewer
    // calls than the 100 writes.
    EXPECT_LT(listener.calls(), kWrites);
}

TEST_F(RegistryTest, ChangesWhileTheListenerIsBusyAreReportedOnce) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(u"Busy"));
    RecordingListener listener;
    // Set before the watcher exists so that its very first call is held.
    listener.setBlocking(true);
    constexpr int kWrites = 30;
    {
        VKRegistryChangeWatcher watcher(reg, false, &listener);
        VKRegistry writer;
        ASSERT_TRUE(writer.open(u"Busy"));
        ASSERT_TRUE(writer.writeDWORD(u"First", 1));
        ASSERT_TRUE(listener.waitForCalls(1));  // now blocked inside the listener
        for (int i = 0; i < kWrites; ++i) {
            ASSERT_TRUE(writer.writeDWORD(u"Counter", static_cast<uint32_t>(i)));
        }
        // Ends the held call and also lets the next one pass without blocking.
        listener.setBlocking(false);
        ASSERT_TRUE(listener.waitForCalls(2));
    }
    // All writes made while the listener was busy were waiting together: one more call.
    EXPECT_EQ(listener.calls(), 2);
}

TEST_F(RegistryTest, WatcherEndsWhenItsKeyIsDeleted) {
    // With content, and empty: the key's own removal is reported even while it is held open.
    for (const char16_t* create : {u"Doomed\\Child", u"Doomed"}) {
        VKRegistry reg;
        ASSERT_TRUE(reg.create(create));
        // create() left the object on the last level of the path, which is Child on the first
        // pass; the watch has to sit on Doomed itself.
        ASSERT_TRUE(reg.open(u"Doomed"));
        RecordingListener listener;
        VKRegistryChangeWatcher watcher(reg, true, &listener);
        VKRegistry deleter;
        ASSERT_TRUE(deleter.open(u"Doomed"));
        ASSERT_TRUE(deleter.deleteTree());
        ASSERT_TRUE(listener.waitForCalls(1)) << VKString(create);
        // Waits up to 10 seconds for the thread to end by itself; the still-active code would mean
        // that it kept running after its key had gone.
        EXPECT_NE(watcher.waitForExit(10000), vks::kThreadStillActive) << VKString(create);
    }
}

TEST_F(RegistryTest, WatcherOnClosedKeyEndsWithoutCalls) {
    VKRegistry closed;
    RecordingListener listener;
    // There is nothing to watch, so the thread is expected to end by itself without touching the
    // listener.
    VKRegistryChangeWatcher watcher(closed, true, &listener);
    EXPECT_NE(watcher.waitForExit(10000), vks::kThreadStillActive);
    EXPECT_EQ(listener.calls(), 0);
    // A null listener is accepted here, again with a registry object that was never opened.
    VKRegistryChangeWatcher noListener(VKRegistry::createInstance(), false, nullptr);
    EXPECT_NE(noListener.waitForExit(10000), vks::kThreadStillActive);
}

TEST_F(RegistryTest, DestroyingWatchersReturns) {
    VKRegistry reg;
    ASSERT_TRUE(reg.create(u"Watched\\A\\B"));
    ASSERT_TRUE(reg.open(u"Watched"));
    RecordingListener listener;
    // Watchers are destroyed right after construction, alternating between subtree and single key,
    // to show that the destructor returns however far the thread has got.
    for (int i = 0; i < 20; ++i) {
        VKRegistryChangeWatcher watcher(reg, i % 2 == 0, &listener);
        EXPECT_TRUE(watcher.isRunning() || watcher.hasFinished());
    }
    // Destroying a watcher whose listener is busy waits for the listener, then ends.
    listener.setBlocking(true);
    // Held by pointer so that the test decides when destruction starts.
    auto watcher = std::make_unique<VKRegistryChangeWatcher>(reg, true, &listener);
    VKRegistry writer;
    ASSERT_TRUE(writer.open(u"Watched\\A\\B"));
    ASSERT_TRUE(writer.writeDWORD(u"V", 1));
    const int before = listener.calls();
    ASSERT_TRUE(listener.waitForCalls(before + 1));
    // Needed because reset() below blocks this thread until the callback returns, so another
    // thread has to release the listener. The pause gives reset() time to be waiting by then.
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        listener.setBlocking(false);
    });
    watcher.reset();
    // Must happen before the listener and the thread object go out of scope: the lambda refers to
    // the listener, and destroying a joinable std::thread ends the program.
    releaser.join();
    EXPECT_EQ(listener.calls(), before + 1);
}

}  // namespace
