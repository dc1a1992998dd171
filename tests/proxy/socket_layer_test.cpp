// Transport settings of the engine's own sockets, read back from the system.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "proxy/socket_layer.h"
#include "tests/support/test_net.h"

using namespace testnet;

namespace {

std::string CongestionControl(int fd) {
    char name[32] = {};
    socklen_t len = sizeof name - 1;
    if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "?";
    return name;
}

// What a connection between two ends on this machine should use: the system's choice,
// unless that one paces its segments.
std::string ExpectedLocalChoice() {
    Socket probe(::socket(AF_INET, SOCK_STREAM, 0));
    const std::string system = CongestionControl(probe.fd);
    return system.rfind("bbr", 0) == 0 ? "reno" : system;
}

TEST(LocalTransport, LoopbackConnectionsBothWaysUseTheUnpacedChoice) {
    const std::string expected = ExpectedLocalChoice();

    TListenSocket listener;
    ASSERT_TRUE(listener.Bind(TIPVersion::Id_IPv4, "127.0.0.1", 0));
    listener.Listen(3);
    Socket dialled(Connect(listener.BoundPort()));
    ASSERT_GE(dialled.fd, 0);
    const int fd = listener.Accept();  // already dialled: no wait
    ASSERT_GE(fd, 0);
    TConnection accepted(fd);
    accepted.SettleCongestionControl();
    EXPECT_EQ(CongestionControl(accepted.Handle()), expected) << "accepted";

    TTCPClient outbound;
    outbound.Host = "127.0.0.1";
    outbound.Port = listener.BoundPort();
    outbound.Connect();
    EXPECT_EQ(CongestionControl(outbound.Connection().Handle()), expected) << "outbound";
}

}  // namespace
