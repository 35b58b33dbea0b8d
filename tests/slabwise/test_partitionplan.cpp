// The multi-function, single-partition and caching layouts, the entry table and the
// settings record that the partition flows write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvconfig.h"
#include "platform/sim/settings_record.h"
#include "slabwise/partitionplan.h"

namespace {

using slabwise::PartitionPlan;

// This is exactly 7392 units, so areas placed in whole units from the top leave a rest that is
// also whole units.
constexpr uint32_t kT = 60555264;  // a 29 GiB stick
constexpr uint32_t kU = 8192;      // 4 MiB allocation unit
constexpr uint32_t kStep = slabwise::kCdStepSectors;

// No settings entry is set, so the plans place one of their own: one unit long, starting two units
// below the top.
kv::DriveLayout drive(uint32_t total = kT, uint32_t unit = kU) {
    kv::DriveLayout layout;
    layout.totalSectors = total;
    layout.unitSectors = unit;
    // A unit of 0, as the refusal test passes, simply gives 0 here.
    layout.unitMB = unit / 2048;
    return layout;
}

// A drive whose CD area holds discs of the given sizes, `fixed` marking them.
kv::DriveLayout cdDrive(uint32_t cdStart, uint32_t cdLength, std::vector<uint32_t> discs, std::string fixed) {
    kv::DriveLayout layout = drive();
    layout.hasCd = 1;
    // The nonzero extra bytes 7, 3 and 9 make a carried-over entry distinguishable from a newly
    // written one, whose bytes after the first two are 0.
    layout.cdEntry = {cdStart, cdLength, kv::kKindCdrom, {static_cast<uint8_t>(discs.size()), 7, 3, 0, 0, 0, 9}};
    layout.cdCount = static_cast<uint32_t>(discs.size());
    // Starts are relative to the CD area. The discs are not checked against cdLength, which lets a
    // case describe discs that reach past their entry.
    uint32_t at = 0;
    for (std::size_t k = 0; k < discs.size(); ++k) {
        layout.cdSlots[k].start = at;
        layout.cdSlots[k].size = discs[k];
        layout.cdSlots[k].fixed = k < fixed.size() && fixed[k] == 'F';
        at += discs[k];
    }
    return layout;
}

// Only the first two extra bytes can be given; expectEntries requires the other five to be 0.
struct Entry {
    uint32_t start, length;
    uint8_t kind, extra0, extra1;
};

// The plan's header, entries and blank rest are checked together. The header check counts against
// kT, so the helper suits only plans for a drive of that size.
void expectEntries(const PartitionPlan& plan, const std::vector<Entry>& want, const std::string& name) {
    const std::vector<kv::PartitionEntry> got = slabwise::planEntries(plan);
    // The size is asserted first because the loop indexes both lists. A failure here leaves only
    // this helper, and the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].start, want[i].start) << name << " entry " << i + 1;
        EXPECT_EQ(got[i].length, want[i].length) << name << " entry " << i + 1;
        EXPECT_EQ(got[i].kind, want[i].kind) << name << " entry " << i + 1;
        EXPECT_EQ(got[i].extra[0], want[i].extra0) << name << " entry " << i + 1;
        EXPECT_EQ(got[i].extra[1], want[i].extra1) << name << " entry " << i + 1;
        for (int b = 2; b < 7; ++b) EXPECT_EQ(got[i].extra[b], 0) << name << " entry " << i + 1;
    }
    EXPECT_EQ(std::memcmp(plan.infoSector.data(), "P.M.", 4), 0) << name;
    EXPECT_EQ(plan.infoSector[8], 0) << name;
    EXPECT_EQ(plan.infoSector[9], want.size()) << name;
    // The blank part begins behind the header and the entries: at byte 32 for one entry, at 64 for
    // three.
    for (std::size_t i = 16 * (want.size() + 1); i < 512; ++i) ASSERT_EQ(plan.infoSector[i], 0) << name << " " << i;
    // The public area is what lies below the entries; bytes 4-7 count the rest.
    EXPECT_EQ(kv::readBe32(plan.infoSector.data() + 4), kT - plan.planPublicSectors) << name;
}

