// The parsed command line: parameter names (lower case, without a leading "/" or "-") mapped
// to their values (case kept). "/name=value", "-name=value", "name" and "/name" are accepted.
#pragma once

#include <map>
#include <vector>

#include "base/vkstring.h"

namespace vks {

class VKCLIParams {
public:
    VKCLIParams() = default;
    // argv[0], the program, is skipped. Raises VKException for a name given twice.
    VKCLIParams(int argc, const char* const* argv);
    // Splits a command-line text (blanks separate, double quotes group); an empty text means
    // this process's own arguments. Raises VKException as above, or "FAILED TO PARSE ..." when
    // the process's own arguments cannot be read.
    explicit VKCLIParams(const VKString& commandLine);
    virtual ~VKCLIParams();

    virtual VKString get(const VKString& name) const;
    virtual VKString getLowerCase(const VKString& lowerCaseName) const;
    virtual std::map<VKString, VKString> all() const;
    virtual bool has(const VKString& name) const;
    virtual void set(const VKString& name, const VKString& value);
    virtual void clear();
    virtual bool remove(const VKString& name);
    // Every entry in name order as prefix + name + "=" + value + suffix, concatenated.
    virtual VKString toText(const VKString& prefix, const VKString& suffix) const;
    // Lower case, a leading "/" or "-" dropped.
    virtual VKString normalize(const VKString& name) const;

    // This process's arguments without the program (from /proc/self/cmdline).
    static bool ownArguments(std::vector<VKString>& out);
    // Splits a command-line text; false for an unterminated quote.
    static bool splitCommandLine(const VKString& text, std::vector<VKString>& out);

private:
    void parseArgument(const VKString& argument);

    std::map<VKString, VKString> m_params;
};

}  // namespace vks

using vks::VKCLIParams;
