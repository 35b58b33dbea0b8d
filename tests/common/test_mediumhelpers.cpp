/*
 * Checks the size text and the searches that find a volume's size in raw disc data. Images are
 * built in memory from zeroed 2048-byte blocks, and small put functions write just the descriptor
 * bytes a search looks at, so a case can spoil one field and leave the rest valid. The descriptor
 * searches return a byte offset or kNoDescriptor, and the size probes return a count of blocks,
 * with 0 for no usable size. The anchor probe reads through a callback, whose recorded calls show
 * how much it asks for.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "common/mediumhelpers.h"

namespace {

struct SizeCase {
    uint64_t bytes;
    const char16_t* text;
};

// The value is divided by 1024 while it is above 1024, at most four times. The digit goes by
// hundreds of the last remainder, not by tenths of 1024: 201 to 300 gives 2, 901 to 1023 gives 9,
// and up to 200 none is shown. So 1536 leaves 1 and 512, which reads 1.5 KB. The blank before the
// unit appears only together with a digit.
TEST(SizeText, FollowsTheUnitAndDigitRules) {
    constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024, kTiB = kGiB * 1024;
    const SizeCase cases[] = {
        {0, u"0"},
        {1000, u"1000"},
        {1024, u"1024"},  // not above 1024: no division
        {1025, u"1KB"},   // remainder 1: no digit, no blank
        {1536, u"1.5 KB"},
        {2048, u"2KB"},
        {1024 + 200, u"1KB"},
        {1024 + 201, u"1.2 KB"},
        {1024 + 300, u"1.2 KB"},
        {1024 + 301, u"1.3 KB"},
        {1024 + 900, u"1.8 KB"},
        {1024 + 901, u"1.9 KB"},
        {1048575, u"1023.9 KB"},
        {kMiB + 1, u"1024KB"},  // 1024 KB is not above 1024
        {3 * kGiB + kGiB / 2, u"3.5 GB"},
        {7 * kTiB, u"7TB"},
        {5 * kTiB * 1024, u"5120TB"},  // four divisions only
        {UINT64_MAX, u"16777215.9 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::convertUNLOG2DiskSize(c.bytes), c.text) << c.bytes;
}

// Only the last division's remainder counts: 1 GiB + 1023 bytes shows no digit.
TEST(SizeText, IgnoresEarlierRemainders) {
    // The first division drops the 1023; the later ones leave no remainder.
    EXPECT_EQ(kv::convertUNLOG2DiskSize((1ull << 30) * 2 + 1023), u"2GB");
}

// Zero bytes match none of the descriptors, so a fresh image holds nothing to find.
std::vector<uint8_t> blocks(std::size_t n) { return std::vector<uint8_t>(n * 2048, 0); }

void putCd001(std::vector<uint8_t>& image, std::size_t block, uint8_t type = 1) {
    image[block * 2048] = type;
    std::memcpy(&image[block * 2048 + 1], "CD001", 5);
}

// Writes the low bytes of the tag identifier (1) and the descriptor version, and the character
// set's name at byte 201, after its type byte at 200. Four bytes are copied from osta, whatever
// they hold.
void putUdfPvd(std::vector<uint8_t>& image, std::size_t block, const char* osta, uint8_t version = 2) {
    uint8_t* b = &image[block * 2048];
    b[0] = 1;
    b[2] = version;
    std::memcpy(b + 201, osta, 4);
}

// The descriptors are added from the back, so a search that took the last match would fail at the
// second check.
TEST(Cd001Search, FindsTheFirstDescriptorOfAnyType) {
    auto image = blocks(4);
    EXPECT_EQ(kv::findCD001Position(image.data(), 8192), kv::kNoDescriptor);
    putCd001(image, 3);
    putCd001(image, 1, 0xFF);  // a terminator still counts: type is not examined
    EXPECT_EQ(kv::findCD001Position(image.data(), 8192), 2048u);
    putCd001(image, 0);
    EXPECT_EQ(kv::findCD001Position(image.data(), 8192), 0u);  // 0 is a valid offset
}

// With 3000 bytes the identifier at 2049 is already inside the data, yet its block is cut short
// and must not match.
TEST(Cd001Search, SearchesWholeBlocksOnly) {
    auto image = blocks(2);
    putCd001(image, 1);
    EXPECT_EQ(kv::findCD001Position(image.data(), 3000), kv::kNoDescriptor);
    EXPECT_EQ(kv::findCD001Position(image.data(), 4096), 2048u);
    EXPECT_EQ(kv::findCD001Position(image.data(), 2047), kv::kNoDescriptor);
    EXPECT_EQ(kv::findCD001Position(nullptr, 0), kv::kNoDescriptor);
}

TEST(UdfSearch, MatchesTagVersionAndCharsetInAnyCase) {
    struct Case {
        const char* osta;
        uint8_t version;
        bool found;
    };
    const Case cases[] = {
        {"OSTA", 2, true}, {"osta", 2, true}, {"OsTa", 2, true},
        {"osta", 3, false}, {"OSTB", 2, false}, {"OST\0", 2, false},
    };
    for (const auto& c : cases) {
        auto image = blocks(2);
        putUdfPvd(image, 1, c.osta, c.version);
        // The result is the offset of the block, 2048, not that of the matched name at 2249.
        EXPECT_EQ(kv::findOSTAPosition(image.data(), 4096), c.found ? 2048u : kv::kNoDescriptor)
            << c.osta << " v" << int(c.version);
    }
}

TEST(UdfSearch, NeedsTheWholeTagAndAWholeBlock) {
    auto image = blocks(2);
    putUdfPvd(image, 0, "OSTA");
    // The low byte is still 1, so a search that read one byte of the tag would stop at block 0.
    image[1] = 1;  // tag 0x0101 is not a primary volume descriptor
    putUdfPvd(image, 1, "OSTA");
    EXPECT_EQ(kv::findOSTAPosition(image.data(), 4096), 2048u);
    EXPECT_EQ(kv::findOSTAPosition(image.data(), 3000), kv::kNoDescriptor);
}

// A partition descriptor with the identifier given and the partition's start and length.
void putPartition(std::vector<uint8_t>& image, std::size_t block, const char* identifier, uint32_t start,
                  uint32_t length) {
    // Tag identifier 5 marks a partition descriptor. The six identifier bytes start at 25, and the
    // start and length are little-endian at 188 and 192.
    uint8_t* b = &image[block * 2048];
    b[0] = 5;
    std::memcpy(b + 25, identifier, 6);
    for (int i = 0; i < 4; ++i) {
        b[188 + i] = static_cast<uint8_t>(start >> (8 * i));
        b[192 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
}

// A primary volume descriptor with the both-endian volume space size.
void putPvd(std::vector<uint8_t>& image, std::size_t block, uint32_t volumeBlocks) {
    putCd001(image, block);
    // The little-endian copy fills bytes 80 to 83 and the big-endian one 84 to 87, written
    // backwards from 87. For 2048, which is 0x800, the 8 lands in bytes 81 and 86.
    for (int i = 0; i < 4; ++i) {
        image[block * 2048 + 80 + i] = static_cast<uint8_t>(volumeBlocks >> (8 * i));
        image[block * 2048 + 87 - i] = static_cast<uint8_t>(volumeBlocks >> (8 * i));
    }
}

// A UDF size is the partition's start plus its length, 257 + 1000 = 1257, since the blocks before
// the partition belong to the volume. The sum must fit 32 bits: 0xFFFFFFFD + 2 just does, while
// 0xFFFFFFFF + 2 would wrap to 1 and has to give 0.
TEST(VolumeProbe, SizeFromIso9660OrUdfPartition) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> put;
        uint32_t blocks;
    };
    const Case cases[] = {
        {"ISO 9660", [](auto& v) { putPvd(v, 16, 2048); }, 2048},
        {"ISO 9660 wins over UDF",
         [](auto& v) {
             putPvd(v, 16, 300);
             putPartition(v, 20, "+NSR02", 257, 1000);
         },
         300},
        {"UDF 1.02 in piece 1", [](auto& v) { putPartition(v, 20, "+NSR02", 257, 1000); }, 1257},
        {"UDF in piece 2", [](auto& v) { putPartition(v, 40, "+NSR02", 257, 1000); }, 1257},
        {"letters in either case", [](auto& v) { putPartition(v, 3, "+nSr02", 1, 2); }, 3},
        {"ending at the last block number", [](auto& v) { putPartition(v, 3, "+NSR02", 0xFFFFFFFD, 2); }, 0xFFFFFFFF},
        {"ending beyond the block numbers", [](auto& v) { putPartition(v, 3, "+NSR02", 0xFFFFFFFF, 2); }, 0},
        {"a length beyond them", [](auto& v) { putPartition(v, 3, "+NSR02", 1, 0xFFFFFFFF); }, 0},
        {"UDF 2.00", [](auto& v) { putPartition(v, 20, "+NSR03", 257, 1000); }, 0},
        {"ISO 9660 only in piece 2", [](auto& v) { putPvd(v, 40, 300); }, 0},
        {"nothing", [](auto&) {}, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> v = blocks(64);
        c.put(v);
        // The two pieces are passed as separate pointers; here they lie one after the other in the
        // same image.
        EXPECT_EQ(kv::probeVolumeSize(v.data(), v.data() + kv::kVolumeProbePieceBytes), c.blocks) << c.what;
    }
}

TEST(VolumeProbe, PartitionSearchTakesWholeBlocksOnly) {
    auto image = blocks(2);
    putPartition(image, 1, "+NSR02", 1, 1);
    EXPECT_EQ(kv::findNSR02Position(image.data(), 4095), kv::kNoDescriptor);
    EXPECT_EQ(kv::findNSR02Position(image.data(), 4096), 2048u);
    EXPECT_EQ(kv::findNSR02Position(nullptr, 0), kv::kNoDescriptor);
}

// An anchor volume descriptor pointer at block 256 naming the main descriptor sequence:
// tag identifier 2, the tag checksum (bytes 0-3 and 5-15 added), the tag's own block, then
// the sequence's length in bytes and first block.
void putAnchor(std::vector<uint8_t>& image, uint32_t sequenceBlock, uint32_t sequenceBytes, uint32_t tagBlock = 256) {
    // The image must have at least 257 blocks, or this points past its end.
    uint8_t* b = &image[std::size_t{256} * 2048];
    b[0] = 2;
    b[2] = 2;  // descriptor version
    for (int i = 0; i < 4; ++i) {
        b[12 + i] = static_cast<uint8_t>(tagBlock >> (8 * i));
        b[16 + i] = static_cast<uint8_t>(sequenceBytes >> (8 * i));
        b[20 + i] = static_cast<uint8_t>(sequenceBlock >> (8 * i));
    }
    // Summed after the tag fields are in place, modulo 256 and without its own byte. By default it
    // is 2 + 2 + 1 = 5, the 1 being byte 13 of block number 256. With another tagBlock the
    // checksum still fits, so that case fails by the block number alone.
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<uint8_t>(sum + b[i]);
    b[4] = sum;
}

// Reads of an image, each one recorded; a read past its end fails.
struct ImageReader {
    std::vector<uint8_t> image;
    std::vector<std::pair<uint64_t, uint32_t>> reads;

    // The callback holds a pointer to this object, so the object must stay in place and outlive
    // it.
    kv::VolumeReader reader() {
        return [this](uint64_t offset, uint8_t* buffer, uint32_t length) {
            // Recorded before the range check, so failed reads count too.
            reads.emplace_back(offset, length);
            if (offset + length > image.size()) return false;
            std::memcpy(buffer, image.data() + offset, length);
            return true;
        };
    }
};

// The sequence lies outside the two pieces, so the anchor has to lead to it. A sequence of 32
// blocks from 96 ends with block 127, which is still read; block 128 would need more than the
// 65536 bytes allowed. A length of 2047 holds no whole block and counts as empty.
TEST(VolumeProbe, UdfSequenceBeyondThePiecesIsFoundThroughTheAnchor) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> put;
        uint32_t blocks;
    };
    const Case cases[] = {
        {"sequence at 96", [](auto& v) { putAnchor(v, 96, 16 * 2048); putPartition(v, 98, "+NSR02", 257, 1768); }, 2025},
        {"the last block of a 64 KiB sequence",
         [](auto& v) { putAnchor(v, 96, 32 * 2048); putPartition(v, 127, "+NSR02", 1312, 672); }, 1984},
        {"only one piece of a longer sequence is read",
         [](auto& v) { putAnchor(v, 96, 40 * 2048); putPartition(v, 128, "+NSR02", 1, 1); }, 0},
        {"UDF 2.00", [](auto& v) { putAnchor(v, 96, 16 * 2048); putPartition(v, 98, "+NSR03", 257, 1768); }, 0},
        {"anchor written for another block",
         [](auto& v) { putAnchor(v, 96, 16 * 2048, 512); putPartition(v, 98, "+NSR02", 257, 1768); }, 0},
        {"anchor with a bad checksum",
         [](auto& v) {
             putAnchor(v, 96, 16 * 2048);
             v[256 * 2048 + 4] ^= 1;
             putPartition(v, 98, "+NSR02", 257, 1768);
         },
         0},
        {"an empty sequence", [](auto& v) { putAnchor(v, 96, 2047); putPartition(v, 96, "+NSR02", 257, 1768); }, 0},
        {"a sequence past the end", [](auto& v) { putAnchor(v, 4000, 16 * 2048); }, 0},
        {"partition ending beyond the block numbers",
         [](auto& v) { putAnchor(v, 96, 16 * 2048); putPartition(v, 98, "+NSR02", 0xFFFFFFFF, 2); }, 0},
        {"no anchor", [](auto& v) { putPartition(v, 98, "+NSR02", 257, 1768); }, 0},
    };
    for (const Case& c : cases) {
        ImageReader r{blocks(2048), {}};
        c.put(r.image);
        EXPECT_EQ(kv::probeAnchoredUdfSize(r.reader()), c.blocks) << c.what;
        ASSERT_FALSE(r.reads.empty());
        // The anchor comes first, as one block at byte 524288. After it at most one read of the
        // sequence may follow, even when the result is 0.
        EXPECT_EQ(r.reads[0], (std::pair<uint64_t, uint32_t>{256 * 2048, 2048})) << c.what;
        EXPECT_LE(r.reads.size(), 2u) << c.what;
        for (const auto& [offset, length] : r.reads) EXPECT_LE(length, 65536u) << c.what;
    }
    // A volume too small to hold block 256.
    ImageReader small{blocks(200), {}};
    // The image ends at byte 409600, so the anchor read itself fails and the probe must answer 0.
    EXPECT_EQ(kv::probeAnchoredUdfSize(small.reader()), 0u);
}

}  // namespace
