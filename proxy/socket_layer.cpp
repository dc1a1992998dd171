/*
 * Wraps POSIX sockets for the proxy engine. TConnection owns one connected socket. It has a
 * growable input buffer that ReadLn scans incrementally, blocking writers that can flag more data,
 * and a splice path through a TKernelPipe. TTCPClient resolves and connects the outbound IPv4
 * socket, then hands it to a TConnection, and TListenSocket binds, listens and accepts. Closing is
 * split between the owning thread, which releases the descriptor, and other threads, which only
 * shut it down to wake a blocked call. When the system's default congestion control paces,
 * loopback sockets start on reno, and accepted non-local ones are switched back.
 */
#include "proxy/socket_layer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string SystemErrorText(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? text : "";
}

// The system's congestion control for new TCP connections when it paces its sends (the
// "bbr" family, which then times every segment with a timer); empty for any other.
const std::string& PacingDefault() {
    // Probed once with a throwaway socket; C++ runs this initialiser only once even for concurrent
    // first callers. A failed socket or getsockopt yields empty, which turns off all pacing
    // handling.
    static const std::string name = [] {
        std::string found;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return found;
        char buf[32] = {};
        // One byte short of the zero-filled buffer, so the name keeps a terminator for the
        // std::string assignment.
        socklen_t len = sizeof buf - 1;
        if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, buf, &len) == 0) found = buf;
        ::close(fd);
        // rfind at 0 tests the prefix, so 'bbr' and 'bbr2' both count.
        return found.rfind("bbr", 0) == 0 ? found : std::string();
    }();
    return name;
}

// Between two ends on this machine there is no path for congestion control to measure, and
// pacing only costs a timer and a wake-up per segment: about a third of a tunnel's
// throughput over loopback. Such connections use reno, which every system has and allows.
constexpr char kUnpaced[] = "reno";

void StartUnpaced(int fd) {
    // A failing setsockopt is ignored; the socket then keeps the default.
    if (PacingDefault().empty()) return;
    setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kUnpaced, sizeof kUnpaced - 1);
}

bool IsLoopbackText(const std::string& ip) {
    // Matches only the forms SockaddrToText produces: dotted 127.x.x.x, and the IPv6 loopback as
    // eight uncompressed groups.
    return ip.rfind("127.", 0) == 0 || ip == "0:0:0:0:0:0:0:1";
}

}  // namespace

ESocketError::ESocketError(int errorCode, const std::string& message)
    : EProxyError(message), errorCode_(errorCode) {}

ESocketError::ESocketError(int errorCode)
    : EProxyError("Socket Error # " + std::to_string(errorCode) + "\r\n" +
                  SystemErrorText(errorCode)),
      errorCode_(errorCode) {}

// Reads errno at the throw, so it must follow the failing call with nothing in between.
void RaiseLastSocketError() { throw ESocketError(errno); }

// Two bytes per group, big-endian, upper-case hex without leading zeros: 0x00,0x01 print '1' and
// 0xAB,0xCD print 'ABCD'.
std::string FormatIPv6Groups(const unsigned char b[16]) {
    std::string out;
    char group[8];
    for (int i = 0; i < 8; ++i) {
        unsigned value = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
        std::snprintf(group, sizeof group, "%X", value);
        if (i) out += ':';
        out += group;
    }
    return out;
}

// Anything not AF_INET6 is read as sockaddr_in, so the caller passes only those two families.
void SockaddrToText(const void* sa, std::string& ip, std::uint16_t& port) {
    const auto* generic = static_cast<const sockaddr*>(sa);
    if (generic->sa_family == AF_INET6) {
        const auto* in6 = static_cast<const sockaddr_in6*>(sa);
        ip = FormatIPv6Groups(in6->sin6_addr.s6_addr);
        port = ntohs(in6->sin6_port);
    } else {
        const auto* in4 = static_cast<const sockaddr_in*>(sa);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(in4->sin_port);
    }
}

// Replaces rather than drops, so lengths and offsets stay as they were.
void SevenBitInPlace(std::string& text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
}

// ---------------------------------------------------------------- TConnection

