// The vendor command channel of the KV controllers, the two device handshakes and the
// on-drive records. Every function talks to the drive through a platform::DeviceHandle
// that the caller opened and owns; nothing keeps state between calls, nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/kvtypes.h"
#include "platform/platform.h"

namespace kv {

using platform::DeviceHandle;

// ---- opening

// "\\.\X:" for the record's letter: read/write, shared, no buffering. Empty on failure.
platform::Handle openVolumeReadWrite(const DriveRecord& drive);
// The same volume path with no access rights, for the storage queries of discovery.
platform::Handle openVolumeForQuery(char16_t letter);
// A device interface path: read/write, shared, no flags.
platform::Handle openDevicePath(std::u16string_view path);

// ---- commands

constexpr uint8_t kVendorOpcode = 0xFC;
constexpr uint8_t kStatusAccepted = 0;
constexpr uint8_t kStatusBadParameters = 4;

// Command-set tags, as sent in bytes 12-15.
inline constexpr char kTagInquiry[4] = {'I', 'N', 'Q', 'U'};
inline constexpr char kTagPartitionMap[4] = {'P', '.', 'M', '.'};
inline constexpr char kTagNftl[4] = {'N', 'F', 'T', 'L'};

// Handshake modes.
constexpr uint8_t kPmOpen = 0x80;
constexpr uint8_t kPmClose = 0x81;
constexpr uint8_t kNftlOpen = 0xFF;
constexpr uint8_t kNftlClose = 0x00;

// Timing of the command paths.
constexpr int kExecutorTries = 20;
constexpr uint32_t kExecutorTimeoutSeconds = 10;
constexpr int kSingleShotTries = 2;
constexpr uint32_t kSingleShotTimeoutSeconds = 3;
constexpr uint32_t kInquiryTimeoutSeconds = 3;
constexpr uint32_t kRetryPauseMs = 100;

// The 16-byte vendor command block.
std::array<uint8_t, 16> makeVendorCdb(const char (&tag)[4], uint8_t commandSetIndex, uint8_t subCode,
                                      uint8_t areaOrMode, uint32_t firstSector, uint16_t count);

// Executors: up to 20 tries of 10 s through the direct pass-through. `status` 4 and
// nothing sent for a bad record; `lastError` keeps the error of the last failed try.
bool executeVendorWrite(DeviceHandle& handle, VendorCommand& command);
bool executeVendorRead(DeviceHandle& handle, VendorCommand& command);

// Buffered, one try: false when the call fails or the answer starts with four zeros;
// the caller's buffer changes only on success.
bool sendVendorInquiry(DeviceHandle& handle, uint8_t* answer, uint16_t length);
bool sendInquiryParameter(DeviceHandle& handle, uint8_t parameter);

// Sector transfers in pieces of at most 128 sectors. A byte count that is not a multiple
// of 512 moves whole sectors, so the buffer must hold the count rounded up to one.
bool readAreaSectors(DeviceHandle& handle, void* buffer, uint32_t firstSector, uint32_t byteCount,
                     uint8_t commandSetIndex, uint8_t areaSelector);
bool writeAreaSectors(DeviceHandle& handle, const void* buffer, uint32_t firstSector, uint32_t byteCount,
                      uint8_t commandSetIndex, uint8_t areaSelector);
bool readNftlSectors(DeviceHandle& handle, void* buffer, uint32_t firstSector, uint32_t byteCount,
                     uint8_t nftlIndex);

// Single-shot commands: up to 2 tries of 3 s.
bool readPmInfoBlock(DeviceHandle& handle, uint8_t* block16, uint8_t pmIndex);  // always true
bool readPmChallenge(DeviceHandle& handle, uint8_t* buffer, uint16_t length, uint8_t pmIndex);
bool writePmResponse(DeviceHandle& handle, const uint8_t* buffer, uint16_t length, uint8_t pmIndex, uint8_t mode);
// The 12-byte status block in a zeroed 512-byte sector; copyLength (at most 512) bytes of
// it reach out only on success.
bool readPmStatus(DeviceHandle& handle, uint8_t* out, uint32_t copyLength, uint8_t pmIndex);
bool readPartitionInfoSector(DeviceHandle& handle, uint8_t* out, uint32_t copyLength, uint8_t pmIndex);
bool writePartitionInfoSector(DeviceHandle& handle, const uint8_t* sector512, uint8_t pmIndex);
// byteCount: 16 × (1 + entries); refused, nothing sent, when the count field cannot hold it.
bool writePartitionEntries(DeviceHandle& handle, const uint8_t* table, uint32_t byteCount, uint8_t pmIndex);
// One sector of the settings area, through the write executor.
bool writeSettingsRecord(DeviceHandle& handle, const uint8_t* record512, uint32_t sector, uint8_t pmIndex);
bool readNftlStatus(DeviceHandle& handle, uint8_t* buffer4, uint8_t nftlIndex);  // read executor
bool readNftlChallenge(DeviceHandle& handle, uint8_t* buffer, uint16_t length, uint8_t nftlIndex);
bool writeNftlResponse(DeviceHandle& handle, const uint8_t* buffer, uint16_t length, uint8_t nftlIndex,
                       uint8_t mode);

// ---- handshakes

// XORs length bytes in place with the stream of the 15-bit register x^15 + x^14 + 1
// seeded from the low 15 bits of seed (bit 15 is ignored). Length 0 touches nothing.
void scrambleBuffer(uint8_t* buffer, uint16_t seed, uint16_t length);

// The response blocks before scrambling.
std::array<uint8_t, 12> pmResponseBlock();
std::array<uint8_t, 24> nftlResponseBlock(const uint8_t* callerBytes8);

// Only for a handshake level (PmInfoBlock byte 3) of 2 or more; a failed challenge read
// ends it silently. Callers go on whatever happens.
void sendPmHandshake(DeviceHandle& handle, const DriveRecord& drive, uint8_t mode);
// Always true: the firmware's answer is not reported.
bool sendNftlHandshake(DeviceHandle& handle, uint8_t nftlIndex, const uint8_t* callerBytes8, uint8_t mode);

// ---- on-drive records

inline uint32_t readBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint32_t readLe32(const uint8_t* p) {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[0]};
}
inline uint16_t readBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void writeBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void writeBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// PmInfoBlock byte 3; the P.M. handshake and the caching test need 2 or more.
constexpr std::size_t kPmInfoLevelOffset = 3;
constexpr uint8_t kHandshakeMinimumLevel = 2;
inline uint8_t handshakeLevel(const uint8_t* pmInfo) { return pmInfo[kPmInfoLevelOffset]; }

