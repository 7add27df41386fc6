#include <cstdlib>

#include "gui/Source/SystemProxy/systemproxy.h"

namespace vks::gui {

namespace {

std::string env(const char* lowerName, const char* upperName) {
    for (const char* name : {lowerName, upperName}) {
        const char* v = std::getenv(name);
        if (v != nullptr && v[0] != '\0') return v;
    }
    return std::string();
}

}  // namespace

ProxySettings environmentProxySettings() {
    ProxySettings s;
    s.http = env("http_proxy", "HTTP_PROXY");
    s.https = env("https_proxy", "HTTPS_PROXY");
    s.all = env("all_proxy", "ALL_PROXY");
    s.bypass = env("no_proxy", "NO_PROXY");
    return s;
}

}  // namespace vks::gui
