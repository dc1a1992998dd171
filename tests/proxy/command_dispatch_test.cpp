// The command table's pure rules: reply wire form, default texts, matching, parameters.
#include <gtest/gtest.h>

#include "proxy/command_dispatch.h"
#include "proxy/socket_layer.h"

namespace {

// With a positive code, every text line but the last is written as "code-text" and the last as
// "code text"; a code with no text is written alone; with code 0 the lines go out as they are, and
// no code and no text give nothing.
TEST(ReplyRFC, WireForm) {
    struct Row {
        int code;
        std::vector<std::string> text;
        std::vector<std::string> wire;
    };
    const Row rows[] = {
        {200, {}, {"200"}},
        {300, {"Too many connections. Try again later."}, {"300 Too many connections. Try again later."}},
        {100, {"a", "b", "c"}, {"100-a", "100-b", "100 c"}},
        {0, {"plain", "lines"}, {"plain", "lines"}},
        {0, {}, {}},
    };
    for (const auto& r : rows) {
        TReplyRFC reply(r.code, r.text);
        EXPECT_EQ(reply.FormattedReply(), r.wire) << "code " << r.code;
        // A reply exists when its code is positive or it has any text.
        EXPECT_EQ(reply.ReplyExists(), r.code > 0 || !r.text.empty());
    }
}

TEST(ReplyRFC, CodeValidationAndTextReset) {
    TReplyRFC reply(200, {"Ok"});
    EXPECT_EQ(reply.NumericCode(), 200);
    reply.SetCode("200");
    EXPECT_EQ(reply.Text, std::vector<std::string>{"Ok"});  // same code keeps the text
    reply.SetCode("404");
    EXPECT_TRUE(reply.Text.empty());  // a different code empties it
    // Rejected: codes outside 100 to 999 ("99", "1000"), non-digits, a sign, and a leading zero
    // ("050"), each with the code text in the message.
    for (const char* bad : {"99", "1000", "abc", "-20", "050"}) {
        try {
            reply.SetCode(bad);
            ADD_FAILURE() << bad;
        } catch (const EProxyError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Reply Code is not valid: ") + bad);
        }
    }
    // An empty code text sets the code to 0 without an error.
    reply.SetCode("");
    EXPECT_EQ(reply.NumericCode(), 0);
}

TEST(ReplyRFC, DefaultTextByHundred) {
    TReplyTexts texts;
    // These entries have no text, so the hundred's default text still applies, as the 404 row
    // shows.
    texts.Add("");
    texts.Add("404");
    const std::pair<int, const char*> rows[] = {{100, "Information"}, {200, "Ok"},
                                                {250, "Ok"}, {300, "Temporary Error"},
                                                {404, "Permanent Error"}, {500, "Unknown Internal Error"}};
    for (auto [code, text] : rows) {
        TReplyRFC reply(code, {}, &texts);
        reply.UpdateText();
        EXPECT_EQ(reply.Text, std::vector<std::string>{text}) << code;
    }
    // 600 is past every hundred that has a default text, so the text stays empty.
    TReplyRFC odd(600, {}, &texts);
    odd.UpdateText();
    EXPECT_TRUE(odd.Text.empty());
    // A text from the collection wins over the hundred's.
    texts.Add("250", {"Fine"});
    TReplyRFC fine(250, {}, &texts);
    fine.UpdateText();
    EXPECT_EQ(fine.Text, std::vector<std::string>{"Fine"});
}

TEST(ReplyTexts, DuplicateCodeFails) {
    TReplyTexts texts;
    texts.Add("404");
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the EProxyError.
    EXPECT_THROW(
        {
            try {
                texts.Add("404");
            } catch (const EProxyError& e) {
                EXPECT_STREQ(e.what(), "Reply Code already exists: 404");
                throw;
            }
        },
        EProxyError);
}

// A line matches when it starts with the command in any case and then ends or goes on with one
// space; the unparsed part is the rest after that space. An empty command matches only a line that
// starts with a space.
TEST(CommandHandler, Check) {
    TCommandHandler get;
    get.Command = "GET";
    TCommandHandler empty;
    TCommandHandler help;
    help.Command = "Help";
    struct Row {
        const TCommandHandler* handler;
        std::string line;
        bool match;
        std::string unparsed;
    };
    const Row rows[] = {
        {&get, "GET", true, ""},
        {&get, "get http://a/ HTTP/1.1", true, "http://a/ HTTP/1.1"},
        {&get, "GET  a  b", true, " a  b"},
        {&get, "GETX /", false, ""},
        {&get, "GET\thttp://a/", false, ""},
        {&get, " GET /", false, ""},
        {&help, "HELP", true, ""},
        {&help, "hElP me", true, "me"},
        {&help, "helpme", false, ""},
        {&empty, " anything", true, "anything"},
        {&empty, "x", false, ""},
    };
    for (const auto& r : rows) {
        // Preset so that a match which fails to write the unparsed part shows up.
        std::string unparsed = "unset";
        EXPECT_EQ(r.handler->Check(r.line, unparsed), r.match) << r.line;
        if (r.match) {
            EXPECT_EQ(unparsed, r.unparsed) << r.line;
        }
    }
}

TEST(CommandHandler, ParamsSplitAtRunsOfBlanks) {
    using V = std::vector<std::string>;
    // Splits only at the given character, treats runs of it as one, drops empty pieces, and keeps
    // tabs inside pieces.
    EXPECT_EQ(SplitParams(" a  b", ' '), (V{"a", "b"}));
    EXPECT_EQ(SplitParams("  ", ' '), V{});
    EXPECT_EQ(SplitParams("", ' '), V{});
    EXPECT_EQ(SplitParams("a\tb c ", ' '), (V{"a\tb", "c"}));
}

TEST(CommandHandlers, RFCStringsDotStuffing) {
    using V = std::vector<std::string>;
    // A line starting with a dot gets a second dot, and a lone "." line is always appended, even
    // to an empty list.
    EXPECT_EQ(RFCStrings({"a", ".b", ""}), (V{"a", "..b", "", "."}));
    EXPECT_EQ(RFCStrings({}), V{"."});
}

TEST(CommandHandlers, HelpListingSortsWithoutCase) {
    TCommandHandlers table;
    for (const char* c : {"", "GET", "POST", "HEAD", "CONNECT"}) table.Add().Command = c;
    TCommandHandler& help = table.Add();
    help.Command = "Help";
    help.Description = {"Displays commands that the servers supports."};
    TCommandHandler& hidden = table.Add();
    hidden.Command = "AAA";
    hidden.HelpVisible = false;
    // Sorted without case, the hidden AAA left out, and the empty command first; each command is
    // followed by its description lines, indented two spaces, and then one blank line.
    const std::vector<std::string> expected = {
        "", "", "CONNECT", "", "GET", "", "HEAD", "", "Help",
        "  Displays commands that the servers supports.", "", "POST", ""};
    EXPECT_EQ(table.HelpListing(), expected);
}

TEST(AddressText, IPv6GroupsWithoutShortening) {
    unsigned char loopback[16] = {};
    loopback[15] = 1;
    // Eight groups in upper-case hex, without leading zeros and without "::" shortening.
    EXPECT_EQ(FormatIPv6Groups(loopback), "0:0:0:0:0:0:0:1");
    const unsigned char doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xab, 0xcd, 0xef};
    EXPECT_EQ(FormatIPv6Groups(doc), "2001:DB8:0:0:0:0:AB:CDEF");
}

}  // namespace
