// The filter verdicts through the running server: a refused request is closed and never
// reaches the origin; a passed one is relayed (GET) or tunnelled (CONNECT).
#include <gtest/gtest.h>

#include "app/main_window.h"
#include "tests/app/app_fixtures.h"
#include "tests/app/fake_view.h"

using apptest::Origin;
using apptest::TempFolder;
using namespace std::chrono_literals;

namespace {

struct Proxy {
    TempFolder dir;
    FakeView view;
    std::unique_ptr<TForm1> form;

    Proxy(const std::string& includeIni, void (TForm1::*filterClick)(),
          std::vector<TListenBinding> bindings = {{TIPVersion::Id_IPv4, "127.0.0.1", 0}}) {
        dir.Write("include.ini", includeIni);
        form = std::make_unique<TForm1>(view, dir.Path(), "");
        form->FormCreate();
        (form.get()->*filterClick)();
        form->HTTPProxyServer1.Bindings = std::move(bindings);
        form->Button1Click();
    }
    std::uint16_t Port() const { return form->HTTPProxyServer1.Bindings[0].Port; }
    // Stop waits for every connection thread; then the queued view work is run.
    void Stop() {
        form->Button2Click();
        view.Drain();
    }
};

}  // namespace

TEST(FilterThroughServer, VerdictsForGetAndConnect) {
    Origin listed;
    Origin other;
    const std::string listedHost = "127.0.0.1:" + std::to_string(listed.Port());
    const std::string otherHost = "127.0.0.1:" + std::to_string(other.Port());
    ASSERT_NE(otherHost.rfind(listedHost, 0), 0u);  // the entry must not match the other origin

    struct Row {
        void (TForm1::*click)();
        bool toListed;
        const char* marker;
    } rows[] = {
        {&TForm1::RadioButton_filter1Click, true, ">"},
        {&TForm1::RadioButton_filter2Click, true, "a"},
        {&TForm1::RadioButton_filter2Click, false, "b"},
        {&TForm1::RadioButton_filter3Click, true, "b"},
        {&TForm1::RadioButton_filter3Click, false, ">"},
    };
    for (const bool tunnel : {false, true}) {
        for (const auto& row : rows) {
            Origin& origin = row.toListed ? listed : other;
            const std::string host = row.toListed ? listedHost : otherHost;
            const std::string target = tunnel ? host : "http://" + host + "/page";
            const bool refused = std::string(row.marker) == "b";
            SCOPED_TRACE(target + " marker " + row.marker);

            Proxy proxy(listedHost + "\r\n", row.click);
            ASSERT_TRUE(proxy.view.errors.empty());
            const int seenBefore = origin.Seen();
            testnet::Socket client(testnet::Connect(proxy.Port()));
            ASSERT_GE(client.fd, 0);
            testnet::SendAll(client, std::string(tunnel ? "CONNECT " : "GET ") + target +
                                         " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
            bool closed = false;
            std::string reply;
            if (tunnel && !refused) {
                reply = testnet::ReadUntil(client, "\r\n\r\n");
                EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;
                client = testnet::Socket();  // ends the tunnel
            } else {
                reply = testnet::ReadUntilClose(client, 5000ms, &closed);
                EXPECT_TRUE(closed);
                EXPECT_EQ(reply, refused ? "" : Origin::kResponse);
            }
            ASSERT_TRUE(testnet::WaitFor(
                [&] { return proxy.form->HTTPProxyServer1.ConnectionThreadCount() == 0; }));
            if (refused) {
                EXPECT_EQ(origin.Seen(), seenBefore);
            } else {
                EXPECT_TRUE(testnet::WaitFor([&] { return origin.Seen() > seenBefore; }));
            }
            proxy.Stop();
            EXPECT_EQ(proxy.view.requestLines,
                      std::vector<std::string>{"127.0.0.1" + std::string(row.marker) + target});
            EXPECT_EQ(proxy.view.status[1], "servicing IPA: 127.0.0.1");
            EXPECT_EQ(proxy.view.offThreadCalls, 0);
        }
    }
}

TEST(FilterThroughServer, EachLineCarriesItsOwnClientsAddress) {
    if (!SystemOffersIPv6()) GTEST_SKIP() << "no IPv6 on this system";
    Origin origin;
    Proxy proxy("", &TForm1::RadioButton_filter1Click,
                {{TIPVersion::Id_IPv4, "127.0.0.1", 0}, {TIPVersion::Id_IPv6, "::1", 0}});
    if (!proxy.view.errors.empty()) GTEST_SKIP() << "no IPv6 loopback: " << proxy.view.errors[0];
    proxy.form->LogMode = 1;  // set directly: the log group is locked while running
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    testnet::Socket v4(testnet::Connect(proxy.Port(), false));
    testnet::Socket v6(testnet::Connect(proxy.Port(), true));
    ASSERT_GE(v4.fd, 0);
    ASSERT_GE(v6.fd, 0);
    ASSERT_TRUE(
        testnet::WaitFor([&] { return proxy.form->HTTPProxyServer1.Contexts.Count() == 2; }));
    for (int fd : {v6.fd, v4.fd}) testnet::SendAll(fd, "GET " + target + " HTTP/1.0\r\n\r\n");
    for (int fd : {v4.fd, v6.fd}) EXPECT_EQ(testnet::ReadUntilClose(fd), Origin::kResponse);
    proxy.Stop();
    std::vector<std::string> lines = proxy.view.requestLines;
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"0:0:0:0:0:0:0:1>" + target, "127.0.0.1>" + target}));
    std::lock_guard<std::mutex> lock(proxy.form->LogLock);
    ASSERT_EQ(proxy.form->TempLog.size(), 1u);  // same domain twice: one short-form line
}
