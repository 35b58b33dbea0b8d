// The drive view's decoding of a drive's records into DriveLayout and its rows.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/drivelayout.h"

namespace {

using kv::DriveViewRow;
using kv::RowTitle;

constexpr uint32_t kTotal = 15138816;  // 7,392 MiB
constexpr uint64_t kMiB = 1 << 20;

// Serves disc descriptors by sector and one NFTL sector 0; records what was asked.
struct FakeReader : kv::DriveViewReader {
    // The key has to equal the sector the walk asks for: a read one sector off finds nothing, and
    // the disc then gets the default title instead of its planted one.
    std::map<uint32_t, std::vector<uint8_t>> areaBlocks;  // first sector read -> bytes at its start
    std::vector<uint32_t> areaReads;
    std::vector<std::vector<uint8_t>> nftlBytes;
    uint8_t nftlSector[512] = {};
    std::vector<std::vector<DriveViewRow>> walked;

    void readCdArea(uint32_t firstSector, uint8_t* buffer) override {
        areaReads.push_back(firstSector);
        if (auto it = areaBlocks.find(firstSector); it != areaBlocks.end())
            std::memcpy(buffer, it->second.data(), it->second.size());
    }
    // Keeps the eight bytes it is given, so a test can check what the walk sent as well as how
    // often it asked. The whole 512-byte sector is copied back, zeros unless a test filled it.
    void readNftlSectorZero(const uint8_t* callerBytes8, uint8_t* sector) override {
        nftlBytes.emplace_back(callerBytes8, callerBytes8 + 8);
        std::memcpy(sector, nftlSector, 512);
    }
    // The span refers to rows the caller owns, so they are copied for comparison after the walk
    // has returned.
    void discsWalked(std::span<const DriveViewRow> rows) override { walked.emplace_back(rows.begin(), rows.end()); }

