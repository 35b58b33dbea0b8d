/*
 * Answers requests on a message socket one at a time. serve receives a request with its data and
 * descriptor, run judges it and issues the SG_IO call, and the reply goes out before the next
 * message is read. One buffer holds the data of both directions, so a request's bytes stay in it
 * until something overwrites them.
 */
#include "platform/linux/rawio_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/rawio_protocol.h"
#include "platform/linux/sgio.h"

namespace linuxplat::rawio {
namespace {

// Several refusals share one errno; the exact reason travels beside it in Reply::refusal.
int errorOf(Refusal refusal) {
    switch (refusal) {
        case Refusal::None: return 0;
        case Refusal::Malformed:
        case Refusal::SeveralDescriptors: return EPROTO;
        case Refusal::NoDescriptor: return EBADF;
        default: return EPERM;
    }
}

Reply refused(Refusal refusal) {
    Reply reply;
    reply.error = errorOf(refusal);
    reply.refusal = refusal;
    return reply;
}

// `data` is both source and target: it holds the request's data on entry and the device's answer
// on return. The caller keeps ownership of `device`.
Reply run(const ServerSystem& system, const Request& r, std::size_t dataBytes, uint8_t* data, int device) {
    // A probe is answered before the descriptor is looked at, so it needs none. One with trailing
    // data or another magic goes on to the general checks.
    if (r.kind == Kind::Probe && dataBytes == 0 && r.magic == kMagic) {
        Reply reply;
        reply.error = system.capable() ? 0 : EPERM;
        return reply;
    }
    if (Refusal message = messageRefusal(r, dataBytes); message != Refusal::None) return refused(message);
    struct stat st {};
    if (device < 0) return refused(Refusal::NoDescriptor);
    if (system.statOf(device, st) != 0) return refused(Refusal::NotDevice);
    const int flags = ::fcntl(device, F_GETFL);
    // Flags of 0 mean O_RDONLY, so a failed F_GETFL counts as a descriptor not open for reading
    // and writing.
    if (Refusal judged = refusal(r, dataBytes, st, flags < 0 ? 0 : flags, system.sysRoot, system.vendorId);
        judged != Refusal::None)
        return refused(judged);

    // No byte of an earlier request may go back as this one's answer.
    if (r.kind == Kind::FromDevice) std::memset(data, 0, r.dataLength);
    platform::PassThrough pass;
    pass.cdb = r.cdb;
    pass.cdbLength = r.cdbLength;
    // Kind::None also becomes FromDevice here; with a length of 0 sgRequest ignores the direction
    // and picks SG_DXFER_NONE.
    pass.direction = r.kind == Kind::ToDevice ? platform::Direction::ToDevice : platform::Direction::FromDevice;
    pass.data = r.dataLength != 0 ? data : nullptr;
    pass.dataLength = r.dataLength;
    // A request for 0 seconds gets 1 and one for 60 gets 10.
    pass.timeoutSeconds = std::clamp<uint32_t>(r.timeoutSeconds, 1, kMaxTimeoutSeconds);
    Reply reply;
    auto io = linuxplat::sgRequest(pass, reply.sense, sizeof reply.sense);
    if (!io) return refused(Refusal::Malformed);
    int rc;
    do {
        rc = system.sgio(device, *io);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // An error of 0 would tell the program that SG_IO ran, so a failure without errno becomes
        // EIO.
        reply.error = errno != 0 ? errno : EIO;
        return reply;
    }
    reply.status = io->status;
    reply.senseLength = std::min<uint8_t>(io->sb_len_wr, sizeof reply.sense);
    reply.hostStatus = io->host_status;
    reply.driverStatus = io->driver_status;
    reply.resid = io->resid;
    // The full requested length goes back even after a short transfer; resid tells how many bytes
    // are missing.
    reply.dataLength = r.kind == Kind::FromDevice ? r.dataLength : 0;
    return reply;
}

// recvmsg's 0 is both the end of the socket and a message of no bytes.
bool peerGone(int channel) {
    pollfd p{channel, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
}

}  // namespace

int serve(int channel, const ServerSystem& system) {
    std::vector<uint8_t> data(kMaxData);
    for (;;) {
        Request request;
        iovec parts[2] = {{&request, sizeof request}, {data.data(), data.size()}};
        // Room for four descriptors lets a request with two arrive whole and be refused as
        // SeveralDescriptors; more than four set MSG_CTRUNC and count as malformed.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        // Every descriptor that came is closed again.
        std::vector<int> received;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    int fd;
                    // CMSG_DATA need not be aligned for an int, hence the copy.
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    received.push_back(fd);
                }
        if (n == 0 && received.empty() && peerGone(channel)) return 0;
        Reply reply;
        // The length test comes first because the subtraction in the last branch would wrap around
        // for a message shorter than a request.
        if (static_cast<std::size_t>(n) < sizeof request || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
            reply = refused(Refusal::Malformed);
        else if (received.size() > 1)
            reply = refused(Refusal::SeveralDescriptors);
        else
            reply = run(system, request, static_cast<std::size_t>(n) - sizeof request, data.data(),
                        received.empty() ? -1 : received.front());
        // Closed only after run, which still needs the descriptor for SG_IO, and on refusals too.
        for (int fd : received) ::close(fd);
        iovec out[2] = {{&reply, sizeof reply}, {data.data(), reply.dataLength}};
        msghdr answer{};
        answer.msg_iov = out;
        answer.msg_iovlen = reply.dataLength != 0 ? 2 : 1;
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that ends
        // the process.
        while ((n = ::sendmsg(channel, &answer, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        if (n < 0) return 1;
    }
}

}  // namespace linuxplat::rawio
