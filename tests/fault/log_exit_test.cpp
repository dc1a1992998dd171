// Many connection threads record log lines while Exit writes the pending log: every line
// must end up in exactly one written batch or still be pending, in its thread's order.
//
// Two writes within one minute replace each other's file, by design. So that no batch is lost
// to that before it is checked, every batch file is taken away (renamed) under LogLock, where
// no write can be in progress, and the recorders are held back so that at most one write can
// happen between two such harvests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "tests/app/app_fixtures.h"
#include "tests/app/fake_view.h"
#include "tests/support/test_net.h"

using namespace std::chrono_literals;

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 400;
constexpr std::size_t kBatch = 501;  // a recorded line that makes this many writes a file

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

class TLogHarvest {
  public:
    TLogHarvest(TForm1& form, apptest::TempFolder& folder) : form_(form), folder_(folder) {}

    // Holds a recorder back until its line may be recorded; false when held too long.
    bool Admit() {
        std::unique_lock<std::mutex> guard(gateLock_);
        for (;;) {
            if (issued_ < allowed_) {
                ++issued_;
                return true;
            }
            if (exitWindow_) {
                // During Exit only the test thread harvests: wait for it.
                if (!changed_.wait_for(guard, 10s,
                                       [this] { return !exitWindow_ || issued_ < allowed_; }))
                    return false;
                continue;
            }
            HarvestLocked();
            if (issued_ >= allowed_) {
                // Lines admitted earlier are still on their way in: let them arrive.
                guard.unlock();
                std::this_thread::yield();
                guard.lock();
            }
        }
    }

    // Opens the window around Exit: admits nothing until every admitted line has arrived,
    // then leaves room for lines up to one short of a batch, so that no recorded line writes
    // a file while Exit runs.
    void OpenExitWindow() {
        std::unique_lock<std::mutex> guard(gateLock_);
        exitWindow_ = true;
        allowed_ = issued_;
        while (HarvestLocked(), Arrived() < issued_) {
            guard.unlock();
            std::this_thread::yield();
            guard.lock();
        }
    }

    // Closes the window; returns the files Exit wrote.
    std::size_t CloseExitWindow() {
        std::lock_guard<std::mutex> guard(gateLock_);
        exitWindow_ = false;
        return HarvestLocked();
    }

    std::size_t Harvest() {
        std::lock_guard<std::mutex> guard(gateLock_);
        return HarvestLocked();
    }

    std::size_t Issued() {
        std::lock_guard<std::mutex> guard(gateLock_);
        return issued_;
    }

    // Every batch taken, in the order written.
    std::vector<std::vector<std::string>> batches;
    std::size_t mostFilesInOneHarvest = 0;

  private:
    std::size_t HarvestLocked() {
        std::lock_guard<std::mutex> logGuard(form_.LogLock);
        const std::vector<std::string> names = folder_.LogFiles();
        for (const std::string& name : names) {
            std::string bytes = folder_.Read(name);
            if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
            batches.push_back(apptest::CrLfLines(bytes));
            std::filesystem::rename(folder_.File(name),
                                    folder_.File("batch-" + std::to_string(batches.size())));
        }
        mostFilesInOneHarvest = std::max(mostFilesInOneHarvest, names.size());
        std::size_t written = 0;
        for (const auto& b : batches) written += b.size();
        pending_ = form_.TempLog.size();
        arrived_ = written + pending_;
        // Normally room for at most one write before the next harvest (lines admitted but not
        // yet arrived are within the same room); around Exit, once nothing is on its way,
        // room for none.
        const std::size_t room = exitWindow_ ? kBatch - 1 - pending_ : kBatch - 1;
        allowed_ = std::max(allowed_, arrived_ + room);
        if (exitWindow_ && arrived_ < issued_) allowed_ = issued_;
        changed_.notify_all();  // recorders held during Exit may go on
        return names.size();
    }

    std::size_t Arrived() const { return arrived_; }

    TForm1& form_;
    apptest::TempFolder& folder_;
    std::mutex gateLock_;
    std::condition_variable changed_;
    std::size_t issued_ = 0;
    std::size_t allowed_ = kBatch - 1;
    std::size_t arrived_ = 0;  // lines written or pending at the last harvest
    std::size_t pending_ = 0;
    bool exitWindow_ = false;
};

// Joins the recorders on every way out, letting any held one go first.
struct TJoinRecorders {
    TLogHarvest& harvest;
    std::vector<std::thread>& recorders;
    ~TJoinRecorders() {
        harvest.CloseExitWindow();
        for (auto& r : recorders)
            if (r.joinable()) r.join();
    }
};

