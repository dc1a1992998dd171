/*
 * Blocking loopback helpers; every read goes through ReadSome, which polls only for the time left
 * until one deadline fixed at the start, so a helper making many reads still ends at its bound.
 * Read helpers return whatever arrived and never throw; only ListenLoopback throws.
 */
#include "tests/support/test_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace testnet {

int ListenLoopback(std::uint16_t& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, so bind picks a free port, which getsockname reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Closed before throwing, so a failed call keeps no descriptor.
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(a.sin_port);
    return fd;
}

int Connect(std::uint16_t port, bool ipv6) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        // A zero return or any error other than EINTR stops silently; the caller learns only from
        // what the peer receives.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

namespace {
// One bounded read; returns bytes (>0), 0 on close, -1 on timeout, -2 on error.
ssize_t ReadSome(int fd, char* buf, std::size_t size, std::chrono::steady_clock::time_point end) {
    for (;;) {
        // The time left is recomputed on each pass, so EINTR retries never stretch the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Zero left still polls once without waiting.
        if (left.count() < 0) return -1;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc == 0) return -1;
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -2;
        }
        ssize_t n = ::recv(fd, buf, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset counts as a close, so ReadUntilClose marks closed and WaitClosed returns true.
        if (n < 0) return errno == ECONNRESET ? 0 : -2;
        return n;
    }
}
}  // namespace

std::string ReadUntilClose(int fd, std::chrono::milliseconds bound, bool* closed) {
    auto end = std::chrono::steady_clock::now() + bound;
    std::string out;
    char buf[65536];
    if (closed) *closed = false;
    for (;;) {
        ssize_t n = ReadSome(fd, buf, sizeof buf, end);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // A timeout (-1) or error (-2) returns the bytes with closed left false.
        if (n == 0 && closed) *closed = true;
        return out;
    }
}

std::string ReadAtLeast(int fd, std::size_t want, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        ssize_t n = ReadSome(fd, buf, sizeof buf, end);
        // Reads up to 64 KiB at a time, so the result can exceed want.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string ReadUntil(int fd, const std::string& suffix, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    std::string out;
    char c;
    // One byte per read, so nothing past the suffix is taken from the socket; an empty suffix
    // returns at once.
    while (out.size() < suffix.size() || out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0) {
        ssize_t n = ReadSome(fd, &c, 1, end);
        if (n <= 0) break;
        out += c;
    }
    return out;
}

bool WaitClosed(int fd, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    char buf[65536];
    for (;;) {
        ssize_t n = ReadSome(fd, buf, sizeof buf, end);
        // An error counts as closed as well.
        if (n == 0 || n == -2) return true;
        if (n == -1) return false;
    }
}

bool StaysSilent(int fd, std::chrono::milliseconds window) {
    pollfd p{fd, POLLIN, 0};
    // A close also raises POLLIN, so it counts as not silent.
    return ::poll(&p, 1, static_cast<int>(window.count())) == 0;
}

void Close(int fd) {
    if (fd >= 0) ::close(fd);
}

void PollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

}  // namespace testnet
