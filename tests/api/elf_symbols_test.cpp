/*
 * Builds small ELF images in memory and checks which functions elfFunctionTable::parse keeps, how
 * find maps an address to one of them, and which error text a broken image yields. Symbol specs go
 * through buildElf, which computes all offsets first and writes the parts in the same order at the
 * end, with an optional edit of the headers in between. The last test needs no image: it looks up
 * a static function of the running test binary through ownFunctions.
 */
#include "api/elf_symbols.hpp"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace wexa {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// The defaults describe a defined global function, so a test spells out only what differs. What
// matters about section index 1 is that it is not SHN_UNDEF, which marks an imported symbol.
struct symSpec {
    std::string name;
    std::uint64_t addr;
    std::uint64_t size;
    unsigned char type = STT_FUNC;
    unsigned char bind = STB_GLOBAL;
    std::uint16_t shndx = 1;
};

// A small ELF file: header, section headers (null, .strtab, then one symbol table per entry of
// `tables`), the symbol tables and the names. `edit` changes the headers before they are
// written, to make the broken files of the tests.
struct elfImage {
    Elf64_Ehdr ehdr{};
    std::vector<Elf64_Shdr> shdrs;
};

struct symTable {
    Elf32_Word type;
    std::vector<symSpec> syms;
};

std::string buildElf(const std::vector<symTable>& tables,
                     const std::function<void(elfImage&)>& edit = {}) {
    // The leading NUL makes offset 0 the empty name, which the undefined symbol at index 0 refers
    // to.
    std::string strtab(1, '\0');
    std::string symBytes;
    elfImage img;
    const auto count = 2 + tables.size();
    // Symbol data starts behind all the section headers, so their number must be final here: one
    // symbol table gives 3 headers and an offset of 64 + 3 * 64 = 256.
    const auto symOff = sizeof(Elf64_Ehdr) + count * sizeof(Elf64_Shdr);
    img.shdrs.resize(2);
    for (const auto& t : tables) {
        std::vector<Elf64_Sym> entries(1);  // index 0 is the undefined symbol
        for (const auto& s : t.syms) {
            Elf64_Sym sym{};
            // The offset is the size before the name is added: with "kept" and then "cut", the
            // names start at 1 and 6.
            sym.st_name = static_cast<Elf64_Word>(strtab.size());
            strtab += s.name + '\0';
            sym.st_info = static_cast<unsigned char>(ELF64_ST_INFO(s.bind, s.type));
            sym.st_shndx = s.shndx;
            sym.st_value = s.addr;
            sym.st_size = s.size;
            entries.push_back(sym);
        }
        Elf64_Shdr sh{};
        sh.sh_type = t.type;
        // Taken before this table's bytes are appended, so a second table starts where the first
        // one ends: with two tables, the first holding one symbol, at 320 and 320 + 2 * 24 = 368.
        sh.sh_offset = symOff + symBytes.size();
        sh.sh_size = entries.size() * sizeof(Elf64_Sym);
        // All symbol tables share the one string table in section 1.
        sh.sh_link = 1;
        sh.sh_entsize = sizeof(Elf64_Sym);
        img.shdrs.push_back(sh);
        symBytes.append(reinterpret_cast<const char*>(entries.data()), sh.sh_size);
    }
    // The names follow the symbol data, so this offset is known only once the loop has added every
    // table.
    img.shdrs[1].sh_type = SHT_STRTAB;
    img.shdrs[1].sh_offset = symOff + symBytes.size();
    img.shdrs[1].sh_size = strtab.size();

    std::memcpy(img.ehdr.e_ident, ELFMAG, SELFMAG);
    img.ehdr.e_ident[EI_CLASS] = ELFCLASS64;
    img.ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
    img.ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    img.ehdr.e_type = ET_DYN;
    img.ehdr.e_shoff = sizeof(Elf64_Ehdr);
    img.ehdr.e_shentsize = sizeof(Elf64_Shdr);
    img.ehdr.e_shnum = static_cast<Elf64_Half>(count);
    // Runs after every header field is filled, so nothing overwrites what it changes. Symbol bytes
    // and names are out of its reach; shdrs[1] is the string table and shdrs[2] the first symbol
    // table.
    if (edit) {
        edit(img);
    }
    std::string out(sizeof(Elf64_Ehdr), '\0');
    std::memcpy(out.data(), &img.ehdr, sizeof img.ehdr);
    for (const auto& sh : img.shdrs) {
        out.append(reinterpret_cast<const char*>(&sh), sizeof sh);
    }
    // This order has to match the offsets computed above: headers, symbol data, names.
    return out + symBytes + strtab;
}

