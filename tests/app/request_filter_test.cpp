// The filter list, its file, the filter buttons, and the connection and request hooks
// driven directly with contexts on real loopback connections.
#include "app/request_filter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>

#include "app/main_window.h"
#include "tests/app/app_fixtures.h"
#include "tests/app/fake_view.h"

using apptest::HookRequest;
using apptest::TempFolder;
using Lines = std::vector<std::u16string>;

namespace {

// Sets LC_CTYPE for one test and puts the C locale back afterwards.
struct CtypeLocale {
    explicit CtypeLocale(const char* name) { ok = std::setlocale(LC_CTYPE, name) != nullptr; }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, "C"); }
    bool ok;
};

std::string Utf16LeBytes(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::string Utf16BeBytes(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
    }
    return out;
}

}  // namespace

TEST(FilterFile, SplitsLines) {
    struct Row {
        std::u16string text;
        Lines lines;
    } rows[] = {
        {u"", {}},
        {u"a", {u"a"}},
        {u"a\r\n", {u"a"}},
        {u"a\n", {u"a"}},
        {u"a\r", {u"a"}},
        {u"a\r\nb", {u"a", u"b"}},
        {u"a\nb\rc\r\nd", {u"a", u"b", u"c", u"d"}},
        {u"a\r\n\r\nb", {u"a", u"", u"b"}},
        {u"a\n\rb", {u"a", u"", u"b"}},  // LF then CR: two line ends
        {u"\r\n", {u""}},
        {u"\r\n\r\n", {u"", u""}},
        {u" x \r\n", {u" x "}},                                 // blanks kept
        {std::u16string(u"a\r\nb\0c\r\nd", 10), {u"a", u"b"}},  // NUL ends the text
        {std::u16string(u"\0a", 2), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.text.begin(), row.text.end())));
        EXPECT_EQ(SplitFilterLines(row.text), row.lines);
    }
}

TEST(FilterFile, DecodesByteOrderMarksThenTheNarrowEncoding) {
    const std::u16string text = u"caf\u00e9.example\r\n\u20ac-shop";
    const Lines expected = {u"caf\u00e9.example", u"\u20ac-shop"};
    struct Row {
        const char* name;
        std::string bytes;
        Lines lines;
    } rows[] = {
        {"UTF-8 mark",
         "\xEF\xBB\xBF"
         "caf\xC3\xA9.example\r\n\xE2\x82\xAC-shop",
         expected},
        {"UTF-16 LE mark", "\xFF\xFE" + Utf16LeBytes(text), expected},
        {"UTF-16 BE mark", "\xFE\xFF" + Utf16BeBytes(text), expected},
        {"UTF-8 mark wins over what follows",
         "\xEF\xBB\xBF\xFF\xFE"
         "a",
         {u"\uFFFD\uFFFDa"}},
        {"no mark, ASCII", "example.org\nads", {u"example.org", u"ads"}},
        // In the C locale every byte is a character of its own (ISO-8859-1), never an error.
        {"no mark, byte above 127", "caf\xE9\r\n\xA4", {u"caf\u00e9", u"\u00a4"}},
        {"UTF-16 LE with NUL", "\xFF\xFE" + Utf16LeBytes(std::u16string(u"a\0b", 3)), {u"a"}},
        {"UTF-16 odd last byte",
         std::string("\xFF\xFE"
                     "a\0b",
                     5),
         {u"a\uFFFD"}},
        {"marks only", "\xFF\xFE", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ParseFilterFile(row.bytes), row.lines);
    }
}

TEST(FilterFile, EveryByteDecodesInTheCLocale) {
    EXPECT_EQ(NarrowCodesetName(), "ISO-8859-1");
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    std::u16string text = DecodeFilterFile(all);
    ASSERT_EQ(text.size(), 255u);
    for (int b = 1; b < 256; ++b) EXPECT_EQ(text[b - 1], static_cast<char16_t>(b));
}

TEST(FilterFile, NarrowEncodingFollowsTheLocale) {
    CtypeLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok);
    EXPECT_TRUE(IsUtf8Codeset(NarrowCodesetName()));
    EXPECT_EQ(ParseFilterFile("caf\xC3\xA9\n"), Lines{u"caf\u00e9"});
    // A byte that is no UTF-8 still decodes, as the replacement character.
    EXPECT_EQ(ParseFilterFile("a\xE9z"), Lines{u"a\uFFFDz"});
}

