/*
 * Finds the version note inside an ELF file by walking its section headers. readVersionNote()
 * checks the identification bytes and picks the 32-bit or 64-bit header types, and findNote() then
 * looks up the section by name and checks the note's magic. All reads go through readAt() on one
 * shared stream, and a failure ends in nullopt, not an exception from the parsing.
 */
#include "platform/linux/version_note.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace linuxplat {
namespace {

// Reads exactly `size` bytes at `offset`, or fails; the file's size bounds every read.
bool readAt(std::ifstream& in, uint64_t fileSize, uint64_t offset, void* out, uint64_t size) {
    // Subtracting after the first test keeps a huge offset plus size from wrapping round to a
    // small sum.
    if (offset > fileSize || size > fileSize - offset) return false;
    // A short read leaves the stream's fail bits set, which would make the next seek fail too.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<uint64_t>(in.gcount()) == size;
}

// The fields needed from either ELF class, widened to 64 bits.
struct Section {
    uint32_t name;
    uint64_t offset;
    uint64_t size;
    uint32_t type;
};

template <class Ehdr, class Shdr>
std::optional<std::array<uint16_t, 4>> findNote(std::ifstream& in, uint64_t fileSize) {
    Ehdr header{};
    if (!readAt(in, fileSize, 0, &header, sizeof header)) return std::nullopt;
    // The table is stepped through by sizeof(Shdr), so the file's entry size must equal it.
    if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum)
        return std::nullopt;
    auto section = [&](uint32_t index) -> std::optional<Section> {
        Shdr s{};
        if (!readAt(in, fileSize, header.e_shoff + uint64_t{index} * sizeof(Shdr), &s, sizeof s))
            return std::nullopt;
        return Section{s.sh_name, s.sh_offset, s.sh_size, s.sh_type};
    };
    auto names = section(header.e_shstrndx);
    if (!names) return std::nullopt;
    // 11 characters and the terminator make 12 bytes; comparing the terminator too keeps a longer
    // name with the same beginning from matching.
    const std::size_t wanted = sizeof kVersionSection;  // with its terminator
    for (uint32_t i = 0; i < header.e_shnum; ++i) {
        auto s = section(i);
        // A NOBITS section has no bytes in the file to read.
        if (!s || s->type == SHT_NOBITS || s->size < sizeof(VersionNote)) continue;
        char name[sizeof kVersionSection] = {};
        if (s->name > names->size || names->size - s->name < wanted ||
            !readAt(in, fileSize, names->offset + s->name, name, wanted))
            continue;
        if (std::memcmp(name, kVersionSection, wanted) != 0) continue;
        VersionNote note{};
        if (!readAt(in, fileSize, s->offset, &note, sizeof note)) return std::nullopt;
        // The first section with the right name decides: a wrong magic ends the search.
        if (std::memcmp(note.magic, kVersionMagic, sizeof note.magic) != 0) return std::nullopt;
        return std::array<uint16_t, 4>{note.parts[0], note.parts[1], note.parts[2], note.parts[3]};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::array<uint16_t, 4>> readVersionNote(const std::filesystem::path& file) {
    std::error_code ec;
    uint64_t fileSize = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    unsigned char ident[EI_NIDENT] = {};
    if (!in || !readAt(in, fileSize, 0, ident, sizeof ident)) return std::nullopt;
    // Headers and note are copied into structs without byte swapping, hence little-endian files
    // only.
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
    if (ident[EI_CLASS] == ELFCLASS64) return findNote<Elf64_Ehdr, Elf64_Shdr>(in, fileSize);
    if (ident[EI_CLASS] == ELFCLASS32) return findNote<Elf32_Ehdr, Elf32_Shdr>(in, fileSize);
    return std::nullopt;
}

}  // namespace linuxplat
