// The helper's side of its socket: reads requests, judges them and runs the allowed ones.
// Everything it touches of the system can be pointed elsewhere, so that tests run it on a
// socket pair with a fake sysfs tree and a fake SG_IO.
#pragma once

#include <scsi/sg.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

namespace linuxplat::rawio {

struct ServerSystem {
    std::filesystem::path sysRoot = "/sys";
    std::string vendorId;  // the build's USB vendor ID
    // The SG_IO call: 0, or -1 with errno set.
    std::function<int(int fd, sg_io_hdr_t& io)> sgio;
    // Whether the capability can be raised for SG_IO: the probe's answer.
    std::function<bool()> capable;
    // fstat of a received descriptor.
    std::function<int(int fd, struct stat& st)> statOf;
};

// Serves requests on `channel` until the other end closes it; the exit status.
int serve(int channel, const ServerSystem& system);

}  // namespace linuxplat::rawio
