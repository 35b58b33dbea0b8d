/*
 * Reads block and USB devices from sysfs and presents them the Windows way, as drive letters,
 * device interfaces and numbered devnodes. rescan fills the block list, then the USB list, then
 * hands out letters, which depend on the block list; the queries search these lists and read names
 * and IDs from sysfs when asked. Letters and devnode numbers outlive a rescan, so a volume or
 * device that stays keeps its own. Pointers returned into the lists do not outlive it.
 */
#include "platform/linux/sysfs_view.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/kvtypes.h"
#include "platform/linux/codepage.h"

namespace linuxplat {
namespace {

namespace fs = std::filesystem;

// A folder's entries. A listing that fails part-way gives what was read; it never throws.
std::vector<fs::path> entriesOf(const fs::path& dir) {
    // The error code is tested before each step, so a folder that cannot be opened gives an empty
    // list.
    std::vector<fs::path> paths;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) paths.push_back(it->path());
    return paths;
}

// The first line without surrounding white space. A file that is missing or unreadable gives an
// empty string, so callers treat it like an empty attribute.
std::string readLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
    return line.substr(start);
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Resolves links, which makes paths from different sysfs folders comparable. An empty path stands
// for failure, such as a device that vanished during the scan.
fs::path canonicalOrEmpty(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? fs::path() : c;
}

// Takes the form of a sysfs `dev` attribute: "8:17" gives 8 and 17. On failure the outputs may
// already have been changed.
bool parseDev(const std::string& text, uint32_t& major, uint32_t& minor) {
    char colon = 0;
    std::istringstream in(text);
    return static_cast<bool>(in >> major >> colon >> minor) && colon == ':';
}

// "sdb" < "sdb1" < "sdb2" < "sdb10" < "sdc": runs of digits compare as numbers.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t i2 = i, j2 = j;
            while (i2 < a.size() && std::isdigit(static_cast<unsigned char>(a[i2]))) ++i2;
            while (j2 < b.size() && std::isdigit(static_cast<unsigned char>(b[j2]))) ++j2;
            std::string na = a.substr(i, i2 - i), nb = b.substr(j, j2 - j);
            // Without leading zeros the longer run is the larger number, so 2 sorts before 10
            // without a conversion that could overflow. For a run of zeros find_first_not_of
            // returns npos; the min turns that into erasing the whole run.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = i2;
            j = j2;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name is used up here, and the one with less left comes first: "sdb" has 0 characters
    // left against 1 of "sdb1". Equal remainders make neither less, as sorting requires.
    return a.size() - i < b.size() - j;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isUsbDeviceDir(const fs::path& dir) { return present(dir / "idVendor") && present(dir / "idProduct"); }

// Counts bytes: a 32-bit field, then the path and its terminator in UTF-16. A path of 10
// characters needs 4 + 11 * 2 = 26.
uint32_t detailSizeOf(const std::u16string& path) {
    return static_cast<uint32_t>(sizeof(uint32_t) + (path.size() + 1) * sizeof(char16_t));
}

}  // namespace

SysfsView::SysfsView(SystemRoots roots) : roots_(std::move(roots)) {
    // Device paths are compared after resolving links, so the root must be resolved too.
    if (fs::path sys = canonicalOrEmpty(roots_.sys); !sys.empty()) roots_.sys = sys;
}

// The letters come last because assignLetters works on the list scanBlocks has just rebuilt.
void SysfsView::rescan() {
    scanBlocks();
    scanUsb();
    assignLetters();
}

