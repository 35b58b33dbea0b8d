// Re-partitions that move a fixed disc, cut short by a fault at a command of the flow: the
// next start must find the journal, put the disc back in the layout the controller really
// has, or keep the dump and say where it is. A run that says it succeeded must have done so.
//
// The sweep visits the commands of both moving flows (multi-function and multi-CD) with a
// fault each: the stick pulled, the stick silent, and area reads and writes failing for 1, 19
// and 20 tries. In the suite it takes every phase boundary (either side of the entry table, the
// first, middle and last piece of the write-back, information sector, settings record, the
// last command). The full sweep over every command runs with
//     KV_SLABWISE_SWEEP_STRIDE=1 build/tests/test_slabwise --gtest_filter='FaultSweep*'
// (any stride works; 1 visits every command, which takes hours).
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "slabwise/journal.h"
#include "tests/slabwise/test_unitmain_support.h"

namespace swtest {
namespace {

using kv::SlabwiseText;

constexpr uint32_t kUnit = 8192;
constexpr uint32_t kStep = 262144;  // one 128 MiB disc step
constexpr uint32_t kTotal = 4u << 21;
constexpr uint32_t kMultiCdStart = kTotal - 2 * kUnit - 4 * kStep;  // a multi-function layout's CD area

enum class Flow { MultiFunction, MultiCd };
const char* flowName(Flow flow) { return flow == Flow::MultiFunction ? "multi-function" : "multi-CD"; }
void PrintTo(Flow flow, std::ostream* out) { *out << flowName(flow); }

// Where the phases of a clean run begin, as indexes into its command stream (a fault
// "after n" strikes command n + 1, the n-th being the last to pass).
struct Phases {
    std::size_t table = 0;      // the entry table
    std::size_t firstBack = 0;  // first write-back piece
    std::size_t lastBack = 0;   // last write-back piece
    std::size_t info = 0;       // the information sector
    std::size_t settings = 0;   // the settings area
    std::size_t end = 0;        // commands of the whole click
    std::array<uint8_t, 512> newInfo{};
};

// The fixed disc's bytes, made once: no zero byte in them, so a cleared piece shows.
const std::vector<uint8_t>& discImage() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(uint64_t{kStep} * 512);
        std::mt19937 random(13);
        for (std::size_t i = 0; i < b.size(); i += 4) {
            const uint32_t word = static_cast<uint32_t>(random()) | 0x01010101u;
            std::memcpy(b.data() + i, &word, 4);
        }
        return b;
    }();
    return bytes;
}

std::vector<uint8_t> fileBytes(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return {};
    std::vector<uint8_t> bytes(size);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return in ? bytes : std::vector<uint8_t>{};
}

bool isPm(const sim::CommandRecord& r) { return std::memcmp(r.cdb.data() + 12, "P.M.", 4) == 0; }
bool areaWrite(const sim::CommandRecord& r, uint8_t area) { return isPm(r) && r.cdb[2] == 0x00 && r.cdb[3] == area; }

class Unfinished : public WindowFixture {
protected:
    // A fresh stick for the flow with a fixed first disc of one step, shown in a fresh
    // window with the flow's sheet set up.
    void prepare(Flow f, const std::string& faultBeforeShow = {}) {
        flow = f;
        window.reset();
        if (!stick.empty() && machine().isPlugged(stick)) machine().unplug(stick);
        stick = "stick" + std::to_string(++sticks);
        addStick(stick, kTotal, [](sim::StickConfig& c) { c.controller.controllerName = "KV620"; });
        const uint32_t cdStart = f == Flow::MultiFunction ? 0 : kMultiCdStart;
        const uint32_t cdLength = kTotal - 2 * kUnit - cdStart;
        const kv::PartitionEntry entries[] = {{kTotal - 2 * kUnit, kUnit, kv::kKindSettings, {}},
                                              {cdStart, cdLength, kv::kKindCdrom, {2, 1, 1}}};
        writeLayout(stick, entries, settingsRecord("F").data());
        {
            OpenStick s = openStick(stick);
            ASSERT_TRUE(s.handle && kv::writeAreaSectors(*s.handle, discImage().data(), 0,
                                                          static_cast<uint32_t>(discImage().size()), 1, 1));
            kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
        }
        if (!faultBeforeShow.empty()) {
            ASSERT_NO_FATAL_FAILURE(setFault(faultBeforeShow));
        }
        ASSERT_NO_FATAL_FAILURE(showStick(kTotal));
        if (f == Flow::MultiCd) {
            form().PCPartition->setCurrentWidget(form().TSMultiCD);
            window->multiCdSlider(2)->setValue(2);
            window->multiCdSlider(3)->setValue(3);
        }
        before = infoSector(stick);
    }

