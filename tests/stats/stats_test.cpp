#include "stats/stats.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "settings/config.hpp"
#include "support/wait.hpp"

namespace wexa {
namespace {

using namespace std::chrono_literals;

class StatsTest : public ::testing::Test {
protected:
    StatsTest() {
        cfg.Targets = {"udp://127.0.0.1:9000"};
        cfg.ListenUdpPorts = {8641};
        cfg.ListenTcpPorts = {8651, 8652};
        cfg.TcpReadTimeout = 60;
        cfg.Timezone = date::locate_zone("Europe/Moscow");
        root.reset(NewStats(cfg));
    }

    double cpu() {
        const auto lock = root->Runtime->RLocker();
        return root->Runtime->CPU;
    }

    // Polls until CPU shows want; false at the deadline.
    bool waitForCpu(double want) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (cpu() == want) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    ConfigT cfg;
    std::unique_ptr<Stats> root;
};

// Readings handed out one by one; once used up every reading fails. Counts the calls.
struct scriptedReadings {
    std::mutex mu;
    std::deque<std::optional<double>> left;
    int calls = 0;

    cpuReader reader() {
        return [this]() -> std::optional<double> {
            const std::lock_guard lock{mu};
            ++calls;
            if (left.empty()) {
                return std::nullopt;
            }
            auto v = left.front();
            left.pop_front();
            return v;
        };
    }
    int callCount() {
        const std::lock_guard lock{mu};
        return calls;
    }
};

TEST_F(StatsTest, NewStatsBuildsAZeroedRootFromTheSettings) {
    EXPECT_EQ(root->Version, Version);
    EXPECT_EQ(root->settings, &cfg);
    ASSERT_NE(root->Config, nullptr);
    EXPECT_EQ(root->Config->Targets, &cfg.Targets);  // shared, not copied
    EXPECT_EQ(root->Config->ListenUdpPorts, &cfg.ListenUdpPorts);
    EXPECT_EQ(root->Config->ListenTcpPorts, &cfg.ListenTcpPorts);
    EXPECT_EQ(root->Config->Timezone, cfg.Timezone);
    EXPECT_TRUE(root->Config->FilteredTargets.empty());
    EXPECT_EQ(root->Config->TcpReadTimeout, 60);

    EXPECT_EQ(root->Runtime->Node, "");
    EXPECT_EQ(root->Runtime->Uptime, 0.0);
    EXPECT_EQ(root->Runtime->CPU, 0.0);
    EXPECT_EQ(root->Runtime->MemStats.Alloc, 0u);
    ASSERT_NE(root->Runtime->PoolStats, nullptr);
    EXPECT_EQ(processPoolStats, root->Runtime->PoolStats.get());  // the pools count into it
    EXPECT_TRUE(root->Runtime->PoolStats->SlabsAllocated.empty());

    EXPECT_EQ(root->Stats->ReceivedPackets.load(), 0u);
    EXPECT_EQ(root->Stats->LastError, "");
    root->Stats->AddSendError("x");  // the counters show times in the settings' zone
    EXPECT_TRUE(root->Stats->LastErrorTime.ends_with(" +0300")) << root->Stats->LastErrorTime;
}

TEST_F(StatsTest, DroppingTheRootUnhooksThePoolStatistics) {
    root.reset();
    EXPECT_EQ(processPoolStats, nullptr);
}

TEST_F(StatsTest, SnapshotTakesTheCurrentReadTimeout) {
    cfg.SetTcpReadTimeout(15);
    EXPECT_EQ(newConfigStats(cfg)->TcpReadTimeout, 15);
    EXPECT_EQ(root->Config->TcpReadTimeout, 60);  // the earlier snapshot stays as it was
}

TEST_F(StatsTest, UptimeGrowsFromTheStart) {
    const auto lock = root->Runtime->Locker();
    root->Runtime->refreshUptime();
    const double first = root->Runtime->Uptime;
    std::this_thread::sleep_for(2ms);  // lets the monotonic clock move on; not a synchronisation
    root->Runtime->refreshUptime();
    EXPECT_GT(first, 0.0);
    EXPECT_GT(root->Runtime->Uptime, first);
}

TEST_F(StatsTest, CpuIsTheTimeUsedOverThePeriodInPercent) {
    scriptedReadings readings;
    // Over a 2 ms period: 1 ms of CPU is 50 %, then 3 ms is 150 % (more than one processor).
    readings.left = {10.0, 10.001, 10.004};
    StopToken ctx;
    EXPECT_EQ(cpu(), 0.0);  // nothing before the first period has passed
    root->Runtime->startCPUMonitoring(ctx, 2ms, readings.reader());
    EXPECT_TRUE(waitForCpu((10.004 - 10.001) * 100 / 0.002));
    EXPECT_NEAR(cpu(), 150.0, 1e-6);
    root->Runtime->StopCPUMonitoring();
}

TEST_F(StatsTest, FailedReadingsKeepTheLastValueAndTheSamplerAlive) {
    scriptedReadings readings;
    // First reading fails: the first period has nothing to compare with. Then one good
    // period, a failure (CPU kept), and a good pair again.
    const double p = 0.004;  // the period in seconds
    readings.left = {std::nullopt, 1.0, 1.0 + p / 4, std::nullopt, 5.0, 5.0 + p / 2};
    StopToken ctx;
    root->Runtime->startCPUMonitoring(ctx, 4ms, readings.reader());
    EXPECT_TRUE(waitForCpu((1.0 + p / 4 - 1.0) * 100 / p));
    EXPECT_TRUE(waitForCpu((5.0 + p / 2 - 5.0) * 100 / p));
    // Every later reading fails; the value stays finite and the thread keeps sampling.
    const int calls = readings.callCount();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (readings.callCount() < calls + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(readings.callCount(), calls + 3);
    EXPECT_TRUE(std::isfinite(cpu()));
    EXPECT_EQ(cpu(), (5.0 + p / 2 - 5.0) * 100 / p);
    root->Runtime->StopCPUMonitoring();
}

TEST_F(StatsTest, CancellingTheTokenEndsTheWaitingSamplerWithoutAnotherReading) {
    scriptedReadings readings;
    readings.left = {1.0, 2.0};
    StopToken ctx;
    root->Runtime->startCPUMonitoring(ctx, 1h, readings.reader());
    ctx.Cancel();
    root->Runtime->StopCPUMonitoring();  // returns at once only if the cancel woke the thread
    EXPECT_EQ(readings.callCount(), 1);  // the first reading, taken by the caller
    EXPECT_EQ(cpu(), 0.0);
    root->Runtime->StopCPUMonitoring();  // again: nothing left to stop
}

TEST_F(StatsTest, AnAlreadyCancelledTokenStopsTheSamplerAtOnce) {
    StopToken ctx;
    ctx.Cancel();
    root->Runtime->StartCPUMonitoring(ctx);
    root->Runtime->StopCPUMonitoring();
    EXPECT_EQ(cpu(), 0.0);
}

// The record goes while its sampler waits out an hour-long period: the destructor wakes the
// sampler and joins it, without a reading and without waiting for the period or for ctx.
TEST_F(StatsTest, TheDestructorStopsARunningSampler) {
    scriptedReadings readings;
    readings.left = {1.0};
    StopToken ctx;
    root->Runtime->startCPUMonitoring(ctx, 1h, readings.reader());
    auto destroyed = std::make_shared<std::promise<void>>();
    auto gone = destroyed->get_future();
    std::thread destroyer{[destroyed, r = std::move(root)]() mutable {
        r.reset();
        destroyed->set_value();
    }};
    if (gone.wait_for(testing::waitLimit) != std::future_status::ready) {
        destroyer.detach();  // blocked in the join: left behind, so that the test can fail
        FAIL() << "the destructor waits for the sampler's period";
    }
    destroyer.join();
    EXPECT_EQ(readings.callCount(), 1);  // the first reading, taken by the caller
    ctx.Cancel();                        // the hook is gone with the record
}

TEST(ProcessCpuTime, ReadsAFiniteGrowingFigure) {
    const auto first = readProcessCpuTime();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::isfinite(*first));
    EXPECT_GE(*first, 0.0);
    // Burn some CPU; the reading never goes back.
    volatile double sink = 0;
    for (int i = 0; i < 2000000; ++i) {
        sink = sink + std::sqrt(static_cast<double>(i));
    }
    const auto second = readProcessCpuTime();
    ASSERT_TRUE(second.has_value());
    EXPECT_GE(*second, *first);
}

TEST_F(StatsTest, MemoryFiguresComeFromTheAllocator) {
    auto& rt = *root->Runtime;
    const auto lock = rt.Locker();
    rt.fillMemStats();
    const memStats before = rt.MemStats;
    {
        auto block = std::make_unique<std::array<char, 100000>>();
        block->fill('x');
        rt.fillMemStats();
    }
    const memStats during = rt.MemStats;
    rt.fillMemStats();
    const memStats after = rt.MemStats;

    EXPECT_EQ(during.HeapAlloc, during.Alloc);
    EXPECT_EQ(during.Lookups, 0u);
    EXPECT_GE(during.HeapSys, during.HeapInuse);
    EXPECT_GE(during.HeapIdle, during.HeapReleased);
    EXPECT_GE(during.Sys, during.HeapSys);
    if (allocCounting) {
        EXPECT_GE(during.Mallocs, before.Mallocs + 1);
        EXPECT_GE(during.TotalAlloc, before.TotalAlloc + 100000);
        EXPECT_GE(after.Frees, during.Frees + 1);
        EXPECT_GE(after.Mallocs, after.Frees);
    }
#if defined(WEXA_HAVE_TCMALLOC) || !(defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
    // A real allocator (tcmalloc or glibc) sees the 100000-byte block while it lives.
    EXPECT_GE(during.Alloc, 100000u);
    EXPECT_GE(during.HeapSys, during.Alloc);
#endif
}

}  // namespace
}  // namespace wexa
