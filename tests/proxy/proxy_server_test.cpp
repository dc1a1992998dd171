// The server over real loopback sockets: lines, replies, limits, Start and Stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "proxy/proxy_server.h"
#include "tests/support/test_net.h"

using namespace testnet;
using namespace std::chrono_literals;

namespace {

// Runs a THTTPProxyServer on loopback sockets and checks its line protocol and lifecycle. The
// cases cover HELP, 400 echoes, the 200 Ok reply, line length limits, a cap of fifteen
// connections, failing hooks, Stop, StopListening, restart, bind failure and IPv6 address text.
// The ServerTest fixture starts the server on a system-chosen port in SetUp, counts OnConnect
// calls, and stops it in TearDown. Admitted pairs a connect with a wait on that count, so a test
// sends only once the server is handling the connection.
const std::string kHelpReply =
    "100 Help follows\r\n"
    "\r\n\r\nCONNECT\r\n\r\nGET\r\n\r\nHEAD\r\n\r\nHelp\r\n"
    "  Displays commands that the servers supports.\r\n\r\nPOST\r\n\r\n.\r\n";

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, which is read back from the first binding once
        // the server is active.
        server.DefaultPort = 0;
        server.OnConnect = [this](TServerContext&) { ++connects; };
        server.SetActive(true);
        port = server.Bindings[0].Port;
    }
    void TearDown() override { server.SetActive(false); }

    // Connects and waits until the server has begun handling the connection.
    Socket Admitted() {
        // connects is raised on a server thread, hence atomic; comparing against the value before
        // connecting ignores earlier clients.
        int before = connects;
        Socket s(Connect(port));
        EXPECT_GE(s.fd, 0);
        EXPECT_TRUE(WaitFor([&] { return connects > before; }));
        return s;
    }

    THTTPProxyServer server;
    std::uint16_t port = 0;
    std::atomic<int> connects{0};
};

TEST_F(ServerTest, HelpInAnyCaseAndConnectionStaysOpen) {
    Socket c = Admitted();
    SendAll(c, "help\r\n");
    EXPECT_EQ(ReadUntil(c, "\r\n.\r\n"), kHelpReply);
    // Mixed case, trailing words and a bare LF ending still give HELP, on the same connection.
    SendAll(c, "HeLp with words\n");
    EXPECT_EQ(ReadUntil(c, "\r\n.\r\n"), kHelpReply);
    // A line starting with a space is not a command and gets 200 Ok.
    SendAll(c, " blank first\r\n");
    EXPECT_EQ(ReadUntil(c, "\r\n"), "200 Ok\r\n");
}

TEST_F(ServerTest, UnmatchedLinesGet400EachAndEmptyLinesAreSkipped) {
    Socket c = Admitted();
    // The leading CRLF, the bare LF and the blank line after Host get no reply. Every other line,
    // including one with a tab and the unknown verb GETX, is echoed after "400 ".
    SendAll(c, "\r\n\nOPTIONS * HTTP/1.1\r\nHost: a\r\n\r\nGET\thttp://a/\r\nGETX /\r\n");
    const std::string expected =
        "400 OPTIONS * HTTP/1.1\r\n400 Host: a\r\n400 GET\thttp://a/\r\n400 GETX /\r\n";
    EXPECT_EQ(ReadAtLeast(c, expected.size()), expected);
    EXPECT_TRUE(StaysSilent(c, 100ms));  // still open, waiting for more lines
    SendAll(c, "x\r\n");
    EXPECT_EQ(ReadUntil(c, "\r\n"), "400 x\r\n");
}

TEST_F(ServerTest, HighBytesReadAsQuestionMarks) {
    Socket c = Admitted();
    SendAll(c, std::string("caf\xc3\xa9 \x80\xff\r\n"));
    EXPECT_EQ(ReadUntil(c, "\r\n"), "400 caf?? ??\r\n");
}

