// kvsim: makes and inspects the simulated machines that the tools run on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/discovery.h"
#include "common/kvcmd.h"
#include "base/kvtypes.h"
#include "base/utf.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_text.h"
#include "platform/sim/settings_record.h"
#include "tools/kvsim/layout.h"

namespace fs = std::filesystem;

namespace {

// The text goes to standard output for --help and to standard error for bad usage. The commands
// match option names and defaults themselves, so an option added to a parser has to be added here
// by hand as well.
const char* const kUsage = R"(usage: kvsim COMMAND ARGUMENTS

A simulated machine is a folder of device folders. A program runs on it when the
environment variable KV_SIM_MACHINE names the folder; a folder that does not exist is
refused, and kvsim makes it with the first device. A DEVICE argument is the path of
a device folder; its parent folder is the machine. A device keeps the letters it was
given, so kvsim list and a running program show the same ones.

Commands:
  kvsim create DEVICE --size SIZE [STICK OPTIONS] [LAYOUT OPTIONS]
      Makes a KV stick (plugged in) and, with a layout option, writes its starting layout
      through the controller's own commands: the P.M. handshake, the partition entry
      table, the partition information sector and settings record 5.
  kvsim show DEVICE
      Prints the device's description; for a plugged stick also its inquiry answer,
      info block, status block, partition information sector entries and settings
      record 5, as the controller answers them.
  kvsim extract DEVICE WHAT FILE
      Copies part of a stick's flash to FILE, keeping holes as holes. WHAT is one of:
        area N    area N (1, 3, 5, 6 or 7) as the last accepted entry table maps it;
                  area 0 is the partition information sector
        disc N    disc N (1 to 6) of the CD area
        public    the public disk (area 7)
        cd        the disc the CD-ROM interface presents now
  kvsim optical DEVICE [IMAGE]
      Makes an optical drive (when DEVICE does not exist) and loads IMAGE into it;
      without IMAGE the drive is empty.
  kvsim usb-disk DEVICE [--size SIZE] [--model TEXT] [--vendor-id HEX4]
                 [--product-id HEX4] [--serial TEXT]
      Makes an ordinary USB disk, which answers no vendor command (size 8GiB unless given).
  kvsim fault DEVICE FAULT
  kvsim fault DEVICE clear
      Adds a fault to a stick, or clears them all. Counters run from the moment a program
      loads the machine or the fault is set. FAULT is one of:
        fail-write AREA N        after N written pieces of AREA every write of it fails
        fail-read AREA N         after N read pieces of AREA every read of it fails
        fail-subcode [TAG] CODE  every command with sub-code CODE (of command set TAG:
                                 P.M., NFTL or INQU; any set without TAG) fails
        no-inquiry               the vendor inquiry answers all zeros
        timeout-after N          every command after the N-th times out
        unplug-after N           the stick leaves after its N-th command
        short-reads [TAG] BYTES  on the USB wire (kvgadget), every data-in vendor command
                                 (of command set TAG) answers BYTES fewer than asked,
                                 with good status and the shortfall as its residue
      The first four may end in "for TRIES": the fault fails that many tries and then
      recovers (fail-write 1 0 for 19: the first 19 tries of writing area 1 fail).
  kvsim plug DEVICE
  kvsim unplug DEVICE
      Plugs a device in or pulls it out; a program running on the machine sees the change.
  kvsim mount DEVICE
  kvsim unmount DEVICE
      The system takes a stick's public disk into use, or gives it up ("mounted" in its
      description); the partition tool refuses a stick whose disk is in use.
  kvsim list MACHINE
      Lists the machine's devices with their letters.
  kvsim settings MACHINE [KEY=VALUE ...]
      Sets and prints the machine's settings. KEY is one of:
        language          system language code, four hex digits (0409)
        code-page         ANSI code page (1252)
        windows-version   MAJOR.MINOR, or "fails" (6.1)
        program-version   four numbers joined by points, "none" for no version
                          (empty: the build's version)
        program-folder    the program's folder (empty: the running program's)
        rights-probe      error code of the registry rights probe (0)
        elevated          yes or no: whether drives open for writing (yes)
        system-disk-bus   sata or usb (sata)
  kvsim --help
      Prints this text.