// Each choice is followed from the plan to the list of areas to format and on to the entry table,
// so the three results are checked against each other.
TEST(SinglePartitionPlan, LayoutsOfEachOption) {
    // The settings area starts here, at sector 60538880, and the other areas are placed downwards
    // from it.
    const uint32_t top = kT - 2 * kU;
    struct Case {
        const char* name;
        slabwise::SingleLayout choice;
        std::vector<Entry> entries;
        uint32_t publicSectors, secureSectors;
        // 16 bytes of header and 16 per entry, with 16 more when there is a public area: 16 + 16 +
        // 16 = 48 for the public layout, 16 + 3 * 16 = 64 for the security one.
        std::size_t tableBytes;
        // Kind and length of the areas that get a file system: the public area as kind 7 or the
        // secure area as kind 3. The settings, kind 2 and kind 6 areas are left out. In the
        // caching row the public length is 60538880 - 16777216 = 43761664.
        std::vector<slabwise::FormatArea> formatted;
    } cases[] = {
        {"public", slabwise::SingleLayout::Public, {{top, kU, 5, 0, 0}}, top, 0, 48, {{7, top}}},
        {"security", slabwise::SingleLayout::Security,
         {{top, kU, 5, 0, 0}, {top - kU, kU, 2, 0, 0}, {0, top - kU, 3, 0, 0}}, 0, top - kU, 64, {{3, top - kU}}},
        {"read-only", slabwise::SingleLayout::ReadOnly,
         {{top, kU, 5, 0, 0}, {top - kU, kU, 2, 0, 0}, {0, top - kU, 3, 0x80, 0}}, 0, top - kU, 64, {{3, top - kU}}},
        {"caching", slabwise::SingleLayout::Caching,
         {{top, kU, 5, 0, 0}, {43761664, 16777216, 6, 0, 0}}, 43761664, 0, 64, {{7, 43761664}}},
    };
    for (const Case& c : cases) {
        // The plan is optional because a drive can be too small, so it is asserted before it is
        // dereferenced.
        const std::optional<PartitionPlan> plan = slabwise::singlePartitionPlan(drive(), c.choice);
        ASSERT_TRUE(plan) << c.name;
        expectEntries(*plan, c.entries, c.name);
        EXPECT_EQ(plan->planPublicSectors, c.publicSectors) << c.name;
        EXPECT_EQ(plan->planSecureSectors, c.secureSectors) << c.name;
        EXPECT_EQ(plan->fixedCdSectors, 0u) << c.name;
        EXPECT_FALSE(plan->moveFixedCds) << c.name;
        EXPECT_EQ(slabwise::areasToFormat(*plan), c.formatted) << c.name;

        const std::vector<uint8_t> table = slabwise::buildPartitionEntryTable(*plan, kT);
        ASSERT_EQ(table.size(), c.tableBytes) << c.name;
        // The table begins with the number of the last sector, one less than the sector count.
        EXPECT_EQ(kv::readBe32(table.data()), kT - 1) << c.name;
        EXPECT_EQ(kv::readBe32(table.data() + 4), 1u) << c.name;
        // The entries are the same bytes as in the info sector, which also has them at offset 16.
        EXPECT_EQ(std::memcmp(table.data() + 16, plan->infoSector.data() + 16, 16 * c.entries.size()), 0) << c.name;
        // The info sector has no entry for the public area; the table adds it as the last one,
        // starting at sector 0. Without a public area there is no such entry at all.
        if (c.publicSectors != 0) {
            const kv::PartitionEntry pub = kv::PartitionEntry::decode(table.data() + table.size() - 16);
            EXPECT_EQ(pub, (kv::PartitionEntry{0, c.publicSectors, kv::kKindPublic, {}})) << c.name;
        }
    }
}

TEST(SinglePartitionPlan, DriveTooSmallForItsUnitsIsRefused) {
    // The unit kept at the top, the settings area and the kind 2 area use up all three units, so
    // nothing is left for the secure area.
    EXPECT_FALSE(slabwise::singlePartitionPlan(drive(3 * kU, kU), slabwise::SingleLayout::Security));
    // The public layout has no kind 2 area, so one unit remains for it.
    EXPECT_TRUE(slabwise::singlePartitionPlan(drive(3 * kU, kU), slabwise::SingleLayout::Public));
    // With a unit of 0 no area could have a length, so even the simplest layout is refused.
    EXPECT_FALSE(slabwise::singlePartitionPlan(drive(kT, 0), slabwise::SingleLayout::Public));
}

