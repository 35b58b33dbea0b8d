// The pass-through helper's judgement and request loop, on a fake sysfs tree, a socket
// pair and a fake SG_IO: what it lets through, to which unit, and that the answer the
// program reads back is the device's own.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/rawio_helper.h"
#include "platform/linux/rawio_protocol.h"
#include "platform/linux/rawio_server.h"

namespace fs = std::filesystem;
using linuxplat::rawio::Kind;
using linuxplat::rawio::Refusal;
using linuxplat::rawio::Request;
using platform::Direction;
using platform::PassThrough;

namespace {

// Creates missing parent folders and replaces earlier content, which is how a flag such as ro is
// later changed from 0 to 1. Empty text serves where only the presence of the file matters.
void file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}
// The target is stored as given and need not exist yet, but the name at must be free: creating a
// link over an existing one throws.
void link(const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(target, at);
}

// A vendor block written out byte by byte: tag, set index, sub-code, byte 3, first sector, count.
struct Block {
    uint8_t b[16] = {};
    // Numbers are stored with the high byte first: sector 4096 becomes 00 00 10 00 and a count of
    // 128 becomes 00 80. Bytes 10 and 11 stay zero, and a block with anything there is refused.
    // The set index is 1 unless given; the INQU and NFTL blocks pass 0.
    Block(const char* tag, uint8_t sub, uint8_t selector, uint32_t sector, uint16_t count, uint8_t index = 1) {
        b[0] = 0xFC;
        b[1] = index;
        b[2] = sub;
        b[3] = selector;
        b[4] = static_cast<uint8_t>(sector >> 24);
        b[5] = static_cast<uint8_t>(sector >> 16);
        b[6] = static_cast<uint8_t>(sector >> 8);
        b[7] = static_cast<uint8_t>(sector);
        b[8] = static_cast<uint8_t>(count >> 8);
        b[9] = static_cast<uint8_t>(count);
        // Copies exactly four characters without the closing NUL, so a tag has to have at least
        // four.
        std::memcpy(b + 12, tag, 4);
    }
};

// The data length is given apart from the count inside the block, so that a test can make the two
// disagree. Fields not set here, the magic among them, keep their defaults, which the judgement
// accepts.
Request requestOf(const Block& block, Kind kind, uint32_t length) {
    Request r;
    r.kind = kind;
    r.cdbLength = 16;
    std::memcpy(r.cdb, block.b, 16);
    r.dataLength = length;
    r.timeoutSeconds = 3;
    return r;
}

// Only the file type and the device number tell these nodes apart. Made up as a plain struct, a
// device can be judged without a real node and without the rights to create one.
struct stat nodeStat(mode_t type, unsigned maj, unsigned min) {
    struct stat st {};
    st.st_mode = type | 0660;
    st.st_rdev = makedev(maj, min);
    return st;
}

