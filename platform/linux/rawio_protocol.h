// The messages between the programs and kvpassthrough, the helper that holds
// CAP_SYS_RAWIO so that a user may send the controller's vendor commands to a KV stick's
// unit the user has opened. The kernel refuses vendor opcodes to an unprivileged process
// whatever the node's permissions, and refuses SG_IO on partitions; the helper adds the
// vendor commands the programs send, and only on the whole-device node of a KV stick's
// disk or CD-ROM unit opened for reading and writing. Through the CD-ROM unit go only the
// commands that burn, save and choose the default disc; commands that lay the stick out or
// write its disk areas need the disk unit, as a user's access to the disk node says.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace linuxplat::rawio {

constexpr uint32_t kMagic = 0x4B565054;
constexpr uint32_t kMaxData = 65536;  // one piece of the largest sector transfer
constexpr uint8_t kVendorOpcode = 0xFC;
constexpr unsigned kSenseBytes = 32;
constexpr int kChannelFd = 3;  // where the helper finds its end of the socket pair
constexpr uint32_t kMaxTimeoutSeconds = 10;  // the executors' time-out, the longest any command has

enum class Kind : uint8_t { Probe = 0, None = 1, ToDevice = 2, FromDevice = 3 };

// Why the helper refused a request; each one reaches the program in the reply.
enum class Refusal : uint8_t {
    None = 0,
    Malformed,           // a message that does not parse, or data that does not match it
    SeveralDescriptors,  // a request carries exactly one descriptor
    NoDescriptor,
    NotVendorCommand,    // another opcode or block length
    UnknownCommand,      // a vendor block the programs never send
    NotOpenReadWrite,
    NotDevice,           // a file, pipe, socket
    NotScsiUnit,         // loop, NVMe, memory devices and the like
    Partition,
    NotUsb,
    NotUsbStorage,       // a USB device bound to another driver
    OtherVendor,
    NeedsDiskUnit,       // a layout or disk-area command sent through the CD-ROM unit
};
const char* refusalText(Refusal refusal);

// Followed by dataLength bytes for data to the device; carries one descriptor.
struct Request {
    uint32_t magic = kMagic;
    Kind kind = Kind::Probe;
    uint8_t cdbLength = 0;
    uint8_t cdb[16] = {};
    uint8_t reserved[2] = {};
    uint32_t dataLength = 0;
    uint32_t timeoutSeconds = 0;
};

// Followed by dataLength bytes of data from the device. A probe's error is 0 when the
// helper holds its capability.
struct Reply {
    uint32_t magic = kMagic;
    int32_t error = 0;  // errno of a refused or failed request; 0 when SG_IO ran
    uint8_t status = 0;
    uint8_t senseLength = 0;
    uint16_t hostStatus = 0;
    uint16_t driverStatus = 0;
    Refusal refusal = Refusal::None;
    uint8_t reserved = 0;
    int32_t resid = 0;
    uint32_t dataLength = 0;
    uint8_t sense[kSenseBytes] = {};
};

// The two units of a stick.
enum class Unit : uint8_t { Disk, Cdrom };

// One vendor command the programs send: tag, sub-code and the value of byte 3 (area or
// mode), its direction, how the count of bytes 8-9 relates to the data, and whether it
// may go through the CD-ROM unit.
enum class Count : uint8_t { Sectors, Bytes, Fixed };
struct CommandRule {
    char tag[4];
    uint8_t subCode;
    uint8_t selector;
    Kind kind;
    Count count;
    uint16_t fixedCount;   // Count::Fixed: the count field
    uint16_t fixedLength;  // Count::Fixed: the largest data length
    bool throughCdrom;
};
std::span<const CommandRule> commandRules();

// The rule a vendor block with this data falls under; nullptr for one the programs never send.
const CommandRule* ruleFor(const uint8_t* cdb16, Kind kind, uint32_t dataLength);

// The message itself: Refusal::None when it is a request the helper may run on some unit.
// `dataBytes` is what followed the request in its message.
Refusal messageRefusal(const Request& request, std::size_t dataBytes);

// What a descriptor is, found from its device number through sysfs.
struct UnitInfo {
    Refusal refusal = Refusal::None;
    Unit unit = Unit::Disk;
    std::filesystem::path usbDevice;  // the stick
};
// `vendorId`: four hex digits, any case.
UnitInfo identifyUnit(const std::filesystem::path& sysRoot, const struct stat& device, const std::string& vendorId);

// The whole judgement of a request on a descriptor with these open flags.
Refusal refusal(const Request& request, std::size_t dataBytes, const struct stat& device, int openFlags,
                const std::filesystem::path& sysRoot, const std::string& vendorId);

// Whether this process may send any SCSI command now (root, or the capability effective).
bool hasRawioCapability();
// Whether the capability is this process's to raise (the helper keeps it lowered).
bool mayRaiseRawioCapability();

}  // namespace linuxplat::rawio