    void click() {
        dialogs.answerConfirm(true);
        (flow == Flow::MultiFunction ? form().btnPartitionPartition : form().btnMCDDoPartition)->click();
    }

    void setFault(const std::string& fault) {
        sim::StickFaults faults;
        std::string error;
        if (!fault.empty()) {
            ASSERT_TRUE(sim::addFaultText(faults, fault, &error)) << error;
        }
        ASSERT_TRUE(machine().setFaults(stick, faults, &error)) << error;
    }

    // A clean run of the flow and where its phases lie.
    Phases reference(Flow f) {
        Phases p;
        prepare(f);
        setFault("");
        machine().recordCommands(true);
        click();
        machine().recordCommands(false);
        EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
        const std::vector<sim::CommandRecord> log = machine().commandLog(stick);
        p.end = log.size();
        for (std::size_t k = 0; k < log.size(); ++k) {
            const sim::CommandRecord& r = log[k];
            if (isPm(r) && r.cdb[2] == 0x02 && p.table == 0) p.table = k;
            if (p.table != 0 && areaWrite(r, 1)) {
                if (p.firstBack == 0) p.firstBack = k;
                if (k < p.firstBack + 2 * (kStep / 128)) p.lastBack = k;
            }
            if (areaWrite(r, 0)) p.info = k;
            if (areaWrite(r, 5) && p.settings == 0) p.settings = k;
        }
        EXPECT_NE(p.table, 0u);
        EXPECT_GT(p.lastBack, p.firstBack);
        EXPECT_NE(p.info, 0u);
        EXPECT_NE(p.settings, 0u);
        p.newInfo = infoSector(stick);
        EXPECT_NE(p.newInfo, before);
        if (f == Flow::MultiFunction) {
            // The settings area, then a CD area of exactly the fixed disc below it.
            EXPECT_EQ(p.newInfo, spelledInfoSector(278528, {{8372224, 8192, 5}, {8110080, 262144, 1, {1, 1}}}));
        } else {
            // The CD area from sector 0 up to the settings area: the fixed disc's one step,
            // then the sliders' 2 and 3; no public disk, so all 4 GiB lie outside it.
            EXPECT_EQ(p.newInfo, spelledInfoSector(8388608, {{8372224, 8192, 5}, {0, 8372224, 1, {3, 1, 2, 3}}}));
        }
        return p;
    }

    // The controller serves the CD area the information sector describes: its last sector
    // reads, the one after it does not.
    bool servesDescribedCdArea(const std::array<uint8_t, 512>& info) {
        uint32_t length = 0;
        for (std::size_t at = 16; at < 16 + 7 * 16; at += 16)
            if (info[at + 8] == 1) length = kv::readBe32(&info[at + 4]);
        if (length == 0) return false;
        OpenStick s = openStick(stick);
        if (!s.handle) return false;
        std::array<uint8_t, 512> sector{};
        const bool last = kv::readAreaSectors(*s.handle, sector.data(), length - 1, 512, 1, 1);
        const bool after = kv::readAreaSectors(*s.handle, sector.data(), length, 512, 1, 1);
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
        return last && !after;
    }

    // The journal left for the current stick, if any.
    std::optional<slabwise::RepartitionJournal> journalForStick() {
        const int item = form().CBDevice->currentIndex();
        if (item < 0) return std::nullopt;
        const kv::DriveRecord& drive = window->driveList[window->comboDriveIndex[item]];
        for (const slabwise::OpenJournal& open : slabwise::openJournals(QString::fromStdString(toolFolder().string())))
            if (open.journal && open.journal->serial == slabwise::stickSerial(drive)) return open.journal;
        return std::nullopt;
    }