// Asks the udev database first, in a file named like "b8:17", where an ID_FS_TYPE line with an
// empty value does not count. The mount table is the second source.
bool SysfsView::hasFileSystem(uint32_t major, uint32_t minor, const std::string& name) const {
    std::string dev = std::to_string(major) + ":" + std::to_string(minor);
    std::ifstream udev(roots_.udevData / ("b" + dev));
    for (std::string line; std::getline(udev, line);)
        if (line.rfind("E:ID_FS_TYPE=", 0) == 0 && line.size() > 13) return true;
    // Without the udev database, a mounted device still shows that it holds one.
    std::ifstream mounts(roots_.mountInfo);
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parentId, majMin;
        fields >> id >> parentId >> majMin;
        if (majMin == dev) return true;
        // A varying number of optional fields precedes the " - ", so the type and source can only
        // be found from there. The source is compared as well because some file systems, btrfs
        // among them, show a device number of their own in the table.
        std::size_t dash = line.find(" - ");
        if (dash != std::string::npos) {
            std::istringstream tail(line.substr(dash + 3));
            std::string type, source;
            tail >> type >> source;
            if (source == "/dev/" + name) return true;
        }
    }
    return false;
}

// Lists each disk directly followed by its partitions. A device whose `dev` attribute cannot be
// parsed is left out.
void SysfsView::scanBlocks() {
    blocks_.clear();
    for (const fs::path& entry : entriesOf(roots_.sys / "block")) {
        fs::path diskDir = canonicalOrEmpty(entry);
        // Loop, RAM and device-mapper devices resolve to this folder and are skipped. A root file
        // system on device-mapper is therefore traced to its disk in rootBlockName.
        if (diskDir.empty() || diskDir.string().find("/devices/virtual/") != std::string::npos) continue;
        BlockDevice disk;
        disk.name = disk.disk = entry.filename().string();
        if (!parseDev(readLine(diskDir / "dev"), disk.diskMajor, disk.diskMinor)) continue;
        disk.removable = readLine(diskDir / "removable") == "1";
        // Block major 11 belongs to the kernel's SCSI CD-ROM driver.
        disk.cdrom = disk.diskMajor == 11;
        disk.deviceDir = canonicalOrEmpty(diskDir / "device");
        // Climbs to the nearest folder that has both USB ID attributes; the SCSI and interface
        // levels in between have none. usbDevice stays empty for a disk on another bus.
        for (fs::path p = disk.deviceDir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
            if (p == roots_.sys || p.parent_path() == p) break;
            if (isUsbDeviceDir(p)) {
                disk.usbDevice = p;
                break;
            }
        }
        disk.fileSystem = hasFileSystem(disk.diskMajor, disk.diskMinor, disk.name);
        blocks_.push_back(disk);

        std::vector<BlockDevice> parts;
        for (const fs::path& sub : entriesOf(diskDir)) {
            // The `partition` attribute tells partitions from the disk's other subfolders, such as
            // `queue`.
            if (!present(sub / "partition")) continue;
            // The copy gives the partition its disk's name, numbers, device folder and USB device.
            // diskMajor and diskMinor stay those of the whole disk; the partition's own numbers
            // serve only the file system lookup.
            BlockDevice part = disk;
            part.name = sub.filename().string();
            part.partition = true;
            uint32_t major = 0, minor = 0;
            if (!parseDev(readLine(sub / "dev"), major, minor)) continue;
            part.fileSystem = hasFileSystem(major, minor, part.name);
            parts.push_back(part);
        }
        std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return naturalLess(a.name, b.name); });
        blocks_.insert(blocks_.end(), parts.begin(), parts.end());
    }
    // A disk and its partitions have the same `disk` value and compare equal, so only a stable
    // sort keeps the disk first and its partitions in the order set above.
    std::stable_sort(blocks_.begin(), blocks_.end(),
                     [](const auto& a, const auto& b) { return naturalLess(a.disk, b.disk); });
}

void SysfsView::scanUsb() {
    usb_.clear();
    for (const fs::path& entry : entriesOf(usbDevicesDir())) {
        std::string name = entry.filename().string();
        if (name.find(':') != std::string::npos) continue;  // an interface of a device
        fs::path dir = canonicalOrEmpty(entry);
        if (dir.empty() || !isUsbDeviceDir(dir)) continue;
        // Class 09 is the USB hub class. Root hubs are named "usb1", "usb2" and so on, other
        // devices by bus and port, such as "1-4.2".
        usb_.push_back({name, dir, readLine(dir / "bDeviceClass") == "09", name.rfind("usb", 0) == 0});
    }
    std::sort(usb_.begin(), usb_.end(), [](const auto& a, const auto& b) { return naturalLess(a.name, b.name); });
}

