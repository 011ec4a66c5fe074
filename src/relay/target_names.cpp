/*
 * Expands targets given by host name into one ring entry for each known IPv4 address and hands the
 * rings to the splitter. Begin() fills the address map, Rings() builds from it, Put() brings in
 * new lists, and the thread begun by Start() calls Refresh() every period. These four hold mu for
 * their whole run, look-ups included, so one of them may wait for another's look-up. lookUpOne()
 * and swapIn() take no lock themselves and rely on the caller holding it.
 */
#include "relay/target_names.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/host_port.hpp"
#include "common/log.hpp"
#include "common/task_guard.hpp"
#include "relay/splitter.hpp"
#include "settings/target_group.hpp"

namespace wexa {

namespace {

// Set by the targetNames constructor and not cleared by its destructor, so the figures stay
// visible once a targetNames has existed.
std::atomic<bool> inUse{false};
std::atomic<std::uint64_t> lookupErrors{0};

// A host the look-ups are for: not an address literal, not empty (":port" dials this system).
bool isName(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return !host.empty() && ::inet_pton(AF_INET, host.c_str(), &v4) != 1 &&
           ::inet_pton(AF_INET6, host.c_str(), &v6) != 1;
}

// The hosts of the lists' targets that are names.
std::vector<std::string> namesOf(const targetLists& lists) {
    std::vector<std::string> names;
    for (const auto* list : {&lists.targets, &lists.mirrorTargets}) {
        auto group = newTargetGroup(*list, 100);
        if (!group) {
            continue;  // checked where the lists were read
        }
        for (const auto* hosts : {&(*group)->udpTargets, &(*group)->tcpTargets}) {
            for (const auto& hp : *hosts) {
                auto split = SplitHostPort(hp);
                // A host used by several targets, or by both lists, is listed and so looked up
                // once, in order of first appearance.
                if (split && isName(split->host) &&
                    std::find(names.begin(), names.end(), split->host) == names.end()) {
                    names.push_back(split->host);
                }
            }
        }
    }
    return names;
}

void addExpanded(targetRing& ring, targetProto proto, const std::string& hostPortText,
                 const std::string& url,
                 const std::map<std::string, std::vector<std::string>>* addresses) {
    auto split = SplitHostPort(hostPortText);
    if (addresses != nullptr && split && isName(split->host)) {
        const auto found = addresses->find(split->host);
        if (found != addresses->end() && !found->second.empty()) {
            const char* scheme = proto == protoTcp ? "tcp" : "udp";
            for (const auto& addr : found->second) {
                const auto hp = fmt::format("{}:{}", addr, split->port);
                ring.add(proto, hp, fmt::format("{}://{}", scheme, hp), url);
            }
            return;
        }
    }
    ring.add(proto, hostPortText, url);
}

}  // namespace

Result<std::vector<std::string>> LookUpIpv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing an address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        return Error{fmt::format("lookup {}: {}", host, ::gai_strerror(rc))};
    }
    std::vector<std::uint32_t> found;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            sockaddr_in sin{};
            std::memcpy(&sin, ai->ai_addr, sizeof sin);
            found.push_back(ntohl(sin.sin_addr.s_addr));
        }
    }
    ::freeaddrinfo(res);
    // lookUpOne() compares whole answers in order. Resolvers may rotate their addresses, and
    // without the sort each rotation would look like a change and swap the rings.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.empty()) {
        return Error{fmt::format("lookup {}: no IPv4 address", host)};
    }
    std::vector<std::string> out;
    out.reserve(found.size());
    for (const auto a : found) {
        out.push_back(
            fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff));
    }
    return out;
}

std::vector<std::unique_ptr<targetRing>> RingsOf(
    const targetLists& lists, const std::map<std::string, std::vector<std::string>>* addresses) {
    std::vector<std::unique_ptr<targetRing>> rings;
    for (const auto* list : {&lists.targets, &lists.mirrorTargets}) {
        if (list->empty()) {
            continue;
        }
        auto group = newTargetGroup(*list, 100);
        // Made before the group is checked: a list that is not empty yields a ring even when its
        // group fails, though one without targets.
        auto ring = std::make_unique<targetRing>();
        if (group) {
            const auto& g = **group;
            for (std::size_t i = 0; i < g.udpTargets.size(); ++i) {
                addExpanded(*ring, protoUdp, g.udpTargets[i], g.udpUrls[i], addresses);
            }
            for (std::size_t i = 0; i < g.tcpTargets.size(); ++i) {
                addExpanded(*ring, protoTcp, g.tcpTargets[i], g.tcpUrls[i], addresses);
            }
        }
        rings.push_back(std::move(ring));
    }
    return rings;
}

