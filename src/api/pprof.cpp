/*
 * Answers the profiling endpoints and runs the CPU profiler. servePprof() handles the names that
 * can be answered at once. A CPU profile needs time to pass, so it is split up:
 * cpuProfileRun::start() claims the process-wide profiler and lets it write to a temporary file,
 * finish() stops it and reads the file back, and writeProfile() turns the outcome into a response.
 * The claim is the atomic flag profiling; stop() gives it back, so a run must be finished or
 * destroyed before the next can start.
 */
#include "api/pprof.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "api/elf_symbols.hpp"
#include "common/parse_decimal.hpp"
#include "common/unique_fd.hpp"

#if defined(WEXA_HAVE_TCMALLOC)
#include <gperftools/malloc_extension.h>
#endif

namespace wexa {

namespace {

// The profiler is process-wide: one profile at a time.
std::atomic<bool> profiling{false};

// The links are relative, so they lead to the endpoints only when the page's own path ends in a
// slash.
constexpr std::string_view indexPage = R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/<br>
<br>
Profiles of this process:
<ul>
<li><a href="cmdline">cmdline</a>: the command line of this process, arguments separated by NUL bytes</li>
<li><a href="heap">heap</a>: a sample of the live heap objects and where they were allocated (tcmalloc builds, with TCMALLOC_SAMPLE_PARAMETER set)</li>
<li><a href="profile">profile</a>: a CPU profile; ?seconds=N sets its length (default 30). Read it with google-pprof</li>
<li><a href="symbol">symbol</a>: names of program addresses (POST addresses joined by '+')</li>
<li><a href="trace">trace</a>: no execution trace in this build</li>
</ul>
</body>
</html>
)";

// Reads to the end of the stream without asking for a size, as files under /proc report 0. An
// empty file sets the fail bit on data, not on in, so it still counts as read.
std::string readFile(const std::string& path, bool& ok) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream data;
    data << in.rdbuf();
    ok = !in.bad() && in.is_open();
    return std::move(data).str();
}

void serveCmdline(apiResponse& w) {
    bool ok = false;
    std::string args = readFile("/proc/self/cmdline", ok);
    if (!args.empty() && args.back() == '\0') {
        args.pop_back();  // separated, not terminated
    }
    writeText(w, 200, std::move(args));
}

// A symbol's readable name: C++ names demangled, others as they are.
std::string readableName(const char* name) {
    // A name that is not a mangled C++ name gives a nonzero status and a null pointer, which
    // free() accepts; the name is then returned unchanged. _Z3foov becomes foo().
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 ? demangled : name;
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory): from malloc
    std::free(demangled);
    return out;
}

// The name of the function holding pc, or nullopt. dladdr() first, so the names it gave
// before stay; then the executable's own symbol table, where the proxy's functions are
// (dladdr() sees only dynamic symbols, and the executable exports almost none).
std::optional<std::string> nameOf(std::uint64_t pc) {
    // dladdr() can succeed with a null dli_sname: the address lies in a loaded object, but no
    // dynamic symbol matches it. That case goes on to the executable's table.
    Dl_info info{};
    // The address is the question asked.
    if (::dladdr(std::bit_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
        return readableName(info.dli_sname);
    }
    if (const auto* fn = ownFunctions().find(pc)) {
        return readableName(fn->name.c_str());
    }
    return std::nullopt;
}

// "0x4011d6 name" for each address of words joined by '+' that names a symbol.
void serveSymbol(const apiRequest& req, apiResponse& w) {
    // The number is fixed and does not count the lines that follow.
    std::string out = "num_symbols: 1\n";
    std::string_view words = req.method == "POST" ? req.body : req.rawQuery;
    while (!words.empty()) {
        // Without a further '+', find() gives npos: substr() then takes the whole rest, and words
        // becomes empty, which ends the loop.
        const auto plus = words.find('+');
        const std::string word{words.substr(0, plus)};
        words = plus == std::string_view::npos ? std::string_view{} : words.substr(plus + 1);
        char* end = nullptr;
        // Base 0 reads 0x as hexadecimal, a leading 0 as octal and anything else as decimal. The
        // word is a std::string because strtoull needs a terminating NUL.
        const std::uint64_t pc = std::strtoull(word.c_str(), &end, 0);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): strtoull's end
        if (pc == 0 || end != word.c_str() + word.size()) {
            // An empty word, as between the two plus signs of "0x10++0x20", a zero or a word with
            // trailing text such as "0x10zz" is passed over; the other addresses are still
            // answered.
            continue;
        }
        if (const auto name = nameOf(pc)) {
            out += fmt::format("{:#x} {}\n", pc, *name);
        }
    }
    writeText(w, 200, std::move(out));
}

