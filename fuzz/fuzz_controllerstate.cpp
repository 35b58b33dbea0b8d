// Any controller.state through the simulated controller's state reader: refused, or a
// state whose areas lie inside the flash, that answers the host's reads and saves to
// bytes that load again to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/kvcmd.h"
#include "platform/sim/testbench.h"

namespace {
bool inside(const std::optional<sim::Extent>& e, uint64_t total) {
    return !e || (e->sectors <= total && e->firstSector <= total - e->sectors);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::StubPlatform stub;
    static platform::ScopedPlatform scoped(stub);
    constexpr uint64_t kFlashBytes = uint64_t{1} << 30;

    sim::BenchStick stick({}, kFlashBytes);
    if (!stick.controller.loadState(std::vector<uint8_t>(data, data + size))) return 0;
    const uint64_t total = stick.controller.totalSectors();
    if (!inside(stick.controller.publicDisk(), total) || !inside(stick.controller.presentedDisc(), total))
        std::abort();
    for (uint8_t area = 0; area < 8; ++area)
        if (!inside(stick.controller.areaExtent(area), total)) std::abort();

    sim::ControllerHandle device(stick.controller, &stub);
    const kv::DriveRecord drive = sim::benchDrive(2);
    kv::sendPmHandshake(device, drive, kv::kPmOpen);
    uint8_t sector[kv::kSectorSize];
    kv::readPartitionInfoSector(device, sector, sizeof sector, drive.pmIndex);
    for (uint8_t area = 0; area < 8; ++area) kv::readAreaSectors(device, sector, 0, sizeof sector, drive.pmIndex, area);
    kv::sendPmHandshake(device, drive, kv::kPmClose);

    const std::vector<uint8_t> saved = stick.controller.saveState();
    sim::BenchStick copy({}, kFlashBytes);
    if (!copy.controller.loadState(saved) || copy.controller.saveState() != saved) std::abort();
    return 0;
}
