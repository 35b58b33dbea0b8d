// The multi-function, single-partition and caching flows on simulated sticks: each layout
// written and read back, FAT32 areas checked by fsck.fat, fixed disc images carried byte
// for byte, refusals, cancel and failing writes.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>

#include <algorithm>
#include <iterator>

#include "kvconfig.h"
#include "slabwise/multicdplan.h"
#include "slabwise/partitionplan.h"
#include "tests/peertools.h"
#include "tests/slabwise/test_unitmain_support.h"

namespace swtest {
namespace {

using kv::SlabwiseText;

constexpr uint32_t kUnit = 8192;
constexpr uint32_t kStep = slabwise::kCdStepSectors;
constexpr uint32_t kSmallTotal = 4u << 21;  // 4 GiB

using Sector = std::array<uint8_t, 512>;

// A CD area from sector 0 whose first disc (one 128 MiB step) is fixed: the multi-function
// flow must carry it to its new CD area below the settings area.
constexpr std::array<uint8_t, 7> kTwoDiscs{2, 1, 1};

class Repartition : public WindowFixture {
protected:
    // A stick the partition tool offers, with a settings area below the top unit, a CD area
    // (when cdLength is not 0) and settings record 5 marking `fixed` discs.
    void addDrive(uint32_t total, uint32_t cdStart, uint32_t cdLength, std::array<uint8_t, 7> cdExtra = {1, 0},
                  std::string fixed = {}, const char* controller = "KV620",
                  const std::function<void(sim::StickConfig&)>& change = {}) {
        if (!stick.empty()) machine().unplug(stick);
        stick = "stick" + std::to_string(++sticks);
        addStick(stick, total, [&](sim::StickConfig& c) {
            c.controller.controllerName = controller;
            if (change) change(c);
        });
        totalSectors = total;
        std::vector<kv::PartitionEntry> entries{{total - 2 * kUnit, kUnit, kv::kKindSettings, {}}};
        if (cdLength != 0) entries.push_back({cdStart, cdLength, kv::kKindCdrom, cdExtra});
        writeDriveLayout(entries, settingsRecord(fixed).data());
        layoutEntries = entries;
    }

    // The window with the stick selected, as the drive view shows it.
    void show() { showStick(totalSectors); }

    Sector infoSector() { return WindowFixture::infoSector(stick); }

    // The settings area's 16 cleared sectors as the drive holds them now.
    std::vector<uint8_t> settingsArea() { return readArea(stick, 5, 0, 16); }
    std::vector<uint8_t> readCdArea(uint32_t sectors) { return readArea(stick, 1, 0, sectors); }
    // Random bytes over the first `sectors` sectors of the present CD area.
    std::vector<uint8_t> fillCdArea(uint32_t sectors) { return fillArea(stick, 1, 0, sectors, sectors); }

    // fsck.fat -n on the area as kvsim extracts it from the stick's folder.
    void expectFat32(uint8_t area, uint32_t sectors) {
        SCOPED_TRACE("area " + std::to_string(area));
        const std::string fsck = peer::find("fsck.fat");
        ASSERT_FALSE(fsck.empty()) << "fsck.fat (dosfstools) is needed";
        const fs::path image = scratch.folder() / ("area" + std::to_string(area) + ".img");
        const fs::path device = machine().flashImagePath(stick).parent_path();
        peer::Result extract = peer::run({KVSIM_TOOL, "extract", device.string(), "area", std::to_string(area), image.string()});
        ASSERT_EQ(extract.status, 0) << extract.output;
        EXPECT_EQ(fs::file_size(image), uint64_t{sectors} * 512);
        peer::Result check = peer::run({fsck, "-n", image.string()});
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_NE(check.output.find("0 files"), std::string::npos) << check.output;
        fs::remove(image);
    }

    // The plan the multi-function flow computes from the window as it stands.
    slabwise::PartitionPlan expectedMultiFunctionPlan() {
        slabwise::MultiFunctionInputs inputs;
        inputs.cdPosition = static_cast<unsigned>(form().TBarCD->value());
        inputs.securityPosition = static_cast<unsigned>(form().TBarSecurity->value());
        inputs.readOnly = form().RBReadonlyhDevice->isChecked();
        inputs.publicNotAvailable = form().LabelPublicSize->text() == text(SlabwiseText::UI0N) + "N/A";
        std::optional<slabwise::PartitionPlan> plan = slabwise::multiFunctionPlan(window->DriveLayout, inputs);
        EXPECT_TRUE(plan);
        return plan.value_or(slabwise::PartitionPlan{});
    }

    // The entries and record as the drive holds them, the public disk below the lowest entry.
    void writeDriveLayout(const std::vector<kv::PartitionEntry>& entries, const uint8_t* record512 = nullptr) {
        OpenStick s = openStick(stick);
        ASSERT_TRUE(s.handle);
        uint32_t lowest = totalSectors;
        for (const kv::PartitionEntry& e : entries) lowest = std::min(lowest, e.start);
        const std::vector<uint8_t> table = kv::makePartitionEntryTable(totalSectors - 1, entries, lowest);
        ASSERT_TRUE(kv::writePartitionEntries(*s.handle, table.data(), static_cast<uint32_t>(table.size()), 1));
        Sector sector{};
        std::memcpy(sector.data(), "P.M.", 4);
        kv::writeBe32(sector.data() + 4, totalSectors - lowest);
        sector[kv::kInfoCountOffset] = static_cast<uint8_t>(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i].encode(sector.data() + 16 * (i + 1));
        ASSERT_TRUE(kv::writePartitionInfoSector(*s.handle, sector.data(), 1));
        if (record512 != nullptr) {
            ASSERT_TRUE(kv::writeSettingsRecord(*s.handle, record512, 0, 1));
        }
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
    }

