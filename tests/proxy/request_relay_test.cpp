// The relay of GET, POST and HEAD: target split, header capture, events, outbound connect.
#include "proxy/request_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/origin_server.h"
#include "tests/support/test_net.h"

using namespace testnet;

namespace {

const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A client that sends request, optionally half-closes, and reads until the proxy closes.
std::string ClientExchange(std::uint16_t port, const std::string& request, bool halfClose,
                           bool* closed) {
    Socket client(Connect(port));
    SendAll(client, request);
    if (halfClose) ::shutdown(client, SHUT_WR);
    return ReadUntilClose(client, 10000ms, closed);
}

TEST(TargetSplit, Table) {
    struct Row {
        std::string target, protocol, username, password, host, port;
        std::uint16_t outboundPort;
        std::string path, document, params, bookmark, upstream;
    };
    const Row rows[] = {
        {"http://origin:81/a/b?c#d", "http", "", "", "origin", "81", 81, "/a/", "b", "c#d", "",
         "/a/b?c#d"},
        {"http://origin/a/b#frag", "http", "", "", "origin", "", 80, "/a/", "b", "", "frag",
         "/a/b"},
        {"http://origin", "http", "", "", "origin", "", 80, "/", "", "", "", "/"},
        {"http://origin/a/b/", "http", "", "", "origin", "", 80, "/a/b/", "", "", "", "/a/b/"},
        {"http://origin?x", "http", "", "", "origin", "", 80, "/", "", "x", "", "/?x"},
        {"http://origin/a?", "http", "", "", "origin", "", 80, "/", "a", "", "", "/a"},
        {"http://origin/a?b/c", "http", "", "", "origin", "", 80, "/", "a", "b/c", "", "/a?b/c"},
        {"http://origin/a#b/c", "http", "", "", "origin", "", 80, "/a#b/", "c", "", "", "/a#b/c"},
        {"HTTPS://origin/x", "HTTPS", "", "", "origin", "", 80, "/", "x", "", "", "/x"},
        {"http://user:secret@origin:8080/x", "http", "user", "secret", "origin", "8080", 8080, "/",
         "x", "", "", "/x"},
        {"http://user@origin/x", "http", "user", "", "origin", "", 80, "/", "x", "", "", "/x"},
        {"http://:secret@origin/x", "http", "", "", "origin", "", 80, "/", "x", "", "", "/x"},
        {"http://[::1]:8080/x", "http", "", "", "::1", "8080", 8080, "/", "x", "", "", "/x"},
        {"http://origin:abc/", "http", "", "", "origin", "abc", 80, "/", "", "", "", "/"},
        {"http://origin:0x51/", "http", "", "", "origin", "0x51", 81, "/", "", "", "", "/"},
        {"http://origin:65617/", "http", "", "", "origin", "65617", 81, "/", "", "", "", "/"},
        {"http://origin:0/", "http", "", "", "origin", "0", 0, "/", "", "", "", "/"},
        {"http://origin\\a\\b?c\\d", "http", "", "", "origin", "", 80, "/a/", "b", "c\\d", "",
         "/a/b?c\\d"},
        {"/path/doc?q", "", "", "", "", "", 80, "/path/", "doc", "q", "", "/path/doc?q"},
        {"origin:8080", "", "", "", "", "", 80, "", "origin:8080", "", "", "origin:8080"},
    };

    // The same targets through a running proxy: what the before-command event sees. The
    // handler refuses each request, so no name is ever resolved or connected.
    struct Seen {
        std::string target, document, host;
        std::uint16_t port = 0;
    };
    std::mutex lock;
    std::optional<Seen> seen;
    TRelayProxy proxy;
    proxy.Server.OnHTTPBeforeCommand = [&](THTTPProxyServerContext& c) {
        std::lock_guard<std::mutex> guard(lock);
        seen = Seen{c.Target, c.Document, c.OutboundClient()->Host, c.OutboundClient()->Port};
        c.Connection().Disconnect();
    };
    proxy.Start();

    for (const auto& r : rows) {
        SCOPED_TRACE(r.target);
        const TURISplit s = SplitTarget(r.target);
        EXPECT_EQ(s.Protocol, r.protocol);
        EXPECT_EQ(s.Username, r.username);
        EXPECT_EQ(s.Password, r.password);
        EXPECT_EQ(s.Host, r.host);
        EXPECT_EQ(s.Port, r.port);
        EXPECT_EQ(PortFromText(s.Port, 80), r.outboundPort);
        EXPECT_EQ(s.Path, r.path);
        EXPECT_EQ(s.Document, r.document);
        EXPECT_EQ(s.Params, r.params);
        EXPECT_EQ(s.Bookmark, r.bookmark);
        EXPECT_EQ(s.GetPathAndParams(), r.upstream);

        {
            std::lock_guard<std::mutex> guard(lock);
            seen.reset();
        }
        bool closed = false;
        EXPECT_EQ(proxy.Exchange("GET " + r.target + " HTTP/1.1\r\n\r\n", &closed), "");
        EXPECT_TRUE(closed);
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->target, r.target);
        EXPECT_EQ(seen->document, r.upstream);
        EXPECT_EQ(seen->host, r.host);
        EXPECT_EQ(seen->port, r.outboundPort);
    }
}