Stick options (defaults in brackets):
  --size SIZE              flash size (required)
  --model TEXT             product name [KV Flash Disk]
  --vendor-id HEX4         USB vendor ID [the build's controller vendor ID]
  --product-id HEX4        USB product ID [2000]
  --serial TEXT            serial number, letters, digits and . _ - [from the folder name]
  --hub N, --port N        USB hub (0-15) and connection (0-7) [hub 0, first free port]
  --allocation-unit N      allocation unit in sectors [8192]
  --handshake-level N      info block byte 3 [2]
  --inquiry-flags BYTE     inquiry answer byte 4; bit 7: big-endian entry lengths [0x80]
  --tags "TAG ..."         command-set tags of the inquiry answer [INQU P.M. NFTL KV8X]
  --controller-name TEXT   controller name of the inquiry answer [KV8X]
  --pm-text TEXT           the 11 characters the firmware expects in the P.M.
                           handshake [KV-PM-OPEN!]
  --nftl-text TEXT         the same for the NFTL handshake [KV-NFTL-KEY]
  --nftl-status "HH HH HH HH"   the four NFTL status bytes [00 00 00 00]
  --no-disk-letter         the public disk's interface gets no volume letter
  --no-cdrom-letter        the CD-ROM interface gets no volume letter

Layout options (the rest of the flash is the public disk; one allocation unit at the top
belongs to no area and the settings area is the unit below it):
  --cd-size SIZE           a single-disc CD area of SIZE
  --discs SIZE,SIZE,...    a multi-disc CD area of 2 to 6 discs, each a multiple of 128MiB
  --default-disc N         the disc the drive presents [1]
  --fixed N,N,...          discs marked fixed (write-protected) in settings record 5

SIZE is a whole number of bytes with an optional unit KiB, MiB, GiB or TiB (700MiB,
4GiB), or of 512-byte sectors with the unit s (8192s).
Numbers may be written in hex with 0x. Exit status: 0 done, 1 failed, 2 bad usage.
)";

// Returns the exit status, so a command can end with "return usage(...)". The whole help text
// follows the problem line; failed() prints its line alone.
int usage(const std::string& problem) {
    std::cerr << "kvsim: " << problem << "\n\n" << kUsage;
    return 2;
}

// For commands that were well formed but could not be carried out; the status 1 lets a script tell
// these from bad usage, which gives 2.
int failed(const std::string& problem) {
    std::cerr << "kvsim: " << problem << "\n";
    return 1;
}

// T must be unsigned: T(~T(0)) is then its largest value, so number<uint8_t>("255") passes and
// "256" gives nullopt.
template <typename T>
std::optional<T> number(const std::string& s) {
    try {
        size_t used = 0;
        // Base 0 lets the prefix choose the base: "0x10" is 16, and a leading zero means octal, so
        // "010" is 8.
        unsigned long long v = std::stoull(s, &used, 0);
        // stoull stops at the first character it can't use and accepts a minus sign by wrapping
        // the value round. Comparing used with the length refuses "12x", and the sign test refuses
        // "-1".
        if (used != s.size() || s.empty() || s[0] == '-' || v > static_cast<unsigned long long>(T(~T(0))))
            return std::nullopt;
        return static_cast<T>(v);
    } catch (...) {
        // stoull throws when there are no digits, as for an empty string, and when the value
        // exceeds 64 bits; both become a plain "no number".
        return std::nullopt;
    }
}

// Exactly four digits and no prefix: "0409" gives 0x0409, while "409" and "0x49" are refused.
// After this test stoul can't throw, and the value fits 16 bits.
std::optional<uint16_t> hex4(const std::string& s) {
    if (s.size() != 4 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    return static_cast<uint16_t>(std::stoul(s, nullptr, 16));
}

// Empty pieces are dropped, so "1,,2," gives "1" and "2", and an empty string gives an empty list.
// Callers that need a certain number of pieces must count them.
std::vector<std::string> splitList(const std::string& s, char separator) {
    std::vector<std::string> out;
    size_t pos = 0;
    // The comparison includes the end of the string, which gives one last empty piece after a
    // trailing separator; that piece is dropped and the next pos ends the loop.
    while (pos <= s.size()) {
        size_t end = s.find(separator, pos);
        if (end == std::string::npos) end = s.size();
        std::string piece = s.substr(pos, end - pos);
        if (!piece.empty()) out.push_back(piece);
        pos = end + 1;
    }
    return out;
}

std::string hexBytes(const uint8_t* p, size_t n) {
    std::string out;
    // Room for a space, two digits and the terminating zero. The bytes 0x0A and 0xFF come out as
    // "0A FF", with no space in front of the first.
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", p[i]);
        out += buf;
    }
    return out;
}

