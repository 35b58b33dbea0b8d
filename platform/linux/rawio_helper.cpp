/*
 * Runs SCSI commands through a child process joined by a socket pair, one request and one reply at
 * a time. passThrough and usable take the mutex and call exchange, which starts the child when
 * there is no socket, sends the request with the device's descriptor and checks the reply's shape.
 * When the channel fails, exchange stops the child and returns nothing, and the next request
 * starts a new one. The private methods take no lock, so their callers must hold it.
 */
#include "platform/linux/rawio_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/linux/linux_platform.h"
#include "platform/linux/rawio_protocol.h"
#include "platform/linux/sgio.h"

namespace linuxplat {

namespace fs = std::filesystem;
using namespace rawio;

fs::path rawioHelperPath(const fs::path& programFolder) {
    std::error_code ec;
    fs::path installed = (programFolder / KV_RAWIO_HELPER_FROM_BINDIR).lexically_normal();
    if (fs::is_regular_file(installed, ec)) return installed;
    return programFolder / "kvpassthrough";
}

RawioHelper::RawioHelper(fs::path program) : program_(std::move(program)) {}

// With attached_ set, start never launches a program: once this socket is closed, every later
// request finds no helper.
RawioHelper::RawioHelper(int connectedSocket) : attached_(true), socket_(connectedSocket) {}

// The checks run in order and the first that fits is the answer, so a missing program is reported
// before any mount or privilege problem.
HelperCause helperCause(const fs::path& program) {
    std::error_code ec;
    if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) return HelperCause::Missing;
    // File capabilities do nothing on a nosuid mount nor for a process that may gain no privileges.
    struct statvfs mount {};
    if (::statvfs(program.c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID) != 0) return HelperCause::NosuidMount;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("NoNewPrivs:", 0) == 0 && line.find('1') != std::string::npos) return HelperCause::NoNewPrivileges;
    // A size of 0 only asks how long the attribute is; a negative result means it could not be
    // found or read.
    if (::getxattr(program.c_str(), "security.capability", nullptr, 0) < 0) return HelperCause::NoFileCapability;
    return HelperCause::Unknown;
}

RawioHelper::~RawioHelper() { stop(); }

bool RawioHelper::start() {
    if (socket_ >= 0) return true;
    if (attached_) return false;
    std::error_code ec;
    if (!fs::is_regular_file(program_, ec)) return false;
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one receive takes exactly one reply.
    // SOCK_CLOEXEC keeps both ends out of other programs this process starts.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    // Built before the fork, because allocating memory in the child is not allowed there.
    const std::string path = program_.string();
    char* const argv[] = {const_cast<char*>("kvpassthrough"), nullptr};
    char* const envp[] = {nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the program may run other threads.
        if (pair[1] == kChannelFd)
            ::fcntl(kChannelFd, F_SETFD, 0);
        else if (::dup2(pair[1], kChannelFd) < 0)
            ::_exit(127);
        ::execve(path.c_str(), argv, envp);
        ::_exit(127);
    }
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        return false;
    }
    socket_ = pair[0];
    pid_ = pid;
    // True says only that the fork worked. If the exec fails, the child exits and exchange sees
    // the closed channel.
    return true;
}