    static bool mentions(const std::vector<QString>& shown, const QString& what) {
        return std::any_of(shown.begin(), shown.end(), [&](const QString& m) { return m.contains(what); });
    }

    // One fault during the flow, then a second start on the same machine with the stick back
    // and well: the fixed image is on the stick byte for byte (the journal closed), or in
    // the dump the journal holds and that a message named. Counted in `lost` otherwise.
    void faultThenSecondStart(Flow f, const Phases& p, const std::string& fault) {
        SCOPED_TRACE(std::string(flowName(f)) + ": " + fault);
        ASSERT_NO_FATAL_FAILURE(prepare(f));
        ASSERT_NO_FATAL_FAILURE(setFault(fault));
        click();
        const std::vector<QString> first = messages();
        ASSERT_NO_FATAL_FAILURE(setFault(""));
        if (!machine().isPlugged(stick)) {
            ASSERT_TRUE(machine().plug(stick));
        }
        expectIdle();
        const bool toldDone = first == std::vector<QString>{text(SlabwiseText::MSG5)};
        const bool toldUnchanged = first == std::vector<QString>{text(SlabwiseText::MSGP)};
        if (toldDone || toldUnchanged) {
            // Said done (or not begun): nothing is left to finish, and the stick shows it.
            const bool held = infoSector(stick) == (toldDone ? p.newInfo : before) &&
                              servesDescribedCdArea(infoSector(stick)) && readArea(stick, 1, 0, kStep) == discImage();
            EXPECT_TRUE(held) << "a failure shown as " << (toldDone ? "success" : "nothing changed");
            if (!held) ++shownAsSuccess;
        }

        dialogs.clear();
        start();
        offerSticks();
        ASSERT_EQ(form().CBDevice->count(), 1);
        const std::vector<QString> second = messages();
        const std::optional<slabwise::RepartitionJournal> open = journalForStick();
        bool kept = false;
        if (!open) {
            // Finished: the image where the controller's CD area begins, still fixed, and
            // the information sector describing the layout the controller has.
            const Sector now = infoSector(stick);
            kept = readArea(stick, 1, 0, kStep) == discImage() && (now == before || now == p.newInfo) &&
                   servesDescribedCdArea(now) &&
                   readArea(stick, 5, 0, 1)[sim::record5::kFixedOffset] == sim::record5::kFixedMark &&
                   window->DriveLayout.cdSlots[0].fixed == 1;
            EXPECT_TRUE(kept) << "the fixed disc is neither on the stick nor kept";
        } else {
            const fs::path dump = toolFolder() / open->dumpName;
            const std::vector<uint8_t> bytes = fileBytes(dump);
            const QString path = QString::fromStdString(dump.string());
            kept = bytes == discImage() && (mentions(first, path) || mentions(second, path));
            EXPECT_TRUE(kept) << "the dump is not the disc or was never named";
        }
        if (!kept) ++lost;
    }

    using Sector = std::array<uint8_t, 512>;
    Flow flow = Flow::MultiFunction;
    std::string stick;
    int sticks = 0;
    Sector before{};
    int lost = 0;
    int shownAsSuccess = 0;
};

// The stride of the sweep: every phase boundary always, and between them every n-th
// command (the suite's default is coarse).
std::size_t sweepStride() {
    const char* text = std::getenv("KV_SLABWISE_SWEEP_STRIDE");
    const long stride = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return stride > 0 ? static_cast<std::size_t>(stride) : 0;
}

std::set<std::size_t> sweepPoints(const Phases& p, std::size_t from) {
    // Either side of the entry table, the first, middle and last piece of the write-back
    // and the one after it, the information sector, the settings record, the last command.
    std::set<std::size_t> points{p.table - 1,  p.table,      p.table + 1, p.firstBack,
                                 (p.firstBack + p.lastBack) / 2, p.lastBack, p.lastBack + 1,
                                 p.info,       p.settings,   p.end - 1};
    if (const std::size_t stride = sweepStride())
        for (std::size_t k = from; k < p.end; k += stride) points.insert(k);
    std::erase_if(points, [&](std::size_t k) { return k < from || k >= p.end; });
    return points;
}

