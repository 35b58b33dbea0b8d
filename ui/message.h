// Window messages in Windows' numbering, as the windows' Dispatch entries take them.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace ui {

// The broadcast header that a device change's LParam points to.
struct DevBroadcastHeader {
    uint32_t size = sizeof(DevBroadcastHeader);
    uint32_t deviceType = 0;
    uint32_t reserved = 0;
};

struct Message {
    uint32_t msg = 0;
    uint64_t wParam = 0;
    const DevBroadcastHeader* header = nullptr;  // LParam of a device change; may be null
    int64_t lParam = 0;                          // LParam of the other messages
    int64_t result = 0;                          // the handler's answer
};

}  // namespace ui