// A DEVICE argument taken apart: the parent folder is the machine and the last path component is
// the device name. The Target owns the opened machine, so pointers got from the machine must not
// outlive it.
struct Target {
    fs::path machineFolder;
    std::string name;
    std::unique_ptr<sim::Machine> machine;
};

// Opens the machine but doesn't check that the named device exists, because create, optical and
// usb-disk use it to make new ones. Devices the machine skipped are reported on standard error and
// don't stop the command.
std::optional<Target> openTarget(const std::string& arg, std::string& error) {
    fs::path p = fs::absolute(fs::path(arg)).lexically_normal();
    // A trailing slash leaves the last component empty: "/m/stick/" would give an empty name and
    // take "/m/stick" as the machine. Stepping up once gives "/m/stick", so the name is "stick"
    // and the machine "/m".
    if (p.filename().empty()) p = p.parent_path();
    Target t;
    t.machineFolder = p.parent_path();
    t.name = p.filename().string();
    t.machine = sim::Machine::open(t.machineFolder, false, &error);
    if (!t.machine) return std::nullopt;
    for (const auto& w : t.machine->warnings()) std::cerr << "kvsim: skipped a device: " << w << "\n";
    return t;
}

// The stick's drive slot, as the tools' own discovery finds it.
std::optional<kv::DriveRecord> stickSlot(sim::Machine& machine, const std::string& name) {
    // One table serves every call, so it is zeroed first to drop the slots of an earlier search.
    // The matching slot is returned as a copy and stays valid when the table is filled again.
    static kv::DriveRecord table[kv::kDriveSlots];
    std::memset(table, 0, sizeof table);
    // buildDriveList is given no machine, so this scope has to be open before it runs. It ends
    // with the function, which is why callers open their own scope for later device access.
    platform::ScopedPlatform use(machine);
    kv::buildDriveList(table, 1);
    // Slots are matched by interface path, not by position or letter. The empty path is ruled out
    // below because zeroed slots hold an empty path too and would match it.
    std::u16string path = machine.cdromInterfacePath(name);
    for (const auto& slot : table)
        if (!path.empty() && std::u16string(slot.interfacePath) == path) return slot;
    return std::nullopt;
}

// ------------------------------------------------------------------ create

