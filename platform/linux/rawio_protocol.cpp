#include "platform/linux/rawio_protocol.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace linuxplat::rawio {

namespace fs = std::filesystem;

const char* refusalText(Refusal refusal) {
    switch (refusal) {
        case Refusal::None: return "allowed";
        case Refusal::Malformed: return "a malformed message";
        case Refusal::SeveralDescriptors: return "more than one descriptor";
        case Refusal::NoDescriptor: return "no descriptor";
        case Refusal::NotVendorCommand: return "not the controller's vendor command";
        case Refusal::UnknownCommand: return "a vendor command the programs never send";
        case Refusal::NotOpenReadWrite: return "the node is not open for reading and writing";
        case Refusal::NotDevice: return "not a device node";
        case Refusal::NotScsiUnit: return "not a SCSI disk, CD-ROM or generic node";
        case Refusal::Partition: return "a partition, not the whole device";
        case Refusal::NotUsb: return "not a USB device";
        case Refusal::NotUsbStorage: return "a USB device not driven by usb-storage or uas";
        case Refusal::OtherVendor: return "a USB device of another vendor";
        case Refusal::NeedsDiskUnit: return "a layout or disk command needs the stick's disk unit";
    }
    return "refused";
}

namespace {

constexpr char kInqu[4] = {'I', 'N', 'Q', 'U'};
constexpr char kPm[4] = {'P', '.', 'M', '.'};
constexpr char kNftl[4] = {'N', 'F', 'T', 'L'};

constexpr CommandRule rule(const char (&tag)[4], uint8_t sub, uint8_t selector, Kind kind, Count count, bool cdrom,
                           uint16_t fixedCount = 0, uint16_t fixedLength = 0) {
    return {{tag[0], tag[1], tag[2], tag[3]}, sub, selector, kind, count, fixedCount, fixedLength, cdrom};
}

// Every vendor command the programs send. Through the CD-ROM unit: discovery's inquiry and
// info block, the P.M. handshake, the status block, reads of the information sector, the
// disc image and the settings records, writes of the disc image, and the information
// sector that holds the default disc. Everything else (the entry table, the settings and
// disk areas, the inquiry parameter, the NFTL set) only through the disk unit.
constexpr CommandRule kRules[] = {
    rule(kInqu, 0x00, 0, Kind::FromDevice, Count::Fixed, true, 0x0080, 134),  // vendor inquiry
    rule(kInqu, 0x01, 0, Kind::None, Count::Fixed, false, 0, 0),              // inquiry parameter 0
    rule(kPm, 0x03, 0, Kind::FromDevice, Count::Fixed, true, 1, 512),         // information sector
    rule(kPm, 0x03, 1, Kind::FromDevice, Count::Sectors, true),               // disc image
    rule(kPm, 0x03, 5, Kind::FromDevice, Count::Sectors, true),               // settings records
    rule(kPm, 0x00, 0, Kind::ToDevice, Count::Fixed, true, 1, 512),           // information sector
    rule(kPm, 0x00, 1, Kind::ToDevice, Count::Sectors, true),                 // disc image
    rule(kPm, 0x00, 3, Kind::ToDevice, Count::Sectors, false),                // secure disk
    rule(kPm, 0x00, 5, Kind::ToDevice, Count::Sectors, false),                // settings records
    rule(kPm, 0x00, 7, Kind::ToDevice, Count::Sectors, false),                // public disk
    rule(kPm, 0x01, 0, Kind::FromDevice, Count::Fixed, true, 0, 12),          // status block
    rule(kPm, 0x02, 0, Kind::ToDevice, Count::Bytes, false),                  // partition entry table
    rule(kPm, 0x07, 0, Kind::FromDevice, Count::Fixed, true, 0, 16),          // info block
    rule(kPm, 0x08, 0, Kind::FromDevice, Count::Bytes, true),                 // challenge
    rule(kPm, 0xFF, 0x80, Kind::ToDevice, Count::Bytes, true),                // response, opening
    rule(kPm, 0xFF, 0x81, Kind::ToDevice, Count::Bytes, true),                // response, closing
    rule(kNftl, 0xFE, 0, Kind::FromDevice, Count::Bytes, false),              // NFTL status
    rule(kNftl, 0x04, 0xFF, Kind::ToDevice, Count::Bytes, false),             // NFTL response, opening
    rule(kNftl, 0x04, 0x00, Kind::ToDevice, Count::Bytes, false),             // NFTL response, closing
    rule(kNftl, 0x05, 0, Kind::FromDevice, Count::Sectors, false),            // NFTL sectors
    rule(kNftl, 0x07, 0, Kind::FromDevice, Count::Bytes, false),              // NFTL challenge
};

constexpr uint32_t kMaxSectorsPerCommand = kMaxData / 512;

bool fits(const CommandRule& r, const uint8_t* cdb, Kind kind, uint32_t dataLength) {
    const uint32_t count = uint32_t{cdb[8]} << 8 | cdb[9];
    const bool sectorZero = cdb[4] == 0 && cdb[5] == 0 && cdb[6] == 0 && cdb[7] == 0;
    if (cdb[10] != 0 || cdb[11] != 0) return false;
    if (std::memcmp(r.tag, kInqu, 4) == 0 && cdb[1] != 0) return false;
    if (r.count != Count::Sectors && !sectorZero) return false;
    switch (r.count) {
        case Count::Sectors:
            if (count > kMaxSectorsPerCommand || dataLength != count * 512) return false;
            break;
        case Count::Bytes:
            if (dataLength != count) return false;
            break;
        case Count::Fixed:
            if (count != r.fixedCount || dataLength > r.fixedLength) return false;
            if (r.kind != Kind::None && dataLength == 0) return false;
            break;
    }
    return kind == (dataLength == 0 ? Kind::None : r.kind);
}

std::string readLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? fs::path() : c;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

bool within(const fs::path& p, const fs::path& folder) {
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    return end == folder.end() && rest != p.end();
}

}  // namespace

