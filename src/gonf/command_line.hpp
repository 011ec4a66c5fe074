#pragma once

// The process-wide command-line flag parser. Every flag takes a text value, written as
// -name value or -name=value (two dashes work as well); parsing stops at the first argument
// that is not a flag, or after a lone "--". An unknown flag, a flag without its value, or
// -h/-help prints the complaint and the usage listing to standard error and ends the process
// with exit status 2.
//
// Not thread-safe: used once, at start-up, before other threads exist.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gonf {

// The flag registry: flag name -> the value the parser fills for it (empty when not given).
// Filled while Parse registers the flags; the values live until the next registration.
extern std::map<std::string, std::string*> flags;

// Run once the flags are registered. Initially it parses the process's arguments after the
// program name (see SetArgs); tests replace it.
extern std::function<void()> parseFlags;

// Remembers the process's arguments for the parseFlags hook; main calls it first thing.
void SetArgs(int argc, const char* const* argv);

// Forgets every registered flag and its value, and empties `flags`.
void resetCommandLine();

// Registers a text-valued flag with the empty text as its default; returns where its value
// lands. A name registered twice is a programming error: std::logic_error.
std::string* registerFlag(const std::string& name, const std::string& usage);

// Parses args (without the program name) into the registered flags.
void parseCommandLine(const std::vector<std::string>& args);

// "Usage of <program>:" and every registered flag, sorted by name, with its help text.
std::string usageText();

// Where complaints and the usage go (standard error), and how a malformed command line ends
// the process (std::exit). Tests replace both; when exitProcess returns, parsing stops.
extern std::function<void(std::string_view)> usageOutput;
extern std::function<void(int)> exitProcess;

}  // namespace gonf
