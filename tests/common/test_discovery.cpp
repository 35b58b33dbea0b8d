// Drive discovery on simulated machines: the join of volumes, interfaces, USB devices and
// the controllers' answers, counted at the controllers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/discovery.h"
#include "base/kvtypes.h"
#include "kvconfig.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "tests/fieldtext.h"

namespace {

using sim::ScratchMachine;
using fieldtext::text;

// The size is given in bytes and kept as 512-byte sectors, so the default 64 MiB becomes 131072
// sectors; a rest below one sector is dropped.
sim::StickConfig stick(uint64_t bytes = 64ull << 20) {
    sim::StickConfig c;
    c.controller.totalSectors = bytes / 512;
    return c;
}

// The array is wrapped in a struct so that one value initialisation, and one memset over its size,
// clears the whole table.
struct DriveRecordTable {
    kv::DriveRecord slots[kv::kDriveSlots];
};

// A test changes the simulated machine first, then runs discover() and reads the slots through the
// two lookups. Devices added after a run show up only in the next one.
struct Discovery : ::testing::Test {
    ScratchMachine machine;
    DriveRecordTable table{};

    // Passing 1 opens devices by their interface path, 0 by their drive letter. The machine stands
    // in as the platform just for this call. The table is cleared first because the lookups take
    // zero fields for an empty slot, and some tests run this more than once.
    void discover(uint8_t openByInterface) {
        platform::ScopedPlatform use(*machine);
        std::memset(&table, 0, sizeof table);
        kv::buildDriveList(table.slots, openByInterface);
    }
    // Returns the first match in slot order, or null when no slot has the letter. The pointer
    // leads into the table, so the next discover() overwrites what it shows.
    const kv::DriveRecord* slotOf(char16_t letter) const {
        for (const auto& s : table.slots)
            if (s.driveLetter[0] == letter) return &s;
        return nullptr;
    }
    // A slot counts when it has a drive type or an interface path, so interfaces without a letter
    // are counted too.
    int filledSlots() const {
        int n = 0;
        for (const auto& s : table.slots)
            if (s.driveType != 0 || s.interfacePath[0] != 0) ++n;
        return n;
    }
};

// The CD-ROM and the disk are two volumes of one device. Two commands in total, not four, show
// that the answer was fetched once and then copied to the other slot. The counts are reset per
// round so that the second round does not add to the first.
TEST_F(Discovery, StickWithCdromAndDiskIsAskedOnceAndBothSlotsShareTheAnswer) {
    ASSERT_TRUE(machine->addStick("stick1", stick()));
    for (uint8_t byInterface : {0, 1}) {
        SCOPED_TRACE(byInterface);
        machine->resetCommandCounts();
        discover(byInterface);
        // The inquiry and the info block read, once for the device.
        EXPECT_EQ(machine->commandCount("stick1"), 2u);

        const kv::DriveRecord* cd = slotOf(*machine->cdromLetter("stick1"));
        const kv::DriveRecord* disk = slotOf(*machine->diskLetter("stick1"));
        ASSERT_NE(cd, nullptr);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(cd->driveType, kv::kDriveCdrom);
        EXPECT_EQ(disk->driveType, kv::kDriveRemovable);
        EXPECT_EQ(text(cd->interfacePath), machine->cdromInterfacePath("stick1"));
        EXPECT_EQ(text(disk->interfacePath), machine->diskInterfacePath("stick1"));
        // Tested against zero first, because two unfilled slots would also compare equal in the
        // next line.
        EXPECT_NE(cd->parentDevnode, 0u);
        EXPECT_EQ(cd->parentDevnode, disk->parentDevnode);
        // The id has the form USB\VID_vvvv&PID_pppp. The prefix takes 8 characters, so the vendor
        // digits are at 8 to 11; five more for &PID_ put the product digits at 17.
        EXPECT_EQ(text(cd->parentInstanceId).substr(8, 4), std::u16string(kv::config::kUsbVendorId));
        EXPECT_EQ(text(cd->parentInstanceId).substr(17, 4), u"2000");
        EXPECT_FALSE(text(cd->hubPath).empty());
        EXPECT_EQ(text(cd->hubPath), text(disk->hubPath));
        EXPECT_EQ(cd->busType, kv::kBusTypeUsb);
        EXPECT_EQ(cd->onSystemDisk, 0);

        EXPECT_EQ(cd->inquiryOk, 1);
        EXPECT_EQ(cd->pmIndex, 1);
        EXPECT_EQ(cd->nftlIndex, 2);
        EXPECT_STREQ(cd->controllerName, "KV8X");
        EXPECT_EQ(cd->bigEndianEntries, 1);
        EXPECT_EQ(cd->pmInfo[3], 2);  // the handshake level
        // The raw bytes are compared at full length, so a copy that stopped at a zero byte within
        // the data would be noticed.
        EXPECT_EQ(std::memcmp(cd->inquiryData, disk->inquiryData, kv::kInquiryLength), 0);
        EXPECT_EQ(std::memcmp(cd->pmInfo, disk->pmInfo, 16), 0);
        EXPECT_EQ(std::memcmp(cd->controllerName, disk->controllerName, 16), 0);
        EXPECT_EQ(disk->inquiryOk, 1);
        EXPECT_EQ(disk->pmIndex, cd->pmIndex);
        EXPECT_EQ(disk->nftlIndex, cd->nftlIndex);
        EXPECT_EQ(disk->bigEndianEntries, cd->bigEndianEntries);
    }
}

// Runs with the system disk off and on USB. The second round matters more: an ordinary USB disk is
// sent commands, so a count of zero there shows that the system disk is left out in spite of its
// bus.
TEST_F(Discovery, SystemDiskIsMarkedAndNeverAsked) {
    for (bool onUsb : {false, true}) {
        SCOPED_TRACE(onUsb);
        sim::MachineSettings s = machine->settings();
        s.systemDiskOnUsb = onUsb;
        ASSERT_TRUE(machine->setSettings(s));
        machine->resetCommandCounts();
        discover(1);
        const kv::DriveRecord* c = slotOf(u'C');
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->onSystemDisk, 1);
        EXPECT_EQ(c->driveType, kv::kDriveFixed);
        EXPECT_EQ(c->busType, onUsb ? kv::kBusTypeUsb : 11u);
        // The hub path is filled exactly when the disk is on USB.
        EXPECT_EQ(text(c->hubPath).empty(), !onUsb);
        EXPECT_EQ(c->inquiryOk, 0);
        EXPECT_EQ(machine->commandCount(sim::kSystemDiskName), 0u);
    }
}

