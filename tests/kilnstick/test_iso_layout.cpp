// The image layout and the structures in it: sector numbers, descriptors, records and
// the way records fill a directory's sectors.
#include "tests/kilnstick/test_iso_support.h"

namespace isotest {
namespace {

using IsoLayout = IsoTest;

std::vector<uint8_t> streamOf(const FolderImage& image, const StreamOptions& options) {
    MemorySink sink;
    const ImageError e = streamFolderImage(image, options, sink);
    EXPECT_FALSE(e) << describe(e);
    EXPECT_EQ(sink.image.size(), size_t{image.layout.imageSectors} * kSectorBytes);
    return sink.image;
}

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
    EXPECT_EQ(pvd[151], 20);  // type-M location, big-endian
    EXPECT_EQ(le32(svd + 140), 21u);
    EXPECT_EQ(svd[151], 22);
    EXPECT_EQ(le32(pvd + 156 + 2), 23u);
    EXPECT_EQ(le32(svd + 156 + 2), 24u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(svd + 88), 3), "%/E");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 813), 17), kDateText + "00\x20");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 847), 17), std::string(16, '0') + '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 574), 28), std::string(kApplicationIdentifier) + "  ");
    const uint8_t* terminator = svd + kSectorBytes;
    EXPECT_EQ(terminator[0], 255);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(terminator + 1), 5), "CD001");
    // Path tables: the root alone, with extent and parent 1, in both byte orders.
    const uint8_t rootL[10] = {1, 0, 23, 0, 0, 0, 1, 0, 0, 0};
    const uint8_t rootM[10] = {1, 0, 0, 0, 0, 23, 0, 1, 0, 0};
    EXPECT_EQ(std::memcmp(sink.image.data() + 19 * kSectorBytes, rootL, 10), 0);
    EXPECT_EQ(std::memcmp(sink.image.data() + 20 * kSectorBytes, rootM, 10), 0);
}

TEST_F(IsoLayout, OneByteFileIsSectorTwentyFive) {
    writeFile(source / "a.txt", 1);
    FolderImage image = scan(source);
    EXPECT_EQ(image.layout.imageSectors, 26u);
    const std::vector<uint8_t> bytes = streamOf(image, optionsFor(source));
    for (const auto& [extent, size] : {std::pair{23u, 2048u}, std::pair{24u, 2048u}}) {
        const std::vector<Record> records = readDirectory(bytes, extent, size);
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[2].extent, 25u);
        EXPECT_EQ(records[2].dataLength, 1u);
        EXPECT_EQ(records[2].flags, 0);
    }
}

TEST_F(IsoLayout, EmptyFileSharesTheNextFilesExtent) {
    HandTree hand;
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
        for (int i = 0; i < 16; ++i) joliet.push_back(static_cast<char16_t>((svd[40 + 2 * i] << 8) | svd[41 + 2 * i]));
        EXPECT_EQ(joliet, c.joliet);
    }
}

// Every byte of both descriptors and the terminator: the fields at their offsets and
// zeros everywhere else, so a stray or shifted write shows.
TEST_F(IsoLayout, DescriptorsByteForByte) {
    HandTree hand;
    hand.layOut();
    const auto ucs2 = [](std::string_view ascii, size_t units) {
        std::string out;
        for (size_t i = 0; i < units; ++i) out += {'\0', i < ascii.size() ? ascii[i] : ' '};
        return out;
    };
    const std::string both1("\x01\x00\x00\x01", 4), block("\x00\x08\x08\x00", 4);
    const std::string size25("\x19\0\0\0\0\0\0\x19", 8), table10("\x0a\0\0\0\0\0\0\x0a", 8);
    const std::string date = kDateText + "00\x20", noDate = std::string(16, '0') + '\0';
    const std::string app = kApplicationIdentifier;
    struct Field {
        size_t offset;
        std::string bytes;
    };
    const std::vector<Field> primary = {
        {0, std::string("\x01" "CD001\x01", 7)}, {8, "Kilnstick" + std::string(23, ' ')},
        {40, "VOLUME" + std::string(26, ' ')}, {80, size25}, {120, both1}, {124, both1}, {128, block},
        {132, table10}, {140, std::string("\x13\0\0\0", 4)}, {148, std::string("\0\0\0\x14", 4)},
        {190, std::string(384, ' ')}, {574, app + std::string(128 - app.size(), ' ')}, {702, std::string(111, ' ')},
        {813, date}, {830, date}, {847, noDate}, {864, noDate}, {881, "\x01"},
    };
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
    for (const Case& c : {Case{u"a", 2048, 2012}, Case{u"ab", 4096, 2048}}) {
        HandTree hand;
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
    EXPECT_EQ(joli_WriteDirectoryRecord(sub, RecordKind::Subdirectory, rec), 33 + 6 + 1);
    EXPECT_EQ(le32(rec + 2), sub.jolietExtent);
    EXPECT_EQ(le32(rec + 10), 2048u);
    EXPECT_EQ(sub.directoryNumber, 2);
    // Path-table records: an odd ISO name is padded; the Joliet one never is.
    EXPECT_EQ(writePathTableRecord(sub, Tree::Iso, false, rec), 8u + 3 + 1);
    EXPECT_EQ(writePathTableRecord(sub, Tree::Joliet, true, rec), 8u + 6);
    EXPECT_EQ(rec[7], 1);  // parent number, big-endian
}

}  // namespace
}  // namespace isotest
