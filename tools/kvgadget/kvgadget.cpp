// kvgadget: serves one simulated stick as a USB mass-storage device over FunctionFS, so that a
// Linux host (a test guest with dummy_hcd) meets it through its own usb-storage, sd, sr and sg
// drivers. The SCSI answers come from ScsiTarget; this file is the bulk-only transport.
#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/machine_text.h"
#include "tools/kvgadget/scsitarget.h"

namespace fs = std::filesystem;

namespace {

// The values are the exit statuses that the help text below promises to scripts, so a change here
// needs the same change there. openStick() ends with 3 or 5, openFunctionFs() with 1, 4 or 5, and
// the transport with 6 after an unplug.
constexpr int kExitStopped = 0;
constexpr int kExitFunctionFs = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotAStick = 3;
constexpr int kExitBusy = 4;
constexpr int kExitPermission = 5;
constexpr int kExitUnplugged = 6;

const char* kHelp = R"(usage: kvgadget DEVICE FFS_MOUNT
       kvgadget --ids DEVICE
       kvgadget --help

Serves the simulated KV stick in the device folder DEVICE (a folder of a simulated machine, as
kvsim makes it: device.txt, flash.img, controller.state) as a USB mass-storage device through
the FunctionFS instance mounted at FFS_MOUNT. The stick's flash and controller state are used in
place, through the same controller as the simulated machine, so kvsim and the programs on the
simulated machine see every change the host makes.

The device has two units, as a KV stick has them:
  LUN 0  the disk unit: removable, the public area, 512-byte blocks
  LUN 1  the CD-ROM unit: the disc the controller presents, 2048-byte blocks, read-only
A unit whose area is missing reports no medium. The vendor block (opcode 0xFC) goes to the
stick's controller on either unit; a refused one ends in CHECK CONDITION, ILLEGAL REQUEST.

Layout changes: a Linux host has no device restart that a USB device could see, so the device
takes up the controller's new layout itself once a change is committed (when the P.M. access
closes, at once on a stick that needs no access, or at the controller's restart command). The
units then report UNIT ATTENTION once (disk unit: capacity data changed, or medium may have
changed after vendor writes into the public area; CD-ROM unit: medium may have changed), and the
CD-ROM unit's event status reports new media. A host that reopens the device nodes sees it.

Faults of the stick folder (kvsim fault, also while kvgadget runs) apply to the vendor block as
on the simulated machine. A time-out makes the device stop answering that command (no data, no
status) until the host resets it (Bulk-Only Mass Storage Reset, or a port reset); then it
answers again. A short read (short-reads) ends the data stage early (with a zero-length packet
after whole packets) and reports the bytes not sent as the status's residue, with good status. An unplug (a fault, or kvsim unplug) makes
kvgadget exit with status 6; closing its FunctionFS files makes the kernel unbind the gadget
from its controller. Starting kvgadget again (and binding the gadget) plugs the stick back in.

Standard error shows the first commands of each kind per unit and outcome, every refused vendor
block, the resets and the unplug.

--ids DEVICE prints what the configfs gadget needs, one NAME=VALUE line each, before kvgadget
starts: idVendor and idProduct (0x-prefixed hex), serialnumber, manufacturer, product.

Bind the gadget to its controller (echo dummy_udc.0 > UDC) only after kvgadget has written its
descriptors: it prints "descriptors written" and the endpoint files ep1 and ep2 appear then.

Exit status:
  0  stopped by SIGINT or SIGTERM
  1  FunctionFS failure (FFS_MOUNT is not a FunctionFS mount, descriptors refused, I/O error)
  2  usage error
  3  DEVICE is not a simulated stick folder
  4  the FunctionFS instance is busy (another program serves it)
  5  permission denied (the stick's files or FFS_MOUNT)
  6  the stick was unplugged (a fault or kvsim unplug)
)";

// Can be called from either thread. std::exit does not unwind the stack, so locals of the callers,
// such as the Stick in main(), are not destroyed on this path.
[[noreturn]] void die(int code, const std::string& message) {
    std::cerr << "kvgadget: " << message << "\n";
    std::exit(code);
}

// Maps only the two errno groups with a status of their own; everything else counts as a
// FunctionFS failure. EACCES gives 5, EBUSY gives 4, ENODEV gives 1. Callers pass errno before
// another call can overwrite it.
int codeForErrno(int e) {
    if (e == EACCES || e == EPERM) return kExitPermission;
    if (e == EBUSY) return kExitBusy;
    return kExitFunctionFs;
}

// ---------------------------------------------------------------- the stick

struct Stick {
    std::unique_ptr<sim::Machine> machine;
    std::string name;
};

// serving: the stick is about to be served, not only described; it needs its files writable
// and is plugged in.
Stick openStick(const std::string& device, bool serving) {
    std::error_code ec;
    // The path is made absolute because its last two parts are needed later: for /m/stickA/ the
    // loop below drops the trailing slash, the machine folder becomes /m and the stick name
    // becomes stickA. A bare relative name would have no parent folder to open.
    fs::path dir = fs::absolute(device, ec);
    while (dir.has_relative_path() && dir.filename().empty()) dir = dir.parent_path();  // trailing slash
    fs::path description = dir / sim::text::kDescriptionFile;
    if (!fs::is_directory(dir, ec)) die(kExitNotAStick, device + ": no such folder");
    if (::access(description.c_str(), R_OK) != 0) {
        // A description that exists but cannot be read is a permission problem (5); any other
        // failure means the folder is not a simulated device (3).
        if (errno == EACCES) die(kExitPermission, description.string() + ": " + std::strerror(errno));
        die(kExitNotAStick, device + ": not a simulated device folder (no " + sim::text::kDescriptionFile + ")");
    }
    std::string why;
    auto content = sim::text::readFile(description, &why);
    if (!content) die(kExitNotAStick, why);
    auto parsed = sim::text::parseDescription(*content, &why);
    if (!parsed) die(kExitNotAStick, description.string() + ": " + why);
    if (parsed->kind != sim::text::DeviceKind::Stick) die(kExitNotAStick, device + ": not a KV stick");
    // The controller writes its state beside the flash: both must be writable.
    for (const fs::path& p : {dir, dir / sim::text::kFlashFile}) {
        // With serving false both entries are skipped, so --ids does not demand write access. The
        // folder itself is in the list because creating or replacing a file in it needs write
        // permission on the folder, not only on the file.
        if (!serving || ::access(p.c_str(), R_OK | W_OK) == 0) continue;
        if (errno == EACCES || errno == EROFS || errno == EPERM)
            die(kExitPermission, p.string() + ": " + std::strerror(errno));
        die(kExitNotAStick, p.string() + ": " + std::strerror(errno));
    }
    Stick s;
    s.name = dir.filename().string();
    // The machine is the folder that contains the stick's folder, so the parent is opened and the
    // stick is then looked up by name.
    s.machine = sim::Machine::open(dir.parent_path(), false, &why);
    if (!s.machine) die(kExitNotAStick, why);
    // Opening the machine can succeed although this stick did not load; the reason is then among
    // the machine's warnings, which are added to the message one per line.
    if (!s.machine->isStick(s.name)) {
        std::string reason = device + ": the stick could not be loaded";
        for (const auto& w : s.machine->warnings()) reason += "\n  " + w;
        die(kExitNotAStick, reason);
    }
    // Plugs the stick in only when it is to be served and is not plugged in yet; --ids leaves the
    // plug state as it finds it.
    if (serving && !s.machine->isPlugged(s.name) && !s.machine->plug(s.name, &why)) die(kExitNotAStick, why);
    return s;
}

void printIds(const Stick& s) {
    // The pointer is used without a null test: openStick() has already made sure that the machine
    // knows a stick of this name.
    const sim::StickConfig* c = s.machine->stickConfig(s.name);
    std::printf("idVendor=0x%04x\nidProduct=0x%04x\nserialnumber=%s\nmanufacturer=KV\nproduct=%s\n", c->vendorId,
                c->productId, c->serial.c_str(), c->model.c_str());
}

// ---------------------------------------------------------------- FunctionFS

struct __attribute__((packed)) Interface {
    usb_interface_descriptor intf;
    usb_endpoint_descriptor_no_audio in, out;
};

// The whole first write to ep0: a 12-byte header, one count for each speed named in the flags,
// then the descriptors in the same speed order, 12 + 8 + 2 * 23 = 66 bytes.
struct __attribute__((packed)) Descriptors {
    usb_functionfs_descs_head_v2 header;
    uint32_t fsCount, hsCount;
    Interface fs, hs;
};

constexpr char kInterfaceName[] = "KV Mass Storage";
// Bulk packet sizes at full speed; high speed packets (512) are whole multiples of it.
constexpr uint16_t kFullSpeedPacket = 64;

// The second write to ep0: header, one language code and its single string. The array size
// includes the terminating NUL, which FunctionFS needs to find the end of the string.
struct __attribute__((packed)) Strings {
    usb_functionfs_strings_head header;
    uint16_t language;
    char name[sizeof kInterfaceName];
};

// Builds the same interface for either speed; only the bulk packet size differs. Value
// initialisation leaves the fields not set here at zero.
Interface interfaceAt(uint16_t packetSize) {
    Interface i{};
    i.intf.bLength = sizeof i.intf;
    i.intf.bDescriptorType = USB_DT_INTERFACE;
    i.intf.bNumEndpoints = 2;
    i.intf.bInterfaceClass = USB_CLASS_MASS_STORAGE;
    i.intf.bInterfaceSubClass = 0x06;  // SCSI transparent command set
    i.intf.bInterfaceProtocol = 0x50;  // bulk-only transport
    // Index 1 refers to the first string of the table, the one Strings carries.
    i.intf.iInterface = 1;
    for (auto* ep : {&i.in, &i.out}) {
        ep->bLength = sizeof *ep;
        ep->bDescriptorType = USB_DT_ENDPOINT;
        ep->bmAttributes = USB_ENDPOINT_XFER_BULK;
        ep->wMaxPacketSize = htole16(packetSize);
    }
    i.in.bEndpointAddress = 1 | USB_DIR_IN;  // ep1
    i.out.bEndpointAddress = 2 | USB_DIR_OUT;  // ep2
    return i;
}

// Makes a single write on purpose: FunctionFS takes a descriptor or string block as one unit, so a
// remainder could not be sent in a second call. A short count is a failure.
bool writeAll(int fd, const void* data, std::size_t length) {
    ssize_t n = ::write(fd, data, length);
    return n == static_cast<ssize_t>(length);
}

int openFunctionFs(const fs::path& mount) {
    fs::path ep0 = mount / "ep0";
    int fd = ::open(ep0.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) die(kExitFunctionFs, mount.string() + ": not a FunctionFS mount (no ep0)");
        die(codeForErrno(e), ep0.string() + ": " + std::strerror(e));
    }
    Descriptors d{};
    d.header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    d.header.length = htole32(sizeof d);
    d.header.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    d.fsCount = htole32(3);
    d.hsCount = htole32(3);
    d.fs = interfaceAt(kFullSpeedPacket);
    d.hs = interfaceAt(512);
    if (!writeAll(fd, &d, sizeof d)) {
        int e = errno;
        // An instance that has its descriptors takes a write as control data: with no request
        // pending it answers ESRCH (EIDRM after a cancelled one).
        if (e == EBUSY || e == ESRCH || e == EIDRM)
            die(kExitBusy, mount.string() + ": the FunctionFS instance is in use by another program");
        die(codeForErrno(e), ep0.string() + ": descriptors refused: " + std::strerror(e));
    }
    Strings s{};
    s.header.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    s.header.length = htole32(sizeof s);
    s.header.str_count = htole32(1);
    s.header.lang_count = htole32(1);
    s.language = htole16(0x0409);
    std::memcpy(s.name, kInterfaceName, sizeof kInterfaceName);
    if (!writeAll(fd, &s, sizeof s)) die(codeForErrno(errno), ep0.string() + ": strings refused: " + std::strerror(errno));
    return fd;
}

