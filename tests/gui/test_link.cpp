// The GUI's service link against a real socket speaking the service's XML-RPC encoding.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "base/vkconstants.h"
#include "base/vkregistry.h"
#include "gui/Source/XmlRpcClientHandler/xmlrpcclienthandler.h"
#include "tests/gui/support/fakeservice.h"
#include "tests/gui/support/guitestenv.h"

using namespace vks;
using namespace vks::gui;
using vks::test::FakeService;
using Members = std::map<std::string, xmlrpc_c::value>;

namespace {

// One version entry as the service encodes it. The flags default to an official release that is no
// developer version, so a test names them just where they matter.
xmlrpc_c::value version(const char* text, bool official = true, bool dev = false) {
    return xmlrpc_c::value_struct(Members{{"Version", xmlrpc_c::value_string(text)},
                                          {"isOfficial", xmlrpc_c::value_boolean(official)},
                                          {"isDev", xmlrpc_c::value_boolean(dev)}});
}

// One product entry. A null versions pointer leaves the "Versions" member out altogether, which is
// a different answer from an empty array. The default installed version "0.0.0" is decoded as a
// version that is not valid.
xmlrpc_c::value product(const std::string& name, const std::vector<xmlrpc_c::value>* versions,
                        const char* installed = "0.0.0") {
    Members m{{"OsteroName", xmlrpc_c::value_string(name)},
              {"DisplayName", xmlrpc_c::value_string("Display " + name)},
              {"InstalledVersion", version(installed)},
              {"AutoUpdateEnabled", xmlrpc_c::value_boolean(true)},
              {"isInternal", xmlrpc_c::value_boolean(false)}};
    if (versions != nullptr) m["Versions"] = xmlrpc_c::value_array(*versions);
    return xmlrpc_c::value_struct(m);
}

// The methods checked this way send a single struct as their first parameter. The conversion
// throws when the parameter has another type, which fails the test.
Members structOf(const xmlrpc_c::paramList& p) {
    return static_cast<Members>(xmlrpc_c::value_struct(p[0]));
}

}  // namespace

TEST(ServiceLinkTest, SoftwareListIsDecodedWithItsVersions) {
    FakeService service;
    // The order is deliberately not ascending, and 2.0.0 stands at index 1 and again at index 3,
    // so that the choice of the newest version is tested with a tie.
    const std::vector<xmlrpc_c::value> versions = {version("1.2.3"), version("2.0.0", false, true),
                                                   version("1.5.0"), version("2.0.0")};
    service.on(constants::kMethodGetSoftwareList, [&](const xmlrpc_c::paramList&) {
        return xmlrpc_c::value_array(
            {product("Gamma", &versions, "1.2.3"), product("Beta Monitor", nullptr)});
    });
    XmlRpcClientHandler link(service.port());
    std::vector<SoftwareRef> list;
    ASSERT_TRUE(link.GetSoftwareList(list)) << link.lastError();
    ASSERT_EQ(list.size(), 2u);
    const Software& g = *list[0];
    EXPECT_EQ(g.OsteroName, VKString(u"Gamma"));
    EXPECT_EQ(g.DisplayName, VKString(u"Display Gamma"));
    // The text has three parts; the fourth part of the decoded version is 0.
    EXPECT_EQ(g.installedVersion, VKVersion(1, 2, 3, 0));
    ASSERT_EQ(g.availableVersions.size(), 4u);
    // Index 1 is the 2.0.0 entry sent with official false and dev true: the decoded list keeps the
    // order of the answer and the flags of the entry.
    EXPECT_TRUE(g.availableVersions[1].isDev());
    EXPECT_FALSE(g.availableVersions[1].isOfficial());
    // Of two equal highest versions the later one counts.
    EXPECT_EQ(g.newestVersionIndex, 3);
    EXPECT_EQ(g.versionIndex.at(VKVersion(2, 0, 0, 0)), 3);
    // Without "Versions" the product offers none.
    EXPECT_TRUE(list[1]->availableVersions.empty());
    // This product was sent with the default "0.0.0", which counts as no valid installed version.
    EXPECT_FALSE(list[1]->installedVersion.isValid());
}

