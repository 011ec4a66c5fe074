#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/stop_token.hpp"
#include "settings/target_ring.hpp"
#include "settings/targets_file.hpp"

namespace wexa {

class splitterT;

// Every IPv4 address of host, sorted by value and without repeats; an error when it has none.
Result<std::vector<std::string>> LookUpIpv4(const std::string& host);

// The rings of the lists (main first; the mirror's only when it names targets). With
// addresses, a target named by a host name found there stands for each of its addresses in
// turn, in their order, where the name stands: "udp://10.0.0.2:9000" with the configured URL as
// its name.
std::vector<std::unique_ptr<targetRing>> RingsOf(
    const targetLists& lists, const std::map<std::string, std::vector<std::string>>* addresses);

// The rings as the splitter takes them.
std::vector<const targetRing*> RingPointers(const std::vector<std::unique_ptr<targetRing>>& rings);

// What the look-ups of the target names did, for the metrics.
struct targetLookupFigures {
    std::uint64_t errors = 0;
};
std::optional<targetLookupFigures> TargetLookupFigures();

// TARGETS_RESOLVE=all: the target names stand for every address they resolve to, looked up
// again every period; a changed answer puts new rings in force from the next packet. A name
// that fails or resolves to nothing keeps its last addresses (a line when that starts and one
// when it ends; each failure counted).
class targetNames {
public:
    using lookUpFn = Result<std::vector<std::string>> (*)(const std::string& host);

    targetNames(splitterT& splitterIn, std::chrono::seconds every, lookUpFn fn = LookUpIpv4);
    ~targetNames();
    targetNames(const targetNames&) = delete;
    targetNames& operator=(const targetNames&) = delete;
    targetNames(targetNames&&) = delete;
    targetNames& operator=(targetNames&&) = delete;

    // The first look-up of every name of lists, before the proxy routes: an error names the
    // first name that resolves to nothing.
    MaybeError Begin(const targetLists& given);
    // The rings of the lists in force with the addresses known.
    std::vector<std::unique_ptr<targetRing>> Rings() const;
    // New lists (a targets file read again): names not yet known are looked up now; one that
    // resolves to nothing stays a target of its own, whose sends fail until it resolves.
    void Put(const targetLists& given);
    // Looks every name up again now; true when the rings changed.
    bool Refresh();
    // Starts the look-ups every period.
    void Start();

private:
    // Looks name up; keeps its last addresses when that fails. True when they changed.
    bool lookUpOne(const std::string& host);
    void swapIn();

    splitterT& splitter;
    std::chrono::seconds period;
    lookUpFn lookUp;
    mutable std::mutex mu;  // the lists and the addresses: the file's reloader and the timer
    targetLists lists;
    std::map<std::string, std::vector<std::string>> addresses;
    std::map<std::string, bool> failing;  // names whose last look-up failed
    std::shared_ptr<StopToken> stop = std::make_shared<StopToken>();
    std::thread thread;
};

}  // namespace wexa
