#include "tests/support/tunnel_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tunnelpeers {

namespace {

int ListenOnLoopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

LoopbackTarget::LoopbackTarget() {
    fd_ = ListenOnLoopback(port_);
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
    socket = testnet::Socket();
}

void ShutdownSend(const testnet::Socket& socket) {
    ::shutdown(socket.fd, SHUT_WR);
}

std::uint16_t UnusedLoopbackPort() {
    std::uint16_t port = 0;
    testnet::Close(ListenOnLoopback(port));
    return port;
}

}  // namespace tunnelpeers
