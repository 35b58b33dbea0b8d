// Device-change notifications from the udev monitor, as Windows' device-change event numbers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace linuxplat {

struct Uevent {
    std::string action;     // "add", "remove", "change"
    std::string subsystem;  // "block", "usb"
    std::string devtype;    // "disk", "partition", "usb_device"
    std::string sysname;    // "sdb1", "1-1.2"
    std::map<std::string, std::string> properties;
};

// What Windows would broadcast for the event: a volume arrival or removal for block
// devices (and for a disc put in or taken out), a device-interface event for USB devices.
std::optional<platform::DeviceChange> translateUevent(const Uevent& event);

// Where the platform's device changes come from; tests put their own events in.
class UeventSource {
public:
    virtual ~UeventSource() = default;
    // Readable while events wait.
    virtual int fd() const = 0;
    // The next pending event, or nullopt at once when none is waiting.
    virtual std::optional<Uevent> next() = 0;
};

class UdevMonitor : public UeventSource {
public:
    // nullptr when udev cannot be reached.
    static std::unique_ptr<UdevMonitor> open();
    ~UdevMonitor() override;
    int fd() const override;
    std::optional<Uevent> next() override;

private:
    UdevMonitor() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace linuxplat
