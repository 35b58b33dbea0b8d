// The multi-CD flow on simulated sticks: the layout written and read back, the start of every
// new image cleared, fixed discs kept byte for byte, the checks of the chosen sizes, and the
// information sector written after every image write.
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>

#include <iterator>

#include "kvconfig.h"
#include "slabwise/multicdplan.h"
#include "tests/slabwise/test_unitmain_support.h"

namespace swtest {
namespace {

using kv::SlabwiseText;

constexpr uint32_t kUnit = 8192;
constexpr uint32_t kStep = slabwise::kMcdStepSectors;
constexpr uint32_t kTotal = 4u << 21;  // 4 GiB: sliders 0..31
constexpr uint32_t kClear = slabwise::kMcdClearSectors;

using Sector = std::array<uint8_t, 512>;

class MultiCd : public WindowFixture {
protected:
    // A stick with its settings area below the top unit and a CD area of `discs` (steps of
    // 128 MiB) from cdStart to the settings area; `fixed` marks discs with 'F'.
    void addDrive(uint32_t cdStart, std::vector<uint8_t> discs, const std::string& fixed = {}) {
        addStick(stick, kTotal, [](sim::StickConfig& c) { c.controller.controllerName = "KV620"; });
        std::array<uint8_t, 7> extra{static_cast<uint8_t>(discs.size())};
        for (std::size_t i = 0; i < discs.size() && i < 6; ++i) extra[i + 1] = discs[i];
        const kv::PartitionEntry entries[] = {{kTotal - 2 * kUnit, kUnit, kv::kKindSettings, {}},
                                              {cdStart, kTotal - 2 * kUnit - cdStart, kv::kKindCdrom, extra}};
        writeLayout(stick, entries, settingsRecord(fixed).data());
    }

    void show() {
        ASSERT_NO_FATAL_FAILURE(showStick(kTotal));
        form().PCPartition->setCurrentWidget(form().TSMultiCD);
    }

    void setSliders(std::initializer_list<int> positions) {
        unsigned disc = 1;
        for (int p : positions) window->multiCdSlider(disc++)->setValue(p);
    }

    // Area 1 as the stick maps it now.
    std::vector<uint8_t> readCd(uint32_t sector, uint32_t sectors) { return readArea(stick, 1, sector, sectors); }
    std::vector<uint8_t> fillCd(uint32_t sector, uint32_t sectors, uint32_t seed) {
        return fillArea(stick, 1, sector, sectors, seed);
    }
    static bool allZero(const std::vector<uint8_t>& bytes) {
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    }

    Sector infoSector() { return WindowFixture::infoSector(stick); }

    void partition() {
        dialogs.answerConfirm(true);
        form().btnMCDDoPartition->click();
    }

