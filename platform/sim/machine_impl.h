// The simulated machine's inner parts, shared by the files that make it up: the devices,
// the device tree's nodes and the machine's state. Not for use outside platform/sim.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/sim/flash.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_text.h"

namespace sim {

// Device nodes of the fixed part of the tree (the root and the two host controllers), and the
// first one free for hubs and devices.
constexpr uint32_t kRootNode = 1;
constexpr uint32_t kStorageControllerNode = 2;
constexpr uint32_t kUsbControllerNode = 3;
constexpr uint32_t kFirstFreeNode = 16;

inline void setError(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
}

// One device of the machine. Its numbers (device nodes, device numbers) are given when the
// device first joins the machine and stay for the session, as a real system keeps them.
struct Device {
    std::string name;
    text::DeviceKind kind = text::DeviceKind::Stick;
    bool system = false;  // the system disk
    std::filesystem::path dir;
    text::DeviceDescription description;
    bool plugged = false;
    uint64_t generation = 0;  // bumped at each unplug, so that older handles go stale

    uint32_t usbNode = 0, diskNode = 0, cdNode = 0;  // 0: the device has no such part
    uint32_t diskNumber = 0, cdNumber = 0;
    char16_t diskLetter = 0, cdLetter = 0;
    char16_t lastDiskLetter = 0, lastCdLetter = 0;
    uint32_t hub = 0;
    int port = kAutoPort;

    // Stick
    std::unique_ptr<FileFlash> flash;
    std::unique_ptr<KvController> controller;
    uint64_t commands = 0;
    uint32_t writesOk = 0, readsOk = 0;
    // Tries each fault has failed, for the faults that recover.
    uint32_t writesFailed = 0, readsFailed = 0, subCodesFailed = 0, timeoutsFailed = 0;
    std::vector<CommandRecord> log;
    // Optical drive: the image, kept open.
    int imageFd = -1;
    uint64_t imageBytes = 0;
    // Ordinary USB disk
    std::unique_ptr<FileFlash> diskImage;

    ~Device();

    const StickConfig& stick() const { return description.stick; }
    std::string model() const {
        if (system) return "SIM SYSTEM DISK";
        switch (kind) {
        case text::DeviceKind::Stick: return description.stick.model;
        case text::DeviceKind::Optical: return description.optical.model;
        case text::DeviceKind::UsbDisk: return description.usbDisk.model;
        }
        return {};
    }
    bool onUsb() const { return usbNode != 0; }

    std::u16string usbInstanceId() const;
    std::u16string serial16() const;
    std::u16string usbInterfacePath() const;
    std::u16string storageInstanceId(bool cdrom) const;
    std::u16string storageInterfacePath(bool cdrom) const;
    std::u16string friendlyName(bool cdrom) const;
    uint32_t busType() const;
};

struct Hub {
    uint32_t devnode = 0;
    std::u16string instanceId;
    std::u16string path;
};

struct Node {
    uint32_t parent = 0;
    std::u16string instanceId;
    std::optional<std::u16string> friendlyName;
    std::u16string driver;
};

enum class Role : uint8_t { Disk, Cdrom, UsbDevice, Hub, Bare };

struct Machine::Impl : std::enable_shared_from_this<Machine::Impl> {
    std::filesystem::path folder;
    bool fakeClock = false;
    MachineSettings settings;
    std::vector<std::string> warnings;
    std::vector<std::shared_ptr<Device>> devices;  // the system disk first, then by load or add order
    std::vector<Hub> hubs;
    std::vector<BareVolume> bareVolumes;
    std::map<uint32_t, Node> nodes;
    uint32_t nextNode = kFirstFreeNode;
    uint32_t nextDiskNumber = 0, nextCdNumber = 0;
    bool recording = false;

    std::vector<uint32_t> pauses;
    uint64_t virtualMs = 0;
    std::mt19937 random{std::random_device{}()};

    std::function<void(const platform::DeviceChange&)> listener;
    std::vector<platform::DeviceChange> pending;
    int epollFd = -1, eventFd = -1, inotifyFd = -1;

    std::shared_ptr<std::set<std::u16string>> instanceNames = std::make_shared<std::set<std::u16string>>();
    std::vector<text::RegistryValue> registry;
    std::unique_ptr<platform::CodePage> codePage;

    ~Impl();

    // ---------------------------------------------------------------- events (machine_notifications.cpp)

    void queue(uint32_t event, uint32_t deviceType);
    void queueArrival(const Device& d);
    void queueRemoval(const Device& d, char16_t cdLetter, char16_t diskLetter);
    // Opens the descriptors that wake a waiting program: queued events and the folder's changes.
    void watchFolder();

    // ---------------------------------------------------------------- the device tree (machine_tree.cpp)

    // The root, the host controllers and the first hub, present before any device.
    void plantTree();
    bool letterTaken(char16_t l) const;
    char16_t takeLetter(char16_t previous);
    Hub& hubAt(uint32_t index);
    bool portTaken(uint32_t hub, int port, const Device* except) const;
    void assignNumbers(Device& d);
    bool connect(Device& d, std::string* error);
    void disconnect(Device& d);

    // ---------------------------------------------------------------- the device store (machine_store.cpp)

    std::shared_ptr<Device> find(const std::string& name) const;
    // Inspection also knows the system disk.
    std::shared_ptr<Device> inspect(const std::string& name) const;
    bool saveDescription(Device& d, std::string* error);
    void saveControllerState(Device& d);
    // The controller store as the folder holds it, when another machine changed it: a
    // store that cannot be read leaves the one in memory.
    void takeStoredState(Device& d);
    bool openOpticalImage(Device& d, std::string* error);
    // Makes a device from its folder; the caller adds it to the machine.
    std::shared_ptr<Device> loadDevice(const std::string& name, std::string* error);
    bool makeController(Device& d, std::string* error);
    static uint16_t defaultVendorId();
    static std::string serialFromName(const std::string& name);
    bool newDeviceFolder(const std::string& name, std::string* error);
    void removeDeviceFolder(const std::string& name);
    std::shared_ptr<Device> newDevice(const std::string& name, text::DeviceKind kind);
    // The last step of adding a device from a program: undone whole when a step failed.
    bool finishAdd(const std::shared_ptr<Device>& d, bool ok);
    bool addDevice(std::shared_ptr<Device> d, bool plugged, std::string* error);
    // Picks up what another process changed in the folder: devices added, removed,
    // plugged, unplugged, a new optical image, new faults.
    void reload();
    std::vector<std::string> deviceFolders() const;

    // ---------------------------------------------------------------- the stick's command stream (machine_handles.cpp)

    // wire: the block came over USB, which carries neither the host's path nor its time-out.
    platform::IoResult stickCommand(const std::shared_ptr<Device>& d, const platform::PassThrough& r,
                                    bool wire = false);
    platform::IoResult runStickCommand(Device& d, const StickFaults& f, const platform::PassThrough& r, bool wire);

    // ---------------------------------------------------------------- time and code pages (machine_shell.cpp)

    void sleep(uint32_t ms);
    // The converter of the code page the settings name now.
    platform::CodePage& currentCodePage();
};

}  // namespace sim
