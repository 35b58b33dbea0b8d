// Support of the window tests: a Qt application, a fresh simulated machine in a temporary
// folder, sticks laid out with a CD area, and the window started on them.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QStringList>

#include "common/kvcmd.h"
#include "common/mediumhelpers.h"
#include "kilnstick/mainburn.h"
#include "platform/sim/settings_record.h"
#include "platform/sim/machine.h"
#include "tests/qtapp_support.h"
#include "ui/dialogs.h"
#include "ui_kilnstick_main.h"

namespace kstest {

namespace fs = std::filesystem;

using qttest::application;

// Gives each window test a simulated machine in a folder of its own and the window running on it.
// SetUp opens the machine and installs it as the platform; addStick, addOptical and setSettings
// then shape it, with layOut writing a stick's contents through the same kv commands that tools
// use. start() builds the window on the result, and click and hover feed it mouse events. The
// window's questions pass through `hooked`, which can run a step first, to the scripted answers in
// `dialogs`. TearDown takes everything apart in the opposite order.
constexpr uint64_t kStickSectors = 8ull << 21;  // 8 GiB

// What a test lays into a stick's partition information sector and CD area.
struct CdLayout {
    uint32_t cdSectors = 1474560;       // 720 MiB
    // The top two bits select the unit in which the disc sizes are counted; layOut needs them to
    // find where each disc starts.
    uint8_t config = 0;                 // cdAreaConfig
    // Sizes of the discs in units, first disc first; they follow the config byte in the entry's
    // extra bytes.
    std::array<uint8_t, 6> discs{};     // extra bytes 1-6
    // The other two entries give way to it: settings take place 0, or 1 when the CD entry is at 0,
    // and the public disk takes place 2, or 3 when the CD entry is at 2.
    int cdPlace = 0;                    // entry place (0-7) of the kind-1 entry
    // Affects the information sector alone; the entry table sent to the controller keeps the
    // normal order.
    bool lengthLittleEndian = false;    // store the CD length bytes the other way round
    // An empty label still clears the disc's descriptor block, while discs beyond the end of the
    // list are not written at all.
    std::vector<std::string> labels = {};  // ISO 9660 volume identifiers of the discs, "" = none
    std::string fixed = {};             // per disc, 'F' = write-protected
};

// Scripted dialogs that run a step when a confirmation is asked: what happens while the
// question is open, such as a device change.
class HookedDialogs final : public ui::Dialogs {
public:
    // Keeps a reference, so the scripted dialogs have to outlive this object.
    explicit HookedDialogs(ui::ScriptedDialogs& inner) : inner_(inner) {}
    // Runs before the scripted answer is given, so the caller finds the changed state as soon as
    // confirm returns. Left empty, it is skipped; the file and folder questions have no such step.
    std::function<void()> onConfirm;
    std::function<void()> onMessage;

    void showMessage(const QString& text) override {
        if (onMessage) onMessage();
        inner_.showMessage(text);
    }
    bool confirm(const QString& text) override {
        if (onConfirm) onConfirm();
        return inner_.confirm(text);
    }
    std::optional<QString> openFile(const QString& filter) override { return inner_.openFile(filter); }
    std::optional<QString> saveFile(const QString& filter) override { return inner_.saveFile(filter); }
    std::optional<QString> chooseFolder() override { return inner_.chooseFolder(); }

private:
    ui::ScriptedDialogs& inner_;
};

class MachineFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { application(); }

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite, test name and process id make the folder unique, so tests running in parallel
        // processes don't share one. A leftover of the same name is removed before the machine is
        // opened.
        folder = fs::temp_directory_path() /
                 ("kilnstick-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                  std::to_string(::getpid()));
        fs::remove_all(folder);
        std::string error;
        machine = sim::Machine::open(folder / "machine", true, &error);
        ASSERT_TRUE(machine) << error;
        installed.emplace(*machine);
        sim::MachineSettings settings = machine->settings();
        settings.programFolder = folder / "program";
        fs::create_directories(settings.programFolder);
        ASSERT_TRUE(machine->setSettings(settings, &error)) << error;
    }

    // The window goes first because it works on the installed platform, the installation before
    // the machine it refers to, and the folder last, once nothing uses the files in it.
    void TearDown() override {
        window.reset();
        installed.reset();
        machine.reset();
        fs::remove_all(folder);
    }

