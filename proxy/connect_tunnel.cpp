#include "proxy/connect_tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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

// A pipe that carries a side's received bytes to the other socket inside the kernel
// (splice), so they are never copied out to this process and back.
class TKernelBuffer {
  public:
    TKernelBuffer() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~TKernelBuffer() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    TKernelBuffer(const TKernelBuffer&) = delete;
    TKernelBuffer& operator=(const TKernelBuffer&) = delete;

    bool Usable() const { return fds_[0] >= 0; }
    int ReadEnd() const { return fds_[0]; }
    int WriteEnd() const { return fds_[1]; }

  private:
    int fds_[2];
};

// splice() into a socket cannot ask for MSG_NOSIGNAL: while the pump runs SIGPIPE stays
// blocked on its thread, and one raised meanwhile is taken back before the mask returns.
class TSigPipeBlock {
  public:
    TSigPipeBlock() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_);
    }
    ~TSigPipeBlock() {
        if (sigismember(&previous_, SIGPIPE)) return;
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const timespec now{};
            while (sigtimedwait(&pipeSet_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    TSigPipeBlock(const TSigPipeBlock&) = delete;
    TSigPipeBlock& operator=(const TSigPipeBlock&) = delete;

  private:
    sigset_t pipeSet_;
    sigset_t previous_;
};

// One side of a running tunnel. What was received and not yet forwarded is in the
// connection's input buffer (on the client side it may already hold bytes sent right
// behind the request) or, once that is empty, in the side's kernel pipe.
class TTunnelSide {
  public:
    explicit TTunnelSide(TConnection& connection) : connection_(connection) {}

    int Handle() const { return connection_.Handle(); }
    std::size_t Buffered() const { return connection_.InputBufferSize() + piped_; }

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
    void ForwardTo(TTunnelSide& other) {
        const std::size_t inBuffer = connection_.InputBufferSize();
        if (inBuffer > 0) {
            other.connection_.WriteBytes(connection_.InputBufferData(), inBuffer);
            connection_.DiscardInput(inBuffer);
        }
        if (piped_ > 0) SpliceOut(other);
    }

  private:
    // One receive of at most kRecvBufferSize bytes; a peer that has closed marks the side.
    std::size_t Receive() {
        // Behind bytes already in the input buffer, more go there too, to keep their order.
        std::size_t n = pipe_.Usable() && connection_.InputBufferSize() == 0
                            ? SpliceIn()
                            : connection_.ReceiveIntoBuffer(kRecvBufferSize);
        if (n == 0) {
            // The peer closed its sending direction: the tunnel does not pass a half-close
            // on, so this socket is done; its buffered bytes still go out.
            closedMark_ = true;
            connection_.Disconnect();
        }
        return n;
    }

    // One receive of at most kRecvBufferSize bytes, into the pipe; 0 when the peer closed.
    std::size_t SpliceIn() {
        for (;;) {
            ssize_t n = ::splice(connection_.Handle(), nullptr, pipe_.WriteEnd(), nullptr,
                                 kRecvBufferSize, SPLICE_F_MOVE);
            if (n >= 0) {
                piped_ += static_cast<std::size_t>(n);
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) RaiseLastSocketError();
        }
    }

    // Hands every piped byte to the other socket, blocking until it has taken them all.
    void SpliceOut(TTunnelSide& other) {
        const int out = other.connection_.Handle();
        if (out < 0) throw EConnClosedGracefully();
        while (piped_ > 0) {
            ssize_t n = ::splice(pipe_.ReadEnd(), nullptr, out, nullptr, piped_, SPLICE_F_MOVE);
            if (n > 0) {
                piped_ -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EPIPE) throw EConnClosedGracefully();
            if (n == 0) throw EConnClosedGracefully();
            RaiseLastSocketError();
        }
    }

    TConnection& connection_;
    TKernelBuffer pipe_;
    std::size_t piped_ = 0;
    bool closedMark_ = false;
};

// Which sockets have something to read, their peer closed, or have failed. With wait, it
// blocks without a time limit until one of them does: both sockets are open then (the
// pump only waits while both sides count as open with empty buffers), so a finished socket
// cannot make this return at once over and over. Another thread's Abort() shuts a socket
// down, which reports it. A closed socket (handle -1) is left out.
void PollSides(const TTunnelSide& client, const TTunnelSide& target, bool wait,
               bool& clientReady, bool& targetReady) {
    pollfd fds[2] = {{client.Handle(), POLLIN, 0}, {target.Handle(), POLLIN, 0}};
    for (;;) {
        int rc = ::poll(fds, 2, wait ? -1 : 0);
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
// A pass checks the client side (a zero-wait look and a receive if readable), then the
// target side; only when neither holds bytes does it wait for one to become readable and
// take in from it. When both buffers are empty at the start of a pass, one waiting poll of
// both sockets answers all of that at once: with something readable it returns at once, as
// the zero-wait look would; with nothing readable the pass would wait for the same event.
void RunPump(TTunnelSide& client, TTunnelSide& target) {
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

    TSigPipeBlock quietPipe;
    TTunnelSide client(clientConnection);
    TTunnelSide target(outbound->Connection());
    RunPump(client, target);
}
