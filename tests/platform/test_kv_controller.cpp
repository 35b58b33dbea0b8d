// The simulated KV controller: what it answers, what it refuses, where areas land on the
// flash, the disc it presents and its private store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "common/kvcmd.h"
#include "kvconfig.h"
#include "platform/sim/settings_record.h"
#include "platform/sim/flash.h"
#include "platform/sim/kv_controller.h"
#include "platform/sim/testbench.h"

namespace {

using platform::Direction;
using platform::PassThrough;

// Exercises the simulated controller both through the kv command functions and with hand-built
// requests, and checks answers, refusals, flash contents and stored state. The fixture pairs a
// bench stick with a handle that carries requests to it; sendTable maps the areas and writeInfo
// describes the discs inside them. At the default handshake level the partition map has to be
// opened before either call. A written disc layout takes effect at a restart or an inquiry
// parameter, not at the write. The flash tests at the end use the storage classes without the
// fixture.
constexpr uint8_t kPm = sim::kBenchPmIndex, kNftl = sim::kBenchNftlIndex;
// In sectors, so 4 MiB; the status block reports the same number as the allocation unit.
constexpr uint32_t kUnit = 8192;

sim::ControllerConfig levelConfig(uint8_t level) {
    sim::ControllerConfig c;
    c.handshakeLevel = level;
    return c;
}

class ControllerTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared: the scope and the handle refer to the
    // stub, and the handle and the sector count need the stick.
    sim::StubPlatform stub;
    platform::ScopedPlatform scope{stub};
    sim::BenchStick stick;
    sim::ControllerHandle device{stick.controller, &stub};
    uint32_t total = static_cast<uint32_t>(stick.controller.totalSectors());
    kv::DriveRecord drive = sim::benchDrive(2);

    // A block as the host's pass-through hands it over, on a path and with a time-out.
    platform::IoResult raw(const std::array<uint8_t, 16>& cdb, Direction direction, void* data, uint32_t length,
                           bool direct, uint32_t timeoutSeconds) {
        // Only the block length is fixed here. Path and time-out come from the caller because the
        // controller judges them along with the block.
        PassThrough r;
        r.cdb = cdb.data();
        r.cdbLength = 16;
        r.direction = direction;
        r.data = data;
        r.dataLength = length;
        r.direct = direct;
        r.timeoutSeconds = timeoutSeconds;
        return stick.controller.execute(r);
    }
    bool sendTable(const std::vector<kv::PartitionEntry>& entries, uint32_t publicSectors, uint32_t last = 0) {
        // A last sector of 0 stands for the stick's real one, total - 1; other values let a test
        // describe a drive of the wrong size.
        auto table = kv::makePartitionEntryTable(last != 0 ? last : total - 1, entries, publicSectors);
        return kv::writePartitionEntries(device, table.data(), static_cast<uint32_t>(table.size()), kPm);
    }
    // The multi-function layout: CD area below the settings unit, public disk below it.
    std::vector<kv::PartitionEntry> cdLayout(uint8_t config, std::array<uint8_t, 6> sizes, uint32_t cdSectors) {
        // The settings unit starts two units before the end, which leaves the last unit of the
        // flash unmapped. The CD area ends exactly where the settings begin.
        kv::PartitionEntry settings{total - 2 * kUnit, kUnit, kv::kKindSettings, {}};
        kv::PartitionEntry cd{total - 2 * kUnit - cdSectors, cdSectors, kv::kKindCdrom, {config}};
        std::copy(sizes.begin(), sizes.end(), cd.extra.begin() + 1);
        // The CD entry stays second, since the disc test edits the config byte through layout[1].
        return {settings, cd};
    }
    // Stores the description only. The areas themselves come from the table sent by sendTable, so
    // a test that needs both sends the same entries twice.
    void writeInfo(const std::vector<kv::PartitionEntry>& entries) {
        uint8_t sector[512] = {'P', '.', 'M', '.'};
        // Byte 9 holds the number of entries; the entries follow from byte 16, 16 bytes apiece.
        sector[9] = static_cast<uint8_t>(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i].encode(sector + 16 + 16 * i);
        ASSERT_TRUE(kv::writePartitionInfoSector(device, sector, kPm));
    }
};

