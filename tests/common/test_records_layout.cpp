// On-drive records: the settings slot rule against a simulated stick, the entry table
// and the CD area configuration byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/kvcmd.h"
#include "kvconfig.h"
#include "platform/sim/testbench.h"

namespace {

constexpr uint8_t kPm = sim::kBenchPmIndex;

// A slot as (byte 0, byte 1); the rest is a pattern that tells the slots apart.
struct Slot {
    uint8_t id;
    uint8_t second;
};

// The members depend on their order: the handle takes the controller and the stub, and total asks
// the controller for its size, so both must be built before them.
class SettingsTest : public ::testing::Test {
protected:
    sim::StubPlatform stub;
    platform::ScopedPlatform scope{stub};
    sim::BenchStick stick{[] {
        sim::ControllerConfig c;
        c.handshakeLevel = 0;  // the slot rule, not the handshake, is under test here
        return c;
    }()};
    sim::ControllerHandle device{stick.controller, &stub};
    uint32_t total = static_cast<uint32_t>(stick.controller.totalSectors());
    uint32_t unit = 8192;

    void SetUp() override {
        // The settings area is the last unit but one of the stick and the public disk ends where
        // it starts. The slot reads and writes of the tests go to this area, so the table has to
        // be on the stick first.
        kv::PartitionEntry settings{total - 2 * unit, unit, kv::kKindSettings, {}};
        auto table = kv::makePartitionEntryTable(total - 1, {&settings, 1}, total - 2 * unit);
        ASSERT_TRUE(kv::writePartitionEntries(device, table.data(), static_cast<uint32_t>(table.size()), kPm));
    }

    // Slot i is filled with 0x40 + i and then gets its two leading bytes, so a record read back
    // names its slot: 0x43 is slot 3. Slots beyond the list keep their contents, and a failed
    // ASSERT leaves only this helper, not the test.
    void fill(const std::vector<Slot>& slots) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            uint8_t record[512];
            std::memset(record, static_cast<int>(0x40 + i), sizeof record);
            record[0] = slots[i].id;
            record[1] = slots[i].second;
            ASSERT_TRUE(kv::writeSettingsRecord(device, record, static_cast<uint32_t>(i), kPm));
        }
    }
};

TEST_F(SettingsTest, SlotRule) {
    struct Case {
        const char* name;
        std::vector<Slot> slots;  // slots 0-7
        uint8_t id;
        uint8_t slot;
        int content;  // -1 untouched, 0 zeros, else the fill byte of the matched slot
    } cases[] = {
        {"id 5 in slot 3", {{7, 1}, {0, 0}, {6, 1}, {5, 0xA5}, {8, 1}, {8, 1}, {8, 1}, {8, 1}}, 5, 3, 0x43},
        {"id 9: first free slot", {{7, 1}, {0, 0}, {6, 1}, {5, 0xA5}, {8, 1}, {8, 1}, {8, 1}, {8, 1}}, 9, 1, 0},
        {"byte 1 set is neither match nor free",
         {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}}, 5, 255, -1},
        {"id 0 never matches", {{0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0, 1, 0},
        {"a match wins over an earlier free slot", {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {5, 0}},
         5, 7, 0x47},
        {"full of other records", {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}}, 5, 255, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one stick; each lists all eight slots, so nothing of the case before
        // remains.
        fill(c.slots);
        uint8_t out[512];
        // 0xEE is in none of the fill patterns, so it shows whether the lookup wrote to the
        // buffer.
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(kv::findSettingsRecord(device, c.id, out, kPm), c.slot);
        if (c.content < 0) {
            EXPECT_EQ(out[0], 0xEE);
            EXPECT_EQ(out[511], 0xEE);
        } else if (c.content == 0) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + 512), std::vector<uint8_t>(512, 0));
        } else {
            EXPECT_EQ(out[0], c.id);
            // Byte 2 is the first one that fill() leaves as pattern.
            EXPECT_EQ(out[2], c.content);
            EXPECT_EQ(out[511], c.content);
        }
    }
}

TEST_F(SettingsTest, UnreadableAreaGivesNoSlotAndKeepsTheBuffer) {
    fill({{5, 0}});
    // Set after fill(), so that the preparation is not affected by the failing command.
    device.failSubCode(0x03);
    uint8_t out[512];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(kv::findSettingsRecord(device, 5, out, kPm), kv::kNoSettingsSlot);
    EXPECT_EQ(out[0], 0xEE);
    // One read of all eight slots.
    ASSERT_FALSE(device.requests.empty());
    // Bytes 8 and 9 of the command are the big-endian sector count, and byte 3 selects the area.
    EXPECT_EQ(kv::readBe16(&device.requests.back().cdb[8]), 8);
    EXPECT_EQ(device.requests.back().cdb[3], kv::kKindSettings);
}

TEST(SettingsRecord, StampedRecordPassesTheIdentityTest) {
    uint8_t record[512] = {};
    // The stamp ends at byte 12 (2 + 11 - 1), so this flag for disc 1 directly behind it has to
    // survive. Discs count from one, and disc 0 is never fixed.
    record[13] = 'F';
    record[40] = 0x99;
    EXPECT_FALSE(kv::hasIdentityMarker(record));
    kv::stampSettingsRecord(record);
    EXPECT_TRUE(kv::hasIdentityMarker(record));
    EXPECT_EQ(record[1], kv::config::kIdentityMarker);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record) + 2, 11), "MULTI MEDIA");
    EXPECT_TRUE(kv::isDiscFixed(record, 1));  // the rest is kept
    EXPECT_FALSE(kv::isDiscFixed(record, 2));
    EXPECT_FALSE(kv::isDiscFixed(record, 0));
    EXPECT_EQ(record[40], 0x99);
}

