#include "api/elf_symbols.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

#include "common/unique_fd.hpp"

namespace wexa {

namespace {

// A record of type T at offset `at` of the image; nullopt when it does not fit. Copied out,
// so the image needs no alignment.
template <class T>
std::optional<T> recordAt(std::string_view image, std::uint64_t at) {
    if (at > image.size() || image.size() - at < sizeof(T)) {
        return std::nullopt;
    }
    T rec{};
    std::memcpy(&rec, image.substr(at, sizeof(T)).data(), sizeof(T));
    return rec;
}

// The bytes of a section, or nullopt when they lie outside the image.
std::optional<std::string_view> sectionBytes(std::string_view image, const Elf64_Shdr& sh) {
    if (sh.sh_offset > image.size() || image.size() - sh.sh_offset < sh.sh_size) {
        return std::nullopt;
    }
    return image.substr(sh.sh_offset, sh.sh_size);
}

// GLOBAL before WEAK before LOCAL: of aliases at one address, the exported name is the one
// a reader expects.
int bindingRank(unsigned char info) {
    switch (ELF64_ST_BIND(info)) {
        case STB_GLOBAL:
            return 0;
        case STB_WEAK:
            return 1;
        default:
            return 2;
    }
}

constexpr std::string_view elfMagic{"\177ELF", SELFMAG};

// The section headers of a 64-bit little-endian ELF file.
Result<std::vector<Elf64_Shdr>> sectionHeaders(std::string_view image) {
    const auto ehdr = recordAt<Elf64_Ehdr>(image, 0);
    if (!ehdr || !image.starts_with(elfMagic)) {
        return Error{"not an ELF file"};
    }
    if (image[EI_CLASS] != ELFCLASS64 || image[EI_DATA] != ELFDATA2LSB) {
        return Error{"not a 64-bit little-endian ELF file"};
    }
    if (ehdr->e_shoff == 0 || ehdr->e_shentsize < sizeof(Elf64_Shdr)) {
        return Error{"no section headers"};
    }
    std::uint64_t count = ehdr->e_shnum;
    if (count == 0) {  // more than SHN_LORESERVE sections: the count is in the first header
        const auto first = recordAt<Elf64_Shdr>(image, ehdr->e_shoff);
        count = first ? first->sh_size : 1;
    }
    if (ehdr->e_shoff > image.size() ||
        (image.size() - ehdr->e_shoff) / ehdr->e_shentsize < count) {
        return Error{"section headers outside the file"};
    }
    std::vector<Elf64_Shdr> headers;
    headers.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        headers.push_back(*recordAt<Elf64_Shdr>(image, ehdr->e_shoff + i * ehdr->e_shentsize));
    }
    return headers;
}

// A function symbol's entry, or nullopt for any other symbol and for one whose name does not
// end inside the string table.
std::optional<elfFunction> functionOf(const Elf64_Sym& sym, std::string_view strs) {
    const auto type = ELF64_ST_TYPE(sym.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
        sym.st_value == 0 || sym.st_name >= strs.size()) {
        return std::nullopt;
    }
    const auto rest = strs.substr(sym.st_name);
    const auto end = rest.find('\0');
    if (end == 0 || end == std::string_view::npos) {
        return std::nullopt;
    }
    return elfFunction{sym.st_value, sym.st_size, std::string{rest.substr(0, end)}};
}

}  // namespace

Result<elfFunctionTable> elfFunctionTable::parse(std::string_view image) {
    auto headers = sectionHeaders(image);
    if (!headers) {
        return headers.error();
    }
    std::optional<Elf64_Shdr> symtab;
    for (const auto& sh : *headers) {
        if (sh.sh_type == SHT_SYMTAB || (sh.sh_type == SHT_DYNSYM && !symtab)) {
            symtab = sh;
        }
    }
    elfFunctionTable table;
    if (!symtab) {
        return table;  // nothing named
    }
    const auto syms = sectionBytes(image, *symtab);
    if (!syms || symtab->sh_link >= headers->size()) {
        return Error{"symbol table outside the file"};
    }
    const auto strs = sectionBytes(image, (*headers)[symtab->sh_link]);
    if (!strs) {
        return Error{"string table outside the file"};
    }
    const std::uint64_t entSize = symtab->sh_entsize == 0 ? sizeof(Elf64_Sym) : symtab->sh_entsize;
    if (entSize < sizeof(Elf64_Sym)) {
        return Error{"symbol table entries too small"};
    }

    struct candidate {
        elfFunction fn;
        int rank;
    };
    std::vector<candidate> found;
    for (std::uint64_t i = 0; i < syms->size() / entSize; ++i) {
        const auto sym = *recordAt<Elf64_Sym>(*syms, i * entSize);
        if (auto fn = functionOf(sym, *strs)) {
            found.push_back({std::move(*fn), bindingRank(sym.st_info)});
        }
    }
    std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
        return std::tie(a.fn.addr, a.rank, a.fn.name) < std::tie(b.fn.addr, b.rank, b.fn.name);
    });
    table.funcs.reserve(found.size());
    for (auto& c : found) {
        if (table.funcs.empty() || table.funcs.back().addr != c.fn.addr) {
            table.funcs.push_back(std::move(c.fn));
        }
    }
    return table;
}

const elfFunction* elfFunctionTable::find(std::uint64_t linkAddr) const {
    auto it =
        std::upper_bound(funcs.begin(), funcs.end(), linkAddr,
                         [](std::uint64_t addr, const elfFunction& fn) { return addr < fn.addr; });
    if (it == funcs.begin()) {
        return nullptr;
    }
    --it;
    const std::uint64_t size = std::max<std::uint64_t>(it->size, 1);
    return linkAddr - it->addr < size ? &*it : nullptr;
}

namespace {

// The first object dl_iterate_phdr reports is the executable; its dlpi_addr is what the
// loader added to every address of a position-independent one (0 for a fixed one).
std::uint64_t executableLoadBase() {
    std::uint64_t base = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
            *static_cast<std::uint64_t*>(data) = info->dlpi_addr;
            return 1;  // only the first
        },
        &base);
    return base;
}

// The executable's function table, or an empty one when it cannot be read: names are then
// missing from the answers, nothing else.
elfFunctionTable readOwnTable() {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): variadic only for a mode, not passed
    const UniqueFd fd{::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_size <= 0) {
        return {};
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    if (map == MAP_FAILED) {
        return {};
    }
    auto table = elfFunctionTable::parse({static_cast<const char*>(map), size});
    ::munmap(map, size);
    return table ? std::move(*table) : elfFunctionTable{};
}

}  // namespace

const elfFunction* executableFunctions::find(std::uint64_t pc) const {
    if (table == nullptr || pc < loadBase) {
        return nullptr;
    }
    return table->find(pc - loadBase);
}

executableFunctions ownFunctions() {
    // Built on the first symbol request, not at start: only profiling needs it.
    static const elfFunctionTable table = readOwnTable();
    static const std::uint64_t base = executableLoadBase();
    return {&table, base};
}

}  // namespace wexa