TEST(FilterFile, DecodesNamedCodesets) {
    struct Row {
        const char* codeset;
        std::string bytes;
        std::u16string text;
    } rows[] = {
        {"CP1252", "\x80\xE9", u"\u20ac\u00e9"},
        {"ISO-8859-1", "\x80\xE9", u"\u0080\u00e9"},
        {"UTF-8", "\xE2\x82\xAC", u"\u20ac"},
        {"UTF-8",
         "a\xFF"
         "b",
         u"a\uFFFDb"},
        {"UTF-8", "\xE2\x82", u"\uFFFD\uFFFD"},  // cut short at the end
        {"no-such-codeset", "ab", u"ab"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.codeset);
        EXPECT_EQ(DecodeToUtf16(row.bytes, row.codeset), row.text);
    }
}

TEST(FilterFile, ReadAtStart) {
    struct Row {
        const char* name;
        std::function<void(TempFolder&)> make;
        bool shown;
        Lines lines;
        bool buttonsEnabled;
    } rows[] = {
        {"UTF-16 LE file",
         [](TempFolder& d) {
             d.Write("include.ini", "\xFF\xFE" + Utf16LeBytes(u"ads\r\n\r\nexample.org"));
         },
         true,
         {u"ads", u"", u"example.org"},
         true},
        {"UTF-8 file with last line unterminated",
         [](TempFolder& d) {
             d.Write("include.ini",
                     "\xEF\xBB\xBF"
                     "a\r\nb");
         },
         true,
         {u"a", u"b"},
         true},
        {"empty file", [](TempFolder& d) { d.Write("include.ini", ""); }, true, {}, true},
        {"missing", [](TempFolder&) {}, false, {}, false},
        {"a folder named include.ini",
         [](TempFolder& d) { apptest::fs::create_directory(d.File("include.ini")); },
         false,
         {},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder dir;
        row.make(dir);
        FakeView view;
        TForm1 form(view, dir.Path(), "");
        form.readfilter();
        EXPECT_EQ(view.filterListShown, row.shown);
        EXPECT_EQ(view.filterList, row.lines);
        EXPECT_EQ(form.FilterList, row.lines);
        for (TControl c : {TControl::RadioButton_filter1, TControl::RadioButton_filter2,
                           TControl::RadioButton_filter3})
            EXPECT_EQ(view.enabled[c], row.buttonsEnabled);
        EXPECT_TRUE(view.errors.empty());
    }
}

TEST(IsListed, Substrings) {
    struct Row {
        Lines list;
        std::u16string url;
        bool listed;
    } rows[] = {
        {{u"example.org"}, u"http://shop.example.org/", true},
        {{u"example.org"}, u"shop.example.org:443", true},
        {{u"example.org"}, u"http://other.org/", false},
        {{u"Example.org"}, u"http://example.org/", false},  // letter case counts
        {{u"ads"}, u"http://x.org/?q=roads", true},
        {{u"ads"}, u"http://ads.x.org/", true},
        {{u"example.org "}, u"http://example.org/", false},  // trailing blank
        {{u""}, u"http://example.org/", false},
        {{u"", u"org"}, u"http://example.org/", true},
        {{u"http://example.org/x"}, u"http://example.org/", false},  // longer than the url
        {{u"a"}, u"", false},
        {{}, u"http://example.org/", false},
        {{u"\u00e9"}, u"http://caf\u00e9.org/", true},
        {{u"e\u0301"}, u"http://caf\u00e9.org/", false},  // no normalisation
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ListMatches(row.list, row.url), row.listed)
            << std::string(row.url.begin(), row.url.end());
    }
    FakeView view;
    TempFolder dir;
    TForm1 form(view, dir.Path(), "");
    form.FilterList = {u"example.org"};
    EXPECT_TRUE(form.isListed(u"http://www.example.org/"));
    EXPECT_FALSE(form.isListed(u"http://www.example.com/"));
}

