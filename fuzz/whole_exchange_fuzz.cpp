// One whole client connection through the real dispatcher and request relay: the client's
// bytes arrive over a socket pair, the origin is a scripted server on a loopback port of its
// own, and the request hook points the outbound connection at it (as a hook may). What the
// client and the origin receive must be exactly what the rules say, byte for byte, and the
// hooks must see the fields the rules give them. Everything ends on its own: the client's
// and the origin's sending sides are closed after their bytes, and nothing waits on a timer.
//
// Input: byte 0 flags (bit 0 streaming by default; bit 1 the request hook switches the
// request's mode; bit 2 the request hook refuses the request; bit 3 the response hook
// switches the response's mode; bit 4 a document hook is set), bytes 1-2 the length of the
// client's part (little-endian), then the client's bytes, then the origin's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "proxy/command_dispatch.h"
#include "proxy/message_transfer.h"
#include "proxy/proxy_server.h"
#include "proxy/request_relay.h"
#include "proxy/socket_layer.h"
#include "proxy/text_helpers.h"

namespace {

using fuzzsupport::Show;

// ------------------------------------------------------------ the scripted origin

// Listens on a loopback port of its own (so no connection of an earlier input can be taken
// for this one), serves at most one connection: sends the script, closes its sending side,
// and takes everything the relay sends until the relay closes.
class Origin {
  public:
    explicit Origin(std::string script) : script_(std::move(script)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listenFd_, 4) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            fuzzsupport::Fail(__FILE__, __LINE__, "origin listener", std::to_string(errno));
        port = ntohs(a.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0)
            fuzzsupport::Fail(__FILE__, __LINE__, "pipe", std::to_string(errno));
        thread_ = std::thread([this] { Run(); });
    }