    void setFault(const char* fault) {
        sim::StickFaults faults;
        std::string error;
        if (fault != nullptr) {
            ASSERT_TRUE(sim::addFaultText(faults, fault, &error)) << error;
        }
        ASSERT_TRUE(machine().setFaults(stick, faults, &error)) << error;
    }

    // A fresh window on a new stick whose CD area starts at sector 0 with a fixed first disc
    // of one step, shown; its images.
    std::vector<uint8_t> showFreshFixedDiscAtZero() {
        window.reset();
        addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs, "F");
        const std::vector<uint8_t> images = fillCdArea(kStep);
        show();
        return images;
    }

    // The reports of a save that failed and of images that were not written back.
    static QString saveFailedText() {
        return QStringLiteral("The protected CD-ROM images could not be saved completely; the device was not changed.");
    }
    QString unfinishedText(const char* dump = "CD.DMP") const {
        return QStringLiteral("An earlier layout change of this device did not finish; nothing more is written to it. "
                              "Its protected images are kept in: ") +
               QString::fromStdString((toolFolder() / dump).string());
    }
    QString restoreFailedText() const {
        return QStringLiteral("The protected CD-ROM images could not be written back. Their copy is kept in: ") +
               QString::fromStdString((toolFolder() / "CD.DMP").string()) +
               "\nSlabwise writes them back when this device is inserted again.";
    }

    uint32_t totalSectors = 0;
    std::string stick;
    int sticks = 0;
    std::vector<kv::PartitionEntry> layoutEntries;
};


TEST_F(Repartition, MultiFunctionLayoutWrittenAndReadBack) {
    addDrive(kSmallTotal, kSmallTotal - 2 * kUnit - 1474560, 1474560);
    fillArea(stick, 5, 1, 15, 5);  // old records above slot 0, up to the last cleared sector
    show();
    form().TBarCD->setValue(2);
    form().TBarSecurity->setValue(200);
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();

    ASSERT_EQ(dialogs.shown().size(), 2u);
    EXPECT_EQ(dialogs.shown()[0].kind, ui::ScriptedDialogs::Kind::Confirm);
    EXPECT_EQ(dialogs.shown()[0].text, text(SlabwiseText::MSGE));
    EXPECT_EQ(dialogs.shown()[0].caption, text(SlabwiseText::MSGF));
    EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
    // Settings below the top unit, the CD area of two steps (one disc, size byte 2), the
    // reserved unit, the security area of 200 units of 4 MiB; the public disk is the rest.
    const Sector written = spelledInfoSector(8388608 - 6201344, {{8372224, 8192, 5},
                                                                 {7847936, 524288, 1, {1, 2}},
                                                                 {7839744, 8192, 2},
                                                                 {6201344, 1638400, 3, {0}}});
    EXPECT_EQ(infoSector(), written);
    const std::vector<uint8_t> settings = settingsArea();
    EXPECT_EQ(settings[0], 5);
    EXPECT_EQ(settings[1], sim::record5::kDefaultMarker);
    EXPECT_EQ(std::memcmp(settings.data() + 2, "MULTI MEDIA", 11), 0);
    EXPECT_TRUE(std::all_of(settings.begin() + 13, settings.end(), [](uint8_t b) { return b == 0; }));
    expectIdle();
    EXPECT_FALSE(fs::exists(toolFolder() / "CD.DMP"));
    expectFat32(3, 1638400);
    expectFat32(7, 6201344);
    // The drive list was read again: the view shows the new layout.
    EXPECT_EQ(std::memcmp(window->DriveLayout.partitionInfoCopy, written.data(), 256), 0);
}

TEST_F(Repartition, FixedImagesMoveByteForByte) {
    addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs, "F");
    const std::vector<uint8_t> images = fillCdArea(kStep);
    show();
    ASSERT_EQ(window->DriveLayout.cdSlots[0].fixed, 1);
    const slabwise::PartitionPlan plan = expectedMultiFunctionPlan();
    ASSERT_TRUE(plan.moveFixedCds);
    ASSERT_EQ(plan.fixedCdSectors, kStep);
    std::vector<int> progress;
    QObject::connect(form().GaugeProcess, &QProgressBar::valueChanged, [&](int v) { progress.push_back(v); });
    machine().clearPauses();
    const std::size_t commandsBefore = machine().commandLog(stick).size();
    machine().recordCommands(true);
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();
    machine().recordCommands(false);

    EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
    // The disc is read once for the copy and once more by the restore's check, in pieces
    // of 128 sectors (the drive view's label reads start at sector 16).
    const std::vector<sim::CommandRecord> log = machine().commandLog(stick);
    const auto discReads =
        std::count_if(log.begin() + static_cast<std::ptrdiff_t>(commandsBefore), log.end(), [](const sim::CommandRecord& r) {
            return r.cdb[2] == 0x03 && r.cdb[3] == 1 && kv::readBe32(&r.cdb[4]) % 128 == 0;
        });
    EXPECT_EQ(discReads, static_cast<std::ptrdiff_t>(2 * kStep / 128));
    // Saving runs the gauge from 10 to 40, the restore from 50 to 70; then 80, 90, 95, 100.
    ASSERT_GE(progress.size(), 8u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end() - 1));
    EXPECT_EQ(progress.front(), 10);
    EXPECT_EQ(progress.back(), 0);
    for (int v : {11, 25, 39, 40, 50, 51, 60, 69, 70, 80, 90, 95, 100})
        EXPECT_NE(std::find(progress.begin(), progress.end(), v), progress.end()) << v;
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 71), 0);
    EXPECT_EQ(std::count(machine().pauses().begin(), machine().pauses().end(), 300u), 3);
    // The settings area, then a CD area of exactly the fixed disc below it (one disc of one step).
    EXPECT_EQ(infoSector(), spelledInfoSector(278528, {{8372224, 8192, 5}, {8110080, 262144, 1, {1, 1}}}));
    const kv::PartitionEntry cd = kv::PartitionEntry::decode(infoSector().data() + 32);
    EXPECT_EQ(cd.start, kSmallTotal - 2 * kUnit - kStep);
    EXPECT_EQ(cd.length, kStep);
    EXPECT_TRUE(readCdArea(kStep) == images) << "the fixed disc changed";
    EXPECT_TRUE(dumpFile() == images) << "CD.DMP is not the disc's copy";
    EXPECT_EQ(settingsArea()[sim::record5::kFixedOffset], sim::record5::kFixedMark);
    expectIdle();
}

