// The image layout and the structures in it: sector numbers, descriptors, records and
// the way records fill a directory's sectors.
#include <map>

#include "tests/kilnstick/test_iso_support.h"

namespace isotest {
namespace {

using IsoLayout = IsoTest;

// The size check holds each streamed image to exactly imageSectors × 2048 bytes, so callers can
// index any sector below imageSectors without their own bounds check. Both checks are EXPECT,
// since a function that returns a value can't use ASSERT; after a failure the bytes still go back
// to the caller.
std::vector<uint8_t> streamOf(const FolderImage& image, const StreamOptions& options) {
    MemorySink sink;
    const ImageError e = streamFolderImage(image, options, sink);
    EXPECT_FALSE(e) << describe(e);
    EXPECT_EQ(sink.image.size(), size_t{image.layout.imageSectors} * kSectorBytes);
    return sink.image;
}

// The expected numbers follow from the fixed order of the image: sectors 0 to 15 come before the
// descriptors, 16 is the primary descriptor, 17 the Joliet one, 18 the terminator, 19 to 22 the
// four path tables, and 23 and 24 the two root directories. That makes 25 sectors, or 51200 bytes.
TEST_F(IsoLayout, EmptyFolderIsTwentyFiveSectorsInOneWrite) {
    FolderImage image = scan(source);
    const ImageLayout& l = image.layout;
    EXPECT_EQ(l.imageSectors, 25u);
    EXPECT_EQ(l.isoLTableSector, 19u);
    EXPECT_EQ(l.isoMTableSector, 20u);
    EXPECT_EQ(l.jolietLTableSector, 21u);
    EXPECT_EQ(l.jolietMTableSector, 22u);
    EXPECT_EQ(image.tree.root().isoExtent, 23u);
    EXPECT_EQ(image.tree.root().jolietExtent, 24u);
    EXPECT_EQ(l.isoPathTableSize, 10u);
    EXPECT_EQ(l.jolietPathTableSize, 10u);

    MemorySink sink;
    // The sink and the options must name the same start. The write is then addressed to disc
    // sector 4000, while the sector numbers stored inside the image still count from its own
    // start, as the 19 and 23 read from the primary descriptor below show.
    sink.firstSector = 4000;
    StreamOptions options = optionsFor(source);
    options.discStartSector = 4000;
    ASSERT_FALSE(streamFolderImage(image, options, sink));
    ASSERT_EQ(sink.writes.size(), 1u);
    EXPECT_EQ(sink.writes[0].sector, 4000u);
    EXPECT_EQ(sink.writes[0].bytes, 51200u);

    const uint8_t* pvd = sink.image.data() + 16 * kSectorBytes;
    const uint8_t* svd = pvd + kSectorBytes;
    for (const uint8_t* d : {pvd, svd}) {
        EXPECT_EQ(le32(d + 80), 25u);   // volume space size
        EXPECT_EQ(le32(d + 132), 10u);  // path table size
        EXPECT_EQ(d[156], 34);          // root record
    }
    EXPECT_EQ(le32(pvd + 140), 19u);
    // A big-endian number has its low byte last, so byte 151 alone shows the sector of the field
    // at 148 to 151, as long as the value is below 256.
    EXPECT_EQ(pvd[151], 20);  // type-M location, big-endian
    EXPECT_EQ(le32(svd + 140), 21u);
    EXPECT_EQ(svd[151], 22);
    EXPECT_EQ(le32(pvd + 156 + 2), 23u);
    EXPECT_EQ(le32(svd + 156 + 2), 24u);
    // These three bytes are the escape sequence that marks the descriptor as Joliet, with UCS-2
    // level 3 names. Without it a reader has no reason to take the second tree's names as 16-bit
    // units.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(svd + 88), 3), "%/E");
    // A descriptor date is 17 bytes: 14 digits down to the second, two digits of hundredths, and
    // one binary byte for the offset from GMT in quarter hours. Here 0x20 is 32 quarters, eight
    // hours east.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 813), 17), kDateText + "00\x20");
    // Sixteen '0' digits and a zero byte are how ISO 9660 says that a date is not specified.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 847), 17), std::string(16, '0') + '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 574), 28), std::string(kApplicationIdentifier) + "  ");
    const uint8_t* terminator = svd + kSectorBytes;
    EXPECT_EQ(terminator[0], 255);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(terminator + 1), 5), "CD001");
    // Path tables: the root alone, with extent and parent 1, in both byte orders.
    const uint8_t rootL[10] = {1, 0, 23, 0, 0, 0, 1, 0, 0, 0};
    // The fields are name length, extended attribute length, four bytes of extent, two of parent
    // number, the name (one zero byte for the root) and a pad byte. Only the extent and the parent
    // differ in byte order between the two tables.
    const uint8_t rootM[10] = {1, 0, 0, 0, 0, 23, 0, 1, 0, 0};
    EXPECT_EQ(std::memcmp(sink.image.data() + 19 * kSectorBytes, rootL, 10), 0);
    EXPECT_EQ(std::memcmp(sink.image.data() + 20 * kSectorBytes, rootM, 10), 0);
}

