// The GUI program on a virtual display, read from outside through the accessibility bus the
// way a screen reader reads it: every button and version choice in the software table names
// its product. A scripted control port lists the products.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "tests/gui/support/fakeservice.h"
#include "tests/gui/support/guitestenv.h"

using namespace vks;
using vks::test::FakeService;
using Members = std::map<std::string, xmlrpc_c::value>;

namespace {

// Builds the struct used both for a product's installed version and for each entry of its version
// list, so the two have the same shape on the wire.
xmlrpc_c::value version(const std::string& text) {
    return xmlrpc_c::value_struct(Members{{"Version", xmlrpc_c::value_string(text)},
                                          {"isOfficial", xmlrpc_c::value_boolean(true)},
                                          {"isDev", xmlrpc_c::value_boolean(false)}});
}

// One row of the scripted table. `name` is the product's key on the control port, `display` the
// text the checks look for in the accessibility tree.
struct Product {
    const char* name;
    const char* display;
    const char* installed;
    std::vector<std::string> versions;
};

xmlrpc_c::value productList(const std::vector<Product>& products) {
    std::vector<xmlrpc_c::value> list;
    for (const Product& p : products) {
        std::vector<xmlrpc_c::value> versions;
        for (const std::string& v : p.versions) versions.push_back(version(v));
        list.push_back(
            xmlrpc_c::value_struct(Members{{"OsteroName", xmlrpc_c::value_string(p.name)},
                                           {"DisplayName", xmlrpc_c::value_string(p.display)},
                                           {"InstalledVersion", version(p.installed)},
                                           {"Versions", xmlrpc_c::value_array(versions)},
                                           {"AutoUpdateEnabled", xmlrpc_c::value_boolean(false)},
                                           {"isInternal", xmlrpc_c::value_boolean(false)}}));
    }
    return xmlrpc_c::value_array(list);
}

}  // namespace

