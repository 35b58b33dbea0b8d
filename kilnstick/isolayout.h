// The sector layout of a folder image and the ISO 9660/Joliet structures written into it:
// the volume descriptors, the path-table records and the directory records.
#pragma once

#include <cstdint>
#include <string_view>

#include "kilnstick/isotree.h"

namespace kilnstick {

// Names of one of the two trees: the primary (ANSI) or the Joliet (UCS-2) one.
enum class Tree : uint8_t { Iso, Joliet };

enum class RecordKind : uint8_t { Self = 0, Parent = 1, Subdirectory = 2, File = 3 };

struct ImageLayout {
    uint32_t imageSectors = 0;
    uint32_t isoLTableSector = 0, isoMTableSector = 0;
    uint32_t jolietLTableSector = 0, jolietMTableSector = 0;
    uint32_t isoPathTableSize = 0, jolietPathTableSize = 0;  // bytes before rounding
    uint32_t filesSector = 0;                                // first sector after the directories
};

constexpr uint32_t kFirstTableSector = 19;
constexpr char kSystemIdentifier[] = "Kilnstick";
// Fixed in the program, independent of the file version.
constexpr char kApplicationIdentifier[] = "Kilnstick 2.0.0.3 KV Tools";

// Numbers the directories, places every table, directory and file and rounds the sizes
// in place. Fails only when the image needs more sectors than 32 bits hold.
ImageError computeImageLayout(ImageTree& tree, uint32_t& isoPathTableBytes, uint32_t& jolietPathTableBytes,
                              ImageLayout& layout);

// "yyyymmddhhnnss" of a local time.
std::string makeDateText(const RecordTime& time);

// Fill a zeroed 2048-byte buffer. dateText holds 14 digits.
void get_iso9_primary_descriptor(const ImageEntry& root, uint8_t* buffer, uint32_t imageSectors,
                                 uint32_t pathTableBytes, uint32_t lTableSector, uint32_t mTableSector,
                                 std::string_view dateText, std::u16string_view volumeLabel);
void get_joli_primary_descriptor(const ImageEntry& root, uint8_t* buffer, uint32_t imageSectors,
                                 uint32_t pathTableBytes, uint32_t lTableSector, uint32_t mTableSector,
                                 std::string_view dateText, std::u16string_view volumeLabel);
void writeSetTerminator(uint8_t* buffer);

// One directory record into a zeroed buffer of at least 255 bytes; returns its length.
// For Parent the caller passes the directory's parent (the root for the root).
uint8_t iso9_WriteDirectoryRecord(const ImageEntry& entry, RecordKind kind, uint8_t* out);
uint8_t joli_WriteDirectoryRecord(const ImageEntry& entry, RecordKind kind, uint8_t* out);
inline uint8_t writeDirectoryRecord(Tree tree, const ImageEntry& entry, RecordKind kind, uint8_t* out) {
    return tree == Tree::Iso ? iso9_WriteDirectoryRecord(entry, kind, out) : joli_WriteDirectoryRecord(entry, kind, out);
}

// One path-table record of a directory (the root gets the one-byte name 0) into a
// buffer of at least 230 bytes; returns its length.
uint32_t writePathTableRecord(const ImageEntry& directory, Tree tree, bool bigEndian, uint8_t* out);

}  // namespace kilnstick
