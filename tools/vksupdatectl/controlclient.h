// The running service's control interface as vksupdatectl uses it: XML-RPC calls over HTTP to
// 127.0.0.1 on the port the service publishes, answers decoded into the shared records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <xmlrpc-c/base.hpp>

#include "base/vkcontrol.h"

namespace vks::ctl {

// A call that failed, with the reason in words.
class ControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The service could not be reached at all: no published port, nothing listening, no answer.
class ControlUnreachable : public ControlError {
public:
    using ControlError::ControlError;
};

// The exit status and report of a failed call (kExitUnreachable or kExitFailed).
int controlFailure(const ControlError& error, bool json);

class ControlClient {
public:
    using Members = std::map<std::string, xmlrpc_c::value>;

    // portOverride 0: the port the service published in the registry.
    explicit ControlClient(uint16_t portOverride = 0);

    uint16_t port() const { return m_port; }

    // One call; the first parameter is a struct of `params` when given. Throws ControlError.
    xmlrpc_c::value call(const std::string& method, const Members* params = nullptr) const;

    std::vector<SoftwareInfo> softwareList() const;
    std::vector<DownloadStateInfo> downloadStates() const;
    std::optional<DownloadStateInfo> downloadState(int32_t id) const;
    // The new job's identifier, -1 when the service does not know the product.
    int32_t startDownload(const std::string& name, const std::string& version,
                          bool checkInternal) const;
    bool stopDownload(int32_t id) const;
    EulaShowRequest eulaShowRequest() const;
    bool setEulaAccepted(bool accepted) const;
    // Why unattended downloads wait; nothing from a service that does not tell.
    std::optional<UnattendedWaitInfo> unattendedWait() const;

private:
    uint16_t m_port = 0;
};

}  // namespace vks::ctl
