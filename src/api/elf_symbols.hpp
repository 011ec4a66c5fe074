#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wexa {

// One function of an ELF file's symbol table, at its link-time address.
struct elfFunction {
    std::uint64_t addr = 0;
    std::uint64_t size = 0;
    std::string name;  // as linked (mangled)
};

// The functions of one ELF file (64-bit, little-endian), sorted by address, for naming the
// addresses of a profile. dladdr() sees only the dynamic symbols; this table also has what
// only .symtab holds: the program's own functions, static ones included. Read-only once
// built, so any thread may search it.
class elfFunctionTable {
public:
    elfFunctionTable() = default;

    // The functions of .symtab, or of .dynsym when the file was stripped of .symtab. A pure
    // function of the file's bytes: an error for what is not a 64-bit little-endian ELF file
    // or whose tables lie outside it.
    static Result<elfFunctionTable> parse(std::string_view image);

    // The function whose bytes hold linkAddr, or nullptr. A function of size 0 holds only its
    // first address.
    const elfFunction* find(std::uint64_t linkAddr) const;

    const std::vector<elfFunction>& functions() const { return funcs; }

private:
    std::vector<elfFunction> funcs;
};

// The running executable's functions (read from /proc/self/exe on the first call, kept for
// the life of the process) and its load base: a runtime address minus the base is the
// address in the table. Thread-safe.
struct executableFunctions {
    const elfFunctionTable* table = nullptr;  // set; empty when the executable cannot be read
    std::uint64_t loadBase = 0;

    // The function holding the runtime address pc, or nullptr.
    const elfFunction* find(std::uint64_t pc) const;
};
executableFunctions ownFunctions();

}  // namespace wexa