TEST_F(IsoLayout, OneByteFileIsSectorTwentyFive) {
    writeFile(source / "a.txt", 1);
    FolderImage image = scan(source);
    EXPECT_EQ(image.layout.imageSectors, 26u);
    const std::vector<uint8_t> bytes = streamOf(image, optionsFor(source));
    // Both trees must point at the same data: the file is stored once and its sector follows the
    // two root directories at 23 and 24. Records 0 and 1 are "." and "..", so the file is record
    // 2.
    for (const auto& [extent, size] : {std::pair{23u, 2048u}, std::pair{24u, 2048u}}) {
        const std::vector<Record> records = readDirectory(bytes, extent, size);
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[2].extent, 25u);
        EXPECT_EQ(records[2].dataLength, 1u);
        EXPECT_EQ(records[2].flags, 0);
    }
}

// An empty file takes the current sector number and doesn't advance it. "empty" gets 25 and so
// does "big", whose 3000 bytes round up to 4096, two sectors. "last" then gets 27, which equals
// the sector count and so lies just past the image; its length of zero means nothing is read
// there.
TEST_F(IsoLayout, EmptyFileSharesTheNextFilesExtent) {
    HandTree hand;
    // These references are read after more entries are added and after layOut, so HandTree has to
    // keep its entries in place while it grows.
    ImageEntry& empty = hand.add(hand.root(), u"empty", false, 0);
    ImageEntry& big = hand.add(hand.root(), u"big", false, 3000);
    ImageEntry& last = hand.add(hand.root(), u"last", false, 0);
    const ImageLayout& l = hand.layOut();
    EXPECT_EQ(empty.isoExtent, 25u);
    EXPECT_EQ(big.isoExtent, 25u);
    EXPECT_EQ(big.roundedSize, 4096u);
    EXPECT_EQ(big.jolietExtent, big.isoExtent);
    EXPECT_EQ(last.isoExtent, 27u);
    EXPECT_EQ(l.imageSectors, 27u);
}

TEST_F(IsoLayout, VolumeLabelIsCutToEachField) {
    struct Case {
        std::u16string label;
        std::string primary;    // 32 bytes
        std::u16string joliet;  // 16 units
    };
    // The primary field takes the low byte of each unit: U+65E5 and U+672C become 0xE5 and 0x2C.
    // U+0100 has a low byte of zero, which ends the text there, so "CD" is lost and spaces follow.
    // The Joliet field keeps whole units. The first label has 40 characters and is cut to 32 bytes
    // in one field and 16 units in the other.
    const Case cases[] = {
        {u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", u"ABCDEFGHIJKLMNOP"},
        {u"AB\u0100CD", "AB" + std::string(30, ' '), u"AB\u0100CD" + std::u16string(11, u' ')},
        {u"\u65e5\u672c", "\xe5\x2c" + std::string(30, ' '), u"\u65e5\u672c" + std::u16string(14, u' ')},
        {u"", std::string(32, ' '), std::u16string(16, u' ')},
    };
    HandTree hand;
    hand.layOut();
    for (const Case& c : cases) {
        uint8_t pvd[kSectorBytes] = {}, svd[kSectorBytes] = {};
        get_iso9_primary_descriptor(hand.root(), pvd, 25, 10, 19, 20, kDateText, c.label);
        get_joli_primary_descriptor(hand.root(), svd, 25, 10, 21, 22, kDateText, c.label);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 40), 32), c.primary);
        std::u16string joliet;
        // Joliet text is big-endian, so each unit is put together from its high byte first,
        // whatever the byte order of the host.
        for (int i = 0; i < 16; ++i) joliet.push_back(static_cast<char16_t>((svd[40 + 2 * i] << 8) | svd[41 + 2 * i]));
        EXPECT_EQ(joliet, c.joliet);
    }
}

