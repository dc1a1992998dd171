// The connection's line reader over a real socket: the same bytes delivered in one piece,
// a byte at a time and in uneven pieces must give the same lines and the same failure,
// and those must be what a plain reading of the line rules gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "proxy/socket_layer.h"

namespace {

using fuzzsupport::FailureOf;
using fuzzsupport::FedConnection;
using fuzzsupport::FeedMode;
using fuzzsupport::ReferenceLine;
using fuzzsupport::Show;

struct Outcome {
    std::vector<std::string> lines;
    std::string failure;  // the message, with the kind of failure in front
};

Outcome ReadAll(TConnection& connection) {
    Outcome out;
    out.failure = FailureOf([&] {
        for (;;) out.lines.push_back(connection.ReadLn());
    });
    return out;
}

// The rules read plainly: LF ends a line, one CR before it is dropped, bytes from 0x80
// read as '?'; more than 16384 bytes before an LF, or buffered without one, fail; the peer
// closing before an LF fails as a graceful close and drops what is left.
Outcome Reference(std::string_view in) {
    Outcome out;
    std::size_t pos = 0;
    std::string line;
    while (ReferenceLine(in, pos, line, out.failure)) out.lines.push_back(line);
    return out;
}

void Compare(const Outcome& want, const Outcome& got, const char* how) {
    FUZZ_CHECK(got.failure == want.failure,
               std::string(how) + ": failure " + got.failure + ", expected " + want.failure);
    FUZZ_CHECK(got.lines.size() == want.lines.size(),
               std::string(how) + ": " + std::to_string(got.lines.size()) + " lines, expected " +
                   std::to_string(want.lines.size()));
    for (std::size_t i = 0; i < want.lines.size(); ++i) {
        FUZZ_CHECK(got.lines[i] == want.lines[i], std::string(how) + ": line " + std::to_string(i) +
                                                      " is " + Show(got.lines[i]) + ", expected " +
                                                      Show(want.lines[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    const Outcome want = Reference(input);
    {
        FedConnection fed(input, FeedMode::OnePiece);
        Compare(want, ReadAll(*fed.connection), "one piece");
    }
    {
        FedConnection fed(input, FeedMode::ByteAtATime);
        Compare(want, ReadAll(*fed.connection), "byte at a time");
    }
    {
        FedConnection fed(input, FeedMode::Chunked, fuzzsupport::SeedOf(input));
        Compare(want, ReadAll(*fed.connection), "uneven pieces");
    }
    return 0;
}
