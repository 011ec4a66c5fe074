#pragma once

// Runs a built binary (by default the proxy) as a child process for end-to-end tests.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fd.hpp"
#include "support/wait.hpp"

namespace wexa::testing {

using namespace std::chrono_literals;

// How a child ended: exited with `code`, or was killed by `signal` (code is then -1).
struct ExitStatus {
    int code = -1;
    int signal = 0;
    bool Signaled() const { return signal != 0; }
};
void PrintTo(const ExitStatus& status, std::ostream* os);  // readable gtest messages

// Environment variables given to a child, name to value.
using Environment = std::map<std::string, std::string>;

// One child process with its standard output and standard error captured.
//
// The child gets exactly the variables in `env` plus PATH (the test's own PATH unless `env`
// sets one), so settings from the developer's shell never leak into a test. Its standard
// input is the file `input` (/dev/null unless given), its signal mask empty and every signal
// at its default action.
// A reader thread collects both output streams as they come; the Wait* calls poll with a
// deadline and return early when the awaited text has appeared or the stream has ended.
//
// With `listenFds`, the child gets those descriptors as 3, 4, ... and LISTEN_FDS (their number)
// and LISTEN_PID (its own process id, written after the fork), as a service manager passes the
// sockets of socket activation.
//
// The destructor kills the child by its process id (SIGKILL) unless it was already reaped,
// reaps it and stops the reader. Only one test thread should drive an object; the output
// accessors may be called from any thread.
class ProxyProcess {
public:
    explicit ProxyProcess(std::vector<std::string> args, Environment env = {},
                          std::string binary = WEXA_PROXY_BIN, std::string input = "/dev/null",
                          std::vector<int> listenFds = {});
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;
    ~ProxyProcess();

    pid_t Pid() const { return pid; }

    // True once the stream holds `text`; false at the timeout or when the stream ended
    // without it.
    bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = waitLimit);
    bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = waitLimit);

    // The groups of the first match of `re` (element 0 the whole match) once the stream
    // has one; nullopt at the timeout or when the stream ended without one.
    using Match = std::vector<std::string>;
    std::optional<Match> WaitForStdoutMatch(const std::regex& re,
                                            std::chrono::milliseconds timeout = waitLimit);
    std::optional<Match> WaitForStderrMatch(const std::regex& re,
                                            std::chrono::milliseconds timeout = waitLimit);

    // Everything captured so far.
    std::string Stdout() const;
    std::string Stderr() const;

    // Sends `sig` to the child; does nothing once the child has been reaped.
    void Signal(int sig);

    // True once the child has a handler for each of `signals` (SigCgt in /proc): from then on
    // sending one of them no longer has the default effect. A child that only blocks them and
    // takes them with sigwait() is not recognised.
    bool WaitSignalsHandled(const std::vector<int>& signals,
                            std::chrono::milliseconds timeout = waitLimit);

    // Waits for the child to end and reaps it; then waits (within the same timeout) until
    // both output streams have reached their end, so the accessors hold all output.
    // nullopt when the child is still running at the timeout.
    std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout = waitLimit);

private:
    struct stream {
        UniqueFd fd;
        std::string text;
        bool ended = false;
    };

    void readOutput();
    // Waits until `found` holds for the stream's text or the stream has ended.
    bool waitUntil(const stream& s, const std::function<bool(const std::string&)>& found,
                   std::chrono::milliseconds timeout);
    std::optional<Match> waitMatch(const stream& s, const std::regex& re,
                                   std::chrono::milliseconds timeout);
    bool waitReaped(std::chrono::steady_clock::time_point deadline);

    pid_t pid = -1;
    std::optional<ExitStatus> exitStatus;  // set once reaped

    mutable std::mutex mu;  // guards the texts and ended flags of out and err
    std::condition_variable changed;
    stream out;
    stream err;
    WakePipe wake;
    std::thread reader;
};

// The full path of a command found on the test's PATH, or nullopt: outside programs that a
// test drives (a profiler, a monitoring server) are skipped where they are not installed.
std::optional<std::string> OnPath(const std::string& cmd);

}  // namespace wexa::testing