int commandCreate(const std::vector<std::string>& args) {
    // Options and layout are checked in full before the machine is opened, so bad usage returns
    // without adding a stick. Then the stick is added, and only after that can its layout be
    // written through its controller.
    if (args.empty()) return usage("create: which DEVICE?");
    sim::StickConfig config;
    std::optional<uint64_t> size;
    kvsim::LayoutRequest layout;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& opt = args[i];
        // Taking a value also moves i past it, so the loop goes on with the next option. It must
        // run only once for an option, and not for the two switches below, which take no value.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (opt == "--no-disk-letter") {
            config.publicDiskLettered = false;
            continue;
        }
        if (opt == "--no-cdrom-letter") {
            config.cdromLettered = false;
            continue;
        }
        auto v = value();
        // An unknown option at the end of the line also lands here, since its name is looked at
        // only after a value was taken; hence the two causes in the message.
        if (!v) return usage(opt + ": a value is missing, or the option is unknown");
        bool ok = true;
        // In these branches the comma runs both assignments: ok first, then the field. A bad value
        // puts a filler such as 0 into the field, but the test after the chain returns before it
        // is used. For example, "--hub 16" fits uint8_t yet fails the limit of 16, so ok is false.
        if (opt == "--size") ok = (size = sim::parseSize(*v)).has_value();
        else if (opt == "--model") ok = !v->empty(), config.model = *v;
        else if (opt == "--vendor-id") ok = hex4(*v).has_value(), config.vendorId = hex4(*v).value_or(0);
        else if (opt == "--product-id") ok = hex4(*v).has_value(), config.productId = hex4(*v).value_or(0);
        else if (opt == "--serial") config.serial = *v;
        else if (opt == "--hub") ok = number<uint8_t>(*v) && *number<uint8_t>(*v) < 16, config.hub = number<uint8_t>(*v).value_or(0);
        else if (opt == "--port") ok = number<uint8_t>(*v) && *number<uint8_t>(*v) < 8, config.port = number<uint8_t>(*v).value_or(0);
        else if (opt == "--allocation-unit") {
            auto n = number<uint32_t>(*v);
            // Zero is refused here, before the unit size reaches planLayout.
            ok = n && *n > 0;
            config.controller.allocationUnit = n.value_or(1);
        } else if (opt == "--handshake-level") ok = number<uint8_t>(*v).has_value(), config.controller.handshakeLevel = number<uint8_t>(*v).value_or(0);
        else if (opt == "--inquiry-flags") ok = number<uint8_t>(*v).has_value(), config.controller.inquiryFlags = number<uint8_t>(*v).value_or(0);
        else if (opt == "--tags") config.controller.tags = splitList(*v, ' ');
        else if (opt == "--controller-name") config.controller.controllerName = *v;
        else if (opt == "--pm-text") config.controller.pmText = *v;
        else if (opt == "--nftl-text") config.controller.nftlText = *v;
        else if (opt == "--nftl-status") {
            auto bytes = splitList(*v, ' ');
            // The count is tested first because the loop indexes four pieces. The loop stops at
            // the first bad piece, and "0 0 0 0" is refused because each byte needs two digits.
            ok = bytes.size() == 4;
            for (size_t k = 0; ok && k < 4; ++k) {
                ok = bytes[k].size() == 2 && bytes[k].find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
                if (ok) config.controller.nftlStatus[k] = static_cast<uint8_t>(std::stoul(bytes[k], nullptr, 16));
            }
        } else if (opt == "--cd-size") ok = (layout.cdBytes = sim::parseSize(*v)).has_value() && *layout.cdBytes > 0;
        else if (opt == "--discs") {
            // A repeated --discs replaces the earlier list, whereas repeated --fixed options add
            // up. The order of sizes is kept, so the first one belongs to disc 1.
            layout.discBytes.clear();
            for (const auto& piece : splitList(*v, ',')) {
                auto n = sim::parseSize(piece);
                // ok is only ever cleared in this loop, so a good size after a bad one can't hide
                // the error.
                if (!n) ok = false;
                layout.discBytes.push_back(n.value_or(0));
            }
        } else if (opt == "--default-disc") ok = number<uint8_t>(*v).has_value(), layout.defaultDisc = number<uint8_t>(*v).value_or(0);
        else if (opt == "--fixed") {
            // This checks only that each piece is a number up to 255; whether such a disc exists
            // isn't tested at this point.
            for (const auto& piece : splitList(*v, ',')) {
                auto n = number<uint8_t>(piece);
                if (!n) ok = false;
                layout.fixedDiscs.push_back(n.value_or(0));
            }
        } else return usage("create: unknown option " + opt);
        if (!ok) return usage(opt + ": bad value \"" + *v + "\"");
    }
    if (!size) return usage("create: --size is required");
    if (*size % kv::kSectorSize != 0 || *size == 0) return usage("--size: a whole number of 512-byte sectors");
    // 2^32 sectors of 512 bytes are 2^41 bytes, or 2TiB. Exactly that size is allowed: its last
    // sector is number 2^32 - 1, which still fits 32 bits.
    if (*size / kv::kSectorSize > (uint64_t{1} << 32)) return usage("--size: at most 2TiB (2^32 sectors)");
    config.controller.totalSectors = *size / kv::kSectorSize;
    std::string problem;
    // Planning needs only the numbers, not a machine, so a layout that doesn't fit is reported as
    // bad usage before there is a stick.
    auto plan = kvsim::planLayout(config.controller.totalSectors, config.controller.allocationUnit, layout, problem);
    if (!plan) return usage(problem);

    std::string error;
    auto t = openTarget(args[0], error);
    if (!t) return failed(error);
    // From here on the stick is part of the machine. If a later step fails, the command returns 1
    // and the stick stays, because nothing below removes it.
    if (!t->machine->addStick(t->name, config, &error)) return failed(error);
    // An empty plan means no layout was asked for; the stick is left as addStick made it.
    if (plan->entries.empty()) return 0;
    // writeLayout needs the drive record that discovery fills in, so the new stick is looked up
    // just as the tools would find it. Without an inquiry answer that record is no basis for
    // vendor commands.
    auto slot = stickSlot(*t->machine, t->name);
    if (!slot || slot->inquiryOk != 1) return failed("the new stick gave no inquiry answer; its layout is not written");
    // The scope inside stickSlot has already closed, so the machine is made the platform again for
    // the handle and the layout commands.
    platform::ScopedPlatform use(*t->machine);
    platform::Handle h = t->machine->openStick(t->name);
    if (!h || !kvsim::writeLayout(*h, *slot, *plan, problem)) return failed("layout not written: " + problem);
    return 0;
}