// Every byte of both descriptors and the terminator: the fields at their offsets and
// zeros everywhere else, so a stray or shifted write shows.
TEST_F(IsoLayout, DescriptorsByteForByte) {
    HandTree hand;
    hand.layOut();
    // Gives exactly the asked number of units, each a zero byte and then the ASCII character,
    // cutting long text and filling short text with spaces. The result is twice that many bytes,
    // so 16 units fill a 32-byte field.
    const auto ucs2 = [](std::string_view ascii, size_t units) {
        std::string out;
        for (size_t i = 0; i < units; ++i) out += {'\0', i < ascii.size() ? ascii[i] : ' '};
        return out;
    };
    // The lengths are given because these strings hold zero bytes, at which a plain C string would
    // end. Each value is stored little-endian and then big-endian: the block size 2048 is 0x0800,
    // hence 00 08 08 00.
    const std::string both1("\x01\x00\x00\x01", 4), block("\x00\x08\x08\x00", 4);
    const std::string size25("\x19\0\0\0\0\0\0\x19", 8), table10("\x0a\0\0\0\0\0\0\x0a", 8);
    const std::string date = kDateText + "00\x20", noDate = std::string(16, '0') + '\0';
    const std::string app = kApplicationIdentifier;
    struct Field {
        size_t offset;
        std::string bytes;
    };
    // The literal is split after \x01 because a hex escape runs on through every hex digit that
    // follows and would swallow the "C" of "CD001". The text fields adjoin: 190 + 384 = 574, 574 +
    // 128 = 702 and 702 + 111 = 813, where the dates begin.
    const std::vector<Field> primary = {
        {0, std::string("\x01" "CD001\x01", 7)}, {8, "Kilnstick" + std::string(23, ' ')},
        {40, "VOLUME" + std::string(26, ' ')}, {80, size25}, {120, both1}, {124, both1}, {128, block},
        {132, table10}, {140, std::string("\x13\0\0\0", 4)}, {148, std::string("\0\0\0\x14", 4)},
        {190, std::string(384, ' ')}, {574, app + std::string(128 - app.size(), ' ')}, {702, std::string(111, ' ')},
        {813, date}, {830, date}, {847, noDate}, {864, noDate}, {881, "\x01"},
    };
    // Each of the three file identifier fields is 37 bytes, an odd number, so 18 units are
    // followed by one zero byte. Three of them make the 111 bytes from 702 to 812.
    const std::string fileId = ucs2("", 18) + '\0';
    const std::vector<Field> joliet = {
        {0, std::string("\x02" "CD001\x01", 7)}, {8, ucs2("Kilnstick", 16)}, {40, ucs2("VOLUME", 16)},
        {80, size25}, {88, "%/E"}, {120, both1}, {124, both1}, {128, block}, {132, table10},
        {140, std::string("\x15\0\0\0", 4)}, {148, std::string("\0\0\0\x16", 4)}, {190, ucs2("", 192)},
        {574, ucs2(app, 64)}, {702, fileId + fileId + fileId}, {813, date}, {830, date}, {847, noDate},
        {864, noDate}, {881, "\x01"},
    };
    for (Tree tree : {Tree::Iso, Tree::Joliet}) {
        uint8_t got[kSectorBytes] = {}, expect[kSectorBytes] = {};
        if (tree == Tree::Iso) {
            get_iso9_primary_descriptor(hand.root(), got, 25, 10, 19, 20, kDateText, u"VOLUME");
        } else {
            get_joli_primary_descriptor(hand.root(), got, 25, 10, 21, 22, kDateText, u"VOLUME");
        }
        for (const Field& f : tree == Tree::Iso ? primary : joliet)
            std::memcpy(expect + f.offset, f.bytes.data(), f.bytes.size());
        // The expected root record comes from the record writer itself, so this comparison fixes
        // its place at byte 156 and its agreement with that writer. It is copied after the fields,
        // and none of them reaches into its 34 bytes.
        writeDirectoryRecord(tree, hand.root(), RecordKind::Self, expect + 156);
        for (size_t i = 0; i < kSectorBytes; ++i)
            ASSERT_EQ(got[i], expect[i]) << (tree == Tree::Iso ? "primary" : "Joliet") << " byte " << i;
    }
    uint8_t terminator[kSectorBytes] = {}, expect[kSectorBytes] = {255, 'C', 'D', '0', '0', '1', 1};
    writeSetTerminator(terminator);
    EXPECT_EQ(std::memcmp(terminator, expect, kSectorBytes), 0);
}

