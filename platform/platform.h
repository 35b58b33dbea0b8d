// The platform seam: everything the programs need from the operating system.
// Implementations answer primitive questions only; the algorithms built on them
// live in common/ and exist once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Windows' system error codes, as the platform's calls report them.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorDeviceNotConnected = 1167;  // the handle's device has gone

enum class Access : uint8_t { None, Read, ReadWrite };
enum class Share : uint8_t { Read, ReadWrite };
enum class Direction : uint8_t { ToDevice = 0, FromDevice = 1 };

struct IoResult {
    bool ok = false;
    uint32_t error = 0;  // the system's error code when !ok
};

// One SCSI pass-through request. `direct` selects the direct form (the data goes
// straight to the caller's buffer); the buffered form copies through a request
// buffer whose data area starts at byte 80.
struct PassThrough {
    const uint8_t* cdb = nullptr;
    uint8_t cdbLength = 0;
    Direction direction = Direction::FromDevice;
    void* data = nullptr;
    uint32_t dataLength = 0;
    uint32_t timeoutSeconds = 0;
    bool direct = true;
};

// An open drive, device interface or hub. Closed by its destructor.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    virtual IoResult passThrough(const PassThrough& request) = 0;
    // Storage queries used by discovery.
    virtual std::optional<uint32_t> storageDeviceNumber() = 0;
    virtual std::optional<uint32_t> adapterBusType() = 0;
    // Hubs only: the driver key of the device on a connection.
    virtual std::optional<std::u16string> connectionDriverKey(uint32_t connection) = 0;
    // Raw volume read at a byte offset; bytesRead may be short at the end of the medium.
    virtual IoResult read(uint64_t offset, void* buffer, uint32_t length, uint32_t& bytesRead) = 0;
};

using Handle = std::unique_ptr<DeviceHandle>;

struct OpenResult {
    Handle handle;       // empty on failure
    uint32_t error = 0;  // the system's error code when the open failed
};

enum class InterfaceClass : uint8_t { Disk, Cdrom, UsbDevice, UsbHub };
enum class DeviceProperty : uint8_t { FriendlyName, Driver };

struct InterfaceEntry {
    std::u16string path;
    uint32_t devnode = 0;
    uint32_t detailSize = 0;  // bytes of the interface detail; 0 when it cannot be read
};

enum class Hive : uint8_t { LocalMachine, CurrentUser };

struct OsVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
};

struct LocalTime {
    uint16_t year = 0, month = 0, day = 0, dayOfWeek = 0;
    uint16_t hour = 0, minute = 0, second = 0, millisecond = 0;
};

// A held single-instance name; released by its destructor.
class InstanceGuard {
public:
    virtual ~InstanceGuard() = default;
};

// Windows' device-change event numbers, as the windows receive them.
constexpr uint32_t kWmDeviceChange = 0x219;
constexpr uint32_t kDbtDeviceArrival = 0x8000;
constexpr uint32_t kDbtDeviceRemoveComplete = 0x8004;
constexpr uint32_t kDbtDevNodesChanged = 0x0007;
constexpr uint32_t kDbtDevtypVolume = 2;
constexpr uint32_t kDbtDevtypPort = 3;
constexpr uint32_t kDbtDevtypDeviceInterface = 5;

struct DeviceChange {
    uint32_t event = 0;       // WParam
    uint32_t deviceType = 0;  // dbch_devicetype of the broadcast header; 0 when there is none
};

class Platform {
public:
    virtual ~Platform() = default;

    // --- drives and devices
    virtual OpenResult open(std::u16string_view path, Access access, Share share, bool noBuffering) = 0;
    virtual std::vector<char16_t> logicalDrives() = 0;  // letters, in order
    virtual uint32_t driveType(char16_t letter) = 0;
    virtual std::optional<std::u16string> dosDeviceTarget(char16_t letter) = 0;
    virtual std::u16string systemDirectory() = 0;
    // nullopt when the interface list cannot be had.
    virtual std::optional<std::vector<InterfaceEntry>> presentInterfaces(InterfaceClass cls) = 0;
    virtual std::optional<std::u16string> deviceProperty(uint32_t devnode, DeviceProperty property) = 0;
    virtual std::optional<uint32_t> parentDevnode(uint32_t devnode) = 0;
    virtual std::optional<std::u16string> instanceId(uint32_t devnode) = 0;
    // Property-change restart of a device, so that the system takes up a new medium.
    virtual bool restartDevice(uint32_t devnode) = 0;
    // The file systems in use on the disks of a USB device (its device node), each named as
    // the user finds it to unmount; empty when none is.
    virtual std::vector<std::u16string> mountedVolumes(uint32_t usbDevnode) = 0;

    // --- shell services
    virtual std::optional<std::u16string> templatesFolder() = 0;
    virtual std::u16string programFolder() = 0;
    virtual std::u16string programFile() = 0;
    // Four version numbers of a program file; nullopt without version information.
    virtual std::optional<std::array<uint16_t, 4>> fileVersion(std::u16string_view path) = 0;
    virtual std::optional<OsVersion> osVersion() = 0;
    virtual std::optional<std::u16string> readRegistryString(Hive hive, std::u16string_view key,
                                                             std::u16string_view value) = 0;
    virtual bool writeRegistryString(Hive hive, std::u16string_view key, std::u16string_view value,
                                     std::u16string_view data) = 0;
    // Opens a key for writing and closes it at once: 0, or the system's error code.
    virtual uint32_t probeRegistryWrite(Hive hive, std::u16string_view key) = 0;
    virtual uint32_t ansiCodePage() = 0;
    virtual std::u16string ansiToWide(std::string_view bytes) = 0;
    virtual std::string wideToAnsi(std::u16string_view text) = 0;
    // Empty when another holder has the name.
    virtual std::unique_ptr<InstanceGuard> acquireInstance(std::u16string_view name) = 0;

    // --- time; injectable so tests run the retry pauses on a fake clock
    virtual LocalTime localTime() = 0;
    virtual void sleepMs(uint32_t milliseconds) = 0;

    // --- device-change notifications: a descriptor to watch (or -1), drained by
    // pollNotifications(), which calls the listener once per change.
    virtual void setDeviceChangeListener(std::function<void(const DeviceChange&)> listener) = 0;
    virtual int notificationFd() = 0;
    virtual void pollNotifications() = 0;
};

// The platform the programs run on: installed once at start (or per test).
Platform& current();
void setCurrent(Platform* platform);

// Installs a platform for a scope, restoring the previous one afterwards.
class ScopedPlatform {
public:
    explicit ScopedPlatform(Platform& p);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    Platform* previous_;
};

// The simulated machine named by KV_SIM_MACHINE when that is set, else the real one.
std::unique_ptr<Platform> createFromEnvironment();

}  // namespace platform
