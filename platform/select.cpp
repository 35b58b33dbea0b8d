/*
 * Picks the simulated or the Linux platform at run time; an empty variable counts as unset, and
 * loadMachine()'s result is returned as it is.
 */
#include <cstdlib>

#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"

namespace platform {

std::unique_ptr<Platform> createFromEnvironment() {
    if (const char* folder = std::getenv("KV_SIM_MACHINE"); folder != nullptr && *folder != '\0')
        return sim::loadMachine(folder);
    return linuxplat::createLinuxPlatform();
}

}  // namespace platform
