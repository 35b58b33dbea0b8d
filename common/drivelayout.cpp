/*
 * Turns a drive's status block and partition information sector into a DriveLayout and the rows of
 * the drive view. applyStatusBlock has to run first, because walkPartitionInfo checks each entry
 * against totalSectors. The walk then handles the entries in the order of the sector, fetching
 * disc labels and the NFTL sector through the caller's DriveViewReader, so no device is opened
 * here. The slider functions work from the same record and need only the sizes from the status
 * block.
 */
#include "common/drivelayout.h"

#include <algorithm>
#include <cstring>

#include "common/mediumhelpers.h"

namespace kv {

namespace {

constexpr std::size_t kUdfLabelOffset = 25;  // after the compression byte of the identifier
constexpr std::size_t kIsoLabelOffset = 40;

// Strips blanks at both ends and keeps inner ones: "  AB " gives first 2 and length 4, hence "AB".
// A text of blanks only gives an empty string, as the second loop stops at first.
std::u16string trimmedBlanks(const char16_t* text, std::size_t length) {
    std::size_t first = 0;
    while (first < length && text[first] == u' ') ++first;
    while (length > first && text[length - 1] == u' ') --length;
    return std::u16string(text + first, length - first);
}

// The CD area's discs: one row each (at most six), or one row for an area without discs.
void walkCdArea(DriveLayout& layout, const PartitionEntry& entry, const uint8_t* settings,
                std::u16string_view noLabelText, DriveViewReader& reader, std::vector<DriveViewRow>& rows) {
    applyCdEntry(layout, entry);
    // The whole area becomes one row with disc number 0, which sets it apart from the numbered
    // discs, and the first disc's mark decides whether it shows as fixed.
    if (layout.cdCount == 0) {
        rows.push_back({1, RowTitle::Disc, std::u16string(noLabelText), uint64_t{entry.length} * kSectorSize,
                        settings[kDiscProtectOffset] == kDiscFixedMark, 0});
        return;
    }

    const uint32_t discSectors = layout.cdSlotBytes / kSectorSize;
    std::vector<uint8_t> probe(kDiscProbeBytes);
    uint64_t cursor = 0;
    // The count comes from three bits and can be 7, while there are six slots and extra holds six
    // disc sizes after its config byte; the kCdSlots bound keeps both in range. The walk also ends
    // once the discs have used up the area.
    for (std::size_t i = 0; i < layout.cdCount && i < kCdSlots && cursor < entry.length; ++i) {
        // The reader reports no failure, so without clearing, a disc that cannot be read would
        // show the label of the one before it.
        std::fill(probe.begin(), probe.end(), 0);
        reader.readCdArea(static_cast<uint32_t>(cursor + kDiscProbeSector), probe.data());
        CdSlot& slot = layout.cdSlots[i];
        readDiscLabel(probe.data(), kDiscProbeBytes, slot.label);
        if (slot.label[0] == 0) setField(slot.label, noLabelText.data(), noLabelText.size());
        slot.start = static_cast<uint32_t>(cursor);
        // Each disc's extra byte counts slots. With 1000 sectors a slot and a byte of 3 the disc
        // takes 3000 sectors; if only 2500 are left in the area, the next line cuts it to 2500.
        uint64_t size = uint64_t{discSectors} * entry.extra[i + 1];
        if (cursor + size > entry.length) size = entry.length - cursor;
        slot.size = static_cast<uint32_t>(size);
        cursor += size;
        slot.fixed = settings[kDiscProtectOffset + i] == kDiscFixedMark ? 1 : 0;
    }

    // Entries walked earlier may already have added rows, so the position is kept to hand the
    // reader the disc rows alone.
    const std::size_t firstDiscRow = rows.size();
    // Runs over the full count, also past discs the loop above did not reach. In a fresh layout
    // those give rows with an empty title and size 0.
    for (unsigned n = 1; n <= layout.cdCount && n <= kCdSlots; ++n) {
        const CdSlot& slot = layout.cdSlots[n - 1];
        rows.push_back({1, RowTitle::Disc, trimmedBlanks(slot.label, fieldLength(slot.label)),
                        uint64_t{slot.size} * kSectorSize, slot.fixed == 1, n});
    }
    reader.discsWalked(std::span<const DriveViewRow>(rows).subspan(firstDiscRow));
}

// A caching area is shown only when settings record 5 carries the caching marker and, on
// firmware that takes the NFTL handshake, NFTL sector 0 mirrors that record.
bool cachingAreaConfirmed(const DriveLayout& layout, const uint8_t* settings, uint8_t handshakeLevel,
                          DriveViewReader& reader) {
    // The marker is tested first so that a drive without it is spared the handshake and the sector
    // read.
    if (settings[kCachingMarkerOffset] != kCachingMarker) return false;
    if (handshakeLevel < kHandshakeMinimumLevel) return true;
    // Stays zero when no settings entry is found in the searched places; the handshake is then
    // made with zeros. The search uses the copy in the layout, which walkPartitionInfo must have
    // stored by now.
    uint8_t settingsEntry[kEntrySize] = {};
    if (auto at = findPartitionEntryOffset(layout.partitionInfoCopy, kKindSettings, kCachingProbePlaces))
        std::memcpy(settingsEntry, layout.partitionInfoCopy + *at, kEntrySize);
    uint8_t sector[kSectorSize] = {};
    reader.readNftlSectorZero(settingsEntry, sector);
    return std::memcmp(sector, settings, kCachingTestBytes) == 0;
}

}  // namespace

void applyStatusBlock(DriveLayout& layout, const uint8_t* status) {
    // A last sector of 0xFFFFFFFF would wrap to 0 here, so statusSizeFits has to be asked
    // beforehand.
    layout.totalSectors = statusLastSector(status) + 1;
    layout.unitSectors = statusAllocationUnit(status);
    // 2048 sectors make one MB: 8192 sectors give 4, and a unit below 2048 sectors gives 0.
    layout.unitMB = layout.unitSectors >> 11;
}

bool entryInsideDrive(const PartitionEntry& entry, uint64_t driveSectors) {
    // Start 0xFFFFFFF0 with length 0x20 sums to 0x100000010 instead of wrapping to 0x10 and
    // passing. An area ending exactly at the last sector is accepted.
    return uint64_t{entry.start} + entry.length <= driveSectors;
}

bool discInsideArea(const PartitionEntry& entry, uint64_t discStart, uint64_t discSectors) {
    return discStart + discSectors <= entry.length;
}

void applyCdEntry(DriveLayout& layout, const PartitionEntry& entry) {
    const CdAreaConfig config = CdAreaConfig::decode(entry.extra[0]);
    layout.hasCd = 1;
    layout.cdEntry = entry;
    layout.cdCount = config.discCount;
    layout.cdSlotBytes = static_cast<uint32_t>(cdUnitBytesLinear(config.unitCode));
    layout.activeCd = config.defaultDisc;
}

void readDiscLabel(const uint8_t* buffer, uint32_t byteCount, char16_t (&label)[64]) {
    // Clearing all 64 characters also ends the label, since at most 32 are written below.
    std::fill(std::begin(label), std::end(label), u'\0');
    const uint8_t* source = nullptr;
    if (uint32_t p = findCD001Position(buffer, byteCount); p != kNoDescriptor)
        source = buffer + p + kIsoLabelOffset;
    else if (p = findOSTAPosition(buffer, byteCount); p != kNoDescriptor)
        source = buffer + p + kUdfLabelOffset;
    if (source == nullptr) return;
    // Unprintable bytes leave a zero in place and the loop goes on, so characters may follow that
    // zero; the label has to be read up to its first zero.
    for (std::size_t j = 0; j < kLabelBytes; ++j)
        if (source[j] >= 0x20 && source[j] <= 0x7E) label[j] = source[j];
}

bool statusSizeFits(const uint8_t* status) { return statusLastSector(status) != 0xFFFFFFFFu; }

namespace {

// Sectors left beside `units` allocation units, 0 when they do not fit.
uint64_t sectorsBeside(const DriveLayout& layout, uint64_t units) {
    const uint64_t taken = units * layout.unitSectors;
    return layout.totalSectors > taken ? layout.totalSectors - taken : 0;
}

}  // namespace

uint32_t cdSliderMaximum(const DriveLayout& layout) {
    // 2^18 sectors are 128 MiB. With 8000000 sectors and units of 8192, 7983616 remain beside two
    // units, which gives 30 steps.
    return static_cast<uint32_t>(sectorsBeside(layout, 2) >> 18);
}

uint32_t securitySliderMaximum(const DriveLayout& layout) {
    // Guards the division below for units under one MB. On the same drive with 4 MB units, 7975424
    // sectors remain beside three units, or 3894 MB, which gives 973.
    if (layout.unitMB == 0) return 0;
    return static_cast<uint32_t>((sectorsBeside(layout, 3) >> 11) / layout.unitMB);
}

std::vector<DriveViewRow> walkPartitionInfo(DriveLayout& layout, const uint8_t* sector, const uint8_t* settings,
                                            uint8_t handshakeLevel, std::u16string_view noLabelText,
                                            DriveViewReader& reader) {
    std::vector<DriveViewRow> rows;
    layout.publicSectors = layout.totalSectors;
    std::memcpy(layout.partitionInfoCopy, sector, sizeof layout.partitionInfoCopy);
    // Without the tag the sector holds no entries to decode, so the whole drive is shown as one
    // public row.
    if (!hasPartitionMapTag(sector)) {
        rows.push_back({8, RowTitle::Public, {}, uint64_t{layout.totalSectors} * kSectorSize, false, 0});
        return rows;
    }

    for (std::size_t e = 0; e < kLayoutEntryPlaces; ++e) {
        const PartitionEntry entry = PartitionEntry::decode(sector + kInfoEntriesOffset + kEntrySize * e);
        if (entry.kind != kKindEmpty && entry.start < layout.publicSectors) layout.publicSectors = entry.start;
        if (entry.kind != kKindEmpty && !entryInsideDrive(entry, layout.totalSectors)) {
            // Its sizes cannot be true: shown for what lies on the drive, used by no plan.
            const uint64_t inside = entry.start < layout.totalSectors ? layout.totalSectors - entry.start : 0;
            const uint8_t picture = entry.kind == kKindCdrom     ? 1
                                    : entry.kind == kKindSecure  ? ((entry.extra[0] & 0x80) != 0 ? 2 : 3)
                                    : entry.kind == kKindCaching ? 6
                                                                 : 8;
            rows.push_back({picture, RowTitle::Damaged, {}, inside * kSectorSize, false, 0});
            // Skips the switch, so hasCd, hasSecurity and the entry fields are not set from an
            // entry with impossible sizes.
            continue;
        }
        switch (entry.kind) {
        case kKindCdrom:
            walkCdArea(layout, entry, settings, noLabelText, reader, rows);
            break;
        case kKindReservedUnit:
            layout.reservedEntry = entry;
            break;
        case kKindSecure: {
            layout.securityEntry = entry;
            layout.hasSecurity = 1;
            const bool readOnly = (entry.extra[0] & 0x80) != 0;
            rows.push_back({static_cast<uint8_t>(readOnly ? 2 : 3), readOnly ? RowTitle::Readonly : RowTitle::Security,
                            {}, uint64_t{entry.length} * kSectorSize, false, 0});
            break;
        }
        case kKindFour:
            layout.kind4Entry = entry;
            layout.hasKind4 = 1;
            break;
        case kKindSettings:
            layout.settingsEntry = entry;
            break;
        case kKindCaching:
            // The entry is kept even when the area is not confirmed; only the row depends on the
            // check.
            layout.cachingEntry = entry;
            if (cachingAreaConfirmed(layout, settings, handshakeLevel, reader))
                rows.push_back({6, RowTitle::Caching, {}, uint64_t{entry.length} * kSectorSize, false, 0});
            break;
        case kKindPublic:
            layout.publicEntry = entry;
            break;
        default:
            break;
        }
    }

    if (layout.publicSectors != 0) {
        layout.hasPublic = 1;
        rows.push_back({8, RowTitle::Public, {}, uint64_t{layout.publicSectors} * kSectorSize, false, 0});
    }
    return rows;
}

}  // namespace kv
