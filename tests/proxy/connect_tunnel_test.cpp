// CONNECT tunnels through a real proxy server to loopback targets driven by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/proxy_server.h"
#include "tests/support/test_net.h"
#include "tests/support/tunnel_peers.h"

using namespace testnet;
using namespace tunnelpeers;

namespace {

// The exact bytes the proxy sends to the client once the outbound connection stands.
const std::string kReply =
    "HTTP/1.0 200 Connection established\r\nProxy-agent: Oskavane-Proxy/1.1\r\n\r\n";

// What OnHTTPBeforeCommand saw, copied on the connection's thread.
struct SeenEvent {
    std::string command, target, document, host;
    std::uint16_t port = 0;
    THeaderList headers;
    THTTPProxyTransferMode mode = tmFullDocument;
    THTTPProxyTransferSource source = tsServer;
    // Stays true when the context has no outbound client, so a false value shows a client was
    // present and not yet connected.
    bool outboundConnected = true;
};

// Both ends of one open tunnel, as the test sees them.
struct Tunnel {
    Socket client;  // the browser's side
    Socket peer;    // the target's accepted side
};

// Byte i is (i * 131 + seed) % 251; with seed 1 the bytes start 1, 132, 12, so different seeds
// give different streams.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

class TunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(target.Listening());
        // Port 0 lets the system pick; the chosen port is read back from Bindings after SetActive.
        server.DefaultPort = 0;
        // Not the component default, so a copy into the context is visible.
        server.DefaultTransferMode = tmStreaming;
        // Runs on the connection's thread; values are copied because the context does not outlive
        // the connection.
        server.OnHTTPBeforeCommand = [this](THTTPProxyServerContext& c) {
            SeenEvent e;
            e.command = c.Command;
            e.target = c.Target;
            e.document = c.Document;
            e.headers = c.Headers;
            e.mode = c.TransferMode;
            e.source = c.TransferSource;
            if (TTCPClient* out = c.OutboundClient()) {
                e.host = out->Host;
                e.port = out->Port;
                e.outboundConnected = out->Connected();
            }
            // The callback is copied under the lock and called outside it, so it may block or call
            // SetOnEvent without waiting on lock_ itself.
            std::function<void(THTTPProxyServerContext&)> then;
            {
                std::lock_guard<std::mutex> guard(lock_);
                events_.push_back(e);
                then = onEvent_;
            }
            if (then) then(c);
        };
        server.SetActive(true);
        // Bindings[0] now holds the port the system chose.
        proxyPort_ = server.Bindings[0].Port;
    }
    void TearDown() override { server.SetActive(false); }

    std::string TargetText() const { return "127.0.0.1:" + std::to_string(target.Port()); }

    // What the handler does after the event was recorded.
    void SetOnEvent(std::function<void(THTTPProxyServerContext&)> fn) {
        std::lock_guard<std::mutex> guard(lock_);
        onEvent_ = std::move(fn);
    }
    // Returns the recorded events and leaves the list empty for the next request.
    std::vector<SeenEvent> TakeEvents() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(events_, {});
    }

    // Sends the whole byte string at once, including any bytes after the header block.
    Socket Dial(const std::string& bytes) {
        Socket s(Connect(proxyPort_));
        EXPECT_GE(s.fd, 0);
        SendAll(s, bytes);
        return s;
    }

    // A tunnel to the loopback target, with its reply checked and consumed.
    Tunnel Open() {
        Tunnel t;
        t.client =
            Dial("CONNECT " + TargetText() + " HTTP/1.1\r\nHost: " + TargetText() + "\r\n\r\n");
        // The proxy connects before replying, so the target's accepted socket exists before the
        // reply is read.
        t.peer = target.Accept();
        EXPECT_GE(t.peer.fd, 0);
        EXPECT_EQ(ReadAtLeast(t.client, kReply.size()), kReply);
        return t;
    }

    bool AllConnectionsEnded() {
        // True once no connection thread is left, within WaitFor's wait.
        return WaitFor([&] { return server.ConnectionThreadCount() == 0; });
    }

    THTTPProxyServer server;
    LoopbackTarget target;

  private:
    std::uint16_t proxyPort_ = 0;
    // Guards events_ and onEvent_, which the connection threads and the test thread both use.
    std::mutex lock_;
    std::vector<SeenEvent> events_;
    std::function<void(THTTPProxyServerContext&)> onEvent_;
};

