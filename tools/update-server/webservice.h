// The web service "vkssoftwareupdate": request texts in, XML answers out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/update-server/catalogue.h"

namespace updsrv {

inline constexpr std::string_view kWebServiceName = "vkssoftwareupdate";
inline constexpr std::string_view kMethodProductList = "getProduktListe";
inline constexpr std::string_view kMethodVersionDetails = "getVersionDetails";

// Error numbers of the error element; the number 0 would mean "no error" to clients.
enum WebServiceError : int {
    kWsErrConfigured = 1,  // default number of an injected error
    kWsErrUnknownService = 2,
    kWsErrUnknownMethod = 3,
    kWsErrBadParameter = 4,
    kWsErrUnknownProduct = 5,
    kWsErrNotLoggedIn = 6,
};

// "service|method|key=value|key=value"; parameter names are matched ignoring case.
struct WebServiceRequest {
    std::string service;
    std::string method;
    std::vector<std::pair<std::string, std::string>> params;

    const std::string* param(std::string_view name) const;
};

std::optional<WebServiceRequest> parseWebServiceRequest(std::string_view text);

// Whether a "True"/"False" parameter (any case) is true; nullopt for other texts.
std::optional<bool> parseBoolParam(std::string_view value);

std::string productListXml(const std::vector<CatalogueProduct>& products);
std::string versionDetailsXml(const CatalogueProduct& product, bool withDevVersions);
// `method` names the response element; an unknown or empty method gets a neutral name.
std::string errorXml(std::string_view method, int number, std::string_view text);

struct WebServiceContext {
    const Catalogue* catalogue = nullptr;
    bool loggedIn = false;
    bool internalSession = false;
    std::optional<std::string> injectedError;  // answer every call with this error text
    int injectedErrorNumber = kWsErrConfigured;
};

// Answers one request text with the XML the client reads.
std::string answerWebService(std::string_view requestText, const WebServiceContext& context,
                             std::vector<std::string>* warnings = nullptr);

// Which products a session sees in the product list: internal sessions get the internal list,
// others the public one; products with development versions only need developer mode.
bool productVisible(const CatalogueProduct& product, bool internalSession, bool devMode);

}  // namespace updsrv
