// The proxy server: listeners, one thread per admitted connection, the per-connection
// context shared with the command routines and the application's hooks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/command_dispatch.h"
#include "proxy/socket_layer.h"
#include "proxy/text_helpers.h"

enum THTTPProxyTransferMode { tmFullDocument = 0, tmStreaming = 1 };
enum THTTPProxyTransferSource { tsClient = 0, tsServer = 1 };

// A seekable byte stream: the body handed to OnHTTPDocument.
class TStream {
public:
    virtual ~TStream() = default;
    virtual std::int64_t Size() const = 0;
    virtual std::int64_t Position() const = 0;
    virtual void SetPosition(std::int64_t position) = 0;
    // Reads up to count bytes from the position; returns how many.
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes at the position, growing the stream as needed.
    virtual void Write(const void* buffer, std::size_t count) = 0;
};

// A growable in-memory stream.
class TMemoryStream : public TStream {
public:
    std::int64_t Size() const override { return static_cast<std::int64_t>(data_.size()); }
    std::int64_t Position() const override { return position_; }
    void SetPosition(std::int64_t position) override { position_ = position; }
    std::size_t Read(void* buffer, std::size_t count) override;
    void Write(const void* buffer, std::size_t count) override;
    // Sets the size (keeps the position), reserving storage up front; new bytes are zero.
    void SetSize(std::int64_t size);
    // The same for a caller that writes every new byte itself: they are not zero-filled first.
    void SetSizeUnfilled(std::int64_t size) { data_.resize(static_cast<std::size_t>(size)); }
    void Reserve(std::size_t capacity) { data_.reserve(capacity); }
    // Appends at the end without moving the position.
    void Append(const char* data, std::size_t count) { data_.insert(data_.end(), data, data + count); }
    void ShrinkToFit() { data_.shrink_to_fit(); }
    char* Memory() { return data_.data(); }
    const char* Memory() const { return data_.data(); }
    std::size_t Capacity() const { return data_.capacity(); }

private:
    TByteBuffer data_;
    std::int64_t position_ = 0;
};

class THTTPProxyServer;

// Common part of every server connection's context.
class TServerContext {
public:
    TServerContext(THTTPProxyServer& server, std::unique_ptr<TConnection> connection)
        : server_(server), connection_(std::move(connection)) {}
    virtual ~TServerContext() = default;
    TServerContext(const TServerContext&) = delete;
    TServerContext& operator=(const TServerContext&) = delete;

    TConnection& Connection() const { return *connection_; }
    THTTPProxyServer& Server() const { return server_; }

private:
    THTTPProxyServer& server_;
    std::unique_ptr<TConnection> connection_;
};

// Per-connection context of the proxy: what the relay, the tunnel and the hooks share.
class THTTPProxyServerContext : public TServerContext {
public:
    using TServerContext::TServerContext;

    THeaderList Headers;
    std::string Command;
    std::string Document;
    std::string Target;
    THTTPProxyTransferMode TransferMode = tmFullDocument;
    THTTPProxyTransferSource TransferSource = tsClient;

    // The outbound connection of the command in progress; null outside a command.
    TTCPClient* OutboundClient() const;

    // Engine side: the command routine publishes (and later clears) its outbound connection.
    void SetOutboundClient(TTCPClient* client);
    // From the stopping thread: wakes whatever this connection's thread is blocked on,
    // client side and outbound side, now and for an outbound connection made later.
    void Abort();

private:
    mutable std::mutex outboundLock_;
    TTCPClient* outbound_ = nullptr;
    bool aborted_ = false;
};

// Owns a command's outbound connection: creates it, publishes it in the context, and on
// every way out closes it if it was opened, clears the field and destroys it.
class TOutboundClientScope {
public:
    explicit TOutboundClientScope(THTTPProxyServerContext& context);
    ~TOutboundClientScope();
    TOutboundClientScope(const TOutboundClientScope&) = delete;
    TOutboundClientScope& operator=(const TOutboundClientScope&) = delete;
    TTCPClient& operator*() const { return *client_; }
    TTCPClient* operator->() const { return client_.get(); }

private:
    THTTPProxyServerContext& context_;
    std::unique_ptr<TTCPClient> client_;
};