// sysfs of a machine with a KV stick (disk sdb with partition sdb1, CD-ROM sr1, generic
// sg1), another vendor's USB disk and CD-ROM, a KV-vendor device bound to another driver,
// a SATA disk, a loop device and /dev/null.
class FakeTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kv_rawio_" + std::to_string(std::random_device{}()));
        sys_ = root_ / "sys";
        // The .keep files bring the bus, class and driver folders into being; the subsystem and
        // driver links made below would otherwise point at nothing.
        file(sys_ / "bus/scsi/.keep", "");
        file(sys_ / "class/block/.keep", "");
        file(sys_ / "class/scsi_generic/.keep", "");
        file(sys_ / "bus/usb/drivers/usb-storage/.keep", "");
        file(sys_ / "bus/usb/drivers/uas/.keep", "");
        file(sys_ / "bus/usb/drivers/usbfs/.keep", "");
        const fs::path usb = sys_ / "devices/pci0000:00/0000:00:14.0/usb1";
        // The vendor ID is in lower case here and in upper case for the device 1-3, and the tests
        // ask with 4B56 as well as 4b56, so the comparison must ignore case.
        stick_ = usbDevice(usb / "1-1", "4b56", "usb-storage");
        scsi(stick_ / "1-1:1.0/host6/target6:0:0/6:0:0:0", "0", "sdb", 8, 16, "sg1", 1);
        // A partition is a folder inside its disk's folder with a file named partition and a
        // number of its own. It is registered under dev/block like a whole disk, so the lookup by
        // number finds it and the refusal has to come from what is in the folder.
        file(stick_ / "1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1/partition", "1");
        file(stick_ / "1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1/dev", "8:17");
        link(stick_ / "1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1", sys_ / "dev/block/8:17");
        // The second unit of the same stick, on the same interface: type 5 marks the CD-ROM where
        // type 0 marks a disk.
        scsi(stick_ / "1-1:1.0/host6/target6:0:0/6:0:0:1", "5", "sr1", 11, 1, "sg2", 2);
        // Bound to a real storage driver, so the vendor ID is the one thing that keeps this device
        // out.
        const fs::path other = usbDevice(usb / "1-2", "0781", "uas");
        scsi(other / "1-2:1.0/host7/target7:0:0/7:0:0:0", "0", "sdc", 8, 32, "sg3", 3);
        scsi(other / "1-2:1.0/host7/target7:0:0/7:0:0:1", "5", "sr2", 11, 2, "sg4", 4);
        // The opposite of the device before: the right vendor ID, but a driver that is not a
        // storage driver.
        const fs::path unbound = usbDevice(usb / "1-3", "4B56", "usbfs");
        scsi(unbound / "1-3:1.0/host8/target8:0:0/8:0:0:0", "0", "sdd", 8, 48, "sg5", 5);
        // No folder above this unit has an idVendor, so the search upwards for a USB device ends
        // without one.
        scsi(sys_ / "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "0", "sda", 8, 0, "sg0", 0);
        const fs::path loop = sys_ / "devices/virtual/block/loop0";
        file(loop / "dev", "7:0");
        // The loop device belongs to the block class as disks do, but has no device link to a SCSI
        // unit.
        link(sys_ / "class/block", loop / "subsystem");
        link(loop, sys_ / "dev/block/7:0");
        const fs::path null = sys_ / "devices/virtual/mem/null";
        file(null / "dev", "1:3");
        link(null, sys_ / "dev/char/1:3");
        // The KV stick's enclosure as the helper must never see it: a scanner of the same
        // vendor through usbfs, type 0 but no storage driver, is covered by sdd above.
    }
    // remove_all deletes symbolic links without following them, so the many links that lead back
    // into the tree do no harm.
    void TearDown() override { fs::remove_all(root_); }

    // Writes a USB device with a single interface, named after the folder: 1-1 gets 1-1:1.0. The
    // paths given to scsi() repeat that name, which puts the SCSI unit below the interface that
    // carries the driver link.
    fs::path usbDevice(const fs::path& dir, const char* vendor, const char* driver) {
        file(dir / "idVendor", vendor);
        file(dir / "idProduct", "0001");
        const fs::path interface = dir / (dir.filename().string() + ":1.0");
        // Class 08 is mass storage in the USB standard. Every device here has it, also the one on
        // usbfs, so the class alone cannot stand for a bound storage driver.
        file(interface / "bInterfaceClass", "08");
        link(sys_ / "bus/usb/drivers" / driver, interface / "driver");
        return dir;
    }
    // Gives one SCSI unit two nodes, a block node and a generic one with major 21. Each is found
    // by its number, under dev/block or dev/char, and each has a device link to the same unit
    // folder, so both ways must lead to the same type and the same USB device.
    void scsi(const fs::path& device, const char* type, const char* blockName, unsigned maj, unsigned min,
              const char* sgName, unsigned sgMinor) {
        file(device / "type", type);
        link(sys_ / "bus/scsi", device / "subsystem");
        const fs::path block = device / "block" / blockName;
        file(block / "dev", std::to_string(maj) + ":" + std::to_string(min));
        link(sys_ / "class/block", block / "subsystem");
        link(device, block / "device");
        link(block, sys_ / "dev/block" / (std::to_string(maj) + ":" + std::to_string(min)));
        const fs::path sg = device / "scsi_generic" / sgName;
        file(sg / "dev", "21:" + std::to_string(sgMinor));
        link(sys_ / "class/scsi_generic", sg / "subsystem");
        link(device, sg / "device");
        link(sg, sys_ / "dev/char" / ("21:" + std::to_string(sgMinor)));
    }

    fs::path root_, sys_, stick_;
};

// One sector of area 0, so the matching data length is 512 bytes.
const Block kInfoRead("P.M.", 0x03, 0, 0, 1);

