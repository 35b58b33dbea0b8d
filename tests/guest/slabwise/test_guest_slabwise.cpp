// Slabwise's window and flows on the kernel's own USB storage stack: after a re-partition and
// a replug the kernel's disk unit has the new size and holds a FAT32 volume that fsck.fat and
// mtools accept, and fixed discs read back unchanged through the CD-ROM unit.
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>

#include "common/kvcmd.h"
#include "kvconfig.h"
#include "platform/sim/machine.h"
#include "slabwise/multicdplan.h"
#include "slabwise/partitionplan.h"
#include "tests/guest/guest_support.h"
#include "tests/slabwise/test_unitmain_support.h"

namespace {

using guest::Device;
using kv::SlabwiseText;
namespace fs = std::filesystem;

constexpr uint64_t kTotalSectors = 4ull << 21;  // 4 GiB

class SlabwiseCase : public guest::GuestFixture {
protected:
    static void SetUpTestSuite() { qttest::application(); }

    void TearDown() override {
        window.reset();
        GuestFixture::TearDown();
    }

    // A stick the partition tool handles, laid out by kvsim with a CD area below the settings area.
    fs::path makeDrive(const std::string& name, const std::vector<std::string>& layout) {
        std::vector<std::string> args = {"--size", "4GiB", "--controller-name", "KV620"};
        args.insert(args.end(), layout.begin(), layout.end());
        return makeStick(name, args);
    }

    // The window with the stick offered (as a picture package's device table would) and chosen.
    swtest::TestWindow& start(const Device& d) {
        window = std::make_unique<swtest::TestWindow>(dialogs);
        window->show();
        kv::setField(window->DeviceIdTable.rows[0].vendorId, kv::config::kUsbVendorId,
                     std::char_traits<char16_t>::length(kv::config::kUsbVendorId));
        window->USBDeviceChange();
        EXPECT_EQ(form().CBDevice->count(), 1) << d.gadget;
        EXPECT_EQ(window->DriveLayout.totalSectors, kTotalSectors);
        dialogs.clear();
        return *window;
    }
    Ui::TFm_Main& form() { return window->form(); }
    QString text(SlabwiseText key) const { return window->text(key); }

    // Bytes written into the CD area's first sectors before the stick is served.
    static std::vector<uint8_t> fillCd(const fs::path& stick, uint32_t sectors, uint32_t seed) {
        std::vector<uint8_t> bytes = guest::pattern(std::size_t{sectors} * 512, seed);
        std::string error;
        std::unique_ptr<sim::Machine> machine = sim::Machine::open(stick.parent_path(), false, &error);
        EXPECT_TRUE(machine) << error;
        if (!machine) return {};
        platform::Handle h = machine->openStick(stick.filename().string());
        EXPECT_TRUE(h);
        if (!h) return {};
        kv::DriveRecord drive{};
        drive.pmIndex = 1;
        kv::readPmInfoBlock(*h, drive.pmInfo, drive.pmIndex);
        kv::sendPmHandshake(*h, drive, kv::kPmOpen);
        for (uint32_t at = 0; at < sectors; at += 128) {
            const uint32_t n = std::min<uint32_t>(128, sectors - at);
            EXPECT_TRUE(kv::writeAreaSectors(*h, bytes.data() + std::size_t{at} * 512, at, n * 512, 1, 1));
        }
        kv::sendPmHandshake(*h, drive, kv::kPmClose);
        return bytes;
    }

    // After the flow's request to re-insert the device: the kernel's view of it afterwards.
    const Device& reinsert(const std::string& name) {
        unplug(name);
        return replug(name);
    }

    static uint64_t diskBytes(const Device& d) {
        return std::stoull(guest::readLine("/sys/block/" + d.disk + "/size")) * 512;
    }

    // The disk unit holds a FAT32 volume fsck.fat accepts and mtools copies a file in and out of.
    void expectUsableFat32(const Device& d) {
        const peer::Result fsck = guest::run("fsck.fat", {"-n", d.diskNode()});
        EXPECT_NE(fsck.output.find("0 files"), std::string::npos) << fsck.output;
        const fs::path in = folder / "in.bin", out = folder / "out.bin";
        ASSERT_TRUE(guest::writeBytes(in, guest::pattern(300000, 11)));
        guest::run("mcopy", {"-i", d.diskNode(), in.string(), "::/IN.BIN"});
        guest::run("mcopy", {"-i", d.diskNode(), "::/IN.BIN", out.string()});
        EXPECT_TRUE(guest::readBytes(out) == guest::readBytes(in));
        const peer::Result dir = guest::run("mdir", {"-i", d.diskNode(), "::/"});
        EXPECT_NE(dir.output.find("IN       BIN"), std::string::npos) << dir.output;
        guest::run("fsck.fat", {"-n", d.diskNode()});
    }