TEST_F(TunnelTest, BytesBehindTheRequestReachTheTargetWithoutFurtherTraffic) {
    // The 19 bytes after the empty line arrive with the request and must still reach the target.
    Socket client = Dial("CONNECT " + TargetText() + " HTTP/1.0\r\n\r\nclient speaks first");
    Socket peer = target.Accept();
    ASSERT_GE(peer.fd, 0);
    EXPECT_EQ(ReadAtLeast(peer, 19), "client speaks first");
    EXPECT_EQ(ReadAtLeast(client, kReply.size()), kReply);
    // Nothing else comes to the client, so the early bytes are not sent back or twice.
    EXPECT_TRUE(StaysSilent(client, 50ms));
}

TEST_F(TunnelTest, TargetGreetingFollowsTheReplyLines) {
    Socket client = Dial("CONNECT " + TargetText() + " HTTP/1.0\r\n\r\n");
    Socket peer = target.Accept();
    ASSERT_GE(peer.fd, 0);
    SendAll(peer, "220 target greets\r\n");
    // The target speaks first; its 19-byte greeting must follow the reply lines.
    EXPECT_EQ(ReadAtLeast(client, kReply.size() + 19), kReply + "220 target greets\r\n");
    EXPECT_TRUE(StaysSilent(peer, 50ms));
}

TEST_F(TunnelTest, CarriesBulkDataBothWaysAtOnceIntact) {
    Tunnel t = Open();
    // 16 MiB each way, at the same time.
    const std::size_t size = 16u << 20;
    const std::string up = Pattern(size, 1);
    const std::string down = Pattern(size, 2);
    const int clientFd = t.client.fd;
    const int peerFd = t.peer.fd;
    auto start = std::chrono::steady_clock::now();
    // Both directions send from their own threads, so a full buffer on one side cannot stall the
    // other; the jthreads join at the end of the test.
    std::jthread sendUp([&] { SendAll(clientFd, up); });
    std::jthread sendDown([&] { SendAll(peerFd, down); });
    auto gotUp = std::async(std::launch::async, [&] { return ReadAtLeast(peerFd, size, 60s); });
    std::string gotDown = ReadAtLeast(clientFd, size, 60s);
    std::string upAtTarget = gotUp.get();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("tunnel moved 2 x %zu MiB in %.3f s\n", size >> 20, seconds);
    ASSERT_EQ(upAtTarget.size(), size);
    ASSERT_EQ(gotDown.size(), size);
    // EXPECT_TRUE on == keeps a failure from printing 16 MiB strings.
    EXPECT_TRUE(upAtTarget == up);
    EXPECT_TRUE(gotDown == down);
}

// A stream is forwarded a receive at a time, and a full one may leave its tail waiting
// for the next; in a conversation there is no next until the answer comes. Each message
// here, whole receives included, must reach the other peer on its own, also once a bulk
// transfer has opened the windows wide (the system sends small writes at once before).
TEST_F(TunnelTest, MessagesInTurnArriveWholeWithoutFurtherTraffic) {
    Tunnel t = Open();
    // The bulk phase first opens the windows, as the comment above explains.
    const std::size_t bulk = 8u << 20;
    const int clientFd = t.client.fd;
    const int peerFd = t.peer.fd;
    {
        std::jthread sendUp([&] { SendAll(clientFd, Pattern(bulk, 0)); });
        std::jthread sendDown([&] { SendAll(peerFd, Pattern(bulk, 0)); });
        auto gotUp = std::async(std::launch::async, [&] { return ReadAtLeast(peerFd, bulk, 60s); });
        ASSERT_EQ(ReadAtLeast(clientFd, bulk, 60s).size(), bulk);
        ASSERT_EQ(gotUp.get().size(), bulk);
    }
    unsigned seed = 0;
    // Sizes at, just below and just above multiples of 32768, plus 1 byte and 256 KiB; each goes
    // up and then down with a new seed.
    for (std::size_t size : {32768u, 65536u, 98304u, 32767u, 32769u, 1u, 262144u}) {
        for (bool up : {true, false}) {
            const std::string message = Pattern(size, ++seed);
            Socket& from = up ? t.client : t.peer;
            Socket& to = up ? t.peer : t.client;
            const auto start = std::chrono::steady_clock::now();
            SendAll(from, message);
            // Gives each message 2 s to arrive in full before the time limit is checked.
            const std::string got = ReadAtLeast(to, size, 2s);
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_EQ(got.size(), size) << (up ? "up" : "down");
            EXPECT_TRUE(got == message) << size << (up ? " up" : " down");
            // Nothing may wait for a timer of the system either (a held segment would go
            // out after about 200 ms at the earliest).
            EXPECT_LT(took, 150ms) << size << (up ? " up" : " down");
        }
    }
}