// With no letters, both slots can come only from the interface list. Opening by letter then has
// nothing to open and sends no command, while opening by path gets the usual two.
TEST_F(Discovery, InterfacesWithoutVolumesTakeSlotsAndAreAskedOnlyByPath) {
    sim::StickConfig c = stick();
    c.publicDiskLettered = false;
    c.cdromLettered = false;
    ASSERT_TRUE(machine->addStick("bare", c));
    struct Case {
        uint8_t byInterface;
        uint8_t inquiryOk;
        uint64_t commands;
    };
    for (Case k : {Case{0, 0, 0}, Case{1, 1, 2}}) {
        SCOPED_TRACE(k.byInterface);
        machine->resetCommandCounts();
        discover(k.byInterface);
        EXPECT_EQ(machine->commandCount("bare"), k.commands);
        std::vector<const kv::DriveRecord*> unlettered;
        for (const auto& s : table.slots)
            if (s.interfacePath[0] != 0 && s.driveLetter[0] == 0) unlettered.push_back(&s);
        ASSERT_EQ(unlettered.size(), 2u);
        for (const kv::DriveRecord* s : unlettered) {
            // The type here comes from the interface class, so the stick's disk reads as fixed,
            // though the same disk with a letter is reported as removable.
            EXPECT_TRUE(s->driveType == kv::kDriveFixed || s->driveType == kv::kDriveCdrom);
            EXPECT_EQ(s->driveLetter[1], 0);
            EXPECT_EQ(s->busType, kv::kBusTypeUsb);
            EXPECT_EQ(s->inquiryOk, k.inquiryOk);
        }
    }
}