TEST(ServiceLinkTest, EmptyStringAnswersAreEmptyListsButNoDownloadState) {
    FakeService service;
    for (const char* m : {constants::kMethodGetSoftwareList, constants::kMethodGetDownloadStates,
                          constants::kMethodGetNotifications, constants::kMethodGetDownloadState})
        service.on(m, [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_string(""); });
    XmlRpcClientHandler link(service.port());
    std::vector<SoftwareRef> software;
    std::vector<DownloadStateRef> states;
    std::deque<InfoMessage> messages;
    // The calls report success and leave the lists without entries, so a caller can tell "nothing
    // there" from a failed call.
    EXPECT_TRUE(link.GetSoftwareList(software));
    EXPECT_TRUE(link.GetDownloadStates(states));
    EXPECT_TRUE(link.GetNotifications(messages));
    EXPECT_TRUE(software.empty() && states.empty() && messages.empty());
    DownloadState state;
    // A single state has no such empty form, so the same answer makes this call fail.
    EXPECT_FALSE(link.GetDownloadState(7, state));
    // The request itself went out in the usual form, a struct with the member "ID"; the failure
    // comes from the answer.
    EXPECT_EQ(structOf(service.paramsOf(constants::kMethodGetDownloadState).at(0)).count("ID"), 1u);
}

TEST(ServiceLinkTest, WrongShapesAndFaultsFailWithoutThrowing) {
    FakeService service;
    service.on(constants::kMethodGetSoftwareList, [](const xmlrpc_c::paramList&) {
        return xmlrpc_c::value_struct(Members{});  // a struct where an array is expected
    });
    service.on(constants::kMethodGetDownloadStates, [](const xmlrpc_c::paramList&) {
        // This entry has just three members and a State of 17; it is still accepted, and the
        // number is passed on as it came.
        Members good{{"Name", xmlrpc_c::value_string("A")},
                     {"ID", xmlrpc_c::value_int(1)},
                     {"State", xmlrpc_c::value_int(17)}};
        // "Name" is an int where a string is expected, which makes this second entry malformed and
        // ends the decoding.
        Members bad{{"Name", xmlrpc_c::value_int(3)}};
        return xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{xmlrpc_c::value_struct(good),
                                                                  xmlrpc_c::value_struct(bad)});
    });
    service.on(constants::kMethodStartDownload,
               [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_struct(Members{}); });
    XmlRpcClientHandler link(service.port());
    std::vector<SoftwareRef> software;
    EXPECT_FALSE(link.GetSoftwareList(software));
    std::vector<DownloadStateRef> states;
    EXPECT_FALSE(link.GetDownloadStates(states));
    // The elements read before the malformed one are kept.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]->State, 17);
    // The answer is a struct as expected but has no "ID", so there is no download number to return
    // and the result is -1.
    EXPECT_EQ(link.StartDownload(u"A", true, VKVersion(1, 2, 3, 4)), -1);
    // Not served at all: a fault.
    EXPECT_FALSE(link.RequestRefresh());
    // The fake service has no handler for this method; the text of the error shows that it
    // answered with a fault and that the connection did not break.
    EXPECT_NE(link.lastError().find("fault"), std::string::npos);
}

