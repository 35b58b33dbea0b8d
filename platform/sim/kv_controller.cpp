#include "platform/sim/kv_controller.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace sim {

using platform::Direction;
using platform::IoResult;
using platform::PassThrough;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kOpcode = 0xFC;
constexpr uint8_t kPmOpen = 0x80, kPmClose = 0x81;
constexpr uint8_t kNftlOpen = 0xFF, kNftlClose = 0x00;
// The NFTL command set reads sectors of the firmware's own table, one 64 KiB window.
constexpr uint64_t kNftlSectors = 128;
constexpr char kStateMagic[8] = {'K', 'V', 'C', 'T', 'R', 'L', '0', '1'};

IoResult ok() { return {true, 0}; }
IoResult refused() { return {false, platform::kErrorIoDevice}; }
IoResult malformed() { return {false, platform::kErrorInvalidParameter}; }

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
bool sameText(const uint8_t* block, const std::string& text) {
    return text.size() == 11 && std::memcmp(block, text.data(), 11) == 0;
}
uint64_t be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// The firmware's descrambler, written from the register's recurrence rather than as a
// shift register, so that it checks the host's scrambler instead of mirroring it:
// x[0..14] are the seed's low 15 bits from bit 14 down, x[n] = x[n-15] ^ x[n-14], and
// stream bit k (bit k%8 of byte k/8) is x[15+k].
void descramble(uint8_t* data, std::size_t length, uint16_t seed) {
    std::vector<uint8_t> x(15 + 8 * length);
    for (int i = 0; i < 15; ++i) x[static_cast<std::size_t>(i)] = (seed >> (14 - i)) & 1;
    for (std::size_t n = 15; n < x.size(); ++n) x[n] = x[n - 15] ^ x[n - 14];
    for (std::size_t k = 0; k < 8 * length; ++k)
        data[k / 8] = static_cast<uint8_t>(data[k / 8] ^ (x[15 + k] << (k % 8)));
}

// The host's three ways of sending: the buffered request and the direct ones of the
// single-shot commands and of the executors.
enum class Carrier { Buffered3s, Direct3s, Direct10s };

// The shape the command table gives a block: how it is carried, which fields it takes
// and its data phase.
struct Shape {
    Carrier carrier;
    Direction direction;
    bool takesByte3;
    bool takesSector;
    uint16_t count;
    uint32_t dataLength;
};

