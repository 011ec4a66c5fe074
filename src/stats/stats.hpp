#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rw_lockable.hpp"
#include "common/stop_token.hpp"
#include "packet/buffer_pools.hpp"
#include "stats/stats_stats.hpp"

namespace date {
class time_zone;
}

namespace wexa {

class ConfigT;

// The settings as the statistics show them. The lists are the settings' own (they do not
// change after start-up), not copies; TcpReadTimeout is the value when the snapshot was taken.
struct ConfigStats {
    const std::vector<std::string>* Targets = nullptr;
    const std::vector<std::int64_t>* ListenUdpPorts = nullptr;
    const std::vector<std::int64_t>* ListenTcpPorts = nullptr;
    const date::time_zone* Timezone = nullptr;
    std::map<std::string, std::string> FilteredTargets;  // nothing adds to it
    std::int64_t TcpReadTimeout = 0;
};

// A snapshot of cfg; reads the timeout through GetTcpReadTimeout (the settings' shared lock).
std::unique_ptr<ConfigStats> newConfigStats(const ConfigT& cfg);

// The allocator's figures, in bytes and object counts (fillMemStats says where each is from).
struct memStats {
    std::uint64_t Alloc = 0;
    std::uint64_t TotalAlloc = 0;
    std::uint64_t Sys = 0;
    std::uint64_t Lookups = 0;
    std::uint64_t Mallocs = 0;
    std::uint64_t Frees = 0;
    std::uint64_t HeapAlloc = 0;
    std::uint64_t HeapSys = 0;
    std::uint64_t HeapIdle = 0;
    std::uint64_t HeapInuse = 0;
    std::uint64_t HeapReleased = 0;
};

// C++ heap objects made and freed since start and the bytes asked for, counted by the
// replaced operator new and delete (relaxed atomics). All zero in sanitizer builds, whose
// runtimes bring their own operator new.
struct allocCounts {
    std::uint64_t Mallocs = 0;
    std::uint64_t Frees = 0;
    std::uint64_t TotalAlloc = 0;
};
allocCounts readAllocCounts();
inline constexpr bool allocCounting =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

// One reading of the process's cumulative CPU time (user + system) in seconds; nullopt when
// it cannot be read.
using cpuReader = std::function<std::optional<double>()>;
std::optional<double> readProcessCpuTime();

// Uptime, memory, pool and CPU figures. Uptime, MemStats and CPU are guarded by the record's
// lock (exclusive to write, shared to read); Node and PoolStats are set once by NewStats.
class RuntimeStats : public rwLockable {
public:
    std::string Node;                      // nothing sets it
    double Uptime = 0;                     // guarded by mu; seconds, refreshed per request
    memStats MemStats;                     // guarded by mu; refreshed per request
    std::unique_ptr<poolStats> PoolStats;  // its own lock
    double CPU = 0;                        // guarded by mu; percent of one processor

    explicit RuntimeStats(std::unique_ptr<poolStats> pool);
    RuntimeStats(const RuntimeStats&) = delete;
    RuntimeStats& operator=(const RuntimeStats&) = delete;
    ~RuntimeStats();  // stops the sampling thread

    // Takes the first reading now, then starts a thread that every 10 s stores the CPU used
    // over the period. It ends at once when ctx is cancelled or StopCPUMonitoring is called.
    // A second call while it runs changes nothing.
    void StartCPUMonitoring(StopToken& ctx);
    // Ends the sampling thread and waits for it; safe to call again.
    void StopCPUMonitoring();
    // StartCPUMonitoring with another period and source of readings; CPU is the time used
    // over the period as a percentage of the period.
    void startCPUMonitoring(StopToken& ctx, std::chrono::nanoseconds period, cpuReader read);

    // Both with the lock held exclusively (the statistics handler does so).
    void fillMemStats();
    void refreshUptime();

    std::unique_lock<std::shared_mutex> Locker() { return std::unique_lock{mu}; }

private:
    void sample(const StopToken& stop, std::chrono::nanoseconds period, const cpuReader& read,
                std::optional<double> previous);

    struct {
        std::chrono::system_clock::time_point wall;
        std::chrono::steady_clock::time_point mono;  // Uptime counts from here
    } startedAt;

    // The sampling thread's own stop, cancelled by ctx's hook or by StopCPUMonitoring; a fresh
    // one for every start. Touched by the starting and stopping thread only.
    std::shared_ptr<StopToken> samplerStop;
    std::unique_ptr<StopToken::Hook> samplerHook;
    std::thread sampler;
};

// The statistics root, one per process (globalStats). Config is replaced at every statistics
// request under Runtime's lock; the other members are set once by NewStats.
struct Stats {
    std::unique_ptr<ConfigStats> Config;
    std::unique_ptr<StatsStats> Stats;
    std::unique_ptr<RuntimeStats> Runtime;
    std::string Version;

    ConfigT* settings = nullptr;  // where Config is taken from; not shown
};

// Builds the root: a settings snapshot, a fresh poolStats (which becomes processPoolStats, so
// the pools count into it), the runtime record with its start time, zeroed counters that show
// times in cfg's zone, and the version. Starts nothing. The caller owns the result; the
// process keeps it in globalStats until it exits.
Stats* NewStats(ConfigT& cfg);

// The process's statistics root, set by Bootstrap.
extern Stats* globalStats;

}  // namespace wexa
