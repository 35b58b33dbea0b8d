#include "tools/kvgadget/scsitarget.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/kvtypes.h"

namespace kvgadget {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kTestUnitReady = 0x00, kRequestSense = 0x03, kInquiry = 0x12, kModeSense6 = 0x1A,
                  kStartStop = 0x1B, kPreventAllow = 0x1E, kReadCapacity10 = 0x25, kRead10 = 0x28,
                  kWrite10 = 0x2A, kSynchronizeCache10 = 0x35, kReadToc = 0x43, kGetConfiguration = 0x46,
                  kEventStatus = 0x4A, kDiscInformation = 0x51, kTrackInformation = 0x52, kModeSense10 = 0x5A, kServiceActionIn16 = 0x9E,
                  kMechanismStatus = 0xBD, kVendorBlock = 0xFC;
constexpr uint8_t kReadCapacity16 = 0x10;  // service action of SERVICE ACTION IN(16)

constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};
constexpr Sense kLbaOutOfRange{0x05, 0x21, 0x00};
constexpr Sense kInvalidField{0x05, 0x24, 0x00};
constexpr Sense kLunNotSupported{0x05, 0x25, 0x00};
constexpr Sense kSavingNotSupported{0x05, 0x39, 0x00};
constexpr Sense kMediumNotPresent{0x02, 0x3A, 0x00};
constexpr Sense kWriteProtected{0x07, 0x27, 0x00};
constexpr Sense kReadError{0x03, 0x11, 0x00};
constexpr Sense kWriteError{0x03, 0x0C, 0x00};
constexpr Sense kTargetFailure{0x04, 0x44, 0x00};
constexpr Sense kMediumChanged{0x06, 0x28, 0x00};
constexpr Sense kCapacityChanged{0x06, 0x2A, 0x09};

