// Loopback fixtures for relay tests: a scripted origin server that records the exact bytes
// it receives, and a proxy server on an ephemeral port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_server.h"

namespace testnet {

using namespace std::chrono_literals;

// What the origin does on each connection it accepts.
struct TOriginScript {
    enum TEnd {
        enClose,     // shut its sending side down, then read on until the peer closes
        enReset,     // close at once with a reset
        enKeepOpen,  // say nothing more; read on until the peer closes
    };
    // Sent once the request's empty line has arrived.
    std::string Response;
    // False: never answers, only records.
    bool Answer = true;
    // Sends this many bytes of Response, then waits for Release().
    std::size_t HoldAt = std::string::npos;
    TEnd End = enClose;
};

class TOriginServer {
  public:
    explicit TOriginServer(TOriginScript script = {});
    ~TOriginServer();
    TOriginServer(const TOriginServer&) = delete;
    TOriginServer& operator=(const TOriginServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // "http://127.0.0.1:port" followed by path.
    std::string Url(const std::string& path = "/") const;
    // Lets a held response go on.
    void Release();

    // Bytes received so far on the index-th connection (empty when there is none).
    std::string Received(std::size_t index = 0) const;
    // Waits until pred holds for the first connection's bytes.
    bool WaitReceived(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds bound = 5000ms) const;
    // Waits until at least that many connections came and every accepted one has ended.
    bool WaitFinished(std::size_t connections = 1, std::chrono::milliseconds bound = 5000ms) const;
    // Connections accepted, counted after the acceptor has taken all that were pending.
    std::size_t SettledConnections();

  private:
    struct TServed {
        int fd = -1;
        std::string received;
        bool finished = false;
        std::thread thread;
    };

    void AcceptLoop();
    void Serve(TServed& served);
    // Both return false when the peer went away or the fixture is stopping.
    bool SendAll(int fd, const char* data, std::size_t size);
    // Reads once: >0 bytes recorded, 0 peer closed (or reset), -1 stopping.
    long ReceiveSome(TServed& served);

    TOriginScript script_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<TServed>> served_;
    bool released_ = false;
    bool stopping_ = false;
    std::uint64_t passRequested_ = 0;
    std::uint64_t passDone_ = 0;
    std::thread acceptor_;
};

// A proxy server on an ephemeral IPv4 loopback port, switched off when it goes.
class TRelayProxy {
  public:
    TRelayProxy();
    ~TRelayProxy();
    TRelayProxy(const TRelayProxy&) = delete;
    TRelayProxy& operator=(const TRelayProxy&) = delete;

    // Set events and settings on Server first: they are read without a lock once it runs.
    void Start(THTTPProxyTransferMode mode = tmFullDocument);
    std::uint16_t Port() const { return Server.Bindings[0].Port; }
    // Sends request on a new connection and returns all that came back until the proxy
    // closed it; closed tells whether it did so within the bound.
    std::string Exchange(const std::string& request, bool* closed = nullptr,
                         std::chrono::milliseconds bound = 10000ms) const;

    THTTPProxyServer Server;
};

}  // namespace testnet
