#include "proxy/message_transfer.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "proxy/proxy_server.h"
#include "proxy/socket_layer.h"
#include "proxy/text_helpers.h"

namespace {

// The status code: the second blank-separated word of the status line; -1 when there is none.
int StatusCode(const THeaderList& headers) {
    if (headers.empty()) return -1;
    const std::string& line = headers[0];
    std::size_t begin = line.find(' ');
    if (begin == std::string::npos) return -1;
    begin = line.find_first_not_of(' ', begin);
    if (begin == std::string::npos) return -1;
    std::size_t end = line.find(' ', begin);
    if (end == std::string::npos) end = line.size();
    if (end - begin != 3) return -1;
    int code = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// HTTP gives no body to a response to HEAD, nor to 1xx, 204 and 304; waiting for one would
// hold the exchange until the server closes, whatever its Content-Length says.
bool ResponseCarriesBody(const THTTPProxyServerContext& context) {
    if (SameTextAscii(context.Command, "HEAD")) return false;
    const int status = StatusCode(context.Headers);
    return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// Header lines in one write, the empty line in a write of its own. bodyNow: body bytes are
// written right after, with nothing to wait for in between.
void WriteHead(TConnection& destination, const THeaderList& headers, bool bodyNow) {
    destination.WriteLines(headers, true);
    destination.WriteLn("", bodyNow);
}

// Sends up to max of the bytes the source holds buffered, straight from its input buffer.
std::size_t PassOnBuffered(TConnection& source, TConnection& destination, std::size_t max) {
    const std::size_t n = std::min(max, source.InputBufferSize());
    if (n > 0) {
        destination.WriteBytes(source.InputBufferData(), n);
        source.DiscardInput(n);
    }
    return n;
}

// Copies the body on as it arrives; owed < 0 means until the source closes.
void StreamBody(TConnection& source, TConnection& destination, std::int64_t owed) {
    std::size_t n = PassOnBuffered(
        source, destination,
        owed < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(owed));
    if (owed > 0) owed -= static_cast<std::int64_t>(n);
    while (owed != 0) {
        const std::size_t block =
            owed < 0 ? kBodyBlockSize
                     : static_cast<std::size_t>(std::min<std::int64_t>(kBodyBlockSize, owed));
        // Each block is received into the source's own buffer and sent on from there: the
        // bytes are never copied in between, and those of a block cut short by a reset are
        // still in hand to pass on.
        bool closed = false;
        try {
            while (!closed && source.InputBufferSize() < block)
                closed = source.ReceiveIntoBuffer(block - source.InputBufferSize()) == 0;
        } catch (...) {
            try {
                PassOnBuffered(source, destination, block);
            } catch (...) {
                // The source's failure is the one to report.
            }
            throw;
        }
        n = PassOnBuffered(source, destination, block);
        if (closed) {
            if (owed < 0) return;
            throw EConnClosedGracefully();
        }
        if (owed > 0) owed -= static_cast<std::int64_t>(n);
    }
}

// Reads a body of announced length whole into stream, sized for it before the first byte.
void ReadWholeBody(TConnection& source, TMemoryStream& stream, std::int64_t length) {
    const auto size = static_cast<std::size_t>(length);
    stream.SetSizeUnfilled(length);  // every byte is read into it before anyone sees it
    char* memory = stream.Memory();
    std::size_t stored = source.TakeFromInputBuffer(memory, size);
    while (stored < size) {
        const std::size_t block = std::min(kBodyBlockSize, size - stored);
        const std::size_t got = source.ReadExact(memory + stored, block);
        stored += got;
        if (got < block) throw EConnClosedGracefully();
    }
}

// Grows the stream's size, doubling its storage (up to the ceiling) so that a body read
// block by block is not moved once per block.
void GrowTo(TMemoryStream& stream, std::size_t size) {
    const auto ceiling = static_cast<std::size_t>(kFullDocumentCeiling);
    if (size > stream.Capacity()) {
        std::size_t capacity = std::max({size, stream.Capacity() * 2, 2 * kBodyBlockSize});
        stream.Reserve(std::max(size, std::min(capacity, ceiling)));
    }
    stream.SetSizeUnfilled(static_cast<std::int64_t>(size));  // the caller reads into it
}

// Reads a body that ends when the source closes. False when it grew past the ceiling: the
// stream then holds the first kFullDocumentCeiling bytes and overflow the block after them.
bool ReadWholeBodyUntilClose(TConnection& source, TMemoryStream& stream,
                             std::vector<char>& overflow) {
    const auto ceiling = static_cast<std::size_t>(kFullDocumentCeiling);
    std::size_t stored = 0;
    for (;;) {
        if (stored == ceiling) {
            overflow.resize(kBodyBlockSize);
            overflow.resize(source.ReadExact(overflow.data(), overflow.size()));
            return overflow.empty();
        }
        const std::size_t block = std::min(kBodyBlockSize, ceiling - stored);
        GrowTo(stream, stored + block);
        const std::size_t got = source.ReadExact(stream.Memory() + stored, block);
        stored += got;
        if (got < block) {
            stream.SetSize(static_cast<std::int64_t>(stored));  // cut to what arrived
            return true;
        }
    }
}

// Writes the whole stream, from its first byte, in blocks.
void WriteStream(TConnection& destination, TStream& stream) {
    if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
        // An in-memory body goes out straight from its storage.
        const char* data = memory->Memory();
        const auto size = static_cast<std::size_t>(memory->Size());
        for (std::size_t offset = 0; offset < size; offset += kBodyBlockSize) {
            const std::size_t n = std::min(kBodyBlockSize, size - offset);
            destination.WriteBytes(data + offset, n, offset + n < size);
        }
        return;
    }
    std::vector<char> block(kBodyBlockSize);
    stream.SetPosition(0);
    std::int64_t remaining = stream.Size();
    while (remaining > 0) {
        const auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(kBodyBlockSize, remaining));
        const std::size_t got = stream.Read(block.data(), want);
        if (got == 0) throw EProxyError("No data to read.");
        destination.WriteBytes(block.data(), got);
        remaining -= static_cast<std::int64_t>(got);
    }
}

}  // namespace

