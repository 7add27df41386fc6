#include "tools/update-server/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "tools/update-server/login.h"
#include "tools/update-server/webservice.h"

namespace updsrv {

namespace {

// Capabilities this server confirms in the connect check.
bool capabilityOffered(unsigned long number) { return number == 1 || number == 4 || number == 104; }

// Strips zero bytes from the end only; a zero inside the text stays.
std::string payloadText(const std::vector<std::uint8_t>& payload) {
    std::string text(payload.begin(), payload.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::vector<std::uint8_t> status16(std::uint16_t status) {
    std::vector<std::uint8_t> out;
    putLe16(out, status);
    return out;
}

std::vector<std::uint8_t> le32Payload(std::uint32_t value) {
    std::vector<std::uint8_t> out;
    putLe32(out, value);
    return out;
}

std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

// Changes only a to z, whatever the locale; other bytes pass through.
std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// A difference list names files of one version; far below this.
constexpr std::uint64_t kMaxDiffBytes = 16u << 20;

// Also true for an empty vector, so callers check the size first.
bool allZero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Writes at an explicit offset and does not move a file position, so blocks may come in any order.
// A short write continues with the rest; a result of 0 counts as failure, since retrying could
// loop forever.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

// Removes the temporary file when a connection ends in the middle of an upload.
Session::~Session() { abortUpload(); }

void Session::log(const std::string& line) const {
    if (settings_.log) settings_.log(line);
}

// An empty reply sends nothing and leaves the connection open, so a client waiting for an answer
// to an ignored message gets none.
Session::Reply Session::handle(const Frame& request) {
    if (!request.isRequest) {
        log("answer frame from a client ignored (" + describeFrame(request) + ")");
        return {};
    }
    switch (request.code) {
        case kMsgCapabilities:
            return onCapabilities(request);
        case kMsgLoginStart:
            return {{makeAnswer(request, kMsgLoginStart, 0, {})}, false};
        case kMsgLogin:
            // The login and the internal authentication share one message code and differ only in
            // the parameter.
            if (request.param == kLoginParamJson) return onLogin(request);
            if (request.param == kLoginParamInternalAuth) return onInternalAuth(request);
            log("login message with unknown parameter " + std::to_string(request.param) +
                " ignored");
            return {};
        case kMsgBinaryLogin:
            // Only JSON logins are offered; this answer tells a binary login it has no access.
            return {{makeAnswer(request, kMsgBinaryLogin, 0, {0xFF, 0xFF})}, false};
        case kMsgLogout:
            return onLogout(request);
        case kMsgWebService:
            return onWebService(request);
        case kMsgFileAnnounce:
            return onFileAnnounce(request);
        case kMsgRange:
            return onRange(request);
        // Both codes go to one handler; they differ in the width of the length field.
        case kMsgUploadBlock:
        case kMsgUploadBlockLarge:
            return onUploadBlock(request);
        case kMsgPacket:
            return onPacket(request);
        default:
            log("message code " + std::to_string(request.code) + " is not served; no answer");
            return {};
    }
}

// Echoes each number in the list with #1 or #0 for offered or not. "1,2,x,104" gives
// "1#1,2#0,104#1" and a closing zero byte. An empty list gives just the zero byte.
Session::Reply Session::onCapabilities(const Frame& request) {
    const std::string text = payloadText(request.payload);
    std::string answer;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        // Nine digits at most, so stoul cannot overflow and throw. Other items are left out of the
        // answer rather than refused.
        if (item.empty() || item.size() > 9 ||
            item.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const unsigned long number = std::stoul(item);
        if (!answer.empty()) answer += ',';
        answer += std::to_string(number) + (capabilityOffered(number) ? "#1" : "#0");
    }
    std::vector<std::uint8_t> payload = bytesOf(answer);
    payload.push_back(0);
    return {{makeAnswer(request, kMsgCapabilities, 0, std::move(payload))}, false};
}

// Common way out for both login steps. It clears the login state and returns a reply that ends the
// conversation, so the client must reconnect to try again. The reason is logged and also goes into
// the answer.
Session::Reply Session::refuse(const Frame& request, long long code, const std::string& why) {
    log("refusing " +
        std::string(request.param == kLoginParamJson ? "login" : "internal authentication") +
        " with code " + std::to_string(code) + ": " + why + "; ending the conversation");
    loggedIn_ = false;
    internal_ = false;
    issuedKey_ = 0;
    return {{makeAnswer(request, kMsgLogin, request.param, bytesOf(refuseAnswer(code, why)))},
            true};
}

Session::Reply Session::onLogin(const Frame& request) {
    // Comes before parsing, so the configured code is returned even for a malformed document.
    if (settings_.refuseLoginCode) {
        return refuse(request, *settings_.refuseLoginCode, "logins are refused by configuration");
    }
    LoginDocument document;
    std::string why;
    if (!parseLoginDocument(payloadText(request.payload), document, why)) {
        return refuse(request, kLoginMalformed, why);
    }
    // A login may name no product. It is still accepted, but UPDATE.LST and packet requests are
    // refused later, because requestedVersion() is then empty.
    if (document.requested) {
        const auto& sw = *document.requested;
        const auto product = settings_.catalogue->find(sw.name);
        // An internal product gets the same answer as an unknown one unless the login asks for an
        // internal session.
        if (!product || (product->internal && !document.isInternal)) {
            return refuse(request, kLoginNoAccess, "product " + sw.name + " is not offered");
        }
        if (!product->findRequested(sw.reqVersion)) {
            return refuse(request, kLoginNoAccess,
                          "version " + sw.reqVersion + " of " + sw.name + " is not offered");
        }
    }
    loggedIn_ = true;
    // Asking for an internal session does not grant one; only onInternalAuth() sets this flag.
    internal_ = false;
    requested_ = document.requested;
    std::optional<std::uint32_t> key;
    // The key goes out in the login answer and must come back in the internal authentication. 0
    // stands for no open challenge, so a generator that returned 0 would make that step fail.
    if (document.isInternal && settings_.newAuthKey) {
        issuedKey_ = settings_.newAuthKey();
        key = issuedKey_;
    } else {
        issuedKey_ = 0;
    }
    log("login accepted: device \"" + document.deviceName + "\" " + document.swVersion +
        (document.isInternal ? ", internal session asked for" : "") +
        (requested_ ? ", requests " + requested_->name + " " + requested_->reqVersion : ""));
    return {{makeAnswer(request, kMsgLogin, kLoginParamJson, bytesOf(acceptAnswer(key)))}, false};
}

// Second login step, valid only after a login on this connection that issued a key. Any failure
// goes through refuse(), so the ordinary login is lost as well.
Session::Reply Session::onInternalAuth(const Frame& request) {
    if (!loggedIn_ || issuedKey_ == 0) {
        return refuse(request, kLoginNoAccess, "no internal session was asked for at the login");
    }
    if (settings_.authMode == InternalAuthMode::Refuse) {
        return refuse(request, kLoginNoAccess, "internal sessions are not offered");
    }
    AuthDocument document;
    std::string why;
    if (!parseAuthDocument(payloadText(request.payload), document, why)) {
        return refuse(request, kLoginNoAccess, why);
    }
    // The key must be the one sent to this client, whichever mode is set; the value is compared
    // only in Check mode.
    if (document.key != issuedKey_) {
        return refuse(request, kLoginNoAccess,
                      "authentication key was not issued on this connection");
    }
    if (settings_.authMode == InternalAuthMode::Check) {
        std::uint32_t expected = 0;
        // No provider, or a provider without a value for this key, is a refusal, not a pass.
        if (!settings_.authProvider ||
            !settings_.authProvider->expectedValue(document.key, expected)) {
            return refuse(request, kLoginNoAccess, "no authentication value for the key");
        }
        if (expected != document.value) {
            return refuse(request, kLoginNoAccess, "authentication value does not match");
        }
    }
    // A key answers one challenge only.
    issuedKey_ = 0;
    internal_ = true;
    log("internal session granted");
    return {{makeAnswer(request, kMsgLogin, kLoginParamInternalAuth,
                        bytesOf(acceptAnswer(std::nullopt)))},
            false};
}

// Drops everything tied to the login, including announced data and a half-finished upload with its
// file. The connection stays open, so a new login can follow and starts with none of the old
// state.
Session::Reply Session::onLogout(const Frame& request) {
    loggedIn_ = false;
    internal_ = false;
    issuedKey_ = 0;
    requested_.reset();
    announced_.reset();
    abortUpload();
    pendingDiff_.reset();
    diffUpload_.clear();
    submittedDiff_.reset();
    packet_.reset();
    return {{makeAnswer(request, kMsgLogout, 0, {})}, false};
}

// Works without a login; the login flags are passed on in the context instead of being checked
// here. The answer text is not sent, only its size: the client then fetches it through range
// requests.
Session::Reply Session::onWebService(const Frame& request) {
    WebServiceContext context;
    context.catalogue = settings_.catalogue;
    context.loggedIn = loggedIn_;
    context.internalSession = internal_;
    context.injectedError = settings_.webServiceError;
    context.injectedErrorNumber = settings_.webServiceErrorNumber;
    std::vector<std::string> warnings;
    const std::string text = payloadText(request.payload);
    const std::string answer = answerWebService(text, context, &warnings);
    for (const auto& w : warnings) log("catalogue: " + w);
    log("web service \"" + text + "\": answer of " + std::to_string(answer.size()) + " bytes");

    Announced data;
    data.memory.assign(answer.begin(), answer.end());
    data.size = data.memory.size();
    // Replaces whatever was announced before, so a client has to finish one download before it
    // asks for the next.
    announced_ = std::move(data);
    return {{makeAnswer(request, kMsgWebService, 0,
                        le32Payload(static_cast<std::uint32_t>(answer.size())))},
            false};
}

// Size 0 is the answer for every refusal. Clearing announced_ first means that range requests
// after a refusal cannot read the previous file.
Session::Reply Session::onFileAnnounce(const Frame& request) {
    announced_.reset();
    const std::string name = payloadText(request.payload);
    if (!loggedIn_) {
        log("file \"" + name + "\" refused: not logged in");
        return {{makeAnswer(request, kMsgFileAnnounce, 0, le32Payload(0))}, false};
    }
    // Compared without regard to case, and ahead of the catalogue. Without an update store the
    // name is looked up like any other file.
    if (settings_.updates && upperAscii(name) == "UPDATE.LST") return onUpdateList(request);
    auto opened = settings_.catalogue->openFile(name, internal_);
    if (!opened.error.empty()) {
        log("file \"" + name + "\" refused: " + opened.error);
        return {{makeAnswer(request, kMsgFileAnnounce, 0, le32Payload(0))}, false};
    }
    // The size field in the answer has 32 bits. A file of 4294967296 bytes would be announced as
    // 0.
    if (opened.size > 0xFFFFFFFFull) {
        log("file \"" + name + "\" refused: larger than a 32-bit size");
        return {{makeAnswer(request, kMsgFileAnnounce, 0, le32Payload(0))}, false};
    }
    log("file \"" + name + "\" announced, " + std::to_string(opened.size) + " bytes");
    Announced data;
    data.file = std::move(opened.fd);
    data.size = opened.size;
    announced_ = std::move(data);
    return {{makeAnswer(request, kMsgFileAnnounce, 0,
                        le32Payload(static_cast<std::uint32_t>(opened.size)))},
            false};
}

Session::Reply Session::onRange(const Frame& request) {
    ByteReader reader(request.payload);
    const std::uint32_t offset = reader.le32();
    const std::uint32_t length = reader.le32();

    // The block follows its offset and length: read straight into the answer's payload, or,
    // from a mapped packet, sent from the packet file as the answer's tail (its checksum from
    // the packet's page sums: the server never reads the block). The recycled payload keeps its
    // size: growing it to the block's size again would first clear every byte the read then
    // overwrites.
    constexpr std::size_t kHead = 8;
    std::vector<std::uint8_t> payload = std::move(spare_);
    spare_.clear();
    std::size_t got = 0;
    std::span<const std::uint8_t> answerTail;
    std::optional<std::uint64_t> tailSum;
    if (reader.failed()) {
        log("range request without offset and length");
    } else if (!announced_) {
        log("range request without announced data");
    } else if (offset < announced_->size) {
        if (!announced_->packet.empty() && !announced_->rangeSeen) {
            // Where a client starts tells whether it went on with an interrupted download.
            log("packet download starts at offset " + std::to_string(offset));
            announced_->rangeSeen = true;
        }
        const std::uint64_t available = announced_->size - offset;
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>({length, available, kMaxRangeBlock}));
        if (announced_->mapped.mapped()) {
            answerTail = announced_->mapped.bytes().subspan(offset, count);
            got = count;
            if (announced_->sums)
                tailSum = announced_->sums->rangeSum(announced_->mapped.bytes(), offset, count);
        } else if (announced_->file.valid()) {
            payload.resize(kHead + count);
            while (got < count) {
                const ssize_t n = ::pread(announced_->file.get(), payload.data() + kHead + got,
                                          count - got, static_cast<off_t>(offset + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
        } else {
            const auto* begin = announced_->memory.data() + offset;
            payload.resize(kHead);
            payload.insert(payload.end(), begin, begin + count);
            got = count;
        }
        if (!announced_->packet.empty() && settings_.updates &&
            settings_.updates->dropNow(announced_->packet, offset, offset + got)) {
            log("dropping the connection in the packet download at offset " +
                std::to_string(offset) + " (fault injection)");
            Reply drop;
            drop.dropConnection = true;
            return drop;
        }
    }

    payload.resize(kHead + (answerTail.empty() ? got : 0));
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(offset >> (8 * i));
    // The short form has a 16-bit length: two bytes fewer before the block.
    const bool shortForm = got > 0 && got <= 0xFFFF;
    if (shortForm) payload.erase(payload.begin() + 6, payload.begin() + 8);
    for (int i = 0; i < (shortForm ? 2 : 4); ++i)
        payload[4 + i] = static_cast<std::uint8_t>(got >> (8 * i));
    Frame answer =
        makeAnswer(request, shortForm ? kMsgRangeShort : kMsgRange, 0, std::move(payload));
    answer.tail = answerTail;
    if (!answerTail.empty()) {
        answer.tailFd = announced_->file.get();
        answer.tailFileOffset = offset;
        answer.tailSum = tailSum;
    }
    return {{std::move(answer)}, false};
}

Session::Reply Session::onUploadBlock(const Frame& request) {
    // Status 1 means accepted, 0 refused. The answer repeats the request's own code, as two codes
    // lead here.
    const auto answer = [&](std::uint16_t status) {
        return Reply{{makeAnswer(request, request.code, 0, status16(status))}, false};
    };
    if (!loggedIn_) {
        log("upload block refused: not logged in");
        return answer(0);
    }
    // Has priority over ordinary uploads and comes before the folder check, so difference lists
    // work without an upload folder.
    if (pendingDiff_) return onDiffBlock(request);
    if (settings_.uploads == nullptr) {
        log("upload block refused: no upload folder");
        return answer(0);
    }
    // The end marker: an all-zero header (6 or 8 bytes) without data.
    if ((request.payload.size() == 6 || request.payload.size() == 8) && allZero(request.payload)) {
        std::string stored;
        if (!finishUpload(stored)) return answer(0);
        return answer(1);
    }
    ByteReader reader(request.payload);
    const std::uint32_t offset = reader.le32();
    // The header is a 32-bit offset and a length of 16 or 32 bits, depending on the code. That
    // gives the 6 or 8 bytes of the end marker.
    const std::uint32_t length = request.code == kMsgUploadBlock ? reader.le16() : reader.le32();
    // The length must match the data that follows exactly. One bad block discards the whole
    // upload, not just itself.
    if (reader.failed() || reader.remaining() != length || length == 0) {
        log("upload block refused: header and data do not agree");
        abortUpload();
        return answer(0);
    }
    // Added in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits and pass
    // the limit.
    if (static_cast<std::uint64_t>(offset) + length > settings_.maxUploadBytes) {
        log("upload refused: larger than " + std::to_string(settings_.maxUploadBytes) + " bytes");
        abortUpload();
        return answer(0);
    }
    // The file is created with the first good block. The 5 is the length of ".part", which must
    // stay behind the six X characters that mkostemps replaces.
    if (!upload_.valid()) {
        std::string pattern = (settings_.uploads->folder() / "upload-XXXXXX.part").string();
        const int fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
        if (fd < 0) {
            log("upload refused: cannot create a file in " + settings_.uploads->folder().string() +
                ": " + errnoText());
            return answer(0);
        }
        upload_.reset(fd);
        // Taken after the call, when the pattern holds the real file name. abortUpload() needs it
        // to delete the file.
        uploadTemp_ = pattern;
    }
    const auto data = reader.rest();
    if (!writeAll(upload_.get(), data.data(), data.size(), offset)) {
        log("upload refused: writing failed: " + std::string(errnoText()));
        abortUpload();
        return answer(0);
    }
    return answer(1);
}

// Not a sign of being logged in: requested_ survives a refused login step, so callers have to
// check loggedIn_ as well.
std::optional<VersionKey> Session::requestedVersion() const {
    if (!requested_) return std::nullopt;
    return VersionKey{requested_->name, requested_->reqVersion};
}

// Reached only from onFileAnnounce(), which has already checked the login and the update store and
// cleared announced_.
Session::Reply Session::onUpdateList(const Frame& request) {
    const auto key = requestedVersion();
    // The reason when no version is known; otherwise listText() is given the string to fill.
    std::string why = "the login named no product version";
    std::optional<std::string> text;
    if (key) text = settings_.updates->listText(*settings_.catalogue, *key, internal_, why);
    if (!text) {
        log("UPDATE.LST refused: " + why);
        return {{makeAnswer(request, kMsgFileAnnounce, 0, le32Payload(0))}, false};
    }
    log("UPDATE.LST of " + key->product + " " + key->version + " announced, " +
        std::to_string(text->size()) + " bytes");
    Announced data;
    // The text is kept in memory, so all ranges of one download come from the same list.
    data.memory.assign(text->begin(), text->end());
    data.size = data.memory.size();
    announced_ = std::move(data);
    return {{makeAnswer(request, kMsgFileAnnounce, 0,
                        le32Payload(static_cast<std::uint32_t>(text->size())))},
            false};
}

// Runs only while pendingDiff_ is set. onPacket() sets it after checking that there is an update
// store, which is why settings_.updates is used here without a test.
Session::Reply Session::onDiffBlock(const Frame& request) {
    const auto answer = [&](std::uint16_t status) {
        return Reply{{makeAnswer(request, request.code, 0, status16(status))}, false};
    };
    if ((request.payload.size() == 6 || request.payload.size() == 8) && allZero(request.payload)) {
        const auto key = requestedVersion();
        const std::uint32_t crc = *pendingDiff_;
        // Cleared on both outcomes, so the next block is treated as an ordinary upload again. The
        // checksum was copied out just before.
        pendingDiff_.reset();
        if (!key) return answer(0);
        log("difference list received: " + std::to_string(diffUpload_.size()) + " bytes");
        settings_.updates->submitDiff(*settings_.catalogue, *key, internal_, crc,
                                      std::move(diffUpload_));
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        diffUpload_.clear();
        // Remembers which list packet request 2 asks about.
        submittedDiff_ = crc;
        return answer(1);
    }
    ByteReader reader(request.payload);
    const std::uint32_t offset = reader.le32();
    const std::uint32_t length = request.code == kMsgUploadBlock ? reader.le16() : reader.le32();
    // The limit of 16777216 bytes also keeps the 32-bit sums of offset and length below from
    // wrapping.
    if (reader.failed() || reader.remaining() != length || length == 0 ||
        static_cast<std::uint64_t>(offset) + length > kMaxDiffBytes) {
        log("difference list block refused");
        pendingDiff_.reset();
        diffUpload_.clear();
        return answer(0);
    }
    const auto data = reader.rest();
    // Grows to the furthest end seen and never shrinks. A block of 100 bytes at 0 followed by 50
    // bytes at 200 gives 250 bytes, with zeros from 100 to 199.
    if (diffUpload_.size() < offset + length) diffUpload_.resize(offset + length);
    std::copy(data.begin(), data.end(), diffUpload_.begin() + offset);
    return answer(1);
}

Session::Reply Session::onPacket(const Frame& request) {
    const auto answer = [&](std::vector<std::uint8_t> payload) {
        return Reply{{makeAnswer(request, kMsgPacket, request.param, std::move(payload))}, false};
    };
    const auto key = requestedVersion();
    if (!settings_.updates || !loggedIn_ || !key) {
        log("packet request " + std::to_string(request.param) +
            " refused: no login with a product version");
        return answer({2, 0});
    }
    ByteReader reader(request.payload);
    switch (request.param) {
        case 1: {  // a difference list follows as the next upload
            reader.le32();
            const std::uint32_t crc = reader.le32();
            if (reader.failed()) return answer({2, 0});
            pendingDiff_ = crc;
            diffUpload_.clear();
            return answer({1, 0});
        }
        case 2: {  // is the packet ready?
            if (!submittedDiff_) return answer({2, 0});
            switch (settings_.updates->ask(*key, *submittedDiff_)) {
                case UpdateStore::Readiness::Ready:
                    return answer({1, 0});
                case UpdateStore::Readiness::Building:
                    return answer({0, 0});
                default:
                    return answer({2, 0});
            }
        }
        case 3: {  // size of the packet of a difference list; 0 when there is none
            const std::uint32_t crc = reader.le32();
            packet_ = reader.failed() ? std::nullopt : settings_.updates->packet(*key, crc);
            if (!packet_) {
                log("packet of difference list " + std::to_string(crc) + " is not ready");
                return answer(le32Payload(0));
            }
            UniqueFd fd(::open(packet_->path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd.valid()) {
                packet_.reset();
                return answer(le32Payload(0));
            }
            Announced data;
            data.mapped.map(fd.get(), packet_->size);
            if (packet_->sumsFit(fd.get()))
                data.sums = packet_->sums;
            else
                log("packet file changed since it was built; its blocks are summed as they go");
            data.file = std::move(fd);
            data.size = packet_->size;
            data.packet = packet_->path;
            announced_ = std::move(data);
            log("packet announced, " + std::to_string(packet_->size) + " bytes");
            return answer(le32Payload(packet_->size));
        }
        case 5:  // checksum of the packet announced last
            if (!packet_) return answer({});
            return answer(le32Payload(packet_->checksum));
        default:
            log("packet request " + std::to_string(request.param) + " is not served");
            return answer({2, 0});
    }
}

// Called at the end marker. Computes the checksum, then hands the temporary file to the upload
// store; on failure the file is deleted.
bool Session::finishUpload(std::string& storedPath) {
    if (!upload_.valid()) {
        // Nothing but the end marker: an empty file.
        std::string pattern = (settings_.uploads->folder() / "upload-XXXXXX.part").string();
        const int fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
        if (fd < 0) {
            log("upload refused: cannot create a file in " + settings_.uploads->folder().string());
            return false;
        }
        upload_.reset(fd);
        uploadTemp_ = pattern;
    }
    struct stat st {};
    std::uint32_t crc = 0;
    if (::fstat(upload_.get(), &st) == 0) {
        std::vector<std::uint8_t> buffer(64 * 1024);
        off_t pos = 0;
        for (;;) {
            // The checksum is taken from the finished file, not from the blocks as they came in,
            // because those may arrive out of order, overlap or leave gaps.
            const ssize_t n = ::pread(upload_.get(), buffer.data(), buffer.size(), pos);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Each call continues from the previous result, so the 64 KiB pieces add up to the
            // checksum of the whole file.
            crc = crc32(std::span(buffer.data(), static_cast<std::size_t>(n)), crc);
            pos += n;
        }
    }
    // Closed before the store takes over the file by its path.
    upload_.reset();
    std::filesystem::path stored;
    std::vector<std::string> removed;
    std::string error;
    if (!settings_.uploads->store(uploadTemp_, static_cast<std::uint64_t>(st.st_size), stored,
                                  removed, error)) {
        log("upload could not be stored in " + settings_.uploads->folder().string() + ": " + error);
        abortUpload();
        return false;
    }
    // From here the file belongs to the store; with the name cleared, abortUpload() no longer
    // deletes anything.
    uploadTemp_.clear();
    storedPath = stored.string();
    char crcText[16];
    std::snprintf(crcText, sizeof crcText, "%08X", crc);
    log("upload stored as " + storedPath + " (" + std::to_string(st.st_size) + " bytes, CRC-32 " +
        crcText + ")");
    for (const auto& name : removed) {
        log("oldest upload " + name + " removed to stay within the limits");
    }
    return true;
}

// May be called at any time, also twice or with no upload running: an empty name means there is
// nothing to delete.
void Session::abortUpload() {
    upload_.reset();
    if (!uploadTemp_.empty()) {
        ::unlink(uploadTemp_.c_str());
        uploadTemp_.clear();
    }
}

}  // namespace updsrv