// One round; returns how many lines were admitted while Exit ran.
std::size_t RecordWhileExiting() {
    apptest::TempFolder folder;
    FakeView view;
    TForm1 form(view, folder.Path(), "help.html");
    form.LogMode = 2;
    form.HTTPProxyServer1.Bindings = {{TIPVersion::Id_IPv4, "127.0.0.1", 0}};
    form.HTTPProxyServer1.SetActive(true);

    TLogHarvest harvest(form, folder);
    std::vector<std::thread> recorders;
    TJoinRecorders joiner{harvest, recorders};
    std::atomic<int> heldTooLong{0};
    for (int t = 0; t < kThreads; ++t) {
        recorders.emplace_back([&, t] {
            const THeaderList headers = {"Host: t" + std::to_string(t) + ".example",
                                         "User-Agent: fault-log"};
            for (int i = 0; i < kLinesPerThread; ++i) {
                if (!harvest.Admit()) {
                    ++heldTooLong;
                    return;
                }
                form.SaveTempLog("10.0.0." + std::to_string(t), ">",
                                 "http://t" + std::to_string(t) + ".example/" + std::to_string(i),
                                 headers);
            }
        });
    }

    // Exit in the middle of the recording, once batches have been written.
    EXPECT_TRUE(testnet::WaitFor([&] { return harvest.Issued() >= 3 * kBatch; }, 10000ms));
    harvest.OpenExitWindow();
    EXPECT_TRUE(testnet::WaitFor([&] { return form.PendingLogLines() >= 2; }, 10000ms));
    const std::size_t beforeExit = harvest.Issued();
    form.Menu_CloseClick();
    const std::size_t duringExit = harvest.Issued() - beforeExit;
    const std::size_t exitFiles = harvest.CloseExitWindow();

    for (auto& r : recorders) r.join();
    harvest.Harvest();
    EXPECT_EQ(heldTooLong, 0);
    EXPECT_TRUE(view.closed);
    EXPECT_TRUE(view.errors.empty());
    EXPECT_EQ(view.offThreadCalls, 0);
    EXPECT_FALSE(form.HTTPProxyServer1.Active());
    EXPECT_EQ(exitFiles, 1u);  // pending only grew during Exit, so Exit wrote it
    EXPECT_LE(harvest.mostFilesInOneHarvest, 1u);

    // The written batches, then what is still pending: each thread's lines exactly once, in
    // its order.
    std::vector<std::string> all;
    std::size_t fullBatches = 0;
    for (const auto& b : harvest.batches) {
        all.insert(all.end(), b.begin(), b.end());
        if (b.size() == kBatch) ++fullBatches;
    }
    EXPECT_EQ(fullBatches, harvest.batches.size() - 1);  // all but Exit's hold exactly 501
    EXPECT_GE(fullBatches, 3u);
    {
        std::lock_guard<std::mutex> guard(form.LogLock);
        EXPECT_LE(form.TempLog.size(), kBatch - 1);
        all.insert(all.end(), form.TempLog.begin(), form.TempLog.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : all) {
        const std::vector<std::string> f = Split(line, ';');
        if (f.size() != 5) {
            ADD_FAILURE() << "not a long-form line: " << line;
            continue;
        }
        EXPECT_TRUE(apptest::Matches(f[0], apptest::kTimeShape)) << line;
        EXPECT_EQ(f[2], ">") << line;
        EXPECT_EQ(f[4], "fault-log") << line;
        const int t = std::atoi(f[1].substr(f[1].rfind('.') + 1).c_str());
        if (t < 0 || t >= kThreads) {
            ADD_FAILURE() << "unknown recorder: " << line;
            continue;
        }
        EXPECT_EQ(f[1], "10.0.0." + std::to_string(t));
        EXPECT_EQ(f[3], "http://t" + std::to_string(t) + ".example/" + std::to_string(next[t]))
            << "thread " << t << ": a line lost, repeated or out of order";
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesPerThread) << t;
    return duringExit;
}

TEST(LogUnderExit, EveryRecordedLineIsWrittenOnceOrStillPending) {
    // Exit is short: over several rounds some of it overlaps recording for sure.
    constexpr int kRounds = 10;
    int overlapped = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (RecordWhileExiting() > 0) ++overlapped;
    }
    std::printf("log under exit: %d of %d rounds recorded lines while Exit ran\n", overlapped,
                kRounds);
}

}  // namespace
