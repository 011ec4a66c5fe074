/*
 * Builds the metrics page afresh at each request and serves it, with the two health probes, on a
 * listener of its own. CollectMetrics takes one snapshot of the readers' figures, hands it with a
 * shared familyList to the add functions in page order, and appends the build family; MetricsText
 * turns the result into text for the /metrics handler. The figures live elsewhere, in process-wide
 * objects and atomics that traffic keeps changing during the walk, so families on one page may
 * differ by a few packets. Several add functions leave their families out when their source is not
 * set up or their setting is off.
 */
#include "ops/metrics.hpp"

#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <sstream>

#include "api/router.hpp"
#include "common/log.hpp"
#include "common/proc_net_udp.hpp"
#include "common/task_guard.hpp"
#include "ops/readiness.hpp"
#include "packet/buffer_pools.hpp"
#include "relay/conn_room.hpp"
#include "relay/ejection.hpp"
#include "relay/fd_budget.hpp"
#include "relay/senders.hpp"
#include "relay/splitter.hpp"
#include "relay/tally.hpp"
#include "relay/target_names.hpp"
#include "relay/targets_reload.hpp"
#include "settings/config.hpp"
#include "settings/extra_options.hpp"
#include "settings/trusted_nets.hpp"
#include "stats/figures.hpp"
#include "stats/stats.hpp"
#include "stats/stats_stats.hpp"

namespace wexa {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using labelList = std::vector<ClientMetric::Label>;

// Families built one sample at a time; a family stays where it is while others are added.
class familyList {
public:
    // The reference stays good until take(), so a caller may hold several families at once and
    // fill them in one loop. Names are not compared: a second call with the same name adds a
    // second family instead of finding the first.
    MetricFamily& family(std::string name, std::string help, MetricType type) {
        return out.emplace_back(MetricFamily{std::move(name), std::move(help), type, {}});
    }
    // Call it once, after the last sample: the families are moved out in the order they were
    // added, and references handed out earlier then point at emptied ones.
    std::vector<MetricFamily> take() {
        return {std::make_move_iterator(out.begin()), std::make_move_iterator(out.end())};
    }

private:
    // A deque, since growing at the end leaves its elements in place; a vector would reallocate
    // and leave the references from family() dangling.
    std::deque<MetricFamily> out;
};

// The family's type picks the member of the metric that takes the value. Whatever is not a counter
// is written as a gauge, so histograms have to go through addHistogram.
template <class T>
void addSample(MetricFamily& f, T value, labelList labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    // The exposition carries doubles, so an integer is exact up to 2^53 and rounded to a nearby
    // value above that.
    const auto v = static_cast<double>(value);
    if (f.type == MetricType::Counter) {
        m.counter.value = v;
    } else {
        m.gauge.value = v;
    }
    f.metric.push_back(std::move(m));
}

// One histogram of the exposition from counts per bucket (not cumulative; the last is above
// the largest bound, which the +Inf bucket, the count, takes).
void addHistogram(MetricFamily& f, labelList labels, std::span<const std::uint64_t> buckets,
                  std::span<const double> bounds, double sum) {
    ClientMetric m;
    m.label = std::move(labels);
    // Running total, as the exposition wants cumulative buckets. With bounds {1, 2} and counts {3,
    // 4, 5} the buckets become 3 at 1 and 7 at 2, and the count ends at 12.
    std::uint64_t below = 0;
    // Indexing is unchecked: the caller must pass at least as many counts as bounds.
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        below += buckets[i];
        m.histogram.bucket.push_back({below, bounds[i]});
    }
    // What lies above the largest bound gets no bucket here, but has to be in the count.
    for (std::size_t i = bounds.size(); i < buckets.size(); ++i) {
        below += buckets[i];
    }
    m.histogram.sample_count = below;
    // The sum must be in the unit of the bounds, or averages taken from sum and count do not fit
    // the buckets.
    m.histogram.sample_sum = sum;
    f.metric.push_back(std::move(m));
}

// For a family with exactly one sample and no labels. Families with a sample per target, port or
// group call list.family once and addSample in a loop, so that their samples stay under one
// heading.
template <class T>
void single(familyList& list, std::string name, std::string help, MetricType type, T value) {
    addSample(list.family(std::move(name), std::move(help), type), value);
}

