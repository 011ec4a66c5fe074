/*
 * Drives a set of options from one table, in which each row ties an option's name, environment
 * variable and flag to a member of ExtraOptions, with its bounds and its texts. From the rows
 * extraOptionList makes the option declarations, InitExtraOptions the bindings and the range
 * checks, and ExtraSummary the lines for values that differ from the defaults. The defaults come
 * from a default-constructed ExtraOptions, so declaration and summary agree on them.
 * InitExtraOptions has to succeed before the record's values can be relied on to be in range; on
 * its way it also hands the parsed sender networks to SetTrustedSenders.
 */
#include "settings/extra_options.hpp"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "gonf/config.hpp"
#include "settings/config.hpp"
#include "settings/trusted_nets.hpp"

namespace wexa {

// InitExtraOptions and ExtraSummary work on the record they are passed and never touch this one by
// themselves, so a caller can fill and print a separate record without changing the process-wide
// values.
ExtraOptions extraOptions;

namespace {

// A period in seconds: a year at most, so that a clock's time plus the period cannot overflow.
constexpr std::int64_t aYear = std::int64_t{365} * 24 * 3600;
// MiB of held TCP buffers: 1 TiB at most, so that the budget in bytes, doubled for the one
// packet that may pass it, cannot overflow.
constexpr std::int64_t mostHeldMemoryMb = std::int64_t{1} << 20;
// The receive buffer's socket option takes an int, and the kernel doubles what it grants.
constexpr std::int64_t mostReceiveBuffer = std::int64_t{1} << 30;

// The trusted networks as the proxy reads them ("10.0.0.0/8 192.0.2.7/32").
std::string netsAsParsed(const std::string& value) {
    // Stays empty when the text does not parse: this function has no way to report an error, so it
    // returns ListText of an empty list instead. A text that InitExtraOptions accepted has already
    // passed the same ParseNetList call.
    std::vector<std::string> nets;
    if (auto parsed = ParseNetList(value)) {
        for (const auto& net : *parsed) {
            // Text() is taken from the parsed network, not from the operator's spelling, so the
            // summary shows what the parser understood: an address given without a prefix length
            // appears with its /32.
            nets.push_back(net.Text());
        }
    }
    return ListText(nets);
}

// The one source of default values. extraOptionList declares them to the parser and ExtraSummary
// compares against them, so changing an initializer in ExtraOptions changes both together. A
// default written a second time elsewhere could drift, and the summary would then list options
// nobody set or hide ones that were.
const ExtraOptions& defaults() {
    // Built on the first call, which C++ makes safe from several threads, so a caller running
    // during static initialization still gets a complete object.
    static const ExtraOptions d{};
    return d;
}

}  // namespace

// To add an option, add its member to ExtraOptions and one row here; declaration, binding, integer
// bounds and summary line follow from the row. Rules on a string's content do not: those need a
// check of their own in InitExtraOptions. The order of the rows is the order of the options, of
// the summary lines and of the range checks, so it also decides which of several bad integers is
// reported. Designated initializers must follow the member order of extraOptionRow, hence least
// before most and shown between summary and docs.
const std::vector<extraOptionRow>& extraOptionRows() {
    // Built once and kept until the process ends, so callers may hold the reference or pointers to
    // rows. Some texts are formatted from constants when the table is built, which keeps the
    // limits they quote equal to the ones enforced. Each summary is itself a format string: it may
    // hold one {} for the value or none, and a literal brace in it would have to be doubled,
    // otherwise formatting throws when ExtraSummary reaches that row.
    static const std::vector<extraOptionRow> rows{
        {
            .name = "api_max_conns",
            .env = "API_MAX_CONNS",
            .flag = "api-max-conns",
            .field = &ExtraOptions::ApiMaxConns,
            .least = 1,
            .help = "most API connections open at once; past it the longest idle one is closed",
            .summary = "API connections at most: {}",
            .docs = {.meaning = "API connections open at once; a quarter of the descriptor "
                                "reserve caps it (32 with the common limit of 1024, 256 from a "
                                "limit of 8192 up)"},
        },
        {
            .name = "api_idle_timeout",
            .env = "API_IDLE_TIMEOUT",
            .flag = "api-idle-timeout",
            .field = &ExtraOptions::ApiIdleTimeout,
            .least = 1,
            .most = aYear,
            .help = "seconds an API connection may wait for its next request",
            .summary = "API idle timeout: {}",
            .docs = {.meaning = "seconds a kept-alive API connection may wait for its next "
                                "request",
                     .arg = "SECONDS"},
        },
        {
            .name = "api_request_timeout",
            .env = "API_REQUEST_TIMEOUT",
            .flag = "api-request-timeout",
            .field = &ExtraOptions::ApiRequestTimeout,
            .least = 1,
            .most = aYear,
            .help = "seconds an API client has to send the header and body of a request",
            .summary = "API request timeout: {}",
            .docs = {.meaning = "seconds an API client has to send one request, header and "
                                "body; a new connection's first request too",
                     .arg = "SECONDS"},
        },
        {
            .name = "tcp_held_memory_mb",
            .env = "TCP_HELD_MEMORY_MB",
            .flag = "tcp-held-memory-mb",
            .field = &ExtraOptions::TcpHeldMemoryMb,
            .least = 1,
            .most = mostHeldMemoryMb,
            .help = "MiB of buffers that open TCP connections may hold together",
            .summary = "TCP held connections' buffers at most (MiB): {}",
            .docs = {.meaning = "MiB of buffers the TCP connections held open may take "
                                "together, growth included (64 KiB each at first, so 16 "
                                "connections a MiB); a longer packet is refused (see \"Running "
                                "it safely\")",
                     .arg = "MIB"},
        },
        {
            .name = "stop_delay",
            .env = "STOP_DELAY",
            .flag = "stop-delay",
            .field = &ExtraOptions::StopDelay,
            .most = aYear,
            .help = "seconds to go on forwarding after the first termination signal, with "
                    "/readyz at 503, before the listeners stop",
            .summary = "Stop delay after the first signal (s): {}",
            .docs = {.meaning = "seconds the proxy goes on forwarding after the first SIGTERM, "
                                "SIGINT or SIGQUIT, with `/readyz` already at 503, before its "
                                "listeners stop (see \"Monitoring\"); a second signal ends the "
                                "wait",
                     .arg = "SECONDS"},
        },
        {
            .name = "mirror_every",
            .env = "MIRROR_EVERY",
            .flag = "mirror-every",
            .field = &ExtraOptions::MirrorEvery,
            .help = "mirror only every Nth packet (the same ones every run); 0 or 1: every "
                    "packet",
            .summary = "Mirroring every Nth packet, N: {}",
            .docs = {.meaning = "the mirror group gets only every Nth packet, the same ones "
                                "every run; 0 and 1 mirror every packet",
                     .defaultNote = "every packet"},
        },
        {
            .name = "tcp_connect_timeout",
            .env = "TCP_CONNECT_TIMEOUT",
            .flag = "tcp-connect-timeout",
            .field = &ExtraOptions::TcpConnectTimeout,
            .most = aYear,
            .help = "seconds a TCP send may wait for its connection to be made; 0: as long as "
                    "the system retries",
            .summary = "TCP connect timeout (s): {}",
            .docs = {.meaning = "seconds a TCP send may wait for its connection to be made; "
                                "past it the send is a send error, \"... dial tcp HOST:PORT: "
                                "i/o timeout\" (see \"Targets that fail\"); 0 waits as long as "
                                "the system retries",
                     .defaultNote = "off",
                     .arg = "SECONDS"},
        },
        {
            .name = "eject_after",
            .env = "EJECT_AFTER",
            .flag = "eject-after",
            .field = &ExtraOptions::EjectAfter,
            .help = "failed sends in a row after which a target leaves its group's rotation for "
                    "a while; 0: never",
            .summary = "Targets ejected after failed sends in a row: {}",
            .docs = {.meaning = "failed sends in a row after which a target leaves its group's "
                                "rotation for `EJECT_SECONDS` (see \"Targets that fail\")",
                     .defaultNote = "off"},
        },
        {
            .name = "eject_seconds",
            .env = "EJECT_SECONDS",
            .flag = "eject-seconds",
            .field = &ExtraOptions::EjectSeconds,
            .least = 1,
            .most = aYear,
            .help = "seconds an ejected target stays out before one packet tries it again",
            .summary = "Ejected targets stay out for (s): {}",
            .docs = {.meaning = "seconds an ejected target stays out before one packet tries it "
                                "again",
                     .arg = "SECONDS"},
        },
        {
            .name = "log_rate_limit",
            .env = "LOG_RATE_LIMIT",
            .flag = "log-rate-limit",
            .field = &ExtraOptions::LogRateLimit,
            .help = "error lines a second of one kind for one target or port; the rest are "
                    "counted in one line a second (0: every line)",
            .summary = "Error lines a second of one kind for one target or port at most: {}",
            .docs = {.meaning = "error lines per second of one kind for one target or listening "
                                "port; the rest are summed up in one line a second (see \"Quiet "
                                "logs under a storm of errors\")",
                     .defaultNote = "off"},
        },
        {
            .name = "udp_receive_buffer",
            .env = "UDP_RECEIVE_BUFFER",
            .flag = "udp-receive-buffer",
            .field = &ExtraOptions::UdpReceiveBuffer,
            .most = mostReceiveBuffer,
            .help = "bytes of receive buffer to ask for each UDP listening socket (0: 8 MiB); "
                    "the size in force is logged at start",
            .summary = "UDP receive buffer asked (bytes): {}",
            .docs = {.meaning = "bytes of receive buffer to ask for each UDP listening socket; "
                                "when set, the start logs what was asked and what the kernel "
                                "gives (\"UDP receive buffer on ':P': N bytes asked, M in "
                                "force\"; the kernel's figure counts its own overhead, so it is "
                                "twice what it granted)",
                     .defaultNote = "8 MiB",
                     .arg = "BYTES"},
        },
        {
            .name = "udp_readers",
            .env = "UDP_READERS",
            .flag = "udp-readers",
            .field = &ExtraOptions::UdpReaders,
            .least = 1,
            .most = mostUdpReaders,
            .help = fmt::format("reader threads per UDP port, each on a socket of its own bound "
                                "with SO_REUSEPORT (at most {})",
                                mostUdpReaders),
            .summary = "UDP readers per port: {}",
            .docs = {.meaning = "reader threads per UDP port, each on a socket of its own bound "
                                "with `SO_REUSEPORT`"},
        },
        {
            .name = "metrics_addr",
            .env = "METRICS_ADDR",
            .flag = "metrics-addr",
            .field = &ExtraOptions::MetricsAddr,
            .help = fmt::format("host:port to serve /metrics, /livez and /readyz on (empty: off); "
                                "at most {} connections, the longest idle closed for a newcomer",
                                metricsMaxConns),
            .summary = "Metrics and health at {}/metrics, /livez, /readyz",
            .docs = {.meaning = fmt::format("`host:port` of the metrics and health listener "
                                            "(`/metrics`, `/livez`, `/readyz`; see "
                                            "\"Monitoring\"); an empty host listens on every "
                                            "address; at most {} connections open; packets are "
                                            "timed for the forward latency only while it is set",
                                            metricsMaxConns),
                     .defaultNote = "off",
                     .arg = "HOST:PORT"},
        },
        {
            .name = "trusted_senders",
            .env = "TRUSTED_SENDERS",
            .flag = "trusted-senders",
            .field = &ExtraOptions::TrustedSenders,
            .help = "comma-separated networks (a.b.c.d/n) whose packets' headers keep their "
                    "origin; other senders' are replaced by their address (empty: all)",
            .summary = "Headers' origins kept only from senders in {}",
            .shown = netsAsParsed,
            .docs = {.meaning = "comma-separated IPv4 networks (`10.0.0.0/8`, `192.0.2.7`, "
                                "`::ffff:10.0.0.0/104`) whose packets' headers keep their "
                                "origin; from other senders the proxy writes the sender's "
                                "address (see \"Running it safely\")",
                     .defaultNote = "every sender",
                     .arg = "NETS"},
        },
        {
            .name = "tcp_proxy_protocol",
            .env = "TCP_PROXY_PROTOCOL",
            .flag = "tcp-proxy-protocol",
            .field = &ExtraOptions::TcpProxyProtocol,
            .help = "every TCP connection starts with a PROXY protocol header (v1 or v2), whose "
                    "source address is the packet's origin",
            .summary = "TCP connections start with a PROXY protocol header",
            .docs = {.meaning = "every TCP connection starts with a PROXY protocol header (v1 or "
                                "v2) whose source address is the packet's origin (see \"Behind "
                                "a layer-4 balancer\")"},
        },
        {
            .name = "udp_fast_path",
            .env = "UDP_FAST_PATH",
            .flag = "udp-fast-path",
            .field = &ExtraOptions::UdpFastPath,
            .help = "read and send UDP in batches on sockets kept open: much less CPU per "
                    "packet, but a target sees one source port per reader instead of a new one "
                    "per packet",
            .summary = "UDP fast path: batched reads and sends, one source port per reader",
            .docs = {.meaning = "read and send UDP in batches on sockets kept open: much less "
                                "CPU per packet, but targets see one source port per reader "
                                "instead of a new one per packet (see \"The fast UDP path and "
                                "more readers per port\")"},
        },
        {
            .name = "targets_file",
            .env = "TARGETS_FILE",
            .flag = "targets-file",
            .field = &ExtraOptions::TargetsFile,
            .help = "file naming the targets ('targets = ...', 'mirror_targets = ...') instead "
                    "of WEXA_TARGETS and WEXA_MIRROR_TARGETS; read again on SIGHUP and when it "
                    "changes (empty: off)",
            .summary = "Targets from {}, read again on SIGHUP and when it changes",
            .docs = {.meaning = "a file naming the main and mirror targets instead of "
                                "`WEXA_TARGETS` and `WEXA_MIRROR_TARGETS` (naming both is a "
                                "start error), read again on SIGHUP and when it changes (see "
                                "\"Changing targets while it runs\")",
                     .defaultNote = "off",
                     .arg = "PATH"},
        },
        {
            .name = "targets_resolve",
            .env = "TARGETS_RESOLVE",
            .flag = "targets-resolve",
            .field = &ExtraOptions::TargetsResolve,
            .help = "'all': a target named by a host name stands for every IPv4 address the "
                    "name resolves to, each a target of its own (empty: off)",
            .summary = "Target names stand for every IPv4 address they resolve to ({})",
            .docs = {.meaning = "`all`: a target named by a host name stands for every IPv4 "
                                "address the name resolves to, each a target of its own in the "
                                "group's ring, sorted, looked up again every "
                                "`TARGETS_RESOLVE_SECONDS` (see \"Changing targets while it "
                                "runs\")",
                     .defaultNote = "off",
                     .arg = "all"},
        },
        {
            .name = "targets_resolve_seconds",
            .env = "TARGETS_RESOLVE_SECONDS",
            .flag = "targets-resolve-seconds",
            .field = &ExtraOptions::TargetsResolveSeconds,
            .least = 1,
            .most = aYear,
            .help = "seconds between the look-ups of the target names with TARGETS_RESOLVE=all",
            .summary = "Target names looked up every {} s",
            .docs = {.meaning = "seconds between the look-ups of the target names with "
                                "`TARGETS_RESOLVE=all`"},
        },
    };
    return rows;
}

// Returns a fresh list on each call, with one option per row in table order. The bounds are not
// part of the declaration, so a value outside them gets through parsing and is caught only by the
// loop in InitExtraOptions.
std::vector<gonf::Option> extraOptionList() {
    std::vector<gonf::Option> options;
    for (const auto& row : extraOptionRows()) {
        std::vector<gonf::Param> params{gonf::Env(row.env), gonf::Flag(row.flag),
                                        gonf::Desc(row.help)};
        // The field is a variant of member pointers of different types. The generic lambda is
        // instantiated for each of them, so Default receives the value in the member's own type,
        // an integer for stop_delay and a string for metrics_addr, without a switch over types. A
        // further alternative in the variant needs no change here as long as Default accepts its
        // type.
        std::visit([&](auto f) { params.push_back(gonf::Default(defaults().*f)); }, row.field);
        options.push_back(gonf::NewOption(row.name, params));
    }
    return options;
}

// Works in a fixed order: parse into x, check the integers, then the network list, then
// targets_resolve. The first failure ends it and is the only one reported. x is not restored on
// failure: after a range error it still holds the rejected value, so a caller must not go on with
// the record once an error has come back.
MaybeError InitExtraOptions(ExtraOptions& x) {
    std::vector<gonf::Binding<ExtraOptions>> bindings;
    for (const auto& row : extraOptionRows()) {
        // The row's name is the key that joins a member to its option; extraOptionList declares
        // the options under the same names. Taking both from the row means a renamed option cannot
        // lose its member.
        std::visit([&](auto f) { bindings.emplace_back(row.name, f); }, row.field);
    }
    // A MaybeError that holds something means failure, so the branch is the error path. The error
    // is moved into the wrapper, which puts the same prefix in front that the checks below write
    // by hand, so all failures of this function start alike.
    if (auto err = optionTable().Parse(&x, bindings)) {
        return Error::Wrap("error parsing config", std::move(*err));
    }
    // Has to come after Parse, since it reads the values from x. Checking the record rather than
    // the input text means that a default is held to the same bounds as a value from the
    // environment or a flag.
    for (const auto& row : extraOptionRows()) {
        // get_if yields a pointer to the member pointer, or null when the row's field has another
        // type. That is why the value is read with x.**field: the inner star gives the member
        // pointer, the outer .* applies it to x.
        const auto* field = std::get_if<std::int64_t ExtraOptions::*>(&row.field);
        // Bounds have a meaning for integers only; rows of other types pass here, and the two
        // strings with rules of their own are checked after the loop.
        if (field == nullptr) {
            continue;
        }
        // Both bounds are inclusive. For api_idle_timeout, with least 1 and most 365 * 24 * 3600 =
        // 31536000, the value 0 ends in "error for api_idle_timeout: must be at least 1", 1 and
        // 31536000 pass, and 31536001 is refused by the next check.
        if (x.**field < row.least) {
            return Error{fmt::format("error parsing config: error for {}: must be at least {}",
                                     row.name, row.least)};
        }
        // Code that uses these values may rely on this limit for its arithmetic. For
        // tcp_held_memory_mb the most is 1048576 MiB, which is 2^40 bytes, and twice that, 2^41,
        // still fits easily in 64 bits. Raising a row's most therefore calls for a look at the
        // calculations made with the value.
        if (x.**field > row.most) {
            return Error{fmt::format("error parsing config: error for {}: must be at most {}",
                                     row.name, row.most)};
        }
    }
    // Parsed here once so that a malformed list stops the start with an error. The parsed form is
    // not stored in x, which keeps the text; ExtraSummary parses that text again when it prints
    // it.
    auto trusted = ParseNetList(x.TrustedSenders);
    if (!trusted) {
        return Error{fmt::format("error parsing config: error for trusted_senders: {}",
                                 trusted.error().Text())};
    }
    // Reached only with a list that parsed, so a bad one never replaces the networks in force. The
    // list is moved out, and trusted must not be read after this line.
    SetTrustedSenders(std::move(*trusted));
    // The comparison is exact: "ALL" or "all " with a trailing blank is refused. Empty is accepted
    // because it is how the option is switched off.
    if (!x.TargetsResolve.empty() && x.TargetsResolve != "all") {
        return Error{"error parsing config: error for targets_resolve: must be all or empty"};
    }
    return std::nullopt;
}

// Lists only what differs from the defaults, one line per option, each starting with a tab and
// ending with a newline; with nothing changed the result is empty. With StopDelay at 5 and a
// default other than 5, the line reads "Stop delay after the first signal (s): 5".
std::string ExtraSummary(const ExtraOptions& x) {
    std::string out;
    for (const auto& row : extraOptionRows()) {
        std::visit(
            [&](auto f) {
                // Compares values, not whether the option was given: one set explicitly to its
                // default leaves no line. Strings are compared as written, before shown is
                // applied. The return leaves only the lambda, and the loop goes on with the next
                // row.
                if (x.*f == defaults().*f) {
                    return;
                }
                // Must be if constexpr: shown takes a string, so this branch would not compile for
                // an integer member, and in a generic lambda the branch not taken is dropped for
                // that type. f is a by-value parameter, so its decltype is the plain member
                // pointer type and the comparison matches exactly.
                if constexpr (std::is_same_v<decltype(f), std::string ExtraOptions::*>) {
                    const auto value = row.shown != nullptr ? row.shown(x.*f) : x.*f;
                    // fmt checks format strings at compile time, and this one is put together from
                    // the table, so it has to be marked as a runtime string. The option's value
                    // goes in as an argument and not as part of the format, so braces in a path or
                    // an address are printed as they are.
                    out += fmt::format(fmt::runtime("\t" + row.summary + "\n"), value);
                } else {
                    // Rows such as udp_fast_path have a summary without {}; fmt ignores the
                    // argument left over, so the same call serves switches and numbers.
                    out += fmt::format(fmt::runtime("\t" + row.summary + "\n"), x.*f);
                }
            },
            row.field);
    }
    return out;
}

}  // namespace wexa
