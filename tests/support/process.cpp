/*
 * Starts a binary with its output on pipes and lets a test wait for text, handled signals or its
 * exit. The constructor uses posix_spawn, or its own fork and exec when sockets are to be handed
 * over, and then starts a reader thread. That thread appends both streams to buffers guarded by a
 * mutex and notifies the waiting methods after each round. The exit status is set when the child
 * is reaped, and from then on the process id is no longer signalled. The destructor kills and
 * reaps a child that is still unreaped, then wakes and joins the reader.
 */
#include "support/process.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace wexa::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The child gets these entries alone and inherits nothing else from the test's environment. PATH
// is the exception: it is passed on unless env sets it, with a fixed default when the test has
// none.
std::vector<std::string> childEnvironment(const Environment& env) {
    std::vector<std::string> entries;
    entries.reserve(env.size() + 1);
    for (const auto& [name, value] : env) {
        entries.push_back(name + "=" + value);
    }
    if (!env.contains("PATH")) {
        const char* path = std::getenv("PATH");
        entries.push_back(std::string{"PATH="} + (path != nullptr ? path : "/usr/bin:/bin"));
    }
    return entries;
}

// Builds the null-terminated array that exec expects. The pointers lead into the strings of texts,
// so texts must outlive the array and must not be changed after this call.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> ptrs;
    ptrs.reserve(texts.size() + 1);
    for (auto& t : texts) {
        ptrs.push_back(t.data());
    }
    ptrs.push_back(nullptr);
    return ptrs;
}

// Takes the code as an argument because posix_spawn returns its error instead of setting errno.
void throwErrno(int code, const char* what) {
    throw std::system_error(code, std::generic_category(), what);
}

// Spawn attributes: an empty signal mask and every catchable signal at its default action,
// whatever the test process has set up.
class spawnSetup {
public:
    spawnSetup(const std::string& input, int outFd, int errFd) {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        // The action of these two signals cannot be changed, so they are left out of the set.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        // Without these flags posix_spawn ignores the mask and the set given above.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // The actions run in the child in this order. The pipe ends are close-on-exec, but their
        // copies on 1 and 2 are not, so the new program keeps just the copies.
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    }
    spawnSetup(const spawnSetup&) = delete;
    spawnSetup& operator=(const spawnSetup&) = delete;
    ~spawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }

    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
};

// Starts binary as posix_spawn with spawnSetup would, handing listenFds on as 3, 4, ... with
// LISTEN_PID naming the child itself. Between fork and exec the child of a threaded process may
// only make async-signal-safe calls: everything it needs is prepared before the fork, and the
// process id is written into a text reserved for it.
pid_t spawnWithListenFds(const std::string& binary, const std::string& input, int outFd, int errFd,
                         char* const* argv, std::vector<std::string> envTexts,
                         const std::vector<int>& listenFds) {
    envTexts.push_back("LISTEN_FDS=" + std::to_string(listenFds.size()));
    // Reserves 20 characters, enough for the largest 64-bit number. It has to be the last text
    // added, because its position is used below to find it.
    envTexts.emplace_back("LISTEN_PID=" + std::string(20, '\0'));
    auto envp = pointers(envTexts);
    // The last element of envp is the null pointer, so the one before it is LISTEN_PID; the digits
    // start behind its equals sign.
    char* pidDigits = envp[envp.size() - 2] + std::string_view{"LISTEN_PID="}.size();

    // The parent, or a failed fork with -1, returns at once. Everything below runs in the child,
    // which must leave through execve or _exit and never return into the test's code.
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    // An ignored signal stays ignored across exec, so each one is reset explicitly.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &byDefault, nullptr);
        }
    }
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
        ::_exit(127);
    }
    // Out of the way first, so that no descriptor is overwritten before it was copied.
    constexpr int aside = 100;
    // A fixed array, since the child must not allocate memory here. More than 16 descriptors end
    // it with status 127.
    std::array<int, 16> moved{};
    if (listenFds.size() > moved.size()) {
        ::_exit(127);
    }
    for (std::size_t i = 0; i < listenFds.size(); ++i) {
        // Takes the lowest free number from 100 upwards. With listenFds {4, 3}, copying 4 straight
        // onto 3 would destroy the second socket; instead the two go to, say, 100 and 101 and from
        // there to 3 and 4.
        moved[i] = ::fcntl(listenFds[i], F_DUPFD_CLOEXEC, aside);
        if (moved[i] < 0) {
            ::_exit(127);
        }
    }
    for (std::size_t i = 0; i < listenFds.size(); ++i) {
        if (::dup2(moved[i], 3 + static_cast<int>(i)) < 0) {  // dup2 clears close-on-exec
            ::_exit(127);
        }
    }
    char digits[20];
    int len = 0;
    // Written by hand because formatting functions are not async-signal-safe. The digits come out
    // last first: 4711 gives 1, 1, 7, 4, and the loop below turns them round. The unused rest of
    // the reserved text stays zero and ends the string.
    for (auto pid = static_cast<unsigned long>(::getpid()); pid != 0 || len == 0; pid /= 10) {
        digits[len++] = static_cast<char>('0' + pid % 10);
    }
    for (int i = 0; i < len; ++i) {
        pidDigits[i] = digits[len - 1 - i];
    }
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
}