// Which node may carry the vendor block: only a whole-device node of a KV stick's unit
// bound to a storage driver, opened for reading and writing.
TEST_F(FakeTree, OnlyTheWholeUnitsOfAKvStickAreServed) {
    // The two requests differ in what they need: the read may go through either unit of the stick,
    // the layout command through the disk alone. In the layout block the count of 48 is in bytes,
    // not sectors.
    const Request read = requestOf(kInfoRead, Kind::FromDevice, 512);
    const Request layout = requestOf(Block("P.M.", 0x02, 0, 0, 48), Kind::ToDevice, 48);
    struct Case {
        const char* what;
        struct stat node;
        int flags;
        const Request& request;
        Refusal refusal;
    };
    // Each refused case departs from an accepted one in what its name says. O_RDWR with O_NONBLOCK
    // passes, so only the access mode counts among the flags; O_PATH leaves that mode at zero, the
    // same as O_RDONLY. The character node 8:16 has the disk's number, but is looked up under
    // dev/char, where no such entry exists.
    const Case cases[] = {
        {"the stick's disk", nodeStat(S_IFBLK, 8, 16), O_RDWR, read, Refusal::None},
        {"the stick's CD-ROM", nodeStat(S_IFBLK, 11, 1), O_RDWR | O_NONBLOCK, read, Refusal::None},
        {"the stick's disk through sg", nodeStat(S_IFCHR, 21, 1), O_RDWR, read, Refusal::None},
        {"a layout command on the disk", nodeStat(S_IFBLK, 8, 16), O_RDWR, layout, Refusal::None},
        {"a layout command on the CD-ROM", nodeStat(S_IFBLK, 11, 1), O_RDWR, layout, Refusal::NeedsDiskUnit},
        {"a layout command on the CD-ROM's sg", nodeStat(S_IFCHR, 21, 2), O_RDWR, layout, Refusal::NeedsDiskUnit},
        {"the stick's partition", nodeStat(S_IFBLK, 8, 17), O_RDWR, read, Refusal::Partition},
        {"another vendor's USB disk", nodeStat(S_IFBLK, 8, 32), O_RDWR, read, Refusal::OtherVendor},
        {"another vendor's USB CD-ROM", nodeStat(S_IFBLK, 11, 2), O_RDWR, read, Refusal::OtherVendor},
        {"another vendor's sg node", nodeStat(S_IFCHR, 21, 3), O_RDWR, read, Refusal::OtherVendor},
        {"the vendor's ID without a storage driver", nodeStat(S_IFBLK, 8, 48), O_RDWR, read, Refusal::NotUsbStorage},
        {"a SATA disk", nodeStat(S_IFBLK, 8, 0), O_RDWR, read, Refusal::NotUsb},
        {"a SATA disk through sg", nodeStat(S_IFCHR, 21, 0), O_RDWR, read, Refusal::NotUsb},
        {"a loop device", nodeStat(S_IFBLK, 7, 0), O_RDWR, read, Refusal::NotScsiUnit},
        {"a memory device", nodeStat(S_IFCHR, 1, 3), O_RDWR, read, Refusal::NotScsiUnit},
        {"a block device sysfs does not know", nodeStat(S_IFBLK, 259, 0), O_RDWR, read, Refusal::NotScsiUnit},
        {"a character device numbered as a disk", nodeStat(S_IFCHR, 8, 16), O_RDWR, read, Refusal::NotScsiUnit},
        {"a plain file", nodeStat(S_IFREG, 0, 0), O_RDWR, read, Refusal::NotDevice},
        {"a pipe", nodeStat(S_IFIFO, 0, 0), O_RDWR, read, Refusal::NotDevice},
        {"a socket", nodeStat(S_IFSOCK, 0, 0), O_RDWR, read, Refusal::NotDevice},
        {"the disk open for reading", nodeStat(S_IFBLK, 8, 16), O_RDONLY, read, Refusal::NotOpenReadWrite},
        {"the disk open for writing", nodeStat(S_IFBLK, 8, 16), O_WRONLY, read, Refusal::NotOpenReadWrite},
        {"the disk open as a path", nodeStat(S_IFBLK, 8, 16), O_PATH, read, Refusal::NotOpenReadWrite},
    };
    // The second argument is how many data bytes came with the message: the full length for a
    // write and none for a read.
    for (const Case& c : cases)
        EXPECT_EQ(linuxplat::rawio::refusal(c.request, c.request.kind == Kind::ToDevice ? c.request.dataLength : 0,
                                            c.node, c.flags, sys_, "4B56"),
                  c.refusal)
            << c.what;
}

// Every command of the vendor table, as the programs build it, and which unit carries it.
// Through the CD-ROM unit go discovery, the handshake, the burns, the save and the
// default-disc choice; the entry table, the settings and disk areas, the inquiry parameter
// and the NFTL set need the disk unit.
TEST_F(FakeTree, TheCdromUnitCarriesOnlyWhatBurnsAndSaves) {
    struct Case {
        const char* what;
        Block block;
        Kind kind;
        uint32_t length;
        bool throughCdrom;
    };
    // For sector transfers the length is the count times 512: 8 gives 4096 and 128 gives 65536.
    // Other commands have lengths of their own, such as 134 bytes for the inquiry with a count of
    // 128, or 16 for the info block with a count of 0. Direction matters as well: area 5 may be
    // read through the CD-ROM but written only through the disk.
    const Case cases[] = {
        {"vendor inquiry", Block("INQU", 0x00, 0, 0, 0x0080, 0), Kind::FromDevice, 134, true},
        {"info block", Block("P.M.", 0x07, 0, 0, 0), Kind::FromDevice, 16, true},
        {"P.M. challenge", Block("P.M.", 0x08, 0, 0, 2), Kind::FromDevice, 2, true},
        {"P.M. opening response", Block("P.M.", 0xFF, 0x80, 0, 12), Kind::ToDevice, 12, true},
        {"P.M. closing response", Block("P.M.", 0xFF, 0x81, 0, 12), Kind::ToDevice, 12, true},
        {"status block", Block("P.M.", 0x01, 0, 0, 0), Kind::FromDevice, 12, true},
        {"information sector read", Block("P.M.", 0x03, 0, 0, 1), Kind::FromDevice, 512, true},
        {"information sector write", Block("P.M.", 0x00, 0, 0, 1), Kind::ToDevice, 512, true},
        {"settings read", Block("P.M.", 0x03, 5, 0, 8), Kind::FromDevice, 4096, true},
        {"disc image read", Block("P.M.", 0x03, 1, 4096, 128), Kind::FromDevice, 65536, true},
        {"disc image write", Block("P.M.", 0x00, 1, 4096, 128), Kind::ToDevice, 65536, true},
        {"disc image write of one sector", Block("P.M.", 0x00, 1, 9, 1), Kind::ToDevice, 512, true},
        {"sector transfer of nothing", Block("P.M.", 0x00, 1, 0, 0), Kind::None, 0, true},
        {"inquiry parameter 0", Block("INQU", 0x01, 0, 0, 0, 0), Kind::None, 0, false},
        {"partition entry table", Block("P.M.", 0x02, 0, 0, 64), Kind::ToDevice, 64, false},
        {"settings record write", Block("P.M.", 0x00, 5, 3, 1), Kind::ToDevice, 512, false},
        {"secure disk write", Block("P.M.", 0x00, 3, 0, 128), Kind::ToDevice, 65536, false},
        {"public disk write", Block("P.M.", 0x00, 7, 0, 1), Kind::ToDevice, 512, false},
        {"NFTL status", Block("NFTL", 0xFE, 0, 0, 4, 0), Kind::FromDevice, 4, false},
        {"NFTL challenge", Block("NFTL", 0x07, 0, 0, 2, 0), Kind::FromDevice, 2, false},
        {"NFTL opening response", Block("NFTL", 0x04, 0xFF, 0, 24, 0), Kind::ToDevice, 24, false},
        {"NFTL closing response", Block("NFTL", 0x04, 0x00, 0, 24, 0), Kind::ToDevice, 24, false},
        {"NFTL sector 0", Block("NFTL", 0x05, 0, 0, 1, 0), Kind::FromDevice, 512, false},
    };
    const struct stat disk = nodeStat(S_IFBLK, 8, 16), cdrom = nodeStat(S_IFBLK, 11, 1);
    for (const Case& c : cases) {
        const Request r = requestOf(c.block, c.kind, c.length);
        const std::size_t sent = c.kind == Kind::ToDevice ? c.length : 0;
        // Each command is put to both units. The disk has to take them all, so a refusal through
        // the CD-ROM can come only from the unit and not from a block that is wrong in itself.
        EXPECT_EQ(linuxplat::rawio::refusal(r, sent, disk, O_RDWR, sys_, "4b56"), Refusal::None) << c.what;
        EXPECT_EQ(linuxplat::rawio::refusal(r, sent, cdrom, O_RDWR, sys_, "4b56"),
                  c.throughCdrom ? Refusal::None : Refusal::NeedsDiskUnit)
            << c.what;
    }
}

