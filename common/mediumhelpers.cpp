#include "common/mediumhelpers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/kvcmd.h"

namespace kv {
namespace {

constexpr uint32_t kBlock = 2048;

char16_t asciiUpper(uint8_t c) { return static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

}  // namespace

std::u16string convertUNLOG2DiskSize(uint64_t bytes) {
    static constexpr std::array<const char16_t*, 4> kUnits = {u"KB", u"MB", u"GB", u"TB"};
    uint64_t value = bytes;
    uint64_t remainder = 0;
    const char16_t* unit = u"";
    for (const char16_t* next : kUnits) {
        // Exactly 1024 is not divided: 1024 gives "1024" and 1048576 gives "1024KB". 1536 is
        // divided once, leaving value 1 and remainder 512, hence "1.5 KB".
        if (value <= 1024) break;
        remainder = value % 1024;
        value /= 1024;
        unit = next;
    }

    std::u16string text;
    for (char c : std::to_string(value)) text.push_back(static_cast<char16_t>(c));
    // The remainder counts 1024ths but is read as thousandths; 0-200 shows no digit.
    if (remainder > 200) {
        // The cap keeps this one digit: remainders run to 1023, and (1023 - 1) / 100 would be 10.
        uint64_t digit = remainder > 900 ? 9 : (remainder - 1) / 100;
        text.push_back(u'.');
        text.push_back(static_cast<char16_t>(u'0' + digit));
        text.push_back(u' ');
    }
    text += unit;
    return text;
}

uint32_t findCD001Position(const uint8_t* buffer, uint32_t byteCount) {
    if (buffer == nullptr) return kNoDescriptor;
    // The division drops a partial block at the end, so the compare stays inside the buffer.
    for (uint32_t block = 0; block < byteCount / kBlock; ++block)
        if (std::memcmp(buffer + block * kBlock + 1, "CD001", 5) == 0) return block * kBlock;
    return kNoDescriptor;
}

uint32_t findOSTAPosition(const uint8_t* buffer, uint32_t byteCount) {
    if (buffer == nullptr) return kNoDescriptor;
    for (uint32_t block = 0; block < byteCount / kBlock; ++block) {
        const uint8_t* b = buffer + block * kBlock;
        // Two little-endian 16-bit fields: 1, 0 is the tag and 2, 0 the version.
        if (b[0] != 1 || b[1] != 0 || b[2] != 2 || b[3] != 0) continue;
        if (asciiUpper(b[201]) == u'O' && asciiUpper(b[202]) == u'S' && asciiUpper(b[203]) == u'T' &&
            asciiUpper(b[204]) == u'A')
            return block * kBlock;
    }
    return kNoDescriptor;
}

uint32_t findNSR02Position(const uint8_t* buffer, uint32_t byteCount) {
    if (buffer == nullptr) return kNoDescriptor;
    for (uint32_t block = 0; block < byteCount / kBlock; ++block) {
        const uint8_t* b = buffer + block * kBlock;
        if (b[25] == '+' && asciiUpper(b[26]) == u'N' && asciiUpper(b[27]) == u'S' && asciiUpper(b[28]) == u'R' &&
            b[29] == '0' && b[30] == '2')
            return block * kBlock;
    }
    return kNoDescriptor;
}

namespace {

// The partition's start plus length from a partition descriptor.
uint32_t partitionEnd(const uint8_t* descriptor) {
    const uint64_t end = uint64_t{readLe32(descriptor + 188)} + readLe32(descriptor + 192);
    // Block numbers have 32 bits: a partition ending beyond them is damaged, and
    // its wrapped sum would size the copy far too small.
    return end <= UINT32_MAX ? static_cast<uint32_t>(end) : 0;
}

}  // namespace

uint32_t probeVolumeSize(const uint8_t* piece1, const uint8_t* piece2) {
    if (uint32_t p = findCD001Position(piece1, kVolumeProbePieceBytes); p != kNoDescriptor)
        return readLe32(piece1 + p + 80);
    for (const uint8_t* piece : {piece1, piece2})
        if (uint32_t p = findNSR02Position(piece, kVolumeProbePieceBytes); p != kNoDescriptor)
            return partitionEnd(piece + p);
    return 0;
}

uint32_t probeAnchoredUdfSize(const VolumeReader& read) {
    std::array<uint8_t, kBlock> anchor{};
    if (!read(uint64_t{kUdfAnchorBlock} * kBlock, anchor.data(), kBlock)) return 0;
    // A descriptor tag: identifier 2 (anchor pointer), a checksum over the tag's other
    // bytes, and the block it was written for.
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<uint8_t>(sum + anchor[i]);
    if (anchor[0] != 2 || anchor[1] != 0 || anchor[4] != sum || readLe32(&anchor[12]) != kUdfAnchorBlock) return 0;
    const uint32_t length = std::min(readLe32(&anchor[16]), kVolumeProbePieceBytes) / kBlock * kBlock;
    const uint32_t location = readLe32(&anchor[20]);
    if (length == 0) return 0;
    std::vector<uint8_t> sequence(length, 0);
    if (!read(uint64_t{location} * kBlock, sequence.data(), length)) return 0;
    const uint32_t p = findNSR02Position(sequence.data(), length);
    return p == kNoDescriptor ? 0 : partitionEnd(&sequence[p]);
}

}  // namespace kv
