#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_limit.hpp"
#include "common/packet_count.hpp"
#include "settings/extra_options.hpp"

namespace wexa {

// What the targets of one group share: how many of them are out of its rotation (passive
// ejection), so that a packet looks at the targets one by one only while some is out. Kept by
// whichever thread takes a target out or back, with relaxed atomics; it may lag a target's own
// state for a moment, never for longer.
struct groupTally {
    std::atomic<std::int64_t> ejected{0};
    // The group's ejection rule, set when its relay is made; after 0: off.
    std::atomic<std::uint64_t> ejectAfter{0};
    std::atomic<std::int64_t> ejectPeriodNs{0};
};

// What one target of one group was sent: counted by its senders with relaxed atomics, reached
// through the rotation's node that already holds the target, so a packet takes no lock and no
// look-up. Nodes of one group with the same URL share one tally.
struct targetTally {
    targetTally(std::string groupName, std::string targetUrl, std::string protoName,
                std::shared_ptr<groupTally> groupShared = std::make_shared<groupTally>(),
                const std::string& configuredName = {})
        : group{std::move(groupName)},
          url{std::move(targetUrl)},
          proto{std::move(protoName)},
          name{configuredName.empty() ? url : configuredName},
          inGroup{std::move(groupShared)} {}

    void failed() { errors.fetch_add(1, std::memory_order_relaxed); }

    const std::string group;  // "main" or "mirror"
    const std::string url;    // as configured
    const std::string proto;  // "udp" or "tcp"
    const std::string name;   // the configured target it stands for (TARGETS_RESOLVE), or url
    const std::shared_ptr<groupTally> inGroup;  // the same for every target of the group
    packetCount sent;  // many writers: Add (a batch adds its packets to it at once)
    std::atomic<std::uint64_t> errors{0};
    // Passive ejection (relay/ejection), untouched while it is off: the failed sends in a row,
    // and 0 while the target is in its group's rotation, else the steady clock time (ns) until
    // which it stays out, odd while one packet tries it again.
    std::atomic<std::uint64_t> ejections{0};
    std::atomic<std::uint64_t> failedInRow{0};
    std::atomic<std::int64_t> ejectedUntil{0};
    // The error lines of its failed dials and writes, under LOG_RATE_LIMIT.
    LogLimit dialLog;
    LogLimit writeLog;
};

// What one listening port received, counted by its listener alone. For a UDP port also the
// socket's inode, by which the kernel's own figures for it are found, and the drops of the
// sockets it had before (a socket reopened after an error starts from zero).
struct portTally {
    portTally(std::string protoName, std::uint16_t portNumber)
        : proto{std::move(protoName)}, port{portNumber} {}

    void failed() { errors.fetch_add(1, std::memory_order_relaxed); }

    const std::string proto;
    const std::uint16_t port;
    packetCount received;  // Add: the port's readers, or the TCP listener
    std::atomic<std::uint64_t> errors{0};
    // The UDP sockets' inodes, one per reader (UDP_READERS); 0 while a reader has none.
    std::array<std::atomic<std::uint64_t>, mostUdpReaders> inodes{};
    std::atomic<std::uint64_t> earlierDrops{0};  // of the UDP sockets closed before
    std::atomic<std::int64_t> receiveBuffer{0};  // the UDP socket's, as the kernel reports it
    LogLimit errorLog;                           // its receive errors' lines, under LOG_RATE_LIMIT
};

// Every tally of the process, listed when the relays and listeners start (never per packet)
// and read when the metrics are asked for. A target's tally goes only when a change of the
// targets leaves it out (keepTargets).
class tallyBook {
public:
    // The tally of that group and URL, made on first use; the group's targets share one
    // groupTally.
    // name: the configured target a looked-up address stands for, if any.
    std::shared_ptr<targetTally> target(const std::string& group, const std::string& url,
                                        const std::string& proto, const std::string& name = {});
    // The tally of that port, made on first use.
    std::shared_ptr<portTally> port(const std::string& proto, std::uint16_t number);

    // Forgets every target tally not in inForce, so its series go; a target added again
    // later starts from zero. The forgotten ones are handed back.
    std::vector<std::shared_ptr<targetTally>> keepTargets(
        const std::vector<std::shared_ptr<targetTally>>& inForce);

    std::vector<std::shared_ptr<const targetTally>> targets() const;
    std::vector<std::shared_ptr<const portTally>> ports() const;

private:
    mutable std::mutex mu;
    std::vector<std::shared_ptr<targetTally>> targetList;  // guarded by mu; in order of listing
    std::vector<std::shared_ptr<portTally>> portList;      // guarded by mu
};

// The process's book.
extern tallyBook processTallies;

}  // namespace wexa
