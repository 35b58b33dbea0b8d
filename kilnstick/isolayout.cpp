/*
 * Places the parts of an ISO 9660/Joliet image on sectors and turns the tree's entries into the
 * bytes of its descriptors and records. computeImageLayout has to run first: it stores extents,
 * directory numbers and rounded sizes in the tree, and the writers read them from there. The order
 * on disc is ISO path tables, Joliet path tables, ISO directories, Joliet directories, then the
 * file contents, which both trees share. The writers fill the caller's buffer without checking its
 * size, and the descriptor writers rely on it being zeroed for the fields they skip.
 */
#include "kilnstick/isolayout.h"

#include <algorithm>
#include <cstring>

namespace kilnstick {

namespace {

// Every date carries the offset byte 32: eight hours east of Greenwich.
constexpr uint8_t kZoneOffset = 32;

// Rounds up: 0 bytes take no sector, one full sector takes 1, and a single byte more takes 2.
uint64_t sectorsOf(uint64_t bytes) { return (bytes + kSectorBytes - 1) / kSectorBytes; }
uint32_t roundUp(uint32_t bytes) { return static_cast<uint32_t>(sectorsOf(bytes) * kSectorBytes); }

void putLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// ISO 9660 stores many numbers in both byte orders, little-endian first: 0x12345678 becomes 78 56
// 34 12 12 34 56 78.
void putBoth32(uint8_t* p, uint32_t v) {
    putLe32(p, v);
    putBe32(p + 4, v);
}
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void putBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void putBoth16(uint8_t* p, uint16_t v) {
    putLe16(p, v);
    putBe16(p + 2, v);
}

void putText(uint8_t* p, size_t width, std::string_view text) {
    // The field is filled with spaces first, so a short text is padded; a long one is cut at
    // width, and no terminating zero is written.
    std::memset(p, ' ', width);
    std::memcpy(p, text.data(), std::min(width, text.size()));
}

// UCS-2 big-endian, padded with spaces to `units`.
void putUcs2(uint8_t* p, size_t units, std::u16string_view text) {
    for (size_t i = 0; i < units; ++i) {
        const char16_t u = i < text.size() ? text[i] : u' ';
        p[2 * i] = static_cast<uint8_t>(u >> 8);
        p[2 * i + 1] = static_cast<uint8_t>(u & 0xFF);
    }
}

// Each char becomes one unit, which is right for ASCII only.
std::u16string widen(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

void putDates(uint8_t* d, std::string_view dateText) {
    // A date field is 16 digits and an offset byte. Creation and modification get the 14 digits of
    // dateText and "00" for the hundredths; expiration and effective dates are all '0' digits with
    // offset 0, which the standard reads as not specified.
    for (uint8_t* p : {d + 813, d + 830}) {
        std::memset(p, '0', 16);
        std::memcpy(p, dateText.data(), std::min<size_t>(14, dateText.size()));
        p[16] = kZoneOffset;
    }
    for (uint8_t* p : {d + 847, d + 864}) {
        std::memset(p, '0', 16);
        p[16] = 0;
    }
}

// The fields both descriptors share.
void putCommon(uint8_t* d, uint8_t type, uint32_t imageSectors, uint32_t pathTableBytes, uint32_t lTableSector,
               uint32_t mTableSector, std::string_view dateText) {
    d[0] = type;
    std::memcpy(d + 1, "CD001", 5);
    d[6] = 1;
    putBoth32(d + 80, imageSectors);
    putBoth16(d + 120, 1);
    putBoth16(d + 124, 1);
    putBoth16(d + 128, static_cast<uint16_t>(kSectorBytes));
    putBoth32(d + 132, pathTableBytes);
    // The L table's position is stored little-endian only and the M table's big-endian only,
    // unlike the two-order fields above. Both are sector numbers, while pathTableBytes is a byte
    // count.
    putLe32(d + 140, lTableSector);
    putBe32(d + 148, mTableSector);
    putDates(d, dateText);
    d[881] = 1;
}

uint8_t writeRecord(const ImageEntry& entry, RecordKind kind, uint8_t* out, Tree tree) {
    const bool iso = tree == Tree::Iso;
    std::string_view name;
    if (kind == RecordKind::Self) {
        // The length is given explicitly because a view built from the literal alone would stop at
        // the zero and be empty.
        name = std::string_view("\0", 1);
    } else if (kind == RecordKind::Parent) {
        name = "\1";
    } else {
        name = iso ? std::string_view(entry.isoName) : std::string_view(entry.jolietName);
    }
    const auto n = static_cast<uint8_t>(name.size());
    // The pad byte keeps the length even: a 1-byte name gives 34, a 12-byte name 33 + 12 + 1 = 46.
    // Names may hold at most 221 bytes (254 in all), since the length must fit in one byte.
    const auto length = static_cast<uint8_t>(33 + n + (n % 2 == 0 ? 1 : 0));
    out[0] = length;
    out[1] = 0;
    putBoth32(out + 2, iso ? entry.isoExtent : entry.jolietExtent);
    // A file reports its exact size so that readers stop at its real end; a directory reports its
    // size in whole sectors.
    putBoth32(out + 10, !entry.isDirectory() ? entry.exactSize
                        : iso                ? entry.isoDirectoryBytes
                                             : entry.jolietDirectoryBytes);
    const RecordTime& t = entry.recordTime;
    // One byte counts the years from 1900, so 2024 is stored as 124 and 2155 is the last year that
    // fits.
    out[18] = static_cast<uint8_t>(t.year - 1900);
    out[19] = t.month;
    out[20] = t.day;
    out[21] = t.hour;
    out[22] = t.minute;
    out[23] = t.second;
    out[24] = kZoneOffset;
    out[25] = entry.isoFlags;
    out[26] = 0;
    out[27] = 0;
    putBoth16(out + 28, 1);
    out[32] = n;
    std::memcpy(out + 33, name.data(), n);
    if (n % 2 == 0) out[33 + n] = 0;
    return length;
}

}  // namespace

ImageError computeImageLayout(ImageTree& tree, uint32_t& isoPathTableBytes, uint32_t& jolietPathTableBytes,
                              ImageLayout& layout) {
    // Counted in 64 bits so that passing the 32-bit limit can be noticed at the end. If each of
    // the four tables fits in one sector, they lie at 19, 20, 21 and 22, and the ISO root
    // directory at 23.
    uint64_t next = kFirstTableSector;
    // The unrounded size is kept before the argument is rounded in place.
    layout.isoPathTableSize = isoPathTableBytes;
    isoPathTableBytes = roundUp(isoPathTableBytes);
    layout.isoLTableSector = static_cast<uint32_t>(next);
    layout.isoMTableSector = static_cast<uint32_t>(next + isoPathTableBytes / kSectorBytes);
    next += 2 * uint64_t{isoPathTableBytes / kSectorBytes};

    layout.jolietPathTableSize = jolietPathTableBytes;
    jolietPathTableBytes = roundUp(jolietPathTableBytes);
    layout.jolietLTableSector = static_cast<uint32_t>(next);
    layout.jolietMTableSector = static_cast<uint32_t>(next + jolietPathTableBytes / kSectorBytes);
    next += 2 * uint64_t{jolietPathTableBytes / kSectorBytes};

    ImageEntry& root = tree.root();
    root.isoExtent = static_cast<uint32_t>(next);
    root.isoDirectoryBytes = roundUp(root.isoDirectoryBytes);
    next += root.isoDirectoryBytes / kSectorBytes;
    // The root counts as 1, so the first directory in the list gets 2. Path-table records name
    // their parent by this number, so they must be written in the same list order, for both trees.
    uint16_t number = 1;
    for (ImageEntry* e = root.next; e; e = e->next) {
        if (!e->isDirectory()) continue;
        e->directoryNumber = ++number;
        e->isoExtent = static_cast<uint32_t>(next);
        e->isoDirectoryBytes = roundUp(e->isoDirectoryBytes);
        next += e->isoDirectoryBytes / kSectorBytes;
    }
    root.jolietExtent = static_cast<uint32_t>(next);
    root.jolietDirectoryBytes = roundUp(root.jolietDirectoryBytes);
    next += root.jolietDirectoryBytes / kSectorBytes;
    for (ImageEntry* e = root.next; e; e = e->next) {
        if (!e->isDirectory()) continue;
        e->jolietExtent = static_cast<uint32_t>(next);
        e->jolietDirectoryBytes = roundUp(e->jolietDirectoryBytes);
        next += e->jolietDirectoryBytes / kSectorBytes;
    }
    layout.filesSector = static_cast<uint32_t>(next);
    for (ImageEntry* e = root.next; e; e = e->next) {
        if (e->isDirectory()) continue;
        // The contents are stored once and both trees point to them. A file with roundedSize 0
        // takes no sector, so the next file gets the same extent.
        e->isoExtent = e->jolietExtent = static_cast<uint32_t>(next);
        e->roundedSize = roundUp(e->roundedSize);
        next += e->roundedSize / kSectorBytes;
        if (next > UINT32_MAX) return {ImageErrorKind::ImageTooLarge, {}};
    }
    // Also covers a tree without files. When this error is returned, the tree and both byte counts
    // have already been changed.
    if (next > UINT32_MAX) return {ImageErrorKind::ImageTooLarge, {}};
    layout.imageSectors = static_cast<uint32_t>(next);
    return {};
}

std::string makeDateText(const RecordTime& t) {
    char text[32];
    // Each remainder holds its field to its width, so the text is 4 + 5 × 2 = 14 digits whatever
    // the values.
    std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", unsigned{t.year} % 10000, unsigned{t.month} % 100,
                  unsigned{t.day} % 100, unsigned{t.hour} % 100, unsigned{t.minute} % 100, unsigned{t.second} % 100);
    return text;
}

void get_iso9_primary_descriptor(const ImageEntry& root, uint8_t* d, uint32_t imageSectors, uint32_t pathTableBytes,
                                 uint32_t lTableSector, uint32_t mTableSector, std::string_view dateText,
                                 std::u16string_view volumeLabel) {
    putCommon(d, 1, imageSectors, pathTableBytes, lTableSector, mTableSector, dateText);
    putText(d + 8, 32, kSystemIdentifier);
    std::memset(d + 40, ' ', 32);
    // Only the low byte of each unit is kept, and a zero low byte ends the label: U+0141 becomes
    // 'A', while U+0100 cuts the label there. The rest stays spaces.
    for (size_t i = 0; i < std::min<size_t>(32, volumeLabel.size()); ++i) {
        const auto low = static_cast<uint8_t>(volumeLabel[i] & 0xFF);
        if (low == 0) break;
        d[40 + i] = low;
    }
    // The root's own record is 34 bytes long and so ends just before the next field at 190.
    iso9_WriteDirectoryRecord(root, RecordKind::Self, d + 156);
    putText(d + 190, 128, "");
    putText(d + 318, 128, "");
    putText(d + 446, 128, "");
    putText(d + 574, 128, kApplicationIdentifier);
    // One fill covers three neighbouring fields of 37 bytes each, up to the dates at 813.
    putText(d + 702, 111, "");
}

void get_joli_primary_descriptor(const ImageEntry& root, uint8_t* d, uint32_t imageSectors, uint32_t pathTableBytes,
                                 uint32_t lTableSector, uint32_t mTableSector, std::string_view dateText,
                                 std::u16string_view volumeLabel) {
    putCommon(d, 2, imageSectors, pathTableBytes, lTableSector, mTableSector, dateText);
    d[7] = 0;
    putUcs2(d + 8, 16, widen(kSystemIdentifier));
    // The field has the same 32 bytes as in the primary descriptor, but two per character, so the
    // label is cut at 16.
    putUcs2(d + 40, 16, volumeLabel.substr(0, 16));
    // This escape sequence marks the names as UCS-2 level 3, by which readers recognise Joliet.
    std::memcpy(d + 88, "%/E", 3);
    joli_WriteDirectoryRecord(root, RecordKind::Self, d + 156);
    putUcs2(d + 190, 64, u"");
    putUcs2(d + 318, 64, u"");
    putUcs2(d + 446, 64, u"");
    putUcs2(d + 574, 64, widen(kApplicationIdentifier));
    for (uint8_t* p : {d + 702, d + 739, d + 776}) {
        // These fields are 37 bytes, an odd count: 18 units fill 36 and a zero takes the last.
        putUcs2(p, 18, u"");
        p[36] = 0;
    }
}

void writeSetTerminator(uint8_t* d) {
    // Type 255 tells a reader that no further volume descriptor follows.
    d[0] = 255;
    std::memcpy(d + 1, "CD001", 5);
    d[6] = 1;
}

uint8_t iso9_WriteDirectoryRecord(const ImageEntry& entry, RecordKind kind, uint8_t* out) {
    return writeRecord(entry, kind, out, Tree::Iso);
}

uint8_t joli_WriteDirectoryRecord(const ImageEntry& entry, RecordKind kind, uint8_t* out) {
    return writeRecord(entry, kind, out, Tree::Joliet);
}

uint32_t writePathTableRecord(const ImageEntry& directory, Tree tree, bool bigEndian, uint8_t* out) {
    const bool iso = tree == Tree::Iso;
    const bool root = directory.parent == nullptr;
    std::string_view name = root  ? std::string_view("\0", 1)
                            : iso ? std::string_view(directory.isoName)
                                  : std::string_view(directory.jolietName);
    const auto n = static_cast<uint8_t>(name.size());
    const uint32_t extent = iso ? directory.isoExtent : directory.jolietExtent;
    // The root has no parent and names itself, number 1.
    const uint16_t parentNumber = root ? 1 : directory.parent->directoryNumber;
    out[0] = n;
    out[1] = 0;
    // Only the numbers' byte order differs between the L and M tables, so a directory's record has
    // the same length in both.
    bigEndian ? putBe32(out + 2, extent) : putLe32(out + 2, extent);
    bigEndian ? putBe16(out + 6, parentNumber) : putLe16(out + 6, parentNumber);
    std::memcpy(out + 8, name.data(), n);
    // Here odd names are padded, not even ones as in directory records, because the fixed part is
    // 8 bytes instead of 33. The root gives 8 + 1 + 1 = 10, a 4-byte name 12; the stored name
    // length leaves the pad out.
    if (n % 2 == 1) {
        out[8 + n] = 0;
        return 9u + n;
    }
    return 8u + n;
}

}  // namespace kilnstick
