// Decoding of control-interface calls on arbitrary bytes: the limits check, the XML codec and
// the typed reading of the members every method of the catalogue uses. Wrong types may only
// raise ParamError; nothing may crash, and a dispatched call always yields an answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/xmlrpc/internal/params.h"
#include "service/xmlrpc/internal/xmlrpcengine.h"

using vks::xmlrpc::CallParams;
using vks::xmlrpc::ParamError;

namespace {

const char* const kStringMembers[] = {"Name", "Version", "Adress", "iso"};
const char* const kIntMembers[] = {"ID", "Port"};
const char* const kBoolMembers[] = {"checkInternal", "Active", "DeveloperMode",
                                    "CheckInternal", "State",  "accepted"};

void readMembers(const xmlrpc_c::paramList& params) {
    try {
        const CallParams p(params);
        for (const char* m : kStringMembers) {
            try {
                (void)p.getString(m);
            } catch (const ParamError&) {
            }
        }
        for (const char* m : kIntMembers) {
            try {
                (void)p.getInt(m);
            } catch (const ParamError&) {
            }
        }
        for (const char* m : kBoolMembers) {
            try {
                (void)p.getBool(m);
            } catch (const ParamError&) {
            }
        }
    } catch (const ParamError&) {
    }
}

// Reads its members like the catalogue's methods do and answers a struct.
class Reader : public vks::xmlrpc::XmlRpcServerMethod {
public:
    explicit Reader(const char* name) : XmlRpcServerMethod(name) {}
    void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value& result) override {
        readMembers(params);
        result = xmlrpc_c::value_boolean(true);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    std::string name, error;
    xmlrpc_c::paramList params;
    if (vks::xmlrpc::decodeCall(xml, name, params, error)) readMembers(params);

    static vks::xmlrpc::XmlRpcServer* server = [] {
        auto* s = new vks::xmlrpc::XmlRpcServer();
        static Reader a("XmlRpc_StartDownload"), b("XmlRpc_SetProxy");
        s->addMethod(&a);
        s->addMethod(&b);
        return s;
    }();
    const std::string answer = server->executeRequest(xml);
    if (answer.rfind("<?xml version=\"1.0\"?>", 0) != 0) std::abort();
    return 0;
}