TRelayMessageResult RelayMessage(THTTPProxyServerContext& context, TConnection& source,
                                 TConnection& destination) {
    const bool request = context.TransferSource == tsClient;
    const std::string value = GetHeaderValue(context.Headers, "Content-Length");
    const std::int64_t length = value.empty() ? -1 : ParseInt64(value).value_or(-1);
    const bool hasBody = request ? length > 0 : ResponseCarriesBody(context);

    // A body of unknown extent cannot be relayed; a bodiless response needs no length.
    if (!value.empty() && length < 0 && (request || hasBody)) {
        TConnection& client = request ? source : destination;
        client.WriteLines({request ? "HTTP/1.0 400 Bad Request" : "HTTP/1.0 502 Bad Gateway", ""});
        return rmRefused;
    }

    const bool streaming = context.TransferMode == tmStreaming || length > kFullDocumentCeiling;
    // The header lines follow the request line at once unless a whole body is read first.
    if (request)
        destination.WriteLn(context.Command + " " + context.Document + " HTTP/1.0",
                            !hasBody || streaming);

    if (!hasBody) {
        WriteHead(destination, context.Headers, false);
        return rmRelayed;
    }

    if (streaming) {
        // Body bytes that came with the header lines go out right behind them.
        WriteHead(destination, context.Headers, length != 0 && source.InputBufferSize() > 0);
        StreamBody(source, destination, length);
        return rmRelayed;
    }

    auto memory = std::make_unique<TMemoryStream>();
    if (length >= 0) {
        ReadWholeBody(source, *memory, length);
    } else {
        std::vector<char> overflow;
        if (!ReadWholeBodyUntilClose(source, *memory, overflow)) {
            // Too large to hold: from here on it is streamed, what was read going first.
            WriteHead(destination, context.Headers, true);
            WriteStream(destination, *memory);
            memory.reset();
            destination.WriteBytes(overflow.data(), overflow.size());
            overflow = std::vector<char>();
            StreamBody(source, destination, -1);
            return rmRelayed;
        }
    }

    std::unique_ptr<TStream> stream = std::move(memory);
    stream->SetPosition(0);
    const TOnHTTPDocument& onDocument = context.Server().OnHTTPDocument;
    if (onDocument) onDocument(context, stream);
    WriteHead(destination, context.Headers, stream && stream->Size() > 0);
    if (stream) WriteStream(destination, *stream);
    return rmRelayed;
}
