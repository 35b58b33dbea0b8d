// What the installed pass-through helper lets a normal user do on the kernel's own USB
// storage stack: the vendor block reaches a KV stick's whole units and nothing else, the
// CD-ROM unit carries no command for the disk unit, and the device's refusals come back.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/kvtypes.h"
#include "common/kvcmd.h"
#include "platform/linux/rawio_helper.h"
#include "platform/linux/rawio_protocol.h"
#include "tests/guest/guest_support.h"

namespace {

using guest::Device;
using linuxplat::rawio::Refusal;
using platform::Direction;
namespace fs = std::filesystem;

// The kvsim sticks list "INQU", "P.M.", "NFTL": P.M. is command set 1.
constexpr uint8_t kPm = 1;

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

fs::path installedHelper() {
    return linuxplat::rawioHelperPath(fs::read_symlink("/proc/self/exe").parent_path());
}

class RightsCase : public guest::GuestFixture {
protected:
    void SetUp() override {
        GuestFixture::SetUp();
        ASSERT_NE(::geteuid(), 0u) << "these cases run as a normal user";
    }
    // The helper's answer to the info-block read on `node`, opened read-write by this user.
    Refusal infoBlockRefusal(const std::string& node, bool* ok = nullptr) {
        int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << node << ": " << std::strerror(errno);
        if (fd < 0) return Refusal::None;
        const auto cdb = kv::makeVendorCdb(kv::kTagPartitionMap, kPm, 0x07, 0, 0, 0);
        uint8_t block[16] = {};
        Refusal refusal = Refusal::None;
        platform::IoResult r = helper.passThrough(fd, {cdb.data(), 16, Direction::FromDevice, block, 16, 3, true}, &refusal);
        if (ok != nullptr) *ok = r.ok;
        ::close(fd);
        return refusal;
    }
    linuxplat::RawioHelper helper{installedHelper()};
};

// ---------------------------------------------------------------- disk and cdrom

class GuestRights : public RightsCase {};

TEST_F(GuestRights, OnlyTheSticksUnitsReceiveTheVendorBlock) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    const Device& disk = plainDisk("other", 64 << 20, "0781", "5567", "OTHERDISK1");
    const fs::path disc = folder / "disc.iso";
    ASSERT_TRUE(guest::writeBytes(disc, guest::pattern(1 << 20, 3)));
    const Device& cdrom = opticalDrive("othercd", disc, "0781", "5568", "OTHERCD001");
    ASSERT_FALSE(disk.disk.empty());
    ASSERT_FALSE(cdrom.cdrom.empty());
    ASSERT_TRUE(helper.usable()) << installedHelper();
    bool ok = false;
    EXPECT_EQ(infoBlockRefusal(kv.diskNode(), &ok), Refusal::None);
    EXPECT_TRUE(ok) << "the stick's disk unit answers";
    EXPECT_EQ(infoBlockRefusal(kv.cdromNode(), &ok), Refusal::None);
    EXPECT_TRUE(ok) << "the stick's CD-ROM unit answers";
    EXPECT_EQ(infoBlockRefusal(disk.diskNode()), Refusal::OtherVendor);
    EXPECT_EQ(infoBlockRefusal(cdrom.cdromNode()), Refusal::OtherVendor);
}

// A device's refusal is no success for a normal user either: an area read before the
// handshake fails, and succeeds after it.
TEST_F(GuestRights, ARefusedCommandComesBackRefused) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB", "--handshake-level", "2"});
    platform::Handle handle = kv::openDevicePath(wide(kv.cdromNode()));
    ASSERT_TRUE(handle);
    std::vector<uint8_t> sector(512, 0xEE);
    EXPECT_FALSE(kv::readAreaSectors(*handle, sector.data(), 0, 512, kPm, kv::kKindCdrom));
    kv::DriveRecord drive{};
    drive.pmIndex = kPm;
    drive.pmInfo[kv::kPmInfoLevelOffset] = 2;
    kv::sendPmHandshake(*handle, drive, kv::kPmOpen);
    EXPECT_TRUE(kv::readAreaSectors(*handle, sector.data(), 0, 512, kPm, kv::kKindCdrom));
    kv::sendPmHandshake(*handle, drive, kv::kPmClose);
}

