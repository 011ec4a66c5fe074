#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/rw_lockable.hpp"
#include "settings/target_group.hpp"

namespace date {
class time_zone;
}

namespace gonf {
class Config;
template <class R>
class Binding;
}  // namespace gonf

namespace wexa {

// The version text, printed at start and shown in the statistics.
inline constexpr const char* Version = "0.2.1";

inline constexpr std::int64_t defaultTcpAddr = 8651;
inline constexpr std::int64_t defaultUdpAddr = 8641;
inline constexpr std::int64_t defaultApiPort = 8080;

// A debug module; its name is what DEBUG lists.
using debModuleId = int;
inline constexpr debModuleId debAll = 0;
inline constexpr debModuleId debUdp = 1;
inline constexpr debModuleId debTcp = 2;
// "all", "udp", "tcp"; any other id has the empty name.
std::string debModuleName(debModuleId id);

// Everything the proxy is configured with. Filled once by Init, before any other task runs;
// afterwards only Verbose and TcpReadTimeout change (SetVerbose, SetTcpReadTimeout, under mu),
// and with a targets file Targets and MirrorTargets (SetTargets, under mu); every other field
// is read without a lock.
struct targetLists;

class ConfigT : public rwLockable {
public:
    std::vector<std::string> Targets;        // guarded by mu after start-up
    std::vector<std::string> MirrorTargets;  // guarded by mu after start-up
    std::vector<std::int64_t> ListenTcpPorts;
    std::vector<std::int64_t> ListenUdpPorts;
    bool Verbose = false;  // guarded by mu after start-up
    std::vector<std::string> Debug;
    std::string ApiIP;
    std::int64_t ApiPort = 0;
    std::string FakeIP;
    std::string TimezoneStr;
    bool PacketsIndicator = false;
    std::int64_t TcpReadTimeout = 0;  // guarded by mu after start-up

    std::map<debModuleId, bool> modLogs;
    bool mirroring = false;
    std::vector<std::shared_ptr<TargetGroup>> targetGroups;  // main, then mirror

    std::string ApiAddr;
    bool UseFakeIP = false;
    bool Initialized = false;
    const date::time_zone* Timezone = nullptr;

    ConfigT();
    ~ConfigT();
    ConfigT(const ConfigT&) = delete;
    ConfigT& operator=(const ConfigT&) = delete;

    // Declares the twelve options, fills the record from environment, flags and defaults,
    // and derives the groups, the mirroring flag, the zone, the debug modules and ApiAddr.
    // Ends the process itself (fatal line) for targets that do not parse. fromFile: the lists
    // of a targets file, which stand for the two target options; naming targets in both is an
    // error.
    MaybeError Init(const targetLists* fromFile = nullptr);
    // The lists a targets file put in force while running.
    void SetTargets(const targetLists& lists);

    int GetTargetCount() const { return mirroring ? 2 : 1; }
    std::int64_t GetTcpReadTimeout() const;
    void SetTcpReadTimeout(std::int64_t timeout);
    void SetVerbose(bool verb);
    // Verbose as the gates read it: the same value as Verbose, published by SetVerbose, read
    // without taking mu so that a closed gate costs one load on the per-packet path.
    bool IsVerbose() const { return verboseNow.load(std::memory_order_acquire); }
    // True when DEBUG enabled the module; "all" enables every named module (udp, tcp).
    bool shouldLog(debModuleId module) const;
    // Recomputes what shouldLog answers from modLogs (Init does it once).
    void applyModLogs();

private:
    bool shouldLogSlow(debModuleId module) const;

    std::atomic<bool> verboseNow{false};
    std::array<bool, 3> modGates{};  // shouldLog per module, filled by Init from modLogs
};

// The twelve options as Init declares them, and the record's fields in declaration order with
// the option that fills each: Init parses optionTable() into fieldBindings().
gonf::Config optionTable();
const std::vector<gonf::Binding<ConfigT>>& fieldBindings();

// The process-wide settings, published by Bootstrap.
extern ConfigT* config;

}  // namespace wexa
