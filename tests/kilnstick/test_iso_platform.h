// A platform that answers only the code-page conversion, as Windows does for code page
// 1252 without flags: representable characters map to their byte, every other one (a
// surrogate pair counts as one) becomes the default character '?'.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace isotest {

// Returns the byte as 0 to 255, or -1 when the table has no match; the int keeps -1 distinct from
// byte 0xFF.
inline int cp1252Byte(char16_t u) {
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return u;
    // Index i stands for byte 0x80 + i: U+20AC at index 0 gives 0x80, U+0178 at index 31 gives
    // 0x9F. A 0 marks a byte without a character and cannot match, since u == 0 has already
    // returned above.
    static constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                           0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] == u) return 0x80 + i;
    return -1;
}

// Adds no state of its own, so a conversion depends on nothing but its input.
class Cp1252Platform : public platform::Platform {
public:
    std::string wideToAnsi(std::u16string_view text) override {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            const char16_t u = text[i];
            // Skips the low half while u keeps the high one, which has no byte, so D83D DE00
            // yields a single '?'. A lone surrogate also yields one. The length test comes first
            // so that a high surrogate at the end reads nothing past the text.
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
                ++i;
            const int b = cp1252Byte(u);
            out.push_back(b < 0 ? '?' : static_cast<char>(b));
        }
        return out;
    }
    // Must stay in step with the table that wideToAnsi uses.
    uint32_t ansiCodePage() override { return 1252; }
    std::u16string ansiToWide(std::string_view bytes) override { return {bytes.begin(), bytes.end()}; }

    // From here on the overrides do no work: they ignore their arguments and return an empty, zero
    // or refusing answer, so no test touches a real drive, device or registry through them.
    platform::OpenResult open(std::u16string_view, platform::Access, platform::Share, bool) override { return {}; }
    std::vector<char16_t> logicalDrives() override { return {}; }
    uint32_t driveType(char16_t) override { return 0; }
    std::optional<std::u16string> dosDeviceTarget(char16_t) override { return std::nullopt; }
    std::u16string systemDirectory() override { return {}; }
    std::optional<std::vector<platform::InterfaceEntry>> presentInterfaces(platform::InterfaceClass) override {
        return std::nullopt;
    }
    std::optional<std::u16string> deviceProperty(uint32_t, platform::DeviceProperty) override { return std::nullopt; }
    std::optional<uint32_t> parentDevnode(uint32_t) override { return std::nullopt; }
    std::optional<std::u16string> instanceId(uint32_t) override { return std::nullopt; }
    bool restartDevice(uint32_t) override { return false; }
    std::optional<std::u16string> templatesFolder() override { return std::nullopt; }
    std::u16string programFolder() override { return {}; }
    std::u16string programFile() override { return {}; }
    std::optional<std::array<uint16_t, 4>> fileVersion(std::u16string_view) override { return std::nullopt; }
    std::optional<platform::OsVersion> osVersion() override { return std::nullopt; }
    std::optional<std::u16string> readRegistryString(platform::Hive, std::u16string_view,
                                                     std::u16string_view) override {
        return std::nullopt;
    }
    bool writeRegistryString(platform::Hive, std::u16string_view, std::u16string_view, std::u16string_view) override {
        return false;
    }
    // Refuses like writeRegistryString above, so the probe and the write agree.
    uint32_t probeRegistryWrite(platform::Hive, std::u16string_view) override { return platform::kErrorAccessDenied; }
    std::unique_ptr<platform::InstanceGuard> acquireInstance(std::u16string_view) override { return nullptr; }
    platform::LocalTime localTime() override { return {}; }
    // Returns at once, so code that waits between attempts does not slow a test.
    void sleepMs(uint32_t) override {}
    // The listener is dropped and never called; accordingly there is no descriptor to wait on (-1)
    // and polling delivers nothing.
    void setDeviceChangeListener(std::function<void(const platform::DeviceChange&)>) override {}
    int notificationFd() override { return -1; }
    void pollNotifications() override {}
};

}  // namespace isotest