TEST_F(ControllerTest, InquiryAnswerListsTagsFlagsAndName) {
    uint8_t answer[kv::kInquiryLength] = {};
    ASSERT_TRUE(kv::sendVendorInquiry(device, answer, sizeof answer));
    EXPECT_NE(0, answer[0] | answer[1] | answer[2] | answer[3]);
    EXPECT_EQ(answer[4], 0x80);
    // Byte 5 counts the tags that follow from byte 6, four characters each. A tag's position is
    // the index that later commands carry in byte 1: 1 for P.M. and 2 for NFTL.
    ASSERT_EQ(answer[5], 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer) + 6, 16), "INQUP.M.NFTLKV8X");
    // The tags end at byte 21. The name's length stands at byte 30, its four characters at 31 to
    // 34 and a closing zero at 35.
    ASSERT_EQ(answer[14 + 16], 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer) + 15 + 16, 4), "KV8X");
    EXPECT_EQ(answer[15 + 16 + 4], 0);

    // A controller set not to answer makes the request fail, rather than return an empty answer.
    sim::ControllerConfig silent;
    silent.answersInquiry = false;
    sim::BenchStick mute(silent);
    sim::ControllerHandle muteDevice(mute.controller, &stub);
    EXPECT_FALSE(kv::sendVendorInquiry(muteDevice, answer, sizeof answer));
}

TEST_F(ControllerTest, InfoBlockAndStatusBlock) {
    uint8_t info[16] = {};
    kv::readPmInfoBlock(device, info, kPm);  // answers without a handshake
    EXPECT_EQ(kv::handshakeLevel(info), 2);
    // Unlike the information block, the status is refused at level 2 until the access is open.
    kv::sendPmHandshake(device, drive, kv::kPmOpen);
    uint8_t status[512];
    ASSERT_TRUE(kv::readPmStatus(device, status, 512, kPm));
    EXPECT_EQ(kv::statusLastSector(status), total - 1);
    EXPECT_EQ(kv::statusAllocationUnit(status), kUnit);
}

// What the closed access refuses at each level.
TEST_F(ControllerTest, PartitionMapCommandsNeedTheHandshakeFromLevelTwo) {
    for (uint8_t level : {0, 1, 2, 3}) {
        SCOPED_TRACE(int{level});
        sim::BenchStick s(levelConfig(level));
        sim::ControllerHandle h(s.controller, &stub);
        uint8_t buffer[4096] = {};
        // The calls below return true on success, so EXPECT_NE against this flag means success at
        // levels 0 and 1 and refusal at 2 and 3.
        bool gated = level >= 2;
        EXPECT_NE(kv::readPmStatus(h, buffer, 512, kPm), gated);
        EXPECT_NE(kv::readPartitionInfoSector(h, buffer, 512, kPm), gated);
        EXPECT_NE(kv::writePartitionInfoSector(h, buffer, kPm), gated);
        EXPECT_NE(kv::readAreaSectors(h, buffer, 0, 512, kPm, 7), gated);
        uint32_t t = static_cast<uint32_t>(s.controller.totalSectors());
        // A table without entries is valid: the public disk then takes all t sectors. At the lower
        // levels it is therefore accepted.
        auto table = kv::makePartitionEntryTable(t - 1, {}, t);
        EXPECT_NE(kv::writePartitionEntries(h, table.data(), 32, kPm), gated);
        // Emptied so that front() below is the information block request. That call's outcome is
        // read from the log, not from a return value.
        h.requests.clear();
        kv::readPmInfoBlock(h, buffer, kPm);
        // The challenge has to be readable while the access is closed, as it is needed to open it.
        EXPECT_TRUE(kv::readPmChallenge(h, buffer, 2, kPm));
        EXPECT_FALSE(h.requests.front().failed);
        // Open: everything goes; closed again: refused again.
        kv::DriveRecord d = sim::benchDrive(2);  // send the handshake whatever the level
        kv::sendPmHandshake(h, d, kv::kPmOpen);
        EXPECT_TRUE(kv::readPmStatus(h, buffer, 512, kPm));
        kv::sendPmHandshake(h, d, kv::kPmClose);
        // Closing brings back the refusal at levels 2 and 3 and changes nothing at 0 and 1.
        EXPECT_NE(kv::readPmStatus(h, buffer, 512, kPm), gated);
    }
}

