// What every state of the simulated controller must keep, checked by the fuzzers that
// drive it: areas inside the flash, and a saved state that loads to itself.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/sim/testbench.h"

namespace fuzzcheck {

inline bool inside(const std::optional<sim::Extent>& e, uint64_t total) {
    return !e || (e->sectors <= total && e->firstSector <= total - e->sectors);
}

inline void checkControllerState(const sim::KvController& controller, const sim::ControllerConfig& config,
                                 uint64_t flashBytes) {
    const uint64_t total = controller.totalSectors();
    if (!inside(controller.publicDisk(), total) || !inside(controller.presentedDisc(), total)) std::abort();
    for (uint8_t area = 0; area < 8; ++area)
        if (!inside(controller.areaExtent(area), total)) std::abort();
    sim::BenchStick copy(config, flashBytes);
    if (!copy.controller.loadState(controller.saveState())) std::abort();
    if (copy.controller.saveState() != controller.saveState()) std::abort();
}

}  // namespace fuzzcheck
