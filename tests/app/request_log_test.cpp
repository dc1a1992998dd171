// The pending log: domains, header values, time text, both line forms, batches written to
// files, write failures, and many threads recording at once.
#include "app/request_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <set>
#include <thread>

#include "app/main_window.h"
#include "app/request_filter.h"
#include "tests/app/app_fixtures.h"
#include "tests/app/fake_view.h"

using apptest::CrLfLines;
using apptest::TempFolder;
using Strings = std::vector<std::string>;

namespace {

struct LogFixture {
    explicit LogFixture(int mode, const std::string& sub = "") : form(view, dir.Path() + sub, "") {
        form.LogMode = mode;
    }
    Strings Pending() {
        std::lock_guard<std::mutex> lock(form.LogLock);
        return form.TempLog;
    }
    void Fill(std::size_t lines) {
        std::lock_guard<std::mutex> lock(form.LogLock);
        for (std::size_t i = 0; i < lines; ++i)
            form.TempLog.push_back("pending " + std::to_string(i));
    }
    TempFolder dir;
    FakeView view;
    TForm1 form;
};

using apptest::kTimeShape;
using apptest::Matches;

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t semi; (semi = line.find(';', start)) != std::string::npos; start = semi + 1)
        out.push_back(line.substr(start, semi - start));
    out.push_back(line.substr(start));
    return out;
}

}  // namespace

TEST(GetDom, Table) {
    struct Row {
        const char* target;
        const char* domain;
    } rows[] = {
        {"http://www.example.org/index.html", "example.org"},
        {"HTTP://WWW.EXAMPLE.ORG:8080/INDEX.HTML", "EXAMPLE.ORG:8080"},
        {"www.example.org:443", "example.org:443"},
        {"https://www.example.org/", "https:"},
        {"http://a.www.example.org/", "a.example.org"},
        {"/index.html", ""},
        {"", ""},
        {"example.org", "example.org"},
        {"hTtP://Www.Example.org/x", "Example.org"},
        {"http://www.www.example.org/", "example.org"},
        // One pass each: an occurrence that a removal creates stays.
        {"hthttp://tp://x.org/", "http:"},
        {"wwww..org", "w.org"},
        {"http://example.org/http://www.b.org/", "example.org"},
        {"http://user:***@example.org/", "user:***@example.org"},
    };
    for (const auto& row : rows) EXPECT_EQ(TForm1::GetDom(row.target), row.domain) << row.target;
}

