// What a person does first: point a real browser at the proxy and load a page. Headless
// Chromium loads a page with an image and a script from loopback origins, and a page from a
// loopback TLS server through a CONNECT tunnel, and leaves a screenshot in the build tree.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/origin_server.h"

#ifndef OSKAVANE_E2E_OUTPUT_DIR
#error "OSKAVANE_E2E_OUTPUT_DIR must name a folder of the build tree"
#endif

namespace {

using namespace e2e;
using testnet::TOriginServer;

const char kChromium[] = "/usr/bin/chromium";

std::string Reply(const std::string& type, const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class BrowserThroughProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaveTool(kChromium))
            GTEST_SKIP() << kChromium << " is missing (scripts/install-deps test)";
        // Only loopback targets are let through: whatever else the browser might ask for
        // is refused by the proxy before it contacts anything.
        daemon_ = std::make_unique<TDaemon>(
            dir_, std::vector<std::string>{"--port", "0", "--filter", "forward"}, "127.0.0.1:\n");
        ASSERT_TRUE(daemon_->WaitListening())
            << daemon_->Process().Transcript() << daemon_->Stderr();
    }

    void TearDown() override {
        if (daemon_) {
            EXPECT_EQ(daemon_->Stop(), 0) << daemon_->Stderr();
        }
    }

    struct TVisit {
        int exit = -1;    // -1: it outlived the bound
        std::string dom;  // the page as the browser built it, scripts run
        std::string log;  // its stderr, for failure messages
    };

    // Loads url in a fresh profile, writes the screenshot and dumps the page's DOM.
    TVisit Browse(const std::string& url, const fs::path& screenshot, bool tls) {
        const std::string n = std::to_string(++runs_);
        const fs::path profile = dir_ / ("profile-" + n), home = dir_ / ("home-" + n);
        fs::create_directories(home);
        fs::remove(screenshot);
        std::vector<std::string> argv{
            kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--user-data-dir=" + profile.string(),
            "--proxy-server=" + daemon_->ProxyAddress(),
            // Without this, loopback targets would bypass the proxy.
            "--proxy-bypass-list=<-loopback>", "--screenshot=" + screenshot.string(), "--dump-dom",
            "--window-size=800,600"};
        if (tls) argv.push_back("--ignore-certificate-errors");
        argv.push_back(url);
        const fs::path out = dir_ / ("chromium-" + n + ".out"),
                       err = dir_ / ("chromium-" + n + ".err");
        TVisit visit;
        {
            // A home of its own keeps the browser's caches and key stores in the temp folder.
            TChild browser({argv, {"HOME=" + home.string()}, out, err});
            auto status = browser.WaitExit(90s);
            if (!status) {
                browser.Signal(SIGTERM);  // lets it take its helper processes down with it
                browser.WaitExit(10s);
            }
            visit.exit = status.value_or(-1);
        }
        visit.dom = ReadFile(out);
        visit.log = ReadFile(err);
        return visit;
    }

    static bool IsPng(const fs::path& file) {
        return ReadFile(file).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
    }

    // True when some connection to origin began with this request line.
    static bool Saw(TOriginServer& origin, const std::string& requestLine) {
        const std::size_t n = origin.SettledConnections();
        for (std::size_t i = 0; i < n; ++i)
            if (origin.Received(i).rfind(requestLine + "\r\n", 0) == 0) return true;
        return false;
    }

    TTempDir dir_;
    std::unique_ptr<TDaemon> daemon_;
    int runs_ = 0;
};

TEST_F(BrowserThroughProxy, LoadsAPageWithImageAndScript) {
    TOriginServer image({Reply("image/svg+xml",
                               "<svg xmlns='http://www.w3.org/2000/svg' width='240' height='90'>"
                               "<rect width='240' height='90' rx='12' fill='#2a7f62'/>"
                               "<text x='120' y='55' font-size='26' text-anchor='middle' "
                               "fill='white' font-family='sans-serif'>image OK</text></svg>")});
    TOriginServer script({Reply("text/javascript",
                                "document.getElementById('status').textContent ="
                                " 'script ran through the proxy';"
                                "document.body.style.background = '#e8f4ff';")});
    std::string html =
        "<!doctype html><html><head><title>Oskavane e2e</title></head>"
        "<body style='font: 24px sans-serif; margin: 40px'><h1>Page through the proxy</h1>";
    html += "<img src='" + image.Url("/logo.svg") + "' alt='logo'>";
    html += "<p id='status'>script did not run</p>";
    html += "<script src='" + script.Url("/app.js") + "'></script></body></html>";
    TOriginServer page({Reply("text/html; charset=utf-8", html)});
    const fs::path shot = fs::path(OSKAVANE_E2E_OUTPUT_DIR) / "e2e-browser.png";

    TVisit visit = Browse(page.Url("/index.html"), shot, false);
    ASSERT_EQ(visit.exit, 0) << visit.log;
    EXPECT_NE(visit.dom.find("<p id=\"status\">script ran through the proxy</p>"),
              std::string::npos)
        << visit.dom;

    for (const auto& url : {page.Url("/index.html"), image.Url("/logo.svg"), script.Url("/app.js")})
        EXPECT_TRUE(daemon_->WaitLine("127.0.0.1a" + url)) << daemon_->Process().Transcript();
    EXPECT_TRUE(Saw(page, "GET /index.html HTTP/1.0"));
    EXPECT_TRUE(Saw(image, "GET /logo.svg HTTP/1.0"));
    EXPECT_TRUE(Saw(script, "GET /app.js HTTP/1.0"));
    EXPECT_TRUE(IsPng(shot)) << shot;
}

TEST_F(BrowserThroughProxy, LoadsAPageFromATlsServerThroughATunnel) {
    TTlsServer tls(dir_);
    ASSERT_NE(tls.Port(), 0) << tls.Error();
    const std::string target = "127.0.0.1:" + std::to_string(tls.Port());
    const fs::path shot = fs::path(OSKAVANE_E2E_OUTPUT_DIR) / "e2e-browser-tls.png";

    TVisit visit = Browse("https://" + target + "/", shot, true);
    ASSERT_EQ(visit.exit, 0) << visit.log;
    // The status page that s_server writes for a GET that reached it through the tunnel.
    EXPECT_NE(visit.dom.find("s_server -accept 127.0.0.1:0"), std::string::npos) << visit.dom;

    EXPECT_TRUE(daemon_->WaitLine("127.0.0.1a" + target)) << daemon_->Process().Transcript();
    EXPECT_TRUE(IsPng(shot)) << shot;
}

}  // namespace