// The socket must be closed before the wait, or the child would have no reason to end and waitpid
// would block. Both fields go back to -1, so a second call does nothing and start can launch
// again.
void RawioHelper::stop() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    if (pid_ > 0) {
        // Closing the socket ends the helper once its current request is done.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

// An empty result means no valid reply came; a helper that answered with an error still gives an
// IoResult.
std::optional<platform::IoResult> RawioHelper::exchange(int fd, const platform::PassThrough& r) {
    if (!start()) return std::nullopt;
    Request request;
    // The order matters: a missing cdb makes a probe whatever the other fields hold, and a length
    // of 0 makes Kind::None whatever the direction.
    request.kind = r.cdb == nullptr        ? Kind::Probe
                   : r.dataLength == 0     ? Kind::None
                   : r.direction == platform::Direction::ToDevice ? Kind::ToDevice
                                                                  : Kind::FromDevice;
    if (r.cdb != nullptr) {
        request.cdbLength = r.cdbLength;
        std::memcpy(request.cdb, r.cdb, r.cdbLength);
    }
    request.dataLength = r.dataLength;
    request.timeoutSeconds = r.timeoutSeconds;
    const bool toDevice = request.kind == Kind::ToDevice;
    const bool fromDevice = request.kind == Kind::FromDevice;

    iovec out[2] = {{&request, sizeof request}, {r.data, toDevice ? r.dataLength : 0}};
    msghdr message{};
    message.msg_iov = out;
    message.msg_iovlen = toDevice ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // The descriptor travels as SCM_RIGHTS, which gives the helper its own duplicate; the caller's
    // fd stays open here. The probe passes -1 and sends none.
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    // MSG_NOSIGNAL turns a write to a helper that has gone into an EPIPE error; otherwise SIGPIPE
    // could end the whole program.
    while ((n = ::sendmsg(socket_, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    Reply reply;
    if (n >= 0) {
        // Data read from the device lands straight in the caller's buffer, behind the reply header
        // in the same message.
        iovec in[2] = {{&reply, sizeof reply}, {r.data, fromDevice ? r.dataLength : 0}};
        msghdr answer{};
        answer.msg_iov = in;
        answer.msg_iovlen = fromDevice ? 2 : 1;
        while ((n = ::recvmsg(socket_, &answer, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
        }
        const uint32_t expected = fromDevice ? r.dataLength : 0;
        // A successful 512-byte read must arrive as the header plus exactly 512 bytes, with
        // dataLength 512. An error reply needs only a full header with the right magic and no
        // truncation. Anything else is treated like a broken channel.
        if (n >= 0 && (static_cast<std::size_t>(n) < sizeof reply || reply.magic != kMagic ||
                       (answer.msg_flags & MSG_TRUNC) != 0 ||
                       (reply.error == 0 && (reply.dataLength != expected ||
                                             static_cast<std::size_t>(n) != sizeof reply + expected))))
            n = -1;
    }
    // A receive of 0 bytes means the other end is closed, so it counts as failure too.
    if (n <= 0) {
        // A helper that went away or never ran (not executable, refused its start) is no
        // help; the next request starts it afresh.
        stop();
        return std::nullopt;
    }
    if (reply.error != 0) {
        if (reply.refusal != Refusal::None) lastRefusal_ = reply.refusal;
        return platform::IoResult{false, errorFromErrno(reply.error)};
    }
    if (request.kind == Kind::Probe) return platform::IoResult{true, 0};
    // The helper's answer read back as the kernel's own, so it means exactly the same.
    sg_io_hdr_t io{};
    io.dxfer_direction = fromDevice ? SG_DXFER_FROM_DEV : toDevice ? SG_DXFER_TO_DEV : SG_DXFER_NONE;
    io.dxferp = r.dataLength != 0 ? r.data : nullptr;
    io.dxfer_len = r.dataLength;
    io.status = reply.status;
    io.host_status = reply.hostStatus;
    io.driver_status = reply.driverStatus;
    io.sbp = reply.sense;
    io.mx_sb_len = sizeof reply.sense;
    // Capped at the size of the sense buffer, so a larger length in the reply cannot lead a reader
    // past its end.
    io.sb_len_wr = std::min<uint8_t>(reply.senseLength, sizeof reply.sense);
    io.resid = reply.resid;
    return sgOutcome(io, r.direct);
}

// The first answer is kept, a negative one included, so a helper installed later is not noticed by
// this object.
bool RawioHelper::usable() {
    std::lock_guard lock(mutex_);
    if (!usable_) {
        auto probe = exchange(-1, platform::PassThrough{});
        usable_ = probe && probe->ok;
    }
    return *usable_;
}

// Waits for a command in progress, since passThrough holds the same mutex during the whole
// exchange.
rawio::Refusal RawioHelper::lastRefusal() {
    std::lock_guard lock(mutex_);
    return lastRefusal_;
}

platform::IoResult RawioHelper::passThrough(int fd, const platform::PassThrough& request, rawio::Refusal* refusal) {
    std::lock_guard lock(mutex_);
    lastRefusal_ = rawio::Refusal::None;
    // exchange relies on these checks: it copies cdbLength bytes into the request's fixed array,
    // and would take a null cdb for a probe.
    if (request.cdb == nullptr || request.cdbLength == 0 || request.cdbLength > 16 ||
        request.dataLength > kMaxData || (request.dataLength > 0 && request.data == nullptr))
        return {false, platform::kErrorInvalidParameter};
    auto result = exchange(fd, request).value_or(platform::IoResult{false, platform::kErrorAccessDenied});
    // Copied while the lock is still held, so another thread's request cannot replace it first.
    if (refusal != nullptr) *refusal = lastRefusal_;
    return result;
}

}  // namespace linuxplat