TConnection::TConnection(int fd, TAddressLookup lookup, const void* peer) : fd_(fd) {
    // An address taken from accept spares a getpeername; peerKnown_ makes LookUpAddresses skip it.
    if (peer) {
        SockaddrToText(peer, binding_.PeerIP, binding_.PeerPort);
        peerKnown_ = true;
    }
    // The release store lets every later Binding() skip the lock.
    if (lookup == TAddressLookup::Now) {
        LookUpAddresses();
        bindingKnown_.store(true, std::memory_order_release);
    }
    // Lines and small replies must leave at once; the engine batches its own writes.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A failed query leaves its fields at their defaults (empty IP, port 0); a closed socket leaves
// all of them so.
void TConnection::LookUpAddresses() const {
    const int fd = Handle();
    if (fd < 0) return;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        binding_.IPVersion = addr.ss_family == AF_INET6 ? TIPVersion::Id_IPv6 : TIPVersion::Id_IPv4;
        SockaddrToText(&addr, binding_.IP, binding_.Port);
    }
    if (peerKnown_) return;
    len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        SockaddrToText(&addr, binding_.PeerIP, binding_.PeerPort);
}

// Double-checked. The acquire load reads a published binding without the lock, and the re-check
// under the lock keeps two first callers from both querying. The release store publishes what
// LookUpAddresses wrote.
const TSocketBinding& TConnection::Binding() const {
    if (!bindingKnown_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(bindingLock_);
        if (!bindingKnown_.load(std::memory_order_relaxed)) {
            LookUpAddresses();
            bindingKnown_.store(true, std::memory_order_release);
        }
    }
    return binding_;
}

// exchange takes the descriptor once, so after Disconnect there is nothing left to close.
TConnection::~TConnection() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void TConnection::Disconnect() {
    // The lock keeps Abort from shutting down a descriptor number that this call has just closed
    // and the system may already have reused.
    std::lock_guard<std::mutex> guard(closeLock_);
    int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void TConnection::Abort() {
    std::lock_guard<std::mutex> guard(closeLock_);
    // Never closes, so the descriptor stays valid for the owner, whose blocked call returns with
    // end of stream or an error.
    int fd = fd_.load(std::memory_order_acquire);
    // SHUT_WR alone does not wake a blocked recv on Linux.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TConnection::SettleCongestionControl() {
    // Accepted sockets only started unpaced when the default paces, so otherwise there is nothing
    // to undo.
    if (PacingDefault().empty()) return;
    int fd = Handle();
    if (fd < 0) return;
    const TSocketBinding& b = Binding();
    // Peers on this machine keep the unpaced setting inherited from the listener.
    if (b.PeerIP == b.IP || IsLoopbackText(b.PeerIP)) return;
    const std::string& name = PacingDefault();
    setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), static_cast<socklen_t>(name.size()));
}

// An empty buffer is rewound for free; unread bytes move to the front only when the tail is too
// short. Example: size 32768, bufStart_ 30000, bufEnd_ 32000, wantFree 32768: 2000 bytes move,
// bufEnd_ becomes 2000, and the vector grows to 34768. searched_ is relative to bufStart_, so the
// move leaves it valid.
void TConnection::CompactIfNeeded(std::size_t wantFree) {
    if (bufStart_ == bufEnd_) {
        bufStart_ = bufEnd_ = 0;
    } else if (bufStart_ > 0 && buf_.size() - bufEnd_ < wantFree) {
        std::memmove(buf_.data(), buf_.data() + bufStart_, bufEnd_ - bufStart_);
        bufEnd_ -= bufStart_;
        bufStart_ = 0;
    }
    if (buf_.size() - bufEnd_ < wantFree) buf_.resize(bufEnd_ + wantFree);
}

