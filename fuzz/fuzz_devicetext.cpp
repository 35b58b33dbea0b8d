// Any device.txt through the simulator's description reader: a description or a reason,
// and a description read back from its own text gives that text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/sim/machine_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto description = sim::text::parseDescription(content, &error);
    if (!description) {
        if (error.empty()) std::abort();  // every refusal says why
        return 0;
    }
    if (description->kind == sim::text::DeviceKind::Stick) sim::text::checkStick(description->stick, &error);
    const std::string text = sim::text::formatDescription(*description);
    const auto again = sim::text::parseDescription(text, &error);
    if (!again || sim::text::formatDescription(*again) != text) std::abort();
    return 0;
}
