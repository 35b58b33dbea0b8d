// Settings record 5 as the simulator writes and reads it, from its own offsets and values:
// kvsim and the test fixtures make and judge records with these, so that a wrong offset
// or value on the tools' side shows instead of being shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sim::record5 {

inline constexpr uint8_t kId = 5;
inline constexpr std::size_t kMarkerOffset = 1;
inline constexpr std::size_t kNameOffset = 2;  // "MULTI MEDIA", no terminator
inline constexpr std::size_t kFixedOffset = 13;  // one byte per disc 1 to 6
inline constexpr uint8_t kFixedMark = 'F';
inline constexpr std::size_t kCachingOffset = 32;
inline constexpr uint8_t kCachingMarker = 0x11;
// The marker the documented default build writes and accepts.
inline constexpr uint8_t kDefaultMarker = 0xA5;

// Id, marker and name of a fresh record, as a partition run stamps it.
inline void stamp(uint8_t* record512, uint8_t marker = kDefaultMarker) {
    record512[0] = kId;
    record512[kMarkerOffset] = marker;
    std::memcpy(record512 + kNameOffset, "MULTI MEDIA", 11);
}

struct View {
    uint8_t marker = 0;
    std::array<bool, 6> fixed{};  // discs 1 to 6
    uint8_t caching = 0;
};

inline View read(const uint8_t* record512) {
    View v;
    v.marker = record512[kMarkerOffset];
    for (std::size_t disc = 0; disc < 6; ++disc) v.fixed[disc] = record512[kFixedOffset + disc] == kFixedMark;
    v.caching = record512[kCachingOffset];
    return v;
}

}  // namespace sim::record5
