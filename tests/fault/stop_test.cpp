// Stop under load: connection threads waiting on an origin that never answers or on a
// connect that never completes, fifteen busy connections of every kind, and many Start/Stop
// cycles. Stop must end every thread promptly and leave nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/fault/fault_support.h"
#include "tests/support/fault_peers.h"
#include "tests/support/origin_server.h"
#include "tests/support/test_net.h"
#include "tests/support/tunnel_peers.h"

using namespace testnet;
using namespace faultpeers;
using namespace faulttest;
using namespace std::chrono_literals;

namespace {

const std::string kTunnelReply =
    "HTTP/1.0 200 Connection established\r\nProxy-agent: Oskavane-Proxy/1.1\r\n\r\n";

// Reads the request and never answers; ends when the proxy closes.
void NeverAnswer(TOriginConnection& c) {
    c.ReadUntilPeerCloses();
}

bool HeadIn(const TOriginState& s) {
    return s.received.find("\r\n\r\n") != std::string::npos;
}

TEST(Stop, EndsThreadsWaitingOnTheOutboundSide) {
    enum TWait { wtNoAnswer, wtConnect };
    for (TWait wait : {wtNoAnswer, wtConnect}) {
        const char* name =
            wait == wtNoAnswer ? "origin accepts and never answers" : "connect never completes";
        SCOPED_TRACE(name);
        TScriptedOrigin silent(NeverAnswer);
        TFullBacklogListener unreachable;
        ASSERT_TRUE(unreachable.ConnectsHang());
        TRelayProxy proxy;
        proxy.Start();

        Socket client(Admitted(proxy.Server));
        if (wait == wtNoAnswer) {
            SendAll(client, Get(silent.Url("/silent")));
            ASSERT_TRUE(silent.WaitState(0, HeadIn));
        } else {
            SendAll(client, Get("http://127.0.0.1:" + std::to_string(unreachable.Port()) + "/"));
            // The proxy's thread sits in its connect: its SYN goes unanswered.
            ASSERT_TRUE(WaitFor([&] { return unreachable.ConnectsInProgress() == 1; }));
        }

        const double stopMs = TimedStop(proxy.Server);
        std::printf("%s: stop took %.0f ms\n", name, stopMs);
        EXPECT_LT(stopMs, 2000.0);
        EXPECT_EQ(proxy.Server.ConnectionThreadCount(), 0u);
        bool closed = false;
        EXPECT_EQ(ReadUntilClose(client, 2000ms, &closed), "");
        EXPECT_TRUE(closed);
        if (wait == wtNoAnswer) {
            EXPECT_TRUE(silent.WaitAllFinished(1));  // the proxy let go of the origin
        } else {
            EXPECT_TRUE(WaitFor([&] { return unreachable.ConnectsInProgress() == 0; }));
        }
    }
}

constexpr std::uint64_t kLargeBody = 16 * kMiB;

std::string LargeHead() {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kLargeBody) + "\r\n\r\n";
}

