// The platform's device changes, delivered to a window as WM_DEVICECHANGE messages.
#pragma once

#include <functional>

#include "ui/message.h"

class QObject;

namespace ui {

// Calls dispatch once per device change, on the owner's thread, for as long as the owner
// lives; the platform's listener is taken back with it.
void listenForDeviceChanges(QObject* owner, std::function<void(Message&)> dispatch);

}  // namespace ui