std::size_t TConnection::ReceiveIntoBuffer(std::size_t maxBytes) {
    int fd = Handle();
    if (fd < 0) throw EConnClosedGracefully();
    CompactIfNeeded(maxBytes);
    for (;;) {
        // A return of 0 is passed on so callers see end of stream; EINTR retries.
        ssize_t n = ::recv(fd, buf_.data() + bufEnd_, maxBytes, 0);
        if (n >= 0) {
            bufEnd_ += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        RaiseLastSocketError();
    }
}

// searched_ makes each pass after a receive scan only the new bytes instead of rescanning from
// bufStart_.
std::string TConnection::ReadLn() {
    for (;;) {
        const char* begin = buf_.data() + bufStart_;
        std::size_t avail = bufEnd_ - bufStart_;
        const void* lf = avail > searched_
                             ? std::memchr(begin + searched_, '\n', avail - searched_)
                             : nullptr;
        if (lf) {
            std::size_t len = static_cast<const char*>(lf) - begin;
            // len counts everything before the LF, a CR included.
            if (len > kMaxLineLength) throw EProxyError("Max line length exceeded.");
            std::size_t textLen = (len > 0 && begin[len - 1] == '\r') ? len - 1 : len;
            std::string line(begin, textLen);
            SevenBitInPlace(line);
            // Consumes the LF too.
            bufStart_ += len + 1;
            searched_ = 0;
            return line;
        }
        searched_ = avail;
        // Bound the buffer: such a line can only fail once its LF arrives.
        if (avail > kMaxLineLength) throw EProxyError("Max line length exceeded.");
        // A peer that closes mid-line leaves that partial line buffered, never returned.
        if (ReceiveIntoBuffer(kRecvBufferSize) == 0) throw EConnClosedGracefully();
    }
}

// Copies and drops the same front bytes, so InputBufferData then points past them.
std::size_t TConnection::TakeFromInputBuffer(char* dst, std::size_t max) {
    std::size_t n = std::min(max, InputBufferSize());
    if (n) std::memcpy(dst, buf_.data() + bufStart_, n);
    DiscardInput(n);
    return n;
}

void TConnection::DiscardInput(std::size_t n) {
    bufStart_ += n;
    // Bytes already scanned stay marked as scanned; once drained, both offsets rewind to 0.
    searched_ = searched_ > n ? searched_ - n : 0;
    if (bufStart_ == bufEnd_) bufStart_ = bufEnd_ = 0;
}

std::size_t TConnection::ReadExact(char* dst, std::size_t size) {
    std::size_t got = TakeFromInputBuffer(dst, size);
    int fd = Handle();
    while (got < size) {
        if (fd < 0) throw EConnClosedGracefully();
        // Straight into the caller's block: no copy through the input buffer.
        ssize_t n = ::recv(fd, dst + got, size - got, MSG_WAITALL);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // End of stream returns the short count instead of throwing.
            break;
        } else if (errno != EINTR) {
            RaiseLastSocketError();
        }
    }
    return got;
}

bool TConnection::ReadableNow() const {
    int fd = Handle();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // POLLHUP and POLLERR count as readable, since a read then returns 0 or the error at once.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

TKernelPipe::TKernelPipe() {
    // Both ends -1 on failure, which Usable() and the destructor check.
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

TKernelPipe::~TKernelPipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
}

// previous_ is opaque storage for a sigset_t; this proves it fits.
static_assert(sizeof(sigset_t) <= sizeof(unsigned long[16]), "signal mask does not fit");

TQuietBrokenPipe::TQuietBrokenPipe() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // Blocks SIGPIPE for this thread only and keeps the mask as it was.
    pthread_sigmask(SIG_BLOCK, &pipeSet, reinterpret_cast<sigset_t*>(previous_));
}

