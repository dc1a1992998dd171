#include "proxy/connect_tunnel.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/command_dispatch.h"
#include "proxy/proxy_server.h"
#include "proxy/request_relay.h"
#include "proxy/socket_layer.h"
#include "proxy/text_helpers.h"

namespace {

constexpr std::uint16_t kTunnelDefaultPort = 443;

// Host is the text before the first colon, exactly as written; the port text after it.
void SplitTunnelTarget(std::string_view target, TTCPClient& client) {
    std::size_t colon = target.find(':');
    std::string_view host = target.substr(0, colon);
    std::string_view portText =
        colon == std::string_view::npos ? std::string_view() : target.substr(colon + 1);
    client.Host = std::string(host);
    client.Port = PortFromText(portText, kTunnelDefaultPort);
}

// One side of a running tunnel. What was received and not yet forwarded is in the
// connection's input buffer (on the client side it may already hold bytes sent right
// behind the request) or, once that is empty, in the side's kernel pipe.
class TTunnelSide {
  public:
    explicit TTunnelSide(TConnection& connection) : connection_(connection) {}

    const TConnection& Connection() const { return connection_; }
    std::size_t Buffered() const { return connection_.InputBufferSize() + pipe_.Size(); }

    // A side whose peer has gone stays open until what it delivered has been forwarded.
    bool CountsAsOpen() const {
        return (connection_.Connected() && !closedMark_) || Buffered() > 0;
    }

    // Zero-wait: one receive only when the socket has something (data, end or error).
    // Returns the bytes appended.
    std::size_t TakeIn() {
        if (!connection_.Connected() || !connection_.ReadableNow()) return 0;
        return Receive();
    }

    // After a poll reported this socket readable: the receive at once, without asking
    // again; a take-in that brought nothing while the side still counts as open is made
    // once more, the ordinary way.
    void TakeInReported() {
        if (!connection_.Connected()) return;
        if (Receive() == 0 && CountsAsOpen()) TakeIn();
    }

    // One unbuffered write of everything buffered; a closed other side fails the tunnel.
    // After a full receive more is almost surely queued behind it, so the write tells the
    // system so, and it may carry this block and the next in one segment: half the
    // segments, and half the wake-ups of the receiving peer, in a stream. What such a
    // write leaves waiting goes out with the next forward, or by Release() in the next
    // pass that brings nothing for this direction, before anything waits.
    void ForwardTo(TTunnelSide& other) {
        const std::size_t inBuffer = connection_.InputBufferSize();
        if (inBuffer > 0) {
            other.connection_.WriteBytes(connection_.InputBufferData(), inBuffer);
            connection_.DiscardInput(inBuffer);
        }
        if (pipe_.Size() > 0) {
            holding_ = lastReceiveFull_ && inBuffer == 0;
            other.connection_.SendPipe(pipe_, holding_);
        } else {
            holding_ = false;
        }
    }

    // Whether the last forward may have left bytes waiting at the other side's socket.
    bool Holding() const { return holding_; }

    // Sends on at once what the last forward left waiting.
    void Release(TTunnelSide& other) {
        if (!holding_) return;
        holding_ = false;
        other.connection_.PushPending();
    }

  private:
    // One receive of at most kRecvBufferSize bytes; a peer that has closed marks the side.
    std::size_t Receive() {
        // Behind bytes already in the input buffer, more go there too, to keep their order.
        const bool piped = pipe_.Usable() && connection_.InputBufferSize() == 0;
        std::size_t n = piped ? connection_.ReceiveIntoPipe(pipe_, kRecvBufferSize)
                              : connection_.ReceiveIntoBuffer(kRecvBufferSize);
        lastReceiveFull_ = n == kRecvBufferSize;
        if (n == 0) {
            // The peer closed its sending direction: the tunnel does not pass a half-close
            // on, so this socket is done; its buffered bytes still go out.
            closedMark_ = true;
            connection_.Disconnect();
        }
        return n;
    }