TEST(RequestRelay, LinesGoBothWaysAsReceived) {
    // The origin's lines carry a bare LF and 8-bit bytes; the client gets CR LF and '?'.
    TRelayProxy proxy;
    proxy.Start();
    const std::string response =
        "HTTP/1.1 200 OK\r\nServer: caf\xC3\xA9\nX-Keep:  spaced \r\nContent-Length: "
        "5\r\n\r\nhello";
    const std::string toClient =
        "HTTP/1.1 200 OK\r\nServer: caf??\r\nX-Keep:  spaced \r\nContent-Length: 5\r\n\r\nhello";
    TOriginServer origin({.Response = response});
    const std::string long16383 = "X: " + std::string(16380, 'a');
    const std::string long16384 = "X: " + std::string(16381, 'b');
    struct Row {
        std::string name, request, upstream;
    };
    const Row rows[] = {
        {"browser",
         "GET " + origin.Url("/index.html?x=1") +
             " HTTP/1.1\r\nHost: origin\r\nUser-Agent: Agent/5.0\r\n"
             "Proxy-Connection: keep-alive\r\n\r\n",
         "GET /index.html?x=1 HTTP/1.0\r\nHost: origin\r\nUser-Agent: Agent/5.0\r\n"
         "Proxy-Connection: keep-alive\r\n\r\n"},
        {"lower-case command", "get " + origin.Url("/") + " HTTP/1.1\r\n\r\n",
         "GET / HTTP/1.0\r\n\r\n"},
        {"line rules",
         "POST  " + origin.Url("/p") +
             "  HTTP/1.1\nHost: origin\nX-Accent: caf\xC3\xA9\r\n"
             "X-Cr: a\rb\r\nX-Fold: one\r\n  two\r\nNoColon\r\n\n",
         "POST /p HTTP/1.0\r\nHost: origin\r\nX-Accent: caf??\r\nX-Cr: a\rb\r\n"
         "X-Fold: one\r\n  two\r\nNoColon\r\n\r\n"},
        {"16383 bytes and CR LF",
         "GET " + origin.Url("/") + " HTTP/1.1\r\n" + long16383 + "\r\n\r\n",
         "GET / HTTP/1.0\r\n" + long16383 + "\r\n\r\n"},
        {"16384 bytes and LF", "GET " + origin.Url("/") + " HTTP/1.1\r\n" + long16384 + "\n\r\n",
         "GET / HTTP/1.0\r\n" + long16384 + "\r\n\r\n"},
    };
    std::size_t index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool closed = false;
        EXPECT_EQ(proxy.Exchange(row.request, &closed), toClient);
        EXPECT_TRUE(closed);
        ASSERT_TRUE(origin.WaitFinished(++index));
        EXPECT_EQ(origin.Received(index - 1), row.upstream);
    }
}

