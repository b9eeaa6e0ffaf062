// The names a loadable module (a 64-bit ELF shared object) defines in its
// dynamic symbol table, read from the file: what it exports. The kernel's
// driver loader and the Win32 stand-in's LoadLibrary check modules with it.
#pragma once

#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pelgar {

// False when the file is not a 64-bit ELF object or its tables run past its
// end.
inline bool ModuleExports(const std::filesystem::path& module, std::vector<std::string>* names)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(module, ec))
        return false;
    std::ifstream in(module, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
        image[EI_CLASS] != ELFCLASS64)
        return false;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shoff + static_cast<size_t>(header.e_shnum) * sizeof(Elf64_Shdr) > image.size())
        return false;
    auto section = [&](size_t i) {
        Elf64_Shdr s;
        std::memcpy(&s, image.data() + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof s);
        return s;
    };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= header.e_shnum)
            continue;
        Elf64_Shdr strings = section(symbols.sh_link);
        if (symbols.sh_offset + symbols.sh_size > image.size() || strings.sh_offset + strings.sh_size > image.size())
            return false;
        for (size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + symbols.sh_offset + at, sizeof symbol);
            int binding = ELF64_ST_BIND(symbol.st_info);
            int type = ELF64_ST_TYPE(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK &&
                                                 binding != STB_GNU_UNIQUE) ||
                type == STT_SECTION || symbol.st_name >= strings.sh_size)
                continue;
            const char* name = image.data() + strings.sh_offset + symbol.st_name;
            names->emplace_back(name, strnlen(name, strings.sh_size - symbol.st_name));
        }
        return true;
    }
    return true; // no dynamic symbols at all
}

} // namespace pelgar
