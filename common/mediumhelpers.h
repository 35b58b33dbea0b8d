// Size texts and the disc descriptor searches that both tools' windows share.
#pragma once

#include <cstdint>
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

}  // namespace kv
