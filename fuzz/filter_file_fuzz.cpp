// The filter file: decoding by byte-order mark, the split into entries, the list match, and
// the masking of a password in a shown target, checked against plain readings of the rules.
//
// Input: byte 0 the length n of a target (bytes 1..n, each byte one character), then the
// content of the filter file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/request_filter.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzzsupport::Show;

std::string ShowU16(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char esc[12];
            std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(c));
            out += esc;
        }
    }
    return "\"" + out + "\"";
}

std::u16string Widen(std::string_view bytes) {
    std::u16string out;
    for (unsigned char c : bytes) out += static_cast<char16_t>(c);
    return out;
}

std::u16string Utf16Units(std::string_view bytes, bool bigEndian) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        unsigned a = static_cast<unsigned char>(bytes[i]),
                 b = static_cast<unsigned char>(bytes[i + 1]);
        out += static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    }
    return out;
}

// Well-formed UTF-8 to UTF-16; false when the bytes are not well-formed.
bool DecodeUtf8(std::string_view bytes, std::u16string& out) {
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned c = static_cast<unsigned char>(bytes[i]);
        unsigned n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (n == 9 || i + n >= bytes.size()) return false;  // no lead byte, or cut short
        std::uint32_t cp = n == 0 ? c : c & (0x3Fu >> n);
        for (unsigned k = 1; k <= n; ++k) {
            unsigned t = static_cast<unsigned char>(bytes[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n + 1;
    }
    return true;
}

// CR, LF or CR LF end a line; NUL ends the text; a last line without an end still counts;
// an end at the very end adds no empty entry.
std::vector<std::u16string> SplitLines(std::u16string_view text) {
    std::vector<std::u16string> out;
    std::u16string line;
    bool open = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c == u'\0') break;
        if (c == u'\r' || c == u'\n') {
            out.push_back(line);
            line.clear();
            open = false;
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        } else {
            line += c;
            open = true;
        }
    }
    if (open) out.push_back(line);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t urlLength = std::min<std::size_t>(data[0], size - 1);
    const std::string_view url(reinterpret_cast<const char*>(data) + 1, urlLength);
    const std::string_view file(reinterpret_cast<const char*>(data) + 1 + urlLength,
                                size - 1 - urlLength);

    const std::u16string text = DecodeFilterFile(file);
    const std::vector<std::u16string> entries = ParseFilterFile(file);
    FUZZ_CHECK(entries == SplitLines(text),
               Show(file) + ": entries differ from the decoded text's lines");
    for (const auto& e : entries)
        FUZZ_CHECK(e.find_first_of(u"\r\n") == std::u16string::npos &&
                       e.find(u'\0') == std::u16string::npos,
                   ShowU16(e));

    // Decoding where the result is fixed by the rules alone.
    if (file.substr(0, 3) == "\xEF\xBB\xBF") {
        std::u16string want;
        if (DecodeUtf8(file.substr(3), want))
            FUZZ_CHECK(text == want, Show(file) + " read as " + ShowU16(text));
    } else if (file.substr(0, 2) == "\xFF\xFE" || file.substr(0, 2) == "\xFE\xFF") {
        const std::u16string units = Utf16Units(file.substr(2), file[0] == '\xFE');
        FUZZ_CHECK(text.substr(0, units.size()) == units, Show(file) + " read as " + ShowU16(text));
    } else {
        bool ascii = true;
        for (unsigned char c : file) ascii = ascii && c < 0x80;
        // Without a mark: the system's narrow encoding, which in the C locale is Latin-1.
        if (ascii || NarrowCodesetName() == "ISO-8859-1")
            FUZZ_CHECK(text == Widen(file), Show(file) + " read as " + ShowU16(text));
    }

    // Some non-empty entry occurs in the target, code unit for code unit.
    const std::u16string target = Widen(url);
    bool listed = false;
    for (const auto& e : entries)
        listed = listed || (!e.empty() && target.find(e) != std::u16string::npos);
    FUZZ_CHECK(ListMatches(entries, target) == listed, Show(url) + " against " + Show(file));

    // A shown target: a password is replaced once, and only a password is.
    const std::string masked = MaskTargetPassword(url);
    FUZZ_CHECK(MaskTargetPassword(masked) == masked, Show(url) + " masked twice differs");
    if (url.find('@') == std::string_view::npos) FUZZ_CHECK(masked == url, Show(url) + " masked");
    if (masked != url) FUZZ_CHECK(masked.find(":***@") != std::string::npos, Show(masked));
    return 0;
}