class FaultSweep : public Unfinished, public ::testing::WithParamInterface<Flow> {
protected:
    // `fault` followed by a command index, at every sweep point from the entry table on (the
    // full sweep from the first command), each followed by a second start.
    void sweepAfter(const std::string& fault) {
        const Phases p = reference(GetParam());
        const std::size_t from = sweepStride() == 1 ? 0 : p.table - 1;
        for (std::size_t n : sweepPoints(p, from)) faultThenSecondStart(GetParam(), p, fault + " " + std::to_string(n));
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(shownAsSuccess, 0);
    }
};

// The stick pulled after every command.
TEST_P(FaultSweep, PulledAtEveryCommand) { sweepAfter("unplug-after"); }

// The stick gone silent from every command on: every try of every command times out.
TEST_P(FaultSweep, SilentFromEveryCommand) { sweepAfter("timeout-after"); }

// Area reads and writes that fail for 1, 19 and 20 tries (a command gives up after 20):
// the last piece of the save and the first of the read-back, the first and last piece of
// the write-back, the settings record, and the public area's file system.
TEST_P(FaultSweep, FailingReadsAndWrites) {
    const Phases p = reference(GetParam());
    constexpr uint32_t pieces = kStep / 128;
    std::vector<std::string> faults;
    for (const char* tries : {"1", "19", "20"}) {
        for (uint32_t piece : {pieces - 1, pieces})
            faults.push_back("fail-read 1 " + std::to_string(piece) + " for " + tries);
        for (uint32_t piece : {0u, pieces - 1})
            faults.push_back("fail-write 1 " + std::to_string(piece) + " for " + tries);
        faults.push_back(std::string("fail-write 5 0 for ") + tries);
        if (GetParam() == Flow::MultiFunction) faults.push_back(std::string("fail-write 7 0 for ") + tries);
    }
    if (const std::size_t stride = sweepStride())
        for (uint32_t piece = 0; piece < 2 * pieces; piece += static_cast<uint32_t>(stride))
            for (const char* tries : {"1", "19", "20"}) {
                faults.push_back("fail-read 1 " + std::to_string(piece) + " for " + tries);
                faults.push_back("fail-write 1 " + std::to_string(piece) + " for " + tries);
            }
    for (const std::string& fault : faults) faultThenSecondStart(GetParam(), p, fault);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(shownAsSuccess, 0);
}

INSTANTIATE_TEST_SUITE_P(MovingFlows, FaultSweep, ::testing::Values(Flow::MultiFunction, Flow::MultiCd),
                         [](const ::testing::TestParamInfo<Flow>& info) {
                             return std::string(info.param == Flow::MultiFunction ? "MultiFunction" : "MultiCd");
                         });

QString folderPath(const fs::path& folder, const char* name) { return QString::fromStdString((folder / name).string()); }

