#include "platform/platform.h"

#include <cstdlib>

namespace platform {
namespace {
Platform* g_current = nullptr;
}

Platform& current() {
    if (g_current == nullptr) std::abort();  // a program must install its platform first
    return *g_current;
}

void setCurrent(Platform* platform) { g_current = platform; }

ScopedPlatform::ScopedPlatform(Platform& p) : previous_(g_current) { g_current = &p; }
ScopedPlatform::~ScopedPlatform() { g_current = previous_; }

}  // namespace platform
