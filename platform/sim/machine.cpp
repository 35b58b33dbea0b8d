// The simulated machine's start from its folder, its settings, and the free functions that open
// machines for programs and tests.

#include "platform/sim/machine_impl.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace sim {

namespace fs = std::filesystem;
using text::DeviceKind;

// ==================================================================== Machine

Machine::Machine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Machine::~Machine() = default;

// Starts a machine in a fixed order: folder, settings, registry values, device tree, system disk,
// then the devices kept in the folder. An unusable folder, or a settings or registry file that
// exists but cannot be read, ends the start with nullptr; a bad device folder only adds a warning.
std::unique_ptr<Machine> Machine::open(const fs::path& folder, bool fakeClock, std::string* error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The result of the creation is not looked at; this test decides, so an existing folder and a
    // newly made one pass alike.
    if (!fs::is_directory(folder, ec)) {
        setError(error, "cannot use " + folder.string() + " as a machine folder");
        return nullptr;
    }
    auto impl = std::make_shared<Impl>();
    impl->folder = fs::absolute(folder, ec);
    impl->fakeClock = fakeClock;
    fs::path settingsFile = impl->folder / text::kSettingsFile;
    // Without a settings file, as in a new folder, the defaults of MachineSettings stay in force.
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
        // Unlike the settings, the registry text has no parse failure that stops the start; only a
        // failed read does.
        impl->registry = text::parseRegistry(*content);
    }
    fs::create_directories(impl->folder / "home" / "Templates", ec);

    impl->plantTree();

    // The system disk has to be the first device added, because setSettings finds it again as
    // devices.front().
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
    // Both partitions are stable and the later one weighs more, so remembered letters come first
    // and optical drives lead within each group. Loaded as stick A (no letter), optical B (no
    // letter), stick C (letter kept), the list becomes B, A, C here and C, B, A after the second
    // pass.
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

    impl->watchFolder();
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Machine>(new Machine(std::move(impl)));
}

const fs::path& Machine::folder() const { return impl_->folder; }
const MachineSettings& Machine::settings() const { return impl_->settings; }
const std::vector<std::string>& Machine::warnings() const { return impl_->warnings; }

bool Machine::setSettings(const MachineSettings& settings, std::string* error) {
    // The file is written first: if that fails, the settings in memory and the system disk stay as
    // they were.
    if (!text::writeFileAtomic(impl_->folder / text::kSettingsFile, text::formatSettings(settings), error))
        return false;
    // Compared before the assignment below, which overwrites the old value.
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
    // Runs on the real clock, so sleeps do wait. Skipped devices are reported below but do not
    // stop the program from getting its machine.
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
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "no temporary folder for a machine: " << std::strerror(errno) << "\n";
        std::abort();
    }
    folder_ = pattern;
    reopen();
}

ScratchMachine::~ScratchMachine() {
    // Members are destroyed only after this body has run, so the machine is dropped by hand before
    // its folder is deleted.
    machine_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void ScratchMachine::reopen() {
    // The old machine goes before the new one opens, so two never work on the folder at once.
    // References taken from the old one end here.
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
    // A missing or unreadable counter counts as 0, so the first bump writes 1; a file holding 41
    // becomes 42.
    if (auto content = text::readFile(file, nullptr)) count = std::strtoull(content->c_str(), nullptr, 10);
    return text::writeFileAtomic(file, std::to_string(count + 1) + "\n", nullptr);
}

}  // namespace sim