// The stick leaves after the save and before the entry table: the run names the dump as the
// images' copy, the next start keeps it through the cleaning, finds the layout unchanged
// and closes the journal.
TEST_F(Unfinished, AStickLeavingBeforeTheEntryTableNamesItsKeptCopy) {
    for (Flow f : {Flow::MultiFunction, Flow::MultiCd}) {
        SCOPED_TRACE(flowName(f));
        const Phases p = reference(f);
        ASSERT_NO_FATAL_FAILURE(prepare(f));
        ASSERT_NO_FATAL_FAILURE(setFault("unplug-after " + std::to_string(p.table)));
        click();
        ASSERT_FALSE(machine().isPlugged(stick));
        const QString dump = folderPath(toolFolder(), "CD.DMP");
        EXPECT_EQ(messages(),
                  (std::vector<QString>{
                      text(SlabwiseText::MSGV),
                      text(SlabwiseText::MSGR) + dump + "\n" + text(SlabwiseText::MSGS),
                      text(SlabwiseText::MSG5)}));
        EXPECT_EQ(messages()[1],
                  "The protected CD-ROM images could not be written back. Their copy is kept in: " + dump +
                      "\nSlabwise writes them back when this device is inserted again.");
        EXPECT_TRUE(fs::exists(toolFolder() / "CD.JNL"));
        ASSERT_NO_FATAL_FAILURE(setFault(""));

        // Started again while the stick is away: the cleaning keeps the dump and journal.
        dialogs.clear();
        start();
        EXPECT_TRUE(fileBytes(toolFolder() / "CD.DMP") == discImage());
        EXPECT_TRUE(fs::exists(toolFolder() / "CD.JNL"));
        ASSERT_TRUE(machine().plug(stick));
        offerSticks();
        EXPECT_EQ(messages(), std::vector<QString>{QStringLiteral(
                                  "An earlier layout change did not reach this device. It keeps its previous "
                                  "layout, and its protected CD-ROM images are in place.")});
        EXPECT_FALSE(fs::exists(toolFolder() / "CD.JNL"));
        EXPECT_EQ(infoSector(stick), before);
        EXPECT_TRUE(readArea(stick, 1, 0, kStep) == discImage());
        // The change can be made now.
        dialogs.clear();
        if (f == Flow::MultiCd) {
            form().PCPartition->setCurrentWidget(form().TSMultiCD);
            window->multiCdSlider(2)->setValue(2);
            window->multiCdSlider(3)->setValue(3);
        }
        click();
        EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
        EXPECT_EQ(infoSector(stick), p.newInfo);
        EXPECT_TRUE(readArea(stick, 1, 0, kStep) == discImage());
    }
}

// The stick leaves right after the controller took the entry table: the information sector
// still describes the old layout, yet the next start writes the image into the new CD area
// the controller serves, and the layout change is refused until then.
TEST_F(Unfinished, AStickLeavingAfterTheEntryTableGetsItsDiscBackInTheNewLayout) {
    for (Flow f : {Flow::MultiFunction, Flow::MultiCd}) {
        SCOPED_TRACE(flowName(f));
        const Phases p = reference(f);
        ASSERT_NO_FATAL_FAILURE(prepare(f));
        ASSERT_NO_FATAL_FAILURE(setFault("unplug-after " + std::to_string(p.table + 1)));
        click();
        ASSERT_NO_FATAL_FAILURE(setFault(""));
        ASSERT_TRUE(machine().plug(stick));
        ASSERT_EQ(infoSector(stick), before);
        EXPECT_FALSE(readArea(stick, 1, 0, kStep) == discImage());

        dialogs.clear();
        start();
        offerSticks();
        EXPECT_EQ(messages(), std::vector<QString>{QStringLiteral(
                                  "An earlier layout change of this device is finished now: its protected CD-ROM "
                                  "images were written back and read back.")});
        EXPECT_EQ(infoSector(stick), p.newInfo);
        EXPECT_TRUE(readArea(stick, 1, 0, kStep) == discImage());
        EXPECT_EQ(readArea(stick, 5, 0, 1)[sim::record5::kFixedOffset], sim::record5::kFixedMark);
        EXPECT_EQ(window->DriveLayout.cdSlots[0].fixed, 1);
        EXPECT_FALSE(fs::exists(toolFolder() / "CD.JNL"));
    }
}

// Finishing the change writes no file system under a volume the system has taken into use
// meanwhile: the image goes back, the formats are left out and said to be.
TEST_F(Unfinished, FinishingLeavesAVolumeInUseAlone) {
    const Phases p = reference(Flow::MultiFunction);
    ASSERT_NO_FATAL_FAILURE(prepare(Flow::MultiFunction));
    ASSERT_NO_FATAL_FAILURE(setFault("unplug-after " + std::to_string(p.table + 1)));
    click();
    ASSERT_NO_FATAL_FAILURE(setFault(""));
    ASSERT_TRUE(machine().plug(stick));
    std::string error;
    ASSERT_TRUE(machine().setMounted(stick, true, &error)) << error;
    machine().resetCommandCounts();
    machine().recordCommands(true);
    dialogs.clear();
    start();
    offerSticks();
    machine().recordCommands(false);
    EXPECT_EQ(messages(), (std::vector<QString>{text(SlabwiseText::MSGQ), text(SlabwiseText::MSGY)}));
    for (const sim::CommandRecord& r : machine().commandLog(stick))
        EXPECT_FALSE(areaWrite(r, 7) || areaWrite(r, 3)) << "a file system written under a mounted volume";
    EXPECT_TRUE(readArea(stick, 1, 0, kStep) == discImage());
    EXPECT_EQ(infoSector(stick), p.newInfo);
}

