#include "proxy/connect_tunnel.h"

#include <poll.h>

#include <cerrno>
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

// One side of a running tunnel. Its connection's input buffer holds what was received
// and not yet forwarded; on the client side it may already hold bytes sent right behind
// the request.
class TTunnelSide {
  public:
    explicit TTunnelSide(TConnection& connection) : connection_(connection) {}

    int Handle() const { return connection_.Handle(); }
    std::size_t Buffered() const { return connection_.InputBufferSize(); }

    // A side whose peer has gone stays open until what it delivered has been forwarded.
    bool CountsAsOpen() const {
        return (connection_.Connected() && !closedMark_) || Buffered() > 0;
    }

    // Zero-wait: one receive only when the socket has something (data, end or error).
    // Returns the bytes appended.
    std::size_t TakeIn() {
        if (!connection_.Connected() || !connection_.ReadableNow()) return 0;
        std::size_t n = connection_.ReceiveIntoBuffer(kRecvBufferSize);
        if (n == 0) {
            // The peer closed its sending direction: the tunnel does not pass a half-close
            // on, so this socket is done; its buffered bytes still go out.
            closedMark_ = true;
            connection_.Disconnect();
        }
        return n;
    }

    bool Check() {
        TakeIn();
        return CountsAsOpen();
    }

    // After the wait reported this socket: a take-in that brought nothing is made once more.
    void TakeInAfterWait() {
        if (TakeIn() == 0 && CountsAsOpen()) TakeIn();
    }

    // One unbuffered write of everything buffered; a closed other side fails the tunnel.
    void ForwardTo(TTunnelSide& other) {
        other.connection_.WriteBytes(connection_.InputBufferData(), Buffered());
        connection_.DiscardInput(Buffered());
    }

  private:
    TConnection& connection_;
    bool closedMark_ = false;
};

// Blocks, without a time limit, until either socket has something to read, its peer has
// closed, or it has failed. Both sockets are open here (the pump only waits while both
// sides count as open with empty buffers), so a finished socket cannot make this return
// at once over and over. Another thread's Abort() shuts a socket down, which reports it.
void WaitForEither(const TTunnelSide& client, const TTunnelSide& target, bool& clientReady,
                   bool& targetReady) {
    pollfd fds[2] = {{client.Handle(), POLLIN, 0}, {target.Handle(), POLLIN, 0}};
    for (;;) {
        int rc = ::poll(fds, 2, -1);
        if (rc >= 0) break;
        if (errno != EINTR) RaiseLastSocketError();
    }
    constexpr short kReady = POLLIN | POLLHUP | POLLERR;
    clientReady = (fds[0].revents & kReady) != 0;
    targetReady = (fds[1].revents & kReady) != 0;
    // An invalid descriptor would be reported at once on every pass: fail instead of spinning.
    if ((fds[0].revents | fds[1].revents) & POLLNVAL) throw EConnClosedGracefully();
}

// Relays until one side no longer counts as open; client to target first in every pass.
void RunPump(TTunnelSide& client, TTunnelSide& target) {
    for (;;) {
        if (!client.Check()) return;
        if (!target.Check()) return;
        if (client.Buffered() == 0 && target.Buffered() == 0) {
            bool clientReady = false;
            bool targetReady = false;
            WaitForEither(client, target, clientReady, targetReady);
            if (clientReady) client.TakeInAfterWait();
            if (targetReady) target.TakeInAfterWait();
        }
        if (client.Buffered() > 0) client.ForwardTo(target);
        if (target.Buffered() > 0) target.ForwardTo(client);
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

    TTunnelSide client(clientConnection);
    TTunnelSide target(outbound->Connection());
    RunPump(client, target);
}
