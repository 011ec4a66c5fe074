#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "settings/option_docs.hpp"

namespace gonf {
struct Option;
}

namespace wexa {

// Settings beyond the core: the limits that keep the API and idle TCP peers from taking what
// forwarding needs, the metrics listener, and the traffic options (a sampled mirror group,
// trusted senders, the PROXY protocol of the TCP listener). They come from the same option
// table as ConfigT (so -h lists them and the same precedence rules hold) but live in a record
// of their own, so the settings document and the statistics keep their keys. Filled once at
// start, read without a lock afterwards.
struct ExtraOptions {
    // API connections open at once; the descriptor reserve may lower it (fd_budget).
    std::int64_t ApiMaxConns = 128;
    // Seconds a keep-alive API connection may wait for its next request.
    std::int64_t ApiIdleTimeout = 60;
    // Seconds an API client has for the header and body of one request.
    std::int64_t ApiRequestTimeout = 10;
    // MiB of buffers the TCP connections held open may lease together.
    std::int64_t TcpHeldMemoryMb = 256;
    // Seconds between the first termination signal and the stop of the listeners, while
    // /readyz already answers 503; 0: none.
    std::int64_t StopDelay = 0;
    // host:port of the metrics and health listener; empty: none.
    std::string MetricsAddr;
    // The mirror group gets only the packets whose number in the splitter's order is a
    // multiple of it; 0 or 1: every packet. The main group always gets every packet.
    std::int64_t MirrorEvery = 0;
    // Comma-separated networks whose packets' headers keep their origin; from other senders
    // the proxy writes the sender's address. Empty: every sender is trusted.
    std::string TrustedSenders;
    // Every TCP connection starts with a PROXY protocol header (v1 or v2) naming the origin.
    bool TcpProxyProtocol = false;
    // Seconds a TCP send may wait for its connection to be made; 0: as long as the system
    // retries.
    std::int64_t TcpConnectTimeout = 0;
    // Failed sends in a row after which a target leaves its group's rotation; 0: never.
    std::int64_t EjectAfter = 0;
    // Seconds an ejected target stays out before one packet tries it again.
    std::int64_t EjectSeconds = 30;
    // Error lines a second of one kind for one target or port; the rest are summed up once a
    // second. 0: every line is written.
    std::int64_t LogRateLimit = 0;
    // Bytes of receive buffer asked for each UDP listening socket; 0: 8 MiB.
    std::int64_t UdpReceiveBuffer = 0;
    // UDP is read and sent in batches (recvmmsg, sendmmsg on sockets kept open), so a target
    // sees one source port per reader instead of a new one per packet.
    bool UdpFastPath = false;
    // Reader threads per UDP port, each with a socket of its own on the port (SO_REUSEPORT).
    std::int64_t UdpReaders = 1;
    // A file naming the main and mirror targets instead of the settings, read again on SIGHUP
    // and when it changes; empty: the settings' lists, fixed at start.
    std::string TargetsFile;
    // "all": a target named by a host name stands for every IPv4 address the name resolves to,
    // looked up again every TargetsResolveSeconds; empty: one address per target, as always.
    std::string TargetsResolve;
    std::int64_t TargetsResolveSeconds = 30;
};

// The field an opt-in option fills.
using extraField =
    std::variant<std::int64_t ExtraOptions::*, bool ExtraOptions::*, std::string ExtraOptions::*>;

// One opt-in option, with all that is said of it: the option table's entry, the binding, the
// range check, the start-up summary line and the docs all come from here. Its default is the
// initializer of its field in ExtraOptions, and nowhere else.
struct extraOptionRow {
    std::string name{};  // the option's name, which errors quote
    std::string env{};
    std::string flag{};
    extraField field{};
    // Whole numbers only: a value outside least..most stops the start.
    std::int64_t least = 0;
    std::int64_t most = std::numeric_limits<std::int64_t>::max();
    std::string help{};  // the -h text
    // The start-up summary's line (after a tab) when the value is not the default: a format
    // whose {} is the value, "API idle timeout: {}". Of a boolean, the line says it all.
    std::string summary{};
    // How a text value shows in that line when not as given (the networks as parsed).
    std::string (*shown)(const std::string& value) = nullptr;
    optionDocs docs{};
};

// The opt-in options, in the order of the summary's lines.
const std::vector<extraOptionRow>& extraOptionRows();

// The most UDP readers a port may have.
inline constexpr std::int64_t mostUdpReaders = 16;

// The most connections the metrics listener keeps open; the API's cap may lower it.
inline constexpr std::size_t metricsMaxConns = 16;

// The process's extra settings, set by InitExtraOptions at start.
extern ExtraOptions extraOptions;

// The options of ExtraOptions, for the proxy's option table.
std::vector<gonf::Option> extraOptionList();

// Fills x from the environment and the command line (the whole option table is parsed again)
// and checks it: "error for api_max_conns: must be at least 1". Sets the process's trusted
// senders (settings/trusted_nets) from x.TrustedSenders.
MaybeError InitExtraOptions(ExtraOptions& x);

// The start-up summary's lines for the settings that differ from their defaults; "" when
// none does.
std::string ExtraSummary(const ExtraOptions& x);

}  // namespace wexa
