#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "settings/targets_file.hpp"

namespace wexa {

class ConfigT;
class splitterT;
class targetNames;

// What the reloads of the targets file did, for the metrics; atomics only.
struct targetReloadFigures {
    std::uint64_t ok = 0;
    std::uint64_t errors = 0;
    double lastOkUnix = 0;  // the time of the last good reload (or of the start)
    std::uint64_t mainTargets = 0;
    std::uint64_t mirrorTargets = 0;
};
// Nothing while no targets file is in use.
std::optional<targetReloadFigures> TargetReloadFigures();

// Reads the targets file again on SIGHUP and whenever its directory changes (an editor's
// rename, a ConfigMap's symlink swap), and puts its lists in force from the next packet. A bad
// file keeps the lists in force: one error line names the file and the error, and it is
// counted. SIGHUP must be blocked in every thread before any starts (BlockReloadSignal).
class targetsReloader {
public:
    // inForce: the lists the proxy started with, read from the same file.
    // names: where new lists go with TARGETS_RESOLVE (their names looked up), else null.
    targetsReloader(std::string file, splitterT& splitter, ConfigT& cfg, targetLists inForce,
                    targetNames* names = nullptr);
    ~targetsReloader();
    targetsReloader(const targetsReloader&) = delete;
    targetsReloader& operator=(const targetsReloader&) = delete;
    targetsReloader(targetsReloader&&) = delete;
    targetsReloader& operator=(targetsReloader&&) = delete;

    // Starts watching; an error when the directory cannot be watched.
    MaybeError Start();

    // One reload now, as SIGHUP does; true when the file was good.
    bool Reload(bool onSignal);

private:
    void run();

    std::string path;
    std::string dir;
    splitterT& splitter;
    ConfigT& config;
    targetNames* names;
    targetLists lists;      // in force; the reload thread's alone
    std::string lastError;  // the last bad file's error, logged once while it stays
    UniqueFd notify;        // inotify on the file's directory
    UniqueFd hangups;       // signalfd of SIGHUP
    UniqueFd wake;          // eventfd that ends run
    std::thread thread;
};

// Blocks SIGHUP in the calling thread, and so in every thread it starts later: the reloader
// takes it from a signalfd.
void BlockReloadSignal();

}  // namespace wexa
