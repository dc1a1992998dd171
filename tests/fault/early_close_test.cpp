// A peer that closes or resets in the middle of a body, client or origin, in both transfer
// modes: the other side gets what the transfer rules promise, and the proxy goes on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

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

constexpr std::uint64_t kAnnounced = 1 * kMiB;
// What arrives before the end: not a multiple of any block size.
constexpr std::uint64_t kPart = 256 * 1024 + 123;

std::string PatternBytes(std::uint64_t count) {
    std::string out;
    for (std::uint64_t at = 0; at < count; at += TPattern::kSpan)
        out.append(TPattern::From(at), std::min<std::uint64_t>(TPattern::kSpan, count - at));
    return out;
}

// Lets a scripted origin go on once the test has seen what it waited for.
class TGate {
  public:
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    bool Wait(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [this] { return open_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Opens the gate on every way out, so the origin's script never waits out its bound.
struct TOpenOnExit {
    TGate& gate;
    ~TOpenOnExit() { gate.Open(); }
};

enum TWho { whClient, whOrigin };
enum THow { hwClose, hwReset };

struct Row {
    THTTPProxyTransferMode mode;
    TWho who;
    THow how;
};

std::string RowName(const Row& r) {
    return std::string(r.mode == tmStreaming ? "streaming" : "full-document") + ", " +
           (r.who == whClient ? "client" : "origin") + (r.how == hwClose ? " closes" : " resets") +
           " mid-body";
}

// The client sends part of an announced request body, then closes or resets.
void ClientEndsMidBody(const Row& row) {
    TScriptedOrigin origin([](TOriginConnection& c) { c.ReadUntilPeerCloses(); });
    TRelayProxy proxy;
    proxy.Start(row.mode);
    Socket client(Connect(proxy.Port()));
    const std::string fields = "Content-Length: " + std::to_string(kAnnounced) + "\r\n\r\n";
    SendAll(client,
            "POST " + origin.Url("/upload") + " HTTP/1.0\r\n" + fields + PatternBytes(kPart));

    // Full document: the request line, and nothing of the body before it is complete.
    // Streaming: also the header lines and every body byte received so far; whole blocks go
    // on as they fill, the last partial one only when the client's end is seen.
    const std::string expected =
        "POST /upload HTTP/1.0\r\n" +
        (row.mode == tmStreaming ? fields + PatternBytes(kPart) : std::string());
    const std::size_t beforeEnd =
        row.mode == tmStreaming ? expected.size() - (kBodyBlockSize - 1) : expected.size();
    ASSERT_TRUE(origin.WaitState(
        0, [&](const TOriginState& s) { return s.received.size() >= beforeEnd; }, 10000ms));

    if (row.how == hwReset) {
        SetResetOnClose(client);
        client = Socket();
    } else {
        ::shutdown(client.fd, SHUT_WR);
    }
    ASSERT_TRUE(origin.WaitAllFinished(1, 10000ms));
    const TOriginState state = origin.State(0);
    if (row.how == hwClose) {
        EXPECT_EQ(state.received, expected);
    } else {
        // A reset may overtake bytes still in flight: some of the last block may be missing.
        EXPECT_GE(state.received.size(), beforeEnd);
        EXPECT_EQ(state.received, expected.substr(0, state.received.size()));
    }
    EXPECT_TRUE(state.peerClosed);  // the proxy let the origin go
    if (row.how == hwClose) {
        bool closed = false;
        EXPECT_EQ(ReadUntilClose(client, 5000ms, &closed), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(WaitFor([&] { return proxy.Server.ConnectionThreadCount() == 0; }));

    // The proxy goes on.
    Socket next(Connect(proxy.Port()));
    SendAll(next, "HELP\r\n");
    EXPECT_TRUE(ReadUntil(next, "\r\n.\r\n").starts_with("100 Help follows\r\n"));
}

// The origin sends part of an announced response body, then closes or resets.
void OriginEndsMidBody(const Row& row) {
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n";
    TGate gate;
    TScriptedOrigin origin([&](TOriginConnection& c) {
        if (!c.ReadHead() || !c.Send(head) || !c.SendPattern(kPart)) return;
        gate.Wait(10000ms);
        if (row.how == hwReset) {
            c.Reset();
        } else {
            c.ShutdownSend();
            c.ReadUntilPeerCloses();
        }
    });
    TOpenOnExit opener{gate};
    TRelayProxy proxy;
    proxy.Start(row.mode);
    Socket client(Connect(proxy.Port()));
    SendAll(client, Get(origin.Url("/download")));

    // Streaming: whole blocks go on as they fill, so all but the last partial one arrives
    // before the origin ends. Full document: nothing.
    const std::string expected = row.mode == tmStreaming ? head + PatternBytes(kPart) : "";
    const std::size_t beforeEnd =
        row.mode == tmStreaming ? expected.size() - (kBodyBlockSize - 1) : 0;
    std::string received = ReadAtLeast(client, beforeEnd, 10000ms);
    EXPECT_GE(received.size(), beforeEnd);
    gate.Open();
    bool closed = false;
    received += ReadUntilClose(client, 5000ms, &closed);
    EXPECT_TRUE(closed);
    if (row.how == hwClose) {
        EXPECT_EQ(received, expected);
    } else {
        // A reset may overtake the last bytes in flight.
        EXPECT_EQ(received, expected.substr(0, received.size()));
    }
    EXPECT_TRUE(WaitFor([&] { return proxy.Server.ConnectionThreadCount() == 0; }));
    EXPECT_TRUE(origin.WaitAllFinished(1));

    Socket next(Connect(proxy.Port()));
    SendAll(next, "HELP\r\n");
    EXPECT_TRUE(ReadUntil(next, "\r\n.\r\n").starts_with("100 Help follows\r\n"));
}

TEST(EarlyClose, PeerEndsMidBodyInEitherMode) {
    for (THTTPProxyTransferMode mode : {tmFullDocument, tmStreaming})
        for (TWho who : {whClient, whOrigin})
            for (THow how : {hwClose, hwReset}) {
                const Row row{mode, who, how};
                SCOPED_TRACE(RowName(row));
                if (who == whClient)
                    ClientEndsMidBody(row);
                else
                    OriginEndsMidBody(row);
            }
}

}  // namespace