// Status block.
inline uint32_t statusLastSector(const uint8_t* status) { return readBe32(status); }
inline uint32_t statusAllocationUnit(const uint8_t* status) { return readBe32(status + 8); }

// PartitionInfoSector: tag, sectors outside the public disk, entry count, entries from 16.
constexpr std::size_t kInfoOutsideOffset = 4;
constexpr std::size_t kInfoCountOffset = 9;
constexpr std::size_t kInfoEntriesOffset = 16;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kInfoPlaces = (kSectorSize - kInfoEntriesOffset) / kEntrySize;  // 31
constexpr std::size_t kMaxWrittenEntries = 7;

struct PartitionEntry {
    uint32_t start = 0;   // first sector on the drive
    uint32_t length = 0;  // sectors
    uint8_t kind = kKindEmpty;
    std::array<uint8_t, 7> extra{};  // entry bytes 9-15

    // lengthBigEndian false: the burning tool's reading for drives without bigEndianEntries.
    static PartitionEntry decode(const uint8_t* entry16, bool lengthBigEndian = true);
    void encode(uint8_t* entry16) const;  // both numbers big-endian
    friend bool operator==(const PartitionEntry&, const PartitionEntry&) = default;
};

// "P.M." exactly, as the partition tool and the firmware test it.
bool hasPartitionMapTag(const uint8_t* sector);
// The burning tool's looser test: byte 0 'P' and byte 2 'M'.
bool hasPartitionMapTagLoose(const uint8_t* sector);
// The first entry of kind among `places` places from byte 16 (at most 31); empty places
// (kind 0) are skipped, the count at byte 9 is not consulted.
std::optional<PartitionEntry> findPartitionEntry(const uint8_t* sector, uint8_t kind, std::size_t places,
                                                 bool lengthBigEndian = true);
