#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "service/pipeline/internalauth.h"
#include "tests/support/fixtures.h"
#include "tests/support/logcapture.h"

namespace vks {
namespace {

namespace fs = std::filesystem;

// Offers one kind of stand-in provider library in a folder of its own.
class InternalAuthTest : public ::testing::Test {
protected:
    // The location outlives a single test, so it is saved here and put back in TearDown.
    void SetUp() override { saved_ = authProviderLocation(); }
    void TearDown() override { setAuthProviderLocation(saved_); }
    // kind: value, fails, noentry; or nothing to offer no library at all.
    void offer(const char* kind) {
        // With a null kind nothing is copied, but the location still moves to the temporary
        // folder, so the search ends at an empty place. copy_file throws when the target exists,
        // so a test that offers twice must remove the old library first.
        if (kind != nullptr) {
            fs::copy_file(fs::path(VKS_TEST_PROVIDER_ROOT) / kind / "libSrvAuthProvider.so",
                          folder_ / "libSrvAuthProvider.so");
        }
        AuthProviderLocation location;
        location.folder = VKString(folder_.string());
        setAuthProviderLocation(location);
    }
    static std::string writtenText(std::uint32_t key, std::size_t size = 1024) {
        // The X filling makes a missing terminator visible: the returned string would run on into
        // the X characters.
        std::string buffer(size, 'X');
        writeInternalAuthText(key, buffer.data(), buffer.size());
        return std::string(buffer.c_str());
    }

    // Logged by the call itself, before it returns.
    bool logged(const std::string& line) const { return log_.contains(line); }

    // Declared before folder_, which is initialised from its path.
    testing_support::TempDir temp_{"vks-auth"};
    const fs::path folder_{temp_.path()};
    AuthProviderLocation saved_;
    testing_support::LogCapture log_;
};

TEST_F(InternalAuthTest, ProviderFoundOnlyInTheProgramFolderGivesTheValue) {
    offer("value");
    AuthProviderHandle handle = nullptr;
    VKStringA tried;
    ASSERT_TRUE(loadAuthProvider(handle, tried));
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(tried, VKStringA((folder_ / "libSrvAuthProvider.so").string()));
    // Loading again into the same handle releases the first one.
    ASSERT_TRUE(loadAuthProvider(handle, tried));
    releaseAuthProvider(handle);
    EXPECT_EQ(handle, nullptr);

    std::int32_t value = 0;
    EXPECT_TRUE(InternalAuth::getAuthenticationValue(0x12345678u, value));
    EXPECT_EQ(value, static_cast<std::int32_t>(~0x12345678u));
    EXPECT_TRUE(logged(
        "InternalAuth::getAuthenticationValue(): SrvAuthProvider.dll not found in System32. "
        "Trying to find it in the executables location (Syspath: \"libSrvAuthProvider.so\")"));
}

TEST_F(InternalAuthTest, DocumentWritesKeyUnsignedAndValueSigned) {
    offer("value");
    struct Case {
        std::uint32_t key;
        const char* text;
    };
    // The value is the inverted key read as signed, so these keys reach the limits of both types:
    // 0x7FFFFFFF inverts to 0x80000000, written as -2147483648, while 0xFFFFFFFF stays 4294967295
    // as a key and gives the value 0.
    const Case cases[] = {
        {1, R"({"ReqAuthKey":1,"ReqAuthVal":-2})"},
        {0xFFFFFFFFu, R"({"ReqAuthKey":4294967295,"ReqAuthVal":0})"},
        {0x80000000u, R"({"ReqAuthKey":2147483648,"ReqAuthVal":2147483647})"},
        {0x7FFFFFFFu, R"({"ReqAuthKey":2147483647,"ReqAuthVal":-2147483648})"},
    };
    for (const Case& c : cases) {
        JsonDocument document = JsonDocument::object();
        EXPECT_TRUE(buildInternalAuthDocument(document, c.key));
        EXPECT_EQ(std::string(writeJSONDocument(document).c_str()), c.text);
        EXPECT_EQ(writtenText(c.key), c.text);
    }
}

TEST_F(InternalAuthTest, KeyZeroIsRefusedWithoutLoadingAnything) {
    offer("value");
    std::int32_t value = 77;
    EXPECT_FALSE(InternalAuth::getAuthenticationValue(0, value));
    // A refused call leaves the caller's variable untouched.
    EXPECT_EQ(value, 77);
    JsonDocument document = JsonDocument::object();
    EXPECT_FALSE(buildInternalAuthDocument(document, 0));
    EXPECT_TRUE(document.empty());
    EXPECT_EQ(writtenText(0), "{}");
    EXPECT_TRUE(logged("InternalAuth::getAuthenticationValue(): invalid key: 0"));
}

TEST_F(InternalAuthTest, EveryProviderFailureSendsTheEmptyDocument) {
    struct Case {
        const char* kind;  // null: no library at all
        bool loads;
        std::string line;  // logged by getAuthenticationValue
    };
    const std::string path = (folder_ / "libSrvAuthProvider.so").string();
    // The cases fail one step later each time: no library to load, a library without the entry
    // point, and an entry point that reports failure. Loading alone succeeds in the last two.
    const Case cases[] = {
        {nullptr, false,
         "InternalAuth::getAuthenticationValue(): SrvAuthProvider.dll not found Path: " + path},
        {"noentry", true,
         "InternalAuth::getAuthenticationValue(): SrvAuthProvider.dll failed to GetProcAdress, "
         "SrvAuthProv_getAuthValue"},
        {"fails", true, "InternalAuth::getAuthenticationValue(): Failed in WS"},
    };
    for (const Case& c : cases) {
        // Cleared so that a line found below was logged in this round and not in an earlier one.
        log_.clear();
        std::error_code ec;
        fs::remove(folder_ / "libSrvAuthProvider.so", ec);
        offer(c.kind);
        const char* kind = c.kind != nullptr ? c.kind : "missing";

        AuthProviderHandle handle = nullptr;
        VKStringA tried;
        EXPECT_EQ(loadAuthProvider(handle, tried), c.loads) << kind;
        EXPECT_EQ(tried, VKStringA((folder_ / "libSrvAuthProvider.so").string())) << kind;
        releaseAuthProvider(handle);

        std::int32_t value = 5;
        EXPECT_FALSE(InternalAuth::getAuthenticationValue(42, value)) << kind;
        JsonDocument document = JsonDocument::object();
        EXPECT_FALSE(buildInternalAuthDocument(document, 42)) << kind;
        EXPECT_TRUE(document.empty()) << kind;
        EXPECT_EQ(writtenText(42), "{}") << kind;
        EXPECT_TRUE(logged(c.line)) << kind;
    }
}

TEST_F(InternalAuthTest, TextIsCutToTheBufferAndAlwaysTerminated) {
    offer("value");
    // Eight bytes hold seven characters and the terminator.
    EXPECT_EQ(writtenText(1, 8), R"({"ReqAu)");
    // A single byte has room for the terminator only.
    EXPECT_EQ(writtenText(1, 1), "");
}

}  // namespace
}  // namespace vks
