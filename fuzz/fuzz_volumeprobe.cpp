// Arbitrary disc starts through the descriptor searches and the volume-size probe.
// Input: the first bytes of a volume. The searches see exactly the input, so a read past
// the byte count shows; the probe sees the input cut or zero-padded to its two 64 KiB
// pieces, each in a buffer of its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "common/kvcmd.h"
#include "common/mediumhelpers.h"

namespace {

constexpr uint32_t kBlock = 2048;

void check(bool condition) {
    if (!condition) std::abort();
}

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

bool isCd001(const uint8_t* b) { return std::memcmp(b + 1, "CD001", 5) == 0; }
bool isOsta(const uint8_t* b) {
    return b[0] == 1 && b[1] == 0 && b[2] == 2 && b[3] == 0 && upper(b[201]) == 'O' && upper(b[202]) == 'S' &&
           upper(b[203]) == 'T' && upper(b[204]) == 'A';
}
bool isNsr02(const uint8_t* b) {
    return b[25] == '+' && upper(b[26]) == 'N' && upper(b[27]) == 'S' && upper(b[28]) == 'R' && b[29] == '0' &&
           b[30] == '2';
}

// The offset is that of the first whole block that matches, or none matches.
void checkSearch(const uint8_t* data, uint32_t count, uint32_t found, const std::function<bool(const uint8_t*)>& is) {
    const uint32_t blocks = count / kBlock;
    if (found == kv::kNoDescriptor) {
        for (uint32_t k = 0; k < blocks; ++k) check(!is(data + k * kBlock));
        return;
    }
    check(found % kBlock == 0 && found / kBlock < blocks && is(data + found));
    for (uint32_t k = 0; k < found / kBlock; ++k) check(!is(data + k * kBlock));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto count = static_cast<uint32_t>(std::min<size_t>(size, 16u << 20));
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[count == 0 ? 1 : count]);
    if (count != 0) std::memcpy(exact.get(), data, count);
    checkSearch(exact.get(), count, kv::findCD001Position(exact.get(), count), isCd001);
    checkSearch(exact.get(), count, kv::findOSTAPosition(exact.get(), count), isOsta);
    checkSearch(exact.get(), count, kv::findNSR02Position(exact.get(), count), isNsr02);

    constexpr uint32_t kPiece = kv::kVolumeProbePieceBytes;
    const std::unique_ptr<uint8_t[]> piece1(new uint8_t[kPiece]());
    const std::unique_ptr<uint8_t[]> piece2(new uint8_t[kPiece]());
    if (size != 0) std::memcpy(piece1.get(), data, std::min<size_t>(size, kPiece));
    if (size > kPiece) std::memcpy(piece2.get(), data + kPiece, std::min<size_t>(size - kPiece, kPiece));
    const uint32_t blocks = kv::probeVolumeSize(piece1.get(), piece2.get());
    // An ISO 9660 descriptor in the first piece decides the size, whatever else is there.
    const uint32_t iso = kv::findCD001Position(piece1.get(), kPiece);
    if (iso != kv::kNoDescriptor) check(blocks == kv::readLe32(piece1.get() + iso + 80));
    // A size comes only from a descriptor that was found.
    if (blocks != 0)
        check(iso != kv::kNoDescriptor || kv::findNSR02Position(piece1.get(), kPiece) != kv::kNoDescriptor ||
              kv::findNSR02Position(piece2.get(), kPiece) != kv::kNoDescriptor);
    return 0;
}