// One line of /proc/<pid>/status as a bit mask.
std::optional<unsigned long long> statusMask(const std::string& file, std::string_view key) {
    // Gives no value when the file cannot be opened, for example because the process is gone, or
    // when no line has the key. The colon check keeps a key from matching a longer name that
    // starts with it.
    std::ifstream in{file};
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            return std::stoull(line.substr(key.size() + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

// Signal numbers start at 1 and mask bits at 0: SIGTERM, 15, is bit 14, or 0x4000.
unsigned long long bitOf(int sig) { return 1ULL << static_cast<unsigned>(sig - 1); }

// Caught with a handler, as SigCgt shows. A blocked signal does not count: glibc blocks every
// signal for a moment while it creates a thread, and a signal that arrives then still gets
// its default effect once it is unblocked.
bool catchesSignals(pid_t pid, const std::vector<int>& signals) {
    // All the signals must be in the mask. With 0x4002, SIGINT (2) and SIGTERM (15) are caught,
    // but a list that also holds SIGHUP (1) gives false.
    auto caught = statusMask("/proc/" + std::to_string(pid) + "/status", "SigCgt");
    if (!caught) {
        return false;
    }
    for (int sig : signals) {
        if ((*caught & bitOf(sig)) == 0) {
            return false;
        }
    }
    return true;
}

ExitStatus decode(int status) {
    ExitStatus st;
    if (WIFEXITED(status)) {
        st.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        st.signal = WTERMSIG(status);
    }
    return st;
}

}  // namespace

void PrintTo(const ExitStatus& status, std::ostream* os) {
    if (status.Signaled()) {
        *os << "killed by signal " << status.signal;
    } else {
        *os << "exit status " << status.code;
    }
}

ProxyProcess::ProxyProcess(std::vector<std::string> args, Environment env, std::string binary,
                           std::string input, std::vector<int> listenFds) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec everywhere: a child started later by another test must not inherit our
    // write ends, or our readers would never see the end of the stream.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        throwErrno(errno, "pipe2");
    }
    out.fd.Reset(outPipe[0]);
    // The write ends belong to locals and close when the constructor returns. If this process kept
    // them, the reader would never see the end of the stream.
    UniqueFd outWrite{outPipe[1]};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        throwErrno(errno, "pipe2");
    }
    err.fd.Reset(errPipe[0]);
    UniqueFd errWrite{errPipe[1]};

    // The program's own name comes first, as argv[0]. It is inserted before the pointers are taken
    // because the insertion moves the strings.
    args.insert(args.begin(), binary);
    auto argv = pointers(args);
    auto envTexts = childEnvironment(env);
    auto envp = pointers(envTexts);

    if (!listenFds.empty()) {
        // A binary that cannot be executed does not throw on this path: the fork has succeeded, so
        // the failure shows only as exit status 127.
        pid = spawnWithListenFds(binary, input, outWrite.Get(), errWrite.Get(), argv.data(),
                                 std::move(envTexts), listenFds);
        if (pid < 0) {
            throwErrno(errno, "fork");
        }
        reader = std::thread{[this] { readOutput(); }};
        return;
    }
    spawnSetup setup{input, outWrite.Get(), errWrite.Get()};
    int rc =
        ::posix_spawn(&pid, binary.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) {
        pid = -1;
        throwErrno(rc, ("posix_spawn " + binary).c_str());
    }
    reader = std::thread{[this] { readOutput(); }};
}

ProxyProcess::~ProxyProcess() {
    // An unreaped child keeps its process id reserved even after it has ended, so the kill cannot
    // hit another process. The waitpid then blocks until the child is gone, leaving no zombie.
    if (pid > 0 && !exitStatus) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A grandchild could hold the pipes open; the wake pipe stops the reader regardless.
    wake.Notify();
    if (reader.joinable()) {
        reader.join();
    }
}