TEST(ServiceLinkTest, ParametersTravelAsTheServiceExpects) {
    FakeService service;
    service.on(constants::kMethodSetProxy,
               [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
    service.on(constants::kMethodStartDownload, [](const xmlrpc_c::paramList&) {
        return xmlrpc_c::value_struct(Members{{"ID", xmlrpc_c::value_int(42)}});
    });
    service.on(constants::kMethodGuiOpened,
               [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(true); });
    service.on(constants::kMethodGuiClosed,
               [](const xmlrpc_c::paramList&) { return xmlrpc_c::value_boolean(false); });
    XmlRpcClientHandler link(service.port());

    // Just the address is filled in. The port keeps its default and must travel as 65535.
    ProxyInfo unset;
    unset.address = u"proxy.example";
    EXPECT_TRUE(link.SetProxy(unset));
    // paramsOf lists the recorded calls of a method; at(0) is the first one and throws if the call
    // was not made.
    const Members proxy = structOf(service.paramsOf(constants::kMethodSetProxy).at(0));
    EXPECT_EQ(static_cast<int>(xmlrpc_c::value_int(proxy.at("Port"))), 65535);
    // The member name is spelled "Adress" on the wire, and the lookup depends on that exact
    // spelling.
    EXPECT_EQ(static_cast<std::string>(xmlrpc_c::value_string(proxy.at("Adress"))),
              "proxy.example");

    EXPECT_EQ(link.StartDownload(u"Gämma", true, VKVersion(3, 1, 0, 7)), 42);
    const Members start = structOf(service.paramsOf(constants::kMethodStartDownload).at(0));
    EXPECT_EQ(static_cast<std::string>(xmlrpc_c::value_string(start.at("Version"))), "3.1.0");
    // The UTF-16 name arrives as UTF-8, where the umlaut takes the two bytes C3 A4.
    EXPECT_EQ(static_cast<std::string>(xmlrpc_c::value_string(start.at("Name"))), "G\xC3\xA4mma");
    EXPECT_TRUE(static_cast<bool>(xmlrpc_c::value_boolean(start.at("checkInternal"))));

    EXPECT_TRUE(link.GuiOpened());
    EXPECT_EQ(service.paramsOf(constants::kMethodGuiOpened).at(0).size(), 0u);
    // The service answers false; the call itself counts.
    EXPECT_TRUE(link.GuiClosed());
    const xmlrpc_c::paramList closed = service.paramsOf(constants::kMethodGuiClosed).at(0);
    // GuiClosed carries one parameter, whereas GuiOpened above carries none.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed.getString(0), "");
}

TEST(ServiceLinkTest, ListsOfSeveralMegabytesAreAccepted) {
    FakeService service;
    std::vector<xmlrpc_c::value> versions;
    for (int v = 0; v < 12; ++v)
        versions.push_back(version(("1." + std::to_string(v) + ".0").c_str()));
    std::vector<xmlrpc_c::value> products;
    // 1000 products with 12 versions each make 12,000 version structs, enough to bring the encoded
    // answer above 1.5 million bytes.
    for (int i = 0; i < 1000; ++i)
        products.push_back(product("Product " + std::to_string(i), &versions));
    const xmlrpc_c::value answer = xmlrpc_c::value_array(products);
    // Guards the test itself: should the encoding become shorter, the size would no longer be
    // tested, and this line says so.
    ASSERT_GT(vks::test::encodeAnswer(answer).size(), 1500000u);
    service.on(constants::kMethodGetSoftwareList,
               [&](const xmlrpc_c::paramList&) { return answer; });
    XmlRpcClientHandler link(service.port());
    // Encoding 2 MB takes the scripted port a while in sanitizer builds; size is tested here.
    http::CallLimits patient;
    patient.timeoutMs = 120000;
    link.setCallLimits(patient);
    std::vector<SoftwareRef> list;
    ASSERT_TRUE(link.GetSoftwareList(list)) << link.lastError();
    EXPECT_EQ(list.size(), 1000u);
    EXPECT_EQ(list[999]->OsteroName, VKString(u"Product 999"));

    // The transport's own limit still holds.
    http::CallLimits small = patient;
    small.maxAnswerBytes = 100000;
    link.setCallLimits(small);
    list.clear();
    EXPECT_FALSE(link.GetSoftwareList(list));
    // The error text is compared as well, since a timeout would also have made the call fail.
    EXPECT_EQ(link.lastError(), http::toText(http::CallStatus::TooLarge));
}

TEST(ServiceLinkTest, AServiceThatNeverAnswersFailsTheCallInTime) {
    FakeService service;
    service.setSilent(true);
    XmlRpcClientHandler link(service.port());
    http::CallLimits limits;
    // Short, because the test has to wait this long. The bound of five seconds below is much
    // wider, so that a slow machine does not fail the test.
    limits.timeoutMs = 300;
    link.setCallLimits(limits);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.GuiOpened());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(link.lastError(), http::toText(http::CallStatus::Timeout));
    EXPECT_LT(took, std::chrono::seconds(5));
    // The request did reach the service, so the time ran out while waiting for the answer and not
    // while connecting.
    EXPECT_TRUE(service.waitForCall(constants::kMethodGuiOpened, 1, 5000));
}

TEST(ServiceLinkTest, BrokenAnswersFail) {
    // Three stages of failure: an HTTP error status, a complete body of 9 bytes that is not XML,
    // and a body of 21 bytes where the header promises 500.
    const std::string answers[] = {
        "HTTP/1.1 404 Not Found\r\nContent-length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-length: 9\r\n\r\nnot xml!!",
        "HTTP/1.1 200 OK\r\nContent-length: 500\r\n\r\n<?xml version=\"1.0\"?>",
    };
    for (const std::string& raw : answers) {
        // A new service and a new link for each answer, so that no connection or error text is
        // carried over from the one before.
        FakeService service;
        service.setRawAnswer(raw);
        XmlRpcClientHandler link(service.port());
        EXPECT_FALSE(link.GuiOpened()) << raw;
        EXPECT_FALSE(link.lastError().empty());
    }
}

TEST(ServiceLinkTest, WithoutAPublishedPortNothingIsSent) {
    vks::test::TempDir dir;
    // Points the registry at an empty folder, so the link finds no port there and does not reach a
    // service that happens to run on this machine.
    vks::test::ScopedEnv root("VKS_REGISTRY_ROOT", dir.path());
    // Built without a port, the link takes it from the registry; the other tests pass the port of
    // their fake service.
    XmlRpcClientHandler link;
    EXPECT_FALSE(link.GuiOpened());
    EXPECT_EQ(link.lastError(), "no control port published");

    // A port where nobody listens: the connect fails.
    FakeService* gone = new FakeService();
    const uint16_t port = gone->port();
    delete gone;
    {
        // The block ends the life of reg before the second link is used, so the link looks up a
        // value that is completely written.
        VKRegistry reg(VKRegistryRoot::LocalMachine);
        reg.setAccessMask(0xF003F);
        ASSERT_TRUE(reg.create(constants::kXmlRpcKey));
        ASSERT_TRUE(reg.writeDWORD(constants::kValuePort, port));
    }
    XmlRpcClientHandler link2;
    EXPECT_FALSE(link2.GuiOpened());
    EXPECT_EQ(link2.lastError(), http::toText(http::CallStatus::ConnectFailed));
}

TEST(ServiceLinkTest, ProxyOfTheSharedInterface) {
    FakeService service;
    service.on(constants::kMethodSetDeveloperMode, [](const xmlrpc_c::paramList&) {
        return xmlrpc_c::value_struct(Members{{"success", xmlrpc_c::value_boolean(true)}});
    });
    service.on(constants::kMethodGetDeveloperMode, [](const xmlrpc_c::paramList&) {
        Members m{{"DeveloperMode", xmlrpc_c::value_boolean(true)},
                  {"IsInternal", xmlrpc_c::value_boolean(false)}};
        // The answer is an array with one struct in it, unlike that of SetDeveloperMode, which is
        // the struct itself.
        return xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{xmlrpc_c::value_struct(m)});
    });
    XmlRpcClientHandler link(service.port());
    // The calls below go through the interface, so they test what users of IServiceControl get
    // from the link: an optional that is empty when the call fails.
    IServiceControl& control = link;
    const auto change = control.setDeveloperMode(true, false);
    ASSERT_TRUE(change.has_value());
    EXPECT_TRUE(change->success);
    // "changed" was absent from the answer.
    EXPECT_FALSE(change->changed.has_value());
    // The two arguments must not be swapped on the way: true was given for DeveloperMode and false
    // for CheckInternal.
    const Members sent = structOf(service.paramsOf(constants::kMethodSetDeveloperMode).at(0));
    EXPECT_TRUE(static_cast<bool>(xmlrpc_c::value_boolean(sent.at("DeveloperMode"))));
    EXPECT_FALSE(static_cast<bool>(xmlrpc_c::value_boolean(sent.at("CheckInternal"))));
    const auto mode = control.getDeveloperMode();
    ASSERT_TRUE(mode.has_value());
    EXPECT_TRUE(mode->developerMode);
    // No handler was set for this method, so the service answers with a fault and the result is
    // empty.
    EXPECT_FALSE(control.getEulaShowRequest().has_value());
}

