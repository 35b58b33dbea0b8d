/*
 * Passes device calls through while the drive is present; once watch sets the lost flag, which
 * nothing here clears, each call is answered without reaching the device.
 */
#include "common/watchedhandle.h"

namespace kv {

bool deviceLostError(uint32_t error) {
    return error == platform::kErrorDeviceNotConnected || error == platform::kErrorFileNotFound ||
           error == platform::kErrorInvalidHandle;
}

platform::IoResult WatchedHandle::watch(platform::IoResult result) {
    if (!result.ok && deviceLostError(result.error)) lost_ = true;
    // A success or any other error restarts the count: 19 timeouts, one good read and 19 more keep
    // the drive, a 20th in a row loses it.
    timeoutsInARow_ = !result.ok && result.error == platform::kErrorSemTimeout ? timeoutsInARow_ + 1 : 0;
    if (timeoutsInARow_ >= kTimeoutsUntilLost) lost_ = true;
    return result;
}

platform::IoResult WatchedHandle::passThrough(const platform::PassThrough& request) {
    if (lost_) return {false, platform::kErrorDeviceNotConnected};
    return watch(device_->passThrough(request));
}

std::optional<uint32_t> WatchedHandle::storageDeviceNumber() {
    // An empty answer carries no error code, so these queries neither advance nor reset the
    // timeout count.
    return lost_ ? std::nullopt : device_->storageDeviceNumber();
}

std::optional<uint32_t> WatchedHandle::adapterBusType() { return lost_ ? std::nullopt : device_->adapterBusType(); }

std::optional<std::u16string> WatchedHandle::connectionDriverKey(uint32_t connection) {
    return lost_ ? std::nullopt : device_->connectionDriverKey(connection);
}

platform::IoResult WatchedHandle::read(uint64_t offset, void* buffer, uint32_t length, uint32_t& bytesRead) {
    // Cleared first so that a refused read leaves no stale count.
    bytesRead = 0;
    if (lost_) return {false, platform::kErrorDeviceNotConnected};
    return watch(device_->read(offset, buffer, length, bytesRead));
}

}  // namespace kv
