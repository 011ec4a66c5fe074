#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/router.hpp"
#include "common/error.hpp"

namespace wexa {

// The profiling endpoints below "/debug/pprof/", named by what follows that prefix: "" (the
// index), "cmdline", "symbol", "heap", "trace"; any other name gets 404. "profile" waits,
// so the server runs it itself with cpuProfileRun.
void servePprof(std::string_view name, const apiRequest& req, apiResponse& w);

// The seconds of a CPU profile from the query (?seconds=N); 30 when absent or not positive.
std::chrono::seconds profileSeconds(std::string_view rawQuery);

// One CPU profile of the whole process, written by the profiler to a temporary file. Only
// one runs at a time. Dropping a run that was not finished stops the profiler and removes
// the file.
class cpuProfileRun {
public:
    // Starts the profiler; an error when another profile is running or it cannot start.
    static Result<std::unique_ptr<cpuProfileRun>> start();
    cpuProfileRun(const cpuProfileRun&) = delete;
    cpuProfileRun& operator=(const cpuProfileRun&) = delete;
    ~cpuProfileRun();

    // Stops the profiler and returns the profile's bytes; the file is removed.
    Result<std::string> finish();

private:
    explicit cpuProfileRun(std::string file) : path{std::move(file)} {}
    void stop();

    std::string path;
    bool stopped = false;
};

// The whole response of a finished profile: the bytes as a download, or a 500 text.
void writeProfile(Result<std::string> profile, apiResponse& w);

}  // namespace wexa
