/*
 * Turns udev events for block and USB devices into the platform's device-change values. open()
 * builds a filtered monitor, fd() gives the descriptor to wait on, and next() copies one waiting
 * device into a plain Uevent. translateUevent() maps such a Uevent to a change or to nullopt; it
 * touches no udev object, so it works equally on events made by hand.
 */
#include "platform/linux/udev_monitor.h"

#include <libudev.h>

namespace linuxplat {

std::optional<platform::DeviceChange> translateUevent(const Uevent& e) {
    using platform::DeviceChange;
    uint32_t arrival = platform::kDbtDeviceArrival, removal = platform::kDbtDeviceRemoveComplete;
    if (e.subsystem == "block") {
        // Loop and RAM devices come and go with snaps and images, never with a drive.
        for (const char* prefix : {"loop", "ram", "zram"})
            if (e.sysname.rfind(prefix, 0) == 0) return std::nullopt;
        // The devtype is not looked at for block devices, so a stick with one partition gives two
        // arrivals, one for sdb and one for sdb1.
        if (e.action == "add") return DeviceChange{arrival, platform::kDbtDevtypVolume};
        if (e.action == "remove") return DeviceChange{removal, platform::kDbtDevtypVolume};
        if (e.action == "change") {
            // A change event can have causes other than a swapped medium; without this flag it is
            // dropped.
            auto changed = e.properties.find("DISK_MEDIA_CHANGE");
            if (changed == e.properties.end() || changed->second != "1") return std::nullopt;
            auto has = [&](const char* key, bool (*test)(const std::string&)) {
                auto it = e.properties.find(key);
                return it != e.properties.end() && test(it->second);
            };
            // Either property proves a medium: with ID_FS_TYPE=vfat the result is {0x8000, 2},
            // with neither property it is {0x8004, 2}.
            bool present = has("ID_CDROM_MEDIA", [](const std::string& v) { return v == "1"; }) ||
                           has("ID_FS_TYPE", [](const std::string& v) { return !v.empty(); });
            return DeviceChange{present ? arrival : removal, platform::kDbtDevtypVolume};
        }
        return std::nullopt;
    }
    if (e.subsystem == "usb" && e.devtype == "usb_device") {
        if (e.action == "add") return DeviceChange{arrival, platform::kDbtDevtypDeviceInterface};
        if (e.action == "remove") return DeviceChange{removal, platform::kDbtDevtypDeviceInterface};
    }
    return std::nullopt;
}

struct UdevMonitor::Impl {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    ~Impl() {
        // The members may still be null when open() gives up halfway. The monitor was made from
        // the context, so it goes first.
        if (monitor != nullptr) udev_monitor_unref(monitor);
        if (context != nullptr) udev_unref(context);
    }
};

std::unique_ptr<UdevMonitor> UdevMonitor::open() {
    auto impl = std::make_unique<Impl>();
    impl->context = udev_new();
    if (impl->context == nullptr) return nullptr;
    // The "udev" group delivers events after the udev rules have run, which is what adds
    // properties such as ID_FS_TYPE.
    impl->monitor = udev_monitor_new_from_netlink(impl->context, "udev");
    if (impl->monitor == nullptr) return nullptr;
    // The filters must be in place before receiving is enabled.
    if (udev_monitor_filter_add_match_subsystem_devtype(impl->monitor, "block", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(impl->monitor, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(impl->monitor) < 0)
        return nullptr;
    std::unique_ptr<UdevMonitor> m(new UdevMonitor());
    m->impl_ = std::move(impl);
    return m;
}

UdevMonitor::~UdevMonitor() = default;

int UdevMonitor::fd() const { return udev_monitor_get_fd(impl_->monitor); }

std::optional<Uevent> UdevMonitor::next() {
    // The monitor's socket is non-blocking: no device means nothing is waiting.
    udev_device* device = udev_monitor_receive_device(impl_->monitor);
    if (device == nullptr) return std::nullopt;
    // udev returns null for an absent attribute, and a std::string must not be built from null.
    auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
    Uevent e{text(udev_device_get_action(device)), text(udev_device_get_subsystem(device)),
             text(udev_device_get_devtype(device)), text(udev_device_get_sysname(device)), {}};
    for (udev_list_entry* p = udev_device_get_properties_list_entry(device); p != nullptr;
         p = udev_list_entry_get_next(p))
        e.properties[text(udev_list_entry_get_name(p))] = text(udev_list_entry_get_value(p));
    // The strings belong to the device, so they are all copied before this reference is dropped.
    udev_device_unref(device);
    return e;
}

}  // namespace linuxplat