// Runs on the reader thread until both streams have ended or the wake pipe fires. It takes the
// lock only to touch the shared state, never while it sleeps in poll.
void ProxyProcess::readOutput() {
    char chunk[4096];
    for (;;) {
        pollfd fds[3] = {
            {out.fd.Get(), POLLIN, 0}, {err.fd.Get(), POLLIN, 0}, {wake.ReadFd(), POLLIN, 0}};
        {
            std::lock_guard lock{mu};
            if (out.ended) {
                // poll skips negative descriptors. An ended pipe would otherwise report a hang-up
                // each time and keep the loop spinning.
                fds[0].fd = -1;
            }
            if (err.ended) {
                fds[1].fd = -1;
            }
            if (out.ended && err.ended) {
                return;
            }
        }
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[2].revents != 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            stream& s = i == 0 ? out : err;
            auto n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock{mu};
            // A read error is treated like the end of the stream, so that waiters do not hang on a
            // stream that brings no more text.
            if (n <= 0) {
                s.ended = true;
            } else {
                s.text.append(chunk, static_cast<std::size_t>(n));
            }
        }
        changed.notify_all();
    }
}

// Waits for found to accept the whole text read so far, so output from before the call counts as
// well. An ended stream stops the wait early because nothing more can come. found runs with the
// lock held and must not call Stdout or Stderr, which take the same one.
bool ProxyProcess::waitUntil(const stream& s, const std::function<bool(const std::string&)>& found,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lock{mu};
    changed.wait_for(lock, timeout, [&] { return found(s.text) || s.ended; });
    return found(s.text);
}

std::optional<ProxyProcess::Match> ProxyProcess::waitMatch(const stream& s, const std::regex& re,
                                                           std::chrono::milliseconds timeout) {
    Match groups;
    auto found = [&](const std::string& text) {
        std::smatch m;
        if (!std::regex_search(text, m, re)) {
            return false;
        }
        // Element 0 is the whole match and the capture groups follow.
        groups.assign(m.begin(), m.end());
        return true;
    };
    if (!waitUntil(s, found, timeout)) {
        return std::nullopt;
    }
    return groups;
}

bool ProxyProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
    return waitUntil(
        out, [&](const std::string& t) { return t.find(text) != std::string::npos; }, timeout);
}

bool ProxyProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
    return waitUntil(
        err, [&](const std::string& t) { return t.find(text) != std::string::npos; }, timeout);
}

std::optional<ProxyProcess::Match> ProxyProcess::WaitForStdoutMatch(
    const std::regex& re, std::chrono::milliseconds timeout) {
    return waitMatch(out, re, timeout);
}

std::optional<ProxyProcess::Match> ProxyProcess::WaitForStderrMatch(
    const std::regex& re, std::chrono::milliseconds timeout) {
    return waitMatch(err, re, timeout);
}

std::string ProxyProcess::Stdout() const {
    std::lock_guard lock{mu};
    return out.text;
}

std::string ProxyProcess::Stderr() const {
    std::lock_guard lock{mu};
    return err.text;
}

void ProxyProcess::Signal(int sig) {
    // Once reaped, the process id may belong to someone else.
    if (pid > 0 && !exitStatus) {
        ::kill(pid, sig);
    }
}

bool ProxyProcess::WaitSignalsHandled(const std::vector<int>& signals,
                                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Once the child is reaped its number may belong to another process, whose /proc entry
        // must not be read in its place.
        if (exitStatus) {
            return false;
        }
        if (catchesSignals(pid, signals)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);  // /proc offers nothing to wait on
    }
}

// Asks waitpid before looking at the deadline, so a child that has already ended is reaped even
// with no time left. False means that the deadline passed or that waitpid failed, and exitStatus
// then stays empty.
bool ProxyProcess::waitReaped(Clock::time_point deadline) {
    // A pidfd becomes readable when the child ends, so the wait needs no polling loop.
    UniqueFd pidFd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            exitStatus = decode(status);
            return true;
        }
        if (got < 0 && errno != EINTR) {
            return false;
        }
        // The conversion drops fractions, so 5.7 ms left becomes 5. The poll below adds 1 ms to
        // sleep past the deadline rather than wake just short of it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
            return false;
        }
        if (pidFd.Valid()) {
            pollfd pfd{pidFd.Get(), POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
        } else {
            // Without a pidfd, as on a kernel that lacks the call, it looks again every 2 ms at
            // most.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds{2}));
        }
    }
}

std::optional<ExitStatus> ProxyProcess::WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!exitStatus && !waitReaped(deadline)) {
        return std::nullopt;
    }
    std::unique_lock lock{mu};
    // Waits for the rest of the output too, so that Stdout and Stderr are normally complete
    // afterwards. If another process still holds a pipe open, the wait ends at the deadline and
    // the exit status is returned all the same.
    changed.wait_until(lock, deadline, [&] { return out.ended && err.ended; });
    return exitStatus;
}

std::optional<std::string> OnPath(const std::string& cmd) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs{path != nullptr ? path : "/usr/bin:/bin"};
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH stands for the current folder. The first folder with an
        // executable match wins.
        const auto candidate = std::filesystem::path{dir.empty() ? "." : dir} / cmd;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

}  // namespace wexa::testing