TQuietBrokenPipe::~TQuietBrokenPipe() {
    const sigset_t* previous = reinterpret_cast<const sigset_t*>(previous_);
    // SIGPIPE was already blocked, by an outer scope or the thread itself: mask and any pending
    // signal are left to that owner.
    if (sigismember(previous, SIGPIPE)) return;
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    // A SIGPIPE raised while blocked stays pending and would arrive as soon as the mask returns. A
    // zero-timeout sigtimedwait consumes it first without waiting.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec now{};
        while (sigtimedwait(&pipeSet, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    // Restores the whole earlier mask, not only the SIGPIPE bit.
    pthread_sigmask(SIG_SETMASK, previous, nullptr);
}

std::size_t TConnection::ReceiveIntoPipe(TKernelPipe& pipe, std::size_t maxBytes) {
    int fd = Handle();
    if (fd < 0) throw EConnClosedGracefully();
    for (;;) {
        // Bytes go from the socket into the pipe's write end inside the kernel; size_ is the fill
        // level that SendPipe drains.
        ssize_t n = ::splice(fd, nullptr, pipe.fds_[1], nullptr, maxBytes, SPLICE_F_MOVE);
        if (n >= 0) {
            pipe.size_ += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) RaiseLastSocketError();
    }
}

void TConnection::SendPipe(TKernelPipe& pipe, bool more) {
    int fd = Handle();
    if (fd < 0) throw EConnClosedGracefully();
    const unsigned flags = SPLICE_F_MOVE | (more ? SPLICE_F_MORE : 0u);
    while (pipe.size_ > 0) {
        // splice may move less than asked, so the loop runs until size_ reaches 0. A 0 or EPIPE
        // means the receiver is gone; no flag here stops SIGPIPE.
        ssize_t n = ::splice(pipe.fds_[0], nullptr, fd, nullptr, pipe.size_, flags);
        if (n > 0) {
            pipe.size_ -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EPIPE) throw EConnClosedGracefully();
        RaiseLastSocketError();
    }
}

void TConnection::PushPending() {
    int fd = Handle();
    if (fd < 0) return;
    // Switching the delay off again sends what is queued; it is already off here.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void PollReadable(const TConnection& a, const TConnection& b, int waitMs, bool& aReady,
                  bool& bReady) {
    // A closed TConnection's handle is -1, which poll ignores, so only the other one can report.
    pollfd fds[2] = {{a.Handle(), POLLIN, 0}, {b.Handle(), POLLIN, 0}};
    for (;;) {
        int rc = ::poll(fds, 2, waitMs);
        // EINTR starts the full waitMs again.
        if (rc >= 0) break;
        if (errno != EINTR) RaiseLastSocketError();
    }
    constexpr short kReady = POLLIN | POLLHUP | POLLERR;
    aReady = (fds[0].revents & kReady) != 0;
    bReady = (fds[1].revents & kReady) != 0;
    if ((fds[0].revents | fds[1].revents) & POLLNVAL) throw EConnClosedGracefully();
}

void TConnection::SendAll(const char* data, std::size_t size, bool more) {
    int fd = Handle();
    if (fd < 0) throw EConnClosedGracefully();
    // MSG_NOSIGNAL turns a lost peer into EPIPE rather than SIGPIPE, so plain writes need no
    // TQuietBrokenPipe.
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, flags);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) throw EConnClosedGracefully();
        RaiseLastSocketError();
    }
}

void TConnection::WriteBytes(const char* data, std::size_t size, bool more) {
    SendAll(data, size, more);
}

void TConnection::WriteLn(std::string_view line, bool more) {
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line);
    // The CR LF is added after the 7-bit pass, in the same send as the text.
    SevenBitInPlace(out);
    out += "\r\n";
    SendAll(out.data(), out.size(), more);
}

void TConnection::WriteLines(const std::vector<std::string>& lines, bool more) {
    std::size_t total = 0;
    // Sized once from every line plus two bytes each, so one send carries the whole block.
    for (const auto& l : lines) total += l.size() + 2;
    std::string out;
    out.reserve(total);
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    SevenBitInPlace(out);
    SendAll(out.data(), out.size(), more);
}

// ----------------------------------------------------------------- TTCPClient

TTCPClient::~TTCPClient() { Disconnect(); }

