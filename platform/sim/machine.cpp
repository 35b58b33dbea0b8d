#include "platform/sim/machine.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/kvtypes.h"
#include "kvconfig.h"
#include "platform/codepage.h"
#include "platform/sim/machine_text.h"

namespace sim {

namespace fs = std::filesystem;
using platform::Access;
using platform::InterfaceClass;
using platform::IoResult;
using text::DeviceKind;

namespace {

constexpr uint32_t kBusAtapi = 2;
constexpr uint32_t kBusSata = 11;
constexpr uint32_t kBusUsb = 7;
constexpr uint64_t kSystemDiskBytes = 64ull << 30;

constexpr const char16_t* kGuidDisk = u"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char16_t* kGuidCdrom = u"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char16_t* kGuidUsbDevice = u"{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr const char16_t* kGuidUsbHub = u"{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
// Setup classes, for the driver keys.
constexpr const char16_t* kClassDisk = u"{4d36e967-e325-11ce-bfc1-08002be10318}";
constexpr const char16_t* kClassCdrom = u"{4d36e965-e325-11ce-bfc1-08002be10318}";
constexpr const char16_t* kClassUsb = u"{36fc9e60-c465-11cf-8056-444553540000}";

constexpr uint32_t kRootNode = 1;
constexpr uint32_t kStorageControllerNode = 2;
constexpr uint32_t kUsbControllerNode = 3;
constexpr uint32_t kFirstFreeNode = 16;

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

void setError(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
}

std::string errnoText(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

bool cdbTagIs(const uint8_t* cdb, const char* tag) { return std::memcmp(cdb + 12, tag, 4) == 0; }

}  // namespace

// One device of the machine. Its numbers (device nodes, device numbers) are given when the
// device first joins the machine and stay for the session, as a real system keeps them.
struct Device {
    std::string name;
    DeviceKind kind = DeviceKind::Stick;
    bool system = false;  // the system disk
    fs::path dir;
    text::DeviceDescription description;
    bool plugged = false;
    uint64_t generation = 0;  // bumped at each unplug, so that older handles go stale

    uint32_t usbNode = 0, diskNode = 0, cdNode = 0;  // 0: the device has no such part
    uint32_t diskNumber = 0, cdNumber = 0;
    char16_t diskLetter = 0, cdLetter = 0;
    char16_t lastDiskLetter = 0, lastCdLetter = 0;
    uint32_t hub = 0;
    int port = kAutoPort;

    // Stick
    std::unique_ptr<FileFlash> flash;
    std::unique_ptr<KvController> controller;
    uint64_t commands = 0;
    uint32_t writesOk = 0, readsOk = 0;
    // Tries each fault has failed, for the faults that recover.
    uint32_t writesFailed = 0, readsFailed = 0, subCodesFailed = 0, timeoutsFailed = 0;
    std::vector<CommandRecord> log;
    // Optical drive: the image, kept open.
    int imageFd = -1;
    uint64_t imageBytes = 0;
    // Ordinary USB disk
    std::unique_ptr<FileFlash> diskImage;

    ~Device() {
        if (imageFd >= 0) ::close(imageFd);
    }

    const StickConfig& stick() const { return description.stick; }
    std::string model() const {
        if (system) return "SIM SYSTEM DISK";
        switch (kind) {
        case DeviceKind::Stick: return description.stick.model;
        case DeviceKind::Optical: return description.optical.model;
        case DeviceKind::UsbDisk: return description.usbDisk.model;
        }
        return {};
    }
    bool onUsb() const { return usbNode != 0; }

    std::u16string usbInstanceId() const {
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
    std::u16string serial16() const {
        if (kind == DeviceKind::Stick) return u(stick().serial);
        if (kind == DeviceKind::UsbDisk) return u(description.usbDisk.serial);
        return u"SYSDISK0001";
    }
    std::u16string usbInterfacePath() const {
        std::u16string id = usbInstanceId().substr(4);  // VID_xxxx&PID_yyyy\serial
        std::replace(id.begin(), id.end(), u'\\', u'#');
        return u"\\\\?\\usb#" + lower(id) + u"#" + kGuidUsbDevice;
    }
    std::u16string storageInstanceId(bool cdrom) const {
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
    std::u16string storageInterfacePath(bool cdrom) const {
        std::u16string id = storageInstanceId(cdrom);
        std::replace(id.begin(), id.end(), u'\\', u'#');
        return u"\\\\?\\" + lower(id) + u"#" + (cdrom ? kGuidCdrom : kGuidDisk);
    }
    std::u16string friendlyName(bool cdrom) const {
        if (onUsb()) return u(model()) + u" USB Device";
        return u(model()) + (cdrom ? u" ATA Device" : u" SCSI Disk Device");
    }
    uint32_t busType() const {
        if (onUsb()) return kBusUsb;
        return kind == DeviceKind::Optical ? kBusAtapi : kBusSata;
    }
};

struct Hub {
    uint32_t devnode = 0;
    std::u16string instanceId;
    std::u16string path;
};

struct Node {
    uint32_t parent = 0;
    std::u16string instanceId;
    std::optional<std::u16string> friendlyName;
    std::u16string driver;
};

enum class Role : uint8_t { Disk, Cdrom, UsbDevice, Hub, Bare };

struct Machine::Impl : std::enable_shared_from_this<Machine::Impl> {
    fs::path folder;
    bool fakeClock = false;
    MachineSettings settings;
    std::vector<std::string> warnings;
    std::vector<std::shared_ptr<Device>> devices;  // the system disk first, then by load or add order
    std::vector<Hub> hubs;
    std::vector<BareVolume> bareVolumes;
    std::map<uint32_t, Node> nodes;
    uint32_t nextNode = kFirstFreeNode;
    uint32_t nextDiskNumber = 0, nextCdNumber = 0;
    bool recording = false;

    std::vector<uint32_t> pauses;
    uint64_t virtualMs = 0;
    std::mt19937 random{std::random_device{}()};

    std::function<void(const platform::DeviceChange&)> listener;
    std::vector<platform::DeviceChange> pending;
    int epollFd = -1, eventFd = -1, inotifyFd = -1;

    std::shared_ptr<std::set<std::u16string>> instanceNames = std::make_shared<std::set<std::u16string>>();
    std::vector<text::RegistryValue> registry;
    std::unique_ptr<platform::CodePage> codePage;

    ~Impl() {
        for (int fd : {epollFd, eventFd, inotifyFd})
            if (fd >= 0) ::close(fd);
    }

    // ---------------------------------------------------------------- events

    void queue(uint32_t event, uint32_t deviceType) {
        pending.push_back({event, deviceType});
        if (eventFd >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
        }
    }

    void queueArrival(const Device& d) {
        queue(platform::kDbtDevNodesChanged, 0);
        for (int i = 0; i < (d.onUsb() ? 1 : 0) + (d.cdNode ? 1 : 0) + (d.diskNode ? 1 : 0); ++i)
            queue(platform::kDbtDeviceArrival, platform::kDbtDevtypDeviceInterface);
        for (char16_t l : {d.cdLetter, d.diskLetter})
            if (l != 0) queue(platform::kDbtDeviceArrival, platform::kDbtDevtypVolume);
    }

    void queueRemoval(const Device& d, char16_t cdLetter, char16_t diskLetter) {
        for (char16_t l : {cdLetter, diskLetter})
            if (l != 0) queue(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypVolume);
        for (int i = 0; i < (d.onUsb() ? 1 : 0) + (d.cdNode ? 1 : 0) + (d.diskNode ? 1 : 0); ++i)
            queue(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypDeviceInterface);
        queue(platform::kDbtDevNodesChanged, 0);
    }

    // ---------------------------------------------------------------- letters and nodes

    bool letterTaken(char16_t l) const {
        if (l == u'C') return true;
        for (const auto& b : bareVolumes)
            if (b.letter == l) return true;
        for (const auto& d : devices)
            if (d->diskLetter == l || d->cdLetter == l) return true;
        return false;
    }

    char16_t takeLetter(char16_t previous) {
        if (previous != 0 && !letterTaken(previous)) return previous;
        for (char16_t l = u'D'; l <= u'Z'; ++l)
            if (!letterTaken(l)) return l;
        return 0;  // out of letters: the volume stays without one
    }

    Hub& hubAt(uint32_t index) {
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

    bool portTaken(uint32_t hub, int port, const Device* except) const {
        for (const auto& d : devices)
            if (d.get() != except && d->plugged && d->onUsb() && d->hub == hub && d->port == port) return true;
        return false;
    }

    void assignNumbers(Device& d) {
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

    bool connect(Device& d, std::string* error) {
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

    void disconnect(Device& d) {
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

    std::shared_ptr<Device> find(const std::string& name) const {
        for (const auto& d : devices)
            if (!d->system && d->name == name) return d;
        return nullptr;
    }

    // Inspection also knows the system disk.
    std::shared_ptr<Device> inspect(const std::string& name) const {
        if (name == kSystemDiskName && !devices.empty()) return devices.front();
        return find(name);
    }

    // ---------------------------------------------------------------- persistence

    bool saveDescription(Device& d, std::string* error) {
        d.description.plugged = d.plugged;
        d.description.cdromLetter = d.cdLetter != 0 ? d.cdLetter : d.lastCdLetter;
        d.description.diskLetter = d.diskLetter != 0 ? d.diskLetter : d.lastDiskLetter;
        return text::writeFileAtomic(d.dir / text::kDescriptionFile, text::formatDescription(d.description), error);
    }

    void saveControllerState(Device& d) {
        std::vector<uint8_t> bytes = d.controller->saveState();
        std::string err;
        if (!text::writeFileAtomic(d.dir / text::kStateFile,
                                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                   &err))
            std::cerr << "kvsim machine: " << err << "\n";
        // Other machines on the folder (kvsim, a running program) take the new store up.
        bumpChangeCounter(folder);
    }

    // The controller store as the folder holds it, when another machine changed it: a
    // store that cannot be read leaves the one in memory.
    void takeStoredState(Device& d) {
        auto bytes = text::readFile(d.dir / text::kStateFile, nullptr);
        if (!bytes) return;
        std::vector<uint8_t> stored(bytes->begin(), bytes->end());
        if (stored == d.controller->saveState()) return;
        if (!d.controller->loadState(stored)) warnings.push_back((d.dir / text::kStateFile).string() + ": not a controller store");
    }

    bool openOpticalImage(Device& d, std::string* error) {
        if (d.imageFd >= 0) ::close(d.imageFd);
        d.imageFd = -1;
        d.imageBytes = 0;
        const fs::path& image = d.description.optical.image;
        if (image.empty()) return true;
        int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            setError(error, errnoText("cannot open the image", image));
            if (fd >= 0) ::close(fd);
            return false;
        }
        d.imageFd = fd;
        d.imageBytes = static_cast<uint64_t>(st.st_size);
        return true;
    }

    // Makes a device from its folder; the caller adds it to the machine.
    std::shared_ptr<Device> loadDevice(const std::string& name, std::string* error) {
        auto d = std::make_shared<Device>();
        d->name = name;
        d->dir = folder / name;
        auto content = text::readFile(d->dir / text::kDescriptionFile, error);
        if (!content) return nullptr;
        std::string why;
        auto description = text::parseDescription(*content, &why);
        if (!description) {
            setError(error, (d->dir / text::kDescriptionFile).string() + ": " + why);
            return nullptr;
        }
        d->description = *description;
        d->kind = description->kind;
        d->lastCdLetter = description->cdromLetter;
        d->lastDiskLetter = description->diskLetter;
        if (d->kind == DeviceKind::Stick) {
            StickConfig& s = d->description.stick;
            if (s.vendorId == 0) s.vendorId = defaultVendorId();
            if (s.serial.empty()) s.serial = serialFromName(name);
            d->flash = FileFlash::open(d->dir / text::kFlashFile, &why);
            if (!d->flash) {
                setError(error, why);
                return nullptr;
            }
            if (!makeController(*d, error)) return nullptr;
            fs::path state = d->dir / text::kStateFile;
            std::error_code ec;
            if (fs::exists(state, ec)) {
                auto bytes = text::readFile(state, error);
                if (!bytes) return nullptr;
                if (!d->controller->loadState(std::vector<uint8_t>(bytes->begin(), bytes->end()))) {
                    setError(error, state.string() + ": not a controller store");
                    return nullptr;
                }
            }
        } else if (d->kind == DeviceKind::Optical) {
            if (!openOpticalImage(*d, error)) return nullptr;
        } else {
            UsbDiskConfig& c = d->description.usbDisk;
            if (c.serial.empty()) c.serial = serialFromName(name);
            d->diskImage = FileFlash::open(d->dir / text::kDiskImageFile, &why);
            if (!d->diskImage) {
                setError(error, why);
                return nullptr;
            }
        }
        return d;
    }

    bool makeController(Device& d, std::string* error) {
        uint64_t need = d.stick().controller.totalSectors * kv::kSectorSize;
        if (d.flash->sizeBytes() < need) {
            setError(error, (d.dir / text::kFlashFile).string() + ": smaller than the stick's " +
                                std::to_string(d.stick().controller.totalSectors) + " sectors");
            return false;
        }
        std::weak_ptr<Impl> self = weak_from_this();
        d.controller = std::make_unique<KvController>(d.stick().controller, *d.flash, [self]() -> uint16_t {
            auto impl = self.lock();
            return impl ? static_cast<uint16_t>(impl->random()) : 0x1234;
        });
        Device* dev = &d;
        d.controller->setStateChanged([self, dev] {
            if (auto impl = self.lock()) impl->saveControllerState(*dev);
        });
        return true;
    }

    static uint16_t defaultVendorId() {
        std::u16string id = kv::config::kUsbVendorId;
        uint16_t v = 0;
        for (char16_t c : id) v = static_cast<uint16_t>(v * 16 + (c <= u'9' ? c - u'0' : c - u'A' + 10));
        return v;
    }

    static std::string serialFromName(const std::string& name) {
        std::string s;
        for (char c : name)
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) s.push_back(c);
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
        return "KV" + s.substr(0, 30);
    }

    bool newDeviceFolder(const std::string& name, std::string* error) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name == "home" || name == kSystemDiskName) {
            setError(error, "bad device name \"" + name + "\"");
            return false;
        }
        fs::path dir = folder / name;
        std::error_code ec;
        if (fs::exists(dir, ec)) {
            setError(error, dir.string() + " exists already");
            return false;
        }
        if (!fs::create_directories(dir, ec)) {
            setError(error, "cannot create " + dir.string() + ": " + ec.message());
            return false;
        }
        return true;
    }

    void removeDeviceFolder(const std::string& name) {
        std::error_code ec;
        fs::remove_all(folder / name, ec);
    }

    std::shared_ptr<Device> newDevice(const std::string& name, DeviceKind kind) {
        auto d = std::make_shared<Device>();
        d->name = name;
        d->dir = folder / name;
        d->kind = kind;
        d->description.kind = kind;
        return d;
    }

    // The last step of adding a device from a program: undone whole when a step failed.
    bool finishAdd(const std::shared_ptr<Device>& d, bool ok) {
        if (!ok) {
            if (!devices.empty() && devices.back() == d) devices.pop_back();
            removeDeviceFolder(d->name);
            return false;
        }
        bumpChangeCounter(folder);
        return true;
    }

    bool addDevice(std::shared_ptr<Device> d, bool plugged, std::string* error) {
        devices.push_back(d);
        if (plugged && !connect(*d, error)) {
            devices.pop_back();
            return false;
        }
        return true;
    }

    // Picks up what another process changed in the folder: devices added, removed,
    // plugged, unplugged, a new optical image, new faults.
    void reload() {
        std::vector<std::string> names = deviceFolders();
        for (const auto& d : std::vector<std::shared_ptr<Device>>(devices)) {
            if (d->system) continue;
            if (std::find(names.begin(), names.end(), d->name) == names.end()) {
                disconnect(*d);
                devices.erase(std::find(devices.begin(), devices.end(), d));
            }
        }
        for (const auto& name : names) {
            auto d = find(name);
            if (!d) {
                std::string err;
                auto fresh = loadDevice(name, &err);
                if (!fresh) {
                    warnings.push_back(err);
                    continue;
                }
                bool plugged = fresh->description.plugged;
                if (!addDevice(fresh, plugged, &err)) warnings.push_back(err);
                continue;
            }
            auto content = text::readFile(d->dir / text::kDescriptionFile, nullptr);
            if (!content) continue;
            auto desc = text::parseDescription(*content, nullptr);
            if (!desc || desc->kind != d->kind) continue;
            if (d->kind == DeviceKind::Stick) {
                // Counters run from the moment a fault is set.
                if (faultTexts(desc->stick.faults) != faultTexts(d->description.stick.faults)) {
                    d->commands = 0;
                    d->writesOk = d->readsOk = 0;
                    d->writesFailed = d->readsFailed = d->subCodesFailed = d->timeoutsFailed = 0;
                }
                d->description.stick.faults = desc->stick.faults;
                d->description.stick.publicDiskMounted = desc->stick.publicDiskMounted;
                takeStoredState(*d);
            }
            if (d->kind == DeviceKind::Optical && desc->optical.image != d->description.optical.image) {
                d->description.optical.image = desc->optical.image;
                std::string err;
                if (!openOpticalImage(*d, &err)) warnings.push_back(err);
                if (d->plugged && d->cdLetter != 0) {  // a new medium: Windows announces the volume again
                    queue(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypVolume);
                    queue(platform::kDbtDeviceArrival, platform::kDbtDevtypVolume);
                }
            }
            if (desc->plugged && !d->plugged) {
                // The machine that plugged it gave the letters; this one gives the same.
                if (desc->cdromLetter != 0) d->lastCdLetter = desc->cdromLetter;
                if (desc->diskLetter != 0) d->lastDiskLetter = desc->diskLetter;
                std::string err;
                if (!connect(*d, &err)) warnings.push_back(err);
            } else if (!desc->plugged && d->plugged) {
                disconnect(*d);
            }
        }
    }

    std::vector<std::string> deviceFolders() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (it->is_directory(e2) && fs::exists(it->path() / text::kDescriptionFile, e2))
                names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // ---------------------------------------------------------------- the stick's command stream

    // wire: the block came over USB, which carries neither the host's path nor its time-out.
    IoResult stickCommand(const std::shared_ptr<Device>& d, const platform::PassThrough& r, bool wire = false) {
        ++d->commands;
        const StickFaults& f = d->stick().faults;
        IoResult result = runStickCommand(*d, f, r, wire);
        if (recording) {
            CommandRecord rec;
            std::copy_n(r.cdb, std::min<size_t>(r.cdbLength, 16), rec.cdb.begin());
            rec.dataLength = r.dataLength;
            rec.direct = r.direct;
            rec.ok = result.ok;
            d->log.push_back(rec);
        }
        if (f.unplugAfter && d->commands >= *f.unplugAfter && d->plugged) {
            disconnect(*d);
            std::string err;
            if (!saveDescription(*d, &err)) std::cerr << "kvsim machine: " << err << "\n";
        }
        return result;
    }

    IoResult runStickCommand(Device& d, const StickFaults& f, const platform::PassThrough& r, bool wire) {
        auto execute = [&] { return wire ? d.controller->executeFromWire(r) : d.controller->execute(r); };
        if (r.cdb == nullptr || r.cdbLength < 16) return execute();
        const uint8_t* cdb = r.cdb;
        // A fault that fails this try, counted against its tries.
        auto fails = [](const std::optional<uint32_t>& tries, uint32_t& failed) {
            if (tries && failed >= *tries) return false;
            ++failed;
            return true;
        };
        if (f.timeoutAfter && d.commands > *f.timeoutAfter && fails(f.timeoutTries, d.timeoutsFailed)) {
            sleep(r.timeoutSeconds * 1000);
            return {false, platform::kErrorSemTimeout};
        }
        if (f.noInquiry && cdbTagIs(cdb, "INQU") && cdb[2] == 0x00) {
            if (r.data != nullptr && r.direction == platform::Direction::FromDevice)
                std::memset(r.data, 0, r.dataLength);
            return {true, 0};
        }
        if (f.failSubCode && cdb[2] == f.failSubCode->subCode &&
            (f.failSubCode->tag.empty() || cdbTagIs(cdb, f.failSubCode->tag.c_str())) &&
            fails(f.subCodeTries, d.subCodesFailed))
            return {false, platform::kErrorIoDevice};
        bool pm = cdbTagIs(cdb, "P.M.");
        bool areaWrite = pm && cdb[2] == 0x00 && f.failWrites && cdb[3] == f.failWrites->area;
        bool areaRead = pm && cdb[2] == 0x03 && f.failReads && cdb[3] == f.failReads->area;
        if (areaWrite && d.writesOk >= f.failWrites->afterPieces && fails(f.writeTries, d.writesFailed))
            return {false, platform::kErrorIoDevice};
        if (areaRead && d.readsOk >= f.failReads->afterPieces && fails(f.readTries, d.readsFailed))
            return {false, platform::kErrorIoDevice};
        IoResult result = execute();
        if (result.ok && areaWrite) ++d.writesOk;
        if (result.ok && areaRead) ++d.readsOk;
        return result;
    }

    // ---------------------------------------------------------------- time

    void sleep(uint32_t ms) {
        if (fakeClock) {
            pauses.push_back(ms);
            virtualMs += ms;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    // ---------------------------------------------------------------- code pages

    // The converter of the code page the settings name now.
    platform::CodePage& currentCodePage() {
        if (!codePage || codePage->number() != settings.codePage)
            codePage = std::make_unique<platform::CodePage>(settings.codePage);
        return *codePage;
    }
};

// ==================================================================== handles

namespace {

class SimHandle : public platform::DeviceHandle {
public:
    SimHandle(std::weak_ptr<Machine::Impl> machine, std::shared_ptr<Device> device, Role role, Access access,
              uint32_t index)
        : machine_(std::move(machine)),
          device_(std::move(device)),
          role_(role),
          access_(access),
          index_(index),
          generation_(device_ ? device_->generation : 0) {}

    IoResult passThrough(const platform::PassThrough& request) override {
        auto m = machine_.lock();
        if (!m) return {false, platform::kErrorInvalidHandle};
        if (!present()) return {false, platform::kErrorDeviceNotConnected};
        if (role_ != Role::Disk && role_ != Role::Cdrom) return {false, platform::kErrorInvalidParameter};
        if (access_ != Access::ReadWrite) return {false, platform::kErrorAccessDenied};
        if (device_->kind == DeviceKind::Stick) return m->stickCommand(device_, request);
        ++device_->commands;
        // A device without the vendor command set rejects the block; the call itself goes
        // through and no data comes back.
        if (request.data != nullptr && request.direction == platform::Direction::FromDevice)
            std::memset(request.data, 0, request.dataLength);
        return {true, 0};
    }

    std::optional<uint32_t> storageDeviceNumber() override {
        auto m = machine_.lock();
        if (!m || !present()) return std::nullopt;
        if (role_ == Role::Disk) return device_->diskNumber;
        if (role_ == Role::Cdrom) return device_->cdNumber;
        if (role_ == Role::Bare && index_ < m->bareVolumes.size()) return m->bareVolumes[index_].deviceNumber;
        return std::nullopt;
    }

    std::optional<uint32_t> adapterBusType() override {
        auto m = machine_.lock();
        if (!m || !present()) return std::nullopt;
        if (role_ == Role::Disk || role_ == Role::Cdrom) return device_->busType();
        if (role_ == Role::Bare && index_ < m->bareVolumes.size()) return m->bareVolumes[index_].busType;
        return std::nullopt;
    }

    std::optional<std::u16string> connectionDriverKey(uint32_t connection) override {
        auto m = machine_.lock();
        if (!m || role_ != Role::Hub || connection > 7) return std::nullopt;
        for (const auto& d : m->devices)
            if (d->plugged && d->onUsb() && d->hub == index_ && d->port == static_cast<int>(connection))
                return m->nodes.at(d->usbNode).driver;
        return std::nullopt;  // nothing on that connection: the hub has no name to give
    }

    IoResult read(uint64_t offset, void* buffer, uint32_t length, uint32_t& bytesRead) override {
        bytesRead = 0;
        auto m = machine_.lock();
        if (!m) return {false, platform::kErrorInvalidHandle};
        if (!present()) return {false, platform::kErrorDeviceNotConnected};
        if (role_ != Role::Disk && role_ != Role::Cdrom) return {false, platform::kErrorInvalidParameter};
        if (access_ == Access::None) return {false, platform::kErrorAccessDenied};
        if (length != 0 && buffer == nullptr) return {false, platform::kErrorInvalidParameter};
        Device& d = *device_;
        uint64_t size = 0;
        auto take = [&](uint64_t mediumBytes) {
            size = mediumBytes;
            return offset >= size ? 0u : static_cast<uint32_t>(std::min<uint64_t>(length, size - offset));
        };
        if (d.kind == DeviceKind::Stick) {
            StorageUnit unit = role_ == Role::Cdrom ? StorageUnit::Cdrom : StorageUnit::Disk;
            std::optional<Extent> e = d.controller->unitMedium(unit);
            if (!e || e->sectors == 0) return {false, platform::kErrorNotReady};
            uint32_t n = take(e->sectors * kv::kSectorSize);
            if (n != 0 && !d.controller->readUnit(unit, offset, buffer, n)) return {false, platform::kErrorIoDevice};
            bytesRead = n;
            return {true, 0};
        }
        if (d.kind == DeviceKind::Optical) {
            if (d.imageFd < 0) return {false, platform::kErrorNotReady};
            uint32_t n = take(d.imageBytes);
            uint32_t done = 0;
            while (done < n) {
                ssize_t got = ::pread(d.imageFd, static_cast<uint8_t*>(buffer) + done, n - done,
                                      static_cast<off_t>(offset + done));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return {false, platform::kErrorIoDevice};
                if (got == 0) break;  // the image shrank under us
                done += static_cast<uint32_t>(got);
            }
            bytesRead = done;
            return {true, 0};
        }
        if (d.diskImage) {
            uint32_t n = take(d.diskImage->sizeBytes());
            if (n != 0 && !d.diskImage->read(offset, buffer, n)) return {false, platform::kErrorIoDevice};
            bytesRead = n;
            return {true, 0};
        }
        uint32_t n = take(kSystemDiskBytes);  // the system disk: its content is no concern here
        std::memset(buffer, 0, n);
        bytesRead = n;
        return {true, 0};
    }

private:
    bool present() const {
        if (role_ == Role::Hub || role_ == Role::Bare) return true;
        return device_ && device_->plugged && device_->generation == generation_;
    }

    std::weak_ptr<Machine::Impl> machine_;
    std::shared_ptr<Device> device_;
    Role role_;
    Access access_;
    uint32_t index_;  // hub index, bare volume index
    uint64_t generation_;
};

// The name is held within this process and, through a lock file in the machine's folder,
// against every other program running on the same machine.
class NameGuard : public platform::InstanceGuard {
public:
    NameGuard(std::shared_ptr<std::set<std::u16string>> names, std::u16string name, int lockFd)
        : names_(std::move(names)), name_(std::move(name)), lockFd_(lockFd) {}
    ~NameGuard() override {
        names_->erase(name_);
        ::close(lockFd_);
    }

private:
    std::shared_ptr<std::set<std::u16string>> names_;
    std::u16string name_;
    int lockFd_;
};

std::u16string normalizedKey(std::u16string_view key) {
    std::u16string k(key);
    while (!k.empty() && k.back() == u'\\') k.pop_back();
    while (!k.empty() && k.front() == u'\\') k.erase(k.begin());
    return k;
}

const char* hiveName(platform::Hive h) { return h == platform::Hive::LocalMachine ? "HKLM" : "HKCU"; }

}  // namespace

// ==================================================================== Machine

Machine::Machine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Machine::~Machine() = default;

std::unique_ptr<Machine> Machine::open(const fs::path& folder, bool fakeClock, std::string* error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) {
        setError(error, "cannot use " + folder.string() + " as a machine folder");
        return nullptr;
    }
    auto impl = std::make_shared<Impl>();
    impl->folder = fs::absolute(folder, ec);
    impl->fakeClock = fakeClock;
    fs::path settingsFile = impl->folder / text::kSettingsFile;
    if (fs::exists(settingsFile, ec)) {
        auto content = text::readFile(settingsFile, error);
        if (!content) return nullptr;
        std::string why;
        auto s = text::parseSettings(*content, &why);
        if (!s) {
            setError(error, settingsFile.string() + ": " + why);
            return nullptr;
        }
        impl->settings = *s;
    }
    fs::path registryFile = impl->folder / text::kRegistryFile;
    if (fs::exists(registryFile, ec)) {
        auto content = text::readFile(registryFile, error);
        if (!content) return nullptr;
        impl->registry = text::parseRegistry(*content);
    }
    fs::create_directories(impl->folder / "home" / "Templates", ec);

    impl->nodes[kRootNode] = Node{0, u"HTREE\\ROOT\\0", std::nullopt, u""};
    impl->nodes[kStorageControllerNode] =
        Node{kRootNode, u"PCI\\VEN_8086&DEV_A102&SUBSYS_00000000&REV_31\\3&11583659&0&B8", std::nullopt,
             u"{4d36e96a-e325-11ce-bfc1-08002be10318}\\0000"};
    impl->nodes[kUsbControllerNode] =
        Node{kRootNode, u"PCI\\VEN_8086&DEV_A12F&SUBSYS_00000000&REV_31\\3&11583659&0&A0", std::nullopt,
             u"{36fc9e60-c465-11cf-8056-444553540000}\\0000"};
    impl->hubAt(0);

    auto system = std::make_shared<Device>();
    system->name = kSystemDiskName;
    system->system = true;
    system->kind = DeviceKind::UsbDisk;
    impl->addDevice(system, true, nullptr);

    // Internal drives take their letters before the USB devices, as at a real start.
    std::vector<std::shared_ptr<Device>> loaded;
    for (const auto& name : impl->deviceFolders()) {
        std::string why;
        auto d = impl->loadDevice(name, &why);
        if (!d) {
            impl->warnings.push_back(why);
            continue;
        }
        loaded.push_back(d);
    }
    std::stable_partition(loaded.begin(), loaded.end(),
                          [](const auto& d) { return d->kind == DeviceKind::Optical; });
    // Letters given before are given again first, so no device without one takes them.
    std::stable_partition(loaded.begin(), loaded.end(),
                          [](const auto& d) { return d->lastCdLetter != 0 || d->lastDiskLetter != 0; });
    for (const auto& d : loaded) {
        std::string why;
        if (!impl->addDevice(d, d->description.plugged, &why)) impl->warnings.push_back(why);
    }
    impl->pending.clear();  // devices present at start raise no events

    impl->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    impl->eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->epollFd >= 0) {
        for (int fd : {impl->eventFd, impl->inotifyFd}) {
            if (fd < 0) continue;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, fd, &ev);
        }
    }
    if (impl->inotifyFd >= 0)
        ::inotify_add_watch(impl->inotifyFd, impl->folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    return std::unique_ptr<Machine>(new Machine(std::move(impl)));
}

const fs::path& Machine::folder() const { return impl_->folder; }
const MachineSettings& Machine::settings() const { return impl_->settings; }
const std::vector<std::string>& Machine::warnings() const { return impl_->warnings; }

bool Machine::setSettings(const MachineSettings& settings, std::string* error) {
    if (!text::writeFileAtomic(impl_->folder / text::kSettingsFile, text::formatSettings(settings), error))
        return false;
    bool moveSystemDisk = settings.systemDiskOnUsb != impl_->settings.systemDiskOnUsb;
    impl_->settings = settings;
    if (moveSystemDisk) {
        Device& system = *impl_->devices.front();
        impl_->disconnect(system);
        system.usbNode = 0;
        impl_->connect(system, nullptr);
        impl_->pending.clear();  // the system disk does not come and go
    }
    return true;
}

bool Machine::addStick(const std::string& name, const StickConfig& config, std::string* error) {
    if (config.controller.totalSectors == 0) {
        setError(error, "a stick needs a size");
        return false;
    }
    if (!text::checkStick(config, error) || !impl_->newDeviceFolder(name, error)) return false;
    auto d = impl_->newDevice(name, DeviceKind::Stick);
    d->description.stick = config;
    StickConfig& s = d->description.stick;
    if (s.vendorId == 0) s.vendorId = Impl::defaultVendorId();
    if (s.serial.empty()) s.serial = Impl::serialFromName(name);
    d->flash = FileFlash::create(d->dir / text::kFlashFile, s.controller.totalSectors * kv::kSectorSize, error);
    return impl_->finishAdd(d, d->flash && impl_->makeController(*d, error) && impl_->saveDescription(*d, error) &&
                                   impl_->addDevice(d, true, error) && impl_->saveDescription(*d, error));
}

bool Machine::addOpticalDrive(const std::string& name, const OpticalConfig& config, std::string* error) {
    if (!impl_->newDeviceFolder(name, error)) return false;
    auto d = impl_->newDevice(name, DeviceKind::Optical);
    d->description.optical = config;
    if (!config.image.empty()) {
        std::error_code ec;
        d->description.optical.image = fs::absolute(config.image, ec);
    }
    return impl_->finishAdd(d, impl_->openOpticalImage(*d, error) && impl_->addDevice(d, true, error) &&
                                   impl_->saveDescription(*d, error));
}

bool Machine::addUsbDisk(const std::string& name, const UsbDiskConfig& config, std::string* error) {
    if (config.sizeBytes == 0 || config.sizeBytes % kv::kSectorSize != 0) {
        setError(error, "a disk's size is a whole number of 512-byte sectors");
        return false;
    }
    if (!text::checkUsbDisk(config, error) || !impl_->newDeviceFolder(name, error)) return false;
    auto d = impl_->newDevice(name, DeviceKind::UsbDisk);
    d->description.usbDisk = config;
    if (d->description.usbDisk.serial.empty()) d->description.usbDisk.serial = Impl::serialFromName(name);
    d->diskImage = FileFlash::create(d->dir / text::kDiskImageFile, config.sizeBytes, error);
    return impl_->finishAdd(d, d->diskImage && impl_->addDevice(d, true, error) && impl_->saveDescription(*d, error));
}

void Machine::addBareVolume(const BareVolume& volume) {
    impl_->bareVolumes.push_back(volume);
    impl_->queue(platform::kDbtDeviceArrival, platform::kDbtDevtypVolume);
}

bool Machine::loadOpticalImage(const std::string& name, const fs::path& image, std::string* error) {
    auto d = impl_->find(name);
    if (!d || d->kind != DeviceKind::Optical) {
        setError(error, "no optical drive \"" + name + "\"");
        return false;
    }
    std::error_code ec;
    fs::path old = d->description.optical.image;
    d->description.optical.image = image.empty() ? fs::path() : fs::absolute(image, ec);
    if (!impl_->openOpticalImage(*d, error)) {
        d->description.optical.image = old;
        impl_->openOpticalImage(*d, nullptr);
        return false;
    }
    if (!impl_->saveDescription(*d, error)) return false;
    if (d->plugged && d->cdLetter != 0) {
        impl_->queue(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypVolume);
        impl_->queue(platform::kDbtDeviceArrival, platform::kDbtDevtypVolume);
    }
    bumpChangeCounter(impl_->folder);
    return true;
}

bool Machine::setMounted(const std::string& name, bool mounted, std::string* error) {
    auto d = impl_->find(name);
    if (!d || d->kind != DeviceKind::Stick) {
        setError(error, "no stick \"" + name + "\"");
        return false;
    }
    d->description.stick.publicDiskMounted = mounted;
    if (!impl_->saveDescription(*d, error)) return false;
    bumpChangeCounter(impl_->folder);
    return true;
}

bool Machine::setFaults(const std::string& name, const StickFaults& faults, std::string* error) {
    auto d = impl_->find(name);
    if (!d || d->kind != DeviceKind::Stick) {
        setError(error, "no stick \"" + name + "\"");
        return false;
    }
    d->description.stick.faults = faults;
    d->writesOk = d->readsOk = 0;
    d->writesFailed = d->readsFailed = d->subCodesFailed = d->timeoutsFailed = 0;
    d->commands = 0;
    if (!impl_->saveDescription(*d, error)) return false;
    bumpChangeCounter(impl_->folder);
    return true;
}

bool Machine::plug(const std::string& name, std::string* error) {
    auto d = impl_->find(name);
    if (!d) {
        setError(error, "no device \"" + name + "\"");
        return false;
    }
    if (!impl_->connect(*d, error) || !impl_->saveDescription(*d, error)) return false;
    bumpChangeCounter(impl_->folder);
    return true;
}

bool Machine::unplug(const std::string& name, std::string* error) {
    auto d = impl_->find(name);
    if (!d) {
        setError(error, "no device \"" + name + "\"");
        return false;
    }
    impl_->disconnect(*d);
    if (!impl_->saveDescription(*d, error)) return false;
    bumpChangeCounter(impl_->folder);
    return true;
}

std::vector<std::string> Machine::deviceNames() const {
    std::vector<std::string> out;
    for (const auto& d : impl_->devices)
        if (!d->system) out.push_back(d->name);
    return out;
}

bool Machine::isStick(const std::string& name) const {
    auto d = impl_->find(name);
    return d && d->kind == DeviceKind::Stick;
}

bool Machine::isPlugged(const std::string& name) const {
    auto d = impl_->inspect(name);
    return d && d->plugged;
}

KvController* Machine::controller(const std::string& name) {
    auto d = impl_->find(name);
    return d ? d->controller.get() : nullptr;
}

const StickConfig* Machine::stickConfig(const std::string& name) const {
    auto d = impl_->find(name);
    return d && d->kind == DeviceKind::Stick ? &d->description.stick : nullptr;
}

fs::path Machine::flashImagePath(const std::string& name) const {
    auto d = impl_->find(name);
    if (!d) return {};
    if (d->kind == DeviceKind::Stick) return d->dir / text::kFlashFile;
    if (d->kind == DeviceKind::UsbDisk) return d->dir / text::kDiskImageFile;
    return {};
}

std::u16string Machine::diskInterfacePath(const std::string& name) const {
    auto d = impl_->inspect(name);
    return d && d->diskNode != 0 ? d->storageInterfacePath(false) : std::u16string();
}

std::u16string Machine::cdromInterfacePath(const std::string& name) const {
    auto d = impl_->inspect(name);
    return d && d->cdNode != 0 ? d->storageInterfacePath(true) : std::u16string();
}

std::optional<char16_t> Machine::diskLetter(const std::string& name) const {
    auto d = impl_->inspect(name);
    if (!d || d->diskLetter == 0) return std::nullopt;
    return d->diskLetter;
}

std::optional<char16_t> Machine::cdromLetter(const std::string& name) const {
    auto d = impl_->inspect(name);
    if (!d || d->cdLetter == 0) return std::nullopt;
    return d->cdLetter;
}

platform::Handle Machine::openStick(const std::string& name) {
    auto d = impl_->find(name);
    if (!d || d->kind != DeviceKind::Stick || !d->plugged) return nullptr;
    return std::make_unique<SimHandle>(impl_, d, Role::Cdrom, Access::ReadWrite, 0);
}

IoResult Machine::wireCommand(const std::string& name, const platform::PassThrough& request) {
    auto d = impl_->find(name);
    if (!d || d->kind != DeviceKind::Stick) return {false, platform::kErrorInvalidHandle};
    if (!d->plugged) return {false, platform::kErrorDeviceNotConnected};
    return impl_->stickCommand(d, request, true);
}

uint64_t Machine::commandCount(const std::string& name) const {
    auto d = impl_->inspect(name);
    return d ? d->commands : 0;
}

void Machine::recordCommands(bool on) { impl_->recording = on; }

std::vector<CommandRecord> Machine::commandLog(const std::string& name) const {
    auto d = impl_->inspect(name);
    return d ? d->log : std::vector<CommandRecord>{};
}

void Machine::resetCommandCounts() {
    for (auto& d : impl_->devices) {
        d->commands = 0;
        d->log.clear();
    }
}

const std::vector<uint32_t>& Machine::pauses() const { return impl_->pauses; }
void Machine::clearPauses() { impl_->pauses.clear(); }
uint64_t Machine::virtualMilliseconds() const { return impl_->virtualMs; }

// ---------------------------------------------------------------- drives and devices

platform::OpenResult Machine::open(std::u16string_view path, Access access, platform::Share, bool) {
    auto& m = *impl_;
    bool writeAccess = access == Access::ReadWrite;
    // "\\.\X:"
    if (path.size() == 6 && path.substr(0, 4) == u"\\\\.\\" && path[5] == u':') {
        char16_t letter = path[4];
        if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
        for (uint32_t i = 0; i < m.bareVolumes.size(); ++i)
            if (m.bareVolumes[i].letter == letter)
                return {std::make_unique<SimHandle>(impl_, nullptr, Role::Bare, access, i), 0};
        for (const auto& d : m.devices) {
            if (!d->plugged || (d->diskLetter != letter && d->cdLetter != letter)) continue;
            if (writeAccess && !m.settings.elevated) return {nullptr, platform::kErrorAccessDenied};
            Role role = d->cdLetter == letter ? Role::Cdrom : Role::Disk;
            return {std::make_unique<SimHandle>(impl_, d, role, access, 0), 0};
        }
        return {nullptr, platform::kErrorFileNotFound};
    }
    for (uint32_t i = 0; i < m.hubs.size(); ++i)
        if (text::equalsNoCase(path, m.hubs[i].path))
            return {std::make_unique<SimHandle>(impl_, nullptr, Role::Hub, access, i), 0};
    for (const auto& d : m.devices) {
        if (!d->plugged) continue;
        for (Role role : {Role::Disk, Role::Cdrom, Role::UsbDevice}) {
            std::u16string p;
            if (role == Role::Disk && d->diskNode) p = d->storageInterfacePath(false);
            if (role == Role::Cdrom && d->cdNode) p = d->storageInterfacePath(true);
            if (role == Role::UsbDevice && d->usbNode) p = d->usbInterfacePath();
            if (p.empty() || !text::equalsNoCase(path, p)) continue;
            if (writeAccess && role != Role::UsbDevice && !m.settings.elevated)
                return {nullptr, platform::kErrorAccessDenied};
            return {std::make_unique<SimHandle>(impl_, d, role, access, 0), 0};
        }
    }
    return {nullptr, platform::kErrorFileNotFound};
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

// ---------------------------------------------------------------- shell services

std::optional<std::u16string> Machine::templatesFolder() {
    fs::path p = impl_->folder / "home" / "Templates";
    std::error_code ec;
    if (!fs::is_directory(p, ec)) return std::nullopt;
    return text::fromUtf8(p.string());
}

std::u16string Machine::programFolder() {
    if (!impl_->settings.programFolder.empty()) return text::fromUtf8(impl_->settings.programFolder.string());
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::u16string() : text::fromUtf8(exe.parent_path().string());
}

std::u16string Machine::programFile() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    if (impl_->settings.programFolder.empty()) return text::fromUtf8(exe.string());
    return text::fromUtf8((impl_->settings.programFolder / exe.filename()).string());
}

std::optional<std::array<uint16_t, 4>> Machine::fileVersion(std::u16string_view) {
    std::string v = impl_->settings.programVersion.empty() ? std::string(kv::config::kProgramVersion)
                                                           : impl_->settings.programVersion;
    std::array<uint16_t, 4> parts{};
    size_t i = 0, pos = 0;
    while (i < 4) {
        size_t end = v.find('.', pos);
        std::string piece = v.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (piece.empty() || piece.size() > 5 || piece.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;  // "none", or any text that is not a version
        unsigned long n = std::stoul(piece);
        if (n > 0xFFFF) return std::nullopt;
        parts[i++] = static_cast<uint16_t>(n);
        if (end == std::string::npos) return parts;
        pos = end + 1;
    }
    return std::nullopt;  // a fifth number
}

std::optional<platform::OsVersion> Machine::osVersion() { return impl_->settings.windowsVersion; }

std::optional<std::u16string> Machine::readRegistryString(platform::Hive hive, std::u16string_view key,
                                                          std::u16string_view value) {
    std::u16string k = normalizedKey(key);
    if (hive == platform::Hive::LocalMachine && text::equalsNoCase(value, u"Default") &&
        (text::equalsNoCase(k, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language") ||
         text::equalsNoCase(k, u"SYSTEM\\ControlSet001\\Control\\Nls\\Language")))
        return text::fromUtf8(impl_->settings.languageCode);
    for (const auto& v : impl_->registry)
        if (v.hive == hiveName(hive) && text::equalsNoCase(text::fromUtf8(v.key), k) &&
            text::equalsNoCase(text::fromUtf8(v.name), value))
            return text::fromUtf8(v.data);
    return std::nullopt;
}

bool Machine::writeRegistryString(platform::Hive hive, std::u16string_view key, std::u16string_view value,
                                  std::u16string_view data) {
    for (auto part : {key, value, data})
        for (char16_t c : part)
            if (c == u'\n' || c == u'\r' || c == u'[' || c == u']') return false;
    for (char16_t c : value)
        if (c == u'=') return false;
    std::string k = text::toUtf8(normalizedKey(key));
    auto& reg = impl_->registry;
    auto old = reg;
    auto sameKey = [&](const text::RegistryValue& v) {
        return v.hive == hiveName(hive) && text::equalsNoCase(text::fromUtf8(v.key), text::fromUtf8(k));
    };
    auto it = std::find_if(reg.begin(), reg.end(), [&](const text::RegistryValue& v) {
        return sameKey(v) && text::equalsNoCase(text::fromUtf8(v.name), value);
    });
    if (it != reg.end()) {
        it->data = text::toUtf8(data);
    } else {
        auto last = std::find_if(reg.rbegin(), reg.rend(), sameKey);
        reg.insert(last == reg.rend() ? reg.end() : last.base(),
                   {hiveName(hive), k, text::toUtf8(value), text::toUtf8(data)});
    }
    if (!text::writeFileAtomic(impl_->folder / text::kRegistryFile, text::formatRegistry(reg), nullptr)) {
        reg = old;
        return false;
    }
    return true;
}

uint32_t Machine::probeRegistryWrite(platform::Hive, std::u16string_view) { return impl_->settings.rightsProbeError; }

uint32_t Machine::ansiCodePage() { return impl_->settings.codePage; }

std::u16string Machine::ansiToWide(std::string_view bytes) { return impl_->currentCodePage().toWide(bytes); }

std::string Machine::wideToAnsi(std::u16string_view textIn) { return impl_->currentCodePage().toAnsi(textIn); }

std::unique_ptr<platform::InstanceGuard> Machine::acquireInstance(std::u16string_view name) {
    auto& names = *impl_->instanceNames;
    if (!names.insert(std::u16string(name)).second) return nullptr;
    std::string leaf;
    for (char c : text::toUtf8(name)) leaf += (c == '/' || c == '\0') ? '_' : c;
    const fs::path lockFile = impl_->folder / ("instance-" + leaf + ".lock");
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        names.erase(std::u16string(name));
        return nullptr;
    }
    return std::make_unique<NameGuard>(impl_->instanceNames, std::u16string(name), fd);
}

platform::LocalTime Machine::localTime() {
    using namespace std::chrono;
    int64_t ms;
    if (impl_->fakeClock) {
        ms = 1767268800000LL + static_cast<int64_t>(impl_->virtualMs);  // 2026-01-01 12:00:00 UTC
    } else {
        ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (impl_->fakeClock) gmtime_r(&secs, &tm);
    else localtime_r(&secs, &tm);
    platform::LocalTime t;
    t.year = static_cast<uint16_t>(tm.tm_year + 1900);
    t.month = static_cast<uint16_t>(tm.tm_mon + 1);
    t.day = static_cast<uint16_t>(tm.tm_mday);
    t.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    t.hour = static_cast<uint16_t>(tm.tm_hour);
    t.minute = static_cast<uint16_t>(tm.tm_min);
    t.second = static_cast<uint16_t>(tm.tm_sec);
    t.millisecond = static_cast<uint16_t>(ms % 1000);
    return t;
}

void Machine::sleepMs(uint32_t milliseconds) { impl_->sleep(milliseconds); }

// ---------------------------------------------------------------- notifications

void Machine::setDeviceChangeListener(std::function<void(const platform::DeviceChange&)> listener) {
    impl_->listener = std::move(listener);
}

int Machine::notificationFd() { return impl_->epollFd; }

void Machine::pollNotifications() {
    auto& m = *impl_;
    if (m.eventFd >= 0) {
        uint64_t n;
        while (::read(m.eventFd, &n, sizeof n) > 0) {
        }
    }
    bool changed = false;
    if (m.inotifyFd >= 0) {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = ::read(m.inotifyFd, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->len > 0 && std::strcmp(ev->name, text::kChangesFile) == 0) changed = true;
                p += sizeof(inotify_event) + ev->len;
            }
        }
    }
    if (changed) m.reload();
    // The listener may plug, restart or poll again; take the events first.
    std::vector<platform::DeviceChange> events;
    events.swap(m.pending);
    for (const auto& e : events)
        if (m.listener) m.listener(e);
}

// ---------------------------------------------------------------- free functions

std::unique_ptr<platform::Platform> loadMachine(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        // A mistyped name would otherwise start an empty machine there.
        std::cerr << "simulated machine: " << folder.string()
                  << " is not a machine folder (it does not exist or is no folder); make one with kvsim first\n";
        return nullptr;
    }
    std::string error;
    auto m = Machine::open(folder, false, &error);
    if (!m) {
        std::cerr << "simulated machine: " << error << "\n";
        return nullptr;
    }
    for (const auto& w : m->warnings()) std::cerr << "simulated machine: skipped a device: " << w << "\n";
    return m;
}

ScratchMachine::ScratchMachine() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "kvsim-machine-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "no temporary folder for a machine: " << std::strerror(errno) << "\n";
        std::abort();
    }
    folder_ = pattern;
    reopen();
}

ScratchMachine::~ScratchMachine() {
    machine_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void ScratchMachine::reopen() {
    machine_.reset();
    std::string error;
    machine_ = Machine::open(folder_, true, &error);
    if (!machine_) {
        std::cerr << "cannot open the machine in " << folder_ << ": " << error << "\n";
        std::abort();
    }
}

bool bumpChangeCounter(const fs::path& machineFolder) {
    fs::path file = machineFolder / text::kChangesFile;
    uint64_t count = 0;
    if (auto content = text::readFile(file, nullptr)) count = std::strtoull(content->c_str(), nullptr, 10);
    return text::writeFileAtomic(file, std::to_string(count + 1) + "\n", nullptr);
}

}  // namespace sim
