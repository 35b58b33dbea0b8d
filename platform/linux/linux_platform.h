// Real drives on Linux: SG_IO pass-through, sysfs discovery, udev notifications.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace linuxplat {

std::unique_ptr<platform::Platform> createLinuxPlatform();

}  // namespace linuxplat