// A missing member reads as 0, one of another type makes the answer malformed.
TEST(ServiceLinkTest, UnattendedWaitIsReadAndAMalformedAnswerIsNone) {
    FakeService service;
    // Chooses the form of the next answer: 0 sends "WaitingJobs" as the number 1, 1 leaves it out,
    // 2 sends it as a string. The handler captures it by reference, so a change takes effect with
    // the next call.
    int answer = 0;
    service.on(constants::kMethodGetUnattendedWait, [&](const xmlrpc_c::paramList&) {
        Members m{{"Reasons", xmlrpc_c::value_int(2)},
                  {"Text", xmlrpc_c::value_string("the computer runs on battery")}};
        if (answer == 0) m["WaitingJobs"] = xmlrpc_c::value_int(1);
        if (answer == 2) m["WaitingJobs"] = xmlrpc_c::value_string("1");
        return xmlrpc_c::value_struct(m);
    });
    XmlRpcClientHandler link(service.port());
    IServiceControl& control = link;
    const auto wait = control.getUnattendedWait();
    ASSERT_TRUE(wait.has_value());
    // The number 2 sent as "Reasons" is compared with the shared constant, which ties the value on
    // the wire to its name in the code.
    EXPECT_EQ(wait->reasons, static_cast<uint32_t>(constants::WAIT_ON_BATTERY));
    EXPECT_EQ(wait->text, VKString(u"the computer runs on battery"));
    EXPECT_EQ(wait->waitingJobs, 1u);
    answer = 1;
    const auto missing = control.getUnattendedWait();
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->waitingJobs, 0u);
    answer = 2;
    // The string "1" is not converted to a number. The whole answer is dropped, although "Reasons"
    // and "Text" are well formed.
    EXPECT_FALSE(control.getUnattendedWait().has_value());
}