// Blocks no program sends, and malformed messages, on the stick's own disk.
TEST_F(FakeTree, EverythingElseIsRefusedWithItsOwnReason) {
    // These requests start out valid and are then changed in one field each, so the expected
    // reason can have only one cause.
    Request badMagic = requestOf(kInfoRead, Kind::FromDevice, 512);
    badMagic.magic = 0;
    Request shortBlock = requestOf(kInfoRead, Kind::FromDevice, 512);
    shortBlock.cdbLength = 12;
    Request inquiry = requestOf(kInfoRead, Kind::FromDevice, 36);
    // 0x12 is the standard SCSI INQUIRY: harmless on a disk, yet refused because its opcode is not
    // the vendor's.
    inquiry.cdb[0] = 0x12;
    Request reserved = requestOf(kInfoRead, Kind::FromDevice, 512);
    // Byte 11 lies between the count and the tag. The rest of the block is a known command, so
    // this one byte has to be enough for a refusal.
    reserved.cdb[11] = 1;
    Request unknownKind = requestOf(kInfoRead, Kind::FromDevice, 512);
    // On the socket a kind is only bytes, so a value outside the enumeration can arrive and has to
    // be refused before anything is chosen by it.
    unknownKind.kind = static_cast<Kind>(9);
    struct Case {
        const char* what;
        Request request;
        std::size_t dataBytes;
        Refusal refusal;
    };
    // The reasons come from three stages: the shape of the message, then opcode and block length,
    // then the table of known commands. 129 sectors are 129 * 512 = 66048 bytes, one sector above
    // the limit of 65536, and fail at the first stage. A count of 2 with 512 bytes is well formed
    // but disagrees with itself, since 2 * 512 is 1024, and fails at the last.
    const Case cases[] = {
        {"bad magic", badMagic, 0, Refusal::Malformed},
        {"unknown kind", unknownKind, 0, Refusal::Malformed},
        {"too much data", requestOf(Block("P.M.", 0x03, 1, 0, 129), Kind::FromDevice, 66048), 0, Refusal::Malformed},
        {"data that did not come", requestOf(Block("P.M.", 0x00, 1, 0, 1), Kind::ToDevice, 512), 100,
         Refusal::Malformed},
        {"data with a read", requestOf(kInfoRead, Kind::FromDevice, 512), 512, Refusal::Malformed},
        {"a read of nothing", requestOf(kInfoRead, Kind::FromDevice, 0), 0, Refusal::Malformed},
        {"no-data kind with a length", requestOf(kInfoRead, Kind::None, 512), 0, Refusal::Malformed},
        {"standard inquiry", inquiry, 0, Refusal::NotVendorCommand},
        {"vendor opcode, short block", shortBlock, 0, Refusal::NotVendorCommand},
        {"unknown sub-code", requestOf(Block("P.M.", 0x09, 0, 0, 1), Kind::FromDevice, 512), 0,
         Refusal::UnknownCommand},
        {"unknown tag", requestOf(Block("KV8X", 0x03, 0, 0, 1), Kind::FromDevice, 512), 0, Refusal::UnknownCommand},
        {"read of the public disk", requestOf(Block("P.M.", 0x03, 7, 0, 1), Kind::FromDevice, 512), 0,
         Refusal::UnknownCommand},
        {"write to area 6", requestOf(Block("P.M.", 0x00, 6, 0, 1), Kind::ToDevice, 512), 512,
         Refusal::UnknownCommand},
        {"handshake in another mode", requestOf(Block("P.M.", 0xFF, 0x82, 0, 12), Kind::ToDevice, 12), 12,
         Refusal::UnknownCommand},
        {"count and data apart", requestOf(Block("P.M.", 0x03, 1, 0, 2), Kind::FromDevice, 512), 0,
         Refusal::UnknownCommand},
        {"a write sent as a read", requestOf(Block("P.M.", 0x00, 1, 0, 1), Kind::FromDevice, 512), 0,
         Refusal::UnknownCommand},
        {"information sector past sector 0", requestOf(Block("P.M.", 0x00, 0, 1, 1), Kind::ToDevice, 512), 512,
         Refusal::UnknownCommand},
        {"inquiry with another parameter", requestOf(Block("INQU", 0x01, 1, 0, 0, 0), Kind::None, 0), 0,
         Refusal::UnknownCommand},
        {"reserved bytes set", reserved, 0, Refusal::UnknownCommand},
    };
    // The node is the stick's disk opened for reading and writing, which accepts every known
    // command, so the reason given has to come from the request.
    for (const Case& c : cases)
        EXPECT_EQ(linuxplat::rawio::refusal(c.request, c.dataBytes, nodeStat(S_IFBLK, 8, 16), O_RDWR, sys_, "4b56"),
                  c.refusal)
            << c.what;
}

