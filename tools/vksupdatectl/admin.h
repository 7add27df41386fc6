// What the admin commands of vksupdatectl (list, install, stop, status) share: their options,
// words for job states and error codes, JSON output, the service's events and Ctrl-C.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/vkversion.h"

namespace vks {
struct DownloadStateInfo;
}

namespace vks::ctl {

// One table of exit statuses for every command (the EXIT STATUS section of --help).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;  // the service or the update server
inline constexpr int kExitTimeLimit = 4;
inline constexpr int kExitSignature = 5;  // fetch --trust: the signed manifest is refused
inline constexpr int kExitLeft = 130;     // 128 + SIGINT: left before the job ended

using Json = nlohmann::ordered_json;

int listCommand(const std::vector<std::string>& args);
int installCommand(const std::vector<std::string>& args);
int stopCommand(const std::vector<std::string>& args);
int statusCommand(const std::vector<std::string>& args);
int eventsCommand(const std::vector<std::string>& args);

// Options every admin command takes; the rest stays in `positional` and `flags`.
struct CommonOptions {
    bool json = false;
    bool help = false;
    uint16_t port = 0;  // 0: the published one
    std::vector<std::string> positional;
    std::vector<std::string> flags;  // other options, in order
    std::string error;               // a usage error, in words
};
// `valued` lists the command's own options that take a value (given as "--x V" or "--x=V").
CommonOptions parseCommon(const std::vector<std::string>& args,
                          const std::vector<std::string>& known);

int usageError(const std::string& command, const std::string& message);
int failure(const std::string& message, bool json, int code = kExitFailed);

// Words for the numbers the service reports.
std::string stateWords(int32_t state);
std::string stateName(int32_t state);  // "STATE_INSTALLED"
std::string errorWords(uint32_t error);
std::string errorName(uint32_t error);  // "DLERR_DOWNLOAD"
bool isFinalState(int32_t state);
// "1.2.0" (versions travel with three components).
std::string versionText(const VKVersion& version);
// "512 KiB", "1.4 MiB".
std::string sizeText(uint64_t bytes);

Json jobJson(const DownloadStateInfo& job);
void printJson(const Json& value);

// Ctrl-C (and SIGTERM) are counted instead of ending the program.
void catchInterrupts();
int interruptCount();
// Readable once an interrupt was caught (never read here): a stop handle for waits.
int interruptHandle();

// Waits until one of the service's events was set or `timeoutMs` passed, without taking the
// setting (a GUI of the same machine still gets it); returns early on Ctrl-C. Settings that
// nobody takes are seen again only after `minIntervalMs`, so an unread event cannot make the
// caller spin.
class EventWatch {
public:
    EventWatch();
    ~EventWatch();
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;
    // The names of the events that are set (empty on time-out or interrupt).
    std::vector<std::string> wait(int timeoutMs, int minIntervalMs = 100);

private:
    struct Impl;
    Impl* m_impl;
};

}  // namespace vks::ctl
