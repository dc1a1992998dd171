// Fixtures shared by the application tests: a temporary executable folder, a connected
// loopback pair to build a connection context from, and a loopback origin server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/proxy_server.h"
#include "tests/support/test_net.h"

namespace apptest {

namespace fs = std::filesystem;

// A fresh folder that stands for the executable's folder; removed with everything in it.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "oskavane-app-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder with a trailing separator, as TForm1 takes it.
    std::string Path() const { return dir_.string() + "/"; }
    std::string File(const std::string& name) const { return (dir_ / name).string(); }

    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string Read(const std::string& name) const { return ReadPath(dir_ / name); }

    // Names of the log files in the folder, sorted.
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            std::string name = entry.path().filename().string();
            if (name.size() > 10 && name.ends_with("_Proxy.log")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string ReadPath(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    fs::path dir_;
};

// Splits a log file's bytes at CR LF; the last line's CR LF is required.
inline std::vector<std::string> CrLfLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) break;
        lines.push_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    if (start != bytes.size()) lines.push_back("<unterminated>" + bytes.substr(start));
    return lines;
}

// True when text has pattern's shape: '#' stands for one decimal digit, '*' for any rest
// (last in the pattern only), every other character for itself.
inline bool Matches(std::string_view text, std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') return true;
        if (i >= text.size()) return false;
        if (pattern[i] == '#' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != pattern[i])
            return false;
    }
    return text.size() == pattern.size();
}

// The shape of a log file's name, and of the long form's time in the C locale.
inline constexpr const char* kLogFileShape = "##_##-##_##_Proxy.log";
inline constexpr const char* kTimeShape = "##:##.##";

using testnet::ListenLoopback;

// A connected loopback pair: the accepted side becomes a context's client connection, the
// other side is the client.
struct LoopbackPair {
    int accepted = -1;
    testnet::Socket client;
};

inline LoopbackPair MakeLoopbackPair() {
    std::uint16_t port = 0;
    testnet::Socket listener(ListenLoopback(port, 1));
    LoopbackPair pair;
    pair.client = testnet::Socket(testnet::Connect(port));
    if (pair.client.fd < 0) throw std::runtime_error("cannot connect on loopback");
    pair.accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (pair.accepted < 0) throw std::runtime_error("cannot accept on loopback");
    return pair;
}

// A request context as the engine hands it to the hooks, on a real loopback connection.
struct HookRequest {
    testnet::Socket client;
    std::unique_ptr<THTTPProxyServerContext> context;

    HookRequest(THTTPProxyServer& server, const std::string& target, THeaderList headers = {}) {
        LoopbackPair pair = MakeLoopbackPair();
        client = std::move(pair.client);
        context = std::make_unique<THTTPProxyServerContext>(
            server, std::make_unique<TConnection>(pair.accepted));
        context->Command = "GET";
        context->Target = target;
        context->Headers = std::move(headers);
    }
};

// A loopback origin server on a thread of its own. It counts the connections it accepts,
// reads each request up to its empty line (or the peer's close), answers with a short
// document and closes.
class Origin {
  public:
    Origin() : listener_(ListenLoopback(port_)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Origin() {
        stop_ = true;
        thread_.join();
    }
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

    std::uint16_t Port() const { return port_; }

    // Connections seen so far, counting one still waiting in the backlog: so once the
    // proxy's threads have ended, an unchanged count means nobody connected.
    int Seen() {
        std::lock_guard<std::mutex> guard(acceptLock_);
        pollfd p{listener_.fd, POLLIN, 0};
        return accepted_ + (::poll(&p, 1, 0) > 0 ? 1 : 0);
    }

    static constexpr const char* kResponse = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

  private:
    void Run() {
        while (!stop_) {
            pollfd p{listener_.fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd;
            {
                std::lock_guard<std::mutex> guard(acceptLock_);
                fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) ++accepted_;
            }
            if (fd < 0) continue;
            testnet::Socket conn(fd);
            std::string request = testnet::ReadUntil(conn, "\r\n\r\n", std::chrono::seconds(5));
            if (request.ends_with("\r\n\r\n")) testnet::SendAll(conn, kResponse);
        }
    }

    std::uint16_t port_ = 0;
    testnet::Socket listener_;
    std::mutex acceptLock_;
    int accepted_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace apptest
