// Fixture of the catalogue tests: private registry, event and temporary folders, the service's
// singletons, and a server with every method of the catalogue registered (no sockets).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xmlrpc-c/xml.hpp>

#include "service/pipeline/servicecontrol.h"
#include "service/pipeline/updatemanager.h"
#include "service/state/dataprovider.h"
#include "service/state/servicemessagesender.h"
#include "service/xmlrpc/internal/methods.h"
#include "service/xmlrpc/internal/xmlrpcengine.h"
#include "tests/support/fixtures.h"

namespace vks::testing_support {

using Members = std::map<std::string, xmlrpc_c::value>;

// Requests run in the calling thread of the test process, so a test can prepare the singletons
// directly, send a request and check the state it left. call() encodes the arguments, callXml()
// passes the request to the server and parses the answer, and the static helpers unpack it.
class CatalogueTest : public ::testing::Test {
protected:
    CatalogueTest()
        : m_dir(m_temp.path()),
          m_registry("VKS_REGISTRY_ROOT", m_dir + "/registry"),
          m_events("VKS_EVENT_DIR", m_dir + "/events"),
          m_tmp("TMPDIR", m_dir + "/tmp") {
        // TMPDIR has to name an existing folder before the code under test asks for a temporary
        // path.
        std::filesystem::create_directories(m_dir + "/tmp");
    }

    void SetUp() override {
        ASSERT_FALSE(m_dir.empty());
        // Creation has to be allowed before the getInstance() calls below, and again for each
        // test, because TearDown() destroys the instances.
        DataProvider::allowCreation();
        ServiceMessageSender::allowCreation();
        UpdateManager::allowCreation();
        // Created before any request, as the service does: the provider reads the program
        // file's version record, which takes long in a sanitizer build.
        ASSERT_NE(DataProvider::getInstance(), nullptr);
        // Downloads are taken from the queue but never run: the jobs keep the states the tests
        // give them.
        UpdateManager::setThreadStart([](DownloadInstance&) { return true; });
        UpdateManager::getInstance();
        setControl(std::make_shared<ServiceControl>());
    }

    // The methods and the server go before the singletons they work on. Both hooks are static and
    // would outlive the test, and one test installs a wait check that refers to its own local
    // variable, so they are reset here.
    void TearDown() override {
        m_methods.clear();
        m_server.reset();
        UpdateManager::destroyInstance();
        UpdateManager::setThreadStart({});
        UpdateManager::setUnattendedWaitCheck({});
        ServiceMessageSender::destroyInstance();
        DataProvider::destroyInstance();
    }

    // Can be called again within a test to swap the control. The server gets plain pointers while
    // m_methods keeps ownership, and assigning m_server first drops the old server before the
    // methods it points to.
    void setControl(std::shared_ptr<IServiceControl> control) {
        m_control = control;
        m_server = std::make_unique<xmlrpc::XmlRpcServer>();
        m_methods = xmlrpc_methods::createAll(control);
        for (auto& m : m_methods) m_server->addMethod(m.get());
    }

    // Calls a method with the given parameters (each a complete <param> element) through the
    // XML codec; the outcome as the wire delivers it.
    xmlrpc_c::rpcOutcome callXml(const std::string& method, const std::string& params = "") {
        // Nothing is escaped here, so params must already be valid XML. An unknown method comes
        // back as a fault in the outcome, not as an exception.
        const std::string request = "<?xml version=\"1.0\"?><methodCall><methodName>" + method +
                                    "</methodName><params>" + params + "</params></methodCall>";
        const std::string response = m_server->executeRequest(request);
        xmlrpc_c::rpcOutcome outcome;
        xmlrpc_c::xml::parseResponse(response, &outcome);
        return outcome;
    }

    // No arguments send an empty parameter list, while an empty Members sends a struct without
    // members; tests use both cases.
    xmlrpc_c::value call(const std::string& method, std::optional<Members> args = std::nullopt) {
        std::string params;
        if (args) {
            xmlrpc_c::paramList list;
            list.add(xmlrpc_c::value_struct(*args));
            std::string xml;
            xmlrpc_c::xml::generateCall(method, list, &xml);
            const auto begin = xml.find("<params>");
            const auto end = xml.find("</params>");
            // The 8 is the length of "<params>": with begin at 50 and end at 120, the 62
            // characters from position 58 are taken.
            params = xml.substr(begin + 8, end - begin - 8);
        }
        const xmlrpc_c::rpcOutcome o = callXml(method, params);
        EXPECT_TRUE(o.succeeded())
            << method << ": " << (o.succeeded() ? "" : o.getFault().getDescription());
        // The nil returned for a fault fails the type check of the helpers below, so the test goes
        // on without reading a missing result.
        return o.succeeded() ? o.getResult() : xmlrpc_c::value_nil();
    }

    static bool isEmptyString(const xmlrpc_c::value& v) {
        return v.type() == xmlrpc_c::value::TYPE_STRING &&
               xmlrpc_c::value_string(v).cvalue().empty();
    }

    // The type is checked before converting because xmlrpc-c throws on a mismatch. The empty map
    // then makes a caller's at() throw, which ends the test.
    static Members structOf(const xmlrpc_c::value& v) {
        EXPECT_EQ(v.type(), xmlrpc_c::value::TYPE_STRUCT);
        if (v.type() != xmlrpc_c::value::TYPE_STRUCT) return {};
        return xmlrpc_c::value_struct(v);
    }

    static std::vector<xmlrpc_c::value> arrayOf(const xmlrpc_c::value& v) {
        EXPECT_EQ(v.type(), xmlrpc_c::value::TYPE_ARRAY);
        if (v.type() != xmlrpc_c::value::TYPE_ARRAY) return {};
        return xmlrpc_c::value_array(v).vectorValueValue();
    }

    static bool boolOf(const xmlrpc_c::value& v) {
        EXPECT_EQ(v.type(), xmlrpc_c::value::TYPE_BOOLEAN);
        return v.type() == xmlrpc_c::value::TYPE_BOOLEAN && xmlrpc_c::value_boolean(v).cvalue();
    }

    static int intOf(const xmlrpc_c::value& v) {
        EXPECT_EQ(v.type(), xmlrpc_c::value::TYPE_INT);
        // The fallback merely keeps the test running; the failed type check above is already
        // recorded.
        return v.type() == xmlrpc_c::value::TYPE_INT ? xmlrpc_c::value_int(v).cvalue() : -99999;
    }

    static std::string stringOf(const xmlrpc_c::value& v) {
        EXPECT_EQ(v.type(), xmlrpc_c::value::TYPE_STRING);
        return v.type() == xmlrpc_c::value::TYPE_STRING ? xmlrpc_c::value_string(v).cvalue() : "";
    }

    std::string dir() const { return m_dir; }

    std::shared_ptr<IServiceControl> m_control;

private:
    // Declaration order matters: the folder must exist before m_dir copies its path, and the
    // variables are built from m_dir. Destruction runs backwards, so the environment is restored
    // before the folder goes.
    TempDir m_temp{"vks-xmlrpc"};
    std::string m_dir;
    ScopedEnv m_registry;
    ScopedEnv m_events;
    ScopedEnv m_tmp;
    std::unique_ptr<xmlrpc::XmlRpcServer> m_server;
    std::vector<std::unique_ptr<SaveXmlRpcServerMethod>> m_methods;
};

}  // namespace vks::testing_support
