// Peers that send without end: a line that never ends, header blocks that never end. The
// proxy must cut them off early and give the memory back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/fault/fault_support.h"
#include "tests/support/fault_peers.h"
#include "tests/support/origin_server.h"
#include "tests/support/test_net.h"

using namespace testnet;
using namespace faultpeers;
using namespace faulttest;
using namespace std::chrono_literals;

namespace {

// Long before the flood would end, and far beyond what the socket buffers hold.
constexpr std::uint64_t kCutOffBound = 64 * kMiB;

TEST(OversizedInput, LineWithoutLfIsEndedPastTheLimit) {
    TRelayProxy proxy;
    proxy.Start();
    Socket client(Connect(proxy.Port()));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(WaitFor([&] { return proxy.Server.Contexts.Count() == 1; }));

    TMemoryWindow memory;
    const auto start = std::chrono::steady_clock::now();
    const TFloodResult flood = Flood(client, std::string(64 * 1024, 'x'), kGiB);
    const double tookMs = Millis(std::chrono::steady_clock::now() - start);
    std::printf("line-without-lf: refused after %.1f MiB in %.0f ms\n",
                static_cast<double>(flood.sent) / kMiB, tookMs);

    EXPECT_TRUE(flood.refused);
    EXPECT_FALSE(flood.stalled);
    EXPECT_LT(flood.sent, kCutOffBound);
    EXPECT_LT(tookMs, 5000.0);
    bool closed = false;
    EXPECT_EQ(ReadUntilClose(client, 5000ms, &closed), "");  // nothing written back
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitFor([&] { return proxy.Server.Contexts.Count() == 0; }));

    proxy.Server.SetActive(false);  // joins the connection thread: its context is gone too
    memory.Report("line-without-lf");
    EXPECT_LT(memory.PeakDeltaMiB(), MemoryBoundMiB(0.0));
    EXPECT_LT(memory.RetainedMiB(), MemoryBoundMiB(0.0));
}

// One header line of the flood: short, so the bound on the whole block is what ends it.
const std::string kFloodLine = "a: b\r\n";

std::string FloodBlock() {
    std::string block;
    while (block.size() + kFloodLine.size() <= 64 * 1024) block += kFloodLine;
    return block;
}

TEST(OversizedInput, HeaderFloodIsEndedFromEitherSide) {
    enum TSide { sdClient, sdOrigin };
    struct Row {
        const char* name;
        TSide side;
    };
    const Row rows[] = {{"header-flood-from-client", sdClient},
                        {"header-flood-from-origin", sdOrigin}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string block = FloodBlock();
        TScriptedOrigin origin([&](TOriginConnection& c) {
            if (!c.ReadHead()) return;
            if (c.Send("HTTP/1.0 200 OK\r\n")) c.SendRepeated(block, kGiB);
        });
        TRelayProxy proxy;
        proxy.Start();
        Socket client(Connect(proxy.Port()));
        ASSERT_GE(client.fd, 0);

        TMemoryWindow memory;
        if (row.side == sdClient) {
            SendAll(client, "GET " + origin.Url() + " HTTP/1.0\r\n");
            const TFloodResult flood = Flood(client, block, kGiB);
            std::printf("%s: refused after %.1f MiB\n", row.name,
                        static_cast<double>(flood.sent) / kMiB);
            EXPECT_TRUE(flood.refused);
            EXPECT_LT(flood.sent, kCutOffBound);
        } else {
            SendAll(client, Get(origin.Url()));
            ASSERT_TRUE(origin.WaitState(
                0, [](const TOriginState& s) { return s.sendFailed || s.finished; }, 30000ms));
            const TOriginState state = origin.State(0);
            std::printf("%s: refused after %.1f MiB\n", row.name,
                        static_cast<double>(state.sent) / kMiB);
            EXPECT_TRUE(state.sendFailed);
            EXPECT_LT(state.sent, kCutOffBound);
        }
        bool closed = false;
        EXPECT_EQ(ReadUntilClose(client, 5000ms, &closed), "");  // nothing relayed
        EXPECT_TRUE(closed);
        EXPECT_TRUE(WaitFor([&] { return proxy.Server.ConnectionThreadCount() == 0; }));
        if (row.side == sdClient) {
            EXPECT_EQ(origin.Seen(), 0u);  // never contacted
        }

        proxy.Server.SetActive(false);  // joins the connection thread: its context is gone too
        memory.Report(row.name);
        // The captured lines themselves are bounded at 1 MiB; their list costs a few times that.
        EXPECT_LT(memory.PeakDeltaMiB(), MemoryBoundMiB(32.0));
        EXPECT_LT(memory.RetainedMiB(), MemoryBoundMiB(0.0));
    }
}

}  // namespace
