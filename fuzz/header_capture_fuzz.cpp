// Header capture over a real socket: the lines up to the empty line, stored as read; the
// bound on one message's header bytes; and the bytes after the empty line left for the body.
// Fed in one piece and in uneven pieces, which must agree with each other and with a plain
// reading of the rules.
//
// Input: byte 0 0xFF with a first line of 4096 bytes or more: that line is sent again and
// again until the header bytes pass 1 MiB, then the rest, so that the bound on the whole
// header can be reached; anything else: the rest is sent as it is.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "proxy/request_relay.h"
#include "proxy/socket_layer.h"

namespace {

using fuzzsupport::FailureOf;
using fuzzsupport::FedConnection;
using fuzzsupport::FeedMode;
using fuzzsupport::ReferenceLine;
using fuzzsupport::Show;

struct Outcome {
    THeaderList headers;
    std::string failure;
    std::string after;  // what the connection still gives after a capture that ended well
};

Outcome Capture(TConnection& connection) {
    Outcome out;
    out.headers.push_back("kept");  // the capture appends: what was there stays
    out.failure = FailureOf([&] { CaptureHeaders(connection, out.headers); });
    if (!out.failure.empty()) return out;
    out.after.assign(connection.InputBufferData(), connection.InputBufferSize());
    connection.DiscardInput(connection.InputBufferSize());
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(connection.Handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        out.after.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Outcome Reference(std::string_view in) {
    Outcome out;
    out.headers.push_back("kept");
    std::size_t pos = 0, total = 0;
    std::string line;
    for (;;) {
        if (!ReferenceLine(in, pos, line, out.failure)) return out;
        if (line.empty()) break;
        // One message's header lines hold at most 1 MiB, each counted with its CR LF.
        total += line.size() + 2;
        if (total > 1024 * 1024) {
            out.failure = "error: Max line length exceeded.";
            return out;
        }
        out.headers.push_back(line);
    }
    out.after = std::string(in.substr(pos));
    return out;
}

void Compare(const Outcome& want, const Outcome& got, const char* how) {
    FUZZ_CHECK(got.failure == want.failure,
               std::string(how) + ": failure " + got.failure + ", expected " + want.failure);
    FUZZ_CHECK(got.headers.size() == want.headers.size(),
               std::string(how) + ": " + std::to_string(got.headers.size()) +
                   " entries, expected " + std::to_string(want.headers.size()));
    for (std::size_t i = 0; i < want.headers.size(); ++i) {
        FUZZ_CHECK(got.headers[i] == want.headers[i],
                   std::string(how) + ": entry " + std::to_string(i) + " " + Show(got.headers[i]) +
                       ", expected " + Show(want.headers[i]));
    }
    FUZZ_CHECK(got.after == want.after,
               std::string(how) + ": left " + Show(got.after) + ", expected " + Show(want.after));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string input;
    const std::size_t lf = rest.find('\n');
    if (data[0] == 0xFF && lf != std::string_view::npos && lf >= 4096) {
        // Long lines only, so that a few hundred of them make the megabyte.
        const std::string_view line = rest.substr(0, lf + 1);
        while (input.size() <= 1024 * 1024) input += line;
        input += rest.substr(lf + 1);
    } else {
        input = std::string(rest);
    }

    const Outcome want = Reference(input);
    {
        FedConnection fed(input, FeedMode::OnePiece);
        Compare(want, Capture(*fed.connection), "one piece");
    }
    {
        FedConnection fed(input, FeedMode::Chunked, fuzzsupport::SeedOf(input));
        Compare(want, Capture(*fed.connection), "uneven pieces");
    }
    return 0;
}
