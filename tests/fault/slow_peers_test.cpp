// Clients that do not keep up: ones that never read, one that resets in the middle of a large
// response, and fifteen that trickle a request line byte by byte. The proxy must go on
// serving the others and Stop must stay prompt.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/fault_support.h"
#include "tests/support/fault_peers.h"
#include "tests/support/origin_server.h"
#include "tests/support/test_net.h"

using namespace testnet;
using namespace faultpeers;
using namespace faulttest;
using namespace std::chrono_literals;

namespace {

const char* ModeName(THTTPProxyTransferMode mode) {
    return mode == tmStreaming ? "streaming" : "full-document";
}

// Far more than the socket buffers between the proxy and a client that does not read.
constexpr std::uint64_t kLargeBody = 32 * kMiB;

std::string LargeHead() {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kLargeBody) + "\r\n\r\n";
}

// A large response, then waits for the proxy to close.
TScriptedOrigin::TScript LargeResponse() {
    return [](TOriginConnection& c) {
        if (c.ReadHead() && c.Send(LargeHead()) && c.SendPattern(kLargeBody))
            c.ReadUntilPeerCloses();
    };
}

const std::string kSmallResponse = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nsmall";

// A new client is served while the proxy is busy elsewhere: a HELP reply and a relay.
void ExpectServed(TRelayProxy& proxy, TOriginServer& small) {
    Socket help(Connect(proxy.Port()));
    SendAll(help, "HELP\r\n");
    EXPECT_TRUE(ReadUntil(help, "\r\n.\r\n").starts_with("100 Help follows\r\n"));
    bool closed = false;
    EXPECT_EQ(proxy.Exchange(Get(small.Url("/s")), &closed, 5000ms), kSmallResponse);
    EXPECT_TRUE(closed);
}

TEST(SlowPeers, ClientsThatNeverReadHoldUpNobody) {
    for (THTTPProxyTransferMode mode : {tmFullDocument, tmStreaming}) {
        SCOPED_TRACE(ModeName(mode));
        TScriptedOrigin large(LargeResponse());
        TOriginServer small(TOriginScript{kSmallResponse});
        TRelayProxy proxy;
        proxy.Start(mode);

        // Asks for help over and over and reads none of it, until the proxy, blocked on
        // writing the replies, stops reading too.
        Socket helpFlooder(Connect(proxy.Port()));
        std::string helps;
        for (int i = 0; i < 1000; ++i) helps += "HELP\r\n";
        const TFloodResult flood = Flood(helpFlooder, helps, kGiB, 500ms);
        EXPECT_TRUE(flood.stalled);
        EXPECT_FALSE(flood.refused);

        // Asks for a large response and reads none of it.
        Socket bodyIgnorer(Connect(proxy.Port()));
        SendAll(bodyIgnorer, Get(large.Url("/large")));
        // Streaming: the origin backs up behind the proxy. Full document: the proxy holds
        // the whole body and has begun writing it.
        if (mode == tmStreaming) {
            ASSERT_TRUE(large.WaitState(
                0, [](const TOriginState& s) { return s.stalled; }, 10000ms));
        } else {
            ASSERT_TRUE(large.WaitState(
                0, [](const TOriginState& s) { return s.sent == LargeHead().size() + kLargeBody; },
                10000ms));
            ASSERT_TRUE(WaitFor([&] { return Readable(bodyIgnorer); }, 10000ms));
        }

        for (int i = 0; i < 3; ++i) ExpectServed(proxy, small);
        EXPECT_TRUE(WaitFor([&] { return proxy.Server.Contexts.Count() == 2; }));

        const double stopMs = TimedStop(proxy.Server);
        std::printf("never-reading clients (%s): stop took %.0f ms\n", ModeName(mode), stopMs);
        EXPECT_LT(stopMs, 2000.0);
        EXPECT_EQ(proxy.Server.ConnectionThreadCount(), 0u);
        EXPECT_TRUE(WaitClosed(helpFlooder));
        EXPECT_TRUE(WaitClosed(bodyIgnorer));
        EXPECT_TRUE(large.WaitAllFinished(1));
    }
}