// The request loop on one end of a socket pair, with SG_IO played by the test. Each file
// the test opens stands for a device node: the loop sees the node's number in place of the
// file's own.
class FakeHelper : public FakeTree {
protected:
    // Runs the real request loop in a thread of this process. The loop holds hooks that point back
    // into this fixture, so the thread must have ended before the fixture goes away; TearDown sees
    // to that.
    void SetUp() override {
        FakeTree::SetUp();
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        client_ = pair[0];
        linuxplat::rawio::ServerSystem system;
        system.sysRoot = sys_;
        system.vendorId = "4b56";
        system.capable = [this] { return capable_; };
        // Plays the kernel's part of SG_IO and records the call. The lock is held while device_
        // runs, so a device_ function must not lock mutex_ itself. The tests set device_ and read
        // the records between commands, when the loop is waiting for its next message.
        system.sgio = [this](int, sg_io_hdr_t& io) {
            std::lock_guard lock(mutex_);
            ++calls_;
            lastTimeout_ = io.timeout;
            if (io.dxfer_direction == SG_DXFER_TO_DEV)
                written_.assign(static_cast<uint8_t*>(io.dxferp), static_cast<uint8_t*>(io.dxferp) + io.dxfer_len);
            // Without a device_ function the command succeeds with the header as it came, and for
            // a read the data buffer is left untouched.
            return device_ ? device_(io) : 0;
        };
        // A descriptor sent over the socket arrives under another number, so the file is
        // recognised by its inode. A file that was not registered keeps its own stat and is judged
        // as the plain file it is.
        system.statOf = [this](int fd, struct stat& st) {
            if (::fstat(fd, &st) != 0) return -1;
            auto it = nodes_.find(st.st_ino);
            if (it != nodes_.end()) st = it->second;
            return 0;
        };
        // The thread owns its end of the pair and closes it once serve() returns, which happens
        // when the client's end is closed.
        server_ = std::thread([fd = pair[1], system] {
            linuxplat::rawio::serve(fd, system);
            ::close(fd);
        });
    }
    // The order is needed: the client's end is closed first, by the helper object if it has taken
    // the socket and otherwise here, since join() would wait forever for a loop that still has a
    // peer. The tree is removed last, when the loop can no longer read from it.
    void TearDown() override {
        helper_.reset();
        if (client_ >= 0) ::close(client_);
        server_.join();
        for (int fd : opened_) ::close(fd);
        FakeTree::TearDown();
    }
    // A descriptor that the loop takes for the node `node`.
    int node(const struct stat& node, int flags = O_RDWR) {
        // The count of opened files makes each name new. The files stay open until TearDown, so no
        // inode is used twice in nodes_.
        const fs::path path = root_ / ("node" + std::to_string(opened_.size()));
        file(path, "");
        // Only the stat is replaced; the flags are the real ones of this descriptor. That is how a
        // node opened with O_RDONLY comes to be refused for its access mode.
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        struct stat real {};
        ::fstat(fd, &real);
        nodes_[real.st_ino] = node;
        opened_.push_back(fd);
        return fd;
    }
    // Made on first use and kept for the test. Tests that send raw messages on client_ must do so
    // before the first call, since the socket belongs to the helper object afterwards and client_
    // is -1.
    linuxplat::RawioHelper& helper() {
        if (!helper_) {
            helper_ = std::make_unique<linuxplat::RawioHelper>(client_);
            client_ = -1;  // the helper object owns it now
        }
        return *helper_;
    }

