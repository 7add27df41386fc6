// The answer to a comm-app context's connection setup (class 0, code 0), shared by the
// web-service client and the download job: the update server's connection text from the
// registry, no options, the connection-event callback and the buffer sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/vkstring.h"
#include "pel/pel.h"

namespace vks {

// The longest connection text the library's descriptor holds.
constexpr std::size_t kMaxConnectionText = sizeof(PelConnectionDescriptor::address) - 1;

struct ConnectionSetup {
    std::uint32_t appId = 0;  // only contexts of this application are filled in
    PelCommEventCB eventCb = nullptr;
    void* eventUser = nullptr;
    std::uint32_t bufferSize = 0;  // for sending and receiving
};

enum class ConnectionSetupResult {
    NotOurs,         // another application's context or no descriptor: nothing filled in
    Filled,          // the descriptor carries the connection
    AddressTooLong,  // nothing filled in; the session must be refused
};

// Fills `data` (a PelConnectionDescriptor) for `context`. `address` receives the connection
// text that was used or refused. A text longer than the descriptor holds is never cut (it
// would name another host): the caller refuses the session instead.
ConnectionSetupResult setUpConnection(PelCommApp* context, void* data, const ConnectionSetup& setup,
                                      VKStringA& address);

// The log text of a refused connection text, named after its user ("SoftwareWebservice").
VKString connectionTextTooLong(const char16_t* owner, const VKStringA& address);

}  // namespace vks
