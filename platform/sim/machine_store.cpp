// The device store: devices kept as folders of the machine, added, plugged, unplugged and taken
// up again when another process changed them; the inspection calls of tests and kvsim.

#include "platform/sim/machine_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "base/kvtypes.h"
#include "kvconfig.h"

namespace sim {

namespace fs = std::filesystem;
using text::DeviceKind;

namespace {

// Reads errno, so it has to be called before another system call can change it.
std::string errnoText(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

// A negative descriptor means that no image is open.
Device::~Device() {
    if (imageFd >= 0) ::close(imageFd);
}

// Looks up devices by exact name and passes over the system disk, so the calls that change a
// device can't reach it. Returns null for an unknown name.
std::shared_ptr<Device> Machine::Impl::find(const std::string& name) const {
    for (const auto& d : devices)
        if (!d->system && d->name == name) return d;
    return nullptr;
}

// Like find, but also answers for the system disk, which has to stay first in the list. New
// devices are appended and reload skips system entries, so neither moves it.
std::shared_ptr<Device> Machine::Impl::inspect(const std::string& name) const {
    if (name == kSystemDiskName && !devices.empty()) return devices.front();
    return find(name);
}

// Copies the live state into the description before writing it. A letter in use wins; without one
// the last known letter is saved, so the file still holds it for the next time the device is
// plugged.
bool Machine::Impl::saveDescription(Device& d, std::string* error) {
    d.description.plugged = d.plugged;
    d.description.cdromLetter = d.cdLetter != 0 ? d.cdLetter : d.lastCdLetter;
    d.description.diskLetter = d.diskLetter != 0 ? d.diskLetter : d.lastDiskLetter;
    return text::writeFileAtomic(d.dir / text::kDescriptionFile, text::formatDescription(d.description), error);
}

// Runs from the callback that makeController sets on the controller. No caller could take an error
// there, so a failed write is only reported on stderr.
void Machine::Impl::saveControllerState(Device& d) {
    std::vector<uint8_t> bytes = d.controller->saveState();
    std::string err;
    if (!text::writeFileAtomic(d.dir / text::kStateFile,
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               &err))
        std::cerr << "kvsim machine: " << err << "\n";
    // Other machines on the folder (kvsim, a running program) take the new store up.
    bumpChangeCounter(folder);
}

// Brings the controller up to the state file another process may have written. A file that is
// missing or can't be read leaves the controller as it is.
void Machine::Impl::takeStoredState(Device& d) {
    auto bytes = text::readFile(d.dir / text::kStateFile, nullptr);
    if (!bytes) return;
    std::vector<uint8_t> stored(bytes->begin(), bytes->end());
    // After this machine's own save the file equals the live state, and loading it again would be
    // pointless.
    if (stored == d.controller->saveState()) return;
    if (!d.controller->loadState(stored)) warnings.push_back((d.dir / text::kStateFile).string() + ": not a controller store");
}

// Replaces the open image by the one the description names. An empty path is a drive without a
// medium and counts as success; after a failure the drive is empty too, since the old image is
// closed first.
bool Machine::Impl::openOpticalImage(Device& d, std::string* error) {
    if (d.imageFd >= 0) ::close(d.imageFd);
    d.imageFd = -1;
    d.imageBytes = 0;
    const fs::path& image = d.description.optical.image;
    if (image.empty()) return true;
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Opening a directory for reading succeeds on Linux, so the file type has to be checked as
    // well.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        setError(error, errnoText("cannot open the image", image));
        if (fd >= 0) ::close(fd);
        return false;
    }
    d.imageFd = fd;
    d.imageBytes = static_cast<uint64_t>(st.st_size);
    return true;
}

// Builds a device from its folder without listing or connecting it; reload does that through
// addDevice. Any failure gives null and a message, and leaves the device list untouched.
std::shared_ptr<Device> Machine::Impl::loadDevice(const std::string& name, std::string* error) {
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
    // The stored letters are taken only as the last known ones, the same fields reload fills
    // before it connects a device.
    d->lastCdLetter = description->cdromLetter;
    d->lastDiskLetter = description->diskLetter;
    if (d->kind == DeviceKind::Stick) {
        StickConfig& s = d->description.stick;
        // A description may leave out the vendor id and the serial. They are filled by the same
        // rules as in addStick, so the same folder name leads to the same serial each time.
        if (s.vendorId == 0) s.vendorId = defaultVendorId();
        if (s.serial.empty()) s.serial = serialFromName(name);
        d->flash = FileFlash::open(d->dir / text::kFlashFile, &why);
        if (!d->flash) {
            setError(error, why);
            return nullptr;
        }
        // The order matters: the controller is built on the opened flash, and the stored state can
        // only be loaded into an existing controller.
        if (!makeController(*d, error)) return nullptr;
        fs::path state = d->dir / text::kStateFile;
        std::error_code ec;
        // Without a state file the new controller keeps the state it starts with. A file that
        // exists but can't be read or loaded fails the whole device instead of being replaced by a
        // fresh state.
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
        // The serial follows the stick's rule; a vendor id left out is not filled in for an
        // ordinary disk.
        if (c.serial.empty()) c.serial = serialFromName(name);
        d->diskImage = FileFlash::open(d->dir / text::kDiskImageFile, &why);
        if (!d->diskImage) {
            setError(error, why);
            return nullptr;
        }
    }
    return d;
}

// Needs d.flash to be open and the description to be filled in. Checks the size, builds the
// controller and connects its state changes to saveControllerState.
bool Machine::Impl::makeController(Device& d, std::string* error) {
    // With 512-byte sectors, 2048 sectors need 1,048,576 bytes. A larger flash file is accepted, a
    // smaller one would leave sectors without storage.
    uint64_t need = d.stick().controller.totalSectors * kv::kSectorSize;
    if (d.flash->sizeBytes() < need) {
        setError(error, (d.dir / text::kFlashFile).string() + ": smaller than the stick's " +
                            std::to_string(d.stick().controller.totalSectors) + " sectors");
        return false;
    }
    // The Impl holds the devices and they hold their controllers, so a shared pointer in the
    // callbacks would form a cycle that is never freed. weak_from_this needs an Impl that is
    // already owned by a shared_ptr.
    std::weak_ptr<Impl> self = weak_from_this();
    d.controller = std::make_unique<KvController>(d.stick().controller, *d.flash, [self]() -> uint16_t {
        auto impl = self.lock();
        // Once the Impl is gone its random source is gone too, and a fixed number stands in.
        return impl ? static_cast<uint16_t>(impl->random()) : 0x1234;
    });
    // The plain pointer is enough because the Device owns the controller that keeps this callback.
    // A Device must therefore stay at its address once it has a controller.
    Device* dev = &d;
    d.controller->setStateChanged([self, dev] {
        if (auto impl = self.lock()) impl->saveControllerState(*dev);
    });
    return true;
}

uint16_t Machine::Impl::defaultVendorId() {
    std::u16string id = kv::config::kUsbVendorId;
    uint16_t v = 0;
    // Reads the id as hexadecimal, digit by digit: "1A" gives 1, then 1 * 16 + 10 = 26. The digits
    // have to be 0-9 and upper-case A-F, as nothing else is checked.
    for (char16_t c : id) v = static_cast<uint16_t>(v * 16 + (c <= u'9' ? c - u'0' : c - u'A' + 10));
    return v;
}

// Keeps ASCII letters and digits, in upper case, behind a fixed prefix: "my-stick 1" becomes
// "KVMYSTICK1". Cutting at 30 characters limits the serial to 32.
std::string Machine::Impl::serialFromName(const std::string& name) {
    std::string s;
    for (char c : name)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) s.push_back(c);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return "KV" + s.substr(0, 30);
}

bool Machine::Impl::newDeviceFolder(const std::string& name, std::string* error) {
    // The name becomes a folder directly below the machine's own, so a slash or a dot name would
    // lead elsewhere. "home" holds the templates folder, and the system disk's name is answered by
    // inspect.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name == "home" || name == kSystemDiskName) {
        setError(error, "bad device name \"" + name + "\"");
        return false;
    }
    fs::path dir = folder / name;
    std::error_code ec;
    // An existing folder is refused whatever it holds. This also matters for the clean-up:
    // finishAdd deletes the folder after a failure, and that must only hit one made by the same
    // call.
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

// Deletes the folder with all its contents; errors are ignored, so the folder may remain.
void Machine::Impl::removeDeviceFolder(const std::string& name) {
    std::error_code ec;
    fs::remove_all(folder / name, ec);
}

// Makes the device in memory only, with no files and no place in the list. The kind is set twice
// because the code here asks the device, while formatDescription asks the description.
std::shared_ptr<Device> Machine::Impl::newDevice(const std::string& name, DeviceKind kind) {
    auto d = std::make_shared<Device>();
    d->name = name;
    d->dir = folder / name;
    d->kind = kind;
    d->description.kind = kind;
    return d;
}

// Common end of the three add calls; ok is the result of their chain of steps. After a failure it
// takes back what the chain may have done, so the name can be used again.
bool Machine::Impl::finishAdd(const std::shared_ptr<Device>& d, bool ok) {
    if (!ok) {
        // addDevice appends, so a device that got into the list is the last one. If the chain
        // broke earlier, the last entry is another device and has to stay.
        if (!devices.empty() && devices.back() == d) devices.pop_back();
        removeDeviceFolder(d->name);
        return false;
    }
    bumpChangeCounter(folder);
    return true;
}

// A device that can't be connected is taken off the list again. During reload this means that the
// next reload finds the folder without a device and tries once more.
bool Machine::Impl::addDevice(std::shared_ptr<Device> d, bool plugged, std::string* error) {
    devices.push_back(d);
    if (plugged && !connect(*d, error)) {
        devices.pop_back();
        return false;
    }
    return true;
}

// Brings the list in line with the folders: devices without a folder go, new folders are loaded,
// and known devices take over what changed in their files. A problem with one device becomes a
// warning and doesn't stop the others.
void Machine::Impl::reload() {
    std::vector<std::string> names = deviceFolders();
    // Walks over a copy, because erasing from devices would invalidate the iterators of a loop
    // over the list itself.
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
        // The folder can vanish between the listing and this read. The device then stays as it is
        // until the next reload.
        if (!content) continue;
        auto desc = text::parseDescription(*content, nullptr);
        // A device keeps its kind for life; a file that now names another one, or can't be parsed,
        // is passed over.
        if (!desc || desc->kind != d->kind) continue;
        if (d->kind == DeviceKind::Stick) {
            // Counters run from the moment a fault is set.
            if (faultTexts(desc->stick.faults) != faultTexts(d->description.stick.faults)) {
                // Faults are compared by their text lines, so a file in which only the mounted
                // flag changed leaves the counts running.
                d->commands = 0;
                d->writesOk = d->readsOk = 0;
                d->writesFailed = d->readsFailed = d->subCodesFailed = d->timeoutsFailed = 0;
            }
            // Only the faults and the mounted flag are taken from the file of a known stick.
            // Model, serial, size and the like stay as they were when the device was loaded.
            d->description.stick.faults = desc->stick.faults;
            d->description.stick.publicDiskMounted = desc->stick.publicDiskMounted;
            takeStoredState(*d);
        }
        // The path decides, so new content under the same path is not noticed here.
        if (d->kind == DeviceKind::Optical && desc->optical.image != d->description.optical.image) {
            d->description.optical.image = desc->optical.image;
            std::string err;
            if (!openOpticalImage(*d, &err)) warnings.push_back(err);
            if (d->plugged && d->cdLetter != 0) {  // a new medium: Windows announces the volume again
                queue(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypVolume);
                queue(platform::kDbtDeviceArrival, platform::kDbtDevtypVolume);
            }
        }
        // The file's flag is compared with the live one; when they agree, the device is neither
        // connected nor disconnected.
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

// Lists the folders that hold a description, which leaves out others such as "home" as long as
// they have none. A folder still being filled by addStick appears only once its description is
// written.
std::vector<std::string> Machine::Impl::deviceFolders() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2) && fs::exists(it->path() / text::kDescriptionFile, e2))
            names.push_back(it->path().filename().string());
    }
    // The order of a directory walk is unspecified; sorting makes reload take up new devices in
    // the same order each time.
    std::sort(names.begin(), names.end());
    return names;
}

