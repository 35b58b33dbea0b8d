// Discovery on the kernel's own USB storage stack: sticks served by kvgadget and a plain
// USB disk, found through sysfs, udev and SG_IO as the programs find them.
#include <cstring>
#include <string>

#include "common/discovery.h"
#include "base/kvtypes.h"
#include "tests/guest/guest_support.h"
#include "tests/fieldtext.h"

namespace {

using guest::Device;
using fieldtext::text;
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class GuestDiscovery : public guest::GuestFixture {
protected:
    struct Table {
        kv::DriveRecord slots[kv::kDriveSlots];
    } table{};

    void discover(uint8_t openByInterface) {
        std::memset(&table, 0, sizeof table);
        kv::buildDriveList(table.slots, openByInterface);
    }
    const kv::DriveRecord* slotOf(const std::string& node) const {
        for (const auto& s : table.slots)
            if (text(s.interfacePath) == wide(node)) return &s;
        return nullptr;
    }
    // A FAT file system on the disk unit, so that it is a volume with a letter: udev sees
    // the node written and closed, and probes it again.
    void format(const Device& d) {
        guest::run("mkfs.fat", {"-F", "32", "-n", "PUBLIC", d.diskNode()});
        ASSERT_TRUE(guest::waitForProperty(d.diskNode(), "ID_FS_TYPE=vfat"));
    }
    static std::string dosTarget(const kv::DriveRecord& s) {
        auto target = platform::current().dosDeviceTarget(s.driveLetter[0]);
        return target ? std::string(target->begin(), target->end()) : std::string("(none)");
    }
};

TEST_F(GuestDiscovery, AStickIsFoundWithItsUnitsLettersUsbParentHubAndInquiryAnswer) {
    const Device& kv = stick("kv1", {"--size", "1GiB", "--cd-size", "700MiB", "--product-id", "2001",
                                     "--serial", "GUEST0001"});
    ASSERT_FALSE(kv.disk.empty());
    ASSERT_FALSE(kv.cdrom.empty());
    format(kv);
    for (uint8_t byInterface : {0, 1}) {
        SCOPED_TRACE(byInterface);
        discover(byInterface);
        const kv::DriveRecord* cd = slotOf(kv.cdromNode());
        const kv::DriveRecord* disk = slotOf(kv.diskNode());
        ASSERT_NE(cd, nullptr) << kv.cdromNode();
        ASSERT_NE(disk, nullptr) << kv.diskNode();
        EXPECT_EQ(cd->driveType, kv::kDriveCdrom);
        EXPECT_EQ(disk->driveType, kv::kDriveRemovable);
        // Each unit has a letter of its own that leads back to its node.
        ASSERT_GE(cd->driveLetter[0], u'D');
        ASSERT_GE(disk->driveLetter[0], u'D');
        EXPECT_NE(cd->driveLetter[0], disk->driveLetter[0]);
        EXPECT_EQ(dosTarget(*cd), kv.cdromNode());
        EXPECT_EQ(dosTarget(*disk), kv.diskNode());

        for (const kv::DriveRecord* s : {cd, disk}) {
            EXPECT_EQ(text(s->parentInstanceId), u"USB\\VID_4B56&PID_2001\\GUEST0001");
            EXPECT_EQ(text(s->hubPath), wide(kv.hubPath()));
            EXPECT_EQ(s->busType, kv::kBusTypeUsb);
            EXPECT_EQ(s->onSystemDisk, 0);
            EXPECT_EQ(s->inquiryOk, 1);
            // The vendor inquiry's flags, tag count, tags and controller name.
            EXPECT_EQ(s->inquiryData[4], 0x80);
            EXPECT_EQ(s->inquiryData[5], 4);
            EXPECT_EQ(std::memcmp(s->inquiryData + 6, "INQUP.M.NFTLKV8X", 16), 0);
            EXPECT_EQ(std::memcmp(s->inquiryData + 30, "\x04KV8X", 5), 0);
            EXPECT_EQ(s->pmIndex, 1);
            EXPECT_EQ(s->nftlIndex, 2);
            EXPECT_STREQ(s->controllerName, "KV8X");
            EXPECT_EQ(s->bigEndianEntries, 1);
            EXPECT_EQ(s->pmInfo[3], 2);  // the handshake level
        }
        EXPECT_NE(cd->parentDevnode, 0u);
        EXPECT_EQ(cd->parentDevnode, disk->parentDevnode);
    }
}

TEST_F(GuestDiscovery, TwoSticksAndAPlainUsbDiskThatIsNoStick) {
    const Device& a = stick("kva", {"--size", "1GiB", "--cd-size", "700MiB", "--serial", "GUESTA"});
    const Device& plain = plainDisk("plain", 64 << 20, "0781", "5567", "PLAIN0001");
    const Device& b = stick("kvb", {"--size", "2GiB", "--cd-size", "700MiB", "--serial", "GUESTB",
                                    "--controller-name", "KV9Q"});
    ASSERT_FALSE(plain.disk.empty());
    EXPECT_TRUE(plain.cdrom.empty());
    format(plain);
    discover(1);

    const kv::DriveRecord* p = slotOf(plain.diskNode());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->driveType, kv::kDriveRemovable);
    EXPECT_EQ(text(p->parentInstanceId), u"USB\\VID_0781&PID_5567\\PLAIN0001");
    EXPECT_EQ(text(p->hubPath), wide(plain.hubPath()));
    EXPECT_EQ(p->busType, kv::kBusTypeUsb);
    // Asked, it answers no vendor inquiry: no stick.
    EXPECT_EQ(p->inquiryOk, 0);
    EXPECT_STREQ(p->controllerName, "");

    struct Expected {
        const Device* device;
        std::u16string instance;
        const char* controller;
    };
    for (const Expected& e : {Expected{&a, u"USB\\VID_4B56&PID_2000\\GUESTA", "KV8X"},
                              Expected{&b, u"USB\\VID_4B56&PID_2000\\GUESTB", "KV9Q"}}) {
        SCOPED_TRACE(e.device->gadget);
        const kv::DriveRecord* cd = slotOf(e.device->cdromNode());
        ASSERT_NE(cd, nullptr);
        EXPECT_EQ(cd->driveType, kv::kDriveCdrom);
        EXPECT_EQ(text(cd->parentInstanceId), e.instance);
        EXPECT_EQ(text(cd->hubPath), wide(e.device->hubPath()));
        EXPECT_EQ(cd->inquiryOk, 1);
        EXPECT_STREQ(cd->controllerName, e.controller);
        // The disk unit without a file system has no letter but is still an interface.
        const kv::DriveRecord* disk = slotOf(e.device->diskNode());
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(disk->driveLetter[0], 0);
        EXPECT_EQ(disk->parentDevnode, cd->parentDevnode);
    }
    EXPECT_NE(slotOf(a.cdromNode())->parentDevnode, slotOf(b.cdromNode())->parentDevnode);
    EXPECT_NE(a.hubPath(), b.hubPath());
}

}  // namespace
