/*
 * Checks how a vendor command block is sent to a device on Linux and how device events come back.
 * The header tests call sgRequest and sgOutcome on fixed tables, with no device involved. The
 * helper tests start the program at KV_PASSTHROUGH_HELPER, through RawioHelper or by fork and exec
 * on one end of a socket pair, and judge it by its replies, exit status and entries under /proc.
 * The event tests push datagrams into a platform object, then open the real udev monitor. Whether
 * this process holds CAP_SYS_RAWIO changes what is expected of the helper.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/rawio_helper.h"
#include "platform/linux/rawio_protocol.h"
#include "platform/linux/sgio.h"
#include "platform/linux/udev_monitor.h"

namespace fs = std::filesystem;
using platform::Direction;
using platform::PassThrough;

namespace {

// Opcode 0xFC, sub-code 0x03 in byte 2, a count of 1 in byte 9 and the tag in bytes 12 to 15. The
// count of one sector matches the 512 bytes that the helper tests ask for.
const uint8_t kVendorCdb[16] = {0xFC, 0, 0x03, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'P', '.', 'M', '.'};

// sgRequest only fills in a header, so the fields can be compared without a device. The header
// keeps the caller's pointers to block, data and sense, so these must stay alive until the ioctl
// has returned.
TEST(SgRequest, CarriesLengthDirectionDataTimeoutAndSense) {
    uint8_t data[8] = {};
    struct Case {
        const char* what;
        uint8_t cdbLength;
        Direction direction;
        uint32_t dataLength, timeoutSeconds;
        int dxferDirection;
        unsigned timeoutMs;
    };
    // SG_IO counts its time-out in milliseconds in 32 bits. 4294967 s gives 4294967000, which
    // still fits; 4294968 s would give 4294968000 and wrap to 704 ms, so it is held at 0xFFFFFFFF
    // instead. The case without data asks for FromDevice and must still become SG_DXFER_NONE.
    const Case cases[] = {
        {"vendor read", 16, Direction::FromDevice, 8, 20, SG_DXFER_FROM_DEV, 20000},
        {"vendor write", 16, Direction::ToDevice, 8, 3, SG_DXFER_TO_DEV, 3000},
        {"no data", 6, Direction::FromDevice, 0, 1, SG_DXFER_NONE, 1000},
        {"largest exact time-out", 10, Direction::ToDevice, 8, 4294967, SG_DXFER_TO_DEV, 4294967000u},
        {"time-out past the range", 10, Direction::ToDevice, 8, 4294968, SG_DXFER_TO_DEV, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char sense[32];
        auto io = linuxplat::sgRequest({kVendorCdb, c.cdbLength, c.direction, data, c.dataLength, c.timeoutSeconds, true},
                                       sense, sizeof sense);
        ASSERT_TRUE(io);
        EXPECT_EQ(io->interface_id, 'S');
        EXPECT_EQ(io->cmd_len, c.cdbLength);
        EXPECT_EQ(io->cmdp, kVendorCdb);
        EXPECT_EQ(io->dxfer_direction, c.dxferDirection);
        EXPECT_EQ(io->dxfer_len, c.dataLength);
        // With a length of zero the data pointer is dropped, although the case passes a valid
        // buffer.
        EXPECT_EQ(io->dxferp, c.dataLength == 0 ? nullptr : static_cast<void*>(data));
        EXPECT_EQ(io->timeout, c.timeoutMs);
        EXPECT_EQ(io->sbp, sense);
        EXPECT_EQ(io->mx_sb_len, 32);
    }
    unsigned char sense[32];
    // No header comes back for a missing block, a block length of 0 or of 17 (one past the 16
    // bytes a block can have), or a data length of 8 without a buffer.
    for (const PassThrough& bad : {PassThrough{nullptr, 16, Direction::FromDevice, data, 8, 1, true},
                                   PassThrough{kVendorCdb, 0, Direction::FromDevice, data, 8, 1, true},
                                   PassThrough{kVendorCdb, 17, Direction::FromDevice, data, 8, 1, true},
                                   PassThrough{kVendorCdb, 16, Direction::FromDevice, nullptr, 8, 1, true}})
        EXPECT_FALSE(linuxplat::sgRequest(bad, sense, sizeof sense)) << int{bad.cdbLength};
}

// What the device did not send must never read as its answer, and a sector transfer that
// came back short is not done.
TEST(SgOutcome, ShortTransfersZeroTheTailAndFailWholeTransfers) {
    // direct marks a transfer that counts only when whole, such as sectors; without it a shorter
    // answer is acceptable and the residual just tells where it ends.
    struct Case {
        const char* what;
        int direction;
        bool direct;
        int resid;
        uint8_t status;
        bool ok;
        std::size_t keptOld;  // leading bytes still 0xAA; the rest must be zero
    };
    // A residual of 6 out of 16 leaves 10 bytes that came. A residual of 17 or -1 cannot be true
    // of a 16-byte buffer, so nothing in it counts as received and even a variable answer fails. A
    // write keeps all 16 bytes when it comes back short, because the buffer is the caller's own
    // data.
    const Case cases[] = {
        {"full read", SG_DXFER_FROM_DEV, true, 0, 0, true, 16},
        {"short sector read", SG_DXFER_FROM_DEV, true, 6, 0, false, 10},
        {"short variable answer", SG_DXFER_FROM_DEV, false, 6, 0, true, 10},
        {"residual past the buffer", SG_DXFER_FROM_DEV, false, 17, 0, false, 0},
        {"negative residual", SG_DXFER_FROM_DEV, false, -1, 0, false, 0},
        {"refused short read", SG_DXFER_FROM_DEV, true, 16, 0x02, false, 0},
        {"short write", SG_DXFER_TO_DEV, true, 4, 0, false, 16},
        {"full write", SG_DXFER_TO_DEV, true, 0, 0, true, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buffer(16, 0xAA);
        unsigned char sense[8] = {0x70, 0, 0x05, 0, 0, 0, 0, 0};
        sg_io_hdr_t io{};
        io.dxfer_direction = c.direction;
        io.dxferp = buffer.data();
        io.dxfer_len = 16;
        io.resid = c.resid;
        io.status = c.status;
        io.sbp = sense;
        io.mx_sb_len = sizeof sense;
        // Sense bytes are reported as written only along with a non-zero status; sense itself is
        // filled in for each case, so its content alone must not turn a good result into a
        // failure.
        io.sb_len_wr = c.status != 0 ? sizeof sense : 0;
        platform::IoResult r = linuxplat::sgOutcome(io, c.direct);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.error, r.ok ? 0u : platform::kErrorIoDevice);
        std::vector<uint8_t> expected(16, 0x00);
        std::fill(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(c.keptOld), 0xAA);
        EXPECT_EQ(buffer, expected);
    }
}

// Whether this test process holds CAP_SYS_RAWIO, read from the kernel's own account of it.
bool processHoldsRawio() {
    std::ifstream status("/proc/self/status");
    // The value is a hexadecimal mask in which CAP_SYS_RAWIO is bit 17: 0000000000020000 shifted
    // right by 17 leaves 1. The tab after the colon needs no trimming, since stoull skips leading
    // white space.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 17 & 1) != 0;
    // Without a readable CapEff line the process counts as not holding the capability.
    return false;
}

// The helper as built holds no capability of its own: started by a process without it, it
// is of no use, and started by root it is. It runs what it is given and refuses a node
// that is no KV stick's unit (/dev/null here) as access denied.
TEST(PassThroughHelper, RunsRequestsOnTheDescriptorItIsGiven) {
    linuxplat::RawioHelper helper(KV_PASSTHROUGH_HELPER);
    EXPECT_EQ(helper.usable(), processHoldsRawio());

    int readWrite = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(readWrite, 0);
    // One byte more than the 65536 that a request may carry, so that the oversized request below
    // still points at memory that exists.
    std::vector<uint8_t> data(65537, 0x5A);
    linuxplat::rawio::Refusal refusal = linuxplat::rawio::Refusal::None;
    platform::IoResult r =
        helper.passThrough(readWrite, {kVendorCdb, 16, Direction::FromDevice, data.data(), 512, 3, true}, &refusal);
    // This outcome is expected whether or not helper.usable() is true, so the node has to be
    // judged even by a helper without the capability.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, platform::kErrorAccessDenied);
    EXPECT_EQ(refusal, linuxplat::rawio::Refusal::NotScsiUnit);
    EXPECT_EQ(helper.passThrough(readWrite, {kVendorCdb, 16, Direction::ToDevice, data.data(), 65537, 3, true}).error,
              platform::kErrorInvalidParameter);
    ::close(readWrite);

    // A program that cannot be started leads to the same error as a refusal, so callers have one
    // case to handle for missing rights.
    linuxplat::RawioHelper missing(fs::temp_directory_path() / "kv-no-such-helper");
    EXPECT_FALSE(missing.usable());
    uint8_t buffer[512];
    EXPECT_EQ(missing.passThrough(0, {kVendorCdb, 16, Direction::FromDevice, buffer, 512, 3, true}).error,
              platform::kErrorAccessDenied);
}

// Installed, the programs find the helper in libexec beside their bin folder; elsewhere in
// their own folder.
TEST(PassThroughHelper, IsFoundFromTheProgramsFolder) {
    const fs::path root = fs::temp_directory_path() / ("kv_prefix_" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "bin");
    // Neither place holds a helper yet, and the program's own folder is returned all the same: the
    // result is a path to try, not proof that a file is there.
    EXPECT_EQ(linuxplat::rawioHelperPath(root / "bin"), root / "bin" / "kvpassthrough");
    fs::create_directories(root / "libexec/kvtools");
    // An empty file without execute permission is enough to win the lookup, so presence decides
    // and not whether it can run.
    std::ofstream(root / "libexec/kvtools/kvpassthrough") << "";
    EXPECT_EQ(linuxplat::rawioHelperPath(root / "bin"), root / "libexec/kvtools/kvpassthrough");
    fs::remove_all(root);
}

// The exit status of the helper started on `channel` by a child of this process when
// `throughGrandchild`, so that the socket's maker is not the helper's parent.
int helperExit(int channel, bool throughGrandchild) {
    pid_t child = ::fork();
    if (child == 0) {
        // dup2 makes a copy without close-on-exec, so the channel survives execv under the number
        // the helper expects. A failed start leaves through _exit, which keeps the forked copy of
        // the test program from running its exit handlers or flushing its buffers a second time.
        auto run = [&] {
            ::dup2(channel, linuxplat::rawio::kChannelFd);
            char* const argv[] = {const_cast<char*>("kvpassthrough"), nullptr};
            ::execv(KV_PASSTHROUGH_HELPER, argv);
            ::_exit(127);
        };
        if (!throughGrandchild) run();
        // The child in between does nothing but wait and pass the status on; 126 marks a
        // grandchild that was killed, apart from 127 for one that could not be started.
        pid_t grandchild = ::fork();
        if (grandchild == 0) run();
        int status = 0;
        ::waitpid(grandchild, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Started with a descriptor left open by its starter, the helper keeps only its socket and
// the standard three (on /dev/null), may gain no privileges, and holds no capability in its
// effective set between commands.
TEST(PassThroughHelper, KeepsNothingItInheritedAndHoldsNoEffectiveCapability) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    int stray[2];
    // Unlike the socket pair, this pipe is made without close-on-exec, so both its ends are open
    // in the helper right after execve and the helper itself has to close them.
    ASSERT_EQ(::pipe(stray), 0);  // inheritable, as a careless starter leaves it
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pair[1], linuxplat::rawio::kChannelFd);
        char* const argv[] = {const_cast<char*>("kvpassthrough"), nullptr};
        // The environment is empty, so the helper has to do its work without PATH or locale
        // variables.
        char* const envp[] = {nullptr};
        ::execve(KV_PASSTHROUGH_HELPER, argv, envp);
        ::_exit(127);
    }
    ::close(pair[1]);
    // Once the probe is answered the helper is in its loop.
    linuxplat::rawio::Request probe;
    // SOCK_SEQPACKET keeps message boundaries, so one send and one recv of the exact size are one
    // request and one reply. Waiting for the reply matters: read any earlier, /proc could still
    // show the forked test process or a helper halfway through its start.
    ASSERT_EQ(::send(pair[0], &probe, sizeof probe, 0), static_cast<ssize_t>(sizeof probe));
    linuxplat::rawio::Reply reply;
    ASSERT_EQ(::recv(pair[0], &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));

    const fs::path proc = "/proc/" + std::to_string(child);
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(e.path().filename().string());
    // A directory is listed in no particular order; plain string order will do here because the
    // expected numbers have one digit.
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
    for (const char* standard : {"0", "1", "2"}) EXPECT_EQ(fs::read_symlink(proc / "fd" / standard), "/dev/null");
    std::map<std::string, std::string> status;
    std::ifstream in(proc / "status");
    for (std::string line; std::getline(in, line);)
        if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // Cuts the blanks after the colon. On a value of blanks alone find_first_not_of gives
            // npos, and min turns that into the whole length, so the value becomes empty.
            value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
            status[line.substr(0, colon)] = value;
        }
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(std::stoull(status["CapEff"], nullptr, 16), 0u);
    // The permitted set may hold bit 17, which lets the helper raise the capability for one
    // command: 0x20000 masked with ~0x20000 is 0, while any other bit would remain and fail.
    EXPECT_EQ(std::stoull(status["CapPrm"], nullptr, 16) & ~(1ull << 17), 0u) << "nothing but CAP_SYS_RAWIO is kept";

    ::close(stray[0]);
    ::close(stray[1]);
    ::close(pair[0]);
    // Closing pair[0] above is what ends the helper's loop, with status 0. It has to come before
    // waitpid, which would otherwise wait for a helper that is itself waiting for a request.
    int exitStatus = 0;
    ::waitpid(child, &exitStatus, 0);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
}

// Three starts that differ in one point each: the right socket type with the wrong parent, the
// right parent with a stream socket, and both right. The last shows that the status 2 of the
// others comes from that one difference.
TEST(PassThroughHelper, ServesOnlyTheProcessThatStartedIt) {
    // The program's end is closed first: a helper that took up the wrong peer ends at once
    // with success instead of being refused.
    auto exitOn = [](int type, bool throughGrandchild) {
        int pair[2];
        // -2 cannot be mistaken for an exit status, nor for the -1 that helperExit gives when the
        // helper was killed.
        if (::socketpair(AF_UNIX, type, 0, pair) != 0) return -2;
        ::close(pair[0]);
        int status = helperExit(pair[1], throughGrandchild);
        ::close(pair[1]);
        return status;
    };
    EXPECT_EQ(exitOn(SOCK_SEQPACKET, true), 2);
    EXPECT_EQ(exitOn(SOCK_STREAM, false), 2);
    EXPECT_EQ(exitOn(SOCK_SEQPACKET, false), 0);
}

// Events as the monitor hands them over, one datagram each: "action subsystem devtype sysname"
// and then properties "KEY=VALUE", separated by NULs.
class SocketUevents : public linuxplat::UeventSource {
public:
    // Takes ownership of fd and closes it in the destructor, so the test closes only the other end
    // of the pair.
    explicit SocketUevents(int fd) : fd_(fd) {}
    ~SocketUevents() override { ::close(fd_); }
    int fd() const override { return fd_; }
    // Must not block, because the platform calls it until it returns nothing. An empty queue, a
    // closed peer and a datagram with fewer than four fields all end the drain.
    std::optional<linuxplat::Uevent> next() override {
        char buffer[512];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return std::nullopt;
        std::vector<std::string> fields;
        std::string_view rest(buffer, static_cast<std::size_t>(n));
        while (!rest.empty()) {
            // The last field has no NUL after it, so both positions are held to the size. From the
            // nine bytes of add, NUL, block, the first round takes 3 and removes 4; the second
            // takes 5 and removes min(6, 5) = 5, which ends the loop.
            const std::size_t end = std::min(rest.find('\0'), rest.size());
            fields.emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        if (fields.size() < 4) return std::nullopt;
        linuxplat::Uevent e{fields[0], fields[1], fields[2], fields[3], {}};
        for (std::size_t i = 4; i < fields.size(); ++i) {
            auto eq = fields[i].find('=');
            e.properties[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
        }
        return e;
    }

private:
    int fd_;
};

TEST(DeviceChanges, EveryWaitingEventIsDrainedAndTranslatedInOrder) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const fs::path root = fs::temp_directory_path() / ("kv_uevents_" + std::to_string(std::random_device{}()));
    linuxplat::LinuxOptions options;
    // These paths lie under a folder that is not created here, which keeps the platform object
    // away from the machine's real /sys, /dev and mounts.
    options.roots = {root / "sys", root / "dev", root / "udev", root / "mountinfo"};
    options.home = root / "home";
    options.runtimeDir = root / "run";
    options.messagesLocale = options.ctypeLocale = "C";
    options.openUevents = [&] { return std::make_unique<SocketUevents>(pair[1]); };
    auto p = linuxplat::createLinuxPlatform(options);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    p->setDeviceChangeListener([&](const platform::DeviceChange& c) { seen.emplace_back(c.event, c.deviceType); });
    ASSERT_EQ(p->notificationFd(), pair[1]);

    auto send = [&](std::string_view text) { ASSERT_GT(::send(pair[0], text.data(), text.size(), 0), 0); };
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of the whole literal; a plain C string would end at the first
    // NUL. In the last message the literal is split before 2-1, because \02 would be read as one
    // octal escape.
    send("add\0block\0partition\0sdc1"sv);
    send("add\0block\0disk\0loop7"sv);
    send("change\0block\0disk\0sr1\0DISK_MEDIA_CHANGE=1\0ID_CDROM_MEDIA=1"sv);
    send("remove\0usb\0usb_device\0" "2-1"sv);
    pollfd waiting{p->notificationFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 1000), 1);
    p->pollNotifications();
    // Four datagrams lead to three notices, so not every event is reported, and the order of the
    // notices is part of the comparison.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0x8000, 2}, {0x8000, 2}, {0x8004, 5}};
    EXPECT_EQ(seen, expected);
    // A poll that does not wait finds nothing left: one call of pollNotifications has to empty the
    // socket, not take one event per wake-up.
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);
    ::close(pair[0]);
    fs::remove_all(root);
}

// The real monitor must never block the window's thread when nothing happens.
TEST(DeviceChanges, TheUdevMonitorAnswersAtOnceWhenNothingWaits) {
    auto monitor = linuxplat::UdevMonitor::open();
    if (!monitor) GTEST_SKIP() << "udev's netlink socket cannot be opened here";
    ASSERT_GE(monitor->fd(), 0);
    EXPECT_NE(::fcntl(monitor->fd(), F_GETFL) & O_NONBLOCK, 0);
    // Takes out real events that came in since the monitor was opened; the limit of 1000 keeps a
    // machine with a steady stream of events from holding the test here.
    for (int i = 0; i < 1000 && monitor->next(); ++i) {
    }
    EXPECT_FALSE(monitor->next());
}

}  // namespace