// The model must match as a whole, in either letter case: one more character, as in KV6110, is
// enough to refuse it.
TEST(CachingChecks, ModelFloorAndTestBlock) {
    EXPECT_TRUE(slabwise::cachingModelSupported("KV611"));
    EXPECT_TRUE(slabwise::cachingModelSupported("kv611"));
    EXPECT_FALSE(slabwise::cachingModelSupported("KV620"));
    EXPECT_FALSE(slabwise::cachingModelSupported("KV6110"));
    EXPECT_FALSE(slabwise::cachingModelSupported(""));
    // 58720256 sectors are exactly 28 GiB. The limit itself is refused and one sector more is
    // accepted.
    EXPECT_FALSE(slabwise::cachingDriveLargeEnough(58720256));
    EXPECT_TRUE(slabwise::cachingDriveLargeEnough(58720257));

    std::array<uint8_t, 256> info{};
    // Without a settings entry the block is all zeros.
    EXPECT_EQ(slabwise::cachingTestBlock(info), (std::array<uint8_t, 16>{}));
    // Entry n lies at 16 * n, so this fills entries 1, 3 and 4 and leaves entry 2 empty. The
    // search has to pass over both the CD entry and the gap.
    kv::PartitionEntry{100, 200, kv::kKindCdrom, {1}}.encode(info.data() + 16);
    kv::PartitionEntry{300, 400, kv::kKindSettings, {9}}.encode(info.data() + 48);
    kv::PartitionEntry{500, 600, kv::kKindSettings, {}}.encode(info.data() + 64);
    std::array<uint8_t, 16> want{};
    // Entries 3 and 4 are both settings entries; the first one found is taken, with its extra
    // byte.
    std::memcpy(want.data(), info.data() + 48, 16);
    EXPECT_EQ(slabwise::cachingTestBlock(info), want);
    // Only entries 1 to 5 are looked at.
    std::array<uint8_t, 256> late{};
    // Offset 96 is entry 6, the first one outside the searched range.
    kv::PartitionEntry{1, 2, kv::kKindSettings, {}}.encode(late.data() + 96);
    EXPECT_EQ(slabwise::cachingTestBlock(late), (std::array<uint8_t, 16>{}));
}

// Areas are stacked downwards from the settings area: the CD area, one unit of kind 2, the secure
// area, and the public area in what is left.
TEST(MultiFunctionPlan, LayoutsOfTheSliders) {
    const uint32_t top = kT - 2 * kU;  // below the settings area
    const uint32_t cd = 10 * kStep;
    struct Case {
        const char* name;
        kv::DriveLayout layout;
        // In order: CD slider in steps, security slider in units, read-only, and whether the
        // public area shows N/A.
        slabwise::MultiFunctionInputs inputs;
        std::vector<Entry> entries;
        // For the small rest, the slider is at (60530688 - 32768) / 8192 + 1 = 7386 of the 7389
        // units available. The three units left are 24576 sectors, fewer than 32768, so they join
        // the secure area and the public area is 0. In the two oversized CD rows the area is cut
        // to the free space, while the entry keeps the slider value, held to 255.
        uint32_t publicSectors, secureSectors;
    } cases[] = {
        {"nothing but settings", drive(), {0, 0, false, false}, {{top, kU, 5, 0, 0}}, top, 0},
        {"cd only", drive(), {10, 0, false, false}, {{top, kU, 5, 0, 0}, {top - cd, cd, 1, 1, 10}}, top - cd, 0},
        {"cd and security", drive(), {10, 100, false, false},
         {{top, kU, 5, 0, 0}, {top - cd, cd, 1, 1, 10}, {top - cd - kU, kU, 2, 0, 0},
          {top - cd - kU - 100 * kU, 100 * kU, 3, 0, 0}},
         top - cd - kU - 100 * kU, 100 * kU},
        {"read-only", drive(), {0, 1, true, false},
         {{top, kU, 5, 0, 0}, {top - kU, kU, 2, 0, 0}, {top - 2 * kU, kU, 3, 0x80, 0}}, top - 2 * kU, kU},
        {"small public rest joins security", drive(), {0, (top - kU - 32768) / kU + 1, false, false},
         {{top, kU, 5, 0, 0}, {top - kU, kU, 2, 0, 0}, {0, top - kU, 3, 0, 0}}, 0, top - kU},
        {"N/A public takes the rest", drive(), {0, 1, false, true},
         {{top, kU, 5, 0, 0}, {top - kU, kU, 2, 0, 0}, {0, top - kU, 3, 0, 0}}, 0, top - kU},
        {"cd cut to the space", drive(), {250, 0, false, false}, {{top, kU, 5, 0, 0}, {0, top, 1, 1, 250}}, 0, 0},
        {"cd position above one byte", drive(kT), {300, 0, false, false},
         {{top, kU, 5, 0, 0}, {0, top, 1, 1, 255}}, 0, 0},
    };
    for (const Case& c : cases) {
        const std::optional<PartitionPlan> plan = slabwise::multiFunctionPlan(c.layout, c.inputs);
        ASSERT_TRUE(plan) << c.name;
        expectEntries(*plan, c.entries, c.name);
        EXPECT_EQ(plan->planPublicSectors, c.publicSectors) << c.name;
        EXPECT_EQ(plan->planSecureSectors, c.secureSectors) << c.name;
        EXPECT_FALSE(plan->moveFixedCds) << c.name;
        // None of these drives has a CD area, so there is nothing to copy.
        EXPECT_FALSE(slabwise::fixedCdMove(*plan, c.layout)) << c.name;
    }
}

