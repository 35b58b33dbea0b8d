// The shared picture of a drive's layout: filled by the partition tool's drive view,
// and in its CD part by the burning tool's multi-disc view. A value-initialised
// record is the zeroed one.
#pragma once

#include <cstdint>

#include "common/kvcmd.h"

namespace kv {

// One disc of the CD area; sectors count from the start of area 1.
struct CdSlot {
    uint32_t start = 0;
    uint32_t size = 0;
    char16_t label[64] = {};  // at most 32 characters, zero-terminated
    uint8_t fixed = 0;        // 1: write-protected ('F' in the settings record)
};

struct DriveLayout {
    uint32_t totalSectors = 0;
    uint32_t publicSectors = 0;
    uint32_t unitSectors = 0;
    uint32_t unitMB = 0;
    uint8_t partitionInfoCopy[256] = {};
    uint8_t hasPublic = 0;
    uint8_t hasSecurity = 0;
    uint8_t hasCd = 0;
    uint8_t hasKind4 = 0;
    PartitionEntry cdEntry;
    uint32_t cdSlotBytes = 0;
    uint32_t cdCount = 0;
    uint32_t activeCd = 0;
    CdSlot cdSlots[6] = {};
    PartitionEntry reservedEntry;
    PartitionEntry securityEntry;
    PartitionEntry kind4Entry;
    PartitionEntry settingsEntry;
    PartitionEntry cachingEntry;
    PartitionEntry publicEntry;
};

}  // namespace kv
