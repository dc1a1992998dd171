// Shared by the fuzz targets: a check that stops the run with a message, and ways of
// feeding bytes to a real TConnection through a socket pair. Built by clang for fuzzing
// and by the ordinary compiler for the corpus replay, so nothing here is clang-only.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/socket_layer.h"

namespace fuzzsupport {

[[noreturn]] inline void Fail(const char* file, int line, const char* cond,
                              const std::string& what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, cond, what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Printable form of bytes for failure messages.
inline std::string Show(std::string_view bytes, std::size_t max = 200) {
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    if (bytes.size() > max) out += "...(" + std::to_string(bytes.size()) + " bytes)";
    return out + "\"";
}

// The ways bytes reach the reader.
enum class FeedMode {
    OnePiece,     // all written before the first read: one receive takes as much as it can
    ByteAtATime,  // every byte its own record: each receive takes exactly one byte
    Chunked,      // records of sizes chosen by a seed: the receives see those pieces
};

inline std::size_t SendSome(int fd, const char* data, std::size_t size, int flags) {
    for (;;) {
        ssize_t n = ::send(fd, data, size, flags | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return 0;  // the reader has gone (or the buffer is full with MSG_DONTWAIT)
    }
}

// A connection whose peer writes the given bytes in the given way and then closes its
// sending side. The reader owns `connection`; the writer thread (when one is needed) ends
// once all is written or the reader's socket is closed, and is joined on destruction.
class FedConnection {
  public:
    FedConnection(std::string data, FeedMode mode, std::uint32_t seed = 0)
        : data_(std::move(data)) {
        int fds[2];
        int type = mode == FeedMode::OnePiece ? SOCK_STREAM : SOCK_SEQPACKET;
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
            Fail(__FILE__, __LINE__, "socketpair", std::to_string(errno));
        }
        writerFd_ = fds[1];
        records_ = type == SOCK_SEQPACKET;
        connection = std::make_unique<TConnection>(fds[0]);
        if (mode == FeedMode::OnePiece) {
            if (!data_.empty()) pieces_.push_back({0, data_.size()});
        } else {
            std::uint32_t state = seed | 1u;
            for (std::size_t pos = 0; pos < data_.size();) {
                std::size_t len = 1;
                if (mode == FeedMode::Chunked) {
                    state = state * 1664525u + 1013904223u;  // a plain LCG: reproducible pieces
                    len = 1 + (state >> 8) % 4096;
                }
                if (len > data_.size() - pos) len = data_.size() - pos;
                pieces_.push_back({pos, len});
                pos += len;
            }
        }
        // Queue as much as the socket holds before the first read, so that one piece really
        // is one piece and small inputs need no thread; a thread sends the rest as the
        // reader drains the socket.
        int bufSize = 4 * 1024 * 1024;
        ::setsockopt(writerFd_, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
        std::size_t next = SendPieces(0, MSG_DONTWAIT);
        if (next == pieces_.size()) {
            ::shutdown(writerFd_, SHUT_WR);
            return;
        }
        writer_ = std::thread([this, next] {
            // Blocking sends; a closed reader ends them early, and then there is no close to send.
            if (SendPieces(next, 0) == pieces_.size()) ::shutdown(writerFd_, SHUT_WR);
        });
    }

    ~FedConnection() {
        connection.reset();  // closing the reader's end wakes a writer blocked in send
        if (writer_.joinable()) writer_.join();
        ::close(writerFd_);
    }

    FedConnection(const FedConnection&) = delete;
    FedConnection& operator=(const FedConnection&) = delete;

    std::unique_ptr<TConnection> connection;

  private:
    // Sends pieces from index first on; returns the index of the first piece not (wholly)
    // sent. Records go many to a call, since a system call per byte is what costs here.
    std::size_t SendPieces(std::size_t first, int flags) {
        std::size_t i = first;
        while (i < pieces_.size()) {
            auto& [pos, len] = pieces_[i];
            if (!records_) {
                std::size_t n = SendSome(writerFd_, data_.data() + pos, len, flags);
                if (n == 0) return i;
                pos += n;  // a stream socket may take part of a piece
                len -= n;
                if (len == 0) ++i;
                continue;
            }
            constexpr std::size_t kBatch = 256;
            mmsghdr msgs[kBatch];
            iovec iovs[kBatch];
            std::size_t count = 0;
            for (; count < kBatch && i + count < pieces_.size(); ++count) {
                iovs[count] = {data_.data() + pieces_[i + count].first, pieces_[i + count].second};
                msgs[count] = {};
                msgs[count].msg_hdr.msg_iov = &iovs[count];
                msgs[count].msg_hdr.msg_iovlen = 1;
            }
            int sent =
                ::sendmmsg(writerFd_, msgs, static_cast<unsigned>(count), flags | MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return i;  // full (without waiting) or the reader has gone
            i += static_cast<std::size_t>(sent);
        }
        return i;
    }

    bool records_ = false;
    std::string data_;
    int writerFd_ = -1;
    std::vector<std::pair<std::size_t, std::size_t>> pieces_;
    std::thread writer_;
};

// A stable seed from the input, so one input always gets the same pieces.
inline std::uint32_t SeedOf(std::string_view data) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : data) h = (h ^ c) * 16777619u;
    return h;
}

// Runs one read of the engine; "" when it ended well, else its failure with the kind of
// failure in front, as the references below write them.
template <class F>
std::string FailureOf(F&& read) {
    try {
        read();
    } catch (const EConnClosedGracefully& e) {
        return std::string("closed: ") + e.what();
    } catch (const ESocketError& e) {
        return std::string("socket: ") + e.what();
    } catch (const EProxyError& e) {
        return std::string("error: ") + e.what();
    }
    return std::string();
}

// The next line from pos by a plain reading of the line rules: LF ends a line, one CR before
// it is dropped, bytes from 0x80 read as '?'. Moves pos past the LF. False, with failure
// set, when more than 16384 bytes come before an LF, or the input ends without one (the
// peer closing first).
inline bool ReferenceLine(std::string_view in, std::size_t& pos, std::string& line,
                          std::string& failure) {
    const std::size_t lf = in.find('\n', pos);
    const std::size_t len = (lf == std::string_view::npos ? in.size() : lf) - pos;
    if (len > 16384) {
        failure = "error: Max line length exceeded.";
        return false;
    }
    if (lf == std::string_view::npos) {
        failure = "closed: Connection Closed Gracefully.";
        return false;
    }
    line.assign(in.substr(pos, len));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (char& c : line)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    pos = lf + 1;
    return true;
}

}  // namespace fuzzsupport

#define FUZZ_CHECK(cond, what)                                               \
    do {                                                                     \
        if (!(cond)) ::fuzzsupport::Fail(__FILE__, __LINE__, #cond, (what)); \
    } while (0)
