// Which program installs installer packages: the registry's choice, else the installer shipped
// beside the running program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "service/pipeline/installationinstance.h"
#include "tests/support/fixtures.h"

namespace {

using namespace vks;
using vks::testing_support::ScopedEnv;
using vks::testing_support::TempDir;
namespace c = vks::constants;

// The running program is the test binary here, so the default installer is expected in the folder
// of that binary.
std::string ownFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink writes no terminator, so the length comes from its result. On failure the path is
    // empty, and so is the folder.
    std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/'));
}

// Takes one registry root through three states: no key, an empty value, a set value. The answer
// has to follow each change within the same process.
TEST(InstallerProgram, DefaultIsTheInstallerBesideTheProgramAndTheRegistryOverridesIt) {
    TempDir dir("vks-installer-program");
    ScopedEnv registry("VKS_REGISTRY_ROOT", dir / "registry");
    EXPECT_EQ(toUtf8(InstallationInstance::installerProgram()), ownFolder() + "/vksinstaller");

    VKRegistry key;
    ASSERT_TRUE(key.create(c::kMainKey));
    ASSERT_TRUE(key.writeString(c::kValueInstallerProgram, u""));
    EXPECT_EQ(toUtf8(InstallationInstance::installerProgram()), ownFolder() + "/vksinstaller")
        << "an empty value keeps the default";
    // The space in the path shows that the value is returned whole, not split into program and
    // arguments.
    ASSERT_TRUE(key.writeString(c::kValueInstallerProgram, u"/usr/local/bin/other installer"));
    EXPECT_EQ(toUtf8(InstallationInstance::installerProgram()), "/usr/local/bin/other installer");
}

}  // namespace
