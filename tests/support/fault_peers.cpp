#include "tests/support/fault_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/test_net.h"

namespace faultpeers {

// ------------------------------------------------------------------ process probes

namespace {

std::int64_t StatusFieldKiB(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
    return -1;
}

std::size_t CountEntries(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (!dir) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Starts a non-blocking connect; the socket, or -1.
int StartConnect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WaitWritable(int fd, std::chrono::milliseconds bound) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(bound.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

}  // namespace

std::int64_t ResidentKiB() {
    return StatusFieldKiB("VmRSS");
}
std::int64_t PeakResidentKiB() {
    return StatusFieldKiB("VmHWM");
}

bool ResetPeakResident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

std::size_t OpenDescriptorCount() {
    // The directory stream's own descriptor is counted too; it is the same every time.
    return CountEntries("/proc/self/fd");
}

std::size_t ThreadCount() {
    return CountEntries("/proc/self/task");
}

TMemoryWindow::TMemoryWindow() : baselineKiB_(0), peakReset_(ResetPeakResident()) {
    baselineKiB_ = ResidentKiB();
}

double TMemoryWindow::PeakDeltaMiB() const {
    return static_cast<double>(PeakResidentKiB() - baselineKiB_) / 1024.0;
}

double TMemoryWindow::NowDeltaMiB() const {
    return static_cast<double>(ResidentKiB() - baselineKiB_) / 1024.0;
}

double TMemoryWindow::RetainedMiB() const {
    ::malloc_trim(0);
    return NowDeltaMiB();
}

void TMemoryWindow::Report(const std::string& scenario) const {
    const double peak = PeakDeltaMiB();
    std::printf("peak-rss %s: baseline=%.1fMiB peak=+%.1fMiB retained=%+.1fMiB%s\n",
                scenario.c_str(), static_cast<double>(baselineKiB_) / 1024.0, peak, RetainedMiB(),
                peakReset_ ? "" : " (peak window not reset: peak is since process start)");
    std::fflush(stdout);
}

// ------------------------------------------------------------------------- pattern

namespace {

const std::array<char, TPattern::kSpan + TPattern::kPeriod>& PatternTable() {
    static const auto table = [] {
        std::array<char, TPattern::kSpan + TPattern::kPeriod> t{};
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = static_cast<char>('!' + i % TPattern::kPeriod % 90);
        return t;
    }();
    return table;
}

}  // namespace

const char* TPattern::From(std::uint64_t offset) {
    return PatternTable().data() + offset % kPeriod;
}

bool TPattern::Matches(const char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const std::size_t n = std::min(size, kSpan);
        if (std::memcmp(data, From(offset), n) != 0) return false;
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

// -------------------------------------------------------------------------- origin

TScriptedOrigin::TScriptedOrigin(TScript script) : script_(std::move(script)) {
    listenFd_ = testnet::ListenLoopback(port_);
    ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL, 0) | O_NONBLOCK);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TScriptedOrigin::~TScriptedOrigin() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);  // never drained: stays set
    acceptor_.join();
    for (auto& s : served_) s->thread.join();
    ::close(listenFd_);
    ::close(stopFd_);
}

std::string TScriptedOrigin::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::size_t TScriptedOrigin::Seen() const {
    std::lock_guard<std::mutex> guard(lock_);
    pollfd p{listenFd_, POLLIN, 0};
    // The acceptor accepts under the lock, so a connection is either listed or still queued.
    return served_.size() + (::poll(&p, 1, 0) > 0 ? 1 : 0);
}

TOriginState TScriptedOrigin::State(std::size_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    return index < served_.size() ? served_[index]->state : TOriginState{};
}

bool TScriptedOrigin::WaitState(std::size_t index,
                                const std::function<bool(const TOriginState&)>& pred,
                                std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, bound,
                             [&] { return index < served_.size() && pred(served_[index]->state); });
}

bool TScriptedOrigin::WaitAllFinished(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, bound, [&] {
        return served_.size() >= count &&
               std::all_of(served_.begin(), served_.end(),
                           [](const auto& s) { return s->state.finished; });
    });
}

template <class F>
void TScriptedOrigin::Update(std::size_t index, F&& change) {
    std::lock_guard<std::mutex> guard(lock_);
    change(served_[index]->state);
    changed_.notify_all();
}

void TScriptedOrigin::AcceptLoop() {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;
        std::lock_guard<std::mutex> guard(lock_);
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            const std::size_t index = served_.size();
            served_.push_back(std::make_unique<TServed>());
            served_.back()->thread = std::thread([this, index, fd] {
                TOriginConnection connection(*this, index, fd);
                try {
                    script_(connection);
                } catch (...) {
                    // A script that throws ends its connection like one that returns.
                }
                if (connection.fd_ >= 0) ::close(connection.fd_);
                Update(index, [](TOriginState& s) { s.finished = true; });
            });
        }
    }
}

