// Size texts and the disc descriptor searches that both tools' windows share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kv {

// Returned by the descriptor searches when no block matches.
constexpr uint32_t kNoDescriptor = 0xFFFF;

// "1.5 KB", "2KB", "1000": at most four divisions by 1024, one decimal digit
// read from the remainder in thousandths (as the tools always showed it).
std::u16string convertUNLOG2DiskSize(uint64_t bytes);

// Offset of the first whole 2048-byte block with "CD001" at bytes 1-5.
uint32_t findCD001Position(const uint8_t* buffer, uint32_t byteCount);

// Offset of the first whole 2048-byte block holding a UDF primary volume
// descriptor (tag 1, version 2) whose character set name starts with "OSTA".
uint32_t findOSTAPosition(const uint8_t* buffer, uint32_t byteCount);

// Offset of the first whole 2048-byte block holding the UDF 1.02/1.50 partition contents
// identifier "+NSR02" (the letters NSR in either case) at bytes 25-30; kNoDescriptor
// when none does.
uint32_t findNSR02Position(const uint8_t* buffer, uint32_t byteCount);

// A volume is sized from its first two pieces of this many bytes each.
constexpr uint32_t kVolumeProbePieceBytes = 65536;

// Size in 2048-byte blocks of the volume whose first two 64 KiB pieces are given: the
// ISO 9660 volume space size from piece 1, else the UDF partition's start plus length
// from piece 1, then piece 2; 0 when no descriptor is found or the partition would end
// beyond the last 32-bit block number.
uint32_t probeVolumeSize(const uint8_t* piece1, const uint8_t* piece2);

// Reads `length` bytes at a byte offset of a volume into `buffer`; false when they could
// not be read whole.
using VolumeReader = std::function<bool(uint64_t offset, uint8_t* buffer, uint32_t length)>;

// The block of a UDF volume's first anchor volume descriptor pointer.
constexpr uint32_t kUdfAnchorBlock = 256;

// Size in 2048-byte blocks of a UDF 1.02/1.50 volume whose descriptor sequence lies past the
// first two pieces (mkudffs puts it at block 96): the sequence that the anchor at block 256
// names is searched for the partition descriptor, as probeVolumeSize searches the pieces.
// Only the anchor and at most one piece of the sequence are read; 0 when a read fails,
// the anchor is not one, or no partition descriptor of those versions is found.
uint32_t probeAnchoredUdfSize(const VolumeReader& read);

}  // namespace kv