// The indexes are positions in the tag list, counted from 0. A missing tag also leaves 0, as in
// the last case, which has no NFTL, so 0 alone does not tell a first place from none. A name of 15
// characters is kept, one of 16 gives an empty text.
TEST_F(Discovery, AnswerFieldsFollowTheTagListAndTheNameLength) {
    struct Case {
        std::vector<std::string> tags;
        std::string name;
        uint8_t pmIndex, nftlIndex;
        const char* controllerName;
        uint8_t flags;
    };
    const Case cases[] = {
        {{"NFTL", "P.M."}, "KV8X", 1, 0, "KV8X", 0x80},
        {{"INQU", "p.m.", "nftl"}, "ABCDEFGHIJKLMNO", 1, 2, "ABCDEFGHIJKLMNO", 0x00},  // letters ignore case
        {{"INQU", "P,M.", "NFTL", "P.M."}, "ABCDEFGHIJKLMNOP", 3, 2, "", 0x80},         // dots exactly; 16: no name
        {{"P.M.", "KV8X", "P.M."}, "", 2, 0, "", 0x7F},                                   // a later tag wins
    };
    int i = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(i);
        std::string name = "s" + std::to_string(i++);
        sim::StickConfig c = stick();
        c.controller.tags = k.tags;
        c.controller.controllerName = k.name;
        c.controller.inquiryFlags = k.flags;
        c.serial = "SER" + name;
        ASSERT_TRUE(machine->addStick(name, c));
        discover(1);
        const kv::DriveRecord* s = slotOf(*machine->cdromLetter(name));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->inquiryOk, 1);
        EXPECT_EQ(s->pmIndex, k.pmIndex);
        EXPECT_EQ(s->nftlIndex, k.nftlIndex);
        EXPECT_STREQ(s->controllerName, k.controllerName);
        // Just the top bit of the flags counts: 0x80 gives 1, and 0x7F, with the other seven set,
        // gives 0.
        EXPECT_EQ(s->bigEndianEntries, k.flags >> 7);
        // The stick leaves before the next case, so sticks do not pile up on the machine over the
        // loop.
        ASSERT_TRUE(machine->unplug(name));
    }
}

// The values are letter, drive type, device name, device number and bus type. A is kept out
// although its type is not remote, so the device name has to be looked at as well.
TEST_F(Discovery, RemoteFloppyAndUnknownVolumesTakeNoSlot) {
    machine->addBareVolume({u'A', 2, u"\\Device\\Floppy0", 0, 0});
    machine->addBareVolume({u'M', kv::kDriveRemote, u"\\Device\\LanmanRedirector\\;M:\\srv\\share", 0, 0});
    machine->addBareVolume({u'N', 3, u"", 5, 11});  // the DOS-device query fails
    machine->addBareVolume({u'R', 3, u"\\Device\\Ramdisk0", std::nullopt, 0});
    discover(1);
    EXPECT_EQ(slotOf(u'A'), nullptr);
    EXPECT_EQ(slotOf(u'M'), nullptr);
    EXPECT_EQ(slotOf(u'N'), nullptr);
    const kv::DriveRecord* r = slotOf(u'R');
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->deviceNumber, 0u);  // the number query failed
    EXPECT_EQ(&table.slots[0], slotOf(u'C'));
    // The skipped volumes leave no gap: R comes directly after C.
    EXPECT_EQ(&table.slots[1], r);
    EXPECT_EQ(filledSlots(), 2);
}

// No interface has device number 77, so D stays without a path. The stick behind it is still
// joined to its interfaces, but the walks for the hubs and the inquiry end at D, so it has no hub
// path and gets no command.
TEST_F(Discovery, LetteredVolumeWithoutInterfaceEndsTheLaterWalks) {
    machine->addBareVolume({u'D', kv::kDriveRemovable, u"\\Device\\HarddiskVolume9", 77, kv::kBusTypeUsb});
    ASSERT_TRUE(machine->addStick("stick1", stick()));
    discover(1);
    // The test rests on this order: D must lie before the stick's slots, or the walks would reach
    // the stick first.
    ASSERT_EQ(table.slots[1].driveLetter[0], u'D');
    EXPECT_EQ(table.slots[1].interfacePath[0], 0);
    const kv::DriveRecord* cd = slotOf(*machine->cdromLetter("stick1"));
    ASSERT_NE(cd, nullptr);
    EXPECT_FALSE(text(cd->interfacePath).empty());
    EXPECT_TRUE(text(cd->hubPath).empty());
    EXPECT_EQ(cd->inquiryOk, 0);
    EXPECT_EQ(machine->commandCount("stick1"), 0u);
}

