// Bodies beyond what full-document mode holds in memory: announced near 2 GiB on every
// connection at once, and a response of several GiB without a length. Both must stream past
// the full-document ceiling with memory bounded, and relay every byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "proxy/message_transfer.h"
#include "tests/fault/fault_support.h"
#include "tests/support/fault_peers.h"
#include "tests/support/origin_server.h"
#include "tests/support/test_net.h"

using namespace testnet;
using namespace faultpeers;
using namespace faulttest;
using namespace std::chrono_literals;

namespace {

constexpr double kCeilingMiB = static_cast<double>(kFullDocumentCeiling) / kMiB;

TEST(LargeBody, LengthNear2GiBOnFifteenConnectionsCommitsNothingUpFront) {
    const std::string announced = "Content-Length: 2147483647\r\n\r\n";
    for (const bool inRequest : {true, false}) {
        const char* name =
            inRequest ? "length-2147483647-in-request" : "length-2147483647-in-response";
        SCOPED_TRACE(name);
        TScriptedOrigin origin([&](TOriginConnection& c) {
            // The body never comes; the peers hold the connections open until Stop.
            if (!inRequest && c.ReadHead()) c.Send("HTTP/1.0 200 OK\r\n" + announced);
            c.ReadUntilPeerCloses();
        });
        TRelayProxy proxy;
        proxy.Start(tmFullDocument);

        TMemoryWindow memory;
        std::vector<Socket> clients;
        for (int i = 0; i < 15; ++i) {
            clients.push_back(Admitted(proxy.Server));
            ASSERT_GE(clients.back().fd, 0);
            if (inRequest)
                SendAll(clients.back(), "POST " + origin.Url("/up") + " HTTP/1.0\r\n" + announced);
            else
                SendAll(clients.back(), Get(origin.Url("/down")));
        }
        // Past the ceiling the message streams: its header block goes on at once.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (inRequest) {
                EXPECT_TRUE(origin.WaitState(i, [&](const TOriginState& s) {
                    return s.received == "POST /up HTTP/1.0\r\n" + announced;
                })) << i;
            } else {
                EXPECT_EQ(ReadUntil(clients[i], "\r\n\r\n"), "HTTP/1.0 200 OK\r\n" + announced)
                    << i;
            }
        }
        EXPECT_EQ(proxy.Server.Contexts.Count(), 15u);
        memory.Report(name);
        // Fifteen ceilings would be 960 MiB; one is already too much for nothing received.
        EXPECT_LT(memory.PeakDeltaMiB(), MemoryBoundMiB(16.0));

        const double stopMs = TimedStop(proxy.Server);
        std::printf("%s: stop took %.0f ms\n", name, stopMs);
        EXPECT_LT(stopMs, 2000.0);
        EXPECT_EQ(proxy.Server.ConnectionThreadCount(), 0u);
        for (auto& c : clients) EXPECT_TRUE(WaitClosed(c, 2000ms));
    }
}

// Reads the response head, then counts and checks the body until the proxy closes.
struct TDownload {
    std::string head;
    std::uint64_t bodyBytes = 0;
    bool patternHeld = true;
    bool closed = false;
};

TDownload Download(int fd, std::chrono::milliseconds quietBound) {
    TDownload out;
    std::vector<char> buf(1 << 20);
    std::string start;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quietBound.count())) <= 0) return out;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            out.closed = true;
            return out;
        }
        const char* data = buf.data();
        auto size = static_cast<std::size_t>(n);
        if (out.head.empty()) {
            start.append(data, size);
            const std::size_t end = start.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            out.head = start.substr(0, end + 4);
            const std::string rest = start.substr(end + 4);
            out.patternHeld = TPattern::Matches(rest.data(), rest.size(), 0);
            out.bodyBytes = rest.size();
            continue;
        }
        if (out.patternHeld && !TPattern::Matches(data, size, out.bodyBytes))
            out.patternHeld = false;
        out.bodyBytes += size;
    }
}

TEST(LargeBody, HugeResponseWithoutLengthIsRelayedWholeInBoundedMemory) {
    // Past the ceiling either way; the sanitizers slow every byte down.
    const std::uint64_t size = kThreadSanitized    ? 128 * kMiB
                               : kAddressSanitized ? 256 * kMiB
                                                   : 3 * kGiB;
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    TScriptedOrigin origin([&](TOriginConnection& c) {
        if (!c.ReadHead() || !c.Send(head) || !c.SendPattern(size)) return;
        c.ShutdownSend();  // the end of the body
        c.ReadUntilPeerCloses();
    });
    TRelayProxy proxy;
    proxy.Start(tmFullDocument);
    Socket client(Connect(proxy.Port()));
    ASSERT_GE(client.fd, 0);

    TMemoryWindow memory;
    const auto start = std::chrono::steady_clock::now();
    SendAll(client, Get(origin.Url("/huge")));
    const TDownload got = Download(client, 20000ms);
    const double tookMs = Millis(std::chrono::steady_clock::now() - start);
    std::printf("huge-response-without-length: %.0f MiB in %.0f ms\n",
                static_cast<double>(got.bodyBytes) / kMiB, tookMs);
    memory.Report("huge-response-without-length");

    EXPECT_EQ(got.head, head);
    EXPECT_EQ(got.bodyBytes, size);
    EXPECT_TRUE(got.patternHeld);
    EXPECT_TRUE(got.closed);
    // One ceiling's worth of body at most, plus the peers' and the proxy's buffers.
    EXPECT_LT(memory.PeakDeltaMiB(), MemoryBoundMiB(kCeilingMiB + 16.0));
    EXPECT_TRUE(WaitFor([&] { return proxy.Server.ConnectionThreadCount() == 0; }));
}

}  // namespace
