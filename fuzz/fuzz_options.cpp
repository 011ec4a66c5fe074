// The option library over the proxy's own option table, with an environment and a command
// line taken from the input: NAME=VALUE lines up to the first NUL byte are the environment
// (only the table's variables are set), the lines after it the arguments after the program
// name. A malformed command line must stop the parse, not the process.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "fuzz_check.hpp"
#include "gonf/gonf.hpp"
#include "settings/config.hpp"

namespace {

using namespace wexa;  // a harness of one subsystem

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        lines.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The environment variable names of the table, each with its option's name.
const std::vector<std::pair<std::string, std::string>>& tableVariables() {
    static const auto vars = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [name, opt] : optionTable().options) {
            out.emplace_back(opt.envName, name);
        }
        return out;
    }();
    return vars;
}

// The value the environment gives a variable, as the input set it (the last line wins).
std::optional<std::string> envValue(const std::vector<std::pair<std::string, std::string>>& env,
                                    std::string_view name) {
    std::optional<std::string> v;
    for (const auto& [n, value] : env) {
        if (n == name) {
            v = value;
        }
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        gonf::usageOutput = [](std::string_view) {};
        SetLogWriter([](std::string_view) {});
        SetOutWriter([](std::string_view) {});
        // Only what the input sets may reach the parse.
        for (const auto& [envName, name] : tableVariables()) {
            ::unsetenv(envName.c_str());
        }
        return true;
    }();
    (void)quiet;

    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the fuzzer's bytes as text
    const std::string_view input{reinterpret_cast<const char*>(data), size};
    const auto nul = input.find('\0');
    const std::string_view envText = input.substr(0, nul);
    const std::string_view argText =
        nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

    std::vector<std::pair<std::string, std::string>> env;
    std::list<std::string> envTexts;  // in the environment until the unsetenv below
    for (const auto& line : splitLines(envText)) {
        const auto eq = line.find('=');
        const std::string name = line.substr(0, eq);
        const bool known = std::any_of(tableVariables().begin(), tableVariables().end(),
                                       [&](const auto& v) { return v.first == name; });
        if (!known) {
            continue;
        }
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        // putenv keeps our text instead of a copy: setenv would keep every value ever set.
        char* entry = envTexts.emplace_back(name + "=" + value).data();
        ::putenv(entry);
        env.emplace_back(name, value);
    }
    // Arguments hold no NUL (the command line is C strings); one more NUL splits them too.
    std::vector<std::string> args;
    for (const auto& line : splitLines(argText)) {
        args.push_back(line.substr(0, line.find('\0')));
    }

    // Returning from the hook stops the parse of the command line.
    gonf::exitProcess = [](int status) {
        fuzzCheck(status == 2, "a malformed command line exits with status 2");
    };
    gonf::parseFlags = [&args] { gonf::parseCommandLine(args); };

    ConfigT cfg;
    const auto err = optionTable().Parse(&cfg, fieldBindings());
    if (err) {
        fuzzCheck(err->Text().starts_with("error for "), "a failed field names its option");
    } else {
        // A variable that is present wins over the flags.
        if (const auto v = envValue(env, "WEXA_TARGETS")) {
            fuzzCheck(cfg.Targets == gonf::splitList(*v), "targets from WEXA_TARGETS");
        }
        if (const auto v = envValue(env, "TCP_READ_TIMEOUT")) {
            const auto want = gonf::parseInt(*v);
            fuzzCheck(want.has_value() && cfg.TcpReadTimeout == *want,
                      "tcp_read_timeout from TCP_READ_TIMEOUT");
        }
        if (const auto v = envValue(env, "API_IP"); v && !v->empty()) {
            fuzzCheck(cfg.ApiIP == *v, "api_ip from API_IP");
        }
        fuzzCheck(!cfg.Targets.empty(), "targets are mandatory");
    }

    for (const auto& [name, value] : env) {
        ::unsetenv(name.c_str());
    }
    gonf::resetCommandLine();
    gonf::parseFlags = nullptr;
    gonf::exitProcess = [](int) { std::abort(); };
    return 0;
}