// A disk-unit command on a handle of the CD-ROM unit goes through the stick's disk unit,
// opened with the rights of a user who holds it, as Slabwise needs when the CD-ROM unit is
// the first it finds of a stick.
TEST_F(GuestRights, TheDiskUnitsCommandsOnTheCdromUnitGoThroughTheDiskUnit) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    platform::Handle handle = kv::openDevicePath(wide(kv.cdromNode()));
    ASSERT_TRUE(handle);
    uint8_t status[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_TRUE(kv::readNftlStatus(*handle, status, 2));
    // Sent on the CD-ROM unit alone, the helper refuses it.
    int fd = ::open(kv.cdromNode().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto nftl = kv::makeVendorCdb(kv::kTagNftl, 2, 0xFE, 0, 0, 4);
    Refusal refusal = Refusal::None;
    EXPECT_FALSE(helper.passThrough(fd, {nftl.data(), 16, Direction::FromDevice, status, 4, 10, true}, &refusal).ok);
    EXPECT_EQ(refusal, Refusal::NeedsDiskUnit);
    ::close(fd);
}

// What Debian's own nodes give a user without the helper. The CD-ROM unit's block node and
// its generic node both belong to cdrom; the block node takes a standard command and
// refuses the vendor opcode, but the generic node, open for writing, takes every command:
// the vendor block too. The disk unit's generic node belongs to disk.
TEST_F(GuestRights, WithoutTheHelperTheCdromUnitsGenericNodeTakesTheVendorBlock) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    auto genericOf = [](const std::string& unit) {
        std::string sg;
        for (const auto& e : fs::directory_iterator("/sys/block/" + unit + "/device/scsi_generic"))
            sg = "/dev/" + e.path().filename().string();
        return sg;
    };
    const std::string cdSg = genericOf(kv.cdrom), diskSg = genericOf(kv.disk);
    ASSERT_FALSE(cdSg.empty());
    ASSERT_FALSE(diskSg.empty());
    auto gidOf = [](const char* name) {
        const group* g = ::getgrnam(name);  // a buffer the next call reuses
        return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
    };
    const gid_t cdrom = gidOf("cdrom"), disk = gidOf("disk");
    struct Case {
        std::string node;
        gid_t group;
        int vendorError;
    };
    const Case cases[] = {{kv.cdromNode(), cdrom, EPERM}, {cdSg, cdrom, 0}, {diskSg, disk, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        struct stat st {};
        ASSERT_EQ(::stat(c.node.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, c.group);
        int fd = ::open(c.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        auto send = [&](const uint8_t* cdb, uint8_t length, uint8_t* data, unsigned dataLength) {
            uint8_t sense[32];
            sg_io_hdr_t io{};
            io.interface_id = 'S';
            io.cmd_len = length;
            io.cmdp = const_cast<uint8_t*>(cdb);
            io.dxfer_direction = SG_DXFER_FROM_DEV;
            io.dxferp = data;
            io.dxfer_len = dataLength;
            io.sbp = sense;
            io.mx_sb_len = sizeof sense;
            io.timeout = 3000;
            return ::ioctl(fd, SG_IO, &io) == 0 ? 0 : errno;
        };
        const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
        uint8_t answer[36];
        EXPECT_EQ(send(inquiry, 6, answer, 36), 0);
        const auto vendor = kv::makeVendorCdb(kv::kTagPartitionMap, kPm, 0x07, 0, 0, 0);
        uint8_t block[16];
        EXPECT_EQ(send(vendor.data(), 16, block, 16), c.vendorError);
        ::close(fd);
    }
}

// ---------------------------------------------------------------- cdrom alone

class GuestRightsCdrom : public RightsCase {};

// Given its partition alone, a user commands nothing of the disk.
TEST_F(GuestRightsCdrom, AUserHoldingOnlyAPartitionIsRefused) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    partition(kv.diskNode());
    const std::string part = kv.diskNode() + "1";
    ASSERT_TRUE(fs::exists(part)) << part;
    grant(part);
    EXPECT_LT(::open(kv.diskNode().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), 0) << "the disk is not this user's";
    EXPECT_EQ(infoBlockRefusal(part), Refusal::Partition);
}

// Vendor commands address areas, not units: the CD-ROM unit must not carry the disk's.
TEST_F(GuestRightsCdrom, TheCdromUnitDoesNotWriteTheDiskUnit) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB", "--handshake-level", "0"});
    int fd = ::open(kv.cdromNode().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> sector(512, 0x5A);
    const auto publicWrite = kv::makeVendorCdb(kv::kTagPartitionMap, kPm, 0x00, kv::kKindPublic, 0, 1);
    Refusal refusal = Refusal::None;
    EXPECT_FALSE(helper.passThrough(fd, {publicWrite.data(), 16, Direction::ToDevice, sector.data(), 512, 10, true},
                                    &refusal)
                     .ok);
    EXPECT_EQ(refusal, Refusal::NeedsDiskUnit);
    const auto entries = kv::makeVendorCdb(kv::kTagPartitionMap, kPm, 0x02, 0, 0, 48);
    EXPECT_FALSE(helper.passThrough(fd, {entries.data(), 16, Direction::ToDevice, sector.data(), 48, 3, true}, &refusal)
                     .ok);
    EXPECT_EQ(refusal, Refusal::NeedsDiskUnit);
    ::close(fd);
    // Through the programs' own path the disk unit is opened with this user's rights: refused.
    platform::Handle handle = kv::openDevicePath(wide(kv.cdromNode()));
    ASSERT_TRUE(handle);
    EXPECT_FALSE(kv::writeAreaSectors(*handle, sector.data(), 0, 512, kPm, kv::kKindPublic));
    EXPECT_TRUE(kv::readAreaSectors(*handle, sector.data(), 0, 512, kPm, kv::kKindCdrom)) << "the disc is this user's";
}

}  // namespace
