// kvgadget's SCSI target driven as the host's bulk-only transport drives it: the answers a
// Linux host reads, the sense after each refusal, the unit attentions after layout changes
// made through the vendor block, and the stick's faults.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/kvcmd.h"
#include "base/kvtypes.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "tools/kvgadget/scsitarget.h"
#include "tools/kvsim/layout.h"

namespace {

using kvgadget::DataDirection;
using kvgadget::Outcome;
using kvgadget::Reply;
using kvgadget::Status;
using Bytes = std::vector<uint8_t>;

// Sends command blocks straight to a kvgadget::ScsiTarget that serves a simulated stick, and
// compares data, residue, status and sense with expected bytes. Tests reach the target either
// through the fixture's run helpers or through WireHandle, which lets the kv and kvsim helpers
// send vendor commands over the same path. Flash contents are checked directly on the simulated
// controller. Sense, unit attentions and media events are state that is used up when reported, so
// the order of commands within a test matters.
constexpr uint8_t kDisk = 0, kCd = 1;
constexpr auto In = DataDirection::In, Out = DataDirection::Out, None = DataDirection::None;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The first argument is a copy that grows and is returned, so calls can be nested to build an
// answer from header, text and padding.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Builds fixed-format sense for a current error: the key in byte 2, the additional code and its
// qualifier in bytes 12 and 13. The 0x0A in byte 7 counts the ten bytes after it, which makes 18
// in all, the length that sense() asks for.
Bytes fixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    return {0x70, 0, key, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, asc, ascq, 0, 0, 0, 0};
}

// Seed 3 gives 3, 10, 17 and so on, modulo 256; the odd step runs through all byte values before
// repeating.
Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// A controller handle whose commands cross the wire: each pass-through becomes a command
// block on the CD-ROM unit, as a Linux host's SG_IO sends it.
class WireHandle : public platform::DeviceHandle {
public:
    // Keeps a reference, so the target has to outlive the handle, and a test that replaces the
    // target builds its handle afterwards.
    explicit WireHandle(kvgadget::ScsiTarget& target) : target_(target) {}
    platform::IoResult passThrough(const platform::PassThrough& r) override {
        kvgadget::Command c;
        c.lun = kCd;
        c.cdb.assign(r.cdb, r.cdb + r.cdbLength);
        c.length = r.dataLength;
        // The length decides first: a request without data goes out as None, whatever direction
        // the caller put in it.
        c.direction = r.dataLength == 0                               ? None
                      : r.direction == platform::Direction::FromDevice ? In
                                                                       : Out;
        if (c.direction == Out) c.dataOut = {static_cast<const uint8_t*>(r.data), r.dataLength};
        Reply reply = target_.execute(c);
        // The target may answer with fewer bytes than the caller's buffer holds. Only those are
        // copied, and the rest of the buffer keeps its old contents.
        if (c.direction == In) std::memcpy(r.data, reply.data.data(), std::min<std::size_t>(reply.data.size(), r.dataLength));
        // Both fields are needed, since a reply without an answer can still carry status Good.
        // Every other combination becomes the same I/O error, and the sense is not fetched here.
        bool ok = reply.outcome == Outcome::Answer && reply.status == Status::Good;
        return {ok, ok ? 0u : platform::kErrorIoDevice};
    }
    std::optional<uint32_t> storageDeviceNumber() override { return std::nullopt; }
    std::optional<uint32_t> adapterBusType() override { return std::nullopt; }
    std::optional<std::u16string> connectionDriverKey(uint32_t) override { return std::nullopt; }
    // Plain reads are refused with a count of zero, so helpers using this handle get to the stick
    // by pass-through alone.
    platform::IoResult read(uint64_t, void*, uint32_t, uint32_t& n) override {
        n = 0;
        return {false, platform::kErrorInvalidParameter};
    }

private:
    kvgadget::ScsiTarget& target_;
};

// Members are destroyed in reverse order, so the installed platform and the target go before the
// machine they were built on.
struct GadgetTarget : ::testing::Test {
    sim::ScratchMachine machine;
    std::optional<kvgadget::ScsiTarget> target;
    std::optional<platform::ScopedPlatform> use;  // the vendor helpers pause on the machine's clock

    // 64 MiB with 1 MiB units: with a 16 MiB CD area the public disk is 94208 sectors and
    // the CD area starts there.
    void makeStick(uint64_t sectors = 131072, uint32_t unit = 2048) {
        sim::StickConfig c;
        c.controller.totalSectors = sectors;
        c.controller.allocationUnit = unit;
        ASSERT_TRUE(machine->addStick("stick", c));
        // The target finds the stick by name, so the stick is added first.
        target.emplace(*machine, "stick");
        use.emplace(*machine);
    }
    void SetUp() override { makeStick(); }

    // The length is what the host's transport expects to move. It is separate from the allocation
    // length or block count inside the command block, so tests can let the two disagree.
    Reply run(uint8_t lun, const Bytes& cdb, DataDirection dir = None, uint32_t length = 0, const Bytes& out = {}) {
        kvgadget::Command c;
        c.lun = lun;
        c.cdb = cdb;
        c.direction = dir;
        c.length = length;
        c.dataOut = out;
        return target->execute(c);
    }
    // A bad status is recorded but the data still comes back, so the caller's comparison also runs
    // and shows what arrived.
    Bytes in(uint8_t lun, const Bytes& cdb, uint32_t length) {
        Reply r = run(lun, cdb, In, length);
        EXPECT_EQ(r.status, Status::Good) << "opcode " << int(cdb[0]);
        return r.data;
    }
    // Reading the sense also clears it, so a test calls this once for each refusal it wants to
    // inspect.
    Bytes sense(uint8_t lun) { return in(lun, {0x03, 0, 0, 0, 18, 0}, 18); }
    // TEST UNIT READY moves no data. If an attention is pending the call fails and uses it up, so
    // the next call shows the unit's lasting state.
    Status tur(uint8_t lun) { return run(lun, {0, 0, 0, 0, 0, 0}).status; }