// The block device that holds "/": the last mount on "/", through device-mapper layers
// down to the partition or disk beneath.
std::optional<std::string> SysfsView::rootBlockName() const {
    std::ifstream mounts(roots_.mountInfo);
    std::string majMin, source;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parentId, dev, root, mountPoint;
        fields >> id >> parentId >> dev >> root >> mountPoint;
        // No break after a match: a later mount on "/" covers the earlier ones, so the last line
        // wins.
        if (mountPoint != "/") continue;
        majMin = dev;
        source.clear();
        if (std::size_t dash = line.find(" - "); dash != std::string::npos) {
            std::istringstream tail(line.substr(dash + 3));
            std::string type;
            tail >> type >> source;
        }
    }
    if (majMin.empty()) return std::nullopt;

    fs::path classBlock = roots_.sys / "class/block";
    std::string name;
    for (const fs::path& entry : entriesOf(classBlock))
        if (readLine(entry / "dev") == majMin) name = entry.filename().string();
    // A device number without an entry in class/block, as btrfs reports, leaves only the mount
    // source: "/dev/sda2" gives "sda2".
    if (name.empty() && source.rfind("/dev/", 0) == 0) name = fs::path(source).filename().string();
    // A name in the block list ends the search. Otherwise the layer beneath is tried, for example
    // from "dm-0" to "sda3"; a layer without slaves empties the name, and the depth limit bounds
    // the walk.
    for (int depth = 0; depth < 8 && !name.empty(); ++depth) {
        if (block(name) != nullptr) return name;
        std::string next;
        // Only the first slave listed is followed, so a volume spread over several disks resolves
        // to one of them.
        for (const fs::path& slave : entriesOf(classBlock / name / "slaves")) {
            next = slave.filename().string();
            break;
        }
        name = next;
    }
    return std::nullopt;
}

// Volumes with a file system, whole CD-ROM drives even without a disc, and the root device get
// letters. Existing assignments are pruned first and new ones added after, so that a letter does
// not move to another volume while its own is present.
void SysfsView::assignLetters() {
    std::set<std::string> wanted;
    for (const auto& b : blocks_)
        if (b.fileSystem || (b.cdrom && !b.partition)) wanted.insert(b.name);
    std::optional<std::string> root = rootBlockName();
    if (root) wanted.insert(*root);

    // Drops letters whose volume is gone, and C when it no longer names the root. An empty `root`
    // equals no name, so C goes then too.
    for (auto it = letters_.begin(); it != letters_.end();)
        it = wanted.count(it->second) != 0 && (it->first != u'C' || it->second == root) ? std::next(it)
                                                                                        : letters_.erase(it);
    std::set<std::string> lettered;
    for (const auto& [letter, name] : letters_) lettered.insert(name);
    // A root that already holds a letter keeps it; otherwise it gets C.
    if (root && lettered.count(*root) == 0) {
        letters_[u'C'] = *root;
        lettered.insert(*root);
    }
    // New volumes take the lowest free letter from D:, in the order of the devices.
    char16_t next = u'D';
    // With D and F taken, two new volumes get E and G. Once Z is passed, the remaining volumes
    // stay without a letter.
    for (const auto& b : blocks_) {
        if (wanted.count(b.name) == 0 || lettered.count(b.name) != 0) continue;
        while (next <= u'Z' && letters_.count(next) != 0) ++next;
        if (next > u'Z') break;
        letters_[next] = b.name;
        lettered.insert(b.name);
    }
}

std::vector<char16_t> SysfsView::letters() const {
    std::vector<char16_t> out;
    for (const auto& [letter, name] : letters_) out.push_back(letter);
    return out;
}

// The pointer refers into blocks_ and is invalid after the next rescan.
const BlockDevice* SysfsView::block(const std::string& name) const {
    for (const auto& b : blocks_)
        if (b.name == name) return &b;
    return nullptr;
}

