/*
 * Builds the statistics root and runs the thread that samples CPU use. NewStats joins the settings
 * snapshot, the pool record, the runtime record and the counters. startCPUMonitoring takes a first
 * reading and starts a thread that loops in sample until its own stop token is cancelled, either
 * through the caller's token or by StopCPUMonitoring. The destructor stops that thread before the
 * members it writes to are destroyed.
 */
#include "stats/stats.hpp"

#include <sys/resource.h>

#include <cmath>

#include "common/task_guard.hpp"
#include "settings/config.hpp"

namespace wexa {

Stats* globalStats = nullptr;

namespace {

inline constexpr std::chrono::seconds cpuPeriod{10};

}  // namespace

std::unique_ptr<ConfigStats> newConfigStats(const ConfigT& cfg) {
    auto snap = std::make_unique<ConfigStats>();
    snap->Targets = &cfg.Targets;
    snap->ListenUdpPorts = &cfg.ListenUdpPorts;
    snap->ListenTcpPorts = &cfg.ListenTcpPorts;
    snap->Timezone = cfg.Timezone;
    snap->TcpReadTimeout = cfg.GetTcpReadTimeout();
    return snap;
}

Stats* NewStats(ConfigT& cfg) {
    auto root = std::make_unique<Stats>();
    root->settings = &cfg;
    root->Config = newConfigStats(cfg);
    auto pool = std::make_unique<poolStats>();
    // Moving the unique_ptr below does not move the object, so this raw pointer stays valid until
    // ~RuntimeStats clears it.
    processPoolStats = pool.get();
    root->Runtime = std::make_unique<RuntimeStats>(std::move(pool));
    root->Stats = std::make_unique<StatsStats>(cfg.Timezone);
    root->Version = Version;
    return root.release();
}

RuntimeStats::RuntimeStats(std::unique_ptr<poolStats> pool)
    : PoolStats{std::move(pool)},
      startedAt{std::chrono::system_clock::now(), std::chrono::steady_clock::now()} {}

RuntimeStats::~RuntimeStats() {
    StopCPUMonitoring();
    // Cleared only if it still points to this record: a root built later may have put its own
    // there.
    if (processPoolStats == PoolStats.get()) {
        processPoolStats = nullptr;
    }
}

void RuntimeStats::refreshUptime() {
    const auto elapsed = std::chrono::steady_clock::now() - startedAt.mono;
    Uptime = std::chrono::duration<double>(elapsed).count();
}

std::optional<double> readProcessCpuTime() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) {
        return std::nullopt;
    }
    const auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void RuntimeStats::StartCPUMonitoring(StopToken& ctx) {
    startCPUMonitoring(ctx, cpuPeriod, readProcessCpuTime);
}

void RuntimeStats::startCPUMonitoring(StopToken& ctx, std::chrono::nanoseconds period,
                                      cpuReader read) {
    // A thread whose loop has ended stays joinable until it is joined, so after ctx was cancelled
    // a new start needs StopCPUMonitoring first.
    if (sampler.joinable()) {
        return;
    }
    samplerStop = std::make_shared<StopToken>();
    auto first = read();
    samplerHook = ctx.OnCancel([stop = samplerStop] { stop->Cancel(); });
    sampler = std::thread{[this, stop = samplerStop, period, read = std::move(read), first] {
        RunGuarded("CPU sampler", [&] { sample(*stop, period, read, first); });
    }};
}

void RuntimeStats::StopCPUMonitoring() {
    samplerHook.reset();  // waits for a hook that is running right now
    if (samplerStop) {
        samplerStop->Cancel();
    }
    if (sampler.joinable()) {
        sampler.join();
    }
}

void RuntimeStats::sample(const StopToken& stop, std::chrono::nanoseconds period,
                          const cpuReader& read, std::optional<double> previous) {
    const double periodSeconds = std::chrono::duration<double>(period).count();
    while (!stop.SleepFor(period)) {
        // A failed reading skips the period: CPU keeps its last value, and the next good
        // reading starts a new period.
        const auto current = read();
        if (current && previous) {
            // With a 10 s period, 2.5 s of CPU time gives 25, and two processors busy throughout
            // give 200. The divisor is the nominal period, not the measured time between readings.
            const double used = (*current - *previous) * 100 / periodSeconds;
            // A period of zero would divide to infinity or NaN, which must not reach CPU.
            if (std::isfinite(used)) {
                const std::unique_lock lock{mu};
                CPU = used;
            }
        }
        previous = current;
    }
}

}  // namespace wexa