TEST(MultiFunctionPlan, PresentSettingsAreaKeepsItsLengthOnlyWhereItEnds) {
    kv::DriveLayout layout = drive();
    // The start plus three units is kT - kU, the one end position at which a present area is kept.
    layout.settingsEntry = {kT - kU - 3 * kU, 3 * kU, kv::kKindSettings, {}};
    std::optional<PartitionPlan> plan = slabwise::multiFunctionPlan(layout, {});
    ASSERT_TRUE(plan);
    expectEntries(*plan, {{kT - 4 * kU, 3 * kU, 5, 0, 0}}, "kept");
    // One sector lower, the area ends at kT - kU - 1 and is replaced by the usual single unit.
    layout.settingsEntry.start -= 1;
    plan = slabwise::multiFunctionPlan(layout, {});
    ASSERT_TRUE(plan);
    expectEntries(*plan, {{kT - 2 * kU, kU, 5, 0, 0}}, "elsewhere");
    // An empty kind-5 entry at the top is no settings area to keep: one unit is placed.
    layout.settingsEntry = {kT - kU, 0, kv::kKindSettings, {}};
    plan = slabwise::multiFunctionPlan(layout, {});
    ASSERT_TRUE(plan);
    expectEntries(*plan, {{kT - 2 * kU, kU, 5, 0, 0}}, "empty");
}

TEST(MultiFunctionPlan, FixedImagesStayOrMove) {
    const uint32_t top = kT - 2 * kU;
    const uint32_t d1 = 5 * kStep, d2 = 3 * kStep;

    // Written by this flow before: the entry, its extra bytes included, is carried over.
    kv::DriveLayout here = cdDrive(top - d1, d1, {d1}, "F");
    std::optional<PartitionPlan> plan = slabwise::multiFunctionPlan(here, {5, 0, false, false});
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->placedEntries, 2);
    // The whole entry is compared, since expectEntries would reject the carried-over extra bytes.
    EXPECT_EQ(kv::PartitionEntry::decode(plan->infoSector.data() + 32), here.cdEntry);
    EXPECT_FALSE(plan->moveFixedCds);
    // The fixed sectors are counted although the area is already in its place and nothing moves.
    EXPECT_EQ(plan->fixedCdSectors, d1);
    EXPECT_EQ(plan->planPublicSectors, top - d1);

    // A CD area from sector 0 with discs 1 and 2 fixed: both travel to the new area.
    kv::DriveLayout zero = cdDrive(0, 40 * kStep, {d1, d2, kStep}, "FF");
    plan = slabwise::multiFunctionPlan(zero, {5, 0, false, false});
    ASSERT_TRUE(plan);
    // The fixed discs need 5 + 3 = 8 steps, so the area is larger than the slider's 5, while the
    // entry's byte still records 5. The free third disc is not part of it.
    expectEntries(*plan, {{top, kU, 5, 0, 0}, {top - d1 - d2, d1 + d2, 1, 1, 5}}, "moved");
    EXPECT_TRUE(plan->moveFixedCds);
    EXPECT_EQ(plan->fixedCdSectors, d1 + d2);
    // The move is derived from both sides: the source from the old layout's CD entry, the target
    // from the new plan's.
    const std::optional<slabwise::FixedCdMove> move = slabwise::fixedCdMove(*plan, zero);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->from, 0u);
    EXPECT_EQ(move->to, top - d1 - d2);
    EXPECT_EQ(move->sectors, d1 + d2);

    // A fixed second disc alone carries nothing over.
    plan = slabwise::multiFunctionPlan(cdDrive(0, 40 * kStep, {d1, d2}, "-F"), {2, 0, false, false});
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->moveFixedCds);
    // With disc 1 free the fixed prefix is empty, so the area is just the slider's two steps.
    expectEntries(*plan, {{top, kU, 5, 0, 0}, {top - 2 * kStep, 2 * kStep, 1, 1, 2}}, "second fixed");

    // Fixed images are cut to the CD entry's length.
    plan = slabwise::multiFunctionPlan(cdDrive(0, d1, {d1, d2}, "FF"), {1, 0, false, false});
    ASSERT_TRUE(plan);
    // The slots add up to eight steps, but the entry covers only the first five.
    EXPECT_EQ(plan->fixedCdSectors, d1);

    // An entry that starts right but reaches into the new settings area is not kept as it
    // stands: its fixed prefix moves to a new area that ends below the settings area.
    kv::DriveLayout reaching = cdDrive(top - d1, d1 + d2, {d1, d2}, "F");
    plan = slabwise::multiFunctionPlan(reaching, {5, 0, false, false});
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->moveFixedCds);
    // The old area ended at top + d2. The new one has the same start and is cut to the fixed disc,
    // so the move flag is set although the start does not change.
    expectEntries(*plan, {{top, kU, 5, 0, 0}, {top - d1, d1, 1, 1, 5}}, "reaching");
}

