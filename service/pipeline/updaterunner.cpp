#include "service/pipeline/updaterunner.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "base/vklogger.h"
#include "service/pipeline/connectionsetup.h"
#include "service/pipeline/internalauth.h"
#include "service/pipeline/logindocuments.h"
#include "service/pipeline/pellock.h"
#include "service/settings/config.h"
#include "service/state/software.h"

namespace vks {

namespace {

constexpr std::uint32_t kApplicationId = 42;
constexpr std::uint32_t kContextTimeoutMs = 30000;
// 0x80020 is 524320 bytes, 64 more than the download block size of 0x7FFE0 (524256), so one full
// download block fits with room to spare.
constexpr std::uint32_t kConnectionBufferSize = 0x80020;
constexpr std::uint32_t kUploadBlockSize = 0x4000;
constexpr std::uint32_t kDownloadBlockSize = 0x7FFE0;
constexpr char kCapabilities[] = "1,4,104";
// A refused login answer is dumped to the log up to this many bytes.
constexpr std::size_t kMaxDumpedAnswer = 1023;

// The machine's facts are read once per process: reading them takes long (the program's
// version record) and every session of a run logs in.
const LoginDevice& loginDevice() {
    // A function-local static is initialised once even when several threads arrive together; later
    // callers get the same object by reference.
    static const LoginDevice device = currentLoginDevice();
    return device;
}

// The cast relies on run() storing a plain UpdateRunner pointer in settings.user; another type
// there would break every context callback.
UpdateRunner* runnerOf(PelCommApp* context) {
    return static_cast<UpdateRunner*>(PelCommAppGetUser(context));
}

// Splits the time because tv_nsec must stay below one second: 1500000 us becomes 1 s and 500000000
// ns. A signal may end the sleep early, which only makes the caller's loop poll sooner.
void pauseUs(unsigned us) {
    if (us == 0) return;
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    ::nanosleep(&t, nullptr);
}

// Paces the step loop. The library moves only inside its passes, and most steps follow at once
// on the one before (a session's next state, the next block request): a fixed pause after each
// pass without an update message made each of a run's hundred or so quiet passes cost the whole
// pause. So the next pass runs at once while the passes keep moving something, and otherwise
// the loop waits until one of the library's sockets is ready, at most the idle pause, so that
// time-outs and the run's own waits still get their passes.
class StepPacer {
public:
    explicit StepPacer(unsigned idleUs) : m_idleUs(idleUs) {}