bool Machine::addStick(const std::string& name, const StickConfig& config, std::string* error) {
    // checkStick doesn't look at the size, so an unset sector count has to be caught here.
    if (config.controller.totalSectors == 0) {
        setError(error, "a stick needs a size");
        return false;
    }
    // The configuration is checked before the folder is made, so a refused one leaves nothing on
    // disk.
    if (!text::checkStick(config, error) || !impl_->newDeviceFolder(name, error)) return false;
    auto d = impl_->newDevice(name, DeviceKind::Stick);
    d->description.stick = config;
    StickConfig& s = d->description.stick;
    if (s.vendorId == 0) s.vendorId = Impl::defaultVendorId();
    if (s.serial.empty()) s.serial = Impl::serialFromName(name);
    // A failed create leaves flash null. The chain below tests it first, since makeController uses
    // it without a check.
    d->flash = FileFlash::create(d->dir / text::kFlashFile, s.controller.totalSectors * kv::kSectorSize, error);
    // The description is saved twice: first to complete the folder, then again because the plugged
    // flag and the letters are only settled once the device is connected.
    return impl_->finishAdd(d, d->flash && impl_->makeController(*d, error) && impl_->saveDescription(*d, error) &&
                                   impl_->addDevice(d, true, error) && impl_->saveDescription(*d, error));
}

