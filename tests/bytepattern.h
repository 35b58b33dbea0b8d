// Bytes that differ from place to place and from seed to seed, for images and areas whose
// copies the tests compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testbytes {

inline std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

}  // namespace testbytes
