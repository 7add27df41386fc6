#include "service/xmlrpc/internal/changepolicy.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/vkconstants.h"
#include "base/vklogger.h"
#include "base/vkregistry.h"
#include "service/xmlrpc/internal/httpserver.h"

namespace vks::xmlrpc {

namespace {

constexpr auto kLogQuiet = std::chrono::minutes(1);
// Refusals remembered for the quiet period at most; beyond that many, older ones are dropped.
constexpr std::size_t kMaxLogged = 4096;
constexpr uint32_t kUnknownUid = static_cast<uint32_t>(-1);

// Buffer size for the reentrant user and group lookups, grown on ERANGE.
std::size_t initialBufferSize(int name) {
    const long n = sysconf(name);
    return n > 0 ? static_cast<std::size_t>(n) : 16384;
}

}  // namespace

std::optional<std::string> adminGroupSetting() {
    VKRegistry key;
    key.setAccessMask(KEY_READ);
    if (!key.open(constants::kMainKey) || !key.valueExists(constants::kValueAdminGroup))
        return std::nullopt;
    VKString text;
    // No group can have an empty name: an unreadable value lets only root change anything.
    if (!key.tryReadString(constants::kValueAdminGroup, text)) return std::string();
    const std::string value = toUtf8(text);
    const std::size_t begin = value.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::nullopt;
    return value.substr(begin, value.find_last_not_of(" \t") - begin + 1);
}

bool userInGroup(uint32_t uid, const std::string& group, std::string& why) {
    passwd pw{};
    passwd* pwResult = nullptr;
    std::vector<char> pwBuffer(initialBufferSize(_SC_GETPW_R_SIZE_MAX));
    int rc;
    while ((rc = getpwuid_r(static_cast<uid_t>(uid), &pw, pwBuffer.data(), pwBuffer.size(),
                            &pwResult)) == ERANGE)
        pwBuffer.resize(pwBuffer.size() * 2);
    if (rc != 0 || pwResult == nullptr) {
        why = "no user with this uid";
        return false;
    }

    struct group gr {};
    struct group* grResult = nullptr;
    std::vector<char> grBuffer(initialBufferSize(_SC_GETGR_R_SIZE_MAX));
    while ((rc = getgrnam_r(group.c_str(), &gr, grBuffer.data(), grBuffer.size(), &grResult)) ==
           ERANGE)
        grBuffer.resize(grBuffer.size() * 2);
    if (rc != 0 || grResult == nullptr) {
        why = "no group " + group;
        return false;
    }
    if (pw.pw_gid == gr.gr_gid) return true;

    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // Too small: count now holds the number needed.
        groups.resize(static_cast<std::size_t>(count) > groups.size()
                          ? static_cast<std::size_t>(count)
                          : groups.size() * 2);
    }
    for (gid_t g : groups)
        if (g == gr.gr_gid) return true;
    why = "not in group " + group;
    return false;
}

ChangePolicy::ChangePolicy(Clock clock) : m_clock(std::move(clock)) {}

ChangePolicy& ChangePolicy::instance() {
    static ChangePolicy policy;
    return policy;
}

bool ChangePolicy::allowsChange(const std::string& method, RequestPeer* peer) {
    const std::optional<std::string> group = adminGroupSetting();
    if (!group) return true;
    std::string why;
    std::optional<uint32_t> uid;
    if (peer != nullptr)
        uid = peer->uid(why);
    else
        why = "not a network call";
    return decide(method, *group, uid, why);
}

bool ChangePolicy::decide(const std::string& method, const std::string& group,
                          std::optional<uint32_t> uid, const std::string& lookupError) {
    if (!uid) {
        if (shouldLog(kUnknownUid, method))
            logf(LOG_WARNING, u"%1 refused for an unknown uid: %2", VKStringA(method),
                 VKStringA(lookupError));
        return false;
    }
    if (*uid == 0) return true;
    std::string why;
    if (!group.empty() && userInGroup(*uid, group, why)) return true;
    if (group.empty()) why = "AdminGroup is not a text";
    if (shouldLog(*uid, method))
        logf(LOG_WARNING, u"%1 refused for uid %2: %3", VKStringA(method), *uid, VKStringA(why));
    return false;
}

bool ChangePolicy::shouldLog(uint32_t uid, const std::string& method) {
    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_logged.size() >= kMaxLogged) {
        for (auto it = m_logged.begin(); it != m_logged.end();)
            it = now - it->second >= kLogQuiet ? m_logged.erase(it) : std::next(it);
        if (m_logged.size() >= kMaxLogged) m_logged.erase(m_logged.begin());
    }
    auto [it, inserted] = m_logged.try_emplace({uid, method}, now);
    if (inserted) return true;
    if (now - it->second < kLogQuiet) return false;
    it->second = now;
    return true;
}

}  // namespace vks::xmlrpc