    int client_ = -1;
    std::thread server_;
    std::unique_ptr<linuxplat::RawioHelper> helper_;
    std::map<ino_t, struct stat> nodes_;
    std::vector<int> opened_;
    bool capable_ = true;
    std::mutex mutex_;
    // Works on the header as the driver would: it may fill the data, the residual, the status and
    // the sense bytes, and its return value stands for that of the ioctl.
    std::function<int(sg_io_hdr_t&)> device_;
    int calls_ = 0;
    // In milliseconds, as the header has it, while the requests give seconds.
    unsigned lastTimeout_ = 0;
    std::vector<uint8_t> written_;
};

// The device's status, residual and sense reach the program; a refused command is never
// read as done, and bytes the device did not send are never read as its answer.
TEST_F(FakeHelper, TheDevicesOwnAnswerComesBack) {
    const int disk = node(nodeStat(S_IFBLK, 8, 16));
    const Block discRead("P.M.", 0x03, 1, 0, 1);
    std::vector<uint8_t> buffer(512, 0x00);

    // A full answer: no residual and a status of zero, so all 512 bytes count.
    device_ = [](sg_io_hdr_t& io) {
        std::memset(io.dxferp, 0xAA, io.dxfer_len);
        return 0;
    };
    ASSERT_TRUE(helper().passThrough(disk, {discRead.b, 16, Direction::FromDevice, buffer.data(), 512, 10, true}).ok);
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xAA));

    // Refused by the device: check condition with an illegal request.
    device_ = [](sg_io_hdr_t& io) {
        // Byte 7 is the length of what follows it: 10 bytes after the first 8 make the 18 of the
        // whole array.
        static const uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24};
        std::memcpy(io.sbp, sense, sizeof sense);
        io.sb_len_wr = sizeof sense;
        // The ioctl itself returns 0 here, so the failure shows only in these fields.
        // masked_status is the status shifted right by one: 0x02 gives 0x01.
        io.status = 0x02;
        io.masked_status = 0x01;
        io.driver_status = 0x08;
        return 0;
    };
    platform::IoResult refused = helper().passThrough(disk, {discRead.b, 16, Direction::FromDevice, buffer.data(), 512, 10, true});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, platform::kErrorIoDevice);

    // Short: 412 bytes came, the rest of the helper's buffer still holds the last answer.
    device_ = [](sg_io_hdr_t& io) {
        std::memset(io.dxferp, 0x11, 412);
        io.resid = 100;
        return 0;
    };
    std::fill(buffer.begin(), buffer.end(), 0x5A);
    EXPECT_FALSE(helper().passThrough(disk, {discRead.b, 16, Direction::FromDevice, buffer.data(), 512, 10, true}).ok)
        << "a short sector read is not done";
    const Block inquiry("INQU", 0x00, 0, 0, 0x0080, 0);
    // Without the demand for a whole transfer, 134 - 100 = 34 bytes are a good answer. The 0x5A
    // put in beforehand shows that the tail is really overwritten, and bytes of an earlier command
    // left in the helper's buffer would show up as something other than zero.
    std::vector<uint8_t> answer(134, 0x5A);
    device_ = [](sg_io_hdr_t& io) {
        std::memset(io.dxferp, 0x11, 34);
        io.resid = 100;
        return 0;
    };
    ASSERT_TRUE(helper().passThrough(disk, {inquiry.b, 16, Direction::FromDevice, answer.data(), 134, 3, false}).ok);
    std::vector<uint8_t> expected(134, 0x00);
    std::fill(expected.begin(), expected.begin() + 34, 0x11);
    EXPECT_EQ(answer, expected) << "the tail the device did not send is zero";

    // Data to the device arrives whole, and the time-out is held to the longest a command has.
    device_ = nullptr;
    // 128 sectors of 512 bytes are 65536, the most one request may carry.
    const Block discWrite("P.M.", 0x00, 1, 0, 128);
    std::vector<uint8_t> piece(65536);
    // 7 is odd, so the pattern repeats only after 256 bytes; data shifted by less than that, or
    // cut short, would not compare equal.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(helper().passThrough(disk, {discWrite.b, 16, Direction::ToDevice, piece.data(), 65536, 3600, true}).ok);
    EXPECT_EQ(written_, piece);
    // The program asked for 3600 s and the device gets 10 s. Below, a request of 0 s is raised to
    // 1 s.
    EXPECT_EQ(lastTimeout_, 10000u);
    ASSERT_TRUE(helper().passThrough(disk, {discWrite.b, 16, Direction::ToDevice, piece.data(), 65536, 0, true}).ok);
    EXPECT_EQ(lastTimeout_, 1000u);
}