// The live contexts, with their own lock.
class TContextList {
public:
    void Add(THTTPProxyServerContext* context);
    void Remove(THTTPProxyServerContext* context);
    std::size_t Count() const;
    void Clear();
    // Calls fn for each context, first to last, while holding the lock.
    void ForEach(const std::function<void(THTTPProxyServerContext&)>& fn) const;
    // Adds context unless the list already holds limit entries (limit 0: no limit).
    bool AddIfBelow(THTTPProxyServerContext* context, std::size_t limit);

private:
    mutable std::mutex lock_;
    std::list<THTTPProxyServerContext*> items_;
};

// One listening address.
struct TListenBinding {
    TIPVersion IPVersion = TIPVersion::Id_IPv4;
    std::string IP;  // empty: the wildcard of its family
    std::uint16_t Port = 0;
};

using TServerThreadEvent = std::function<void(TServerContext&)>;
using TOnHTTPContextEvent = std::function<void(THTTPProxyServerContext&)>;
// The stream is passed by reference: a handler may put another in its place and then
// owns the one it took out.
using TOnHTTPDocument = std::function<void(THTTPProxyServerContext&, std::unique_ptr<TStream>&)>;

class THTTPProxyServer {
public:
    THTTPProxyServer();
    ~THTTPProxyServer();
    THTTPProxyServer(const THTTPProxyServer&) = delete;
    THTTPProxyServer& operator=(const THTTPProxyServer&) = delete;

    bool Active() const { return active_.load(); }
    // On: Start (throws on failure, leaving the server inactive). Off: Stop.
    void SetActive(bool value);
    // Closes the listening sockets and ends the listener threads; live connections go on.
    void StopListening();

    std::vector<TListenBinding> Bindings;
    std::uint16_t DefaultPort = 8080;
    int ListenQueue = 3;
    std::size_t MaxConnections = 15;
    int TerminateWaitTime = 8000;  // kept with the settings; nothing reads it
    THTTPProxyTransferMode DefaultTransferMode = tmFullDocument;

    TReplyTexts ReplyTexts;
    TReplyRFC Greeting{200, {"You are served by proxy"}};
    TReplyRFC MaxConnectionReply{300, {"Too many connections. Try again later."}};
    TReplyRFC HelpReply{100, {"Help follows"}};
    TReplyRFC ExceptionReply{500, {"Unknown Internal Error"}};
    TReplyRFC ReplyUnknownCommand{400, {}};
    TCommandHandlers CommandHandlers;
    TContextList Contexts;

    TServerThreadEvent OnConnect;
    TOnHTTPContextEvent OnHTTPBeforeCommand;
    TOnHTTPContextEvent OnHTTPResponse;
    TOnHTTPDocument OnHTTPDocument;

    // Connection threads not yet ended (for tests and diagnostics).
    std::size_t ConnectionThreadCount() const;

private:
    struct Listener;
    struct ConnectionThread;
    struct Worker;

    void Start();
    void Stop();
    void CompleteCommandTable();
    // Starts a thread that waits for connections on the listener; the caller holds
    // poolLock_ and has counted it among the listener's idle acceptors.
    void StartAcceptor(const std::shared_ptr<Listener>& listener);
    void RunAcceptor(std::shared_ptr<Listener> listener, Worker* self);
    // Admits an accepted connection: its context, the limit, the 300 reply. The entry to
    // serve, or nullptr when the connection was refused or dropped.
    ConnectionThread* Admit(int fd, const void* peer);
    void ServeConnection(ConnectionThread* entry);
    void RunConnection(ConnectionThread* entry);
    // Takes the workers whose loop has returned out of workers_; the caller holds poolLock_
    // and joins them after releasing it.
    std::list<std::unique_ptr<Worker>> TakeExitedWorkers();
    void StopWorkers();

    std::atomic<bool> active_{false};
    bool tableCompleted_ = false;

    std::mutex listenersLock_;
    std::vector<std::shared_ptr<Listener>> listeners_;

    mutable std::mutex threadsLock_;
    std::list<std::unique_ptr<ConnectionThread>> threads_;

    // Connection threads wait for their connection in the listening socket's own accept, so
    // a connection is served by the thread that the system wakes for it, with no hand-over.
    // A few such prepared threads wait beside each listener at any time; a thread whose
    // connection has ended waits for the next one, as long as not more than MaxConnections
    // wait on that listener already.
    std::mutex poolLock_;
    std::list<std::unique_ptr<Worker>> workers_;
};
