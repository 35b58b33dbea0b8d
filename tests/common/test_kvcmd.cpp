// The vendor command channel against the recording handle: timing rules on the fake
// clock, command blocks, piece splitting and the buffer rules of each command.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/kvcmd.h"
#include "platform/sim/testbench.h"

namespace {

using platform::Direction;
using platform::IoResult;
using platform::PassThrough;
using Request = sim::ControllerHandle::Request;

// Answers without touching the data buffer, for tests that look only at the requests.
IoResult succeed(const PassThrough&) { return {true, 0}; }

// Member order matters: the stub is built first and destroyed last, because both the platform
// scope and the device refer to it. The device takes its request times from the stub's clock.
class ChannelTest : public ::testing::Test {
protected:
    sim::StubPlatform stub;
    platform::ScopedPlatform scope{stub};
    sim::ControllerHandle device{succeed, &stub};
};

std::vector<uint64_t> tryTimes(const std::vector<Request>& requests) {
    std::vector<uint64_t> times;
    for (const auto& r : requests) times.push_back(r.atMs);
    return times;
}

// ---- executors

struct ExecutorCase {
    const char* name;
    bool write;
    uint32_t failures;  // failed tries before the device answers
    bool result;
    // Expected sleeps in milliseconds, in order. They are listed apart from the try times because
    // a pause after the last try does not show in those times.
    std::vector<uint32_t> pauses;
    std::vector<uint64_t> triesAtMs;
};

std::vector<uint32_t> pauses(std::size_t n) { return std::vector<uint32_t>(n, 100); }
// Start times of n tries spaced 100 ms apart: for 20 tries, 0 up to 1900.
std::vector<uint64_t> everyHundred(std::size_t n) {
    std::vector<uint64_t> t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(100 * i);
    return t;
}

// A write pauses only after a failed try, while a read pauses after every try, the successful one
// included. Two failures and a success therefore cost a write two pauses and a read three. Both
// give up after 20 tries, so 25 queued failures never let the device answer.
TEST_F(ChannelTest, ExecutorsRetryAndPauseByDirection) {
    const ExecutorCase cases[] = {
        {"write first try", true, 0, true, {}, {0}},
        {"write third try", true, 2, true, pauses(2), {0, 100, 200}},
        {"write never", true, 25, false, pauses(20), everyHundred(20)},
        {"read first try", false, 0, true, pauses(1), {0}},
        {"read third try", false, 2, true, pauses(3), {0, 100, 200}},
        {"read never", false, 25, false, pauses(20), everyHundred(20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A clock for each case, so try times start at 0 and sleeps do not add up from one case to
        // the next. The inner scope stands in for the fixture's platform until the iteration ends.
        sim::StubPlatform clock;
        platform::ScopedPlatform inner(clock);
        sim::ControllerHandle handle(succeed, &clock);
        handle.failNext(c.failures, platform::kErrorSemTimeout);
        uint8_t data[512] = {};
        kv::VendorCommand command;
        command.cdbLength = 16;
        command.transferLength = sizeof data;
        command.dataPointer = data;
        auto cdb = kv::makeVendorCdb(kv::kTagPartitionMap, 1, c.write ? 0x00 : 0x03, 1, 7, 1);
        std::memcpy(command.cdb, cdb.data(), 16);
        // A wrong value goes into byte 0 so that the 0xFC seen in the requests must come from the
        // executor. The other 15 bytes have to arrive unchanged.
        command.cdb[0] = 0x12;  // byte 0 is forced

        bool ok = c.write ? kv::executeVendorWrite(handle, command) : kv::executeVendorRead(handle, command);
        EXPECT_EQ(ok, c.result);
        EXPECT_EQ(clock.sleeps, c.pauses);
        EXPECT_EQ(tryTimes(handle.requests), c.triesAtMs);
        // The status says whether the record was acceptable, not whether the device answered, so
        // it is the same after 20 failed tries. Callers need the return value for the outcome.
        EXPECT_EQ(command.status, kv::kStatusAccepted);
        // The code of a failed try survives a later success: two timeouts followed by an answer
        // return true with the timeout still in lastError.
        EXPECT_EQ(command.lastError, c.failures > 0 ? platform::kErrorSemTimeout : 0u);
        for (const auto& r : handle.requests) {
            EXPECT_EQ(r.timeoutSeconds, 10u);
            EXPECT_TRUE(r.direct);
            EXPECT_EQ(r.direction, c.write ? Direction::ToDevice : Direction::FromDevice);
            EXPECT_EQ(r.dataLength, 512u);
            // Comparing addresses proves that the caller's own buffer is handed to the device,
            // without a copy in between.
            EXPECT_EQ(r.data, data);
            EXPECT_EQ(r.cdb[0], 0xFC);
            EXPECT_EQ(0, std::memcmp(r.cdb.data() + 1, cdb.data() + 1, 15));
        }
    }
}

// A command block must have 1 to 16 bytes, and a non-zero transfer length needs a buffer. The
// cases sit just outside these limits, at 0 and 17 bytes.
TEST_F(ChannelTest, ExecutorRefusesBadRecordsWithoutSending) {
    uint8_t data[16];
    struct Case {
        const char* name;
        uint8_t cdbLength;
        uint32_t transferLength;
        void* pointer;
    } cases[] = {
        {"no command bytes", 0, 0, nullptr},
        {"seventeen command bytes", 17, 0, nullptr},
        {"data without buffer", 16, 512, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool write : {true, false}) {
            kv::VendorCommand command;
            // Set to a non-zero value beforehand, so the zero expected later shows that a refusal
            // clears the error left by an earlier use of the record.
            command.lastError = 99;
            command.cdbLength = c.cdbLength;
            command.transferLength = c.transferLength;
            command.dataPointer = c.pointer;
            bool ok = write ? kv::executeVendorWrite(device, command) : kv::executeVendorRead(device, command);
            EXPECT_FALSE(ok);
            EXPECT_EQ(command.status, kv::kStatusBadParameters);
            EXPECT_EQ(command.lastError, 0u);
        }
    }
    EXPECT_TRUE(device.requests.empty());
    EXPECT_TRUE(stub.sleeps.empty());

    // A short block goes out with its own length; no data needs no buffer.
    kv::VendorCommand shortBlock;
    // Six bytes lie inside the accepted range and must not be padded to 16. No command byte is set
    // here, so the 0xFC in the request is the executor's.
    shortBlock.cdbLength = 6;
    shortBlock.dataPointer = data;
    EXPECT_TRUE(kv::executeVendorWrite(device, shortBlock));
    ASSERT_EQ(device.requests.size(), 1u);
    EXPECT_EQ(device.requests[0].cdbLength, 6);
    EXPECT_EQ(device.requests[0].cdb[0], 0xFC);
}

// ---- single-shot and buffered paths

TEST_F(ChannelTest, SingleShotCommandsTryTwice) {
    struct Case {
        uint32_t failures;
        bool result;
        std::size_t tries;
        std::vector<uint32_t> pauses;
    } cases[] = {{0, true, 1, {}}, {1, true, 2, {100}}, {2, false, 2, {100, 100}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        sim::StubPlatform clock;
        platform::ScopedPlatform inner(clock);
        sim::ControllerHandle handle(succeed, &clock);
        handle.failNext(c.failures);
        uint8_t challenge[2] = {};
        EXPECT_EQ(kv::readPmChallenge(handle, challenge, 2, 1), c.result);
        EXPECT_EQ(handle.requests.size(), c.tries);
        EXPECT_EQ(clock.sleeps, c.pauses);
        for (const auto& r : handle.requests) {
            EXPECT_EQ(r.timeoutSeconds, 3u);
            EXPECT_TRUE(r.direct);
        }
    }
}

// A command block written out byte by byte, as hex pairs with optional spaces.
std::array<uint8_t, 16> blockOf(const char* hex) {
    std::array<uint8_t, 16> block{};
    std::size_t n = 0;
    for (const char* p = hex; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        block.at(n++) = static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    EXPECT_EQ(n, 16u) << hex;
    return block;
}

// The inquiry is sent once, with no retry or pause, and over the buffered path. An answer counts
// only if one of its first four bytes is non-zero: 0, 0, 0, 1 passes and four zeros do not, even
// though the call itself succeeded.
TEST_F(ChannelTest, InquiryGoesOnceBufferedAndNeedsANonZeroStart) {
    struct Case {
        const char* name;
        bool deviceOk;
        uint8_t firstBytes[4];
        bool result;
    } cases[] = {
        {"answer", true, {0, 0, 0, 1}, true},
        {"all-zero start", true, {0, 0, 0, 0}, false},
        {"call fails", false, {1, 2, 3, 4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::StubPlatform clock;
        platform::ScopedPlatform inner(clock);
        sim::ControllerHandle handle(
            [&](const PassThrough& r) {
                // The data is filled in even when the call is made to fail. That case begins with
                // 1, 2, 3, 4, so only the failed result can be the reason for refusing it.
                auto* out = static_cast<uint8_t*>(r.data);
                std::memset(out, 0x5A, r.dataLength);
                std::memcpy(out, c.firstBytes, 4);
                return IoResult{c.deviceOk, c.deviceOk ? 0u : platform::kErrorSemTimeout};
            },
            &clock);
        uint8_t answer[kv::kInquiryLength];
        // The fill value differs from anything the device writes, so a refused answer that leaked
        // into the caller's buffer would show.
        std::memset(answer, 0xEE, sizeof answer);
        EXPECT_EQ(kv::sendVendorInquiry(handle, answer, kv::kInquiryLength), c.result);
        if (c.result) {
            EXPECT_EQ(0, std::memcmp(answer, c.firstBytes, 4));
            // Byte 133 is the last of the 134, which shows the answer was copied to its end and
            // not just to the 128 in the block's count field.
            EXPECT_EQ(answer[133], 0x5A);
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 134), std::string(134, '\xEE'));
        }
        ASSERT_EQ(handle.requests.size(), 1u);
        const auto& r = handle.requests[0];
        EXPECT_FALSE(r.direct);
        EXPECT_EQ(r.timeoutSeconds, 3u);
        EXPECT_EQ(r.dataLength, 134u);
        EXPECT_EQ(r.direction, Direction::FromDevice);
        EXPECT_EQ(r.cdb, blockOf("FC 00 00 00 00000000 0080 0000 494E5155"));
        EXPECT_TRUE(clock.sleeps.empty());
    }
}

// Every command's block, direction, data length and path.
TEST_F(ChannelTest, CommandTable) {
    // Large enough for every command in the table; the longest transfer here is 1024 bytes.
    uint8_t buffer[4096] = {};
    const uint8_t pm = 1, nftl = 2;
    struct Case {
        const char* name;
        std::function<bool(sim::ControllerHandle&)> run;
        const char* cdb;
        Direction direction;
        uint32_t length;
        uint32_t timeout;
        bool direct;
    };
    // Sector and count are big-endian in bytes 4 to 7 and 8 to 9, and bytes 12 to 15 are the tag
    // in ASCII, such as 50 2E 4D 2E for "P.M.". The count's meaning depends on the command: an
    // area read of 1024 bytes sends 2 sectors, a 12-byte response sends 000C, and the status read
    // sends 0 while moving 12 bytes.
    const auto in = Direction::FromDevice, out = Direction::ToDevice;
    // op idx sub b3 sector    count reserved tag
    const Case cases[] = {
        {"inquiry parameter", [&](auto& h) { return kv::sendInquiryParameter(h, 9); },
         "FC 00 01 09 00000000 0000 0000 494E5155", in, 0, 3, false},
        {"area read", [&](auto& h) { return kv::readAreaSectors(h, buffer, 0x01020305, 1024, pm, 1); },
         "FC 01 03 01 01020305 0002 0000 502E4D2E", in, 1024, 10, true},
        {"area write", [&](auto& h) { return kv::writeAreaSectors(h, buffer, 0x00A0B006, 512, pm, 7); },
         "FC 01 00 07 00A0B006 0001 0000 502E4D2E", out, 512, 10, true},
        {"info sector read", [&](auto& h) { return kv::readPartitionInfoSector(h, buffer, 512, pm); },
         "FC 01 03 00 00000000 0001 0000 502E4D2E", in, 512, 3, true},
        {"info sector write", [&](auto& h) { return kv::writePartitionInfoSector(h, buffer, pm); },
         "FC 01 00 00 00000000 0001 0000 502E4D2E", out, 512, 3, true},
        {"settings record", [&](auto& h) { return kv::writeSettingsRecord(h, buffer, 0x0103, pm); },
         "FC 01 00 05 00000103 0001 0000 502E4D2E", out, 512, 10, true},
        {"status", [&](auto& h) { return kv::readPmStatus(h, buffer, 512, pm); },
         "FC 01 01 00 00000000 0000 0000 502E4D2E", in, 12, 3, true},
        {"entries", [&](auto& h) { return kv::writePartitionEntries(h, buffer, 0x0130, pm); },
         "FC 01 02 00 00000000 0130 0000 502E4D2E", out, 0x0130, 3, true},
        {"info block", [&](auto& h) { return kv::readPmInfoBlock(h, buffer, pm); },
         "FC 01 07 00 00000000 0000 0000 502E4D2E", in, 16, 3, true},
        {"P.M. challenge", [&](auto& h) { return kv::readPmChallenge(h, buffer, 2, pm); },
         "FC 01 08 00 00000000 0002 0000 502E4D2E", in, 2, 3, true},
        {"P.M. response", [&](auto& h) { return kv::writePmResponse(h, buffer, 12, pm, 0x81); },
         "FC 01 FF 81 00000000 000C 0000 502E4D2E", out, 12, 3, true},
        {"NFTL status", [&](auto& h) { return kv::readNftlStatus(h, buffer, nftl); },
         "FC 02 FE 00 00000000 0004 0000 4E46544C", in, 4, 10, true},
        {"NFTL response", [&](auto& h) { return kv::writeNftlResponse(h, buffer, 24, nftl, 0xFF); },
         "FC 02 04 FF 00000000 0018 0000 4E46544C", out, 24, 3, true},
        {"NFTL sectors", [&](auto& h) { return kv::readNftlSectors(h, buffer, 0x00010000, 512, nftl); },
         "FC 02 05 00 00010000 0001 0000 4E46544C", in, 512, 10, true},
        {"NFTL challenge", [&](auto& h) { return kv::readNftlChallenge(h, buffer, 2, nftl); },
         "FC 02 07 00 00000000 0002 0000 4E46544C", in, 2, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new handle for each command, so that exactly one recorded request belongs to it.
        sim::ControllerHandle handle(succeed, &stub);
        EXPECT_TRUE(c.run(handle));
        ASSERT_EQ(handle.requests.size(), 1u);
        const auto& r = handle.requests[0];
        EXPECT_EQ(r.cdb, blockOf(c.cdb));
        EXPECT_EQ(r.cdbLength, 16);
        EXPECT_EQ(r.direction, c.direction);
        EXPECT_EQ(r.dataLength, c.length);
        EXPECT_EQ(r.hasData, c.length != 0);
        EXPECT_EQ(r.timeoutSeconds, c.timeout);
        // Together with the limit this tells the paths apart: the inquiry parameter is buffered
        // with 3 seconds, the others go direct with either 3 or 10.
        EXPECT_EQ(r.direct, c.direct);
    }
}

// Two failures use up both tries and the result is still true, so a caller cannot take it as proof
// that the block was filled.
TEST_F(ChannelTest, InfoBlockReportsSuccessEvenWhenTheDeviceFails) {
    device.failNext(2);
    uint8_t block[16] = {};
    EXPECT_TRUE(kv::readPmInfoBlock(device, block, 1));
    EXPECT_EQ(device.requests.size(), 2u);
}

// The table's byte length goes into a 16-bit field. 65552 would be cut to 16 there, so the command
// has to be refused before anything is sent.
TEST_F(ChannelTest, EntryTableTooLongForTheCountFieldIsNotSent) {
    std::vector<uint8_t> table(65536 + 16);
    EXPECT_FALSE(kv::writePartitionEntries(device, table.data(), static_cast<uint32_t>(table.size()), 1));
    EXPECT_TRUE(device.requests.empty());
}

// ---- sector transfers

struct Piece {
    uint32_t sector;
    uint16_t count;
    uint32_t length;
    std::size_t bufferOffset;
};

// A request carries at most 128 sectors, which is 65536 bytes. A partial sector is rounded up:
// 65537 bytes become a full piece and one of 512 bytes at sector 1128, so the caller's buffer must
// cover whole sectors. Zero bytes still send one request, with count 0 and no data.
TEST_F(ChannelTest, TransfersSplitIntoPiecesOf128Sectors) {
    struct Case {
        uint32_t bytes;
        std::vector<Piece> pieces;
    } cases[] = {
        {65536, {{1000, 128, 65536, 0}}},
        {65537, {{1000, 128, 65536, 0}, {1128, 1, 512, 65536}}},
        {100, {{1000, 1, 512, 0}}},
        {0, {{1000, 0, 0, 0}}},
        {3 * 65536 + 1024, {{1000, 128, 65536, 0}, {1128, 128, 65536, 65536}, {1256, 128, 65536, 131072},
                            {1384, 2, 1024, 196608}}},
    };
    std::vector<uint8_t> buffer(4 * 65536);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Area reads, area writes and NFTL reads must split alike; the command byte checked at the
        // end of the loop confirms which of the three was sent.
        for (int kind = 0; kind < 3; ++kind) {
            sim::ControllerHandle handle(succeed, &stub);
            bool ok = kind == 0   ? kv::readAreaSectors(handle, buffer.data(), 1000, c.bytes, 1, 1)
                      : kind == 1 ? kv::writeAreaSectors(handle, buffer.data(), 1000, c.bytes, 1, 1)
                                  : kv::readNftlSectors(handle, buffer.data(), 1000, c.bytes, 2);
            EXPECT_TRUE(ok);
            ASSERT_EQ(handle.requests.size(), c.pieces.size());
            for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                const auto& r = handle.requests[i];
                EXPECT_EQ(kv::readBe32(&r.cdb[4]), c.pieces[i].sector);
                EXPECT_EQ(kv::readBe16(&r.cdb[8]), c.pieces[i].count);
                EXPECT_EQ(r.dataLength, c.pieces[i].length);
                EXPECT_EQ(r.data, buffer.data() + c.pieces[i].bufferOffset);
                EXPECT_EQ(r.cdb[2], kind == 0 ? 0x03 : kind == 1 ? 0x00 : 0x05);
            }
        }
    }
}

// From the second call on the device fails, so the second piece, at sector 128, uses up its 20
// tries. The last request still names that sector, which shows that the third piece, at 256, was
// never started.
TEST_F(ChannelTest, TransferStopsAtTheFirstFailedPiece) {
    std::vector<uint8_t> buffer(3 * 65536);
    int calls = 0;
    sim::ControllerHandle handle(
        [&](const PassThrough&) {
            ++calls;
            return IoResult{calls == 1, calls == 1 ? 0u : platform::kErrorIoDevice};
        },
        &stub);
    EXPECT_FALSE(kv::writeAreaSectors(handle, buffer.data(), 0, 3 * 65536, 1, 1));
    ASSERT_EQ(handle.requests.size(), 21u);  // the first piece, then 20 tries of the second
    EXPECT_EQ(kv::readBe32(&handle.requests.back().cdb[4]), 128u);
}

// ---- copy-out rules

TEST_F(ChannelTest, StatusAndInfoSectorReachTheCallerOnlyOnSuccess) {
    sim::ControllerHandle handle(
        [](const PassThrough& r) {
            std::memset(r.data, 0xAB, r.dataLength);
            return IoResult{true, 0};
        },
        &stub);
    uint8_t out[512];
    std::memset(out, 0x11, sizeof out);
    ASSERT_TRUE(kv::readPmStatus(handle, out, 512, 1));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 12), std::string(12, '\xAB'));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 12, 500), std::string(500, '\0'));

