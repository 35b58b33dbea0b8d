// The messages between the programs and kvpassthrough, the helper that holds
// CAP_SYS_RAWIO so that a user may send the controller's vendor commands to a device
// the user has opened. The kernel refuses vendor opcodes to an unprivileged process
// whatever the node's permissions; the helper adds exactly that one opcode and nothing
// else: it acts only on a descriptor the program opened for reading and writing.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace linuxplat::rawio {

constexpr uint32_t kMagic = 0x4B565054;
constexpr uint32_t kMaxData = 65536;  // one piece of the largest sector transfer
constexpr uint8_t kVendorOpcode = 0xFC;
constexpr unsigned kSenseBytes = 32;
constexpr int kChannelFd = 3;  // where the helper finds its end of the socket pair

enum class Kind : uint8_t { Probe = 0, None = 1, ToDevice = 2, FromDevice = 3 };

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
    uint8_t reserved[2] = {};
    int32_t resid = 0;
    uint32_t dataLength = 0;
    uint8_t sense[kSenseBytes] = {};
};

// Why the helper refuses a request (an errno value), 0 when it may run it. `dataBytes`
// is what followed the request in its message; `device` and `openFlags` describe the
// descriptor that came with it.
int refusal(const Request& request, std::size_t dataBytes, const struct stat& device, int openFlags);

// Whether this process may send any SCSI command (root, or the capability).
bool hasRawioCapability();

}  // namespace linuxplat::rawio