constexpr auto counter = MetricType::Counter;
constexpr auto gauge = MetricType::Gauge;
constexpr auto histogram = MetricType::Histogram;
// Enough for reading figures: each load is whole by itself, and no other data is reached on the
// strength of a value read. It gives no common moment for two counters.
constexpr auto relaxed = std::memory_order_relaxed;

// Until Bootstrap has set stats the families are left out, which a scraper can tell from a true
// count of 0.
void addTotals(familyList& list, const readerFigures& readers) {
    if (stats == nullptr) {
        return;
    }
    // Packets and bytes are worked out with the readers' own figures, which is why the snapshot is
    // passed in; the two error counts are single atomics in stats and are read directly.
    const auto counts = PacketCounts(*stats, readers);
    single(list, "wexa_proxy_received_packets_total", "Packets received on every listener.",
           counter, counts.ReceivedPackets);
    single(list, "wexa_proxy_received_bytes_total", "Bytes of the packets received.", counter,
           counts.ReceivedBytes);
    single(list, "wexa_proxy_receive_errors_total",
           "Failed receives: read errors and TCP read timeouts.", counter,
           stats->ReceiveErrors.load(relaxed));
    single(list, "wexa_proxy_sent_packets_total", "Packets sent, one per packet and target group.",
           counter, counts.SentPackets);
    single(list, "wexa_proxy_sent_bytes_total", "Bytes sent, headers included.", counter,
           counts.SentBytes);
    single(list, "wexa_proxy_send_errors_total", "Failed sends to any target.", counter,
           stats->SendErrors.load(relaxed));
}

// Opens the families first and then walks the targets once, giving each target a sample in every
// family. With no targets it returns before opening them, so the page shows no headings without
// samples.
void addTargets(familyList& list) {
    const auto targets = processTallies.targets();
    if (targets.empty()) {
        return;
    }
    auto& packets =
        list.family("wexa_proxy_target_sent_packets_total", "Packets sent to the target.", counter);
    auto& bytes = list.family("wexa_proxy_target_sent_bytes_total",
                              "Bytes sent to the target, headers included.", counter);
    auto& errors =
        list.family("wexa_proxy_target_send_errors_total", "Failed sends to the target.", counter);
    // With TARGETS_RESOLVE an address names the configured target it stands for.
    const bool named = !extraOptions.TargetsResolve.empty();
    for (const auto& t : targets) {
        // One label set serves all three counters, so their series can be matched with each other;
        // addSample takes it by value, and each sample gets its own copy.
        labelList labels{{"group", t->group}, {"target", t->url}, {"proto", t->proto}};
        if (named) {
            labels.push_back({"name", t->name});
        }
        addSample(packets, t->sent.packets.load(relaxed), labels);
        addSample(bytes, t->sent.bytes.load(relaxed), labels);
        addSample(errors, t->errors.load(relaxed), labels);
    }
    // Only with passive ejection on, so the exposition stays as it was without it.
    if (extraOptions.EjectAfter == 0) {
        return;
    }
    auto& ejections =
        list.family("wexa_proxy_target_ejections_total",
                    "Times the target left its group's rotation after failed sends.", counter);
    auto& ejected = list.family("wexa_proxy_target_ejected",
                                "1 while the target is out of its group's rotation after failed "
                                "sends, until a send to it gets through again; else 0.",
                                gauge);
    for (const auto& t : targets) {
        const labelList labels{{"group", t->group}, {"target", t->url}, {"proto", t->proto}};
        addSample(ejections, t->ejections.load(relaxed), labels);
        // Turned round on purpose: the gauge marks the exception, so a sum over the targets counts
        // those that are out.
        addSample(ejected, inRotation(*t) ? 0 : 1, labels);
    }
}

// The forward times of the groups in use, even before the first packet.
void addForwardTimes(familyList& list) {
    if (config == nullptr) {
        return;
    }
    // Worked out on the first call and kept. The bounds are held in nanoseconds but the family is
    // in seconds: 2500000 ns becomes 0.0025.
    static const auto bounds = [] {
        std::array<double, forwardBoundsNs.size()> seconds{};
        std::transform(forwardBoundsNs.begin(), forwardBoundsNs.end(), seconds.begin(),
                       [](std::int64_t ns) { return static_cast<double>(ns) / 1e9; });
        return seconds;
    }();
    const auto times = ForwardTimes();
    auto& latency = list.family(
        "wexa_proxy_forward_latency_seconds",
        "Time from a packet's receive to the end of its send to the group's target, sent or "
        "failed.",
        histogram);
    // Index 0 is the main group and index 1 the mirror, the order the labels below rely on.
    // Without mirroring the mirror's histogram is left out instead of standing at zero.
    const std::size_t groups = config->mirroring ? 2 : 1;
    for (std::size_t g = 0; g < groups; ++g) {
        const auto& t = times.groups.at(g);
        addHistogram(latency, {{"group", g == 0 ? "main" : "mirror"}}, t.buckets, bounds,
                     static_cast<double>(t.sumNs) / 1e9);
    }
}

