// The layouts that Slabwise's partition flows write, computed before anything is written.
// Pure computation on the drive view's DriveLayout; the window's flows read their controls,
// call these and send what they return.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/drivelayout.h"
#include "common/kvcmd.h"

namespace slabwise {

// A new layout. All sizes and positions are 512-byte sectors; the top allocation unit of
// the drive lies outside every entry.
struct PartitionPlan {
    std::array<uint8_t, kv::kSectorSize> infoSector{};  // the new PartitionInfoSector
    uint8_t placedEntries = 0;    // entry k (from 1) at bytes 16k to 16k + 15
    uint32_t freeTop = 0;         // every sector below this one is unassigned
    uint32_t planPublicSectors = 0;  // the public area, from sector 0; 0 for none
    uint32_t planSecureSectors = 0;  // the security or read-only area; 0 for none
    uint32_t fixedCdSectors = 0;  // fixed images at the start of the CD area to keep
    bool moveFixedCds = false;    // the CD area moves: the fixed images go through CD.DMP
    uint8_t keptDiscMarks = 0;    // bit k - 1: disc k keeps its write-protect mark in the new layout
};

// ---- building blocks of every plan

// "P.M." in a zeroed sector, nothing placed, freeTop one unit below the top of the drive.
PartitionPlan beginPlan(const kv::DriveLayout& layout);
// Places an area of `length` sectors directly below freeTop as the next entry; extra are
// entry bytes 9-15. Lengths above freeTop are the caller's fault and are refused (false).
bool placeArea(PartitionPlan& plan, uint32_t length, uint8_t kind, const std::array<uint8_t, 7>& extra = {});
// The settings area: one unit, or the present settings area's length when that area ends
// at freeTop; placed only when it fits (the multi-function and multi-CD layouts).
void placeSettingsArea(PartitionPlan& plan, const kv::DriveLayout& layout);
// Bytes 4-7 of the information sector: the sectors outside the public area.
void writeBe32Info(PartitionPlan& plan, uint32_t outsideSectors);
// Byte 8 = 0, byte 9 = the number of entries placed.
void finishPlanHeader(PartitionPlan& plan);

// The entries placed, in order.
std::vector<kv::PartitionEntry> planEntries(const PartitionPlan& plan);
// The PartitionEntryTable sent for the plan: header with totalSectors - 1, the entries, the
// public area behind them when there is one. Its size is the byte count to send.
std::vector<uint8_t> buildPartitionEntryTable(const PartitionPlan& plan, uint32_t totalSectors);

// A disk area that the flow formats with FAT32 from its sector 0.
struct FormatArea {
    uint8_t area = 0;  // 3 security or read-only, 7 public
    uint32_t sectors = 0;
    friend bool operator==(const FormatArea&, const FormatArea&) = default;
};
// Area 3 first, then area 7; only those of non-zero size.
std::vector<FormatArea> areasToFormat(const PartitionPlan& plan);
// Every disk area of the plan can hold the FAT32 volume the flow writes into it.
bool diskAreasFormattable(const PartitionPlan& plan);

// Where the fixed disc images travel: the first `sectors` sectors of the present CD area
// (drive sector `from`) land at the start of the new one (drive sector `to`).
struct FixedCdMove {
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t sectors = 0;
};
// Nothing when the plan keeps no image or leaves the CD area in place.
std::optional<FixedCdMove> fixedCdMove(const PartitionPlan& plan, const kv::DriveLayout& layout);

// ---- settings record

struct SettingsChanges {
    bool clearDiscProtect = false;  // the single-partition layouts keep no disc
    bool caching = false;           // the caching layout's marker in byte 32
    uint8_t keptDiscMarks = 0x3F;   // bit k - 1 clear: disc k is dropped and loses its mark
};
// Record 5 as the flows write it back to slot 0: bytes 32-33 zero, the id, identity marker
// and name stamped when byte 0 is not 5, every other byte as read, then the flow's changes.
std::array<uint8_t, kv::kSectorSize> makeSettingsRecord(std::span<const uint8_t, kv::kSectorSize> saved,
                                                        const SettingsChanges& changes = {});

// ---- multi-function layout: settings, CD, reserved unit, security area, public rest

constexpr uint32_t kCdStepSectors = 262144;       // one TBarCD step, 128 MiB
constexpr unsigned kCdMaxPosition = 255;          // the disc size byte of the CD entry
constexpr uint32_t kSmallestPublicRest = 32768;   // 16 MiB: a smaller rest joins the security area
constexpr uint8_t kNewCdAreaConfig = 1;           // one disc, default disc 1, unit code 0
constexpr uint8_t kReadOnlyFlag = 0x80;           // extra byte 0 of a read-only kind-3 entry

struct MultiFunctionInputs {
    unsigned cdPosition = 0;        // TBarCD
    unsigned securityPosition = 0;  // TBarSecurity, in allocation units
    bool readOnly = false;          // RBReadonlyhDevice
    bool publicNotAvailable = false;  // LabelPublicSize shows "N/A"
};
// Nothing when the fixed disc images do not fit below the settings area (SLABWISEMSGH).
std::optional<PartitionPlan> multiFunctionPlan(const kv::DriveLayout& layout, const MultiFunctionInputs& inputs);

// ---- single-partition and caching layouts

enum class SingleLayout { Public, Security, ReadOnly, Caching };

constexpr uint32_t kCachingFloorSectors = 0x3800000;  // 28 GiB: caching needs more than this
constexpr uint32_t kCachingSectors = 0x1000000;       // 8 GiB caching area
inline constexpr std::string_view kCachingController = "KV611";

// The controller model that offers caching, compared without regard to letter case.
bool cachingModelSupported(std::string_view controllerName);
bool cachingDriveLargeEnough(uint32_t totalSectors);
// The block the firmware test hands to the NFTL handshake: the first kind-5 entry among
// entries 1 to 5 of the stored information sector, else zeros.
std::array<uint8_t, 16> cachingTestBlock(std::span<const uint8_t> partitionInfoCopy);

// Nothing when the drive is too small for the chosen layout's units.
std::optional<PartitionPlan> singlePartitionPlan(const kv::DriveLayout& layout, SingleLayout choice);

}  // namespace slabwise
