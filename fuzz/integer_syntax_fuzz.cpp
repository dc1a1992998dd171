// The integer syntax (Content-Length, ports) in its 64-bit and 32-bit readings, checked
// against a reference that decides the range by comparing digit strings, not by arithmetic.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "proxy/text_helpers.h"

namespace {

using fuzzsupport::Show;

// What Read gives back: the sign, the base and the digits with leading zeros dropped and upper
// case used, so range checks can compare text. Zero leaves the digits empty.
struct Syntax {
    bool negative = false;
    bool hex = false;
    std::string digits;  // significant digits: leading zeros removed, upper case
};

// Every byte up to and including the space counts as blank, control bytes too, and Read trims
// these from both ends.
bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}
bool IsDec(char c) {
    return c >= '0' && c <= '9';
}
bool IsHex(char c) {
    return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Trace: "  -0x00ff " is trimmed, the '-' sets negative, the "0x" prefix is taken because "00ff"
// is all hex, and the digits come out as "FF". A prefix counts only when something follows it and
// all of that is hex. So "0x" alone and "x1g" fall back to decimal and fail.
std::optional<Syntax> Read(std::string_view t) {
    while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
    while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
    Syntax s;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        s.negative = t[0] == '-';
        t.remove_prefix(1);
    }
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (t.substr(0, prefix.size()) == prefix && t.size() > prefix.size()) {
            bool allHex = true;
            for (char c : t.substr(prefix.size())) allHex = allHex && IsHex(c);
            if (allHex) {
                s.hex = true;
                t.remove_prefix(prefix.size());
                break;
            }
        }
    }
    // Nothing left after the sign and prefix, as in "", "+" or "-", is no number.
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (!(s.hex ? IsHex(c) : IsDec(c))) return std::nullopt;
    while (t.size() > 1 && t[0] == '0') t.remove_prefix(1);
    // Zero becomes empty digits, which are shorter than any limit, so AtMost always accepts it.
    if (t == "0") t = "";
    for (char c : t) s.digits += (c >= 'a' && c <= 'f') ? char(c - 'a' + 'A') : c;
    return s;
}

// Digit strings without leading zeros compare as numbers by length, then text.
bool AtMost(const std::string& digits, const std::string& limit) {
    // Example: "99" against "100" is decided by length, 2 < 3. The text comparison is used only at
    // equal length, where it orders like numbers.
    return digits.size() != limit.size() ? digits.size() < limit.size() : digits <= limit;
}

// Called only after a range check, or with at most 8 hex digits, so the digits fit in 64 bits
// without wrapping.
std::uint64_t ValueOf(const Syntax& s) {
    std::uint64_t v = 0;
    for (char c : s.digits)
        v = v * (s.hex ? 16 : 10) + std::uint64_t(IsDec(c) ? c - '0' : c - 'A' + 10);
    return v;
}

std::optional<std::int64_t> Ref64(std::string_view text) {
    auto s = Read(text);
    if (!s) return std::nullopt;
    // The negative limits are one larger than the positive ones, because the magnitude 2^63 is
    // allowed only with a minus sign.
    const std::string limit = s->hex
                                  ? (s->negative ? "8000000000000000" : "7FFFFFFFFFFFFFFF")
                                  : (s->negative ? "9223372036854775808" : "9223372036854775807");
    if (!AtMost(s->digits, limit)) return std::nullopt;
    std::uint64_t v = ValueOf(*s);
    if (!s->negative) return static_cast<std::int64_t>(v);
    // A magnitude of 2^63 cannot be negated as a signed 64-bit value, so INT64_MIN is returned
    // directly.
    if (v == 0x8000000000000000u) return INT64_MIN;
    return -static_cast<std::int64_t>(v);
}

std::optional<std::int32_t> Ref32(std::string_view text) {
    auto s = Read(text);
    if (!s) return std::nullopt;
    // Trace: "0xFFFFFFFF" is the pattern 0xFFFFFFFF, read as -1. "-0xFFFFFFFF" is then 1.
    // "0x80000000" reads as -2^31, and "-0x80000000" negates that to 2^31, which is then mapped
    // back to INT32_MIN.
    if (s->hex) {
        // Eight hex digits spell a 32-bit pattern, read as two's complement, then the sign.
        if (s->digits.size() > 8) return std::nullopt;
        std::uint32_t pattern = static_cast<std::uint32_t>(ValueOf(*s));
        std::int64_t value = pattern >= 0x80000000u ? std::int64_t(pattern) - 0x100000000 : pattern;
        if (s->negative) value = -value;
        if (value == 0x80000000) value = INT32_MIN;  // -(-2^31) wraps back
        return static_cast<std::int32_t>(value);
    }
    // A decimal value is checked against the range like the 64-bit reading, so "-2147483648"
    // passes and "2147483648" does not.
    if (!AtMost(s->digits, s->negative ? "2147483648" : "2147483647")) return std::nullopt;
    std::int64_t v = static_cast<std::int64_t>(ValueOf(*s));
    return static_cast<std::int32_t>(s->negative ? -v : v);
}

template <class T>
std::string Text(const std::optional<T>& v) {
    // Turns a result into text for failure messages, with the case of no number spelled out.
    return v ? std::to_string(*v) : std::string("no number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto want64 = Ref64(text);
    const auto got64 = ParseInt64(text);
    FUZZ_CHECK(got64 == want64,
               Show(text) + ": 64-bit " + Text(got64) + ", expected " + Text(want64));

    const auto want32 = Ref32(text);
    const auto got32 = ParseInt32(text);
    FUZZ_CHECK(got32 == want32,
               Show(text) + ": 32-bit " + Text(got32) + ", expected " + Text(want32));

    // A port is the 32-bit reading modulo 65536; no number gives the default.
    for (std::uint16_t fallback : {std::uint16_t(80), std::uint16_t(443)}) {
        // Example: "-1" is 0xFFFFFFFF as unsigned, which gives port 65535. "65616" gives 80. Text
        // that is no number gives the fallback, and both 80 and 443 are tried.
        std::uint16_t wantPort =
            want32 ? static_cast<std::uint16_t>(static_cast<std::uint32_t>(*want32) % 65536u)
                   : fallback;
        std::uint16_t gotPort = PortFromText(text, fallback);
        FUZZ_CHECK(gotPort == wantPort, Show(text) + ": port " + std::to_string(gotPort) +
                                            ", expected " + std::to_string(wantPort));
    }

    // The same text as a Content-Length header value reads the same once looked up.
    const THeaderList headers{"content-LENGTH:" + std::string(text)};
    // The name is looked up in mixed case against a header written in other case. The value found
    // must equal StripCtl of the raw text, and it must parse to the same 64-bit result as the raw
    // text.
    const std::string value = GetHeaderValue(headers, "Content-Length");
    FUZZ_CHECK(value == StripCtl(text), Show(text) + ": header value " + Show(value));
    FUZZ_CHECK(ParseInt64(value) == want64, Show(text) + ": via header " + Text(ParseInt64(value)));
    return 0;
}