// ------------------------------------------------------------------ show

void printEntry(int place, const kv::PartitionEntry& e) {
    std::printf("  place %d: kind %u, start %u, length %u sectors, extra %s\n", place, e.kind, e.start, e.length,
                hexBytes(e.extra.data(), 7).c_str());
    // For a CD entry the extra bytes have a fixed use: byte 0 packs the configuration and bytes 1
    // to 6 hold the size of each disc. All six sizes are printed as stored, whatever the disc
    // count says, and are counts of units, not sectors.
    if (e.kind == kv::kKindCdrom) {
        auto c = kv::CdAreaConfig::decode(e.extra[0]);
        std::printf("    CD area: %u disc(s), default disc %u, unit code %u, disc sizes in units:", c.discCount,
                    c.defaultDisc, c.unitCode);
        for (int k = 1; k <= 6; ++k) std::printf(" %u", e.extra[k]);
        std::printf("\n");
    }
}

// Goes from what the machine knows to what the controller answers: description file and letters
// for any device, then inquiry data from the drive record, then records read with vendor commands.
// A record that can't be read is printed as such and the rest still follows; the exit status stays
// 0.
int commandShow(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("show: one DEVICE");
    std::string error;
    auto t = openTarget(args[0], error);
    if (!t) return failed(error);
    sim::Machine& m = *t->machine;
    // The description file doubles as the test that the device exists, since openTarget doesn't
    // check it.
    auto description = std::ifstream(t->machineFolder / t->name / "device.txt");
    if (!description) return failed("no device " + (t->machineFolder / t->name).string());
    // This stream output and the printf calls after it keep their order because the standard
    // streams are left synchronised with C's.
    std::cout << description.rdbuf();
    // Drive letters are plain ASCII, so narrowing to char loses nothing: the letter E prints as
    // "E:", and a missing letter as "none".
    auto letter = [](std::optional<char16_t> l) { return l ? std::string(1, static_cast<char>(*l)) + ":" : std::string("none"); };
    std::printf("letters: CD-ROM %s, disk %s\n", letter(m.cdromLetter(t->name)).c_str(), letter(m.diskLetter(t->name)).c_str());
    if (!m.isStick(t->name)) return 0;
    // An unplugged stick isn't an error: its description and letters have been printed, and the
    // command ends with status 0.
    if (!m.isPlugged(t->name)) {
        std::printf("not plugged in: no records read\n");
        return 0;
    }
    auto slot = stickSlot(m, t->name);
    if (!slot) return failed("the stick's CD-ROM interface was not found");
    std::printf("interface: %s\n", kv::utf16ToUtf8(slot->interfacePath).c_str());
    std::printf("parent: %s\n", kv::utf16ToUtf8(slot->parentInstanceId).c_str());
    if (slot->inquiryOk != 1) {
        std::printf("inquiry: no answer\n");
        return 0;
    }
    const uint8_t* a = slot->inquiryData;
    std::printf("inquiry: flags 0x%02X (big-endian entries %s), %u tag(s):", a[4], slot->bigEndianEntries ? "yes" : "no", a[5]);
    // Tag i takes the four bytes from 6 + 4 * i, so tag 2 is bytes 14 to 17. The second condition
    // keeps a tag count larger than the answer can hold from reading past its end. Tags have no
    // terminating zero, hence the limit of four characters.
    for (unsigned i = 0; i < a[5] && 6 + 4 * i + 4 <= kv::kInquiryLength; ++i) std::printf(" %u=%.4s", i, reinterpret_cast<const char*>(a + 6 + 4 * i));
    std::printf("\n  P.M. index %u, NFTL index %u, controller name \"%s\"\n", slot->pmIndex, slot->nftlIndex, slot->controllerName);
    std::printf("info block: %s (handshake level %u)\n", hexBytes(slot->pmInfo, 16).c_str(), slot->pmInfo[3]);

    platform::ScopedPlatform use(m);
    platform::Handle h = m.openStick(t->name);
    if (!h) return failed("cannot open the stick");
    // The handshake opens the session for the reads below. Its result isn't looked at, as each
    // read reports its own failure. No path returns between here and the closing handshake, and a
    // new early return would leave the session open.
    kv::sendPmHandshake(*h, *slot, kv::kPmOpen);
    uint8_t status[512] = {};
    if (kv::readPmStatus(*h, status, 512, slot->pmIndex))
        std::printf("status: last sector %u, allocation unit %u sectors\n", kv::statusLastSector(status), kv::statusAllocationUnit(status));
    else
        std::printf("status: not readable\n");
    uint8_t info[512] = {};
    if (!kv::readPartitionInfoSector(*h, info, 512, slot->pmIndex)) {
        std::printf("partition information sector: not readable\n");
    } else if (!kv::hasPartitionMapTag(info)) {
        std::printf("partition information sector: no layout (no P.M. tag)\n");
    } else {
        // The count of sectors is stored big-endian in bytes 4 to 7, and byte 9 holds the number
        // of entries.
        std::printf("partition information sector: %u sectors outside the public disk, %u entries\n", kv::readBe32(info + 4), info[9]);
        // The table has eight places of 16 bytes starting at byte 16, so place 7 is bytes 128 to
        // 143. All eight are looked at instead of trusting the entry count, so an entry behind an
        // empty place is still shown.
        for (size_t place = 0; place < 8; ++place) {
            auto e = kv::PartitionEntry::decode(info + 16 + 16 * place);
            if (e.kind != kv::kKindEmpty) printEntry(static_cast<int>(place), e);
        }
    }
    // The slots are read through the controller and judged with the simulator's own
    // reading of record 5, not the tools'.
    std::vector<uint8_t> slots(8 * 512);
    // The whole slot range of area 5 is read at once: eight slots of 512 bytes, 4096 bytes in all.
    if (!kv::readAreaSectors(*h, slots.data(), 0, static_cast<uint32_t>(slots.size()), slot->pmIndex, 5)) {
        std::printf("settings record 5: none (area unreadable)\n");
    } else {
        // The first byte of a slot tells which record it holds. The search takes the first slot
        // with the wanted value; at ends as 8 when there is none, and the bound is tested first so
        // that slot 8 is never read.
        unsigned at = 0;
        while (at < 8 && slots[512 * at] != sim::record5::kId) ++at;
        if (at == 8) {
            std::printf("settings record 5: none\n");
        } else {
            const uint8_t* record = &slots[512 * at];
            const sim::record5::View v = sim::record5::read(record);
            // The name is printed up to 11 characters or the first zero byte, because the field
            // need not be terminated.
            std::printf("settings record 5: slot %u, identity marker 0x%02X, name \"%.11s\", fixed discs:", at,
                        v.marker, reinterpret_cast<const char*>(record + sim::record5::kNameOffset));
            bool any = false;
            // Discs are numbered from 1 and the flags from 0, so disc 1 is fixed[0]. The comma
            // puts both the print and the setting of any under the condition; if no disc is fixed,
            // "none" is printed instead.
            for (unsigned d = 1; d <= 6; ++d)
                if (v.fixed[d - 1]) std::printf(" %u", d), any = true;
            std::printf("%s, caching marker 0x%02X\n", any ? "" : " none", v.caching);
        }
    }
    // Ends the session opened above, while the handle and the platform scope are still alive.
    kv::sendPmHandshake(*h, *slot, kv::kPmClose);
    return 0;
}

