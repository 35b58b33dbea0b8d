#include "common/utilityformat.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

constexpr uint32_t kFats = 2;
constexpr uint32_t kEstimateReserved = 32;  // the FAT size is computed for this many
constexpr uint32_t kFatEntriesPerSector = kSectorSize / 4;
constexpr uint32_t kRootCluster = 2;
constexpr uint16_t kFsInfoSector = 1;
constexpr uint16_t kBackupBootSector = 6;

void putLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}

// Where cluster 2 starts for FATs of fatSectors each: the next of the boundaries above
// both FATs, or 32 reserved sectors once the FATs are that large.
uint64_t dataStartFor(uint64_t fatSectors) {
    uint64_t fats = kFats * fatSectors;
    uint64_t start = fats + kEstimateReserved;
    for (uint64_t boundary = 4096; boundary <= 131072; boundary *= 2) {
        if (boundary > fats) {
            start = boundary;
            break;
        }
    }
    uint64_t reserved = start - fats;
    if (reserved < kFat32MinReserved || reserved > 0xFFFF)
        start = (fats + kFat32MinReserved + kFat32DataAlignment - 1) / kFat32DataAlignment * kFat32DataAlignment;
    return start;
}

// A volume that cannot be started from: print why and halt. Loaded at 0000:7C00; the
// jump at offset 0 lands on offset 92, the text follows the code at offset 124.
constexpr uint8_t kBootCode[] = {
    0xFA,              // cli
    0x31, 0xC0,        // xor ax, ax
    0x8E, 0xD8,        // mov ds, ax
    0x8E, 0xD0,        // mov ss, ax
    0xBC, 0x00, 0x7C,  // mov sp, 7C00h
    0xFB,              // sti
    0xFC,              // cld
    0xBE, 0x7C, 0x7C,  // mov si, 7C00h + 124
    0xAC,              // next: lodsb
    0x84, 0xC0,        // test al, al
    0x74, 0x09,        // jz halt
    0xB4, 0x0E,        // mov ah, 0Eh (teletype output)
    0xBB, 0x07, 0x00,  // mov bx, 7
    0xCD, 0x10,        // int 10h
    0xEB, 0xF2,        // jmp next
    0xF4,              // halt: hlt
    0xEB, 0xFD,        // jmp halt
};
constexpr std::size_t kBootCodeOffset = 92;
constexpr char kBootText[] = "This drive holds no operating system.\r\nRemove it and restart the computer.\r\n";
constexpr std::size_t kBootTextOffset = kBootCodeOffset + sizeof kBootCode;
static_assert(kBootTextOffset == 124);
static_assert(kBootTextOffset + sizeof kBootText <= 510);

// One buffer of zeros serves every clearing piece.
constinit const std::array<uint8_t, kMaxPieceBytes> kZeros{};

}  // namespace

uint32_t sectorsPerClusterFor(uint32_t totalSectors) {
    uint32_t mib = totalSectors / 2048;
    if (mib >= 65536) return 128;
    if (mib >= 32768) return 64;
    if (mib >= 16384) return 32;
    if (mib >= 8192) return 16;
    if (mib >= 4096) return 8;
    return 4;
}

uint32_t computeFatSize(uint64_t totalSectors, uint32_t reserved, uint32_t sectorsPerCluster, uint32_t fats,
                        uint32_t bytesPerSector) {
    uint64_t divisor = uint64_t{fats} * 4 + uint64_t{sectorsPerCluster} * bytesPerSector;
    uint64_t sectors = totalSectors > reserved ? totalSectors - reserved : 0;
    if (divisor == 0) return 1;
    return static_cast<uint32_t>(4 * sectors / divisor + 1);
}

Fat32Geometry computeFat32Geometry(uint32_t totalSectors) {
    Fat32Geometry g;
    g.totalSectors = totalSectors;
    g.sectorsPerCluster = sectorsPerClusterFor(totalSectors);
    uint64_t fat = computeFatSize(totalSectors, kEstimateReserved, g.sectorsPerCluster, kFats, kSectorSize);
    uint64_t dataStart = 0;
    uint64_t clusters = 0;
    // The size estimate assumes 32 reserved sectors; fewer leave room for more clusters
    // than the FAT has entries for (cluster numbers run from 2 to C + 1).
    for (;;) {
        dataStart = dataStartFor(fat);
        clusters = totalSectors > dataStart ? (totalSectors - dataStart) / g.sectorsPerCluster : 0;
        if ((clusters + 2) <= fat * kFatEntriesPerSector) break;
        ++fat;
    }
    g.sectorsPerFat = static_cast<uint32_t>(fat);
    g.reservedSectors = static_cast<uint32_t>(dataStart - kFats * fat);
    g.dataStart = static_cast<uint32_t>(std::min<uint64_t>(dataStart, UINT32_MAX));
    g.clusters = static_cast<uint32_t>(clusters);
    if (totalSectors <= dataStart)
        g.refusal = Fat32Refusal::NoDataArea;
    else if (clusters < kFat32MinClusters)
        g.refusal = Fat32Refusal::TooFewClusters;
    else if (clusters > kFat32MaxClusters)
        g.refusal = Fat32Refusal::TooManyClusters;
    return g;
}

uint32_t makeVolumeSerial(const platform::LocalTime& t) {
    auto low = static_cast<uint16_t>((t.month * 256 + t.day) + (t.second * 256 + t.millisecond / 10));
    auto high = static_cast<uint16_t>((t.hour * 256 + t.minute) + t.year);
    return (uint32_t{high} << 16) | low;
}

