#include "tests/support/origin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/support/test_net.h"

namespace testnet {

namespace {
// Keeps the other file status flags; the acceptor relies on accept4 failing once the queue is
// empty, and served sockets are polled before each recv or send.
void SetNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}
}  // namespace

TOriginServer::TOriginServer(TOriginScript script) : script_(std::move(script)) {
    // ListenLoopback writes the chosen port into port_ and throws on failure, before any thread
    // exists.
    listenFd_ = testnet::ListenLoopback(port_);
    SetNonBlocking(listenFd_);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, since AcceptLoop polls both descriptors opened above.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TOriginServer::~TOriginServer() {
    std::uint64_t one = 1;
    // The counter is never read back, so the eventfd stays readable and every current and later
    // poll on stopFd_ returns.
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);  // never drained: stays set
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A Serve thread held for Release polls nothing, so only this flag and the notify wake it.
        stopping_ = true;
        changed_.notify_all();
    }
    // The acceptor is joined first so served_ gains no entries while the loop below walks it.
    acceptor_.join();
    for (auto& s : served_) s->thread.join();
    ::close(listenFd_);
    ::close(stopFd_);
}

std::string TOriginServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TOriginServer::Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
}

std::string TOriginServer::Received(std::size_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    return index < served_.size() ? served_[index]->received : std::string();
}

bool TOriginServer::WaitReceived(const std::function<bool(const std::string&)>& pred,
                                 std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> guard(lock_);
    // Only the first connection is checked; pred also runs at once, and sees an empty string while
    // nothing has been accepted.
    return changed_.wait_for(
        guard, bound, [&] { return pred(served_.empty() ? std::string() : served_[0]->received); });
}

bool TOriginServer::WaitFinished(std::size_t connections, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, bound, [&] {
        // Every accepted connection must have finished, including any beyond the requested count.
        if (served_.size() < connections) return false;
        for (const auto& s : served_)
            if (!s->finished) return false;
        return true;
    });
}

std::size_t TOriginServer::SettledConnections() {
    std::unique_lock<std::mutex> guard(lock_);
    // Each call takes a ticket. A pass snapshots passRequested_ before it polls and drains, so
    // passDone_ >= wanted proves a whole pass began after this call: with wanted 3, a pass that
    // read 2 does not count. After 5 s the size is returned anyway.
    const std::uint64_t wanted = ++passRequested_;
    // An acceptor pass that starts after this request sees every connection already queued.
    changed_.wait_for(guard, 5000ms, [&] { return passDone_ >= wanted; });
    return served_.size();
}

void TOriginServer::AcceptLoop() {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        std::uint64_t pass;
        {
            std::lock_guard<std::mutex> guard(lock_);
            pass = passRequested_;
        }
        // The 20 ms timeout keeps passes completing without new connections, so SettledConnections
        // never waits for traffic.
        int rc = ::poll(fds, 2, 20);
        if (rc > 0 && (fds[1].revents & POLLIN)) return;
        for (;;) {
            // Drains the queue until accept4 fails, which on this non-blocking socket includes
            // EAGAIN.
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            SetNonBlocking(fd);
            // Each TServed lives behind a unique_ptr, so raw stays valid when served_ reallocates,
            // until the destructor joins its thread.
            std::lock_guard<std::mutex> guard(lock_);
            auto served = std::make_unique<TServed>();
            served->fd = fd;
            TServed* raw = served.get();
            served_.push_back(std::move(served));
            raw->thread = std::thread([this, raw] { Serve(*raw); });
        }
        std::lock_guard<std::mutex> guard(lock_);
        passDone_ = pass;
        changed_.notify_all();
    }
}

long TOriginServer::ReceiveSome(TServed& served) {
    char buf[65536];
    for (;;) {
        pollfd fds[2] = {{served.fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // No timeout: only data, a close, an error or the stop eventfd ends the wait.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Stopping wins over data that is also pending.
        if (fds[1].revents & POLLIN) return -1;
        ssize_t n = ::recv(served.fd, buf, sizeof buf, 0);
        // EAGAIN after a wakeup just polls again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // An orderly close and any other recv error, such as a reset, both report 0.
        if (n <= 0) return 0;
        std::lock_guard<std::mutex> guard(lock_);
        served.received.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
        return n;
    }
}

bool TOriginServer::SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure rather than a SIGPIPE.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        // A zero return, EAGAIN or EINTR falls through to wait until the socket is writable.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (fds[1].revents & POLLIN) return false;
    }
    return true;
}

void TOriginServer::Serve(TServed& served) {
    auto finish = [&] {
        ::close(served.fd);
        std::lock_guard<std::mutex> guard(lock_);
        served.finished = true;
        changed_.notify_all();
    };
    auto headComplete = [&] {
        std::lock_guard<std::mutex> guard(lock_);
        return served.received.find("\r\n\r\n") != std::string::npos;
    };
    // Starting at 1 lets the check below pass when the head was already complete before any read.
    long n = 1;
    while (!headComplete() && (n = ReceiveSome(served)) > 0) {
    }
    if (n <= 0) return finish();

    if (script_.Answer) {
        const std::string& out = script_.Response;
        // HoldAt defaults to npos, which clamps to the size: no hold. With a 100-byte Response and
        // HoldAt 40, 40 bytes go, then the remaining 60 after Release.
        const std::size_t first = std::min(script_.HoldAt, out.size());
        if (!SendAll(served.fd, out.data(), first)) return finish();
        if (first < out.size()) {
            {
                std::unique_lock<std::mutex> guard(lock_);
                // released_ is never cleared, so after one Release later connections send their
                // whole response without pausing.
                changed_.wait(guard, [&] { return released_ || stopping_; });
            }
            if (!SendAll(served.fd, out.data() + first, out.size() - first)) return finish();
        }
        if (script_.End == TOriginScript::enReset) {
            // Linger on with a zero timeout makes close send a reset instead of a FIN.
            linger hard{1, 0};
            ::setsockopt(served.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return finish();
        }
        if (script_.End == TOriginScript::enClose) ::shutdown(served.fd, SHUT_WR);
    }
    // Reached for enClose, for enKeepOpen and when Answer is false: records until the peer closes
    // or the fixture stops.
    while (ReceiveSome(served) > 0) {
    }
    finish();
}

// ----------------------------------------------------------------- TRelayProxy

TRelayProxy::TRelayProxy() {
    Server.DefaultPort = 0;
    // Loopback only: tests listen nowhere else.
    Server.Bindings.push_back({TIPVersion::Id_IPv4, "127.0.0.1", 0});
}

TRelayProxy::~TRelayProxy() {
    Server.SetActive(false);
}

void TRelayProxy::Start(THTTPProxyTransferMode mode) {
    // The mode is set before activation, as settings are read without a lock once the server runs.
    Server.DefaultTransferMode = mode;
    Server.SetActive(true);
}

std::string TRelayProxy::Exchange(const std::string& request, bool* closed,
                                  std::chrono::milliseconds bound) const {
    // Socket closes the client connection however Exchange returns.
    Socket client(Connect(Port()));
    if (client.fd < 0) throw std::runtime_error("cannot reach the proxy");
    SendAll(client, request);
    return ReadUntilClose(client, bound, closed);
}

}  // namespace testnet
