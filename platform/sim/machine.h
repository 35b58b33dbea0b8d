// The simulated machine: a folder of simulated sticks, optical drives and disks.
//
// A machine folder holds one folder per device (each with a "device.txt"), the machine's
// settings ("machine.txt"), its registry values ("registry.ini"), a home folder with the
// Templates folder, and a change counter ("changes") that a running program watches, so that
// kvsim in another process can plug, unplug and re-medium devices under it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/kv_controller.h"

namespace sim {

// Faults injected into one stick's command stream. Counters run from the machine's load.
// A fault with its `...Tries` set fails that many tries and then recovers for good;
// without, it keeps failing.
struct StickFaults {
    struct AreaFault {
        uint8_t area = 0;
        uint32_t afterPieces = 0;  // this many sector commands of the area succeed, the rest fail
    };
    struct SubCodeFault {
        std::string tag;  // "P.M.", "NFTL" or "INQU"; empty: any command set
        uint8_t subCode = 0;
    };
    std::optional<AreaFault> failWrites;
    std::optional<AreaFault> failReads;
    std::optional<SubCodeFault> failSubCode;
    bool noInquiry = false;                  // the vendor inquiry finds no controller
    std::optional<uint32_t> timeoutAfter;    // commands after this many time out
    std::optional<uint32_t> writeTries, readTries, subCodeTries, timeoutTries;
    std::optional<uint32_t> unplugAfter;     // the stick leaves after this many commands
    // On the wire, data-in vendor commands (of command set `tag`; empty: any) answer this
    // many bytes fewer than asked, with good status.
    struct ShortReadFault {
        std::string tag;
        uint32_t bytes = 0;
    };
    std::optional<ShortReadFault> shortReads;

    bool any() const {
        return failWrites || failReads || failSubCode || noInquiry || timeoutAfter || unplugAfter || shortReads;
    }
};

constexpr int kAutoPort = -1;

struct StickConfig {
    std::string model = "KV Flash Disk";  // product name; the friendly names derive from it
    uint16_t vendorId = 0;                // 0: the build's controller vendor ID
    uint16_t productId = 0x2000;
    std::string serial;                   // empty: made from the device's folder name
    uint32_t hub = 0;
    int port = kAutoPort;                 // hub connection 0-7, or the first free one
    bool publicDiskLettered = true;       // false: a disk interface with no volume
    bool cdromLettered = true;            // false: a CD-ROM interface with no volume
    bool publicDiskMounted = false;       // the system has the public disk's file system in use
    ControllerConfig controller;
    StickFaults faults;
};

struct OpticalConfig {
    std::string model = "SIM DVD-RW";
    std::filesystem::path image;  // empty: no disc in the drive
};

struct UsbDiskConfig {
    std::string model = "Generic Flash Disk";
    uint16_t vendorId = 0x0781;
    uint16_t productId = 0x5567;
    std::string serial;
    uint32_t hub = 0;
    int port = kAutoPort;
    uint64_t sizeBytes = 8ull << 30;
};

// A lettered volume with no device of its own (network share, floppy, RAM disk): for tests.
struct BareVolume {
    char16_t letter = 0;
    uint32_t driveType = 0;
    std::u16string dosTarget;                // empty: the DOS-device query fails
    std::optional<uint32_t> deviceNumber;    // nullopt: the number query fails
    uint32_t busType = 0;
};

struct MachineSettings {
    std::string languageCode = "0409";            // system language, as the registry gives it
    uint32_t codePage = 1252;                     // the system ANSI code page
    std::optional<platform::OsVersion> windowsVersion = platform::OsVersion{6, 1};
    std::string programVersion;                   // empty: the build's version; "none": no version
    std::filesystem::path programFolder;          // empty: the running program's folder
    uint32_t rightsProbeError = 0;                // answer of the registry rights probe
    bool elevated = true;                         // false: read-write opens of drives are refused
    bool systemDiskOnUsb = false;                 // the system disk hangs on USB (bus type 7)
};

// One command that reached a stick, as tests inspect them.
struct CommandRecord {
    std::array<uint8_t, 16> cdb{};
    uint32_t dataLength = 0;
    bool direct = true;
    bool ok = false;
};

// The machine's own system disk (C:), by the name the inspection calls take.
inline constexpr const char* kSystemDiskName = "system-disk";

class Machine : public platform::Platform {
public:
    // Opens (or starts) the machine kept in a folder. fakeClock: sleeps are recorded and
    // advance virtual time instead of waiting. nullptr with a reason in *error on failure.
    static std::unique_ptr<Machine> open(const std::filesystem::path& folder, bool fakeClock = false,
                                         std::string* error = nullptr);
    ~Machine() override;

