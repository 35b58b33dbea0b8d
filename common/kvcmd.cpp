/*
 * Carries the vendor commands to the controller and converts its records to and from bytes. Each
 * command is a 16-byte block from makeVendorCdb, sent along one of three paths: execute with its
 * own status and retries, singleShot with retries only, or buffered with a single try. Long
 * transfers are split into pieces on the first path. The handshakes, the partition entries and the
 * settings records are built on these commands, and settings records are found by reading all
 * their slots at once.
 */
#include "common/kvcmd.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kvconfig.h"

namespace kv {

using platform::Direction;
using platform::PassThrough;

// ---- opening

namespace {
// Letter E gives \\.\E: without a closing backslash, which names the volume itself and not its
// root directory.
std::u16string volumePath(char16_t letter) { return std::u16string(u"\\\\.\\") + letter + u":"; }

bool isDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
}  // namespace

platform::Handle openVolumeReadWrite(const DriveRecord& drive) {
    // A slot without a volume has no path to open.
    if (!isDriveLetter(drive.driveLetter[0])) return nullptr;
    return platform::current()
        .open(volumePath(drive.driveLetter[0]), platform::Access::ReadWrite, platform::Share::ReadWrite, true)
        .handle;
}

platform::Handle openVolumeForQuery(char16_t letter) {
    if (!isDriveLetter(letter)) return nullptr;
    // No access rights are requested: this handle is for questions about the device, not for
    // reading or writing sectors.
    return platform::current().open(volumePath(letter), platform::Access::None, platform::Share::ReadWrite, true).handle;
}

platform::Handle openDevicePath(std::u16string_view path) {
    if (path.empty()) return nullptr;
    return platform::current().open(path, platform::Access::ReadWrite, platform::Share::ReadWrite, false).handle;
}

// ---- command paths

std::array<uint8_t, 16> makeVendorCdb(const char (&tag)[4], uint8_t commandSetIndex, uint8_t subCode,
                                      uint8_t areaOrMode, uint32_t firstSector, uint16_t count) {
    // Sector and count go in big-endian: sector 0x00010203 with count 128 fills bytes 4 to 9 with
    // 00 01 02 03 00 80. Bytes 10 and 11 stay zero, and the tag closes the block without a
    // terminator.
    std::array<uint8_t, 16> cdb{};
    cdb[0] = kVendorOpcode;
    cdb[1] = commandSetIndex;
    cdb[2] = subCode;
    cdb[3] = areaOrMode;
    writeBe32(&cdb[4], firstSector);
    writeBe16(&cdb[8], count);
    std::memcpy(&cdb[12], tag, 4);
    return cdb;
}

namespace {

void pause() { platform::current().sleepMs(kRetryPauseMs); }

bool execute(DeviceHandle& handle, VendorCommand& command, Direction direction) {
    // The status tells only whether the parameters were accepted. It stays accepted when every try
    // fails, so success has to be read from the return value.
    command.status = kStatusAccepted;
    command.lastError = 0;
    if (command.cdbLength == 0 || command.cdbLength > 16 ||
        (command.transferLength != 0 && command.dataPointer == nullptr)) {
        command.status = kStatusBadParameters;
        return false;
    }
    uint8_t block[16] = {};
    // Works on a copy, so the caller's command block is left alone while the first byte is forced
    // to the vendor opcode. A short block is padded with zeros.
    std::memcpy(block, command.cdb, command.cdbLength);
    block[0] = kVendorOpcode;
    PassThrough request;
    request.cdb = block;
    request.cdbLength = command.cdbLength;
    request.direction = direction;
    request.data = command.dataPointer;
    request.dataLength = command.transferLength;
    request.timeoutSeconds = kExecutorTimeoutSeconds;
    request.direct = true;
    for (int attempt = 0; attempt < kExecutorTries; ++attempt) {
        platform::IoResult result = handle.passThrough(request);
        // An error from an earlier try remains in lastError when a later try succeeds, so a
        // nonzero value does not mean the command failed.
        if (!result.ok) command.lastError = result.error;
        // A read settles before the next command even when it went through.
        if (!result.ok || direction == Direction::FromDevice) pause();
        if (result.ok) return true;
    }
    return false;
}

// The device only reads the buffer of a command with data to it.
void* mutableData(const void* buffer) { return const_cast<void*>(buffer); }

// Returns at once on success, without the settling pause that execute adds after a read, and keeps
// no error code.
bool singleShot(DeviceHandle& handle, const std::array<uint8_t, 16>& cdb, Direction direction, void* data,
                uint32_t length) {
    PassThrough request;
    request.cdb = cdb.data();
    request.cdbLength = 16;
    request.direction = direction;
    request.data = data;
    request.dataLength = length;
    request.timeoutSeconds = kSingleShotTimeoutSeconds;
    request.direct = true;
    for (int attempt = 0; attempt < kSingleShotTries; ++attempt) {
        if (handle.passThrough(request).ok) return true;
        pause();
    }
    return false;
}

// One try with direct off and the inquiry timeout. There is no retry here, so a drive that does
// not know the command is asked only once.
bool buffered(DeviceHandle& handle, const std::array<uint8_t, 16>& cdb, void* data, uint32_t length) {
    PassThrough request;
    request.cdb = cdb.data();
    request.cdbLength = 16;
    request.direction = Direction::FromDevice;
    request.data = data;
    request.dataLength = length;
    request.timeoutSeconds = kInquiryTimeoutSeconds;
    request.direct = false;
    return handle.passThrough(request).ok;
}

bool runCommand(DeviceHandle& handle, const std::array<uint8_t, 16>& cdb, Direction direction, void* data,
                uint32_t length) {
    VendorCommand command;
    command.cdbLength = 16;
    command.transferLength = length;
    command.dataPointer = data;
    std::memcpy(command.cdb, cdb.data(), 16);
    return direction == Direction::ToDevice ? executeVendorWrite(handle, command) : executeVendorRead(handle, command);
}

// Splits a transfer into pieces of at most kMaxPieceBytes and stops at the first that fails.
// Pieces already written stay on the drive, so a failed write may be partly done.
bool transferSectors(DeviceHandle& handle, uint8_t* data, uint32_t firstSector, uint32_t byteCount,
                     const char (&tag)[4], uint8_t index, uint8_t subCode, uint8_t area, Direction direction) {
    uint32_t remaining = byteCount;
    uint32_t sector = firstSector;
    for (;;) {
        uint32_t pieceSectors;
        if (remaining >= kMaxPieceBytes) {
            pieceSectors = kMaxPieceSectors;
            remaining -= kMaxPieceBytes;
        } else {
            // Rounds up to whole sectors: 1000 bytes become (1000 + 511) / 512 = 2 sectors, and
            // 1024 bytes are transferred. The caller's buffer must therefore cover the rounded
            // size.
            pieceSectors = static_cast<uint32_t>((uint64_t{remaining} + 511) / 512);
            remaining = 0;
        }
        auto cdb = makeVendorCdb(tag, index, subCode, area, sector, static_cast<uint16_t>(pieceSectors));
        if (!runCommand(handle, cdb, direction, data, pieceSectors * 512)) return false;
        // Tested before moving on, so a length that is an exact multiple of the piece size sends
        // no empty command at the end. A byte count of 0 still sends one command, with count 0.
        if (remaining == 0) return true;
        sector += kMaxPieceSectors;
        data += kMaxPieceBytes;
    }
}

// A sector-sized answer into a zeroed work sector, copied out only on success.
bool readIntoSector(DeviceHandle& handle, const std::array<uint8_t, 16>& cdb, uint32_t length, uint8_t* out,
                    uint32_t copyLength) {
    uint8_t work[kSectorSize] = {};
    if (!singleShot(handle, cdb, Direction::FromDevice, work, length)) return false;
    // The answer may be shorter than copyLength: a 12-byte status copied as 16 bytes ends in four
    // zeros from the cleared work sector. Length itself must not exceed a sector.
    std::memcpy(out, work, std::min<uint32_t>(copyLength, kSectorSize));
    return true;
}

}  // namespace

bool executeVendorWrite(DeviceHandle& handle, VendorCommand& command) {
    return execute(handle, command, Direction::ToDevice);
}

bool executeVendorRead(DeviceHandle& handle, VendorCommand& command) {
    return execute(handle, command, Direction::FromDevice);
}

// ---- the command table

bool sendVendorInquiry(DeviceHandle& handle, uint8_t* answer, uint16_t length) {
    std::vector<uint8_t> work(length);
    auto cdb = makeVendorCdb(kTagInquiry, 0, 0x00, 0, 0, 0x0080);
    if (!buffered(handle, cdb, work.data(), length)) return false;
    // A transfer can succeed without an answer of this controller, so four leading zero bytes
    // count as failure. The caller's buffer is then untouched, and buildDriveList relies on that
    // to see which slots hold an answer.
    if (length < 4 || (work[0] == 0 && work[1] == 0 && work[2] == 0 && work[3] == 0)) return false;
    std::memcpy(answer, work.data(), length);
    return true;
}

bool sendInquiryParameter(DeviceHandle& handle, uint8_t parameter) {
    return buffered(handle, makeVendorCdb(kTagInquiry, 0, 0x01, parameter, 0, 0), nullptr, 0);
}

bool readAreaSectors(DeviceHandle& handle, void* buffer, uint32_t firstSector, uint32_t byteCount,
                     uint8_t commandSetIndex, uint8_t areaSelector) {
    return transferSectors(handle, static_cast<uint8_t*>(buffer), firstSector, byteCount, kTagPartitionMap,
                           commandSetIndex, 0x03, areaSelector, Direction::FromDevice);
}

bool writeAreaSectors(DeviceHandle& handle, const void* buffer, uint32_t firstSector, uint32_t byteCount,
                      uint8_t commandSetIndex, uint8_t areaSelector) {
    // The same sub code 0x00 with area 0 writes the partition information sector in
    // writePartitionInfoSector, so the area selector decides what gets overwritten.
    return transferSectors(handle, static_cast<uint8_t*>(mutableData(buffer)), firstSector, byteCount,
                           kTagPartitionMap, commandSetIndex, 0x00, areaSelector, Direction::ToDevice);
}

bool readNftlSectors(DeviceHandle& handle, void* buffer, uint32_t firstSector, uint32_t byteCount,
                     uint8_t nftlIndex) {
    return transferSectors(handle, static_cast<uint8_t*>(buffer), firstSector, byteCount, kTagNftl, nftlIndex, 0x05,
                           0, Direction::FromDevice);
}

bool readPmInfoBlock(DeviceHandle& handle, uint8_t* block16, uint8_t pmIndex) {
    singleShot(handle, makeVendorCdb(kTagPartitionMap, pmIndex, 0x07, 0, 0, 0), Direction::FromDevice, block16, 16);
    return true;
}

bool readPmChallenge(DeviceHandle& handle, uint8_t* buffer, uint16_t length, uint8_t pmIndex) {
    return singleShot(handle, makeVendorCdb(kTagPartitionMap, pmIndex, 0x08, 0, 0, length), Direction::FromDevice,
                      buffer, length);
}

bool writePmResponse(DeviceHandle& handle, const uint8_t* buffer, uint16_t length, uint8_t pmIndex, uint8_t mode) {
    return singleShot(handle, makeVendorCdb(kTagPartitionMap, pmIndex, 0xFF, mode, 0, length), Direction::ToDevice,
                      mutableData(buffer), length);
}

bool readPmStatus(DeviceHandle& handle, uint8_t* out, uint32_t copyLength, uint8_t pmIndex) {
    // Asks for 12 bytes while the count field of the command stays 0.
    return readIntoSector(handle, makeVendorCdb(kTagPartitionMap, pmIndex, 0x01, 0, 0, 0), 12, out, copyLength);
}

bool readPartitionInfoSector(DeviceHandle& handle, uint8_t* out, uint32_t copyLength, uint8_t pmIndex) {
    return readIntoSector(handle, makeVendorCdb(kTagPartitionMap, pmIndex, 0x03, 0, 0, 1), kSectorSize, out,
                          copyLength);
}

bool writePartitionInfoSector(DeviceHandle& handle, const uint8_t* sector512, uint8_t pmIndex) {
    return singleShot(handle, makeVendorCdb(kTagPartitionMap, pmIndex, 0x00, 0, 0, 1), Direction::ToDevice,
                      mutableData(sector512), kSectorSize);
}

bool writePartitionEntries(DeviceHandle& handle, const uint8_t* table, uint32_t byteCount, uint8_t pmIndex) {
    // The count travels in 16 bits; a longer table would go out cut, so it does not go.
    if (byteCount > 0xFFFF) return false;
    return singleShot(handle,
                      makeVendorCdb(kTagPartitionMap, pmIndex, 0x02, 0, 0, static_cast<uint16_t>(byteCount)),
                      Direction::ToDevice, mutableData(table), byteCount);
}

bool writeSettingsRecord(DeviceHandle& handle, const uint8_t* record512, uint32_t sector, uint8_t pmIndex) {
    // The record lands in the settings area at the given sector. A slot number from
    // findSettingsRecord can be passed as it is, because each record fills one sector.
    return runCommand(handle, makeVendorCdb(kTagPartitionMap, pmIndex, 0x00, kKindSettings, sector, 1),
                      Direction::ToDevice, mutableData(record512), kSectorSize);
}

bool readNftlStatus(DeviceHandle& handle, uint8_t* buffer4, uint8_t nftlIndex) {
    return runCommand(handle, makeVendorCdb(kTagNftl, nftlIndex, 0xFE, 0, 0, 4), Direction::FromDevice, buffer4, 4);
}

bool readNftlChallenge(DeviceHandle& handle, uint8_t* buffer, uint16_t length, uint8_t nftlIndex) {
    return singleShot(handle, makeVendorCdb(kTagNftl, nftlIndex, 0x07, 0, 0, length), Direction::FromDevice, buffer,
                      length);
}

bool writeNftlResponse(DeviceHandle& handle, const uint8_t* buffer, uint16_t length, uint8_t nftlIndex,
                       uint8_t mode) {
    return singleShot(handle, makeVendorCdb(kTagNftl, nftlIndex, 0x04, mode, 0, length), Direction::ToDevice,
                      mutableData(buffer), length);
}

// ---- handshakes

void scrambleBuffer(uint8_t* buffer, uint16_t seed, uint16_t length) {
    uint16_t s = 0;
    // Loads the lower 15 bits of the seed in reverse order and drops bit 15: seed 0x0001 becomes
    // 0x4000. A seed of 0 gives a stream of zeros and leaves the buffer as it was.
    for (int i = 0; i < 15; ++i) s = static_cast<uint16_t>(s | (((seed >> (14 - i)) & 1u) << i));
    for (uint16_t n = 0; n < length; ++n) {
        uint8_t stream = 0;
        for (int step = 0; step < 8; ++step) {
            // The new bit is the exclusive or of the two lowest bits; it enters the stream byte
            // and the top of the 15-bit register. From seed 0x0001 the first two stream bytes are
            // 00 and 60.
            unsigned b = (s ^ (s >> 1)) & 1u;
            stream = static_cast<uint8_t>((stream >> 1) | (b << 7));
            s = static_cast<uint16_t>((s >> 1) | (b << 14));
        }
        // Exclusive or undoes itself, so a second run with the same seed restores the buffer.
        buffer[n] ^= stream;
    }
}

std::array<uint8_t, 12> pmResponseBlock() {
    std::array<uint8_t, 12> block{};
    // Eleven bytes of text are copied; the twelfth stays zero.
    std::memcpy(block.data(), kv::config::kPmHandshakeText, 11);
    return block;
}

std::array<uint8_t, 24> nftlResponseBlock(const uint8_t* callerBytes8) {
    std::array<uint8_t, 24> block{};
    block[0] = 1;
    // The text fills bytes 4 to 14 and the caller's eight bytes 16 to 23. Bytes 1 to 3 and 15 stay
    // zero.
    std::memcpy(block.data() + 4, kv::config::kNftlHandshakeText, 11);
    std::memcpy(block.data() + 16, callerBytes8, 8);
    return block;
}

void sendPmHandshake(DeviceHandle& handle, const DriveRecord& drive, uint8_t mode) {
    // Drives below the minimum level get no handshake, and nothing tells the caller so. pmInfo
    // must have been read before this is called.
    if (handshakeLevel(drive.pmInfo) < kHandshakeMinimumLevel) return;
    uint8_t challenge[2] = {0, 0};
    // Without a challenge there is no seed, so no response is sent. The NFTL handshake differs
    // here and goes on.
    if (!readPmChallenge(handle, challenge, 2, drive.pmIndex)) return;
    auto block = pmResponseBlock();
    // The challenge is the seed, taken big-endian, and it must be fetched anew for each response.
    scrambleBuffer(block.data(), readBe16(challenge), static_cast<uint16_t>(block.size()));
    writePmResponse(handle, block.data(), static_cast<uint16_t>(block.size()), drive.pmIndex, mode);
}

bool sendNftlHandshake(DeviceHandle& handle, uint8_t nftlIndex, const uint8_t* callerBytes8, uint8_t mode) {
    uint8_t challenge[2] = {0, 0};
    readNftlChallenge(handle, challenge, 2, nftlIndex);  // a failed read leaves 00 00: no scrambling
    auto block = nftlResponseBlock(callerBytes8);
    scrambleBuffer(block.data(), readBe16(challenge), static_cast<uint16_t>(block.size()));
    writeNftlResponse(handle, block.data(), static_cast<uint16_t>(block.size()), nftlIndex, mode);
    return true;
}

// ---- records

PartitionEntry PartitionEntry::decode(const uint8_t* entry16, bool lengthBigEndian) {
    PartitionEntry e;
    e.start = readBe32(entry16);
    // Only the length varies in byte order; the start is always big-endian. The bytes 00 00 10 00
    // mean 4096 sectors read big-endian but 1048576 read little-endian, so the flag has to suit
    // the source of the entry.
    e.length = lengthBigEndian ? readBe32(entry16 + 4) : readLe32(entry16 + 4);
    e.kind = entry16[8];
    std::memcpy(e.extra.data(), entry16 + 9, 7);
    return e;
}

void PartitionEntry::encode(uint8_t* entry16) const {
    writeBe32(entry16, start);
    // Always big-endian, so an entry written here reads back correctly only when decode is told
    // that the length is big-endian.
    writeBe32(entry16 + 4, length);
    entry16[8] = kind;
    std::memcpy(entry16 + 9, extra.data(), 7);
}

bool hasPartitionMapTag(const uint8_t* sector) { return std::memcmp(sector, kTagPartitionMap, 4) == 0; }

// Ignores the second and fourth characters, so it accepts sectors that the full comparison above
// rejects.
bool hasPartitionMapTagLoose(const uint8_t* sector) { return sector[0] == 'P' && sector[2] == 'M'; }

std::optional<std::size_t> findPartitionEntryOffset(const uint8_t* sector, uint8_t kind, std::size_t places) {
    // Searching for the empty kind would match an unused place, so it finds nothing by rule.
    if (kind == kKindEmpty) return std::nullopt;
    // Keeps the search within the places of the sector, however many the caller asks for.
    places = std::min(places, kInfoPlaces);
    for (std::size_t i = 0; i < places; ++i) {
        std::size_t at = kInfoEntriesOffset + kEntrySize * i;
        if (sector[at + 8] == kind) return at;
    }
    return std::nullopt;
}

std::optional<PartitionEntry> findPartitionEntry(const uint8_t* sector, uint8_t kind, std::size_t places,
                                                 bool lengthBigEndian) {
    auto at = findPartitionEntryOffset(sector, kind, places);
    if (!at) return std::nullopt;
    return PartitionEntry::decode(sector + *at, lengthBigEndian);
}

CdAreaConfig CdAreaConfig::decode(uint8_t byte) {
    // Bits 0 to 2 hold the count, 3 to 5 the default disc counted from 0, and 6 to 7 the unit
    // code. 0x53 gives three discs, default disc 2 + 1 = 3 and unit code 1.
    return {static_cast<uint8_t>(byte & 7), static_cast<uint8_t>(((byte >> 3) & 7) + 1),
            static_cast<uint8_t>(byte >> 6)};
}

uint8_t CdAreaConfig::encode() const {
    // Discs count from 1 outside the byte, and 0 is stored like disc 1. Decoding therefore gives 1
    // for both.
    unsigned disc = defaultDisc == 0 ? 0 : defaultDisc - 1u;
    return static_cast<uint8_t>((discCount & 7) | ((disc & 7) << 3) | ((unitCode & 3) << 6));
}

uint8_t withDefaultDisc(uint8_t cdAreaConfig, unsigned disc) {
    unsigned bits = disc == 0 ? 0 : (disc - 1) & 7;
    // The mask 0xC7 clears only the default disc bits, keeping count and unit code: 0x53 with disc
    // 2 becomes 0x4B.
    return static_cast<uint8_t>((cdAreaConfig & 0xC7) | (bits << 3));
}

std::vector<uint8_t> makePartitionEntryTable(uint32_t lastSector, std::span<const PartitionEntry> entries,
                                             uint32_t publicSectors) {
    // One place goes to the header and one to the public area, if there is any. Two entries with a
    // public area make four places.
    std::size_t count = 1 + entries.size() + (publicSectors != 0 ? 1 : 0);
    std::vector<uint8_t> table(kEntrySize * count, 0);
    writeBe32(&table[0], lastSector);
    writeBe32(&table[4], 1);
    std::size_t at = kEntrySize;
    for (const auto& e : entries) {
        e.encode(&table[at]);
        at += kEntrySize;
    }
    // The public area is written last and starts at sector 0. The entries before it are taken in
    // the given order and not checked for overlap, which is up to the caller.
    if (publicSectors != 0) PartitionEntry{0, publicSectors, kKindPublic, {}}.encode(&table[at]);
    return table;
}

bool isDiscFixed(const uint8_t* record, unsigned disc) {
    // Disc numbers outside 1 to 6 answer false before the record is read, so disc 0 does not index
    // below the marks.
    return disc >= 1 && disc <= 6 && record[kDiscProtectOffset + disc - 1] == kDiscFixedMark;
}

bool hasIdentityMarker(const uint8_t* record) {
    return record[0] == kSettingsIdMedia && record[kSettingsMarkerOffset] == kv::config::kIdentityMarker;
}

void stampSettingsRecord(uint8_t* record) {
    // Changes only the id, the marker and the name; the other bytes of the record stay as the
    // caller had them.
    record[0] = kSettingsIdMedia;
    record[kSettingsMarkerOffset] = kv::config::kIdentityMarker;
    std::memcpy(record + kSettingsNameOffset, kSettingsName, sizeof kSettingsName);
}

namespace {

std::optional<std::vector<uint8_t>> readSettingsSlots(DeviceHandle& handle, uint8_t pmIndex) {
    std::vector<uint8_t> slots(kSettingsSlots * kSectorSize, 0);
    if (!readAreaSectors(handle, slots.data(), 0, static_cast<uint32_t>(slots.size()), pmIndex, kKindSettings))
        return std::nullopt;
    return slots;
}

// Gives a pointer into slots, valid only while that vector lives, and leaves the slot number in
// the last parameter. Id 0 never matches, because a zero first byte belongs to slots without a
// record.
const uint8_t* recordWithId(const std::vector<uint8_t>& slots, uint8_t id, std::size_t& slot) {
    for (slot = 0; slot < kSettingsSlots; ++slot) {
        const uint8_t* record = &slots[slot * kSectorSize];
        if (record[0] != 0 && record[0] == id) return record;
    }
    return nullptr;
}

}  // namespace

std::optional<std::array<uint8_t, kSectorSize>> readSettingsRecord(DeviceHandle& handle, uint8_t id,
                                                                   uint8_t pmIndex) {
    const std::optional<std::vector<uint8_t>> slots = readSettingsSlots(handle, pmIndex);
    if (!slots) return std::nullopt;
    std::array<uint8_t, kSectorSize> out{};
    std::size_t slot = 0;
    // A missing record gives a sector of zeros, while nullopt is kept for a failed read. Callers
    // can tell the two apart.
    if (const uint8_t* record = recordWithId(*slots, id, slot)) std::memcpy(out.data(), record, kSectorSize);
    return out;
}

// Finds where a record is or could be written. An existing record is copied out with its slot;
// otherwise the first free slot is returned with zeros, so a nonzero first byte in out512 tells
// that the record existed. A failed read and a full area both give kNoSettingsSlot and leave
// out512 untouched.
uint8_t findSettingsRecord(DeviceHandle& handle, uint8_t id, uint8_t* out512, uint8_t pmIndex) {
    const std::optional<std::vector<uint8_t>> read = readSettingsSlots(handle, pmIndex);
    if (!read) return kNoSettingsSlot;
    const std::vector<uint8_t>& slots = *read;
    std::size_t found = 0;
    if (const uint8_t* record = recordWithId(slots, id, found)) {
        std::memcpy(out512, record, kSectorSize);
        return static_cast<uint8_t>(found);
    }
    // Free slots are considered only after all slots were searched for the id. With slot 0 free
    // and the record in slot 2 the answer is 2, so no second copy is written in front of it.
    for (std::size_t slot = 0; slot < kSettingsSlots; ++slot) {
        const uint8_t* record = &slots[slot * kSectorSize];
        // Both leading bytes must be zero; a slot with a zero id but a nonzero second byte counts
        // as taken.
        if (record[0] == 0 && record[1] == 0) {
            std::memset(out512, 0, kSectorSize);
            return static_cast<uint8_t>(slot);
        }
    }
    return kNoSettingsSlot;
}

}  // namespace kv
