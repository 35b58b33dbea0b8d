// kvpassthrough: runs the controller's vendor commands for the program that started it,
// on descriptors that program opened with its user's own rights. Installed with the file
// capability cap_sys_rawio; see rawio_protocol.h for what it does and refuses.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/linux/rawio_protocol.h"
#include "platform/linux/rawio_server.h"

namespace {

using namespace linuxplat::rawio;

// Only the process that made the socket pair and started this helper may use it.
bool peerIsParent(int fd) {
    // A sequenced-packet socket keeps message boundaries, and the main loop relies on that: one
    // recvmsg takes exactly one request.
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) return false;
    // The kernel recorded these credentials when the socket pair was made. If the parent has ended
    // meanwhile, getppid() names another process and the comparison fails.
    ucred peer{};
    length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == ::getuid() && peer.pid == ::getppid();
}

// Nothing the starter left open reaches the commands: every descriptor but the socket is
// closed, and the standard ones point at /dev/null.
bool closeInheritedDescriptors() {
    std::vector<int> open;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && fd != own && fd != kChannelFd) open.push_back(static_cast<int>(fd));
        }
        ::closedir(dir);
    } else if (::syscall(SYS_close_range, 0u, 2u, 0) != 0 || ::syscall(SYS_close_range, kChannelFd + 1u, ~0u, 0) != 0) {
        return false;
    }
    for (int fd : open) ::close(fd);
    for (int fd = 0; fd < 3; ++fd) {
        int null = ::open("/dev/null", O_RDWR);
        if (null != fd) return false;
    }
    return true;
}

bool setCapabilities(bool raised) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bit = 1u << (CAP_SYS_RAWIO % 32);
    auto& set = data[CAP_SYS_RAWIO / 32];
    if ((set.permitted & bit) == 0) return !raised;
    // The one capability, in the effective set only while a command runs; nothing else kept.
    for (auto& d : data) d.effective = d.inheritable = 0;
    for (std::size_t i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) data[i].permitted = i == CAP_SYS_RAWIO / 32 ? bit : 0;
    if (raised) set.effective = bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

int sgioWithCapability(int fd, sg_io_hdr_t& io) {
    if (!setCapabilities(true)) {
        errno = EPERM;
        return -1;
    }
    const int rc = ::ioctl(fd, SG_IO, &io);
    const int error = errno;
    if (!setCapabilities(false)) std::_Exit(1);  // never go on holding it
    errno = error;
    return rc;
}

}  // namespace

int main() {
    // Started with file capabilities: nothing from the caller's environment is used.
    ::clearenv();
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !setCapabilities(false)) return 1;
    if (!peerIsParent(kChannelFd)) {
        std::fputs("kvpassthrough: to be started by Kilnstick or Slabwise only\n", stderr);
        return 2;
    }
    if (!closeInheritedDescriptors()) return 1;
    ServerSystem system;
    system.vendorId = KV_USB_VENDOR_ID_TEXT;
    system.sgio = sgioWithCapability;
    system.capable = [] { return mayRaiseRawioCapability(); };
    system.statOf = [](int fd, struct stat& st) { return ::fstat(fd, &st); };
    return serve(kChannelFd, system);
}
