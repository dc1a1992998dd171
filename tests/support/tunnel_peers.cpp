/*
 * LoopbackTarget listens with backlog 8 and leaves connections queued until Accept takes one, so
 * the test plays the target by hand; the free functions end a socket by reset or half-close, or
 * find an idle port.
 */
#include "tests/support/tunnel_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tunnelpeers {

LoopbackTarget::LoopbackTarget() {
    fd_ = testnet::ListenLoopback(port_, 8);
}

LoopbackTarget::~LoopbackTarget() {
    testnet::Close(fd_);
}

testnet::Socket LoopbackTarget::Accept(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(bound.count()));
    } while (rc < 0 && errno == EINTR);
    // A timeout or poll error yields an invalid socket; a failed accept4 yields one holding -1.
    if (rc <= 0) return testnet::Socket();
    return testnet::Socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

bool LoopbackTarget::HasPending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void ResetClose(testnet::Socket& socket) {
    linger abortive{1, 0};
    ::setsockopt(socket.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    // Replacing the socket closes the old descriptor, and zero linger makes that close a reset.
    socket = testnet::Socket();
}

void ShutdownSend(const testnet::Socket& socket) {
    ::shutdown(socket.fd, SHUT_WR);
}

std::uint16_t UnusedLoopbackPort() {
    std::uint16_t port = 0;
    // The listener closes at once, so nothing listens on the returned port.
    testnet::Close(testnet::ListenLoopback(port));
    return port;
}

}  // namespace tunnelpeers
