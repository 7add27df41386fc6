#include "service/state/workerwake.h"

#include "base/vkthread.h"

namespace vks {

namespace {

VKEvent& event() {
    // Lives for the whole process: threads may wake the loop while the service shuts down.
    static VKEvent* e = new VKEvent(false, false);
    return *e;
}

}  // namespace

void WorkerWake::wake() { event().set(); }

int WorkerWake::fd() { return event().fd(); }

bool WorkerWake::consume() { return event().wait(0) == kWaitSignalled; }

}  // namespace vks