// ------------------------------------------------------------------ extract

int commandExtract(const std::vector<std::string>& args) {
    if (args.size() < 3) return usage("extract: DEVICE WHAT FILE");
    std::string what = args[1];
    // Set exactly when WHAT is "area" or "disc", the two forms with a number. That number also
    // moves FILE from the third argument to the fourth, and the later uses of *n rely on this.
    std::optional<unsigned> n;
    size_t fileArg = 2;
    if (what == "area" || what == "disc") {
        if (args.size() != 4) return usage("extract: DEVICE " + what + " N FILE");
        n = number<uint8_t>(args[2]);
        if (!n) return usage("extract: bad number " + args[2]);
        fileArg = 3;
    } else if (what != "public" && what != "cd") {
        return usage("extract: WHAT is area N, disc N, public or cd");
    } else if (args.size() != 3) {
        return usage("extract: DEVICE " + what + " FILE");
    }
    std::string error;
    auto t = openTarget(args[0], error);
    if (!t) return failed(error);
    // Works on the simulator's controller and flash image directly, so it needs no drive slot,
    // handle or handshake, unlike show.
    sim::KvController* c = t->machine->controller(t->name);
    if (c == nullptr) return failed("no stick " + (t->machineFolder / t->name).string());
    fs::path out = args[fileArg];
    // Area 0 isn't looked up as an extent of the flash image: the controller hands over the
    // sector's bytes, which are written out whole.
    if (what == "area" && *n == 0) {
        auto sector = c->infoSector();
        return kvsim::writeBytes(out, sector.data(), sector.size(), error) ? 0 : failed(error);
    }
    std::optional<sim::Extent> extent;
    if (what == "area") extent = c->areaExtent(static_cast<uint8_t>(*n));
    else if (what == "public") extent = c->publicDisk();
    else if (what == "cd") extent = c->presentedDisc();
    else extent = kvsim::discExtent(*c, *n, error);
    // Of these lookups only discExtent is given the error text to fill; for the others the general
    // message is used.
    if (!extent) return failed(error.empty() ? "the stick has no such area" : error);
    // Extents count sectors and the copy counts bytes: a first sector of 8192 becomes offset
    // 4194304.
    if (!kvsim::copySparse(t->machine->flashImagePath(t->name), extent->firstSector * kv::kSectorSize,
                           extent->sectors * kv::kSectorSize, out, error))
        return failed(error);
    return 0;
}