    const std::filesystem::path& folder() const;
    const MachineSettings& settings() const;
    bool setSettings(const MachineSettings& settings, std::string* error = nullptr);
    // Device folders that could not be read when the machine was loaded, with the reasons.
    const std::vector<std::string>& warnings() const;

    // --- building machines (tests and kvsim). Names are device folder names.
    bool addStick(const std::string& name, const StickConfig& config, std::string* error = nullptr);
    bool addOpticalDrive(const std::string& name, const OpticalConfig& config, std::string* error = nullptr);
    bool addUsbDisk(const std::string& name, const UsbDiskConfig& config, std::string* error = nullptr);
    void addBareVolume(const BareVolume& volume);  // not kept in the folder
    bool loadOpticalImage(const std::string& name, const std::filesystem::path& image,
                          std::string* error = nullptr);
    bool setFaults(const std::string& name, const StickFaults& faults, std::string* error = nullptr);
    // The system takes the stick's public disk into use (mounts it), or gives it up.
    bool setMounted(const std::string& name, bool mounted, std::string* error = nullptr);
    // Plugging raises the device-change events Windows would; they are delivered by
    // pollNotifications().
    bool plug(const std::string& name, std::string* error = nullptr);
    bool unplug(const std::string& name, std::string* error = nullptr);

    // --- inspection
    std::vector<std::string> deviceNames() const;  // in letter order
    bool isStick(const std::string& name) const;
    bool isPlugged(const std::string& name) const;
    KvController* controller(const std::string& name);
    const StickConfig* stickConfig(const std::string& name) const;
    std::filesystem::path flashImagePath(const std::string& name) const;
    // Paths of a device's interfaces, empty when it has none of that class.
    std::u16string diskInterfacePath(const std::string& name) const;
    std::u16string cdromInterfacePath(const std::string& name) const;
    std::optional<char16_t> diskLetter(const std::string& name) const;
    std::optional<char16_t> cdromLetter(const std::string& name) const;
    // A handle on a stick's controller, as its CD-ROM interface gives one (read and write).
    platform::Handle openStick(const std::string& name);
    // A vendor command that reached a stick over the USB wire (kvgadget): faults and counters
    // as for openStick's handle; the controller checks the block without the host's path and
    // time-out, which the wire does not carry. `missing`: the bytes at the end of a data-in
    // answer that the stick does not send (a short-reads fault), 0 otherwise.
    platform::IoResult wireCommand(const std::string& name, const platform::PassThrough& request,
                                   uint32_t* missing = nullptr);
    // Pass-through commands that reached a device since the load (or the last reset); for a
    // stick, those that reached its controller side, faults included.
    uint64_t commandCount(const std::string& name) const;
    void recordCommands(bool on);
    std::vector<CommandRecord> commandLog(const std::string& name) const;
    void resetCommandCounts();
    // Fake clock only: every pause asked for, in milliseconds, and the virtual time passed.
    const std::vector<uint32_t>& pauses() const;
    void clearPauses();
    uint64_t virtualMilliseconds() const;