    // An ISO 9660 primary volume descriptor at the start of what the disc's probe reads.
    void isoDisc(uint32_t discStart, const std::string& identifier) {
        // Builds just the fields that mark the descriptor: type 1 in byte 0, "CD001" in bytes 1 to
        // 5, version 1 in byte 6 and the volume identifier in the 32 bytes from 40. A shorter
        // identifier is followed by zeros, and a longer one is cut at 32 so it cannot run into the
        // next field.
        std::vector<uint8_t> block(2048, 0);
        block[0] = 1;
        std::memcpy(block.data() + 1, "CD001", 5);
        block[6] = 1;
        std::memcpy(block.data() + 40, identifier.data(), std::min<std::size_t>(identifier.size(), 32));
        areaBlocks[discStart + 16] = block;
    }
};

// A partition info sector made by hand: the tag in the first four bytes, then 16-byte entries from
// offset 16. Place 0 is at byte 16, place 5 at byte 96, and place 30 is the last that fits in 512
// bytes.
struct Sector {
    uint8_t bytes[512] = {};
    explicit Sector(bool tagged = true) {
        if (tagged) std::memcpy(bytes, "P.M.", 4);
    }
    // Overwrites whatever the place held, which lets a test change one entry of a sector and walk
    // it again. Returning the sector allows chained calls.
    Sector& put(int place, kv::PartitionEntry e) {
        e.encode(bytes + 16 + 16 * place);
        return *this;
    }
};

kv::PartitionEntry entry(uint32_t start, uint32_t length, uint8_t kind, std::array<uint8_t, 7> extra = {}) {
    return {start, length, kind, extra};
}

// Inputs and results of a single walk. Both the layout and the reader's records keep what a walk
// leaves in them, so each scenario takes a fresh Walk. Level 2 is the setting under which the
// caching check consults the NFTL sector; level 1 skips that read.
struct Walk {
    kv::DriveLayout layout;
    uint8_t settings[512] = {};
    FakeReader reader;
    uint8_t level = 2;
    Walk() {
        layout.totalSectors = kTotal;
        layout.unitSectors = 8192;
        layout.unitMB = 4;
        // The stamp comes before a test sets its own bytes, such as 13 or 32, so it cannot
        // overwrite them.
        kv::stampSettingsRecord(settings);
    }
    std::vector<DriveViewRow> run(const Sector& s) {
        return kv::walkPartitionInfo(layout, s.bytes, settings, level, u"CD-ROM", reader);
    }
};

DriveViewRow publicRow(uint64_t bytes) { return {8, RowTitle::Public, {}, bytes, false, 0}; }
DriveViewRow discRow(std::u16string title, uint64_t bytes, unsigned disc, bool fixed = false) {
    return {1, RowTitle::Disc, std::move(title), bytes, fixed, disc};
}

// The first status word is the address of the last sector, so the size is that value plus one. The
// word at byte 8 is the unit in sectors: 8192 * 512 bytes = 4 MiB.
TEST(DriveLayoutStatus, SizeAndUnitFromTheStatusBlock) {
    uint8_t status[512] = {};
    kv::writeBe32(status, kTotal - 1);
    kv::writeBe32(status + 8, 8192);
    kv::DriveLayout layout;
    kv::applyStatusBlock(layout, status);
    EXPECT_EQ(layout.totalSectors, kTotal);
    EXPECT_EQ(layout.unitSectors, 8192u);
    EXPECT_EQ(layout.unitMB, 4u);
    // The CD maximum counts whole steps of 128 MiB (262144 sectors): 15138816 / 262144 is 57.75,
    // giving 57. The security maximum counts units and is three below the drive's total: 15138816
    // / 8192 = 1848, giving 1845.
    EXPECT_EQ(kv::cdSliderMaximum(layout), 57u);
    EXPECT_EQ(kv::securitySliderMaximum(layout), 1845u);

    // Drives with no room beside their units give empty ranges, never wrapped ones.
    const struct {
        uint32_t total;
        uint32_t cd, security;
    } small[] = {{8192, 0, 0}, {16384, 0, 0}, {16384 + (1u << 18), 1, 31}, {24576 + 8192, 0, 1}};
    // Drives of one or two units would go below zero when three are taken off, so zero is
    // expected. With 16384 + 262144 sectors there are 34 units, giving 31, and room for one CD
    // step.
    for (const auto& c : small) {
        layout.totalSectors = c.total;
        EXPECT_EQ(kv::cdSliderMaximum(layout), c.cd) << c.total;
        EXPECT_EQ(kv::securitySliderMaximum(layout), c.security) << c.total;
    }
    // 2^32 sectors: the count does not fit the records; one sector less does.
    kv::writeBe32(status, 0xFFFFFFFF);
    EXPECT_FALSE(kv::statusSizeFits(status));
    kv::writeBe32(status, 0xFFFFFFFE);
    EXPECT_TRUE(kv::statusSizeFits(status));
}

// Entries that reach past the drive are shown as damaged, for their part on the drive, and
// land in no field a plan reads; no disc of such a CD area is read.
TEST(DriveLayoutWalk, EntriesPastTheDriveAreDamaged) {
    // Place 0 is cut to the drive's size. Place 1 ends one sector too far and keeps 100 of its 101
    // sectors. Place 2 starts beyond the end and keeps nothing; its start plus length is exactly
    // 2^32, which would wrap to 0 in 32 bits and look valid. Place 3 ends exactly at the last
    // sector, so it is intact.
    Walk w;
    Sector s;
    s.put(0, entry(0, 0xFFFFFFFF, kv::kKindCdrom, {2, 1, 1}))
        .put(1, entry(kTotal - 100, 101, kv::kKindSecure, {0x80}))
        .put(2, entry(0xFFFFFF00, 0x100, kv::kKindSettings))
        .put(3, entry(kTotal - 16, 16, kv::kKindCaching));
    w.settings[32] = kv::kCachingMarker;
    // Copied after the marker is set, so the NFTL sector mirrors the settings and the caching row
    // is allowed to appear.
    std::memcpy(w.reader.nftlSector, w.settings, 512);
    const auto rows = w.run(s);
    EXPECT_EQ(rows, (std::vector<DriveViewRow>{{1, RowTitle::Damaged, {}, uint64_t{kTotal} * 512, false, 0},
                                               {2, RowTitle::Damaged, {}, 100ull * 512, false, 0},
                                               {8, RowTitle::Damaged, {}, 0, false, 0},
                                               {6, RowTitle::Caching, {}, 16ull * 512, false, 0}}));
    EXPECT_EQ(w.layout.hasCd, 0);
    EXPECT_EQ(w.layout.cdEntry, kv::PartitionEntry{});
    EXPECT_EQ(w.layout.hasSecurity, 0);
    EXPECT_EQ(w.layout.settingsEntry, kv::PartitionEntry{});
    EXPECT_TRUE(w.reader.areaReads.empty());
    // The damaged CD entry starts at sector 0, and the public area must still come out empty
    // instead of covering it.
    EXPECT_EQ(w.layout.publicSectors, 0u);
}

// Without the tag the CD entry in place 0 must not be decoded. The public row and publicSectors
// cover the whole drive, yet hasPublic stays 0, so the flag cannot be derived from the size. The
// first 256 bytes are copied into the layout even here.
TEST(DriveLayoutWalk, UntaggedSectorShowsTheWholeDriveAsPublic) {
    Walk w;
    Sector s(false);
    s.put(0, entry(0, 1000, kv::kKindCdrom));
    EXPECT_EQ(w.run(s), std::vector{publicRow(uint64_t{kTotal} * 512)});
    EXPECT_EQ(w.layout.hasPublic, 0);
    EXPECT_EQ(w.layout.hasCd, 0);
    EXPECT_EQ(w.layout.publicSectors, kTotal);
    EXPECT_EQ(std::memcmp(w.layout.partitionInfoCopy, s.bytes, 256), 0);
}

// Rows follow the places in the sector, not positions on the drive: the secure area at 11,000,000
// comes before the CD area at 10,000,000. Reserved, settings and kind 4 entries fill layout fields
// but give no row. A CD area whose first extra byte is 0 has no discs and is shown as one row
// numbered 0, fixed because settings byte 13 is 'F'.
TEST(DriveLayoutWalk, MultiFunctionLayoutInEntryOrder) {
    Walk w;
    const uint32_t cdStart = 10'000'000, secStart = 11'000'000;
    Sector s;
    s.put(0, entry(secStart, 4'000'000, kv::kKindSecure, {0x80}))
        .put(1, entry(cdStart, 1'000'000, kv::kKindCdrom, {0}))
        .put(2, entry(kTotal - 16, 16, kv::kKindSettings))
        .put(3, entry(9'000'000, 8192, kv::kKindReservedUnit))
        .put(4, entry(0, 9'000'000, kv::kKindPublic))  // a kind-7 entry at 0 empties the public row
        .put(5, entry(12'000'000, 100, kv::kKindFour));
    w.settings[13] = 'F';
    const auto rows = w.run(s);
    EXPECT_EQ(rows, (std::vector<DriveViewRow>{{2, RowTitle::Readonly, {}, 4'000'000ull * 512, false, 0},
                                               {1, RowTitle::Disc, u"CD-ROM", 1'000'000ull * 512, true, 0}}));
    EXPECT_EQ(w.layout.publicSectors, 0u);
    EXPECT_EQ(w.layout.hasPublic, 0);
    EXPECT_EQ(w.layout.hasSecurity, 1);
    EXPECT_EQ(w.layout.hasKind4, 1);
    EXPECT_EQ(w.layout.securityEntry.start, secStart);
    EXPECT_EQ(w.layout.reservedEntry.length, 8192u);
    EXPECT_EQ(w.layout.settingsEntry.start, kTotal - 16);
    EXPECT_EQ(w.layout.publicEntry.length, 9'000'000u);
    EXPECT_TRUE(w.reader.areaReads.empty()) << "an area without discs reads no disc";

    // Without the kind-7 entry the lowest start bounds the public area.
    Walk w2;
    // With place 4 emptied, the lowest remaining start is the reserved unit at 9,000,000. It
    // bounds the public area although it has no row of its own.
    s.put(4, entry(0, 0, kv::kKindEmpty));
    const auto rows2 = w2.run(s);
    ASSERT_EQ(rows2.size(), 3u);
    EXPECT_EQ(rows2[2], publicRow(9'000'000ull * 512));
    EXPECT_EQ(w2.layout.hasPublic, 1);
    EXPECT_EQ(rows2[0].picture, 2);
    Walk w3;
    // 0x7F is the highest first extra byte without the top bit, and it turns the read-only row
    // (picture 2) into a security row (picture 3).
    s.put(0, entry(secStart, 4'000'000, kv::kKindSecure, {0x7F}));
    EXPECT_EQ(w3.run(s)[0], (DriveViewRow{3, RowTitle::Security, {}, 4'000'000ull * 512, false, 0}));
}

// The first extra byte packs the unit code in its top two bits, the active disc counted from 0 in
// the bits from 3 up, and the disc count in the low three. For code 0 a step is 128 MiB: disc 1
// takes 3 steps, disc 2 starts at sector 786432 and is probed at 786448. Here the active bits hold
// 1, so activeCd is 2.
TEST(DriveLayoutWalk, DiscSizesFollowTheUnitCode) {
    for (uint8_t code = 0; code < 4; ++code) {
        SCOPED_TRACE(int{code});
        Walk w;
        const uint32_t step = 262144u * (code + 1u);  // sectors per size unit
        Sector s;
        s.put(0, entry(0, 10 * step, kv::kKindCdrom, {static_cast<uint8_t>((code << 6) | (1 << 3) | 2), 3, 4}));
        w.reader.isoDisc(0, "FIRST");
        w.reader.isoDisc(3 * step, "SECOND");
        const auto rows = w.run(s);
        EXPECT_EQ(rows, (std::vector{discRow(u"FIRST", uint64_t{3} * step * 512, 1),
                                     discRow(u"SECOND", uint64_t{4} * step * 512, 2)}));
        EXPECT_EQ(w.layout.cdSlotBytes, (code + 1u) * 128 * kMiB);
        EXPECT_EQ(w.layout.activeCd, 2u);
        EXPECT_EQ(w.layout.cdSlots[1].start, 3 * step);
        EXPECT_EQ(w.reader.areaReads, (std::vector<uint32_t>{16, 3 * step + 16}));
        ASSERT_EQ(w.reader.walked.size(), 1u);
        // The reported discs equal the complete result only because an area at sector 0 adds no
        // public row after them.
        EXPECT_EQ(w.reader.walked[0], rows);
        EXPECT_EQ(w.layout.publicSectors, 0u) << "a CD area at sector 0 leaves no public area";
    }
}

// Disc 1 takes 2 of the area's 5 steps, so disc 2 asks for 9 and gets the remaining 3. The entry
// has six size bytes after the first extra byte, hence six rows, while cdCount keeps the 7 that
// was asked for. Discs with no room get an empty title, not the default one, and are not read.
TEST(DriveLayoutWalk, DiscsAreCutAtTheAreaEndAndLaterDiscsStayZero) {
    Walk w;
    const uint32_t step = 262144;
    Sector s;
    // Seven discs asked (six walked at most); disc 2 runs past the end, 3-6 are not reached.
    s.put(1, entry(5'000'000, 5 * step, kv::kKindCdrom, {7, 2, 9, 1, 1, 1, 1}));
    w.settings[13] = 'F';
    w.settings[14] = 'F';
    const auto rows = w.run(s);
    ASSERT_EQ(rows.size(), 7u);  // six discs, then the public row
    EXPECT_EQ(rows[0], discRow(u"CD-ROM", uint64_t{2} * step * 512, 1, true));
    EXPECT_EQ(rows[1], discRow(u"CD-ROM", uint64_t{3} * step * 512, 2, true));
    for (unsigned n = 3; n <= 6; ++n) EXPECT_EQ(rows[n - 1], discRow(u"", 0, n)) << n;
    EXPECT_EQ(rows[6], publicRow(5'000'000ull * 512));
    EXPECT_EQ(w.reader.areaReads.size(), 2u);
    EXPECT_EQ(w.layout.cdCount, 7u);
}

TEST(DriveLayoutWalk, DiscLabels) {
    // The control-byte literals are split in two because a hex escape takes every hex digit that
    // follows, so "\x01CD" would be read as one oversized escape.
    struct Case {
        std::string identifier;
        std::u16string title;
    } cases[] = {
        {"  MY DISC  ", u"MY DISC"},
        {std::string(32, ' '), u""},          // all blanks: an empty title, not the default text
        {"AB\x01" "CD", u"AB"},               // a control byte ends the label
        {"AB\x7F" "CD", u"AB"},
        {std::string(40, 'X'), std::u16string(32, u'X')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        Walk w;
        Sector s;
        s.put(0, entry(0, 262144, kv::kKindCdrom, {1, 1}));
        w.reader.isoDisc(0, c.identifier);
        EXPECT_EQ(w.run(s).at(0).text, c.title);
    }

    // A UDF primary volume descriptor names the disc when there is no ISO 9660 one.
    std::vector<uint8_t> area(65536, 0);
    // The descriptor sits in the fourth 2048-byte block and the rest is zero, so the label is
    // found only by searching past the start.
    uint8_t* pvd = area.data() + 2048 * 3;
    pvd[0] = 1;  // tag 1, version 2
    pvd[2] = 2;
    // Byte 24 holds the compression code of the UDF string, so its text begins at 25. The
    // character set field at 200 likewise has a type byte before its name.
    std::memcpy(pvd + 25, "UDFDISC", 7);
    std::memcpy(pvd + 200 + 1, "OSTA Compressed Unicode", 23);
    char16_t label[64];
    kv::readDiscLabel(area.data(), 65536, label);
    EXPECT_EQ(std::u16string(label), u"UDFDISC");
}

TEST(DriveLayoutWalk, CachingRowNeedsTheMarkerAndTheMirroredSettings) {
    Sector s;
    const kv::PartitionEntry settingsEntry = entry(kTotal - 16, 16, kv::kKindSettings);
    s.put(0, entry(2'000'000, 6'000'000, kv::kKindCaching)).put(1, settingsEntry);
    const DriveViewRow caching{6, RowTitle::Caching, {}, 6'000'000ull * 512, false, 0};

    // Without the marker the NFTL sector is not even requested. The caching entry still ends the
    // public area at its start, 2,000,000.
    Walk noMarker;
    EXPECT_EQ(noMarker.run(s), std::vector{publicRow(2'000'000ull * 512)});
    EXPECT_TRUE(noMarker.reader.nftlBytes.empty());

    Walk mirrored;
    mirrored.settings[32] = 0x11;
    // Only 32 bytes are mirrored, so the marker in byte 32 is absent from the NFTL sector. The row
    // must appear regardless, which means the comparison may not reach that byte.
    std::memcpy(mirrored.reader.nftlSector, mirrored.settings, 32);
    EXPECT_EQ(mirrored.run(s).at(0), caching);
    uint8_t expected[16];
    settingsEntry.encode(expected);
    ASSERT_EQ(mirrored.reader.nftlBytes.size(), 1u);
    EXPECT_EQ(mirrored.reader.nftlBytes[0], std::vector<uint8_t>(expected, expected + 8));
    EXPECT_EQ(mirrored.layout.cachingEntry.start, 2'000'000u);

    // One read with no caching row shows that the sector was fetched and its mismatch rejected;
    // the single row left is the public one.
    Walk differs;
    differs.settings[32] = 0x11;  // NFTL sector 0 reads zeros
    EXPECT_EQ(differs.run(s).size(), 1u);
    EXPECT_EQ(differs.reader.nftlBytes.size(), 1u);

    Walk oldFirmware;
    oldFirmware.settings[32] = 0x11;
    oldFirmware.level = 1;
    EXPECT_EQ(oldFirmware.run(s).at(0), caching);
    EXPECT_TRUE(oldFirmware.reader.nftlBytes.empty());

    // The settings entry is looked for in the first five places only; none sends zeros.
    Walk farSettings;
    farSettings.settings[32] = 0x11;
    Sector far;
    // Place 5 is the sixth, just outside the search, so the request carries eight zero bytes in
    // place of the settings entry's first eight.
    far.put(0, entry(2'000'000, 6'000'000, kv::kKindCaching)).put(5, settingsEntry);
    farSettings.run(far);
    ASSERT_EQ(farSettings.reader.nftlBytes.size(), 1u);
    EXPECT_EQ(farSettings.reader.nftlBytes[0], std::vector<uint8_t>(8, 0));
}

}  // namespace
