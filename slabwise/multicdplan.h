// The multi-CD layout: the whole drive below the settings area becomes one CD area of up to
// six disc images, sized by the sheet's sliders in steps of 128 MiB. Pure computation; the
// window's flow reads the sliders and the drive view's DriveLayout and writes what this says.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/drivelayout.h"
#include "slabwise/partitionplan.h"

namespace slabwise {

constexpr unsigned kMcdDiscs = 6;
constexpr uint32_t kMcdStepSectors = 262144;   // one slider step, 128 MiB
constexpr unsigned kMcdMaxPosition = 255;      // one byte of the CD entry per disc
constexpr uint32_t kMcdClearSectors = 8192;    // start of a new image cleared: 4 MiB
constexpr uint32_t kMcdClearPieceBytes = 65536;

// Fixed texts of the checks, the same in every language.
inline constexpr std::u16string_view kMcdOrderMessage =
    u"請依 CD1 , CD2 , CD3 , CD4 , CD5 , CD6 順序分割.";
inline constexpr std::u16string_view kMcdNoDiscMessage = u"CD number fail. ";
inline constexpr std::u16string_view kMcdTooLargeMessage = u"Allcate space to large. ";

using McdPositions = std::array<unsigned, kMcdDiscs>;  // TBarMCD1 to TBarMCD6
using McdSizes = std::array<uint32_t, kMcdDiscs>;      // sectors

// Disc 1 to 6 of the present layout is write-protected (only discs the CD entry counts).
bool mcdDiscFixed(const kv::DriveLayout& layout, unsigned disc);
// The present CD entry's stored size of disc 1 to 6, in 128 MiB steps: the stored byte
// times the unit code's step (so code 0 gives the byte itself).
uint32_t mcdStoredSteps(const kv::DriveLayout& layout, unsigned disc);

// Sizes of the new discs: the sliders' steps, except fixed discs 1 and 2 keep their size.
McdSizes multiCdDiscSizes(const kv::DriveLayout& layout, const McdPositions& positions);
// First sector of each new disc inside the CD area: disc k + 1 right behind disc k.
McdSizes multiCdDiscStarts(const McdSizes& sizes);

enum class McdCheck {
    Accepted,
    Order,               // an empty disc before a used one
    NoDisc,
    TooLarge,            // the discs and two allocation units exceed the drive, or the discs the CD area
    FixedDiscLost,       // a write-protected disc the new layout could not keep (see fixedDisc)
};
struct McdCheckResult {
    McdCheck check = McdCheck::Accepted;
    unsigned fixedDisc = 0;  // 1 to 6 with FixedDiscLost
};

// The refusal before the drive is opened.
bool multiCdFirstThreeFixed(const kv::DriveLayout& layout);
// The checks of the chosen sizes, in the order the flow makes them. A fixed disc is kept
// when it stays where it is with at least its size, and either the CD area stays or the
// disc lies in the fixed prefix that travels through the dump file.
McdCheckResult checkMultiCdSizes(const kv::DriveLayout& layout, const McdSizes& sizes);

// The plan; call only after checkMultiCdSizes accepted the sizes.
PartitionPlan multiCdPlan(const kv::DriveLayout& layout, const McdPositions& positions);

// One new disc image whose start is cleared: 64 pieces of 64 KiB from `start`.
struct McdClearing {
    unsigned disc = 0;  // 1 to 6
    uint32_t start = 0;
    unsigned firstPercent = 0;
};
std::vector<McdClearing> newCdImagesToClear(const kv::DriveLayout& layout, const McdPositions& positions);
// Progress after the piece that ended at lbaAfter (sector in area 1).
unsigned clearingProgress(const McdClearing& clearing, uint32_t lbaAfter);

}  // namespace slabwise