    // Tells whether the relay connected; waits until that connection has been served.
    void Finish(bool expectConnection) {
        char c = expectConnection ? 1 : 0;
        while (::write(wake_[1], &c, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }

    ~Origin() {
        if (thread_.joinable()) Finish(false);
        ::close(listenFd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    std::uint16_t port = 0;
    bool connected = false;
    std::string received;
    bool waitedTooLong = false;

  private:
    void Run() {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {
        }
        if (!(p[0].revents & POLLIN)) {
            char expect = 0;
            if (::read(wake_[0], &expect, 1) != 1 || !expect) return;
            // The relay has connected and finished; its connection is queued or about to
            // be. A bound here only guards the harness against a wrong expectation.
            pollfd l{listenFd_, POLLIN, 0};
            if (::poll(&l, 1, 10000) <= 0) {
                waitedTooLong = true;
                return;
            }
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        connected = true;
        Serve(fd);
        // Reset rather than linger: thousands of exchanges must not fill the port space.
        linger off{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        ::close(fd);
    }

    void Serve(int fd) {
        std::size_t sent = 0;
        bool writing = true, reading = true;
        if (script_.empty()) {
            ::shutdown(fd, SHUT_WR);
            writing = false;
        }
        char buf[65536];
        while (reading) {
            pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = ::send(fd, script_.data() + sent, script_.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
                if (writing && sent == script_.size()) {
                    ::shutdown(fd, SHUT_WR);
                    writing = false;
                }
            }
            if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n > 0) {
                    received.append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    reading = false;
                }
            }
        }
    }

    std::string script_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// ------------------------------------------------------------ the rules, read plainly

enum class Read { Line, Closed, TooLong };

// The line reader over a byte string.
struct Lines {
    std::string_view in;
    std::size_t pos = 0;

    Read Next(std::string& line) {
        std::size_t lf = in.find('\n', pos);
        std::size_t len = (lf == std::string_view::npos ? in.size() : lf) - pos;
        if (len > 16384) return Read::TooLong;
        if (lf == std::string_view::npos) return Read::Closed;
        line.assign(in.substr(pos, len));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (char& c : line)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
        pos = lf + 1;
        return Read::Line;
    }

    // Header lines up to the empty line; nothing when the capture fails.
    std::optional<THeaderList> Headers() {
        THeaderList out;
        std::size_t total = 0;
        std::string line;
        for (;;) {
            if (Next(line) != Read::Line) return std::nullopt;
            if (line.empty()) return out;
            total += line.size() + 2;
            if (total > 1024 * 1024) return std::nullopt;
            out.push_back(line);
        }
    }
};

std::string Wire(const THeaderList& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out + "\r\n";
}

bool IsVerb(const std::string& line, const char* verb, std::string& rest) {
    std::string_view v(verb);
    if (line.size() < v.size() || !SameTextAscii(std::string_view(line).substr(0, v.size()), v))
        return false;
    if (line.size() == v.size()) {
        rest.clear();
        return true;
    }
    if (line[v.size()] != ' ') return false;
    rest = line.substr(v.size() + 1);
    return true;
}

std::int64_t LengthOf(const THeaderList& headers, bool& unusable) {
    const std::string value = GetHeaderValue(headers, "Content-Length");
    const std::int64_t length = value.empty() ? -1 : ParseInt64(value).value_or(-1);
    unusable = !value.empty() && length < 0;
    return length;
}

int StatusOf(const std::string& statusLine) {
    std::size_t b = statusLine.find(' ');
    if (b == std::string::npos) return -1;
    b = statusLine.find_first_not_of(' ', b);
    if (b == std::string::npos) return -1;
    std::size_t e = statusLine.find(' ', b);
    std::string word = statusLine.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (word.size() != 3 || word.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(word);
}

struct Flags {
    bool streamingByDefault, switchRequest, refuse, switchResponse, documentHook;
};

struct Expected {
    std::string client;  // every byte the client receives
    std::string origin;  // every byte the origin receives
    bool connects = false;
    bool beforeHook = false;
    std::string command, target, document;
    THeaderList requestHeaders;
    bool responseHook = false;
    THeaderList responseHeaders;
    std::vector<std::pair<THTTPProxyTransferSource, std::string>> documents;
};

Expected Predict(std::string_view client, std::string_view script, const Flags& f) {
    Expected x;
    const THTTPProxyTransferMode byDefault = f.streamingByDefault ? tmStreaming : tmFullDocument;
    auto toggled = [](THTTPProxyTransferMode m) {
        return m == tmStreaming ? tmFullDocument : tmStreaming;
    };

    // Lines before the request: blank lines skipped, a leading blank answered "200 Ok", any
    // other line that no entry takes answered "400 " and the line.
    Lines lines{client};
    std::string line, rest;
    for (;;) {
        if (lines.Next(line) != Read::Line) return x;
        if (line.empty()) continue;
        if (line[0] == ' ') {
            x.client += "200 Ok\r\n";
            continue;
        }
        bool matched = false;
        for (const char* verb : {"GET", "POST", "HEAD"}) {
            if (IsVerb(line, verb, rest)) {
                x.command = verb;
                matched = true;
                break;
            }
        }
        if (matched) break;
        x.client += "400 " + line + "\r\n";
    }
    const std::vector<std::string> params = SplitParams(rest, ' ');
    if (params.empty()) return x;  // no target: the routine fails before anything
    x.target = params[0];
    x.document = SplitTarget(x.target).GetPathAndParams();
    auto requestHeaders = lines.Headers();
    if (!requestHeaders) return x;
    x.requestHeaders = *requestHeaders;
    x.beforeHook = true;
    if (f.refuse) return x;
    x.connects = true;

    // The request.
    const THTTPProxyTransferMode requestMode = f.switchRequest ? toggled(byDefault) : byDefault;
    bool unusable = false;
    const std::int64_t length = LengthOf(x.requestHeaders, unusable);
    if (unusable) {
        x.client += "HTTP/1.0 400 Bad Request\r\n\r\n";
        return x;
    }
    const std::string requestLine = x.command + " " + x.document + " HTTP/1.0\r\n";
    const std::string_view clientBody = client.substr(lines.pos);
    if (length > 0) {
        const bool streamed = requestMode == tmStreaming || length > kFullDocumentCeiling;
        if (clientBody.size() < static_cast<std::uint64_t>(length)) {
            x.origin = streamed ? requestLine + Wire(x.requestHeaders) + std::string(clientBody)
                                : requestLine;
            return x;
        }
        const std::string body(clientBody.substr(0, static_cast<std::size_t>(length)));
        x.origin = requestLine + Wire(x.requestHeaders) + body;
        if (!streamed && f.documentHook) x.documents.push_back({tsClient, body});
    } else {
        x.origin = requestLine + Wire(x.requestHeaders);
    }

    // The response.
    Lines response{script};
    auto responseHeaders = response.Headers();
    if (!responseHeaders) return x;
    x.responseHeaders = *responseHeaders;
    x.responseHook = true;
    const THTTPProxyTransferMode responseMode = f.switchResponse ? toggled(byDefault) : byDefault;
    const int status = x.responseHeaders.empty() ? -1 : StatusOf(x.responseHeaders[0]);
    const bool bodiless =
        x.command == "HEAD" || (status >= 100 && status <= 199) || status == 204 || status == 304;
    const std::int64_t responseLength = LengthOf(x.responseHeaders, unusable);
    if (unusable && !bodiless) {
        x.client += "HTTP/1.0 502 Bad Gateway\r\n\r\n";
        return x;
    }
    const std::string head = Wire(x.responseHeaders);
    if (bodiless) {
        x.client += head;
        return x;
    }
    const std::string_view serverBody = script.substr(response.pos);
    const bool streamed = responseMode == tmStreaming || responseLength > kFullDocumentCeiling;
    if (responseLength >= 0 && serverBody.size() < static_cast<std::uint64_t>(responseLength)) {
        if (streamed) x.client += head + std::string(serverBody);
        return x;
    }
    const std::string body(responseLength >= 0
                               ? serverBody.substr(0, static_cast<std::size_t>(responseLength))
                               : serverBody);
    x.client += head + body;
    if (!streamed && f.documentHook) x.documents.push_back({tsServer, body});
    return x;
}

// ------------------------------------------------------------ the run

struct Seen {
    Flags flags{};
    std::uint16_t originPort = 0;
    THTTPProxyTransferMode byDefault = tmFullDocument;
    bool beforeHook = false, responseHook = false;
    std::string command, target, document;
    THeaderList requestHeaders, responseHeaders;
    std::vector<std::pair<THTTPProxyTransferSource, std::string>> documents;
};

Seen* seen = nullptr;

THTTPProxyServer& Server() {
    static THTTPProxyServer* server = [] {
        auto* s = new THTTPProxyServer;  // never activated: it carries the settings and hooks
        s->OnHTTPBeforeCommand = [](THTTPProxyServerContext& c) {
            FUZZ_CHECK(!seen->beforeHook, "request hook raised twice");
            seen->beforeHook = true;
            seen->command = c.Command;
            seen->target = c.Target;
            seen->document = c.Document;
            seen->requestHeaders = c.Headers;
            FUZZ_CHECK(c.TransferSource == tsClient, "request hook with the server as source");
            FUZZ_CHECK(c.TransferMode == seen->byDefault, "request hook without the default mode");
            TTCPClient* outbound = c.OutboundClient();
            FUZZ_CHECK(outbound && !outbound->Connected(),
                       "request hook without a fresh outbound client");
            outbound->Host = "127.0.0.1";  // whatever the target named: only the scripted origin
            outbound->Port = seen->originPort;
            if (seen->flags.switchRequest)
                c.TransferMode = c.TransferMode == tmStreaming ? tmFullDocument : tmStreaming;
            if (seen->flags.refuse) c.Connection().Disconnect();
        };
        s->OnHTTPResponse = [](THTTPProxyServerContext& c) {
            FUZZ_CHECK(!seen->responseHook, "response hook raised twice");
            seen->responseHook = true;
            seen->responseHeaders = c.Headers;
            FUZZ_CHECK(c.TransferSource == tsServer, "response hook with the client as source");
            FUZZ_CHECK(c.TransferMode == seen->byDefault, "response hook without the default mode");
            if (seen->flags.switchResponse)
                c.TransferMode = c.TransferMode == tmStreaming ? tmFullDocument : tmStreaming;
        };
        return s;
    }();
    return *server;
}

const TCommandHandlers& Table() {
    static TCommandHandlers* table = [] {
        auto* t = new TCommandHandlers;
        THTTPProxyServer& s = Server();
        t->ExceptionReply = &s.ExceptionReply;
        t->ReplyUnknownCommand = &s.ReplyUnknownCommand;
        t->ReplyTexts = &s.ReplyTexts;
        t->Add();  // the empty command: lines that begin with a blank
        for (const char* verb : {"GET", "POST", "HEAD"}) {
            TCommandHandler& h = t->Add();
            h.Command = verb;
            h.OnCommand = RelayRequest;
            h.Disconnect = true;
        }
        return t;
    }();
    return *table;
}

void Same(const char* what, const std::string& got, const std::string& want) {
    FUZZ_CHECK(got == want,
               std::string(what) + " " + Show(got, 400) + ", expected " + Show(want, 400));
}

void SameLines(const char* what, const THeaderList& got, const THeaderList& want) {
    FUZZ_CHECK(got.size() == want.size(), std::string(what) + ": " + std::to_string(got.size()) +
                                              " lines, expected " + std::to_string(want.size()));
    for (std::size_t i = 0; i < got.size(); ++i) Same(what, got[i], want[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const Flags flags{(data[0] & 1) != 0, (data[0] & 2) != 0, (data[0] & 4) != 0,
                      (data[0] & 8) != 0, (data[0] & 16) != 0};
    const std::size_t clientSize =
        std::min<std::size_t>(data[1] | (std::size_t(data[2]) << 8), size - 3);
    const std::string client(reinterpret_cast<const char*>(data) + 3, clientSize);
    const std::string script(reinterpret_cast<const char*>(data) + 3 + clientSize,
                             size - 3 - clientSize);
    const Expected want = Predict(client, script, flags);

    Seen state;
    state.flags = flags;
    state.byDefault = flags.streamingByDefault ? tmStreaming : tmFullDocument;
    seen = &state;
    THTTPProxyServer& server = Server();
    server.DefaultTransferMode = state.byDefault;
    if (flags.documentHook) {
        server.OnHTTPDocument = [](THTTPProxyServerContext& c, std::unique_ptr<TStream>& stream) {
            FUZZ_CHECK(stream && stream->Position() == 0, "document not at its start");
            std::string body(static_cast<std::size_t>(stream->Size()), '\0');
            FUZZ_CHECK(stream->Read(body.data(), body.size()) == body.size(),
                       "document shorter than its size");
            stream->SetPosition(0);
            seen->documents.push_back({c.TransferSource, body});
        };
    } else {
        server.OnHTTPDocument = nullptr;
    }

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // Room for everything either way, so neither side ever waits for the other to read.
    int bufSize = 4 * 1024 * 1024;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    FUZZ_CHECK(fuzzsupport::SendSome(fds[1], client.data(), client.size(), MSG_DONTWAIT) ==
                       client.size() ||
                   client.empty(),
               "client bytes did not fit");
    ::shutdown(fds[1], SHUT_WR);

    Origin origin(script);
    state.originPort = origin.port;
    {
        // The connection thread's loop, on this thread.
        THTTPProxyServerContext context(server, std::make_unique<TConnection>(fds[0]));
        try {
            while (context.Connection().Connected()) {
                std::string line = context.Connection().ReadLn();
                if (line.empty()) continue;
                if (!Table().HandleCommand(context, line)) Table().ReplyUnknown(context, line);
            }
        } catch (...) {
            // A failure ends the connection only.
        }
        FUZZ_CHECK(context.OutboundClient() == nullptr, "outbound client left behind");
    }
    origin.Finish(want.connects);
    seen = nullptr;

    std::string toClient;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        toClient.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[1]);

    FUZZ_CHECK(!origin.waitedTooLong, "the relay never connected");
    FUZZ_CHECK(origin.connected == want.connects,
               "origin connected: " + std::to_string(origin.connected));
    FUZZ_CHECK(state.beforeHook == want.beforeHook,
               "request hook: " + std::to_string(state.beforeHook));
    if (want.beforeHook) {
        Same("Command", state.command, want.command);
        Same("Target", state.target, want.target);
        Same("Document", state.document, want.document);
        SameLines("request headers", state.requestHeaders, want.requestHeaders);
    }
    FUZZ_CHECK(state.responseHook == want.responseHook,
               "response hook: " + std::to_string(state.responseHook));
    if (want.responseHook)
        SameLines("response headers", state.responseHeaders, want.responseHeaders);
    FUZZ_CHECK(state.documents.size() == want.documents.size(),
               "documents: " + std::to_string(state.documents.size()));
    for (std::size_t i = 0; i < want.documents.size(); ++i) {
        FUZZ_CHECK(state.documents[i].first == want.documents[i].first, "document source");
        Same("document", state.documents[i].second, want.documents[i].second);
    }
    Same("origin received", origin.received, want.origin);
    Same("client received", toClient, want.client);
    return 0;
}
