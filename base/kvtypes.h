// Records shared by the device access layer and both tools. They are plain
// structures with fixed-size fields so that a zeroed table is a valid, empty one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

constexpr std::size_t kDriveSlots = 26;
constexpr std::size_t kInterfaceRecords = 58;
constexpr std::size_t kUsbRecords = 58;
constexpr std::size_t kPathUnits = 260;
constexpr std::size_t kInstanceIdUnits = 256;
constexpr std::size_t kInquiryLength = 134;
constexpr std::size_t kSectorSize = 512;
constexpr std::size_t kMaxPieceBytes = 65536;
constexpr std::size_t kMaxPieceSectors = 128;

// Windows drive types and storage bus type, as the drive table records them.
constexpr uint32_t kDriveRemovable = 2;
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kDriveRemote = 4;
constexpr uint32_t kDriveCdrom = 5;
constexpr uint32_t kBusTypeUsb = 7;

struct VendorCommand {
    uint8_t cdbLength = 0;
    uint8_t status = 0;  // 0 accepted, 4 bad parameters
    uint32_t lastError = 0;
    uint32_t transferLength = 0;
    void* dataPointer = nullptr;
    uint8_t cdb[16] = {};
};

struct DriveRecord {
    char16_t driveLetter[3];
    uint32_t driveType;
    uint32_t deviceNumber;
    uint8_t onSystemDisk;
    char16_t interfacePath[kPathUnits];
    char16_t hubPath[kPathUnits];
    char16_t friendlyName[kPathUnits];
    char16_t parentInstanceId[kInstanceIdUnits];
    uint32_t parentDevnode;
    uint32_t busType;
    uint8_t inquiryData[kInquiryLength];
    uint8_t pmIndex;
    uint8_t nftlIndex;
    char controllerName[16];
    uint8_t bigEndianEntries;
    uint8_t inquiryOk;
    uint8_t pmInfo[16];
};

struct StorageInterfaceRecord {
    char16_t devicePath[kPathUnits];
    uint32_t deviceNumber;
    uint32_t interfaceType;  // 3 disk, 5 CD-ROM
    char16_t friendlyName[kPathUnits];
    uint32_t parentDevnode;
    char16_t parentInstanceId[kInstanceIdUnits];
};

struct UsbDeviceRecord {
    char16_t devicePath[kPathUnits];
    char16_t hubPath[kPathUnits];
    uint32_t devnode;
};

// Partition kinds; the same code selects the area in sector commands.
enum PartitionKind : uint8_t {
    kKindEmpty = 0,
    kKindCdrom = 1,
    kKindReservedUnit = 2,
    kKindSecure = 3,
    kKindFour = 4,
    kKindSettings = 5,
    kKindCaching = 6,
    kKindPublic = 7,
};

// Text helpers for the fixed UTF-16 fields: copy cuts to the field, keeping a terminator.
template <std::size_t N>
void setField(char16_t (&field)[N], const char16_t* text, std::size_t length) {
    std::size_t n = length < N - 1 ? length : N - 1;
    for (std::size_t i = 0; i < n; ++i) field[i] = text[i];
    for (std::size_t i = n; i < N; ++i) field[i] = 0;
}

template <std::size_t N>
std::size_t fieldLength(const char16_t (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != 0) ++n;
    return n;
}

}  // namespace kv