// What the control thread tells the transport: whether the endpoints run, and a count of the
// resets (a class reset, or the function going down and up), each of which ends the command
// in progress.
struct Link {
    // Guards enabled and resets. The field transport is set before the control thread starts and
    // only read afterwards, so it needs no lock.
    std::mutex mutex;
    std::condition_variable changed;
    bool enabled = false;
    uint64_t resets = 0;
    pthread_t transport{};
};

// Has to exist although it does nothing: without a handler SIGUSR1 would end the process, and an
// ignored signal would not interrupt a blocked read or write.
void onInterrupt(int) {}
// Uses _exit because std::exit may not be called from a signal handler; no destructors or exit
// handlers run.
void onStop(int) { ::_exit(kExitStopped); }

void interruptTransport(Link& link) {
    // A blocked endpoint transfer returns EINTR and FunctionFS takes its request back.
    ::pthread_kill(link.transport, SIGUSR1);
}

// Runs on its own thread, so that resets and control requests are answered while the transport is
// blocked on an endpoint. It never touches the endpoint files: it changes Link, wakes the
// transport, and leaves the reopening to run().
void controlLoop(int ep0, Link& link) {
    for (;;) {
        usb_functionfs_event events[4];
        ssize_t n = ::read(ep0, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die(kExitFunctionFs, std::string("ep0: ") + (n < 0 ? std::strerror(errno) : "closed"));
        // One read can deliver several events, up to four here, and they are handled in arrival
        // order.
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
            const usb_functionfs_event& ev = events[i];
            switch (ev.type) {
                case FUNCTIONFS_ENABLE:
                case FUNCTIONFS_DISABLE:
                case FUNCTIONFS_UNBIND: {
                    std::lock_guard lock(link.mutex);
                    link.enabled = ev.type == FUNCTIONFS_ENABLE;
                    // Counted for going down as well as up. If the function goes down and up again
                    // before the transport looks, enabled is true as before, and only the count,
                    // two higher, shows that the old command is void.
                    ++link.resets;
                    // Wakes a transport that sleeps on the condition; the signal below reaches one
                    // that is blocked in an endpoint transfer instead.
                    link.changed.notify_all();
                    std::cerr << "kvgadget: function " << (link.enabled ? "enabled" : "disabled") << "\n";
                    interruptTransport(link);
                    break;
                }
                // After a setup event ep0 stands for the data or status stage of that request.
                // Transferring in the request's own direction answers it; transferring in the
                // opposite direction makes FunctionFS stall it. Every branch does one or the other
                // before the next event is read.
                case FUNCTIONFS_SETUP: {
                    const usb_ctrlrequest& r = ev.u.setup;
                    const uint8_t type = r.bRequestType;
                    // The direction bit is left out of the mask, so both 0xA1 (to the host) and
                    // 0x21 (from the host) match here; the branches below test the direction
                    // themselves.
                    const bool classInterface =
                        (type & (USB_TYPE_MASK | USB_RECIP_MASK)) == (USB_TYPE_CLASS | USB_RECIP_INTERFACE);
                    if (classInterface && (type & USB_DIR_IN) && r.bRequest == 0xFE) {  // Get Max LUN
                        // The answer is the highest unit number, not the number of units: two
                        // units give 1.
                        uint8_t maxLun = kvgadget::ScsiTarget::kLuns - 1;
                        [[maybe_unused]] ssize_t w = ::write(ep0, &maxLun, 1);
                    } else if (classInterface && !(type & USB_DIR_IN) && r.bRequest == 0xFF) {
                        // Bulk-Only Mass Storage Reset: the next CBW starts afresh.
                        [[maybe_unused]] ssize_t rd = ::read(ep0, nullptr, 0);
                        std::lock_guard lock(link.mutex);
                        // Raised after the zero-length read above has acknowledged the request.
                        // The new count makes resetSince() true, so the command in progress is
                        // dropped and run() reopens the endpoints.
                        ++link.resets;
                        link.changed.notify_all();
                        std::cerr << "kvgadget: bulk-only reset\n";
                        interruptTransport(link);
                    } else if (type & USB_DIR_IN) {
                        [[maybe_unused]] ssize_t rd = ::read(ep0, nullptr, 0);  // stalls
                    } else {
                        [[maybe_unused]] ssize_t w = ::write(ep0, nullptr, 0);  // stalls
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }
}

// ---------------------------------------------------------------- bulk-only transport

constexpr uint32_t kCbwSignature = 0x43425355, kCswSignature = 0x53425355;
// The most that one endpoint read or write moves. It is a multiple of both packet sizes, so
// cutting a long stage into chunks puts no short packet in the middle, which the other side would
// take for the end of the transfer.
constexpr std::size_t kChunk = 64 * 1024;
// Bigger data stages than any host sends through usb-storage are taken and dropped.
constexpr uint32_t kMaxStage = 64u << 20;

class Transport {
public:
    Transport(fs::path mount, Link& link, kvgadget::ScsiTarget& target, Stick& stick)
        : mount_(std::move(mount)), link_(link), target_(target), stick_(stick) {}

    [[noreturn]] void run() {
        // A value the reset count does not reach in practice, so the first pass always opens the
        // endpoint files.
        uint64_t seen = ~uint64_t{0};
        for (;;) {
            {
                std::unique_lock lock(link_.mutex);
                link_.changed.wait(lock, [&] { return link_.enabled; });
                if (link_.resets != seen) {
                    seen = link_.resets;
                    // Released before the files are reopened, so that the control thread can go on
                    // recording events. A reset that arrives meanwhile is not lost: it makes the
                    // count differ from seen, and serve() returns at its first check.
                    lock.unlock();
                    reopen();
                }
            }
            resets_ = seen;
            serve();  // returns at a reset or an endpoint failure
            std::unique_lock lock(link_.mutex);
            // Same count and still enabled means that no reset ended serve(). Setting seen back to
            // the start value forces a reopen on the next pass, and the pause keeps a lasting
            // error from turning into a busy loop; a notification can end it early.
            if (link_.resets == seen && link_.enabled) {  // an endpoint failure: reopen, unhurried
                seen = ~uint64_t{0};
                link_.changed.wait_for(lock, std::chrono::milliseconds(100));
            }
        }
    }

private:
    // Closes the old files first and marks them -1, so that a descriptor is not closed twice.
    // Called only while the function was seen enabled. Failure to open either file ends the
    // process.
    void reopen() {
        for (int* fd : {&in_, &out_})
            if (*fd >= 0) ::close(*fd), *fd = -1;
        in_ = ::open((mount_ / "ep1").c_str(), O_RDWR | O_CLOEXEC);
        out_ = ::open((mount_ / "ep2").c_str(), O_RDWR | O_CLOEXEC);
        if (in_ < 0 || out_ < 0) die(codeForErrno(errno), "endpoint files: " + std::string(std::strerror(errno)));
    }

    // True once the count has moved past the one the current endpoint files were opened under, or
    // while the function is down. Checked before each transfer, so that bytes of an abandoned
    // command do not mix with the next one.
    bool resetSince() {
        std::lock_guard lock(link_.mutex);
        return link_.resets != resets_ || !link_.enabled;
    }

    // false at a reset or an endpoint failure.
    bool readSome(void* buffer, std::size_t length, std::size_t& got) {
        for (;;) {
            if (resetSince()) return false;
            ssize_t n = ::read(out_, buffer, length);
            if (n >= 0) {
                got = static_cast<std::size_t>(n);
                return true;
            }
            // EINTR is how the control thread breaks into a blocked read. The loop then checks for
            // a reset, and an unrelated signal merely repeats the read.
            if (errno != EINTR) return false;
        }
    }

    // Collects exactly length bytes, across as many reads as it takes: 100000 bytes arrive as
    // 65536 and 34464 if each read is filled. An empty transfer counts as failure, since it brings
    // the loop no further.
    bool readFull(uint8_t* buffer, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            std::size_t got = 0;
            if (!readSome(buffer + done, std::min(kChunk, length - done), got) || got == 0) return false;
            done += got;
        }
        return true;
    }

    // The counterpart of readFull() for the IN endpoint. A partial write moves done forward by
    // what was accepted, and an interrupted one is retried after a new reset check.
    bool writeFull(const uint8_t* data, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            if (resetSince()) return false;
            ssize_t n = ::write(in_, data + done, std::min(kChunk, length - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool writeZeroLength() {
        const uint8_t none = 0;
        for (;;) {
            if (resetSince()) return false;
            if (::write(in_, &none, 0) == 0) return true;
            if (errno != EINTR) return false;
        }
    }

    void serve() {
        std::vector<uint8_t> cbw(512), stage;
        for (;;) {
            std::size_t got = 0;
            if (!readSome(cbw.data(), cbw.size(), got)) return;
            uint32_t signature = le32(&cbw[0]);
            if (got != 31 || signature != kCbwSignature || cbw[14] == 0 || cbw[14] > 16) {
                std::cerr << "kvgadget: ignored a transfer of " << got << " bytes that is no command\n";
                continue;
            }
            const uint32_t tag = le32(&cbw[4]);
            kvgadget::Command c;
            c.length = le32(&cbw[8]);
            c.lun = cbw[13] & 0x0F;
            c.cdb.assign(cbw.begin() + 15, cbw.begin() + 15 + cbw[14]);
            c.direction = c.length == 0                 ? kvgadget::DataDirection::None
                          : (cbw[12] & 0x80) != 0       ? kvgadget::DataDirection::In
                                                        : kvgadget::DataDirection::Out;
            if (c.direction == kvgadget::DataDirection::Out) {
                stage.resize(std::min(c.length, kMaxStage));
                if (!readFull(stage.data(), stage.size())) return;
                for (uint32_t left = c.length - static_cast<uint32_t>(stage.size()); left > 0;) {
                    std::vector<uint8_t> drop(std::min<std::size_t>(kChunk, left));
                    if (!readFull(drop.data(), drop.size())) return;
                    left -= static_cast<uint32_t>(drop.size());
                }
                if (stage.size() == c.length) c.dataOut = stage;
            }
            stick_.machine->pollNotifications();  // kvsim may have changed the faults or unplugged it
            kvgadget::Reply r;
            if (!stick_.machine->isPlugged(stick_.name)) r.outcome = kvgadget::Outcome::Unplugged;
            else r = target_.execute(c);
            log(c, r);
            if (r.outcome == kvgadget::Outcome::Unplugged) die(kExitUnplugged, "the stick was unplugged");
            if (r.outcome == kvgadget::Outcome::NoAnswer) {
                std::cerr << "kvgadget: the command timed out: no answer until the host resets the device\n";
                std::unique_lock lock(link_.mutex);
                link_.changed.wait(lock, [&] { return link_.resets != resets_; });
                return;
            }
            if (c.direction == kvgadget::DataDirection::In && r.endsShort) {
                // A stage of whole packets ends in a zero-length packet; the host, which
                // may ignore the residue, counts what came.
                if (!writeFull(r.data.data(), r.data.size())) return;
                if (r.data.size() % kFullSpeedPacket == 0 && !writeZeroLength()) return;
            } else if (c.direction == kvgadget::DataDirection::In) {
                // The data stage is otherwise filled: a short stage is padded, the residue tells.
                r.data.resize(c.length, 0);
                if (!writeFull(r.data.data(), r.data.size())) return;
            }
            uint8_t csw[13];
            put32le(csw, kCswSignature);
            put32le(csw + 4, tag);
            put32le(csw + 8, r.residue);
            csw[12] = static_cast<uint8_t>(r.status);
            if (!writeFull(csw, sizeof csw)) return;
        }
    }

    void log(const kvgadget::Command& c, const kvgadget::Reply& r) {
        // The first two of each command per unit and outcome (a host polls an empty drive
        // for ever), and every refused vendor block.
        unsigned& count = seen_[(unsigned(r.status) << 16) | (c.lun << 8) | c.cdb[0]];
        bool vendorRefused = c.cdb[0] == 0xFC && r.status != kvgadget::Status::Good;
        if (count >= 2 && !vendorRefused) return;
        ++count;
        char text[64];
        std::string cdb;
        for (uint8_t b : c.cdb) std::snprintf(text, sizeof text, "%02x", b), cdb += text;
        std::cerr << "kvgadget: lun " << int(c.lun) << " cdb " << cdb << " length " << c.length << " status "
                  << int(r.status) << "\n";
    }

    // Assembles the value byte by byte, so neither the host's byte order nor alignment matters: 55
    // 53 42 43 becomes 0x43425355. Widening before the shift keeps a high top byte from
    // overflowing a signed int.
    static uint32_t le32(const uint8_t* p) {
        return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    }
    static void put32le(uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }

    fs::path mount_;
    Link& link_;
    kvgadget::ScsiTarget& target_;
    Stick& stick_;
    // -1 means not open. in_ is named from the host's view, as in USB: the device writes to it and
    // reads from out_.
    int in_ = -1, out_ = -1;
    // The reset count that the current endpoint files belong to. Only the transport thread uses
    // it, so it needs no lock, unlike the count in Link.
    uint64_t resets_ = 0;
    std::map<unsigned, unsigned> seen_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kHelp;
        return 0;
    }
    if (args.size() == 2 && args[0] == "--ids") {
        Stick s = openStick(args[1], false);
        printIds(s);
        return 0;
    }
    // The dash test turns a mistyped option into a usage error instead of taking it for a device
    // folder.
    if (args.size() != 2 || args[0].starts_with("-")) {
        std::cerr << kHelp;
        return kExitUsage;
    }
    // Comes before anything touches the mount, so a bad stick folder is reported while the
    // FunctionFS instance is still untouched.
    Stick stick = openStick(args[0], true);
    const fs::path mount = args[1];

    struct sigaction interrupt {};
    // Installed before the control thread exists, because that thread may send SIGUSR1 as soon as
    // the first event arrives.
    interrupt.sa_handler = onInterrupt;  // no SA_RESTART: blocked transfers end with EINTR
    ::sigaction(SIGUSR1, &interrupt, nullptr);
    struct sigaction stop {};
    stop.sa_handler = onStop;
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);

    int ep0 = openFunctionFs(mount);
    // std::endl flushes, so a script that reads this through a pipe sees the line at once and can
    // bind the gadget.
    std::cout << "descriptors written" << std::endl;

    kvgadget::ScsiTarget target(*stick.machine, stick.name);
    Link link;
    // The main thread itself runs the transport, so its own id is the target for the interrupting
    // signal. It has to be set before the control thread starts.
    link.transport = ::pthread_self();
    // Detached because nothing joins it: run() does not return, so the Link on this stack frame
    // stays valid for as long as the control thread uses it.
    std::thread(controlLoop, ep0, std::ref(link)).detach();
    Transport(mount, link, target, stick).run();
}
