// Loopback socket helpers for tests: every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testnet {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a port the system picks, written to port; throws
// when the system refuses one.
int ListenLoopback(std::uint16_t& port, int backlog = 16);
// Connected socket to 127.0.0.1 (or ::1) on port; -1 on failure.
int Connect(std::uint16_t port, bool ipv6 = false);
void SendAll(int fd, const std::string& data);
// Reads until the peer closes or the bound passes; closed tells which.
std::string ReadUntilClose(int fd, std::chrono::milliseconds bound = 5000ms, bool* closed = nullptr);
// Reads until at least n bytes arrived, the peer closed, or the bound passed.
std::string ReadAtLeast(int fd, std::size_t n, std::chrono::milliseconds bound = 5000ms);
// Reads until the text ends with suffix (or close / bound).
std::string ReadUntil(int fd, const std::string& suffix, std::chrono::milliseconds bound = 5000ms);
// True when the peer has closed (EOF or reset) within the bound; bytes read meanwhile are dropped.
bool WaitClosed(int fd, std::chrono::milliseconds bound = 5000ms);
// True when nothing at all arrives (and no close) within the window.
bool StaysSilent(int fd, std::chrono::milliseconds window = 200ms);
void Close(int fd);

void PollPause();

// Polls cond until true or the bound passes.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds bound = 5000ms) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        PollPause();
    }
    return true;
}

// RAII socket for tests.
struct Socket {
    int fd = -1;
    Socket() = default;
    explicit Socket(int f) : fd(f) {}
    ~Socket() { Close(fd); }
    Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            Close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    operator int() const { return fd; }
};

}  // namespace testnet