TEST_F(ServerTest, LineLengthBoundaries) {
    struct Row {
        std::string sent;
        bool answered;
        std::size_t lineLength;
    };
    // By these rows, CR counts towards the limit. kMaxLineLength bytes ended by LF are answered,
    // but the same bytes with CRLF close the connection, and so does one byte more.
    const std::string max(kMaxLineLength, 'a');
    const Row rows[] = {
        {max + "\n", true, kMaxLineLength},
        {max.substr(1) + "\r\n", true, kMaxLineLength - 1},
        {max + "\r\n", false, 0},
        {max + "a\n", false, 0},
        // No LF at all: ended as soon as more than the limit is buffered.
        {std::string(20000, 'b'), false, 0},
    };
    for (const auto& r : rows) {
        Socket c = Admitted();
        SendAll(c, r.sent);
        if (r.answered) {
            std::string reply = ReadUntil(c, "\r\n");
            // The reply is "400 ", then the line without its ending, then CRLF.
            EXPECT_EQ(reply.size(), 4 + r.lineLength + 2) << r.sent.size();
            EXPECT_EQ(reply.substr(0, 4), "400 ");
        } else {
            bool closed = false;
            // An over-long line gets no reply; the server only closes the connection.
            EXPECT_EQ(ReadUntilClose(c, 5000ms, &closed), "") << r.sent.size();
            EXPECT_TRUE(closed) << r.sent.size();
        }
    }
}

TEST_F(ServerTest, ProxyCommandWithoutTargetClosesSilently) {
    // A proxy verb with nothing after it, trailing spaces included, closes the connection without
    // any reply.
    for (const char* line : {"GET\r\n", "post  \r\n", "HEAD\r\n", "CONNECT\r\n"}) {
        Socket c = Admitted();
        SendAll(c, line);
        bool closed = false;
        EXPECT_EQ(ReadUntilClose(c, 5000ms, &closed), "") << line;
        EXPECT_TRUE(closed) << line;
    }
}

TEST_F(ServerTest, SixteenthConnectionGets300AndLaterOneIsAdmitted) {
    std::vector<Socket> clients;
    // Fifteen connections fill the server, and each keeps a context.
    for (int i = 0; i < 15; ++i) clients.push_back(Admitted());
    ASSERT_EQ(server.Contexts.Count(), 15u);

    Socket extra(Connect(port));
    bool closed = false;
    // The sixteenth is told to retry and closed without OnConnect running.
    EXPECT_EQ(ReadUntilClose(extra, 5000ms, &closed), "300 Too many connections. Try again later.\r\n");
    EXPECT_TRUE(closed);
    EXPECT_EQ(connects, 15);  // no event for a refused connection

    SendAll(clients[7], "help\r\n");  // the others are unaffected
    EXPECT_EQ(ReadUntil(clients[7], "\r\n.\r\n"), kHelpReply);

    // Assigning an empty Socket closes the first client; once its context is gone, a new client is
    // admitted.
    clients[0] = Socket();
    ASSERT_TRUE(WaitFor([&] { return server.Contexts.Count() == 14; }));
    Socket again = Admitted();
    SendAll(again, " hi\r\n");
    EXPECT_EQ(ReadUntil(again, "\r\n"), "200 Ok\r\n");
}

TEST_F(ServerTest, ClientClosingMidLineLeavesContexts) {
    {
        Socket c = Admitted();
        // A connection holding half a line still has its context until the client goes away.
        SendAll(c, "partial line without end");
        ASSERT_EQ(server.Contexts.Count(), 1u);
    }
    EXPECT_TRUE(WaitFor([&] { return server.Contexts.Count() == 0; }));
}

TEST_F(ServerTest, FailingHookEndsOnlyItsConnection) {
    // The hook is replaced while the server is stopped, then the server restarts on the same
    // bindings.
    server.SetActive(false);
    server.OnConnect = [this](TServerContext&) {
        // Throwing from the first OnConnect closes only that connection; the second one is served
        // normally.
        if (++connects == 1) throw EProxyError("hook failed");
    };
    server.SetActive(true);
    Socket first(Connect(port));
    EXPECT_TRUE(WaitClosed(first));
    Socket second(Connect(port));
    SendAll(second, " x\r\n");
    EXPECT_EQ(ReadUntil(second, "\r\n"), "200 Ok\r\n");
}

TEST_F(ServerTest, StopClosesIdleConnectionsPromptly) {
    std::vector<Socket> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(Admitted());
    SendAll(clients[0], "half a li");
    auto start = std::chrono::steady_clock::now();
    // SetActive(false) must return with no contexts or connection threads left, even while one
    // client has an unfinished line.
    server.SetActive(false);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.Contexts.Count(), 0u);
    EXPECT_EQ(server.ConnectionThreadCount(), 0u);
    // Generous bound: this checks that Stop does not hang, not how fast it is.
    EXPECT_LT(took, 5s);
    for (auto& c : clients) EXPECT_TRUE(WaitClosed(c, 2000ms));
    // Connect returns a negative value once nothing listens on the port.
    EXPECT_LT(Connect(port), 0);  // no longer listening
}

