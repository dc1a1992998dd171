// The request target split: the upstream path is the path, the document and the parameters;
// the parts agree with a plain reading of the split rules; the port derived from the port
// text never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "proxy/request_relay.h"
#include "proxy/text_helpers.h"

namespace {

using fuzzsupport::Show;

// Backslashes between the scheme's slashes (or the first colon) and the query or fragment
// are slashes.
std::string WithSlashes(std::string text) {
    std::size_t from = 0;
    std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        from = colon + 1;
        if (colon + 2 < text.size() && (text[colon + 1] == '/' || text[colon + 1] == '\\') &&
            (text[colon + 2] == '/' || text[colon + 2] == '\\'))
            from = colon + 3;
    }
    for (std::size_t i = from; i < text.size(); ++i) {
        // Conversion stops at the first '?' or '#', so the query and fragment keep their
        // backslashes.
        if (text[i] == '?' || text[i] == '#') break;
        if (text[i] == '\\') text[i] = '/';
    }
    return text;
}

// The rules read step by step, on positions in one string.
TURISplit Reference(const std::string& target) {
    TURISplit s;
    std::string text = WithSlashes(target);

    // Cuts at the first '?'. Everything after it, any '#' included, becomes Params, so a bookmark
    // is found only when '#' comes before '?'.
    auto cutParams = [&s](std::string& t) {
        std::size_t q = t.find('?');
        if (q != std::string::npos) {
            s.Params = t.substr(q + 1);
            t.resize(q);
        }
    };

    std::size_t sep = text.find("://");
    if (sep != std::string::npos) {
        s.Protocol = text.substr(0, sep);
        text = text.substr(sep + 3);
        cutParams(text);
        std::size_t slash = text.find('/');
        std::string authority = slash == std::string::npos ? text : text.substr(0, slash);
        std::string rest = slash == std::string::npos ? "" : text.substr(slash + 1);
        std::size_t at = authority.find('@');
        if (at != std::string::npos) {
            std::string user = authority.substr(0, at);
            std::size_t c = user.find(':');
            if (c == std::string::npos) {
                s.Username = user;
            } else {
                s.Username = user.substr(0, c);
                // The password is kept only when the username is not empty, so ":p@h" leaves both
                // empty.
                if (!s.Username.empty()) s.Password = user.substr(c + 1);
            }
            authority = authority.substr(at + 1);
        }
        std::size_t open = authority.find('['), close = authority.find(']');
        std::size_t portColon = std::string::npos;
        // Brackets count only when '[' comes before ']'. The port colon is then searched after
        // ']', so colons inside the address never split off a port.
        if (open != std::string::npos && close != std::string::npos && open < close) {
            s.Host = authority.substr(open + 1, close - open - 1);
            portColon = authority.find(':', close);
        } else {
            // Without brackets the first colon splits, so "h:1:2" gives host "h" and port "1:2".
            portColon = authority.find(':');
            s.Host = authority.substr(0, portColon);
        }
        if (portColon != std::string::npos) s.Port = authority.substr(portColon + 1);
        // The path is "/" plus the rest up to its last slash, so it starts and ends with '/'. A
        // rest without a slash gives "/".
        std::size_t last = rest.rfind('/');
        if (last != std::string::npos) {
            s.Path = "/" + rest.substr(0, last + 1);
            rest = rest.substr(last + 1);
        } else {
            s.Path = "/";
        }
        text = rest;
    } else {
        // Relative form: there is no protocol, host or port. "a/b" gives path "a/" and document
        // "b", and a target with no slash gives an empty path.
        cutParams(text);
        std::size_t last = text.rfind('/');
        if (last != std::string::npos) {
            s.Path = text.substr(0, last + 1);
            text = text.substr(last + 1);
        }
    }
    // The document runs up to the first '#', and the bookmark is everything after it.
    std::size_t hash = text.find('#');
    s.Document = text.substr(0, hash);
    if (hash != std::string::npos) s.Bookmark = text.substr(hash + 1);
    return s;
}

void Same(const std::string& target, const char* part, const std::string& got,
          const std::string& want) {
    FUZZ_CHECK(got == want,
               Show(target) + ": " + part + " " + Show(got) + ", expected " + Show(want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string target(reinterpret_cast<const char*>(data), size);
    const TURISplit got = SplitTarget(target);

    // The expected upstream path is built from the parts. The '?' is added only for non-empty
    // Params, so "d?" is sent upstream as "d".
    std::string upstream = got.Path + got.Document;
    if (!got.Params.empty()) upstream += "?" + got.Params;
    Same(target, "upstream path", got.GetPathAndParams(), upstream);

    const TURISplit want = Reference(target);
    Same(target, "Protocol", got.Protocol, want.Protocol);
    Same(target, "Username", got.Username, want.Username);
    Same(target, "Password", got.Password, want.Password);
    Same(target, "Host", got.Host, want.Host);
    Same(target, "Port", got.Port, want.Port);
    Same(target, "Path", got.Path, want.Path);
    Same(target, "Document", got.Document, want.Document);
    Same(target, "Params", got.Params, want.Params);
    Same(target, "Bookmark", got.Bookmark, want.Bookmark);

    // Shape of the parts, whatever the input.
    const std::string slashed = WithSlashes(target);
    // A document never holds '/', '?' or '#', since it is cut after the last slash, before '#' and
    // before the query.
    FUZZ_CHECK(got.Document.find_first_of("/?#") == std::string::npos, Show(target));
    if (!got.Params.empty()) {
        // Params must be exactly what follows a '?' at the end of the slashed target. The size
        // check keeps compare from reading before the start of the string.
        FUZZ_CHECK(slashed.size() > got.Params.size() &&
                       slashed.compare(slashed.size() - got.Params.size() - 1, std::string::npos,
                                       "?" + got.Params) == 0,
                   Show(target) + ": parameters are not the target's tail");
    }
    // With "://" present, the path is always wrapped in slashes. Without it, there must be no
    // protocol, host or port, and the path must be empty or end in '/'.
    if (slashed.find("://") != std::string::npos) {
        FUZZ_CHECK(!got.Path.empty() && got.Path.front() == '/' && got.Path.back() == '/',
                   Show(target));
    } else {
        FUZZ_CHECK(got.Protocol.empty() && got.Host.empty() && got.Port.empty(), Show(target));
        FUZZ_CHECK(got.Path.empty() || got.Path.back() == '/', Show(target));
    }

    // The port from its text: the 32-bit reading modulo 65536, else 80.
    const auto n = ParseInt32(got.Port);
    // Masking with 0xFFFF equals modulo 65536. "65537" gives 1, "-1" gives 65535, and port text
    // that is no number gives 80.
    const std::uint16_t wantPort =
        n ? static_cast<std::uint16_t>(static_cast<std::uint32_t>(*n) & 0xFFFFu) : 80;
    FUZZ_CHECK(PortFromText(got.Port, 80) == wantPort, Show(got.Port));
    return 0;
}
