// kvsim's starting layouts, written through the controller's own commands, and its
// sparse-aware extraction of flash ranges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/kvcmd.h"
#include "base/kvtypes.h"
#include "platform/platform.h"
#include "platform/sim/kv_controller.h"

namespace kvsim {

struct LayoutRequest {
    std::optional<uint64_t> cdBytes;       // a single-disc CD area
    std::vector<uint64_t> discBytes;       // a multi-disc CD area
    std::optional<uint8_t> defaultDisc;
    std::vector<uint8_t> fixedDiscs;
};

struct LayoutPlan {
    std::vector<kv::PartitionEntry> entries;  // empty: no layout asked for
    std::vector<uint8_t> entryTable;
    std::array<uint8_t, 512> infoSector{};
    std::array<uint8_t, 512> settingsRecord{};
    uint32_t publicSectors = 0;
};

// From the top of the drive down: one unit in no area, the settings area (one unit), the
// CD area, and the public disk from sector 0. nullopt with a reason when it does not fit.
std::optional<LayoutPlan> planLayout(uint64_t totalSectors, uint32_t unitSectors, const LayoutRequest& request,
                                     std::string& problem);

// The opening handshake, the entry table, the information sector, the settings area
// cleared and record 5 written, the closing handshake and the inquiry parameter 0 that
// makes the controller take up the layout.
bool writeLayout(platform::DeviceHandle& handle, const kv::DriveRecord& drive, const LayoutPlan& plan,
                 std::string& problem);

// Disc n (1-6) of the CD area, as the controller maps it.
std::optional<sim::Extent> discExtent(const sim::KvController& controller, unsigned disc, std::string& problem);

// Copies length bytes from offset of a sparse file into a new file of that length,
// reading only the parts that hold data and leaving holes (and zero blocks) as holes.
bool copySparse(const std::filesystem::path& source, uint64_t offset, uint64_t length,
                const std::filesystem::path& target, std::string& problem);
bool writeBytes(const std::filesystem::path& target, const uint8_t* data, std::size_t length, std::string& problem);

}  // namespace kvsim