// Connections wait in the listening socket's accept on their own threads; ending the
// listening must free those and nobody else.
TEST_F(ServerTest, StopListeningRefusesNewcomersWhileLiveConnectionsGoOn) {
    std::vector<Socket> live;
    for (int i = 0; i < 3; ++i) live.push_back(Admitted());
    // StopListening leaves the server active and each accepted connection on its own thread; only
    // new connects fail.
    server.StopListening();
    EXPECT_TRUE(server.Active());
    EXPECT_LT(Connect(port), 0);
    for (auto& c : live) {
        SendAll(c, "HELP\r\n");
        EXPECT_EQ(ReadUntil(c, "\r\n.\r\n"), kHelpReply);
    }
    EXPECT_EQ(server.ConnectionThreadCount(), live.size());
    // A full stop then ends the remaining threads and closes their clients.
    server.SetActive(false);
    EXPECT_EQ(server.ConnectionThreadCount(), 0u);
    for (auto& c : live) EXPECT_TRUE(WaitClosed(c, 2000ms));
}

TEST_F(ServerTest, SecondStartKeepsTableAndSendsNoGreeting) {
    const std::size_t entries = server.CommandHandlers.Count();
    // The table holds six command entries, and restarting must not register them again.
    EXPECT_EQ(entries, 6u);
    EXPECT_FALSE(server.Greeting.ReplyExists());
    server.SetActive(false);
    server.SetActive(true);  // the bindings, port included, are reused
    EXPECT_EQ(server.CommandHandlers.Count(), entries);
    Socket c = Admitted();
    EXPECT_TRUE(StaysSilent(c, 100ms));  // nothing before the client speaks
    SendAll(c, "HELP\r\n");
    EXPECT_EQ(ReadUntil(c, "\r\n.\r\n"), kHelpReply);
}

TEST(ServerStart, BindFailureThenNewPort) {
    // Hold a port on the IPv4 wildcard so the server cannot bind it.
    Socket holder(::socket(AF_INET, SOCK_STREAM, 0));
    // A zeroed sockaddr_in means the wildcard address and port 0; getsockname then reads back the
    // port the system assigned.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);

    THTTPProxyServer server;
    server.DefaultPort = ntohs(a.sin_port);
    try {
        server.SetActive(true);
        FAIL() << "Start should fail";
    } catch (const EProxyError& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(server.Active());

    // Clearing the bindings makes the next start build new ones from DefaultPort 0.
    server.Bindings.clear();  // a change of port
    server.DefaultPort = 0;
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    ASSERT_FALSE(server.Bindings.empty());
    const std::uint16_t port = server.Bindings[0].Port;
    EXPECT_NE(port, ntohs(a.sin_port));
    Socket v4(Connect(port));
    EXPECT_GE(v4.fd, 0);
    // With IPv6 available, the server binds a second socket on the same port.
    if (SystemOffersIPv6()) {
        ASSERT_EQ(server.Bindings.size(), 2u);
        EXPECT_EQ(server.Bindings[1].Port, port);
        Socket v6(Connect(port, true));
        EXPECT_GE(v6.fd, 0);
    }
    server.SetActive(false);
}

TEST(ServerStart, IPv6PeerAddressText) {
    if (!SystemOffersIPv6()) GTEST_SKIP() << "no IPv6 on this system";
    THTTPProxyServer server;
    server.DefaultPort = 0;
    std::mutex lock;
    std::string peer, local;
    std::atomic<bool> seen{false};
    server.OnConnect = [&](TServerContext& c) {
        std::lock_guard<std::mutex> g(lock);
        peer = c.Connection().Binding().PeerIP;
        local = c.Connection().Binding().IP;
        seen = true;
    };
    server.SetActive(true);
    Socket c(Connect(server.Bindings[0].Port, true));
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(WaitFor([&] { return seen.load(); }));
    {
        std::lock_guard<std::mutex> g(lock);
        // Both ends are the IPv6 loopback, written as eight groups with no shortening.
        EXPECT_EQ(peer, "0:0:0:0:0:0:0:1");
        EXPECT_EQ(local, "0:0:0:0:0:0:0:1");
    }
    server.SetActive(false);
}

}  // namespace