std::span<const CommandRule> commandRules() { return kRules; }

const CommandRule* ruleFor(const uint8_t* cdb, Kind kind, uint32_t dataLength) {
    if (cdb[0] != kVendorOpcode) return nullptr;
    for (const CommandRule& r : kRules)
        if (std::memcmp(cdb + 12, r.tag, 4) == 0 && cdb[2] == r.subCode && cdb[3] == r.selector)
            return fits(r, cdb, kind, dataLength) ? &r : nullptr;
    return nullptr;
}

Refusal messageRefusal(const Request& r, std::size_t dataBytes) {
    if (r.magic != kMagic || r.dataLength > kMaxData) return Refusal::Malformed;
    const bool toDevice = r.kind == Kind::ToDevice;
    const bool fromDevice = r.kind == Kind::FromDevice;
    if (!toDevice && !fromDevice && r.kind != Kind::None) return Refusal::Malformed;
    if ((r.kind == Kind::None) != (r.dataLength == 0)) return Refusal::Malformed;
    if (dataBytes != (toDevice ? r.dataLength : 0)) return Refusal::Malformed;
    // The vendor block and nothing else: every other command the kernel already lets a
    // user with access to the node send, or rightly keeps from it.
    if (r.cdbLength != 16 || r.cdb[0] != kVendorOpcode) return Refusal::NotVendorCommand;
    if (ruleFor(r.cdb, r.kind, r.dataLength) == nullptr) return Refusal::UnknownCommand;
    return Refusal::None;
}

UnitInfo identifyUnit(const fs::path& sysRoot, const struct stat& device, const std::string& vendorId) {
    UnitInfo info;
    const bool block = S_ISBLK(device.st_mode);
    if (!block && !S_ISCHR(device.st_mode)) {
        info.refusal = Refusal::NotDevice;
        return info;
    }
    const fs::path root = resolved(sysRoot);
    const fs::path node = resolved(sysRoot / "dev" / (block ? "block" : "char") /
                                   (std::to_string(major(device.st_rdev)) + ":" + std::to_string(minor(device.st_rdev))));
    if (root.empty() || node.empty() || !within(node, root / "devices")) {
        info.refusal = Refusal::NotScsiUnit;
        return info;
    }
    std::error_code ec;
    if (block && fs::exists(node / "partition", ec)) {
        info.refusal = Refusal::Partition;
        return info;
    }
    // A disk (sd), CD-ROM (sr) or generic (sg) node of a SCSI device of type disk or CD-ROM.
    const fs::path scsi = resolved(node / "device");
    const std::string nodeClass = resolved(node / "subsystem").filename().string();
    const std::string type = readLine(scsi / "type");
    if (scsi.empty() || !within(scsi, root / "devices") || resolved(scsi / "subsystem").filename() != "scsi" ||
        nodeClass != (block ? "block" : "scsi_generic") || (type != "0" && type != "5")) {
        info.refusal = Refusal::NotScsiUnit;
        return info;
    }
    info.unit = type == "5" ? Unit::Cdrom : Unit::Disk;
    // Up past the SCSI levels to the USB interface and the USB device that holds it.
    fs::path interface;
    for (fs::path p = scsi.parent_path(); within(p, root / "devices"); p = p.parent_path()) {
        if (fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec)) {
            info.usbDevice = p;
            break;
        }
        interface = p;
    }
    if (info.usbDevice.empty() || interface.empty()) {
        info.refusal = Refusal::NotUsb;
        return info;
    }
    const std::string driver = resolved(interface / "driver").filename().string();
    if (driver != "usb-storage" && driver != "uas") {
        info.refusal = Refusal::NotUsbStorage;
        return info;
    }
    if (!equalsIgnoringCase(readLine(info.usbDevice / "idVendor"), vendorId)) info.refusal = Refusal::OtherVendor;
    return info;
}

Refusal refusal(const Request& r, std::size_t dataBytes, const struct stat& device, int openFlags,
                const fs::path& sysRoot, const std::string& vendorId) {
    if (Refusal message = messageRefusal(r, dataBytes); message != Refusal::None) return message;
    // Write access is what the kernel asks of a user for commands that change a device;
    // a node opened only for reading gets nothing more here.
    const UnitInfo unit = identifyUnit(sysRoot, device, vendorId);
    if (unit.refusal != Refusal::None) return unit.refusal;
    if ((openFlags & O_ACCMODE) != O_RDWR) return Refusal::NotOpenReadWrite;
    if (unit.unit == Unit::Cdrom && !ruleFor(r.cdb, r.kind, r.dataLength)->throughCdrom) return Refusal::NeedsDiskUnit;
    return Refusal::None;
}

namespace {
bool capabilityIn(bool effective) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const auto& set = data[CAP_SYS_RAWIO / 32];
    return ((effective ? set.effective : set.permitted) & (1u << (CAP_SYS_RAWIO % 32))) != 0;
}
}  // namespace

bool hasRawioCapability() { return capabilityIn(true); }
bool mayRaiseRawioCapability() { return capabilityIn(false); }

}  // namespace linuxplat::rawio
