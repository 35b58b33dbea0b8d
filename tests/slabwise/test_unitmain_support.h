// Support of Slabwise's window tests: a Qt application, a fresh simulated machine in a
// temporary folder on a fake clock, sticks with a written layout, scripted dialogs (the
// agreement dialog included) and the window started on them.
#pragma once

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QStringList>

#include "common/kvcmd.h"
#include "kvconfig.h"
#include "platform/sim/settings_record.h"
#include "platform/sim/machine.h"
#include "slabwise/unitlicense.h"
#include "slabwise/unitmain.h"
#include "tests/qtapp_support.h"
#include "ui/dialogs.h"
#include "ui_slabwise_license.h"
#include "ui_slabwise_main.h"

// Test messages show texts as they read.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace swtest {

namespace fs = std::filesystem;

using qttest::application;

constexpr uint64_t kStickSectors = 8ull << 21;  // 8 GiB

// The window with its agreement dialog answered by the test instead of a person.
class TestWindow : public slabwise::TFm_Main {
public:
    using slabwise::TFm_Main::TFm_Main;
    // Gets the dialog already shown (its FormShow has run); returns its modal result.
    // Unset: the dialog is counted and answered with Cancel.
    std::function<int(slabwise::TFm_License&)> answerLicense;
    int licenseShown = 0;

protected:
    int execLicenseDialog(slabwise::TFm_License& dialog) override {
        ++licenseShown;
        dialog.show();
        const int result = answerLicense ? answerLicense(dialog) : slabwise::kLicenseCancel;
        dialog.hide();
        return result;
    }
};

// An information sector spelled out byte by byte: "P.M.", bytes 4-7 (sectors outside the
// public disk, big-endian), the entry count in byte 9, then 16-byte entries from byte 16:
// start and length big-endian, the kind, and the entry's extra bytes from byte 9.
struct SpelledEntry {
    uint32_t start;
    uint32_t length;
    uint8_t kind;
    std::vector<uint8_t> extra = {};
};
inline std::array<uint8_t, 512> spelledInfoSector(uint32_t outside, std::initializer_list<SpelledEntry> entries) {
    std::array<uint8_t, 512> sector{};
    auto be32 = [](uint8_t* p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    };
    std::memcpy(sector.data(), "P.M.", 4);
    be32(sector.data() + 4, outside);
    sector[9] = static_cast<uint8_t>(entries.size());
    std::size_t at = 16;
    for (const SpelledEntry& e : entries) {
        be32(sector.data() + at, e.start);
        be32(sector.data() + at + 4, e.length);
        sector[at + 8] = e.kind;
        std::copy(e.extra.begin(), e.extra.end(), sector.begin() + static_cast<std::ptrdiff_t>(at + 9));
        at += 16;
    }
    return sector;
}

class WindowFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { application(); }

    void SetUp() override {
        installed.emplace(*scratch);
        setSettings([&](sim::MachineSettings& s) { s.programFolder = programFolder(); });
        fs::create_directories(programFolder());
    }

    void TearDown() override {
        window.reset();
        installed.reset();
    }

    sim::Machine& machine() { return *scratch; }
    fs::path templatesFolder() const { return scratch.folder() / "home" / "Templates"; }
    fs::path toolFolder() const { return templatesFolder() / "Slabwise"; }
    fs::path programFolder() const { return scratch.folder() / "program"; }

    void setSettings(const std::function<void(sim::MachineSettings&)>& change) {
        sim::MachineSettings settings = scratch->settings();
        change(settings);
        std::string error;
        ASSERT_TRUE(scratch->setSettings(settings, &error)) << error;
    }

    static void writeFile(const fs::path& path, std::span<const uint8_t> bytes) {
        fs::create_directories(path.parent_path());
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    static void writeFile(const fs::path& path, std::string_view text) {
        writeFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    // A stick with no layout written yet; `change` may adjust its description first.
    void addStick(const std::string& name, uint64_t totalSectors = kStickSectors,
                  const std::function<void(sim::StickConfig&)>& change = {}) {
        sim::StickConfig config;
        config.controller.totalSectors = totalSectors;
        if (change) change(config);
        std::string error;
        ASSERT_TRUE(scratch->addStick(name, config, &error)) << error;
    }

    // A handle on the stick with the partition map opened, as the tools hold one.
    struct OpenStick {
        platform::Handle handle;
        kv::DriveRecord record{};
    };
    OpenStick openStick(const std::string& name) {
        OpenStick s;
        s.handle = scratch->openStick(name);
        s.record.pmIndex = 1;  // the tags are INQU, P.M., NFTL
        if (!s.handle) return s;
        kv::readPmInfoBlock(*s.handle, s.record.pmInfo, s.record.pmIndex);
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmOpen);
        return s;
    }

    // Writes the entry table and the partition information sector (entries in the order
    // given) and, when given, settings record 5; no device-change event is raised.
    void writeLayout(const std::string& name, std::span<const kv::PartitionEntry> entries,
                     const uint8_t* settingsRecord512 = nullptr) {
        OpenStick s = openStick(name);
        ASSERT_TRUE(s.handle);
        const uint32_t last = static_cast<uint32_t>(scratch->stickConfig(name)->controller.totalSectors - 1);
        uint32_t firstArea = last + 1;
        for (const kv::PartitionEntry& e : entries)
            if (e.kind == kv::kKindCdrom) firstArea = e.start;
        std::vector<uint8_t> table = kv::makePartitionEntryTable(last, entries, firstArea);
        ASSERT_TRUE(kv::writePartitionEntries(*s.handle, table.data(), static_cast<uint32_t>(table.size()), 1));
        uint8_t sector[512] = {};
        std::memcpy(sector, "P.M.", 4);
        sector[kv::kInfoCountOffset] = static_cast<uint8_t>(entries.size());
        for (std::size_t i = 0; i < entries.size() && i < kv::kInfoPlaces; ++i)
            entries[i].encode(sector + kv::kInfoEntriesOffset + kv::kEntrySize * i);
        ASSERT_TRUE(kv::writePartitionInfoSector(*s.handle, sector, 1));
        if (settingsRecord512 != nullptr) {
            ASSERT_TRUE(kv::writeSettingsRecord(*s.handle, settingsRecord512, 0, 1));
        }
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
    }

    // An ISO 9660 volume descriptor at a disc's sector 16.
    void writeDiscLabel(const std::string& name, uint32_t discStart, const std::string& identifier) {
        OpenStick s = openStick(name);
        ASSERT_TRUE(s.handle);
        std::vector<uint8_t> block(2048, 0);
        block[0] = 1;
        std::memcpy(block.data() + 1, "CD001", 5);
        block[6] = 1;
        std::memset(block.data() + 40, ' ', 32);
        std::memcpy(block.data() + 40, identifier.data(), std::min<std::size_t>(identifier.size(), 32));
        ASSERT_TRUE(kv::writeAreaSectors(*s.handle, block.data(), discStart + 64, 2048, 1, kv::kKindCdrom));
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
    }

    TestWindow& start() {
        window.reset();
        window = std::make_unique<TestWindow>(dialogs);
        if (answerLicense) window->answerLicense = answerLicense;
        window->show();
        return *window;
    }
    Ui::TFm_Main& form() { return window->form(); }
    // Lets the started window offer the sticks of the build's vendor ID, as a picture
    // package's device table would, and rebuilds its drive list.
    void offerSticks() {
        kv::setField(window->DeviceIdTable.rows[0].vendorId, kv::config::kUsbVendorId,
                     std::char_traits<char16_t>::length(kv::config::kUsbVendorId));
        window->USBDeviceChange();
    }

    // The window with the one stick offered and selected, as the drive view shows it; the
    // dialogs of the start are forgotten.
    void showStick(uint32_t totalSectors) {
        start();
        offerSticks();
        ASSERT_EQ(form().CBDevice->count(), 1);
        ASSERT_EQ(window->DriveLayout.totalSectors, totalSectors);
        dialogs.clear();
    }

    // Settings record 5 as the partition tool writes it, with 'F' for the discs marked in
    // `fixed` (disc 1 first).
    static std::array<uint8_t, 512> settingsRecord(std::string_view fixed = {}) {
        std::array<uint8_t, 512> record{};
        sim::record5::stamp(record.data());
        for (std::size_t i = 0; i < fixed.size() && i < 6; ++i)
            if (fixed[i] == 'F') record[sim::record5::kFixedOffset + i] = sim::record5::kFixedMark;
        return record;
    }

    // Sectors of one area as the stick maps it now; 0xEE where the read left them.
    std::vector<uint8_t> readArea(const std::string& name, uint8_t area, uint32_t sector, uint32_t sectors) {
        OpenStick s = openStick(name);
        std::vector<uint8_t> bytes(uint64_t{sectors} * 512, 0xEE);
        EXPECT_TRUE(s.handle && kv::readAreaSectors(*s.handle, bytes.data(), sector,
                                                     static_cast<uint32_t>(bytes.size()), 1, area));
        if (s.handle) kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
        return bytes;
    }
    // Random bytes, none of them zero, written over sectors of one area; returns them.
    std::vector<uint8_t> fillArea(const std::string& name, uint8_t area, uint32_t sector, uint32_t sectors,
                                  uint32_t seed) {
        std::vector<uint8_t> bytes(uint64_t{sectors} * 512);
        std::mt19937 random(seed);
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            const uint32_t word = static_cast<uint32_t>(random()) | 0x01010101u;
            std::memcpy(bytes.data() + i, &word, 4);
        }
        OpenStick s = openStick(name);
        EXPECT_TRUE(s.handle && kv::writeAreaSectors(*s.handle, bytes.data(), sector,
                                                      static_cast<uint32_t>(bytes.size()), 1, area));
        if (s.handle) kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
        return bytes;
    }
    std::array<uint8_t, 512> infoSector(const std::string& name) { return machine().controller(name)->infoSector(); }
    // The partition flows' dump file, empty when there is none.
    std::vector<uint8_t> dumpFile() const {
        std::ifstream in(toolFolder() / "CD.DMP", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    QString text(kv::SlabwiseText key) const { return window->text(key); }
    std::vector<QString> messages() const { return dialogs.messages(); }
    // No partition flow runs and the window is usable again.
    void expectIdle() {
        EXPECT_TRUE(form().PCMain->isEnabled());
        EXPECT_FALSE(form().GaugeProcess->isVisible());
        EXPECT_FALSE(window->repartitionRunning());
    }

    static QStringList items(const QComboBox* list) {
        QStringList texts;
        for (int i = 0; i < list->count(); ++i) texts << list->itemText(i);
        return texts;
    }

    // Mouse input as the controls receive it, at the middle unless told.
    static QPointF middle(const QWidget* w) { return QPointF(w->width() / 2.0, w->height() / 2.0); }
    static void click(QWidget* w) { click(w, middle(w)); }
    static void click(QWidget* w, QPointF at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(w, &press);
        QApplication::sendEvent(w, &release);
    }
    // The sequence a double click gives: press, release, double click, release.
    static void doubleClick(QWidget* w) { doubleClick(w, middle(w)); }
    static void doubleClick(QWidget* w, QPointF at) {
        click(w, at);
        QMouseEvent dbl(QEvent::MouseButtonDblClick, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(w, &dbl);
        QApplication::sendEvent(w, &release);
    }
    // A radio button or check box reacts only over its mark and caption.
    static QPointF radioIndicator(const QWidget* w) { return QPointF(6, w->height() / 2.0); }
    static void clickRadio(QWidget* w) { click(w, radioIndicator(w)); }
    static void hover(QWidget* w, QPointF at = QPointF(2, 2)) {
        QMouseEvent move(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w, &move);
    }
    static void leave(QWidget* w) {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(w, &event);
    }

    sim::ScratchMachine scratch;
    std::optional<platform::ScopedPlatform> installed;
    ui::ScriptedDialogs dialogs;
    // Answer of the agreement dialog for the windows start() makes; unset: Cancel.
    std::function<int(slabwise::TFm_License&)> answerLicense;
    std::unique_ptr<TestWindow> window;
};

}  // namespace swtest
