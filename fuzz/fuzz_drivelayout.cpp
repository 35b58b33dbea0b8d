// A drive's own sectors through the partition tool's drive view and every plan made from
// it: the status block, the information sector, settings record 5 and the sectors read
// while walking are outside input. Whatever they say, the walk ends, and every plan keeps
// its areas inside the drive and apart from each other.
//
// Input: [12 status bytes][handshake level][slider bytes, 10][information sector, 512]
// [settings record, 512][what the drive answers to the walk's reads, repeated].
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "common/drivelayout.h"
#include "slabwise/multicdplan.h"
#include "slabwise/partitionplan.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

class AnsweringReader : public kv::DriveViewReader {
public:
    AnsweringReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    void readCdArea(uint32_t, uint8_t* buffer) override { answer(buffer, kv::kDiscProbeBytes); }
    void readNftlSectorZero(const uint8_t*, uint8_t* sector) override { answer(sector, kv::kSectorSize); }

private:
    void answer(uint8_t* buffer, std::size_t bytes) {
        if (size_ == 0) return;
        for (std::size_t done = 0; done < bytes;) {
            const std::size_t n = std::min(bytes - done, size_ - at_);
            std::memcpy(buffer + done, data_ + at_, n);
            done += n;
            at_ = (at_ + n) % size_;
        }
    }
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The plan's areas lie inside the drive, below its top unit, and do not overlap.
void checkPlan(const slabwise::PartitionPlan& plan, const kv::DriveLayout& layout) {
    const uint64_t total = layout.totalSectors;
    std::vector<kv::PartitionEntry> entries = slabwise::planEntries(plan);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    uint64_t end = plan.planPublicSectors;
    for (const kv::PartitionEntry& e : entries) {
        check(e.start >= end);
        end = uint64_t{e.start} + e.length;
        check(end <= total);
    }
    check(uint64_t{plan.planPublicSectors} + plan.planSecureSectors <= total);
    const std::vector<uint8_t> table = slabwise::buildPartitionEntryTable(plan, layout.totalSectors);
    check(table.size() % 16 == 0 && table.size() < 65536);
    for (const slabwise::FormatArea& area : slabwise::areasToFormat(plan)) check(area.sectors <= total);
    if (const auto move = slabwise::fixedCdMove(plan, layout)) {
        check(uint64_t{move->from} + move->sectors <= total);
        check(uint64_t{move->to} + move->sectors <= total);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr std::size_t kHeader = 12 + 1 + 10;
    if (size < kHeader + 2 * kv::kSectorSize) return 0;
    const uint8_t* status = data;
    const uint8_t level = data[12];
    const uint8_t* sliders = data + 13;
    const uint8_t* info = data + kHeader;
    const uint8_t* settings = info + kv::kSectorSize;
    const std::size_t rest = kHeader + 2 * kv::kSectorSize;

    kv::DriveLayout layout;
    kv::applyStatusBlock(layout, status);
    if (layout.unitSectors < kv::kMinimumUnitSectors) return 0;  // the view refuses the drive
    AnsweringReader reader(data + rest, size - rest);
    const std::vector<kv::DriveViewRow> rows = kv::walkPartitionInfo(layout, info, settings, level, u"CD", reader);
    for (const kv::DriveViewRow& row : rows) check(row.disc <= kv::kCdSlots);

    // Slider positions as the sliders hold them: within their ranges.
    const uint32_t cdMaximum = kv::cdSliderMaximum(layout);
    const uint32_t securityMaximum = kv::securitySliderMaximum(layout);
    slabwise::MultiFunctionInputs inputs;
    inputs.cdPosition = sliders[0] % (uint64_t{cdMaximum} + 1);
    inputs.securityPosition = static_cast<unsigned>((uint32_t{sliders[1]} << 8 | sliders[2]) % (uint64_t{securityMaximum} + 1));
    inputs.readOnly = sliders[9] & 1;
    inputs.publicNotAvailable = sliders[9] & 2;
    if (const auto plan = slabwise::multiFunctionPlan(layout, inputs)) checkPlan(*plan, layout);

    for (slabwise::SingleLayout choice : {slabwise::SingleLayout::Public, slabwise::SingleLayout::Security,
                                          slabwise::SingleLayout::ReadOnly, slabwise::SingleLayout::Caching}) {
        if (choice == slabwise::SingleLayout::Caching && !slabwise::cachingDriveLargeEnough(layout.totalSectors))
            continue;
        if (const auto plan = slabwise::singlePartitionPlan(layout, choice)) checkPlan(*plan, layout);
    }

    if (slabwise::multiCdFirstThreeFixed(layout)) return 0;
    slabwise::McdPositions positions{};
    for (unsigned disc = 0; disc < slabwise::kMcdDiscs; ++disc)
        positions[disc] = static_cast<unsigned>(sliders[3 + disc] % (uint64_t{cdMaximum} + 1));
    const slabwise::McdCheckResult result =
        slabwise::checkMultiCdSizes(layout, slabwise::multiCdDiscSizes(layout, positions));
    if (result.check != slabwise::McdCheck::Accepted) return 0;
    const slabwise::PartitionPlan plan = slabwise::multiCdPlan(layout, positions);
    checkPlan(plan, layout);
    for (const slabwise::McdClearing& clearing : slabwise::newCdImagesToClear(layout, positions)) {
        check(clearing.disc >= 1 && clearing.disc <= slabwise::kMcdDiscs);
    }
    return 0;
}
