// The FAT32 formatter of the disk areas: it writes the file system's structures through
// the vendor sector-write command, without the operating system's volume layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/kvcmd.h"
#include "platform/platform.h"

namespace kv {

constexpr uint32_t kFat32MinClusters = 65536;
constexpr uint32_t kFat32MaxClusters = 0x0FFFFFFF;
// Sectors 0, 1, 6 and 7 (boot sector, FSInfo and their copies) must lie in front of the FAT.
constexpr uint32_t kFat32MinReserved = 8;
// The data area starts on a multiple of this many sectors (2 MiB) whenever it can.
constexpr uint32_t kFat32DataAlignment = 4096;

enum class Fat32Refusal : uint8_t {
    None,
    NoDataArea,       // the reserved sectors and the FATs fill the whole area
    TooFewClusters,   // below 65,536: not a FAT32 volume
    TooManyClusters,  // above 0x0FFFFFFF
};

struct Fat32Geometry {
    uint32_t totalSectors = 0;       // T
    uint32_t sectorsPerCluster = 0;  // S
    uint32_t sectorsPerFat = 0;      // F
    uint32_t reservedSectors = 0;    // R
    uint32_t clusters = 0;           // C; 0 when refused for lack of a data area
    uint32_t dataStart = 0;          // R + 2F: sector of cluster 2
    Fat32Refusal refusal = Fat32Refusal::None;
    bool accepted() const { return refusal == Fat32Refusal::None; }
};

// Sectors per cluster for an area of totalSectors 512-byte sectors: 4 (2 KiB) below
// 4 GiB, doubling at 4, 8, 16 and 32 GiB, 128 (64 KiB) from 64 GiB.
uint32_t sectorsPerClusterFor(uint32_t totalSectors);

// 4 × (T − reserved) / (FATs × 4 + S × bytes per sector) + 1, in 64-bit arithmetic.
uint32_t computeFatSize(uint64_t totalSectors, uint32_t reserved, uint32_t sectorsPerCluster, uint32_t fats,
                        uint32_t bytesPerSector);

// The whole layout of a FAT32 volume of totalSectors sectors, or why there is none.
// The data area starts at the smallest of 4,096 ... 131,072 sectors above both FATs
// (32 reserved sectors once the FATs reach 131,072). Where that leaves fewer than 8
// reserved sectors, or more than the 16-bit field holds, the data area moves to the
// next multiple of 4,096 sectors that leaves at least 8. Where the FAT would then
// lack an entry for the last clusters, it grows by one sector at a time.
Fat32Geometry computeFat32Geometry(uint32_t totalSectors);

// From the local time: low half (month × 256 + day) + (second × 256 + ms / 10), high
// half (hour × 256 + minute) + year, each half wrapping around.
uint32_t makeVolumeSerial(const platform::LocalTime& time);
uint32_t makeVolumeSerial();  // at platform::current().localTime()

using VolumeLabel = std::array<char, 11>;
// An upper-cased, blank-padded label of up to 11 printable ASCII characters that a
// short name allows; empty text gives "NO NAME    ". Nothing for any other text.
std::optional<VolumeLabel> makeVolumeLabel(std::u16string_view text);

using Sector = std::array<uint8_t, kSectorSize>;
Sector makeFat32BootSector(const Fat32Geometry& geometry, uint32_t hiddenSectors, uint32_t serial,
                           const VolumeLabel& label);
Sector makeFsInfoSector(const Fat32Geometry& geometry);
Sector makeFirstFatSector();

// Formats totalSectors sectors of an area from firstSector with writeAreaSectors: clears
// the reserved sectors, both FATs and the first cluster, then writes the boot sector,
// FSInfo and their copies, the first sector of each FAT and the root directory. A label
// (usually empty) also becomes the root directory's volume-label entry. False, with
// nothing written, for a geometry that gives no FAT32 volume, a label that cannot be one
// or an area that reaches past sector 2^32; false at the first write that fails, with
// what was written before it left on the drive.
bool formatFat32Area(DeviceHandle& handle, std::u16string_view volumeLabel, uint32_t firstSector,
                     uint32_t totalSectors, uint8_t commandSetIndex, uint8_t areaSelector);

}  // namespace kv
