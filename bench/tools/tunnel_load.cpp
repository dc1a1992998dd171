// tunnel_load: pushes a fixed number of bytes one way through a CONNECT tunnel (or straight
// to the far end, for comparison) and prints the rate.
//
//   tunnel_load --via 127.0.0.1:PORT|direct --direction up|down --bytes N [--timeout S]
//
// The far end is a loopback sink (up: client to target) or source (down: target to client)
// that this program runs itself, on a port the system picks. Output, one line:
//   bytes=N seconds=S mbps=R
// The clock starts before the connection is made and stops when the receiving end holds
// every byte. An alarm ends the program after --timeout seconds whatever happens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 256 * 1024;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "tunnel_load: %s\n", why.c_str());
    std::exit(1);
}

[[noreturn]] void FailErrno(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int ConnectTo(const std::string& host, std::uint16_t port) {
    sockaddr_in a = Loopback(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) Fail("not an IPv4 address: " + host);
    // Benchmarks stay on this machine.
    if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) Fail("only loopback addresses are allowed");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) FailErrno("socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) FailErrno("connect");
    return fd;
}

void SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) FailErrno("send");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Sends total bytes of a fixed pattern.
void SendBytes(int fd, std::uint64_t total) {
    std::vector<char> block(kChunk, 'x');
    while (total > 0) {
        std::size_t n = total < kChunk ? static_cast<std::size_t>(total) : kChunk;
        SendAll(fd, block.data(), n);
        total -= n;
    }
}

// Receives until total bytes have arrived or the peer closes; returns how many arrived.
std::uint64_t ReceiveBytes(int fd, std::uint64_t total, std::uint64_t already) {
    std::vector<char> block(kChunk);
    std::uint64_t got = already;
    while (got < total) {
        ssize_t n = ::recv(fd, block.data(), block.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) FailErrno("recv");
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    return got;
}

// Reads the proxy's reply up to its empty line; bytes after it count as payload.
std::uint64_t ReadTunnelReply(int fd) {
    std::string head;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("the proxy closed the connection before its reply ended");
        head.append(buf, static_cast<std::size_t>(n));
        std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (head.size() > 65536) Fail("reply too long");
            continue;
        }
        std::size_t sp = head.find(' ');
        if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0)
            Fail("tunnel refused: " + head.substr(0, head.find('\r')));
        return head.size() - (end + 4);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string via;
    std::string direction;
    std::uint64_t bytes = 0;
    unsigned timeout = 120;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        std::string value = argv[i + 1];
        if (opt == "--via") via = value;
        else if (opt == "--direction") direction = value;
        else if (opt == "--bytes") bytes = std::strtoull(value.c_str(), nullptr, 10);
        else if (opt == "--timeout") timeout = static_cast<unsigned>(std::atoi(value.c_str()));
        else Fail("unknown option " + opt);
    }
    if (via.empty() || (direction != "up" && direction != "down") || bytes == 0)
        Fail("usage: tunnel_load --via 127.0.0.1:PORT|direct --direction up|down --bytes N");
    ::alarm(timeout);  // a stuck peer must not hold the benchmark

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) FailErrno("socket");
    sockaddr_in any = Loopback(0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) FailErrno("bind");
    if (::listen(listener, 4) != 0) FailErrno("listen");
    socklen_t len = sizeof any;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);
    const std::uint16_t farPort = ntohs(any.sin_port);

    const bool up = direction == "up";
    std::atomic<std::uint64_t> farGot{0};
    Clock::time_point farDone{};
    std::thread farEnd([&] {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) FailErrno("accept");
        if (up) {
            farGot = ReceiveBytes(fd, bytes, 0);
            farDone = Clock::now();
        } else {
            SendBytes(fd, bytes);
            ::shutdown(fd, SHUT_WR);
            // Wait for the other end to go, so nothing unread turns the close into a reset.
            char sink[4096];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
        }
        ::close(fd);
    });

    const Clock::time_point start = Clock::now();
    int fd;
    std::uint64_t early = 0;
    if (via == "direct") {
        fd = ConnectTo("127.0.0.1", farPort);
    } else {
        std::size_t colon = via.rfind(':');
        if (colon == std::string::npos) Fail("--via needs HOST:PORT");
        fd = ConnectTo(via.substr(0, colon),
                       static_cast<std::uint16_t>(std::atoi(via.c_str() + colon + 1)));
        std::string target = "127.0.0.1:" + std::to_string(farPort);
        std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
        SendAll(fd, request.data(), request.size());
        early = ReadTunnelReply(fd);
    }

    Clock::time_point done;
    std::uint64_t got;
    if (up) {
        SendBytes(fd, bytes);
        farEnd.join();
        done = farDone;
        got = farGot;
        ::close(fd);
    } else {
        got = ReceiveBytes(fd, bytes, early);
        done = Clock::now();
        ::close(fd);
        farEnd.join();
    }
    if (got != bytes)
        Fail("received " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes");
    const double seconds = std::chrono::duration<double>(done - start).count();
    std::printf("bytes=%llu seconds=%.6f mbps=%.1f\n", static_cast<unsigned long long>(bytes),
                seconds, static_cast<double>(bytes) / 1e6 / seconds);
    return 0;
}