    fs::path toolFolder() const { return folder / "machine" / "home" / "Templates" / "Kilnstick"; }
    fs::path programFolder() const { return folder / "program"; }

    // Changes a copy of the current settings and stores it whole, so fields the callback doesn't
    // touch keep their values. A failed assertion leaves only this helper; the test itself goes
    // on.
    void setSettings(const std::function<void(sim::MachineSettings&)>& change) {
        sim::MachineSettings settings = machine->settings();
        change(settings);
        std::string error;
        ASSERT_TRUE(machine->setSettings(settings, &error)) << error;
    }

    void addStick(const std::string& name, const CdLayout& layout, uint8_t inquiryFlags = 0x80) {
        sim::StickConfig config;
        config.model = "KV Flash Disk";
        config.controller.totalSectors = kStickSectors;
        config.controller.inquiryFlags = inquiryFlags;
        std::string error;
        ASSERT_TRUE(machine->addStick(name, config, &error)) << error;
        layOut(name, layout);
    }

    void addOptical(const std::string& name, const std::string& label) {
        fs::path image = folder / (name + ".iso");
        // An image of 40 blocks of 2048 bytes, blank but for block 16, at byte 32768, where ISO
        // 9660 has its first volume descriptor.
        std::vector<uint8_t> bytes(40 * 2048, 0);
        writeVolumeDescriptor(bytes.data() + 16 * 2048, label);
        writeFile(image, bytes);
        sim::OpticalConfig config;
        config.image = image;
        std::string error;
        ASSERT_TRUE(machine->addOpticalDrive(name, config, &error)) << error;
    }

    // Fills in just the type, the identifier, the version and the volume name, so the caller
    // supplies a zeroed block. The name field is 32 characters padded with spaces: "HOLIDAY_2025"
    // gets 20 of them, and a longer label is cut.
    static void writeVolumeDescriptor(uint8_t* block, const std::string& label) {
        block[0] = 1;
        std::memcpy(block + 1, "CD001", 5);
        block[6] = 1;
        std::memset(block + 40, ' ', 32);
        std::memcpy(block + 40, label.data(), std::min<std::size_t>(label.size(), 32));
    }