const BlockDevice* SysfsView::volume(char16_t letter) const {
    auto it = letters_.find(letter);
    return it == letters_.end() ? nullptr : block(it->second);
}

uint32_t SysfsView::driveType(char16_t letter) const {
    const BlockDevice* b = volume(letter);
    if (b == nullptr) return 1;  // no root directory: the letter names no volume
    // Tested before `removable`, since CD-ROM drives report themselves as removable too.
    if (b->cdrom) return kv::kDriveCdrom;
    return b->removable ? kv::kDriveRemovable : kv::kDriveFixed;
}

// The USB device found by the scan decides first; for the rest, folder names in the resolved path
// tell the bus, such as "/ata1/" for SATA.
uint32_t SysfsView::busType(const BlockDevice& b) const {
    if (!b.usbDevice.empty()) return kv::kBusTypeUsb;
    std::string path = b.deviceDir.string();
    if (path.find("/nvme") != std::string::npos) return kBusTypeNvme;
    if (path.find("/ata") != std::string::npos) return kBusTypeSata;
    return kBusTypeUnknown;
}

// A number is the position in devnodes_ plus one, which leaves 0 as invalid. Entries are not
// removed on a rescan: a number handed out keeps its meaning, and a device that returns at the
// same path gets the same one.
uint32_t SysfsView::devnodeOf(const fs::path& sysfsDevice) {
    for (std::size_t i = 0; i < devnodes_.size(); ++i)
        if (devnodes_[i] == sysfsDevice) return static_cast<uint32_t>(i + 1);
    devnodes_.push_back(sysfsDevice);
    return static_cast<uint32_t>(devnodes_.size());
}

std::optional<fs::path> SysfsView::devnodePath(uint32_t devnode) const {
    if (devnode == 0 || devnode > devnodes_.size()) return std::nullopt;
    return devnodes_[devnode - 1];
}

// Each entry pairs the path offered to the caller with the devnode of the resolved sysfs folder.
// Listing may register new devnodes, so the method is not const.
std::vector<platform::InterfaceEntry> SysfsView::interfaces(platform::InterfaceClass cls) {
    std::vector<platform::InterfaceEntry> out;
    auto add = [&](const fs::path& path, const fs::path& device) {
        std::u16string text = fromUtf8(path.string());
        out.push_back({text, devnodeOf(device), detailSizeOf(text)});
    };
    switch (cls) {
        case platform::InterfaceClass::Disk:
        case platform::InterfaceClass::Cdrom:
            for (const auto& b : blocks_) {
                if (b.partition || b.cdrom != (cls == platform::InterfaceClass::Cdrom)) continue;
                // A disk without a resolvable `device` link is represented by its own block
                // folder.
                add(roots_.dev / b.name, b.deviceDir.empty() ? canonicalOrEmpty(roots_.sys / "block" / b.name)
                                                             : b.deviceDir);
            }
            break;
        case platform::InterfaceClass::UsbDevice:
            for (const auto& u : usb_)
                if (!u.rootHub) add(usbDevicesDir() / u.name, u.dir);
            break;
        case platform::InterfaceClass::UsbHub:
            // A hub that is not a root hub appears in the UsbDevice list too, with the same
            // devnode, as both entries use its resolved folder.
            for (const auto& u : usb_)
                if (u.hub) add(usbDevicesDir() / u.name, u.dir);
            break;
    }
    return out;
}

// Partitions carry their disk's deviceDir, so they are skipped and the answer is the whole disk.
const BlockDevice* SysfsView::blockOfDevnode(uint32_t devnode) const {
    auto path = devnodePath(devnode);
    if (!path) return nullptr;
    for (const auto& b : blocks_)
        if (!b.partition && !b.deviceDir.empty() && b.deviceDir == *path) return &b;
    return nullptr;
}