// Only with the fast path on: the default path's receives take one datagram each.
void addBatchFill(familyList& list, const readerFigures& readers) {
    if (!extraOptions.UdpFastPath || readers.batchFills.empty()) {
        return;
    }
    // The same numbers as doubles, which is what addHistogram takes; no change of unit, unlike the
    // forward times.
    static const auto bounds = [] {
        std::array<double, batchFillBounds.size()> out{};
        std::transform(batchFillBounds.begin(), batchFillBounds.end(), out.begin(),
                       [](std::uint64_t n) { return static_cast<double>(n); });
        return out;
    }();
    auto& fill = list.family("wexa_proxy_udp_receive_batch_packets",
                             "Datagrams each batched receive (recvmmsg) of the UDP port's readers "
                             "took; a reader whose receives fill up falls behind.",
                             histogram);
    // The count is the number of receives and the sum the datagrams they took, so sum over count
    // is the mean fill: 4 receives that took 100 datagrams give 25.
    for (const auto& [port, f] : readers.batchFills) {
        addHistogram(fill, {{"port", std::to_string(port)}}, f.buckets, bounds,
                     static_cast<double>(f.datagrams));
    }
}

// Works in two passes: the tallies' own counters for every port, then, for UDP ports only, figures
// that are partly the kernel's. The second pass is kept apart so its families open only when a UDP
// port exists.
void addPorts(familyList& list) {
    const auto ports = processTallies.ports();
    if (ports.empty()) {
        return;
    }
    auto& packets = list.family("wexa_proxy_listener_received_packets_total",
                                "Packets received on the listening port.", counter);
    auto& bytes = list.family("wexa_proxy_listener_received_bytes_total",
                              "Bytes of the packets received on the listening port.", counter);
    auto& errors = list.family("wexa_proxy_listener_receive_errors_total",
                               "Failed receives on the listening port.", counter);
    for (const auto& p : ports) {
        const labelList labels{{"proto", p->proto}, {"port", std::to_string(p->port)}};
        addSample(packets, p->received.packets.load(relaxed), labels);
        addSample(bytes, p->received.bytes.load(relaxed), labels);
        addSample(errors, p->errors.load(relaxed), labels);
    }
    // Spares a proxy with TCP ports only the read of the kernel's tables and three families
    // without samples.
    const bool anyUdp =
        std::any_of(ports.begin(), ports.end(), [](const auto& p) { return p->proto == "udp"; });
    if (!anyUdp) {
        return;
    }
    // Read once for all ports and looked up by socket inode below, so the ports' figures come from
    // the same read.
    const auto kernel = ReadUdpTables();
    auto& drops = list.family(
        "wexa_proxy_udp_kernel_drops_total",
        "Datagrams the kernel dropped on the UDP port's socket, most often a full receive queue.",
        counter);
    auto& queued = list.family("wexa_proxy_udp_receive_queue_bytes",
                               "Bytes waiting in the UDP port's receive queue.", gauge);
    auto& buffer = list.family(
        "wexa_proxy_udp_receive_buffer_bytes",
        "The UDP port's receive buffer as the kernel reports it (its overhead included).", gauge);
    for (const auto& p : ports) {
        if (p->proto != "udp") {
            continue;
        }
        // Summed over the port's sockets: one per reader.
        udpSocketFigures now;
        for (const auto& inode : p->inodes) {
            // A socket the tables do not list adds nothing; the port still gets its samples from
            // the others.
            if (const auto found = kernel.find(inode.load(relaxed)); found != kernel.end()) {
                now.drops += found->second.drops;
                now.receiveQueue += found->second.receiveQueue;
            }
        }
        const labelList labels{{"port", std::to_string(p->port)}};
        // The kernel counts drops per socket, and that count goes when the socket does, so
        // earlierDrops is added to what the present sockets show. With 10 earlier drops and two
        // sockets at 3 and 4 the sample is 17.
        addSample(drops, p->earlierDrops.load(relaxed) + now.drops, labels);
        addSample(queued, now.receiveQueue, labels);
        // Taken from the port's tally as one value, not summed over the sockets as the queue is.
        addSample(buffer, p->receiveBuffer.load(relaxed), labels);
    }
}