TEST_F(TunnelTest, EndOfStreamDeliversEverythingThenClosesBothSides) {
    struct Row {
        const char* name;
        bool clientEnds;
        bool halfClose;
    };
    // Each row picks which side ends and whether it fully closes or only shuts down its sending
    // side.
    const Row rows[] = {
        {"target closes", false, false},
        {"target half-closes", false, true},
        {"client closes", true, false},
        {"client half-closes", true, true},
    };
    // 300000 bytes, more than one receive can carry.
    const std::string last = Pattern(300000, 3);  // several passes' worth
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tunnel t = Open();
        Socket& ender = row.clientEnds ? t.client : t.peer;
        Socket& other = row.clientEnds ? t.peer : t.client;
        // Sends from a thread while this thread reads, so the sender cannot block on full buffers.
        std::jthread send([&] {
            SendAll(ender, last);
            if (row.halfClose)
                ShutdownSend(ender);
            else
                ender = Socket();
        });
        bool closed = false;
        std::string got = ReadUntilClose(other, 10s, &closed);
        send.join();
        EXPECT_EQ(got.size(), last.size());
        EXPECT_TRUE(got == last);
        EXPECT_TRUE(closed);
        // After a half-close the proxy ends the other direction too, so the ender reads nothing
        // but the close.
        if (row.halfClose) {
            // The other direction ended with it: a late answer never arrives.
            SendAll(other, "late answer");
            EXPECT_EQ(ReadUntilClose(ender, 5s, &closed), "");
            EXPECT_TRUE(closed);
        }
        // Every row must leave no connection thread behind.
        EXPECT_TRUE(AllConnectionsEnded());
    }
}

TEST_F(TunnelTest, ResetByEitherPeerEndsBothConnections) {
    for (bool clientResets : {true, false}) {
        SCOPED_TRACE(clientResets ? "client resets" : "target resets");
        Tunnel t = Open();
        SendAll(t.client, "ping");
        EXPECT_EQ(ReadAtLeast(t.peer, 4), "ping");
        // ResetClose on either end must close the opposite end and end the connection thread.
        ResetClose(clientResets ? t.client : t.peer);
        EXPECT_TRUE(WaitClosed(clientResets ? t.peer : t.client));
        EXPECT_TRUE(AllConnectionsEnded());
    }
}

