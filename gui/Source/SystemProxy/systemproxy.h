// The proxy the logged-on user's session uses, and whether it applies to a target. The
// session's proxy settings are the environment's http_proxy, https_proxy and all_proxy with the
// bypass list no_proxy; the rules themselves are pure functions so that they can be tested
// without touching the process environment.
#pragma once

#include <cstdint>
#include <string>

namespace vks::gui {

// The proxy settings of a session, each as the environment holds it (empty: not set).
struct ProxySettings {
    std::string http;    // http_proxy
    std::string https;   // https_proxy
    std::string all;     // all_proxy: for every protocol
    std::string bypass;  // no_proxy: hosts reached without a proxy
};

struct SystemProxy {
    bool applies = false;
    std::string host;  // empty when no proxy applies
    uint16_t port = 0;
};

// The proxy for `target` ("host:port", or "host"; empty: no target, so no bypass check).
// `scheme` picks the protocol's own setting ("http", "https"); without one the http setting is
// used. A protocol without its own setting falls back to all_proxy. Credentials in a setting
// are never part of the result.
SystemProxy lookupSystemProxy(const ProxySettings& settings, const std::string& target,
                              const std::string& scheme = std::string());

// True when `host` (and `port`, 0: any) is listed in the bypass list: entries separated by
// commas or blanks, each "*", a host name, ".domain" or "*.domain" (a host name also matches
// its subdomains), an optional "scheme://" and ":port". Names compare without regard to case.
bool bypassesProxy(const std::string& bypassList, const std::string& host, uint16_t port);

// The settings of this process's environment (lower-case names first, then upper-case).
ProxySettings environmentProxySettings();

}  // namespace vks::gui
