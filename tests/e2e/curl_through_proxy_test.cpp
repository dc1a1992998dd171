// The daemon as a user runs it: started as a process, driven by curl against loopback origin
// servers and a local TLS server, stopped with SIGTERM.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <random>
#include <set>

#include "tests/e2e/e2e_support.h"
#include "tests/support/origin_server.h"

namespace {

using namespace e2e;
using testnet::TOriginScript;
using testnet::TOriginServer;

class CurlThroughProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaveTool("curl") || !HaveTool("openssl"))
            GTEST_SKIP() << "curl and openssl are needed (scripts/install-deps test)";
    }

    struct TResult {
        int exit = -1;
        std::string output;  // what curl wrote as the response (body, or head for -I)
        std::string stderrText;
    };

    // One curl run through proxy; -q ignores any .curlrc and --noproxy "" any no_proxy
    // variable, so the request really goes to the proxy.
    TResult Curl(const std::string& proxy, const std::string& url,
                 const std::vector<std::string>& extra = {}) {
        const std::string n = std::to_string(++runs_);
        const fs::path out = dir_ / ("curl-" + n + ".out"), err = dir_ / ("curl-" + n + ".err");
        std::vector<std::string> argv{"curl", "-q", "-sS", "--noproxy", ""};
        argv.insert(argv.end(), {"-x", proxy, "--max-time", "30", "-o", out.string()});
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        TResult r;
        r.exit = RunTool(argv, dir_ / ("curl-" + n + ".stdout"), err);
        r.output = ReadFile(out);
        r.stderrText = ReadFile(err);
        return r;
    }

    static std::string Head(const std::string& bytes) {
        auto end = bytes.find("\r\n\r\n");
        return end == std::string::npos ? bytes : bytes.substr(0, end + 4);
    }

    TTempDir dir_;
    int runs_ = 0;
};

// True when text has the shape of pattern, in which each # stands for one digit.
bool Shaped(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                              : text[i] != pattern[i])
            return false;
    return true;
}

std::string Bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// GET, POST with a body of a few MiB, HEAD whose origin announces a body it never sends, and
// a response framed only by the origin's close: in both transfer modes the client gets the
// origin's answer unchanged, and the origin gets the request line rewritten to the path and
// HTTP/1.0, followed by the client's header lines exactly as curl sent them.
TEST_F(CurlThroughProxy, RelaysGetPostHeadAndCloseFramedBodies) {
    const std::string upload = Bytes(3 * 1024 * 1024 + 17, 7);
    WriteFile(dir_ / "upload.bin", upload);
    const std::string unframed = Bytes(200 * 1024, 11);

    struct TCase {
        const char* name;
        const char* method;  // as the origin must see it
        const char* path;
        std::vector<std::string> curlArgs;
        std::string response;
        TOriginScript::TEnd end;
        std::string expected;  // what curl writes out
        std::string body;      // the request body the origin must receive
    };
    const std::string headOnly =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
        "Content-Length: 1000\r\n\r\n";
    // clang-format off
    const std::vector<TCase> cases = {
        {"GET", "GET", "/docs/page.txt?lang=en&x=1", {"-H", "X-Trace: e2e one"},
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nhello, world",
         TOriginScript::enClose, "hello, world", ""},
        // "Expect:" keeps curl from waiting a second for a 100 reply before the body.
        {"POST", "POST", "/upload", {"--data-binary", "@" + (dir_ / "upload.bin").string(),
         "-H", "Content-Type: application/octet-stream", "-H", "Expect:"},
         "HTTP/1.0 201 Created\r\nContent-Length: 6\r\n\r\nstored", TOriginScript::enClose,
         "stored", upload},
        // The origin keeps the connection open: only a bodiless HEAD reply lets this end.
        {"HEAD", "HEAD", "/big.iso", {"-I"}, headOnly, TOriginScript::enKeepOpen, headOnly, ""},
        {"close-framed", "GET", "/stream", {},
         "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + unframed,
         TOriginScript::enClose, unframed, ""},
    };
    // clang-format on

    for (const char* transfer : {"full", "streaming"}) {
        SCOPED_TRACE(std::string("--transfer ") + transfer);
        TDaemon daemon(dir_, {"--port", "0", "--transfer", transfer});
        ASSERT_TRUE(daemon.WaitListening()) << daemon.Process().Transcript() << daemon.Stderr();

        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TOriginServer origin({c.response, true, std::string::npos, c.end});
            // The same curl command against a recording stand-in shows the exact bytes curl
            // puts on the wire for this request.
            TOriginServer standIn({c.response, true, std::string::npos, c.end});
            const std::string url = origin.Url(c.path);
            ASSERT_EQ(
                Curl("http://127.0.0.1:" + std::to_string(standIn.Port()), url, c.curlArgs).exit,
                0);
            ASSERT_TRUE(standIn.WaitReceived(
                [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }));
            const std::string sent = Head(standIn.Received());

            TResult r = Curl(daemon.ProxyAddress(), url, c.curlArgs);
            ASSERT_EQ(r.exit, 0) << r.stderrText;
            EXPECT_TRUE(r.output == c.expected)
                << "got " << r.output.size() << " bytes, want " << c.expected.size();
            EXPECT_TRUE(daemon.WaitLine("127.0.0.1>" + url)) << daemon.Process().Transcript();

            ASSERT_TRUE(origin.WaitFinished(1, 10s));
            const std::string got = origin.Received();
            const std::string head = Head(got);
            EXPECT_EQ(head, std::string(c.method) + " " + c.path + " HTTP/1.0\r\n" +
                                sent.substr(sent.find("\r\n") + 2));
            EXPECT_TRUE(got.substr(head.size()) == c.body)
                << "origin got a body of " << got.size() - head.size() << " bytes, want "
                << c.body.size();
        }
        EXPECT_EQ(daemon.Stop(), 0) << daemon.Stderr();
    }
}