// Wraps the symbols in a single .symtab, which puts it at section index 2, where the edits in the
// tests expect it.
std::string buildElf(const std::vector<symSpec>& syms,
                     const std::function<void(elfImage&)>& edit = {}) {
    return buildElf({{SHT_SYMTAB, syms}}, edit);
}

TEST(ElfFunctionTable, KeepsOnlyDefinedFunctionsSortedWithOneNamePerAddress) {
    // Three names share 0x2000 and the global one wins, although it comes after the local and the
    // weak one. An indirect function counts as a function; data, undefined symbols, address 0 and
    // empty names are dropped.
    const auto image = buildElf(std::vector<symSpec>{
        {"zeta", 0x3000, 0x10},
        {"alpha", 0x1000, 0x20},
        {"aliasLocal", 0x2000, 0x8, STT_FUNC, STB_LOCAL},
        {"aliasWeak", 0x2000, 0x8, STT_FUNC, STB_WEAK},
        {"aliasGlobal", 0x2000, 0x8},
        {"resolver", 0x4000, 0x4, STT_GNU_IFUNC},
        {"someData", 0x5000, 0x4, STT_OBJECT},
        {"imported", 0x6000, 0x4, STT_FUNC, STB_GLOBAL, SHN_UNDEF},
        {"atZero", 0, 0x4},
        {"", 0x7000, 0x4},
    });
    const auto table = elfFunctionTable::parse(image);
    ASSERT_TRUE(table) << table.error().Text();
    EXPECT_THAT(
        table->functions(),
        ElementsAre(Field(&elfFunction::name, "alpha"), Field(&elfFunction::name, "aliasGlobal"),
                    Field(&elfFunction::name, "zeta"), Field(&elfFunction::name, "resolver")));
}