uint32_t makeVolumeSerial() { return makeVolumeSerial(platform::current().localTime()); }

std::optional<VolumeLabel> makeVolumeLabel(std::u16string_view text) {
    VolumeLabel label;
    if (text.empty()) {
        std::memcpy(label.data(), "NO NAME    ", label.size());
        return label;
    }
    if (text.size() > label.size()) return std::nullopt;
    label.fill(' ');
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c < 0x20 || c > 0x7E || std::u16string_view(u"\"*+,./:;<=>?[\\]|").find(c) != std::u16string_view::npos)
            return std::nullopt;
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        label[i] = static_cast<char>(c);
    }
    if (label[0] == ' ') return std::nullopt;  // a leading blank reads as no label
    return label;
}

Sector makeFat32BootSector(const Fat32Geometry& g, uint32_t hiddenSectors, uint32_t serial, const VolumeLabel& label) {
    Sector s{};
    uint8_t* b = s.data();
    b[0] = 0xEB;
    b[1] = 0x5A;
    b[2] = 0x90;
    std::memcpy(b + 3, "MSDOS5.0", 8);
    putLe16(b + 11, kSectorSize);
    b[13] = static_cast<uint8_t>(g.sectorsPerCluster);
    putLe16(b + 14, g.reservedSectors);
    b[16] = kFats;
    b[21] = 0xF8;
    putLe16(b + 24, 63);
    putLe16(b + 26, 255);
    putLe32(b + 28, hiddenSectors);
    putLe32(b + 32, g.totalSectors);
    putLe32(b + 36, g.sectorsPerFat);
    putLe32(b + 44, kRootCluster);
    putLe16(b + 48, kFsInfoSector);
    putLe16(b + 50, kBackupBootSector);
    b[64] = 0x80;
    b[66] = 0x29;
    putLe32(b + 67, serial);
    std::memcpy(b + 71, label.data(), label.size());
    std::memcpy(b + 82, "FAT32   ", 8);
    std::memcpy(b + kBootCodeOffset, kBootCode, sizeof kBootCode);
    std::memcpy(b + kBootTextOffset, kBootText, sizeof kBootText);
    b[510] = 0x55;
    b[511] = 0xAA;
    return s;
}

Sector makeFsInfoSector(const Fat32Geometry& g) {
    Sector s{};
    putLe32(s.data(), 0x41615252);
    putLe32(s.data() + 484, 0x61417272);
    putLe32(s.data() + 488, g.clusters - 1);  // the root directory holds cluster 2
    putLe32(s.data() + 492, kRootCluster + 1);
    putLe32(s.data() + 508, 0xAA550000);
    return s;
}

Sector makeFirstFatSector() {
    Sector s{};
    putLe32(s.data(), 0x0FFFFFF8);
    putLe32(s.data() + 4, 0x0FFFFFFF);
    putLe32(s.data() + 8, 0x0FFFFFFF);  // the root directory: one cluster, its chain ends
    return s;
}

bool formatFat32Area(DeviceHandle& handle, std::u16string_view volumeLabel, uint32_t firstSector,
                     uint32_t totalSectors, uint8_t commandSetIndex, uint8_t areaSelector) {
    Fat32Geometry g = computeFat32Geometry(totalSectors);
    std::optional<VolumeLabel> label = makeVolumeLabel(volumeLabel);
    if (!g.accepted() || !label || uint64_t{firstSector} + totalSectors > (uint64_t{1} << 32)) return false;

    platform::LocalTime now = platform::current().localTime();
    Sector boot = makeFat32BootSector(g, firstSector, makeVolumeSerial(now), *label);
    Sector fsInfo = makeFsInfoSector(g);
    Sector fat = makeFirstFatSector();
    Sector root{};
    if (!volumeLabel.empty()) {
        std::memcpy(root.data(), label->data(), label->size());
        root[11] = 0x08;  // volume label
        putLe16(root.data() + 22, (now.hour << 11) | (now.minute << 5) | (now.second / 2));
        unsigned year = now.year > 1980 ? now.year - 1980u : 0u;
        putLe16(root.data() + 24, (year << 9) | (now.month << 5) | now.day);
    }

    auto put = [&](uint32_t sector, const Sector& data) {
        return writeAreaSectors(handle, data.data(), firstSector + sector, kSectorSize, commandSetIndex,
                                areaSelector);
    };

    // Reserved sectors, both FATs and the root directory's cluster.
    uint64_t clear = uint64_t{g.dataStart} + g.sectorsPerCluster;
    for (uint64_t done = 0; done < clear;) {
        uint64_t piece = std::min<uint64_t>(clear - done, kMaxPieceSectors);
        if (!writeAreaSectors(handle, kZeros.data(), static_cast<uint32_t>(firstSector + done),
                              static_cast<uint32_t>(piece * kSectorSize), commandSetIndex, areaSelector))
            return false;
        done += piece;
    }
    return put(0, boot) && put(kFsInfoSector, fsInfo) && put(kBackupBootSector, boot) &&
           put(kBackupBootSector + kFsInfoSector, fsInfo) && put(g.reservedSectors, fat) &&
           put(g.reservedSectors + g.sectorsPerFat, fat) && put(g.dataStart, root);
}

}  // namespace kv
