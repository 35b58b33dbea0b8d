/*
 * Computes where the areas of a new stick go, writes that arrangement through controller commands,
 * and copies parts of the flash into ordinary files. planLayout touches no device; its plan holds
 * finished sector images, which writeLayout sends in a fixed order between an opening and a
 * closing handshake. discExtent works the other way, from the stored partition information back to
 * one disc's sectors, and copySparse can then copy such a range once it is converted to bytes.
 * Failures come back as an empty or false result with the reason in problem.
 */
#include "tools/kvsim/layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sim/settings_record.h"

namespace kvsim {

namespace {

constexpr uint64_t kDiscUnitSectors = 262144;  // 128 MiB, unit code 0
constexpr uint64_t kDiscUnitBytes = kDiscUnitSectors * kv::kSectorSize;

// Reads errno, so it has to be called right after the failing system call, before another one can
// change the value.
std::string sys(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Owns one file descriptor and closes it on every way out. Copying is off because two owners would
// close the same number twice. A negative value from a failed open is allowed and is not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close (a full disk) is reported.
    bool close() {
        int fd = fd_;
        // Given up before the call, so the destructor does not close the number again, even if
        // this close fails.
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace

// Hands out the flash from the top down: one unit left unassigned, one unit of settings, the CD
// area, and the rest from sector 0 as public disk. With 8388608 sectors (4GiB), units of 8192 and
// a 700MiB CD of 1433600 sectors, settings start at 8372224 and the CD at 6938624, which is also
// the public disk's size.
std::optional<LayoutPlan> planLayout(uint64_t totalSectors, uint32_t unitSectors, const LayoutRequest& r,
                                     std::string& problem) {
    LayoutPlan plan;
    bool single = r.cdBytes.has_value(), multi = !r.discBytes.empty();
    if (single && multi) {
        problem = "--cd-size and --discs exclude each other";
        return std::nullopt;
    }
    if (!single && !multi) {
        if (r.defaultDisc || !r.fixedDiscs.empty()) {
            problem = "--default-disc and --fixed need a CD area (--cd-size or --discs)";
            return std::nullopt;
        }
        // No CD area means no layout at all: the caller sees the empty entry list and writes
        // nothing.
        return plan;
    }
    // The values are unsigned, so the subtraction is guarded against wrapping on a stick smaller
    // than one unit.
    uint64_t freeTop = totalSectors > unitSectors ? totalSectors - unitSectors : 0;
    if (freeTop < unitSectors) {
        problem = "the stick is too small for a settings area of one allocation unit";
        return std::nullopt;
    }
    freeTop -= unitSectors;
    plan.entries.push_back({static_cast<uint32_t>(freeTop), unitSectors, kv::kKindSettings, {}});

    kv::PartitionEntry cd{0, 0, kv::kKindCdrom, {}};
    uint64_t cdSectors = 0;
    unsigned discs = 1;
    if (single) {
        cdSectors = (*r.cdBytes + kv::kSectorSize - 1) / kv::kSectorSize;
        // The size byte counts 128MiB units, rounded up and capped at 255, so 700MiB is stored as
        // 6. The exact length is in the entry itself, and discExtent uses that for a single disc.
        cd.extra[1] = static_cast<uint8_t>(std::min<uint64_t>(255, (cdSectors + kDiscUnitSectors - 1) / kDiscUnitSectors));
    } else {
        discs = static_cast<unsigned>(r.discBytes.size());
        if (discs > 6) {
            problem = "--discs: at most 6 discs";
            return std::nullopt;
        }
        for (unsigned i = 0; i < discs; ++i) {
            uint64_t b = r.discBytes[i];
            // Several discs are located by their size bytes alone, so a size must be a whole
            // number of units that fits in one byte.
            if (b == 0 || b % kDiscUnitBytes != 0 || b / kDiscUnitBytes > 255) {
                problem = "--discs: each disc is 128MiB to 255 x 128MiB, in steps of 128MiB";
                return std::nullopt;
            }
            cd.extra[1 + i] = static_cast<uint8_t>(b / kDiscUnitBytes);
            cdSectors += b / kv::kSectorSize;
        }
    }
    unsigned defaultDisc = r.defaultDisc.value_or(1);
    if (defaultDisc < 1 || defaultDisc > discs) {
        problem = "--default-disc: a disc from 1 to " + std::to_string(discs);
        return std::nullopt;
    }
    // Has to come before the marks are set below, where the disc number becomes an index into the
    // settings record.
    for (uint8_t d : r.fixedDiscs)
        if (d < 1 || d > discs) {
            problem = "--fixed: discs from 1 to " + std::to_string(discs);
            return std::nullopt;
        }
    // Compared in 64 bits before the subtraction and the 32-bit casts. A CD area that takes all
    // the free sectors is allowed and leaves a public disk of 0.
    if (cdSectors > freeTop) {
        problem = "the CD area does not fit: " + std::to_string(freeTop) + " sectors are free below the settings area";
        return std::nullopt;
    }
    freeTop -= cdSectors;
    cd.start = static_cast<uint32_t>(freeTop);
    cd.length = static_cast<uint32_t>(cdSectors);
    cd.extra[0] = kv::CdAreaConfig{static_cast<uint8_t>(discs), static_cast<uint8_t>(defaultDisc), 0}.encode();
    plan.entries.push_back(cd);
    plan.publicSectors = static_cast<uint32_t>(freeTop);

    auto& info = plan.infoSector;
    std::memcpy(info.data(), "P.M.", 4);
    // Counts everything above the public disk, including the unassigned top unit: 8388608 -
    // 6938624 = 1449984 in the example above.
    kv::writeBe32(info.data() + kv::kInfoOutsideOffset, static_cast<uint32_t>(totalSectors - plan.publicSectors));
    info[kv::kInfoCountOffset] = static_cast<uint8_t>(plan.entries.size());
    for (size_t i = 0; i < plan.entries.size(); ++i)
        plan.entries[i].encode(info.data() + kv::kInfoEntriesOffset + kv::kEntrySize * i);
    plan.entryTable = kv::makePartitionEntryTable(static_cast<uint32_t>(totalSectors - 1), plan.entries, plan.publicSectors);

    sim::record5::stamp(plan.settingsRecord.data());
    for (uint8_t d : r.fixedDiscs) plan.settingsRecord[sim::record5::kFixedOffset + d - 1] = sim::record5::kFixedMark;
    return plan;
}

// The steps build on each other: the entry table maps the settings area, which must be known
// before it can be cleared, and clearing after writing the record would erase it. The first
// failure skips the remaining steps.
bool writeLayout(platform::DeviceHandle& h, const kv::DriveRecord& drive, const LayoutPlan& plan, std::string& problem) {
    uint8_t pm = drive.pmIndex;
    kv::sendPmHandshake(h, drive, kv::kPmOpen);
    static const uint8_t zeros[kv::kSettingsClearedSectors * kv::kSectorSize] = {};
    const char* failedStep = nullptr;
    if (!kv::writePartitionEntries(h, plan.entryTable.data(), static_cast<uint32_t>(plan.entryTable.size()), pm))
        failedStep = "the controller refused the partition entry table";
    else if (!kv::writePartitionInfoSector(h, plan.infoSector.data(), pm))
        failedStep = "the partition information sector was not written";
    else if (!kv::writeAreaSectors(h, zeros, 0, sizeof zeros, pm, kv::kKindSettings))
        failedStep = "the settings area was not cleared";
    else if (!kv::writeSettingsRecord(h, plan.settingsRecord.data(), 0, pm))
        failedStep = "settings record 5 was not written";
    // Sent after a failed step too, so the session does not stay open.
    kv::sendPmHandshake(h, drive, kv::kPmClose);
    if (failedStep != nullptr) {
        problem = failedStep;
        return false;
    }
    if (!kv::sendInquiryParameter(h, 0)) {
        problem = "the controller did not take up the new layout";
        return false;
    }
    return true;
}

std::optional<sim::Extent> discExtent(const sim::KvController& c, unsigned disc, std::string& problem) {
    auto info = c.infoSector();
    auto area = c.areaExtent(kv::kKindCdrom);
    auto entry = kv::findPartitionEntry(info.data(), kv::kKindCdrom, 8);
    if (!kv::hasPartitionMapTag(info.data()) || !entry || !area) {
        problem = "the stick has no CD area";
        return std::nullopt;
    }
    auto config = kv::CdAreaConfig::decode(entry->extra[0]);
    // A stored count of 0 is treated as one disc. The limit of 6 below is the number of size bytes
    // in the entry.
    unsigned count = std::max<unsigned>(1, config.discCount);
    if (disc < 1 || disc > std::min(count, 6u)) {
        problem = "the CD area has " + std::to_string(count) + " disc(s)";
        return std::nullopt;
    }
    if (count == 1) return area;  // a single disc is the whole area
    // Each step of the unit code doubles the unit: code 0 is 128MiB, code 1 is 256MiB.
    uint64_t unit = kDiscUnitSectors << config.unitCode;
    uint64_t start = 0;
    // Discs lie one after another, so a disc starts at the sum of the sizes before it. With sizes
    // 2 and 3 at code 0, disc 3 starts 5 units in, at sector 1310720 of the area.
    for (unsigned d = 1; d < disc; ++d) start += unit * entry->extra[d];
    uint64_t size = unit * entry->extra[disc];
    if (size == 0 || start >= area->sectors) {
        problem = "disc " + std::to_string(disc) + " is absent";
        return std::nullopt;
    }
    return sim::Extent{area->firstSector + start, std::min(size, area->sectors - start)};
}

bool copySparse(const std::filesystem::path& source, uint64_t offset, uint64_t length,
                const std::filesystem::path& target, std::string& problem) {
    std::error_code ec;
    // Must come before the target is opened, because O_TRUNC would empty the image. A target that
    // does not exist yet compares as different.
    if (std::filesystem::equivalent(source, target, ec)) {
        problem = "will not extract onto the flash image itself";
        return false;
    }
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        problem = sys("cannot open", source);
        return false;
    }
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) {
        problem = sys("cannot create", target);
        return false;
    }
    // Sets the full length at once. Whatever is not written afterwards reads as zeros, so holes
    // need no work, not even at the end.
    if (::ftruncate(out.get(), static_cast<off_t>(length)) != 0) {
        problem = sys("cannot size", target);
        return false;
    }
    const uint64_t end = offset + length;
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t pos = offset;
    while (pos < end) {
        off_t data = ::lseek(in.get(), static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only holes from here on
        uint64_t dataEnd = end;
        if (data < 0) {
            data = static_cast<off_t>(pos);  // no hole support: copy everything
        } else {
            // The end of the file counts as a hole, so this also bounds the last stretch of data.
            off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
            if (hole >= 0) dataEnd = std::min<uint64_t>(end, static_cast<uint64_t>(hole));
        }
        if (static_cast<uint64_t>(data) >= end) break;
        for (uint64_t at = static_cast<uint64_t>(data); at < dataEnd;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), dataEnd - at));
            ssize_t got = ::pread(in.get(), buffer.data(), n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                problem = sys("cannot read", source);
                return false;
            }
            if (got == 0) break;  // the image ends early: the rest stays zero
            // Blocks of up to 1MiB that hold nothing but zeros are not written, so they become
            // holes in the target even where the image stores them.
            bool zero = std::all_of(buffer.begin(), buffer.begin() + got, [](uint8_t b) { return b == 0; });
            for (ssize_t done = 0; !zero && done < got;) {
                ssize_t w = ::pwrite(out.get(), buffer.data() + done, static_cast<size_t>(got - done),
                                     static_cast<off_t>(at - offset + static_cast<uint64_t>(done)));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    problem = sys("cannot write", target);
                    return false;
                }
                done += w;
            }
            at += static_cast<uint64_t>(got);
        }
        pos = dataEnd;
    }
    if (!out.close()) {
        problem = sys("cannot write", target);
        return false;
    }
    return true;
}

// Creates or replaces the target; a length of 0 gives an empty file. A failed open skips the loop
// and is reported by the check below.
bool writeBytes(const std::filesystem::path& target, const uint8_t* data, std::size_t length, std::string& problem) {
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    size_t done = 0;
    while (out.get() >= 0 && done < length) {
        ssize_t w = ::write(out.get(), data + done, length - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    if (out.get() < 0 || done != length || !out.close()) {
        problem = sys("cannot write", target);
        return false;
    }
    return true;
}

}  // namespace kvsim