// A tool folder that is a link, at start-up or made one later, takes no dump: the run
// ends before the drive is touched, and nothing lands in the folder the link points to.
TEST_F(Repartition, NoDumpThroughAToolFolderThatIsALink) {
    for (const bool linkAtStart : {true, false}) {
        SCOPED_TRACE(linkAtStart ? "link at start-up" : "link made after start-up");
        window.reset();
        const fs::path other = scratch.folder() / "documents";
        fs::remove_all(other);
        fs::remove_all(toolFolder());
        writeFile(other / "thesis.odt", "mine");
        auto plantLink = [&] {
            fs::create_directories(templatesFolder());
            fs::remove_all(toolFolder());
            fs::create_directory_symlink(other, toolFolder());
        };
        if (linkAtStart) plantLink();
        addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs, "F");
        const std::vector<uint8_t> images = fillCdArea(kStep);
        show();
        if (!linkAtStart) plantLink();
        ASSERT_TRUE(expectedMultiFunctionPlan().moveFixedCds);
        const Sector before = infoSector();
        dialogs.answerConfirm(true);
        form().btnPartitionPartition->click();

        EXPECT_EQ(messages(), std::vector<QString>{QStringLiteral(
                                  "The protected CD-ROM images could not be saved completely; the device was not "
                                  "changed.")});
        EXPECT_EQ(qttest::folderFiles(other), (std::map<std::string, std::string>{{"thesis.odt", "mine"}}));
        EXPECT_EQ(infoSector(), before);
        EXPECT_TRUE(readCdArea(kStep) == images) << "the fixed disc changed";
        expectIdle();
    }
}

// kvsim's own multi-disc layout puts the CD area directly below the settings area: with a
// fixed first disc of two, the area moves up by the second disc and the image goes along.
TEST_F(Repartition, KvsimMultiDiscLayoutKeepsItsFixedDisc) {
    const fs::path device = scratch.folder() / "kvdiscs";
    peer::Result made = peer::run({KVSIM_TOOL, "create", device.string(), "--size", "4GiB", "--controller-name",
                                   "KV620", "--discs", "128MiB,256MiB", "--fixed", "1"});
    ASSERT_EQ(made.status, 0) << made.output;
    installed.reset();
    scratch.reopen();
    installed.emplace(*scratch);
    stick = "kvdiscs";
    totalSectors = kSmallTotal;
    const std::vector<uint8_t> images = fillCdArea(kStep);
    show();
    const kv::DriveLayout& before = window->DriveLayout;
    ASSERT_EQ(before.cdEntry.start, kSmallTotal - 2 * kUnit - 3 * kStep);
    ASSERT_EQ(before.cdCount, 2u);
    ASSERT_EQ(before.cdSlots[0].fixed, 1);
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();

    EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
    const kv::PartitionEntry cd = kv::PartitionEntry::decode(infoSector().data() + 32);
    EXPECT_EQ(cd.kind, kv::kKindCdrom);
    EXPECT_EQ(cd.start, kSmallTotal - 2 * kUnit - kStep);
    EXPECT_EQ(cd.length, kStep);
    EXPECT_TRUE(readCdArea(kStep) == images) << "the fixed disc changed";
    const std::vector<uint8_t> settings = settingsArea();
    EXPECT_EQ(settings[sim::record5::kFixedOffset], sim::record5::kFixedMark);
    EXPECT_EQ(window->DriveLayout.cdSlots[0].fixed, 1);
    expectIdle();
}

TEST_F(Repartition, FixedAreaInPlaceKeepsItsEntryAndNoDump) {
    const uint32_t start = kSmallTotal - 2 * kUnit - kStep;
    const std::array<uint8_t, 7> extra{1, 1, 0, 0, 0, 0, 0x5A};
    addDrive(kSmallTotal, start, kStep, extra, "F");
    const std::vector<uint8_t> images = fillCdArea(kStep);
    show();
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();

    EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
    EXPECT_EQ(kv::PartitionEntry::decode(infoSector().data() + 32), (kv::PartitionEntry{start, kStep, 1, extra}));
    EXPECT_FALSE(fs::exists(toolFolder() / "CD.DMP"));
    EXPECT_TRUE(readCdArea(kStep) == images);
}

TEST_F(Repartition, ChangedDriveRefusedBeforeTheQuestion) {
    addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs);
    show();
    // Another tool sets another default disc meanwhile.
    std::vector<kv::PartitionEntry> changed = layoutEntries;
    changed[1].extra[0] = kv::withDefaultDisc(changed[1].extra[0], 2);
    writeDriveLayout(changed);
    const Sector before = infoSector();
    for (QPushButton* button : {form().btnPartitionPartition, form().btnStatusPartition}) {
        dialogs.clear();
        dialogs.answerConfirm(true);
        button->click();
        ASSERT_EQ(dialogs.shown().size(), 1u) << button->objectName().toStdString();
        EXPECT_EQ(dialogs.shown()[0].kind, ui::ScriptedDialogs::Kind::Message);
        EXPECT_EQ(dialogs.shown()[0].text, text(SlabwiseText::MSGC));
        EXPECT_EQ(infoSector(), before);
        expectIdle();
    }
}