long TOriginConnection::ReceiveSome() {
    char buf[65536];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {origin_.stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (fds[1].revents & POLLIN) return -1;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            origin_.Update(index_, [](TOriginState& s) { s.peerClosed = true; });
            return 0;
        }
        origin_.Update(
            index_, [&](TOriginState& s) { s.received.append(buf, static_cast<std::size_t>(n)); });
        return n;
    }
}

bool TOriginConnection::ReadHead() {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(origin_.lock_);
            if (origin_.served_[index_]->state.received.find("\r\n\r\n") != std::string::npos)
                return true;
        }
        if (ReceiveSome() <= 0) return false;
    }
}

bool TOriginConnection::ReadUntilPeerCloses() {
    long n;
    while ((n = ReceiveSome()) > 0) {
    }
    return n == 0;
}

bool TOriginConnection::Send(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            sentCount_ += static_cast<std::uint64_t>(n);
            origin_.Update(index_, [&](TOriginState& s) { s.sent = sentCount_; });
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            origin_.Update(index_, [](TOriginState& s) { s.sendFailed = true; });
            return false;
        }
        // No room: wait for it, noting a peer that stopped taking bytes.
        bool marked = false;
        for (;;) {
            pollfd fds[2] = {{fd_, POLLOUT, 0}, {origin_.stopFd_, POLLIN, 0}};
            int rc = ::poll(fds, 2, marked ? -1 : 200);
            if (rc < 0 && errno == EINTR) continue;
            if (fds[1].revents & POLLIN) return false;
            if (rc > 0) break;
            if (!marked) origin_.Update(index_, [](TOriginState& s) { s.stalled = true; });
            marked = true;
        }
    }
    return true;
}

bool TOriginConnection::SendPattern(std::uint64_t count) {
    std::uint64_t offset = 0;
    while (offset < count) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(TPattern::kSpan, count - offset));
        if (!Send(std::string_view(TPattern::From(offset), n))) return false;
        offset += n;
    }
    return true;
}

bool TOriginConnection::SendRepeated(std::string_view block, std::uint64_t limit) {
    std::uint64_t done = 0;
    while (done < limit) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - done));
        if (!Send(block.substr(0, n))) return false;
        done += n;
    }
    return true;
}

void TOriginConnection::Reset() {
    if (fd_ < 0) return;
    SetResetOnClose(fd_);
    ::close(fd_);
    fd_ = -1;
}

void TOriginConnection::ShutdownSend() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// ------------------------------------------------------------ unreachable listener

TFullBacklogListener::TFullBacklogListener() {
    listenFd_ = testnet::ListenLoopback(port_, 0);
    // With backlog 0 the queue holds one connection; the next SYNs are dropped.
    queued_ = StartConnect(port_);
    if (queued_ < 0 || !WaitWritable(queued_, 2000ms))
        throw std::runtime_error("cannot fill the accept queue");
}

TFullBacklogListener::~TFullBacklogListener() {
    if (queued_ >= 0) ::close(queued_);
    if (listenFd_ >= 0) ::close(listenFd_);
}

bool TFullBacklogListener::ConnectsHang(std::chrono::milliseconds window) const {
    int probe = StartConnect(port_);
    if (probe < 0) return false;
    const bool completed = WaitWritable(probe, window);
    ::close(probe);
    return !completed;
}

std::size_t TFullBacklogListener::ConnectsInProgress() const {
    // Rows read "sl local rem st ...", addresses as hex "ADDR:PORT"; state 02 is SYN_SENT.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port_));
    std::size_t count = 0;
    while (std::getline(in, line)) {
        char local[64], remote[64], state[8];
        if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) != 3) continue;
        if (std::string(remote).ends_with(wanted) && std::string(state) == "02") ++count;
    }
    return count;
}

// -------------------------------------------------------------------- client side

TFloodResult Flood(int fd, std::string_view block, std::uint64_t limit,
                   std::chrono::milliseconds stallBound) {
    TFloodResult result;
    std::size_t at = 0;  // the block is sent as a cycle, so a partial send keeps its lines intact
    while (result.sent < limit) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(block.size() - at, limit - result.sent));
        ssize_t n = ::send(fd, block.data() + at, want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            result.sent += static_cast<std::uint64_t>(n);
            at = (at + static_cast<std::size_t>(n)) % block.size();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            result.refused = true;
            return result;
        }
        if (!WaitWritable(fd, stallBound)) {
            result.stalled = true;
            return result;
        }
    }
    return result;
}

void SetResetOnClose(int fd) {
    linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void SetSmallReceiveBuffer(int fd) {
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int ConnectSmallWindow(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    SetSmallReceiveBuffer(fd);
    sockaddr_in a = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace faultpeers
