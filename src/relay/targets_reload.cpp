/*
 * Watches the targets file from a thread of its own and puts changed lists in force. run() polls
 * three descriptors: inotify on the directory, a signalfd for SIGHUP and an eventfd with which the
 * destructor ends it. Changes and signals lead to Reload(), which compares the file's lists with
 * those in force and passes new ones to names or, without it, straight to the splitter.
 * BlockReloadSignal() has to come before other threads start, or SIGHUP could take its default
 * action and end the process instead of reaching the signalfd.
 */
#include "relay/targets_reload.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "common/log.hpp"
#include "common/task_guard.hpp"
#include "relay/splitter.hpp"
#include "relay/target_names.hpp"
#include "settings/config.hpp"

namespace wexa {

namespace {

// Each figure stands alone and guards no other data, so no ordering is needed; a reader may see a
// new count beside an older time.
constexpr auto relaxed = std::memory_order_relaxed;

// An editor or a ConfigMap update is a burst of events: the file is read once they settle.
constexpr int settleMs = 100;

std::atomic<bool> inUse{false};
std::atomic<std::uint64_t> reloadsOk{0};
std::atomic<std::uint64_t> reloadsFailed{0};
std::atomic<std::int64_t> lastOkNs{0};  // system clock
std::atomic<std::uint64_t> mainCount{0};
std::atomic<std::uint64_t> mirrorCount{0};

void noteInForce(const targetLists& lists) {
    lastOkNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count(),
                   relaxed);
    mainCount.store(lists.targets.size(), relaxed);
    mirrorCount.store(lists.mirrorTargets.size(), relaxed);
}

// Used for both the blocked mask and the signalfd, which must name the same signal: a signalfd
// does not receive one that is delivered the ordinary way.
sigset_t hangupSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    return set;
}

// Reads what is there, for fds that only say "something happened".
void drain(int fd) {
    std::array<char, 4096> buf{};
    // Ends when the empty descriptor fails with EAGAIN, so fd must be non-blocking; otherwise the
    // last read would hang the thread.
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
}

}  // namespace

std::optional<targetReloadFigures> TargetReloadFigures() {
    if (!inUse.load(relaxed)) {
        return std::nullopt;
    }
    targetReloadFigures f;
    f.ok = reloadsOk.load(relaxed);
    f.errors = reloadsFailed.load(relaxed);
    f.lastOkUnix = static_cast<double>(lastOkNs.load(relaxed)) / 1e9;
    f.mainTargets = mainCount.load(relaxed);
    f.mirrorTargets = mirrorCount.load(relaxed);
    return f;
}

void BlockReloadSignal() {
    const sigset_t set = hangupSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

targetsReloader::targetsReloader(std::string file, splitterT& splitterIn, ConfigT& cfg,
                                 targetLists inForce, targetNames* namesIn)
    : path{std::move(file)},
      splitter{splitterIn},
      config{cfg},
      names{namesIn},
      lists{std::move(inForce)} {
    const std::filesystem::path p{path};
    // The directory is watched because a rename puts a new inode in place, and a watch on the file
    // would stay with the old one. A bare "targets.txt" has no parent and gives ".".
    dir = p.has_parent_path() ? p.parent_path().string() : std::string{"."};
    noteInForce(lists);
    inUse.store(true, relaxed);
}

targetsReloader::~targetsReloader() {
    // False unless Start() got as far as making the thread, in which case the eventfd is valid
    // too.
    if (thread.joinable()) {
        const std::uint64_t one = 1;
        if (::write(wake.Get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            // An eventfd takes a write unless its count is near its limit: the thread is
            // awake already then.
            Logf("[error] targets file {}: cannot wake the watch: {}", path, std::strerror(errno));
        }
        thread.join();
    }
}

MaybeError targetsReloader::Start() {
    notify.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!notify.Valid() || ::inotify_add_watch(notify.Get(), dir.c_str(),
                                               IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                                   IN_CREATE | IN_DELETE | IN_ATTRIB) < 0) {
        return Error{fmt::format("cannot watch {}: {}", dir, std::strerror(errno))};
    }
    const sigset_t set = hangupSet();
    hangups.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!hangups.Valid() || !wake.Valid()) {
        return Error{fmt::format("cannot wait for SIGHUP: {}", std::strerror(errno))};
    }
    // Comes last, because run() copies the descriptor numbers once and needs all three open.
    thread = std::thread{[this] { run(); }};
    return std::nullopt;
}

void targetsReloader::run() {
    std::array<pollfd, 3> fds{pollfd{notify.Get(), POLLIN, 0}, pollfd{hangups.Get(), POLLIN, 0},
                              pollfd{wake.Get(), POLLIN, 0}};
    while (true) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Logf("[error] targets file {}: cannot wait for changes: {}", path,
                 std::strerror(errno));
            return;
        }
        // Looked at first, so a stop does not wait for a reload that is due in the same round.
        if ((fds[2].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            drain(hangups.Get());
            RunGuarded("targets reload", [this] { Reload(true); });
        }
        if ((fds[0].revents & POLLIN) != 0) {
            // Let the burst settle, then read the file once.
            do {
                // The poll below gets a count of 1 and so sees inotify alone. Each new event
                // starts the 100 ms again: events at 0, 60 and 120 ms lead to one read at about
                // 220 ms. A stop or a SIGHUP in that time waits until the burst is over.
                drain(notify.Get());
            } while (::poll(fds.data(), 1, settleMs) > 0);
            RunGuarded("targets reload", [this] { Reload(false); });
        }
    }
}

// lists and lastError have no lock, so once the thread runs, a call from another thread would race
// with it.
bool targetsReloader::Reload(bool onSignal) {
    auto read = ReadTargetsFile(path);
    if (!read) {
        // A change that leaves the same fault says nothing new; a signal always answers.
        if (onSignal || read.error().Text() != lastError) {
            lastError = read.error().Text();
            reloadsFailed.fetch_add(1, relaxed);
            Logf("[error] targets file {}: {}; the targets in force stay", path, lastError);
        }
        return false;
    }
    // Forgotten after a good read, so the same fault is reported again if it comes back.
    lastError.clear();
    if (*read == lists && !onSignal) {
        return true;  // a change elsewhere in the directory, or the same lists written again
    }
    // A signal with unchanged lists skips the swap but is still counted, timed and logged as a
    // good reload.
    if (!(*read == lists)) {
        if (names != nullptr) {
            // Put() swaps the rings itself, with names expanded, so the splitter is not called
            // here.
            names->Put(*read);
        } else {
            splitter.Swap(RingPointers(RingsOf(*read, nullptr)));
        }
        config.SetTargets(*read);
        // Moved last, since the steps above still read from *read.
        lists = std::move(*read);
    }
    reloadsOk.fetch_add(1, relaxed);
    noteInForce(lists);
    Logf("targets file {} in force: {} main, {} mirror targets", path, lists.targets.size(),
         lists.mirrorTargets.size());
    return true;
}

}  // namespace wexa