// Offset in the sector of that entry, for callers that rewrite it in place.
std::optional<std::size_t> findPartitionEntryOffset(const uint8_t* sector, uint8_t kind, std::size_t places);

// cdAreaConfig, byte 9 of the kind-1 entry (its extra byte 0).
struct CdAreaConfig {
    uint8_t discCount = 0;    // bits 0-2
    uint8_t defaultDisc = 1;  // bits 3-5, plus one
    uint8_t unitCode = 0;     // bits 6-7

    static CdAreaConfig decode(uint8_t byte);
    uint8_t encode() const;
};
// The byte with its default-disc bits replaced (disc 1 to 8); count and unit code kept.
uint8_t withDefaultDisc(uint8_t cdAreaConfig, unsigned disc);
// The two readings of the unit code: 128 MiB << code (drive lists, multi-disc burn) and
// (code + 1) x 128 MiB (drive views); they agree for codes 0 and 1.
constexpr uint64_t kCdUnitBytes = 128ull << 20;
inline uint64_t cdUnitBytesShifted(uint8_t unitCode) { return kCdUnitBytes << (unitCode & 3); }
inline uint64_t cdUnitBytesLinear(uint8_t unitCode) { return kCdUnitBytes * ((unitCode & 3) + 1u); }

// PartitionEntryTable: header (last sector, 00 00 00 01, eight zeros), the entries in
// order, then the public disk (start 0, kind 7) when it is not empty. Its size is the
// byte count to send.
std::vector<uint8_t> makePartitionEntryTable(uint32_t lastSector, std::span<const PartitionEntry> entries,
                                             uint32_t publicSectors);

// SettingsRecord (one 512-byte slot of area 5) and record id 5.
constexpr uint8_t kSettingsIdMedia = 5;
constexpr std::size_t kSettingsSlots = 8;
constexpr std::size_t kSettingsClearedSectors = 16;
constexpr std::size_t kSettingsMarkerOffset = 1;
constexpr std::size_t kSettingsNameOffset = 2;
inline constexpr char kSettingsName[11] = {'M', 'U', 'L', 'T', 'I', ' ', 'M', 'E', 'D', 'I', 'A'};
constexpr std::size_t kDiscProtectOffset = 13;
constexpr uint8_t kDiscFixedMark = 'F';
constexpr std::size_t kCachingMarkerOffset = 32;
constexpr uint8_t kCachingMarker = 0x11;
constexpr std::size_t kCachingTestBytes = 32;
constexpr uint8_t kNoSettingsSlot = 255;

// Disc 1 to 6 marked fixed (write-protected).
bool isDiscFixed(const uint8_t* record, unsigned disc);
// Byte 0 is 5 and byte 1 the identity marker of this build.
bool hasIdentityMarker(const uint8_t* record);
// Writes the id, the identity marker and the name into bytes 0-12; the rest is kept.
void stampSettingsRecord(uint8_t* record);

// The slot (0-7) of the record with this id, copied to out; else the first free slot
// (bytes 0 and 1 zero) with out zeroed; else 255 with out untouched (also when the
// settings area cannot be read).
uint8_t findSettingsRecord(DeviceHandle& handle, uint8_t id, uint8_t* out512, uint8_t pmIndex);
// The record with this id, or zeros when the area was read and holds none; nullopt when
// the settings area cannot be read, which must not pass for "no record".
std::optional<std::array<uint8_t, kSectorSize>> readSettingsRecord(DeviceHandle& handle, uint8_t id,
                                                                   uint8_t pmIndex);

}  // namespace kv