TEST_F(Discovery, TablesStopAtTheirLimits) {
    // 30 sticks: 60 storage interfaces and more volumes than letters.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(machine->addStick("k" + std::to_string(100 + i), stick(1 << 20)));
    // The enumerators below are called directly, so the machine has to be the platform for the
    // rest of the test, not just inside discover().
    platform::ScopedPlatform use(*machine);

    // Both calls fill the same table: the disks go in first and the CD-ROMs take what is left. The
    // sticks alone bring 60 interfaces for 58 records.
    static kv::StorageInterfaceRecord records[kv::kInterfaceRecords];
    std::memset(records, 0, sizeof records);
    EXPECT_TRUE(kv::enumerateDiskInterfaces(records));
    EXPECT_TRUE(kv::enumerateCdromInterfaces(records));
    for (const auto& r : records) EXPECT_NE(r.devicePath[0], 0);
    EXPECT_EQ(records[0].interfaceType, kv::kDriveFixed);   // the disks first
    EXPECT_EQ(records[57].interfaceType, kv::kDriveCdrom);  // the CD-ROMs after them, cut at 58
    EXPECT_FALSE(kv::enumerateCdromInterfaces(records));    // no room left

    static kv::UsbDeviceRecord usb[kv::kUsbRecords];
    std::memset(usb, 0, sizeof usb);
    kv::enumerateUsbDevices(usb);
    int usbDevices = 0;
    for (const auto& r : usb)
        if (r.devicePath[0] != 0) {
            ++usbDevices;
            EXPECT_NE(r.hubPath[0], 0);  // more than 8 devices spread over hubs
        }
    EXPECT_EQ(usbDevices, 30);

    discover(1);
    EXPECT_EQ(filledSlots(), 26);
    int lettered = 0;
    for (const auto& s : table.slots) lettered += s.driveLetter[0] != 0;
    EXPECT_EQ(lettered, 24);  // C: and D: to Z:; two unlettered interfaces fill the rest
    for (const auto& s : table.slots) EXPECT_FALSE(text(s.interfacePath).empty());
}

TEST_F(Discovery, TextsAreCutToTheirFields) {
    sim::StickConfig c = stick();
    c.model = std::string(300, 'M');
    c.serial = std::string(250, '7');
    ASSERT_TRUE(machine->addStick("long", c));
    discover(0);  // by letter: the cut interface path would not open
    const kv::DriveRecord* cd = slotOf(*machine->cdromLetter("long"));
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(text(cd->interfacePath), machine->cdromInterfacePath("long").substr(0, 259));
    EXPECT_EQ(text(cd->friendlyName).size(), 259u);
    EXPECT_EQ(text(cd->parentInstanceId).size(), 255u);
    EXPECT_EQ(text(cd->parentInstanceId).substr(0, 8), u"USB\\VID_");
    EXPECT_EQ(cd->inquiryOk, 1);
}

// Both records keep inquiryOk at 0 for different reasons: the USB disk is asked and has no answer,
// while the optical drive is not on USB and gets no command.
TEST_F(Discovery, OrdinaryUsbDiskAndOpticalDriveAnswerNoInquiry) {
    ASSERT_TRUE(machine->addUsbDisk("usb", {}));
    ASSERT_TRUE(machine->addOpticalDrive("dvd", {}));
    discover(1);
    const kv::DriveRecord* usb = slotOf(*machine->diskLetter("usb"));
    const kv::DriveRecord* dvd = slotOf(*machine->cdromLetter("dvd"));
    ASSERT_NE(usb, nullptr);
    ASSERT_NE(dvd, nullptr);
    EXPECT_EQ(usb->busType, kv::kBusTypeUsb);
    EXPECT_FALSE(text(usb->hubPath).empty());
    EXPECT_EQ(usb->inquiryOk, 0);
    EXPECT_EQ(machine->commandCount("usb"), 2u);  // asked, with nothing to answer
    EXPECT_EQ(dvd->driveType, kv::kDriveCdrom);
    EXPECT_NE(dvd->busType, kv::kBusTypeUsb);
    EXPECT_EQ(machine->commandCount("dvd"), 0u);
}

// The rights change between two calls on the same machine, so the probe has to try the open anew
// and must not keep its first answer.
TEST(DiskInterfaceProbe, FollowsTheRightsToOpenTheFirstDiskInterface) {
    ScratchMachine machine;
    platform::ScopedPlatform use(*machine);
    EXPECT_TRUE(kv::canOpenDiskInterface());
    sim::MachineSettings s = machine->settings();
    s.elevated = false;
    ASSERT_TRUE(machine->setSettings(s));
    EXPECT_FALSE(kv::canOpenDiskInterface());
}

}  // namespace