TEST(EntryTable, HeaderEntriesAndPublicDisk) {
    const kv::PartitionEntry entries[] = {
        {60538880, 8192, kv::kKindSettings, {}},
        {60530688, 8192, kv::kKindReservedUnit, {}},
        {1000, 2000, kv::kKindCdrom, {0x0A, 2, 3, 0, 0, 0, 0}},
    };
    // The first argument is the last sector: 60555263 is 0x039BFFFF, the first four header bytes.
    // The size is 16 for the header, 3 × 16 for the entries and 16 for the public disk.
    auto table = kv::makePartitionEntryTable(60555263, entries, 1000);
    ASSERT_EQ(table.size(), 80u);
    const uint8_t header[16] = {0x03, 0x9B, 0xFF, 0xFF, 0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(table.data(), header, 16));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(kv::PartitionEntry::decode(&table[16 + 16 * i]), entries[i]);
    // The public disk starts at sector 0, is 1000 (0x03E8) sectors long and comes after the given
    // entries.
    const uint8_t publicEntry[16] = {0, 0, 0, 0, 0, 0, 0x03, 0xE8, 7};
    EXPECT_EQ(0, std::memcmp(&table[64], publicEntry, 16));

    // A public disk of no sectors gets no entry.
    EXPECT_EQ(kv::makePartitionEntryTable(60555263, entries, 0).size(), 64u);
}

TEST(EntryTable, LengthByteOrderFollowsTheReader) {
    // The length bytes 00 00 20 01 are 0x2001 in big-endian order and 0x01200000 in little-endian
    // order.
    const uint8_t stored[16] = {0, 0, 0x10, 0, 0, 0, 0x20, 0x01, 1, 0x0A};
    auto big = kv::PartitionEntry::decode(stored);
    EXPECT_EQ(big.start, 0x1000u);
    EXPECT_EQ(big.length, 0x2001u);
    EXPECT_EQ(kv::PartitionEntry::decode(stored, false).length, 0x01200000u);
    uint8_t again[16] = {};
    big.encode(again);
    EXPECT_EQ(0, std::memcmp(again, stored, 16));
}

TEST(InfoSector, FirstEntryOfAKindAmongThePlaces) {
    uint8_t sector[512] = {'P', '.', 'M', '.'};
    // Places count from one and place n is at byte 16 × n, so this is place 1; place 2 stays
    // empty.
    kv::PartitionEntry{10, 20, kv::kKindSettings, {}}.encode(sector + 16);
    kv::PartitionEntry{30, 40, kv::kKindCdrom, {1}}.encode(sector + 48);  // place 3, after an empty place
    kv::PartitionEntry{50, 60, kv::kKindCdrom, {2}}.encode(sector + 64);
    EXPECT_TRUE(kv::hasPartitionMapTag(sector));
    auto cd = kv::findPartitionEntry(sector, kv::kKindCdrom, 3);
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->start, 30u);
    // The last argument is the number of places searched: two stop short of place 3.
    EXPECT_FALSE(kv::findPartitionEntry(sector, kv::kKindCdrom, 2));
    // Place 2 is empty, yet the empty kind is not something that can be found.
    EXPECT_FALSE(kv::findPartitionEntry(sector, kv::kKindEmpty, 8));
    // A limit above the 31 places that fit in a sector is accepted.
    EXPECT_EQ(kv::findPartitionEntryOffset(sector, kv::kKindCdrom, 100), 48u);

    sector[1] = 'x';
    EXPECT_FALSE(kv::hasPartitionMapTag(sector));
    EXPECT_TRUE(kv::hasPartitionMapTagLoose(sector));
}

TEST(CdAreaConfig, Fields) {
    struct Case {
        uint8_t byte;
        uint8_t count, defaultDisc, unit;
    } cases[] = {{0x0A, 2, 2, 0}, {0x01, 1, 1, 0}, {0x41, 1, 1, 1}, {0x08, 0, 2, 0}, {0xFF, 7, 8, 3}};
    // The low three bits are the disc count, the next three the default disc less one, the top two
    // the unit code. 0x0A is 00 001 010: two discs, disc 2 the default, unit 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        auto config = kv::CdAreaConfig::decode(c.byte);
        EXPECT_EQ(config.discCount, c.count);
        EXPECT_EQ(config.defaultDisc, c.defaultDisc);
        EXPECT_EQ(config.unitCode, c.unit);
        EXPECT_EQ(config.encode(), c.byte);
    }
    // 0x4A is 01 001 010. Disc 5 is stored as 4, giving 01 100 010 = 0x62; count and unit stay.
    EXPECT_EQ(kv::withDefaultDisc(0x4A, 5), 0x62);
    EXPECT_EQ(kv::withDefaultDisc(0x4A, 0), 0x42);  // no disc chosen: disc 1
    // The two readings of the unit code agree at code 1 and part at code 2.
    EXPECT_EQ(kv::cdUnitBytesShifted(2), 512ull << 20);
    EXPECT_EQ(kv::cdUnitBytesLinear(2), 384ull << 20);
    EXPECT_EQ(kv::cdUnitBytesShifted(1), kv::cdUnitBytesLinear(1));
}

}  // namespace
