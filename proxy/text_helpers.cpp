/*
 * Trims and parses header and number text for the proxy. StripCtl and StripCtlLeft cut bytes 0 to
 * 32 from the ends of a text. ReadNumber turns stripped text into a sign, a base and a 64-bit
 * magnitude with an overflow flag. ParseInt64, ParseInt32 and PortFromText then each apply their
 * own range rules to that one reading. GetHeaderValue finds a header by its name, ignoring letter
 * case through SameTextAscii, and joins its continuation lines.
 */
#include "proxy/text_helpers.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace {
// Space and every control byte count here. The byte is compared as unsigned, so bytes above 127
// are kept.
bool IsCtl(char c) { return static_cast<unsigned char>(c) <= 32; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

struct ParsedNumber {
    bool negative = false;
    bool hex = false;
    std::uint64_t magnitude = 0;
    bool overflow = false;  // the digits spell more than 64 bits
};

// Reads the syntax, leaving range checks to the caller; nullopt when it is no number.
std::optional<ParsedNumber> ReadNumber(std::string_view raw) {
    // Blanks are cut only at the ends, so "- 5" still fails at the blank after the sign.
    std::string s = StripCtl(raw);
    std::string_view t = s;
    ParsedNumber n;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        n.negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // The prefixes are tried in this order, so "$1F" and "0X1f" both give magnitude 31. A bare
    // prefix such as "0x" leaves nothing, so the result is nullopt.
    if (!t.empty() && t[0] == '$') {
        n.hex = true;
        t.remove_prefix(1);
    } else if (!t.empty() && (t[0] == 'x' || t[0] == 'X')) {
        n.hex = true;
        t.remove_prefix(1);
    } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        n.hex = true;
        t.remove_prefix(2);
    }
    if (t.empty()) return std::nullopt;
    for (char c : t) {
        int v = n.hex ? HexValue(c) : ((c >= '0' && c <= '9') ? c - '0' : -1);
        if (v < 0) return std::nullopt;
        const std::uint64_t base = n.hex ? 16 : 10;
        // Checks, before multiplying, that magnitude * base + v fits in 64 bits. In decimal,
        // 1844674407370955161 followed by 5 gives exactly UINT64_MAX, but followed by 6 it sets
        // overflow. Once overflow is set, later digits are still checked for syntax while the
        // magnitude stays frozen.
        if (n.magnitude > (UINT64_MAX - std::uint64_t(v)) / base) n.overflow = true;
        if (!n.overflow) n.magnitude = n.magnitude * base + std::uint64_t(v);
    }
    return n;
}
}  // namespace

std::string StripCtl(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && IsCtl(text[b])) ++b;
    while (e > b && IsCtl(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::string StripCtlLeft(std::string_view text) {
    std::size_t b = 0;
    while (b < text.size() && IsCtl(text[b])) ++b;
    return std::string(text.substr(b));
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
    auto n = ReadNumber(text);
    if (!n) return std::nullopt;
    if (n->overflow) return std::nullopt;
    const std::uint64_t maxPos = std::numeric_limits<std::int64_t>::max();
    if (n->negative) {
        // A negative value may reach 2^63, one past maxPos. So "-9223372036854775808" gives
        // INT64_MIN through the unsigned negation below.
        if (n->magnitude > maxPos + 1) return std::nullopt;
        return static_cast<std::int64_t>(0u - n->magnitude);
    }
    if (n->magnitude > maxPos) return std::nullopt;
    return static_cast<std::int64_t>(n->magnitude);
}

std::optional<std::int32_t> ParseInt32(std::string_view text) {
    auto n = ReadNumber(text);
    if (!n || n->overflow) return std::nullopt;
    // Hex keeps 32-bit patterns, and both "$FFFFFFFF" and "-$1" become -1 through unsigned
    // wrap-around. Decimal text uses the signed range below instead.
    if (n->hex) {
        // Up to eight significant digits spell a 32-bit pattern; a ninth makes no number.
        if (n->magnitude > 0xFFFFFFFFu) return std::nullopt;
        auto pattern = static_cast<std::uint32_t>(n->magnitude);
        std::uint32_t value = n->negative ? (0u - pattern) : pattern;
        return static_cast<std::int32_t>(value);
    }
    const std::uint64_t maxPos = std::numeric_limits<std::int32_t>::max();
    if (n->negative) {
        if (n->magnitude > maxPos + 1) return std::nullopt;
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(n->magnitude));
    }
    if (n->magnitude > maxPos) return std::nullopt;
    return static_cast<std::int32_t>(n->magnitude);
}

std::uint16_t PortFromText(std::string_view text, std::uint16_t defaultPort) {
    auto n = ParseInt32(text);
    if (!n) return defaultPort;
    // Wraps the 32-bit value modulo 65536: "70000" gives 4464 and "-1" gives 65535. Empty text, or
    // text that is not a number, gives defaultPort.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(*n) & 0xFFFFu);
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

bool StartsWithTextAscii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

// An entry without a ':' has an empty name, so it can match only an empty name, and then its value
// is empty.
std::string GetHeaderValue(const THeaderList& headers, std::string_view name) {
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const std::string& entry = headers[i];
        std::size_t colon = entry.find(':');
        std::string_view entryName =
            colon == std::string::npos ? std::string_view() : std::string_view(entry).substr(0, colon);
        if (!SameTextAscii(entryName, name)) continue;
        std::string value =
            colon == std::string::npos ? std::string() : StripCtlLeft(std::string_view(entry).substr(colon + 1));
        // Joins the following lines that start with a blank or TAB, using one space: {"Host: a",
        // "\tb"} gives "a b". Only the first matching entry is read, and no match returns "".
        for (std::size_t j = i + 1; j < headers.size(); ++j) {
            const std::string& next = headers[j];
            if (next.empty() || (next[0] != ' ' && next[0] != '\t')) break;
            value = StripCtl(value) + " " + StripCtl(next);
        }
        return StripCtl(value);
    }
    return std::string();
}