// The scripted port is published in a registry folder, the GUI finds it there and runs under a
// private session bus, and a script writes the accessibility tree it reads to a text file. The
// checks then work on that file alone, after the GUI's run has ended.
TEST(AccessibilityTest, TableControlsNameTheirProductsForScreenReaders) {
    // Checked first so that a missing tool is reported by name instead of as a failure of the
    // script.
    for (const char* tool :
         {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session", "/usr/libexec/at-spi-bus-launcher"}) {
        struct stat st {};
        ASSERT_EQ(::stat(tool, &st), 0) << tool << " is missing: run scripts/setup.sh";
    }
    vks::test::TempDir root;
    ::mkdir((root / "run").c_str(), 0700);
    // Set in this process as well, so that the registry writes below land in the folder the GUI is
    // given.
    vks::test::ScopedEnv registry("VKS_REGISTRY_ROOT", root / "registry");
    vks::test::ScopedEnv events("VKS_EVENT_DIR", root / "events");
    const std::vector<Product> products = {
        {"BetaMonitor", "Beta Monitor", "3.0.0.0", {"3.0.0.0", "3.1.0.0"}},
        {"Viewer", "Veskaro Viewer", "0.0.0.0", {"1.2.0.3"}},
        {"Tool", "Service Tool", "2.0.0.0", {"2.0.0.0"}},
    };
    FakeService service;
    const xmlrpc_c::value list = productList(products);
    // A method without a script is answered with a fault, so the calls the GUI is expected to make
    // are scripted here, before it starts.
    service.on(constants::kMethodGetSoftwareList, [&](const xmlrpc_c::paramList&) { return list; });
    service.on(constants::kMethodGetDownloadStates,
               [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_string(""); });
    service.on(constants::kMethodGuiOpened,
               [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
    service.on(constants::kMethodGuiClosed,
               [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
    service.on(constants::kMethodSetDeveloperMode, [](const xmlrpc_c::paramList&) {
        return xmlrpc_c::value_struct(Members{{"success", xmlrpc_c::value_boolean(true)},
                                              {"changed", xmlrpc_c::value_boolean(false)}});
    });
    for (const char* m : {constants::kMethodSetGUILanguageIso, constants::kMethodSetProxy})
        service.on(m, [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_string(""); });
    {
        VKRegistry reg(VKRegistryRoot::LocalMachine);
        reg.setAccessMask(0xF003F);
        ASSERT_TRUE(reg.create(constants::kXmlRpcKey));
        // The fake service's port is known only at run time, so it has to be in the registry
        // before the GUI is launched.
        ASSERT_TRUE(reg.writeDWORD(constants::kValuePort, service.port()));
        VKRegistry user(VKRegistryRoot::CurrentUser);
        user.setAccessMask(0xF003F);
        ASSERT_TRUE(user.create(constants::kMainKey));
        // The names expected at the end, such as "Download" and "Repair", are English, so the
        // language is fixed for this user.
        ASSERT_TRUE(user.writeString(constants::kValueLanguage, VKString(u"en")));
    }
    auto env = vks::test::baseEnvironment();
    env["VKS_REGISTRY_ROOT"] = root / "registry";
    env["VKS_EVENT_DIR"] = root / "events";
    env["VKS_LOG_DIR"] = root.path();
    // This folder was created with mode 0700 because a runtime directory must be accessible to its
    // owner only.
    env["XDG_RUNTIME_DIR"] = root / "run";
    env["XDG_SESSION_ID"] = "atspi-test";
    // dbus-run-session starts a bus of its own; without the inherited address nothing can reach
    // the desktop's bus by mistake.
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    // Read only by builds with LeakSanitizer; others ignore it.
    env["LSAN_OPTIONS"] =
        std::string("suppressions=") + VKS_TEST_SOURCE_DIR + "/tests/gui/qt-offscreen.supp";
    const std::string out = root / "tree.txt";
    vks::test::Child check(
        "/usr/bin/dbus-run-session",
        {"--", "/bin/bash",
         std::string(VKS_TEST_SOURCE_DIR) + "/tests/gui/atspi/run_atspi_check.sh",
         vks::test::binDir() + "/VKSUpdateServiceGUI", "Software", std::to_string(products.size()),
         out, root.path(), "/isDev=1", "/chkIntern=0"},
        env, root.path(), root / "check-stderr.txt");
    // Comparing with an optional makes a timeout (nullopt), a non-zero code and an end by signal
    // (negative) all fail.
    const auto code = check.waitExit(180000);
    // The script's error output carries the reader's last view and the bus and GUI logs.
    ASSERT_EQ(code, std::optional<int>(0)) << vks::test::readFile(root / "check-stderr.txt");

    std::ifstream in(out);
    std::string line;
    std::map<std::string, std::vector<std::string>> byRole;
    while (std::getline(in, line)) {
        // Each line is a role, a tab and a name: "button\tRepair Service Tool 2.0.0" is filed
        // under "button". A line without a tab ends the test, which also catches a name broken
        // over two lines.
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        byRole[line.substr(0, tab)].push_back(line.substr(tab + 1));
    }
    // operator[] makes an empty list for a role that was not found, so a missing role fails as a
    // count of 0.
    ASSERT_EQ(byRole["button"].size(), products.size());
    // Developer mode: every row offers its versions in a combo box.
    EXPECT_EQ(byRole["combo"].size(), products.size());
    for (const char* role : {"button", "combo"}) {
        for (const std::string& name : byRole[role]) {
            EXPECT_FALSE(name.empty()) << role;
            bool namesProduct = false;
            // It is enough that the name contains one product's display name, so the wording
            // around it may vary.
            for (const Product& p : products)
                namesProduct = namesProduct || name.find(p.display) != std::string::npos;
            EXPECT_TRUE(namesProduct) << role << ": " << name;
        }
    }
    // What a screen reader says for the update that is offered and for a repair.
    const auto& buttons = byRole["button"];
    EXPECT_NE(std::find(buttons.begin(), buttons.end(), "Download Beta Monitor 3.1.0"),
              buttons.end())
        << ::testing::PrintToString(buttons);
    EXPECT_NE(std::find(buttons.begin(), buttons.end(), "Repair Service Tool 2.0.0"), buttons.end())
        << ::testing::PrintToString(buttons);
    // The rows' texts are there too: each product's name cell.
    const auto& cells = byRole["cell"];
    // Unlike the buttons, a name cell has to equal the display name exactly.
    for (const Product& p : products)
        EXPECT_NE(std::find(cells.begin(), cells.end(), p.display), cells.end())
            << p.display << " in " << ::testing::PrintToString(cells);
}
