#include <gtest/gtest.h>

#include "proxy/proxy_server.h"
#include "tests/support/test_net.h"

using namespace testnet;

TEST(Smoke, HelpReply) {
    THTTPProxyServer server;
    server.DefaultPort = 0;
    server.SetActive(true);
    Socket c(Connect(server.Bindings[0].Port));
    ASSERT_GE(c.fd, 0);
    SendAll(c, "help\r\n");
    std::string got = ReadUntil(c, "\r\n.\r\n");
    EXPECT_EQ(got, "100 Help follows\r\n\r\n\r\nCONNECT\r\n\r\nGET\r\n\r\nHEAD\r\n\r\nHelp\r\n  Displays commands that the servers supports.\r\n\r\nPOST\r\n\r\n.\r\n");
    server.SetActive(false);
}
