#include "settings/config.hpp"

#include <date/tz.h>
// The zone record's members (a zone read straight from its file is made and moved here).
#include <date/tz_private.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/log.hpp"
#include "gonf/config.hpp"
#include "settings/extra_options.hpp"
#include "settings/targets_file.hpp"

namespace wexa {

ConfigT* config = nullptr;

namespace {

constexpr const char* targetsDesc =
    "Comma-separated wexa receiver servers with tcp:// or udp:// prefix";

// The library reads a zone's file the first time a time is converted in it. That must happen
// here, at start: the first conversion may otherwise come on an error path (recording an
// error's time) when descriptors are short, and the failed open would throw there.
const date::time_zone* loadedNow(const date::time_zone* zone) {
    if (zone != nullptr) {
        (void)zone->get_info(std::chrono::system_clock::now());
    }
    return zone;
}

// UTC from the time-zone database; null only when the database lacks it as well, and readers
// of Timezone then show UTC themselves.
const date::time_zone* utcZone() {
    try {
        return loadedNow(date::locate_zone("UTC"));
    } catch (const std::exception&) {
        return nullptr;
    }
}

constexpr const char* zoneDir = "/usr/share/zoneinfo";

// A name the system's database holds as a zone file although the library's index leaves it
// out (it skips "Factory" and the posix/ and right/ trees). Only plain relative names inside
// the database's folder qualify, and only files that start as a zone file does (the library
// asserts on anything else).
bool zoneFileExists(const std::string& name) {
    if (name.empty() || name.front() == '/' ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                               "/_+-.") != std::string::npos) {
        return false;
    }
    const std::filesystem::path rel{name};
    for (const auto& part : rel) {
        if (part == "." || part == "..") {
            return false;
        }
    }
    const auto path = std::filesystem::path{zoneDir} / rel;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return false;
    }
    std::ifstream in{path, std::ios::binary};
    std::array<char, 4> magic{};
    in.read(magic.data(), magic.size());
    return in && std::string_view{magic.data(), magic.size()} == "TZif";
}

// Zones read that way, kept for the life of the process (readers hold plain pointers).
const date::time_zone* zoneFromFile(const std::string& name) {
    static std::mutex mu;
    static std::deque<date::time_zone> zones;
    const std::lock_guard lock{mu};
    for (const auto& z : zones) {
        if (z.name() == name) {
            return &z;
        }
    }
    date::time_zone zone{name, date::detail::undocumented{}};
    (void)zone.get_info(std::chrono::system_clock::now());  // throws for a file that is no zone
    return &zones.emplace_back(std::move(zone));
}

// The zone of that name: from the library's index, else straight from the database's file.
// Throws the index's error when neither has it.
const date::time_zone* locateZone(const std::string& name) {
    try {
        return loadedNow(date::locate_zone(name));
    } catch (const std::exception&) {
        if (!zoneFileExists(name)) {
            throw;
        }
        try {
            return zoneFromFile(name);
        } catch (const std::exception&) {
        }
        throw;
    }
}

}  // namespace

gonf::Config optionTable() {
    using namespace gonf;  // the declarations read as a table
    std::vector<Option> options{
        NewOption("targets",
                  {Env("WEXA_TARGETS"), Flag("targets"), Mandatory(), Desc(targetsDesc)}),
        NewOption("mirror_targets", {Env("WEXA_MIRROR_TARGETS"), Flag("mirror-targets"),
                                     Default(std::vector<std::string>{}), Desc(targetsDesc)}),
        NewOption("tcp_ports", {Env("LISTEN_TCP"), Flag("tcp"),
                                Default(std::vector<std::int64_t>{defaultTcpAddr}),
                                Desc("comma-separated TCP ports to listen")}),
        NewOption("udp_ports", {Env("LISTEN_UDP"), Flag("udp"),
                                Default(std::vector<std::int64_t>{defaultUdpAddr}),
                                Desc("comma-separated UDP ports to listen")}),
        NewOption("api_ip", {Env("API_IP"), Flag("listen-ip"), Default(std::string{}),
                             Desc("IP of API endpoint")}),
        NewOption("api_port", {Env("API_PORT"), Flag("listen"), Default(defaultApiPort),
                               Desc("port of API endpoint")}),
        NewOption("fake_ip",
                  {Env("FAKE_IP"), Flag("fake-rcvdFrom"), Default(std::string{}),
                   Desc("(for debugging purposes) IP to add to every header instead of original")}),
        NewOption("verbose", {Env("VERBOSE"), Flag("v"), Default(false), Desc("verbose mode")}),
        NewOption("debug",
                  {Env("DEBUG"), Flag("d"), Default(std::vector<std::string>{}),
                   Desc("comma-separated modules to print extended log (options: all, udp)")}),
        NewOption("timezone", {Env("TZ"), Flag("tz"), Default("Asia/Irkutsk"),
                               Desc("timezone for times in /stats")}),
        NewOption("indicator", {Env("PACKIND"), Flag("packind"), Default(false),
                                Desc("print a character (u, t, e) for each proxied packet")}),
        NewOption("tcp_read_timeout",
                  {Env("TCP_READ_TIMEOUT"), Flag("tcp-read-timeout"), Default(std::int64_t{60}),
                   Desc("timeout in seconds to wait for data before closing tcp")}),
    };
    // The limits beyond the core share the table, so the command line and -h know them.
    for (auto& opt : extraOptionList()) {
        options.push_back(std::move(opt));
    }
    return NewConfig(std::move(options));
}