    kv::DriveRecord drive() {
        kv::DriveRecord d{};
        d.pmIndex = 1;
        d.pmInfo[kv::kPmInfoLevelOffset] = 2;
        return d;
    }
    // The plan is computed from the stick's real size and unit, then written through the target,
    // so the target sees the vendor commands that change the layout. A failed step here ends only
    // this helper, not the calling test.
    void layout(const kvsim::LayoutRequest& request) {
        std::string problem;
        auto plan = kvsim::planLayout(machine->controller("stick")->totalSectors(),
                                      machine->controller("stick")->config().allocationUnit, request, problem);
        ASSERT_TRUE(plan) << problem;
        WireHandle wire(*target);
        ASSERT_TRUE(kvsim::writeLayout(wire, drive(), *plan, problem)) << problem;
    }
    // Leaves the stick with a CD area and all news of it consumed, for tests that are not about
    // the news itself.
    void layoutWithCd() {
        kvsim::LayoutRequest r;
        r.cdBytes = 16ull << 20;
        layout(r);
        // the host takes the news once on each unit
        EXPECT_EQ(tur(kDisk), Status::Failed);
        EXPECT_EQ(tur(kCd), Status::Failed);
        // The media event is kept apart from the unit attention, so it needs its own poll.
        // Otherwise the first event poll in a test would report new media.
        run(kCd, {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, In, 8);
    }
    // Writes directly to the flash, past the target, so the unit attention that a vendor write
    // brings is not raised.
    void flashWrite(uint64_t sector, const Bytes& bytes) {
        ASSERT_TRUE(machine->controller("stick")->flash().write(sector * 512, bytes.data(), bytes.size()));
    }
    Bytes flashRead(uint64_t sector, std::size_t n) {
        Bytes b(n);
        EXPECT_TRUE(machine->controller("stick")->flash().read(sector * 512, b.data(), n));
        return b;
    }
};

// ---------------------------------------------------------------- identity

TEST_F(GadgetTarget, InquiryNamesBothUnitsAndTheirProductPages) {
    // Eight characters of vendor, sixteen of product and four of revision make 28 bytes. With the
    // 8-byte header that is 36, and the header's 0x1F counts the 31 bytes after its fifth.
    const Bytes ident = text("KV      KV Flash Disk   1.00");
    struct Case {
        uint8_t lun;
        Bytes cdb;
        Bytes answer;
    } cases[] = {
        {kDisk, {0x12, 0, 0, 0, 36, 0}, cat({0x00, 0x80, 0x06, 0x02, 0x1F, 0, 0, 0}, ident)},
        {kCd, {0x12, 0, 0, 0, 36, 0}, cat({0x05, 0x80, 0x06, 0x02, 0x1F, 0, 0, 0}, ident)},
        {kCd, {0x12, 0, 0, 0, 5, 0}, {0x05, 0x80, 0x06, 0x02, 0x1F}},  // cut to the allocation
        {kDisk, {0x12, 1, 0x00, 0, 0xFF, 0}, {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}},
        {kCd, {0x12, 1, 0x00, 0, 0xFF, 0}, {0x05, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}},
        {kDisk, {0x12, 1, 0x80, 0, 0xFF, 0}, cat({0x00, 0x80, 0x00, 0x07}, text("KVSTICK"))},
        {kCd, {0x12, 1, 0x83, 0, 0xFF, 0},
         cat({0x05, 0x83, 0x00, 0x15, 0x02, 0x01, 0x00, 0x11}, text("KV      KVSTICK-1"))},
        {2, {0x12, 0, 0, 0, 36, 0}, cat({0x7F}, zeros(35))},  // no third unit
    };
    // The host offers 96 bytes for every row, more than any answer, so the residue shows how much
    // was really sent: 60 for a 36-byte answer, 91 for the one cut to 5.
    for (const auto& c : cases) {
        Reply r = run(c.lun, c.cdb, In, 96);
        EXPECT_EQ(r.status, Status::Good);
        EXPECT_EQ(r.data, c.answer) << "lun " << int(c.lun) << " byte 2 " << int(c.cdb[2]);
        EXPECT_EQ(r.residue, 96 - c.answer.size());
    }
}

// The allocation length of INQUIRY is two bytes (3 and 4): a host asking for 256 or more
// bytes gets the whole answer, one asking for none gets nothing.
TEST_F(GadgetTarget, InquiryAllocationLengthIsTwoBytes) {
    struct Case {
        Bytes cdb;
        std::size_t answered;
    } cases[] = {
        {{0x12, 0, 0, 0x01, 0x00, 0}, 36},     // 256
        {{0x12, 0, 0, 0x02, 0x05, 0}, 36},     // 517
        {{0x12, 1, 0x80, 0x01, 0x00, 0}, 11},  // 256, the serial page
        {{0x12, 0, 0, 0x00, 0x00, 0}, 0},
        {{0x12, 0, 0, 0x00, 0x08, 0}, 8},
    };
    for (const auto& c : cases) {
        Reply r = run(kDisk, c.cdb, In, 1024);
        EXPECT_EQ(r.status, Status::Good);
        EXPECT_EQ(r.data.size(), c.answered) << "allocation " << int(c.cdb[3]) << " " << int(c.cdb[4]);
        EXPECT_EQ(r.residue, 1024 - c.answered);
    }
}

// Every refusal ends in CHECK CONDITION with the data stage left to padding, and the
// sense that the host's REQUEST SENSE then reads.
TEST_F(GadgetTarget, RefusalsCarryTheirSense) {
    // All rows run on a blank stick of 131072 blocks without a disc. Block 0x20000 is therefore
    // the first one past the end, and two blocks from 0x1FFFF run over it. The missing disc also
    // decides the track row: it reports no medium, while the same command with a disc present is
    // refused as an invalid field.
    struct Case {
        const char* what;
        uint8_t lun;
        Bytes cdb;
        DataDirection dir;
        uint32_t length;
        Bytes sense;
    } cases[] = {
        {"unsupported product page", kDisk, {0x12, 1, 0xB0, 0, 0xFF, 0}, In, 255, fixedSense(0x05, 0x24, 0x00)},
        {"page without the VPD bit", kDisk, {0x12, 0, 0x80, 0, 0xFF, 0}, In, 255, fixedSense(0x05, 0x24, 0x00)},
        {"unknown opcode", kDisk, {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, In, 512, fixedSense(0x05, 0x20, 0x00)},
        {"CD command on the disk unit", kDisk, {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0}, In, 12,
         fixedSense(0x05, 0x20, 0x00)},
        {"unknown opcode on the CD unit", kCd, {0x42, 0, 0x40, 1, 0, 0, 0, 0, 16, 0}, In, 16,
         fixedSense(0x05, 0x20, 0x00)},
        {"read past the end", kDisk, {0x28, 0, 0x00, 0x02, 0x00, 0x00, 0, 0, 1, 0}, In, 512,
         fixedSense(0x05, 0x21, 0x00)},
        {"read running past the end", kDisk, {0x28, 0, 0x00, 0x01, 0xFF, 0xFF, 0, 0, 2, 0}, In, 1024,
         fixedSense(0x05, 0x21, 0x00)},
        {"write to the CD unit", kCd, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, Out, 2048, fixedSense(0x07, 0x27, 0x00)},
        {"saved mode values", kDisk, {0x1A, 0, 0xFF, 0, 0xC0, 0}, In, 192, fixedSense(0x05, 0x39, 0x00)},
        {"unknown mode page", kDisk, {0x1A, 0, 0x1C, 0, 0xC0, 0}, In, 192, fixedSense(0x05, 0x24, 0x00)},
        {"other service action", kDisk, {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, In, 32,
         fixedSense(0x05, 0x24, 0x00)},
        {"refused vendor block", kDisk, cat({0xFC, 0x01, 0x77}, cat(zeros(9), text("P.M."))), In, 16,
         fixedSense(0x05, 0x24, 0x00)},
        {"no disc", kCd, {0x00, 0, 0, 0, 0, 0}, None, 0, fixedSense(0x02, 0x3A, 0x00)},
        {"no disc to measure", kCd, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, In, 8, fixedSense(0x02, 0x3A, 0x00)},
        {"no disc to list", kCd, {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, In, 804, fixedSense(0x02, 0x3A, 0x00)},
        {"no disc to describe", kCd, {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, In, 34, fixedSense(0x02, 0x3A, 0x00)},
        {"no such track", kCd, {0x52, 0x01, 0, 0, 0, 2, 0, 0, 36, 0}, In, 36, fixedSense(0x02, 0x3A, 0x00)},
        {"asynchronous event status", kCd, {0x4A, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}, In, 8,
         fixedSense(0x05, 0x24, 0x00)},
    };
    for (const auto& c : cases) {
        // A write brings its full data stage, so that it is refused for what it asks and not for
        // missing bytes.
        Reply r = run(c.lun, c.cdb, c.dir, c.length, c.dir == Out ? zeros(c.length) : Bytes{});
        EXPECT_EQ(r.status, Status::Failed) << c.what;
        EXPECT_TRUE(r.data.empty()) << c.what;
        // Nothing was transferred, so the whole expected length is left over.
        EXPECT_EQ(r.residue, c.length) << c.what;
        EXPECT_EQ(sense(c.lun), c.sense) << c.what;
        EXPECT_EQ(sense(c.lun), fixedSense(0, 0, 0)) << c.what << ": the sense is read once";
    }
    // a unit that does not exist still answers REQUEST SENSE
    EXPECT_EQ(run(2, {0x00, 0, 0, 0, 0, 0}).status, Status::Failed);
    // The absent unit keeps sense of its own kind, logical unit not supported, although INQUIRY to
    // it succeeds.
    EXPECT_EQ(in(2, {0x03, 0, 0, 0, 18, 0}, 18), fixedSense(0x05, 0x25, 0x00));
}

// ---------------------------------------------------------------- blocks

TEST_F(GadgetTarget, BlankStickIsAllPublicDisk) {
    EXPECT_EQ(tur(kDisk), Status::Good);
    // READ CAPACITY gives the last block, not the count: 131072 blocks end at 0x1FFFF. The second
    // number is the block size, 0x200 or 512.
    EXPECT_EQ(in(kDisk, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), (Bytes{0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
    // The 16-byte form has eight bytes for the last block and is filled with zeros to the 32 bytes
    // asked for.
    EXPECT_EQ(in(kDisk, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32),
              cat({0, 0, 0, 0, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}, zeros(20)));
}

TEST_F(GadgetTarget, DiskUnitReadsAndWritesThePublicArea) {
    layoutWithCd();
    const Bytes data = pattern(1024, 3);
    Reply w = run(kDisk, {0x2A, 0, 0x00, 0x00, 0x00, 0x05, 0, 0x00, 0x02, 0}, Out, 1024, data);
    EXPECT_EQ(w.status, Status::Good);
    EXPECT_EQ(w.residue, 0u);
    EXPECT_EQ(flashRead(5, 1024), data);  // the public disk starts at sector 0
    EXPECT_EQ(in(kDisk, {0x28, 0, 0x00, 0x00, 0x00, 0x05, 0, 0x00, 0x02, 0}, 1024), data);
    // the last block is in range, the one past it is not
    EXPECT_EQ(run(kDisk, {0x28, 0, 0x00, 0x01, 0x6F, 0xFF, 0, 0, 1, 0}, In, 512).status, Status::Good);
    // The public disk has 94208 blocks, so the last is 0x16FFF. Block 0x17000 exists in the flash
    // but belongs to the CD area, so the limit has to be the public disk's and not the stick's.
    EXPECT_EQ(run(kDisk, {0x2A, 0, 0x00, 0x01, 0x70, 0x00, 0, 0, 1, 0}, Out, 512, zeros(512)).status,
              Status::Failed);
    EXPECT_EQ(sense(kDisk), fixedSense(0x05, 0x21, 0x00));
    EXPECT_EQ(flashRead(94208, 512), zeros(512)) << "nothing written past the public disk";
    // a host whose data stage does not match the blocks gets a phase error
    EXPECT_EQ(run(kDisk, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, None, 0).status, Status::PhaseError);
    // Two blocks need 1024 bytes and the host brings 512. This is a mismatch of the transport, so
    // it ends in a phase error instead of a check condition.
    EXPECT_EQ(run(kDisk, {0x2A, 0, 0, 0, 0, 0, 0, 0, 2, 0}, Out, 512, zeros(512)).status, Status::PhaseError);
}

// A data stage that is not the command's own length is a phase error, whichever way it
// differs: a host that asks for more than the blocks has built its request wrong.
TEST_F(GadgetTarget, DataStageMustMatchTheBlocksAsked) {
    layoutWithCd();
    struct Case {
        const char* what;
        uint8_t lun;
        Bytes cdb;
        DataDirection dir;
        uint32_t length;
    } cases[] = {
        {"read, no data stage", kDisk, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, None, 0},
        {"read, one byte more", kDisk, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, In, 513},
        {"read, a block more", kDisk, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, In, 1024},
        {"read, a block less", kDisk, {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, In, 512},
        {"read, a disk block on the CD unit", kCd, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, In, 512},
        {"read, two CD blocks for one", kCd, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, In, 4096},
        {"read, data out", kDisk, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, Out, 512},
        {"write, a block less", kDisk, {0x2A, 0, 0, 0, 0, 0, 0, 0, 2, 0}, Out, 512},
        {"write, a block more", kDisk, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, Out, 1024},
    };
    for (const auto& c : cases) {
        Reply r = run(c.lun, c.cdb, c.dir, c.length, c.dir == Out ? zeros(c.length) : Bytes{});
        EXPECT_EQ(r.status, Status::PhaseError) << c.what;
        EXPECT_TRUE(r.data.empty()) << c.what;
        EXPECT_EQ(r.residue, c.length) << c.what;
    }
    EXPECT_EQ(flashRead(0, 1024), zeros(1024)) << "no write took place";
    // the exact stage reads
    EXPECT_EQ(run(kDisk, {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, In, 1024).status, Status::Good);
    EXPECT_EQ(run(kCd, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, In, 2048).status, Status::Good);
}

TEST_F(GadgetTarget, ModePagesShowWriteProtectOnTheCdUnitOnly) {
    // The length fields leave themselves out. The short form has 4 header and 20 page bytes, 24 in
    // all, and says 0x17 or 23; the long form below has 28 and says 0x1A or 26.
    EXPECT_EQ(in(kDisk, {0x1A, 0, 0x3F, 0, 0xC0, 0}, 192),
              cat({0x17, 0x00, 0x00, 0x00, 0x08, 0x12}, zeros(18)));
    EXPECT_EQ(in(kDisk, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0x10, 0x00, 0}, 4096),
              cat({0x00, 0x1A, 0x00, 0x00, 0, 0, 0x00, 0x00, 0x08, 0x12}, zeros(18)));
    const Bytes capabilities = {0x2A, 0x14, 0, 0, 0, 0, 0x21, 0, 0x1B, 0x90, 0, 0, 0, 0, 0x1B, 0x90,
                                0,    0,    0, 0, 0, 0};
    EXPECT_EQ(in(kCd, {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 0x80, 0}, 128),
              cat({0x00, 0x1C, 0x00, 0x80, 0, 0, 0x00, 0x00}, capabilities));
    // The third header byte carries the write-protect bit, 0x80 here and zero on the disk unit.
    // The page is 22 bytes long, so the length is 4 + 22 - 1 = 25 or 0x19.
    EXPECT_EQ(in(kCd, {0x1A, 0, 0x3F, 0, 0xFC, 0}, 252), cat({0x19, 0x00, 0x80, 0x00}, capabilities));
    // the lock state follows PREVENT ALLOW MEDIUM REMOVAL
    EXPECT_EQ(run(kCd, {0x1E, 0, 0, 0, 1, 0}).status, Status::Good);
    // Four header bytes come before the page, so this is the page's byte 6. Locking sets one bit
    // in it and turns 0x21 into 0x23.
    EXPECT_EQ(in(kCd, {0x1A, 0, 0x2A, 0, 0xFC, 0}, 252)[4 + 6], 0x23);
}

// ---------------------------------------------------------------- CD-ROM unit

TEST_F(GadgetTarget, CdUnitDescribesTheDefaultDisc) {
    layoutWithCd();
    EXPECT_EQ(tur(kCd), Status::Good);
    // The 16 MiB disc has 8192 blocks of 2048 bytes, so the last block is 0x1FFF.
    EXPECT_EQ(in(kCd, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), (Bytes{0x00, 0x00, 0x1F, 0xFF, 0x00, 0x00, 0x08, 0x00}));
    // The lead-out is block 0x2000, one past the last. In minutes, seconds and frames 150 is added
    // first: 8192 + 150 = 8342 frames, at 75 a second, is 01:51:17, or 01 33 11 in hex. Length
    // fields state the full answer even where the allocation cuts it short, as in the row with
    // only the TOC header.
    struct Case {
        const char* what;
        Bytes cdb;
        Bytes answer;
    } cases[] = {
        {"TOC", {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0},
         {0x00, 0x12, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x14, 0xAA, 0, 0x00, 0x00, 0x20, 0x00}},
        {"TOC in MSF", {0x43, 0x02, 0, 0, 0, 0, 0, 0x03, 0x24, 0},
         {0x00, 0x12, 1, 1, 0, 0x14, 1, 0, 0, 0, 2, 0, 0, 0x14, 0xAA, 0, 0x00, 0x01, 0x33, 0x11}},
        {"TOC from the lead-out", {0x43, 0, 0, 0, 0, 0, 0xAA, 0x03, 0x24, 0},
         {0x00, 0x0A, 1, 1, 0, 0x14, 0xAA, 0, 0x00, 0x00, 0x20, 0x00}},
        {"TOC header only", {0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0}, {0x00, 0x12, 1, 1}},
        {"sessions", {0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0}, {0x00, 0x0A, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}},
        {"sessions, older format field", {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0x40},
         {0x00, 0x0A, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}},
        {"configuration",
         {0x46, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0},
         {0x00, 0x00, 0x00, 0x2C, 0, 0, 0x00, 0x08,                                    // header, CD-ROM
          0x00, 0x00, 0x03, 0x04, 0x00, 0x08, 0x01, 0x00,                              // profile list
          0x00, 0x01, 0x0B, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,      // core, USB
          0x00, 0x03, 0x03, 0x04, 0x21, 0x00, 0x00, 0x00,                              // removable medium
          0x00, 0x10, 0x01, 0x08, 0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00}},    // random readable
        {"one feature", {0x46, 0x02, 0x00, 0x10, 0, 0, 0, 0x01, 0x00, 0},
         {0x00, 0x00, 0x00, 0x10, 0, 0, 0x00, 0x08, 0x00, 0x10, 0x01, 0x08, 0x00, 0x00, 0x08, 0x00, 0x00, 0x01,
          0x00, 0x00}},
        {"full TOC",
         {0x43, 0x02, 2, 0, 0, 0, 0, 0x03, 0x24, 0},
         {0x00, 0x2E, 1, 1,                                            // 4 descriptors of 11 bytes
          1, 0x14, 0, 0xA0, 0, 0, 0, 0, 1, 0x00, 0,                      // first track, CD-ROM disc
          1, 0x14, 0, 0xA1, 0, 0, 0, 0, 1, 0, 0,                         // last track
          1, 0x14, 0, 0xA2, 0, 0, 0, 0, 0x01, 0x33, 0x11,                // lead-out at 01:51:17
          1, 0x14, 0, 0x01, 0, 0, 0, 0, 0x00, 0x02, 0x00}},              // track 1 at 00:02:00
        {"track by number", {0x52, 0x01, 0, 0, 0, 1, 0, 0, 36, 0},
         {0x00, 0x22, 1, 1, 0, 0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x1F, 0xFF, 0, 0, 0, 0}},
        {"track by block, cut to 8", {0x52, 0x00, 0x00, 0x00, 0x1F, 0xFF, 0, 0, 8, 0},
         {0x00, 0x22, 1, 1, 0, 0x04, 0x01, 0}},
        {"disc information", {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0},
         cat({0x00, 0x20, 0x0E, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0xFF},
             zeros(10))},
        {"mechanism", {0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, zeros(8)},
        {"no media event", {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, {0x00, 0x06, 0x04, 0x10, 0x00, 0x02, 0x00, 0x00}},
        {"no event class asked for", {0x4A, 0x01, 0, 0, 0x40, 0, 0, 0, 8, 0}, {0x00, 0x02, 0x80, 0x10}},
    };
    // The host always offers 1024 bytes, so a shorter answer is due to the allocation length in
    // the command block or to the answer's own size.
    for (const auto& c : cases) EXPECT_EQ(in(kCd, c.cdb, 1024), c.answer) << c.what;
    // Three ways to ask for a track that is not there: number 2, block 0x2000 just past the end,
    // and session 2.
    for (const Bytes& noTrack : {Bytes{0x52, 0x01, 0, 0, 0, 2, 0, 0, 36, 0}, Bytes{0x52, 0x00, 0, 0, 0x20, 0, 0, 0, 36, 0},
                                 Bytes{0x52, 0x02, 0, 0, 0, 2, 0, 0, 36, 0}}) {
        EXPECT_EQ(run(kCd, noTrack, In, 36).status, Status::Failed);
        EXPECT_EQ(sense(kCd), fixedSense(0x05, 0x24, 0x00));
    }

    const Bytes disc = pattern(4096, 9);
    // A disc block is four flash sectors, so block 1 lies four sectors into the CD area, and 4096
    // bytes fill two blocks.
    flashWrite(94208 + 4, disc);  // blocks 1 and 2 of the disc
    EXPECT_EQ(in(kCd, {0x28, 0, 0, 0, 0, 1, 0, 0, 2, 0}, 4096), disc);
    EXPECT_EQ(run(kCd, {0x28, 0, 0x00, 0x00, 0x20, 0x00, 0, 0, 1, 0}, In, 2048).status, Status::Failed);
    EXPECT_EQ(sense(kCd), fixedSense(0x05, 0x21, 0x00));
}

TEST_F(GadgetTarget, CdUnitWithoutDiscReportsNoMedia) {
    // The sixth byte is the media state, zero without a disc and 0x02 with one. The event code
    // before it is zero too, as nothing has changed.
    EXPECT_EQ(in(kCd, {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8), (Bytes{0x00, 0x06, 0x04, 0x10, 0, 0, 0, 0}));
    // This asks for current features only. The random readable feature is 12 bytes long and is not
    // current without a disc, so the length falls from 0x2C to 0x20.
    EXPECT_EQ(in(kCd, {0x46, 0x01, 0, 0, 0, 0, 0, 0, 8, 0}, 8), (Bytes{0x00, 0x00, 0x00, 0x20, 0, 0, 0x00, 0x00}));
}

// ---------------------------------------------------------------- layout changes

TEST_F(GadgetTarget, NewLayoutIsAttendedOnceThenShowsItsCapacity) {
    kvsim::LayoutRequest r;
    r.cdBytes = 16ull << 20;
    // Uses layout and not layoutWithCd, because the latter would consume the news this test is
    // about.
    layout(r);
    // INQUIRY and the CD unit's event status pass a pending attention
    EXPECT_EQ(run(kDisk, {0x12, 0, 0, 0, 36, 0}, In, 36).status, Status::Good);
    EXPECT_EQ(in(kCd, {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8), (Bytes{0x00, 0x06, 0x04, 0x10, 0x02, 0x02, 0, 0}));
    // The second poll still sees the disc but no event, as the first poll used it up.
    EXPECT_EQ(in(kCd, {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8), (Bytes{0x00, 0x06, 0x04, 0x10, 0x00, 0x02, 0, 0}));

    // The attention goes to the first command that does not pass it, so even the capacity request
    // that would show the change fails once and has to be repeated.
    EXPECT_EQ(run(kDisk, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, In, 8).status, Status::Failed);
    // Unit attention with capacity data changed. The repeated request below shows the new end,
    // 0x16FFF or block 94207.
    EXPECT_EQ(sense(kDisk), fixedSense(0x06, 0x2A, 0x09));
    EXPECT_EQ(in(kDisk, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), (Bytes{0x00, 0x01, 0x6F, 0xFF, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_EQ(tur(kDisk), Status::Good);

    // The CD unit keeps its own attention: neither the disk unit's failure nor the event polls
    // above have cleared it.
    EXPECT_EQ(tur(kCd), Status::Failed);
    // The CD unit gets a different code, medium may have changed, since for the host a disc has
    // been inserted.
    EXPECT_EQ(sense(kCd), fixedSense(0x06, 0x28, 0x00));
    EXPECT_EQ(tur(kCd), Status::Good);
    EXPECT_EQ(in(kCd, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), (Bytes{0x00, 0x00, 0x1F, 0xFF, 0x00, 0x00, 0x08, 0x00}));
}

// A host that asks REQUEST SENSE first takes the unit attention from there: it is
// reported once and the unit is ready after it.
TEST_F(GadgetTarget, RequestSenseTakesThePendingAttention) {
    kvsim::LayoutRequest r;
    r.cdBytes = 16ull << 20;
    layout(r);
    EXPECT_EQ(sense(kDisk), fixedSense(0x06, 0x2A, 0x09));
    EXPECT_EQ(sense(kDisk), fixedSense(0, 0, 0));
    EXPECT_EQ(tur(kDisk), Status::Good);
    EXPECT_EQ(sense(kCd), fixedSense(0x06, 0x28, 0x00));
    EXPECT_EQ(tur(kCd), Status::Good);
    EXPECT_EQ(sense(kCd), fixedSense(0, 0, 0));
}

// A CD area that does not end on a whole 2048-byte block: the unit shows only its whole
// blocks, and the part block past them is out of range.
TEST_F(GadgetTarget, CdUnitCountsWholeBlocksOnly) {
    kvsim::LayoutRequest r;
    r.cdBytes = (16ull << 20) + 1024;  // 8192 blocks and a half
    layout(r);
    run(kCd, {0, 0, 0, 0, 0, 0});
    ASSERT_EQ(tur(kCd), Status::Good);
    EXPECT_EQ(in(kCd, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), (Bytes{0x00, 0x00, 0x1F, 0xFF, 0x00, 0x00, 0x08, 0x00}));
    EXPECT_EQ(in(kCd, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32),
              cat({0, 0, 0, 0, 0x00, 0x00, 0x1F, 0xFF, 0x00, 0x00, 0x08, 0x00}, zeros(20)));
    // the lead-out of the TOC and the track's size say the same
    EXPECT_EQ(in(kCd, {0x43, 0, 0, 0, 0, 0, 0xAA, 0x03, 0x24, 0}, 804),
              (Bytes{0x00, 0x0A, 1, 1, 0, 0x14, 0xAA, 0, 0x00, 0x00, 0x20, 0x00}));
    EXPECT_EQ(run(kCd, {0x28, 0, 0x00, 0x00, 0x1F, 0xFF, 0, 0, 1, 0}, In, 2048).status, Status::Good);
    EXPECT_EQ(run(kCd, {0x28, 0, 0x00, 0x00, 0x20, 0x00, 0, 0, 1, 0}, In, 2048).status, Status::Failed);
    EXPECT_EQ(sense(kCd), fixedSense(0x05, 0x21, 0x00));
}

TEST_F(GadgetTarget, LayoutWrittenByAnotherProgramIsNewsToo) {
    std::string problem;
    kvsim::LayoutRequest r;
    r.cdBytes = 16ull << 20;
    // The numbers are makeStick's defaults, so the plan fits the stick that SetUp added.
    auto plan = kvsim::planLayout(131072, 2048, r, problem);
    ASSERT_TRUE(plan) << problem;
    platform::Handle h = machine->openStick("stick");  // beside the target, as a program on the machine
    ASSERT_TRUE(kvsim::writeLayout(*h, drive(), *plan, problem)) << problem;
    // None of the layout commands passed through the target, so it has to find the change on the
    // stick itself when the next command comes.
    EXPECT_EQ(tur(kDisk), Status::Failed);
    EXPECT_EQ(sense(kDisk), fixedSense(0x06, 0x2A, 0x09));
    EXPECT_EQ(tur(kCd), Status::Failed);
    EXPECT_EQ(sense(kCd), fixedSense(0x06, 0x28, 0x00));
    EXPECT_EQ(in(kCd, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), (Bytes{0x00, 0x00, 0x1F, 0xFF, 0x00, 0x00, 0x08, 0x00}));
}

// A burn rewrites an area's bytes under an unchanged extent: the unit that shows the area
// hears of it when the access closes, not while the burn runs; the other unit hears nothing.
TEST_F(GadgetTarget, AreaWrittenThroughTheVendorBlockIsNewsAtTheClose) {
    layoutWithCd();
    WireHandle wire(*target);
    const Bytes image = pattern(2048, 5);
    for (uint8_t area : {uint8_t{kv::kKindCdrom}, uint8_t{kv::kKindPublic}}) {
        // The CD area is shown by the CD unit and the public area by the disk unit, so each pass
        // has one unit that must hear the news and one that must not.
        const uint8_t changed = area == kv::kKindCdrom ? kCd : kDisk, other = area == kv::kKindCdrom ? kDisk : kCd;
        kv::sendPmHandshake(wire, drive(), kv::kPmOpen);
        ASSERT_TRUE(kv::writeAreaSectors(wire, image.data(), 0, 2048, 1, area));
        EXPECT_EQ(tur(changed), Status::Good) << "no news while the access is open";
        kv::sendPmHandshake(wire, drive(), kv::kPmClose);
        // This failing call also consumes the attention, which lets the read at the end of the
        // pass succeed.
        EXPECT_EQ(tur(changed), Status::Failed) << "area " << int(area);
        EXPECT_EQ(sense(changed), fixedSense(0x06, 0x28, 0x00));
        EXPECT_EQ(tur(other), Status::Good) << "area " << int(area);
        // The same 2048 bytes are one block on the CD unit and four on the disk unit.
        EXPECT_EQ(in(changed, {0x28, 0, 0, 0, 0, 0, 0, 0, uint8_t(changed == kCd ? 1 : 4), 0}, 2048), image);
    }
    // the controller's own restart command is news on the CD unit
    ASSERT_TRUE(kv::sendInquiryParameter(wire, 0));
    EXPECT_EQ(tur(kCd), Status::Failed);
    EXPECT_EQ(sense(kCd), fixedSense(0x06, 0x28, 0x00));
    EXPECT_EQ(tur(kDisk), Status::Good);
}

// On Linux nobody restarts the device after a new default disc: the target takes it up itself
// when the access closes.
TEST_F(GadgetTarget, NewDefaultDiscIsPresentedAfterTheClose) {
    ASSERT_TRUE(machine->addStick("stick2", [] {
        sim::StickConfig s;
        s.controller.totalSectors = 614400;  // 300 MiB, 4 MiB units
        return s;
    }()));
    // SetUp has already built a target for the first stick. Target and platform are replaced
    // before the handle below takes its reference.
    target.emplace(*machine, "stick2");
    use.emplace(*machine);
    std::string problem;
    kvsim::LayoutRequest r;
    r.discBytes = {128ull << 20, 128ull << 20};
    auto plan = kvsim::planLayout(614400, 8192, r, problem);
    ASSERT_TRUE(plan) << problem;
    WireHandle wire(*target);
    ASSERT_TRUE(kvsim::writeLayout(wire, drive(), *plan, problem)) << problem;
    auto disc2 = kvsim::discExtent(*machine->controller("stick2"), 2, problem);
    ASSERT_TRUE(disc2) << problem;
    const Bytes second = pattern(2048, 77);
    // Only disc 2 gets this pattern, so reading block 0 tells which of the two discs is presented.
    ASSERT_TRUE(machine->controller("stick2")->flash().write(disc2->firstSector * 512, second.data(), 2048));
    // These three commands use up the news of the layout, both attentions and the media event.
    // Their results do not matter; the check after them shows that nothing is left pending.
    run(kDisk, {0, 0, 0, 0, 0, 0});
    run(kCd, {0, 0, 0, 0, 0, 0});
    run(kCd, {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, In, 8);
    ASSERT_EQ(tur(kCd), Status::Good);

    std::array<uint8_t, 512> info = machine->controller("stick2")->infoSector();
    auto at = kv::findPartitionEntryOffset(info.data(), kv::kKindCdrom, 8);
    ASSERT_TRUE(at);
    // Byte 9 of the entry is the first extra byte, which holds the default disc along with the
    // number of discs. Only the default is changed, so the areas keep their places.
    info[*at + 9] = kv::withDefaultDisc(info[*at + 9], 2);
    kv::sendPmHandshake(wire, drive(), kv::kPmOpen);
    ASSERT_TRUE(kv::writePartitionInfoSector(wire, info.data(), 1));
    EXPECT_NE(in(kCd, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048), second) << "the old disc until the close";
    kv::sendPmHandshake(wire, drive(), kv::kPmClose);

    EXPECT_EQ(in(kCd, {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8), (Bytes{0x00, 0x06, 0x04, 0x10, 0x02, 0x02, 0, 0}));
    EXPECT_EQ(tur(kCd), Status::Failed);
    EXPECT_EQ(sense(kCd), fixedSense(0x06, 0x28, 0x00));
    // 128 MiB is 65536 blocks, ending at 0xFFFF. Both discs have this size, so the capacity alone
    // would not show the switch; the block read next does.
    EXPECT_EQ(in(kCd, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00}));
    EXPECT_EQ(in(kCd, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048), second);
    EXPECT_EQ(tur(kDisk), Status::Good) << "the public disk kept its place";
}

// ---------------------------------------------------------------- vendor block and faults

TEST_F(GadgetTarget, VendorBlockReachesTheController) {
    // Twelve bytes of parameters and a four-letter group name make up the 16-byte vendor block.
    // Both units have to accept it.
    const Bytes inquiry = cat({0xFC, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0, 0}, text("INQU"));
    for (uint8_t lun : {kDisk, kCd}) {
        Bytes answer = in(lun, inquiry, 134);
        ASSERT_EQ(answer.size(), 134u);
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 10), cat(text("KVIQ"), {0x80, 0x04, 'I', 'N', 'Q', 'U'}));
    }
    // the block's data out reaches the flash: a settings sector of the layout
    layoutWithCd();
    // The first byte of the settings area on the flash is the record's id, 5, written by
    // layoutWithCd through the target.
    EXPECT_EQ(flashRead(machine->controller("stick")->areaExtent(kv::kKindSettings)->firstSector, 1)[0], 5)
        << "settings record 5 went through the wire";
    // the controller's refusal is never a good status
    Reply r = run(kCd, cat({0xFC, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, text("P.M.")), In, 12);
    EXPECT_EQ(r.status, Status::Failed) << "the status block needs the access open";
    EXPECT_EQ(sense(kCd), fixedSense(0x05, 0x24, 0x00));
}

TEST_F(GadgetTarget, StickFaultsApplyToTheVendorBlock) {
    const Bytes inquiry = cat({0xFC, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0, 0}, text("INQU"));
    const Bytes infoBlock = cat({0xFC, 0x01, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0}, text("P.M."));
    // A reply without an answer still has status Good, so the outcome has to be looked at before
    // the status means anything.
    struct Case {
        const char* fault;
        Bytes cdb;
        uint32_t length;
        Outcome outcome;
        Status status;
    } cases[] = {
        {"timeout-after 0", inquiry, 134, Outcome::NoAnswer, Status::Good},
        {"unplug-after 1", inquiry, 134, Outcome::Unplugged, Status::Good},
        {"fail-subcode P.M. 7", infoBlock, 16, Outcome::Answer, Status::Failed},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty set, so it holds that one fault only.
        sim::StickFaults f;
        ASSERT_TRUE(sim::addFaultText(f, c.fault));
        ASSERT_TRUE(machine->setFaults("stick", f));
        // The unplug case leaves the stick unplugged, so it is plugged in again before the next
        // case can run.
        if (!machine->isPlugged("stick")) {
            ASSERT_TRUE(machine->plug("stick"));
        }
        Reply r = run(kCd, c.cdb, In, c.length);
        EXPECT_EQ(r.outcome, c.outcome) << c.fault;
        EXPECT_EQ(r.status, c.status) << c.fault;
        // Sense is checked only after an answer; a stick that is silent or gone has given no
        // refusal to explain.
        if (c.outcome == Outcome::Answer) {
            EXPECT_EQ(sense(kCd), fixedSense(0x05, 0x24, 0x00)) << c.fault;
        }
        // A timeout leaves the stick plugged in; only the unplug fault takes it away.
        EXPECT_EQ(machine->isPlugged("stick"), c.outcome != Outcome::Unplugged) << c.fault;
    }
}


// A short answer keeps its good status and tells the host, through the residue, how much of
// its data stage did not come; a command outside the fault's command set answers in full.
TEST_F(GadgetTarget, AShortReadReportsItsResidueWithGoodStatus) {
    const Bytes inquiry = cat({0xFC, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0, 0}, text("INQU"));
    const Bytes infoBlock = cat({0xFC, 0x01, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0}, text("P.M."));
    const Bytes full = in(kCd, inquiry, 134);
    ASSERT_EQ(full.size(), 134u);
    struct Case {
        const char* fault;
        Bytes cdb;
        uint32_t length;
        uint32_t residue;
    } cases[] = {
        {"short-reads INQU 100", inquiry, 134, 100},
        {"short-reads 500", inquiry, 134, 134},
        {"short-reads INQU 100", infoBlock, 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim::StickFaults f;
        ASSERT_TRUE(sim::addFaultText(f, c.fault));
        ASSERT_TRUE(machine->setFaults("stick", f));
        Reply r = run(kCd, c.cdb, In, c.length);
        EXPECT_EQ(r.outcome, Outcome::Answer);
        EXPECT_EQ(r.status, Status::Good);
        EXPECT_EQ(r.residue, c.residue);
        EXPECT_EQ(r.data.size(), c.length - c.residue);
        EXPECT_EQ(r.endsShort, c.residue != 0);
        if (c.cdb == inquiry) {
            EXPECT_EQ(r.data, Bytes(full.begin(), full.begin() + (c.length - c.residue)));
        }
    }
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 10), cat(text("KVIQ"), {0x80, 0x04, 'I', 'N', 'Q', 'U'}));
}

}  // namespace