TEST(MultiFunctionPlan, FixedImagesLargerThanTheSpaceAreRefused) {
    const uint32_t top = kT - 2 * kU;
    // The fixed images must be smaller than the space below the settings area: filling it exactly
    // is refused, one sector less is accepted.
    EXPECT_FALSE(slabwise::multiFunctionPlan(cdDrive(0, top, {top}, "F"), {1, 0, false, false}));
    EXPECT_TRUE(slabwise::multiFunctionPlan(cdDrive(0, top - 1, {top - 1}, "F"), {1, 0, false, false}));
}

TEST(PartitionEntryTable, ThreeEntriesAndPublicAreaMakeEightyBytes) {
    const std::optional<PartitionPlan> plan = slabwise::multiFunctionPlan(drive(), {0, 100, false, false});
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->placedEntries, 3);
    const std::vector<uint8_t> table = slabwise::buildPartitionEntryTable(*plan, kT);
    ASSERT_EQ(table.size(), 80u);
    // kT is 0x039C0000, so the last sector is 0x039BFFFF, written with the high byte first and
    // followed by the 32-bit value 1.
    const uint8_t header[16] = {0x03, 0x9B, 0xFF, 0xFF, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(table.data(), header, 16), 0);
    // The public entry comes behind the header and three entries, at 16 + 3 * 16 = 64.
    EXPECT_EQ(kv::PartitionEntry::decode(table.data() + 64), (kv::PartitionEntry{0, plan->planPublicSectors, 7, {}}));
}

TEST(SettingsRecord, WrittenBackAsTheFlowsChangeIt) {
    std::array<uint8_t, 512> none{};
    // A record of zeros counts as missing and is built anew: kind 5, the default marker and eleven
    // characters of text from byte 2.
    std::array<uint8_t, 512> record = slabwise::makeSettingsRecord(none);
    EXPECT_EQ(record[0], 5);
    EXPECT_EQ(record[1], sim::record5::kDefaultMarker);
    EXPECT_EQ(std::memcmp(record.data() + 2, "MULTI MEDIA", 11), 0);
    for (std::size_t i = 13; i < 512; ++i) ASSERT_EQ(record[i], 0) << i;

    std::array<uint8_t, 512> saved{};
    // The pattern is nonzero at bytes 13 to 18, 32 and 33 (92 to 127, 225 and 232), so a byte that
    // should be cleared but was not is noticed.
    for (std::size_t i = 0; i < 512; ++i) saved[i] = static_cast<uint8_t>(i * 7 + 1);
    saved[0] = 5;
    saved[1] = 0x42;  // another marker stays as read
    struct Case {
        slabwise::SettingsChanges changes;
        uint8_t protect, marker;
    } cases[] = {{{false, false}, 0xFF, 0}, {{true, false}, 0, 0}, {{true, true}, 0, 0x11}};
    for (const Case& c : cases) {
        record = slabwise::makeSettingsRecord(saved, c.changes);
        for (std::size_t i = 0; i < 512; ++i) {
            // The six bytes are 0 only when the change asks for it. Otherwise they fall through to
            // the last branch and must be as read, like the rest of the record.
            if (i >= 13 && i <= 18 && c.changes.clearDiscProtect) ASSERT_EQ(record[i], 0) << i;
            else if (i == 32) ASSERT_EQ(record[i], c.marker);
            else if (i == 33) ASSERT_EQ(record[i], 0);
            else ASSERT_EQ(record[i], saved[i]) << i;
        }
    }
}

}  // namespace