TEST_F(Repartition, CancelChangesNothing) {
    // The status sheet refuses a fixed first disc before it asks, so its drive has a fixed
    // second disc only, which lets it go on to the question.
    const struct {
        QPushButton* Ui::TFm_Main::*button;
        const char* fixed;
    } cases[] = {{&Ui::TFm_Main::btnPartitionPartition, "F"}, {&Ui::TFm_Main::btnStatusPartition, "-F"}};
    for (const auto& c : cases) {
        window.reset();
        addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs, c.fixed);
        const std::vector<uint8_t> images = fillCdArea(2 * kStep);
        show();
        SCOPED_TRACE((form().*c.button)->objectName().toStdString());
        const Sector before = infoSector();
        const std::vector<uint8_t> settings = settingsArea();
        form().RBPublic->setChecked(true);
        dialogs.answerConfirm(false);
        (form().*c.button)->click();
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].kind, ui::ScriptedDialogs::Kind::Confirm);
        EXPECT_TRUE(messages().empty());
        EXPECT_EQ(infoSector(), before);
        EXPECT_EQ(settingsArea(), settings);
        EXPECT_TRUE(readCdArea(2 * kStep) == images);
        EXPECT_FALSE(fs::exists(toolFolder() / "CD.DMP"));
        expectIdle();
    }
}

TEST_F(Repartition, NoDriveAndBadSelection) {
    start();
    window->btnPartitionPartitionClick();
    window->btnStatusPartitionClick();
    EXPECT_EQ(messages(), (std::vector<QString>{text(SlabwiseText::MSG1), text(SlabwiseText::MSG1)}));
    addDrive(kSmallTotal, 0, 0);
    show();
    window->comboDriveIndex[0] = 26;
    window->btnPartitionPartitionClick();
    window->driveList[0].interfacePath[0] = 0;
    window->comboDriveIndex[0] = 0;
    window->btnStatusPartitionClick();
    EXPECT_EQ(messages(), (std::vector<QString>{text(SlabwiseText::MSG2), text(SlabwiseText::MSG2)}));
}

