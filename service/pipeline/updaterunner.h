// One run of the communication library's update process for one product version, driven the
// way the download worker drives it: its own comm-app context (application 42, own
// connections), the login document that requests the version, the capability text and block
// sizes of the update session, and the step loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/vkstring.h"
#include "base/vkversion.h"
#include "pel/pel.h"

namespace vks {

struct UpdateRunOptions {
    VKString productName;  // the product's name on the server
    VKVersion version;     // the version to bring the folder to
    VKStringA folder;      // the working folder (8-bit)
    bool isInternal = false;
    // The service marks every run as continuing on comparison and extraction progress
    // (PelUpdateSetMustContinue on codes 4 and 8). Tools that want the whole run leave it off.
    bool markMustContinue = false;
    // Waits before a retry that the run may take; at the next one it is cancelled. < 0: any.
    int maxRetryWaits = -1;
    // Pause of the step loop when a pass brought nothing new, in microseconds.
    unsigned idlePauseUs = 1000;
    // Paces the run's block requests (the library's pace callback: called under its lock on
    // the running thread, must not block; true = request the block now). Empty: no pacing.
    std::function<bool(uint32_t length)> pace;
};

// What a run reported.
struct UpdateRunReport {
    int stepResult = PELUPDATE_STEP_FINISHED;  // the last PelUpdateStep result
    int runResult = -1;                        // second value of phase 9, -1 without one
    std::vector<int> errors;                   // update errors (code 12) in order
    int loginResult = 0;                       // last nonzero login result (class 2 code 14)
    std::vector<int> sessionErrors;            // session errors (class 9) the library passed on
    bool cancelled = false;                    // stopped by the caller or the retry limit
    int retryWaits = 0;                        // waits before a retry (phase 10)
    bool updateNow = false;                    // a project option was reported
    bool connectionRefused = false;            // the connection text did not fit: no session
};

// Sees every update message of the run (inside the library, under its lock); must not call
// the library's driving functions.
class IUpdateRunListener {
public:
    virtual ~IUpdateRunListener() = default;
    virtual void onUpdateMessage(int code, const PelUpdateMsg& message) = 0;
};

class UpdateRunner {
public:
    UpdateRunner(UpdateRunOptions options, IUpdateRunListener* listener);

    // Runs until the update process ends; `stop` (when given) cancels it. The library must
    // have been started (PelInit). Calls into the library under the process-wide lock.
    UpdateRunReport run(const std::atomic<bool>* stop = nullptr);

private:
    static int onUpdateMessage(int code, const PelUpdateMsg* message);
    static int onPace(void* user, uint32_t length);
    static int onContextMessage(PelCommApp* context, PelSession* session, int msgClass, int code,
                                void* data);
    static int onSessionMessage(PelCommApp* context, PelSession* session, int msgClass, int code,
                                void* data);
    static int onConnectionEvent(PelCommObject* object, const PelCommEvent* event, void* user);
    int contextMessage(PelCommApp* context, PelSession* session, int msgClass, int code,
                       void* data);

    UpdateRunOptions m_options;
    IUpdateRunListener* m_listener;
    UpdateRunReport m_report;
    std::uint32_t m_reqAuthKey = 0;
    std::uint64_t m_messages = 0;  // update messages seen, for the idle pause
};

}  // namespace vks
