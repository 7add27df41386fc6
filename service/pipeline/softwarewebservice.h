// Client of the update server's web service "vkssoftwareupdate": the products this PC may
// have (getProduktListe) and the versions of each (getVersionDetails). Every request opens its
// own comm-app context and connection, logs in, sends one call and reads the XML answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/vkstring.h"
#include "base/vkthread.h"
#include "pel/pel.h"
#include "service/state/software.h"

namespace vks {

class ConnectionInfo;

class SoftwareWebservice {
public:
    // Bits of the progress word.
    static constexpr std::uint32_t PROGRESS_PREPARING = 0x1;
    static constexpr std::uint32_t PROGRESS_LOGGED_IN = 0x2;
    static constexpr std::uint32_t PROGRESS_REQUESTED = 0x4;
    static constexpr std::uint32_t PROGRESS_FINISHED = 0x8;
    static constexpr std::uint32_t PROGRESS_FAILED = 0x8080;
    static constexpr std::uint32_t PROGRESS_CONNECT_FAILED = 0x8082;

    static constexpr char kServiceName[] = "vkssoftwareupdate";
    static constexpr char kMethodProductList[] = "getProduktListe";
    static constexpr char kMethodVersionDetails[] = "getVersionDetails";
    static constexpr std::uint32_t kApplicationId = 43;
    static constexpr std::uint32_t kRequestTimeoutMs = 30000;
    static constexpr std::uint32_t kConnectionBufferSize = 0x80020;

    SoftwareWebservice();
    ~SoftwareWebservice();
    SoftwareWebservice(const SoftwareWebservice&) = delete;
    SoftwareWebservice& operator=(const SoftwareWebservice&) = delete;

    // The server's product list, each product with its versions. `products` is replaced,
    // also on failure (it is then empty).
    bool getProduktListe(bool isDev, bool checkInternal, std::vector<Software>& products);
    // Appends the server's versions of product `name` to `product`.
    bool getVersionDetails(const VKString& name, bool isDev, Software& product);
    // One web-service request; on success answer() holds the answer text.
    bool queryWebservice(const VKStringA& service, const VKStringA& method,
                         const VKStringA& parameters);

    // Comm-app messages of a request. Runs inside the library's work calls on the thread
    // that drives them; answers 1 handled, 2 error.
    static int cbEthMessage(PelCommApp* context, PelSession* session, int msgClass, int code,
                            void* data);
    // Connection events of a request's connection (user: this object). Answers 0, 1 or 2.
    static int cbEthMessage(PelCommObject* connection, const PelCommEvent* event, void* user);

    // Asked while a request waits; true ends the request early (the service is stopping).
    void setStopCheck(std::function<bool()> stopRequested) {
        m_stopRequested = std::move(stopRequested);
    }
    // Handed a copy of the connection record each product-list request loads; the service keeps
    // it in its data provider.
    void setConnectionHandover(std::function<void(const ConnectionInfo&)> handover) {
        m_connectionHandover = std::move(handover);
    }

    std::uint32_t progress() const { return m_progress; }
    bool progressFailed() const { return (m_progress & PROGRESS_FAILED) == PROGRESS_FAILED; }
    const VKStringA& answer() const { return m_answer; }
    std::uint32_t reqAuthKey() const { return m_reqAuthKey; }
    bool checkInternal() const { return m_checkInternal; }
    // Why the last request failed, as it was logged; empty after a request that went well.
    const VKString& lastError() const { return m_lastError; }
    void setCheckInternal(bool checkInternal) { m_checkInternal = checkInternal; }

    // --- pure parts, also used by tests and tools -----------------------------------------

    // service|method, plus |parameters when there are any.
    static VKStringA buildRequestText(const VKStringA& service, const VKStringA& method,
                                      const VKStringA& parameters);
    static VKStringA productListParameters(bool isDev);
    static VKStringA versionDetailsParameters(const VKString& name, bool isDev);
    // The same with the product's name as the server wrote it (its bytes unchanged).
    static VKStringA versionDetailsWireParameters(const VKStringA& wireName, bool isDev);
    // Reads a getProduktListe answer into new products (names, display names, isInternal).
    // `empty` tells a result element without entries. False for text that is not XML or has
    // no result element along the first-child chain. `wireNames`, when given, receives each
    // product's name as the server wrote it, for the requests that send it back.
    static bool parseProductList(std::string_view answer, bool checkInternal,
                                 std::vector<Software>& products, bool& empty,
                                 std::vector<VKStringA>* wireNames = nullptr);
    // Appends the versions of a getVersionDetails answer to `product`.
    static bool parseVersionDetails(std::string_view answer, Software& product);
    // An error text for one log line: CR and LF become blanks, then pairs of blanks one.
    static VKStringA flattenErrorText(std::string_view text);

    // The character set of an XML answer: the one its declaration names (Windows-1252 for
    // "windows-1252", "cp1252", "iso-8859-1" and "latin1"); without a declaration, or with
    // "utf-8", UTF-8 when the text is valid UTF-8 and Windows-1252 otherwise.
    enum class AnswerEncoding { Utf8, Windows1252 };
    static AnswerEncoding answerEncoding(std::string_view answer);
    // The answer converted to UTF-8 for the XML reader.
    static std::string answerToUtf8(std::string_view answer, AnswerEncoding encoding);

private:
    bool versionDetails(const VKString& name, const VKStringA& wireName, bool isDev,
                        Software& product);
    int onMessage(PelCommApp* context, int msgClass, int code, void* data);
    int onConnectionEvent(const PelCommEvent& event);
    bool stopRequested() const { return m_stopRequested && m_stopRequested(); }
    // Logs an error line and keeps the first one of a request as its reason.
    void reportError(const VKString& text);

    VKSynchronizer m_requestLock;
    bool m_checkInternal = true;
    std::uint32_t m_reqAuthKey = 0;
    std::uint32_t m_progress = 0;
    // The request's connection as its events last named it (read and written under the
    // library lock); only a hint for waiting on its socket.
    PelCommObject* m_connection = nullptr;
    VKStringA m_answer;
    VKString m_lastError;
    std::function<bool()> m_stopRequested;
    std::function<void(const ConnectionInfo&)> m_connectionHandover;
};

}  // namespace vks

using vks::SoftwareWebservice;
