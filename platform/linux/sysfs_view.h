// The system's drives and USB devices as sysfs (and the udev database) show them, mapped
// onto the views that discovery joins: lettered volumes, disk and CD-ROM interfaces,
// USB devices and hubs, device nodes with parents and instance IDs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace linuxplat {

// Where the system's views live; tests point them into a fake tree.
struct SystemRoots {
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
    std::filesystem::path udevData = "/run/udev/data";
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
};

struct BlockDevice {
    std::string name;  // "sdb1"
    std::string disk;  // the whole disk: "sdb"
    bool partition = false;
    bool cdrom = false;
    bool removable = false;
    bool fileSystem = false;
    uint32_t diskMajor = 0, diskMinor = 0;
    std::filesystem::path deviceDir;  // the disk's device in sysfs (a SCSI device, an NVMe namespace)
    std::filesystem::path usbDevice;  // the USB device above it; empty when not on USB
};

struct UsbDevice {
    std::string name;  // "1-1.2", "usb1"
    std::filesystem::path dir;
    bool hub = false;
    bool rootHub = false;
};

// Windows' storage bus types as the adapter query reports them (USB: kv::kBusTypeUsb).
constexpr uint32_t kBusTypeUnknown = 0;
constexpr uint32_t kBusTypeSata = 11;
constexpr uint32_t kBusTypeNvme = 17;

class SysfsView {
public:
    explicit SysfsView(SystemRoots roots);

    const SystemRoots& roots() const { return roots_; }

    // Reads the tree again; letters of volumes still present are kept.
    void rescan();

    // --- volumes
    std::vector<char16_t> letters() const;
    const BlockDevice* volume(char16_t letter) const;
    uint32_t driveType(char16_t letter) const;

    // --- block devices by name, for handles and interfaces
    const BlockDevice* block(const std::string& name) const;
    const std::vector<BlockDevice>& blocks() const { return blocks_; }
    static uint32_t deviceNumber(const BlockDevice& b) { return b.diskMajor << 20 | b.diskMinor; }
    uint32_t busType(const BlockDevice& b) const;

    // --- interfaces and device nodes
    std::vector<platform::InterfaceEntry> interfaces(platform::InterfaceClass cls);
    std::optional<std::u16string> friendlyName(uint32_t devnode) const;
    std::optional<std::u16string> driverKey(uint32_t devnode) const;
    std::optional<uint32_t> parent(uint32_t devnode);
    std::optional<std::u16string> instanceId(uint32_t devnode) const;
    std::optional<std::filesystem::path> devnodePath(uint32_t devnode) const;
    // Stable for the life of the view: the same sysfs device always gets the same number.
    uint32_t devnodeOf(const std::filesystem::path& sysfsDevice);

    // --- USB
    std::filesystem::path usbDevicesDir() const { return roots_.sys / "bus/usb/devices"; }
    const UsbDevice* usb(const std::string& name) const;
    // The driver key of the device on a hub's port (ports count from 1, as connections do).
    std::optional<std::u16string> hubPortDriverKey(const std::string& hubName, uint32_t port) const;

private:
    void scanBlocks();
    void scanUsb();
    void assignLetters();
    std::optional<std::string> rootBlockName() const;
    bool hasFileSystem(uint32_t major, uint32_t minor, const std::string& name) const;
    const BlockDevice* blockOfDevnode(uint32_t devnode) const;

    SystemRoots roots_;
    std::vector<BlockDevice> blocks_;
    std::vector<UsbDevice> usb_;
    std::map<char16_t, std::string> letters_;  // letter -> block device name
    std::vector<std::filesystem::path> devnodes_;  // devnode n is devnodes_[n - 1]
};

}  // namespace linuxplat