    // --- platform::Platform
    platform::OpenResult open(std::u16string_view path, platform::Access access, platform::Share share,
                              bool noBuffering) override;
    std::vector<char16_t> logicalDrives() override;
    uint32_t driveType(char16_t letter) override;
    std::optional<std::u16string> dosDeviceTarget(char16_t letter) override;
    std::u16string systemDirectory() override;
    std::optional<std::vector<platform::InterfaceEntry>> presentInterfaces(platform::InterfaceClass cls) override;
    std::optional<std::u16string> deviceProperty(uint32_t devnode, platform::DeviceProperty property) override;
    std::optional<uint32_t> parentDevnode(uint32_t devnode) override;
    std::optional<std::u16string> instanceId(uint32_t devnode) override;
    bool restartDevice(uint32_t devnode) override;
    std::vector<std::u16string> mountedVolumes(uint32_t usbDevnode) override;

    std::optional<std::u16string> templatesFolder() override;
    std::u16string programFolder() override;
    std::u16string programFile() override;
    std::optional<std::array<uint16_t, 4>> fileVersion(std::u16string_view path) override;
    std::optional<platform::OsVersion> osVersion() override;
    std::optional<std::u16string> readRegistryString(platform::Hive hive, std::u16string_view key,
                                                     std::u16string_view value) override;
    bool writeRegistryString(platform::Hive hive, std::u16string_view key, std::u16string_view value,
                             std::u16string_view data) override;
    uint32_t probeRegistryWrite(platform::Hive hive, std::u16string_view key) override;
    uint32_t ansiCodePage() override;
    std::u16string ansiToWide(std::string_view bytes) override;
    std::string wideToAnsi(std::u16string_view text) override;
    std::unique_ptr<platform::InstanceGuard> acquireInstance(std::u16string_view name) override;

    platform::LocalTime localTime() override;
    void sleepMs(uint32_t milliseconds) override;

    void setDeviceChangeListener(std::function<void(const platform::DeviceChange&)> listener) override;
    int notificationFd() override;
    void pollNotifications() override;

    struct Impl;

private:
    explicit Machine(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;  // handles hold it weakly and fail once the machine is gone
};

// A machine on a fake clock in a fresh temporary folder, which goes with it: for tests.
class ScratchMachine {
public:
    ScratchMachine();  // aborts when no temporary folder can be had
    ~ScratchMachine();
    ScratchMachine(const ScratchMachine&) = delete;
    ScratchMachine& operator=(const ScratchMachine&) = delete;

    Machine& operator*() { return *machine_; }
    Machine* operator->() { return machine_.get(); }
    const std::filesystem::path& folder() const { return folder_; }
    // Drops the machine and opens the folder again, as a new process would.
    void reopen();

private:
    std::filesystem::path folder_;
    std::unique_ptr<Machine> machine_;
};

// Opens the machine kept in an existing folder, for a program that runs on it; nullptr, with
// the reason on standard error, when the folder does not exist or cannot be read.
std::unique_ptr<platform::Platform> loadMachine(const std::filesystem::path& folder);

// The machine folder's change counter: kvsim bumps it after each change it makes, so that a
// program running on the machine picks the change up.
bool bumpChangeCounter(const std::filesystem::path& machineFolder);

// Size texts of the device descriptions and kvsim: a whole number of bytes with an optional
// unit KiB, MiB, GiB or TiB ("4GiB", "700MiB", "65536"), or of sectors with "s" ("8192s").
std::optional<uint64_t> parseSize(std::string_view text);

// One fault, as device descriptions and kvsim spell it:
//   fail-write AREA N | fail-read AREA N | fail-subcode [TAG] CODE | no-inquiry |
//   timeout-after N | unplug-after N
// where the first four that fail tries may end in "for TRIES".
// Adds it to faults; false with a reason on a bad text.
bool addFaultText(StickFaults& faults, std::string_view text, std::string* error = nullptr);
std::vector<std::string> faultTexts(const StickFaults& faults);

}  // namespace sim
