#include "platform/linux/sgio.h"

#include <algorithm>
#include <cstring>

namespace linuxplat {

std::optional<sg_io_hdr_t> sgRequest(const platform::PassThrough& r, unsigned char* sense,
                                     unsigned char senseLength) {
    if (r.cdb == nullptr || r.cdbLength == 0 || r.cdbLength > 16 || (r.dataLength > 0 && r.data == nullptr))
        return std::nullopt;
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = r.cdbLength;
    io.cmdp = const_cast<unsigned char*>(r.cdb);
    // Direct and buffered pass-through become the same SG_IO request: the kernel moves the data.
    io.dxfer_direction = r.dataLength == 0                               ? SG_DXFER_NONE
                         : r.direction == platform::Direction::FromDevice ? SG_DXFER_FROM_DEV
                                                                          : SG_DXFER_TO_DEV;
    io.dxferp = r.dataLength == 0 ? nullptr : r.data;
    io.dxfer_len = r.dataLength;
    io.sbp = sense;
    io.mx_sb_len = senseLength;
    io.timeout = r.timeoutSeconds > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : r.timeoutSeconds * 1000;
    return io;
}

platform::IoResult sgIoResult(const sg_io_hdr_t& io) {
    constexpr unsigned kDidTimeOut = 0x03, kDriverTimeout = 0x06, kDriverSense = 0x08;
    constexpr unsigned kCheckCondition = 0x02, kRecoveredError = 0x01;
    const unsigned driver = io.driver_status & 0x0F;
    if (io.host_status == kDidTimeOut || driver == kDriverTimeout) return {false, platform::kErrorSemTimeout};
    if (io.host_status != 0 || (driver != 0 && driver != kDriverSense)) return {false, platform::kErrorIoDevice};
    // Windows hands the SCSI status back in the request and the tools never look at it;
    // here a command the device refused (check condition, busy, conflict) is a failed try,
    // so that it is retried and never counted as done.
    const unsigned status = io.status & 0x7E;
    if (status == 0) return {true, 0};
    if (status == kCheckCondition && io.sbp != nullptr) {
        // Only a sense key of "no sense" or "recovered error" still means the command did its work.
        const unsigned length = std::min<unsigned>(io.sb_len_wr, io.mx_sb_len);
        const unsigned char* sense = io.sbp;
        int key = -1;
        if (length >= 3 && ((sense[0] & 0x7F) == 0x70 || (sense[0] & 0x7F) == 0x71)) key = sense[2] & 0x0F;
        if (length >= 2 && ((sense[0] & 0x7F) == 0x72 || (sense[0] & 0x7F) == 0x73)) key = sense[1] & 0x0F;
        if (key == 0 || key == static_cast<int>(kRecoveredError)) return {true, 0};
    }
    return {false, platform::kErrorIoDevice};
}

platform::IoResult sgOutcome(const sg_io_hdr_t& io, bool direct) {
    const bool fromDevice = io.dxfer_direction == SG_DXFER_FROM_DEV && io.dxferp != nullptr;
    const bool sane = io.resid >= 0 && static_cast<unsigned>(io.resid) <= io.dxfer_len;
    const unsigned missing = sane ? static_cast<unsigned>(io.resid) : io.dxfer_len;
    if (fromDevice && missing != 0)
        std::memset(static_cast<unsigned char*>(io.dxferp) + (io.dxfer_len - missing), 0, missing);
    platform::IoResult result = sgIoResult(io);
    if (result.ok && (!sane || (direct && io.resid != 0))) return {false, platform::kErrorIoDevice};
    return result;
}

}  // namespace linuxplat
