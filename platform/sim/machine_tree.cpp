// The device tree: hubs and ports, device nodes, instance IDs and interface paths, drive letters,
// and the platform calls that walk them.

#include "platform/sim/machine_impl.h"

#include <algorithm>
#include <cstdio>

#include "base/kvtypes.h"

namespace sim {

using platform::InterfaceClass;
using text::DeviceKind;

namespace {

constexpr uint32_t kBusAtapi = 2;
constexpr uint32_t kBusSata = 11;
constexpr uint32_t kBusUsb = 7;

constexpr const char16_t* kGuidDisk = u"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char16_t* kGuidCdrom = u"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char16_t* kGuidUsbDevice = u"{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr const char16_t* kGuidUsbHub = u"{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
// Setup classes, for the driver keys.
constexpr const char16_t* kClassDisk = u"{4d36e967-e325-11ce-bfc1-08002be10318}";
constexpr const char16_t* kClassCdrom = u"{4d36e965-e325-11ce-bfc1-08002be10318}";
constexpr const char16_t* kClassUsb = u"{36fc9e60-c465-11cf-8056-444553540000}";

std::u16string u(std::string_view s) { return text::fromUtf8(s); }

std::u16string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return text::fromAscii(buf);
}

std::u16string lower(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

std::u16string driverKey(const char16_t* setupClass, uint32_t devnode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", devnode % 10000);
    return std::u16string(setupClass) + u"\\" + text::fromAscii(buf);
}

// SCSI product fields in instance IDs: spaces become underscores, at most 16 characters.
std::u16string productField(const std::string& model) {
    std::string s = model.substr(0, 16);
    std::replace(s.begin(), s.end(), ' ', '_');
    return u(s);
}

// The interface detail a real system hands out: a size field and the path with its terminator.
uint32_t detailSize(const std::u16string& path) {
    return static_cast<uint32_t>(4 + (path.size() + 1) * sizeof(char16_t));
}

}  // namespace

std::u16string Device::usbInstanceId() const {
    uint16_t vid = 0, pid = 0;
    std::string serial;
    if (kind == DeviceKind::Stick) {
        vid = stick().vendorId, pid = stick().productId, serial = stick().serial;
    } else if (kind == DeviceKind::UsbDisk) {
        vid = description.usbDisk.vendorId, pid = description.usbDisk.productId,
        serial = description.usbDisk.serial;
    } else {
        vid = 0x0BC2, pid = 0x2322, serial = "SYSDISK0001";
    }
    return u"USB\\VID_" + hex4(vid) + u"&PID_" + hex4(pid) + u"\\" + u(serial);
}

std::u16string Device::serial16() const {
    if (kind == DeviceKind::Stick) return u(stick().serial);
    if (kind == DeviceKind::UsbDisk) return u(description.usbDisk.serial);
    return u"SYSDISK0001";
}

std::u16string Device::usbInterfacePath() const {
    std::u16string id = usbInstanceId().substr(4);  // VID_xxxx&PID_yyyy\serial
    std::replace(id.begin(), id.end(), u'\\', u'#');
    return u"\\\\?\\usb#" + lower(id) + u"#" + kGuidUsbDevice;
}

std::u16string Device::storageInstanceId(bool cdrom) const {
    if (!onUsb()) {
        if (cdrom)
            return u"SCSI\\CdRom&Ven_SIM&Prod_" + productField(model()) + u"\\4&1&0&01000" +
                   text::fromAscii(std::to_string(cdNumber % 10));
        return u"SCSI\\Disk&Ven_SIM&Prod_SYSTEM_DISK\\4&1&0&000000";
    }
    std::u16string vendor = kind == DeviceKind::Stick ? u"KV" : u"Generic";
    return std::u16string(cdrom ? u"USBSTOR\\CdRom" : u"USBSTOR\\Disk") + u"&Ven_" + vendor + u"&Prod_" +
           productField(model()) + u"&Rev_1.00\\" + serial16() + (cdrom ? u"&0" : u"&1");
}

std::u16string Device::storageInterfacePath(bool cdrom) const {
    std::u16string id = storageInstanceId(cdrom);
    std::replace(id.begin(), id.end(), u'\\', u'#');
    return u"\\\\?\\" + lower(id) + u"#" + (cdrom ? kGuidCdrom : kGuidDisk);
}

std::u16string Device::friendlyName(bool cdrom) const {
    if (onUsb()) return u(model()) + u" USB Device";
    return u(model()) + (cdrom ? u" ATA Device" : u" SCSI Disk Device");
}

uint32_t Device::busType() const {
    if (onUsb()) return kBusUsb;
    return kind == DeviceKind::Optical ? kBusAtapi : kBusSata;
}

void Machine::Impl::plantTree() {
    nodes[kRootNode] = Node{0, u"HTREE\\ROOT\\0", std::nullopt, u""};
    nodes[kStorageControllerNode] =
        Node{kRootNode, u"PCI\\VEN_8086&DEV_A102&SUBSYS_00000000&REV_31\\3&11583659&0&B8", std::nullopt,
             u"{4d36e96a-e325-11ce-bfc1-08002be10318}\\0000"};
    nodes[kUsbControllerNode] =
        Node{kRootNode, u"PCI\\VEN_8086&DEV_A12F&SUBSYS_00000000&REV_31\\3&11583659&0&A0", std::nullopt,
             u"{36fc9e60-c465-11cf-8056-444553540000}\\0000"};
    hubAt(0);
}

bool Machine::Impl::letterTaken(char16_t l) const {
    if (l == u'C') return true;
    for (const auto& b : bareVolumes)
        if (b.letter == l) return true;
    for (const auto& d : devices)
        if (d->diskLetter == l || d->cdLetter == l) return true;
    return false;
}

char16_t Machine::Impl::takeLetter(char16_t previous) {
    if (previous != 0 && !letterTaken(previous)) return previous;
    for (char16_t l = u'D'; l <= u'Z'; ++l)
        if (!letterTaken(l)) return l;
    return 0;  // out of letters: the volume stays without one
}

Hub& Machine::Impl::hubAt(uint32_t index) {
    while (hubs.size() <= index) {
        Hub h;
        h.devnode = nextNode++;
        std::u16string n = text::fromAscii(std::to_string(hubs.size()));
        h.instanceId = u"USB\\ROOT_HUB30\\4&1&0&" + n;
        h.path = u"\\\\?\\usb#root_hub30#4&1&0&" + n + u"#" + kGuidUsbHub;
        nodes[h.devnode] = Node{kUsbControllerNode, h.instanceId, std::nullopt, driverKey(kClassUsb, h.devnode)};
        hubs.push_back(h);
    }
    return hubs[index];
}

bool Machine::Impl::portTaken(uint32_t hub, int port, const Device* except) const {
    for (const auto& d : devices)
        if (d.get() != except && d->plugged && d->onUsb() && d->hub == hub && d->port == port) return true;
    return false;
}

void Machine::Impl::assignNumbers(Device& d) {
    bool usb = d.kind != DeviceKind::Optical && !(d.system && !settings.systemDiskOnUsb);
    if (usb && d.usbNode == 0) d.usbNode = nextNode++;
    if (d.kind != DeviceKind::Optical && d.diskNode == 0) {
        d.diskNode = nextNode++;
        d.diskNumber = nextDiskNumber++;
    }
    if ((d.kind == DeviceKind::Stick || d.kind == DeviceKind::Optical) && d.cdNode == 0) {
        d.cdNode = nextNode++;
        d.cdNumber = nextCdNumber++;
    }
}

bool Machine::Impl::connect(Device& d, std::string* error) {
    if (d.plugged) return true;
    assignNumbers(d);
    if (d.onUsb()) {
        for (const auto& o : devices)
            if (o.get() != &d && o->plugged && o->onUsb() && o->usbInstanceId() == d.usbInstanceId()) {
                setError(error, d.name + ": another present device (" + o->name +
                                    ") has the same vendor ID, product ID and serial");
                return false;
            }
        uint32_t hub = d.kind == DeviceKind::Stick ? d.stick().hub
                       : d.kind == DeviceKind::UsbDisk ? d.description.usbDisk.hub
                                                       : 0;
        int port = d.kind == DeviceKind::Stick ? d.stick().port
                   : d.kind == DeviceKind::UsbDisk ? d.description.usbDisk.port
                                                   : kAutoPort;
        if (port == kAutoPort) {
            for (uint32_t h = hub;; ++h) {
                for (int p = 0; p < 8 && port == kAutoPort; ++p)
                    if (!portTaken(h, p, &d)) port = p, hub = h;
                if (port != kAutoPort) break;
            }
        } else if (portTaken(hub, port, &d)) {
            setError(error, d.name + ": hub " + std::to_string(hub) + " port " + std::to_string(port) +
                                " is taken by another present device");
            return false;
        }
        d.hub = hub;
        d.port = port;
        Hub& h = hubAt(hub);
        nodes[d.usbNode] = Node{h.devnode, d.usbInstanceId(), std::nullopt, driverKey(kClassUsb, d.usbNode)};
    }
    uint32_t storageParent = d.onUsb() ? d.usbNode : kStorageControllerNode;
    if (d.cdNode != 0) {
        nodes[d.cdNode] = Node{storageParent, d.storageInstanceId(true), d.friendlyName(true),
                               driverKey(kClassCdrom, d.cdNode)};
        bool lettered = d.kind != DeviceKind::Stick || d.stick().cdromLettered;
        d.cdLetter = lettered ? takeLetter(d.lastCdLetter) : 0;
    }
    if (d.diskNode != 0) {
        nodes[d.diskNode] = Node{storageParent, d.storageInstanceId(false), d.friendlyName(false),
                                 driverKey(kClassDisk, d.diskNode)};
        bool lettered = d.system || d.kind != DeviceKind::Stick || d.stick().publicDiskLettered;
        d.diskLetter = d.system ? u'C' : lettered ? takeLetter(d.lastDiskLetter) : 0;
    }
    // Back from an unplug, the firmware starts again on its stored layout, which
    // another machine on the folder may have changed meanwhile.
    if (d.controller && d.generation > 0) {
        takeStoredState(d);
        d.controller->restart();
    }
    d.plugged = true;
    if (!d.system) queueArrival(d);
    return true;
}

void Machine::Impl::disconnect(Device& d) {
    if (!d.plugged) return;
    d.plugged = false;
    ++d.generation;
    if (d.controller) d.controller->powerOff();
    for (uint32_t n : {d.usbNode, d.diskNode, d.cdNode})
        if (n != 0) nodes.erase(n);
    char16_t cd = d.cdLetter, disk = d.diskLetter;
    d.lastCdLetter = cd;
    d.lastDiskLetter = disk;
    d.cdLetter = d.diskLetter = 0;
    queueRemoval(d, cd, disk);
}

std::vector<char16_t> Machine::logicalDrives() {
    std::vector<char16_t> letters;
    for (const auto& b : impl_->bareVolumes) letters.push_back(b.letter);
    for (const auto& d : impl_->devices)
        for (char16_t l : {d->diskLetter, d->cdLetter})
            if (l != 0) letters.push_back(l);
    std::sort(letters.begin(), letters.end());
    letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
    return letters;
}

uint32_t Machine::driveType(char16_t letter) {
    if (letter == 0) return 1;
    for (const auto& b : impl_->bareVolumes)
        if (b.letter == letter) return b.driveType;
    for (const auto& d : impl_->devices) {
        if (d->cdLetter == letter) return kv::kDriveCdrom;
        if (d->diskLetter == letter) return d->system ? kv::kDriveFixed : kv::kDriveRemovable;
    }
    return 1;  // no root directory
}

std::optional<std::u16string> Machine::dosDeviceTarget(char16_t letter) {
    for (const auto& b : impl_->bareVolumes)
        if (b.letter == letter) {
            if (b.dosTarget.empty()) return std::nullopt;
            return b.dosTarget;
        }
    for (const auto& d : impl_->devices) {
        if (d->cdLetter == letter && letter != 0)
            return u"\\Device\\CdRom" + text::fromAscii(std::to_string(d->cdNumber));
        if (d->diskLetter == letter && letter != 0)
            return u"\\Device\\HarddiskVolume" + text::fromAscii(std::to_string(d->diskNumber + 1));
    }
    return std::nullopt;
}

std::u16string Machine::systemDirectory() { return u"C:\\Windows\\system32"; }

std::optional<std::vector<platform::InterfaceEntry>> Machine::presentInterfaces(InterfaceClass cls) {
    std::vector<platform::InterfaceEntry> out;
    if (cls == InterfaceClass::UsbHub) {
        for (const auto& h : impl_->hubs) out.push_back({h.path, h.devnode, detailSize(h.path)});
        return out;
    }
    for (const auto& d : impl_->devices) {
        if (!d->plugged) continue;
        std::u16string p;
        uint32_t node = 0;
        if (cls == InterfaceClass::Disk && d->diskNode) p = d->storageInterfacePath(false), node = d->diskNode;
        if (cls == InterfaceClass::Cdrom && d->cdNode) p = d->storageInterfacePath(true), node = d->cdNode;
        if (cls == InterfaceClass::UsbDevice && d->usbNode) p = d->usbInterfacePath(), node = d->usbNode;
        if (node != 0) out.push_back({p, node, detailSize(p)});
    }
    return out;
}

std::optional<std::u16string> Machine::deviceProperty(uint32_t devnode, platform::DeviceProperty property) {
    auto it = impl_->nodes.find(devnode);
    if (it == impl_->nodes.end()) return std::nullopt;
    if (property == platform::DeviceProperty::FriendlyName) return it->second.friendlyName;
    if (it->second.driver.empty()) return std::nullopt;
    return it->second.driver;
}

std::optional<uint32_t> Machine::parentDevnode(uint32_t devnode) {
    auto it = impl_->nodes.find(devnode);
    if (it == impl_->nodes.end() || it->second.parent == 0) return std::nullopt;
    return it->second.parent;
}

std::optional<std::u16string> Machine::instanceId(uint32_t devnode) {
    auto it = impl_->nodes.find(devnode);
    if (it == impl_->nodes.end()) return std::nullopt;
    return it->second.instanceId;
}

bool Machine::restartDevice(uint32_t devnode) {
    for (const auto& d : impl_->devices) {
        if (!d->plugged || devnode == 0 || (devnode != d->diskNode && devnode != d->cdNode)) continue;
        bool cdrom = devnode == d->cdNode;
        if (cdrom && d->controller) d->controller->restart();
        char16_t letter = cdrom ? d->cdLetter : d->diskLetter;
        // The property-change restart takes the device down and up again.
        if (letter != 0) impl_->queue(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypVolume);
        impl_->queue(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypDeviceInterface);
        impl_->queue(platform::kDbtDevNodesChanged, 0);
        impl_->queue(platform::kDbtDeviceArrival, platform::kDbtDevtypDeviceInterface);
        if (letter != 0) impl_->queue(platform::kDbtDeviceArrival, platform::kDbtDevtypVolume);
        return true;
    }
    return false;
}

std::vector<std::u16string> Machine::mountedVolumes(uint32_t usbDevnode) {
    std::vector<std::u16string> names;
    for (const auto& d : impl_->devices) {
        if (!d->plugged || usbDevnode == 0 || d->usbNode != usbDevnode || d->kind != DeviceKind::Stick) continue;
        if (!d->stick().publicDiskMounted) continue;
        names.push_back(d->diskLetter != 0 ? std::u16string{d->diskLetter, u':'} : d->storageInterfacePath(false));
    }
    return names;
}

}  // namespace sim