TEST(SlowPeers, ClientResetDuringLargeResponseHarmsNothing) {
    for (THTTPProxyTransferMode mode : {tmFullDocument, tmStreaming}) {
        SCOPED_TRACE(ModeName(mode));
        TScriptedOrigin large(LargeResponse());
        TOriginServer small(TOriginScript{kSmallResponse});
        TRelayProxy proxy;
        proxy.Start(mode);

        Socket client(Connect(proxy.Port()));
        SendAll(client, Get(large.Url("/large")));
        // The proxy is writing the response: take a little of it, then reset.
        const std::string start = ReadAtLeast(client, 64 * 1024, 10000ms);
        ASSERT_GE(start.size(), 64u * 1024);
        EXPECT_TRUE(start.starts_with(LargeHead()));
        SetResetOnClose(client);
        client = Socket();

        // The write to the reset connection fails as an error on that connection only (a
        // SIGPIPE would have ended this process); the proxy lets the origin go.
        EXPECT_TRUE(large.WaitAllFinished(1, 10000ms));
        EXPECT_TRUE(WaitFor([&] { return proxy.Server.ConnectionThreadCount() == 0; }));
        EXPECT_EQ(proxy.Server.Contexts.Count(), 0u);
        ExpectServed(proxy, small);
    }
}

// Sends one byte of a request line to every client on each tick; the line never ends.
class TTrickler {
  public:
    TTrickler(std::vector<Socket>& clients, std::chrono::milliseconds tick)
        : clients_(clients), tick_(tick), thread_([this] { Run(); }) {}
    ~TTrickler() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    std::size_t Ticks() const { return ticks_.load(); }

  private:
    void Run() {
        // Repeated over and over, without ever an LF.
        const std::string line = "GET http://127.0.0.1/slowly HTTP/1.0 ";
        std::unique_lock<std::mutex> guard(lock_);
        for (std::size_t at = 0; !stop_; at = (at + 1) % line.size()) {
            for (auto& c : clients_) ::send(c.fd, &line[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ++ticks_;
            // The pacing is the point of a slow client.
            wake_.wait_for(guard, tick_, [this] { return stop_; });
        }
    }

    std::vector<Socket>& clients_;
    std::chrono::milliseconds tick_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<std::size_t> ticks_{0};
    std::thread thread_;
};

TEST(SlowPeers, FifteenTricklingClientsThenTheSixteenthIsTurnedAway) {
    TRelayProxy proxy;
    proxy.Start();
    std::vector<Socket> clients;
    for (int i = 0; i < 15; ++i) clients.push_back(Admitted(proxy.Server));
    ASSERT_EQ(proxy.Server.Contexts.Count(), 15u);
    TTrickler trickler(clients, 50ms);
    ASSERT_TRUE(WaitFor([&] { return trickler.Ticks() >= 3; }));

    Socket sixteenth(Connect(proxy.Port()));
    bool closed = false;
    EXPECT_EQ(ReadUntilClose(sixteenth, 5000ms, &closed),
              "300 Too many connections. Try again later.\r\n");
    EXPECT_TRUE(closed);

    // The fifteen are untouched: still open, nothing written to them.
    for (auto& c : clients) EXPECT_FALSE(Readable(c));
    EXPECT_EQ(proxy.Server.Contexts.Count(), 15u);

    const double stopMs = TimedStop(proxy.Server);
    std::printf("slowloris: stop took %.0f ms\n", stopMs);
    EXPECT_LT(stopMs, 2000.0);
    EXPECT_EQ(proxy.Server.ConnectionThreadCount(), 0u);
    for (auto& c : clients) EXPECT_TRUE(WaitClosed(c, 2000ms));
}

}  // namespace