    std::string stick = "stick";
};

TEST_F(MultiCd, LayoutWrittenClearedAndReadBack) {
    addDrive(0, {31});
    // Old data across the start of every disc the new layout will have.
    const uint32_t starts[] = {0, 2 * kStep, 5 * kStep};
    std::vector<std::vector<uint8_t>> behind;
    for (uint32_t start : starts) behind.push_back(fillCd(start, kClear + 128, start + 1));
    ASSERT_NO_FATAL_FAILURE(show());
    setSliders({2, 3, 1});
    std::vector<int> progress;
    QObject::connect(form().GaugeProcess, &QProgressBar::valueChanged, [&](int v) { progress.push_back(v); });
    machine().recordCommands(true);
    partition();

    // 10 and 40 because the CD area stays; the clearing in its bands; the gauge reset at the end.
    ASSERT_GE(progress.size(), 8u);
    EXPECT_EQ(std::vector<int>(progress.begin(), progress.begin() + 3), (std::vector<int>{10, 30, 40}));
    EXPECT_EQ(std::vector<int>(progress.end() - 4, progress.end()), (std::vector<int>{90, 95, 100, 0}));
    const std::vector<int> clearing(progress.begin() + 3, progress.end() - 4);
    EXPECT_TRUE(std::is_sorted(clearing.begin(), clearing.end()));
    EXPECT_EQ(clearing.front(), 60);
    EXPECT_EQ(clearing.back(), 75);

    EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
    // The settings area kept one unit below the top unit; the CD area from sector 0 up to it
    // with three discs of 2+3+1 steps; no public disk, so all 4 GiB lie outside it.
    EXPECT_EQ(infoSector(), spelledInfoSector(8388608, {{8372224, 8192, 5}, {0, 8372224, 1, {3, 2, 3, 1}}}));
    for (std::size_t k = 0; k < std::size(starts); ++k) {
        SCOPED_TRACE("disc " + std::to_string(k + 1));
        EXPECT_TRUE(allZero(readCd(starts[k], kClear)));
        // Only the first 4 MiB are cleared.
        const std::vector<uint8_t> after = readCd(starts[k] + kClear, 128);
        EXPECT_TRUE(std::equal(after.begin(), after.end(), behind[k].end() - 128 * 512));
    }
    EXPECT_FALSE(fs::exists(toolFolder() / "CD.DMP"));

    // The table went out as header, settings and CD entry; the information sector only
    // after the last image write.
    const std::vector<sim::CommandRecord> log = machine().commandLog(stick);
    std::ptrdiff_t table = -1, lastImageWrite = -1, info = -1;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const auto& cdb = log[i].cdb;
        if (cdb[2] == 0x02) {
            table = static_cast<std::ptrdiff_t>(i);
            EXPECT_EQ(log[i].dataLength, 48u);
        }
        if (cdb[2] == 0x00 && cdb[3] == 1) lastImageWrite = static_cast<std::ptrdiff_t>(i);
        if (cdb[2] == 0x00 && cdb[3] == 0 && info < 0) info = static_cast<std::ptrdiff_t>(i);
    }
    ASSERT_GE(table, 0);
    EXPECT_LT(table, lastImageWrite);
    EXPECT_LT(lastImageWrite, info);

