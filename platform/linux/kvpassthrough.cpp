// kvpassthrough: runs the controller's vendor commands for the program that started it,
// on descriptors that program opened with its user's own rights. Installed with the file
// capability cap_sys_rawio; see rawio_protocol.h for what it does and refuses.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/rawio_protocol.h"
#include "platform/linux/sgio.h"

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

Reply run(const Request& r, std::size_t dataBytes, uint8_t* data, int device) {
    Reply reply;
    // A probe carries no device, so it is answered before the descriptor is looked at.
    if (r.kind == Kind::Probe) {
        reply.error = hasRawioCapability() ? 0 : EPERM;
        return reply;
    }
    struct stat st {};
    if (device < 0 || ::fstat(device, &st) != 0) {
        reply.error = EBADF;
        return reply;
    }
    // If the flags cannot be read they count as 0, which is O_RDONLY, so the descriptor is not
    // taken for a writable one.
    const int flags = ::fcntl(device, F_GETFL);
    if (int refused = refusal(r, dataBytes, st, flags < 0 ? 0 : flags); refused != 0) {
        reply.error = refused;
        return reply;
    }
    platform::PassThrough pass;
    pass.cdb = r.cdb;
    pass.cdbLength = r.cdbLength;
    pass.direction = r.kind == Kind::ToDevice ? platform::Direction::ToDevice : platform::Direction::FromDevice;
    // The same buffer receives the request's data and the device's answer, and main() sends the
    // reply from it.
    pass.data = data;
    pass.dataLength = r.dataLength;
    pass.timeoutSeconds = r.timeoutSeconds;
    auto io = linuxplat::sgRequest(pass, reply.sense, sizeof reply.sense);
    if (!io) {
        reply.error = EPROTO;
        return reply;
    }
    int rc;
    do {
        rc = ::ioctl(device, SG_IO, &*io);
    } while (rc < 0 && errno == EINTR);
    // This is a failure to issue the command. A command that the device itself rejects returns 0
    // here and shows in the status and sense fields below.
    if (rc < 0) {
        reply.error = errno;
        return reply;
    }
    reply.status = io->status;
    reply.senseLength = io->sb_len_wr;
    reply.hostStatus = io->host_status;
    reply.driverStatus = io->driver_status;
    reply.resid = io->resid;
    // Data goes back only for a read; after a write the buffer still holds the caller's own bytes.
    reply.dataLength = r.kind == Kind::FromDevice ? r.dataLength : 0;
    return reply;
}

}  // namespace

int main() {
    // Started with file capabilities: nothing from the caller's environment is used.
    ::clearenv();
    if (!peerIsParent(kChannelFd)) {
        std::fputs("kvpassthrough: to be started by Kilnstick or Slabwise only\n", stderr);
        return 2;
    }
    std::vector<uint8_t> data(kMaxData);
    // One answer goes out for each request received, until the other end closes the socket or a
    // call fails.
    for (;;) {
        Request request;
        iovec parts[2] = {{&request, sizeof request}, {data.data(), data.size()}};
        // Has room for more than the one descriptor a request may carry, so that a surplus is
        // received, closed and refused.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(kChannelFd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? 0 : 1;
        // Every descriptor that came is closed again; the request uses the first one.
        std::vector<int> received;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    // CMSG_DATA need not be aligned for an int, hence the memcpy.
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    received.push_back(fd);
                }
        Reply reply;
        // A request that is short, cut off or carries several descriptors is not run, but it still
        // gets an answer, so the caller is not left waiting.
        if (static_cast<std::size_t>(n) < sizeof request || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
            received.size() > 1)
            reply.error = EPROTO;
        else
            reply = run(request, static_cast<std::size_t>(n) - sizeof request, data.data(),
                        received.empty() ? -1 : received.front());
        for (int fd : received) ::close(fd);
        iovec out[2] = {{&reply, sizeof reply}, {data.data(), reply.dataLength}};
        msghdr answer{};
        answer.msg_iov = out;
        answer.msg_iovlen = reply.dataLength != 0 ? 2 : 1;
        // MSG_NOSIGNAL turns a vanished caller into an EPIPE error, which ends the loop, rather
        // than a SIGPIPE.
        while ((n = ::sendmsg(kChannelFd, &answer, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        if (n < 0) return 1;
    }
}
