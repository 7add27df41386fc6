// Operating-system side of the named events: one FIFO per event in a shared folder.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vks::platform {

// Folder of the events: VKS_EVENT_DIR when set and not empty, else /dev/shm/vks-events.
std::string namedEventFolder();

// Opens (creating when missing) the event `name` (a plain file name, checked by the caller).
// Returns a handle >= 0, or -1 with the error number in `error`.
int namedEventOpen(const std::string& name, int& error);
void namedEventClose(int handle);
// Sets the event; an event that is already set stays set. False with `error` on failure.
bool namedEventSet(int handle, int& error);
// Takes the setting out of the event; true when it was set.
bool namedEventConsume(int handle);

// A private wake-up handle: signalled from any thread, stays signalled.
int wakeHandleCreate(int& error);
void wakeHandleSignal(int handle);
void wakeHandleClose(int handle);

enum class WaitOutcome { Ready, Woken, Timeout, Failed };
// Waits until one of `handles` may be set, one of `wakeHandles` (entries < 0 ignored) is
// signalled, or `timeoutMs` passed (< 0: no limit). On Ready, `ready[i]` tells which handles
// may be set; the caller still has to consume them (another waiter may have been faster).
WaitOutcome waitForAny(const std::vector<int>& handles, const std::vector<int>& wakeHandles,
                       int timeoutMs, std::vector<bool>& ready, int& error);

}  // namespace vks::platform