    ui::ScriptedDialogs dialogs;
    std::unique_ptr<swtest::TestWindow> window;
};

class GuestSlabwise : public SlabwiseCase {};

TEST_F(GuestSlabwise, AMultiFunctionLayoutGivesTheDiskUnitItsNewSizeAndAUsableFat32) {
    const Device& kv = plugStick("kv", makeDrive("kv", {"--cd-size", "720MiB"}));
    const uint64_t before = diskBytes(kv);
    start(kv);
    form().TBarCD->setValue(2);
    form().TBarSecurity->setValue(200);
    slabwise::MultiFunctionInputs inputs;
    inputs.cdPosition = 2;
    inputs.securityPosition = 200;
    inputs.readOnly = form().RBReadonlyhDevice->isChecked();
    const std::optional<slabwise::PartitionPlan> plan = slabwise::multiFunctionPlan(window->DriveLayout, inputs);
    ASSERT_TRUE(plan);
    ASSERT_GT(plan->planPublicSectors, 0u);
    ASSERT_NE(uint64_t{plan->planPublicSectors} * 512, before);
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(SlabwiseText::MSG5)}) << guest::GuestFixture::gadgetLog("kv");

    const Device& back = reinsert("kv");
    EXPECT_EQ(diskBytes(back), uint64_t{plan->planPublicSectors} * 512);
    expectUsableFat32(back);
}

// The whole stick below the settings area becomes the CD area: the disk unit is left without
// a medium, and the CD-ROM unit presents the new first disc with its start cleared.
TEST_F(GuestSlabwise, AMultiCdLayoutLeavesTheDiskUnitEmptyAndTheCdromUnitTheNewFirstDisc) {
    const fs::path stick = makeDrive("kv", {"--discs", "128MiB,128MiB"});
    const std::vector<uint8_t> old = fillCd(stick, 8192, 3);
    const Device& kv = plugStick("kv", stick);
    ASSERT_GT(diskBytes(kv), 0u);
    EXPECT_TRUE(guest::readBytes(kv.cdromNode(), old.size()) == old) << "the disc before the layout";
    start(kv);
    form().PCPartition->setCurrentWidget(form().TSMultiCD);
    window->multiCdSlider(1)->setValue(2);
    window->multiCdSlider(2)->setValue(1);
    window->multiCdSlider(3)->setValue(1);
    dialogs.answerConfirm(true);
    form().btnMCDDoPartition->click();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(SlabwiseText::MSG5)}) << guest::GuestFixture::gadgetLog("kv");
    EXPECT_EQ(window->DriveLayout.cdCount, 3u);

    const Device& back = reinsert("kv");
    if (!back.disk.empty()) {
        EXPECT_EQ(diskBytes(back), 0u);
    }
    ASSERT_FALSE(back.cdrom.empty());
    const uint64_t cdBytes = std::stoull(guest::readLine("/sys/block/" + back.cdrom + "/size")) * 512;
    EXPECT_EQ(cdBytes, 256ull << 20);
    const std::vector<uint8_t> start = guest::readBytes(back.cdromNode(), 4 << 20);
    ASSERT_EQ(start.size(), 4u << 20);
    EXPECT_TRUE(std::all_of(start.begin(), start.end(), [](uint8_t b) { return b == 0; }));
}

// A guest of its own: the disc's copy through CD.DMP takes minutes (every read piece settles
// for 100 ms).
class GuestSlabwiseFixed : public SlabwiseCase {};

TEST_F(GuestSlabwiseFixed, AFixedDiscSurvivesTheReLayoutByteForByte) {
    const fs::path stick = makeDrive("kv", {"--discs", "128MiB,128MiB", "--fixed", "1"});
    // The fixed disc's first 4 MiB, as the kernel will read them through the CD-ROM unit.
    const std::vector<uint8_t> image = fillCd(stick, 8192, 5);
    const Device& kv = plugStick("kv", stick);
    EXPECT_TRUE(guest::readBytes(kv.cdromNode(), image.size()) == image) << "the disc before the layout";
    start(kv);
    ASSERT_EQ(window->DriveLayout.cdSlots[0].fixed, 1);
    form().TBarSecurity->setValue(200);
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(SlabwiseText::MSG5)}) << guest::GuestFixture::gadgetLog("kv");

    const Device& back = reinsert("kv");
    ASSERT_FALSE(back.cdrom.empty());
    EXPECT_TRUE(guest::readBytes(back.cdromNode(), image.size()) == image) << "the fixed disc changed";
    expectUsableFat32(back);
}

// A guest of its own as well. The gadget leaves right after the controller took the new
// entry table, before the information sector or the image followed: the next run finds the
// journal, writes the disc into the CD area the controller now serves, and the kernel's
// CD-ROM unit reads it back.
class GuestSlabwiseResume : public SlabwiseCase {};

