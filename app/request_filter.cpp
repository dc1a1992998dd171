// The filter list and the four hooks bound to the server's events.
#include "app/request_filter.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "app/main_window.h"

// ------------------------------------------------------------------ encodings

namespace {

std::string UpperAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Length of the UTF-8 sequence that starts at p, or 1 when it is not a valid one.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t left) {
    std::size_t n = p[0] < 0x80           ? 1
                    : (p[0] >> 5) == 0x6  ? 2
                    : (p[0] >> 4) == 0xE  ? 3
                    : (p[0] >> 3) == 0x1E ? 4
                                          : 0;
    if (n == 0 || n > left) return 1;
    for (std::size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 1;
    return n;
}

bool AllAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u16string Utf16FromLittleEndianBytes(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return out;
}

// UTF-16 code units exactly as stored, bigEndian telling the byte order; a lone last
// byte cannot be a code unit and becomes U+FFFD.
std::u16string Utf16FromBytes(std::string_view bytes, bool bigEndian) {
    std::u16string out;
    out.reserve(bytes.size() / 2 + 1);
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        unsigned a = static_cast<unsigned char>(bytes[i]);
        unsigned b = static_cast<unsigned char>(bytes[i + 1]);
        out.push_back(static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a));
    }
    if (i < bytes.size()) out.push_back(u'\uFFFD');
    return out;
}

}  // namespace

bool IsUtf8Codeset(const std::string& codeset) {
    std::string upper = UpperAscii(codeset);
    return upper == "UTF-8" || upper == "UTF8";
}

std::string NarrowCodesetName() {
    const char* name = nl_langinfo(CODESET);
    std::string codeset = name && *name ? name : "ANSI_X3.4-1968";
    std::string upper = UpperAscii(codeset);
    // The C/POSIX locale's 7-bit codeset would reject every byte above 127.
    if (upper == "ANSI_X3.4-1968" || upper == "ASCII" || upper == "US-ASCII") return "ISO-8859-1";
    return codeset;
}

std::optional<std::string> ConvertEncoding(std::string_view bytes, const std::string& from,
                                           const std::string& to, std::string_view replacement) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    const bool fromUtf8 = IsUtf8Codeset(from);
    std::string out;
    char chunk[4096];
    char* in = const_cast<char*>(bytes.data());  // iconv's signature; it does not write here
    std::size_t inLeft = bytes.size();
    bool flushing = false;
    for (;;) {
        char* o = chunk;
        std::size_t oLeft = sizeof chunk;
        std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &o, &oLeft)
                                  : iconv(cd, &in, &inLeft, &o, &oLeft);
        int err = errno;
        out.append(chunk, static_cast<std::size_t>(o - chunk));
        if (rc != static_cast<std::size_t>(-1)) {
            if (flushing) break;
            flushing = true;  // emit any shift sequence that ends the text
            continue;
        }
        if (err == E2BIG) continue;
        if ((err == EILSEQ || err == EINVAL) && inLeft > 0) {
            // Skip one character of the source (one byte where its length is unknown).
            std::size_t skip =
                fromUtf8 ? Utf8SequenceLength(reinterpret_cast<unsigned char*>(in), inLeft) : 1;
            skip = std::min(skip, inLeft);
            in += skip;
            inLeft -= skip;
            out.append(replacement);
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        break;  // any other failure: keep what was converted
    }
    iconv_close(cd);
    return out;
}

std::u16string DecodeToUtf16(std::string_view bytes, const std::string& codeset) {
    // Plain ASCII text (every target the engine passes) needs no converter for the two
    // codesets known to extend ASCII; others go through iconv.
    if (AllAscii(bytes) && (IsUtf8Codeset(codeset) || UpperAscii(codeset) == "ISO-8859-1"))
        return std::u16string(bytes.begin(), bytes.end());
    std::optional<std::string> utf16 =
        ConvertEncoding(bytes, codeset, "UTF-16LE", std::string_view("\xFD\xFF", 2));
    if (!utf16) return std::u16string(bytes.begin(), bytes.end());  // unknown: byte by byte
    return Utf16FromLittleEndianBytes(*utf16);
}

std::u16string DecodeNarrow(std::string_view bytes) {
    return DecodeToUtf16(bytes, NarrowCodesetName());
}

std::u16string Utf8ToUtf16(std::string_view text) {
    return DecodeToUtf16(text, "UTF-8");
}

// ----------------------------------------------------------------- filter list

