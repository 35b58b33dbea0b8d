// Placeholder until the drive list, device change and drive view land here; keeps the window building.
#include "slabwise/unitmain.h"

namespace slabwise {

void TFm_Main::bindDriveEvents() {}

void TFm_Main::OnDeviceChange(ui::Message& message) { inheritedDispatch(message); }

void TFm_Main::USBDeviceChange() {}

}  // namespace slabwise
