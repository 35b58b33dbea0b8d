#include "platform/linux/rawio_protocol.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace linuxplat::rawio {

int refusal(const Request& r, std::size_t dataBytes, const struct stat& device, int openFlags) {
    if (r.magic != kMagic || r.dataLength > kMaxData) return EPROTO;
    const bool toDevice = r.kind == Kind::ToDevice;
    const bool fromDevice = r.kind == Kind::FromDevice;
    if (!toDevice && !fromDevice && r.kind != Kind::None) return EPROTO;
    if ((r.kind == Kind::None) != (r.dataLength == 0)) return EPROTO;
    if (dataBytes != (toDevice ? r.dataLength : 0)) return EPROTO;
    // The vendor block and nothing else: every other command the kernel already lets a
    // user with access to the node send, or rightly keeps from it.
    if (r.cdbLength != 16 || r.cdb[0] != kVendorOpcode) return EPERM;
    // Write access is what the kernel asks of a user for commands that change a device;
    // a node opened only for reading gets nothing more here.
    if (!S_ISBLK(device.st_mode) && !S_ISCHR(device.st_mode)) return EPERM;
    if ((openFlags & O_ACCMODE) != O_RDWR) return EPERM;
    return 0;
}

bool hasRawioCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_SYS_RAWIO / 32].effective & (1u << (CAP_SYS_RAWIO % 32))) != 0;
}

}  // namespace linuxplat::rawio
