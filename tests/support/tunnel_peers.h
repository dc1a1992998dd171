// Loopback peers for tunnel tests: a target that the test drives by hand.
#pragma once

#include <chrono>
#include <cstdint>

#include "tests/support/test_net.h"

namespace tunnelpeers {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with a port the system picks. Connections wait in its
// backlog until the test takes them, so the test scripts the target's side itself
// (greet, echo, close, half-close, reset) on the accepted socket.
class LoopbackTarget {
  public:
    LoopbackTarget();
    ~LoopbackTarget();
    LoopbackTarget(const LoopbackTarget&) = delete;
    LoopbackTarget& operator=(const LoopbackTarget&) = delete;

    bool Listening() const { return fd_ >= 0; }
    std::uint16_t Port() const { return port_; }
    // The next connection, waiting at most bound; an invalid socket when none came.
    testnet::Socket Accept(std::chrono::milliseconds bound = 5000ms);
    // True when a connection is waiting right now (no wait).
    bool HasPending() const;

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Closes with a reset instead of an orderly end.
void ResetClose(testnet::Socket& socket);
// Ends the sending direction only: the peer reads an end of stream, this side may still read.
void ShutdownSend(const testnet::Socket& socket);
// A loopback port on which nothing listens (bound by the system, then released).
std::uint16_t UnusedLoopbackPort();

}  // namespace tunnelpeers