TEST_F(GuestSlabwiseResume, AGadgetGoneRightAfterTheEntryTableGetsItsFixedDiscBackOnTheNextRun) {
    const fs::path stick = makeDrive("kv", {"--discs", "128MiB,128MiB", "--fixed", "1"});
    const std::vector<uint8_t> image = fillCd(stick, 8192, 5);
    const Device& kv = plugStick("kv", stick);
    start(kv);
    ASSERT_EQ(window->DriveLayout.cdSlots[0].fixed, 1);
    form().TBarSecurity->setValue(200);
    // Counted from here: the check's 6 commands (handshakes, settings, information sector),
    // the reopening's handshake (2), the save's 2048 pieces, then the entry table.
    guest::run(KVSIM_TOOL, {"fault", stick.string(), "unplug-after", "2057"});
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();
    const std::vector<QString> first = dialogs.messages();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, std::vector<QString>{text(SlabwiseText::MSG5)}) << "a run cut short shown as done";
    const fs::path dump = fs::path(window->toolFolder().toStdString()) / "CD.DMP";
    EXPECT_TRUE(std::any_of(first.begin(), first.end(),
                            [&](const QString& m) { return m.contains(QString::fromStdString(dump.string())); }))
        << first.front().toStdString();
    window.reset();
    guest::run(KVSIM_TOOL, {"fault", stick.string(), "clear"});

    // The next run, on the stick served again (kvgadget ended with the unplug; a new one
    // plugs the stick back in under the same serial).
    const Device& back = plugStick("kvb", stick);
    dialogs.clear();
    window = std::make_unique<swtest::TestWindow>(dialogs);
    window->show();
    kv::setField(window->DeviceIdTable.rows[0].vendorId, kv::config::kUsbVendorId,
                 std::char_traits<char16_t>::length(kv::config::kUsbVendorId));
    window->USBDeviceChange();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(SlabwiseText::MSGY)}) << guest::GuestFixture::gadgetLog("kvb");
    EXPECT_EQ(window->DriveLayout.cdSlots[0].fixed, 1);
    window.reset();

    const Device& again = reinsert("kvb");
    ASSERT_FALSE(again.cdrom.empty()) << back.gadget;
    EXPECT_TRUE(guest::readBytes(again.cdromNode(), image.size()) == image) << "the fixed disc was not put back";
}

TEST_F(GuestSlabwise, AStickWhosePublicDiskIsMountedIsRefusedBeforeAnythingIsWritten) {
    const fs::path stick = makeDrive("kv", {"--cd-size", "720MiB"});
    const Device& kv = plugStick("kv", stick);
    guest::run("mkfs.fat", {"-F", "32", "-n", "INUSE", kv.diskNode()});
    const fs::path mountPoint = folder / "mounted";
    fs::create_directories(mountPoint);
    // Read-only, so that only the program could change the disk.
    mountReadOnly(kv.diskNode(), mountPoint);
    const std::vector<uint8_t> disk = guest::readBytes(kv.diskNode(), 1 << 20);
    start(kv);
    const std::array<uint8_t, 512> info = [&] {
        std::array<uint8_t, 512> copy{};
        std::memcpy(copy.data(), window->DriveLayout.partitionInfoCopy, 256);
        return copy;
    }();
    dialogs.answerConfirm(true);
    form().TBarCD->setValue(2);
    form().btnPartitionPartition->click();
    // Refused with the mount named, before the question.
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, ui::ScriptedDialogs::Kind::Message);
    EXPECT_EQ(dialogs.shown()[0].text,
              text(SlabwiseText::MSGO) + QString::fromStdString(mountPoint.string() + " (" + kv.disk + ")"));
    unmount(mountPoint);
    EXPECT_TRUE(guest::readBytes(kv.diskNode(), 1 << 20) == disk);
    window->USBDeviceChange();
    EXPECT_EQ(std::memcmp(window->DriveLayout.partitionInfoCopy, info.data(), 256), 0);
}

// Run as a user in disk and cdrom: a stick whose controller Slabwise does not handle leaves
// the list empty, and the rights are not blamed for it.
class GuestSlabwiseRights : public SlabwiseCase {};

TEST_F(GuestSlabwiseRights, AnUnhandledControllerIsNoReasonForTheRightsMessage) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB", "--controller-name", "KV8X"});
    ASSERT_FALSE(kv.disk.empty());
    window = std::make_unique<swtest::TestWindow>(dialogs);
    window->show();
    kv::setField(window->DeviceIdTable.rows[0].vendorId, kv::config::kUsbVendorId,
                 std::char_traits<char16_t>::length(kv::config::kUsbVendorId));
    window->USBDeviceChange();
    EXPECT_EQ(form().CBDevice->count(), 0);
    EXPECT_EQ(form().LabelStatus->text(), QString());
}

}  // namespace