TEST(MaskTargetPassword, HidesOnlyThePassword) {
    struct Row {
        const char* target;
        const char* shown;
    } rows[] = {
        {"http://user:secret@example.org/path", "http://user:***@example.org/path"},
        {"http://user:secret@example.org:8080", "http://user:***@example.org:8080"},
        {"HTTP://u:p@h/", "HTTP://u:***@h/"},
        {"ftp://u:p:q@h/", "ftp://u:***@h/"},
        {"http://u:p@x@h/", "http://u:***@h/"},  // the last '@' ends the user-info
        {"http://user@example.org/", "http://user@example.org/"},
        {"http://user:@example.org/", "http://user:@example.org/"},
        {"http://example.org:80/a:b@c", "http://example.org:80/a:b@c"},
        {"http://example.org/?u=a:b@c", "http://example.org/?u=a:b@c"},
        {"user:secret@example.org:443", "user:***@example.org:443"},
        {"example.org:443", "example.org:443"},
        {"/a:b@c", "/a:b@c"},
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(MaskTargetPassword(row.target), row.shown) << row.target;
}

TEST(FilterButtons, ModeAndColour) {
    struct Row {
        void (TForm1::*click)();
        int mode;
        TFilterListColor color;
    } rows[] = {
        {&TForm1::RadioButton_filter3Click, fmBlockListed, TFilterListColor::clRed},
        {&TForm1::RadioButton_filter2Click, fmForwardListedOnly, TFilterListColor::clGreen},
        {&TForm1::RadioButton_filter1Click, fmIgnoreList, TFilterListColor::clWindowText},
    };
    FakeView view;
    TempFolder dir;
    TForm1 form(view, dir.Path(), "");
    for (const auto& row : rows) {
        view.Forget();
        (form.*row.click)();
        EXPECT_EQ(form.FilterMode, row.mode);
        EXPECT_EQ(view.color, row.color);
        EXPECT_EQ(view.calls, std::vector<std::string>{"SetFilterListColor"});
    }
}

namespace {

struct HookFixture {
    TempFolder dir;
    FakeView view;
    TForm1 form{view, dir.Path(), ""};
};

}  // namespace

TEST(RequestHook, Verdicts) {
    struct Row {
        int mode;
        Lines list;
        const char* target;
        const char* marker;
    } rows[] = {
        {fmIgnoreList, {u"example.org"}, "http://shop.example.org/", ">"},
        {fmIgnoreList, {u""}, "http://other.org/", ">"},
        {fmForwardListedOnly, {u"example.org"}, "http://shop.example.org/", "a"},
        {fmForwardListedOnly, {u"example.org"}, "shop.example.org:443", "a"},
        {fmForwardListedOnly, {u"example.org"}, "http://other.org/", "b"},
        {fmForwardListedOnly, {}, "http://shop.example.org/", "b"},
        {fmBlockListed, {u"example.org"}, "http://shop.example.org/", "b"},
        {fmBlockListed, {u"example.org"}, "shop.example.org:443", "b"},
        {fmBlockListed, {u"example.org"}, "http://other.org/", ">"},
        {fmBlockListed, {u"Example.org"}, "http://shop.example.org/", ">"},
        // The filter sees the target as received, password included.
        {fmBlockListed, {u"secret"}, "http://u:secret@example.org/", "b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.mode) + " " + row.target);
        HookFixture f;
        f.form.FilterMode = row.mode;
        f.form.FilterList = row.list;
        HookRequest request(f.form.HTTPProxyServer1, row.target);
        f.form.HTTPProxyServer1HTTPBeforeCommand(*request.context);
        const bool refused = std::string(row.marker) == "b";
        EXPECT_EQ(request.context->Connection().Connected(), !refused);
        if (refused) {
            EXPECT_TRUE(testnet::WaitClosed(request.client));
        } else {
            EXPECT_TRUE(testnet::StaysSilent(request.client, std::chrono::milliseconds(0)));
        }
        EXPECT_TRUE(f.view.calls.empty());  // nothing shown before the UI thread runs it
        EXPECT_EQ(f.view.Drain(), 1);
        EXPECT_EQ(f.view.requestLines,
                  std::vector<std::string>{"127.0.0.1" + std::string(row.marker) +
                                           MaskTargetPassword(row.target)});
    }
}

TEST(RequestHook, RequestListKeepsAtMost500Lines) {
    HookFixture f;
    HookRequest request(f.form.HTTPProxyServer1, "http://example.org/");
    f.view.requestLines = {"left from before"};
    f.view.ClearRequestList();  // what a successful Run does
    for (int n = 1; n <= 503; ++n) {
        f.view.Forget();
        f.form.HTTPProxyServer1HTTPBeforeCommand(*request.context);
        ASSERT_EQ(f.view.Drain(), 1);
        const std::string add = "AddRequestLine(127.0.0.1>http://example.org/)";
        std::vector<std::string> expected;
        if (n == 1 || n == 502) {
            // A lone line is not selected.
            expected = {add, "RequestLineCount", "RequestLineCount"};
        } else if (n == 501) {
            expected = {add, "RequestLineCount", "ClearRequestList", "RequestLineCount"};
        } else {
            std::string last = std::to_string(n <= 500 ? n - 1 : n - 502);
            expected = {add, "RequestLineCount", "RequestLineCount", "RequestLineCount",
                        "SelectRequestLine(" + last + ")"};
        }
        ASSERT_EQ(f.view.calls, expected) << "request " << n;
    }
    EXPECT_EQ(f.view.requestLines.size(), 2u);
    EXPECT_EQ(f.view.selected, 1);
}

TEST(RequestHook, NeverTouchesTheViewFromItsThreadAndDoesNotWait) {
    HookFixture f;
    f.form.LogMode = 2;
    HookRequest a(f.form.HTTPProxyServer1, "http://a.example/", {"User-Agent: A"});
    HookRequest b(f.form.HTTPProxyServer1, "b.example:443");
    std::thread worker([&] {
        f.form.HTTPProxyServer1Connect(*a.context);
        f.form.HTTPProxyServer1HTTPBeforeCommand(*a.context);
        f.form.HTTPProxyServer1HTTPBeforeCommand(*b.context);
    });
    worker.join();  // returned although the UI thread ran nothing meanwhile
    EXPECT_EQ(f.view.offThreadCalls, 0);
    EXPECT_TRUE(f.view.calls.empty());
    EXPECT_EQ(f.view.Queued(), 3u);
    EXPECT_EQ(f.form.PendingLogLines(), 2u);
    f.view.Drain();
    EXPECT_EQ(f.view.status[1], "servicing IPA: 127.0.0.1");
    EXPECT_EQ(f.view.requestLines,
              (std::vector<std::string>{"127.0.0.1>http://a.example/", "127.0.0.1>b.example:443"}));
}

TEST(RequestHook, MasksThePasswordInTheListAndTheLog) {
    HookFixture f;
    f.form.LogMode = 2;
    HookRequest request(f.form.HTTPProxyServer1, "http://bob:hunter2@example.org/x");
    f.form.HTTPProxyServer1HTTPBeforeCommand(*request.context);
    f.view.Drain();
    EXPECT_EQ(f.view.requestLines,
              std::vector<std::string>{"127.0.0.1>http://bob:***@example.org/x"});
    std::lock_guard<std::mutex> lock(f.form.LogLock);
    ASSERT_EQ(f.form.TempLog.size(), 1u);
    EXPECT_NE(f.form.TempLog[0].find(";127.0.0.1;>;http://bob:***@example.org/x;n/a"),
              std::string::npos)
        << f.form.TempLog[0];
    EXPECT_EQ(f.form.TempLog[0].find("hunter2"), std::string::npos);
}

TEST(RequestHook, AFailedLogWriteEndsTheHookAfterTheLineWasHandedOn) {
    TempFolder dir;
    FakeView view;
    TForm1 form(view, dir.Path() + "missing/", "");
    form.LogMode = 1;
    form.TempLog.assign(500, "10.0.0.1;>;x.org");
    HookRequest request(form.HTTPProxyServer1, "http://example.org/");
    EXPECT_THROW(
        {
            try {
                form.HTTPProxyServer1HTTPBeforeCommand(*request.context);
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind(
                              "Cannot create file \"" + dir.Path() + "missing/", 0),
                          0u)
                    << e.what();
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(view.Drain(), 1);
    EXPECT_EQ(view.requestLines, std::vector<std::string>{"127.0.0.1>http://example.org/"});
    EXPECT_EQ(form.PendingLogLines(), 501u);
}

TEST(OtherHooks, DoNothing) {
    HookFixture f;
    HookRequest request(f.form.HTTPProxyServer1, "http://example.org/", {"Server: x"});
    auto body = std::make_unique<TMemoryStream>();
    body->Write("abc", 3);
    body->SetPosition(0);
    TStream* original = body.get();
    std::unique_ptr<TStream> stream = std::move(body);
    f.form.HTTPProxyServer1HTTPResponse(*request.context);
    f.form.HTTPProxyServer1HTTPDocument(*request.context, stream);
    EXPECT_EQ(stream.get(), original);
    EXPECT_EQ(stream->Position(), 0);
    EXPECT_EQ(request.context->Headers, THeaderList{"Server: x"});
    EXPECT_TRUE(request.context->Connection().Connected());
    EXPECT_EQ(f.view.Queued(), 0u);
    EXPECT_EQ(f.form.PendingLogLines(), 0u);
}
