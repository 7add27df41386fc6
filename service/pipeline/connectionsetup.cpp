/*
 * Answers a context's connection setup and words the log line for a refused address.
 * setUpConnection() first turns away foreign contexts, then loads the settings anew on each call
 * and either fills the descriptor or empties its address. On a refusal the caller can hand the
 * same address to connectionTextTooLong().
 */
#include "service/pipeline/connectionsetup.h"

#include <cstring>

#include "base/vkstring.h"
#include "service/settings/config.h"

namespace vks {

ConnectionSetupResult setUpConnection(PelCommApp* context, void* data, const ConnectionSetup& setup,
                                      VKStringA& address) {
    address.clear();
    if (data == nullptr) return ConnectionSetupResult::NotOurs;
    std::int64_t appId = 0;
    PelCommAppGetOption(context, PELCOMMAPP_OPT_APPID, &appId);
    if (appId != static_cast<std::int64_t>(setup.appId)) return ConnectionSetupResult::NotOurs;

    auto* descriptor = static_cast<PelConnectionDescriptor*>(data);
    ConnectionInfo connection;
    connection.load();
    address = connection.connectionText();
    if (address.length() > kMaxConnectionText) {
        descriptor->address[0] = '\0';
        return ConnectionSetupResult::AddressTooLong;
    }
    // The length check above leaves room for the closing NUL: a text of exactly kMaxConnectionText
    // characters plus that byte just fills the field.
    std::memcpy(descriptor->address, address.c_str(), address.length() + 1);
    descriptor->config[0] = 0;
    descriptor->eventCb = setup.eventCb;
    descriptor->eventUser = setup.eventUser;
    descriptor->recvBufferSize = setup.bufferSize;
    descriptor->sendBufferSize = setup.bufferSize;
    return ConnectionSetupResult::Filled;
}

VKString connectionTextTooLong(const char16_t* owner, const VKStringA& address) {
    return format(
        u"%1: the update-server connection text is too long (%2 characters, at most %3): %4",
        VKString(owner), address.length(), kMaxConnectionText, address);
}

}  // namespace vks
