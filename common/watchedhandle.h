// A flow's drive handle: it notices when its device has gone or stopped
// answering, and from then on sends nothing more to it, so that a stick pulled out in the
// middle of a flow does not get every remaining piece tried with full retries.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kv {

// Errors after which the device is taken as gone: not connected any more, its node or
// handle gone.
bool deviceLostError(uint32_t error);
// A device that lets this many tries in a row time out (a whole executor command's worth)
// has stopped answering; one slow try alone is retried as ever.
constexpr unsigned kTimeoutsUntilLost = 20;

class WatchedHandle : public platform::DeviceHandle {
public:
    explicit WatchedHandle(platform::Handle device) : device_(std::move(device)) {}

    bool deviceLost() const { return lost_; }
    // The flow found the device gone another way (it cannot be opened again).
    void markLost() { lost_ = true; }

    platform::IoResult passThrough(const platform::PassThrough& request) override;
    std::optional<uint32_t> storageDeviceNumber() override;
    std::optional<uint32_t> adapterBusType() override;
    std::optional<std::u16string> connectionDriverKey(uint32_t connection) override;
    platform::IoResult read(uint64_t offset, void* buffer, uint32_t length, uint32_t& bytesRead) override;

private:
    platform::IoResult watch(platform::IoResult result);

    platform::Handle device_;
    bool lost_ = false;
    unsigned timeoutsInARow_ = 0;
};

}  // namespace kv