// A journal that cannot be finished (its dump changed) keeps the stick from every layout
// change, before the question, naming the copy.
TEST_F(Unfinished, AnUnfinishableJournalRefusesEveryLayoutChange) {
    const Phases p = reference(Flow::MultiFunction);
    ASSERT_NO_FATAL_FAILURE(prepare(Flow::MultiFunction));
    ASSERT_NO_FATAL_FAILURE(setFault("unplug-after " + std::to_string(p.table + 1)));
    click();
    ASSERT_NO_FATAL_FAILURE(setFault(""));
    ASSERT_TRUE(machine().plug(stick));
    {
        std::fstream dump(toolFolder() / "CD.DMP", std::ios::in | std::ios::out | std::ios::binary);
        dump.seekp(4096);
        dump.put('\0');
    }
    const QString refused = QStringLiteral("An earlier layout change of this device did not finish; nothing more is "
                                           "written to it. Its protected images are kept in: ") +
                            folderPath(toolFolder(), "CD.DMP");
    dialogs.clear();
    start();
    offerSticks();
    EXPECT_EQ(messages(), std::vector<QString>{refused});
    for (QPushButton* Ui::TFm_Main::*button :
         {&Ui::TFm_Main::btnPartitionPartition, &Ui::TFm_Main::btnMCDDoPartition, &Ui::TFm_Main::btnStatusPartition}) {
        dialogs.clear();
        dialogs.answerConfirm(true);
        (form().*button)->click();
        EXPECT_EQ(messages(), std::vector<QString>{refused});
        EXPECT_EQ(dialogs.shown().size(), 1u) << "asked before refusing";
    }
    EXPECT_EQ(infoSector(stick), before);
    EXPECT_TRUE(fs::exists(toolFolder() / "CD.JNL"));
}

// Settings record 5 that cannot be read is no "no disc fixed": the view shows the discs'
// protection as unknown and every layout change is refused before the question.
TEST_F(Unfinished, AnUnreadSettingsAreaStopsEveryLayoutChange) {
    ASSERT_NO_FATAL_FAILURE(prepare(Flow::MultiFunction, "fail-read 5 0"));
    const QString unread = QStringLiteral(
        "The settings area of the device could not be read, so it is not known which CD-ROMs are protected; the "
        "layout was not changed.");
    EXPECT_EQ(form().LabelStatus->text(), unread);
    EXPECT_TRUE(form().LabelS1->text().endsWith("(?)")) << form().LabelS1->text().toStdString();
    EXPECT_FALSE(form().LabelS1->text().contains("(FIXED)"));
    EXPECT_EQ(window->DriveLayout.cdSlots[0].fixed, 0);
    for (QPushButton* Ui::TFm_Main::*button :
         {&Ui::TFm_Main::btnPartitionPartition, &Ui::TFm_Main::btnMCDDoPartition, &Ui::TFm_Main::btnStatusPartition}) {
        dialogs.clear();
        dialogs.answerConfirm(true);
        (form().*button)->click();
        EXPECT_EQ(messages(), std::vector<QString>{unread});
        EXPECT_EQ(dialogs.shown().size(), 1u) << "asked before refusing";
    }
    EXPECT_EQ(infoSector(stick), before);
    EXPECT_TRUE(readArea(stick, 1, 0, kStep) == discImage());
    // Read again, the marks show.
    ASSERT_NO_FATAL_FAILURE(setFault(""));
    window->USBDeviceChange();
    EXPECT_TRUE(form().LabelS1->text().endsWith("(FIXED)"));
    EXPECT_EQ(form().LabelStatus->text(), "");
}

