// Reading the parameters of a control-interface call: every method takes its arguments as
// members of the first parameter, a struct.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <xmlrpc-c/base.hpp>

namespace vks::xmlrpc {

// A parameter that is not there where a struct is needed, or a member of the wrong type.
class ParamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CallParams {
public:
    // Throws ParamError when there is no first parameter or it is not a struct.
    explicit CallParams(const xmlrpc_c::paramList& params);

    bool has(const std::string& member) const;
    // A missing member gives the empty value ("", 0, false); a member of another type throws
    // ParamError. Strings are the UTF-8 text as received.
    std::string getString(const std::string& member) const;
    int getInt(const std::string& member) const;
    bool getBool(const std::string& member) const;

private:
    std::map<std::string, xmlrpc_c::value> m_members;
};

}  // namespace vks::xmlrpc