// Faults while fixed images travel: nothing of theirs is lost and every failure is told.
TEST_F(Repartition, FailuresAreReportedAndFixedImagesSurvive) {
    const QString saveFailed = saveFailedText();
    const QString restoreFailed = restoreFailedText();
    const QString writeFailed = QStringLiteral("Some writes to the device failed; the new partitions may be incomplete.");
    const QString done = QStringLiteral("Remove and re-insert the device.");
    struct Case {
        const char* name;
        const char* fault;
        bool layoutWritten;
        std::vector<QString> expected;
    } cases[] = {
        {"read of the images fails", "fail-read 1 100", false, {saveFailed}},
        {"write back of the images fails", "fail-write 1 10", true, {restoreFailed, done}},
        {"public format fails", "fail-write 7 3", true, {writeFailed, done}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> images = showFreshFixedDiscAtZero();
        const Sector before = infoSector();
        sim::StickFaults faults;
        std::string error;
        ASSERT_TRUE(sim::addFaultText(faults, c.fault, &error)) << error;
        ASSERT_TRUE(machine().setFaults(stick, faults, &error)) << error;
        dialogs.answerConfirm(true);
        form().btnPartitionPartition->click();
        ASSERT_TRUE(machine().setFaults(stick, {}, &error)) << error;

        EXPECT_EQ(messages(), c.expected);
        expectIdle();
        if (c.layoutWritten) {
            EXPECT_NE(infoSector(), before);
            EXPECT_TRUE(dumpFile() == images) << "CD.DMP lost the images";
        } else {
            EXPECT_EQ(infoSector(), before);
            EXPECT_TRUE(readCdArea(kStep) == images) << "the fixed disc changed";
        }
        if (std::string(c.fault).starts_with("fail-write 7")) {
            EXPECT_TRUE(readCdArea(kStep) == images);
        }
    }
}

const QString kTableRefused = QStringLiteral(
    "The device did not take the new partition table. Nothing of the new layout was written; the device keeps its "
    "previous layout.");
const QString kDone = QStringLiteral("Remove and re-insert the device.");
const QString kKeptPrevious = QStringLiteral(
    "An earlier layout change did not reach this device. It keeps its previous layout, and its protected CD-ROM images "
    "are in place.");
const QString kFinishedNow = QStringLiteral(
    "An earlier layout change of this device is finished now: its protected CD-ROM images were written back and read "
    "back.");
const QString kDeviceLost = QStringLiteral(
    "The device was removed or stopped answering; the remaining writes were not tried and the new layout is "
    "incomplete.");

// CD.DMP changed behind the flow's back: while it is written, the save's check refuses it
// before anything is written; after the save, the restore reports the images as not
// written back instead of a success.
TEST_F(Repartition, DumpChangedOutsideTheFlowIsCaught) {
    const struct {
        const char* name;
        int atProgress;
        std::vector<QString> expected;
    } cases[] = {
        {"while saving", 25, {saveFailedText()}},
        {"before the restore", 50, {restoreFailedText(), kDone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> images = showFreshFixedDiscAtZero();
        const Sector before = infoSector();
        bool changed = false;
        QObject::connect(form().GaugeProcess, &QProgressBar::valueChanged, [&](int v) {
            if (v != c.atProgress || changed) return;
            std::fstream dump(toolFolder() / "CD.DMP", std::ios::in | std::ios::out | std::ios::binary);
            dump.seekp(100);
            dump.put('\0');  // the images hold no zero byte
            changed = dump.good();
        });
        dialogs.answerConfirm(true);
        form().btnPartitionPartition->click();

        EXPECT_TRUE(changed);
        EXPECT_EQ(messages(), c.expected);
        expectIdle();
        if (c.atProgress < 40) {
            EXPECT_EQ(infoSector(), before);
            EXPECT_TRUE(readCdArea(kStep) == images) << "the fixed disc changed";
        }
    }
}

// The controller refuses the entry table: nothing that describes the new layout follows,
// the dump is kept, and the next run finds the layout the drive really has, so that it
// moves the fixed image again instead of taking the CD area as already in place.
TEST_F(Repartition, RefusedTableLeavesTheLayoutAndTheNextRunCarriesTheImage) {
    addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs, "F");
    const std::vector<uint8_t> images = fillCdArea(kStep);
    show();
    const Sector before = infoSector();
    const std::vector<uint8_t> settings = settingsArea();
    ASSERT_NO_FATAL_FAILURE(setFault("fail-subcode P.M. 0x02"));
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();
    ASSERT_NO_FATAL_FAILURE(setFault(nullptr));

    const QString kept = "A copy of the protected CD-ROM images is kept in: " +
                         QString::fromStdString((toolFolder() / "CD.DMP").string());
    // The drive choice after the run finds the journal and the layout the controller kept.
    EXPECT_EQ(messages(), (std::vector<QString>{kTableRefused + "\n" + kept, kDone, kKeptPrevious}));
    EXPECT_EQ(infoSector(), before);
    EXPECT_EQ(settingsArea(), settings);
    EXPECT_TRUE(readCdArea(kStep) == images) << "the fixed disc changed";
    EXPECT_TRUE(dumpFile() == images) << "CD.DMP lost the images";
    expectIdle();

    // The view read the drive again; the second run moves the image as the first would have.
    ASSERT_EQ(window->DriveLayout.cdEntry.start, 0u);
    dialogs.clear();
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();
    EXPECT_EQ(messages(), std::vector<QString>{kDone});
    const kv::PartitionEntry cd = kv::PartitionEntry::decode(infoSector().data() + 32);
    EXPECT_EQ(cd.kind, kv::kKindCdrom);
    EXPECT_EQ(cd.start, kSmallTotal - 2 * kUnit - kStep);
    EXPECT_TRUE(readCdArea(kStep) == images) << "the fixed disc was lost in the second run";
}

// In every flow a refused table ends the writing: no information sector, no clearing of new
// images, no file system over the old areas, no settings record.
TEST_F(Repartition, RefusedTableWritesNothingInAnyFlow) {
    const struct {
        const char* name;
        QPushButton* Ui::TFm_Main::*button;
    } cases[] = {{"multi-function", &Ui::TFm_Main::btnPartitionPartition},
                 {"multi-CD", &Ui::TFm_Main::btnMCDDoPartition},
                 {"public", &Ui::TFm_Main::btnStatusPartition}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs);
        // Data where the multi-CD flow would clear the starts of its two discs.
        const std::vector<uint8_t> disc1 = fillArea(stick, 1, 0, slabwise::kMcdClearSectors, 1);
        const std::vector<uint8_t> disc2 = fillArea(stick, 1, kStep, slabwise::kMcdClearSectors, 2);
        show();
        form().RBPublic->setChecked(true);
        window->multiCdSlider(1)->setValue(1);
        window->multiCdSlider(2)->setValue(2);
        const Sector before = infoSector();
        const std::vector<uint8_t> settings = settingsArea();
        ASSERT_NO_FATAL_FAILURE(setFault("fail-subcode P.M. 0x02"));
        machine().resetCommandCounts();
        machine().recordCommands(true);
        dialogs.answerConfirm(true);
        (form().*c.button)->click();
        machine().recordCommands(false);
        ASSERT_NO_FATAL_FAILURE(setFault(nullptr));

        EXPECT_EQ(messages(), (std::vector<QString>{kTableRefused, kDone}));
        EXPECT_EQ(infoSector(), before);
        EXPECT_EQ(settingsArea(), settings);
        EXPECT_TRUE(readArea(stick, 1, 0, slabwise::kMcdClearSectors) == disc1);
        EXPECT_TRUE(readArea(stick, 1, kStep, slabwise::kMcdClearSectors) == disc2);
        // No sector write of any area after the refused table (sub-code 0x00).
        bool afterTable = false;
        for (const sim::CommandRecord& r : machine().commandLog(stick)) {
            if (std::memcmp(r.cdb.data() + 12, "P.M.", 4) != 0) continue;
            afterTable = afterTable || r.cdb[2] == 0x02;
            EXPECT_FALSE(afterTable && r.cdb[2] == 0x00) << "area " << int(r.cdb[3]) << " written";
        }
        EXPECT_TRUE(afterTable);
        expectIdle();
    }
}

// A stick pulled out while the fixed images go back: the remaining pieces are not tried
// with their retries; the run still says what failed and asks for the stick again.
TEST_F(Repartition, UnpluggedStickGetsNoMoreWrites) {
    addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs, "F");
    const std::vector<uint8_t> images = fillCdArea(kStep);
    show();
    uint64_t goneAt = 0;
    QObject::connect(form().GaugeProcess, &QProgressBar::valueChanged, [&] {
        if (goneAt == 0 && !machine().isPlugged(stick)) goneAt = machine().virtualMilliseconds();
    });
    machine().resetCommandCounts();
    // The save reads 2 x 2048 pieces; the stick leaves a quarter into the restore.
    ASSERT_NO_FATAL_FAILURE(setFault("unplug-after 5200"));
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();

    ASSERT_NE(goneAt, 0u);
    EXPECT_LE(machine().virtualMilliseconds() - goneAt, uint64_t{kv::kExecutorTries} * kv::kRetryPauseMs);
    const QString& lost = kDeviceLost;
    const QString restoreFailed = restoreFailedText();
    EXPECT_EQ(messages(), (std::vector<QString>{lost, restoreFailed, kDone}));
    EXPECT_TRUE(dumpFile() == images) << "CD.DMP lost the images";
    expectIdle();
}

