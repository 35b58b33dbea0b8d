// The shared picture of a drive's layout: filled by the partition tool's drive view,
// and in its CD part by the burning tool's multi-disc view. A value-initialised
// record is the zeroed one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// ---- reading a drive into the record

constexpr uint32_t kMinimumUnitSectors = 4096;   // smaller allocation units are not partitioned
constexpr std::size_t kLayoutEntryPlaces = 7;    // places of the information sector walked
constexpr std::size_t kCdSlots = 6;
constexpr uint32_t kDiscProbeBytes = 65536;      // read per disc for its label
constexpr uint32_t kDiscProbeSector = 16;        // from the disc's start: its volume descriptors
constexpr std::size_t kCachingProbePlaces = 5;   // places searched for the settings entry
constexpr std::size_t kLabelBytes = 32;

// Size and unit from the status block.
void applyStatusBlock(DriveLayout& layout, const uint8_t* status);
// The drive's sector count fits the 32-bit fields of the records (a last sector of
// 0xFFFFFFFF would make 2^32 sectors, which no entry or header can hold).
bool statusSizeFits(const uint8_t* status);
// Sectors the 32-bit start and length fields can address: the drive size to check
// against when the drive's own is not known.
constexpr uint64_t kSectorSpace = uint64_t{1} << 32;
// The entry's area ends within the first driveSectors sectors (summed in 64 bits).
bool entryInsideDrive(const PartitionEntry& entry, uint64_t driveSectors);
// A disc of the CD area, from its first sector counted from the area's start, ends
// within the entry's length.
bool discInsideArea(const PartitionEntry& entry, uint64_t discStart, uint64_t discSectors);
// The CD area's entry and what its cdAreaConfig says (count, slot size, default disc).
void applyCdEntry(DriveLayout& layout, const PartitionEntry& entry);

// The disc's volume identifier from 64 KiB read at its sector 16: the ISO 9660 one, else
// the UDF one. Printable ASCII only; the first other byte ends the label. Empty when
// neither descriptor is there.
void readDiscLabel(const uint8_t* buffer, uint32_t byteCount, char16_t (&label)[64]);

// Track-bar ranges of the planning sheets; 0 when the drive has no room beside its units.
uint32_t cdSliderMaximum(const DriveLayout& layout);        // steps of 128 MiB
uint32_t securitySliderMaximum(const DriveLayout& layout);  // steps of one unit; unitMB > 0

// One row of the partition tool's drive view.
// Damaged: an entry reaching past the end of the drive, kept in no field of the layout.
enum class RowTitle : uint8_t { Public, Security, Readonly, Caching, Disc, Damaged };
struct DriveViewRow {
    uint8_t picture = 8;  // 1 disc or CD area, 2 read-only, 3 security, 6 caching, 8 public
    RowTitle title = RowTitle::Public;
    std::u16string text;  // Disc: the title as shown (may be empty)
    uint64_t bytes = 0;
    bool fixed = false;
    unsigned disc = 0;    // 1-6 for the rows of discs
    friend bool operator==(const DriveViewRow&, const DriveViewRow&) = default;
};

// What the entry walk asks of the drive while it decodes the information sector.
class DriveViewReader {
public:
    virtual ~DriveViewReader() = default;
    // 64 KiB of the CD image area (area 1) from this sector into a zeroed buffer.
    virtual void readCdArea(uint32_t firstSector, uint8_t* buffer) = 0;
    // NFTL handshake opened with these eight bytes, sector 0 read into a zeroed buffer,
    // the handshake closed again.
    virtual void readNftlSectorZero(const uint8_t* callerBytes8, uint8_t* sector) = 0;
    // The discs of a CD area have been walked; the view sets the disc sliders from them.
    virtual void discsWalked(std::span<const DriveViewRow> discRows) { (void)discRows; }
};

// Decodes the partition information sector into the layout (totalSectors already set)
// and gives the view's rows in order, every row, also past the sixth.
//   settings: settings record 5 (fixed discs, caching marker); handshakeLevel: the
//   drive's; noLabelText: the title of a disc without a label.
std::vector<DriveViewRow> walkPartitionInfo(DriveLayout& layout, const uint8_t* sector, const uint8_t* settings,
                                            uint8_t handshakeLevel, std::u16string_view noLabelText,
                                            DriveViewReader& reader);

}  // namespace kv
