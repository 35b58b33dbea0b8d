/*
 * Builds a made-up sysfs, udev and mount table below a temporary folder and checks what the Linux
 * platform reports from them. The fixture writes the whole tree first and only then creates the
 * platform, with its roots pointed at that tree. The tests then change links or files between
 * calls and ask again, so they also show which answers follow the tree and which stay put, such as
 * drive letters and devnode numbers. The last test needs no tree: it runs uevents through the
 * translation to device change events.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/linux/codepage.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/mounts.h"
#include "platform/linux/udev_monitor.h"

namespace fs = std::filesystem;
using platform::InterfaceClass;

namespace {

// A small machine as sysfs shows it: a SATA system disk, and on a USB hub a KV stick with
// a removable disk and a CD-ROM (two SCSI units of one USB device), plus a loop device.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix gives each test its own folder, so tests running side by side do not
        // write into or remove one another's tree.
        root_ = fs::temp_directory_path() / ("kv_sysfs_" + std::to_string(std::random_device{}()));
        sys_ = root_ / "sys";
        const fs::path pci = sys_ / "devices/pci0000:00";
        // The directories nest as the USB topology does, and the names carry the ports: 1-1 sits
        // on port 1 of usb1, and 1-1.2 on port 2 of 1-1. The hub test depends on these numbers.
        usb1_ = pci / "0000:00:14.0/usb1";
        hub_ = usb1_ / "1-1";
        stick_ = hub_ / "1-1.2";
        file(pci / "uevent", "");
        file(pci / "0000:00:14.0/uevent", "");
        // Device class 09 is the USB hub class, so usb1 and 1-1 count as hubs and the stick, with
        // class 00, does not.
        usbDevice(usb1_, "1d6b", "0002", "09", "0000:00:14.0");
        usbDevice(hub_, "05e3", "0608", "09", "");
        usbDevice(stick_, "4b56", "2a01", "00", "KV0001");
        file(stick_ / "manufacturer", "KV");
        file(stick_ / "product", "USB Flash Disk");
        // Both units lie under one SCSI target and differ only in the last number of 6:0:0:N, the
        // logical unit. Walking up from either one reaches the same USB device directory.
        const fs::path target = stick_ / "1-1.2:1.0/host6/target6:0:0";
        stickDisk_ = target / "6:0:0:0";
        stickCd_ = target / "6:0:0:1";
        scsiDevice(stickDisk_, "KV", "Flash Disk");
        scsiDevice(stickCd_, "KV", "CD-ROM");
        const fs::path sata = pci / "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
        scsiDevice(sata, "ATA", "SYSDISK");

        disk(sata, "sda", "8:0", false, {{"sda1", "8:1"}, {"sda2", "8:2"}});
        disk(stickDisk_, "sdb", "8:16", true, {{"sdb1", "8:17"}});
        disk(stickCd_, "sr0", "11:0", true, {});
        // The loop device gets a file system entry below but no device link, and it still must not
        // take a drive letter.
        fs::path loop = sys_ / "devices/virtual/block/loop0";
        file(loop / "dev", "7:0");
        link(loop, sys_ / "block/loop0");

        // The files are named after the udev database, b for a block device and then major:minor.
        // There is none for 11:0, so sr0 has to get its letter without a known file system. The
        // first pair fixes the element type for the braced ones after it.
        for (const auto& [dev, type] : {std::pair{"8:1", "ext4"}, {"8:2", "vfat"}, {"8:17", "vfat"}, {"7:0", "squashfs"}})
            file(root_ / "udev" / (std::string("b") + dev), std::string("E:ID_FS_TYPE=") + type + "\n");
        // Device 8:1 is mounted at /, which makes sda the root disk. Nothing of the stick is
        // mounted yet, and the test of mounted volumes starts from that.
        file(root_ / "mountinfo",
             "22 1 0:20 / /proc rw - proc proc rw\n30 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");

        linuxplat::LinuxOptions options;
        // No node is created under root_/dev here. Opens that only query must therefore work
        // without one, and a test that needs a real node creates it with file().
        options.roots = {sys_, root_ / "dev", root_ / "udev", root_ / "mountinfo"};
        options.home = root_ / "home";
        options.runtimeDir = root_ / "run";
        options.messagesLocale = options.ctypeLocale = "en_US.UTF-8";
        platform_ = linuxplat::createLinuxPlatform(options);
    }
    // Removing the tree deletes the symlinks themselves and does not follow them. The platform
    // still exists at this point, as fixture members are destroyed after TearDown.
    void TearDown() override { fs::remove_all(root_); }

    // Replaces the content of an existing file, which lets a test swap the mount table. The stream
    // is a temporary, so the text is flushed and closed before the next statement runs.
    static void file(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Throws if something already exists at the link's place, so replugStick() can only follow
    // unplugStick().
    static void link(const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(target, at);
    }
    void usbDevice(const fs::path& dir, const char* vid, const char* pid, const char* cls, const char* serial) {
        file(dir / "idVendor", vid);
        file(dir / "idProduct", pid);
        file(dir / "bDeviceClass", cls);
        file(dir / "uevent", "DEVTYPE=usb_device");
        // An empty serial leaves the file out instead of writing an empty one, so the hub has no
        // serial at all.
        if (*serial != '\0') file(dir / "serial", serial);
        link(dir, sys_ / "bus/usb/devices" / dir.filename());
    }
    // Vendor and model are padded with blanks, as fixed-width SCSI inquiry fields are. The
    // friendly name test expects them trimmed.
    static void scsiDevice(const fs::path& dir, const char* vendor, const char* model) {
        file(dir / "vendor", std::string(vendor) + "    ");
        file(dir / "model", std::string(model) + "        ");
        file(dir / "uevent", "DEVTYPE=scsi_device");
        // Starts empty, so a "1" found here later was written by a restart.
        file(dir / "rescan", "");
    }
    // Creates the block directory below its SCSI device and links it the way sysfs does: whole
    // disks appear in both block and class/block, partitions in class/block alone. The device link
    // leads back from the block directory to the hardware.
    void disk(const fs::path& device, const std::string& name, const std::string& dev, bool removable,
              std::vector<std::pair<std::string, std::string>> parts) {
        fs::path dir = device / "block" / name;
        file(dir / "dev", dev);
        file(dir / "removable", removable ? "1" : "0");
        link(device, dir / "device");
        link(dir, sys_ / "block" / name);
        link(dir, sys_ / "class/block" / name);
        for (const auto& [part, partDev] : parts) {
            file(dir / part / "dev", partDev);
            // The presence of this file tells a partition from a whole disk.
            file(dir / part / "partition", "1");
            link(dir / part, sys_ / "class/block" / part);
        }
    }
    // Takes away just the entry links. The device directories and the class/block links stay, so
    // the platform must judge presence by block and bus/usb/devices.
    void unplugStick() {
        fs::remove(sys_ / "block/sdb");
        fs::remove(sys_ / "block/sr0");
        fs::remove(sys_ / "bus/usb/devices/1-1.2");
    }
    void replugStick() {
        link(stickDisk_ / "block/sdb", sys_ / "block/sdb");
        link(stickCd_ / "block/sr0", sys_ / "block/sr0");
        link(stick_, sys_ / "bus/usb/devices/1-1.2");
    }
    // Reports a missing interface without stopping the test and returns 0, a number that
    // restartDevice() and mountedVolumes() are shown below to treat as no device.
    uint32_t devnodeOf(InterfaceClass cls, const std::string& path) {
        auto entries = platform_->presentInterfaces(cls);
        for (const auto& e : *entries)
            if (linuxplat::toUtf8(e.path) == path) return e.devnode;
        ADD_FAILURE() << "no interface " << path;
        return 0;
    }
    std::string dev(const char* name) const { return (root_ / "dev" / name).string(); }
    std::string usbPath(const char* name) const { return (sys_ / "bus/usb/devices" / name).string(); }

    // stickDisk_ and stickCd_ are the SCSI unit directories, not the block directories beneath
    // them.
    fs::path root_, sys_, usb1_, hub_, stick_, stickDisk_, stickCd_;
    std::unique_ptr<platform::Platform> platform_;
};

TEST_F(FakeSysfs, VolumesGetLettersWithTheRootDiskFirst) {
    // Four volumes give four letters from C on: sda1, sda2, sdb1 and sr0. The loop device's
    // squashfs gets none.
    EXPECT_EQ(platform_->logicalDrives(), (std::vector<char16_t>{u'C', u'D', u'E', u'F'}));
    struct Case {
        char16_t letter;
        uint32_t type;
        const char* node;
    };
    // The types are those of the Windows GetDriveType call: 3 for a fixed disk, 2 for a removable
    // one and 5 for a CD-ROM. A letter without a volume gives 1.
    for (const Case& c : {Case{u'C', 3, "sda1"}, Case{u'D', 3, "sda2"}, Case{u'E', 2, "sdb1"}, Case{u'F', 5, "sr0"}}) {
        EXPECT_EQ(platform_->driveType(c.letter), c.type) << char(c.letter);
        EXPECT_EQ(platform_->dosDeviceTarget(c.letter), linuxplat::fromUtf8(dev(c.node))) << char(c.letter);
    }
    EXPECT_EQ(platform_->driveType(u'G'), 1u);
    EXPECT_FALSE(platform_->dosDeviceTarget(u'G'));
    EXPECT_EQ(platform_->systemDirectory().front(), u'C');
}

// Floppies are left out by their DOS target; a drive of the floppy major with an odd
// name must still give one rather than end the program.
TEST_F(FakeSysfs, FloppyTargetsAreNamedWhateverTheNodeIsCalled) {
    const fs::path floppies = sys_ / "devices/platform";
    for (const auto& [name, dev] : {std::pair{"fd0", "2:0"}, {"f", "2:4"}, {"fd", "2:8"}}) {
        file(floppies / name / "uevent", "");
        // Without partitions the file system belongs to the disk itself, so the udev entry goes by
        // the disk's own number.
        disk(floppies / name, name, dev, true, {});
        file(root_ / "udev" / (std::string("b") + dev), "E:ID_FS_TYPE=vfat\n");
    }
    std::vector<std::u16string> targets;
    for (char16_t letter : platform_->logicalDrives())
        if (auto target = platform_->dosDeviceTarget(letter); target && target->find(u"\\Floppy") != std::u16string::npos)
            targets.push_back(*target);
    // Only fd0 has a number to carry over; f is even shorter than the prefix fd, so cutting two
    // characters off it would throw. The targets come in the order of the names f, fd, fd0.
    EXPECT_EQ(targets, (std::vector<std::u16string>{u"\\Device\\Floppy", u"\\Device\\Floppy", u"\\Device\\Floppy0"}));
}

TEST_F(FakeSysfs, LettersStayWithTheirVolumesAcrossChanges) {
    // Hands out the letters while the stick is present. Without this call E and F would first be
    // given after the replug and the test would show nothing about keeping them.
    platform_->logicalDrives();
    unplugStick();
    EXPECT_EQ(platform_->logicalDrives(), (std::vector<char16_t>{u'C', u'D'}));
    replugStick();
    EXPECT_EQ(platform_->logicalDrives(), (std::vector<char16_t>{u'C', u'D', u'E', u'F'}));
    EXPECT_EQ(platform_->dosDeviceTarget(u'F'), linuxplat::fromUtf8(dev("sr0")));
}

TEST_F(FakeSysfs, InterfacesAreDevNodesWithTheUsbDeviceAsParent) {
    auto disks = *platform_->presentInterfaces(InterfaceClass::Disk);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(linuxplat::toUtf8(disks[0].path), dev("sda"));
    EXPECT_EQ(linuxplat::toUtf8(disks[1].path), dev("sdb"));
    // The size counts a 4-byte field and the UTF-16 path with its closing zero: a path of 20
    // characters gives 4 + 2 * 21 = 46.
    EXPECT_EQ(disks[1].detailSize, 4 + 2 * (disks[1].path.size() + 1));
    auto cds = *platform_->presentInterfaces(InterfaceClass::Cdrom);
    ASSERT_EQ(cds.size(), 1u);

    uint32_t stickDisk = disks[1].devnode, stickCd = cds[0].devnode;
    EXPECT_NE(stickDisk, stickCd);
    auto parent = platform_->parentDevnode(stickDisk);
    ASSERT_TRUE(parent);
    EXPECT_EQ(platform_->parentDevnode(stickCd), parent);
    EXPECT_EQ(parent, devnodeOf(InterfaceClass::UsbDevice, usbPath("1-1.2")));
    std::u16string id = *platform_->instanceId(*parent);
    EXPECT_EQ(id, u"USB\\VID_4B56&PID_2A01\\KV0001");
    // Callers cut the ids out by position. USB\VID_ takes 8 characters, the vendor id 4 and &PID_
    // 5, so the product id starts at 17. The hex digits must be upper case although sysfs has 4b56
    // and 2a01.
    EXPECT_EQ(id.substr(8, 4), u"4B56");
    EXPECT_EQ(id.substr(17, 4), u"2A01");
    EXPECT_EQ(platform_->deviceProperty(stickDisk, platform::DeviceProperty::FriendlyName), u"KV Flash Disk USB Device");
    EXPECT_EQ(platform_->deviceProperty(disks[0].devnode, platform::DeviceProperty::FriendlyName), u"ATA SYSDISK");
    // The system disk hangs on no USB device.
    auto sataParent = platform_->parentDevnode(disks[0].devnode);
    ASSERT_TRUE(sataParent);
    // A search backwards from position 0 can match only at the start, so a result other than 0
    // means the id lacks the USB prefix.
    EXPECT_NE(platform_->instanceId(*sataParent)->rfind(u"USB\\", 0), 0u);
    // Numbers stay with their devices.
    EXPECT_EQ(platform_->presentInterfaces(InterfaceClass::Disk)->at(1).devnode, stickDisk);
}

// File systems in use on the stick's disk or its partitions are found by device number in
// the mount table, with the table's escapes undone; the system disk's are not the stick's.
TEST_F(FakeSysfs, MountedVolumesOfTheStick) {
    const uint32_t stick = *platform_->parentDevnode(devnodeOf(InterfaceClass::Disk, dev("sdb")));
    const uint32_t sata = *platform_->parentDevnode(devnodeOf(InterfaceClass::Disk, dev("sda")));
    EXPECT_TRUE(platform_->mountedVolumes(stick).empty());
    // Rewrites the table under the living platform, so the next call has to read it again. 8:17 is
    // sdb1 and 8:16 the whole sdb; \040 is an octal escape for a space.
    file(root_ / "mountinfo",
         "30 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
         "41 30 8:17 / /media/u/KV\\040STICK rw,nosuid - vfat /dev/sdb1 rw\n"
         "42 30 8:16 / /mnt/whole rw - vfat /dev/sdb rw\n");
    EXPECT_EQ(platform_->mountedVolumes(stick),
              (std::vector<std::u16string>{u"/media/u/KV STICK (sdb1)", u"/mnt/whole (sdb)"}));
    // Although sda1 is mounted at /, the SATA side reports nothing.
    EXPECT_TRUE(platform_->mountedVolumes(sata).empty());
    EXPECT_TRUE(platform_->mountedVolumes(0).empty());
    // \134 becomes a backslash and \011 a tab. \9 is not three octal digits and stays as it is.
    EXPECT_EQ(linuxplat::unescapeMountField("a\\134b\\011c\\9"), "a\\b\tc\\9");
}

TEST_F(FakeSysfs, HubsFindTheirDevicesByPort) {
    auto devices = *platform_->presentInterfaces(InterfaceClass::UsbDevice);
    auto hubs = *platform_->presentInterfaces(InterfaceClass::UsbHub);
    ASSERT_EQ(devices.size(), 2u);  // the hub and the stick; the root hub is no USB device
    ASSERT_EQ(hubs.size(), 2u);
    uint32_t stick = devnodeOf(InterfaceClass::UsbDevice, usbPath("1-1.2"));
    uint32_t hub = devnodeOf(InterfaceClass::UsbHub, usbPath("1-1"));
    // The chain runs from the stick to 1-1 and on to usb1. 1-1 is listed both as a USB device and
    // as a hub.
    EXPECT_EQ(platform_->parentDevnode(stick), hub);
    EXPECT_EQ(platform_->parentDevnode(hub), devnodeOf(InterfaceClass::UsbHub, usbPath("usb1")));

    auto key = platform_->deviceProperty(stick, platform::DeviceProperty::Driver);
    ASSERT_TRUE(key);
    auto opened = platform_->open(linuxplat::fromUtf8(usbPath("1-1")), platform::Access::ReadWrite,
                                  platform::Share::ReadWrite, false);
    ASSERT_TRUE(opened.handle);
    // The driver key ties a hub port to a device: port 2 of 1-1 must return the key of 1-1.2,
    // while ports 0 and 1 have nothing attached.
    EXPECT_EQ(opened.handle->connectionDriverKey(2), key);
    EXPECT_FALSE(opened.handle->connectionDriverKey(0));
    EXPECT_FALSE(opened.handle->connectionDriverKey(1));
    auto root = platform_->open(linuxplat::fromUtf8(usbPath("usb1")), platform::Access::ReadWrite,
                                platform::Share::ReadWrite, false);
    ASSERT_TRUE(root.handle);
    EXPECT_EQ(root.handle->connectionDriverKey(1), platform_->deviceProperty(hub, platform::DeviceProperty::Driver));
    EXPECT_EQ(platform_->open(linuxplat::fromUtf8(usbPath("9-9")), platform::Access::None, platform::Share::ReadWrite,
                              false).error,
              platform::kErrorFileNotFound);
}

TEST_F(FakeSysfs, VolumeAndInterfaceShareTheDiskNumberAndBus) {
    platform_->logicalDrives();
    auto query = [&](std::u16string path) {
        auto r = platform_->open(path, platform::Access::None, platform::Share::ReadWrite, true);
        EXPECT_TRUE(r.handle) << linuxplat::toUtf8(path);
        return r.handle ? std::pair{r.handle->storageDeviceNumber(), r.handle->adapterBusType()}
                        : std::pair{std::optional<uint32_t>(), std::optional<uint32_t>()};
    };
    auto stickVolume = query(u"\\\\.\\E:");
    auto stickInterface = query(linuxplat::fromUtf8(dev("sdb")));
    EXPECT_EQ(stickVolume.first, stickInterface.first);
    // The number packs major and minor as major << 20 | minor. E: is partition 8:17, yet it
    // reports its disk 8:16, which gives 8388624, and so matches the interface.
    EXPECT_EQ(stickVolume.first, (8u << 20) | 16u);
    EXPECT_EQ(stickVolume.second, 7u);
    auto system = query(u"\\\\.\\C:");
    // The lower-case letter is deliberate: drive paths ignore case.
    EXPECT_EQ(system.first, query(u"\\\\.\\d:").first);  // both partitions of sda
    EXPECT_NE(system.first, stickVolume.first);
    EXPECT_NE(system.second, 7u);
    EXPECT_EQ(query(u"\\\\.\\F:").first, (11u << 20));

    auto none = platform_->open(u"\\\\.\\Q:", platform::Access::None, platform::Share::ReadWrite, true);
    EXPECT_FALSE(none.handle);
    EXPECT_EQ(none.error, platform::kErrorFileNotFound);
    // A query-only handle refuses pass-through, as an open without access rights does.
    auto handle = platform_->open(u"\\\\.\\E:", platform::Access::None, platform::Share::ReadWrite, true).handle;
    // 0x12 is the SCSI INQUIRY command, which only reads, so the refusal comes from the handle's
    // access and not from the command.
    uint8_t cdb[6] = {0x12};
    uint8_t data[36];
    EXPECT_EQ(handle->passThrough({cdb, 6, platform::Direction::FromDevice, data, 36, 3, true}).error,
              platform::kErrorAccessDenied);
}

TEST_F(FakeSysfs, RestartRescansTheScsiDevice) {
    uint32_t stickDisk = devnodeOf(InterfaceClass::Disk, dev("sdb"));
    EXPECT_TRUE(platform_->restartDevice(stickDisk));
    std::ifstream rescan(stickDisk_ / "rescan");
    std::string text;
    rescan >> text;
    EXPECT_EQ(text, "1");
    // A USB device is no SCSI unit and has no rescan file. The restart must fail and must not
    // create one.
    EXPECT_FALSE(platform_->restartDevice(devnodeOf(InterfaceClass::UsbDevice, usbPath("1-1.2"))));
    EXPECT_FALSE(platform_->restartDevice(0));
    EXPECT_FALSE(fs::exists(stick_ / "rescan"));
}

// A user may not ask for a rescan; opening the unit makes the kernel check for a new medium.
TEST_F(FakeSysfs, RestartOpensTheUnitsWhereNoRescanIsAllowed) {
    uint32_t stickDisk = devnodeOf(InterfaceClass::Disk, dev("sdb"));
    // The fallback needs a node that can really be opened, so an ordinary file stands in for it.
    file(dev("sdb"), "");
    fs::permissions(stickDisk_ / "rescan", fs::perms::owner_read);
    // Non-blocking, so that the read below fails at once instead of hanging if nothing was opened.
    // The watch must exist before the restart, as inotify reports only what happens afterwards.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dev("sdb").c_str(), IN_OPEN), 0);
    EXPECT_TRUE(platform_->restartDevice(stickDisk));
    alignas(inotify_event) char events[256];
    EXPECT_GT(::read(watch, events, sizeof events), 0) << "the disk unit was not opened";
    ::close(watch);
    // Root may write the rescan file despite its mode, so the restart would succeed without the
    // node. The failure case is checked for ordinary users alone.
    if (::geteuid() != 0) {
        fs::remove(dev("sdb"));
        EXPECT_FALSE(platform_->restartDevice(stickDisk)) << "nothing made the kernel look";
    }
}

TEST(Uevents, BecomeWindowsDeviceChangeEvents) {
    using platform::DeviceChange;
    struct Case {
        linuxplat::Uevent event;
        std::optional<std::pair<uint32_t, uint32_t>> change;
    };
    const uint32_t in = platform::kDbtDeviceArrival, out = platform::kDbtDeviceRemoveComplete;
    const uint32_t volume = platform::kDbtDevtypVolume, iface = platform::kDbtDevtypDeviceInterface;
    // A media change counts as arrival or removal depending on ID_CDROM_MEDIA, and a change
    // without DISK_MEDIA_CHANGE counts as nothing. Interface and bind events are dropped, so
    // plugging in one device is not reported several times.
    const Case cases[] = {
        {{"add", "block", "partition", "sdb1", {}}, std::pair{in, volume}},
        {{"remove", "block", "disk", "sdb", {}}, std::pair{out, volume}},
        {{"add", "block", "disk", "loop3", {}}, std::nullopt},
        {{"change", "block", "disk", "sr0", {{"DISK_MEDIA_CHANGE", "1"}, {"ID_CDROM", "1"}, {"ID_CDROM_MEDIA", "1"}}},
         std::pair{in, volume}},
        {{"change", "block", "disk", "sr0", {{"DISK_MEDIA_CHANGE", "1"}, {"ID_CDROM", "1"}}}, std::pair{out, volume}},
        {{"change", "block", "disk", "sdb", {}}, std::nullopt},
        {{"add", "usb", "usb_device", "1-1.2", {}}, std::pair{in, iface}},
        {{"remove", "usb", "usb_device", "1-1.2", {}}, std::pair{out, iface}},
        {{"add", "usb", "usb_interface", "1-1.2:1.0", {}}, std::nullopt},
        {{"bind", "usb", "usb_device", "1-1.2", {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto change = linuxplat::translateUevent(c.event);
        // Must be an ASSERT: the comparisons below dereference the expected value, which is empty
        // when the two disagree.
        ASSERT_EQ(change.has_value(), c.change.has_value()) << c.event.action << " " << c.event.sysname;
        if (change) {
            EXPECT_EQ(change->event, c.change->first);
            EXPECT_EQ(change->deviceType, c.change->second);
        }
    }
}

}  // namespace