std::u16string DecodeFilterFile(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return Utf8ToUtf16(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFF\xFE") return Utf16FromBytes(bytes.substr(2), false);
    if (bytes.substr(0, 2) == "\xFE\xFF") return Utf16FromBytes(bytes.substr(2), true);
    return DecodeNarrow(bytes);
}

std::vector<std::u16string> SplitFilterLines(std::u16string_view text) {
    text = text.substr(0, text.find(u'\0'));
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char16_t c = text[i];
        if (c == u'\r' || c == u'\n') {
            lines.emplace_back(text.substr(start, i - start));
            ++i;
            if (c == u'\r' && i < text.size() && text[i] == u'\n') ++i;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::vector<std::u16string> ParseFilterFile(std::string_view bytes) {
    return SplitFilterLines(DecodeFilterFile(bytes));
}

bool ListMatches(const std::vector<std::u16string>& list, std::u16string_view url) {
    for (const auto& entry : list)
        if (!entry.empty() && url.find(entry) != std::u16string_view::npos) return true;
    return false;
}

std::string MaskTargetPassword(std::string_view target) {
    std::size_t start = 0;
    std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos && scheme > 0 &&
        std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(scheme),
                    [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
                    }))
        start = scheme + 3;
    std::size_t end = target.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view authority = target.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(target);
    std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon + 1 >= at) return std::string(target);
    std::string masked(target.substr(0, start + colon + 1));
    masked += "***";
    masked += target.substr(start + at);
    return masked;
}

std::string SystemErrorText(int error) {
    return std::system_category().message(error);
}

// ---------------------------------------------------------------- TForm1 side

void TForm1::readfilter() {
    const std::string path = ExeFolder + "include.ini";
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        view_.EnableControl(TControl::RadioButton_filter1, false);
        view_.EnableControl(TControl::RadioButton_filter2, false);
        view_.EnableControl(TControl::RadioButton_filter3, false);
        return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Cannot open file \"" + path + "\". " + SystemErrorText(errno));
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int err = errno;
            ::close(fd);
            throw std::runtime_error("Cannot read file \"" + path + "\". " + SystemErrorText(err));
        }
    }
    ::close(fd);
    FilterList = ParseFilterFile(bytes);
    view_.ShowFilterList(FilterList);
}

bool TForm1::isListed(const std::u16string& url) const {
    return ListMatches(FilterList, url);
}

void TForm1::RadioButton_filter1Click() {
    FilterMode = fmIgnoreList;
    view_.SetFilterListColor(TFilterListColor::clWindowText);
}

void TForm1::RadioButton_filter2Click() {
    FilterMode = fmForwardListedOnly;
    view_.SetFilterListColor(TFilterListColor::clGreen);
}

void TForm1::RadioButton_filter3Click() {
    FilterMode = fmBlockListed;
    view_.SetFilterListColor(TFilterListColor::clRed);
}

void TForm1::HTTPProxyServer1Connect(TServerContext& AContext) {
    TMainView& view = view_;
    std::string text = "servicing IPA: " + AContext.Connection().Binding().IP;
    view.PostToUIThread([&view, text = std::move(text)] { view.SetStatusText(1, text); });
}

void TForm1::HTTPProxyServer1HTTPBeforeCommand(THTTPProxyServerContext& AContext) {
    std::string marker = ">";
    const int mode = FilterMode.load();
    if (mode == fmForwardListedOnly) {
        if (isListed(Utf8ToUtf16(AContext.Target))) {
            marker = "a";
        } else {
            marker = "b";
            AContext.Connection().Disconnect();
        }
    } else if (mode == fmBlockListed && isListed(Utf8ToUtf16(AContext.Target))) {
        marker = "b";
        AContext.Connection().Disconnect();
    }

    // The address of this request's own connection, never a shared value.
    const std::string peer = AContext.Connection().Binding().PeerIP;
    TMainView& view = view_;
    std::string line = peer + marker + MaskTargetPassword(AContext.Target);
    // One step on the UI thread, not waited for: the UI thread may be blocked in a Stop
    // that waits for this very thread.
    view.PostToUIThread([&view, line = std::move(line)] {
        view.AddRequestLine(line);
        if (view.RequestLineCount() > 500) view.ClearRequestList();
        if (view.RequestLineCount() > 1) view.SelectRequestLine(view.RequestLineCount() - 1);
    });

    SaveTempLog(peer, marker, AContext.Target, AContext.Headers);
}

void TForm1::HTTPProxyServer1HTTPResponse(THTTPProxyServerContext&) {}

void TForm1::HTTPProxyServer1HTTPDocument(THTTPProxyServerContext&, std::unique_ptr<TStream>&) {}
