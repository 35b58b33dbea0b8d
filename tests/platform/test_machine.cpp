// The simulated machine: handles, media, faults, events, persistence and shell services.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/kvcmd.h"
#include "base/kvtypes.h"
#include "kvconfig.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_text.h"

namespace {

namespace fs = std::filesystem;
using platform::Access;
using platform::DeviceChange;
using platform::Share;
using sim::ScratchMachine;

// The CD area covers flash sectors 100000 to 104095 and the public area 0 to 49999, so they do not
// overlap and both fit into the 131072 sectors of smallStick().
constexpr uint32_t kCdStart = 100000, kCdSectors = 4096;  // area 1 on the flash
constexpr uint32_t kPublicSectors = 50000;                 // area 7 from sector 0

sim::StickConfig smallStick() {
    sim::StickConfig c;
    c.controller.totalSectors = 131072;  // 64 MiB
    return c;
}

std::u16string volume(char16_t letter) { return std::u16string(u"\\\\.\\") + letter + u":"; }

// All fields other than these two are zero. The same record goes into the opening and the closing
// handshake.
kv::DriveRecord stickRecord() {
    kv::DriveRecord r{};
    r.pmIndex = 1;
    r.pmInfo[3] = 2;
    return r;
}

// A CD area and a public disk, through the controller's own commands.
void writeLayout(sim::Machine& m, const std::string& name) {
    // The kv functions work on this machine until the object goes out of scope, and their pauses
    // are recorded there.
    platform::ScopedPlatform use(m);
    platform::Handle h = m.openStick(name);
    // A failed ASSERT leaves only this helper; the calling test goes on without a layout.
    ASSERT_TRUE(h);
    kv::DriveRecord r = stickRecord();
    // Access must be open before the table and sectors are written. The replug test shows a status
    // read being refused once it is closed.
    kv::sendPmHandshake(*h, r, kv::kPmOpen);
    kv::PartitionEntry cd{kCdStart, kCdSectors, kv::kKindCdrom, {1, 1}};
    // The first argument is the last sector number, one less than the 131072 sectors of the stick.
    auto table = kv::makePartitionEntryTable(131071, std::span(&cd, 1), kPublicSectors);
    ASSERT_TRUE(kv::writePartitionEntries(*h, table.data(), static_cast<uint32_t>(table.size()), 1));
    uint8_t info[512] = {'P', '.', 'M', '.'};
    info[9] = 1;
    // The entry starts at byte 16 of the information sector. Tests that change a byte of the entry
    // later count from there.
    cd.encode(info + 16);
    ASSERT_TRUE(kv::writePartitionInfoSector(*h, info, 1));
    std::vector<uint8_t> piece(65536);
    // Byte 0 is 1, byte 1 is 8, and byte 37 wraps from 260 to 4. The pattern repeats every 256
    // bytes. Tests that read the data back compute the same formula, so both must change together.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(kv::writeAreaSectors(*h, piece.data(), 0, 65536, 1, kv::kKindCdrom));
    // Offsets count sectors within the area: this fills sectors 8 to 15 of the public disk, while
    // the line before fills the first 128 sectors of the CD.
    ASSERT_TRUE(kv::writeAreaSectors(*h, piece.data(), 8, 4096, 1, kv::kKindPublic));
    kv::sendPmHandshake(*h, r, kv::kPmClose);
    // The controller picks up the disc to present when it restarts, so without this the CD-ROM
    // would not show the new layout.
    m.controller(name)->restart();
}

std::vector<uint8_t> readVolume(sim::Machine& m, char16_t letter, uint64_t offset, uint32_t length,
                                uint32_t* got = nullptr) {
    auto opened = m.open(volume(letter), Access::Read, Share::ReadWrite, true);
    // Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed open
    // the result is empty and the count 0.
    EXPECT_TRUE(opened.handle);
    std::vector<uint8_t> out(length);
    uint32_t n = 0;
    if (opened.handle) {
        EXPECT_TRUE(opened.handle->read(offset, out.data(), length, n).ok);
    }
    // Cuts the buffer to what was read, so a short read shows up as a shorter vector when
    // compared.
    out.resize(n);
    if (got) *got = n;
    return out;
}

// The listener keeps a pointer to this object, so it must not be moved or copied after attach()
// and must outlive the last poll that can deliver events.
struct Events {
    std::vector<DeviceChange> seen;
    void attach(sim::Machine& m) {
        m.setDeviceChangeListener([this](const DeviceChange& c) { seen.push_back(c); });
    }
    int count(uint32_t event, uint32_t type) const {
        int n = 0;
        // Both values must match; the comparison yields 0 or 1 and is added to the count.
        for (const auto& c : seen) n += c.event == event && c.deviceType == type;
        return n;
    }
};

TEST(MachineMedia, VolumesReadThePresentedDiscThePublicDiskAndTheOpticalImage) {
    ScratchMachine m;
    ASSERT_TRUE(m->addStick("stick", smallStick()));
    writeLayout(*m, "stick");
    std::vector<uint8_t> expected(512);
    for (size_t i = 0; i < 512; ++i) expected[i] = static_cast<uint8_t>(i * 7 + 1);
    // Offset 0 of the CD volume is flash sector 100000, not the start of the flash.
    EXPECT_EQ(readVolume(*m, *m->cdromLetter("stick"), 0, 512), expected);
    EXPECT_EQ(readVolume(*m, *m->diskLetter("stick"), 8 * 512, 512), expected);
    uint32_t n = 0;
    // The disc has 2097152 bytes and the read starts at 2097052, so of the 4096 bytes asked for
    // only 100 exist.
    readVolume(*m, *m->cdromLetter("stick"), uint64_t{kCdSectors} * 512 - 100, 4096, &n);
    EXPECT_EQ(n, 100u);  // short at the end of the disc

    fs::path image = m.folder() / "disc.iso";
    std::ofstream(image, std::ios::binary) << std::string(3000, 'Q');
    ASSERT_TRUE(m->addOpticalDrive("dvd", {"SIM DVD", image}));
    // The image holds 3000 bytes, not a whole number of 2048-byte blocks. The read from 2048
    // returns the remaining 952, with no padding.
    EXPECT_EQ(readVolume(*m, *m->cdromLetter("dvd"), 2048, 2048), std::vector<uint8_t>(952, 'Q'));
    ASSERT_TRUE(m->loadOpticalImage("dvd", {}));
    // Without a disc the drive can still be opened; it is the read that reports not ready.
    auto empty = m->open(volume(*m->cdromLetter("dvd")), Access::Read, Share::Read, false);
    ASSERT_TRUE(empty.handle);
    uint8_t b[16];
    EXPECT_EQ(empty.handle->read(0, b, 16, n).error, platform::kErrorNotReady);
    // An image file that does not exist is refused.
    EXPECT_FALSE(m->loadOpticalImage("dvd", m.folder() / "missing.iso"));
}

TEST(MachineHandles, AccessPresenceAndPathsDecideWhatAHandleMayDo) {
    ScratchMachine m;
    ASSERT_TRUE(m->addStick("stick", smallStick()));
    char16_t cd = *m->cdromLetter("stick");
    uint8_t inquiry[kv::kInquiryLength] = {};

    // A handle without access rights still answers questions about the device, but it cannot send
    // commands to it.
    auto query = m->open(volume(cd), Access::None, Share::ReadWrite, true);
    ASSERT_TRUE(query.handle);
    EXPECT_TRUE(query.handle->storageDeviceNumber().has_value());
    EXPECT_EQ(query.handle->adapterBusType(), kv::kBusTypeUsb);
    platform::ScopedPlatform use(*m);
    EXPECT_FALSE(kv::sendVendorInquiry(*query.handle, inquiry, sizeof inquiry));  // no rights to send

    auto byPath = m->open(m->diskInterfacePath("stick"), Access::ReadWrite, Share::ReadWrite, false);
    ASSERT_TRUE(byPath.handle);
    EXPECT_TRUE(kv::sendVendorInquiry(*byPath.handle, inquiry, sizeof inquiry));
    std::u16string upper = m->diskInterfacePath("stick");
    // Subtracting 32 turns an ASCII lower-case letter into upper case; other characters stay as
    // they are.
    for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    EXPECT_TRUE(m->open(upper, Access::ReadWrite, Share::ReadWrite, false).handle);  // paths ignore case

    EXPECT_EQ(m->open(u"\\\\.\\Q:", Access::None, Share::ReadWrite, true).error, platform::kErrorFileNotFound);
    EXPECT_EQ(m->open(u"\\\\?\\nothing", Access::None, Share::ReadWrite, true).error, platform::kErrorFileNotFound);

    ASSERT_TRUE(m->unplug("stick"));
    // The handle itself remains valid to call after the unplug, but commands fail and the device
    // number is gone.
    EXPECT_FALSE(kv::sendVendorInquiry(*byPath.handle, inquiry, sizeof inquiry));
    EXPECT_FALSE(byPath.handle->storageDeviceNumber());
    ASSERT_TRUE(m->plug("stick"));
    EXPECT_FALSE(kv::sendVendorInquiry(*byPath.handle, inquiry, sizeof inquiry));  // stale after a replug
    EXPECT_EQ(*m->cdromLetter("stick"), cd);                                    // the same letter again

    // Starts from the current settings, as setSettings() takes the whole set and would otherwise
    // replace the others with defaults.
    sim::MachineSettings s = m->settings();
    s.elevated = false;
    ASSERT_TRUE(m->setSettings(s));
    EXPECT_EQ(m->open(volume(cd), Access::ReadWrite, Share::ReadWrite, true).error, platform::kErrorAccessDenied);
    // Without elevation, opening for access is denied, while opening for queries still works.
    EXPECT_TRUE(m->open(volume(cd), Access::None, Share::ReadWrite, true).handle);
}

TEST(MachineFaults, EachFaultActsOnItsCommandsOnly) {
    struct Case {
        const char* fault;
        // The loop below tries 4 writes, so 99 stands for no limit and is cut down to 4 in the
        // comparison.
        int okBefore;       // area-1 writes that still succeed
        bool inquiryFails;
        bool entriesFail;
    };
    // With "fail-write 1 2" the first two writes to area 1 pass and the other two fail. Failing
    // subcode 0x00 hits both the inquiry and the area writes but leaves the entry table alone, and
    // "no-inquiry" stops nothing but the inquiry.
    const Case cases[] = {
        {"fail-write 1 2", 2, false, false},
        {"fail-subcode P.M. 0x02", 99, false, true},
        {"fail-subcode 0x00", 0, true, false},
        {"no-inquiry", 99, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fault);
        ScratchMachine m;
        ASSERT_TRUE(m->addStick("stick", smallStick()));
        // The layout is written before the fault is set, or the setup itself would run into it.
        writeLayout(*m, "stick");
        sim::StickFaults f;
        ASSERT_TRUE(sim::addFaultText(f, k.fault));
        ASSERT_TRUE(m->setFaults("stick", f));
        platform::ScopedPlatform use(*m);
        platform::Handle h = m->openStick("stick");
        kv::DriveRecord r = stickRecord();
        uint8_t inquiry[kv::kInquiryLength] = {};
        EXPECT_EQ(kv::sendVendorInquiry(*h, inquiry, sizeof inquiry), !k.inquiryFails);
        kv::sendPmHandshake(*h, r, kv::kPmOpen);
        kv::PartitionEntry cd{kCdStart, kCdSectors, kv::kKindCdrom, {1, 1}};
        auto table = kv::makePartitionEntryTable(131071, std::span(&cd, 1), kPublicSectors);
        EXPECT_EQ(kv::writePartitionEntries(*h, table.data(), static_cast<uint32_t>(table.size()), 1), !k.entriesFail);
        std::vector<uint8_t> piece(512);
        int ok = 0;
        for (int i = 0; i < 4; ++i) ok += kv::writeAreaSectors(*h, piece.data(), i, 512, 1, kv::kKindCdrom);
        EXPECT_EQ(ok, std::min(k.okBefore, 4));
        std::vector<uint8_t> back(512);
        // Reading the area must work under each of the faults, including those that block writes
        // to it.
        EXPECT_TRUE(kv::readAreaSectors(*h, back.data(), 0, 512, 1, kv::kKindCdrom));
    }
}

// A fault "for TRIES" fails that many tries and then recovers for good: one short of
// the retries of a command path lets the command through, as many makes it fail.
TEST(MachineFaults, AFaultForSomeTriesFailsThemAndRecovers) {
    struct Case {
        const char* fault;
        bool firstCallOk;
        // A pause follows each failed try, the last one included. An area write gets 20 tries: 19
        // failures give 19 pauses and a success, 20 failures give 20 pauses and a failed call. The
        // entry table command gets 2 tries.
        int pausesOfFirstCall;  // 100 ms each, so the number of tries shows
    } cases[] = {
        {"fail-write 1 0 for 19", true, 19},
        {"fail-write 1 0 for 20", false, 20},
        {"fail-subcode P.M. 0x02 for 1", true, 1},
        {"fail-subcode P.M. 0x02 for 2", false, 2},
        {"timeout-after 0 for 1", true, 1},
    };
    // Picks a command that the fault acts on: an area write for the write faults, the entry table
    // for the others, the timeout among them.
    auto first = [](platform::DeviceHandle& h, const std::string& fault) {
        if (fault.rfind("fail-write", 0) == 0) {
            std::vector<uint8_t> piece(512);
            return kv::writeAreaSectors(h, piece.data(), 0, 512, 1, kv::kKindCdrom);
        }
        kv::PartitionEntry cd{kCdStart, kCdSectors, kv::kKindCdrom, {1, 1}};
        auto table = kv::makePartitionEntryTable(131071, std::span(&cd, 1), kPublicSectors);
        return kv::writePartitionEntries(h, table.data(), static_cast<uint32_t>(table.size()), 1);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ScratchMachine m;
        ASSERT_TRUE(m->addStick("stick", smallStick()));
        writeLayout(*m, "stick");
        platform::ScopedPlatform use(*m);
        platform::Handle h = m->openStick("stick");
        kv::DriveRecord r = stickRecord();
        // The handshake comes before the fault is set. Otherwise it could use up the failing
        // tries, as with a timeout that applies to the very first command.
        kv::sendPmHandshake(*h, r, kv::kPmOpen);
        sim::StickFaults f;
        ASSERT_TRUE(sim::addFaultText(f, c.fault));
        // A fault written back as text must equal the text it was read from.
        EXPECT_EQ(sim::faultTexts(f), std::vector<std::string>{c.fault});
        ASSERT_TRUE(m->setFaults("stick", f));
        m->clearPauses();
        EXPECT_EQ(first(*h, c.fault), c.firstCallOk);
        int pauses = 0;
        // Counts only the pauses between tries. A timeout also waits 3000 ms, which is recorded in
        // the same list.
        for (uint32_t p : m->pauses()) pauses += p == 100;
        EXPECT_EQ(pauses, c.pausesOfFirstCall);
        m->clearPauses();
        EXPECT_TRUE(first(*h, c.fault));  // recovered for good
        // No pause at all means that the first try succeeded.
        EXPECT_EQ(m->pauses(), std::vector<uint32_t>{});
    }
    sim::StickFaults f;
    // A count of tries must be above zero and is refused for the unplug, inquiry and short-read
    // faults. "fail-write 1 for 2" lacks the number of writes that pass first, and short-reads
    // needs a positive number, placed after the tag if there is one.
    for (const char* bad : {"unplug-after 3 for 2", "no-inquiry for 1", "fail-write 1 0 for 0", "fail-write 1 for 2",
                            "short-reads 0", "short-reads ABCD 4", "short-reads", "short-reads 4 for 1"})
        EXPECT_FALSE(sim::addFaultText(f, bad)) << bad;
    for (const char* good : {"short-reads 100", "short-reads INQU 100"}) {
        sim::StickFaults g;
        ASSERT_TRUE(sim::addFaultText(g, good)) << good;
        EXPECT_EQ(sim::faultTexts(g), std::vector<std::string>{good});
    }
}

TEST(MachineFaults, TimeoutsWaitOnTheClockAndUnplugRaisesTheRemoval) {
    ScratchMachine m;
    ASSERT_TRUE(m->addStick("stick", smallStick()));
    Events events;
    events.attach(*m);
    sim::StickFaults f;
    // Lets one command through; those after it time out.
    f.timeoutAfter = 1;
    ASSERT_TRUE(m->setFaults("stick", f));
    platform::ScopedPlatform use(*m);
    platform::Handle h = m->openStick("stick");
    uint8_t block[16];
    uint8_t inquiry[kv::kInquiryLength];
    EXPECT_TRUE(kv::sendVendorInquiry(*h, inquiry, sizeof inquiry));
    // Drops the pauses recorded so far, so the list below holds just those of the one call.
    m->clearPauses();
    uint64_t before = m->virtualMilliseconds();
    kv::readPmInfoBlock(*h, block, 1);
    // Two tries of 3 s, each timing out, with the pause between them.
    EXPECT_EQ(m->pauses(), (std::vector<uint32_t>{3000, 100, 3000, 100}));
    EXPECT_EQ(m->virtualMilliseconds() - before, 6200u);

    // Resetting the faults removes the timeout as well, so the stick answers again.
    f = {};
    f.unplugAfter = 2;
    ASSERT_TRUE(m->setFaults("stick", f));
    // Delivers what is still queued from adding the stick, so that it does not mix with the events
    // of the unplug.
    m->pollNotifications();
    events.seen.clear();
    EXPECT_TRUE(kv::sendVendorInquiry(*h, inquiry, sizeof inquiry));
    EXPECT_TRUE(m->isPlugged("stick"));
    // The second command still gets its answer; the stick goes away once it is done.
    EXPECT_TRUE(kv::sendVendorInquiry(*h, inquiry, sizeof inquiry));
    EXPECT_FALSE(m->isPlugged("stick"));
    EXPECT_FALSE(kv::sendVendorInquiry(*h, inquiry, sizeof inquiry));
    EXPECT_TRUE(events.seen.empty());  // delivered by the poll, never inside a command
    m->pollNotifications();
    // Two removals, as the stick has two volumes: the CD-ROM and the disk.
    EXPECT_EQ(events.count(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypVolume), 2);
}

TEST(MachineEvents, PlugUnplugAndRestartRaiseWhatWindowsWould) {
    ScratchMachine m;
    Events events;
    // Attached before the stick is added, since its arrival is what the test counts.
    events.attach(*m);
    ASSERT_TRUE(m->addStick("stick", smallStick()));
    m->pollNotifications();
    EXPECT_EQ(events.count(platform::kDbtDeviceArrival, platform::kDbtDevtypVolume), 2);
    EXPECT_EQ(events.count(platform::kDbtDeviceArrival, platform::kDbtDevtypDeviceInterface), 3);
    // One plug raises a single notice of changed device nodes, however many volumes and interfaces
    // arrive with it.
    EXPECT_EQ(events.count(platform::kDbtDevNodesChanged, 0), 1);

    events.seen.clear();
    ASSERT_TRUE(m->unplug("stick"));
    m->pollNotifications();
    ASSERT_FALSE(events.seen.empty());
    EXPECT_EQ(events.seen.front().event, platform::kDbtDeviceRemoveComplete);  // the volumes go first
    EXPECT_EQ(events.seen.front().deviceType, platform::kDbtDevtypVolume);
    EXPECT_EQ(events.count(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypVolume), 2);
    ASSERT_TRUE(m->plug("stick"));
    m->pollNotifications();

    // A restart makes the CD-ROM present the default disc the information sector names now.
    platform::ScopedPlatform use(*m);
    {
        sim::StickConfig big;
        big.controller.totalSectors = 4ull << 21;  // 4 GiB, sparse
        ASSERT_TRUE(m->addStick("big", big));
        platform::Handle h = m->openStick("big");
        kv::DriveRecord r = stickRecord();
        kv::sendPmHandshake(*h, r, kv::kPmOpen);
        // Each disc has 262144 sectors, or 128 MiB, so disc 1 begins at sector 0 and disc 2 at
        // 262144.
        kv::PartitionEntry cd{0, 2 * 262144, kv::kKindCdrom, {0x02, 1, 1}};  // two discs, default 1
        auto table = kv::makePartitionEntryTable((4u << 21) - 1, std::span(&cd, 1), 0);
        ASSERT_TRUE(kv::writePartitionEntries(*h, table.data(), static_cast<uint32_t>(table.size()), 1));
        uint8_t info[512] = {'P', '.', 'M', '.'};
        cd.encode(info + 16);
        ASSERT_TRUE(kv::writePartitionInfoSector(*h, info, 1));
        m->controller("big")->restart();
        EXPECT_EQ(m->controller("big")->presentedDisc(), (sim::Extent{0, 262144}));
        // Going from 0x02 to 0x0A sets bit 3 and leaves the rest of the byte, so the sector still
        // names two discs.
        info[16 + 9] = 0x0A;  // default disc 2
        ASSERT_TRUE(kv::writePartitionInfoSector(*h, info, 1));
        kv::sendPmHandshake(*h, r, kv::kPmClose);
    }
    m->pollNotifications();
    // Writing the information sector and closing the access do not switch the disc; it takes the
    // restart below.
    EXPECT_EQ(m->controller("big")->presentedDisc(), (sim::Extent{0, 262144}));
    // Stays 0 if the path is not found, and the restart below would then fail.
    uint32_t cdNode = 0;
    auto cdroms = m->presentInterfaces(platform::InterfaceClass::Cdrom);
    for (const auto& e : *cdroms)
        if (e.path == m->cdromInterfacePath("big")) cdNode = e.devnode;
    events.seen.clear();
    EXPECT_TRUE(m->restartDevice(cdNode));
    EXPECT_EQ(m->controller("big")->presentedDisc(), (sim::Extent{262144, 262144}));
    m->pollNotifications();
    // Only the CD-ROM volume goes and comes back; the stick's other volume raises nothing.
    EXPECT_EQ(events.count(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypVolume), 1);
    EXPECT_EQ(events.count(platform::kDbtDeviceArrival, platform::kDbtDevtypVolume), 1);
    // A number that belongs to no device is refused.
    EXPECT_FALSE(m->restartDevice(12345));
}

// Unplugging takes the stick's power: it comes back with its access closed and presents
// the default disc that its information sector names, as after a restart.
TEST(MachineEvents, AReplugIsAPowerCycleOfTheController) {
    ScratchMachine m;
    sim::StickConfig c;
    c.controller.totalSectors = 4ull << 21;  // 4 GiB, sparse
    ASSERT_TRUE(m->addStick("stick", c));
    platform::ScopedPlatform use(*m);
    kv::DriveRecord r = stickRecord();
    uint8_t status[512];
    {
        platform::Handle h = m->openStick("stick");
        kv::sendPmHandshake(*h, r, kv::kPmOpen);
        kv::PartitionEntry cd{0, 2 * 262144, kv::kKindCdrom, {0x02, 1, 1}};
        auto table = kv::makePartitionEntryTable((4u << 21) - 1, std::span(&cd, 1), 0);
        ASSERT_TRUE(kv::writePartitionEntries(*h, table.data(), static_cast<uint32_t>(table.size()), 1));
        uint8_t info[512] = {'P', '.', 'M', '.'};
        cd.encode(info + 16);
        info[16 + 9] = 0x0A;  // default disc 2
        ASSERT_TRUE(kv::writePartitionInfoSector(*h, info, 1));
        // Left open, as a run cut short by the unplug leaves it.
    }
    // Confirms that the access is really open, as otherwise finding it closed after the replug
    // would prove nothing.
    ASSERT_TRUE(m->controller("stick")->pmOpen());
    ASSERT_TRUE(m->unplug("stick"));
    ASSERT_TRUE(m->plug("stick"));
    EXPECT_FALSE(m->controller("stick")->pmOpen());
    platform::Handle h = m->openStick("stick");
    EXPECT_FALSE(kv::readPmStatus(*h, status, 512, 1));
    // No restart is called in this test, so it is the replug alone that makes the controller read
    // the sector and switch to disc 2.
    EXPECT_EQ(m->controller("stick")->presentedDisc(), (sim::Extent{262144, 262144}));
}

TEST(MachineEvents, ChangesFromAnotherProcessArriveThroughTheNotificationDescriptor) {
    ScratchMachine m;
    ASSERT_TRUE(m->addStick("stick", smallStick()));
    // Polled before the listener is attached, so the arrival of the stick is not counted below.
    m->pollNotifications();
    Events events;
    events.attach(*m);
    {
        auto other = sim::Machine::open(m.folder());  // as kvsim in another process
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->unplug("stick"));
        ASSERT_TRUE(other->addUsbDisk("usb", {}));
    }
    pollfd p{m->notificationFd(), POLLIN, 0};
    // The descriptor must become readable within two seconds. The time limit makes a lost
    // notification fail the test instead of hanging it.
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    // Until this poll the machine has not taken over the other one's changes; the poll updates its
    // devices and raises the events.
    m->pollNotifications();
    EXPECT_FALSE(m->isPlugged("stick"));
    EXPECT_TRUE(m->isPlugged("usb"));
    // The stick takes two volumes with it and the plain USB disk brings one.
    EXPECT_EQ(events.count(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypVolume), 2);
    EXPECT_EQ(events.count(platform::kDbtDeviceArrival, platform::kDbtDevtypVolume), 1);
}

