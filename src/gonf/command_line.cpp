#include "gonf/command_line.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>

#include "common/log.hpp"

namespace gonf {

namespace {

struct registeredFlag {
    std::string usage;
    std::string value;
};

// The registered flags, sorted by name; map nodes stay put, so `flags` can point into them.
std::map<std::string, registeredFlag>& formal() {
    static std::map<std::string, registeredFlag> f;
    return f;
}

std::vector<std::string>& processArgs() {
    static std::vector<std::string> a;
    return a;
}

std::string& programName() {
    static std::string name = program_invocation_short_name;
    return name;
}

// Prints the complaint (if any) and the usage, then ends the process with status 2.
void failUsage(const std::string& complaint) {
    std::string out;
    if (!complaint.empty()) {
        out = complaint + "\n";
    }
    out += usageText();
    usageOutput(out);
    exitProcess(2);
}

struct flagArg {
    std::string name;
    std::optional<std::string> value;  // given with "="
};

// "-name", "--name", either with "=value"; nothing when the name is missing or starts with
// "-" or "=".
std::optional<flagArg> splitFlag(const std::string& arg) {
    std::string name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        return std::nullopt;
    }
    flagArg out;
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
        out.value = name.substr(eq + 1);
        name.resize(eq);
    }
    out.name = std::move(name);
    return out;
}

}  // namespace

std::map<std::string, std::string*> flags;

std::function<void()> parseFlags = [] { parseCommandLine(processArgs()); };

std::function<void(std::string_view)> usageOutput = [](std::string_view text) {
    wexa::WriteAll(STDERR_FILENO, text);
};

std::function<void(int)> exitProcess = [](int status) { std::exit(status); };

void SetArgs(int argc, const char* const* argv) {
    const std::span<const char* const> all{argv, argc > 0 ? static_cast<std::size_t>(argc) : 0};
    auto& args = processArgs();
    args.assign(all.begin() + (all.empty() ? 0 : 1), all.end());
    if (!all.empty() && all[0] != nullptr) {
        const std::string_view path{all[0]};
        const auto slash = path.rfind('/');
        programName() =
            std::string{slash == std::string_view::npos ? path : path.substr(slash + 1)};
    }
}

void resetCommandLine() {
    flags.clear();
    formal().clear();
}

std::string* registerFlag(const std::string& name, const std::string& usage) {
    auto [it, inserted] = formal().try_emplace(name, registeredFlag{usage, ""});
    if (!inserted) {
        throw std::logic_error{"flag redefined: " + name};
    }
    return &it->second.value;
}

std::string usageText() {
    std::string out = "Usage of " + programName() + ":\n";
    for (const auto& [name, flag] : formal()) {
        out += "  -" + name + " value\n    \t" + flag.usage + "\n";
    }
    return out;
}

void parseCommandLine(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size();) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            return;  // the first non-flag argument ends the flags
        }
        if (arg == "--") {
            return;  // a lone "--" ends the flags
        }
        auto parsed = splitFlag(arg);
        if (!parsed) {
            failUsage("bad flag syntax: " + arg);
            return;
        }
        ++i;
        auto& [name, value] = *parsed;
        const auto it = formal().find(name);
        if (it == formal().end()) {
            if (name == "help" || name == "h") {
                failUsage("");
            } else {
                failUsage("flag provided but not defined: -" + name);
            }
            return;
        }
        // Every flag takes a value, so the next argument is it, even one that starts with "-".
        if (!value && i < args.size()) {
            value = args[i];
            ++i;
        }
        if (!value) {
            failUsage("flag needs an argument: -" + name);
            return;
        }
        it->second.value = std::move(*value);
    }
}

}  // namespace gonf