// The pointers are borrowed and hold only while the vector passed in keeps its rings.
std::vector<const targetRing*> RingPointers(const std::vector<std::unique_ptr<targetRing>>& rings) {
    std::vector<const targetRing*> out;
    out.reserve(rings.size());
    for (const auto& r : rings) {
        out.push_back(r.get());
    }
    return out;
}

std::optional<targetLookupFigures> TargetLookupFigures() {
    if (!inUse.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    return targetLookupFigures{lookupErrors.load(std::memory_order_relaxed)};
}

targetNames::targetNames(splitterT& splitterIn, std::chrono::seconds every, lookUpFn fn)
    : splitter{splitterIn}, period{every}, lookUp{fn} {
    inUse.store(true, std::memory_order_relaxed);
}

targetNames::~targetNames() {
    // The thread works through this object, so it must have ended before the members go. A
    // Refresh() under way is finished first, so the join can last as long as its look-ups.
    stop->Cancel();
    if (thread.joinable()) {
        thread.join();
    }
}

MaybeError targetNames::Begin(const targetLists& given) {
    const std::lock_guard lock{mu};
    lists = given;
    for (const auto& host : namesOf(lists)) {
        // Calls lookUp directly, not lookUpOne(): a failure here ends Begin() and is neither
        // counted nor noted in failing.
        auto found = lookUp(host);
        if (!found) {
            return Error{fmt::format("TARGETS_RESOLVE: {}", found.error().Text())};
        }
        addresses[host] = std::move(*found);
    }
    return std::nullopt;
}

std::vector<std::unique_ptr<targetRing>> targetNames::Rings() const {
    const std::lock_guard lock{mu};
    return RingsOf(lists, &addresses);
}

bool targetNames::lookUpOne(const std::string& host) {
    auto found = lookUp(host);
    // A host seen for the first time starts as false, so its first failure is logged. Two failures
    // followed by an answer give one error line, two counted errors and one line that the name
    // resolves again.
    bool& failed = failing[host];
    if (!found) {
        lookupErrors.fetch_add(1, std::memory_order_relaxed);
        if (!failed) {
            failed = true;
            Logf("[error] target name {}: {}; its last addresses stay in force", host,
                 found.error().Text());
        }
        return false;
    }
    if (failed) {
        failed = false;
        Logf("target name {} resolves again", host);
    }
    // Empty for a host not known before, so its first address counts as a change.
    auto& known = addresses[host];
    if (known == *found) {
        return false;
    }
    Logf("target name {} stands for {}", host, fmt::join(*found, ", "));
    known = std::move(*found);
    return true;
}

void targetNames::swapIn() {
    // The rings are destroyed when this method returns, so the pointers given to Swap() are good
    // for that call only.
    const auto rings = RingsOf(lists, &addresses);
    splitter.Swap(RingPointers(rings));
}

void targetNames::Put(const targetLists& given) {
    const std::lock_guard lock{mu};
    lists = given;
    for (const auto& host : namesOf(lists)) {
        // Known names keep their addresses until the next Refresh(). That includes names an
        // earlier list had and dropped, since entries are not removed from the map.
        if (addresses.find(host) == addresses.end()) {
            lookUpOne(host);
        }
    }
    // Done even when no address changed, because the lists themselves may differ.
    swapIn();
}

bool targetNames::Refresh() {
    const std::lock_guard lock{mu};
    bool changed = false;
    for (const auto& host : namesOf(lists)) {
        // lookUpOne() stands first on purpose: with changed in front, the || would skip the
        // remaining names after the first change.
        changed = lookUpOne(host) || changed;
    }
    if (changed) {
        swapIn();
    }
    return changed;
}

void targetNames::Start() {
    thread = std::thread{[this] {
        // Sleeps before the first Refresh(), so the first repeat look-up comes one full period
        // after Start().
        while (!stop->SleepFor(period)) {
            RunGuarded("target names", [this] { Refresh(); });
        }
    }};
}

}  // namespace wexa
