/*
 * Turns arguments into a map from lower-case name to value, read from argv, a given text or, when
 * that text is empty, the process's own command line. Each source ends in parseArgument, so the
 * same rules apply to all. get and remove accept a name with its prefix; has and set only
 * lower-case it, so they need the bare name.
 */
#include "gui/Source/main/vkcliparams.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace vks {

namespace {

bool isPrefix(char16_t c) { return c == u'/' || c == u'-'; }

}  // namespace

VKCLIParams::VKCLIParams(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) parseArgument(fromAnsi(argv[i] ? argv[i] : ""));
}

VKCLIParams::VKCLIParams(const VKString& commandLine) {
    std::vector<VKString> args;
    if (commandLine.isEmpty()) {
        if (!ownArguments(args))
            throw VKException("FAILED TO PARSE \"%s\"%d", toAnsi(commandLine), errno);
    } else if (!splitCommandLine(commandLine, args)) {
        throw VKException("FAILED TO PARSE \"%s\"%d", toAnsi(commandLine), EINVAL);
    }
    for (const VKString& a : args) parseArgument(a);
}

VKCLIParams::~VKCLIParams() = default;

// Drops one leading '/' or '-' and splits at the first '=': "/Mode=a=b" gives "mode" with the
// value "a=b", while "--x" is stored as "-x". An argument without a name, such as "-" or "=v", is
// ignored.
void VKCLIParams::parseArgument(const VKString& argument) {
    VKString rest = argument;
    if (!rest.isEmpty() && isPrefix(rest[0])) rest = rest.substr(1);
    VKString name = rest;
    VKString value;
    const int eq = rest.find(u'=');
    if (eq >= 0) {
        name = rest.substr(0, static_cast<uint32_t>(eq));
        value = rest.substr(static_cast<uint32_t>(eq) + 1);
    }
    if (name.isEmpty()) return;
    name = toLowerCase(name);
    // Tested after lower-casing, so "/A" and "-a=1" collide. emplace alone would silently keep the
    // first value.
    if (m_params.count(name) != 0)
        throw VKException("Parameter '%s' already present!", toAnsi(name));
    m_params.emplace(name, value);
}

VKString VKCLIParams::normalize(const VKString& name) const {
    VKString n = toLowerCase(name);
    if (!n.isEmpty() && isPrefix(n[0])) n = n.substr(1);
    return n;
}

VKString VKCLIParams::get(const VKString& name) const { return getLowerCase(normalize(name)); }

// Expects the name as stored. An absent parameter and one without a value both give an empty
// string; has tells them apart.
VKString VKCLIParams::getLowerCase(const VKString& lowerCaseName) const {
    auto it = m_params.find(lowerCaseName);
    return it == m_params.end() ? VKString() : it->second;
}

std::map<VKString, VKString> VKCLIParams::all() const { return m_params; }

bool VKCLIParams::has(const VKString& name) const { return m_params.count(toLowerCase(name)) != 0; }

void VKCLIParams::set(const VKString& name, const VKString& value) {
    m_params[toLowerCase(name)] = value;
}

void VKCLIParams::clear() { m_params.clear(); }

bool VKCLIParams::remove(const VKString& name) { return m_params.erase(normalize(name)) != 0; }

VKString VKCLIParams::toText(const VKString& prefix, const VKString& suffix) const {
    VKString text;
    for (const auto& [name, value] : m_params) {
        text += prefix;
        text += name;
        text += u'=';
        text += value;
        text += suffix;
    }
    return text;
}

// Entries end with NUL, and the first is the program, which is skipped. Empty arguments are kept.
bool VKCLIParams::ownArguments(std::vector<VKString>& out) {
    out.clear();
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return false;
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    bool first = true;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        if (!first) out.push_back(fromAnsi(std::string_view(all).substr(start, end - start)));
        first = false;
        start = end + 1;
    }
    return true;
}

// Quotes toggle and are dropped, even inside a word: a "b c"d "" gives a, b cd and an empty
// argument, which inToken preserves. On an unclosed quote it returns false, with the earlier
// arguments already in out.
bool VKCLIParams::splitCommandLine(const VKString& text, std::vector<VKString>& out) {
    out.clear();
    VKString current;
    bool inQuotes = false, inToken = false;
    for (uint32_t i = 0; i < text.length(); ++i) {
        const char16_t c = text[i];
        if (c == u'"') {
            inQuotes = !inQuotes;
            inToken = true;
        } else if (!inQuotes && (c == u' ' || c == u'\t')) {
            if (inToken) out.push_back(current);
            current.clear();
            inToken = false;
        } else {
            current += c;
            inToken = true;
        }
    }
    if (inQuotes) return false;
    if (inToken) out.push_back(current);
    return true;
}

}  // namespace vks