    // A short copy length leaves the rest of the caller's buffer alone.
    std::memset(out, 0x11, sizeof out);
    ASSERT_TRUE(kv::readPartitionInfoSector(handle, out, 256, 1));
    EXPECT_EQ(out[255], 0xAB);
    EXPECT_EQ(out[256], 0x11);

    // Two commands with two tries each take exactly these four failures. The untouched 0x22 bytes
    // afterwards show that neither wrote to the caller's buffer.
    handle.failNext(4);
    std::memset(out, 0x22, sizeof out);
    EXPECT_FALSE(kv::readPmStatus(handle, out, 512, 1));
    EXPECT_FALSE(kv::readPartitionInfoSector(handle, out, 512, 1));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 512), std::string(512, '\x22'));
}

// ---- opening

TEST_F(ChannelTest, OpenFunctionsAskForTheirAccess) {
    stub.addDevice(u"\\\\.\\E:", device);
    stub.addDevice(u"\\\\?\\usbstor#disk", device);
    kv::DriveRecord drive{};
    kv::setField(drive.driveLetter, u"E:", 2);
    EXPECT_NE(kv::openVolumeReadWrite(drive), nullptr);
    EXPECT_NE(kv::openVolumeForQuery(u'E'), nullptr);
    EXPECT_NE(kv::openDevicePath(u"\\\\?\\usbstor#disk"), nullptr);
    EXPECT_EQ(kv::openDevicePath(u"\\\\?\\missing"), nullptr);
    // The path that was not found is counted too, since the stub records an attempt whether or not
    // it succeeds.
    ASSERT_EQ(stub.opens.size(), 4u);
    using platform::Access;
    using platform::Share;
    EXPECT_EQ(stub.opens[0].path, u"\\\\.\\E:");
    EXPECT_EQ(stub.opens[0].access, Access::ReadWrite);
    EXPECT_EQ(stub.opens[0].share, Share::ReadWrite);
    EXPECT_TRUE(stub.opens[0].noBuffering);
    EXPECT_EQ(stub.opens[1].access, Access::None);
    EXPECT_TRUE(stub.opens[1].noBuffering);
    EXPECT_EQ(stub.opens[2].access, Access::ReadWrite);
    EXPECT_FALSE(stub.opens[2].noBuffering);

    // A slot without a volume opens nothing.
    kv::DriveRecord noLetter{};
    // An empty letter is turned down before the platform is asked, so the number of opens stays at
    // four.
    EXPECT_EQ(kv::openVolumeReadWrite(noLetter), nullptr);
    EXPECT_EQ(stub.opens.size(), 4u);
}

}  // namespace
