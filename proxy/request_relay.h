// The command routine for GET, POST and HEAD: one request, one outbound connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "proxy/text_helpers.h"

struct TCommand;
class TConnection;

// A request target taken apart. Each part is empty when the target has none; Document is
// the last path segment only.
struct TURISplit {
    std::string Protocol;
    std::string Username;
    std::string Password;
    std::string Host;
    std::string Port;
    std::string Path;
    std::string Document;
    std::string Params;
    std::string Bookmark;

    // Path and document, then "?" and the parameters when there are any: the upstream path.
    std::string GetPathAndParams() const;
};

// Splits a target as received; backslashes in its path part count as slashes.
TURISplit SplitTarget(const std::string& target);

// Most header bytes one message may bring, counting each line with its CR LF; past it the
// capture fails as an over-long line does.
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

// Reads header lines up to the empty line (not stored) and appends them to headers as read.
// Bytes after the empty line stay buffered on the connection.
void CaptureHeaders(TConnection& connection, THeaderList& headers);

void RelayRequest(TCommand& command);
