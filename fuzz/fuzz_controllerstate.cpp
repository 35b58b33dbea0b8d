// Any controller.state through the simulated controller's state reader: refused, or a
// state whose areas lie inside the flash, that answers the host's reads and saves to
// bytes that load again to the same state.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/kvcmd.h"
#include "fuzz/controller_checks.h"
#include "platform/sim/testbench.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::StubPlatform stub;
    static platform::ScopedPlatform scoped(stub);
    constexpr uint64_t kFlashBytes = uint64_t{1} << 30;

    sim::BenchStick stick({}, kFlashBytes);
    if (!stick.controller.loadState(std::vector<uint8_t>(data, data + size))) return 0;
    fuzzcheck::checkControllerState(stick.controller, {}, kFlashBytes);

    sim::ControllerHandle device(stick.controller, &stub);
    const kv::DriveRecord drive = sim::benchDrive(2);
    kv::sendPmHandshake(device, drive, kv::kPmOpen);
    uint8_t sector[kv::kSectorSize];
    kv::readPartitionInfoSector(device, sector, sizeof sector, drive.pmIndex);
    for (uint8_t area = 0; area < 8; ++area) kv::readAreaSectors(device, sector, 0, sizeof sector, drive.pmIndex, area);
    kv::sendPmHandshake(device, drive, kv::kPmClose);
    fuzzcheck::checkControllerState(stick.controller, {}, kFlashBytes);  // after the host's reads too
    return 0;
}
