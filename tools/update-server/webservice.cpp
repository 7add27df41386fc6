/*
 * Turns one request text into one SOAP answer. answerWebService parses the text into service,
 * method and parameters, runs its checks in a fixed order, asks the catalogue for products and
 * hands them to productListXml or versionDetailsXml; a failed check ends in errorXml instead. The
 * three builders share SoapWriter, which supplies the envelope around their elements. No state is
 * kept between calls, so the session's rights come in with the context each time.
 */
#include "tools/update-server/webservice.h"

#include <tinyxml2.h>

namespace updsrv {

namespace {

constexpr const char* kSoapNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

// Folds ASCII letters only, independent of the locale; other bytes, such as those of UTF-8
// umlauts, must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Envelope > Body > <method>Response > ... : the path along which clients look for the result.
class SoapWriter {
public:
    // Leaves three elements open for the caller's content; finish closes them. XMLPrinter keeps
    // the pointer to an element's name until that element is closed, which is why the response
    // name is stored in a member and not in a temporary.
    explicit SoapWriter(const std::string& method) : response_(method + "Response") {
        printer_.PushDeclaration("xml version=\"1.0\" encoding=\"utf-8\"");
        printer_.OpenElement("soap:Envelope", true);
        printer_.PushAttribute("xmlns:soap", kSoapNamespace);
        printer_.OpenElement("soap:Body", true);
        printer_.OpenElement(response_.c_str(), true);
    }

    void open(const char* name) { printer_.OpenElement(name, true); }
    void close() { printer_.CloseElement(true); }
    // PushText escapes markup characters, so "A & B" is written as "A &amp; B" and a text cannot
    // add elements of its own.
    void textElement(const char* name, const std::string& text) {
        printer_.OpenElement(name, true);
        printer_.PushText(text.c_str());
        printer_.CloseElement(true);
    }

    // Call it once, after each open has had its close; otherwise these three calls would close the
    // wrong elements. CStrSize counts the terminating zero, hence the minus one.
    std::string finish() {
        printer_.CloseElement(true);  // response
        printer_.CloseElement(true);  // Body
        printer_.CloseElement(true);  // Envelope
        return std::string(printer_.CStr(), static_cast<std::size_t>(printer_.CStrSize() - 1));
    }

private:
    // Compact: no line breaks or indentation between elements.
    tinyxml2::XMLPrinter printer_{nullptr, true};
    std::string response_;
};

// Wider than productVisible: an internal session may ask for the details of a public product
// although its product list leaves that product out.
bool detailsAllowed(const CatalogueProduct& product, bool internalSession) {
    return !product.internal || internalSession;
}

}  // namespace

// The first match wins when a parameter is repeated. The pointer refers into params and is valid
// only while the request lives unchanged.
const std::string* WebServiceRequest::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (equalsIgnoreCase(key, name)) return &value;
    }
    return nullptr;
}

std::optional<WebServiceRequest> parseWebServiceRequest(std::string_view text) {
    // Senders may include the terminating zero.
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    // The "<=" lets a last empty field through: "a|b|" gives "a", "b" and "". An empty text gives
    // one empty field, which the check on service and method then turns down.
    while (pos <= text.size()) {
        std::size_t bar = text.find('|', pos);
        if (bar == std::string_view::npos) bar = text.size();
        fields.push_back(text.substr(pos, bar - pos));
        pos = bar + 1;
    }
    if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) return std::nullopt;
    WebServiceRequest request;
    request.service = std::string(fields[0]);
    request.method = std::string(fields[1]);
    for (std::size_t i = 2; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        if (field.empty()) continue;
        // Only the first "=" separates, so "key=a=b" has the value "a=b". A field without "="
        // becomes a parameter with an empty value, which param still finds.
        const std::size_t eq = field.find('=');
        if (eq == std::string_view::npos) {
            request.params.emplace_back(std::string(field), std::string());
        } else {
            request.params.emplace_back(std::string(field.substr(0, eq)),
                                        std::string(field.substr(eq + 1)));
        }
    }
    return request;
}

std::optional<bool> parseBoolParam(std::string_view value) {
    if (equalsIgnoreCase(value, "true")) return true;
    if (equalsIgnoreCase(value, "false")) return false;
    return std::nullopt;
}

bool productVisible(const CatalogueProduct& product, bool internalSession, bool devMode) {
    // The two lists are disjoint: a product is shown to internal sessions or to the others, not to
    // both.
    if (product.internal != internalSession) return false;
    return devMode || !product.onlyDevVersions();
}

