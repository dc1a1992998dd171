/*
 * Implements numeric replies, their shared text table, and the matching and running of one client
 * line against the command table. HandleCommand tries enabled handlers in table order, and the
 * first whose Check matches goes to DoCommand. DoCommand builds a TCommand, gives its reply the
 * handler's NormalReply around the OnCommand callback, and fills in missing text through
 * UpdateText. It then writes the formatted reply and any dot-terminated response. If anything
 * throws, it writes an exception reply and rethrows; a set Disconnect flag closes the connection
 * on every way out.
 */
#include "proxy/command_dispatch.h"

#include <algorithm>
#include <cstdio>

#include "proxy/proxy_server.h"
#include "proxy/text_helpers.h"

namespace {
// Empty means no code; otherwise exactly three digits with a nonzero first, so 100 to 999: "250"
// passes, "050" and "2500" fail.
bool ValidCode(const std::string& code) {
    if (code.empty()) return true;
    if (code.size() != 3) return false;
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return code[0] != '0';
}

// Runs fn when the scope ends, also on the way out of an exception.
template <class F>
struct ScopeExit {
    F fn;
    ~ScopeExit() { fn(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;
}  // namespace

TReplyRFC::TReplyRFC(int code, std::vector<std::string> text, TReplyTexts* replyTexts)
    : ReplyTexts(replyTexts) {
    SetNumericCode(code);
    Text = std::move(text);
}

void TReplyRFC::SetCode(const std::string& code) {
    if (!ValidCode(code)) throw EProxyError("Reply Code is not valid: " + code);
    // Setting the same code keeps the text; a new code drops text that belonged to the old one.
    if (code != code_) Text.clear();
    code_ = code;
}

// Zero means no code; any other value must give three valid digits, so 1000 or -5 throws from
// SetCode.
void TReplyRFC::SetNumericCode(int code) { SetCode(code == 0 ? std::string() : std::to_string(code)); }

// stoi cannot fail here because SetCode only ever stores validated digits.
int TReplyRFC::NumericCode() const { return code_.empty() ? 0 : std::stoi(code_); }

void TReplyRFC::UpdateText() {
    if (!Text.empty()) return;
    if (ReplyTexts) {
        // The same != this test keeps a reply that is itself in the table from copying its own
        // empty text.
        if (const TReplyRFC* same = ReplyTexts->Find(code_); same && same != this) Text = same->Text;
        if (Text.empty() && NumericCode() >= 100) {
            // Falls back to the code's hundred: 452 with no entry of its own takes the text of
            // "400".
            const TReplyRFC* hundred = ReplyTexts->Find(std::to_string(NumericCode() / 100 * 100));
            if (hundred && hundred != this) Text = hundred->Text;
        }
    }
    if (!Text.empty()) return;
    // Codes outside 100 to 599, and no code (0), leave Text empty.
    switch (NumericCode() / 100) {
        case 1: Text = {"Information"}; break;
        case 2: Text = {"Ok"}; break;
        case 3: Text = {"Temporary Error"}; break;
        case 4: Text = {"Permanent Error"}; break;
        case 5: Text = {"Unknown Internal Error"}; break;
        default: break;
    }
}

std::vector<std::string> TReplyRFC::FormattedReply() const {
    std::vector<std::string> lines;
    if (NumericCode() >= 1) {
        if (Text.empty()) {
            lines.push_back(code_);
        } else {
            // Every line but the last joins code and text with '-', the last with a space: code
            // 250 with {"a","b"} gives "250-a" and "250 b".
            for (std::size_t i = 0; i < Text.size(); ++i)
                lines.push_back(code_ + (i + 1 < Text.size() ? "-" : " ") + Text[i]);
        }
    } else {
        // With no code, the text lines go out as they are.
        lines = Text;
    }
    return lines;
}

void TReplyRFC::Assign(const TReplyRFC& other) {
    code_ = other.code_;
    Text = other.Text;
}

void TReplyRFC::Clear() {
    code_.clear();
    Text.clear();
}

TReplyRFC& TReplyTexts::Add(const std::string& code, std::vector<std::string> text) {
    // Find is a linear scan, so each Add costs one pass over the table.
    if (Find(code)) throw EProxyError("Reply Code already exists: " + code);
    // The entry points back at this table, so its own UpdateText can consult the other entries.
    auto reply = std::make_unique<TReplyRFC>(this);
    reply->SetCode(code);
    reply->Text = std::move(text);
    items_.push_back(std::move(reply));
    return *items_.back();
}

const TReplyRFC* TReplyTexts::Find(const std::string& code) const {
    for (const auto& r : items_)
        if (r->Code() == code) return r.get();
    return nullptr;
}

bool TCommandHandler::Check(const std::string& line, std::string& unparsedParams) const {
    if (SameTextAscii(line, Command)) {
        unparsedParams.clear();
        return true;
    }
    // The delimiter must follow the command at once: with Command "GET", "GET /x" yields "/x", and
    // "GETX" does not match.
    if (line.size() > Command.size() && StartsWithTextAscii(line, Command) &&
        line[Command.size()] == CmdDelimiter) {
        unparsedParams = line.substr(Command.size() + 1);
        return true;
    }
    return false;
}

std::vector<std::string> SplitParams(const std::string& unparsed, char delimiter) {
    std::vector<std::string> params;
    std::size_t pos = 0;
    // The <= bound lets the piece after the last delimiter be taken; empty pieces are skipped, so
    // "a  b " gives {"a","b"}.
    while (pos <= unparsed.size()) {
        std::size_t next = unparsed.find(delimiter, pos);
        if (next == std::string::npos) next = unparsed.size();
        if (next > pos) params.push_back(unparsed.substr(pos, next - pos));
        pos = next + 1;
    }
    return params;
}

std::vector<std::string> RFCStrings(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size() + 1);
    // A leading '.' is doubled (".x" becomes "..x"), so no text line can be mistaken for the
    // closing ".".
    for (const auto& l : lines) out.push_back(!l.empty() && l[0] == '.' ? "." + l : l);
    out.push_back(".");
    return out;
}

TCommandHandler& TCommandHandlers::Add() {
    items_.push_back(std::make_unique<TCommandHandler>());
    TCommandHandler& h = *items_.back();
    h.ParseParams = ParseParamsDefault;
    // The default name counts entries, so the third added is "TCommandHandler3".
    h.Name = "TCommandHandler" + std::to_string(items_.size());
    return h;
}

std::vector<std::string> TCommandHandlers::HelpListing() const {
    std::vector<const TCommandHandler*> visible;
    for (const auto& h : items_)
        if (h->HelpVisible) visible.push_back(h.get());
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return s;
    };
    // stable_sort keeps table order among entries whose keys differ only in case.
    std::stable_sort(visible.begin(), visible.end(), [&](const auto* a, const auto* b) {
        return lower(a->Command + a->HelpSuperScript) < lower(b->Command + b->HelpSuperScript);
    });
    std::vector<std::string> listing;
    for (const auto* h : visible) {
        listing.push_back(h->Command + h->HelpSuperScript);
        for (const auto& d : h->Description) listing.push_back("  " + d);
        listing.push_back("");
    }
    return listing;
}

bool TCommandHandlers::HandleCommand(THTTPProxyServerContext& context, const std::string& line) const {
    std::string unparsed;
    // Table order decides: the first enabled entry whose Check succeeds takes the line.
    for (const auto& h : items_) {
        if (!h->Enabled) continue;
        if (h->Check(line, unparsed)) {
            DoCommand(*h, context, line, unparsed);
            return true;
        }
    }
    return false;
}

void TCommandHandlers::DoCommand(const TCommandHandler& handler, THTTPProxyServerContext& context,
                                 const std::string& line, const std::string& unparsed) const {
    TCommand cmd;
    cmd.CommandHandler = &handler;
    cmd.RawLine = line;
    cmd.Context = &context;
    cmd.UnparsedParams = unparsed;
    if (handler.ParseParams) cmd.Params = SplitParams(unparsed, handler.ParamDelimiter);
    cmd.PerformReply = PerformReplies;
    cmd.Disconnect = handler.Disconnect;
    cmd.Reply.ReplyTexts = ReplyTexts;

    // Whatever happens below, a command with Disconnect set closes its connection.
    ScopeExit closeAfter{[&] {
        // Reads cmd.Disconnect at scope exit, so OnCommand can still set or clear it.
        if (cmd.Disconnect) context.Connection().Disconnect();
    }};

    try {
        // Presetting the reply lets OnCommand see and change it; the second check restores
        // NormalReply if the callback cleared the code.
        if (cmd.Reply.Code().empty()) cmd.Reply.Assign(handler.NormalReply);
        if (handler.OnCommand) handler.OnCommand(cmd);
        if (cmd.Reply.Code().empty()) cmd.Reply.Assign(handler.NormalReply);
        cmd.Reply.UpdateText();
    } catch (...) {
        cmd.Reply.Clear();
        if (cmd.PerformReply) {
            cmd.PerformReply = false;
            TReplyRFC failure(ReplyTexts);
            // The handler's own exception reply wins unless it has no code and a table-wide one is
            // set.
            failure.Assign(handler.ExceptionReply.Code().empty() && ExceptionReply ? *ExceptionReply
                                                                                    : handler.ExceptionReply);
            failure.UpdateText();
            // A write failure here is swallowed, so the rethrow below carries the command's own
            // exception.
            try {
                context.Connection().WriteLines(failure.FormattedReply());
            } catch (...) {
            }
        }
        throw;
    }

    if (cmd.PerformReply) {
        cmd.PerformReply = false;
        cmd.Reply.UpdateText();
        context.Connection().WriteLines(cmd.Reply.FormattedReply());
    }
    // SendEmptyResponse with no lines still sends the lone "."; only without either does the
    // handler's fixed Response go out.
    if (!cmd.Response.empty() || cmd.SendEmptyResponse) {
        context.Connection().WriteLines(RFCStrings(cmd.Response));
    } else if (!handler.Response.empty()) {
        context.Connection().WriteLines(RFCStrings(handler.Response));
    }
}

void TCommandHandlers::ReplyUnknown(THTTPProxyServerContext& context, const std::string& line) const {
    // Without ReplyUnknownCommand the reply has no code, so only the line itself is written back.
    if (!PerformReplies) return;
    TReplyRFC reply(ReplyTexts);
    if (ReplyUnknownCommand) reply.Assign(*ReplyUnknownCommand);
    reply.Text = {line};
    context.Connection().WriteLines(reply.FormattedReply());
}
