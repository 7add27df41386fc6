// The user at the other end of a local TCP connection, as the kernel knows it (sock_diag),
// never as the peer claims it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vks::xmlrpc {

// The owner of the socket whose own address is `peer` and whose peer is `local`: the other
// end of a connection that has `local` and `peer` as getsockname() and getpeername() give
// them (IPv4 or IPv6; IPv4-mapped IPv6 addresses are looked up as IPv4). Nothing, with `why`
// set, when no such socket is found, when it is listening, or when its owner closed it (an
// orphaned socket has no owner left to name). Waits at most a second for the kernel.
[[nodiscard]] std::optional<uint32_t> socketPeerUid(const sockaddr_storage& local,
                                                    const sockaddr_storage& peer, std::string& why);

// The same for the connected socket `fd`.
[[nodiscard]] std::optional<uint32_t> connectionPeerUid(int fd, std::string& why);

}  // namespace vks::xmlrpc