TEST(RequestRelay, HeaderCaptureFailuresWriteNothing) {
    // Rows that fail end with nothing written either way; the bounds themselves pass.
    std::mutex lock;
    int before = 0;
    TRelayProxy proxy;
    proxy.Server.OnHTTPBeforeCommand = [&](THTTPProxyServerContext&) {
        std::lock_guard<std::mutex> guard(lock);
        ++before;
    };
    proxy.Start();

    std::string fullHeaders;  // exactly the bound, counting CR LF: 64 lines of 16382 bytes
    for (int i = 0; i < 64; ++i) fullHeaders += "X-Fill: " + std::string(16374, 'f') + "\r\n";
    struct Row {
        std::string name, headers;
        bool halfClose, accepted;
    };
    const Row rows[] = {
        {"line of 16384 bytes and CR LF", "X: " + std::string(16381, 'b') + "\r\n\r\n", false,
         false},
        {"headers at the bound", fullHeaders + "\r\n", false, true},
        {"headers past the bound", fullHeaders + "X: y\r\n\r\n", false, false},
        {"client closes before its empty line", "Host: origin\r\nX-Partial", true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TOriginServer origin({.Response = kOk});
        {
            std::lock_guard<std::mutex> guard(lock);
            before = 0;
        }
        bool closed = false;
        const std::string got =
            ClientExchange(proxy.Port(), "GET " + origin.Url("/") + " HTTP/1.1\r\n" + r.headers,
                           r.halfClose, &closed);
        EXPECT_TRUE(closed);
        if (r.accepted) {
            EXPECT_EQ(got, kOk);
            ASSERT_TRUE(origin.WaitFinished());
            EXPECT_TRUE(origin.Received() == "GET / HTTP/1.0\r\n" + r.headers);
        } else {
            EXPECT_EQ(got, "");
            EXPECT_EQ(origin.SettledConnections(), 0u);
            std::lock_guard<std::mutex> guard(lock);
            EXPECT_EQ(before, 0);
        }
    }
}

TEST(RequestRelay, EventsSeeAndSteerTheExchange) {
    struct Seen {
        std::string command, target, document;
        THeaderList requestHeaders, responseHeaders;
        THTTPProxyTransferMode requestMode = tmStreaming, responseMode = tmStreaming;
        THTTPProxyTransferSource requestSource = tsServer, responseSource = tsClient;
        bool outboundConnected = true;
        int responses = 0;
    } seen;
    std::mutex lock;
    TRelayProxy proxy;
    proxy.Server.OnHTTPBeforeCommand = [&](THTTPProxyServerContext& c) {
        std::lock_guard<std::mutex> guard(lock);
        seen.command = c.Command;
        seen.target = c.Target;
        seen.document = c.Document;
        seen.requestHeaders = c.Headers;
        seen.requestMode = c.TransferMode;
        seen.requestSource = c.TransferSource;
        seen.outboundConnected = c.OutboundClient()->Connected();
        c.Headers.push_back("X-Added: by hook");
        c.TransferMode = tmStreaming;  // for the request only
    };
    proxy.Server.OnHTTPResponse = [&](THTTPProxyServerContext& c) {
        std::lock_guard<std::mutex> guard(lock);
        ++seen.responses;
        seen.responseHeaders = c.Headers;
        seen.responseMode = c.TransferMode;
        seen.responseSource = c.TransferSource;
        c.Headers.erase(c.Headers.begin() + 1);
    };
    proxy.Start();

    TOriginServer origin(
        {.Response = "HTTP/1.1 200 OK\r\nX-Drop: me\r\nContent-Length: 2\r\n\r\nok"});
    const std::string target = origin.Url("/a/b?q=1#top");
    EXPECT_EQ(proxy.Exchange("post " + target + " HTTP/1.1\r\nHost: origin\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(origin.WaitFinished());
    EXPECT_EQ(origin.Received(),
              "POST /a/b?q=1#top HTTP/1.0\r\nHost: origin\r\nX-Added: by hook\r\n\r\n");

    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen.command, "POST");
    EXPECT_EQ(seen.target, target);
    EXPECT_EQ(seen.document, "/a/b?q=1#top");  // a fragment after the query stays with it
    EXPECT_EQ(seen.requestHeaders, THeaderList{"Host: origin"});
    EXPECT_EQ(seen.requestMode, tmFullDocument);
    EXPECT_EQ(seen.requestSource, tsClient);
    EXPECT_FALSE(seen.outboundConnected);
    EXPECT_EQ(seen.responses, 1);
    EXPECT_EQ(seen.responseHeaders,
              (THeaderList{"HTTP/1.1 200 OK", "X-Drop: me", "Content-Length: 2"}));
    EXPECT_EQ(seen.responseMode, tmFullDocument);
    EXPECT_EQ(seen.responseSource, tsServer);
}

TEST(RequestRelay, HandlerRefusesOrRedirects) {
    TOriginServer named({.Response = kOk});
    TOriginServer other({.Response = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nother"});
    std::mutex lock;
    int responses = 0;
    TRelayProxy proxy;
    proxy.Server.OnHTTPBeforeCommand = [&](THTTPProxyServerContext& c) {
        if (c.Document == "/block") c.Connection().Disconnect();
        if (c.Document == "/redirect") c.OutboundClient()->Port = other.Port();
    };
    proxy.Server.OnHTTPResponse = [&](THTTPProxyServerContext&) {
        std::lock_guard<std::mutex> guard(lock);
        ++responses;
    };
    proxy.Start();

    bool closed = false;
    EXPECT_EQ(proxy.Exchange("GET " + named.Url("/block") + " HTTP/1.1\r\n\r\n", &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(named.SettledConnections(), 0u);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(responses, 0);
    }

    EXPECT_EQ(proxy.Exchange("GET " + named.Url("/redirect") + " HTTP/1.1\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nother");
    ASSERT_TRUE(other.WaitFinished());
    EXPECT_EQ(other.Received(), "GET /redirect HTTP/1.0\r\n\r\n");
    EXPECT_EQ(named.SettledConnections(), 0u);
}

TEST(RequestRelay, HandlerStreamsTheRequestOnly) {
    std::mutex lock;
    std::vector<THTTPProxyTransferSource> documents;
    TRelayProxy proxy;
    proxy.Server.OnHTTPBeforeCommand = [](THTTPProxyServerContext& c) {
        c.TransferMode = tmStreaming;
    };
    proxy.Server.OnHTTPDocument = [&](THTTPProxyServerContext& c, std::unique_ptr<TStream>&) {
        std::lock_guard<std::mutex> guard(lock);
        documents.push_back(c.TransferSource);
    };
    proxy.Start(tmFullDocument);

    TOriginServer origin({.Response = kOk});
    Socket client(Connect(proxy.Port()));
    const std::string head = "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n";
    SendAll(client, "POST " + origin.Url("/") + " HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234");
    // Streamed: the first half is upstream while the client still owes the rest.
    EXPECT_TRUE(origin.WaitReceived([&](const std::string& s) { return s == head + "01234"; }));
    SendAll(client, "56789");
    EXPECT_EQ(ReadUntilClose(client, 10000ms), kOk);
    ASSERT_TRUE(origin.WaitFinished());
    EXPECT_EQ(origin.Received(), head + "0123456789");
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(documents, std::vector<THTTPProxyTransferSource>{tsServer});
}

TEST(RequestRelay, UnreachableTargetsWriteNothing) {
    std::uint16_t deadPort;
    {
        TOriginServer gone;
        deadPort = gone.Port();
    }
    std::mutex lock;
    std::vector<std::string> targets;
    TRelayProxy proxy;
    proxy.Server.OnHTTPBeforeCommand = [&](THTTPProxyServerContext& c) {
        std::lock_guard<std::mutex> guard(lock);
        targets.push_back(c.Target);
        if (c.Document == "/fail") throw EProxyError("handler failure");
    };
    proxy.Start();

    TOriginServer origin({.Response = kOk});
    struct Row {
        std::string line;
        bool raised;  // whether the before-command event saw it
    };
    const Row rows[] = {
        {"GET", false},
        {"GET /index.html HTTP/1.1", true},
        {"GET http://127.0.0.1:0/ HTTP/1.1", true},
        {"GET http://127.0.0.1:" + std::to_string(deadPort) + "/ HTTP/1.1", true},
        {"GET http://[::1]:" + std::to_string(origin.Port()) + "/ HTTP/1.1", true},
        {"GET " + origin.Url("/fail") + " HTTP/1.1", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        {
            std::lock_guard<std::mutex> guard(lock);
            targets.clear();
        }
        bool closed = false;
        EXPECT_EQ(proxy.Exchange(r.line + "\r\nHost: origin\r\n\r\n", &closed), "");
        EXPECT_TRUE(closed);
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(targets.size(), r.raised ? 1u : 0u);
    }
    EXPECT_EQ(origin.SettledConnections(), 0u);
}

TEST(RequestRelay, OriginFailingBeforeItsEmptyLineWritesNothing) {
    TRelayProxy proxy;
    proxy.Start();
    const std::string rows[] = {
        "HTTP/1.1 200 OK\r\nX-Partial: yes",
        "HTTP/1.1 200 OK\r\nX: " + std::string(16381, 'z') + "\r\n\r\n",
    };
    for (const auto& response : rows) {
        TOriginServer origin({.Response = response});
        bool closed = false;
        EXPECT_EQ(proxy.Exchange("GET " + origin.Url("/") + " HTTP/1.1\r\n\r\n", &closed), "");
        EXPECT_TRUE(closed);
        ASSERT_TRUE(origin.WaitFinished());
        EXPECT_EQ(origin.Received(), "GET / HTTP/1.0\r\n\r\n");
    }
}

}  // namespace
