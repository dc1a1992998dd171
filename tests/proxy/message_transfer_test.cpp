// Moving one message each way: Content-Length, bodies, transfer modes, the document event.
#include "proxy/message_transfer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/origin_server.h"
#include "tests/support/test_net.h"

using namespace testnet;

namespace {

// Drives a TRelayProxy between a client socket and a scripted TOriginServer, in both transfer
// modes, and checks what each side receives. Most tests loop over kModes and start one proxy per
// mode. Within a mode they make one exchange per row, each with a fresh origin, so the rows share
// the proxy but not the origin. Handlers installed on proxy.Server run on the proxy's threads, so
// what they record is guarded by a mutex and read only after Exchange has returned. Where it is
// checked, the origin receives the request line rewritten to a path and HTTP/1.0.
const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
const THTTPProxyTransferMode kModes[] = {tmFullDocument, tmStreaming};

// Only labels SCOPED_TRACE output; any mode other than tmStreaming prints as full document.
const char* ModeName(THTTPProxyTransferMode mode) {
    return mode == tmStreaming ? "streaming" : "full document";
}

// Bytes that do not repeat on any block boundary: a prime-sized run, copied over and over.
std::string Pattern(std::size_t size) {
    // The run is built on every call: for example i = 251 gives (7781 + 1) % 253 = 192, so every
    // byte lies in 0..252.
    std::string run(65521, '\0');
    for (std::size_t i = 0; i < run.size(); ++i)
        run[i] = static_cast<char>((i * 31 + i / 251) % 253);
    std::string s;
    s.reserve(size);
    while (s.size() < size) s.append(run, 0, std::min(run.size(), size - s.size()));
    return s;
}

// How a Content-Length line set is read: a length, no length, or a refusal.
constexpr long kNone = -1;
// Both markers are negative, so neither matches a real length; RequestTable maps kNone to zero
// forwarded body bytes.
constexpr long kRefused = -2;
struct LengthRow {
    std::string lines;  // header lines, each with CR LF
    long expected;
    // Every row sends these twenty bytes unless it gives its own body. Each announced length is at
    // most twenty, so the bytes past it show what the relay held back.
    std::string body = "0123456789abcdefghij";
};
// Each row serves both as request lines and as response lines. A duplicate length takes the first
// value, the field name matches in any case, and a space before the colon or an empty value counts
// as no length. Negative, non-numeric and too-large values are refused. The chunked row has no
// length: as a request, no body goes through; as a response, its raw chunks are passed until the
// origin closes.
const LengthRow kLengthRows[] = {
    {"Content-Length: 0x10\r\n", 16},
    {"Content-Length: $10\r\n", 16},
    {"Content-Length: x10\r\n", 16},
    {"Content-Length: +7\r\n", 7},
    {"Content-Length:    7   \r\n", 7},
    {"Content-Length: 3\r\nContent-Length: 9\r\n", 3},
    {"content-length: 4\r\n", 4},
    {"Content-Length : 4\r\n", kNone},
    {"Content-Length:\r\n", kNone},
    {"Content-Length: 0\r\n", 0},
    {"Content-Length: -0\r\n", 0},
    {"Content-Length: abc\r\n", kRefused},
    {"Content-Length: -1\r\n", kRefused},
    {"Content-Length: 9223372036854775808\r\n", kRefused},
    {"Transfer-Encoding: chunked\r\n", kNone, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
};

TEST(ContentLength, RequestTable) {
    for (auto mode : kModes) {
        TRelayProxy proxy;
        proxy.Start(mode);
        for (const auto& r : kLengthRows) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ": " + r.lines);
            TOriginServer origin({.Response = kOk});
            // Exchange reports whether the proxy closed the client connection afterwards; every
            // row expects that it did.
            bool closed = false;
            // The body bytes come with the header lines, more of them than announced.
            const std::string got = proxy.Exchange(
                "POST " + origin.Url("/") + " HTTP/1.1\r\n" + r.lines + "\r\n" + r.body, &closed);
            EXPECT_TRUE(closed);
            ASSERT_TRUE(origin.WaitFinished());
            // The origin should see the header lines exactly as sent, after a request line
            // rewritten to the path and HTTP/1.0.
            const std::string head = "POST / HTTP/1.0\r\n" + r.lines + "\r\n";
            if (r.expected == kRefused) {
                // A refused request gets a bare 400, and nothing at all reaches the origin.
                EXPECT_EQ(got, "HTTP/1.0 400 Bad Request\r\n\r\n");
                EXPECT_EQ(origin.Received(), "");
            } else {
                EXPECT_EQ(got, kOk);
                // kNone maps to zero here. For the row "Content-Length: +7" the origin gets the
                // head plus "0123456"; for the chunked row it gets only the head.
                const std::size_t sent = r.expected > 0 ? std::size_t(r.expected) : 0;
                EXPECT_EQ(origin.Received(), head + r.body.substr(0, sent));
            }
        }
    }
}