void serveHeap(apiResponse& w) {
#if defined(WEXA_HAVE_TCMALLOC)
    std::string sample;
    MallocExtension::instance()->GetHeapSample(&sample);
    w.setHeader("Content-Type", "application/octet-stream");
    w.setHeader("Content-Disposition", R"(attachment; filename="heap")");
    w.body = std::move(sample);
#else
    writeText(w, 501, "heap profile: this build does not use tcmalloc\n");
#endif
}

}  // namespace

// The name "profile" is not handled here and would get the 404, so the caller has to take it first
// and go through cpuProfileRun.
void servePprof(std::string_view name, const apiRequest& req, apiResponse& w) {
    if (name.empty()) {
        w.setHeader("Content-Type", "text/html; charset=utf-8");
        w.body = indexPage;
    } else if (name == "cmdline") {
        serveCmdline(w);
    } else if (name == "symbol") {
        serveSymbol(req, w);
    } else if (name == "heap") {
        serveHeap(w);
    } else if (name == "trace") {
        writeText(w, 200,
                  "no execution trace in this build; /debug/pprof/profile takes a CPU profile\n");
    } else {
        writeText(w, 404, "Unknown profile\n");
    }
}

// A value that does not parse, zero and negative numbers fall back to 30: seconds=5 gives 5,
// seconds=0 gives 30.
std::chrono::seconds profileSeconds(std::string_view rawQuery) {
    const std::string text = queryValue(rawQuery, "seconds");
    const auto n = ParseDecimal<std::int64_t>(text);
    if (!n || *n <= 0) {
        return std::chrono::seconds{30};
    }
    return std::chrono::seconds{*n};
}

Result<std::unique_ptr<cpuProfileRun>> cpuProfileRun::start() {
    bool idle = false;
    // Of several simultaneous callers exactly one turns false into true. Each failure return below
    // has to reset the flag, or no profile could start again in this process.
    if (!profiling.compare_exchange_strong(idle, true)) {
        return Error{"Could not enable CPU profiling: cpu profiling already in use"};
    }
    const char* dir = std::getenv("TMPDIR");
    std::string path =
        fmt::format("{}/wexa-cpu-XXXXXX", dir != nullptr && *dir != '\0' ? dir : "/tmp");
    // Only the name is wanted: the profiler writes the file itself.
    const UniqueFd made{::mkstemp(path.data())};
    if (!made.Valid()) {
        profiling = false;
        return Error{
            fmt::format("Could not enable CPU profiling: cannot create a temporary file: {}",
                        std::strerror(errno))};
    }
    // ProfilerStart() returns 0 on failure. The file exists by then and no run object owns it yet,
    // so it is removed here.
    if (ProfilerStart(path.c_str()) == 0) {
        ::unlink(path.c_str());
        profiling = false;
        return Error{"Could not enable CPU profiling: the profiler did not start"};
    }
    return std::unique_ptr<cpuProfileRun>{new cpuProfileRun{std::move(path)}};
}

// Both finish() and the destructor call this. Without the stopped flag, the destructor of a
// finished run could stop a profile that another request has started since.
void cpuProfileRun::stop() {
    if (stopped) {
        return;
    }
    stopped = true;
    // Must come before the flag is released; otherwise a new run could call ProfilerStart() while
    // this one is still active.
    ProfilerStop();
    profiling = false;
}

cpuProfileRun::~cpuProfileRun() {
    stop();
    // Covers a run dropped before finish(); an empty path means that finish() has already removed
    // the file.
    if (!path.empty()) {
        ::unlink(path.c_str());
    }
}

Result<std::string> cpuProfileRun::finish() {
    // The profiler writes out its remaining samples when it stops, so reading the file earlier
    // would give an incomplete profile.
    stop();
    bool ok = false;
    std::string data = readFile(path, ok);
    ::unlink(path.c_str());
    // Tells the destructor that nothing is left to delete. A second finish() finds no file to open
    // and returns the error.
    path.clear();
    if (!ok) {
        return Error{"Could not read the CPU profile"};
    }
    return data;
}

// Takes the result by value so that the profile, which can be large, is moved into the body. On an
// error the client gets plain text and no attachment header.
void writeProfile(Result<std::string> profile, apiResponse& w) {
    if (!profile) {
        writeText(w, 500, profile.error().Text() + "\n");
        return;
    }
    w.setHeader("Content-Type", "application/octet-stream");
    w.setHeader("Content-Disposition", R"(attachment; filename="profile")");
    w.body = std::move(*profile);
}

}  // namespace wexa
