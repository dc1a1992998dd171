#include "proxy/proxy_server.h"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "proxy/connect_tunnel.h"
#include "proxy/request_relay.h"

// --------------------------------------------------------------- TMemoryStream

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    if (position_ < 0 || position_ >= Size()) return 0;
    std::size_t n = std::min<std::size_t>(count, static_cast<std::size_t>(Size() - position_));
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += static_cast<std::int64_t>(n);
    return n;
}

void TMemoryStream::Write(const void* buffer, std::size_t count) {
    const std::size_t start = static_cast<std::size_t>(position_);
    const std::size_t end = start + count;
    if (end > data_.size()) {
        const std::size_t old = data_.size();
        data_.resize(end);
        if (start > old) std::memset(data_.data() + old, 0, start - old);  // a gap reads as zero
    }
    std::memcpy(data_.data() + start, buffer, count);
    position_ = static_cast<std::int64_t>(end);
}

void TMemoryStream::SetSize(std::int64_t size) {
    const std::size_t old = data_.size();
    data_.resize(static_cast<std::size_t>(size));
    if (data_.size() > old) std::memset(data_.data() + old, 0, data_.size() - old);
}

// ----------------------------------------------------------------- contexts

TTCPClient* THTTPProxyServerContext::OutboundClient() const {
    std::lock_guard<std::mutex> guard(outboundLock_);
    return outbound_;
}

void THTTPProxyServerContext::SetOutboundClient(TTCPClient* client) {
    std::lock_guard<std::mutex> guard(outboundLock_);
    outbound_ = client;
    if (client && aborted_) client->Abort();
}

void THTTPProxyServerContext::Abort() {
    Connection().Abort();
    std::lock_guard<std::mutex> guard(outboundLock_);
    aborted_ = true;
    if (outbound_) outbound_->Abort();
}

TOutboundClientScope::TOutboundClientScope(THTTPProxyServerContext& context)
    : context_(context), client_(std::make_unique<TTCPClient>()) {
    context_.SetOutboundClient(client_.get());
}

TOutboundClientScope::~TOutboundClientScope() {
    client_->Disconnect();
    context_.SetOutboundClient(nullptr);
}

void TContextList::Add(THTTPProxyServerContext* context) {
    std::lock_guard<std::mutex> guard(lock_);
    items_.push_back(context);
}

bool TContextList::AddIfBelow(THTTPProxyServerContext* context, std::size_t limit) {
    std::lock_guard<std::mutex> guard(lock_);
    if (limit > 0 && items_.size() >= limit) return false;
    items_.push_back(context);
    return true;
}

void TContextList::Remove(THTTPProxyServerContext* context) {
    std::lock_guard<std::mutex> guard(lock_);
    items_.remove(context);
}

std::size_t TContextList::Count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.size();
}

void TContextList::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    items_.clear();
}

void TContextList::ForEach(const std::function<void(THTTPProxyServerContext&)>& fn) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto* c : items_) fn(*c);
}

// ------------------------------------------------------------------- server

// A listening socket and the threads that wait in its accept. The counts are under poolLock_.
struct THTTPProxyServer::Listener {
    TListenSocket socket;
    bool stop = false;           // StopListening has begun: nobody enters accept any more
    std::size_t accepting = 0;   // threads on their way into accept, in it, or admitting
    std::size_t idle = 0;        // threads not serving a connection (accepting, or starting)
    std::condition_variable acceptorsLeft;  // accepting has dropped to 0 after stop
};

// One admitted connection, served by a worker thread. Finished once its context is gone.
struct THTTPProxyServer::ConnectionThread {
    // Owned by the serving thread; visible here (under threadsLock_) so Stop can wake it.
    THTTPProxyServerContext* context = nullptr;
    std::atomic<bool> finished{false};
    bool Finished() const { return finished.load(std::memory_order_acquire); }
};

struct THTTPProxyServer::Worker {
    std::thread thread;
    bool exited = false;  // under poolLock_: its loop has returned and it awaits a join
};

namespace {
// The listen queue is only 3 long: a burst of connects (a browser opens several at once)
// overflows it, and the clients retry a second later, unless threads already wait to take
// them. With four waiting per listener a burst of 15 was taken whole every time, with one
// now and then a few were lost.
constexpr std::size_t kPreparedPerListener = 4;

// A failed accept for want of descriptors or memory would fail again at once while the
// connection stays pending: wait a little instead of spinning on it.
bool AcceptShortOfResources() {
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
}
}  // namespace

THTTPProxyServer::THTTPProxyServer() {
    ReplyTexts.Add("");
    ReplyTexts.Add("404");
    Greeting.ReplyTexts = &ReplyTexts;
    MaxConnectionReply.ReplyTexts = &ReplyTexts;
    HelpReply.ReplyTexts = &ReplyTexts;
    ExceptionReply.ReplyTexts = &ReplyTexts;
    ReplyUnknownCommand.ReplyTexts = &ReplyTexts;
    CommandHandlers.ExceptionReply = &ExceptionReply;
    CommandHandlers.ReplyUnknownCommand = &ReplyUnknownCommand;
    CommandHandlers.ReplyTexts = &ReplyTexts;
    // The stored configuration holds one entry: the empty command (lines that begin
    // with a blank), answered with the entry's normal reply.
    CommandHandlers.Add();
}

