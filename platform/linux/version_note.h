// The version of a program file on Linux: each program embeds one note in a section of
// its own, and fileVersion() reads it back from the file, as a version resource would be.
//
// In exactly one source file of a program:   KV_EMBED_PROGRAM_VERSION();
// or with a fixed version:                   KV_EMBED_VERSION(2, 0, 0, 3);
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "kvconfig.h"

namespace linuxplat {

inline constexpr char kVersionSection[] = ".kv_version";
inline constexpr char kVersionMagic[8] = {'K', 'V', 'V', 'E', 'R', 'S', 'N', 1};

struct VersionNote {
    char magic[8];
    uint16_t parts[4];
};

// "2.0.0.3" -> {2, 0, 0, 3}; missing parts are 0.
constexpr std::array<uint16_t, 4> parseVersion(const char* text) {
    std::array<uint16_t, 4> parts{};
    std::size_t i = 0;
    for (; *text != '\0' && i < 4; ++text) {
        if (*text == '.')
            ++i;
        else if (*text >= '0' && *text <= '9' && i < 4)
            parts[i] = static_cast<uint16_t>(parts[i] * 10 + (*text - '0'));
    }
    return parts;
}

// The note of an ELF file; nullopt when the file is no ELF file or carries no note.
std::optional<std::array<uint16_t, 4>> readVersionNote(const std::filesystem::path& file);

}  // namespace linuxplat

#define KV_EMBED_VERSION(a, b, c, d)                                                          \
    extern "C" __attribute__((section(".kv_version"), used, aligned(8)))                      \
    const ::linuxplat::VersionNote kv_version_note = {                                        \
        {'K', 'V', 'V', 'E', 'R', 'S', 'N', 1},                                               \
        {static_cast<uint16_t>(a), static_cast<uint16_t>(b), static_cast<uint16_t>(c), static_cast<uint16_t>(d)}}

#define KV_EMBED_PROGRAM_VERSION()                                                             \
    KV_EMBED_VERSION(::linuxplat::parseVersion(::kv::config::kProgramVersion)[0],            \
                     ::linuxplat::parseVersion(::kv::config::kProgramVersion)[1],            \
                     ::linuxplat::parseVersion(::kv::config::kProgramVersion)[2],            \
                     ::linuxplat::parseVersion(::kv::config::kProgramVersion)[3])
