// Who may make changing calls on the control port. By default every local user may; when the
// registry value AdminGroup of the service's key names a group, only root and that group's
// members may, and a refused call is logged with the caller's uid.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vks::xmlrpc {

class RequestPeer;

// The group named by AdminGroup, read anew at every call so that an admin's change counts at
// the next call; nothing when the value is missing or empty. A value that is present but not
// readable as text counts as a group nobody is in.
std::optional<std::string> adminGroupSetting();

// Whether the user database gives `uid` the group `group` as its primary or a supplementary
// group. False, with `why` set, otherwise (also for an unknown uid or group).
[[nodiscard]] bool userInGroup(uint32_t uid, const std::string& group, std::string& why);

class ChangePolicy {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit ChangePolicy(Clock clock = &std::chrono::steady_clock::now);

    // The policy of the process's control port.
    static ChangePolicy& instance();

    // Whether the caller on `peer` (null: unknown) may run the changing method `method` now.
    [[nodiscard]] bool allowsChange(const std::string& method, RequestPeer* peer);

    // The decision for a known group setting and a caller whose uid the kernel gave (nothing:
    // not learned, `lookupError` says why). A refusal is logged at Warning at most once per uid
    // and method per minute, so that a client that keeps trying cannot flood the log.
    [[nodiscard]] bool decide(const std::string& method, const std::string& group,
                              std::optional<uint32_t> uid, const std::string& lookupError);

private:
    // Whether a refusal for this uid (-1: unknown) and method is to be logged now.
    bool shouldLog(uint32_t uid, const std::string& method);

    Clock m_clock;
    std::mutex m_mutex;
    std::map<std::pair<uint32_t, std::string>, std::chrono::steady_clock::time_point> m_logged;
};

}  // namespace vks::xmlrpc