TEST_F(TunnelTest, TargetTextGivesHostAndPort) {
    enum Outcome {
        kTunnel,        // the handler points the connect at the loopback target
        kConnectFails,  // left as split: the connect fails
        kRefused,       // recorded, then refused, so that no name goes to the resolver
    };
    struct Row {
        std::string target;
        std::string host;
        std::uint16_t port;
        Outcome outcome;
    };
    // A free loopback port nothing listens on, so a connect there fails.
    const std::uint16_t unused = UnusedLoopbackPort();
    // Host is the text before the first colon and the port the number after it, 443 if none is
    // read; traced: "0x51" gives 81, "-1" gives 65535, "65617" gives 65617 - 65536 = 81, while
    // "8080:9" and "[::1]:8080" read no number and give 443.
    const Row rows[] = {
        {"127.0.0.1", "127.0.0.1", 443, kTunnel},
        {"127.0.0.1:", "127.0.0.1", 443, kTunnel},
        {"127.0.0.1:https", "127.0.0.1", 443, kTunnel},
        {"127.0.0.1:00081", "127.0.0.1", 81, kTunnel},
        {"127.0.0.1:0x51", "127.0.0.1", 81, kTunnel},
        {"127.0.0.1:-1", "127.0.0.1", 65535, kTunnel},
        {"127.0.0.1:65617", "127.0.0.1", 81, kTunnel},
        {"127.0.0.1:8080:9", "127.0.0.1", 443, kTunnel},
        {"LocalHost:81", "LocalHost", 81, kRefused},
        {"[::1]:8080", "[", 443, kRefused},
        {"127.0.0.1:65536", "127.0.0.1", 0, kConnectFails},
        {"127.0.0.1:0", "127.0.0.1", 0, kConnectFails},
        {":8080", "", 8080, kConnectFails},
        {"127.0.0.1:" + std::to_string(unused), "127.0.0.1", unused, kConnectFails},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        // The lambda holds row by reference, which is valid while this iteration waits for the
        // request.
        SetOnEvent([&](THTTPProxyServerContext& c) {
            if (row.outcome == kTunnel) {
                // Redirects the connect to the loopback target; the recorded host and port are the
                // parsed values from before this change.
                c.OutboundClient()->Host = "127.0.0.1";
                c.OutboundClient()->Port = target.Port();
            } else if (row.outcome == kRefused) {
                // Refusing inside the event keeps names such as LocalHost away from the resolver.
                c.Connection().Disconnect();
            }
        });
        Socket client = Dial("CONNECT " + row.target + " HTTP/1.1\r\n\r\n");
        if (row.outcome == kTunnel) {
            Socket peer = target.Accept();
            EXPECT_GE(peer.fd, 0);
            EXPECT_EQ(ReadAtLeast(client, kReply.size()), kReply);
        } else {
            bool closed = false;
            EXPECT_EQ(ReadUntilClose(client, 5s, &closed), "");
            EXPECT_TRUE(closed);
            EXPECT_TRUE(AllConnectionsEnded());
            // No connection may reach the target in the failing rows.
            EXPECT_FALSE(target.HasPending());
        }
        std::vector<SeenEvent> events = TakeEvents();
        ASSERT_EQ(events.size(), 1u);
        // The event gets the target text exactly as the request sent it.
        EXPECT_EQ(events[0].target, row.target);
        EXPECT_EQ(events[0].host, row.host);
        EXPECT_EQ(events[0].port, row.port);
    }
}

TEST_F(TunnelTest, EventSeesTheRequestAndTargetReceivesOnlyWhatFollows) {
    const THeaderList headers = {
        "Host: " + TargetText(),
        "Proxy-Authorization: Basic dXNlcjpwYXNz",
        "Proxy-Connection: keep-alive",
        "no colon here",
    };
    // A lower-case command, and a header line without a colon, test how the request is passed on.
    std::string request = "connect " + TargetText() + " HTTP/1.1\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    Socket client = Dial(request + "\r\npayload");
    Socket peer = target.Accept();
    ASSERT_GE(peer.fd, 0);
    EXPECT_EQ(ReadAtLeast(client, kReply.size()), kReply);
    // Shutting down the client's sending side makes the proxy close the target side after
    // forwarding.
    ShutdownSend(client);
    bool closed = false;
    // Only the bytes after the header block reach the target; the request and its headers do not.
    EXPECT_EQ(ReadUntilClose(peer, 5s, &closed), "payload");
    EXPECT_TRUE(closed);

    std::vector<SeenEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    const SeenEvent& e = events[0];
    // The command is passed on in upper case; headers arrive as sent, in order.
    EXPECT_EQ(e.command, "CONNECT");
    EXPECT_EQ(e.target, TargetText());
    EXPECT_EQ(e.document, "");
    EXPECT_EQ(e.headers, headers);
    // The mode is copied from the server's DefaultTransferMode; the outbound client is not yet
    // connected when the event runs.
    EXPECT_EQ(e.mode, tmStreaming);
    EXPECT_EQ(e.source, tsClient);
    EXPECT_EQ(e.host, "127.0.0.1");
    EXPECT_EQ(e.port, target.Port());
    EXPECT_FALSE(e.outboundConnected);
}