void addPools(familyList& list, const readerFigures& readers) {
    // Null while no pool statistics are set up; the pool families are then absent.
    const poolStats* ps = processPoolStats;
    if (ps == nullptr) {
        return;
    }
    // The lock lives only inside this lambda: the figures are copied out under it, and the
    // families with their strings are built after it is released, so a scrape holds up the pools
    // as briefly as it can.
    const auto figures = [ps, &readers] {
        const auto lock = ps->RLocker();
        return PoolFigures(*ps, readers);
    }();
    single(list, "wexa_proxy_envelopes_in_lease", "Packets in flight: envelopes not given back.",
           gauge, figures.EnvelsInLease);
    const auto& leased = figures.SlabsLeased;
    const auto bytesInLease = figures.BytesInLease;
    auto& buffers = list.family("wexa_proxy_buffers_leased",
                                "Packet buffers in lease, by the capacity of their class.", gauge);
    // One series per buffer capacity, with the capacity in bytes as the label.
    for (const auto& [size, count] : leased) {
        addSample(buffers, count, {{"size_bytes", std::to_string(size)}});
    }
    single(list, "wexa_proxy_buffer_bytes_in_lease", "Capacity of the packet buffers in lease.",
           gauge, bytesInLease);
}

// Sets use against limit for each share of the descriptor budget, then adds the held connections'
// memory, which is limited in bytes and so has families of its own.
void addBudget(familyList& list) {
    const fdBudget& budget = FdBudgetInForce();
    auto& inUse = list.family("wexa_proxy_fd_budget_in_use",
                              "Descriptors in use out of each share of the budget.", gauge);
    auto& limit = list.family("wexa_proxy_fd_budget_limit",
                              "The most descriptors each share of the budget allows.", gauge);
    struct share {
        const char* use;
        std::int64_t now;
        std::int64_t most;
    };
    // Each row feeds both families under the same use label, so dividing one by the other gives
    // the fill of each share. A new share needs a row here and a larger array size.
    const std::array<share, 3> shares{{
        {"held_connections", TcpConnectionsHeld(), budget.heldConns},
        {"waiting_sends", TcpSendsWaiting(), budget.waitingSends},
        // What the API server holds to: API_MAX_CONNS may be below the budget's quarter.
        {"api_connections", ApiConnectionsOpen(), ApiConnectionsLimit()},
    }};
    for (const auto& s : shares) {
        addSample(inUse, s.now, {{"use", s.use}});
        addSample(limit, s.most, {{"use", s.use}});
    }
    // Read afresh, not taken from the share above, so the two can differ by a connection that came
    // or went in between.
    single(list, "wexa_proxy_tcp_connections_held",
           "Accepted TCP connections still sending their packet.", gauge, TcpConnectionsHeld());
    single(list, "wexa_proxy_tcp_held_bytes",
           "Capacity of the buffers the held TCP connections lease.", gauge, TcpHeldBytes());
    // Comes from the TcpHeldMemoryMb setting, turned into bytes at start-up: 64 gives 67108864.
    single(list, "wexa_proxy_tcp_held_bytes_limit",
           "The most buffer capacity the held TCP connections may lease together.", gauge,
           budget.heldBytes);
    single(list, "wexa_proxy_tcp_sends_waiting",
           "TCP sends waiting for a connection or for the target's window.", gauge,
           TcpSendsWaiting());
}

// Has no guard, so both families are on every page. The ready gauge falls to 0 as soon as the
// termination signal is taken, while a stop delay may still keep the proxy forwarding.
void addHealth(familyList& list) {
    single(list, "wexa_proxy_ready", "1 while the proxy takes traffic (what /readyz says).", gauge,
           Ready() ? 1 : 0);
    single(list, "wexa_proxy_escaped_exceptions_total",
           "Exceptions that ended a task: each is logged, the proxy goes on.", counter,
           EscapedExceptions());
}