TEST(ContentLength, ResponseTable) {
    for (auto mode : kModes) {
        TRelayProxy proxy;
        proxy.Start(mode);
        for (const auto& r : kLengthRows) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ": " + r.lines);
            // The same lines now come from the origin, followed by all of the row's body bytes.
            const std::string head = "HTTP/1.1 200 OK\r\n" + r.lines + "\r\n";
            TOriginServer origin({.Response = head + r.body});
            bool closed = false;
            const std::string got =
                proxy.Exchange("GET " + origin.Url("/") + " HTTP/1.1\r\n\r\n", &closed);
            EXPECT_TRUE(closed);
            // A refused response becomes a bare 502. Without a length, everything up to the
            // origin's close is passed on. Otherwise the relay stops at the announced count, e.g.
            // "0x10" yields the head plus the first sixteen bytes.
            if (r.expected == kRefused)
                EXPECT_EQ(got, "HTTP/1.0 502 Bad Gateway\r\n\r\n");
            else if (r.expected == kNone)
                EXPECT_EQ(got, head + r.body);  // until the origin closed
            else
                EXPECT_EQ(got, head + r.body.substr(0, std::size_t(r.expected)));
            ASSERT_TRUE(origin.WaitFinished());
            // Whatever the response, the origin got the GET rewritten to its path and HTTP/1.0,
            // with no header lines added.
            EXPECT_EQ(origin.Received(), "GET / HTTP/1.0\r\n\r\n");
        }
    }
}

TEST(RequestBody, TakenFromTheBufferAndNoFurther) {
    for (auto mode : kModes) {
        SCOPED_TRACE(ModeName(mode));
        // The response hook runs on a proxy thread, so leftOver is written under this lock there
        // and read under it below.
        std::mutex lock;
        std::size_t leftOver = 0;
        TRelayProxy proxy;
        proxy.Server.OnHTTPResponse = [&](THTTPProxyServerContext& c) {
            std::lock_guard<std::mutex> guard(lock);
            // Records how many client bytes are still unread when the response phase begins.
            leftOver = c.Connection().InputBufferSize();
        };
        proxy.Start(mode);
        TOriginServer origin({.Response = kOk});
        // One send: the body and five bytes more arrive together with the header lines.
        EXPECT_EQ(proxy.Exchange("POST " + origin.Url("/") +
                                 " HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345EXTRA"),
                  kOk);
        ASSERT_TRUE(origin.WaitFinished());
        EXPECT_EQ(origin.Received(), "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n12345");
        std::lock_guard<std::mutex> guard(lock);
        // The five bytes of EXTRA past Content-Length: 5 stayed in the client connection's buffer
        // instead of being forwarded.
        EXPECT_EQ(leftOver, 5u);
    }
}