// Each block is one the command table allows, sent the way the table sends it; every
// variant differs from its block in one field only.
TEST_F(ControllerTest, RefusesWhatTheCommandTableForbids) {
    kv::sendPmHandshake(device, drive, kv::kPmOpen);
    // Settings area 5 has to exist, because the settings read and write below address it.
    // Otherwise they would fail for want of an area.
    ASSERT_TRUE(sendTable({{total - 2 * kUnit, kUnit, 5, {}}}, total - 2 * kUnit));
    using Block = std::array<uint8_t, 16>;
    constexpr auto in = Direction::FromDevice, out = Direction::ToDevice;
    struct Command {
        const char* name;
        // Byte 1 is the tag's index, byte 2 the sub-code, byte 3 the area, bytes 4 to 7 the
        // sector, bytes 8 and 9 the count and bytes 12 to 15 the tag.
        Block cdb;
        Direction direction;
        // Bytes moved, which the count in the block need not equal. For sector commands the count
        // is in sectors, 8 for 4096 bytes; for the challenge and the NFTL status it is in bytes;
        // the status and the information block carry 0 yet return 12 and 16.
        uint32_t length;
        // Belongs to the carriage, not to the block: of these commands only the two inquiries use
        // the buffered path.
        bool direct;
        // Seconds, compared exactly: 3 for the single-shot commands, 10 for settings sectors and
        // the NFTL status.
        uint32_t timeout;
    };
    const Command inquiry{"inquiry", {0xFC, 0, 0x00, 0, 0, 0, 0, 0, 0x00, 0x80, 0, 0, 'I', 'N', 'Q', 'U'},
                          in, 134, false, 3};
    const Command parameter{"inquiry parameter", {0xFC, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'I', 'N', 'Q', 'U'},
                            in, 0, false, 3};
    const Command areaRead{"settings read", {0xFC, 1, 0x03, 5, 0, 0, 0, 0, 0, 8, 0, 0, 'P', '.', 'M', '.'},
                           in, 4096, true, 10};
    const Command areaWrite{"settings write", {0xFC, 1, 0x00, 5, 0, 0, 0, 2, 0, 1, 0, 0, 'P', '.', 'M', '.'},
                            out, 512, true, 10};
    const Command infoRead{"information sector read", {0xFC, 1, 0x03, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'P', '.', 'M', '.'},
                           in, 512, true, 3};
    const Command status{"status", {0xFC, 1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'P', '.', 'M', '.'}, in, 12, true, 3};
    const Command infoBlock{"info block", {0xFC, 1, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'P', '.', 'M', '.'},
                            in, 16, true, 3};
    const Command challenge{"challenge", {0xFC, 1, 0x08, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'P', '.', 'M', '.'},
                            in, 2, true, 3};
    const Command nftlStatus{"NFTL status", {0xFC, 2, 0xFE, 0, 0, 0, 0, 0, 0, 4, 0, 0, 'N', 'F', 'T', 'L'},
                             in, 4, true, 10};
    std::vector<uint8_t> buffer(4096);
    // All unchanged blocks have to pass first. A refusal further down can then be put down to the
    // one field that differs.
    for (const Command* c : {&inquiry, &parameter, &areaRead, &areaWrite, &infoRead, &status, &infoBlock, &challenge,
                             &nftlStatus}) {
        SCOPED_TRACE(c->name);
        EXPECT_TRUE(raw(c->cdb, c->direction, buffer.data(), c->length, c->direct, c->timeout).ok);
    }
    // The three helpers take the command by value, so each variant starts from the accepted block
    // and the original stays as it was.
    auto with = [](Command c, std::size_t at, uint8_t value) {
        c.cdb[at] = value;
        return c;
    };
    auto carried = [](Command c, bool direct, uint32_t timeout) {
        c.direct = direct;
        c.timeout = timeout;
        return c;
    };
    auto sized = [](Command c, uint32_t length) {
        c.length = length;
        return c;
    };
    struct Variant {
        const char* name;
        Command command;
    } refused[] = {
        {"byte 10 set", with(status, 10, 1)},
        {"byte 11 set", with(areaRead, 11, 0x80)},
        {"status with a count", with(status, 9, 12)},
        {"info block with a count", with(infoBlock, 9, 16)},
        {"status with byte 3", with(status, 3, 5)},
        {"info block with a sector", with(infoBlock, 7, 1)},
        {"challenge with byte 3", with(challenge, 3, 1)},
        {"NFTL status with a sector", with(nftlStatus, 4, 1)},
        {"information sector at sector 1", with(infoRead, 7, 1)},
        {"inquiry with byte 1 set", with(inquiry, 1, 1)},
        {"inquiry with another count", with(inquiry, 9, 0x86)},
        {"inquiry of 96 bytes", sized(inquiry, 96)},
        {"inquiry of 512 bytes", sized(inquiry, 512)},
        {"inquiry on the direct path", carried(inquiry, true, 3)},
        {"inquiry parameter on the direct path", carried(parameter, true, 3)},
        {"sector read on the buffered path", carried(areaRead, false, 10)},
        {"sector read with the single-shot time-out", carried(areaRead, true, 3)},
        {"sector write with the single-shot time-out", carried(areaWrite, true, 3)},
        {"information sector with the executor time-out", carried(infoRead, true, 10)},
        {"status with the executor time-out", carried(status, true, 10)},
        {"NFTL status with the single-shot time-out", carried(nftlStatus, true, 3)},
        {"inquiry with the executor time-out", carried(inquiry, false, 10)},
    };
    // The access is still open and the settings area mapped here. Even a count that matches the
    // data is refused if the table has another: 0x86 is 134, the inquiry's real length, but the
    // block has to say 0x80.
    for (const auto& v : refused) {
        SCOPED_TRACE(v.name);
        const Command& c = v.command;
        EXPECT_FALSE(raw(c.cdb, c.direction, buffer.data(), c.length, c.direct, c.timeout).ok);
    }

    // A block that came over the USB wire is judged without the host's path and time-out.
    PassThrough wire;
    wire.cdb = areaRead.cdb.data();
    wire.cdbLength = 16;
    wire.direction = in;
    wire.data = buffer.data();
    wire.dataLength = 4096;
    // The same settings read on the buffered path is refused above when it comes through
    // execute().
    wire.direct = false;
    EXPECT_TRUE(stick.controller.executeFromWire(wire).ok);
    // The block's own bytes are still judged on this way in: a set byte 10 is enough for a
    // refusal.
    Block flagged = areaRead.cdb;
    flagged[10] = 1;
    wire.cdb = flagged.data();
    EXPECT_FALSE(stick.controller.executeFromWire(wire).ok);
}