// 68 bytes of "." and "..", then twelve Joliet records of 162 bytes leave 36 in the sector.
TEST_F(IsoLayout, RecordThatFillsTheSectorStaysAndOneByteMoreMoves) {
    struct Case {
        std::u16string last;
        uint32_t jolietBytes, lastOffset;
    };
    // A Joliet record is 33 bytes, two per unit and a pad byte. "a" needs 33 + 2 + 1 = 36 and ends
    // exactly at 2048, so the directory stays one sector long. "ab" needs 38, so it starts the
    // second sector at offset 2048 and the directory grows to 4096 bytes.
    for (const Case& c : {Case{u"a", 2048, 2012}, Case{u"ab", 4096, 2048}}) {
        HandTree hand;
        // Each name is 64 units, giving 33 + 128 + 1 = 162 bytes, and differs only in its last
        // letter. The short name is added after them so that it is the one that meets the sector's
        // end.
        for (char16_t k = u'A'; k < u'A' + 12; ++k) hand.add(hand.root(), std::u16string(63, u'n') + k, true);
        hand.add(hand.root(), c.last, true);
        hand.layOut();
        EXPECT_EQ(hand.root().jolietDirectoryBytes, c.jolietBytes);
        const std::vector<uint8_t> bytes = streamOf(hand.image, optionsFor(source));
        for (Tree tree : {Tree::Iso, Tree::Joliet}) {
            const ImageEntry& r = hand.root();
            const auto records = readDirectory(bytes, tree == Tree::Iso ? r.isoExtent : r.jolietExtent,
                                               tree == Tree::Iso ? r.isoDirectoryBytes : r.jolietDirectoryBytes);
            ASSERT_EQ(records.size(), 15u);
            // A record may not cross a sector boundary, as readers take directories sector by
            // sector. The rule is checked in both trees, though only the Joliet one comes near the
            // limit.
            for (const Record& rec : records) EXPECT_LE(rec.offset % kSectorBytes + rec.length, kSectorBytes);
            if (tree == Tree::Joliet) {
                EXPECT_EQ(records.back().offset, c.lastOffset);
            }
        }
    }
}

TEST_F(IsoLayout, RecordsCarryTheTimeAndTheRootIsItsOwnParent) {
    HandTree hand;
    ImageEntry& sub = hand.add(hand.root(), u"sub", true);
    hand.add(sub, u"f.bin", false, 5);
    hand.layOut();
    uint8_t rec[256] = {};
    // A ".." record has a one-byte name of value 1, so it is 33 + 1 = 34 bytes. For the root it
    // carries the root's own extent and length, because there is nothing above it. The year is
    // stored as years since 1900, and byte 24 is again the offset in quarter hours.
    ASSERT_EQ(iso9_WriteDirectoryRecord(hand.root(), RecordKind::Parent, rec), 34);
    EXPECT_EQ(rec[33], 1);
    EXPECT_EQ(le32(rec + 2), hand.root().isoExtent);
    EXPECT_EQ(le32(rec + 10), hand.root().isoDirectoryBytes);
    EXPECT_EQ(rec[18], 126);  // 2026
    EXPECT_EQ(rec[19], 1);
    EXPECT_EQ(rec[20], 2);
    EXPECT_EQ(rec[21], 3);
    EXPECT_EQ(rec[22], 4);
    EXPECT_EQ(rec[23], 5);
    EXPECT_EQ(rec[24], 32);
    EXPECT_EQ(rec[25], 2);
    // An odd name needs no pad byte, an even one does.
    std::memset(rec, 0, sizeof rec);
    EXPECT_EQ(iso9_WriteDirectoryRecord(sub, RecordKind::Subdirectory, rec), 33 + 3);
    // The same buffer is written again, so the extent and length read next belong to the Joliet
    // record. "sub" is three units, six bytes, and an even name brings the pad byte.
    EXPECT_EQ(joli_WriteDirectoryRecord(sub, RecordKind::Subdirectory, rec), 33 + 6 + 1);
    EXPECT_EQ(le32(rec + 2), sub.jolietExtent);
    EXPECT_EQ(le32(rec + 10), 2048u);
    // The root is directory 1, so its first subdirectory is 2. Path-table records name their
    // parents by this number.
    EXPECT_EQ(sub.directoryNumber, 2);
    // Path-table records: an odd ISO name is padded; the Joliet one never is.
    EXPECT_EQ(writePathTableRecord(sub, Tree::Iso, false, rec), 8u + 3 + 1);
    // Joliet names are an even number of bytes by nature, so 8 + 6 = 14 needs no padding. This
    // call asks for big-endian, which puts the low byte of the parent number at offset 7.
    EXPECT_EQ(writePathTableRecord(sub, Tree::Joliet, true, rec), 8u + 6);
    EXPECT_EQ(rec[7], 1);  // parent number, big-endian
}

