/*
 * Gives typed access to the named arguments of one call, which arrive as a struct in the first
 * parameter. The constructor takes the struct's members over, and each getter then looks up its
 * member by name, checks its type and converts it. A missing member yields an empty or zero value,
 * while a wrong type throws ParamError.
 */
#include "service/xmlrpc/internal/params.h"

namespace vks::xmlrpc {

namespace {

const xmlrpc_c::value* find(const std::map<std::string, xmlrpc_c::value>& members,
                            const std::string& name) {
    // Uses find because a lookup must not add members. The pointer refers into the map and is
    // valid while that entry exists.
    auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
}

void expectType(const xmlrpc_c::value& v, xmlrpc_c::value::type_t type, const std::string& name) {
    if (v.type() != type) throw ParamError("member '" + name + "' has the wrong type");
}

}  // namespace

CallParams::CallParams(const xmlrpc_c::paramList& params) {
    // Must precede the access to params[0]. Parameters after the first are ignored.
    if (params.size() == 0) throw ParamError("no parameters");
    const xmlrpc_c::value& first = params[0];
    if (first.type() != xmlrpc_c::value::TYPE_STRUCT)
        throw ParamError("first parameter is no struct");
    m_members = xmlrpc_c::value_struct(first);
}

bool CallParams::has(const std::string& member) const { return find(m_members, member) != nullptr; }

std::string CallParams::getString(const std::string& member) const {
    const xmlrpc_c::value* v = find(m_members, member);
    if (v == nullptr) return std::string();
    expectType(*v, xmlrpc_c::value::TYPE_STRING, member);
    return xmlrpc_c::value_string(*v);
}

int CallParams::getInt(const std::string& member) const {
    const xmlrpc_c::value* v = find(m_members, member);
    // An absent member and a sent 0 look alike here; a caller that must tell them apart asks has()
    // first.
    if (v == nullptr) return 0;
    expectType(*v, xmlrpc_c::value::TYPE_INT, member);
    return xmlrpc_c::value_int(*v);
}

bool CallParams::getBool(const std::string& member) const {
    const xmlrpc_c::value* v = find(m_members, member);
    if (v == nullptr) return false;
    expectType(*v, xmlrpc_c::value::TYPE_BOOLEAN, member);
    return xmlrpc_c::value_boolean(*v);
}

}  // namespace vks::xmlrpc
