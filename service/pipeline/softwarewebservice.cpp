/*
 * Asks the update server for its product list and the versions of each product, one request and
 * one connection at a time, and turns the XML answers into Software objects. A request starts a
 * library context, drives the library in polling loops and learns of its progress from callbacks,
 * which write the progress word, the answer and the first error into the object. It waits first
 * for the connection or login, then for the close, and returns only after the context is gone.
 * These shared members are touched under the library lock while a context lives. The parsing
 * functions use no connection and work on text alone.
 */
#include "service/pipeline/softwarewebservice.h"

#include <poll.h>
#include <tinyxml2.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/vklogger.h"
#include "service/pipeline/connectionsetup.h"
#include "service/pipeline/internalauth.h"
#include "service/pipeline/logindocuments.h"
#include "service/pipeline/pellock.h"
#include "service/settings/config.h"

namespace vks {

namespace {

// Element names are compared byte for byte, so upper and lower case count. The "isdev" of an
// answer is a separate name from the "isDev" that a version request sends.
constexpr char kProductListResult[] = "getProduktListeResult";
constexpr char kVersionDetailsResult[] = "getVersionDetailsResult";
constexpr char kFieldOsteroName[] = "osteroanmeldename";
constexpr char kFieldPublicName[] = "public_name";
constexpr char kFieldVersion[] = "version";
constexpr char kFieldIsDev[] = "isdev";

const char* trueFalse(bool value) { return value ? "True" : "False"; }

void pause1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Paces the polling loops of one request. The library moves only inside its work passes, and
// one request takes some thirty of them (connect, login, question, answer, logout, close), most
// of them a step that follows at once on the one before. A fixed 1 ms pause after each pass
// made every request cost about 30 ms even on loopback. So the next pass runs at once while
// the passes keep moving something, and otherwise the loop sleeps until the connection's
// socket is ready, at most 1 ms, so that the library's own time-outs still get their passes.
class RequestPacer {
public:
    // `connection` is read under the library lock.
    void pause(PelCommObject* const& connection) {
        pollfd fd{};
        int have = 0;
        // The connection is passed by reference so that the pointer itself is read inside the
        // lock; a callback on another thread can set it at any moment. The lock is given up before
        // any waiting, so that other threads can drive the library meanwhile.
        const std::uint32_t activity = withPelLock([&] {
            have = PelCommGetPollFd(connection, &fd);
            return PelWorkActivity();
        });
        // Only a difference counts, so a wrap of the counter does no harm.
        const bool moved = activity != m_lastActivity;
        m_lastActivity = activity;
        // The counter is the whole library's: other threads' connections must not keep this
        // loop from ever waiting.
        // Not every step of the layers above the connection counts as a move, so a few more
        // passes follow each one before the loop waits.
        if (moved) {
            m_passesAfterMove = kPassesAfterMove;
            m_movedSinceWait = true;
        }
        // A move allows four passes without waiting: the call that sees it leaves 3, the next
        // three bring it to 0, and the one after that waits. If the counter moves all the time
        // because of other connections, the 65th call in a row waits anyway.
        if (m_passesAfterMove > 0 && m_passesInARow < kMaxPassesInARow) {
            --m_passesAfterMove;
            ++m_passesInARow;
            return;
        }
        m_passesInARow = 0;
        m_passesAfterMove = 0;
        // A socket that was ready and then moved nothing (the library does not read it in
        // its present state) would make poll return at once again: sleep instead. Once the
        // passes moved something, that readiness was used up and poll waits again.
        const bool readyForNothing = m_wasReady && !m_movedSinceWait;
        m_movedSinceWait = false;
        // With no socket to poll there is nothing to wake the loop, so it sleeps. Clearing
        // m_wasReady lets the next wait try poll again; a socket that stays ready without moving
        // anything thus alternates between poll and a 1 ms sleep instead of spinning.
        if (have != 1 || readyForNothing) {
            m_wasReady = false;
            pause1ms();
            return;
        }
        // A time-out gives 0 and an interrupted call -1; both count as not ready.
        m_wasReady = ::poll(&fd, 1, 1) > 0;
    }

private:
    static constexpr int kPassesAfterMove = 4;
    static constexpr int kMaxPassesInARow = 64;
    std::uint32_t m_lastActivity = 0;
    // Starts with passes in hand, so that the first steps of a request run without a wait.
    int m_passesAfterMove = kPassesAfterMove;
    int m_passesInARow = 0;
    bool m_wasReady = false;
    bool m_movedSinceWait = false;
};

std::uint32_t tickMs() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The context's own callback: the request's callback does the work and sees every message
// first, so whatever reaches this one is simply acknowledged.
int acknowledgeEveryMessage(PelCommApp*, PelSession*, int, int, void*) { return 1; }

// A UTF-8 text in Windows-1252, as the server that wrote it in that code page had it; a
// character the code page lacks becomes "?".
VKStringA toWindows1252(std::string_view utf8) {
    // The characters for the bytes 0x80 to 0x9F, the only range where the code page differs from
    // Latin-1. Taking them from fromWindows1252 keeps both directions in agreement.
    static const VKString kHigh = [] {
        char bytes[32];
        for (int i = 0; i < 32; ++i) bytes[i] = static_cast<char>(0x80 + i);
        return fromWindows1252(std::string_view(bytes, sizeof(bytes)));
    }();
    const VKString text = fromAnsi(utf8);
    std::string out;
    out.reserve(text.length());
    for (char16_t c : text) {
        // These characters have their own number as byte: U+00FC becomes 0xFC. The euro sign,
        // U+20AC, is instead found at index 0 of the table and becomes 0x80. A character that
        // takes two UTF-16 units becomes two question marks.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char byte = '?';
        for (std::uint32_t i = 0; i < kHigh.length(); ++i) {
            if (kHigh[i] == c) byte = static_cast<char>(0x80 + i);
        }
        out.push_back(byte);
    }
    return VKStringA(out);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast is needed because tolower is undefined for negative values, which plain char
        // can give for bytes from 0x80 up.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The value of encoding="..." in a leading <?xml ...?> declaration; empty when there is none.
std::string_view declaredEncoding(std::string_view answer) {
    // The result is a view into `answer`. A UTF-8 byte order mark and white space before the
    // declaration are passed over.
    std::size_t start = 0;
    if (answer.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
    while (start < answer.size() && std::isspace(static_cast<unsigned char>(answer[start])))
        ++start;
    if (answer.substr(start, 5) != "<?xml") return {};
    const std::size_t end = answer.find("?>", start);
    if (end == std::string_view::npos) return {};
    // The search stays inside the declaration, so the word "encoding" later in the document is not
    // taken for it.
    const std::string_view declaration = answer.substr(start, end - start);
    std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return {};
    // Steps over the eight letters of "encoding". Blanks around the equals sign and either kind of
    // quote are accepted; encoding = 'cp1252' gives cp1252.
    at += 8;
    while (at < declaration.size() && std::isspace(static_cast<unsigned char>(declaration[at])))
        ++at;
    if (at >= declaration.size() || declaration[at] != '=') return {};
    ++at;
    while (at < declaration.size() && std::isspace(static_cast<unsigned char>(declaration[at])))
        ++at;
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
    const char quote = declaration[at++];
    const std::size_t close = declaration.find(quote, at);
    if (close == std::string_view::npos) return {};
    return declaration.substr(at, close - at);
}

// Parses an answer and walks the first-child chain down to the element `name`.
const tinyxml2::XMLElement* findResultElement(tinyxml2::XMLDocument& document,
                                              std::string_view answer, const char* name) {
    // The element returned belongs to `document`, which the caller has to keep while using it.
    if (document.Parse(answer.data(), answer.size()) != tinyxml2::XML_SUCCESS) return nullptr;
    const tinyxml2::XMLElement* element = document.FirstChildElement();
    // Only the first child at each level is visited: the result is not found if another element
    // stands before it or before one of its parents. A namespace prefix is part of the name for
    // tinyxml2 and would have to match too.
    while (element != nullptr && std::strcmp(element->Name(), name) != 0) {
        element = element->FirstChildElement();
    }
    return element;
}

// The text of the first child element of that name; empty when it or its text is missing.
VKString childText(const tinyxml2::XMLElement& parent, const char* name) {
    const tinyxml2::XMLElement* child = parent.FirstChildElement(name);
    const char* text = child != nullptr ? child->GetText() : nullptr;
    return text != nullptr ? fromAnsi(text) : VKString();
}

// The answer states "Success": false (and is not merely missing the member).
bool answerSaysRefused(std::string_view answer) {
    // Parsing runs without exceptions; text that is no JSON gives a value that is not an object
    // and so counts as not refused.
    const JsonDocument json = JsonDocument::parse(answer.begin(), answer.end(), nullptr, false);
    if (!json.is_object()) return false;
    const auto success = json.find("Success");
    return success != json.end() && success->is_boolean() && !success->get<bool>();
}

}  // namespace

SoftwareWebservice::SoftwareWebservice() = default;
SoftwareWebservice::~SoftwareWebservice() = default;

// --- pure parts ----------------------------------------------------------------------------

VKStringA SoftwareWebservice::buildRequestText(const VKStringA& service, const VKStringA& method,
                                               const VKStringA& parameters) {
    // Gives "service|method" or "service|method|parameters". The bar is not escaped, so a value
    // that contains one would be split into further fields.
    VKStringA request = service + "|" + method;
    if (!parameters.isEmpty()) request += "|" + parameters;
    return request;
}

// The parameter is spelt "isdev" here and "isDev" in the version request. Both go to the server as
// written, so making them alike changes what is sent.
VKStringA SoftwareWebservice::productListParameters(bool isDev) {
    return VKStringA("isdev=") + trueFalse(isDev);
}

// Sends the name as UTF-8. For a name out of a product list use the wire form below with the bytes
// that the list brought.
VKStringA SoftwareWebservice::versionDetailsParameters(const VKString& name, bool isDev) {
    return versionDetailsWireParameters(toAnsi(name), isDev);
}

VKStringA SoftwareWebservice::versionDetailsWireParameters(const VKStringA& wireName, bool isDev) {
    return VKStringA("osteroanmeldename=") + wireName + "|isDev=" + trueFalse(isDev);
}

// A declared single-byte encoding wins, even if the bytes would also pass as UTF-8. Otherwise the
// bytes decide: a lone 0xFC is not valid UTF-8 and makes the answer Windows-1252, while 0xC3 0xBC
// is read as UTF-8. A declaration of UTF-8 is not believed when the bytes contradict it.
SoftwareWebservice::AnswerEncoding SoftwareWebservice::answerEncoding(std::string_view answer) {
    const std::string_view declared = declaredEncoding(answer);
    for (const char* name : {"windows-1252", "cp1252", "iso-8859-1", "latin1"}) {
        if (equalsIgnoringCase(declared, name)) return AnswerEncoding::Windows1252;
    }
    return isValidUtf8(answer) ? AnswerEncoding::Utf8 : AnswerEncoding::Windows1252;
}

std::string SoftwareWebservice::answerToUtf8(std::string_view answer, AnswerEncoding encoding) {
    if (encoding == AnswerEncoding::Utf8) return std::string(answer);
    return toUtf8(fromWindows1252(answer));
}

bool SoftwareWebservice::parseProductList(std::string_view answer, bool checkInternal,
                                          std::vector<Software>& products, bool& empty,
                                          std::vector<VKStringA>* wireNames) {
    empty = false;
    const AnswerEncoding encoding = answerEncoding(answer);
    // Has to come before parsing, as tinyxml2 takes its input for UTF-8 whatever the declaration
    // says. The encoding found is kept for sending the names back.
    const std::string text = answerToUtf8(answer, encoding);
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* result = findResultElement(document, text, kProductListResult);
    if (result == nullptr) return false;
    // A result element without children is a readable but empty list: the function still returns
    // true and leaves the notice to the caller. parseVersionDetails treats the same case as a
    // failure.
    empty = result->FirstChildElement() == nullptr;
    // Each child element counts as a product, whatever its name, and a missing field becomes an
    // empty text. One entry goes into `products` and one into `wireNames`, so that the same index
    // fits both; skipping an entry in only one of them would pair products with the wrong names.
    // Nothing is cleared first, so callers pass empty vectors.
    for (const tinyxml2::XMLElement* entry = result->FirstChildElement(); entry != nullptr;
         entry = entry->NextSiblingElement()) {
        Software product;
        product.OsteroName = childText(*entry, kFieldOsteroName);
        product.DisplayName = childText(*entry, kFieldPublicName);
        product.isInternal = checkInternal;
        if (wireNames != nullptr) {
            // The name goes back to the server in the code page it came in.
            const VKStringA utf8 = toAnsi(product.OsteroName);
            wireNames->push_back(encoding == AnswerEncoding::Utf8 ? utf8
                                                                  : toWindows1252(utf8.view()));
        }
        products.push_back(std::move(product));
    }
    return true;
}

bool SoftwareWebservice::parseVersionDetails(std::string_view answer, Software& product) {
    const std::string text = answerToUtf8(answer, answerEncoding(answer));
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* result = findResultElement(document, text, kVersionDetailsResult);
    // False also when the result element holds no version; `product` is then unchanged. On success
    // the versions are added to those it already has.
    if (result == nullptr || result->FirstChildElement() == nullptr) return false;
    for (const tinyxml2::XMLElement* entry = result->FirstChildElement(); entry != nullptr;
         entry = entry->NextSiblingElement()) {
        SoftwareVersion version(VKVersion(childText(*entry, kFieldVersion)));
        // Without the field the text is empty, and the version counts as not being a development
        // one.
        version.setDev(
            childText(*entry, kFieldIsDev).equals(VKString(u"True"), VKCompareMode::IgnoreCase));
        version.setOfficial(true);
        product.appendVersion(version);
    }
    return true;
}

// Makes the text fit one log line. Line ends become blanks first, so "\r\n" is a pair and shrinks
// to a single blank.
VKStringA SoftwareWebservice::flattenErrorText(std::string_view text) {
    std::string blanks(text);
    for (char& c : blanks) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    // One pass from the left: each pair of blanks becomes one.
    std::string flat;
    flat.reserve(blanks.size());
    // Pairs are not merged again after they shrink: three blanks give two, as the first pair
    // becomes one and the third stands alone; four also give two.
    for (std::size_t i = 0; i < blanks.size(); ++i) {
        flat.push_back(blanks[i]);
        if (blanks[i] == ' ' && i + 1 < blanks.size() && blanks[i + 1] == ' ') ++i;
    }
    return VKStringA(flat);
}

// --- requests ------------------------------------------------------------------------------

void SoftwareWebservice::reportError(const VKString& text) {
    // Every error is logged, but only the first is kept. The first names the cause, while later
    // ones, such as a lost connection after a refused login, merely follow from it.
    // queryWebservice clears the text at the start of a request.
    log(LOG_ERROR, text);
    if (m_lastError.isEmpty()) m_lastError = text;
}

bool SoftwareWebservice::getProduktListe(bool isDev, bool checkInternal,
                                         std::vector<Software>& products) {
    logf(LOG_DEBUG_MIDDLE, u"SoftwareWebservice::getProduktListe: isDev: %1, checkInternal %2",
         trueFalse(isDev), trueFalse(checkInternal));
    // Loaded for the handover only; queryWebservice loads its own copy for each request.
    ConnectionInfo connection;
    connection.load();
    if (m_connectionHandover) m_connectionHandover(connection);
    // Has to be set before the request, because the login callbacks read it. getVersionDetails
    // does not set it and so runs with the value of the last product list.
    m_checkInternal = checkInternal;

    std::vector<Software> list;
    std::vector<VKStringA> wireNames;
    bool result = queryWebservice(VKStringA(kServiceName), VKStringA(kMethodProductList),
                                  productListParameters(isDev));
    if (result) {
        bool empty = false;
        result = parseProductList(m_answer.view(), checkInternal, list, empty, &wireNames);
        if (!result) {
            m_lastError = VKString(
                u"SoftwareWebservice::getProduktListe: the answer holds no readable product list");
            log(LOG_WARNING, m_lastError);
        } else if (empty) {
            logf(LOG_WARNING, u"SoftwareWebservice::getProduktListe no entrys found");
        }
        for (Software& product : list) product.loadAutoUpdate();
    }
    // After a failure the list is empty and no request follows. A product whose versions cannot be
    // fetched stays in the list without them, and the return value speaks for the product list
    // alone.
    for (std::size_t i = 0; i < list.size(); ++i) {
        (void)versionDetails(list[i].OsteroName, wireNames[i], isDev, list[i]);
    }
    // The caller's list is replaced on failure too, and is then empty.
    products = std::move(list);
    logf(LOG_DEBUG_MIDDLE, u"SoftwareWebservice::getProduktListe: Finished %1",
         result ? "successfully" : "unsuccessfully");
    return result;
}

bool SoftwareWebservice::getVersionDetails(const VKString& name, bool isDev, Software& product) {
    // Here only the name as text is known, so its UTF-8 form is sent. getProduktListe goes
    // straight to versionDetails with the original bytes.
    return versionDetails(name, toAnsi(name), isDev, product);
}

bool SoftwareWebservice::versionDetails(const VKString& name, const VKStringA& wireName, bool isDev,
                                        Software& product) {
    logf(LOG_DEBUG_MIDDLE, u"SoftwareWebservice::getVersionDetails: Name: %1, isDev: %2", name,
         trueFalse(isDev));
    bool result = queryWebservice(VKStringA(kServiceName), VKStringA(kMethodVersionDetails),
                                  versionDetailsWireParameters(wireName, isDev));
    if (result) result = parseVersionDetails(m_answer.view(), product);
    logf(LOG_DEBUG_MIDDLE, u"SoftwareWebservice::getVersionDetails: Finished %1",
         result ? "successfully" : "unsuccessfully");
    return result;
}

bool SoftwareWebservice::queryWebservice(const VKStringA& service, const VKStringA& method,
                                         const VKStringA& parameters) {
    // One request at a time for each object: progress, answer, error and connection are single
    // members that the callbacks of the running request fill.
    VKLockGuard<VKSynchronizer> lock(m_requestLock);
    m_progress = PROGRESS_PREPARING;
    // Each request stands on its own: an answer left by an earlier request must never be
    // read as this one's.
    m_answer.clear();
    m_lastError.clear();
    // Drops the pointer of the previous request's connection, so that the pacer does not ask for
    // the socket of a connection that has ended. It sleeps until an event brings the new one.
    withPelLock([this] { m_connection = nullptr; });

    // From here on a failure only clears `ok`. The function does not return early, so that a
    // context once created reaches the deletion at the end.
    bool ok = !service.isEmpty() && !method.isEmpty();
    const VKStringA request = buildRequestText(service, method, parameters);
    if (ok) {
        // Without an address no connection would ever report back, and the wait below
        // would never end.
        ConnectionInfo connection;
        connection.load();
        const VKStringA address = connection.connectionText();
        if (address.isEmpty()) {
            reportError(format(
                u"SoftwareWebservice::queryWebservice(): no usable update-server connection (%1)",
                connection.toString()));
            ok = false;
        } else if (address.length() > kMaxConnectionText) {
            reportError(connectionTextTooLong(u"SoftwareWebservice", address));
            ok = false;
        }
    }

    PelCommApp* context = nullptr;
    if (ok) {
        PelCommAppSettings settings;
        // Fills in the defaults, so it has to run before the fields are set.
        withPelLock([&] { PelCommAppSettingsInit(&settings); });
        settings.timeout = kRequestTimeoutMs;
        settings.messageCb = &acknowledgeEveryMessage;
        // Comes back through PelCommAppGetUser, which is how the static callback finds this
        // object.
        settings.user = this;
        settings.appId = kApplicationId;
        settings.flags = PELCOMMAPP_FLAG_OWN_CONNECTION;
        context = withPelLock([&] { return PelCommAppCreate(nullptr, &settings); });
        if (context == nullptr) {
            reportError(
                VKString(u"SoftwareWebservice::queryWebservice(): PelCommAppCreate failed"));
            ok = false;
        } else {
            withPelLock([&] {
                return PelCommAppSetOption(context, PELCOMMAPP_OPT_FLAGS,
                                           PELCOMMAPP_FLAG_OWN_CONNECTION);
            });
        }
    }
    if (ok) {
        // Set before the call: afterwards it could overwrite progress that a callback on another
        // thread has already reported.
        m_progress = PROGRESS_REQUESTED;
        // cbEthMessage has two overloads, one for context messages and one for connection events;
        // the type of this variable picks the first.
        const PelCommAppMessageCB callback = &SoftwareWebservice::cbEthMessage;
        const int started = withPelLock(
            [&] { return PelWebServiceCall(context, request.c_str(), callback, 0, nullptr); });
        if (started != PEL_OK) {
            reportError(
                format(u"SoftwareWebservice::queryWebservice(): PelWebServiceCall failed: %1",
                       PelResultToText(started)));
            ok = false;
        }
    }

    logf(LOG_DEBUG_FINE, u" SoftwareWebservice::queryWebservice(): Establishing OSTERO connection");
    // The library may run this request's callbacks on any thread that drives it, always under
    // the library lock: the progress word and the context variable are read under it too.
    auto pump = [this](bool appWork) {
        // The guard covers the passes and the read of m_progress, so the value returned is one
        // that no callback is changing at that moment.
        PelCallGuard guard;
        PelCommWork();
        if (appWork) PelCommAppWork();
        return m_progress;
    };
    auto failed = [](std::uint32_t progress) {
        // Asks for all bits of PROGRESS_FAILED, as the word can hold others beside them, for
        // example after a lost connection. Sharing a single bit with it is not enough.
        return (progress & PROGRESS_FAILED) == PROGRESS_FAILED;
    };
    RequestPacer pacer;
    const std::uint32_t start = tickMs();
    if (ok && (withPelLock([this] { return m_progress; }) & PROGRESS_LOGGED_IN) == 0) {
        for (;;) {
            const std::uint32_t progress = pump(false);
            // Failure is tested before success, so a word that carries both ends the request as
            // failed. The loop has no time limit of its own: it ends by a callback's report, which
            // includes the library's time-outs, or by a stop request.
            if (failed(progress) || stopRequested()) {
                ok = false;
                break;
            }
            if ((progress & PROGRESS_LOGGED_IN) != 0) break;
            pacer.pause(m_connection);
        }
    }
    logf(LOG_DEBUG_FINE,
         u" SoftwareWebservice::queryWebservice(): OSTERO Connection established Ping: %1 ms",
         tickMs() - start);

    // The finished bit comes from the disconnect event, not from the answer. The answer is stored
    // earlier, and this wait goes on through logout and close. A stop during it fails the request
    // even if the answer has already arrived.
    if (ok && (withPelLock([this] { return m_progress; }) & PROGRESS_FINISHED) == 0) {
        for (;;) {
            const std::uint32_t progress = pump(true);
            if (failed(progress) || stopRequested()) {
                ok = false;
                break;
            }
            if ((progress & PROGRESS_FINISHED) != 0) break;
            pacer.pause(m_connection);
        }
    }

    if (context != nullptr) {
        // Deleting ends the context's sessions at their next waiting point; the library
        // clears `context` once the last one is gone.
        withPelLock([&] { return PelCommAppDelete(&context); });
        // Cannot be cut short, not even by a stop request. The library still holds the address of
        // the local `context` and the pointer to this object; returning before it has cleared the
        // variable would let it write into a stack frame that is gone.
        for (;;) {
            const bool gone = withPelLock([&] {
                PelCommAppWork();
                PelCommWork();
                return context == nullptr;
            });
            if (gone) break;
            pacer.pause(m_connection);
        }
    }
    // An empty answer is a failure even if the connection ran through without error. No lock is
    // needed for m_answer now, as the context whose callbacks write it no longer exists.
    const bool result = m_answer.isEmpty() ? false : ok;
    // Gives a reason when no callback has reported one, so that a failed request leaves a text in
    // m_lastError.
    if (!result && m_lastError.isEmpty()) {
        m_lastError =
            stopRequested()
                ? VKString(u"SoftwareWebservice::queryWebservice(): stopped")
                : VKString(
                      u"SoftwareWebservice::queryWebservice(): no answer from the update server");
        log(LOG_WARNING, m_lastError);
    }
    return result;
}

// --- callbacks -----------------------------------------------------------------------------

int SoftwareWebservice::cbEthMessage(PelCommApp* context, PelSession*, int msgClass, int code,
                                     void* data) {
    auto* self = static_cast<SoftwareWebservice*>(PelCommAppGetUser(context));
    if (self == nullptr) {
        logf(LOG_ERROR, u"SoftwareWebservice::cbEthMessage() : Invalid Webservice Handler Object");
        return 2;
    }
    return self->onMessage(context, msgClass, code, data);
}

int SoftwareWebservice::cbEthMessage(PelCommObject* connection, const PelCommEvent* event,
                                     void* user) {
    auto* self = static_cast<SoftwareWebservice*>(user);
    if (self == nullptr || event == nullptr) return 2;
    // Noted at each event, so that the pacer can wait on this connection's socket.
    self->m_connection = connection;
    return self->onConnectionEvent(*event);
}

// Receives the messages of the request in turn: connection setup, login, the extended login with
// the internal session, and the answer or error. It runs under the library lock and must not wait.
// Results travel to queryWebservice only through the members, and codes not handled here are
// acknowledged with 1.
int SoftwareWebservice::onMessage(PelCommApp* context, int msgClass, int code, void* data) {
    switch (msgClass) {
        case PELCOMMAPP_CLASS_CONNECTION:
            if (code == PELCOMMAPP_CONNMSG_SETUP) {
                ConnectionSetup setup;
                setup.appId = kApplicationId;
                // This assignment picks the other overload, the one for connection events, with
                // `this` as its user pointer.
                setup.eventCb = &SoftwareWebservice::cbEthMessage;
                setup.eventUser = this;
                setup.bufferSize = kConnectionBufferSize;
                VKStringA address;
                if (setUpConnection(context, data, setup, address) ==
                    ConnectionSetupResult::AddressTooLong) {
                    // No connection would ever report back: the waits end here.
                    reportError(connectionTextTooLong(u"SoftwareWebservice", address));
                    m_progress = PROGRESS_CONNECT_FAILED;
                    return 2;
                }
            }
            return 1;

        case PELCOMMAPP_CLASS_LOGIN:
            if (code == PELCOMMAPP_LOGINMSG_START) {
                if (data != nullptr) {
                    auto* login = static_cast<PelLoginRecord*>(data);
                    login->kind = PELLOGIN_KIND_JSON;
                    JsonDocument document = JsonDocument::object();
                    getBasicJSONLogin(document, m_checkInternal);
                    // The login text goes into a buffer of fixed size inside the record; a
                    // document that does not fit is reported instead of being sent cut off.
                    if (!copyJSONText(writeJSONDocument(document), login->text,
                                      sizeof(login->text))) {
                        reportError(VKString(
                            u"SoftwareWebservice: login document does not fit the login buffer"));
                        return 2;
                    }
                }
                return 1;
            }
            if (code == PELCOMMAPP_LOGINMSG_RESULT) {
                const int result = data != nullptr ? *static_cast<const int*>(data) : 0;
                if (result == PELCOMMAPP_ERRORCODE_NOTHING) {
                    // For an internal session the bit is left to the result of the internal login
                    // further down. The connected event sets it as well, so it does not prove by
                    // itself that the login is done.
                    if (!m_checkInternal) m_progress |= PROGRESS_LOGGED_IN;
                    return 1;
                }
                if (result == 3 || result == 5 || result == 6 || result == 8) {
                    reportError(VKString(loginResultCodeName(result)));
                } else {
                    reportError(format(u"SoftwareWebservice Error(%1): \"%2\"", result,
                                       loginResultCodeName(result)));
                }
                // Assigned rather than added, so earlier bits vanish and the waiting loop sees the
                // failure on its next pass.
                m_progress = PROGRESS_FAILED;
                return 2;
            }
            return 1;

        case PELCOMMAPP_CLASS_WEBSERVICE:
            if (code == PELCOMMAPP_WSMSG_RESULT) {
                const auto* answer = static_cast<const PelWebServiceAnswer*>(data);
                // Has to be tested before the normal case: this flag also makes `flags` non-zero,
                // and the message would otherwise be taken for an answer.
                if (answer != nullptr && (answer->flags & PELWS_ANSWER_TOO_LARGE) != 0) {
                    reportError(
                        format(u"SoftwareWebservice: answer refused: the update server announced "
                               u"%1 bytes, more than the %2 accepted",
                               answer->announced, answer->limit));
                    m_progress = PROGRESS_FAILED;
                    return 1;
                }
                // `length` is the upper limit and a zero byte ends the text sooner: with a length
                // of 100 and a zero at 40, 40 bytes are kept. Progress is not touched, since the
                // request ends with the close of the connection. A message without flags or text
                // leaves m_answer empty, and the request then fails.
                if (answer != nullptr && answer->flags != 0 && answer->text != nullptr) {
                    m_answer = VKStringA(answer->text, static_cast<std::uint32_t>(
                                                           strnlen(answer->text, answer->length)));
                }
                return 1;
            }
            if (code == PELCOMMAPP_WSMSG_ERROR) {
                const auto* error = static_cast<const PelWebServiceError*>(data);
                if (error == nullptr) return 1;
                // Number 0 is reported as unknown, even if a text came with it. Other texts are
                // converted to UTF-8 and flattened to one line for the log.
                if (error->number == 0) {
                    reportError(VKString(u"SoftwareWebservice unknown error"));
                } else if (error->text != nullptr) {
                    reportError(format(u"SoftwareWebservice error(%1): %2", error->number,
                                       flattenErrorText(serverTextToUtf8(error->text))));
                } else {
                    reportError(format(u"SoftwareWebservice error(%1)", error->number));
                }
                // Drops an answer that arrived before the error, so it cannot be read as the
                // result.
                m_answer.clear();
                m_progress = PROGRESS_FAILED;
                logf(LOG_ERROR, u"SoftwareWebservice Aborting: Error");
                return 2;
            }
            return 1;

        case PELCOMMAPP_CLASS_LOGIN2:
            switch (code) {
                case PELCOMMAPP_LOGIN2_MSG_LOGIN_ANSWER: {
                    if (data == nullptr) {
                        logf(LOG_ERROR,
                             u"SoftwareWebservice: PELCOMMAPP_LOGIN2_MSG_LOGIN_ANSWER Data error: "
                             u"myData is NULL ");
                        return 2;
                    }
                    const std::string answer = serverTextToUtf8(static_cast<const char*>(data));
                    // Points into `answer`, which has to stay alive and unchanged up to the end of
                    // this case.
                    const char* text = answer.c_str();
                    // A refusal names its reason here; the server closes the connection
                    // afterwards, so this is the one place where the reason can be read.
                    if (answerSaysRefused(text)) {
                        std::int32_t refusal = 0;
                        VKString description;
                        (void)parseResult(text, refusal, description);
                        const VKString name(loginResultCodeName(refusal));
                        reportError(
                            name.isEmpty()
                                ? format(u"SoftwareWebservice: login refused (%1): \"%2\"", refusal,
                                         description)
                                : format(u"SoftwareWebservice: login refused (%1) %2: \"%3\"",
                                         refusal, name, description));
                        m_progress = PROGRESS_FAILED;
                        return 2;
                    }
                    std::uint32_t key = 0;
                    if (!readReqAuthKey(text, key)) return 2;
                    // Kept for the later request for the internal login text, which is built from
                    // it. It is stored only if it could be read; otherwise the member keeps its
                    // old value.
                    m_reqAuthKey = key;
                    return 1;
                }
                case PELCOMMAPP_LOGIN2MSG_WANT_INTERNAL:
                    // Answers whether the session is to become an internal one.
                    return m_checkInternal ? 1 : 2;
                case PELCOMMAPP_LOGIN2MSG_GET_INTERNALAUTH:
                    if (data == nullptr) {
                        logf(LOG_ERROR,
                             u"SoftwareWebservice: PELCOMMAPP_LOGIN2MSG_GET_INTERNALAUTH Data "
                             u"error: myData is NULL ");
                        return 2;
                    }
                    // `data` is the library's buffer to fill, with room for PELCOMMAPP_TEXT_SIZE
                    // bytes.
                    writeInternalAuthText(m_reqAuthKey, static_cast<char*>(data),
                                          PELCOMMAPP_TEXT_SIZE);
                    return 1;
                case PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT:
                    if (data == nullptr) {
                        logf(LOG_ERROR,
                             u"SoftwareWebservice: PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT Data "
                             u"error: myData is NULL ");
                    } else {
                        const std::string answer = serverTextToUtf8(static_cast<const char*>(data));
                        const char* text = answer.c_str();
                        std::int32_t resultCode = 0;
                        VKString description;
                        // A refused internal login is logged but is no error of the request:
                        // m_lastError stays as it is, and the session goes on.
                        if (parseResult(text, resultCode, description)) {
                            logf(LOG_DEBUG_MIDDLE,
                                 u"SoftwareWebservice: PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT "
                                 u"Session is now internal");
                        } else {
                            logf(LOG_DEBUG_MIDDLE,
                                 u"SoftwareWebservice: PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT "
                                 u"Internal Handling error: (%1)\"%2\"",
                                 resultCode,
                                 description.isEmpty() ? VKString(u"Unknown Error") : description);
                            const char* raw = static_cast<const char*>(data);
                            // Dumps the bytes as received, not the converted text, so that the log
                            // shows what the server really sent.
                            logHexDump(LOG_WARNING, raw, std::strlen(raw));
                        }
                    }
                    // Set for success, refusal and missing data alike, because the internal login
                    // has ended in each of these cases.
                    m_progress |= PROGRESS_LOGGED_IN;
                    return 1;
                default:
                    return 1;
            }

        default:
            return 1;
    }
}

int SoftwareWebservice::onConnectionEvent(const PelCommEvent& event) {
    switch (event.code) {
        case PELCOMM_EVENT_CONNECTING:
            return 1;
        case PELCOMM_EVENT_CONNECTED:
            // Replaces the whole word, so bits from before the connection are gone. It also ends
            // the first wait of queryWebservice; a login refused later is caught by the second
            // wait.
            m_progress = PROGRESS_LOGGED_IN;
            return 0;
        case PELCOMM_EVENT_DISCONNECTED:
            // Added to the word, not assigned: a failure reported before the close keeps its bits,
            // and the waiting loop, which tests for failure first, does not take the close for
            // success.
            m_progress |= PROGRESS_FINISHED;
            return 0;
        case PELCOMM_EVENT_LOST:
            reportError(VKString(u"SoftwareWebservice::cbEthMessage() : Connection lost"));
            m_progress |= PROGRESS_FAILED;
            return 2;
        case PELCOMM_EVENT_CANNOT_CONNECT:
            reportError(VKString(u"SoftwareWebservice::cbEthMessage() : Cannot connect"));
            m_progress = PROGRESS_CONNECT_FAILED;
            return 2;
        case 2005:
        case 12005:
            return 0;
        default:
            return 2;
    }
}

}  // namespace vks
