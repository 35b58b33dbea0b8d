// Whatever a host sends, the simulated controller answers with a result: no crash, no
// access outside the request's buffer or the flash, and a private store that reloads.
//
// Input: one configuration byte (bits 0-1 handshake level, bit 2 caching firmware,
// bit 3 open the P.M. access first), then requests of
// [flags][16 block bytes][data length, big-endian 16-bit][data, only for data to the
// device], where flags bit 0 sends data to the device, bit 1 leaves the buffer out,
// bits 2-3 pick the block length (16, 15, 0, 17), bit 4 asks for a restart afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/kvcmd.h"
#include "fuzz/controller_checks.h"
#include "platform/sim/testbench.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::StubPlatform stub;
    static platform::ScopedPlatform scoped(stub);
    if (size == 0) return 0;

    sim::ControllerConfig config;
    config.handshakeLevel = data[0] & 3;
    config.cachingFirmware = (data[0] & 4) != 0;
    sim::BenchStick stick(config, uint64_t{64} << 20);
    stick.challenges = {0x2B4D, 0x0000, 0x7FFF};
    sim::ControllerHandle device(stick.controller, &stub);
    if (data[0] & 8) {
        kv::sendPmHandshake(device, sim::benchDrive(2), kv::kPmOpen);
    }

    static const uint8_t kLengths[4] = {16, 15, 0, 17};
    std::size_t at = 1;
    while (at + 19 <= size) {
        uint8_t flags = data[at];
        uint8_t cdb[17] = {};
        std::memcpy(cdb, data + at + 1, 16);
        uint32_t length = kv::readBe16(data + at + 17);
        at += 19;
        std::vector<uint8_t> buffer(length);
        std::size_t available = (flags & 1) ? std::min<std::size_t>(length, size - at) : 0;
        if (available != 0) std::memcpy(buffer.data(), data + at, available);
        at += available;

        platform::PassThrough request;
        request.cdb = cdb;
        request.cdbLength = kLengths[(flags >> 2) & 3];
        request.direction = (flags & 1) ? platform::Direction::ToDevice : platform::Direction::FromDevice;
        request.data = (flags & 2) ? nullptr : buffer.data();
        request.dataLength = length;
        stick.controller.execute(request);
        if (flags & 16) stick.controller.restart();
    }

    fuzzcheck::checkControllerState(stick.controller, config, uint64_t{64} << 20);
    return 0;
}