// Start-up's cleaning of the tool folder keeps every journal and the dump it holds, and
// clears the rest; a new dump goes beside a held one instead of over it.
TEST_F(Unfinished, HeldDumpsSurviveTheCleaningAndTheNextMove) {
    slabwise::RepartitionJournal held;
    held.serial = "ELSEWHERE";
    held.identity = "a stick not here";
    held.flow = "multi-function";
    held.dumpName = "CD.DMP";
    held.dumpSha256 = QByteArray(32, 'x');
    held.dumpSectors = 1;
    held.table.assign(32, 0);
    fs::create_directories(toolFolder());
    writeFile(toolFolder() / "CD.JNL", slabwise::encodeJournal(held));
    writeFile(toolFolder() / "CD.DMP", "the only copy");
    writeFile(toolFolder() / "TORN.JNL", "SLABWISE-JOURNAL 1\nserial=");  // a journal cut short
    writeFile(toolFolder() / "TORN.DMP", "its copy");
    writeFile(toolFolder() / "CD-1.DMP", "a finished move's copy");
    writeFile(toolFolder() / "leftover.bmp", "picture");
    ASSERT_NO_FATAL_FAILURE(prepare(Flow::MultiFunction));  // starts the window, so cleans
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(toolFolder())) names.insert(e.path().filename().string());
    for (const char* name : {"CD.JNL", "CD.DMP", "TORN.JNL", "TORN.DMP"}) EXPECT_EQ(names.count(name), 1u) << name;
    for (const char* name : {"CD-1.DMP", "leftover.bmp"}) EXPECT_EQ(names.count(name), 0u) << name;

    click();
    EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
    EXPECT_EQ(fileBytes(toolFolder() / "CD.DMP"), (std::vector<uint8_t>{'t', 'h', 'e', ' ', 'o', 'n', 'l', 'y', ' ',
                                                                         'c', 'o', 'p', 'y'}));
    EXPECT_TRUE(fileBytes(toolFolder() / "CD-1.DMP") == discImage());
    EXPECT_FALSE(fs::exists(toolFolder() / "CD-1.JNL")) << "the finished move's journal stays open";
    EXPECT_TRUE(fs::exists(toolFolder() / "CD.JNL"));
}

TEST(RepartitionJournalText, RoundTripAndTornFiles) {
    slabwise::RepartitionJournal j;
    j.serial = "0123456789AB";
    j.identity = "USB\\VID_1234&PID_2000\\0123456789AB|KV620|8388608";
    j.flow = "multi-cd";
    j.dumpName = "CD-3.DMP";
    j.dumpSha256 = QByteArray(32, '\x5a');
    j.dumpSectors = 262144;
    j.fixedDiscs = {1, 2};
    j.oldInfo[0] = 'P';
    j.newInfo[511] = 7;
    j.table.assign(48, 0x11);
    j.settingsRecord[13] = 'F';
    j.formats = {{3, 100}, {7, 2000}};
    j.clearings = {{0, 8192}, {262144, 8192}};
    const std::string text = slabwise::encodeJournal(j);
    EXPECT_EQ(slabwise::decodeJournal(text), j);
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, text.size() / 2, text.size() - 5, text.size() - 1})
        EXPECT_FALSE(slabwise::decodeJournal(std::string_view(text).substr(0, cut))) << cut;
    std::string foreign = text;
    foreign.replace(foreign.find("dump=CD-3.DMP"), 13, "dump=../x.DMP");
    EXPECT_FALSE(slabwise::decodeJournal(foreign)) << "a dump outside the tool folder";
    // The fuzzer's seeds are whole journals, so that it starts from the accepted form.
    for (const char* seed : {"valid-multi-function", "valid-multi-cd"}) {
        const std::vector<uint8_t> bytes = fileBytes(fs::path(KV_SOURCE_DIR) / "fuzz/corpus/fuzz_journal" / seed);
        EXPECT_TRUE(slabwise::decodeJournal(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
            << seed;
    }
}

}  // namespace
}  // namespace swtest