// A disk area that FAT32 cannot hold (under 266,240 sectors) is refused before the question,
// with the drive untouched.
TEST_F(Repartition, AreasTooSmallForFat32AreRefusedBeforeTheQuestion) {
    const uint32_t tinyTotal = 266240 + kUnit;  // the public area would be 266,240 - 8,192 sectors
    struct Case {
        const char* name;
        uint32_t total;
        int security;  // TBarSecurity, in 4 MiB units
        QPushButton* Ui::TFm_Main::*button;
    } cases[] = {
        {"public of the single layout", tinyTotal, 0, &Ui::TFm_Main::btnStatusPartition},
        {"security area of 40 MiB", kSmallTotal, 10, &Ui::TFm_Main::btnPartitionPartition},
        {"public rest of 52 MiB", kSmallTotal, 1008, &Ui::TFm_Main::btnPartitionPartition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        addDrive(c.total, 0, 0);
        show();
        form().RBPublic->setChecked(true);
        form().TBarSecurity->setValue(c.security);
        ASSERT_EQ(form().TBarSecurity->value(), c.security);
        const Sector before = infoSector();
        dialogs.answerConfirm(true);
        (form().*c.button)->click();
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].kind, ui::ScriptedDialogs::Kind::Message);
        EXPECT_EQ(dialogs.shown()[0].text,
                  "A new disk partition would be smaller than 130MB, too small for FAT32. Choose other sizes.");
        EXPECT_EQ(infoSector(), before);
        expectIdle();
    }
}

// A stick whose disk the system has in use (mounted) is refused by every flow before the
// question, with the volume named; nothing is written. Once unmounted, the flow goes on.
TEST_F(Repartition, MountedVolumesAreRefusedByName) {
    addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs);
    show();
    const Sector before = infoSector();
    const std::vector<uint8_t> settings = settingsArea();
    std::string error;
    ASSERT_TRUE(machine().setMounted(stick, true, &error)) << error;
    const std::optional<char16_t> letter = machine().diskLetter(stick);
    ASSERT_TRUE(letter);
    const QString expected = "Volumes of the device are in use; nothing was written. Unmount first: " +
                             QString(QChar(*letter)) + ":";
    window->multiCdSlider(1)->setValue(1);
    form().RBPublic->setChecked(true);
    for (QPushButton* button : {form().btnPartitionPartition, form().btnMCDDoPartition, form().btnStatusPartition}) {
        SCOPED_TRACE(button->objectName().toStdString());
        dialogs.clear();
        button->click();
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].kind, ui::ScriptedDialogs::Kind::Message);
        EXPECT_EQ(dialogs.shown()[0].text, expected);
        EXPECT_EQ(infoSector(), before);
        EXPECT_EQ(settingsArea(), settings);
        expectIdle();
    }
    ASSERT_TRUE(machine().setMounted(stick, false, &error)) << error;
    dialogs.clear();
    dialogs.answerConfirm(false);
    form().btnStatusPartition->click();
    ASSERT_EQ(dialogs.shown().size(), 1u) << dialogs.shown().back().text.toStdString();
    EXPECT_EQ(dialogs.shown()[0].kind, ui::ScriptedDialogs::Kind::Confirm);
}

// A stick that stops answering a quarter into the restore: once a whole command's tries
// have timed out nothing more is sent; a few slow tries alone are retried as ever.
TEST_F(Repartition, AStickThatStopsAnsweringGetsNoMoreWrites) {
    const QString& lost = kDeviceLost;
    const QString restoreFailed = restoreFailedText();
    const struct {
        const char* fault;
        std::vector<QString> expected;
    } cases[] = {{"timeout-after 5200", {lost, restoreFailed, kDone}}, {"timeout-after 5200 for 3", {kDone}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        window.reset();
        addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs, "F");
        const std::vector<uint8_t> images = fillCdArea(kStep);
        show();
        ASSERT_NO_FATAL_FAILURE(setFault(c.fault));
        const uint64_t started = machine().virtualMilliseconds();
        dialogs.answerConfirm(true);
        form().btnPartitionPartition->click();
        ASSERT_NO_FATAL_FAILURE(setFault(nullptr));
        EXPECT_EQ(messages(), c.expected);
        // The save's reads pause 100 ms each; the silence costs one command's 20 tries of 10 s.
        EXPECT_LT(machine().virtualMilliseconds() - started, uint64_t{20} * 60 * 1000);
        EXPECT_TRUE(dumpFile() == images);
        expectIdle();
    }
}

// A write fails and the stick then cannot be opened again: it is taken as gone, though its
// handle did not say so, and nothing more is sent to it.
TEST_F(Repartition, AStickThatCannotBeOpenedAgainGetsNoMoreWrites) {
    addDrive(kSmallTotal, 0, 0);
    show();
    const std::vector<uint8_t> settings = settingsArea();
    ASSERT_NO_FATAL_FAILURE(setFault("fail-write 7 0"));
    bool locked = false;
    QObject::connect(form().GaugeProcess, &QProgressBar::valueChanged, [&](int v) {
        if (v != 90 || locked) return;
        locked = true;  // from here on the drive opens for nobody
        setSettings([](sim::MachineSettings& m) { m.elevated = false; });
    });
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();
    setSettings([](sim::MachineSettings& m) { m.elevated = true; });
    ASSERT_NO_FATAL_FAILURE(setFault(nullptr));

    ASSERT_TRUE(locked);
    EXPECT_EQ(messages(), (std::vector<QString>{kDeviceLost, kDone}));
    EXPECT_EQ(settingsArea(), settings) << "the settings area was written after the stick was gone";
}

// Record 5 goes out with the cleared block: whichever of its writes fails, the settings area
// still holds record 5 with the fixed mark, the old one or the new one.
TEST_F(Repartition, SettingsRecordSurvivesAFailingSettingsWrite) {
    const uint32_t start = kSmallTotal - 2 * kUnit - kStep;
    for (const char* fault : {"fail-write 5 0", "fail-write 5 1", "fail-write 5 16"}) {
        SCOPED_TRACE(fault);
        window.reset();
        addDrive(kSmallTotal, start, kStep, {1, 1}, "F");
        show();
        ASSERT_NO_FATAL_FAILURE(setFault(fault));
        dialogs.answerConfirm(true);
        form().btnPartitionPartition->click();
        ASSERT_NO_FATAL_FAILURE(setFault(nullptr));
        const std::vector<uint8_t> area = settingsArea();
        std::size_t slot = 0;
        while (slot < 8 && area[512 * slot] != 5) ++slot;
        ASSERT_LT(slot, 8u) << "record 5 lost";
        EXPECT_EQ(area[512 * slot + sim::record5::kFixedOffset], sim::record5::kFixedMark);
    }
}