    TConnection& connection_;
    TKernelPipe pipe_;
    bool closedMark_ = false;
    bool lastReceiveFull_ = false;
    bool holding_ = false;
};

// However the pump ends, nothing it forwarded stays waiting in the system.
class TReleaseOnExit {
  public:
    TReleaseOnExit(TTunnelSide& client, TTunnelSide& target) : client_(client), target_(target) {}
    ~TReleaseOnExit() {
        client_.Release(target_);
        target_.Release(client_);
    }
    TReleaseOnExit(const TReleaseOnExit&) = delete;
    TReleaseOnExit& operator=(const TReleaseOnExit&) = delete;

  private:
    TTunnelSide& client_;
    TTunnelSide& target_;
};

// Which sides have something to read. With wait, it blocks without a time limit until one
// of them does: both sockets are open then (the pump only waits while both sides count as
// open with empty buffers), so a finished socket cannot make this return at once over and
// over. Another thread's Abort() shuts a socket down, which reports it. Bytes that a
// forward left waiting are sent on first when nothing is readable: the pump never waits
// while the other peer lacks what it has been given.
void PollSides(TTunnelSide& client, TTunnelSide& target, bool wait, bool& clientReady,
               bool& targetReady) {
    const bool holding = client.Holding() || target.Holding();
    PollReadable(client.Connection(), target.Connection(), wait && !holding ? -1 : 0,
                 clientReady, targetReady);
    if (!wait || !holding || clientReady || targetReady) return;
    client.Release(target);
    target.Release(client);
    PollReadable(client.Connection(), target.Connection(), -1, clientReady, targetReady);
}

// Relays until one side no longer counts as open; client to target first in every pass.
// A pass checks the client side (a zero-wait look and a receive if readable), then the
// target side; only when neither holds bytes does it wait for one to become readable and
// take in from it. When both buffers are empty at the start of a pass, one waiting poll of
// both sockets answers all of that at once: with something readable it returns at once, as
// the zero-wait look would; with nothing readable the pass would wait for the same event.
void RunPump(TTunnelSide& client, TTunnelSide& target) {
    TReleaseOnExit release(client, target);
    for (;;) {
        // A side that ended in the last pass ends the pump before anything waits.
        if (!client.CountsAsOpen() || !target.CountsAsOpen()) return;
        const bool wait = client.Buffered() == 0 && target.Buffered() == 0;
        bool clientReady = false;
        bool targetReady = false;
        PollSides(client, target, wait, clientReady, targetReady);
        if (clientReady) client.TakeInReported();
        if (!client.CountsAsOpen()) return;
        if (targetReady) target.TakeInReported();
        if (!target.CountsAsOpen()) return;
        if (client.Buffered() > 0) client.ForwardTo(target);
        else client.Release(target);
        if (target.Buffered() > 0) target.ForwardTo(client);
        else target.Release(client);
    }
}

}  // namespace

void OpenTunnel(TCommand& command) {
    command.PerformReply = false;  // a tunnel answers for itself, and never with an error text
    THTTPProxyServerContext& context = *command.Context;
    THTTPProxyServer& server = context.Server();
    TConnection& clientConnection = context.Connection();

    context.Command = command.CommandHandler->Command;
    if (command.Params.empty()) throw EProxyError("CONNECT without a target.");
    context.Target = command.Params[0];

    // On every way out: closes the target connection if opened, clears the field, discards it.
    TOutboundClientScope outbound(context);
    SplitTunnelTarget(context.Target, *outbound);

    context.Headers.clear();
    CaptureHeaders(clientConnection, context.Headers);
    context.TransferMode = server.DefaultTransferMode;
    context.TransferSource = tsClient;
    if (server.OnHTTPBeforeCommand) server.OnHTTPBeforeCommand(context);
    if (!clientConnection.Connected()) return;  // the handler refused the tunnel

    outbound->Connect();
    clientConnection.WriteLn("HTTP/1.0 200 Connection established");
    clientConnection.WriteLn("Proxy-agent: Oskavane-Proxy/1.1");
    clientConnection.WriteLn("");

    TQuietBrokenPipe quietPipe;
    TTunnelSide client(clientConnection);
    TTunnelSide target(outbound->Connection());
    RunPump(client, target);
}
