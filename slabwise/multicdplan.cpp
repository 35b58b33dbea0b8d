/*
 * Computes how up to six CD images share the area below the settings area, and refuses sizes that
 * do not fit or would lose a write-protected disc. Slider positions become sector sizes, sizes
 * become starts, and checkMultiCdSizes must accept them before multiCdPlan encodes the partition
 * information. newCdImagesToClear uses the same sizes and starts, so the positions and layout
 * passed to it must be those the plan was made from.
 */
#include "slabwise/multicdplan.h"

#include <algorithm>

namespace slabwise {

bool mcdDiscFixed(const kv::DriveLayout& layout, unsigned disc) {
    return disc >= 1 && disc <= kMcdDiscs && layout.hasCd != 0 && layout.cdCount >= disc &&
           layout.cdSlots[disc - 1].fixed == 1;
}

uint32_t mcdStoredSteps(const kv::DriveLayout& layout, unsigned disc) {
    if (disc < 1 || disc > kMcdDiscs) return 0;
    // The stored code is one less than the number of steps per unit: code 1 with a stored byte of
    // 3 gives 6 steps.
    const uint32_t unitSteps = static_cast<uint32_t>(kv::CdAreaConfig::decode(layout.cdEntry.extra[0]).unitCode) + 1;
    return uint32_t{layout.cdEntry.extra[disc]} * unitSteps;
}

McdSizes multiCdDiscSizes(const kv::DriveLayout& layout, const McdPositions& positions) {
    McdSizes sizes{};
    // Clamped because the entry has one byte per disc; 255 steps are 66846720 sectors, well inside
    // 32 bits.
    for (unsigned k = 1; k <= kMcdDiscs; ++k)
        sizes[k - 1] = std::min(positions[k - 1], kMcdMaxPosition) * kMcdStepSectors;
    // The stored size of a fixed disc 1 or 2, in the present layout's own units.
    for (unsigned k = 1; k <= 2; ++k)
        if (mcdDiscFixed(layout, k)) sizes[k - 1] = (layout.cdSlotBytes / 512) * layout.cdEntry.extra[k];
    return sizes;
}

McdSizes multiCdDiscStarts(const McdSizes& sizes) {
    McdSizes starts{};
    uint32_t cursor = 0;
    for (unsigned k = 0; k < kMcdDiscs; ++k) {
        // A running sum: discs of 2 and 3 steps start at 0 and 524288, and a third would start at
        // 1310720.
        starts[k] = cursor;
        cursor += sizes[k];
    }
    return starts;
}

bool multiCdFirstThreeFixed(const kv::DriveLayout& layout) {
    return layout.hasCd != 0 && layout.cdCount >= 3 && layout.cdSlots[0].fixed == 1 &&
           layout.cdSlots[1].fixed == 1 && layout.cdSlots[2].fixed == 1;
}

namespace {

// multiCdPlan gives the CD area everything below the settings area, so it starts at sector 0 and
// any other present start means a move.
bool cdAreaMoves(const kv::DriveLayout& layout) { return layout.cdEntry.start != 0; }

// A fixed disc survives when its image ends up at the same place in the new CD area,
// no smaller, and is either left where it lies or carried by the dump of the fixed prefix
// (discs 1 and 2, when disc 1 is fixed). Its new size must also fit in the entry's byte.
bool fixedDiscKept(const kv::DriveLayout& layout, const McdSizes& sizes, const McdSizes& starts, unsigned disc) {
    const kv::CdSlot& old = layout.cdSlots[disc - 1];
    if (old.size == 0) return true;  // no image to keep
    // Starts are relative to the CD area, so resizing an earlier disc shifts the later ones and
    // loses a fixed disc behind it.
    if (starts[disc - 1] != old.start || sizes[disc - 1] < old.size) return false;
    if (sizes[disc - 1] / kMcdStepSectors > kMcdMaxPosition) return false;
    if (!cdAreaMoves(layout)) return true;
    return disc == 1 || (disc == 2 && mcdDiscFixed(layout, 1));
}

uint8_t entrySizeByte(const kv::DriveLayout& layout, const McdPositions& positions, const McdSizes& sizes,
                      unsigned disc) {
    // The new entry counts in 128 MiB steps while the old one may use another unit, so a fixed
    // disc's byte is worked out again from its sectors.
    if (disc <= 2 && mcdDiscFixed(layout, disc)) return static_cast<uint8_t>(sizes[disc - 1] / kMcdStepSectors);
    return static_cast<uint8_t>(std::min(positions[disc - 1], kMcdMaxPosition));
}

}  // namespace

McdCheckResult checkMultiCdSizes(const kv::DriveLayout& layout, const McdSizes& sizes) {
    // Finds a gap such as sizes 1, 0, 1. Six empty discs pass this loop and are caught by the next
    // test.
    for (unsigned k = 0; k + 1 < kMcdDiscs; ++k)
        if (sizes[k] == 0 && sizes[k + 1] != 0) return {McdCheck::Order, 0};
    if (std::all_of(sizes.begin(), sizes.end(), [](uint32_t s) { return s == 0; })) return {McdCheck::NoDisc, 0};
    // One unit is the top of the drive outside every entry, the other the smallest settings area.
    // The sum is 64-bit so that large discs cannot wrap it.
    uint64_t sum = 2ull * layout.unitSectors;
    for (uint32_t s : sizes) sum += s;
    if (sum > layout.totalSectors) return {McdCheck::TooLarge, 0};
    // A settings area kept at more than one unit leaves less room than the rule above counts.
    PartitionPlan room = beginPlan(layout);
    placeSettingsArea(room, layout);
    if (sum - 2ull * layout.unitSectors > room.freeTop) return {McdCheck::TooLarge, 0};
    const McdSizes starts = multiCdDiscStarts(sizes);
    // Reports the lowest-numbered fixed disc that would be lost.
    for (unsigned k = 1; k <= kMcdDiscs; ++k)
        if (mcdDiscFixed(layout, k) && !fixedDiscKept(layout, sizes, starts, k)) return {McdCheck::FixedDiscLost, k};
    return {};
}

PartitionPlan multiCdPlan(const kv::DriveLayout& layout, const McdPositions& positions) {
    const McdSizes sizes = multiCdDiscSizes(layout, positions);
    PartitionPlan plan = beginPlan(layout);
    // This layout has no public area, so the whole drive counts as outside it.
    writeBe32Info(plan, layout.totalSectors);
    placeSettingsArea(plan, layout);
    plan.moveFixedCds = layout.cdEntry.start != 0;

    std::array<uint8_t, 7> extra{};
    // Since the order check allows no gaps, the count of used discs is also the number of the last
    // one.
    extra[0] = kv::CdAreaConfig{static_cast<uint8_t>(std::count_if(sizes.begin(), sizes.end(),
                                                                   [](uint32_t s) { return s != 0; })),
                                1, 0}
                   .encode();
    for (unsigned k = 1; k <= kMcdDiscs; ++k) extra[k] = entrySizeByte(layout, positions, sizes, k);
    placeArea(plan, plan.freeTop, kv::kKindCdrom, extra);
    finishPlanHeader(plan);

    plan.fixedCdSectors = 0;
    for (unsigned k = 1; k <= kMcdDiscs; ++k)
        if (mcdDiscFixed(layout, k) && sizes[k - 1] != 0) plan.keptDiscMarks |= static_cast<uint8_t>(1u << (k - 1));
    // Takes the present image sizes, not the new disc sizes, because this is the amount to carry
    // over from the old area.
    if (mcdDiscFixed(layout, 1)) plan.fixedCdSectors += layout.cdSlots[0].size;
    if (mcdDiscFixed(layout, 2)) plan.fixedCdSectors += layout.cdSlots[1].size;
    return plan;
}

std::vector<McdClearing> newCdImagesToClear(const kv::DriveLayout& layout, const McdPositions& positions) {
    const McdSizes sizes = multiCdDiscSizes(layout, positions);
    const McdSizes starts = multiCdDiscStarts(sizes);
    std::vector<McdClearing> clearings;
    // Fixed discs are left out so that their images are not overwritten. Disc 3, when new, starts
    // at 70 percent.
    for (unsigned k = 1; k <= kMcdDiscs; ++k)
        if (sizes[k - 1] != 0 && !mcdDiscFixed(layout, k))
            clearings.push_back({k, starts[k - 1], 60 + 5 * (k - 1)});
    return clearings;
}

unsigned clearingProgress(const McdClearing& clearing, uint32_t lbaAfter) {
    // For disc 1, 4096 of 8192 sectors give 60 + 2 = 62 percent, and the last piece gives 65. The
    // product is 64-bit because five times a sector number can pass 32 bits.
    return clearing.firstPercent +
           static_cast<unsigned>((5ull * lbaAfter) / (uint64_t{clearing.start} + kMcdClearSectors));
}

}  // namespace slabwise