// One path-table record as a reader decodes it.
struct PathRecord {
    // The name is kept as raw bytes, in the Joliet tree two per unit. The default comparison lets
    // the little-endian and big-endian tables be compared whole once both are decoded.
    uint32_t extent;
    uint16_t parent;
    std::string name;
    bool operator==(const PathRecord&) const = default;
};

std::vector<PathRecord> decodePathTable(const std::vector<uint8_t>& image, uint32_t sector, uint32_t size,
                                        bool bigEndian) {
    std::vector<PathRecord> records;
    const uint8_t* t = image.data() + size_t{sector} * kSectorBytes;
    uint32_t at = 0;
    while (at < size) {
        const uint8_t n = t[at];
        // No valid record has an empty name, as even the root's is one zero byte. A zero here
        // means the walk has lost its place, so it stops and doesn't collect meaningless records.
        if (n == 0) {
            ADD_FAILURE() << "record of no name at offset " << at;
            break;
        }
        const uint8_t* e = t + at + 2;
        const uint32_t extent = bigEndian ? (uint32_t{e[0]} << 24 | e[1] << 16 | e[2] << 8 | e[3]) : le32(e);
        const uint16_t parent = static_cast<uint16_t>(bigEndian ? (t[at + 6] << 8 | t[at + 7]) : (t[at + 7] << 8 | t[at + 6]));
        records.push_back({extent, parent, std::string(reinterpret_cast<const char*>(t + at + 8), n)});
        // The pad byte isn't counted in the name length, so it has to be added for odd names.
        // "CCC" takes 8 + 3 + 1 = 12 bytes and "BB" 8 + 2 = 10.
        at += 8 + n + (n % 2);
    }
    // The records must add up to the table size exactly; a missing pad byte or a wrong size in the
    // descriptor leaves the walk short of the end or past it.
    EXPECT_EQ(at, size);
    return records;
}

// Directories reached by walking the directory records from the root, breadth first.
struct WalkedDirectory {
    uint32_t extent, parentExtent, depth;
    std::string name;
};

// The list of found directories is also the queue: each pass reads one directory and appends its
// subdirectories, so parents come before children. It is indexed because appending may move the
// elements. The lengths vector runs in step with it, and the root starts as its own parent at
// depth 1.
std::vector<WalkedDirectory> walkDirectories(const std::vector<uint8_t>& image, const uint8_t* rootRecord) {
    std::vector<WalkedDirectory> found{{le32(rootRecord + 2), le32(rootRecord + 2), 1, std::string(1, '\0')}};
    std::vector<uint32_t> lengths{le32(rootRecord + 10)};
    for (size_t i = 0; i < found.size(); ++i) {
        const std::vector<Record> records = readDirectory(image, found[i].extent, lengths[i]);
        // Starting at 2 skips "." and "..", which are directory records too and would send the
        // walk round in circles.
        for (size_t r = 2; r < records.size(); ++r) {
            if ((records[r].flags & kFlagDirectory) == 0) continue;
            found.push_back({records[r].extent, found[i].extent, found[i].depth + 1, records[r].name});
            lengths.push_back(records[r].dataLength);
        }
    }
    return found;
}