TEST(ExtractHeader, Table) {
    struct Row {
        THeaderList headers;
        const char* value;
    } rows[] = {
        {{"Host: example.org", "User-Agent: Mozilla/5.0"}, "Mozilla/5.0"},
        {{"User-Agent: first", "Accept: */*", "User-Agent: second"}, "second"},
        {{"User-Agent: "}, ""},
        {{"User-Agent:  two blanks "}, " two blanks "},
        {{"user-agent: lower"}, "n/a"},
        {{"User-Agent:no-blank"}, "n/a"},
        {{"User-Agent"}, "n/a"},
        {{}, "n/a"},
        {{"User-Agent: a; b"}, "a; b"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TForm1::ExtractHeader(row.headers, "User-Agent: "), row.value)
            << testing::PrintToString(row.headers);
    EXPECT_EQ(TForm1::ExtractHeader({"Accept: x"}, ""), "Accept: x");  // empty name: every line
}

TEST(TimeText, SeparatorFromTheLocaleFormat) {
    struct Row {
        const char* format;
        const char* separator;
    } rows[] = {
        {"%H:%M:%S", ":"},
        {"%H.%M.%S", "."},
        {"%T", ":"},
        {"%R", ":"},
        {"%r", ":"},
        {"%I:%M:%S %p", ":"},
        {"%p %I.%M.%S", "."},
        {"%OH:%OM:%OS", ":"},
        {"%-H.%M", "."},
        {"%k h %M", " h "},
        {"%H\xE6\x99\x82%M\xE5\x88\x86%S\xE7\xA7\x92", "\xE6\x99\x82"},
        {"%%H.%H:%M", ":"},
        {"%H%M%S", ":"},
        {"%S", ":"},
        {"", ":"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TimeSeparatorFromFormat(row.format), row.separator) << row.format;
    EXPECT_EQ(LocaleTimeSeparator(), ":");  // the C locale
}

TEST(TimeText, LongFormTimeAndFileName) {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 10;
    t.tm_mday = 4;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ(FormatLogTime(t, ":"), "14:05.09");
    EXPECT_EQ(FormatLogTime(t, "."), "14.05.09");
    EXPECT_EQ(LogFileName(t), "11_04-14_05_Proxy.log");
    std::tm midnight{};
    midnight.tm_mday = 1;
    EXPECT_EQ(FormatLogTime(midnight, ":"), "00:00.00");
    EXPECT_EQ(LogFileName(midnight), "01_01-00_00_Proxy.log");
}

TEST(LogFile, Bytes) {
    struct Row {
        Strings lines;
        const char* codeset;
        std::string bytes;
    } rows[] = {
        {{"a", "b;c"}, "ISO-8859-1", "a\r\nb;c\r\n"},
        {{}, "ISO-8859-1", ""},
        {{"a"},
         "UTF-8",
         "\xEF\xBB\xBF"
         "a\r\n"},
        {{"a"},
         "utf8",
         "\xEF\xBB\xBF"
         "a\r\n"},
        {{"caf\xC3\xA9", "\xE2\x82\xAC"}, "ISO-8859-1", "caf\xE9\r\n?\r\n"},
        {{"\xE2\x82\xAC"}, "CP1252", "\x80\r\n"},
        {{"\xE4\xB8\xAD"}, "CP1252", "?\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.codeset);
        EXPECT_EQ(LogFileBytes(row.lines, row.codeset), row.bytes);
    }
}

TEST(ShortForm, OneLineWheneverTheDomainChanges) {
    struct Request {
        const char* ip;
        const char* marker;
        const char* url;
    };
    struct Row {
        const char* name;
        std::vector<Request> requests;
        Strings lines;
    } rows[] = {
        {"domains change",
         {{"10.0.0.1", ">", "http://example.org/a"},
          {"10.0.0.1", ">", "http://www.example.org/b"},
          {"10.0.0.1", ">", "http://other.org/"},
          {"10.0.0.1", ">", "http://example.org/"}},
         {"10.0.0.1;>;example.org", "10.0.0.1;>;other.org", "10.0.0.1;>;example.org"}},
        {"second client, same domain",
         {{"10.0.0.1", "b", "http://example.org/"}, {"10.0.0.2", ">", "http://example.org/x"}},
         {"10.0.0.1;b;example.org"}},
        {"letter case counts",
         {{"10.0.0.1", ">", "http://example.org/"}, {"10.0.0.1", "a", "http://Example.org/"}},
         {"10.0.0.1;>;example.org", "10.0.0.1;a;Example.org"}},
        {"first request with an empty domain", {{"10.0.0.1", ">", "/index.html"}}, {}},
        {"tunnel target", {{"::1", ">", "www.example.org:443"}}, {"::1;>;example.org:443"}},
        {"password masked",
         {{"10.0.0.1", ">", "http://u:pw@example.org/"}},
         {"10.0.0.1;>;u:***@example.org"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogFixture f(1);
        for (const auto& r : row.requests) f.form.SaveTempLog(r.ip, r.marker, r.url, {});
        EXPECT_EQ(f.Pending(), row.lines);
        EXPECT_EQ(f.form.LastDomain, TForm1::GetDom(MaskTargetPassword(row.requests.back().url)));
    }
}

TEST(ShortForm, LastDomainOutlivesAChangeOfLogMode) {
    LogFixture f(1);
    f.form.SaveTempLog("10.0.0.1", ">", "http://example.org/", {});
    f.form.RadioGroup1Click(2);
    f.form.RadioGroup1Click(1);
    f.form.SaveTempLog("10.0.0.1", ">", "http://example.org/", {});
    EXPECT_EQ(f.Pending(), Strings{"10.0.0.1;>;example.org"});
}

TEST(LongForm, Fields) {
    struct Row {
        const char* name;
        const char* url;
        THeaderList headers;
        std::string rest;  // everything after the time field
    } rows[] = {
        {"user agent",
         "http://example.org/",
         {"Host: example.org", "User-Agent: Mozilla/5.0"},
         ";10.0.0.1;>;http://example.org/;Mozilla/5.0"},
        {"no user agent",
         "http://example.org/",
         {"Host: example.org"},
         ";10.0.0.1;>;http://example.org/;n/a"},
        {"two user agents",
         "http://example.org/",
         {"User-Agent: one", "User-Agent: two"},
         ";10.0.0.1;>;http://example.org/;two"},
        {"target with ;",
         "http://example.org/a;b?c=1;2",
         {},
         ";10.0.0.1;>;http://example.org/a;b?c=1;2;n/a"},
        {"password masked",
         "http://u:pw@example.org/",
         {},
         ";10.0.0.1;>;http://u:***@example.org/;n/a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogFixture f(2);
        // The same clock as the recording (time() may lag behind it).
        auto localNow = [] {
            std::time_t now =
                std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
            std::tm local{};
            localtime_r(&now, &local);
            return local;
        };
        const std::tm before = localNow();
        f.form.SaveTempLog("10.0.0.1", ">", row.url, row.headers);
        const std::tm after = localNow();
        Strings lines = f.Pending();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(Matches(lines[0], std::string(kTimeShape) + "*")) << lines[0];
        const std::string time = lines[0].substr(0, 8);
        EXPECT_TRUE(time == FormatLogTime(before, ":") || time == FormatLogTime(after, ":"))
            << time;
        EXPECT_EQ(lines[0].substr(8), row.rest);
    }
}

TEST(NoLog, AddsNothingAndWritesNothing) {
    LogFixture f(0);
    f.Fill(500);
    f.form.SaveTempLog("10.0.0.1", ">", "http://example.org/", {"User-Agent: x"});
    EXPECT_EQ(f.Pending().size(), 500u);
    EXPECT_TRUE(f.dir.LogFiles().empty());
}

TEST(Batches, The501stLineWritesTheFileAndEmptiesThePendingLog) {
    LogFixture f(2);
    for (int i = 0; i < 500; ++i)
        f.form.SaveTempLog("10.0.0.1", ">", "http://e.org/" + std::to_string(i), {});
    EXPECT_TRUE(f.dir.LogFiles().empty());
    f.form.SaveTempLog("10.0.0.1", ">", "http://e.org/500", {});
    EXPECT_TRUE(f.Pending().empty());
    auto files = f.dir.LogFiles();
    ASSERT_EQ(files.size(), 1u);
    Strings lines = CrLfLines(f.dir.Read(files[0]));
    ASSERT_EQ(lines.size(), 501u);
    for (int i = 0; i <= 500; ++i)
        ASSERT_TRUE(Matches(lines[i], std::string(kTimeShape) + ";10.0.0.1;>;http://e.org/" +
                                          std::to_string(i) + ";n/a"))
            << lines[i];
    f.form.SaveTempLog("10.0.0.1", ">", "http://e.org/next", {});
    EXPECT_EQ(f.Pending().size(), 1u);
}

TEST(Batches, AnUnwritableFolderKeepsEveryLineAndEveryLaterRequestRetries) {
    LogFixture f(1, "later/");
    f.Fill(500);
    const std::string prefix = "Cannot create file \"" + f.dir.Path() + "later/";
    const std::string message = prefix + apptest::kLogFileShape + "\". No such file or directory";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);  // the second adds no line (same domain) and still retries
        try {
            f.form.SaveTempLog("10.0.0.1", ">", "http://example.org/", {});
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(Matches(e.what(), message)) << e.what();
        }
        EXPECT_EQ(f.Pending().size(), 501u);
    }
    apptest::fs::create_directory(f.dir.File("later"));
    f.form.SaveTempLog("10.0.0.1", ">", "http://example.org/", {});
    EXPECT_TRUE(f.Pending().empty());
    auto files = apptest::fs::directory_iterator(f.dir.File("later"));
    ASSERT_NE(files, apptest::fs::directory_iterator());
    EXPECT_EQ(CrLfLines(TempFolder::ReadPath(files->path())).size(), 501u);
}

TEST(WriteLog, ReplacesAFileOfTheSameName) {
    LogFixture f(0);
    // Junk under this minute's name and the next one's, in case the minute turns.
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::vector<std::string> names;
    for (std::time_t t : {now, now + 60}) {
        std::tm local{};
        localtime_r(&t, &local);
        names.push_back(LogFileName(local));
        f.dir.Write(names.back(), std::string(1000, 'x'));
    }
    {
        std::lock_guard<std::mutex> lock(f.form.LogLock);
        f.form.TempLog = {"one", "two"};
    }
    f.form.WriteLog();
    EXPECT_TRUE(f.Pending().empty());
    int replaced = 0;
    for (const auto& name : names) replaced += f.dir.Read(name) == "one\r\ntwo\r\n";
    EXPECT_EQ(replaced, 1);
}

TEST(WriteLog, ByteOrderMarkOnlyInAUtf8Locale) {
    struct Row {
        const char* locale;
        std::string bytes;
    } rows[] = {{"C", "a\r\n"},
                {"C.UTF-8",
                 "\xEF\xBB\xBF"
                 "a\r\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.locale);
        ASSERT_NE(std::setlocale(LC_CTYPE, row.locale), nullptr);
        LogFixture f(0);
        {
            std::lock_guard<std::mutex> lock(f.form.LogLock);
            f.form.TempLog = {"a"};
        }
        f.form.WriteLog();
        std::setlocale(LC_CTYPE, "C");
        auto files = f.dir.LogFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(f.dir.Read(files[0]), row.bytes);
    }
}

namespace {

// Runs threads × perThread recordings at once; each call gets (thread, index).
void RecordConcurrently(int threads, int perThread, const std::function<void(int, int)>& record) {
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();  // start together
            for (int i = 0; i < perThread; ++i) record(t, i);
        });
    for (auto& w : workers) w.join();
}

std::string ThreadIp(int t) {
    return "10.0.0." + std::to_string(t + 1);
}

}  // namespace

TEST(Concurrency, LongFormLosesNoLineAndKeepsEachThreadsOrder) {
    constexpr int kThreads = 8, kEach = 60;  // 480: stays pending
    LogFixture f(2);
    RecordConcurrently(kThreads, kEach, [&](int t, int i) {
        f.form.SaveTempLog(ThreadIp(t), ">",
                           "http://t" + std::to_string(t) + ".org/" + std::to_string(i),
                           {"User-Agent: agent " + std::to_string(t)});
    });
    Strings lines = f.Pending();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        // time;10.0.0.<t+1>;>;http://t<t>.org/<i>;agent <t>
        std::vector<std::string> f5 = Fields(line);
        ASSERT_EQ(f5.size(), 5u) << line;
        EXPECT_TRUE(Matches(f5[0], kTimeShape)) << line;
        ASSERT_TRUE(f5[3].starts_with("http://t")) << line;
        const int t = std::stoi(f5[3].substr(8));
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(f5[1], ThreadIp(t));
        EXPECT_EQ(f5[2], ">");
        EXPECT_EQ(f5[3], "http://t" + std::to_string(t) + ".org/" + std::to_string(next[t]++));
        EXPECT_EQ(f5[4], "agent " + std::to_string(t));
    }
    EXPECT_TRUE(f.dir.LogFiles().empty());
}

TEST(Concurrency, ABatchWrittenMeanwhileLosesNoLine) {
    constexpr int kThreads = 8, kEach = 70;  // 560: one file of 501, 59 pending
    LogFixture f(2);
    RecordConcurrently(kThreads, kEach, [&](int t, int i) {
        f.form.SaveTempLog(ThreadIp(t), ">",
                           "http://t.org/" + std::to_string(t) + "/" + std::to_string(i), {});
    });
    auto files = f.dir.LogFiles();
    ASSERT_EQ(files.size(), 1u);
    Strings written = CrLfLines(f.dir.Read(files[0]));
    Strings pending = f.Pending();
    EXPECT_EQ(written.size(), 501u);
    EXPECT_EQ(pending.size(), 59u);
    std::set<std::string> urls;
    for (const Strings* part : {&written, &pending})
        for (const auto& line : *part) urls.insert(line.substr(line.find("http://")));
    EXPECT_EQ(urls.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Concurrency, ShortFormStaysConsistent) {
    {
        SCOPED_TRACE("every thread asks for the same domain");
        LogFixture f(1);
        RecordConcurrently(8, 50, [&](int t, int) {
            f.form.SaveTempLog(ThreadIp(t), ">", "http://example.org/", {});
        });
        Strings lines = f.Pending();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(";>;example.org"));
    }
    {
        SCOPED_TRACE("each thread its own domain");
        LogFixture f(1);
        RecordConcurrently(8, 50, [&](int t, int) {
            f.form.SaveTempLog(ThreadIp(t), ">", "http://d" + std::to_string(t) + ".org/", {});
        });
        Strings lines = f.Pending();
        ASSERT_FALSE(lines.empty());
        ASSERT_LE(lines.size(), 400u);
        auto domain = [](const std::string& line) { return line.substr(line.rfind(';') + 1); };
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // A line's address belongs to the thread that asked for that domain.
            EXPECT_EQ(lines[i].substr(0, lines[i].find(';')),
                      ThreadIp(std::stoi(domain(lines[i]).substr(1))));
            if (i > 0) {
                EXPECT_NE(domain(lines[i]), domain(lines[i - 1])) << i;
            }
        }
        EXPECT_EQ(f.form.LastDomain, domain(lines.back()));
    }
}
