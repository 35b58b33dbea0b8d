// Real drives on Linux: SG_IO pass-through, sysfs discovery, udev notifications.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/sgio.h"
#include "platform/linux/sysfs_view.h"
#include "platform/linux/udev_monitor.h"
#include "platform/platform.h"

namespace linuxplat {

class RawioHelper;

// Everything the platform reads from the system can be pointed elsewhere for tests;
// empty members take the system's own places.
struct LinuxOptions {
    SystemRoots roots;
    std::filesystem::path home;        // $HOME
    std::filesystem::path configHome;  // $XDG_CONFIG_HOME, else home/.config
    std::filesystem::path runtimeDir;  // $XDG_RUNTIME_DIR, else a folder of this user in /tmp
    std::string messagesLocale;        // from LC_ALL, LC_MESSAGES, LANG
    std::string ctypeLocale;           // from LC_ALL, LC_CTYPE, LANG
    std::function<std::unique_ptr<UeventSource>()> openUevents;  // the udev monitor
    std::function<bool()> processHasRawio;       // whether this process may send any command itself
    std::shared_ptr<RawioHelper> rawioHelper;  // the installed pass-through helper
};

std::unique_ptr<platform::Platform> createLinuxPlatform();
std::unique_ptr<platform::Platform> createLinuxPlatform(const LinuxOptions& options);

// The user's templates folder as xdg-user-dir finds it: XDG_TEMPLATES_DIR from
// configHome/user-dirs.dirs, else home/Templates.
std::filesystem::path xdgTemplatesFolder(const std::filesystem::path& home, const std::filesystem::path& configHome);

// The Windows error code for an errno value.
uint32_t errorFromErrno(int error);

}  // namespace linuxplat
