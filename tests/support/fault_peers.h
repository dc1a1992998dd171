// Fixtures for fault and load scenarios: process probes (memory, descriptors, threads), a
// cheap verifiable body pattern, an origin whose connections follow a script, a loopback
// listener whose accept queue is full, and client-side flood helpers. Every wait is bounded
// or ends when the fixture is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace faultpeers {

using namespace std::chrono_literals;

// ------------------------------------------------------------------ process probes

// Resident set size now (VmRSS) and its peak (VmHWM), in KiB.
std::int64_t ResidentKiB();
std::int64_t PeakResidentKiB();
// Starts a new peak window: VmHWM drops to the current resident size.
bool ResetPeakResident();
std::size_t OpenDescriptorCount();
std::size_t ThreadCount();

// Memory seen over one scenario: resident size at the start, the peak since, the end.
class TMemoryWindow {
  public:
    TMemoryWindow();
    double PeakDeltaMiB() const;
    double NowDeltaMiB() const;
    // Growth still resident once the allocator has handed its free memory back to the
    // system: what is still held, rather than kept for reuse.
    double RetainedMiB() const;
    // Prints one "peak-rss ..." line for the lead to quote.
    void Report(const std::string& scenario) const;

  private:
    std::int64_t baselineKiB_;
    bool peakReset_;
};

// ------------------------------------------------------------------------- pattern

// Body bytes whose value depends on the offset only (period 251, prime, so it never lines
// up with block sizes): a dropped, repeated or reordered block shows.
class TPattern {
  public:
    static constexpr std::size_t kPeriod = 251;
    // The largest run From() hands out.
    static constexpr std::size_t kSpan = 65536;
    // kSpan pattern bytes starting at offset.
    static const char* From(std::uint64_t offset);
    static bool Matches(const char* data, std::size_t size, std::uint64_t offset);
};

// -------------------------------------------------------------------------- origin

class TScriptedOrigin;

// One accepted connection, handed to the script on a thread of its own. Every call returns
// false when the peer went away or the origin is being destroyed.
class TOriginConnection {
  public:
    // Reads until the request's empty line has arrived.
    bool ReadHead();
    // Reads, recording, until the peer closes (or resets).
    bool ReadUntilPeerCloses();
    bool Send(std::string_view data);
    // count bytes of the pattern, starting at pattern offset 0.
    bool SendPattern(std::uint64_t count);
    // block over and over, up to limit bytes in all.
    bool SendRepeated(std::string_view block, std::uint64_t limit);
    // Ends the connection with a reset instead of an orderly close.
    void Reset();
    // Ends the sending direction only.
    void ShutdownSend();

  private:
    friend class TScriptedOrigin;
    TOriginConnection(TScriptedOrigin& origin, std::size_t index, int fd)
        : origin_(origin), index_(index), fd_(fd) {}
    // >0 bytes recorded, 0 peer closed, -1 stopping.
    long ReceiveSome();

    TScriptedOrigin& origin_;
    std::size_t index_;
    int fd_;
    std::uint64_t sentCount_ = 0;
};

// What the test sees of one origin connection.
struct TOriginState {
    std::string received;
    std::uint64_t sent = 0;
    bool stalled = false;  // a send waited over 200 ms for room: the peer has stopped taking bytes
    bool sendFailed = false;  // a send failed: the peer closed or reset
    bool peerClosed = false;  // a read saw the peer's close
    bool finished = false;    // the script returned and the socket is closed
};

// A loopback origin server: every connection it accepts runs the script.
class TScriptedOrigin {
  public:
    using TScript = std::function<void(TOriginConnection&)>;
    explicit TScriptedOrigin(TScript script);
    ~TScriptedOrigin();
    TScriptedOrigin(const TScriptedOrigin&) = delete;
    TScriptedOrigin& operator=(const TScriptedOrigin&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& path = "/") const;

    // Connections accepted, counting one still waiting in the accept queue.
    std::size_t Seen() const;
    TOriginState State(std::size_t index) const;
    // Waits until pred holds for the index-th connection (which may not exist yet).
    bool WaitState(std::size_t index, const std::function<bool(const TOriginState&)>& pred,
                   std::chrono::milliseconds bound = 5000ms) const;
    // Waits until count connections came and every one has finished.
    bool WaitAllFinished(std::size_t count, std::chrono::milliseconds bound = 5000ms) const;

  private:
    friend class TOriginConnection;
    struct TServed {
        TOriginState state;
        std::thread thread;
    };
    void AcceptLoop();
    template <class F>
    void Update(std::size_t index, F&& change);

    TScript script_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<TServed>> served_;
    std::thread acceptor_;
};

// ------------------------------------------------------------ unreachable listener

// A loopback listener with backlog 0 whose accept queue already holds a connection: the
// system drops further SYNs, so a connect to it stays in progress until it is abandoned.
class TFullBacklogListener {
  public:
    TFullBacklogListener();
    ~TFullBacklogListener();
    TFullBacklogListener(const TFullBacklogListener&) = delete;
    TFullBacklogListener& operator=(const TFullBacklogListener&) = delete;

    std::uint16_t Port() const { return port_; }
    // True when a fresh connect does not complete within the window.
    bool ConnectsHang(std::chrono::milliseconds window = 200ms) const;
    // Sockets of this process's network namespace still trying to connect to it.
    std::size_t ConnectsInProgress() const;

  private:
    int listenFd_ = -1;
    int queued_ = -1;
    std::uint16_t port_ = 0;
};

// -------------------------------------------------------------------- client side

struct TFloodResult {
    std::uint64_t sent = 0;
    bool refused = false;  // a send failed: the peer closed or reset
    bool stalled = false;  // the peer stopped taking bytes for the whole stall bound
};

// Sends block over and over (the last piece cut to fit limit) until a send fails, the peer
// stops taking bytes for stallBound, or limit bytes went out.
TFloodResult Flood(int fd, std::string_view block, std::uint64_t limit,
                   std::chrono::milliseconds stallBound = 3000ms);

// Makes the socket's close send a reset.
void SetResetOnClose(int fd);
// Shrinks the socket's receive buffer (before connect), so a client that does not read
// backs the proxy up after little data.
void SetSmallReceiveBuffer(int fd);
// Connected socket to 127.0.0.1:port with a small receive buffer; -1 on failure.
int ConnectSmallWindow(std::uint16_t port);
// True when bytes (or a close) are waiting on the socket right now.
bool Readable(int fd);

}  // namespace faultpeers