// Listed only with TRUSTED_SENDERS set, so the page stays as it was without it.
void addTraffic(familyList& list) {
    if (TrustedSenders().empty()) {
        return;
    }
    single(list, "wexa_proxy_untrusted_origins_total",
           "Packets from senders outside TRUSTED_SENDERS whose header's origin was replaced by "
           "the sender's address.",
           counter, UntrustedOrigins());
}

// Listed only with TARGETS_FILE set.
void addTargetReloads(familyList& list) {
    const auto figures = TargetReloadFigures();
    if (!figures) {
        return;
    }
    auto& reloads = list.family("wexa_proxy_target_reloads_total",
                                "Reads of the targets file after the start, by result.", counter);
    // Both results are listed even at 0, so a first failure shows as a rise from 0 and not as a
    // new series.
    addSample(reloads, figures->ok, {{"result", "ok"}});
    addSample(reloads, figures->errors, {{"result", "error"}});
    single(list, "wexa_proxy_target_last_reload_timestamp_seconds",
           "When the targets in force were read from the targets file (Unix time).", gauge,
           figures->lastOkUnix);
    auto& sizes = list.family("wexa_proxy_targets", "Targets in force in the group's list.", gauge);
    addSample(sizes, figures->mainTargets, {{"group", "main"}});
    addSample(sizes, figures->mirrorTargets, {{"group", "mirror"}});
}

// Listed only with TARGETS_RESOLVE set.
void addTargetLookups(familyList& list) {
    const auto figures = TargetLookupFigures();
    if (!figures) {
        return;
    }
    single(list, "wexa_proxy_target_lookup_errors_total",
           "Look-ups of target names that failed or found no IPv4 address (the name's last "
           "addresses stay in force).",
           counter, figures->errors);
}

// The fields of /proc/self/stat after the command name, field 3 first.
std::vector<std::string> selfStatFields() {
    std::ifstream in{"/proc/self/stat"};
    const std::string text{std::istreambuf_iterator<char>{in}, {}};
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
    // in the text ends it: in "12 (a) b) S 1" the fields start at S.
    const auto close = text.rfind(')');
    std::vector<std::string> out;
    if (close == std::string::npos) {
        // An unreadable or odd file gives an empty list, which addProcess takes as too few fields.
        return out;
    }
    std::istringstream rest{text.substr(close + 1)};
    // Element i is field i + 3 in the numbering of the proc manual page. Moving the word out is
    // fine, as the next read clears the string first.
    for (std::string word; rest >> word;) {
        out.push_back(std::move(word));
    }
    return out;
}

// Seconds since the Unix epoch at which the system booted, from the btime line; empty if the line
// is absent or has no number.
std::optional<double> bootTime() {
    std::ifstream in{"/proc/stat"};
    for (std::string key; in >> key;) {
        if (key == "btime") {
            double t = 0;
            if (in >> t) {
                return t;
            }
            return std::nullopt;
        }
        // Drops the rest of the line, so that only the first word of each line is compared as a
        // key.
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

// Uses the process_ names common to Prometheus client libraries, so ready-made dashboards find
// them. The sources are read one after another, and one that fails costs only the families that
// depend on it.
void addProcess(familyList& list) {
    if (const auto cpu = readProcessCpuTime()) {
        single(list, "process_cpu_seconds_total",
               "Total user and system CPU time spent in seconds.", counter, *cpu);
    }
    // Fields 22 (starttime, clock ticks after boot), 23 (vsize, bytes), 24 (rss, pages).
    const auto fields = selfStatFields();
    // The list starts at field 3, so field 22 is at index 19, and the next two at 20 and 21.
    constexpr std::size_t startField = 22 - 3;
    constexpr std::size_t vsizeField = 23 - 3;
    constexpr std::size_t rssField = 24 - 3;
    // rssField is the largest of the three indexes, so this one test covers them all.
    if (fields.size() > rssField) {
        const auto pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
        single(list, "process_virtual_memory_bytes", "Virtual memory size in bytes.", gauge,
               std::stod(fields[vsizeField]));
        // The kernel gives this in pages, unlike the virtual size above: 2500 pages of 4096 bytes
        // are 10240000 bytes.
        single(list, "process_resident_memory_bytes", "Resident memory size in bytes.", gauge,
               std::stod(fields[rssField]) * pageSize);
        const auto boot = bootTime();
        const auto ticks = ::sysconf(_SC_CLK_TCK);
        // sysconf gives -1 on failure, and the ticks are a divisor below.
        if (boot && ticks > 0) {
            // Boot time plus the start's distance from it: with boot at 1700000000, 12345 ticks
            // and 100 ticks a second, the result is 1700000123.45.
            single(list, "process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.", gauge,
                   *boot + std::stod(fields[startField]) / static_cast<double>(ticks));
        }
    }
    // The error_code forms of the iterator are used so that a failed read of the directory leaves
    // out one gauge instead of throwing and losing the page.
    std::error_code ec;
    std::int64_t open = 0;
    for (std::filesystem::directory_iterator it{"/proc/self/fd", ec}, end; !ec && it != end;
         it.increment(ec)) {
        // The descriptor that the walk itself holds open on the directory is among those counted.
        ++open;
    }
    // An error part of the way through ends the loop too; the partial count is then dropped, not
    // shown as the total.
    if (!ec) {
        single(list, "process_open_fds", "Number of open file descriptors.", gauge, open);
    }
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        // The soft limit, the one that opening a file runs into; no limit is shown as -1.
        single(list, "process_max_fds", "Maximum number of open file descriptors.", gauge,
               lim.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(lim.rlim_cur));
    }
}

// The build's own family, kept in a registry of its own.
std::shared_ptr<prometheus::Registry> buildRegistry() {
    // Made on the first call and shared by later ones, so the gauge is registered and set once
    // however often the page is asked for.
    static const auto registry = [] {
        auto r = std::make_shared<prometheus::Registry>();
        prometheus::BuildGauge()
            .Name("wexa_proxy_build_info")
            .Help("The proxy's version; always 1.")
            .Labels({{"version", Version}})
            .Register(*r)
            .Add({})
            .Set(1);
        return r;
    }();
    return registry;
}

}  // namespace

