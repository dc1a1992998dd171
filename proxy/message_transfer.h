// Moves one HTTP message (request or response) from a source to a destination connection.
#pragma once

#include <cstddef>
#include <cstdint>

class TConnection;
class THTTPProxyServerContext;

enum TRelayMessageResult { rmRelayed, rmRefused };

// Body bytes are read from the source and written to the destination in blocks of this size.
inline constexpr std::size_t kBodyBlockSize = 32768;
// Largest body held whole in memory; a larger one is streamed instead, without the
// document event, so fifteen connections never hold more than fifteen times this.
inline constexpr std::int64_t kFullDocumentCeiling = std::int64_t(64) * 1024 * 1024;

// Relays the message whose start line and header lines are already in context.Headers
// (for a request, context.Command and context.Document give the upstream request line;
// context.TransferSource tells which kind it is). An unusable Content-Length is answered
// with "HTTP/1.0 400 Bad Request" or "HTTP/1.0 502 Bad Gateway" to the client and gives
// rmRefused. Failures are raised; no connection is closed here.
TRelayMessageResult RelayMessage(THTTPProxyServerContext& context, TConnection& source,
                                 TConnection& destination);
