// The engine's only contact with the OS socket API: a Winsock port touches this file and its .cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Every failure of the engine is one of these; the message is the system's own text.
class EProxyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A socket call failed: "Socket Error # N", CR LF, the system's description.
class ESocketError : public EProxyError {
public:
    ESocketError(int errorCode, const std::string& message);
    explicit ESocketError(int errorCode);
    int ErrorCode() const { return errorCode_; }

private:
    int errorCode_;
};

// The peer closed (or the connection was closed here) where more was expected.
class EConnClosedGracefully : public EProxyError {
public:
    EConnClosedGracefully() : EProxyError("Connection Closed Gracefully.") {}
};

inline constexpr std::size_t kMaxLineLength = 16384;
inline constexpr std::size_t kRecvBufferSize = 32768;

// Address text as the system shows it: dotted IPv4, or eight upper-case IPv6 groups
// without leading zeros and without "::" shortening.
std::string FormatIPv6Groups(const unsigned char bytes[16]);
// Address and port of a sockaddr (IPv4 or IPv6).
void SockaddrToText(const void* sockaddr, std::string& ip, std::uint16_t& port);

// Turns bytes from 0x80 up into '?', in place: the wire is 7-bit both ways.
void SevenBitInPlace(std::string& text);

enum class TIPVersion { Id_IPv4, Id_IPv6 };

// Local and peer address of a connected socket.
struct TSocketBinding {
    TIPVersion IPVersion = TIPVersion::Id_IPv4;
    std::string IP;
    std::uint16_t Port = 0;
    std::string PeerIP;
    std::uint16_t PeerPort = 0;
};