TEST(Stop, PromptWithFifteenBusyConnectionsOfEveryKind) {
    constexpr int kRounds = 20;
    std::vector<double> stopTimes;
    TRelayProxy proxy;
    for (int round = 0; round < kRounds; ++round) {
        // Both modes: full document holds the body before writing, streaming writes as it reads.
        const THTTPProxyTransferMode mode = round % 2 ? tmStreaming : tmFullDocument;
        SCOPED_TRACE("round " + std::to_string(round));
        TScriptedOrigin silent(NeverAnswer);
        TScriptedOrigin large([](TOriginConnection& c) {
            if (c.ReadHead() && c.Send(LargeHead()) && c.SendPattern(kLargeBody))
                c.ReadUntilPeerCloses();
        });
        tunnelpeers::LoopbackTarget target;
        proxy.Start(mode);

        std::vector<Socket> clients;
        std::vector<Socket> targets;
        // Idle: connected, nothing sent.
        for (int i = 0; i < 4; ++i) clients.push_back(Admitted(proxy.Server));
        // Tunnels, open both ways.
        for (int i = 0; i < 4; ++i) {
            clients.push_back(Admitted(proxy.Server));
            SendAll(clients.back(),
                    "CONNECT 127.0.0.1:" + std::to_string(target.Port()) + " HTTP/1.0\r\n\r\n");
            ASSERT_EQ(ReadUntil(clients.back(), "\r\n\r\n"), kTunnelReply);
            targets.push_back(target.Accept());
            ASSERT_GE(targets.back().fd, 0);
        }
        // Waiting on an origin that never answers.
        for (std::size_t i = 0; i < 4; ++i) {
            clients.push_back(Admitted(proxy.Server));
            SendAll(clients.back(), Get(silent.Url("/silent")));
            ASSERT_TRUE(silent.WaitState(i, HeadIn));
        }
        // Blocked writing a large response to a client that does not read.
        for (int i = 0; i < 3; ++i) {
            clients.push_back(Admitted(proxy.Server));
            SendAll(clients.back(), Get(large.Url("/large")));
        }
        for (std::size_t i = 0; i < 3; ++i) {
            // Streaming: the origin backs up behind the proxy. Full document: the proxy holds
            // the whole body and has begun writing it.
            if (mode == tmStreaming) {
                ASSERT_TRUE(large.WaitState(
                    i, [](const TOriginState& s) { return s.stalled; }, 10000ms));
            } else {
                ASSERT_TRUE(large.WaitState(
                    i,
                    [](const TOriginState& s) { return s.sent == LargeHead().size() + kLargeBody; },
                    10000ms));
                ASSERT_TRUE(WaitFor([&] { return Readable(clients[clients.size() - 1 - i]); }));
            }
        }
        ASSERT_EQ(proxy.Server.Contexts.Count(), 15u);

        const double stopMs = TimedStop(proxy.Server);
        stopTimes.push_back(stopMs);
        EXPECT_LT(stopMs, 2000.0);  // a hang guard; the figures below tell the real story
        EXPECT_EQ(proxy.Server.ConnectionThreadCount(), 0u);
        EXPECT_EQ(proxy.Server.Contexts.Count(), 0u);
        for (auto& c : clients) EXPECT_TRUE(WaitClosed(c, 2000ms));
        for (auto& t : targets) EXPECT_TRUE(WaitClosed(t, 2000ms));
        EXPECT_TRUE(silent.WaitAllFinished(4));
        EXPECT_TRUE(large.WaitAllFinished(3));
    }
    const double worst = *std::max_element(stopTimes.begin(), stopTimes.end());
    std::printf("stop-times median=%.0fms worst=%.0fms over %d rounds of 15 busy connections\n",
                Median(stopTimes), worst, kRounds);
    std::fflush(stdout);
}

TEST(Stop, StartStopCyclesLeaveNoDescriptorOrThread) {
    const std::string smallResponse = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    TOriginServer origin(TOriginScript{smallResponse});
    tunnelpeers::LoopbackTarget target;
    TRelayProxy proxy;
    std::size_t exchanges = 0;

    // Some traffic; every tenth cycle leaves an idle connection and a tunnel open for Stop.
    auto cycle = [&](int n) {
        proxy.Start(n % 2 ? tmStreaming : tmFullDocument);
        {
            Socket help(Connect(proxy.Port()));
            SendAll(help, "HELP\r\n");
            EXPECT_TRUE(ReadUntil(help, "\r\n.\r\n").starts_with("100 Help follows\r\n"));
        }
        bool closed = false;
        EXPECT_EQ(proxy.Exchange(Get(origin.Url("/c")), &closed, 5000ms), smallResponse);
        EXPECT_TRUE(closed);
        ++exchanges;
        std::vector<Socket> leftOpen;
        if (n % 10 == 0) {
            EXPECT_TRUE(WaitFor([&] { return proxy.Server.Contexts.Count() == 0; }));
            leftOpen.push_back(Admitted(proxy.Server));
            leftOpen.push_back(Admitted(proxy.Server));
            SendAll(leftOpen.back(),
                    "CONNECT 127.0.0.1:" + std::to_string(target.Port()) + " HTTP/1.0\r\n\r\n");
            EXPECT_EQ(ReadUntil(leftOpen.back(), "\r\n\r\n"), kTunnelReply);
            leftOpen.push_back(target.Accept());
        }
        const std::size_t live = n % 10 == 0 ? 2 : 0;
        EXPECT_TRUE(WaitFor([&] { return proxy.Server.ConnectionThreadCount() == live; }));
        const double stopMs = TimedStop(proxy.Server);
        EXPECT_LT(stopMs, 2000.0);
        EXPECT_EQ(proxy.Server.ConnectionThreadCount(), 0u);
    };

    // A first cycle settles whatever the process sets up once.
    cycle(1);
    ASSERT_TRUE(origin.WaitFinished(exchanges));
    const std::size_t fds = OpenDescriptorCount();
    const std::size_t threads = ThreadCount();

    for (int n = 0; n < 100; ++n) cycle(n);

    ASSERT_TRUE(origin.WaitFinished(exchanges));
    // A thread that has returned leaves the task list a moment later.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads; }));
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(OpenDescriptorCount(), fds);
    EXPECT_EQ(proxy.Server.ConnectionThreadCount(), 0u);
    std::printf("start-stop cycles: 100 done, descriptors %zu -> %zu, threads %zu -> %zu\n", fds,
                OpenDescriptorCount(), threads, ThreadCount());
}

}  // namespace