// ------------------------------------------------------------------ the smaller commands

int commandOptical(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return usage("optical: DEVICE [IMAGE]");
    std::string error;
    auto t = openTarget(args[0], error);
    if (!t) return failed(error);
    // An empty path stands for no image, which leaves the drive empty, whether it is new or
    // already there.
    fs::path image = args.size() == 2 ? fs::path(args[1]) : fs::path();
    auto names = t->machine->deviceNames();
    // The name alone decides between loading and making. An existing device of any kind goes to
    // loadOpticalImage, and its result settles the outcome.
    bool exists = std::find(names.begin(), names.end(), t->name) != names.end();
    bool ok = exists ? t->machine->loadOpticalImage(t->name, image, &error)
                     : t->machine->addOpticalDrive(t->name, sim::OpticalConfig{"SIM DVD-RW", image}, &error);
    return ok ? 0 : failed(error);
}

int commandUsbDisk(const std::vector<std::string>& args) {
    if (args.empty()) return usage("usb-disk: which DEVICE?");
    sim::UsbDiskConfig config;
    // Every option here takes a value, so the loop goes in pairs. The check for a missing value
    // must stay ahead of the references, which would otherwise reach past the end of args.
    for (size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage(args[i] + ": a value is missing");
        const std::string &opt = args[i], &v = args[i + 1];
        bool ok = true;
        if (opt == "--size") {
            auto s = sim::parseSize(v);
            // Zero and partial sectors are refused: 1000 bytes leave a remainder of 488. Without
            // --size the default in UsbDiskConfig stands.
            ok = s && *s > 0 && *s % kv::kSectorSize == 0;
            config.sizeBytes = s.value_or(0);
        } else if (opt == "--model") ok = !v.empty(), config.model = v;
        else if (opt == "--vendor-id") ok = hex4(v).has_value(), config.vendorId = hex4(v).value_or(0);
        else if (opt == "--product-id") ok = hex4(v).has_value(), config.productId = hex4(v).value_or(0);
        else if (opt == "--serial") config.serial = v;
        else return usage("usb-disk: unknown option " + opt);
        if (!ok) return usage(opt + ": bad value \"" + v + "\"");
    }
    std::string error;
    auto t = openTarget(args[0], error);
    if (!t) return failed(error);
    return t->machine->addUsbDisk(t->name, config, &error) ? 0 : failed(error);
}

int commandFault(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage("fault: DEVICE FAULT, or DEVICE clear");
    std::string error;
    auto t = openTarget(args[0], error);
    if (!t) return failed(error);
    const sim::StickConfig* config = t->machine->stickConfig(t->name);
    if (config == nullptr) return failed("no stick " + (t->machineFolder / t->name).string());
    // setFaults takes the complete set, so the present faults are copied first and the new one is
    // added to the copy; starting from an empty set would drop the earlier ones.
    sim::StickFaults faults = config->faults;
    // "clear" counts only as the sole word after DEVICE; with more words it goes to the fault
    // parser as ordinary text.
    if (args.size() == 2 && args[1] == "clear") {
        faults = {};
    } else {
        std::string faultText;
        // The shell has split the fault into words, so they are joined again with single spaces:
        // fail-write 1 0 for 19 becomes one text. If it can't be parsed, the command returns
        // before setFaults and the stick keeps its faults.
        for (size_t i = 1; i < args.size(); ++i) faultText += (i > 1 ? " " : "") + args[i];
        if (!sim::addFaultText(faults, faultText, &error)) return usage(error);
    }
    return t->machine->setFaults(t->name, faults, &error) ? 0 : failed(error);
}