    void pause(bool messaged) {
        pollfd fds[kMaxSockets];
        int count = 0;
        const std::uint32_t activity = withPelLock([&] {
            count = PelCommGetPollFds(fds, kMaxSockets);
            return PelWorkActivity();
        });
        // The counter is the whole library's: other threads' connections must not keep this
        // loop from ever waiting, hence the bound on passes in a row.
        const bool moved = messaged || activity != m_lastActivity;
        m_lastActivity = activity;
        // Only the pass right after a poll tells whether its readiness moved anything.
        const bool readyButIdle = m_wasReady && !moved;
        m_wasReady = false;
        if (moved) m_passesAfterMove = kPassesAfterMove;
        if (m_passesAfterMove > 0 && m_passesInARow < kMaxPassesInARow) {
            --m_passesAfterMove;
            ++m_passesInARow;
            return;
        }
        m_passesInARow = 0;
        m_passesAfterMove = 0;
        // A socket that was ready but moved nothing (the library does not read it in its
        // present state) would make poll return at once again: sleep instead.
        if (count == 0 || readyButIdle) {
            pauseUs(m_idleUs);
            return;
        }
        const timespec t{static_cast<time_t>(m_idleUs / 1000000),
                         static_cast<long>(m_idleUs % 1000000) * 1000};
        m_wasReady = ::ppoll(fds, static_cast<nfds_t>(count), &t, nullptr) > 0;
    }

private:
    static constexpr int kMaxSockets = 16;
    static constexpr int kPassesAfterMove = 4;
    static constexpr int kMaxPassesInARow = 64;
    unsigned m_idleUs;
    std::uint32_t m_lastActivity = 0;
    int m_passesAfterMove = kPassesAfterMove;
    int m_passesInARow = 0;
    bool m_wasReady = false;
};

}  // namespace

UpdateRunner::UpdateRunner(UpdateRunOptions options, IUpdateRunListener* listener)
    : m_options(std::move(options)), m_listener(listener) {}

int UpdateRunner::onConnectionEvent(PelCommObject*, const PelCommEvent*, void*) { return 0; }

// Runs inside the library's calls, so it only records and answers. The result is 0 except for a
// comparison, where 1 reports that the files differ.
int UpdateRunner::onUpdateMessage(int code, const PelUpdateMsg* message) {
    auto* self = message ? static_cast<UpdateRunner*>(message->user) : nullptr;
    if (!self) return 0;
    UpdateRunReport& report = self->m_report;
    // The waiting message of an installation is not counted as news. Otherwise the step loop would
    // see progress on each pass and never take its idle pause while an installation waits.
    if (!(code == PELUPDATE_MSG_INSTALL && message->value == PELUPDATE_INSTALL_WAITING)) {
        ++self->m_messages;
    }
    int answer = 0;
    switch (code) {
        case PELUPDATE_MSG_STATE:
            if (message->value == PELUPDATE_PHASE_FINISHED) {
                // A later finished phase overwrites the value, so the report keeps the last one.
                report.runResult = static_cast<int>(message->value2);
            } else if (message->value == PELUPDATE_PHASE_WAITING) {
                ++report.retryWaits;
            }
            break;
        case PELUPDATE_MSG_COMPARE_PROGRESS:
        case PELUPDATE_MSG_INSTALL_PROGRESS:
            if (self->m_options.markMustContinue) PelUpdateSetMustContinue(1);
            break;
        case PELUPDATE_MSG_ERROR:
            report.errors.push_back(static_cast<int>(message->value));
            logf(LOG_ERROR, u"%1",
                 VKStringA(PelUpdateErrorToText(static_cast<int>(message->value))));
            break;
        // When either the entry or the local record is absent there is nothing to compare, and the
        // answer stays 0.
        case PELUPDATE_MSG_COMPARE:
            // The files differ when the CRC-32 fields differ.
            answer = message->entry && message->local && message->entry->crc != message->local->crc;
            break;
        case PELUPDATE_MSG_PROJECT_OPTION:
            if (message->value == 0 && message->value2 != 0) {
                report.updateNow = true;
                logf(LOG_INFO, u"PELUPDATE_MSG_PROJECT_OPTION | Update now flag was set");
            }
            break;
        default:
            break;
    }
    // The listener comes after the switch, so the report already includes this message when it is
    // called, and its call cannot change the answer.
    if (self->m_listener) self->m_listener->onUpdateMessage(code, *message);
    return answer;
}

int UpdateRunner::onSessionMessage(PelCommApp* context, PelSession* session, int msgClass, int code,
                                   void* data) {
    // Only the check class is answered here. The rest goes on to the library's own session
    // callback, which this function replaced when the connection was set up; dropping the forward
    // would cut the update off from its session messages.
    if (msgClass != PELCOMMAPP_CLASS_CHECK) {
        return PelUpdateSessionCB(context, session, msgClass, code, data);
    }
    switch (code) {
        case PELCOMMAPP_CHECKMSG_CAPABILITIES:
            if (data) {
                auto* text = static_cast<PelCapabilityText*>(data);
                // Copies 8 bytes, the seven characters and the terminating zero, so the text ends
                // correctly whatever the buffer held before.
                std::memcpy(text->text, kCapabilities, sizeof kCapabilities);
            }
            return 1;
        case PELCOMMAPP_CHECKMSG_ITEM:
            if (data) {
                auto* item = static_cast<PelCapabilityItem*>(data);
                item->uploadBlockSize = kUploadBlockSize;
                item->downloadBlockSize = kDownloadBlockSize;
            }
            return 1;
        case PELCOMMAPP_CHECKMSG_RESULT: {
            // Missing data counts as result 0.
            const int result = data ? *static_cast<int*>(data) : 0;
            switch (result) {
                case PELCOMMAPP_ERRORCODE_NOTHING:
                    return 1;
                case PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION:
                    logf(LOG_ERROR, u"PELCOMMAPP_ERRORCODE_NO_PORTAL_CONNECTION");
                    return 2;
                case PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION:
                    logf(LOG_ERROR, u"PELCOMMAPP_ERRORCODE_NO_OSTERO_CONNECTION");
                    return 2;
                // Unlike the two missing connections and the unknown codes, a refused login is
                // logged but still answered with 1.
                case PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS:
                    logf(LOG_ERROR, u"PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS");
                    return 1;
                default:
                    logf(LOG_ERROR, u"DownloadInstance::PelUpdateAppMessageCB Error(%1): \"%2\"",
                         result, VKStringA(loginResultCodeName(result)));
                    return 2;
            }
        }
        default:
            return 1;
    }
}

int UpdateRunner::onContextMessage(PelCommApp* context, PelSession* session, int msgClass, int code,
                                   void* data) {
    // A context without a runner gets the neutral answer 1, the same as messages this class does
    // not handle.
    UpdateRunner* self = runnerOf(context);
    return self ? self->contextMessage(context, session, msgClass, code, data) : 1;
}

// Answers the context's messages for connection, login and errors. The value 2 is returned where
// the connection or login cannot go on, 1 otherwise; details that the caller needs later are left
// in m_report.
int UpdateRunner::contextMessage(PelCommApp* context, PelSession* session, int msgClass, int code,
                                 void* data) {
    switch (msgClass) {
        case PELCOMMAPP_CLASS_CONNECTION:
            if (code != PELCOMMAPP_CONNMSG_SETUP) return 1;
            // Must happen during setup, before the session has messages to deliver, so that the
            // capability and block size questions reach onSessionMessage.
            PelSessionSetMessageCB(session, &UpdateRunner::onSessionMessage);
            {
                ConnectionSetup setup;
                setup.appId = kApplicationId;
                setup.eventCb = &UpdateRunner::onConnectionEvent;
                setup.eventUser = this;
                setup.bufferSize = kConnectionBufferSize;
                VKStringA address;
                // The address is filled by the call and used for the log text. Only a text that is
                // too long refuses the connection; other outcomes are answered with 1.
                if (setUpConnection(context, data, setup, address) ==
                    ConnectionSetupResult::AddressTooLong) {
                    logf(LOG_ERROR, u"%1", connectionTextTooLong(u"DownloadInstance", address));
                    m_report.connectionRefused = true;
                    return 2;
                }
            }
            return 1;
        case PELCOMMAPP_CLASS_LOGIN:
            if (code == PELCOMMAPP_LOGINMSG_START) {
                if (!data) return 1;
                auto* login = static_cast<PelLoginRecord*>(data);
                logf(LOG_INFO, u"PELCOMMAPP_LOGINMSG_START: %1", login->status);
                // The record is marked as JSON because the text written below is a JSON document.
                login->kind = PELLOGIN_KIND_JSON;
                Software product;
                product.OsteroName = m_options.productName;
                product.isInternal = m_options.isInternal;
                product.appendVersion(SoftwareVersion(m_options.version));
                JsonDocument document = JsonDocument::object();
                getSoftwareJSONLogin(document, m_options.isInternal, product, m_options.version,
                                     loginDevice());
                const VKStringA text = writeJSONDocument(document);
                // The size is that of the library's fixed array. A document that does not fit
                // stops the login with 2 instead of being sent in part.
                if (!copyJSONText(text, login->text, sizeof login->text)) {
                    logf(LOG_ERROR, u"UpdateRunner: login document does not fit the login buffer");
                    return 2;
                }
                logf(LOG_INFO, u"%1", text);
                return 1;
            }
            if (code == PELCOMMAPP_LOGINMSG_RESULT) {
                const int result = data ? *static_cast<int*>(data) : 0;
                // Success returns before the report is touched, so a nonzero result from an
                // earlier login stays recorded.
                if (result == PELCOMMAPP_ERRORCODE_NOTHING) return 1;
                m_report.loginResult = result;
                // These four results are logged by name alone; the others also show their number.
                if (result == 3 || result == 5 || result == 6 || result == 8) {
                    logf(LOG_ERROR, u"%1", VKStringA(loginResultCodeName(result)));
                } else {
                    logf(LOG_ERROR, u"DownloadInstance::ZuvioCommAppMessageCB() Error(%1): \"%2\"",
                         result, VKStringA(loginResultCodeName(result)));
                }
                return 2;
            }
            return 1;
        case PELCOMMAPP_CLASS_ERROR:
            m_report.sessionErrors.push_back(code);
            return 1;
        case PELCOMMAPP_CLASS_LOGIN2:
            switch (code) {
                case PELCOMMAPP_LOGIN2_MSG_LOGIN_ANSWER: {
                    if (!data) {
                        logf(LOG_ERROR,
                             u"DownloadInstance: PELCOMMAPP_LOGIN2_MSG_LOGIN_ANSWER Data error: "
                             u"myData is NULL ");
                        return 2;
                    }
                    const char* text = static_cast<const char*>(data);
                    std::int32_t refusal = 0;
                    VKString description;
                    if (parseResult(text, refusal, description)) {
                        std::uint32_t key = 0;
                        // An accepted login may lack the authentication key. An internal run
                        // cannot continue without it and answers 2, while an ordinary run never
                        // needs it and goes on.
                        if (!readReqAuthKey(text, key)) return m_options.isInternal ? 2 : 1;
                        m_reqAuthKey = key;
                        return 1;
                    }
                    logf(LOG_ERROR,
                         u"DownloadInstance: PELCOMMAPP_LOGIN2_MSG_LOGIN_ANSWER Rovadode returned "
                         u"Error. See Hexdump below");
                    // The length is bounded by strnlen, so the dump stops at the terminating zero
                    // or after 1023 bytes, whichever comes first.
                    logHexDump(LOG_WARNING, text, strnlen(text, kMaxDumpedAnswer));
                    // A refusal without a code of its own is stored as "no access". Storing its 0
                    // would make the report look like a successful login.
                    m_report.loginResult =
                        refusal != 0 ? refusal : PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS;
                    return 1;
                }
                case PELCOMMAPP_LOGIN2MSG_WANT_INTERNAL:
                    return m_options.isInternal ? 1 : 2;
                case PELCOMMAPP_LOGIN2MSG_GET_INTERNALAUTH:
                    if (!data) {
                        logf(LOG_ERROR,
                             u"DownloadInstance: PELCOMMAPP_LOGIN2MSG_GET_INTERNALAUTH Data error: "
                             u"myData is NULL ");
                        return 2;
                    }
                    // Uses the key stored by the login answer. The data must point to a buffer of
                    // at least PELCOMMAPP_TEXT_SIZE characters.
                    writeInternalAuthText(m_reqAuthKey, static_cast<char*>(data),
                                          PELCOMMAPP_TEXT_SIZE);
                    return 1;
                case PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT: {
                    if (!data) {
                        logf(LOG_ERROR,
                             u"DownloadInstance: PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT Data "
                             u"error: myData is NULL ");
                        return 1;
                    }
                    std::int32_t verdict = 0;
                    VKString description;
                    // The verdict is only logged: a failed internal handling neither enters the
                    // report nor changes the answer.
                    if (parseResult(static_cast<const char*>(data), verdict, description)) {
                        logf(LOG_DEBUG_MIDDLE,
                             u"DownloadInstance: PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT Session "
                             u"is now internal");
                    } else {
                        logf(LOG_DEBUG_MIDDLE,
                             u"DownloadInstance: PELCOMMAPP_LOGIN2MSG_INTERNALAUTH_RESULT Internal "
                             u"Handling error: (%1)\"%2\"",
                             verdict, description);
                    }
                    return 1;
                }
                default:
                    return 1;
            }
        default:
            return 1;
    }
}

int UpdateRunner::onPace(void* user, uint32_t length) {
    return static_cast<UpdateRunner*>(user)->m_options.pace(length) ? 1 : 0;
}

UpdateRunReport UpdateRunner::run(const std::atomic<bool>* stop) {
    m_report = UpdateRunReport{};
    PelCommAppSettings settings;
    withPelLock([&] { PelCommAppSettingsInit(&settings); });
    settings.timeout = kContextTimeoutMs;
    settings.messageCb = &UpdateRunner::onContextMessage;
    settings.user = this;
    settings.appId = kApplicationId;
    settings.flags = PELCOMMAPP_FLAG_OWN_CONNECTION;
    PelCommApp* context = withPelLock([&] { return PelCommAppCreate(nullptr, &settings); });

    PelUpdateParams params;
    PelUpdateParamsClear(&params);
    params.messageCb = &UpdateRunner::onUpdateMessage;
    params.context = context;
    std::memcpy(params.language, "DE", 3);
    std::memcpy(params.languageDir, ".", 2);
    const std::size_t n = std::min<std::size_t>(m_options.folder.size(), sizeof params.workDir - 1);
    std::memcpy(params.workDir, m_options.folder.c_str(), n);
    params.user = this;
    if (m_options.pace) {
        params.pace = &UpdateRunner::onPace;
        params.paceUser = this;
    }

    const int started = withPelLock([&] { return PelUpdateStart(&params); });
    withPelLock([] { return PelCommWork(); });
    int result = started == 1 ? PELUPDATE_STEP_AGAIN : PELUPDATE_STEP_FINISHED;
    bool cancelled = false;
    StepPacer pacer(m_options.idlePauseUs);
    while (result == PELUPDATE_STEP_AGAIN) {
        const std::uint64_t before = m_messages;
        result = withPelLock([&] {
            PelCommWork();
            const int r = PelUpdateStep();
            PelCommAppWork();
            PelCommWork();
            return r;
        });
        const bool stopAsked = stop && stop->load();
        const bool tooManyWaits =
            m_options.maxRetryWaits >= 0 && m_report.retryWaits > m_options.maxRetryWaits;
        if ((stopAsked || tooManyWaits) && !cancelled) {
            cancelled = true;
            withPelLock([] { PelUpdateCancel(); });
        }
        pacer.pause(m_messages != before);
    }
    m_report.stepResult = result;
    m_report.cancelled = cancelled;
    withPelLock([] { return PelUpdateEnd(); });

    if (context) {
        withPelLock([&] { return PelCommAppDelete(&context); });
        while (withPelLock([&] {
            PelCommAppWork();
            PelCommWork();
            return context != nullptr;
        })) {
            pauseUs(1000);
        }
    }
    return m_report;
}

}  // namespace vks
