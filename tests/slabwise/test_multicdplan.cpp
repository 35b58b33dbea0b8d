// The multi-CD plan: disc sizes, the checks of the chosen sizes, the written layout and the
// clearing of the new images.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/kvcmd.h"
#include "slabwise/multicdplan.h"

namespace {

using slabwise::McdCheck;
using slabwise::McdPositions;
using slabwise::McdSizes;

// One step is 262144 sectors, 128 MiB: the clearing test below expects a disc behind eight steps
// to start at 2097152.
constexpr uint32_t kStep = slabwise::kMcdStepSectors;
// 15138816 sectors are 1848 whole units but only 57.75 steps, so limits measured in units do not
// fall on a slider step.
constexpr uint32_t kTotal = 15138816;  // 7,392 MiB
// 8192 sectors of 512 bytes are 4 MiB, which the shift by 11 in emptyDrive turns into a unitMB of
// 4.
constexpr uint32_t kUnit = 8192;

// The settings entry is one unit long and starts two units below the top, so the topmost unit
// belongs to no area and discs may reach at most sector kTotal - 2 * kUnit.
kv::DriveLayout emptyDrive() {
    kv::DriveLayout layout;
    layout.totalSectors = kTotal;
    layout.unitSectors = kUnit;
    layout.unitMB = kUnit >> 11;
    layout.settingsEntry = {kTotal - 2 * kUnit, kUnit, kv::kKindSettings, {}};
    return layout;
}

// A CD area at cdStart with discs of the given steps (unit code in the config), the discs
// marked fixed per "F" in `fixed`.
kv::DriveLayout cdDrive(uint32_t cdStart, std::array<uint8_t, 6> steps, const std::string& fixed,
                        uint8_t unitCode = 0) {
    kv::DriveLayout layout = emptyDrive();
    layout.hasCd = 1;
    // Counting stops at the first zero step, so steps behind a gap would be dropped from the
    // layout.
    uint8_t count = 0;
    while (count < 6 && steps[count] != 0) ++count;
    // The CD area fills everything from cdStart up to the settings area, whatever the discs add up
    // to.
    layout.cdEntry = {cdStart, kTotal - 2 * kUnit - cdStart, kv::kKindCdrom, {}};
    layout.cdEntry.extra[0] = kv::CdAreaConfig{count, 1, unitCode}.encode();
    layout.cdCount = count;
    layout.cdSlotBytes = static_cast<uint32_t>(kv::cdUnitBytesLinear(unitCode));
    // Slot starts are offsets within the CD area, so the cursor begins at 0 even when cdStart does
    // not.
    uint32_t cursor = 0;
    for (unsigned i = 0; i < count; ++i) {
        layout.cdEntry.extra[i + 1] = steps[i];
        layout.cdSlots[i].start = cursor;
        // Dividing before multiplying keeps the value within 32 bits: 200 steps of 256 MiB exceed
        // them as bytes but are only 104857600 sectors.
        layout.cdSlots[i].size = layout.cdSlotBytes / 512 * steps[i];
        // A character other than F, or a string that ends early, leaves the disc free: " F" fixes
        // disc 2 alone.
        layout.cdSlots[i].fixed = i < fixed.size() && fixed[i] == 'F';
        cursor += layout.cdSlots[i].size;
    }
    return layout;
}

// A mark 'F' for disc 2 on a drive whose CD entry counts one disc.
kv::DriveLayout staleSecondMark() {
    kv::DriveLayout layout = cdDrive(0, {8}, "F");
    // cdCount stays 1 and slot 2 has no size, so code that went by the mark alone would give disc
    // 2 zero sectors instead of its slider's size.
    layout.cdSlots[1].fixed = 1;
    return layout;
}

// A present settings area of three units that ends one unit below the top: the plan keeps it.
kv::DriveLayout wideSettings() {
    kv::DriveLayout layout = emptyDrive();
    // The start at kTotal - 4 * kUnit plus three units ends at kTotal - kUnit. The space for discs
    // shrinks by two units against emptyDrive.
    layout.settingsEntry = {kTotal - 4 * kUnit, 3 * kUnit, kv::kKindSettings, {}};
    return layout;
}

// A fixed disc 1 of 200 steps of 256 MiB on a drive large enough to hold it.
kv::DriveLayout hugeFixedFirstDisc() {
    kv::DriveLayout layout = cdDrive(0, {200}, "F", 1);
    // 200 steps of 256 MiB are 400 steps of 128 MiB, far past kTotal. Raising the total to the
    // largest 32-bit value keeps the size check from answering before the fixed-disc check does.
    layout.totalSectors = 0xFFFFFFFF;
    return layout;
}

// A free disc takes its slider position times kStep, while a counted disc marked fixed takes the
// size in its slot and ignores the slider.
TEST(MultiCdPlan, DiscSizesFollowTheSlidersExceptFixedFirstDiscs) {
    struct Case {
        const char* name;
        kv::DriveLayout layout;
        McdPositions positions;
        McdSizes sizes;
    };
    // In the 256 MiB row, four stored steps are 2097152 sectors and so come out as 8 * kStep,
    // although the slider is at 0. In the row before it, only disc 2 is fixed: slider 1 still sets
    // disc 1, and disc 2 keeps two steps instead of four.
    const Case cases[] = {
        {"no CD area", emptyDrive(), {3, 0, 1, 0, 0, 0}, {3 * kStep, 0, kStep, 0, 0, 0}},
        {"above 255 held to one byte", emptyDrive(), {300, 0, 0, 0, 0, 0}, {255 * kStep, 0, 0, 0, 0, 0}},
        {"fixed disc 1 keeps its stored size", cdDrive(0, {8, 2}, "F"), {1, 4, 0, 0, 0, 0},
         {8 * kStep, 4 * kStep, 0, 0, 0, 0}},
        {"fixed disc 2 keeps its stored size", cdDrive(0, {8, 2}, " F"), {1, 4, 0, 0, 0, 0},
         {kStep, 2 * kStep, 0, 0, 0, 0}},
        {"fixed disc 1 in 256 MiB units", cdDrive(0, {4}, "F", 1), {0, 0, 0, 0, 0, 0},
         {8 * kStep, 0, 0, 0, 0, 0}},
        {"a fixed mark beyond the disc count is no disc", staleSecondMark(), {0, 3, 0, 0, 0, 0},
         {8 * kStep, 3 * kStep, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(slabwise::multiCdDiscSizes(c.layout, c.positions), c.sizes) << c.name;
}

// Sizes go in as sectors, not slider positions, so that limits can be tested to the single sector.
TEST(MultiCdPlan, ChecksOfTheChosenSizes) {
    // This is 15122432 sectors, not a multiple of kStep, so the exact limit could not be reached
    // with slider positions.
    const uint32_t fill = kTotal - 2 * kUnit;  // discs that fill the drive up to the two units
    struct Case {
        const char* name;
        kv::DriveLayout layout;
        McdSizes sizes;
        McdCheck check;
        // The number of the disc, counted from 1, that could not be kept; 0 with every result
        // except FixedDiscLost.
        unsigned fixedDisc;
    };
    // A new area begins at sector 0. With the old area at 4 * kStep, disc 2 lies at step 12 of the
    // drive and would have to lie at step 8; only an unbroken run of fixed discs from disc 1 is
    // moved, so behind a free disc 1 it is lost. With the old area at 0 it can stay, but only
    // while disc 1 keeps eight steps: at six steps disc 2 would begin at 6 * kStep. The last row
    // fails because 400 steps do not fit the entry's one byte per disc.
    const Case cases[] = {
        {"discs 1 and 3 with 2 empty", emptyDrive(), {2 * kStep, 0, kStep, 0, 0, 0}, McdCheck::Order, 0},
        {"disc 6 behind an empty 5", emptyDrive(), {kStep, kStep, kStep, kStep, 0, kStep}, McdCheck::Order, 0},
        {"all six empty", emptyDrive(), {}, McdCheck::NoDisc, 0},
        {"exactly up to two units", emptyDrive(), {fill, 0, 0, 0, 0, 0}, McdCheck::Accepted, 0},
        {"one sector more", emptyDrive(), {fill - kStep, kStep + 1, 0, 0, 0, 0}, McdCheck::TooLarge, 0},
        {"exactly the CD area below a wide settings area", wideSettings(), {fill - 2 * kUnit, 0, 0, 0, 0, 0},
         McdCheck::Accepted, 0},
        {"past the CD area below a wide settings area", wideSettings(), {fill - 2 * kUnit + 1, 0, 0, 0, 0, 0},
         McdCheck::TooLarge, 0},
        {"order is tested before the total", emptyDrive(), {0, kTotal, 0, 0, 0, 0}, McdCheck::Order, 0},
        {"fixed disc 1 moved with the area", cdDrive(4 * kStep, {8, 4}, "F"), {8 * kStep, kStep, 0, 0, 0, 0},
         McdCheck::Accepted, 0},
        {"fixed discs 1 and 2 moved with the area", cdDrive(4 * kStep, {8, 4}, "FF"),
         {8 * kStep, 4 * kStep, kStep, 0, 0, 0}, McdCheck::Accepted, 0},
        {"fixed disc 2 stays when disc 1 keeps its size", cdDrive(0, {8, 4}, " F"),
         {8 * kStep, 4 * kStep, kStep, 0, 0, 0}, McdCheck::Accepted, 0},
        {"fixed disc 2 would shift behind a resized disc 1", cdDrive(0, {8, 4}, " F"),
         {6 * kStep, 4 * kStep, 0, 0, 0, 0}, McdCheck::FixedDiscLost, 2},
        {"fixed disc 2 behind a free disc 1 cannot travel", cdDrive(4 * kStep, {8, 4}, " F"),
         {8 * kStep, 4 * kStep, 0, 0, 0, 0}, McdCheck::FixedDiscLost, 2},
        {"fixed disc 3 left in place", cdDrive(0, {2, 2, 3}, "  F"), {2 * kStep, 2 * kStep, 3 * kStep, 0, 0, 0},
         McdCheck::Accepted, 0},
        {"fixed disc 3 shrunk", cdDrive(0, {2, 2, 3}, "  F"), {2 * kStep, 2 * kStep, 2 * kStep, 0, 0, 0},
         McdCheck::FixedDiscLost, 3},
        {"fixed disc 1 too large for a byte in 128 MiB steps", hugeFixedFirstDisc(),
         {400 * kStep, 0, 0, 0, 0, 0}, McdCheck::FixedDiscLost, 1},
    };
    for (const Case& c : cases) {
        const slabwise::McdCheckResult result = slabwise::checkMultiCdSizes(c.layout, c.sizes);
        EXPECT_EQ(result.check, c.check) << c.name;
        EXPECT_EQ(result.fixedDisc, c.fixedDisc) << c.name;
    }
}

// The answer is true only when discs 1, 2 and 3 are all counted and all fixed; a free fourth disc
// does not change it.
TEST(MultiCdPlan, FirstThreeFixedRefusedOnlyWithThreeDiscs) {
    EXPECT_TRUE(slabwise::multiCdFirstThreeFixed(cdDrive(0, {1, 1, 1, 1}, "FFF")));
    // Disc 4 is fixed here but disc 3 is not, so three marks alone are not enough.
    EXPECT_FALSE(slabwise::multiCdFirstThreeFixed(cdDrive(0, {1, 1, 1, 1}, "FF F")));
    kv::DriveLayout two = cdDrive(0, {1, 1}, "FF");
    two.cdSlots[2].fixed = 1;  // a stale mark behind the counted discs
    EXPECT_FALSE(slabwise::multiCdFirstThreeFixed(two));
}

struct Entries {
    kv::PartitionEntry settings, cd;
};
// Entries are 16 bytes each behind a 16-byte header, so the settings entry is read at 16 and the
// CD entry at 32. This holds only for plans that place exactly these two in this order.
Entries entriesOf(const slabwise::PartitionPlan& plan) {
    return {kv::PartitionEntry::decode(plan.infoSector.data() + 16), kv::PartitionEntry::decode(plan.infoSector.data() + 32)};
}

TEST(MultiCdPlan, LayoutOfOneCdAreaBelowTheSettings) {
    // The discs take 33 steps, yet the CD area is expected to cover all the space below the
    // settings area, not just their sum.
    const slabwise::PartitionPlan plan = slabwise::multiCdPlan(emptyDrive(), {10, 20, 3, 0, 0, 0});
    EXPECT_EQ(std::memcmp(plan.infoSector.data(), "P.M.", 4), 0);
    // Bytes 4 to 7 hold the sectors outside the public area. This plan has no public area, so they
    // hold the whole drive.
    EXPECT_EQ(kv::readBe32(plan.infoSector.data() + 4), kTotal);
    EXPECT_EQ(plan.infoSector[8], 0);
    EXPECT_EQ(plan.infoSector[9], 2);
    EXPECT_EQ(plan.placedEntries, 2);
    const Entries e = entriesOf(plan);
    EXPECT_EQ(e.settings, (kv::PartitionEntry{kTotal - 2 * kUnit, kUnit, kv::kKindSettings, {}}));
    // The first extra byte is 3 for three discs, and the next six bytes are the discs' steps, with
    // zeros for absent discs.
    EXPECT_EQ(e.cd, (kv::PartitionEntry{0, kTotal - 2 * kUnit, kv::kKindCdrom, {3, 10, 20, 3, 0, 0, 0}}));
    // 48 is the 16-byte header plus two entries of 16 bytes; the rest of the sector has to be
    // blank.
    for (std::size_t i = 48; i < 512; ++i) ASSERT_EQ(plan.infoSector[i], 0) << i;
    EXPECT_EQ(plan.planPublicSectors, 0u);
    EXPECT_EQ(plan.planSecureSectors, 0u);
    EXPECT_FALSE(plan.moveFixedCds);
    EXPECT_EQ(plan.fixedCdSectors, 0u);
}

TEST(MultiCdPlan, PresentSettingsAreaKeepsItsLength) {
    kv::DriveLayout layout = emptyDrive();
    // The area ends one unit below the top, which is the condition for keeping its three units
    // instead of placing one.
    layout.settingsEntry = {kTotal - kUnit - 3 * kUnit, 3 * kUnit, kv::kKindSettings, {}};
    const Entries e = entriesOf(slabwise::multiCdPlan(layout, {1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(e.settings.start, kTotal - 4 * kUnit);
    EXPECT_EQ(e.settings.length, 3 * kUnit);
    // The CD area starts at 0, so its length equals the start of the settings area: 15106048
    // sectors.
    EXPECT_EQ(e.cd.length, kTotal - 4 * kUnit);
}

TEST(MultiCdPlan, FixedFirstDiscStaysWhenTheAreaBeginsAtZero) {
    const kv::DriveLayout layout = cdDrive(0, {8, 3}, "F");
    const McdPositions positions{2, 8, 0, 0, 0, 0};  // slider 1 ignored: the disc is fixed
    const slabwise::PartitionPlan plan = slabwise::multiCdPlan(layout, positions);
    const Entries e = entriesOf(plan);
    // The first 8 is the fixed disc's stored size and the second 8 comes from slider 2, in place
    // of the three steps disc 2 had.
    EXPECT_EQ(e.cd.extra, (std::array<uint8_t, 7>{2, 8, 8, 0, 0, 0, 0}));
    EXPECT_FALSE(plan.moveFixedCds);
    // The fixed prefix is counted even when nothing has to move.
    EXPECT_EQ(plan.fixedCdSectors, 8 * kStep);

    const auto clearings = slabwise::newCdImagesToClear(layout, positions);
    // Only disc 2 is new. Clearing the fixed disc 1 would destroy the image that the plan has just
    // kept.
    ASSERT_EQ(clearings.size(), 1u);
    EXPECT_EQ(clearings[0].disc, 2u);
    EXPECT_EQ(clearings[0].start, 2097152u);
    // The percentage goes with the disc number, not with the place in the list: 60 + 5 * 1 for
    // disc 2, though it is the first to be cleared.
    EXPECT_EQ(clearings[0].firstPercent, 65u);
}

TEST(MultiCdPlan, AreaAboveZeroMovesItsFixedPrefix) {
    struct Case {
        const char* fixed;
        uint32_t fixedSectors;
    };
    // The prefix is the sum of the fixed discs from disc 1 on: 8 steps, then 8 + 4 = 12. With no
    // mark it is 0, yet the move flag is still set, because the flag follows from the old area's
    // start alone.
    for (const Case& c : {Case{"F", 8 * kStep}, Case{"FF", 12 * kStep}, Case{"", 0}}) {
        const slabwise::PartitionPlan plan =
            slabwise::multiCdPlan(cdDrive(40 * kStep, {8, 4}, c.fixed), {8, 4, 0, 0, 0, 0});
        EXPECT_TRUE(plan.moveFixedCds) << c.fixed;
        EXPECT_EQ(plan.fixedCdSectors, c.fixedSectors) << c.fixed;
        EXPECT_EQ(entriesOf(plan).cd.start, 0u) << c.fixed;
    }
}

TEST(MultiCdPlan, FixedDiscSizeIsRewrittenInTheNewUnit) {
    // Unit code 1 counts 256 MiB per step; the new layout writes code 0.
    const slabwise::PartitionPlan plan = slabwise::multiCdPlan(cdDrive(0, {4}, "F", 1), {0, 2, 0, 0, 0, 0});
    // Four steps of 256 MiB become 8 in the entry. Copying the stored 4 would halve the fixed
    // disc.
    EXPECT_EQ(entriesOf(plan).cd.extra, (std::array<uint8_t, 7>{2, 8, 2, 0, 0, 0, 0}));
    const auto clearings = slabwise::newCdImagesToClear(cdDrive(0, {4}, "F", 1), {0, 2, 0, 0, 0, 0});
    ASSERT_EQ(clearings.size(), 1u);
    // The clearing must start behind the converted size as well; 4 * kStep would lie inside the
    // fixed image.
    EXPECT_EQ(clearings[0].start, 8 * kStep);
}

TEST(MultiCdPlan, ClearingStartsAndProgress) {
    // Each start is the sum of the sizes before it: 1, 1 + 2 = 3, 3 + 3 = 6, then 7 and 8 steps.
    const auto clearings = slabwise::newCdImagesToClear(emptyDrive(), {1, 2, 3, 1, 1, 1});
    ASSERT_EQ(clearings.size(), 6u);
    const uint32_t starts[] = {0, kStep, 3 * kStep, 6 * kStep, 7 * kStep, 8 * kStep};
    for (unsigned k = 0; k < 6; ++k) {
        EXPECT_EQ(clearings[k].disc, k + 1);
        EXPECT_EQ(clearings[k].start, starts[k]);
        EXPECT_EQ(clearings[k].firstPercent, 60 + 5 * k);
    }
    struct Case {
        unsigned disc;
        // The drive sector reached by the clearing, not an offset within the disc.
        uint32_t lbaAfter;
        unsigned progress;
    };
    // The rows match firstPercent + 5 * lbaAfter / (start + 8192), rounded down. Disc 1 at 4096
    // gives 60 + 2 = 62. Disc 2 at kStep + 128 gives 65 + 5 * 262272 / 270336 = 69, and at the end
    // of its 8192 sectors 70.
    const Case cases[] = {
        {1, 128, 60},  {1, 4096, 62},   {1, 8192, 65},
        {2, kStep + 128, 69}, {2, kStep + 8192, 70},
        {6, 8 * kStep + 8192, 90},
    };
    for (const Case& c : cases)
        EXPECT_EQ(slabwise::clearingProgress(clearings[c.disc - 1], c.lbaAfter), c.progress)
            << c.disc << " " << c.lbaAfter;
    // Far into a large drive the product stays exact.
    EXPECT_EQ(slabwise::clearingProgress({3, 0xFFF00000u, 70}, 0xFFF00000u + 8192), 75u);
}

}  // namespace