// "block listed" with the entry localhost: an http target and a tunnel target on host
// localhost are refused (the connection closes, nothing reaches the target) and show the
// marker b; the same kinds of target on 127.0.0.1 pass with the marker >, the https one
// through a CONNECT tunnel to a real TLS server.
TEST_F(CurlThroughProxy, BlockListedRefusesListedHttpAndHttpsTargets) {
    TTlsServer tls(dir_);
    ASSERT_NE(tls.Port(), 0) << tls.Error();
    TOriginServer listed;  // must never be contacted
    TOriginServer open({"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nopen"});
    const std::string listedPort = std::to_string(listed.Port());
    const std::string tlsPort = std::to_string(tls.Port());

    TDaemon daemon(dir_, {"--port", "0", "--filter", "block"}, "localhost\n");
    ASSERT_TRUE(daemon.WaitListening()) << daemon.Process().Transcript() << daemon.Stderr();
    EXPECT_TRUE(daemon.WaitLine("filter: localhost"));

    struct TCase {
        std::string url;
        std::string requestLine;  // the daemon's stdout line for it
        bool refused;
        std::string outputHas;
    };
    const std::vector<TCase> cases = {
        {"http://localhost:" + listedPort + "/blocked",
         "127.0.0.1bhttp://localhost:" + listedPort + "/blocked", true, ""},
        {"https://localhost:" + listedPort + "/",  //
         "127.0.0.1blocalhost:" + listedPort, true, ""},
        {open.Url("/fine"), "127.0.0.1>" + open.Url("/fine"), false, "open"},
        {"https://127.0.0.1:" + tlsPort + "/", "127.0.0.1>127.0.0.1:" + tlsPort, false, "s_server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // --proxytunnel would send even the http targets through CONNECT.
        const bool https = c.url.rfind("https:", 0) == 0;
        TResult r = Curl(
            daemon.ProxyAddress(), c.url,
            https ? std::vector<std::string>{"--proxytunnel", "-k"} : std::vector<std::string>{});
        if (c.refused) {
            EXPECT_NE(r.exit, 0);
            EXPECT_EQ(r.output, "");
        } else {
            EXPECT_EQ(r.exit, 0) << r.stderrText;
            EXPECT_NE(r.output.find(c.outputHas), std::string::npos) << r.output;
        }
        EXPECT_TRUE(daemon.WaitLine(c.requestLine)) << daemon.Process().Transcript();
    }
    EXPECT_EQ(listed.SettledConnections(), 0u);
    EXPECT_EQ(open.SettledConnections(), 1u);
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Stderr();
}

// --log long: the pending lines are written at SIGTERM to MM_DD-HH_MM_Proxy.log beside the
// program, one line per request (time;ip;marker;url;user agent), each ending in CR LF.
TEST_F(CurlThroughProxy, LongLogIsWrittenBesideTheProgramAtSigterm) {
    TOriginServer origin({"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    TDaemon daemon(dir_, {"--port", "0", "--log", "long"});
    ASSERT_TRUE(daemon.WaitListening()) << daemon.Process().Transcript() << daemon.Stderr();

    const std::string first = origin.Url("/a;b?q=1"), second = origin.Url("/second");
    ASSERT_EQ(Curl(daemon.ProxyAddress(), first, {"-A", "e2e-agent/1.0 (test)"}).exit, 0);
    ASSERT_EQ(Curl(daemon.ProxyAddress(), second, {"-H", "User-Agent:"}).exit, 0);

    auto minuteName = [](std::time_t t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char name[32];
        std::strftime(name, sizeof name, "%m_%d-%H_%M_Proxy.log", &tm);
        return std::string(name);
    };
    std::set<std::string> names;  // every name a write between now and the exit may take
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(daemon.Stop(), 0) << daemon.Stderr();
    for (std::time_t t = before; t <= std::time(nullptr) + 60; t += 60) names.insert(minuteName(t));

    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(dir_.Path()))
        if (Shaped(e.path().filename().string(), "##_##-##_##_Proxy.log")) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u) << daemon.Process().Transcript();
    EXPECT_TRUE(names.count(logs[0].filename().string())) << logs[0];

    // The daemon runs in C.UTF-8: a UTF-8 file starts with its mark, and the time separator
    // is ":".
    const std::string bom = "\xEF\xBB\xBF";
    std::string text = ReadFile(logs[0]);
    ASSERT_EQ(text.compare(0, bom.size(), bom), 0) << text;
    text.erase(0, bom.size());
    const std::vector<std::string> tails = {";127.0.0.1;>;" + first + ";e2e-agent/1.0 (test)",
                                            ";127.0.0.1;>;" + second + ";n/a"};
    std::size_t at = 0;
    for (const auto& tail : tails) {
        const std::size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << text;
        const std::string line = text.substr(at, end - at);
        EXPECT_TRUE(Shaped(line.substr(0, 8), "##:##.##")) << line;
        EXPECT_EQ(line.substr(8), tail);
        at = end + 2;
    }
    EXPECT_EQ(at, text.size()) << "unexpected text after the last line: " << text.substr(at);
}

// A fatal start-up error ends the program with status 2 and a message on stderr, before it
// says it is listening.
TEST(DaemonStartup, FatalErrorsExitWithStatusTwo) {
    TOriginServer taken;  // holds a loopback port, so the daemon cannot listen on it
    struct TCase {
        std::vector<std::string> args;
        std::string stderrHas;
    };
    const std::vector<TCase> cases = {
        {{"--port", std::to_string(taken.Port())}, "already in use"},
        {{"--bogus"}, "unknown option: --bogus"},
        {{"--log", "verbose"}, "bad value for --log"},
        {{"--port", "65536"}, "bad port"},
        {{"--filter", "block"}, "include.ini"},  // no include.ini beside it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        TTempDir dir;
        TDaemon daemon(dir, c.args);
        EXPECT_EQ(daemon.Process().WaitExit(15s), 2) << daemon.Process().Transcript();
        EXPECT_NE(daemon.Stderr().find(c.stderrHas), std::string::npos) << daemon.Stderr();
        for (const auto& line : daemon.Process().Lines())
            EXPECT_NE(line.rfind("listening:", 0), 0u) << line;
    }
}

}  // namespace