// The firmware of each batch expects its own texts; the host's build carries one pair.
TEST_F(ControllerTest, AStickOfAnotherBatchRefusesTheHandshake) {
    struct Case {
        const char* name;
        std::string pmText;
        std::string nftlText;
        // The two accesses are judged separately, so one wrong text leaves the other access
        // working. Swapped texts open neither.
        bool pmOpens;
        bool nftlOpens;
    } cases[] = {
        {"the default batch", "KV-PM-OPEN!", "KV-NFTL-KEY", true, true},
        {"another P.M. text", "KV-PM-OPEN?", "KV-NFTL-KEY", false, true},
        {"another NFTL text", "KV-PM-OPEN!", "KV-NFTL-KEX", true, false},
        {"the texts swapped", "KV-NFTL-KEY", "KV-PM-OPEN!", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ControllerConfig config;
        config.pmText = c.pmText;
        config.nftlText = c.nftlText;
        sim::BenchStick s(config);
        sim::ControllerHandle h(s.controller, &stub);
        kv::sendPmHandshake(h, drive, kv::kPmOpen);
        // The handshake reports nothing that is checked here, so its effect is read from the
        // controller's state and then confirmed with a command that needs the open access.
        EXPECT_EQ(s.controller.pmOpen(), c.pmOpens);
        uint8_t status[512] = {};
        EXPECT_EQ(kv::readPmStatus(h, status, 512, kPm), c.pmOpens);
        const uint8_t noKey[8] = {};  // no settings area mapped yet
        kv::sendNftlHandshake(h, kNftl, noKey, kv::kNftlOpen);
        EXPECT_EQ(s.controller.nftlOpen(), c.nftlOpens);
        uint8_t sector[512];
        // With the NFTL access closed, sector reads fail, so the result follows the handshake
        // alone.
        EXPECT_EQ(kv::readNftlSectors(h, sector, 0, 512, kNftl), c.nftlOpens);
    }
}

TEST_F(ControllerTest, EntryTableIsValidatedWhole) {
    kv::sendPmHandshake(device, drive, kv::kPmOpen);
    const uint32_t t = total;
    // An accepted table goes in first, so each refusal can be shown to leave the earlier mapping
    // in place.
    ASSERT_TRUE(sendTable({{t - 2 * kUnit, kUnit, 5, {}}}, t - 2 * kUnit));
    const sim::Extent settings{t - 2 * kUnit, kUnit};
    struct Case {
        const char* name;
        std::vector<kv::PartitionEntry> entries;
        // Mostly 0, which leaves no public disk that could collide with the entries. The case
        // meant to collide makes it one sector too long.
        uint32_t publicSectors;
        // 0 lets sendTable fill in the right last sector; only the wrong drive size sets it, one
        // sector short.
        uint32_t last;
    } refusedCases[] = {
        {"wrong drive size", {{t - 2 * kUnit, kUnit, 5, {}}}, t - 2 * kUnit, t - 2},
        {"beyond the flash", {{t - kUnit, 2 * kUnit, 5, {}}}, 0, 0},
        {"overlapping", {{t - 2 * kUnit, kUnit, 5, {}}, {t - 3 * kUnit, kUnit + 1, 3, {}}}, 0, 0},
        {"overlapping the public disk", {{t - 2 * kUnit, kUnit, 5, {}}}, t - 2 * kUnit + 1, 0},
        {"reserved unit overlapping", {{t - 2 * kUnit, kUnit, 5, {}}, {t - 2 * kUnit, kUnit, 2, {}}}, 0, 0},
        {"empty area", {{t - 2 * kUnit, 0, 5, {}}}, 0, 0},
        {"unknown kind", {{t - 2 * kUnit, kUnit, 9, {}}}, 0, 0},
        {"empty place", {{t - 2 * kUnit, kUnit, 0, {}}}, 0, 0},
        {"two settings areas", {{t - 2 * kUnit, kUnit, 5, {}}, {t - 3 * kUnit, kUnit, 5, {}}}, 0, 0},
    };
    // The limits are tried closely: in "overlapping" the second area ends at t - 2 * kUnit + 1,
    // one sector inside the first. The two settings areas merely touch, so the repeated kind is
    // what gets them refused.
    for (const auto& c : refusedCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(sendTable(c.entries, c.publicSectors, c.last));
        EXPECT_EQ(stick.controller.areaExtent(5), settings);  // the last accepted table stays
    }
    // The length of the table is judged as well: 20 bytes is no whole number of 16-byte units, and
    // an empty table is no table.
    uint8_t ragged[20] = {};
    kv::writeBe32(ragged, t - 1);
    ragged[7] = 1;
    EXPECT_FALSE(kv::writePartitionEntries(device, ragged, 20, kPm));
    EXPECT_FALSE(kv::writePartitionEntries(device, ragged, 0, kPm));
}

TEST_F(ControllerTest, AreasLandWhereTheTableMapsThem) {
    kv::sendPmHandshake(device, drive, kv::kPmOpen);
    // Before any table only the public disk exists, as the whole flash.
    EXPECT_EQ(stick.controller.publicDisk(), (sim::Extent{0, total}));
    uint8_t buffer[1024];
    // Area 1 can't be read before a table maps it, even with the access open.
    EXPECT_FALSE(kv::readAreaSectors(device, buffer, 0, 512, kPm, 1));

    const uint32_t cdSectors = 4 * 262144;
    ASSERT_TRUE(sendTable(cdLayout(0x01, {4}, cdSectors), total - 2 * kUnit - cdSectors));
    // Also the number of public sectors passed above, so the public disk ends where the CD area
    // starts, with no gap.
    const uint64_t cdStart = total - 2 * kUnit - cdSectors;
    EXPECT_EQ(stick.controller.areaExtent(1), (sim::Extent{cdStart, cdSectors}));
    EXPECT_EQ(stick.controller.publicDisk(), (sim::Extent{0, cdStart}));

    std::memset(buffer, 0x3C, sizeof buffer);
    // Two sectors at sector 10, counted from the start of the area.
    ASSERT_TRUE(kv::writeAreaSectors(device, buffer, 10, 1024, kPm, 1));
    uint8_t flash[1024] = {};
    // The flash is addressed in bytes from its own start, hence the area's start plus 10, times
    // 512. Reading it past the controller shows where the data really landed.
    ASSERT_TRUE(stick.flash.read((cdStart + 10) * 512, flash, sizeof flash));
    EXPECT_EQ(0, std::memcmp(flash, buffer, sizeof flash));

    struct Case {
        const char* name;
        // For the mapped areas this is the entry's kind, 1 for the CD and 5 for the settings. 0 is
        // the information sector, which has sector 0 only, and 7 the public disk.
        uint8_t area;
        uint32_t sector;
        uint32_t bytes;
        bool ok;
    } cases[] = {
        {"last sector of the CD area", 1, cdSectors - 1, 512, true},
        {"running past the CD area", 1, cdSectors - 1, 1024, false},
        {"settings area", 5, 0, 4096, true},
        {"past the settings area", 5, kUnit, 512, false},
        {"reserved unit has no area", 2, 0, 512, false},
        {"kind 4 has no area", 4, 0, 512, false},
        {"no secure area in this layout", 3, 0, 512, false},
        {"info sector beyond sector 0", 0, 1, 512, false},
        {"public disk", 7, static_cast<uint32_t>(cdStart - 1), 512, true},
        {"zero sectors at the end", 7, static_cast<uint32_t>(cdStart), 0, true},
    };
    std::vector<uint8_t> big(4096);
    // The bound is start plus length: one sector at cdSectors - 1 just fits and two don't. A read
    // of no bytes is still allowed at the very end of the public disk.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kv::readAreaSectors(device, big.data(), c.sector, c.bytes, kPm, c.area), c.ok);
    }
}