bool Machine::addOpticalDrive(const std::string& name, const OpticalConfig& config, std::string* error) {
    if (!impl_->newDeviceFolder(name, error)) return false;
    auto d = impl_->newDevice(name, DeviceKind::Optical);
    d->description.optical = config;
    if (!config.image.empty()) {
        std::error_code ec;
        // Made absolute because other processes open the image from this description, and their
        // working directory may differ.
        d->description.optical.image = fs::absolute(config.image, ec);
    }
    // The image is opened before the device is connected, so a bad path fails the call while
    // nothing has been announced yet.
    return impl_->finishAdd(d, impl_->openOpticalImage(*d, error) && impl_->addDevice(d, true, error) &&
                                   impl_->saveDescription(*d, error));
}

bool Machine::addUsbDisk(const std::string& name, const UsbDiskConfig& config, std::string* error) {
    // 1000 bytes are refused, 1024 make two sectors.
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

// Bare volumes live in memory only: nothing is written to the folder and the change counter stays,
// so other processes on it don't learn of them.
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
    // An empty path takes the medium out. Any other is made absolute for the same reason as in
    // addOpticalDrive.
    d->description.optical.image = image.empty() ? fs::path() : fs::absolute(image, ec);
    if (!impl_->openOpticalImage(*d, error)) {
        d->description.optical.image = old;
        // The failed attempt has already closed the old image, so it must be opened again to leave
        // the drive as it was.
        impl_->openOpticalImage(*d, nullptr);
        return false;
    }
    if (!impl_->saveDescription(*d, error)) return false;
    // A changed medium is announced as the volume leaving and coming back, in this order. A drive
    // without a letter has no volume to announce.
    if (d->plugged && d->cdLetter != 0) {
        impl_->queue(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypVolume);
        impl_->queue(platform::kDbtDeviceArrival, platform::kDbtDevtypVolume);
    }
    // The counter moves only after the description is written, so a process that reacts to it
    // finds the new content.
    bumpChangeCounter(impl_->folder);
    return true;
}