TEST(ElfFunctionTable, FindsTheFunctionWhoseBytesHoldTheAddress) {
    // Ranges are half open: first covers 0x1000 to 0x100f, so 0x1010 already belongs to second,
    // which ends at 0x102f. A function of size 0 is found at its own address only.
    const auto table = elfFunctionTable::parse(buildElf(std::vector<symSpec>{
        {"first", 0x1000, 0x10},
        {"second", 0x1010, 0x20},
        {"afterGap", 0x1100, 0x10},
        {"sizeless", 0x2000, 0},
    }));
    ASSERT_TRUE(table);
    struct Case {
        std::uint64_t addr;
        const char* want;  // nullptr: no function
    };
    const Case cases[] = {
        {0xfff, nullptr},     {0x1000, "first"}, {0x100f, "first"}, {0x1010, "second"},
        {0x102f, "second"},   {0x1030, nullptr}, {0x10ff, nullptr}, {0x1100, "afterGap"},
        {0x2000, "sizeless"}, {0x2001, nullptr}, {~0ULL, nullptr},  {0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        const auto* fn = table->find(c.addr);
        if (c.want == nullptr) {
            // The name is read only when the check fails, and then fn is not null.
            EXPECT_EQ(fn, nullptr) << fn->name;
        } else {
            ASSERT_NE(fn, nullptr);
            EXPECT_EQ(fn->name, c.want);
        }
    }
}

TEST(ElfFunctionTable, PrefersSymtabAndFallsBackToDynsym) {
    const symTable dynsym{SHT_DYNSYM, {{"exported", 0x1000, 4}}};
    const symTable symtab{SHT_SYMTAB, {{"exported", 0x1000, 4}, {"internal", 0x2000, 4}}};
    struct Case {
        const char* what;
        std::vector<symTable> tables;
        std::vector<std::string> want;
    };
    // Only .symtab has "internal", so the second case shows that the search does not stop at a
    // .dynsym that comes first. A file without any symbol table still parses, to an empty list.
    const Case cases[] = {
        {"stripped to .dynsym", {dynsym}, {"exported"}},
        {".dynsym first", {dynsym, symtab}, {"exported", "internal"}},
        {".symtab first", {symtab, dynsym}, {"exported", "internal"}},
        {"no symbol table", {{SHT_PROGBITS, {{"x", 0x1000, 4}}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto table = elfFunctionTable::parse(buildElf(c.tables));
        ASSERT_TRUE(table) << table.error().Text();
        std::vector<std::string> got;
        for (const auto& fn : table->functions()) {
            got.push_back(fn.name);
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(ElfFunctionTable, RefusesWhatIsNotAWholeElfFile) {
    const std::vector<symSpec> one{{"f", 0x1000, 4}};
    const auto good = buildElf(one);
    struct Case {
        const char* what;
        std::string image;
        const char* want;
    };
    // The cut-off image keeps 64 + 2 * 64 = 192 bytes, while its three headers end at 256. In
    // "headers past the end" the offset plus 192 bytes of headers wraps around to 183, which lies
    // inside the 307-byte file, so a plain sum would not notice it. An entry size of 8 is below
    // the 24 bytes of an Elf64_Sym.
    const Case cases[] = {
        {"empty", "", "not an ELF file"},
        {"text", std::string(100, 'x'), "not an ELF file"},
        {"truncated header", good.substr(0, sizeof(Elf64_Ehdr) - 1), "not an ELF file"},
        {"32-bit", buildElf(one, [](elfImage& img) { img.ehdr.e_ident[EI_CLASS] = ELFCLASS32; }),
         "not a 64-bit little-endian ELF file"},
        {"big-endian",
         buildElf(one, [](elfImage& img) { img.ehdr.e_ident[EI_DATA] = ELFDATA2MSB; }),
         "not a 64-bit little-endian ELF file"},
        {"no section headers", buildElf(one, [](elfImage& img) { img.ehdr.e_shoff = 0; }),
         "no section headers"},
        {"headers cut off", good.substr(0, sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Shdr)),
         "section headers outside the file"},
        {"headers past the end", buildElf(one, [](elfImage& img) { img.ehdr.e_shoff = ~0ULL - 8; }),
         "section headers outside the file"},
        {"symbols past the end", buildElf(one, [](elfImage& img) { img.shdrs[2].sh_size = ~0ULL; }),
         "symbol table outside the file"},
        {"string table link out of range",
         buildElf(one, [](elfImage& img) { img.shdrs[2].sh_link = 7; }),
         "symbol table outside the file"},
        {"names past the end",
         buildElf(one, [](elfImage& img) { img.shdrs[1].sh_offset = 1ULL << 40; }),
         "string table outside the file"},
        {"entries too small", buildElf(one, [](elfImage& img) { img.shdrs[2].sh_entsize = 8; }),
         "symbol table entries too small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = elfFunctionTable::parse(c.image);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), c.want);
    }
}

TEST(ElfFunctionTable, SkipsSymbolsWhoseNamesLeaveTheStringTable) {
    // The string table has 10 bytes: a NUL, "kept" and "cut" with their NULs. Cut to 8 it ends
    // after "cu", so that name has no end within the table, though its bytes are still in the
    // file; the parse succeeds without it.
    const auto image = buildElf({{"kept", 0x1000, 4}, {"cut", 0x2000, 4}},
                                [](elfImage& img) { img.shdrs[1].sh_size -= 2; });
    const auto table = elfFunctionTable::parse(image);
    ASSERT_TRUE(table);
    EXPECT_THAT(table->functions(), ElementsAre(Field(&elfFunction::name, "kept")));
}

// Static, so it is only in .symtab: what dladdr() cannot name.
[[gnu::noinline]] int localOnly(int x) { return x * 3 + 1; }

TEST(OwnFunctions, NameTheRunningExecutablesStaticFunctions) {
    const auto own = ownFunctions();
    ASSERT_NE(own.table, nullptr);
    ASSERT_FALSE(own.table->functions().empty());
    const auto pc = reinterpret_cast<std::uintptr_t>(&localOnly);
    // The second address lies inside the function, so the lookup has to go by range and not by
    // entry address alone.
    for (const std::uint64_t at : {std::uint64_t{pc}, std::uint64_t{pc} + 1}) {
        const auto* fn = own.find(at);
        ASSERT_NE(fn, nullptr);
        // The table keeps mangled names; this one is localOnly(int) in the unnamed namespace of
        // wexa.
        EXPECT_EQ(fn->name, "_ZN4wexa12_GLOBAL__N_19localOnlyEi");
        // Table addresses are relative to the load base, while own.find takes addresses of the
        // running process.
        EXPECT_EQ(fn->addr + own.loadBase, pc);
    }
    EXPECT_EQ(own.find(0), nullptr);
    EXPECT_EQ(localOnly(1), 4);
}

}  // namespace
}  // namespace wexa