const std::vector<gonf::Binding<ConfigT>>& fieldBindings() {
    static const std::vector<gonf::Binding<ConfigT>> fields{
        {"targets", &ConfigT::Targets},
        {"mirror_targets", &ConfigT::MirrorTargets},
        {"tcp_ports", &ConfigT::ListenTcpPorts},
        {"udp_ports", &ConfigT::ListenUdpPorts},
        {"verbose", &ConfigT::Verbose},
        {"debug", &ConfigT::Debug},
        {"api_ip", &ConfigT::ApiIP},
        {"api_port", &ConfigT::ApiPort},
        {"fake_ip", &ConfigT::FakeIP},
        {"timezone", &ConfigT::TimezoneStr},
        {"indicator", &ConfigT::PacketsIndicator},
        {"tcp_read_timeout", &ConfigT::TcpReadTimeout},
    };
    return fields;
}

ConfigT::ConfigT() = default;
ConfigT::~ConfigT() = default;

namespace {

// Whether the settings name targets of their own, for a start with a targets file: the main
// list is mandatory, so parsing it fails exactly when it is not given.
bool settingsNameTargets() {
    struct given {
        std::vector<std::string> targets;
        std::vector<std::string> mirror;
    } probe;
    const auto table = optionTable();
    if (!table.Parse(&probe, std::vector<gonf::Binding<given>>{{"targets", &given::targets}})) {
        return true;
    }
    return !table.Parse(&probe,
                        std::vector<gonf::Binding<given>>{{"mirror_targets", &given::mirror}}) &&
           !probe.mirror.empty();
}

}  // namespace

MaybeError ConfigT::Init(const targetLists* fromFile) {
    auto fields = fieldBindings();
    if (fromFile != nullptr) {
        // The file stands for the two target options.
        if (settingsNameTargets()) {
            return Error{
                "TARGETS_FILE names the targets: leave WEXA_TARGETS and "
                "WEXA_MIRROR_TARGETS (and their flags) unset"};
        }
        std::erase_if(fields, [](const auto& f) {
            return f.name == "targets" || f.name == "mirror_targets";
        });
        Targets = fromFile->targets;
        MirrorTargets = fromFile->mirrorTargets;
    }
    if (auto err = optionTable().Parse(this, fields)) {
        return Error::Wrap("error parsing config", std::move(*err));
    }
    verboseNow.store(Verbose, std::memory_order_release);

    if (!FakeIP.empty()) {
        FakeIP += ":1234";
        UseFakeIP = true;
    }
    if (Targets.empty()) {
        return Error{"Targets not set (env WEXA_TARGETS or -targets cli flag)"};
    }
    mirroring = !MirrorTargets.empty();

    auto mainGroup = newTargetGroup(Targets, 100);
    if (!mainGroup) {
        Fatalf("cannot parse main targets: {}", mainGroup.error().Text());
    }
    targetGroups.push_back(std::move(*mainGroup));
    // Built also without mirror targets: an empty group, never handed to a relay.
    auto mirrorGroup = newTargetGroup(MirrorTargets, 100);
    if (!mirrorGroup) {
        Fatalf("cannot parse mirror targets: {}", mirrorGroup.error().Text());
    }
    targetGroups.push_back(std::move(*mirrorGroup));

    try {
        if (TimezoneStr == "Local") {
            // A system without a configured zone (no /etc/localtime) keeps its clocks in UTC:
            // that is its local zone, so no complaint and the name stays "Local".
            try {
                Timezone = loadedNow(date::current_zone());
            } catch (const std::exception&) {
                Timezone = utcZone();
            }
        } else {
            Timezone = locateZone(TimezoneStr);
        }
    } catch (const std::exception& e) {
        Logf("using UTC timezone: error while loading TZ '{}': {}\n", TimezoneStr, e.what());
        Timezone = utcZone();
        TimezoneStr = "UTC";
    }

    modLogs.clear();
    for (const debModuleId module : {debAll, debUdp, debTcp}) {
        for (const auto& item : Debug) {
            if (item == debModuleName(module)) {
                modLogs[module] = true;
            }
        }
    }

    applyModLogs();

    ApiAddr = fmt::format("{}:{}", ApiIP, ApiPort);
    Initialized = true;
    return std::nullopt;
}

void ConfigT::SetTargets(const targetLists& lists) {
    std::unique_lock lock{mu};
    Targets = lists.targets;
    MirrorTargets = lists.mirrorTargets;
}

std::int64_t ConfigT::GetTcpReadTimeout() const {
    std::shared_lock lock{mu};
    return TcpReadTimeout;
}

void ConfigT::SetTcpReadTimeout(std::int64_t timeout) {
    std::unique_lock lock{mu};
    TcpReadTimeout = timeout;
}

void ConfigT::SetVerbose(bool verb) {
    std::unique_lock lock{mu};
    Verbose = verb;
    verboseNow.store(verb, std::memory_order_release);
}

bool ConfigT::shouldLog(debModuleId module) const {
    if (module < 0 || static_cast<std::size_t>(module) >= modGates.size()) {
        return false;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-constant-array-index): checked just above
    return modGates[static_cast<std::size_t>(module)];
}

void ConfigT::applyModLogs() {
    // The gates ask per packet: answer from a table, "all" already folded in.
    for (const debModuleId module : {debAll, debUdp, debTcp}) {
        modGates.at(static_cast<std::size_t>(module)) = shouldLogSlow(module);
    }
}

bool ConfigT::shouldLogSlow(debModuleId module) const {
    const auto enabled = [this](debModuleId m) {
        const auto it = modLogs.find(m);
        return it != modLogs.end() && it->second;
    };
    if (enabled(module)) {
        return true;
    }
    // "all" opens the gate of every named module.
    return (module == debUdp || module == debTcp) && enabled(debAll);
}

}  // namespace wexa