THTTPProxyServer::~THTTPProxyServer() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

void THTTPProxyServer::SetActive(bool value) {
    if (value == Active()) return;
    if (value)
        Start();
    else
        Stop();
}

void THTTPProxyServer::CompleteCommandTable() {
    for (const char* word : {"GET", "POST", "HEAD"}) {
        TCommandHandler& h = CommandHandlers.Add();
        h.Command = word;
        h.OnCommand = RelayRequest;
        h.ParseParams = true;
        h.Disconnect = true;
    }
    TCommandHandler& tunnel = CommandHandlers.Add();
    tunnel.Command = "CONNECT";
    tunnel.OnCommand = OpenTunnel;
    tunnel.ParseParams = true;
    tunnel.Disconnect = true;
    Greeting.Clear();
    if (HelpReply.NumericCode() > 0) {
        TCommandHandler& help = CommandHandlers.Add();
        help.Command = "Help";
        help.Description = {"Displays commands that the servers supports."};
        help.NormalReply.Assign(HelpReply);
        help.Response = CommandHandlers.HelpListing();
    }
}

void THTTPProxyServer::Start() {
    if (!tableCompleted_) {
        tableCompleted_ = true;
        CompleteCommandTable();
    }
    if (Bindings.empty()) {
        Bindings.push_back({TIPVersion::Id_IPv4, "", DefaultPort});
        if (SystemOffersIPv6()) Bindings.push_back({TIPVersion::Id_IPv6, "", DefaultPort});
    }

    std::vector<std::shared_ptr<Listener>> made;
    std::uint16_t ephemeral = 0;  // port 0 asks the system; later port-0 bindings share it
    for (auto& b : Bindings) {
        auto l = std::make_shared<Listener>();
        std::uint16_t port = b.Port == 0 ? ephemeral : b.Port;
        if (!l->socket.Bind(b.IPVersion, b.IP, port)) {
            made.clear();
            Stop();
            throw EProxyError("Could not bind socket. Address and port are already in use.");
        }
        if (b.Port == 0) {
            b.Port = l->socket.BoundPort();
            if (ephemeral == 0) ephemeral = b.Port;
        }
        made.push_back(std::move(l));
    }
    for (auto& l : made) {
        try {
            l->socket.Listen(ListenQueue);
        } catch (...) {
            made.clear();
            Stop();
            throw;
        }
    }
    {
        std::lock_guard<std::mutex> guard(listenersLock_);
        for (auto& l : made) {
            {
                std::lock_guard<std::mutex> pool(poolLock_);
                for (std::size_t i = 0; i < kPreparedPerListener; ++i) {
                    ++l->idle;
                    StartAcceptor(l);
                }
            }
            listeners_.push_back(std::move(l));
        }
    }
    active_ = true;
}

void THTTPProxyServer::StartAcceptor(const std::shared_ptr<Listener>& listener) {
    auto worker = std::make_unique<Worker>();
    Worker* raw = worker.get();
    worker->thread = std::thread([this, listener, raw] { RunAcceptor(listener, raw); });
    workers_.push_back(std::move(worker));
}

void THTTPProxyServer::RunAcceptor(std::shared_ptr<Listener> listener, Worker* self) {
    Listener& l = *listener;
    // Never more threads waiting on a listener than connections may be live at once.
    const std::size_t maxIdle = std::max(MaxConnections, kPreparedPerListener);
    std::unique_lock<std::mutex> lock(poolLock_);
    while (!l.stop) {
        ++l.accepting;
        lock.unlock();
        sockaddr_storage peer{};
        int fd = l.socket.Accept(&peer, sizeof peer);
        const bool shortOfResources = fd < 0 && AcceptShortOfResources();
        // Admitted before StopListening can return, so that a Stop right after reaches it.
        ConnectionThread* entry = nullptr;
        if (fd >= 0) {
            try {
                entry = Admit(fd, &peer);
            } catch (...) {
                // Admitting one connection failed: it is dropped, the listener goes on.
            }
        }
        lock.lock();
        if (--l.accepting == 0 && l.stop) l.acceptorsLeft.notify_all();
        if (fd < 0) {
            if (shortOfResources && !l.stop) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                lock.lock();
            }
            continue;
        }
        --l.idle;
        std::list<std::unique_ptr<Worker>> retired;
        if (entry && l.idle < kPreparedPerListener && !l.stop) {
            // This thread is taken: another waits for the next connections meanwhile.
            retired = TakeExitedWorkers();
            ++l.idle;
            try {
                StartAcceptor(listener);
            } catch (...) {
                --l.idle;  // no thread to spare: this one listens again once it is free
            }
        }
        lock.unlock();
        for (auto& w : retired) w->thread.join();
        if (entry) ServeConnection(entry);
        lock.lock();
        if (l.idle >= maxIdle) break;
        ++l.idle;
    }
    self->exited = true;
}