    // Read again by the drive view: one CD area from sector 0, three discs, unit code 0.
    const kv::DriveLayout& layout = window->DriveLayout;
    EXPECT_EQ(layout.cdCount, 3u);
    EXPECT_EQ(layout.cdSlotBytes, 128u << 20);
    EXPECT_EQ(layout.cdSlots[0].size, 2 * kStep);
    EXPECT_EQ(layout.cdSlots[1].size, 3 * kStep);
    EXPECT_EQ(layout.cdSlots[2].size, kStep);
    EXPECT_EQ(layout.hasPublic, 0);
    OpenStick s = openStick(stick);
    Sector record{};
    EXPECT_EQ(kv::findSettingsRecord(*s.handle, 5, record.data(), 1), 0);
    EXPECT_EQ(record[0], sim::record5::kId);
    EXPECT_EQ(record[sim::record5::kMarkerOffset], sim::record5::kDefaultMarker);
    EXPECT_EQ(record[sim::record5::kCachingOffset], 0);
    expectIdle();
}

TEST_F(MultiCd, FixedFirstDiscStaysInPlace) {
    addDrive(0, {1, 2}, "F");
    const std::vector<uint8_t> disc1 = fillCd(0, kStep, 7);
    fillCd(kStep, kClear, 8);
    ASSERT_NO_FATAL_FAILURE(show());
    ASSERT_FALSE(form().TBarMCD1->isEnabled());
    setSliders({9, 4, 2});  // slider 1 is ignored: the disc keeps its stored size
    partition();

    EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
    // The fixed disc keeps its stored size byte 1 in front of the sliders' 4 and 2 steps.
    EXPECT_EQ(infoSector(), spelledInfoSector(8388608, {{8372224, 8192, 5}, {0, 8372224, 1, {3, 1, 4, 2}}}));
    EXPECT_TRUE(readCd(0, kStep) == disc1) << "the fixed disc changed";
    EXPECT_TRUE(allZero(readCd(kStep, kClear)));
    EXPECT_TRUE(allZero(readCd(5 * kStep, kClear)));
    EXPECT_FALSE(fs::exists(toolFolder() / "CD.DMP"));
    EXPECT_EQ(window->DriveLayout.cdSlots[0].fixed, 1);
    expectIdle();
}

TEST_F(MultiCd, FixedDiscTravelsToTheNewArea) {
    const uint32_t cdStart = kTotal - 2 * kUnit - 4 * kStep;  // a multi-function layout's CD area
    addDrive(cdStart, {1, 1}, "F");
    const std::vector<uint8_t> image = fillCd(0, kStep, 11);
    ASSERT_NO_FATAL_FAILURE(show());
    setSliders({0, 2, 3});
    partition();

    EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
    // The CD area moves down to sector 0; the fixed disc's one step, then the sliders' 2 and 3.
    EXPECT_EQ(infoSector(), spelledInfoSector(8388608, {{8372224, 8192, 5}, {0, 8372224, 1, {3, 1, 2, 3}}}));
    EXPECT_TRUE(readCd(0, kStep) == image) << "the fixed disc changed";
    EXPECT_TRUE(allZero(readCd(kStep, kClear)));
    EXPECT_TRUE(allZero(readCd(3 * kStep, kClear)));
    EXPECT_TRUE(dumpFile() == image);
    expectIdle();
}

TEST_F(MultiCd, RefusalsWriteNothing) {
    const QString order = QString::fromUtf8("請依 CD1 , CD2 , CD3 , CD4 , CD5 , CD6 順序分割.");
    struct Case {
        const char* name;
        uint32_t cdStart;
        std::vector<uint8_t> discs;
        std::string fixed;
        std::vector<int> sliders;
        QString fixedText;                  // a text of no language
        std::optional<SlabwiseText> key;    // else this key's text
        bool asked;  // the confirmation came first
    };
    const Case cases[] = {
        {"empty disc 2 before disc 3", 0, {1}, "", {2, 0, 1}, order, {}, false},
        {"no disc", 0, {1}, "", {0, 0, 0, 0, 0, 0}, "CD number fail. ", {}, false},
        {"two units too many", 0, {1}, "", {31, 1}, "Allcate space to large. ", {}, false},
        {"discs 1 to 3 fixed", 0, {1, 1, 1}, "FFF", {1, 1, 1},
         {}, SlabwiseText::MSG4, false},
        {"fixed disc 2 cannot travel behind a free disc 1", kTotal - 2 * kUnit - 4 * kStep, {1, 1}, " F", {1, 1},
         {}, SlabwiseText::MSG7, false},
        {"cancel", 0, {1}, "", {1}, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (window) {
            ASSERT_TRUE(machine().unplug(stick));
            stick += "+";
        }
        addDrive(c.cdStart, c.discs, c.fixed);
        ASSERT_NO_FATAL_FAILURE(show());
        for (unsigned disc = 1; disc <= 6; ++disc) window->multiCdSlider(disc)->setValue(0);
        unsigned disc = 1;
        for (int p : c.sliders) window->multiCdSlider(disc++)->setValue(p);
        const Sector before = infoSector();
        if (c.asked) dialogs.answerConfirm(false);
        form().btnMCDDoPartition->click();
        std::vector<QString> expected;
        if (c.key) expected.push_back(text(*c.key));
        if (!c.fixedText.isEmpty()) expected.push_back(c.fixedText);
        EXPECT_EQ(messages(), expected);
        const bool confirmShown = std::any_of(dialogs.shown().begin(), dialogs.shown().end(), [](const auto& s) {
            return s.kind == ui::ScriptedDialogs::Kind::Confirm;
        });
        EXPECT_EQ(confirmShown, c.asked);
        EXPECT_EQ(infoSector(), before);
        EXPECT_FALSE(fs::exists(toolFolder() / "CD.DMP"));
        expectIdle();
    }
}

}  // namespace
}  // namespace swtest