// Both path tables of both trees against the trees their directory records form: a reader
// that looks directories up by path table must reach each one under its own parent.
TEST_F(IsoLayout, PathTablesAgreeWithTheDirectoryTrees) {
    // Each row is created under every directory of the row before, giving 3, 6, 12, 24 and 24
    // directories. Odd and even name lengths are mixed so that padded and unpadded path-table
    // records alternate.
    const char* const names[][3] = {{"A", "BB", "CCC"}, {"d1", "e22", nullptr}, {"f", "gg", nullptr},
                                    {"h4", "i", nullptr}, {"last", nullptr, nullptr}};
    std::vector<fs::path> level{source};
    for (const auto& row : names) {
        std::vector<fs::path> next;
        for (const fs::path& parent : level)
            for (const char* name : row)
                if (name) {
                    fs::create_directories(parent / name);
                    next.push_back(parent / name);
                }
        level = next;
    }
    // A file deep in the tree gives the walk a record that it must pass over by its flags.
    writeFile(source / "A" / "d1" / "f" / "file.txt", 10);
    FolderImage image = scan(source);
    const std::vector<uint8_t> bytes = streamOf(image, optionsFor(source));
    const fs::path iso = scratch / "paths.iso";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before isoinfo opens it.
    std::ofstream(iso, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    for (const bool joliet : {false, true}) {
        SCOPED_TRACE(joliet ? "Joliet" : "ISO 9660");
        const uint8_t* descriptor = bytes.data() + (joliet ? 17 : 16) * kSectorBytes;
        ASSERT_EQ(descriptor[0], joliet ? 2 : 1);
        const uint32_t size = le32(descriptor + 132);
        const uint32_t mSector = uint32_t{descriptor[148]} << 24 | descriptor[149] << 16 | descriptor[150] << 8 | descriptor[151];
        const std::vector<PathRecord> l = decodePathTable(bytes, le32(descriptor + 140), size, false);
        const std::vector<PathRecord> m = decodePathTable(bytes, mSector, size, true);
        EXPECT_EQ(l, m);

        const std::vector<WalkedDirectory> walked = walkDirectories(bytes, descriptor + 156);
        ASSERT_EQ(walked.size(), 1u + 3 + 6 + 12 + 24 + 24);
        ASSERT_EQ(l.size(), walked.size());
        EXPECT_EQ(l[0], (PathRecord{walked[0].extent, 1, std::string(1, '\0')}));
        // A directory's extent serves as its identity for matching the path table with the walk.
        // The pointers stay good because the walked list no longer changes.
        std::map<uint32_t, const WalkedDirectory*> byExtent;
        for (const WalkedDirectory& w : walked) byExtent[w.extent] = &w;
        uint32_t lastDepth = 1;
        uint16_t lastParent = 1;
        for (size_t i = 1; i < l.size(); ++i) {
            SCOPED_TRACE("path table record " + std::to_string(i + 1));
            const auto found = byExtent.find(l[i].extent);
            ASSERT_NE(found, byExtent.end());
            const WalkedDirectory& w = *found->second;
            EXPECT_EQ(l[i].name, w.name);
            ASSERT_GE(l[i].parent, 1);
            // Numbers start at 1 and indexes at 0, so record i has number i + 1 and an earlier
            // parent has a number of at most i. Both bounds are ASSERT because the next line uses
            // the parent number as an index.
            ASSERT_LE(l[i].parent, i);  // parents come first
            EXPECT_EQ(l[l[i].parent - 1].extent, w.parentExtent);
            // Readers expect the records by depth, then by parent number.
            EXPECT_GE(w.depth, lastDepth);
            // Parent numbers are compared only between neighbours of the same depth, where they
            // decide the order.
            if (w.depth == lastDepth) {
                EXPECT_GE(l[i].parent, lastParent);
            }
            lastDepth = w.depth;
            lastParent = l[i].parent;
        }

        // isoinfo reads the type-L table: number, parent, extent and name of each record.
        const isotest::Run shown = run(std::string("isoinfo -p ") + (joliet ? "-J " : "") + "-i '" + iso.string() + "'");
        ASSERT_EQ(shown.status, 0) << shown.out;
        std::vector<std::string> expected{"Path table starts at block " + std::to_string(le32(descriptor + 140)) +
                                          ", size " + std::to_string(size)};
        for (size_t i = 0; i < l.size(); ++i) {
            char line[64];
            // The root's name is a single zero byte, which isoinfo shows as nothing, so the
            // expected line ends after the extent.
            std::string name = i == 0 ? "" : l[i].name;
            if (joliet) {
                std::string narrow;
                // Taking every second byte from index 1 keeps the low half of each big-endian
                // unit. That is enough here because the directory names are all ASCII.
                for (size_t k = 1; k < name.size(); k += 2) narrow += name[k];
                name = narrow;
            }
            // isoinfo prints the extent in hexadecimal, but the start block in its heading in
            // decimal.
            std::snprintf(line, sizeof line, "%4zu: %4u %x %s", i + 1, unsigned{l[i].parent}, l[i].extent, name.c_str());
            expected.push_back(line);
        }
        std::vector<std::string> printed = lines(shown.out);
        EXPECT_EQ(printed, expected);
    }
}

}  // namespace
}  // namespace isotest