std::optional<Shape> tableShape(const uint8_t* cdb) {
    constexpr auto in = Direction::FromDevice, out = Direction::ToDevice;
    const uint8_t sub = cdb[2];
    const uint16_t count = be16(cdb + 8);
    const uint32_t sectorBytes = uint32_t{count} * kSector;
    if (std::memcmp(cdb + 12, "INQU", 4) == 0) {
        if (cdb[1] != 0) return std::nullopt;
        if (sub == 0x00) return Shape{Carrier::Buffered3s, in, false, false, 0x0080, 134};
        if (sub == 0x01) return Shape{Carrier::Buffered3s, in, true, false, 0, 0};
        return std::nullopt;
    }
    if (std::memcmp(cdb + 12, "P.M.", 4) == 0) {
        switch (sub) {
            case 0x00:
            case 0x03: {
                Direction d = sub == 0x00 ? out : in;
                // Area 0 is the information sector alone, moved by the single-shot commands.
                if (cdb[3] == 0) return Shape{Carrier::Direct3s, d, false, false, 1, kSector};
                return Shape{Carrier::Direct10s, d, true, true, count, sectorBytes};
            }
            case 0x01: return Shape{Carrier::Direct3s, in, false, false, 0, 12};
            case 0x02: return Shape{Carrier::Direct3s, out, false, false, count, count};
            case 0x07: return Shape{Carrier::Direct3s, in, false, false, 0, 16};
            case 0x08: return Shape{Carrier::Direct3s, in, false, false, count, count};
            case 0xFF: return Shape{Carrier::Direct3s, out, true, false, count, count};
            default: return std::nullopt;
        }
    }
    if (std::memcmp(cdb + 12, "NFTL", 4) == 0) {
        switch (sub) {
            case 0xFE: return Shape{Carrier::Direct10s, in, false, false, 4, 4};
            case 0x04: return Shape{Carrier::Direct3s, out, true, false, count, count};
            case 0x05: return Shape{Carrier::Direct10s, in, false, true, count, sectorBytes};
            case 0x07: return Shape{Carrier::Direct3s, in, false, false, count, count};
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// Whether a block is one the command table allows; with the carrier known (the host
// side), also whether it came the way the table sends it.
bool allowedByTable(const PassThrough& r, bool carrierKnown) {
    const uint8_t* cdb = r.cdb;
    if (cdb[10] != 0 || cdb[11] != 0) return false;
    auto shape = tableShape(cdb);
    if (!shape) return false;
    if (!shape->takesByte3 && cdb[3] != 0) return false;
    if (!shape->takesSector && be32(cdb + 4) != 0) return false;
    if (be16(cdb + 8) != shape->count) return false;
    if (r.direction != shape->direction || r.dataLength != shape->dataLength) return false;
    if (!carrierKnown) return true;
    bool direct = shape->carrier != Carrier::Buffered3s;
    uint32_t timeout = shape->carrier == Carrier::Direct10s ? 10 : 3;
    return r.direct == direct && r.timeoutSeconds == timeout;
}

}  // namespace

struct KvController::State {
    std::array<uint8_t, 512> info{};
    std::vector<uint8_t> table;             // last accepted entry table; empty: none
    std::map<uint8_t, Extent> areas;        // by area code, from the table
    std::optional<Extent> presented;
    bool pmOpen = false;
    bool nftlOpen = false;
    std::optional<uint16_t> pmChallenge;    // issued, not yet answered
    std::optional<uint16_t> nftlChallenge;
};

KvController::KvController(ControllerConfig config, FlashStore& flash, std::function<uint16_t()> challenge)
    : config_(std::move(config)), flash_(flash), challenge_(std::move(challenge)),
      state_(std::make_shared<State>()) {
    if (!challenge_) challenge_ = [] { return uint16_t{0x1234}; };
    state_->presented = computePresentedDisc();
}

uint64_t KvController::totalSectors() const {
    uint64_t flashSectors = flash_.sizeBytes() / kSector;
    uint64_t total = config_.totalSectors == 0 ? flashSectors : std::min(config_.totalSectors, flashSectors);
    return std::min<uint64_t>(total, uint64_t{1} << 32);  // the status block counts in 32 bits
}

bool KvController::pmOpen() const { return state_->pmOpen; }
bool KvController::nftlOpen() const { return state_->nftlOpen; }
std::array<uint8_t, 512> KvController::infoSector() const { return state_->info; }
bool KvController::hasEntryTable() const { return !state_->table.empty(); }

void KvController::changed() {
    if (stateChanged_) stateChanged_();
}

std::optional<Extent> KvController::areaExtent(uint8_t area) const {
    if (state_->table.empty()) {
        if (area == 7) return Extent{0, totalSectors()};
        return std::nullopt;
    }
    auto it = state_->areas.find(area);
    if (it == state_->areas.end()) return std::nullopt;
    return it->second;
}

std::optional<Extent> KvController::publicDisk() const { return areaExtent(7); }

std::optional<Extent> KvController::presentedDisc() const { return state_->presented; }

std::optional<Extent> KvController::unitMedium(StorageUnit unit) const {
    return unit == StorageUnit::Cdrom ? presentedDisc() : publicDisk();
}

bool KvController::readUnit(StorageUnit unit, uint64_t offset, void* buffer, std::size_t length) {
    auto e = unitMedium(unit);
    uint64_t size = e ? e->sectors * kSector : 0;
    if (offset > size || length > size - offset) return false;
    return length == 0 || flash_.read(e->firstSector * kSector + offset, buffer, length);
}

bool KvController::writeUnit(StorageUnit unit, uint64_t offset, const void* buffer, std::size_t length) {
    auto e = unitMedium(unit);
    uint64_t size = e ? e->sectors * kSector : 0;
    if (offset > size || length > size - offset) return false;
    return length == 0 || flash_.write(e->firstSector * kSector + offset, buffer, length);
}

void KvController::restart() {
    state_->presented = computePresentedDisc();
    changed();
}

void KvController::powerOff() {
    state_->pmOpen = false;
    state_->nftlOpen = false;
    state_->pmChallenge.reset();
    state_->nftlChallenge.reset();
}

// The default disc of the CD area: the first kind-1 place among the eight of the
// information sector gives the disc sizes; area 1 of the table bounds them. A count of
// 0 or 1 presents the whole area; the firmware takes unit code c as 128 MiB << c.
std::optional<Extent> KvController::computePresentedDisc() const {
    auto area = areaExtent(1);
    if (!area) return std::nullopt;
    const auto& info = state_->info;
    if (info[0] != 'P' || info[1] != '.' || info[2] != 'M' || info[3] != '.') return area;
    const uint8_t* entry = nullptr;
    for (int place = 0; place < 8 && entry == nullptr; ++place)
        if (info[16 + 16 * place + 8] == 1) entry = &info[16 + 16 * place];
    if (entry == nullptr) return area;
    uint8_t config = entry[9];
    unsigned count = config & 7;
    if (count <= 1) return area;
    count = std::min(count, 6u);
    unsigned wanted = ((config >> 3) & 7) + 1;
    if (wanted > count || entry[9 + wanted] == 0) wanted = 1;
    uint64_t unitSectors = uint64_t{262144} << (config >> 6);
    uint64_t start = 0;
    for (unsigned disc = 1; disc < wanted; ++disc) start += unitSectors * entry[9 + disc];
    uint64_t size = unitSectors * entry[9 + wanted];
    if (start >= area->sectors) return std::nullopt;
    size = std::min(size, area->sectors - start);
    return Extent{area->firstSector + start, size};
}

IoResult KvController::execute(const PassThrough& r) { return run(r, true); }

IoResult KvController::executeFromWire(const PassThrough& r) { return run(r, false); }

IoResult KvController::run(const PassThrough& r, bool carrierKnown) {
    if (r.cdb == nullptr || r.cdbLength != 16) return malformed();
    if (r.dataLength != 0 && r.data == nullptr) return malformed();
    const uint8_t* cdb = r.cdb;
    if (cdb[0] != kOpcode || !allowedByTable(r, carrierKnown)) return refused();
    std::string tag(reinterpret_cast<const char*>(cdb + 12), 4);
    if (tag == "INQU") return inquirySet(r, cdb);
    // Byte 1 must name the tag's own place in the answer's tag list.
    const auto& tags = config_.tags;
    if (cdb[1] >= tags.size() || tags[cdb[1]] != tag) return refused();
    if (tag == "P.M.") return pmSet(r, cdb);
    if (tag == "NFTL") return nftlSet(r, cdb);
    return refused();
}

IoResult KvController::inquirySet(const PassThrough& r, const uint8_t* cdb) {
    if (cdb[2] == 0x00) {
        std::vector<uint8_t> answer;
        if (config_.answersInquiry) {
            answer = {'K', 'V', 'I', 'Q', config_.inquiryFlags, static_cast<uint8_t>(config_.tags.size())};
            for (const auto& t : config_.tags)
                for (std::size_t i = 0; i < 4; ++i) answer.push_back(i < t.size() ? static_cast<uint8_t>(t[i]) : ' ');
            for (char c : std::string("FW 1.00 ")) answer.push_back(static_cast<uint8_t>(c));
            answer.push_back(static_cast<uint8_t>(config_.controllerName.size()));
            for (char c : config_.controllerName) answer.push_back(static_cast<uint8_t>(c));
        }
        auto* out = static_cast<uint8_t*>(r.data);
        std::size_t n = std::min<std::size_t>(answer.size(), r.dataLength);
        if (r.dataLength != 0) std::memset(out, 0, r.dataLength);
        if (n != 0) std::memcpy(out, answer.data(), n);
        return ok();
    }
    if (cdb[2] == 0x01) {
        // Parameter 0 makes the firmware take up its layout again, as after a restart;
        // no other parameter is known to it.
        if (cdb[3] != 0) return refused();
        restart();
        return ok();
    }
    return refused();
}

IoResult KvController::pmSet(const PassThrough& r, const uint8_t* cdb) {
    uint8_t sub = cdb[2];
    uint16_t count = be16(cdb + 8);
    // The info block and the handshake itself always answer; the rest needs the
    // access opened when the drive's level asks for the handshake.
    bool gated = sub != 0x07 && sub != 0x08 && sub != 0xFF;
    if (gated && config_.handshakeLevel >= 2 && !state_->pmOpen) return refused();
    auto* data = static_cast<uint8_t*>(r.data);
    switch (sub) {
        case 0x00:
            return transfer(r, cdb, true);
        case 0x03:
            return transfer(r, cdb, false);
        case 0x01: {  // status block
            std::memset(data, 0, 12);
            putBe32(data, static_cast<uint32_t>(totalSectors() - 1));
            putBe32(data + 4, kSector);
            putBe32(data + 8, config_.allocationUnit);
            return ok();
        }
        case 0x02:
            return acceptEntryTable(data, count);
        case 0x07: {  // PmInfoBlock
            std::memset(data, 0, 16);
            data[0] = 'P';
            data[1] = 'M';
            data[2] = 1;
            data[3] = config_.handshakeLevel;
            return ok();
        }
        case 0x08:
            return issueChallenge(r, count, state_->pmChallenge);
        case 0xFF: {  // response
            uint8_t mode = cdb[3];
            uint8_t block[12];
            if (mode != kPmOpen && mode != kPmClose) return refused();
            if (!takeResponse(r, count, state_->pmChallenge, block, sizeof block)) return refused();
            if (!sameText(block, config_.pmText) || block[11] != 0) return refused();
            state_->pmOpen = mode == kPmOpen;
            return ok();
        }
        default:
            return refused();
    }
}

IoResult KvController::nftlSet(const PassThrough& r, const uint8_t* cdb) {
    uint8_t sub = cdb[2];
    uint16_t count = be16(cdb + 8);
    auto* data = static_cast<uint8_t*>(r.data);
    switch (sub) {
        case 0xFE:  // status bytes
            std::memcpy(data, config_.nftlStatus.data(), 4);
            return ok();
        case 0x07:
            return issueChallenge(r, count, state_->nftlChallenge);
        case 0x04: {  // response
            uint8_t mode = cdb[3];
            uint8_t block[24];
            if (mode != kNftlOpen && mode != kNftlClose) return refused();
            if (!takeResponse(r, count, state_->nftlChallenge, block, sizeof block)) return refused();
            static constexpr uint8_t kZero[3] = {};
            if (block[0] != 1 || std::memcmp(block + 1, kZero, 3) != 0 ||
                !sameText(block + 4, config_.nftlText) || block[15] != 0)
                return refused();
            // The key is the settings area's start and length as the firmware mapped it
            // (zeros while it has none).
            uint8_t key[8] = {};
            if (auto settings = areaExtent(5)) {
                putBe32(key, static_cast<uint32_t>(settings->firstSector));
                putBe32(key + 4, static_cast<uint32_t>(settings->sectors));
            }
            if (std::memcmp(block + 16, key, 8) != 0) return refused();
            state_->nftlOpen = mode == kNftlOpen;
            return ok();
        }
        case 0x05: {  // sectors of the firmware's table
            if (config_.handshakeLevel >= 2 && !state_->nftlOpen) return refused();
            uint32_t first = be32(cdb + 4);
            if (first > kNftlSectors || count > kNftlSectors - first) return refused();
            if (count == 0) return ok();
            std::memset(data, 0, r.dataLength);
            if (first != 0) return ok();
            if (!config_.cachingFirmware) {
                std::memset(data, 0xFF, kSector);
                return ok();
            }
            // Sector 0 mirrors settings record 5, the first slot that holds it.
            if (auto settings = areaExtent(5)) {
                uint8_t slot[kSector];
                for (uint64_t i = 0; i < 8 && i < settings->sectors; ++i) {
                    if (!flash_.read((settings->firstSector + i) * kSector, slot, kSector)) return refused();
                    if (slot[0] == 5) {
                        std::memcpy(data, slot, kSector);
                        break;
                    }
                }
            }
            return ok();
        }
        default:
            return refused();
    }
}

IoResult KvController::issueChallenge(const PassThrough& r, uint16_t count, std::optional<uint16_t>& pending) {
    if (count != 2) return refused();
    uint16_t c = challenge_();
    auto* data = static_cast<uint8_t*>(r.data);
    data[0] = static_cast<uint8_t>(c >> 8);
    data[1] = static_cast<uint8_t>(c);
    pending = c;
    return ok();
}

// Descrambles a response of exactly `length` bytes with the pending challenge, which it
// uses up: each challenge is answered once.
bool KvController::takeResponse(const PassThrough& r, uint16_t count, std::optional<uint16_t>& pending,
                                uint8_t* block, std::size_t length) {
    if (count != length || !pending) return false;
    std::memcpy(block, r.data, length);
    descramble(block, length, *pending);
    pending.reset();
    return true;
}

IoResult KvController::transfer(const PassThrough& r, const uint8_t* cdb, bool toDevice) {
    uint8_t area = cdb[3];
    uint64_t first = be32(cdb + 4);
    uint64_t count = be16(cdb + 8);
    if (area == 0) {  // the private information sector
        if (toDevice) {
            std::memcpy(state_->info.data(), r.data, kSector);
            changed();
        } else {
            std::memcpy(r.data, state_->info.data(), kSector);
        }
        return ok();
    }
    auto extent = areaExtent(area);
    if (!extent || first > extent->sectors || count > extent->sectors - first) return refused();
    if (count == 0) return ok();
    uint64_t offset = (extent->firstSector + first) * kSector;
    bool done = toDevice ? flash_.write(offset, r.data, r.dataLength) : flash_.read(offset, r.data, r.dataLength);
    return done ? ok() : refused();
}

// A table is taken only whole: its header names this drive, and every entry is a known
// kind, lies on the flash and overlaps no other; one area per code.
IoResult KvController::acceptEntryTable(const uint8_t* table, uint32_t length) {
    if (length < 16 || length % 16 != 0) return refused();
    uint64_t total = totalSectors();
    if (be32(table) != total - 1 || be32(table + 4) != 1) return refused();
    std::map<uint8_t, Extent> areas;
    std::vector<Extent> all;
    for (uint32_t at = 16; at < length; at += 16) {
        const uint8_t* e = table + at;
        Extent x{be32(e), be32(e + 4)};
        uint8_t kind = e[8];
        if (kind < 1 || kind > 7 || x.sectors == 0 || x.firstSector + x.sectors > total) return refused();
        for (const auto& other : all)
            if (x.firstSector < other.firstSector + other.sectors && other.firstSector < x.firstSector + x.sectors)
                return refused();
        all.push_back(x);
        if (kind == 2 || kind == 4) continue;  // in no area of their own
        if (!areas.emplace(kind, x).second) return refused();
    }
    state_->table.assign(table, table + length);
    state_->areas = std::move(areas);
    changed();
    return ok();
}

std::vector<uint8_t> KvController::saveState() const {
    const std::size_t tableLength = state_->table.size();
    std::vector<uint8_t> out(8 + 512 + 8 + tableLength + 1 + 16);
    uint8_t* p = out.data();
    std::memcpy(p, kStateMagic, 8);
    std::memcpy(p + 8, state_->info.data(), 512);
    auto put64 = [](uint8_t* at, uint64_t v) {
        for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
    };
    put64(p + 520, tableLength);
    if (tableLength != 0) std::memcpy(p + 528, state_->table.data(), tableLength);
    uint8_t* tail = p + 528 + tableLength;
    tail[0] = state_->presented ? 1 : 0;
    put64(tail + 1, state_->presented ? state_->presented->firstSector : 0);
    put64(tail + 9, state_->presented ? state_->presented->sectors : 0);
    return out;
}

bool KvController::loadState(const std::vector<uint8_t>& bytes) {
    constexpr std::size_t kFixed = 8 + 512 + 8 + 1 + 16;
    if (bytes.size() < kFixed || std::memcmp(bytes.data(), kStateMagic, 8) != 0) return false;
    uint64_t tableLength = be64(bytes.data() + 520);
    if (tableLength > 0xFFFF || tableLength != bytes.size() - kFixed) return false;
    const uint8_t* tail = bytes.data() + 528 + tableLength;
    if (tail[0] > 1) return false;
    // Re-run the table through the firmware's own checks on a scratch state.
    auto saved = state_;
    state_ = std::make_shared<State>();
    auto noCallback = std::move(stateChanged_);
    stateChanged_ = nullptr;
    bool good = tableLength == 0 || acceptEntryTable(bytes.data() + 528, static_cast<uint32_t>(tableLength)).ok;
    stateChanged_ = std::move(noCallback);
    if (!good) {
        state_ = saved;
        return false;
    }
    std::memcpy(state_->info.data(), bytes.data() + 8, 512);
    if (tail[0] == 1) {
        Extent presented{be64(tail + 1), be64(tail + 9)};
        if (presented.sectors > totalSectors() || presented.firstSector > totalSectors() - presented.sectors) {
            state_ = saved;
            return false;
        }
        state_->presented = presented;
    }
    return true;
}

}  // namespace sim