// What the loop refuses reaches the program with its reason, and nothing reaches SG_IO.
TEST_F(FakeHelper, RefusalsComeBackWithTheirReason) {
    const Block layout("P.M.", 0x02, 0, 0, 48);
    uint8_t table[48] = {};
    struct Case {
        const char* what;
        int fd;
        Refusal refusal;
        uint32_t error;
    };
    // All four get the same layout command, which the disk opened for reading and writing would
    // accept. The last case is that very disk, so its access mode alone decides.
    const Case cases[] = {
        {"the stick's partition", node(nodeStat(S_IFBLK, 8, 17)), Refusal::Partition, platform::kErrorAccessDenied},
        {"another vendor's disk", node(nodeStat(S_IFBLK, 8, 32)), Refusal::OtherVendor, platform::kErrorAccessDenied},
        {"a layout through the CD-ROM unit", node(nodeStat(S_IFBLK, 11, 1)), Refusal::NeedsDiskUnit,
         platform::kErrorAccessDenied},
        {"the disk open for reading", node(nodeStat(S_IFBLK, 8, 16), O_RDONLY), Refusal::NotOpenReadWrite,
         platform::kErrorAccessDenied},
    };
    for (const Case& c : cases) {
        // Starts as None, so a reason that is not filled in fails the comparison instead of
        // repeating the one from the case before.
        Refusal refusal = Refusal::None;
        platform::IoResult r = helper().passThrough(c.fd, {layout.b, 16, Direction::ToDevice, table, 48, 3, true}, &refusal);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(refusal, c.refusal) << c.what;
    }
    // The refusals have to come before SG_IO: a command that had reached the device could not be
    // taken back.
    EXPECT_EQ(calls_, 0);
}

// Sends raw bytes with `fds` attached; the reply's error and refusal.
std::pair<int32_t, Refusal> exchangeRaw(int socket, const void* bytes, std::size_t length, std::vector<int> fds) {
    // Goes around RawioHelper, which builds its messages correctly, to send ones with wrong parts.
    // sendmsg does not write to the bytes, so the cast is harmless.
    iovec part{const_cast<void*>(bytes), length};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // CMSG_SPACE includes the padding after the data and sizes the buffer; CMSG_LEN, set in the
    // header below, leaves that padding out. With no descriptors the message is sent without
    // control data.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        // The kernel gives the receiver duplicates, so the caller's descriptors stay open and
        // remain the caller's to close.
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    if (::sendmsg(socket, &message, 0) < 0) return {-1, Refusal::None};
    linuxplat::rawio::Reply reply;
    // -1 marks a failed exchange, apart from 0 and from the positive errno values that the loop
    // answers with. A reply shorter than the structure counts as failed too.
    reply.error = -1;
    if (::recv(socket, &reply, sizeof reply, 0) < static_cast<ssize_t>(sizeof reply)) return {-1, Refusal::None};
    return {reply.error, reply.refusal};
}

// One request, one descriptor; a message of no bytes is a malformed request, and the loop
// goes on serving after each of them.
TEST_F(FakeHelper, MessagesWithTheWrongPartsAreAnsweredAndTheLoopGoesOn) {
    // Two descriptors for the same disk, each acceptable alone, so their number is the only thing
    // wrong with the first message.
    const int disk = node(nodeStat(S_IFBLK, 8, 16));
    const int other = node(nodeStat(S_IFBLK, 8, 16));
    const Request read = requestOf(kInfoRead, Kind::FromDevice, 512);
    EXPECT_EQ(exchangeRaw(client_, &read, sizeof read, {disk, other}), std::pair(EPROTO, Refusal::SeveralDescriptors));
    // Receiving an empty message returns 0, just as a closed peer does. The loop has to tell the
    // two apart, or this message would end it and the next exchange would get no reply.
    EXPECT_EQ(exchangeRaw(client_, &read, 0, {}), std::pair(EPROTO, Refusal::Malformed));
    EXPECT_EQ(exchangeRaw(client_, &read, sizeof read - 1, {disk}), std::pair(EPROTO, Refusal::Malformed));
    EXPECT_EQ(exchangeRaw(client_, &read, sizeof read, {}), std::pair(EBADF, Refusal::NoDescriptor));
    EXPECT_EQ(calls_, 0);
    // Still serving.
    uint8_t sector[512];
    EXPECT_TRUE(helper().passThrough(disk, {kInfoRead.b, 16, Direction::FromDevice, sector, 512, 3, true}).ok);
    // One call in all: the four messages before were answered without reaching SG_IO.
    EXPECT_EQ(calls_, 1);
}

TEST_F(FakeHelper, AHelperWithoutItsCapabilityIsNotUsable) {
    // Set before helper() is called for the first time, so the object has had no chance to learn
    // of a capable helper. The socket works here, which shows that a running helper is not enough.
    capable_ = false;
    EXPECT_FALSE(helper().usable());
}

TEST_F(FakeHelper, AHelperWithItsCapabilityIsUsable) { EXPECT_TRUE(helper().usable()); }

