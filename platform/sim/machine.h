// The simulated machine: a folder of simulated sticks, optical drives and disks.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/platform.h"

namespace sim {

// Opens the machine kept in a folder (empty machine when the folder is new); nullptr when unreadable.
std::unique_ptr<platform::Platform> loadMachine(const std::filesystem::path& folder);

}  // namespace sim