// The order of the calls is the order of the families on the page. An addition that needs the list
// has to come before take(), which empties it.
std::vector<MetricFamily> CollectMetrics() {
    familyList list;
    // One walk over the readers' caches serves the totals and the pools.
    const auto readers = ReaderFigures();
    addTotals(list, readers);
    addTargets(list);
    addForwardTimes(list);
    addPorts(list);
    addBatchFill(list, readers);
    addPools(list, readers);
    addBudget(list);
    addHealth(list);
    addTraffic(list);
    addTargetReloads(list);
    addTargetLookups(list);
    addProcess(list);
    auto out = list.take();
    auto build = buildRegistry()->Collect();
    std::move(build.begin(), build.end(), std::back_inserter(out));
    return out;
}

// The whole page is built in memory for each call; nothing is kept between scrapes.
std::string MetricsText() { return prometheus::TextSerializer{}.Serialize(CollectMetrics()); }

// The handlers read the state when asked, not when the routes are made, so the routes can be
// mounted before the proxy is ready.
std::shared_ptr<const apiRouter> MetricsRoutes() {
    auto routes = std::make_shared<apiRouter>();
    routes->handleExact("/metrics", [](const apiRequest&, apiResponse& w) {
        // Has to name the text format that MetricsText writes, since a scraper picks its parser by
        // it.
        w.setHeader("Content-Type", metricsContentType);
        w.body = MetricsText();
    });
    // Looks at no state: that an answer comes at all is the sign of life. It stays 200 during
    // start-up and a stop delay, when /readyz says 503, so a supervisor does not restart a proxy
    // that is only not ready.
    routes->handleExact("/livez",
                        [](const apiRequest&, apiResponse& w) { writeText(w, 200, "ok\n"); });
    routes->handleExact("/readyz", [](const apiRequest&, apiResponse& w) {
        if (Ready()) {
            writeText(w, 200, "ready\n");
        } else {
            writeText(w, 503, "not ready\n");
        }
    });
    return routes;
}

void StartMetricsServer(boost::asio::io_context& ioc, const std::string& addr, apiLimits limits) {
    // limits is this function's own copy, so the cap holds for the metrics listener and leaves the
    // API server's limit as it was. A lower limit from the descriptor budget still wins.
    limits.maxConns = std::min(limits.maxConns, metricsMaxConns);
    // Bootstrap calls this before the pipeline starts, so an address that cannot be used ends the
    // start before the pipeline takes a packet.
    auto port = startRoutesServerOn(ioc, addr, limits, MetricsRoutes());
    if (!port) {
        // Named, since the address errors read like the API port's.
        Fatal(Error::Wrap("metrics listener", port.error()).Text());
    }
}

}  // namespace wexa