void TTCPClient::Connect() {
    // Resolution runs outside lock_, since a name lookup may block; only socket creation and the
    // aborted_ check need the lock.
    if (Host.empty()) throw EProxyError("");
    if (Port == 0) throw EProxyError("");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(Port);
    // A dotted quad of four numbers 0..255 is taken as it is; anything else is a name.
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(Host.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 &&
        b < 256 && c < 256 && d < 256 && Host.find_first_not_of("0123456789.") == std::string::npos) {
        addr.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(Host.c_str(), nullptr, &hints, &res);
        if (rc != 0 || !res) {
            if (res) ::freeaddrinfo(res);
            // With EAI_SYSTEM the cause is in errno, so its code and strerror text are reported;
            // otherwise the resolver's code and gai_strerror text are.
            int err = rc == EAI_SYSTEM ? errno : rc;
            throw ESocketError(err, "Socket Error # " + std::to_string(err) + "\r\n" +
                                        (rc == EAI_SYSTEM ? SystemErrorText(err) : ::gai_strerror(rc)));
        }
        // Only the first IPv4 result is used.
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        ::freeaddrinfo(res);
    }

    int fd;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Under the lock Abort takes: an earlier Abort makes this throw, and a later one finds
        // connectingFd_ to shut down.
        if (aborted_) throw EConnClosedGracefully();
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) RaiseLastSocketError();
        connectingFd_ = fd;
        // Set before the connect: a connection starts paced for good once it is made.
        if ((ntohl(addr.sin_addr.s_addr) >> 24) == 127) StartUnpaced(fd);
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    // Saved straight after connect, before later calls can replace it.
    int err = errno;
    std::lock_guard<std::mutex> guard(lock_);
    connectingFd_ = -1;
    // A connect that succeeded despite an Abort is discarded too; in both cases the socket is
    // closed here, not handed on.
    if (rc < 0 || aborted_) {
        ::close(fd);
        if (rc < 0) throw ESocketError(err);
        throw EConnClosedGracefully();
    }
    // OnFirstUse: the addresses are queried only if Binding() is ever called.
    conn_ = std::make_unique<TConnection>(fd, TAddressLookup::OnFirstUse);
}

bool TTCPClient::Connected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return conn_ && conn_->Connected();
}

void TTCPClient::Disconnect() {
    std::unique_ptr<TConnection> conn;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Taken out under the lock and disconnected outside it, so Abort never reaches a
        // TConnection being destroyed.
        conn = std::move(conn_);
    }
    if (conn) conn->Disconnect();
}

void TTCPClient::Abort() {
    std::lock_guard<std::mutex> guard(lock_);
    // Stays set, so every later Connect fails at once.
    aborted_ = true;
    // A connect in progress is woken by shutting the connecting socket down.
    if (connectingFd_ >= 0) ::shutdown(connectingFd_, SHUT_RDWR);
    if (conn_) conn_->Abort();
}

TConnection& TTCPClient::Connection() {
    std::lock_guard<std::mutex> guard(lock_);
    // The reference holds only until Disconnect releases the connection.
    if (!conn_) throw EConnClosedGracefully();
    return *conn_;
}

// -------------------------------------------------------------- TListenSocket

TListenSocket::~TListenSocket() { Close(); }

bool TListenSocket::Bind(TIPVersion version, const std::string& ip, std::uint16_t port) {
    // Any earlier socket is closed first; on a failed socket or bind nothing stays open.
    Close();
    int family = version == TIPVersion::Id_IPv6 ? AF_INET6 : AF_INET;
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    // Run right after Stop must bind again while old connections sit in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections inherit this; one from elsewhere is settled once accepted.
    StartUnpaced(fd_);
    int rc;
    if (family == AF_INET6) {
        // Keeps the IPv6 socket off IPv4 traffic, so an IPv4 listener can bind the same port.
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        // An empty or unparsable ip falls back to the wildcard address.
        if (ip.empty() || inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr) != 1) a.sin6_addr = in6addr_any;
        rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = INADDR_ANY;
        rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        Close();
        return false;
    }
    return true;
}

void TListenSocket::Listen(int backlog) {
    if (::listen(fd_, backlog) != 0) RaiseLastSocketError();
}

std::uint16_t TListenSocket::BoundPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // 0 when the query fails; after Bind with port 0 it reads back the port the system chose.
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    std::string ip;
    std::uint16_t port = 0;
    SockaddrToText(&addr, ip, port);
    return port;
}

int TListenSocket::Accept(void* peer, std::size_t peerSize) {
    for (;;) {
        socklen_t len = static_cast<socklen_t>(peerSize);
        // The system wakes one waiting thread per connection.
        int fd = ::accept4(fd_, static_cast<sockaddr*>(peer), peer ? &len : nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        return -1;
    }
}

void TListenSocket::WakeAcceptors() {
    // Shutting a listening socket down ends its listening and wakes every waiting accept.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TListenSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Reset, so a second Close and the destructor's do nothing.
        fd_ = -1;
    }
}

bool SystemOffersIPv6() {
    // Tests only socket creation, not whether any IPv6 address is configured.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}