// Marks of discs the new layout drops are cleared, so a new disc in their place is no
// fixed one; the discs kept keep theirs.
TEST_F(Repartition, MarksOfDroppedDiscsAreCleared) {
    struct Case {
        const char* name;
        std::array<uint8_t, 7> cdExtra;
        QPushButton* Ui::TFm_Main::*button;
    } cases[] = {
        // Both images travel, but the new CD area lists the first disc only.
        {"multi-function", kTwoDiscs, &Ui::TFm_Main::btnPartitionPartition},
        // A one-disc area whose record still marks a second disc from an earlier layout.
        {"multi-CD", {1, 1}, &Ui::TFm_Main::btnMCDDoPartition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        addDrive(kSmallTotal, 0, 8 * kStep, c.cdExtra, "FF");
        show();
        window->multiCdSlider(2)->setValue(2);
        dialogs.answerConfirm(true);
        (form().*c.button)->click();
        EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
        const std::vector<uint8_t> settings = settingsArea();
        EXPECT_EQ(settings[sim::record5::kFixedOffset], sim::record5::kFixedMark);
        EXPECT_EQ(settings[sim::record5::kFixedOffset + 1], 0);
        EXPECT_EQ(window->DriveLayout.cdSlots[1].fixed, 0);
    }
}

TEST_F(Repartition, SinglePartitionLayouts) {
    // A 4 GiB stick in units of 8,192 sectors: the settings area one unit below the top unit, then
    // either the public disk from sector 0 up to it (the two units outside it), or the
    // reserved unit and the security disk from sector 0 up to that (no public disk, all
    // sectors outside it), read-only by bit 7 of its extra byte.
    struct Case {
        const char* name;
        QRadioButton* Ui::TFm_Main::*radio;
        Sector written;
        uint8_t fatArea;
        uint32_t fatSectors;
    } cases[] = {{"public", &Ui::TFm_Main::RBPublic, spelledInfoSector(16384, {{8372224, 8192, 5}}), 7, 8372224},
                 {"security", &Ui::TFm_Main::RBSecurity,
                  spelledInfoSector(8388608, {{8372224, 8192, 5}, {8364032, 8192, 2}, {0, 8364032, 3, {0}}}), 3,
                  8364032},
                 {"read-only", &Ui::TFm_Main::RBReadonly,
                  spelledInfoSector(8388608, {{8372224, 8192, 5}, {8364032, 8192, 2}, {0, 8364032, 3, {0x80}}}), 3,
                  8364032}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        // A fixed second disc alone does not stop the flow; it goes with the CD area.
        addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs, "-F");
        show();
        (form().*c.radio)->setChecked(true);
        dialogs.answerConfirm(true);
        form().btnStatusPartition->click();

        EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
        EXPECT_EQ(infoSector(), c.written);
        const std::vector<uint8_t> settings = settingsArea();
        EXPECT_EQ(settings[0], 5);
        EXPECT_TRUE(std::all_of(settings.begin() + 13, settings.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_FALSE(form().GaugeProcess->isVisible());
        expectFat32(c.fatArea, c.fatSectors);
    }
}

// The single-partition flow leaves CBDevice usable: a selection made while it writes waits,
// and the gauge stays up until the flow itself takes it down.
TEST_F(Repartition, SelectionDuringTheSinglePartitionFlowLeavesTheGauge) {
    addDrive(kSmallTotal, 0, 0);
    show();
    form().RBPublic->setChecked(true);
    bool selected = false;
    std::vector<std::pair<int, bool>> progress;
    QObject::connect(form().GaugeProcess, &QProgressBar::valueChanged, [&](int v) {
        progress.emplace_back(v, form().GaugeProcess->isVisible());
        if (!selected && v > 0) {
            selected = true;
            emit form().CBDevice->activated(0);
        }
    });
    dialogs.answerConfirm(true);
    form().btnStatusPartition->click();

    ASSERT_TRUE(selected);
    EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[progress.size() - 2].first, 100);
    EXPECT_EQ(progress.back().first, 0) << "the flow resets the gauge at its end";
    for (const auto& [value, visible] : progress) {
        if (value > 0) {
            EXPECT_TRUE(visible) << "gauge hidden at " << value;
        }
    }
    QCoreApplication::processEvents();
    expectIdle();
}

TEST_F(Repartition, StatusSheetLeadsOnOrRefusesAFixedFirstDisc) {
    addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs, "F");
    show();
    const Sector before = infoSector();
    form().RBMultiFunction->setChecked(true);
    form().btnStatusPartition->click();
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(form().PCPartition->currentWidget(), form().TSRePartition);
    form().RBTesselDisk->setChecked(true);
    form().btnStatusPartition->click();
    EXPECT_EQ(form().PCPartition->currentWidget(), form().TSMultiCD);
    form().RBSecurity->setChecked(true);
    dialogs.answerConfirm(true);
    form().btnStatusPartition->click();
    EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSGG)});
    EXPECT_EQ(infoSector(), before);
}

constexpr uint32_t kCachingTotal = 0x3800000 + kUnit * 256;  // 29 GiB