// Serves both plug and unplug; in chooses the direction and the name used in the usage message.
int commandPlug(const std::vector<std::string>& args, bool in) {
    if (args.size() != 1) return usage(std::string(in ? "plug" : "unplug") + ": one DEVICE");
    std::string error;
    auto t = openTarget(args[0], error);
    if (!t) return failed(error);
    bool ok = in ? t->machine->plug(t->name, &error) : t->machine->unplug(t->name, &error);
    return ok ? 0 : failed(error);
}

int commandMount(const std::vector<std::string>& args, bool mounted) {
    if (args.size() != 1) return usage(std::string(mounted ? "mount" : "unmount") + ": one DEVICE");
    std::string error;
    auto t = openTarget(args[0], error);
    if (!t) return failed(error);
    return t->machine->setMounted(t->name, mounted, &error) ? 0 : failed(error);
}

int commandList(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("list: one MACHINE");
    std::string error;
    // The argument is the machine itself, not a device in it, so openTarget isn't used: it would
    // open the parent folder. The warnings are therefore printed here again.
    auto m = sim::Machine::open(args[0], false, &error);
    if (!m) return failed(error);
    for (const auto& w : m->warnings()) std::cerr << "kvsim: skipped a device: " << w << "\n";
    for (const auto& name : m->deviceNames()) {
        std::string letters;
        // The CD-ROM letter comes first, so a stick with both shows something like "E: F:".
        for (auto l : {m->cdromLetter(name), m->diskLetter(name)})
            if (l) letters += std::string(letters.empty() ? "" : " ") + static_cast<char>(*l) + ":";
        // Sticks are tested first because they have a CD-ROM interface as well. Among the other
        // devices, an empty interface path marks a USB disk and the rest are optical drives.
        const char* kind = m->isStick(name) ? "kv-stick" : m->cdromInterfacePath(name).empty() ? "usb-disk" : "optical";
        std::printf("%-20s %-9s %-10s %s\n", name.c_str(), kind, m->isPlugged(name) ? "plugged" : "unplugged",
                    letters.empty() ? "-" : letters.c_str());
    }
    return 0;
}

int commandSettings(const std::vector<std::string>& args) {
    if (args.empty()) return usage("settings: which MACHINE?");
    std::string error;
    auto m = sim::Machine::open(args[0], false, &error);
    if (!m) return failed(error);
    if (args.size() > 1) {
        // The new pairs are appended to the present settings as text and everything is parsed
        // together. This relies on the formatted text ending in a line break and on a later line
        // winning over an earlier one with the same key. One bad pair refuses the whole change.
        std::string content = sim::text::formatSettings(m->settings());
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i].find('=') == std::string::npos) return usage("settings: KEY=VALUE, not " + args[i]);
            content += args[i] + "\n";
        }
        auto s = sim::text::parseSettings(content, &error);
        if (!s) return usage("settings: " + error);
        if (!m->setSettings(*s, &error)) return failed(error);
        // The counter moves after setSettings has succeeded, so a program that reacts to it finds
        // the new values.
        sim::bumpChangeCounter(m->folder());
    }
    // Prints what the machine now holds, not the arguments; without any pairs this is all the
    // command does.
    std::cout << sim::text::formatSettings(m->settings());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("no command");
    std::string command = args[0];
    // The command word is removed so that args[0] is the first argument proper in every command
    // function.
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "create") return commandCreate(args);
    if (command == "show") return commandShow(args);
    if (command == "extract") return commandExtract(args);
    if (command == "optical") return commandOptical(args);
    if (command == "usb-disk") return commandUsbDisk(args);
    if (command == "fault") return commandFault(args);
    if (command == "plug") return commandPlug(args, true);
    if (command == "unplug") return commandPlug(args, false);
    if (command == "mount") return commandMount(args, true);
    if (command == "unmount") return commandMount(args, false);
    if (command == "list") return commandList(args);
    if (command == "settings") return commandSettings(args);
    return usage("unknown command " + command);
}