// The program believes only the bytes that arrived, never the length the reply states.
TEST(RawioClient, AReplyLongerThanItsBytesIsNoAnswer) {
    // stated is the length written in the reply's header and sent is the number of data bytes that
    // really follow it.
    struct Case {
        const char* what;
        uint32_t stated;
        std::size_t sent;
        bool ok;
    };
    // The third reply agrees with itself but brings 100 of the 512 bytes asked for, and the
    // request wants a whole transfer. In the second and fourth, believing the stated length would
    // present bytes as an answer that never came.
    const Case cases[] = {
        {"whole", 512, 512, true},
        {"stated 512, 100 came", 512, 100, false},
        {"stated 100, 100 came", 100, 100, false},
        {"stated 512, nothing came", 512, 0, false},
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        // Plays a helper that answers one request. It refers to c and so has to be joined before
        // the loop moves on; the descriptor is copied into it.
        std::thread peer([&, fd = pair[1]] {
            std::vector<uint8_t> in(sizeof(Request) + 65536);
            // The alignment lets the bytes be read as a cmsghdr, and the size has room for the one
            // descriptor a request carries.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            iovec part{in.data(), in.size()};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (::recvmsg(fd, &message, MSG_CMSG_CLOEXEC) < 0) return;
            if (cmsghdr* cm = CMSG_FIRSTHDR(&message); cm != nullptr) {
                int passed;
                // The kernel has opened a duplicate of the passed descriptor in this process,
                // which would stay open after the test if it were not closed here.
                std::memcpy(&passed, CMSG_DATA(cm), sizeof passed);
                ::close(passed);
            }
            std::vector<uint8_t> out(sizeof(linuxplat::rawio::Reply) + c.sent, 0x33);
            linuxplat::rawio::Reply reply;
            reply.dataLength = c.stated;
            // A reply with its defaults reports no error, so the length is all the client has to
            // go by.
            std::memcpy(out.data(), &reply, sizeof reply);
            ::send(fd, out.data(), out.size(), 0);
            ::close(fd);
        });
        {
            // The object owns pair[0] and closes it at the end of this scope; the other end is
            // closed by the peer thread after its reply.
            linuxplat::RawioHelper helper(pair[0]);
            std::vector<uint8_t> buffer(512, 0);
            int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            EXPECT_EQ(helper.passThrough(fd, {kInfoRead.b, 16, Direction::FromDevice, buffer.data(), 512, 3, true}).ok,
                      c.ok)
                << c.what;
            ::close(fd);
        }
        peer.join();
    }
}

// The probe judges the KV sticks' own units only: another USB disk that is write-protected
// or out of this user's reach says nothing, a stick of its own that is write-protected is
// reported as such, and a stick whose unit this user cannot open as missing rights.
class RightsProbe : public FakeHelper {
protected:
    // Adds what the platform object looks at beyond the helper's own tree: the nodes in dev, the
    // names in sys/block, the ro and removable flags and an empty list of mounts.
    void SetUp() override {
        FakeHelper::SetUp();
        for (const char* name : {"sda", "sdb", "sdc", "sdd", "sr1", "sr2"}) file(root_ / "dev" / name, "");
        for (const char* name : {"sda", "sdb", "sdc", "sdd", "sr1", "sr2"}) {
            fs::path dir;
            // Finds the folder that scsi() made for this name; the dev file confirms that it is a
            // device. The iterator does not follow links to folders, so the links back into the
            // tree cannot lead it in circles.
            for (const auto& e : fs::recursive_directory_iterator(sys_ / "devices"))
                if (e.path().filename() == name && fs::exists(e.path() / "dev")) dir = e.path();
            link(dir, sys_ / "block" / name);
            file(dir / "ro", "0");
            file(dir / "removable", "1");
        }
        file(root_ / "mountinfo", "");
    }
    // Builds a new platform object on each call, so every probe starts from the files as they are
    // now. The result is 0 when nothing stands in the way.
    uint32_t probe() {
        linuxplat::LinuxOptions options;
        options.roots = {sys_, root_ / "dev", root_ / "udev", root_ / "mountinfo"};
        options.home = root_ / "home";
        options.runtimeDir = root_ / "run";
        options.messagesLocale = options.ctypeLocale = "C";
        // The process is said to lack the capability, whoever runs the test, so the answer depends
        // on the helper.
        options.processHasRawio = [] { return false; };
        // The deleter does nothing because helper_ in the fixture owns the object; a normal one
        // would delete it a second time. The platform object is local to this call and so is gone
        // before the helper.
        options.rawioHelper = std::shared_ptr<linuxplat::RawioHelper>(&helper(), [](linuxplat::RawioHelper*) {});
        auto p = linuxplat::createLinuxPlatform(options);
        return p->probeRegistryWrite(platform::Hive::LocalMachine, u"SYSTEM\\ControlSet001\\Control\\Nls\\Language\\");
    }
    void readOnly(const char* name) {
        // Follows the link in sys/block to the device's own folder and overwrites the 0 that SetUp
        // wrote there.
        fs::path dir = fs::canonical(sys_ / "block" / name);
        file(dir / "ro", "1");
    }
};

// A node that does not open stands for one out of this user's reach.
TEST_F(RightsProbe, JudgesOnlyTheSticksOwnUnits) {
    EXPECT_EQ(probe(), 0u);
    readOnly("sdc");
    fs::remove(root_ / "dev/sr2");
    fs::remove(root_ / "dev/sda");
    EXPECT_EQ(probe(), 0u) << "another vendor's write-protected disk and unreachable CD-ROM are not the stick";
    readOnly("sdb");
    EXPECT_EQ(probe(), platform::kErrorWriteProtect);
    // The disk sdb is still write-protected at this point, so the new answer shows that missing
    // rights take precedence over write protection.
    fs::remove(root_ / "dev/sr1");
    EXPECT_EQ(probe(), platform::kErrorAccessDenied);
}

// The tree is as SetUp left it, with every node open to this user and no disk protected, so the
// helper's missing capability is the only cause. It has to be cleared before probe(), whose first
// call creates the helper object.
TEST_F(RightsProbe, AStickWithAHelperWithoutItsCapabilityLacksTheRights) {
    capable_ = false;
    EXPECT_EQ(probe(), platform::kErrorAccessDenied);
}

}  // namespace
