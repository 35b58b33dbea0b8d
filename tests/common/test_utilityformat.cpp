/*
 * Tests the FAT32 formatter from its arithmetic up to the finished volume. The first tests check
 * the computed layout, serial number and label by themselves; the next ones format a simulated
 * stick through FormatRig and inspect both the recorded write commands and the bytes in the flash.
 * The last test formats areas on a simulated machine, extracts each as an image and lets fsck.fat
 * and mcopy read and write it. The expected positions on the stick come from the same geometry
 * function that the first tests pin to fixed numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/kvcmd.h"
#include "common/utilityformat.h"
#include "platform/sim/flash.h"
#include "platform/sim/kv_controller.h"
#include "platform/sim/machine.h"
#include "platform/sim/testbench.h"
#include "tests/peertools.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kPmIndex = 1;  // "P.M." is the second tag of the bench controller
constexpr uint8_t kArea = kv::kKindPublic;

uint32_t le32(const uint8_t* p) { return kv::readLe32(p); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

sim::ControllerConfig openController() {
    sim::ControllerConfig config;
    config.handshakeLevel = 0;  // sector commands need no handshake
    return config;
}

// ---- geometry

struct GeometryCase {
    uint32_t sectors;
    // Compared with sectors per cluster, sectors per FAT, reserved sectors and clusters. The data
    // start is r + 2f: 3060 + 2 × 518 = 4096 in the first case.
    uint32_t s, f, r, c, dataStart;
    const char* why;
};

TEST(Fat32Geometry, FollowsTheClusterAndReservedSectorRules) {
    const GeometryCase cases[] = {
        {266240, 4, 518, 3060, 65536, 4096, "smallest FAT32 area"},
        {1048576, 4, 2041, 14, 261120, 4096,
         "the 2,040-sector estimate ends at cluster 261,119; the last is 261,121, so one sector more"},
        {2097152, 4, 4081, 30, 522240, 8192, "1 GiB"},
        {60000000, 32, 14642, 3484, 1873976, 32768, "16 KiB clusters"},
        {8388607, 4, 16321, 126, 2088959, 32768, "just below 4 GiB"},
        {8388608, 8, 8177, 30, 1046528, 16384, "4 GiB: 4 KiB clusters"},
        {1050648, 4, 2045, 4102, 260614, 8192, "6 reserved sectors would leave no room for the copies"},
        {1051162, 4, 2046, 4100, 260742, 8192, "4 reserved sectors"},
        {1051677, 4, 2047, 4098, 260871, 8192, "2 reserved sectors"},
        {67108864, 64, 8190, 4100, 1048256, 20480, "32 GiB: 4 reserved sectors by the boundary rule"},
        {134217728, 128, 8191, 4098, 1048416, 20480, "64 GiB: 2 reserved sectors by the boundary rule"},
        {536920094, 128, 32768, 4096, 4194144, 69632, "65,536 reserved sectors do not fit the field"},
        {2096636, 4, 4080, 32, 522111, 8192, "the FAT grows by one for 34 reserved sectors"},
        {1046020, 4, 2036, 24, 260481, 4096,
         "the 2,035-sector estimate holds only 260,480 entries: grown by one rather than refused"},
        {1073856542, 128, 65536, 32, 8388479, 131104, "FATs of 131,072 sectors: 32 reserved"},
        {0xFFFFFFFF, 128, 262113, 32, 33550336, 524258, "2 TiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // For 1,048,576 sectors: 14 + 2 × 2041 = 4096 sectors lie in front, leaving 1,044,480 / 4
        // = 261,120 clusters. They need 261,122 FAT entries; 2,040 sectors hold 261,120, so 2,041
        // are used.
        kv::Fat32Geometry g = kv::computeFat32Geometry(c.sectors);
        EXPECT_TRUE(g.accepted()) << c.sectors;
        EXPECT_EQ(g.sectorsPerCluster, c.s) << c.sectors;
        EXPECT_EQ(g.sectorsPerFat, c.f) << c.sectors;
        // Where alignment would leave 6, 4 or 2 reserved sectors, too few for the backup pair in
        // sectors 6 and 7, the expected value is 4,096 higher: 6 becomes 4,102 and the data start
        // moves from 4,096 to 8,192.
        EXPECT_EQ(g.reservedSectors, c.r) << c.sectors;
        EXPECT_EQ(g.clusters, c.c) << c.sectors;
        EXPECT_EQ(g.dataStart, c.dataStart) << c.sectors;
        // What every accepted layout must satisfy.
        EXPECT_GE(g.reservedSectors, kv::kFat32MinReserved);
        // The boot sector stores this number in 16 bits.
        EXPECT_LE(g.reservedSectors, 0xFFFFu);
        EXPECT_EQ(g.dataStart, g.reservedSectors + 2 * g.sectorsPerFat);
        // Cluster numbers start at 2, hence two entries more than clusters; a sector holds 128
        // entries of four bytes.
        EXPECT_LE(uint64_t{g.clusters} + 2, uint64_t{g.sectorsPerFat} * 128) << "FAT entry per cluster";
        // Summed in 64 bits, because the largest case ends close to 2^32. Sectors that do not fill
        // a cluster are left over at the end.
        EXPECT_LE(uint64_t{g.dataStart} + uint64_t{g.clusters} * g.sectorsPerCluster, c.sectors);
    }
}

TEST(Fat32Geometry, RefusesAreasWithoutAFat32VolumeInThem) {
    EXPECT_EQ(kv::computeFat32Geometry(262144).refusal, kv::Fat32Refusal::TooFewClusters);
    EXPECT_EQ(kv::computeFat32Geometry(262144).clusters, 64512u);
    // One sector below the smallest accepted area: (266239 - 4096) / 4 rounds down to 65,535
    // clusters, while 266,240 gives 65,536.
    EXPECT_EQ(kv::computeFat32Geometry(266239).refusal, kv::Fat32Refusal::TooFewClusters);
    EXPECT_EQ(kv::computeFat32Geometry(4096).refusal, kv::Fat32Refusal::NoDataArea);
    EXPECT_EQ(kv::computeFat32Geometry(0).refusal, kv::Fat32Refusal::NoDataArea);
}

TEST(Fat32Geometry, FatSizeInItsGeneralForm) {
    EXPECT_EQ(kv::computeFatSize(1048576, 32, 4, 2, 512), 2040u);
    EXPECT_EQ(kv::computeFatSize(60000000, 32, 32, 2, 512), 14642u);
    // The general form is 4 × (total - reserved) / (cluster bytes + 4 × copies) + 1; with one copy
    // of the FAT the divisor is 4 × 512 + 4 = 2052.
    EXPECT_EQ(kv::computeFatSize(1048576, 32, 4, 1, 512), 4 * (1048576u - 32) / 2052 + 1);
    EXPECT_EQ(kv::computeFatSize(1048576, 32, 8, 2, 4096), 4 * (1048576u - 32) / (8 + 8 * 4096) + 1);
    // 64-bit products: 4 × T overflows 32 bits.
    EXPECT_EQ(kv::computeFatSize(0xFFFFFFFF, 32, 128, 2, 512), 262113u);
    // Fewer sectors than are reserved gives 1 instead of a difference that wraps around.
    EXPECT_EQ(kv::computeFatSize(16, 32, 4, 2, 512), 1u);
}

// ---- serial number and label

TEST(VolumeSerial, AddsTheTimeFieldsInTwoWrappingHalves) {
    struct Case {
        platform::LocalTime time;
        uint32_t serial;
    };
    // The last two rows overflow one half each: the sum wraps within its 16 bits and no carry gets
    // from the low half into the high one.
    const Case cases[] = {
        // low (12×256+31) + (59×256+99), high (23×256+59) + 2024; the milliseconds in hundredths
        {{2024, 12, 31, 2, 23, 59, 59, 999}, ((0x173Bu + 2024) << 16) | (0x0C1Fu + 0x3B63u)},
        {{2026, 1, 1, 4, 0, 0, 0, 0}, (2026u << 16) | 0x0101u},
        {{1, 0, 0, 0, 255, 255, 0, 0}, 0x00000000u},   // high: 0xFFFF + 1 wraps
        {{0, 255, 255, 0, 0, 0, 0, 20}, 0x00000001u},  // low: 0xFFFF + 2 wraps
    };
    for (const auto& c : cases) EXPECT_EQ(kv::makeVolumeSerial(c.time), c.serial) << std::hex << c.serial;
}

TEST(VolumeSerial, ComesFromThePlatformClock) {
    sim::StubPlatform stub;
    platform::ScopedPlatform scoped(stub);
    stub.time = {2025, 6, 7, 6, 8, 9, 10, 110};
    EXPECT_EQ(kv::makeVolumeSerial(), kv::makeVolumeSerial(stub.time));
    // 8:09 plus the year in the high half; 7 June plus 10 seconds and 11 hundredths (110 ms) in
    // the low half.
    EXPECT_EQ(kv::makeVolumeSerial(), ((0x0809u + 2025) << 16) | (0x0607u + 0x0A0Bu));
}

TEST(VolumeLabel, IsUpperCasedPaddedAndLimitedToShortNameCharacters) {
    auto text = [](const std::optional<kv::VolumeLabel>& l) {
        return l ? std::string(l->begin(), l->end()) : std::string("<refused>");
    };
    // An empty label is accepted and gives the usual placeholder, padded to eleven characters.
    // Text that does not fit is refused, not shortened or replaced.
    EXPECT_EQ(text(kv::makeVolumeLabel(u"")), "NO NAME    ");
    EXPECT_EQ(text(kv::makeVolumeLabel(u"Data 1")), "DATA 1     ");
    EXPECT_EQ(text(kv::makeVolumeLabel(u"ELEVENCHARS")), "ELEVENCHARS");
    EXPECT_EQ(text(kv::makeVolumeLabel(u"TWELVE CHARS")), "<refused>");
    EXPECT_EQ(text(kv::makeVolumeLabel(u"A.B")), "<refused>");
    EXPECT_EQ(text(kv::makeVolumeLabel(u" LEAD")), "<refused>");
    EXPECT_EQ(text(kv::makeVolumeLabel(u"D\u00C4TA")), "<refused>");
    EXPECT_EQ(text(kv::makeVolumeLabel(u"TAB\t")), "<refused>");
}

// ---- what the formatter writes

struct FormatRig {
    // flashSectors makes the flash larger than the area, for volumes that do not start at sector
    // 0. When it is zero, the flash is exactly the area.
    explicit FormatRig(uint32_t sectors, uint64_t flashSectors = 0)
        : stick(openController(), (flashSectors ? flashSectors : sectors) * uint64_t{512}),
          handle(stick.controller, &stub),
          scoped(stub) {}

    // Reads the flash directly and not through the handle, so it adds nothing to the recorded
    // requests. Sectors count from the start of the flash.
    std::vector<uint8_t> readBack(uint64_t firstSector, uint64_t sectors) {
        std::vector<uint8_t> out(sectors * 512);
        EXPECT_TRUE(stick.flash.read(firstSector * 512, out.data(), out.size()));
        return out;
    }
    std::vector<sim::ControllerHandle::Request> writes() const {
        std::vector<sim::ControllerHandle::Request> out;
        for (const auto& r : handle.requests)
            if (r.direction == platform::Direction::ToDevice) out.push_back(r);
        return out;
    }

    // The order matters: the handle refers to the controller and the stub, so they are built first
    // and destroyed last.
    sim::StubPlatform stub;
    sim::BenchStick stick;
    sim::ControllerHandle handle;
    platform::ScopedPlatform scoped;
};

// The commands carry the first sector in bytes 4 to 7 and the count in bytes 8 and 9, both
// big-endian.
uint32_t cdbSector(const sim::ControllerHandle::Request& r) { return kv::readBe32(r.cdb.data() + 4); }
uint16_t cdbCount(const sim::ControllerHandle::Request& r) { return kv::readBe16(r.cdb.data() + 8); }

TEST(FormatFat32Area, WritesTheBootRegionFatsAndRootInOrder) {
    // A start other than 0 shows that every address is shifted by it.
    constexpr uint32_t kFirst = 1000, kSectors = 1048576;
    FormatRig rig(kSectors, kFirst + kSectors);
    rig.stub.time = {2026, 3, 4, 3, 5, 6, 7, 80};
    ASSERT_TRUE(kv::formatFat32Area(rig.handle, u"", kFirst, kSectors, kPmIndex, kArea));
    kv::Fat32Geometry g = kv::computeFat32Geometry(kSectors);

    // Clearing: contiguous pieces of at most 128 sectors over R + 2F + S sectors.
    auto writes = rig.writes();
    // Here 4096 + 4 = 4100 sectors are cleared in 33 pieces, 32 of them full, followed by seven
    // single sectors.
    ASSERT_EQ(writes.size(), (g.dataStart + g.sectorsPerCluster + 127) / 128 + 7);
    uint32_t next = kFirst;
    std::size_t i = 0;
    for (; next < kFirst + g.dataStart + g.sectorsPerCluster; ++i) {
        ASSERT_EQ(cdbSector(writes[i]), next);
        ASSERT_LE(cdbCount(writes[i]), 128);
        next += cdbCount(writes[i]);
    }
    EXPECT_EQ(next, kFirst + g.dataStart + g.sectorsPerCluster);
    // Boot sector and FSInfo, their backups, the first sector of each FAT (14 and 2055 here) and
    // the root directory. All of them were cleared before, so a different order would wipe what
    // had been written.
    const uint32_t single[] = {0, 1, 6, 7, g.reservedSectors, g.reservedSectors + g.sectorsPerFat, g.dataStart};
    for (uint32_t at : single) {
        ASSERT_LT(i, writes.size());
        EXPECT_EQ(cdbSector(writes[i]), kFirst + at);
        EXPECT_EQ(cdbCount(writes[i]), 1);
        ++i;
    }
    for (const auto& w : writes) {
        EXPECT_EQ(w.cdb[1], kPmIndex);
        EXPECT_EQ(w.cdb[2], 0x00);
        EXPECT_EQ(w.cdb[3], kArea);
    }

    auto region = rig.readBack(kFirst, g.dataStart + g.sectorsPerCluster);
    const uint8_t* boot = region.data();
    const uint8_t expectHead[] = {0xEB, 0x5A, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0', 0x00, 0x02, 4};
    EXPECT_EQ(std::memcmp(boot, expectHead, sizeof expectHead), 0);
    EXPECT_EQ(le16(boot + 14), 14);
    EXPECT_EQ(boot[16], 2);
    // A FAT32 volume leaves the 16-bit root entry count, total sectors and FAT size at zero and
    // uses the 32-bit fields further on.
    EXPECT_EQ(le16(boot + 17), 0);
    EXPECT_EQ(le16(boot + 19), 0);
    EXPECT_EQ(boot[21], 0xF8);
    EXPECT_EQ(le16(boot + 22), 0);
    EXPECT_EQ(le16(boot + 24), 63);
    EXPECT_EQ(le16(boot + 26), 255);
    // The number of sectors in front of the volume.
    EXPECT_EQ(le32(boot + 28), kFirst);
    EXPECT_EQ(le32(boot + 32), kSectors);
    EXPECT_EQ(le32(boot + 36), 2041u);
    EXPECT_EQ(le32(boot + 40), 0u);
    EXPECT_EQ(le32(boot + 44), 2u);
    EXPECT_EQ(le16(boot + 48), 1);
    EXPECT_EQ(le16(boot + 50), 6);
    EXPECT_EQ(boot[64], 0x80);
    EXPECT_EQ(boot[66], 0x29);
    EXPECT_EQ(le32(boot + 67), kv::makeVolumeSerial(rig.stub.time));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot + 71), 19), "NO NAME    FAT32   ");
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
    EXPECT_EQ(std::memcmp(boot, boot + 6 * 512, 512), 0) << "backup boot sector";

    const uint8_t* info = region.data() + 512;
    EXPECT_EQ(le32(info), 0x41615252u);
    EXPECT_EQ(le32(info + 484), 0x61417272u);
    // Free clusters: 261,120 less the one that the root directory occupies. The search for a free
    // one then starts at cluster 3.
    EXPECT_EQ(le32(info + 488), 261119u);
    EXPECT_EQ(le32(info + 492), 3u);
    EXPECT_EQ(le32(info + 508), 0xAA550000u);
    EXPECT_EQ(std::memcmp(info, info + 6 * 512, 512), 0) << "backup FSInfo";

    // Everything else in front of the data area, and the root cluster, is zero apart
    // from the FATs' first three entries.
    for (uint32_t fat : {g.reservedSectors, g.reservedSectors + g.sectorsPerFat}) {
        const uint8_t* f = region.data() + std::size_t{fat} * 512;
        // Entries 0 and 1 are reserved, the first with the media byte 0xF8 in its low bits; entry
        // 2 ends the root directory's chain after one cluster.
        EXPECT_EQ(le32(f), 0x0FFFFFF8u);
        EXPECT_EQ(le32(f + 4), 0x0FFFFFFFu);
        EXPECT_EQ(le32(f + 8), 0x0FFFFFFFu);
    }
    std::size_t nonZero = 0;
    for (std::size_t s = 0; s < region.size() / 512; ++s) {
        if (s == 0 || s == 1 || s == 6 || s == 7) continue;
        const uint8_t* p = region.data() + s * 512;
        bool isFat = s == g.reservedSectors || s == g.reservedSectors + g.sectorsPerFat;
        // Three entries of four bytes are skipped in the first sector of each FAT, whose values
        // were checked above.
        for (std::size_t b = isFat ? 12 : 0; b < 512; ++b) nonZero += p[b] != 0;
    }
    EXPECT_EQ(nonZero, 0u);
}

TEST(FormatFat32Area, ClearsWhatAnEarlierVolumeLeftInFrontOfTheData) {
    constexpr uint32_t kSectors = 1051677;  // moved data start: sectors 2..8191
    FormatRig rig(kSectors);
    // Covers everything in front of the data start at 8192 and eight sectors more, enough to hold
    // the four-sector root cluster and some data behind it.
    std::vector<uint8_t> junk(8192 * 512 + 8 * 512, 0x5A);
    ASSERT_TRUE(rig.stick.flash.write(0, junk.data(), junk.size()));
    ASSERT_TRUE(kv::formatFat32Area(rig.handle, u"", 0, kSectors, kPmIndex, kArea));
    kv::Fat32Geometry g = kv::computeFat32Geometry(kSectors);
    auto region = rig.readBack(0, g.dataStart + g.sectorsPerCluster + 1);
    // The last sector of the root cluster, so the clearing reached its end; the next check looks
    // at the sector right after it.
    EXPECT_EQ(region[(g.dataStart + 3) * 512], 0x00) << "root cluster cleared";
    EXPECT_EQ(region[(g.dataStart + g.sectorsPerCluster) * 512], 0x5A) << "the data area is not touched";
    // Deep inside the enlarged reserved area (4,098 sectors), where no structure is written and
    // only the clearing can have removed the junk.
    EXPECT_EQ(region[4000 * 512], 0x00);
}

TEST(FormatFat32Area, TwoRunsDifferOnlyInTheSerialNumber) {
    constexpr uint32_t kSectors = 2097152;
    kv::Fat32Geometry g = kv::computeFat32Geometry(kSectors);
    std::vector<uint8_t> images[2];
    const platform::LocalTime times[2] = {{2026, 1, 2, 5, 3, 4, 5, 60}, {2027, 11, 12, 5, 13, 14, 15, 160}};
    for (int run = 0; run < 2; ++run) {
        // A new rig per run starts from a new flash, so the second image owes nothing to the
        // first.
        FormatRig rig(kSectors);
        rig.stub.time = times[run];
        ASSERT_TRUE(kv::formatFat32Area(rig.handle, u"", 0, kSectors, kPmIndex, kArea));
        images[run] = rig.readBack(0, g.dataStart + g.sectorsPerCluster);
    }
    std::vector<std::size_t> differing;
    for (std::size_t i = 0; i < images[0].size(); ++i)
        if (images[0][i] != images[1][i]) differing.push_back(i);
    // Without this the loop below would pass for two equal images, although the times differ.
    ASSERT_FALSE(differing.empty());
    for (std::size_t at : differing) {
        std::size_t inSector = at % 512, sector = at / 512;
        // The serial number is in bytes 67 to 70 of the boot sector and of its backup in sector 6.
        EXPECT_TRUE((sector == 0 || sector == 6) && inSector >= 67 && inSector < 71) << at;
    }
}

TEST(FormatFat32Area, PutsALabelInTheBootSectorAndTheRootDirectory) {
    constexpr uint32_t kSectors = 266240;
    FormatRig rig(kSectors);
    rig.stub.time = {2026, 5, 17, 0, 13, 45, 31, 0};
    ASSERT_TRUE(kv::formatFat32Area(rig.handle, u"backup", 0, kSectors, kPmIndex, kArea));
    kv::Fat32Geometry g = kv::computeFat32Geometry(kSectors);
    auto boot = rig.readBack(0, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[71]), 11), "BACKUP     ");
    auto root = rig.readBack(g.dataStart, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.data()), 11), "BACKUP     ");
    // The attribute that marks a directory entry as the volume label.
    EXPECT_EQ(root[11], 0x08);
    // FAT time has steps of two seconds, so 31 seconds is stored as 15; the year below counts from
    // 1980, so 2026 is 46.
    EXPECT_EQ(le16(&root[22]), (13 << 11) | (45 << 5) | 15);
    EXPECT_EQ(le16(&root[24]), (46 << 9) | (5 << 5) | 17);
}

TEST(FormatFat32Area, RefusesWithoutWritingAnything) {
    struct Case {
        uint32_t first, sectors;
        const char16_t* label;
        const char* why;
    };
    // In the last case the size alone would be accepted, but first + sectors is 2^32 + 1, one
    // sector more than 32-bit addresses reach.
    const Case cases[] = {
        {0, 262144, u"", "64,512 clusters"},
        {0, 266239, u"", "65,535 clusters"},
        {0, 4096, u"", "no data area"},
        {0, 266240, u"A:B", "a label that is no short name"},
        {0xFFFFFFFFu - 266239u, 266241, u"", "sectors past 2^32"},
    };
    for (const auto& c : cases) {
        FormatRig rig(1, 300000);
        EXPECT_FALSE(kv::formatFat32Area(rig.handle, c.label, c.first, c.sectors, kPmIndex, kArea)) << c.why;
        // No request of any kind: the checks come before the first access to the drive.
        EXPECT_TRUE(rig.handle.requests.empty()) << c.why;
    }
}

TEST(FormatFat32Area, StopsAtTheFirstFailedWrite) {
    constexpr uint32_t kSectors = 266240;
    // The backup boot sector's write fails every try; the primary pair is on the drive.
    sim::StubPlatform stub;
    platform::ScopedPlatform scoped(stub);
    sim::BenchStick stick(openController(), uint64_t{kSectors} * 512);
    sim::ControllerHandle handle(
        [&](const platform::PassThrough& r) {
            // The count of 1 tells the backup boot sector from a clearing piece. Failing each
            // attempt, not just the first, defeats retries.
            if (r.direction == platform::Direction::ToDevice && kv::readBe32(r.cdb + 4) == 6 &&
                kv::readBe16(r.cdb + 8) == 1)
                return platform::IoResult{false, platform::kErrorIoDevice};
            return stick.controller.execute(r);
        },
        &stub);
    EXPECT_FALSE(kv::formatFat32Area(handle, u"", 0, kSectors, kPmIndex, kArea));
    ASSERT_FALSE(handle.requests.empty());
    EXPECT_EQ(kv::readBe32(handle.requests.back().cdb.data() + 4), 6u) << "nothing after the failure";
    uint8_t sector[512];
    // Byte 512 is sector 1. Sector 7, checked below, would have come after the failed write and so
    // holds zeros.
    ASSERT_TRUE(stick.flash.read(512, sector, 512));
    EXPECT_EQ(le32(sector), 0x41615252u) << "the FSInfo sector written before stays";
    ASSERT_TRUE(stick.flash.read(7 * 512, sector, 512));
    EXPECT_EQ(le32(sector), 0u);
}

// ---- peers: fsck.fat and mtools read what the formatter wrote

// A stick on a simulated machine with the area to format: area 3 behind a public disk of
// 8,192 sectors, so that the area starts inside the flash; or, for areas too large to
// have anything in front of them, the whole flash as the public disk. Formats it and
// gives the area selector, or 0 when something failed.
uint8_t formatOnMachine(const fs::path& machineFolder, uint32_t sectors) {
    constexpr uint32_t kInFront = 8192;
    // Calculated in 64 bits: the 2 TiB case plus 8,192 sectors would wrap around in 32.
    const bool behind = uint64_t{sectors} + kInFront <= 0xFFFFFFFFull;
    std::string error;
    auto machine = sim::Machine::open(machineFolder, true, &error);
    EXPECT_TRUE(machine) << error;
    // A function that returns a value cannot use ASSERT, so failures are recorded with EXPECT and
    // reported to the caller as 0.
    if (!machine) return 0;
    platform::ScopedPlatform scoped(*machine);
    sim::StickConfig stick;
    stick.controller = openController();
    stick.controller.totalSectors = behind ? uint64_t{sectors} + kInFront : sectors;
    EXPECT_TRUE(machine->addStick("stick", stick, &error)) << error;
    platform::Handle handle = machine->openStick("stick");
    if (!handle) return 0;
    uint8_t area = kv::kKindPublic;
    if (behind) {
        area = kv::kKindSecure;
        const kv::PartitionEntry secure{kInFront, sectors, kv::kKindSecure, {}};
        // The table takes the last sector, hence the total less one, and kInFront as the size of
        // the public disk.
        auto table = kv::makePartitionEntryTable(sectors + kInFront - 1, std::span(&secure, 1), kInFront);
        EXPECT_TRUE(kv::writePartitionEntries(*handle, table.data(), static_cast<uint32_t>(table.size()), kPmIndex));
        // Confirms that the controller sees the area where it was meant to be, before anything is
        // formatted into it.
        auto extent = machine->controller("stick")->areaExtent(area);
        EXPECT_TRUE(extent && extent->firstSector == kInFront && extent->sectors == sectors);
    }
    // The volume starts at sector 0 of the selected area, even where that area begins further into
    // the flash.
    bool formatted = kv::formatFat32Area(*handle, u"", 0, sectors, kPmIndex, area);
    EXPECT_TRUE(formatted);
    return formatted ? area : 0;
}

struct PeerCase {
    uint32_t sectors;
    const char* why;
};

TEST(FormatFat32Area, PeerToolsReadAndWriteTheVolume) {
    const std::string fsck = peer::find("fsck.fat"), mcopy = peer::find("mcopy");
    // A missing tool fails the test instead of skipping it.
    ASSERT_FALSE(fsck.empty()) << "fsck.fat (dosfstools) is needed";
    ASSERT_FALSE(mcopy.empty()) << "mcopy (mtools) is needed";
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);  // area sizes need not be whole tracks

    const PeerCase cases[] = {
        {266240, "smallest"},
        {1048576, "512 MiB"},
        {2097152, "1 GiB"},
        {60000000, "16 KiB clusters"},
        {2096636, "FAT grown by one"},
        {1046020, "FAT grown by one where the estimate lacked entries for whole sectors"},
        {1050648, "6 reserved sectors moved"},
        {1051677, "2 reserved sectors moved"},
        {8388608, "4 GiB"},
        {67108864, "32 GiB"},
        {134217728, "64 GiB, 2 reserved sectors moved"},
        {536920094, "65,536 reserved sectors moved"},
        {1073856542, "32 reserved sectors"},
        {0xFFFFFFFF, "2 TiB"},
    };

    peer::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    // A file over several clusters of every size, with a name that needs a long entry.
    const fs::path source = temp.path() / "payload.bin";
    {
        // The fixed seed gives the same payload on every run.
        std::mt19937 random(7);
        // The largest clusters here are 128 sectors, 64 KiB, so the file takes five of them and
        // many more of the small ones.
        std::vector<char> bytes(300000);
        for (auto& b : bytes) b = static_cast<char>(random());
        std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sectors) + " sectors: " + c.why);
        const fs::path machine = temp.path() / "machine", image = temp.path() / "area.img";
        const fs::path back = temp.path() / "back.bin";
        uint8_t area = formatOnMachine(machine, c.sectors);
        ASSERT_NE(area, 0);
        peer::Result extract =
            peer::run({KVSIM_TOOL, "extract", (machine / "stick").string(), "area", std::to_string(area), image.string()});
        ASSERT_EQ(extract.status, 0) << extract.output;
        // The machine is no longer needed once the image exists, and the next case opens a new one
        // in the same folder.
        fs::remove_all(machine);
        ASSERT_EQ(fs::file_size(image), uint64_t{c.sectors} * 512);

        kv::Fat32Geometry g = kv::computeFat32Geometry(c.sectors);
        // With -n the tool only reports, so the image goes on to mcopy as the formatter left it.
        peer::Result check = peer::run({fsck, "-n", image.string()});
        EXPECT_EQ(check.status, 0) << check.output;
        // The one used cluster is the root directory. The total has to be the computed number, so
        // both sides agree on the layout and not merely on its validity.
        std::string summary = "0 files, 1/" + std::to_string(g.clusters) + " clusters";
        EXPECT_NE(check.output.find(summary), std::string::npos) << check.output;

        // "::/" is the root of the image given with -i.
        peer::Result in = peer::run({mcopy, "-i", image.string(), source.string(), "::/Payload data.bin"});
        ASSERT_EQ(in.status, 0) << in.output;
        // Otherwise the copy from the case before could be compared if this one produced nothing.
        fs::remove(back);
        peer::Result out = peer::run({mcopy, "-i", image.string(), "::/Payload data.bin", back.string()});
        ASSERT_EQ(out.status, 0) << out.output;
        std::ifstream a(source, std::ios::binary), b(back, std::ios::binary);
        std::string sa((std::istreambuf_iterator<char>(a)), {}), sb((std::istreambuf_iterator<char>(b)), {});
        // Compared as a truth value, so a mismatch does not print two files of 300,000 bytes.
        EXPECT_TRUE(sa == sb) << "the file came back changed";
        // The second check shows that the FATs are still consistent after another program has
        // allocated clusters in them.
        peer::Result after = peer::run({fsck, "-n", image.string()});
        EXPECT_EQ(after.status, 0) << after.output;
        EXPECT_NE(after.output.find("1 files"), std::string::npos) << after.output;
        fs::remove(image);
    }
}

}  // namespace