    static void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
        fs::create_directories(path.parent_path());
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    // A handle on the stick with the partition map opened, as the tools hold one.
    struct OpenStick {
        platform::Handle handle;
        kv::DriveRecord record{};
    };
    // The information block is read into the record before the handshake, which is sent with that
    // record. Access stays open afterwards, so callers finish with a kPmClose handshake.
    OpenStick openStick(const std::string& name) {
        OpenStick s;
        s.handle = machine->openStick(name);
        s.record.pmIndex = 1;  // the tags are INQU, P.M., NFTL
        kv::readPmInfoBlock(*s.handle, s.record.pmInfo, s.record.pmIndex);
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmOpen);
        return s;
    }

    std::array<uint8_t, 512> infoSector(const std::string& name) { return machine->controller(name)->infoSector(); }

    // Puts these bytes in place of the information sector's first entry, where layOut puts
    // the CD area's; no device-change event is raised.
    void replaceFirstEntry(const std::string& name, const std::array<uint8_t, 16>& entry) {
        // Starts from the sector as the controller holds it, so the header and the other entries
        // survive; only bytes 16 to 31 change.
        std::array<uint8_t, 512> sector = infoSector(name);
        std::copy(entry.begin(), entry.end(), sector.begin() + 16);
        OpenStick s = openStick(name);
        ASSERT_TRUE(s.handle);
        ASSERT_TRUE(kv::writePartitionInfoSector(*s.handle, sector.data(), 1));
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
    }

    // Writes the entry table, the information sector, settings record 5 and the discs'
    // volume descriptors; no device-change event is raised.
    void layOut(const std::string& name, const CdLayout& layout) {
        OpenStick s = openStick(name);
        ASSERT_TRUE(s.handle);
        const uint32_t total = static_cast<uint32_t>(kStickSectors);
        // Areas are stacked down from the end of the stick. With the default layout the settings
        // start at 16777216 - 16 = 16777200 and the CD area at 16777200 - 1474560 = 15302640,
        // which is also the size of the public disk below.
        kv::PartitionEntry settings{total - 16, 16, kv::kKindSettings, {}};
        kv::PartitionEntry cd{total - 16 - layout.cdSectors, layout.cdSectors, kv::kKindCdrom, {}};
        cd.extra[0] = layout.config;
        for (int i = 0; i < 6; ++i) cd.extra[i + 1] = layout.discs[i];
        const kv::PartitionEntry entries[] = {cd, settings};
        std::vector<uint8_t> table = kv::makePartitionEntryTable(total - 1, entries, cd.start);
        ASSERT_TRUE(kv::writePartitionEntries(*s.handle, table.data(), static_cast<uint32_t>(table.size()), 1));

        uint8_t sector[512] = {};
        std::memcpy(sector, "P.M.", 4);
        sector[kv::kInfoCountOffset] = 3;
        // Entries are 16 bytes each and begin at byte 16 of the sector.
        uint8_t* cdAt = sector + 16 + 16 * layout.cdPlace;
        cd.encode(cdAt);
        // Bytes 4 to 7 of an encoded entry hold its length.
        if (layout.lengthLittleEndian) std::reverse(cdAt + 4, cdAt + 8);
        settings.encode(sector + 16 + 16 * (layout.cdPlace == 0 ? 1 : 0));
        kv::PartitionEntry{0, cd.start, kv::kKindPublic, {}}.encode(sector + 16 + 16 * (layout.cdPlace == 2 ? 3 : 2));
        ASSERT_TRUE(kv::writePartitionInfoSector(*s.handle, sector, 1));

        uint8_t record[512] = {};
        sim::record5::stamp(record);
        for (std::size_t i = 0; i < layout.fixed.size() && i < 6; ++i)
            record[sim::record5::kFixedOffset + i] = static_cast<uint8_t>(layout.fixed[i]);
        ASSERT_TRUE(kv::writeSettingsRecord(*s.handle, record, 0, 1));

        // Sectors are counted from the start of the CD area. Sizes of 4, 2, 2 and 1 put the discs
        // at 0, 4, 6 and 8 units.
        const uint64_t unitSectors = kv::cdUnitBytesShifted(layout.config >> 6) / 512;
        uint64_t start = 0;
        for (std::size_t i = 0; i < layout.labels.size() && i < 6; ++i) {
            std::vector<uint8_t> block(2048, 0);
            if (!layout.labels[i].empty()) writeVolumeDescriptor(block.data(), layout.labels[i]);
            // 64 sectors of 512 bytes are 32768 bytes, so this is block 16 of the disc.
            ASSERT_TRUE(kv::writeAreaSectors(*s.handle, block.data(), static_cast<uint32_t>(start + 64), 2048, 1, 1));
            start += unitSectors * layout.discs[i];
        }
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
    }

    kilnstick::TFm_Main& start() {
        // The old window is destroyed before the new one is built; the assignment alone would let
        // both exist for a while. References obtained from form() end here.
        window.reset();
        window = std::make_unique<kilnstick::TFm_Main>(hooked);
        window->show();
        return *window;
    }
    Ui::TFm_Main& form() { return window->form(); }

    static QStringList items(const QComboBox* list) {
        QStringList texts;
        for (int i = 0; i < list->count(); ++i) texts << list->itemText(i);
        return texts;
    }
    static QString sizeText(uint64_t bytes) {
        std::u16string t = kv::convertUNLOG2DiskSize(bytes);
        return QString::fromStdU16String(t);
    }
    // Mouse input as the pictures receive it.
    static void click(QWidget* w) {
        // The events go straight to the widget, with no search for what lies under the pointer, so
        // a hidden or covered picture can be clicked too. Both handlers have run when this
        // returns.
        QPointF at(w->width() / 2.0, w->height() / 2.0);
        QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(w, &press);
        QApplication::sendEvent(w, &release);
    }
    static void hover(QWidget* w, QPointF at = QPointF(2, 2)) {
        QMouseEvent move(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w, &move);
    }

    fs::path folder;
    std::unique_ptr<sim::Machine> machine;
    std::optional<platform::ScopedPlatform> installed;
    ui::ScriptedDialogs dialogs;
    // Declared after `dialogs`, which it refers to.
    HookedDialogs hooked{dialogs};  // the window's dialogs: `dialogs`, plus a step at each confirmation
    // Null until start(), so form() can't be used earlier.
    std::unique_ptr<kilnstick::TFm_Main> window;
};

}  // namespace kstest