bool Machine::setMounted(const std::string& name, bool mounted, std::string* error) {
    auto d = impl_->find(name);
    if (!d || d->kind != DeviceKind::Stick) {
        setError(error, "no stick \"" + name + "\"");
        return false;
    }
    // Changes the stored flag alone; no volume message is queued here.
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
    // Counts start again with the new faults, so "fail-write 2 10" counts from now on and a "for
    // 3" gets its full three tries. reload does the same for faults set by another process.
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
    // Connecting comes first because the saved description has to carry the plugged state and the
    // letters that result from it.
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
    // Saved after disconnecting so that the file says unplugged, which makes reload in other
    // processes disconnect the device as well.
    if (!impl_->saveDescription(*d, error)) return false;
    bumpChangeCounter(impl_->folder);
    return true;
}

// The system disk is left out, since the calls that take these names and change a device couldn't
// find it.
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

// The controller still belongs to the device, so the pointer is good only while the machine keeps
// that device. Devices other than sticks get none here and yield null.
KvController* Machine::controller(const std::string& name) {
    auto d = impl_->find(name);
    return d ? d->controller.get() : nullptr;
}

// Points into the live description, so later changes to faults or the mounted flag show through
// it.
const StickConfig* Machine::stickConfig(const std::string& name) const {
    auto d = impl_->find(name);
    return d && d->kind == DeviceKind::Stick ? &d->description.stick : nullptr;
}

fs::path Machine::flashImagePath(const std::string& name) const {
    auto d = impl_->find(name);
    if (!d) return {};
    if (d->kind == DeviceKind::Stick) return d->dir / text::kFlashFile;
    if (d->kind == DeviceKind::UsbDisk) return d->dir / text::kDiskImageFile;
    // An optical drive keeps its image outside its folder and so has no path to give here.
    return {};
}

std::u16string Machine::diskInterfacePath(const std::string& name) const {
    auto d = impl_->inspect(name);
    // A node number of zero means that the device shows no disk at the moment; the path is then
    // empty.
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

uint64_t Machine::commandCount(const std::string& name) const {
    auto d = impl_->inspect(name);
    // Besides resetCommandCounts, setFaults and a reload that finds changed faults set this back
    // to zero.
    return d ? d->commands : 0;
}

void Machine::recordCommands(bool on) { impl_->recording = on; }

std::vector<CommandRecord> Machine::commandLog(const std::string& name) const {
    auto d = impl_->inspect(name);
    return d ? d->log : std::vector<CommandRecord>{};
}

// Clears the counts and logs of all devices, the system disk included. The counters behind the
// faults stay, so a running fault isn't restarted.
void Machine::resetCommandCounts() {
    for (auto& d : impl_->devices) {
        d->commands = 0;
        d->log.clear();
    }
}

}  // namespace sim