// Writes the products it is given in their order, without filtering; answerWebService has applied
// productVisible before. An empty list still gives a complete answer with an empty result element.
std::string productListXml(const std::vector<CatalogueProduct>& products) {
    SoapWriter xml{std::string(kMethodProductList)};
    xml.open("getProduktListeResult");
    for (const auto& product : products) {
        xml.open("Produkt");
        xml.textElement("osteroanmeldename", sanitizeUtf8(product.name));
        xml.textElement("public_name", product.displayName);
        xml.close();
    }
    xml.close();
    return xml.finish();
}

std::string versionDetailsXml(const CatalogueProduct& product, bool withDevVersions) {
    SoapWriter xml{std::string(kMethodVersionDetails)};
    xml.open("getVersionDetailsResult");
    for (const auto& version : product.versions) {
        // A product that has only development versions therefore yields an empty result, not an
        // error, when they are not asked for.
        if (version.isDev && !withDevVersions) continue;
        xml.open("VersionDetail");
        xml.textElement("version", version.text);
        xml.textElement("isdev", version.isDev ? "True" : "False");
        xml.close();
    }
    xml.close();
    return xml.finish();
}

std::string errorXml(std::string_view method, int number, std::string_view text) {
    // Clients find the number after "<error" and the text in errorInfo, so error comes first.
    // The method names an element, so only plain names are used for it.
    constexpr std::string_view kNameChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    // The name may come straight from the request, and an XML name must not begin with a digit:
    // "getFoo" gives getFooResponse, while "", "1st" and "a b" give vkssoftwareupdateResponse.
    const bool plain = !method.empty() &&
                       method.find_first_not_of(kNameChars) == std::string_view::npos &&
                       !(method.front() >= '0' && method.front() <= '9');
    const std::string name = plain ? std::string(method) : std::string(kWebServiceName);
    SoapWriter xml{name};
    xml.textElement("error", std::to_string(number));
    xml.textElement("errorInfo", sanitizeUtf8(text));
    return xml.finish();
}

std::string answerWebService(std::string_view requestText, const WebServiceContext& context,
                             std::vector<std::string>* warnings) {
    // The order of the checks decides which error is reported: without a login even an injected
    // error stays hidden, and a bad isdev is reported before an unknown method.
    const auto request = parseWebServiceRequest(requestText);
    if (!request) return errorXml({}, kWsErrUnknownMethod, "malformed request");
    if (!context.loggedIn) return errorXml(request->method, kWsErrNotLoggedIn, "not logged in");
    if (context.injectedError) {
        return errorXml(request->method, context.injectedErrorNumber, *context.injectedError);
    }
    if (!equalsIgnoreCase(request->service, kWebServiceName)) {
        return errorXml(request->method, kWsErrUnknownService,
                        "unknown web service " + request->service);
    }

    bool devMode = false;
    // A missing isdev means false, but one that is present must be readable: "isdev=" or "isdev=1"
    // is answered with error 4.
    if (const std::string* isDev = request->param("isdev")) {
        const auto flag = parseBoolParam(*isDev);
        if (!flag)
            return errorXml(request->method, kWsErrBadParameter, "isDev must be True or False");
        devMode = *flag;
    }

    if (equalsIgnoreCase(request->method, kMethodProductList)) {
        std::vector<CatalogueProduct> visible;
        for (auto& product : context.catalogue->load(warnings)) {
            if (productVisible(product, context.internalSession, devMode)) {
                visible.push_back(std::move(product));
            }
        }
        return productListXml(visible);
    }
    if (equalsIgnoreCase(request->method, kMethodVersionDetails)) {
        const std::string* name = request->param("osteroanmeldename");
        if (!name || name->empty()) {
            return errorXml(request->method, kWsErrBadParameter, "osteroanmeldename is missing");
        }
        const auto product = context.catalogue->find(*name, warnings);
        // A product that does not exist and an internal one asked for by a public session get the
        // same answer, so the reply does not reveal that the internal one exists.
        if (!product || !detailsAllowed(*product, context.internalSession)) {
            return errorXml(request->method, kWsErrUnknownProduct, "unknown product " + *name);
        }
        return versionDetailsXml(*product, devMode);
    }
    return errorXml(request->method, kWsErrUnknownMethod, "unknown method " + request->method);
}

}  // namespace updsrv
