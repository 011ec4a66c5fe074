// wexa-proxy: start-up in a fixed order, then wait for a termination signal and stop in order.
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include "api/api_server.hpp"
#include "common/log.hpp"
#include "common/stop_token.hpp"
#include "common/task_guard.hpp"
#include "gonf/gonf.hpp"
#include "ops/metrics.hpp"
#include "ops/readiness.hpp"
#include "ops/service_notify.hpp"
#include "ops/socket_activation.hpp"
#include "ops/term.hpp"
#include "packet/buffer_pools.hpp"
#include "relay/error_lines.hpp"
#include "relay/fd_budget.hpp"
#include "relay/pipeline.hpp"
#include "relay/target_names.hpp"
#include "relay/targets_reload.hpp"
#include "settings/config.hpp"
#include "settings/extra_options.hpp"
#include "settings/target_group.hpp"
#include "settings/targets_file.hpp"
#include "stats/figures.hpp"
#include "stats/stats.hpp"
#include "stats/stats_stats.hpp"

namespace wexa {
namespace {

// Accepted packets still in the splitter or with a sender when the listeners have returned
// get this long to be sent; a sender stuck on an unreachable TCP target does not hold the
// exit longer.
constexpr std::chrono::seconds shutdownGrace{5};

// The lists of the targets file, when one names the targets.
std::optional<targetLists> fileTargets;

std::unique_ptr<ConfigT> initConfig() {
    auto cfg = std::make_unique<ConfigT>();
    // A targets file stands for the two target settings: it is read before they are checked.
    // A bad extra setting is reported below, in its turn.
    if (ExtraOptions early; !InitExtraOptions(early) && !early.TargetsFile.empty()) {
        auto lists = ReadTargetsFile(early.TargetsFile);
        if (!lists) {
            Fatalf("config error: targets file {}: {}", early.TargetsFile, lists.error().Text());
        }
        fileTargets = std::move(*lists);
    }
    if (auto err = cfg->Init(fileTargets ? &*fileTargets : nullptr)) {
        Fatalf("config error: {}", err->Text());
    }
    if (auto err = InitExtraOptions(extraOptions)) {
        Fatalf("config error: {}", err->Text());
    }
    return cfg;
}

void printSummary(const ConfigT& cfg) {
    std::string out;
    const auto& main = *cfg.targetGroups.at(0);
    out += fmt::format("\twith main targets pool: {}\n", ListText(cfg.Targets));
    out += fmt::format("\t\tUDP targets: {}\n", ListText(main.udpTargets));
    out += fmt::format("\t\tTCP targets: {}\n", ListText(main.tcpTargets));
    if (cfg.mirroring) {
        const auto& mirror = *cfg.targetGroups.at(1);
        out += fmt::format("\tand mirroring to: {}\n", ListText(cfg.MirrorTargets));
        out += fmt::format("\t\tUDP targets: {}\n", ListText(mirror.udpTargets));
        out += fmt::format("\t\tTCP targets: {}\n", ListText(mirror.tcpTargets));
    }
    if (cfg.UseFakeIP) {
        out += fmt::format("\t\tForged IP in header: {}\n", cfg.FakeIP);
    }
    out += fmt::format("\tTcp read timeout: {}\n", cfg.TcpReadTimeout);
    out += fmt::format("\tTimezone in {}/stats: {}\n", cfg.ApiAddr, cfg.TimezoneStr);
    out += fmt::format("\tDebug info at {}/debug/pprof\n", cfg.ApiAddr);
    out += ExtraSummary(extraOptions);
    Print(out);
}

// The last word on what happened to the packets, for an operator who stopped the proxy.
void logFinalCounters(bool drained) {
    if (!drained && processPoolStats != nullptr) {
        Logf("{} packets still in flight after {} s were not sent", EnvelopesInLease(),
             shutdownGrace.count());
    }
    const auto counts = PacketCounts(*stats);
    Logf("packets at exit: {} received, {} receive errors, {} sent, {} send errors",
         counts.ReceivedPackets, stats->ReceiveErrors.load(), counts.SentPackets,
         stats->SendErrors.load());
}

// Descriptors are what packets in flight and API clients hold: take all the system grants,
// and keep a reserve that held connections, waiting TCP sends and API clients cannot use up.
apiLimits budgetResources() {
    auto budget = RaiseOpenFilesLimit();
    budget.heldBytes = extraOptions.TcpHeldMemoryMb * 1024 * 1024;
    SetFdBudget(budget);
    apiLimits limits;
    limits.maxConns = static_cast<std::size_t>(std::min(extraOptions.ApiMaxConns, budget.apiConns));
    limits.idleTimeout = std::chrono::seconds{extraOptions.ApiIdleTimeout};
    limits.requestTimeout = std::chrono::seconds{extraOptions.ApiRequestTimeout};
    if (extraOptions.ApiMaxConns != ExtraOptions{}.ApiMaxConns &&
        extraOptions.ApiMaxConns > budget.apiConns) {
        Logf("API connections at most {}: the open files limit ({}) leaves room for no more",
             budget.apiConns, budget.openFiles);
    }
    return limits;
}

void Bootstrap(ConfigT& cfg, boost::asio::io_context& ioc) {
    config = &cfg;
    printSummary(cfg);
    const auto limits = budgetResources();
    StartApiServer(ioc, cfg, limits);
    globalStats = NewStats(cfg);
    stats = globalStats->Stats.get();
    MountApiRoutes();
    if (!extraOptions.MetricsAddr.empty()) {
        StartMetricsServer(ioc, extraOptions.MetricsAddr, limits);
    }
}

int run(int argc, char** argv) {
    Logf("wexa-proxy v{} started\n", Version);
    BlockTermSignals();
    gonf::SetArgs(argc, argv);
    auto cfg = initConfig();
    if (fileTargets) {
        BlockReloadSignal();  // before any thread starts: the reloader takes SIGHUP
    }
    // Sockets a service manager opened for us (LISTEN_FDS): taken before any thread starts, as
    // the environment changes.
    auto inherited = TakeActivatedSockets(cfg->ListenUdpPorts, cfg->ListenTcpPorts);
    if (!inherited) {
        Fatal(inherited.error().Text());
    }

    // A peer that closes early must not end the process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    // One io_context thread serves everything that waits: the TCP listeners, connections and
    // senders, the API and its timers. UDP readers have threads of their own. It goes last,
    // after every object that owns a socket or timer of its own; the frames of tasks still
    // suspended then (a send waiting on a slow target) end with it, and hold what they use.
    boost::asio::io_context ioc{1};
    auto work = boost::asio::make_work_guard(ioc);
    // A handler that throws is reported and the loop goes on: this thread carries the API and
    // every TCP task, so it must not end before the stop.
    std::thread ioThread{[&ioc] {
        while (!RunGuarded("io thread handler", [&ioc] { ioc.run(); })) {
        }
    }};

    Bootstrap(*cfg, ioc);

    WaitGroup wg;
    StopToken ctx;
    globalStats->Runtime->StartCPUMonitoring(ctx);

    StartHeldLinesWriter(ioc, extraOptions.LogRateLimit);
    Pipeline pipeline{ioc, ctx, wg, extraOptions};
    // With TARGETS_RESOLVE the names are looked up before the first packet can come.
    std::unique_ptr<targetNames> names;
    std::vector<std::unique_ptr<targetRing>> rings;
    if (!extraOptions.TargetsResolve.empty()) {
        names = std::make_unique<targetNames>(
            pipeline.Splitter(), std::chrono::seconds{extraOptions.TargetsResolveSeconds});
        if (auto err = names->Begin(fileTargets ? *fileTargets
                                                : targetLists{cfg->Targets, cfg->MirrorTargets})) {
            Fatalf("config error: {}", err->Text());
        }
        rings = names->Rings();
    }
    pipeline.Start(std::move(*inherited), RingPointers(rings));
    pipeline.WaitBound();
    if (names) {
        names->Start();
    }
    std::unique_ptr<targetsReloader> reloader;
    if (fileTargets) {
        reloader = std::make_unique<targetsReloader>(extraOptions.TargetsFile, pipeline.Splitter(),
                                                     *cfg, *fileTargets, names.get());
        if (auto err = reloader->Start()) {
            Fatalf("targets file {}: {}", extraOptions.TargetsFile, err->Text());
        }
    }
    SetReady(true);
    // Only with NOTIFY_SOCKET set (systemd's Type=notify): READY=1 once every port is bound.
    auto notifier = StartServiceNotify(ioc, pipeline, *stats);

    auto term = TermChan();
    term.Wait();
    // A balancer that asks /readyz stops sending from here on; with a stop delay it has that
    // long to notice while the proxy still forwards what comes.
    SetReady(false);
    if (notifier) {
        notifier->Stopping();
    }
    if (extraOptions.StopDelay > 0) {
        Logf("stopping in {} s; a second signal stops at once", extraOptions.StopDelay);
        term.WaitFor(std::chrono::seconds{extraOptions.StopDelay});  // a year at most
    }

    reloader.reset();  // the targets stay as they are through the stop
    names.reset();
    ctx.Cancel();
    Log("Got TERM signal");
    Log("Waiting for listeners...");
    wg.Wait();
    pipeline.Join();
    const bool drained = Pipeline::Drain(shutdownGrace);
    WriteHeldLines(true);  // what LOG_RATE_LIMIT still holds back, before the last word
    logFinalCounters(drained);
    Log("all done, exiting");

    globalStats->Runtime->StopCPUMonitoring();
    work.reset();
    ioc.stop();
    ioThread.join();
    return 0;
}

}  // namespace
}  // namespace wexa

int main(int argc, char** argv) {
    // What escapes start-up or the stop is a fault like any other: said, and status 1.
    try {
        return wexa::run(argc, argv);
    } catch (...) {
        wexa::ReportEscaped("main", std::current_exception());
        return 1;
    }
}
