/*
 * Builds partition layouts in memory as an information sector plus the sizes that later steps
 * need. A plan starts with beginPlan, and each area is taken from the top of the remaining space,
 * so freeTop falls as entries are added and whatever is left from sector 0 is the public area. The
 * header is finished last, because it records the number of entries placed. The other functions
 * derive the entry table, the areas to format, the move of fixed CD images and the settings record
 * from a layout or finished plan.
 */
#include "slabwise/partitionplan.h"

#include <algorithm>
#include <cstring>

#include "common/utilityformat.h"

namespace slabwise {

namespace {

// k counts from 1: place 0 holds the tag, the outside size and the entry count.
uint8_t* entryAt(PartitionPlan& plan, unsigned k) { return plan.infoSector.data() + kv::kEntrySize * k; }

}  // namespace

PartitionPlan beginPlan(const kv::DriveLayout& layout) {
    PartitionPlan plan;
    std::memcpy(plan.infoSector.data(), kv::kTagPartitionMap, 4);
    // Guards against unsigned wrap; a drive smaller than one unit gets freeTop 0, so no area of
    // non-zero length can be placed.
    plan.freeTop = layout.totalSectors >= layout.unitSectors ? layout.totalSectors - layout.unitSectors : 0;
    return plan;
}

bool placeArea(PartitionPlan& plan, uint32_t length, uint8_t kind, const std::array<uint8_t, 7>& extra) {
    // A refusal leaves the plan unchanged. Length 0 is not refused and would use up an entry, so
    // callers test for it where it can occur.
    if (length > plan.freeTop || plan.placedEntries >= kv::kInfoPlaces) return false;
    // The new freeTop is also the start of the area: from 100000, a length of 8192 gives an entry
    // starting at 91808.
    plan.freeTop -= length;
    kv::PartitionEntry entry{plan.freeTop, length, kind, extra};
    entry.encode(entryAt(plan, plan.placedEntries + 1u));
    ++plan.placedEntries;
    return true;
}

void placeSettingsArea(PartitionPlan& plan, const kv::DriveLayout& layout) {
    uint32_t size = layout.unitSectors;
    const kv::PartitionEntry& present = layout.settingsEntry;
    // An empty entry is no area to keep; taking its size would leave no settings area.
    if (present.length != 0 && uint64_t{present.start} + present.length == plan.freeTop) size = present.length;
    if (plan.freeTop >= size) placeArea(plan, size, kv::kKindSettings);
}

void writeBe32Info(PartitionPlan& plan, uint32_t outsideSectors) {
    kv::writeBe32(plan.infoSector.data() + kv::kInfoOutsideOffset, outsideSectors);
}

void finishPlanHeader(PartitionPlan& plan) {
    // Call after the last entry is placed; a later one would be missing from the count.
    plan.infoSector[8] = 0;
    plan.infoSector[kv::kInfoCountOffset] = plan.placedEntries;
}

std::vector<kv::PartitionEntry> planEntries(const PartitionPlan& plan) {
    std::vector<kv::PartitionEntry> entries;
    for (unsigned k = 1; k <= plan.placedEntries; ++k)
        entries.push_back(kv::PartitionEntry::decode(plan.infoSector.data() + kv::kEntrySize * k));
    return entries;
}

std::vector<uint8_t> buildPartitionEntryTable(const PartitionPlan& plan, uint32_t totalSectors) {
    const std::vector<kv::PartitionEntry> entries = planEntries(plan);
    // The public area has no entry in the information sector, so its size is passed separately.
    // totalSectors must not be 0, or the last sector number wraps.
    return kv::makePartitionEntryTable(totalSectors - 1, entries, plan.planPublicSectors);
}

std::vector<FormatArea> areasToFormat(const PartitionPlan& plan) {
    std::vector<FormatArea> areas;
    if (plan.planSecureSectors != 0) areas.push_back({3, plan.planSecureSectors});
    if (plan.planPublicSectors != 0) areas.push_back({7, plan.planPublicSectors});
    return areas;
}

bool diskAreasFormattable(const PartitionPlan& plan) {
    const std::vector<FormatArea> areas = areasToFormat(plan);
    // True for a plan without disk areas, such as the multi-CD plan, which leaves both sizes at 0.
    return std::all_of(areas.begin(), areas.end(),
                       [](const FormatArea& a) { return kv::computeFat32Geometry(a.sectors).accepted(); });
}

std::optional<FixedCdMove> fixedCdMove(const PartitionPlan& plan, const kv::DriveLayout& layout) {
    // multiCdPlan may set moveFixedCds with no fixed disc present, so the sector count is tested
    // as well.
    if (!plan.moveFixedCds || plan.fixedCdSectors == 0) return std::nullopt;
    const std::optional<kv::PartitionEntry> cd =
        kv::findPartitionEntry(plan.infoSector.data(), kv::kKindCdrom, plan.placedEntries);
    if (!cd) return std::nullopt;
    return FixedCdMove{layout.cdEntry.start, cd->start, plan.fixedCdSectors};
}

std::array<uint8_t, kv::kSectorSize> makeSettingsRecord(std::span<const uint8_t, kv::kSectorSize> saved,
                                                        const SettingsChanges& changes) {
    std::array<uint8_t, kv::kSectorSize> record{};
    std::copy(saved.begin(), saved.end(), record.begin());
    record[kv::kCachingMarkerOffset] = 0;
    record[kv::kCachingMarkerOffset + 1] = 0;
    if (record[0] != kv::kSettingsIdMedia) kv::stampSettingsRecord(record.data());
    // Marks are only ever cleared here, never set: keptDiscMarks 0x05 leaves the bytes of discs 1
    // and 3 as read and zeroes the other four.
    for (unsigned i = 0; i < 6; ++i)
        if (changes.clearDiscProtect || (changes.keptDiscMarks & (1u << i)) == 0) record[kv::kDiscProtectOffset + i] = 0;
    // Comes after the marker bytes were zeroed, so a caching marker from an earlier layout does
    // not survive into another one.
    if (changes.caching) record[kv::kCachingMarkerOffset] = kv::kCachingMarker;
    return record;
}

std::optional<PartitionPlan> multiFunctionPlan(const kv::DriveLayout& layout, const MultiFunctionInputs& inputs) {
    PartitionPlan plan = beginPlan(layout);
    placeSettingsArea(plan, layout);

    // The size byte of the CD entry holds at most 255 steps; the area never exceeds it.
    const unsigned cdSteps = std::min(inputs.cdPosition, kCdMaxPosition);
    uint32_t cd = std::min<uint32_t>(cdSteps * kCdStepSectors, plan.freeTop);

    const bool disc1Fixed = layout.hasCd != 0 && layout.cdCount >= 1 && layout.cdSlots[0].fixed == 1;
    const bool disc2Fixed = layout.hasCd != 0 && layout.cdCount >= 2 && layout.cdSlots[1].fixed == 1;
    uint64_t fixed = 0;
    if (disc1Fixed) fixed += layout.cdSlots[0].size;
    if (disc2Fixed) fixed += layout.cdSlots[1].size;
    // Capped at the entry's length so that the images to keep never reach beyond the present CD
    // area.
    plan.fixedCdSectors = static_cast<uint32_t>(std::min<uint64_t>(fixed, layout.cdEntry.length));

    if (layout.hasCd != 0 && layout.cdSlots[0].fixed == 1 && layout.cdEntry.length != 0) {
        const kv::PartitionEntry& present = layout.cdEntry;
        // The area stays only when the whole present entry lies below the new settings
        // area; one reaching into it would be cut by the settings writes.
        const bool stays = present.start != 0 && uint64_t{present.start} + plan.fixedCdSectors == plan.freeTop &&
                           uint64_t{present.start} + present.length <= plan.freeTop;
        // fixedCdSectors is at most the entry's length, so the two end conditions together hold
        // only when the fixed images fill the whole area, which ends exactly at freeTop.
        if (stays) {
            // Keeps the general placement below from adding a second CD entry. The mask that
            // follows has one bit per disc, so three discs give 0x07.
            cd = 0;
            // The discs of the entry stay as they are, each with its mark.
            plan.keptDiscMarks = static_cast<uint8_t>((1u << std::min<uint32_t>(layout.cdCount, 6)) - 1);
            // The present start becomes the new ceiling, so the security and public areas go below
            // the kept discs.
            plan.freeTop = present.start;
            kv::PartitionEntry copy = present;
            copy.kind = kv::kKindCdrom;
            copy.encode(entryAt(plan, plan.placedEntries + 1u));
            ++plan.placedEntries;
        } else {
            // The new area lists one disc: the first, with the image carried over.
            plan.keptDiscMarks = 1;
            plan.moveFixedCds = true;
            // The fixed images decide the size here and the slider's is dropped. An area that
            // would use up all the remaining space is refused too.
            cd = plan.fixedCdSectors;
            if (cd >= plan.freeTop) return std::nullopt;
        }
    }
    if (cd != 0) placeArea(plan, cd, kv::kKindCdrom, {kNewCdAreaConfig, static_cast<uint8_t>(cdSteps)});

    // 2048 sectors make one MiB: position 10 with 4 MiB units asks for 81920 sectors. The 64-bit
    // product is cut to the free space before it is narrowed.
    const uint64_t wanted = uint64_t{inputs.securityPosition} * 2048u * layout.unitMB;
    // Room for the reserved unit and at least one sector of the security area.
    if (wanted != 0 && plan.freeTop > layout.unitSectors) {
        // Goes in before the security size is settled, because the limits that follow use the
        // freeTop that remains below this unit.
        placeArea(plan, layout.unitSectors, kv::kKindReservedUnit);
        uint32_t sec = static_cast<uint32_t>(std::min<uint64_t>(wanted, plan.freeTop));
        if (inputs.publicNotAvailable) sec = plan.freeTop;
        // With freeTop 500000 and 470000 wanted, the rest of 30000 is too small and the security
        // area takes all 500000. A rest of exactly 32768 is absorbed as well.
        if (plan.freeTop - sec <= kSmallestPublicRest) sec = plan.freeTop;
        placeArea(plan, sec, kv::kKindSecure, {inputs.readOnly ? kReadOnlyFlag : uint8_t{0}});
        plan.planSecureSectors = sec;
    }

    // Valid only once the last area is placed, since freeTop is now the size of the public area.
    writeBe32Info(plan, layout.totalSectors - plan.freeTop);
    plan.planPublicSectors = plan.freeTop;
    finishPlanHeader(plan);
    return plan;
}

bool cachingModelSupported(std::string_view controllerName) {
    // The form with both end iterators also compares lengths, so a longer name that merely begins
    // with the model does not match.
    return std::equal(controllerName.begin(), controllerName.end(), kCachingController.begin(),
                      kCachingController.end(), [](char a, char b) {
                          auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
                          return lower(a) == lower(b);
                      });
}

// Strictly greater: a drive of exactly 28 GiB is refused.
bool cachingDriveLargeEnough(uint32_t totalSectors) { return totalSectors > kCachingFloorSectors; }

std::array<uint8_t, 16> cachingTestBlock(std::span<const uint8_t> partitionInfoCopy) {
    std::array<uint8_t, 16> block{};
    for (std::size_t k = 1; k <= 5; ++k) {
        const std::size_t at = kv::kEntrySize * k;
        // A copy too short for the next entry ends the search and leaves the block zeroed.
        if (at + kv::kEntrySize > partitionInfoCopy.size()) break;
        if (partitionInfoCopy[at + 8] == kv::kKindSettings) {
            std::copy_n(partitionInfoCopy.begin() + static_cast<std::ptrdiff_t>(at), kv::kEntrySize, block.begin());
            break;
        }
    }
    return block;
}

std::optional<PartitionPlan> singlePartitionPlan(const kv::DriveLayout& layout, SingleLayout choice) {
    const uint32_t u = layout.unitSectors;
    // A unit of 0 would place empty settings and reserved entries.
    if (layout.totalSectors < u || u == 0) return std::nullopt;
    PartitionPlan plan = beginPlan(layout);
    // Uses one unit whatever the present settings area's length, unlike placeSettingsArea. Once
    // fits is false, the later areas are not attempted.
    bool fits = placeArea(plan, u, kv::kKindSettings);
    if (choice == SingleLayout::Security || choice == SingleLayout::ReadOnly) {
        fits = fits && placeArea(plan, u, kv::kKindReservedUnit);
        // Read before the placement, which takes all remaining space and brings freeTop, and so
        // the public size, to 0.
        plan.planSecureSectors = plan.freeTop;
        fits = fits && plan.freeTop != 0 &&
               placeArea(plan, plan.freeTop, kv::kKindSecure,
                         {choice == SingleLayout::ReadOnly ? kReadOnlyFlag : uint8_t{0}});
    }
    // The public area gets what remains below the caching area: the drive less two units and
    // 0x1000000 sectors.
    if (choice == SingleLayout::Caching) fits = fits && placeArea(plan, kCachingSectors, kv::kKindCaching);
    if (!fits) return std::nullopt;
    plan.planPublicSectors = plan.freeTop;
    writeBe32Info(plan, layout.totalSectors - plan.freeTop);
    finishPlanHeader(plan);
    return plan;
}

}  // namespace slabwise