TEST_F(ControllerTest, MalformedRequestsFailQuietly) {
    uint8_t data[1024] = {};
    // The information block is answered without a handshake, and none is sent in this test. Cases
    // built on this block therefore can't fail just because the access is closed.
    auto read = kv::makeVendorCdb(kv::kTagPartitionMap, kPm, 0x07, 0, 0, 0);
    struct Case {
        const char* name;
        std::array<uint8_t, 16> cdb;
        uint8_t cdbLength;
        Direction direction;
        void* data;
        uint32_t length;
    } cases[] = {
        {"short block", read, 12, Direction::FromDevice, data, 16},
        {"data length without buffer", read, 16, Direction::FromDevice, nullptr, 16},
        {"info block of the wrong length", read, 16, Direction::FromDevice, data, 512},
        {"info block written to", read, 16, Direction::ToDevice, data, 16},
        {"wrong opcode", [&] { auto c = read; c[0] = 0x28; return c; }(), 16, Direction::FromDevice, data, 16},
        {"index of another tag", kv::makeVendorCdb(kv::kTagPartitionMap, kNftl, 0x07, 0, 0, 0), 16,
         Direction::FromDevice, data, 16},
        {"index past the tag list", kv::makeVendorCdb(kv::kTagNftl, 200, 0xFE, 0, 0, 4), 16, Direction::FromDevice,
         data, 4},
        {"unknown sub-code", kv::makeVendorCdb(kv::kTagPartitionMap, kPm, 0x42, 0, 0, 0), 16,
         Direction::FromDevice, data, 16},
        {"unknown tag", [&] { auto c = read; std::memcpy(&c[12], "XXXX", 4); return c; }(), 16,
         Direction::FromDevice, data, 16},
        {"count and length disagree", kv::makeVendorCdb(kv::kTagPartitionMap, kPm, 0x03, 0, 0, 2), 16,
         Direction::FromDevice, data, 512},
        {"challenge of one byte", kv::makeVendorCdb(kv::kTagPartitionMap, kPm, 0x08, 0, 0, 1), 16,
         Direction::FromDevice, data, 1},
        {"response with a bad mode", kv::makeVendorCdb(kv::kTagPartitionMap, kPm, 0xFF, 0x42, 0, 12), 16,
         Direction::ToDevice, data, 12},
        {"inquiry parameter with data", kv::makeVendorCdb(kv::kTagInquiry, 0, 0x01, 0, 0, 0), 16,
         Direction::FromDevice, data, 4},
        {"NFTL status of eight bytes", kv::makeVendorCdb(kv::kTagNftl, kNftl, 0xFE, 0, 0, 8), 16,
         Direction::FromDevice, data, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassThrough r;
        r.cdb = c.cdb.data();
        r.cdbLength = c.cdbLength;
        r.direction = c.direction;
        r.data = c.data;
        r.dataLength = c.length;
        EXPECT_FALSE(stick.controller.execute(r).ok);
    }
    // A request with nothing filled in has to come back as a failure too.
    PassThrough none;
    EXPECT_FALSE(stick.controller.execute(none).ok);
}

TEST_F(ControllerTest, PresentedDiscFollowsTheDefaultDiscAtRestart) {
    kv::sendPmHandshake(device, drive, kv::kPmOpen);
    EXPECT_FALSE(stick.controller.presentedDisc());  // no CD area
    // Unit code 0: 262144 sectors of 512 bytes are 128 MiB. The discs of 2, 3 and 5 units fill the
    // 10-unit area exactly.
    const uint32_t unitSectors = 262144;
    const uint32_t cdSectors = 10 * unitSectors;
    auto layout = cdLayout(0x03, {2, 3, 5}, cdSectors);  // three discs, default disc 1
    ASSERT_TRUE(sendTable(layout, total - 2 * kUnit - cdSectors));
    writeInfo(layout);
    const uint64_t cdStart = total - 2 * kUnit - cdSectors;
    // The table has mapped the area and the information sector describes its discs; the restart is
    // what makes the controller choose one.
    stick.controller.restart();
    EXPECT_EQ(stick.controller.presentedDisc(), (sim::Extent{cdStart, 2 * unitSectors}));

    struct Case {
        // Bits 0 to 2 are the number of discs, bits 3 to 5 the default disc counted from zero,
        // bits 6 and 7 the unit code. So 0x0B is three discs with default 1, the second. 0x4B adds
        // unit code 1, which doubles the sizes: disc 2 starts at 2 x 2 = 4 units, and its 3 x 2 =
        // 6 units end at 10.
        uint8_t config;
        sim::Extent presented;
    } cases[] = {
        {0x0B, {cdStart + 2 * unitSectors, 3 * unitSectors}},  // default disc 2
        {0x13, {cdStart + 5 * unitSectors, 5 * unitSectors}},  // default disc 3
        {0x1B, {cdStart, 2 * unitSectors}},                    // disc 4 of 3: disc 1
        {0x01, {cdStart, cdSectors}},                          // one disc: the whole area
        {0x00, {cdStart, cdSectors}},
        // Unit code 1 (256 MiB): disc 2 starts at 4 units and is cut at the area's end.
        {0x4B, {cdStart + 4 * unitSectors, 6 * unitSectors}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // Each round starts from the disc the previous one left, so the order of the cases decides
        // what this is.
        auto before = stick.controller.presentedDisc();
        // Only the information sector changes between rounds. The mapped area stays the same, so
        // the table isn't sent again.
        layout[1].extra[0] = c.config;
        writeInfo(layout);
        EXPECT_EQ(stick.controller.presentedDisc(), before);  // a write alone changes nothing
        ASSERT_TRUE(kv::sendInquiryParameter(device, 0));     // takes up the layout, as a restart
        EXPECT_EQ(stick.controller.presentedDisc(), c.presented);
    }
    // Parameter 0 is the one that takes up the layout; 1 is refused.
    EXPECT_FALSE(kv::sendInquiryParameter(device, 1));
}

TEST_F(ControllerTest, NftlSectorZeroMirrorsSettingsRecordFive) {
    kv::sendPmHandshake(device, drive, kv::kPmOpen);
    const uint32_t settingsStart = total - 2 * kUnit;
    ASSERT_TRUE(sendTable({{settingsStart, kUnit, 5, {}}}, settingsStart));
    uint8_t record[512] = {};
    sim::record5::stamp(record);
    // The marker lies within the part of the record that is compared below, so the mirrored sector
    // carries it as well.
    record[32] = sim::record5::kCachingMarker;
    ASSERT_TRUE(kv::writeSettingsRecord(device, record, 2, kPm));

    uint8_t sector[512] = {};
    EXPECT_FALSE(kv::readNftlSectors(device, sector, 0, 512, kNftl));  // access still closed
    uint8_t key[8];
    // The key for the NFTL handshake is the settings area's start and length, four bytes each,
    // big-endian. It has to match the area mapped above.
    kv::writeBe32(key, settingsStart);
    kv::writeBe32(key + 4, kUnit);
    kv::sendNftlHandshake(device, kNftl, key, kv::kNftlOpen);
    ASSERT_TRUE(kv::readNftlSectors(device, sector, 0, 512, kNftl));
    uint8_t found[512] = {};
    // The search returns the slot the record was written to, 2, and fills `found` with the
    // contents that sector 0 is compared against.
    ASSERT_EQ(kv::findSettingsRecord(device, 5, found, kPm), 2);
    EXPECT_EQ(0, std::memcmp(sector, found, kv::kCachingTestBytes));
    // Two sectors from 127 would reach sector 128, and the read is refused although the access is
    // open.
    EXPECT_FALSE(kv::readNftlSectors(device, sector, 127, 1024, kNftl));
    kv::sendNftlHandshake(device, kNftl, key, kv::kNftlClose);
    EXPECT_FALSE(kv::readNftlSectors(device, sector, 0, 512, kNftl));

    // Firmware without the feature answers something else.
    sim::ControllerConfig plain = levelConfig(0);
    plain.cachingFirmware = false;
    sim::BenchStick other(plain);
    sim::ControllerHandle otherDevice(other.controller, &stub);
    ASSERT_TRUE(kv::readNftlSectors(otherDevice, sector, 0, 512, kNftl));
    EXPECT_NE(0, std::memcmp(sector, found, kv::kCachingTestBytes));

    // Filled with ones so that the zero afterwards is known to come from the controller. The NFTL
    // access is closed again by now, so the status needs no handshake.
    uint8_t status[4] = {1, 1, 1, 1};
    EXPECT_TRUE(kv::readNftlStatus(device, status, kNftl));
    EXPECT_EQ(status[0], 0);
}

TEST_F(ControllerTest, PrivateStoreSurvivesSaveAndLoad) {
    int changes = 0;
    // Called when the private store changes, which is when the owner would have to save it.
    stick.controller.setStateChanged([&] { ++changes; });
    kv::sendPmHandshake(device, drive, kv::kPmOpen);
    EXPECT_EQ(changes, 0);  // the handshake is not part of the store
    const uint32_t cdSectors = 4 * 262144;
    auto layout = cdLayout(0x01, {4}, cdSectors);
    ASSERT_TRUE(sendTable(layout, total - 2 * kUnit - cdSectors));
    writeInfo(layout);
    stick.controller.restart();
    // One each for the entry table, the information sector and the restart.
    EXPECT_EQ(changes, 3);
    auto saved = stick.controller.saveState();

    // A second stick of the same size; the saved table is checked against the drive it is loaded
    // into.
    sim::BenchStick copy;
    ASSERT_TRUE(copy.controller.loadState(saved));
    EXPECT_EQ(copy.controller.infoSector(), stick.controller.infoSector());
    EXPECT_EQ(copy.controller.areaExtent(1), stick.controller.areaExtent(1));
    EXPECT_EQ(copy.controller.publicDisk(), stick.controller.publicDisk());
    EXPECT_EQ(copy.controller.presentedDisc(), stick.controller.presentedDisc());
    // Open access isn't saved, so a loaded controller starts closed and needs a new handshake.
    EXPECT_FALSE(copy.controller.pmOpen());

    // Damaged stores are refused and change nothing.
    sim::BenchStick fresh;
    // Takes the bytes by value and tries them on one stick that never had a table. A load that
    // failed halfway would show as a table being present.
    auto corrupt = [&](std::vector<uint8_t> bytes) {
        EXPECT_FALSE(fresh.controller.loadState(bytes));
        EXPECT_FALSE(fresh.controller.hasEntryTable());
    };
    corrupt({});
    // One byte short is enough for a refusal.
    corrupt(std::vector<uint8_t>(saved.begin(), saved.end() - 1));
    auto badMagic = saved;
    badMagic[0] ^= 1;
    corrupt(badMagic);
    auto badTable = saved;
    // Byte 8 of an entry is its kind, and 0x77 is no known one. The table inside the store is thus
    // checked again at loading.
    badTable[528 + 16 + 8] = 0x77;  // first entry's kind
    corrupt(badTable);
    sim::BenchStick small({}, uint64_t{1} << 30);  // a smaller drive: the table does not fit it
    EXPECT_FALSE(small.controller.loadState(saved));
}

TEST(Flash, MemoryFlashIsSparseAndBounded) {
    // A flash of 1 TiB, which can only be held in memory because untouched parts take no room.
    sim::MemoryFlash flash(uint64_t{1} << 40);
    uint8_t bytes[100];
    std::memset(bytes, 7, sizeof bytes);
    // The write begins 50 bytes before the 1 GiB mark and ends 50 bytes after it.
    const uint64_t across = (uint64_t{1} << 30) - 50;  // straddles two chunks
    ASSERT_TRUE(flash.write(across, bytes, sizeof bytes));
    uint8_t back[300] = {};
    // Reading starts 100 bytes earlier, so the data sits at 100 to 199 of the buffer. The bytes on
    // either side were never written and read as zero.
    ASSERT_TRUE(flash.read(across - 100, back, sizeof back));
    EXPECT_EQ(back[99], 0);
    EXPECT_EQ(back[100], 7);
    EXPECT_EQ(back[199], 7);
    EXPECT_EQ(back[200], 0);
    EXPECT_FALSE(flash.read(flash.sizeBytes() - 1, back, 2));
    // Offset plus length wraps round to 1 in 64 bits, so a bound checked on the plain sum would
    // let this through.
    EXPECT_FALSE(flash.write(UINT64_MAX, bytes, 2));
    EXPECT_TRUE(flash.read(flash.sizeBytes(), back, 0));
}

TEST(Flash, FileFlashHoldsTwoTebibytesSparsely) {
    auto path = std::filesystem::path(::testing::TempDir()) / ("kv_flash_" + std::to_string(::getpid()));
    const uint64_t size = uint64_t{2} << 40;
    {
        // The block closes the file before its size on disk is taken and before it is opened
        // again.
        std::string error;
        auto flash = sim::FileFlash::create(path, size, &error);
        ASSERT_NE(flash, nullptr) << error;
        EXPECT_EQ(flash->sizeBytes(), size);
        uint8_t bytes[512];
        std::memset(bytes, 0xC3, sizeof bytes);
        ASSERT_TRUE(flash->write(size - 512, bytes, sizeof bytes));
        ASSERT_TRUE(flash->write(0, bytes, 16));
        // One byte too far: size - 511 + 512 is size + 1.
        EXPECT_FALSE(flash->write(size - 511, bytes, 512));
        EXPECT_FALSE(flash->read(size, bytes, 1));
    }
    struct stat st {};
    // st_blocks counts units of 512 bytes whatever the file system's block size. The two small
    // writes have to stay below 1 MiB on disk.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);  // holes, not data

    // No size is passed here; it has to be recovered from the file.
    auto again = sim::FileFlash::open(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->sizeBytes(), size);
    uint8_t back[512] = {};
    ASSERT_TRUE(again->read(size - 512, back, sizeof back));
    EXPECT_EQ(back[0], 0xC3);
    EXPECT_EQ(back[511], 0xC3);
    // The middle was never written and has to read as zeros, not fail.
    ASSERT_TRUE(again->read(uint64_t{1} << 40, back, sizeof back));
    EXPECT_EQ(back[0], 0);
    again.reset();
    std::filesystem::remove(path);

    std::string error;
    // The file is gone, so open returns null and gives its reason in the text.
    EXPECT_EQ(sim::FileFlash::open(path, &error), nullptr);
    EXPECT_FALSE(error.empty());

    // A 2 TiB stick reports its last sector in 32 bits.
    sim::MemoryFlash big(size);
    sim::KvController controller({}, big, {});
    // 2^41 bytes are 2^32 sectors. The last one, 2^32 - 1, still fits 32 bits, but the count
    // doesn't, so totalSectors() needs a wider type.
    EXPECT_EQ(controller.totalSectors(), uint64_t{1} << 32);
}

}  // namespace
