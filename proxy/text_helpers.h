// Small pure text rules shared by the relay, the tunnel and the dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using THeaderList = std::vector<std::string>;

// Removes characters 0 to 32 at both ends.
std::string StripCtl(std::string_view text);
std::string StripCtlLeft(std::string_view text);

// Integer syntax: blanks stripped, optional sign, decimal digits or hexadecimal after
// "$", "x", "X", "0x" or "0X"; the whole text used. Out of the signed range: no number.
std::optional<std::int64_t> ParseInt64(std::string_view text);
// The 32-bit reading: up to eight hex digits are a two's-complement pattern ($FFFFFFFF = -1).
std::optional<std::int32_t> ParseInt32(std::string_view text);

// Port from a port text: the 32-bit reading modulo 65536, or defaultPort when the text
// is empty or no number.
std::uint16_t PortFromText(std::string_view text, std::uint16_t defaultPort);

// Header value lookup: first entry whose name (text before the first ':') equals name
// without regard to letter case; continuation lines (starting with blank or TAB) joined.
std::string GetHeaderValue(const THeaderList& headers, std::string_view name);

// ASCII-only case-insensitive comparison.
bool SameTextAscii(std::string_view a, std::string_view b);
bool StartsWithTextAscii(std::string_view text, std::string_view prefix);