TEST(TransferMode, StreamingForwardsBeforeTheBodyIsComplete) {
    // The origin pauses after more than two blocks of a longer body.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    // The body is 100000 bytes, and the origin holds after 70000 of them, more than the 65536 of
    // two 32768-byte blocks.
    const std::string whole = head + Pattern(100000);
    for (auto mode : kModes) {
        SCOPED_TRACE(ModeName(mode));
        TRelayProxy proxy;
        proxy.Start(mode);
        TOriginServer origin({.Response = whole, .HoldAt = head.size() + 70000});
        Socket client(Connect(proxy.Port()));
        SendAll(client, "GET " + origin.Url("/") + " HTTP/1.1\r\n\r\n");
        std::string early;
        if (mode == tmStreaming) {
            // The header lines and at least one whole block come through during the pause.
            early = ReadAtLeast(client, head.size() + 32768);
            EXPECT_GE(early.size(), head.size() + 32768);
        } else {
            EXPECT_TRUE(StaysSilent(client, 300ms));  // nothing before the whole body is in
        }
        // After the release, both modes must deliver the whole response byte for byte; early stays
        // empty in full-document mode.
        origin.Release();
        EXPECT_TRUE(early + ReadUntilClose(client, 10000ms) == whole);
    }
}

TEST(TransferMode, EarlyCloseByTheClient) {
    for (auto mode : kModes) {
        SCOPED_TRACE(ModeName(mode));
        TRelayProxy proxy;
        proxy.Start(mode);
        // Answer = false: the origin never replies, so any output the client got would have to
        // come from the relay itself.
        TOriginServer origin({.Response = "", .Answer = false});
        Socket client(Connect(proxy.Port()));
        SendAll(client, "POST " + origin.Url("/") + " HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
        ::shutdown(client, SHUT_WR);
        bool closed = false;
        EXPECT_EQ(ReadUntilClose(client, 10000ms, &closed), "");
        EXPECT_TRUE(closed);
        ASSERT_TRUE(origin.WaitFinished());
        // Streaming had already passed on the head and the four bytes. Full-document mode had sent
        // only the rewritten request line when the body fell short.
        EXPECT_EQ(origin.Received(), mode == tmStreaming
                                         ? "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123"
                                         : "POST / HTTP/1.0\r\n");
    }
}

TEST(TransferMode, EarlyCloseByTheOrigin) {
    // The origin pauses after its header lines, then sends 40 of 100 bytes and closes or
    // resets: a streaming client still gets those 40, a full-document client nothing.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const std::string part = Pattern(40);
    for (auto mode : kModes) {
        TRelayProxy proxy;
        proxy.Start(mode);
        // Close and reset run against the same proxy, with one fresh origin each and the same
        // expected outcome.
        for (auto end : {TOriginScript::enClose, TOriginScript::enReset}) {
            SCOPED_TRACE(std::string(ModeName(mode)) +
                         (end == TOriginScript::enReset ? ", reset" : ", close"));
            // HoldAt pauses the origin after the header lines; End chooses how it finishes after
            // the 40 bytes.
            TOriginServer origin({.Response = head + part, .HoldAt = head.size(), .End = end});
            Socket client(Connect(proxy.Port()));
            SendAll(client, "GET " + origin.Url("/") + " HTTP/1.1\r\n\r\n");
            std::string got;
            // Reading the head during the pause shows that streaming passes it on before any body;
            // full-document mode reads nothing until after the release.
            if (mode == tmStreaming) got = ReadAtLeast(client, head.size());
            origin.Release();
            bool closed = false;
            got += ReadUntilClose(client, 10000ms, &closed);
            EXPECT_EQ(got, mode == tmStreaming ? head + part : "");
            EXPECT_TRUE(closed);
        }
    }
}

TEST(BodilessResponses, CompleteWithoutWaitingForTheOrigin) {
    struct Row {
        std::string method, head;
    };
    // Every row would wait for a body if its length were obeyed. HEAD in any case is bodiless,
    // even with an unparsable length that ResponseTable otherwise refuses, and 204, 304 and 101
    // ignore their Content-Length.
    const Row rows[] = {
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
        {"head", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n"},
        {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"},
        {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n"},
        {"GET", "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
    };
    for (auto mode : kModes) {
        TRelayProxy proxy;
        proxy.Start(mode);
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ": " + r.method + " " + r.head);
            // The origin keeps its connection open: only the relay can end the exchange.
            TOriginServer origin({.Response = r.head, .End = TOriginScript::enKeepOpen});
            bool closed = false;
            // The reply must be exactly the header lines, and the relay must close the client by
            // itself within 5000 ms.
            EXPECT_EQ(proxy.Exchange(r.method + " " + origin.Url("/") + " HTTP/1.1\r\n\r\n",
                                     &closed, 5000ms),
                      r.head);
            EXPECT_TRUE(closed);
        }
    }
}

// One OnHTTPDocument call as the handler saw it: who sent the body, the stream's size and position
// on entry, and its bytes.
struct DocumentSeen {
    THTTPProxyTransferSource source;
    std::int64_t size, position;
    std::string content;
};

std::string ReadAll(TStream& stream) {
    // Sizes the buffer by Size(), rewinds, then keeps only what Read returned, so a stream
    // yielding fewer bytes than it claims gives a shorter string.
    std::string out(static_cast<std::size_t>(stream.Size()), '\0');
    stream.SetPosition(0);
    out.resize(stream.Read(out.data(), out.size()));
    return out;
}

TEST(DocumentEvent, SeesEachBodyWholeAtItsStart) {
    std::mutex lock;
    std::vector<DocumentSeen> seen;
    TRelayProxy proxy;
    proxy.Server.OnHTTPDocument = [&](THTTPProxyServerContext& c, std::unique_ptr<TStream>& s) {
        std::lock_guard<std::mutex> guard(lock);
        // Size and position are taken before ReadAll moves the position.
        DocumentSeen d{c.TransferSource, s->Size(), s->Position(), ""};
        d.content = ReadAll(*s);
        seen.push_back(d);
    };
    proxy.Start(tmFullDocument);

    struct Row {
        std::string request, response;
        std::vector<std::string> documents;  // request body first when it has one
    };
    // The second row sends a zero-length body each way yet expects one document, and the check
    // below marks it as coming from the server. So a zero-length request body raises no event,
    // while a zero-length response body does. The third row has no request body, and its response
    // is read until close.
    const Row rows[] = {
        {"Content-Length: 10\r\n\r\n0123456789",
         "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nanswer",
         {"0123456789", "answer"}},
        {"Content-Length: 0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", {""}},
        {"\r\n", "HTTP/1.0 200 OK\r\n\r\nuntil close", {"until close"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.request);
        {
            std::lock_guard<std::mutex> guard(lock);
            seen.clear();
        }
        TOriginServer origin({.Response = r.response});
        EXPECT_EQ(proxy.Exchange("POST " + origin.Url("/") + " HTTP/1.1\r\n" + r.request),
                  r.response);
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(seen.size(), r.documents.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // With two documents the first is the request body; a lone document is the response's.
            const bool isRequest = seen.size() == 2 && i == 0;
            EXPECT_EQ(seen[i].source, isRequest ? tsClient : tsServer);
            EXPECT_EQ(seen[i].size, std::int64_t(r.documents[i].size()));
            // Each stream is handed to the handler rewound to its start.
            EXPECT_EQ(seen[i].position, 0);
            EXPECT_EQ(seen[i].content, r.documents[i]);
        }
    }
}

// A stream that claims more bytes than it yields.
class TShortStream : public TStream {
  public:
    // Size claims 100, but Read stops at 10: from position 4 with count 100 it returns 6, and from
    // 10 onwards it returns 0.
    std::int64_t Size() const override { return 100; }
    std::int64_t Position() const override { return position_; }
    void SetPosition(std::int64_t p) override { position_ = p; }
    std::size_t Read(void* buffer, std::size_t count) override {
        const std::size_t n = position_ < 10 ? std::min<std::size_t>(count, 10 - position_) : 0;
        std::memset(buffer, 's', n);
        position_ += static_cast<std::int64_t>(n);
        return n;
    }
    // Writes are discarded.
    void Write(const void*, std::size_t) override {}

  private:
    std::int64_t position_ = 0;
};

TEST(DocumentEvent, HandlerReplacesTheBody) {
    std::mutex lock;
    std::unique_ptr<TStream> taken;
    bool shortStream = false;
    TRelayProxy proxy;
    proxy.Server.OnHTTPDocument = [&](THTTPProxyServerContext& c, std::unique_ptr<TStream>& s) {
        std::lock_guard<std::mutex> guard(lock);
        // Moving out of s takes over the relay's stream, which holds the origin's "original", so
        // it can be checked after the exchange.
        taken = std::move(s);  // the replaced stream is the handler's now
        if (shortStream) {
            s = std::make_unique<TShortStream>();
            return;
        }
        auto replacement = std::make_unique<TMemoryStream>();
        // The client still receives REPLACED although the stream sits at its end, so the relay
        // sends from the start, not from the current position.
        replacement->Write("REPLACED", 8);  // left positioned at its end
        s = std::move(replacement);
        // In this response the last header line is the Content-Length one; the handler rewrites it
        // to match the new body.
        c.Headers.back() = "Content-Length: 8";
    };
    proxy.Start(tmFullDocument);

    TOriginServer origin({.Response = "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\noriginal"});
    EXPECT_EQ(proxy.Exchange("GET " + origin.Url("/") + " HTTP/1.1\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nREPLACED");
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_TRUE(taken);
        EXPECT_EQ(ReadAll(*taken), "original");
        // Set under the lock, so the handler in the next exchange sees the switch.
        shortStream = true;
    }
    // Ten bytes of a claimed hundred go out, then the exchange fails and the client is closed.
    bool closed = false;
    EXPECT_EQ(proxy.Exchange("GET " + origin.Url("/") + " HTTP/1.1\r\n\r\n", &closed),
              "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nssssssssss");
    EXPECT_TRUE(closed);
}

TEST(LargeBodies, PastTheCeilingAreStreamedWhole) {
    // Bodies above the in-memory ceiling still arrive byte for byte, without the document
    // event; one exactly at the ceiling is still held whole.
    const auto ceiling = static_cast<std::size_t>(kFullDocumentCeiling);
    const std::string big = Pattern(70u * 1024 * 1024);
    std::mutex lock;
    std::vector<std::int64_t> documents;
    TRelayProxy proxy;
    proxy.Server.OnHTTPDocument = [&](THTTPProxyServerContext& c, std::unique_ptr<TStream>& s) {
        std::lock_guard<std::mutex> guard(lock);
        // Only response bodies are recorded; these GETs carry no request body.
        if (c.TransferSource == tsServer) documents.push_back(s->Size());
    };
    proxy.Start(tmFullDocument);

    struct Row {
        const char* name;
        std::size_t size;
        bool announced;
    };
    const Row rows[] = {
        {"announced, above the ceiling", big.size(), true},
        {"until close, above the ceiling", big.size(), false},
        {"until close, at the ceiling", ceiling, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard<std::mutex> guard(lock);
            documents.clear();
        }
        const std::string head =
            r.announced
                ? "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(r.size) + "\r\n\r\n"
                : "HTTP/1.0 200 OK\r\n\r\n";
        std::string response = head;
        response.append(big, 0, r.size);
        TOriginServer origin({.Response = std::move(response)});
        bool closed = false;
        const std::string got =
            proxy.Exchange("GET " + origin.Url("/") + " HTTP/1.1\r\n\r\n", &closed, 60000ms);
        EXPECT_TRUE(closed);
        ASSERT_EQ(got.size(), head.size() + r.size);
        EXPECT_TRUE(got.compare(0, head.size(), head) == 0);
        // memcmp compares the body in place, without copying it out of got.
        EXPECT_TRUE(std::memcmp(got.data() + head.size(), big.data(), r.size) == 0);
        std::lock_guard<std::mutex> guard(lock);
        // Above the ceiling no event fires; exactly at the ceiling a single one fires, with the
        // full size.
        if (r.size > ceiling)
            EXPECT_TRUE(documents.empty());
        else
            EXPECT_EQ(documents, std::vector<std::int64_t>{std::int64_t(r.size)});
    }
}

}  // namespace
