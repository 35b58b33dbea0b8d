// The simulated machine's text files: device descriptions, machine settings, registry values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf.h"
#include "platform/sim/machine.h"

namespace sim::text {

// The machine's files are UTF-8; damaged bytes read as U+FFFD.
inline std::u16string fromUtf8(std::string_view text) { return kv::utf8ToUtf16Lenient(text); }
inline std::string toUtf8(std::u16string_view text) { return kv::utf16ToUtf8(text); }
std::u16string fromAscii(std::string_view text);
bool equalsNoCase(std::u16string_view a, std::u16string_view b);

// Whole-file helpers; the write goes to a temporary file renamed over the target, so a
// reader in another process never sees half a file.
std::optional<std::string> readFile(const std::filesystem::path& path, std::string* error);
bool writeFileAtomic(const std::filesystem::path& path, std::string_view content, std::string* error);

enum class DeviceKind { Stick, Optical, UsbDisk };

struct DeviceDescription {
    DeviceKind kind = DeviceKind::Stick;
    bool plugged = true;
    // The letters the volumes had when last given, so that every machine opened on the
    // folder gives them again while they are free (0: none yet).
    char16_t cdromLetter = 0;
    char16_t diskLetter = 0;
    StickConfig stick;
    OpticalConfig optical;
    UsbDiskConfig usbDisk;
};

constexpr const char* kDescriptionFile = "device.txt";
constexpr const char* kSettingsFile = "machine.txt";
constexpr const char* kRegistryFile = "registry.ini";
constexpr const char* kChangesFile = "changes";
constexpr const char* kFlashFile = "flash.img";
constexpr const char* kStateFile = "controller.state";
constexpr const char* kDiskImageFile = "disk.img";

// What a description can hold and read back: false with a reason otherwise.
bool checkStick(const StickConfig& config, std::string* error);
bool checkUsbDisk(const UsbDiskConfig& config, std::string* error);

std::optional<DeviceDescription> parseDescription(std::string_view content, std::string* error);
std::string formatDescription(const DeviceDescription& description);

std::optional<MachineSettings> parseSettings(std::string_view content, std::string* error);
std::string formatSettings(const MachineSettings& settings);

// Registry values: "[HKLM\key]" / "[HKCU\key]" sections of "value=data" lines, UTF-8.
struct RegistryValue {
    std::string hive;  // "HKLM" or "HKCU"
    std::string key;
    std::string name;
    std::string data;
};
std::vector<RegistryValue> parseRegistry(std::string_view content);
std::string formatRegistry(const std::vector<RegistryValue>& values);

}  // namespace sim::text