TEST_F(TunnelTest, ConnectWithoutTargetClosesSilentlyWithoutReadingHeaders) {
    // No empty line follows: reading header lines would wait for ever.
    for (const char* request : {"CONNECT\r\nHost: x\r\n", "connect   \r\nHost: x\r\n"}) {
        SCOPED_TRACE(request);
        Socket client = Dial(request);
        bool closed = false;
        EXPECT_EQ(ReadUntilClose(client, 5s, &closed), "");
        EXPECT_TRUE(closed);
    }
    // No event runs when there is no target.
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(TunnelTest, RefusingHandlerOpensNothingAndWritesNothing) {
    // Every request is refused inside the event.
    SetOnEvent([](THTTPProxyServerContext& c) { c.Connection().Disconnect(); });
    Socket client = Dial("CONNECT " + TargetText() + " HTTP/1.1\r\n\r\nearly bytes");
    bool closed = false;
    // The early bytes are never sent and no reply is written.
    EXPECT_EQ(ReadUntilClose(client, 5s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(AllConnectionsEnded());
    EXPECT_FALSE(target.HasPending());
    std::vector<SeenEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].outboundConnected);
}

TEST_F(TunnelTest, TwoTunnelsRunIndependently) {
    Tunnel a = Open();
    Tunnel b = Open();
    // Sends in the opposite order to the reads, so one tunnel's data cannot be delivered to the
    // other.
    SendAll(b.client, "to b");
    SendAll(a.client, "to a");
    EXPECT_EQ(ReadAtLeast(a.peer, 4), "to a");
    EXPECT_EQ(ReadAtLeast(b.peer, 4), "to b");
    SendAll(a.peer, "from a");
    SendAll(b.peer, "from b");
    EXPECT_EQ(ReadAtLeast(b.client, 6), "from b");
    EXPECT_EQ(ReadAtLeast(a.client, 6), "from a");
    // Ending one leaves the other running.
    a.peer = Socket();
    // Closing one target ends only its own client.
    EXPECT_TRUE(WaitClosed(a.client));
    SendAll(b.client, "still here");
    EXPECT_EQ(ReadAtLeast(b.peer, 10), "still here");
}

TEST_F(TunnelTest, AbortFromAnotherThreadWakesAnIdleTunnel) {
    for (bool abortClient : {true, false}) {
        SCOPED_TRACE(abortClient ? "client connection aborted" : "target connection aborted");
        // The context lives while its tunnel does, and the tunnel stays idle until the abort.
        std::promise<THTTPProxyServerContext*> context;
        // A new promise each iteration, set once by the event for that iteration's tunnel.
        SetOnEvent([&](THTTPProxyServerContext& c) { context.set_value(&c); });
        Tunnel t = Open();
        SendAll(t.peer, "y");
        EXPECT_EQ(ReadAtLeast(t.client, 1), "y");  // the pump is back in its wait
        // Valid while the tunnel lives, which holds until the abort below.
        THTTPProxyServerContext* c = context.get_future().get();
        if (abortClient)
            c->Connection().Abort();
        else
            c->OutboundClient()->Abort();
        // Aborting either connection from this thread must close both ends within a second.
        EXPECT_TRUE(WaitClosed(t.peer, 1000ms));
        EXPECT_TRUE(WaitClosed(t.client, 1000ms));
        EXPECT_TRUE(AllConnectionsEnded());
        // Clears the handler so the next Open cannot call a lambda whose promise is gone.
        SetOnEvent(nullptr);
    }
}

TEST_F(TunnelTest, StopEndsIdleTunnelsPromptlyAndClosesTargets) {
    Tunnel tunnels[2] = {Open(), Open()};
    for (Tunnel& t : tunnels) {
        // A round trip, so the pump is back in its wait when Stop comes.
        SendAll(t.client, "x");
        EXPECT_EQ(ReadAtLeast(t.peer, 1), "x");
        SendAll(t.peer, "y");
        EXPECT_EQ(ReadAtLeast(t.client, 1), "y");
    }
    auto start = std::chrono::steady_clock::now();
    // Stopping with two idle tunnels must return within 1500 ms.
    server.SetActive(false);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 1500);
    for (Tunnel& t : tunnels) {
        // Stop closes both sides of every tunnel, targets included.
        EXPECT_TRUE(WaitClosed(t.peer, 1000ms));
        EXPECT_TRUE(WaitClosed(t.client, 1000ms));
    }
}

}  // namespace
