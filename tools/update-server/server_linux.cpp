/*
 * Accepts IPv4 TCP clients and answers their framed requests, with one thread for each open
 * connection. The accepting loop hands a socket to a new thread, which reads bytes, feeds them to
 * a frame scanner, passes complete requests to its own session and writes the answers back.
 * Sockets are non-blocking, so waiting happens in poll, next to an eventfd shared by the
 * connection threads. Writing that eventfd once wakes them together, and it must happen before
 * they are joined. Listening has to succeed before the accepting loop runs.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "tools/update-server/server.h"

namespace updsrv {

namespace {

// How long a closing connection still reads (and discards) what the client sends, so that
// the last answer is not lost to a reset.
constexpr int kLingerMs = 2000;

// A function-local static is built on first use, even when several threads arrive at once, so
// logging works from any thread without an initialization order to keep.
std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

// Reads errno at the moment of the call, so it has to run before another system call overwrites
// the value.
std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

std::string peerText(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Logged before the next frame is handled, so the log keeps the order of the stream.
void logDiscarded(FrameScanner& scanner, const std::string& tag) {
    if (const std::size_t skipped = scanner.takeSkippedBytes()) {
        logLine(tag + std::to_string(skipped) + " bytes outside frames skipped");
    }
    if (const std::size_t dropped = scanner.takeDroppedFrames()) {
        logLine(tag + std::to_string(dropped) + " frames with a wrong checksum dropped");
    }
}

}  // namespace

void logLine(const std::string& line) {
    const std::lock_guard<std::mutex> lock(logMutex());
    // Text, prefix and newline are joined into one string and written under the lock, so a line
    // from another thread cannot land in between.
    std::fputs(("update-server: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

Server::Server(ServerSettings settings) : settings_(std::move(settings)) {
    // The counter starts at 0, which keeps the event unreadable until someone writes to it. A
    // failure here is not reported by the constructor; listen() checks for it.
    stopEvent_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// Connection threads use this object and its stop event, so they have to be joined in the body,
// before the members are destroyed. After a finished run() no worker is left and the join loop
// does nothing. The accepting loop must have returned by now, because workers_ has no lock.
Server::~Server() {
    if (stopEvent_.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopEvent_.get(), &one, sizeof one);
    }
    reapWorkers(true);
}

bool Server::listen(std::string& error) {
    if (!stopEvent_.valid()) {
        error = "cannot create the stop event: " + errnoText();
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(settings_.port);
    if (::inet_pton(AF_INET, settings_.listenAddress.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address: " + settings_.listenAddress;
        return false;
    }
    // Non-blocking because a client can vanish between poll and accept4; a blocking accept would
    // then hang and miss the stop signal.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        error = "cannot create a socket: " + errnoText();
        return false;
    }
    // Allows binding again right after a restart, while connections of the previous process still
    // linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = "cannot bind " + settings_.listenAddress + ":" + std::to_string(settings_.port) +
                ": " + errnoText();
        return false;
    }
    if (::listen(fd.get(), 64) != 0) {
        error = "cannot listen: " + errnoText();
        return false;
    }
    // With port 0 the kernel picks a free port, so the real number is read back from the socket;
    // port() then reports what clients must connect to.
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = "cannot read the bound port: " + errnoText();
        return false;
    }
    port_ = ntohs(addr.sin_port);
    // The member is set only after every step has succeeded, so a failed call leaves it as it was.
    listenFd_ = std::move(fd);
    return true;
}

void Server::run(int stopFd) {
    unsigned counter = 0;
    for (;;) {
        pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        // The time-out only paces the clean-up of finished connection threads.
        const int ready = ::poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR) {
            logLine("waiting for connections failed: " + errnoText());
            break;
        }
        // Runs on each turn, before the connection limit is checked, so threads that have finished
        // no longer count against it.
        reapWorkers(false);
        // After a time-out or a signal there is nothing to accept, and revents may not have been
        // filled in.
        if (ready <= 0) continue;
        // Any event on the stop descriptor ends the loop, errors and hang-ups included, and it
        // wins over a client waiting at the same moment.
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The connection is accepted first and then closed, so the client sees a close instead of
        // waiting in the backlog. With a limit of 32, the 33rd simultaneous client is turned away.
        if (workers_.size() >= settings_.maxConnections) {
            logLine("connection from " + peerText(fd) + " refused: " +
                    std::to_string(settings_.maxConnections) + " connections are open");
            ::close(fd);
            continue;
        }
        // Answers go out whole at once: the end of a block must not wait for the client's
        // acknowledgement of the block before it.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const unsigned number = ++counter;
        // The flag lives on the heap and is shared by thread and Worker, so its address stays
        // valid when the vector moves its elements. It is set after serve() returns, which leaves
        // the later join almost nothing to wait for.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, fd, number, done] {
                                serve(fd, number);
                                done->store(true);
                            }),
                            done});
    }
    logLine("stopping");
    const std::uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and wakes every thread, whatever it is
    // polling for. It also stays set for good: connections accepted by a second run() would end at
    // once.
    [[maybe_unused]] const ssize_t n = ::write(stopEvent_.get(), &one, sizeof one);
    reapWorkers(true);
}

// With all set, waits for every thread, so the stop event must be signalled first or the join
// lasts as long as the clients stay. Otherwise it joins only threads whose flag is set and does
// not hold up accepting.
void Server::reapWorkers(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

int Server::idleWait() const {
    // A negative time-out makes poll wait without limit. The cap of 1u << 30 ms, about 12 days,
    // keeps the cast to int from turning a huge setting negative.
    return settings_.idleTimeoutMs == 0
               ? -1
               : static_cast<int>(std::min(settings_.idleTimeoutMs, 1u << 30));
}

std::string Server::idleText() const {
    const unsigned ms = settings_.idleTimeoutMs;
    // Whole seconds are shown as such: 120000 gives 120 s, while 1500 gives 1500 ms.
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

bool Server::waitStop(unsigned milliseconds) {
    pollfd fd{stopEvent_.get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min(milliseconds, 1u << 30)));
        if (ready < 0 && errno == EINTR) continue;
        // True means stop. A failed poll returns -1 and counts as a stop too; only an elapsed
        // time-out gives false.
        return ready != 0;
    }
}

bool Server::waitWritable(int socketFd, unsigned number) {
    for (;;) {
        pollfd fds[2] = {{socketFd, POLLOUT, 0}, {stopEvent_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, idleWait());
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready == 0) {
            logLine("[" + std::to_string(number) + "] the client took nothing for " + idleText() +
                    "; connection closed");
            return false;
        }
        // A stop wins even when the socket is writable. An error on the socket also ends the wait
        // with true, and the send that follows then reports the reason.
        return fds[1].revents == 0;
    }
}

// Sends one encoded frame while counting bytes over the whole connection, so the drop limit can
// fall in the middle of a frame.
bool Server::sendAll(int socketFd, const std::vector<std::uint8_t>& bytes, std::uint64_t& sent,
                     unsigned number) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t chunk = bytes.size() - offset;
        if (settings_.dropAfterBytes) {
            if (sent >= *settings_.dropAfterBytes) {
                logLine("[" + std::to_string(number) + "] dropping the connection after " +
                        std::to_string(sent) + " bytes");
                return false;
            }
            // Cuts the piece so that the limit is hit exactly. With a limit of 1000, 900 bytes
            // sent and 300 left, only 100 go out, and the next turn finds 1000 reached and drops
            // the connection.
            chunk = static_cast<std::size_t>(
                std::min<std::uint64_t>(chunk, *settings_.dropAfterBytes - sent));
        }
        if (!waitWritable(socketFd, number)) return false;
        const ssize_t n = ::send(socketFd, bytes.data() + offset, chunk, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            logLine("[" + std::to_string(number) + "] sending failed: " + errnoText());
            return false;
        }
        offset += static_cast<std::size_t>(n);
        sent += static_cast<std::uint64_t>(n);
    }
    // Catches a limit that falls on the last byte of the frame, where the loop ends before its own
    // check could run again.
    if (settings_.dropAfterBytes && sent >= *settings_.dropAfterBytes) {
        logLine("[" + std::to_string(number) + "] dropping the connection after " +
                std::to_string(sent) + " bytes");
        return false;
    }
    return true;
}

bool Server::sendFrame(int socketFd, const Frame& frame, std::uint64_t& sent, unsigned number) {
    std::uint8_t header[kFrameHeaderSize];
    encodeFrameHeader(frame, header);
    std::uint8_t end = kFrameEnd;
    // These entries double as the progress record: each write moves iov_base forward and shortens
    // iov_len. They point into the frame and into local variables, so the frame must stay
    // unchanged until the call returns.
    iovec parts[4] = {{header, sizeof header},
                      {const_cast<std::uint8_t*>(frame.payload.data()), frame.payload.size()},
                      {const_cast<std::uint8_t*>(frame.tail.data()), frame.tail.size()},
                      {&end, 1}};
    constexpr std::size_t kParts = 4;
    constexpr std::size_t kTail = 2;
    // A tail that lies in a file goes from the file: the kernel hands its pages to the socket
    // and they are never copied here. The head waits (MSG_MORE) to leave with them.
    bool fromFile = frame.tailFd >= 0 && !frame.tail.empty();
    std::size_t first = 0;
    while (first < kParts) {
        // An empty payload or tail is stepped over; sending it would give 0 bytes, which for
        // sendfile is taken as the end of the file.
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        if (!waitWritable(socketFd, number)) return false;
        ssize_t n;
        if (fromFile && first == kTail) {
            // The offset follows from what is still unsent. For a tail of 1000 bytes at file
            // offset 4096 with 700 left, it is 4096 + 1000 - 700 = 4396.
            auto at =
                static_cast<off_t>(frame.tailFileOffset + frame.tail.size() - parts[kTail].iov_len);
            n = ::sendfile(socketFd, frame.tailFd, &at, parts[kTail].iov_len);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                // Switching midway loses nothing, since the tail's entry has been advanced along
                // with the file and memory sending resumes at the same byte.
                fromFile = false;  // a file system that cannot: the tail's bytes as they are
                continue;
            }
            if (n == 0) {
                logLine("[" + std::to_string(number) + "] sending failed: the file is shorter " +
                        "than the block it should hold");
                return false;
            }
        } else {
            // With a file tail, the head stops before it and the end byte goes out in a later
            // write. Without one, everything left goes in a single call.
            const std::size_t end = fromFile && first < kTail ? kTail : kParts;
            msghdr m{};
            m.msg_iov = parts + first;
            m.msg_iovlen = end - first;
            n = ::sendmsg(socketFd, &m, MSG_NOSIGNAL | (end == kTail ? MSG_MORE : 0));
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            logLine("[" + std::to_string(number) + "] sending failed: " + errnoText());
            return false;
        }
        sent += static_cast<std::uint64_t>(n);
        // A write may end anywhere, so its count is spread over the entries in order. If 10 bytes
        // are taken while the current entry holds 6, that one is finished and the next is
        // shortened by 4.
        for (std::size_t left = static_cast<std::size_t>(n); left > 0 && first < kParts;) {
            const std::size_t take = std::min(left, parts[first].iov_len);
            parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + take;
            parts[first].iov_len -= take;
            left -= take;
            if (parts[first].iov_len == 0) ++first;
        }
    }
    return true;
}

void Server::serve(int socketFd, unsigned number) {
    // Takes ownership of the descriptor, so every way out of this function closes it.
    UniqueFd socket(socketFd);
    const std::string tag = "[" + std::to_string(number) + "] ";
    logLine(tag + "connection from " + peerText(socketFd));

    // A copy for each connection, because the log callback carries this connection's tag and must
    // not be shared with other threads.
    SessionSettings sessionSettings = settings_.session;
    sessionSettings.log = [tag](const std::string& line) { logLine(tag + line); };
    Session session(sessionSettings);
    FrameScanner scanner(settings_.maxPayload);
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::vector<std::uint8_t> wire;  // the frame being sent; its memory serves the next one
    // Counts across all answers of the connection, not per frame, as the drop limit requires.
    std::uint64_t sent = 0;
    bool open = true;
    bool linger = false;

    while (open) {
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, idleWait());
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            logLine(tag + "idle for " + idleText() + "; connection closed");
            break;
        }
        if (fds[1].revents != 0) break;
        const ssize_t n = ::recv(socketFd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            logLine(tag + "receiving failed: " + errnoText());
            break;
        }
        if (n == 0) {
            logLine(tag + "closed by the client");
            break;
        }
        scanner.append(std::span(buffer.data(), static_cast<std::size_t>(n)));
        Frame request;
        // One read can complete several requests, or none; they are answered in order before more
        // is read.
        while (open && scanner.next(request)) {
            logDiscarded(scanner, tag);
            if (settings_.logFrames) logLine(tag + "<- " + describeFrame(request));
            Session::Reply reply = session.handle(request);
            // Leaves without sending any answer and without lingering, unlike the end of a
            // conversation below.
            if (reply.dropConnection) {
                open = false;
                break;
            }
            for (Frame& answer : reply.answers) {
                // The delay is spent waiting on the stop event, so a long setting does not hold up
                // shutdown.
                if (settings_.delayMs > 0 && waitStop(settings_.delayMs)) {
                    open = false;
                    break;
                }
                if (settings_.logFrames) logLine(tag + "-> " + describeFrame(answer));
                bool ok;
                if (settings_.dropAfterBytes) {
                    // The byte-exact drop of the fault injection counts on one buffer.
                    encodeFrameInto(answer, wire);
                    ok = sendAll(socketFd, wire, sent, number);
                } else {
                    ok = sendFrame(socketFd, answer, sent, number);
                }
                // Hands the payload's memory back for reuse, whether or not sending worked. It has
                // to come after the send, which reads the payload in place.
                session.recycle(std::move(answer.payload));
                if (!ok) {
                    open = false;
                    linger = true;
                    break;
                }
            }
            // Checked after the last answer is out; further requests already buffered are left
            // unanswered.
            if (open && reply.endConversation) {
                open = false;
                linger = true;
            }
        }
        // Reports what was discarded after the last complete frame, or in a read that completed
        // none.
        logDiscarded(scanner, tag);
    }

    if (linger) {
        // Send what is queued, then read until the client closes (bounded).
        ::shutdown(socketFd, SHUT_WR);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The deadline is fixed once, so a client that keeps sending cannot stretch the wait
            // past kLingerMs.
            if (left.count() <= 0) break;
            pollfd fds[2] = {{socketFd, POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            if (fds[1].revents != 0) break;
            const ssize_t n = ::recv(socketFd, buffer.data(), buffer.size(), 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    logLine(tag + "connection closed");
}

}  // namespace updsrv