TEST_F(Repartition, CachingLayoutAfterTheFirmwareTest) {
    // Below handshake level 2 the firmware is not asked: a drive without the feature in its
    // NFTL sector still gets the layout.
    const struct {
        uint8_t level;
        bool cachingFirmware;
    } cases[] = {{2, true}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        window.reset();
        addDrive(kCachingTotal, 0, 0, {}, {}, "KV611", [&](sim::StickConfig& s) {
            s.controller.handshakeLevel = c.level;
            s.controller.cachingFirmware = c.cachingFirmware;
        });
        show();
        form().RBQuickstash->setChecked(true);
        machine().resetCommandCounts();
        machine().recordCommands(true);
        dialogs.answerConfirm(true);
        form().btnStatusPartition->click();
        machine().recordCommands(false);

        EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
        // The settings area one unit below the top unit, the 8 GiB caching area below it; the
        // public disk is the rest from sector 0, so two units and the caching area lie outside.
        EXPECT_EQ(infoSector(), spelledInfoSector(16793600, {{60801024, 8192, 5}, {44023808, 16777216, 6}}));
        EXPECT_EQ(settingsArea()[sim::record5::kCachingOffset], sim::record5::kCachingMarker);
        // The firmware test comes before the entry table (64 bytes); the drive view's reading
        // afterwards has NFTL commands of its own.
        bool nftl = false;
        for (const sim::CommandRecord& r : machine().commandLog(stick)) {
            if (std::memcmp(r.cdb.data() + 12, "P.M.", 4) == 0 && r.dataLength == 64) break;
            nftl = nftl || std::memcmp(r.cdb.data() + 12, "NFTL", 4) == 0;
        }
        EXPECT_EQ(nftl, c.level >= 2);
        expectFat32(7, 44023808);
    }
}

TEST_F(Repartition, CachingRefusals) {
    struct Case {
        const char* name;
        uint32_t total;
        const char* controller;
        bool cachingFirmware;
        SlabwiseText message;
        bool asked;
    } cases[] = {
        {"other controller", kCachingTotal, "KV620", true, SlabwiseText::MSGM, false},
        {"drive at the floor", 0x3800000, "KV611", true, SlabwiseText::MSGL, true},
        {"firmware without caching", kCachingTotal, "KV611", false, SlabwiseText::MSGM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        addDrive(c.total, 0, 0, {}, {}, c.controller,
                 [&](sim::StickConfig& s) { s.controller.cachingFirmware = c.cachingFirmware; });
        show();
        const Sector before = infoSector();
        const std::vector<uint8_t> settings = settingsArea();
        form().RBQuickstash->setChecked(true);
        dialogs.answerConfirm(true);
        form().btnStatusPartition->click();
        EXPECT_EQ(messages(), std::vector<QString>{text(c.message)});
        EXPECT_EQ(dialogs.shown().size(), c.asked ? 2u : 1u);
        EXPECT_EQ(infoSector(), before);
        EXPECT_EQ(settingsArea(), settings);
        EXPECT_FALSE(form().GaugeProcess->isVisible());
    }
}

// ------------------------------------------------------------------ a stick in trouble

// The multi-function run that carries a fixed disc, on a stick that recovers within the
// retries of each command (the entry table's two tries, the restore's twenty) or not.
TEST_F(Repartition, AStickThatRecoversWithinTheRetriesIsLaidOut) {
    struct Case {
        const char* fault;
        bool laidOut;
        std::vector<QString> expected;
    } cases[] = {
        {"fail-subcode P.M. 0x02 for 1", true, {}},
        {"fail-write 1 0 for 19", true, {}},
        {"fail-write 1 0 for 20", false, {restoreFailedText(), kDone}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        window.reset();
        addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs, "F");
        const std::vector<uint8_t> images = fillCdArea(kStep);
        show();
        ASSERT_NO_FATAL_FAILURE(setFault(c.fault));
        dialogs.answerConfirm(true);
        form().btnPartitionPartition->click();
        ASSERT_NO_FATAL_FAILURE(setFault(nullptr));
        EXPECT_EQ(messages(), c.laidOut ? std::vector<QString>{text(SlabwiseText::MSG5)} : c.expected);
        expectIdle();
        // Written in every case: the settings area, then a CD area of exactly the fixed disc.
        EXPECT_EQ(infoSector(), spelledInfoSector(278528, {{8372224, 8192, 5}, {8110080, 262144, 1, {1, 1}}}));
        EXPECT_TRUE(dumpFile() == images) << "CD.DMP lost the images";
        EXPECT_EQ(readCdArea(kStep) == images, c.laidOut);
        EXPECT_EQ(fs::exists(toolFolder() / "CD.JNL"), !c.laidOut);
    }
}

// A real device change in the middle of the run (another disk pulled out by another
// process): the drive list waits for the run's end, and the run goes on on its own stick.
TEST_F(Repartition, ADiskPulledOutDuringTheRunLeavesTheRunAlone) {
    ASSERT_TRUE(machine().addUsbDisk("usb", {}));
    addDrive(kSmallTotal, 0, 8 * kStep, kTwoDiscs, "F");
    const std::vector<uint8_t> images = fillCdArea(kStep);
    show();
    bool pulled = false;
    QObject::connect(form().GaugeProcess, &QProgressBar::valueChanged, [&] {
        if (pulled) return;
        pulled = true;
        auto other = sim::Machine::open(machine().folder());  // as kvsim in another process
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->unplug("usb"));
        form().CBDevice->setItemText(0, "marker");
        machine().pollNotifications();  // the window hears of it now, in the middle of the run
        EXPECT_EQ(form().CBDevice->itemText(0), "marker") << "the list was rebuilt under the run";
    });
    dialogs.answerConfirm(true);
    form().btnPartitionPartition->click();
    ASSERT_TRUE(pulled);
    EXPECT_FALSE(machine().isPlugged("usb"));
    EXPECT_EQ(messages(), std::vector<QString>{text(SlabwiseText::MSG5)});
    expectIdle();
    // The settings area, then a CD area of exactly the fixed disc below it.
    EXPECT_EQ(infoSector(), spelledInfoSector(278528, {{8372224, 8192, 5}, {8110080, 262144, 1, {1, 1}}}));
    EXPECT_TRUE(readCdArea(kStep) == images);
    EXPECT_NE(form().CBDevice->itemText(0), "marker");  // rebuilt once the run was over
}

}  // namespace
}  // namespace swtest