constexpr uint32_t kCdBlock = 2048;
// Current read speed the CD-ROM unit claims, in kB/s (40x).
constexpr uint16_t kReadSpeed = 7056;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put16(Bytes& b, std::size_t at, uint64_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, uint64_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
void put64(Bytes& b, std::size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}
void putText(Bytes& b, std::size_t at, std::size_t width, const std::string& text) {
    for (std::size_t i = 0; i < width; ++i) b[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// Fixed-format sense data, current errors.
Bytes senseBytes(const Sense& s) {
    Bytes b(18, 0);
    b[0] = 0x70;
    b[2] = s.key;
    b[7] = 10;
    b[12] = s.asc;
    b[13] = s.ascq;
    return b;
}

// An address as READ TOC gives it: a logical block, or minute/second/frame past the lead-in.
void putAddress(Bytes& b, std::size_t at, uint64_t lba, bool msf) {
    if (!msf) return put32(b, at, lba);
    uint64_t frames = lba + 150;
    b[at] = 0;
    b[at + 1] = static_cast<uint8_t>(std::min<uint64_t>(frames / (75 * 60), 0xFF));
    b[at + 2] = static_cast<uint8_t>((frames / 75) % 60);
    b[at + 3] = static_cast<uint8_t>(frames % 75);
}

bool tagIs(const std::vector<uint8_t>& cdb, const char* tag) {
    return cdb.size() >= 16 && std::memcmp(cdb.data() + 12, tag, 4) == 0;
}

}  // namespace

ScsiTarget::ScsiTarget(sim::Machine& machine, std::string stick) : machine_(machine), stick_(std::move(stick)) {
    if (sim::KvController* k = machine_.controller(stick_)) {
        k->restart();
        diskSeen_ = k->publicDisk();
        cdSeen_ = k->presentedDisc();
    }
}

sim::KvController& ScsiTarget::controller() { return *machine_.controller(stick_); }

uint32_t ScsiTarget::blockSize(uint8_t lun) const {
    return lun == kCdromLun ? kCdBlock : static_cast<uint32_t>(kv::kSectorSize);
}

std::optional<uint64_t> ScsiTarget::blocks(uint8_t lun) {
    auto e = controller().unitMedium(lun == kCdromLun ? sim::StorageUnit::Cdrom : sim::StorageUnit::Disk);
    uint64_t n = e ? e->sectors * kv::kSectorSize / blockSize(lun) : 0;
    if (n == 0) return std::nullopt;
    return n;
}

void ScsiTarget::attention(uint8_t lun, Sense sense) {
    auto& queue = units_[lun].attentions;
    if (std::find(queue.begin(), queue.end(), sense) == queue.end()) queue.push_back(sense);
}

namespace {

// Data-in answers: cut to the CDB's allocation length and to the host's length; a host that
// asked for no data gets none.
Reply good(const Command& c, Bytes data = {}, std::size_t allocation = SIZE_MAX) {
    if (data.size() > allocation) data.resize(allocation);
    Reply r;
    if (c.direction == DataDirection::In) {
        if (data.size() > c.length) data.resize(c.length);
        r.residue = c.length - static_cast<uint32_t>(data.size());
        r.data = std::move(data);
    } else if (c.direction == DataDirection::Out) {
        if (!data.empty()) r.status = Status::PhaseError;
        r.residue = c.length;
    }
    return r;
}

Reply failed(const Command& c) {
    Reply r;
    r.status = Status::Failed;
    r.residue = c.length;
    return r;
}

Reply phaseError(const Command& c) {
    Reply r;
    r.status = Status::PhaseError;
    r.residue = c.length;
    return r;
}

}  // namespace

Reply ScsiTarget::refuse(const Command& c, Sense sense) {
    units_[c.lun].sense = sense;
    return failed(c);
}

Reply ScsiTarget::execute(const Command& command) {
    // The controller sees the block as sent; the other commands read fields past a short
    // block as zero.
    if (!command.cdb.empty() && command.cdb[0] == kVendorBlock && command.lun < kLuns) return vendor(command);
    noticeLayout(false, false);
    Command c = command;
    if (c.cdb.size() < 16) c.cdb.resize(16, 0);
    const uint8_t op = c.cdb[0];
    if (c.lun >= kLuns) {
        if (op == kInquiry) {
            Bytes b(36, 0);
            b[0] = 0x7F;  // no unit at this number
            return good(c, b);
        }
        if (op == kRequestSense) return good(c, senseBytes(kLunNotSupported));
        return failed(c);
    }
    Unit& unit = units_[c.lun];
    if (op == kRequestSense) return requestSense(unit, c);
    unit.sense.reset();
    // These answer beside a pending unit attention, as does the vendor block: it is the
    // controller's and leaves the attentions to the host's own commands.
    bool passesAttention = op == kInquiry || op == kGetConfiguration || op == kEventStatus;
    if (!passesAttention && !unit.attentions.empty()) {
        Sense s = unit.attentions.front();
        unit.attentions.pop_front();
        return refuse(c, s);
    }
    return answer(unit, c);
}

Reply ScsiTarget::answer(Unit& unit, const Command& c) {
    const auto& cdb = c.cdb;
    const bool cd = c.lun == kCdromLun;
    auto needMedium = [&]() { return blocks(c.lun).has_value(); };
    switch (cdb[0]) {
        case kInquiry:
            return inquiry(c);
        case kTestUnitReady:
            return needMedium() ? good(c) : refuse(c, kMediumNotPresent);
        case kReadCapacity10:
            return readCapacity(c, false);
        case kServiceActionIn16:
            if ((cdb[1] & 0x1F) != kReadCapacity16) return refuse(c, kInvalidField);
            return readCapacity(c, true);
        case kRead10:
            return read10(c);
        case kWrite10:
            return write10(c);
        case kModeSense6:
            return modeSense(c, false);
        case kModeSense10:
            return modeSense(c, true);
        case kPreventAllow:
            unit.preventRemoval = (cdb[4] & 0x03) != 0;
            return good(c);
        case kStartStop:
        case kSynchronizeCache10:
            return good(c);
        default:
            break;
    }
    if (cd) {
        switch (cdb[0]) {
            case kReadToc:
                return readToc(c);
            case kGetConfiguration:
                return getConfiguration(c);
            case kEventStatus:
                return eventStatus(c);
            case kDiscInformation:
                return discInformation(c);
            case kTrackInformation:
                return trackInformation(c);
            case kMechanismStatus:
                return mechanismStatus(c);
            default:
                break;
        }
    }
    return refuse(c, kInvalidOpcode);
}

// ---------------------------------------------------------------- sense and identity

Reply ScsiTarget::requestSense(Unit& unit, const Command& c) {
    Sense s;
    if (unit.sense) {
        s = *unit.sense;
        unit.sense.reset();
    } else if (!unit.attentions.empty()) {
        s = unit.attentions.front();
        unit.attentions.pop_front();
    }
    return good(c, senseBytes(s));
}

Reply ScsiTarget::inquiry(const Command& c) {
    const auto& cdb = c.cdb;
    const bool cd = c.lun == kCdromLun;
    const uint8_t type = cd ? 0x05 : 0x00;
    const sim::StickConfig* config = machine_.stickConfig(stick_);
    const std::string model = config ? config->model : std::string();
    const std::string serial = config ? config->serial : std::string();
    // command support data is obsolete; a page code needs the vital product data bit
    if ((cdb[1] & 0x02) != 0 || ((cdb[1] & 0x01) == 0 && cdb[2] != 0)) return refuse(c, kInvalidField);
    Bytes b;
    if ((cdb[1] & 0x01) == 0) {
        b.assign(36, 0);
        b[0] = type;
        b[1] = 0x80;  // removable
        b[2] = 0x06;  // SPC-4
        b[3] = 0x02;  // response data format
        b[4] = 36 - 5;
        putText(b, 8, 8, "KV");
        putText(b, 16, 16, model.substr(0, 16));
        putText(b, 32, 4, "1.00");
    } else {
        switch (cdb[2]) {
            case 0x00:
                b = {type, 0x00, 0x00, 3, 0x00, 0x80, 0x83};
                break;
            case 0x80:
                b = {type, 0x80, 0x00, static_cast<uint8_t>(serial.size())};
                b.insert(b.end(), serial.begin(), serial.end());
                break;
            case 0x83: {
                // One designator: T10 vendor ID based, the vendor, the serial and the unit.
                std::string id = "KV      " + serial + (cd ? "-1" : "-0");
                b = {type, 0x83, 0x00, static_cast<uint8_t>(4 + id.size()), 0x02, 0x01, 0x00,
                     static_cast<uint8_t>(id.size())};
                b.insert(b.end(), id.begin(), id.end());
                break;
            }
            default:
                return refuse(c, kInvalidField);
        }
    }
    return good(c, std::move(b), be16(&cdb[3]));
}

// ---------------------------------------------------------------- blocks

Reply ScsiTarget::readCapacity(const Command& c, bool sixteen) {
    auto n = blocks(c.lun);
    if (!n) return refuse(c, kMediumNotPresent);
    if (!sixteen) {
        Bytes b(8, 0);
        put32(b, 0, std::min<uint64_t>(*n - 1, 0xFFFFFFFF));
        put32(b, 4, blockSize(c.lun));
        return good(c, b);
    }
    Bytes b(32, 0);
    put64(b, 0, *n - 1);
    put32(b, 8, blockSize(c.lun));
    return good(c, std::move(b), be32(&c.cdb[10]));
}

Reply ScsiTarget::read10(const Command& c) {
    const uint64_t lba = be32(&c.cdb[2]);
    const uint64_t count = be16(&c.cdb[7]);
    const uint64_t bytes = count * blockSize(c.lun);
    if (bytes != 0 && (c.direction != DataDirection::In || c.length != bytes)) return phaseError(c);
    auto n = blocks(c.lun);
    if (!n) return refuse(c, kMediumNotPresent);
    if (lba > *n || count > *n - lba) return refuse(c, kLbaOutOfRange);
    Bytes data(bytes);
    auto unitId = c.lun == kCdromLun ? sim::StorageUnit::Cdrom : sim::StorageUnit::Disk;
    if (bytes != 0 && !controller().readUnit(unitId, lba * blockSize(c.lun), data.data(), data.size()))
        return refuse(c, kReadError);
    return good(c, std::move(data));
}

Reply ScsiTarget::write10(const Command& c) {
    const uint64_t lba = be32(&c.cdb[2]);
    const uint64_t count = be16(&c.cdb[7]);
    const uint64_t bytes = count * blockSize(c.lun);
    if (bytes != 0 && (c.direction != DataDirection::Out || c.length != bytes || c.dataOut.size() != bytes))
        return phaseError(c);
    if (c.lun == kCdromLun) return refuse(c, kWriteProtected);
    auto n = blocks(c.lun);
    if (!n) return refuse(c, kMediumNotPresent);
    if (lba > *n || count > *n - lba) return refuse(c, kLbaOutOfRange);
    if (bytes != 0 &&
        !controller().writeUnit(sim::StorageUnit::Disk, lba * blockSize(c.lun), c.dataOut.data(), bytes))
        return refuse(c, kWriteError);
    Reply r;
    r.residue = c.length - static_cast<uint32_t>(bytes);
    return r;
}

// ---------------------------------------------------------------- mode pages

Reply ScsiTarget::modeSense(const Command& c, bool ten) {
    const auto& cdb = c.cdb;
    const bool cd = c.lun == kCdromLun;
    const uint8_t control = cdb[2] >> 6;
    const uint8_t page = cdb[2] & 0x3F;
    const uint8_t subpage = cdb[3];
    if (control == 3) return refuse(c, kSavingNotSupported);
    bool all = page == 0x3F;
    if (subpage != 0 && !(all && subpage == 0xFF)) return refuse(c, kInvalidField);
    const bool changeable = control == 1;
    Bytes pages;
    if (!cd && (all || page == 0x08)) {  // caching: a write-through cache
        Bytes p(20, 0);
        p[0] = 0x08;
        p[1] = 18;
        pages.insert(pages.end(), p.begin(), p.end());
    }
    if (cd && (all || page == 0x2A)) {  // capabilities and mechanical status
        Bytes p(22, 0);
        p[0] = 0x2A;
        p[1] = 20;
        if (!changeable) {
            // lockable, tray loading, no eject; the lock state as last set
            p[6] = static_cast<uint8_t>(0x21 | (units_[c.lun].preventRemoval ? 0x02 : 0));
            put16(p, 8, kReadSpeed);
            put16(p, 14, kReadSpeed);
        }
        pages.insert(pages.end(), p.begin(), p.end());
    }
    if (pages.empty() && !all) return refuse(c, kInvalidField);
    const uint8_t deviceSpecific = cd ? 0x80 : 0x00;  // write protect
    Bytes b;
    if (ten) {
        b.assign(8, 0);
        put16(b, 0, 6 + pages.size());
        b[3] = deviceSpecific;
    } else {
        b.assign(4, 0);
        b[0] = static_cast<uint8_t>(3 + pages.size());
        b[2] = deviceSpecific;
    }
    b.insert(b.end(), pages.begin(), pages.end());
    return good(c, std::move(b), ten ? be16(&cdb[7]) : cdb[4]);
}

// ---------------------------------------------------------------- vendor block

Reply ScsiTarget::vendor(const Command& c) {
    Reply r;
    if (!machine_.isPlugged(stick_)) {
        r.outcome = Outcome::Unplugged;
        return r;
    }
    units_[c.lun].sense.reset();
    Bytes buffer;
    platform::PassThrough p;
    p.cdb = c.cdb.data();
    p.cdbLength = static_cast<uint8_t>(c.cdb.size());
    // A transfer without data comes as "from the device", as the programs send it.
    p.direction = c.direction == DataDirection::Out ? platform::Direction::ToDevice : platform::Direction::FromDevice;
    if (c.direction == DataDirection::In) buffer.assign(c.length, 0);
    if (c.direction == DataDirection::Out) buffer.assign(c.dataOut.begin(), c.dataOut.end());
    if (c.direction != DataDirection::None && c.length != 0) {
        p.data = buffer.data();
        p.dataLength = static_cast<uint32_t>(buffer.size());
    }
    // timeoutSeconds stays 0: a time-out fault stops the answer here, it does not wait
    uint32_t missing = 0;
    platform::IoResult result = machine_.wireCommand(stick_, p, &missing);
    if (!machine_.isPlugged(stick_)) {
        r.outcome = Outcome::Unplugged;
        return r;
    }
    if (!result.ok && result.error == platform::kErrorSemTimeout) {
        r.outcome = Outcome::NoAnswer;
        return r;
    }
    afterVendor(c.cdb, result.ok);
    if (!result.ok) {
        bool refused = result.error == platform::kErrorIoDevice || result.error == platform::kErrorInvalidParameter;
        return refuse(c, refused ? kInvalidField : kTargetFailure);
    }
    if (c.direction == DataDirection::In) {
        // A short answer keeps its good status; the residue tells the host what did not come.
        buffer.resize(buffer.size() - std::min<std::size_t>(missing, buffer.size()));
        r.residue = c.length - static_cast<uint32_t>(buffer.size());
        r.endsShort = missing != 0;
        r.data = std::move(buffer);
    }
    return r;
}

// The controller changes its layout through the vendor block. A Linux host has no device
// restart that a USB device could see, so the target takes up the new layout itself when a
// change is committed: when the access closes, at once on a drive that needs no access, or at
// the controller's own restart command. The units then report the change once.
void ScsiTarget::afterVendor(const std::vector<uint8_t>& cdb, bool ok) {
    sim::KvController& k = controller();
    bool restarted = false;
    if (ok && tagIs(cdb, "INQU") && cdb[2] == 0x01) restarted = true;
    if (ok && tagIs(cdb, "P.M.")) {
        if (cdb[2] == 0x00 && cdb[3] == 7) diskWritten_ = true;
        if (cdb[2] == 0x00 && cdb[3] <= 1) cdWritten_ = true;  // the default disc or the CD area
        if (cdb[2] == 0x02) diskWritten_ = cdWritten_ = true;
    }
    // Written while the access is open: committed by the command that closes it.
    const bool commit = restarted || ((diskWritten_ || cdWritten_) && !k.pmOpen());
    if (commit && !restarted) k.restart();
    noticeLayout(commit, restarted);
    if (commit) diskWritten_ = cdWritten_ = false;
}

// Another program on the machine may change the stick too: any new extent is news.
void ScsiTarget::noticeLayout(bool commit, bool restarted) {
    sim::KvController& k = controller();
    auto disk = k.publicDisk();
    auto cd = k.presentedDisc();
    // New content under an unchanged extent is news too, unless the unit has news pending.
    if (disk != diskSeen_) attention(kDiskLun, kCapacityChanged);
    else if (commit && diskWritten_ && units_[kDiskLun].attentions.empty()) attention(kDiskLun, kMediumChanged);
    if (cd != cdSeen_ || (commit && (cdWritten_ || restarted))) {
        attention(kCdromLun, kMediumChanged);
        bool present = cd && cd->sectors * kv::kSectorSize >= kCdBlock;
        mediaEvent_ = present ? MediaEvent::NewMedia : MediaEvent::MediaRemoval;
    }
    diskSeen_ = disk;
    cdSeen_ = cd;
}

// ---------------------------------------------------------------- CD-ROM unit

Reply ScsiTarget::readToc(const Command& c) {
    const auto& cdb = c.cdb;
    const bool msf = (cdb[1] & 0x02) != 0;
    uint8_t format = cdb[2] & 0x0F;
    if (format == 0) format = cdb[9] >> 6;  // the older place of the field
    const uint8_t track = cdb[6];
    auto n = blocks(c.lun);
    if (!n) return refuse(c, kMediumNotPresent);
    Bytes b;
    if (format == 0) {
        if (track > 1 && track != 0xAA) return refuse(c, kInvalidField);
        b = {0, 0, 1, 1};
        if (track <= 1) {
            Bytes t(8, 0);
            t[1] = 0x14;  // Q sub-channel position, data track
            t[2] = 1;
            putAddress(t, 4, 0, msf);
            b.insert(b.end(), t.begin(), t.end());
        }
        Bytes lead(8, 0);
        lead[1] = 0x14;
        lead[2] = 0xAA;
        putAddress(lead, 4, *n, msf);
        b.insert(b.end(), lead.begin(), lead.end());
    } else if (format == 1) {
        b.assign(12, 0);
        b[2] = 1;
        b[3] = 1;
        b[5] = 0x14;
        b[6] = 1;
        putAddress(b, 8, 0, msf);
    } else if (format == 2) {  // the full TOC of the one session, always in MSF
        b = {0, 0, 1, 1};
        auto point = [&](uint8_t which, Bytes p) {
            Bytes d = {1, 0x14, 0, which, 0, 0, 0, 0};
            d.insert(d.end(), p.begin(), p.end());
            b.insert(b.end(), d.begin(), d.end());
        };
        Bytes lead(4, 0), start(4, 0);
        putAddress(lead, 0, *n, true);
        putAddress(start, 0, 0, true);
        point(0xA0, {1, 0x00, 0});  // first track, a CD-ROM disc
        point(0xA1, {1, 0, 0});     // last track
        point(0xA2, {lead[1], lead[2], lead[3]});
        point(0x01, {start[1], start[2], start[3]});
    } else {
        return refuse(c, kInvalidField);
    }
    put16(b, 0, b.size() - 2);
    return good(c, std::move(b), be16(&cdb[7]));
}

Reply ScsiTarget::trackInformation(const Command& c) {
    const auto& cdb = c.cdb;
    auto n = blocks(c.lun);
    if (!n) return refuse(c, kMediumNotPresent);
    const uint32_t number = be32(&cdb[2]);
    // the one track: by a block inside it, by its number, or as the first of the one session
    const uint8_t type = cdb[1] & 0x03;
    const bool found = (type == 0 && number < *n) || (type == 1 && number == 1) || (type == 2 && number == 1);
    if (!found) return refuse(c, kInvalidField);
    Bytes b(36, 0);
    put16(b, 0, 34);
    b[2] = 1;     // track
    b[3] = 1;     // session
    b[5] = 0x04;  // data track, recorded uninterrupted
    b[6] = 0x01;  // data mode 1
    put32(b, 24, *n);      // track size
    put32(b, 28, *n - 1);  // last recorded block
    return good(c, std::move(b), be16(&cdb[7]));
}

Reply ScsiTarget::getConfiguration(const Command& c) {
    const auto& cdb = c.cdb;
    const uint8_t rt = cdb[1] & 0x03;
    const uint16_t start = be16(&cdb[2]);
    if (rt == 3) return refuse(c, kInvalidField);
    const bool present = blocks(c.lun).has_value();
    const uint8_t current = present ? 0x01 : 0x00;
    struct Feature {
        uint16_t code;
        Bytes bytes;
        bool current;
    };
    // version in bits 5-2, persistent bit 1, current bit 0
    std::vector<Feature> features = {
        {0x0000, {0x00, 0x00, 0x03, 0x04, 0x00, 0x08, current, 0x00}, true},  // profiles: CD-ROM
        {0x0001, {0x00, 0x01, 0x0B, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}, true},  // core, USB
        {0x0003, {0x00, 0x03, 0x03, 0x04, 0x21, 0x00, 0x00, 0x00}, true},  // removable: tray, lockable
        {0x0010, {0x00, 0x10, current, 0x08, 0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00}, present},
    };
    Bytes b(8, 0);
    if (present) put16(b, 6, 0x0008);
    for (const auto& f : features) {
        if (f.code < start) continue;
        if (rt == 1 && !f.current) continue;
        if (rt == 2 && f.code != start) continue;
        b.insert(b.end(), f.bytes.begin(), f.bytes.end());
    }
    put32(b, 0, b.size() - 4);
    return good(c, std::move(b), be16(&cdb[7]));
}

Reply ScsiTarget::eventStatus(const Command& c) {
    const auto& cdb = c.cdb;
    if ((cdb[1] & 0x01) == 0) return refuse(c, kInvalidField);  // only polled requests
    Bytes b;
    if ((cdb[4] & 0x10) != 0) {
        const bool present = blocks(c.lun).has_value();
        b = {0x00, 0x06, 0x04, 0x10, static_cast<uint8_t>(mediaEvent_), static_cast<uint8_t>(present ? 0x02 : 0x00),
             0x00, 0x00};
        mediaEvent_ = MediaEvent::None;
    } else {
        b = {0x00, 0x02, 0x80, 0x10};  // no event of a class asked for
    }
    return good(c, std::move(b), be16(&cdb[7]));
}

Reply ScsiTarget::discInformation(const Command& c) {
    const auto& cdb = c.cdb;
    if ((cdb[1] & 0x07) != 0) return refuse(c, kInvalidField);
    if (!blocks(c.lun)) return refuse(c, kMediumNotPresent);
    Bytes b(34, 0);
    put16(b, 0, 32);
    b[2] = 0x0E;  // last session complete, disc complete
    b[3] = 1;     // first track
    b[4] = 1;     // sessions
    b[5] = 1;     // first track of the last session
    b[6] = 1;     // last track of the last session
    put32(b, 16, 0xFFFFFFFF);  // complete: no next lead-in
    put32(b, 20, 0xFFFFFFFF);
    return good(c, std::move(b), be16(&cdb[7]));
}

Reply ScsiTarget::mechanismStatus(const Command& c) {
    Bytes b(8, 0);  // no changer, idle, no slot tables
    return good(c, std::move(b), be16(&c.cdb[8]));
}

}  // namespace kvgadget