// An allocator that leaves new elements default-initialised: a buffer of bytes that are
// always written before they are read is then grown without being zero-filled first.
template <class T>
struct TNoInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = TNoInitAllocator<U>;
    };
    TNoInitAllocator() = default;
    template <class U>
    TNoInitAllocator(const TNoInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using TByteBuffer = std::vector<char, TNoInitAllocator<char>>;

// A kernel pipe between two sockets: bytes received into it leave for the other socket
// without ever being copied out to this process. Not usable when the system refused it.
class TKernelPipe {
public:
    TKernelPipe();
    ~TKernelPipe();
    TKernelPipe(const TKernelPipe&) = delete;
    TKernelPipe& operator=(const TKernelPipe&) = delete;

    bool Usable() const { return fds_[0] >= 0; }
    // Bytes in the pipe, received and not yet sent on.
    std::size_t Size() const { return size_; }

private:
    friend class TConnection;
    int fds_[2];
    std::size_t size_ = 0;
};

// While it lives, a send into a socket whose peer has gone fails with EPIPE on this thread
// instead of raising SIGPIPE (a pipe's send cannot ask for that itself); a SIGPIPE raised
// meanwhile is taken back before the thread's mask returns.
class TQuietBrokenPipe {
public:
    TQuietBrokenPipe();
    ~TQuietBrokenPipe();
    TQuietBrokenPipe(const TQuietBrokenPipe&) = delete;
    TQuietBrokenPipe& operator=(const TQuietBrokenPipe&) = delete;

private:
    unsigned long previous_[16];  // the thread's signal mask, kept opaque here
};

// When a connection learns its own and its peer's address.
enum class TAddressLookup { Now, OnFirstUse };

// One connected TCP socket with its input buffer, line reader and writer.
// The owning thread reads, writes and closes; any other thread may only Abort(),
// which shuts both directions down so that a blocked read or write on the owner wakes.
class TConnection {
public:
    // Takes ownership of a connected socket. OnFirstUse leaves the address queries to the
    // first Binding() call: the outbound connection seldom needs them, and an accepted one
    // has them made on its own thread rather than the listener's. peer, when given (what
    // accept reported), is the peer's address, which then needs no query at all.
    explicit TConnection(int fd, TAddressLookup lookup = TAddressLookup::Now,
                         const void* peer = nullptr);
    ~TConnection();
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    const TSocketBinding& Binding() const;

    // True until Disconnect() (or the owner) has released the socket.
    bool Connected() const { return fd_.load(std::memory_order_acquire) >= 0; }
    // Orderly close: shut the sending direction down, then release the socket.
    void Disconnect();
    // From any thread: wake whatever the owner is blocked on; the owner still closes.
    void Abort();
    // The socket, for polling; -1 once closed.
    int Handle() const { return fd_.load(std::memory_order_acquire); }

    // Line reader: LF ends a line, one CR before it dropped, bytes from 0x80 read as '?'.
    // Fails with "Max line length exceeded." past 16384 bytes before the LF, or as soon as
    // more than 16384 bytes sit buffered without one; "Connection Closed Gracefully." when
    // the peer closes first.
    std::string ReadLn();

    // Writers. Lines go out 7-bit with CR LF; WriteLines sends them all in one write.
    // more: the caller writes again at once, without waiting for anything in between, so
    // the system may carry both writes in one segment instead of one segment each.
    void WriteLn(std::string_view line, bool more = false);
    void WriteLines(const std::vector<std::string>& lines, bool more = false);
    void WriteBytes(const char* data, std::size_t size, bool more = false);
    void WriteBytes(std::string_view data) { WriteBytes(data.data(), data.size()); }

    // Input buffer: bytes received and not yet taken.
    std::size_t InputBufferSize() const { return bufEnd_ - bufStart_; }
    const char* InputBufferData() const { return buf_.data() + bufStart_; }
    // Takes up to max buffered bytes into dst; returns how many.
    std::size_t TakeFromInputBuffer(char* dst, std::size_t max);
    // Drops n buffered bytes (n <= InputBufferSize()).
    void DiscardInput(std::size_t n);

    // One receive of at most maxBytes appended to the input buffer; waits when nothing
    // is there yet. Returns the bytes received; 0 means the peer has closed.
    // Fails with ESocketError (or EConnClosedGracefully when the socket is already closed).
    std::size_t ReceiveIntoBuffer(std::size_t maxBytes = kRecvBufferSize);
    // Reads exactly size bytes into dst, buffered bytes first, waiting for the rest.
    // Returns how many arrived before the peer closed (< size only then).
    std::size_t ReadExact(char* dst, std::size_t size);

    // Accepted connections start with a congestion control that does not pace (when the
    // system's own would); one whose peer is not on this machine gets the system's back.
    // Called by the owner once, before the connection carries anything.
    void SettleCongestionControl();

    // Zero-wait readability check of the socket (data, close or error pending).
    bool ReadableNow() const;

    // The zero-copy relay path. One receive of at most maxBytes into pipe (waits when
    // nothing is there yet); 0 means the peer has closed.
    std::size_t ReceiveIntoPipe(TKernelPipe& pipe, std::size_t maxBytes = kRecvBufferSize);
    // Sends everything in pipe, blocking until the socket has taken it all (use under a
    // TQuietBrokenPipe). more: as for the writers; the tail of such a send may wait in the
    // system for the next one, or for PushPending().
    void SendPipe(TKernelPipe& pipe, bool more = false);
    // Sends at once whatever an earlier write with more left waiting; nothing when closed.
    void PushPending();

private:
    void SendAll(const char* data, std::size_t size, bool more);
    void CompactIfNeeded(std::size_t wantFree);

    std::atomic<int> fd_;
    std::mutex closeLock_;  // orders Disconnect against a concurrent Abort
    void LookUpAddresses() const;

    mutable std::mutex bindingLock_;  // only for a lookup on first use
    mutable std::atomic<bool> bindingKnown_{false};
    bool peerKnown_ = false;
    mutable TSocketBinding binding_;
    TByteBuffer buf_;
    std::size_t bufStart_ = 0;
    std::size_t bufEnd_ = 0;
    std::size_t searched_ = 0;  // bytes after bufStart_ already searched for an LF
};

// The outbound connection: IPv4 only, blocking connect, no time-outs of its own.
class TTCPClient {
public:
    TTCPClient() = default;
    ~TTCPClient();
    TTCPClient(const TTCPClient&) = delete;
    TTCPClient& operator=(const TTCPClient&) = delete;

    std::string Host;
    std::uint16_t Port = 0;

    // Empty host / port 0 fail at once (empty message); a dotted quad is used as it is,
    // any other name goes to the system's resolver; the system's error on failure.
    void Connect();
    bool Connected() const;
    // Orderly close of an opened connection; nothing when never opened.
    void Disconnect();
    // From any thread (Stop): makes a connect in progress or a blocked read/write fail,
    // and any later Connect() fail at once.
    void Abort();
    // The open connection; only valid after a successful Connect().
    TConnection& Connection();

private:
    mutable std::mutex lock_;
    bool aborted_ = false;
    int connectingFd_ = -1;
    std::unique_ptr<TConnection> conn_;
};

// Listening socket on one address family's wildcard.
class TListenSocket {
public:
    TListenSocket() = default;
    ~TListenSocket();
    TListenSocket(const TListenSocket&) = delete;
    TListenSocket& operator=(const TListenSocket&) = delete;

    // Creates and binds; returns false when binding failed (the caller owns the message).
    bool Bind(TIPVersion version, const std::string& ip, std::uint16_t port);
    void Listen(int backlog);  // throws ESocketError
    std::uint16_t BoundPort() const;
    int Handle() const { return fd_; }
    // Waits for the next connection: the new socket, or -1 when the accept failed or
    // WakeAcceptors() ended the wait. peer, when given, receives the peer's address.
    int Accept(void* peer = nullptr, std::size_t peerSize = 0);
    // From any thread: stops listening, so that every thread waiting in Accept() returns
    // and any later Accept() fails at once. Close() still releases the socket.
    void WakeAcceptors();
    void Close();

private:
    int fd_ = -1;
};

// Which of two connections has something to read (data, close or error). waitMs -1 waits
// without limit until one has, 0 only looks. A closed connection is left out; a socket
// that is no longer valid fails with EConnClosedGracefully rather than being reported again
// and again.
void PollReadable(const TConnection& a, const TConnection& b, int waitMs, bool& aReady,
                  bool& bReady);

// True when the system can create an IPv6 socket.
bool SystemOffersIPv6();
// Raises an ESocketError for errno.
[[noreturn]] void RaiseLastSocketError();
