// The two handshakes and the scrambler, checked by the simulated controller, which
// descrambles each response with its own reading of the register.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/kvcmd.h"
#include "kvconfig.h"
#include "platform/sim/testbench.h"

namespace {

using platform::IoResult;
using platform::PassThrough;

constexpr uint8_t kPm = sim::kBenchPmIndex, kNftl = sim::kBenchNftlIndex;

// Member order matters here. The scope is built on a reference to the stub, and the device on the
// stick's controller and the stub's address, so both targets must be declared first. Members are
// destroyed in reverse, which keeps stub and stick alive until their users are gone.
class HandshakeTest : public ::testing::Test {
protected:
    sim::StubPlatform stub;
    platform::ScopedPlatform scope{stub};
    sim::BenchStick stick;
    sim::ControllerHandle device{stick.controller, &stub};

    // Probes access from the outside: the status read fails while the PM area is closed and
    // succeeds once a handshake has opened it, so a test need not rely on the controller's own
    // flag alone.
    bool statusReadable() {
        uint8_t status[512];
        return kv::readPmStatus(device, status, 512, kPm);
    }
};

TEST_F(HandshakeTest, PmHandshakeOpensAndClosesTheControllersAccess) {
    // Edge seeds: 0x0000 leaves the block unscrambled, and 0x7FFF and 0xFFFF differ only in bit
    // 15, which the scrambler ignores.
    const uint16_t challenges[] = {0xBEEF, 0x0000, 0x8001, 0x7FFF, 0xFFFF};
    auto drive = sim::benchDrive(2);
    for (uint16_t challenge : challenges) {
        SCOPED_TRACE(challenge);
        stick.challenges = {challenge};
        // Rewound along with the list, so this pass starts at the value just set and not where the
        // previous pass stopped reading.
        stick.nextChallenge = 0;
        EXPECT_FALSE(statusReadable());
        kv::sendPmHandshake(device, drive, kv::kPmOpen);
        EXPECT_TRUE(stick.controller.pmOpen());
        EXPECT_TRUE(statusReadable());
        kv::sendPmHandshake(device, drive, kv::kPmClose);
        EXPECT_FALSE(stick.controller.pmOpen());
    }
}

TEST_F(HandshakeTest, PmHandshakeSendsChallengeReadThenScrambledResponse) {
    kv::sendPmHandshake(device, sim::benchDrive(3), kv::kPmOpen);
    // An ASSERT, because the lines below index the requests and must not run on a shorter list.
    ASSERT_EQ(device.requests.size(), 2u);
    EXPECT_EQ(device.requests[0].subCode(), 0x08);
    EXPECT_EQ(device.requests[0].dataLength, 2u);
    EXPECT_EQ(device.requests[1].subCode(), 0xFF);
    // Byte 3 of the command tells open from close, while byte 1 carries the module index. The 12
    // data bytes are the scrambled response block.
    EXPECT_EQ(device.requests[1].cdb[3], kv::kPmOpen);
    EXPECT_EQ(device.requests[1].dataLength, 12u);
    EXPECT_EQ(device.requests[1].cdb[1], kPm);
}

TEST_F(HandshakeTest, WrongTextIsRefused) {
    uint8_t challenge[2] = {};
    // The challenge is fetched by hand, since the test has to alter the block between the two
    // halves of the handshake.
    ASSERT_TRUE(kv::readPmChallenge(device, challenge, 2, kPm));
    auto block = kv::pmResponseBlock();
    // Flips one bit in the last of the 11 text bytes before scrambling. The seed stays right, so a
    // refusal can come only from the text.
    block[10] ^= 0x20;
    kv::scrambleBuffer(block.data(), kv::readBe16(challenge), 12);
    EXPECT_FALSE(kv::writePmResponse(device, block.data(), 12, kPm, kv::kPmOpen));
    EXPECT_FALSE(stick.controller.pmOpen());

    // The right text scrambled with a stale seed fails too: each challenge is answered once.
    block = kv::pmResponseBlock();
    // The block had to be rebuilt first because scrambleBuffer works in place. The seed is still
    // the one used by the refused answer above.
    kv::scrambleBuffer(block.data(), kv::readBe16(challenge), 12);
    EXPECT_FALSE(kv::writePmResponse(device, block.data(), 12, kPm, kv::kPmOpen));
    EXPECT_FALSE(stick.controller.pmOpen());
}

TEST_F(HandshakeTest, LowLevelDrivesGetNoHandshakeAtAll) {
    for (uint8_t level : {0, 1}) {
        // Cleared per level, so that requests left over from level 0 could not be blamed on level
        // 1. Level 2 is the lowest one these tests see performing the handshake.
        device.requests.clear();
        kv::sendPmHandshake(device, sim::benchDrive(level), kv::kPmOpen);
        kv::sendPmHandshake(device, sim::benchDrive(level), kv::kPmClose);
        EXPECT_TRUE(device.requests.empty()) << int{level};
    }
}

TEST_F(HandshakeTest, FailedChallengeReadSendsNoResponse) {
    device.failSubCode(0x08, platform::kErrorIoDevice, "P.M.");
    kv::sendPmHandshake(device, sim::benchDrive(2), kv::kPmOpen);
    ASSERT_EQ(device.requests.size(), 2u);  // two tries of the challenge read
    for (const auto& r : device.requests) EXPECT_EQ(r.subCode(), 0x08);
    EXPECT_FALSE(stick.controller.pmOpen());
}

TEST_F(HandshakeTest, ZeroChallengeSendsTheBlocksUnscrambled) {
    std::vector<uint8_t> pmSent, nftlSent;
    // A handle backed by a function instead of the simulated controller. It reports success for
    // each request, hands out zero challenges and keeps what the two response commands carry.
    sim::ControllerHandle zero(
        [&](const PassThrough& r) {
            auto* data = static_cast<uint8_t*>(r.data);
            if (r.cdb[2] == 0x08 || (r.cdb[2] == 0x07 && r.cdb[12] == 'N')) {
                data[0] = data[1] = 0;
            } else if (r.cdb[2] == 0xFF) {
                // Copied at once, because the buffer belongs to the caller and is looked at only
                // after the handshake has returned.
                pmSent.assign(data, data + r.dataLength);
            } else if (r.cdb[2] == 0x04) {
                nftlSent.assign(data, data + r.dataLength);
            }
            return IoResult{true, 0};
        },
        &stub);
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kv::sendPmHandshake(zero, sim::benchDrive(2), kv::kPmOpen);
    EXPECT_TRUE(kv::sendNftlHandshake(zero, kNftl, key, kv::kNftlOpen));

    // Expected PM block: 11 text bytes at 0 to 10, then one zero byte to fill 12.
    std::vector<uint8_t> pm(12, 0);
    std::memcpy(pm.data(), kv::config::kPmHandshakeText, 11);
    EXPECT_EQ(pmSent, pm);
    // Expected NFTL block of 24 bytes: 1 at offset 0, text at 4 to 14, key at 16 to 23, and zeros
    // in the gaps at 1 to 3 and 15.
    std::vector<uint8_t> nftl(24, 0);
    nftl[0] = 1;
    std::memcpy(nftl.data() + 4, kv::config::kNftlHandshakeText, 11);
    std::memcpy(nftl.data() + 16, key, 8);
    EXPECT_EQ(nftlSent, nftl);
}

TEST_F(HandshakeTest, NftlHandshakeCarriesTheSettingsAreaKey) {
    // Without a layout the firmware's key is eight zeros.
    const uint8_t zeros[8] = {};
    const uint8_t other[8] = {0, 0, 0, 1, 0, 0, 0, 1};
    stick.challenges = {0x1357};
    // The call returns true even though the key is wrong, so its result says nothing about access.
    // Whether the area opened has to be asked of the controller.
    EXPECT_TRUE(kv::sendNftlHandshake(device, kNftl, other, kv::kNftlOpen));
    EXPECT_FALSE(stick.controller.nftlOpen());
    EXPECT_TRUE(kv::sendNftlHandshake(device, kNftl, zeros, kv::kNftlOpen));
    EXPECT_TRUE(stick.controller.nftlOpen());
    EXPECT_TRUE(kv::sendNftlHandshake(device, kNftl, zeros, kv::kNftlClose));
    EXPECT_FALSE(stick.controller.nftlOpen());
}

TEST_F(HandshakeTest, NftlHandshakeGoesOnAfterAFailedChallengeRead) {
    const uint8_t key[8] = {};
    device.failSubCode(0x07, platform::kErrorIoDevice, "NFTL");
    EXPECT_TRUE(kv::sendNftlHandshake(device, kNftl, key, kv::kNftlOpen));
    // Two tries of the challenge read, then the answer anyway (tried twice: no challenge
    // was issued, so the firmware refuses it).
    ASSERT_EQ(device.requests.size(), 4u);
    // Requests 0 and 1 are the failed challenge reads, so index 2 is the first answer.
    EXPECT_EQ(device.requests[2].subCode(), 0x04);
    EXPECT_FALSE(stick.controller.nftlOpen());
}

// ---- scrambler

std::vector<uint8_t> stream(uint16_t seed, uint16_t length) {
    // Scrambling a zero-filled buffer leaves the bare stream in it, which lets the tests below
    // compare the register's output directly.
    std::vector<uint8_t> bytes(length, 0);
    kv::scrambleBuffer(bytes.data(), seed, length);
    return bytes;
}

TEST(Scrambler, StreamFollowsTheRegister) {
    // Seed bit 14 is the register's bit 0: the first step emits 1, in bit 0 of byte 0.
    EXPECT_EQ(stream(0x4000, 1), std::vector<uint8_t>{0x01});
    // Bits 14 and 13: the first step emits 1 ^ 1, the second 1.
    EXPECT_EQ(stream(0x6000, 1), std::vector<uint8_t>{0x02});
    EXPECT_EQ(stream(0x0000, 24), std::vector<uint8_t>(24, 0));
    // Bit 15 alone leaves the register empty, so the result is the same as for seed 0.
    EXPECT_EQ(stream(0x8000, 24), std::vector<uint8_t>(24, 0));
}

TEST(Scrambler, Bit15OfTheSeedIsIgnored) {
    for (uint16_t seed : {0x0001, 0x1234, 0x4000, 0x7FFF, 0x5A5A}) {
        EXPECT_EQ(stream(seed, 64), stream(static_cast<uint16_t>(seed | 0x8000), 64)) << seed;
        // Guards the comparison above, which two all-zero streams would also pass.
        EXPECT_NE(stream(seed, 64), std::vector<uint8_t>(64, 0)) << seed;
    }
}

TEST(Scrambler, StateRunsOnAcrossBytes) {
    // One call over 24 bytes equals the tail of the stream, not a restart per byte.
    auto whole = stream(0x2468, 24);
    auto first = stream(0x2468, 1);
    EXPECT_EQ(whole[0], first[0]);
    // A restart per byte would repeat the first byte 24 times, so the other 23 must not all equal
    // it.
    EXPECT_NE(std::vector<uint8_t>(whole.begin() + 1, whole.end()), std::vector<uint8_t>(23, first[0]));
}

TEST(Scrambler, LengthZeroTouchesNothing) {
    uint8_t byte = 0x77;
    kv::scrambleBuffer(&byte, 0x1234, 0);
    EXPECT_EQ(byte, 0x77);
}

}  // namespace