THTTPProxyServer::ConnectionThread* THTTPProxyServer::Admit(int fd, const void* peer) {
    // The local address is looked up on first use, by the connection's own code.
    auto connection = std::make_unique<TConnection>(fd, TAddressLookup::OnFirstUse, peer);
    auto context = std::make_unique<THTTPProxyServerContext>(*this, std::move(connection));
    if (!Contexts.AddIfBelow(context.get(), MaxConnections)) {
        TReplyRFC reply;  // formatted in storage of this call: several threads admit at once
        reply.Assign(MaxConnectionReply);
        try {
            context->Connection().WriteLines(reply.FormattedReply());
        } catch (...) {
        }
        context->Connection().Disconnect();
        return nullptr;
    }
    auto entry = std::make_unique<ConnectionThread>();
    ConnectionThread* raw = entry.get();
    raw->context = context.release();  // the serving thread owns it now
    std::lock_guard<std::mutex> guard(threadsLock_);
    threads_.remove_if([](const auto& t) { return t->Finished(); });
    threads_.push_back(std::move(entry));
    return raw;
}

void THTTPProxyServer::ServeConnection(ConnectionThread* entry) {
    {
        std::unique_ptr<THTTPProxyServerContext> owned(entry->context);
        RunConnection(entry);
    }
    // Only now, with the context and its client connection gone, is the connection over.
    // The entry may be reaped and freed at once: it is not touched after this.
    entry->finished.store(true, std::memory_order_release);
}

void THTTPProxyServer::RunConnection(ConnectionThread* entry) {
    THTTPProxyServerContext& ctx = *entry->context;
    ctx.Connection().Binding();  // known before any event sees the connection
    ctx.Connection().SettleCongestionControl();
    try {
        if (OnConnect) OnConnect(ctx);
        if (ctx.Connection().Connected() && Greeting.ReplyExists()) {
            TReplyRFC greeting;
            greeting.Assign(Greeting);
            ctx.Connection().WriteLines(greeting.FormattedReply());
        }
        while (ctx.Connection().Connected()) {
            std::string line = ctx.Connection().ReadLn();
            if (line.empty()) continue;
            if (!CommandHandlers.HandleCommand(ctx, line)) CommandHandlers.ReplyUnknown(ctx, line);
        }
    } catch (...) {
        // A failure ends this connection only: nothing written, nothing reported.
    }
    Contexts.Remove(&ctx);
    std::lock_guard<std::mutex> guard(threadsLock_);
    entry->context = nullptr;  // the context dies right after, on this thread
}

std::list<std::unique_ptr<THTTPProxyServer::Worker>> THTTPProxyServer::TakeExitedWorkers() {
    std::list<std::unique_ptr<Worker>> exited;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->exited) {
            exited.push_back(std::move(*it));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    return exited;
}

void THTTPProxyServer::StopWorkers() {
    // Every listener has stopped and every connection has ended: the threads have left
    // their loops or are about to.
    std::list<std::unique_ptr<Worker>> all;
    {
        std::lock_guard<std::mutex> guard(poolLock_);
        all = std::move(workers_);
        workers_.clear();
    }
    for (auto& w : all)
        if (w->thread.joinable()) w->thread.join();
}

std::size_t THTTPProxyServer::ConnectionThreadCount() const {
    std::lock_guard<std::mutex> guard(threadsLock_);
    return static_cast<std::size_t>(std::count_if(threads_.begin(), threads_.end(),
                                                  [](const auto& t) { return !t->Finished(); }));
}

void THTTPProxyServer::StopListening() {
    std::lock_guard<std::mutex> guard(listenersLock_);
    for (auto& l : listeners_) {
        {
            std::lock_guard<std::mutex> pool(poolLock_);
            l->stop = true;
        }
        l->socket.WakeAcceptors();
        {
            // The socket is released only once no thread can be in its accept any more.
            std::unique_lock<std::mutex> pool(poolLock_);
            l->acceptorsLeft.wait(pool, [&] { return l->accepting == 0; });
        }
        l->socket.Close();
    }
    listeners_.clear();
}

void THTTPProxyServer::Stop() {
    active_ = false;
    StopListening();
    Contexts.ForEach([](THTTPProxyServerContext& c) { c.Abort(); });
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(threadsLock_);
            threads_.remove_if([](const auto& t) { return t->Finished(); });
            if (threads_.empty()) break;
            // Also reaches connections that were dropped from Contexts, and outbound
            // connections opened since the walk above.
            for (auto it = threads_.rbegin(); it != threads_.rend(); ++it)
                if ((*it)->context) (*it)->context->Abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Every connection has ended; the threads that waited for more end too.
    StopWorkers();
}