// Joins maker and product with a space only when both are present. A disk on USB gets " USB
// Device" appended, but only to a name that is not empty; without any name the result is nullopt.
std::optional<std::u16string> SysfsView::friendlyName(uint32_t devnode) const {
    auto path = devnodePath(devnode);
    if (!path) return std::nullopt;
    std::string name;
    if (isUsbDeviceDir(*path)) {
        name = readLine(*path / "manufacturer");
        std::string product = readLine(*path / "product");
        name += (name.empty() || product.empty() ? "" : " ") + product;
    } else if (const BlockDevice* b = blockOfDevnode(devnode)) {
        name = readLine(*path / "vendor");
        std::string model = readLine(*path / "model");
        name += (name.empty() || model.empty() ? "" : " ") + model;
        if (!b->usbDevice.empty() && !name.empty()) name += " USB Device";
    }
    if (name.empty()) return std::nullopt;
    return fromUtf8(name);
}

// The last part of the sysfs path serves as the key, for example "1-4.2" for a USB device.
// hubPortDriverKey builds the same form, which lets a hub's port be matched to a devnode.
std::optional<std::u16string> SysfsView::driverKey(uint32_t devnode) const {
    auto path = devnodePath(devnode);
    if (!path) return std::nullopt;
    return fromUtf8(path->filename().string());
}

std::optional<uint32_t> SysfsView::parent(uint32_t devnode) {
    auto path = devnodePath(devnode);
    if (!path) return std::nullopt;
    // A storage device's parent is the USB device it belongs to (past the interface,
    // SCSI host and target levels); a USB device's parent is its hub.
    fs::path fallback;
    // The climb starts above the device, so a USB device never becomes its own parent. From a
    // stick's disk it passes target, host and interface and ends at, say, "1-4". Without a USB
    // ancestor the nearest folder with a `uevent` file is taken, such as a PCI device.
    for (fs::path p = path->parent_path(); p.has_relative_path() && p != roots_.sys; p = p.parent_path()) {
        if (isUsbDeviceDir(p)) return devnodeOf(p);
        if (fallback.empty() && present(p / "uevent")) fallback = p;
        if (p == roots_.sys / "devices") break;
    }
    if (fallback.empty()) return std::nullopt;
    return devnodeOf(fallback);
}

// A USB device with IDs 12ab and 34cd and serial 77 gives "USB\VID_12AB&PID_34CD\77". Without a
// serial the folder name fills the last part, so the ID then depends on the port.
std::optional<std::u16string> SysfsView::instanceId(uint32_t devnode) const {
    auto path = devnodePath(devnode);
    if (!path) return std::nullopt;
    std::string id;
    if (isUsbDeviceDir(*path)) {
        std::string serial = readLine(*path / "serial");
        if (serial.empty()) serial = path->filename().string();
        id = "USB\\VID_" + upper(readLine(*path / "idVendor")) + "&PID_" + upper(readLine(*path / "idProduct")) +
             "\\" + serial;
    } else {
        // The subsystem link's target names the bus: a SCSI device in folder "2:0:0:0" gives
        // "SCSI\2:0:0:0".
        fs::path subsystem = canonicalOrEmpty(*path / "subsystem");
        std::string bus = subsystem.empty() ? "ROOT" : upper(subsystem.filename().string());
        id = bus + "\\" + path->filename().string();
    }
    return fromUtf8(id);
}

const UsbDevice* SysfsView::usb(const std::string& name) const {
    for (const auto& u : usb_)
        if (u.name == name) return &u;
    return nullptr;
}

// Builds the name sysfs gives a device on that port: port 2 of root hub "usb3" is "3-2", and port
// 4 of the hub "3-2" is "3-2.4". Ports count from 1. A port with no device in the last scan gives
// nullopt.
std::optional<std::u16string> SysfsView::hubPortDriverKey(const std::string& hubName, uint32_t port) const {
    const UsbDevice* hub = usb(hubName);
    if (hub == nullptr || !hub->hub || port == 0) return std::nullopt;
    std::string child = hub->rootHub ? hubName.substr(3) + "-" + std::to_string(port)
                                     : hubName + "." + std::to_string(port);
    if (usb(child) == nullptr) return std::nullopt;
    return fromUtf8(child);
}

}  // namespace linuxplat
