// The command table, numeric replies and the dispatch of one client line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class THTTPProxyServerContext;
class TReplyTexts;

// A numeric reply: a code from 100 to 999 (or none) and lines of text.
class TReplyRFC {
public:
    explicit TReplyRFC(TReplyTexts* replyTexts = nullptr) : ReplyTexts(replyTexts) {}
    TReplyRFC(int code, std::vector<std::string> text, TReplyTexts* replyTexts = nullptr);

    const std::string& Code() const { return code_; }
    // Fails with "Reply Code is not valid: %s"; a different code empties Text.
    void SetCode(const std::string& code);
    void SetNumericCode(int code);
    int NumericCode() const;
    bool ReplyExists() const { return NumericCode() >= 1 || !Text.empty(); }
    // Fills an empty Text from ReplyTexts, else from the code's hundred.
    void UpdateText();
    // The wire lines (without line ends).
    std::vector<std::string> FormattedReply() const;
    // Copies code and text.
    void Assign(const TReplyRFC& other);
    void Clear();

    std::vector<std::string> Text;
    TReplyTexts* ReplyTexts = nullptr;

private:
    std::string code_;
};

// Reply texts by code; no two entries with the same code.
class TReplyTexts {
public:
    // Fails with "Reply Code already exists: %s".
    TReplyRFC& Add(const std::string& code, std::vector<std::string> text = {});
    const TReplyRFC* Find(const std::string& code) const;
    std::size_t Count() const { return items_.size(); }

private:
    std::vector<std::unique_ptr<TReplyRFC>> items_;
};

struct TCommand;
using TCommandEvent = std::function<void(TCommand&)>;

// One entry of the command table.
struct TCommandHandler {
    char CmdDelimiter = ' ';
    std::string Command;
    void* Data = nullptr;
    std::vector<std::string> Description;
    bool Disconnect = false;
    bool Enabled = true;
    TReplyRFC ExceptionReply;
    std::string HelpSuperScript;
    bool HelpVisible = true;
    std::string Name;
    TReplyRFC NormalReply{200, {}};
    TCommandEvent OnCommand;
    char ParamDelimiter = ' ';
    bool ParseParams = true;
    std::vector<std::string> Response;
    int Tag = 0;

    // Matches line against Command without regard to case; sets the unparsed parameters.
    bool Check(const std::string& line, std::string& unparsedParams) const;
};

// One handled line.
struct TCommand {
    const TCommandHandler* CommandHandler = nullptr;
    bool Disconnect = false;
    std::vector<std::string> Params;
    bool PerformReply = true;
    std::string RawLine;
    TReplyRFC Reply;
    std::vector<std::string> Response;
    THTTPProxyServerContext* Context = nullptr;
    std::string UnparsedParams;
    bool SendEmptyResponse = false;
};

// Cuts at every delimiter and drops the empty pieces.
std::vector<std::string> SplitParams(const std::string& unparsed, char delimiter);
// RFC style: dot-stuffed lines, then ".".
std::vector<std::string> RFCStrings(const std::vector<std::string>& lines);

// The command table.
class TCommandHandlers {
public:
    TCommandHandler& Add();
    std::size_t Count() const { return items_.size(); }
    TCommandHandler& operator[](std::size_t i) { return *items_[i]; }
    const TCommandHandler& operator[](std::size_t i) const { return *items_[i]; }

    // Runs the first enabled entry that matches line; false when none did.
    bool HandleCommand(THTTPProxyServerContext& context, const std::string& line) const;
    // Writes the reply to a line that no entry took: a copy of ReplyUnknownCommand
    // with the line as its text.
    void ReplyUnknown(THTTPProxyServerContext& context, const std::string& line) const;
    // The help listing of every HelpVisible entry, sorted without regard to case.
    std::vector<std::string> HelpListing() const;

    bool PerformReplies = true;
    bool ParseParamsDefault = true;
    const TReplyRFC* ExceptionReply = nullptr;
    const TReplyRFC* ReplyUnknownCommand = nullptr;
    TReplyTexts* ReplyTexts = nullptr;

private:
    void DoCommand(const TCommandHandler& handler, THTTPProxyServerContext& context,
                   const std::string& line, const std::string& unparsed) const;

    std::vector<std::unique_ptr<TCommandHandler>> items_;
};
