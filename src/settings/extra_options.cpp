#include "settings/extra_options.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/log.hpp"
#include "gonf/config.hpp"
#include "settings/config.hpp"
#include "settings/trusted_nets.hpp"

namespace wexa {

ExtraOptions extraOptions;

namespace {

struct extraField {
    const char* name;
    std::int64_t ExtraOptions::*field;
    std::int64_t least;
    std::int64_t most;
    const char* summary;  // the summary line's text before the value
};

const ExtraOptions defaults{};

// No bound but the type's.
constexpr std::int64_t unbounded = std::numeric_limits<std::int64_t>::max();
// A period in seconds: a year at most, so that a clock's time plus the period cannot overflow.
constexpr std::int64_t aYear = std::int64_t{365} * 24 * 3600;
// MiB of held TCP buffers: 1 TiB at most, so that the budget in bytes, doubled for the one
// packet that may pass it, cannot overflow.
constexpr std::int64_t mostHeldMemoryMb = std::int64_t{1} << 20;
// The receive buffer's socket option takes an int, and the kernel doubles what it grants.
constexpr std::int64_t mostReceiveBuffer = std::int64_t{1} << 30;

const std::vector<extraField>& extraFields() {
    static const std::vector<extraField> fields{
        {"api_max_conns", &ExtraOptions::ApiMaxConns, 1, unbounded, "API connections at most"},
        {"api_idle_timeout", &ExtraOptions::ApiIdleTimeout, 1, aYear, "API idle timeout"},
        {"api_request_timeout", &ExtraOptions::ApiRequestTimeout, 1, aYear, "API request timeout"},
        {"tcp_held_memory_mb", &ExtraOptions::TcpHeldMemoryMb, 1, mostHeldMemoryMb,
         "TCP held connections' buffers at most (MiB)"},
        {"stop_delay", &ExtraOptions::StopDelay, 0, aYear, "Stop delay after the first signal (s)"},
        {"mirror_every", &ExtraOptions::MirrorEvery, 0, unbounded, "Mirroring every Nth packet, N"},
        {"tcp_connect_timeout", &ExtraOptions::TcpConnectTimeout, 0, aYear,
         "TCP connect timeout (s)"},
        {"eject_after", &ExtraOptions::EjectAfter, 0, unbounded,
         "Targets ejected after failed sends in a row"},
        {"eject_seconds", &ExtraOptions::EjectSeconds, 1, aYear,
         "Ejected targets stay out for (s)"},
        {"log_rate_limit", &ExtraOptions::LogRateLimit, 0, unbounded,
         "Error lines a second of one kind for one target or port at most"},
        {"udp_receive_buffer", &ExtraOptions::UdpReceiveBuffer, 0, mostReceiveBuffer,
         "UDP receive buffer asked (bytes)"},
        {"udp_readers", &ExtraOptions::UdpReaders, 1, mostUdpReaders, "UDP readers per port"},
    };
    return fields;
}

}  // namespace

std::vector<gonf::Option> extraOptionList() {
    using namespace gonf;  // NOLINT(google-build-using-namespace): the declarations read as a table
    return {
        NewOption("api_max_conns",
                  {Env("API_MAX_CONNS"), Flag("api-max-conns"), Default(defaults.ApiMaxConns),
                   Desc("most API connections open at once; past it the longest idle one is "
                        "closed")}),
        NewOption(
            "api_idle_timeout",
            {Env("API_IDLE_TIMEOUT"), Flag("api-idle-timeout"), Default(defaults.ApiIdleTimeout),
             Desc("seconds an API connection may wait for its next request")}),
        NewOption("api_request_timeout",
                  {Env("API_REQUEST_TIMEOUT"), Flag("api-request-timeout"),
                   Default(defaults.ApiRequestTimeout),
                   Desc("seconds an API client has to send the header and body of a request")}),
        NewOption("tcp_held_memory_mb",
                  {Env("TCP_HELD_MEMORY_MB"), Flag("tcp-held-memory-mb"),
                   Default(defaults.TcpHeldMemoryMb),
                   Desc("MiB of buffers that open TCP connections may hold together")}),
        NewOption("stop_delay",
                  {Env("STOP_DELAY"), Flag("stop-delay"), Default(defaults.StopDelay),
                   Desc("seconds to go on forwarding after the first termination signal, with "
                        "/readyz at 503, before the listeners stop")}),
        NewOption("metrics_addr",
                  {Env("METRICS_ADDR"), Flag("metrics-addr"), Default(std::string{}),
                   Desc(fmt::format("host:port to serve /metrics, /livez and /readyz on (empty: "
                                    "off); at most {} connections, the longest idle closed for "
                                    "a newcomer",
                                    metricsMaxConns))}),
        NewOption("mirror_every",
                  {Env("MIRROR_EVERY"), Flag("mirror-every"), Default(defaults.MirrorEvery),
                   Desc("mirror only every Nth packet (the same ones every run); 0 or 1: every "
                        "packet")}),
        NewOption("trusted_senders",
                  {Env("TRUSTED_SENDERS"), Flag("trusted-senders"), Default(std::string{}),
                   Desc("comma-separated networks (a.b.c.d/n) whose packets' headers keep their "
                        "origin; other senders' are replaced by their address (empty: all)")}),
        NewOption("tcp_proxy_protocol",
                  {Env("TCP_PROXY_PROTOCOL"), Flag("tcp-proxy-protocol"), Default(false),
                   Desc("every TCP connection starts with a PROXY protocol header (v1 or v2), "
                        "whose source address is the packet's origin")}),
        NewOption("tcp_connect_timeout",
                  {Env("TCP_CONNECT_TIMEOUT"), Flag("tcp-connect-timeout"),
                   Default(defaults.TcpConnectTimeout),
                   Desc("seconds a TCP send may wait for its connection to be made; 0: as long "
                        "as the system retries")}),
        NewOption("eject_after",
                  {Env("EJECT_AFTER"), Flag("eject-after"), Default(defaults.EjectAfter),
                   Desc("failed sends in a row after which a target leaves its group's rotation "
                        "for a while; 0: never")}),
        NewOption("eject_seconds",
                  {Env("EJECT_SECONDS"), Flag("eject-seconds"), Default(defaults.EjectSeconds),
                   Desc("seconds an ejected target stays out before one packet tries it again")}),
        NewOption("log_rate_limit",
                  {Env("LOG_RATE_LIMIT"), Flag("log-rate-limit"), Default(defaults.LogRateLimit),
                   Desc("error lines a second of one kind for one target or port; the rest are "
                        "counted in one line a second (0: every line)")}),
        NewOption("udp_receive_buffer",
                  {Env("UDP_RECEIVE_BUFFER"), Flag("udp-receive-buffer"),
                   Default(defaults.UdpReceiveBuffer),
                   Desc("bytes of receive buffer to ask for each UDP listening socket (0: 8 MiB); "
                        "the size in force is logged at start")}),
        NewOption("udp_fast_path",
                  {Env("UDP_FAST_PATH"), Flag("udp-fast-path"), Default(false),
                   Desc("read and send UDP in batches on sockets kept open: much less CPU per "
                        "packet, but a target sees one source port per reader instead of a new "
                        "one per packet")}),
        NewOption("udp_readers",
                  {Env("UDP_READERS"), Flag("udp-readers"), Default(defaults.UdpReaders),
                   Desc("reader threads per UDP port, each on a socket of its own bound with "
                        "SO_REUSEPORT (at most 16)")}),
    };
}

MaybeError InitExtraOptions(ExtraOptions& x) {
    std::vector<gonf::Binding<ExtraOptions>> bindings;
    for (const auto& f : extraFields()) {
        bindings.emplace_back(f.name, f.field);
    }
    bindings.emplace_back("metrics_addr", &ExtraOptions::MetricsAddr);
    bindings.emplace_back("trusted_senders", &ExtraOptions::TrustedSenders);
    bindings.emplace_back("tcp_proxy_protocol", &ExtraOptions::TcpProxyProtocol);
    bindings.emplace_back("udp_fast_path", &ExtraOptions::UdpFastPath);
    if (auto err = optionTable().Parse(&x, bindings)) {
        return Error::Wrap("error parsing config", std::move(*err));
    }
    for (const auto& f : extraFields()) {
        if (x.*f.field < f.least) {
            return Error{fmt::format("error parsing config: error for {}: must be at least {}",
                                     f.name, f.least)};
        }
        if (x.*f.field > f.most) {
            return Error{fmt::format("error parsing config: error for {}: must be at most {}",
                                     f.name, f.most)};
        }
    }
    auto trusted = ParseNetList(x.TrustedSenders);
    if (!trusted) {
        return Error{fmt::format("error parsing config: error for trusted_senders: {}",
                                 trusted.error().Text())};
    }
    SetTrustedSenders(std::move(*trusted));
    return std::nullopt;
}

std::string ExtraSummary(const ExtraOptions& x) {
    std::string out;
    for (const auto& f : extraFields()) {
        if (x.*f.field != defaults.*f.field) {
            out += fmt::format("\t{}: {}\n", f.summary, x.*f.field);
        }
    }
    if (!x.MetricsAddr.empty()) {
        out += fmt::format("\tMetrics and health at {}/metrics, /livez, /readyz\n", x.MetricsAddr);
    }
    if (!x.TrustedSenders.empty()) {
        std::vector<std::string> nets;
        if (auto parsed = ParseNetList(x.TrustedSenders)) {
            for (const auto& net : *parsed) {
                nets.push_back(net.Text());
            }
        }
        out += fmt::format("\tHeaders' origins kept only from senders in {}\n", ListText(nets));
    }
    if (x.TcpProxyProtocol) {
        out += "\tTCP connections start with a PROXY protocol header\n";
    }
    if (x.UdpFastPath) {
        out += "\tUDP fast path: batched reads and sends, one source port per reader\n";
    }
    return out;
}

}  // namespace wexa