TEST(MachinePersistence, AReopenedMachineKeepsDevicesLettersFlashAndControllerStore) {
    ScratchMachine m;
    // Each value set on this configuration is compared after the reopen. A new setting that should
    // persist needs a line in both places.
    sim::StickConfig c = smallStick();
    c.model = "Trial Stick";
    c.vendorId = 0x1234;
    c.productId = 0xABCD;
    c.serial = "SN-0042";
    c.controller.allocationUnit = 4096;
    c.controller.handshakeLevel = 1;
    c.controller.inquiryFlags = 0x00;
    c.controller.nftlStatus = {0x80, 1, 2, 3};
    c.controller.tags = {"NFTL", "P.M."};
    ASSERT_TRUE(sim::addFaultText(c.faults, "fail-read 5 3"));
    ASSERT_TRUE(m->addStick("a-stick", c));
    ASSERT_TRUE(m->addUsbDisk("b-usb", {}));
    ASSERT_TRUE(m->addStick("c-stick", smallStick()));
    // Leaves an unplugged stick between the plugged ones. If letters were handed out afresh on
    // reopening, those of the later device could shift.
    ASSERT_TRUE(m->unplug("c-stick"));
    ASSERT_TRUE(m->addStick("d-stick", smallStick()));
    sim::MachineSettings s;
    s.languageCode = "0404";
    s.codePage = 950;
    ASSERT_TRUE(m->setSettings(s));
    {
        platform::ScopedPlatform use(*m);
        ASSERT_TRUE(m->writeRegistryString(platform::Hive::CurrentUser, u"Software\\Slabwise", u"Agree", u"1"));
    }
    writeLayout(*m, "d-stick");
    auto info = m->controller("d-stick")->infoSector();
    // Gives 0 for a device without a disk letter. It goes through m on each call, so it also works
    // on the reopened machine.
    auto letterOf = [&](const std::string& n) { return m->diskLetter(n).value_or(0); };
    char16_t letters[] = {letterOf("a-stick"), letterOf("b-usb"), letterOf("d-stick")};

    // Everything below is fetched again from the reopened machine. Only values copied beforehand,
    // such as info and the letters, are carried across.
    m.reopen();
    EXPECT_TRUE(m->warnings().empty());
    const sim::StickConfig* back = m->stickConfig("a-stick");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->model, c.model);
    EXPECT_EQ(back->vendorId, c.vendorId);
    EXPECT_EQ(back->productId, c.productId);
    EXPECT_EQ(back->serial, c.serial);
    EXPECT_EQ(back->controller.totalSectors, c.controller.totalSectors);
    EXPECT_EQ(back->controller.allocationUnit, 4096u);
    EXPECT_EQ(back->controller.handshakeLevel, 1);
    EXPECT_EQ(back->controller.inquiryFlags, 0);
    EXPECT_EQ(back->controller.nftlStatus, c.controller.nftlStatus);
    EXPECT_EQ(back->controller.tags, c.controller.tags);
    EXPECT_EQ(sim::faultTexts(back->faults), std::vector<std::string>{"fail-read 5 3"});
    EXPECT_FALSE(m->isPlugged("c-stick"));
    EXPECT_EQ(letterOf("a-stick"), letters[0]);
    EXPECT_EQ(letterOf("b-usb"), letters[1]);
    EXPECT_EQ(letterOf("d-stick"), letters[2]);
    // The controller's own store must survive as well as the flash, since the presented disc
    // depends on it.
    EXPECT_EQ(m->controller("d-stick")->infoSector(), info);
    EXPECT_TRUE(m->controller("d-stick")->hasEntryTable());
    std::vector<uint8_t> expected(512);
    for (size_t i = 0; i < 512; ++i) expected[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(readVolume(*m, *m->cdromLetter("d-stick"), 0, 512), expected);
    EXPECT_EQ(m->settings().codePage, 950u);
    platform::ScopedPlatform use(*m);
    // The key is read with a trailing backslash and the name in another case than it was written;
    // both must still find the value.
    EXPECT_EQ(m->readRegistryString(platform::Hive::CurrentUser, u"Software\\Slabwise\\", u"agree"), u"1");
    // Nothing wrote this value to the registry: it reflects the language code from the settings.
    EXPECT_EQ(m->readRegistryString(platform::Hive::LocalMachine,
                                    u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language\\", u"Default"),
              u"0404");
}

// kvsim and a running program are two machines on one folder: a stick made and laid out
// by one keeps its layout in the other across an unplug and plug, and every machine on
// the folder gives each device the same letters.
TEST(MachinePersistence, TwoMachinesOnOneFolderAgreeOnLayoutsAndLetters) {
    ScratchMachine program;
    ASSERT_TRUE(program->addStick("stick-b", smallStick()));
    program->pollNotifications();
    // Each call opens a new machine on the folder. Used as kvsim()->..., it lasts only for that
    // statement, much like one run of a command.
    auto kvsim = [&] {
        auto m = sim::Machine::open(program.folder());
        EXPECT_TRUE(m);
        return m;
    };
    {
        auto k = kvsim();
        ASSERT_TRUE(k->addStick("stick-a", smallStick()));
        program->pollNotifications();  // the program sees the stick before its layout is written
        writeLayout(*k, "stick-a");
    }
    program->pollNotifications();
    ASSERT_NE(program->controller("stick-a"), nullptr);
    EXPECT_TRUE(program->controller("stick-a")->hasEntryTable());
    ASSERT_TRUE(kvsim()->unplug("stick-a"));
    // Polling between unplug and plug lets the program see the stick leave, so its own controller
    // goes through a power cycle too.
    program->pollNotifications();
    ASSERT_TRUE(kvsim()->plug("stick-a"));
    program->pollNotifications();
    // The program met this stick before it had a layout. Its older view must not replace what the
    // other machine wrote.
    EXPECT_TRUE(program->controller("stick-a")->hasEntryTable());
    EXPECT_EQ(program->controller("stick-a")->presentedDisc(), (sim::Extent{kCdStart, kCdSectors}));
    // Opened from the folder alone, this machine shows what was really stored and not just what
    // the program remembers.
    auto fresh = kvsim();
    EXPECT_TRUE(fresh->controller("stick-a")->hasEntryTable());
    for (const char* name : {"stick-a", "stick-b"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(program->cdromLetter(name));
        EXPECT_EQ(fresh->cdromLetter(name), program->cdromLetter(name));
        EXPECT_EQ(fresh->diskLetter(name), program->diskLetter(name));
    }
    EXPECT_NE(program->cdromLetter("stick-a"), program->cdromLetter("stick-b"));
}

TEST(MachinePersistence, BadDeviceFoldersAreSkippedWithAReason) {
    // Each text has one reason to be refused. A new entry must do the same, as the warnings are
    // counted against the size of this table.
    const char* const bad[] = {
        "plugged = yes\n",                                       // no kind
        "kind = kv-stick\nsectors = 100\nhub = 99\n",            // a value out of range
        "kind = kv-stick\nsectors = 100\ncolour = blue\n",       // an unknown key
        "kind = kv-stick\nsectors = 100\nfault = fail-write x\n",
        "kind = kv-stick\nsectors = 100\n",                      // no flash image beside it
        "kind = optical\nimage = /nonexistent/disc.iso\n",
        "kind = kv-stick\nsectors = 100\ntags = P.M. TOOLONG\n",
    };
    ScratchMachine m;
    int i = 0;
    for (const char* text : bad) {
        fs::path dir = m.folder() / ("bad" + std::to_string(i++));
        fs::create_directories(dir);
        std::ofstream(dir / "device.txt") << text;
    }
    // The folders are written behind the machine's back, so it must be reopened to read them.
    m.reopen();
    // One warning per folder, and no device is left half set up under its name.
    EXPECT_EQ(m->warnings().size(), std::size(bad));
    EXPECT_TRUE(m->deviceNames().empty());
}

TEST(MachineShell, ServicesAnswerFromTheMachineSettings) {
    ScratchMachine m;
    EXPECT_EQ(m->templatesFolder(), sim::text::fromUtf8((m.folder() / "home" / "Templates").string()));
    EXPECT_EQ(m->osVersion()->major, 6u);
    EXPECT_EQ(m->ansiCodePage(), 1252u);
    // In code page 1252 the euro sign is byte 0x80. The Chinese character has no place there and
    // becomes a question mark.
    EXPECT_EQ(m->wideToAnsi(u"A\u20AC\u4E2D"), "A\x80?");
    EXPECT_EQ(m->ansiToWide("\x80\xE9"), u"\u20AC\u00E9");
    auto version = m->fileVersion(m->programFile());
    ASSERT_TRUE(version);
    // Joins the four numbers with dots, so the program version in the configuration must have
    // exactly four parts without leading zeros.
    EXPECT_EQ(std::to_string((*version)[0]) + "." + std::to_string((*version)[1]) + "." +
                  std::to_string((*version)[2]) + "." + std::to_string((*version)[3]),
              std::string(kv::config::kProgramVersion));

    sim::MachineSettings s;
    s.codePage = 950;
    s.windowsVersion.reset();
    s.programVersion = "none";
    s.rightsProbeError = 5;
    ASSERT_TRUE(m->setSettings(s));
    EXPECT_FALSE(m->osVersion());
    EXPECT_FALSE(m->fileVersion(m->programFile()));
    // The texts cover five parts, a dot at the end, an empty part, a number above 65535, which
    // does not fit into 16 bits, and a letter. Each gives no version instead of a partial one.
    for (const char* text : {"1.2.3.4.5", "1.2.3.", "1..3.4", "65536.0.0.0", "2.0.0.x"}) {
        s.programVersion = text;
        ASSERT_TRUE(m->setSettings(s));
        EXPECT_FALSE(m->fileVersion(m->programFile())) << text;
    }
    s.programVersion = "2.0.0.3";
    ASSERT_TRUE(m->setSettings(s));
    EXPECT_EQ(m->fileVersion(m->programFile()), (std::array<uint16_t, 4>{2, 0, 0, 3}));
    s.programVersion = "none";
    ASSERT_TRUE(m->setSettings(s));
    // The probe returns the error set above without needing a real registry.
    EXPECT_EQ(m->probeRegistryWrite(platform::Hive::LocalMachine, u"SYSTEM"), 5u);
    // Code page 950 uses two bytes for each of these characters, so two characters become four
    // bytes and convert back unchanged.
    EXPECT_EQ(m->wideToAnsi(u"\u4E2D\u6587"), "\xA4\xA4\xA4\xE5");  // Big5
    EXPECT_EQ(m->ansiToWide("\xA4\xA4\xA4\xE5"), u"\u4E2D\u6587");

    // The name is taken for as long as the returned object lives. A second request fails until
    // reset() releases the first.
    auto first = m->acquireInstance(u"Slabwise");
    EXPECT_TRUE(first);
    EXPECT_FALSE(m->acquireInstance(u"Slabwise"));
    first.reset();
    EXPECT_TRUE(m->acquireInstance(u"Slabwise"));

    m->sleepMs(250);
    m->sleepMs(100);
    EXPECT_EQ(m->pauses(), (std::vector<uint32_t>{250, 100}));
    // The virtual clock starts on a full second and moves only by the two sleeps, 250 + 100 = 350.
    // A sleep added earlier in this test would change the number.
    EXPECT_EQ(m->localTime().millisecond, 350);
}

}  // namespace
