// SG_IO requests built from the platform's pass-through and their outcome, shared by the
// platform and the pass-through helper.
#pragma once

#include <scsi/sg.h>

#include <optional>

#include "platform/platform.h"

namespace linuxplat {

// The SG_IO header for a request, with its sense going to `sense`; nullopt when the
// request is malformed (no or too long a command block, data length without a buffer).
std::optional<sg_io_hdr_t> sgRequest(const platform::PassThrough& request, unsigned char* sense,
                                     unsigned char senseLength);

// What a finished SG_IO request means: ok only when the command reached the device and
// the device completed it; a transport, driver or SCSI status failure is a failed try.
platform::IoResult sgIoResult(const sg_io_hdr_t& io);

// The outcome of a finished request, data included. Bytes the device did not send are
// zeroed, so an old buffer never passes for an answer; the direct form (whole sectors
// and records) must move every byte to count as done, the buffered one (a variable
// answer) may come back short.
platform::IoResult sgOutcome(const sg_io_hdr_t& io, bool direct);

}  // namespace linuxplat
