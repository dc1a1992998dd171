// The dispatcher: an entry's check, the parameter split, and the choice of entry in a table
// shaped like the proxy's (with one entry made from the input), over a real connection so
// that the replies written for unmatched and plain lines are checked on the wire too.
//
// Input: byte 0 the extra entry's command delimiter, byte 1 its parameter delimiter,
// byte 2 flags (bit 0 parse parameters, bit 1 enabled, the rest its place in the table),
// then the extra entry's command word up to the first LF, then the line.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "proxy/command_dispatch.h"
#include "proxy/proxy_server.h"
#include "proxy/socket_layer.h"

namespace {

using fuzzsupport::Show;

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// The whole line is the command, or the command and its delimiter begin it.
bool RefCheck(std::string_view command, char delimiter, std::string_view line,
              std::string& unparsed) {
    if (SameText(line, command)) {
        unparsed.clear();
        return true;
    }
    if (line.size() > command.size() && SameText(line.substr(0, command.size()), command) &&
        line[command.size()] == delimiter) {
        unparsed = std::string(line.substr(command.size() + 1));
        return true;
    }
    return false;
}

// Runs of delimiters are one separator; nothing empty is kept.
std::vector<std::string> RefSplit(std::string_view text, char delimiter) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : text) {
        if (c != delimiter) {
            piece += c;
        } else if (!piece.empty()) {
            out.push_back(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) out.push_back(piece);
    return out;
}

std::string Join(const std::vector<std::string>& parts) {
    std::string out = "[";
    for (const auto& p : parts) out += Show(p) + ",";
    return out + "]";
}

std::string SevenBit(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return text;
}

std::string DrainNow(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

struct Seen {
    int entry = -1;
    std::string rawLine;
    std::string unparsed;
    std::vector<std::string> params;
};

THTTPProxyServer& Server() {
    static THTTPProxyServer server;  // only its reply settings are used; never activated
    return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const char cmdDelimiter = static_cast<char>(data[0]);
    const char paramDelimiter = static_cast<char>(data[1]);
    const bool parseParams = data[2] & 1;
    const bool enabled = data[2] & 2;
    std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::size_t lf = rest.find('\n');
    const std::string command(rest.substr(0, lf));
    const std::string line(lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1));

    // The entry's own check against the rule.
    TCommandHandler extra;
    extra.Command = command;
    extra.CmdDelimiter = cmdDelimiter;
    std::string unparsed = "junk";
    std::string wantUnparsed;
    const bool matched = extra.Check(line, unparsed);
    const bool wantMatched = RefCheck(command, cmdDelimiter, line, wantUnparsed);
    FUZZ_CHECK(matched == wantMatched, Show(command) + " vs " + Show(line));
    if (matched) {
        FUZZ_CHECK(unparsed == wantUnparsed, Show(unparsed) + ", expected " + Show(wantUnparsed));
        // A match means the line is the command, or the command, its delimiter and the rest.
        FUZZ_CHECK(SameText(line, command) ||
                       (SameText(std::string_view(line).substr(0, command.size()), command) &&
                        line[command.size()] == cmdDelimiter &&
                        std::string_view(line).substr(command.size() + 1) == unparsed),
                   Show(line));
    }

    // The split: no delimiter inside a piece, no empty piece, nothing lost or added.
    for (char delimiter : {paramDelimiter, ' '}) {
        const auto params = SplitParams(line, delimiter);
        for (const auto& p : params) {
            FUZZ_CHECK(!p.empty(), "empty parameter from " + Show(line));
            FUZZ_CHECK(p.find(delimiter) == std::string::npos, Show(p) + " holds the delimiter");
        }
        FUZZ_CHECK(params == RefSplit(line, delimiter), Join(params) + " from " + Show(line));
    }

    // A table like the proxy's, the extra entry placed by the input.
    TCommandHandlers table;
    THTTPProxyServer& server = Server();
    table.ExceptionReply = &server.ExceptionReply;
    table.ReplyUnknownCommand = &server.ReplyUnknownCommand;
    table.ReplyTexts = &server.ReplyTexts;

    struct Entry {
        std::string command;
        char cmdDelimiter = ' ';
        char paramDelimiter = ' ';
        bool parseParams = true;
        bool enabled = true;
        bool answersItself = false;  // like the proxy routines: sets PerformReply false
        bool help = false;
        bool routine = true;
    };
    std::vector<Entry> entries = {
        {"", ' ', ' ', true, true, false, false, false},
        {"GET", ' ', ' ', true, true, true, false, true},
        {"POST", ' ', ' ', true, true, true, false, true},
        {"HEAD", ' ', ' ', true, true, true, false, true},
        {"CONNECT", ' ', ' ', true, true, true, false, true},
        {"Help", ' ', ' ', true, true, false, true, false},
    };
    const std::size_t extraAt = (data[2] >> 2) % (entries.size() + 1);
    entries.insert(
        entries.begin() + static_cast<std::ptrdiff_t>(extraAt),
        Entry{command, cmdDelimiter, paramDelimiter, parseParams, enabled, false, false, true});

    Seen seen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& s = entries[i];
        TCommandHandler& h = table.Add();
        h.Command = s.command;
        h.CmdDelimiter = s.cmdDelimiter;
        h.ParamDelimiter = s.paramDelimiter;
        h.ParseParams = s.parseParams;
        h.Enabled = s.enabled;
        if (s.help) {
            h.NormalReply.Assign(server.HelpReply);
            h.Response = {"GET", ".dot", ""};
        }
        if (s.routine) {
            const bool answersItself = s.answersItself;
            const int index = static_cast<int>(i);
            h.OnCommand = [&seen, index, answersItself](TCommand& cmd) {
                if (answersItself) cmd.PerformReply = false;
                seen.entry = index;
                seen.rawLine = cmd.RawLine;
                seen.unparsed = cmd.UnparsedParams;
                seen.params = cmd.Params;
            };
        }
    }

    int wantEntry = -1;
    std::string wantEntryUnparsed;
    for (std::size_t i = 0; i < entries.size() && wantEntry < 0; ++i) {
        if (entries[i].enabled &&
            RefCheck(entries[i].command, entries[i].cmdDelimiter, line, wantEntryUnparsed))
            wantEntry = static_cast<int>(i);
    }

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int bufSize = 4 * 1024 * 1024;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    THTTPProxyServerContext context(server, std::make_unique<TConnection>(fds[0]));
    const bool handled = table.HandleCommand(context, line);
    if (!handled) table.ReplyUnknown(context, line);
    const std::string wire = DrainNow(fds[1]);
    ::close(fds[1]);

    FUZZ_CHECK(handled == (wantEntry >= 0), Show(line) + " handled " + std::to_string(handled));
    if (!handled) {
        FUZZ_CHECK(wire == "400 " + SevenBit(line) + "\r\n", "unmatched reply " + Show(wire));
        return 0;
    }
    const Entry& chosen = entries[static_cast<std::size_t>(wantEntry)];
    if (chosen.routine) {
        FUZZ_CHECK(seen.entry == wantEntry, "entry " + std::to_string(seen.entry) + ", expected " +
                                                std::to_string(wantEntry) + " for " + Show(line));
        FUZZ_CHECK(seen.rawLine == line, Show(seen.rawLine));
        FUZZ_CHECK(seen.unparsed == wantEntryUnparsed, Show(seen.unparsed));
        const auto wantParams = chosen.parseParams
                                    ? RefSplit(wantEntryUnparsed, chosen.paramDelimiter)
                                    : std::vector<std::string>{};
        FUZZ_CHECK(seen.params == wantParams, Join(seen.params) + ", expected " + Join(wantParams));
    } else {
        FUZZ_CHECK(seen.entry == -1, "a routine ran for " + Show(line));
    }
    if (chosen.answersItself) {
        FUZZ_CHECK(wire.empty(), "reply after a routine that answers itself: " + Show(wire));
    } else if (chosen.help) {
        FUZZ_CHECK(wire == "100 Help follows\r\nGET\r\n..dot\r\n\r\n.\r\n", "help " + Show(wire));
    } else {
        FUZZ_CHECK(wire == "200 Ok\r\n", "normal reply " + Show(wire));
    }
    return 0;
}
