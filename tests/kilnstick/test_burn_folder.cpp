// The folder burn on a simulated stick: the folder streamed as an image into its disc,
// read back and checked by real ISO readers; every refusal and failure; the folder
// choice with its label and size.
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "test_burn_image_support.h"
#include "test_iso_support.h"

namespace kstest {
namespace {

using kilnstick::TFm_Main;
using kv::KilnstickText;

class FolderBurn : public ImageFlows {
protected:
    void SetUp() override {
        ImageFlows::SetUp();
        source = folder / "PHOTOS";
        fs::create_directories(source);
    }

    void chooseSourceFolder() { form().EditFolderName->setText(QString::fromStdString(source.string())); }

    // A small tree whose image spans several stages.
    void smallTree() {
        isotest::writeFile(source / "first.bin", 70000);
        isotest::writeFile(source / "notes.txt", 1234);
        isotest::writeFile(source / "sub" / "deeper" / "leaf.dat", 200000);
        isotest::writeFile(source / "sub" / "empty", 0);
    }

    // Chooses the folder and burns it onto CBISDevice's item `item`.
    void burn(int item = 0) {
        dialogs.answerPath(QString::fromStdString(source.string()));
        form().Button1->click();
        form().CBISDevice->setCurrentIndex(item);
        dialogs.answerConfirm(true);
        dialogs.clear();
        form().BTNBurnFolder->click();
    }

    fs::path source;
};

// The image lands sector for sector from the disc's first sector, readers take it and
// restore the folder; the gauge moves only with file data and ends back at 0.
TEST_F(FolderBurn, TheDiscHoldsAnImageThatReadersRestoreToTheFolder) {
    struct Case {
        const char* name;
        CdLayout layout;
        int item;
        uint32_t discStart;
        bool empty;  // an empty folder: 25 sectors in a single write
    };
    const Case cases[] = {
        {"single disc at the floor", {.cdSectors = kFloorSectors}, 0, 0, false},
        {"second of three discs", {.cdSectors = 8 * kUnitSectors, .config = 0x03, .discs = {1, 6, 1}}, 1, kUnitSectors,
         false},
        {"empty folder", {}, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (!c.empty) smallTree();
        addStick("stick", c.layout);
        startWatched();
        machine->recordCommands(true);
        burn(c.item);
        if (c.empty) {
            EXPECT_EQ(areaWrites("stick"), 1u);
        }

        EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(KilnstickText::MSG0Q)});
        EXPECT_EQ(form().EditCDLabel->text(), "PHOTOS");
        EXPECT_EQ(restarts(), 1);
        EXPECT_TRUE(form().PageControl->isEnabled());
        EXPECT_EQ(window->idleFlag, 1);
        ASSERT_GE(gauge.size(), 2u);
        EXPECT_EQ(gauge.back(), 0);
        EXPECT_EQ(gauge[gauge.size() - 2], 100);
        EXPECT_TRUE(std::is_sorted(gauge.begin(), gauge.end() - 1));

        isotest::FolderImage image;
        ASSERT_FALSE(kilnstick::buildFolderImage(source, isotest::kNow, image));
        EXPECT_EQ(form().LabelBurnFSSize->text(), sizeText(uint64_t{image.layout.imageSectors} * 2048));
        const std::vector<uint8_t> disc = readArea("stick", c.discStart, size_t{image.layout.imageSectors} * 2048);
        const fs::path iso = folder / "read-back.iso";
        writeFile(iso, disc);
        isotest::checkImageWithPeers(iso, image, source, folder / "peers", "PHOTOS");
        TearDown();
    }
}

TEST_F(FolderBurn, RefusalsBeforeTheDriveIsTouchedAndOnTheDisc) {
    struct Case {
        const char* name;
        CdLayout layout;
        int item;
        std::function<void()> prepare;
        KilnstickText message;
        bool confirmed;  // the run came as far as the confirmation
    };
    const auto chooseSource = [this] { chooseSourceFolder(); };
    const Case cases[] = {
        {"no disc", {.cdSectors = 0}, -1, chooseSource, KilnstickText::MSG0C, false},
        {"no folder", {}, 0, [] {}, KilnstickText::MSG09, false},
        {"folder gone",
         {},
         0,
         [this] { form().EditFolderName->setText(QString::fromStdString((source / "gone").string())); },
         KilnstickText::MSG08,
         false},
        {"fixed disc",
         {.cdSectors = 8 * kUnitSectors, .config = 0x03, .discs = {1, 6, 1}, .fixed = std::string("\0F", 2)},
         1,
         chooseSource,
         KilnstickText::MSG0I, true},
        {"below the floor", {.cdSectors = kFloorSectors - 1}, 0, chooseSource, KilnstickText::MSG0H, true},
        {"image larger than the disc",
         {.cdSectors = kFloorSectors},
         0,
         [this] {
             chooseSourceFolder();
             isotest::writeFile(source / "big.bin", 0);
             ASSERT_EQ(::truncate((source / "big.bin").c_str(), 721420288), 0);  // sparse
         },
         KilnstickText::MSG0M, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.layout.cdSectors != 0) addStick("stick", c.layout);
        startWatched();
        c.prepare();
        if (c.item >= 0) form().CBISDevice->setCurrentIndex(c.item);
        const uint32_t discStart = window->driveListRows[std::max(c.item, 0)].discStartSector;
        const std::vector<uint8_t> before = c.layout.cdSectors != 0 ? readArea("stick", discStart, 512 * 512) : std::vector<uint8_t>();
        machine->resetCommandCounts();
        dialogs.answerConfirm(true);
        dialogs.clear();
        form().BTNBurnFolder->click();
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(c.message)});
        EXPECT_EQ(dialogs.shown().front().kind == ui::ScriptedDialogs::Kind::Confirm, c.confirmed);
        if (c.layout.cdSectors != 0) {
            if (!c.confirmed) {
                EXPECT_EQ(machine->commandCount("stick"), 0u);
            }
            EXPECT_EQ(readArea("stick", discStart, 512 * 512), before);
            EXPECT_EQ(restarts(), 0);
        }
        EXPECT_TRUE(form().PageControl->isEnabled());
        EXPECT_EQ(form().ProgressBar->value(), 0);
        TearDown();
    }
}

TEST_F(FolderBurn, CancelOpensNothing) {
    smallTree();
    addStick("stick", {});
    startWatched();
    chooseSourceFolder();
    machine->resetCommandCounts();
    dialogs.answerConfirm(false);
    dialogs.clear();
    form().BTNBurnFolder->click();
    EXPECT_TRUE(dialogs.messages().empty());
    EXPECT_EQ(machine->commandCount("stick"), 0u);
    EXPECT_EQ(form().EditCDLabel->text(), "PHOTOS");  // filled before the confirmation
}

// A file that changes after the scan would leave a disc that does not hold the folder: the
// run fails, names the file and does not restart the drive.
TEST_F(FolderBurn, ASourceFileChangingDuringTheBurnFailsTheRunAndIsNamed) {
    isotest::writeFile(source / "first.bin", 70000);
    isotest::writeFile(source / "sub" / "changing.bin", 5000);
    addStick("stick", {});
    startWatched();
    bool lockedDuringTheRun = false;
    // The first message-loop step comes after the first piece of file data.
    QTimer::singleShot(0, [&] {
        lockedDuringTheRun = !form().PageControl->isEnabled() && window->idleFlag == 0;
        isotest::writeFile(source / "sub" / "changing.bin", 4000);
    });
    burn();
    ASSERT_EQ(dialogs.messages().size(), 1u);
    const QString message = dialogs.messages().front();
    EXPECT_TRUE(message.startsWith(text(KilnstickText::MSG0P) + "\n")) << message.toStdString();
    EXPECT_TRUE(message.contains(QString::fromStdString((source / "sub" / "changing.bin").string())))
        << message.toStdString();
    EXPECT_TRUE(lockedDuringTheRun);
    EXPECT_EQ(restarts(), 0);
    EXPECT_TRUE(form().PageControl->isEnabled());
    EXPECT_EQ(form().ProgressBar->value(), 0);
}

TEST_F(FolderBurn, AFailedWriteEndsWithBurningFailAndNoRestart) {
    smallTree();
    addStick("stick", {});
    sim::StickFaults faults;
    faults.failWrites = sim::StickFaults::AreaFault{1, 2};
    std::string error;
    ASSERT_TRUE(machine->setFaults("stick", faults, &error)) << error;
    startWatched();
    burn();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(KilnstickText::MSG0P)});
    EXPECT_EQ(restarts(), 0);
    EXPECT_EQ(form().ProgressBar->value(), 0);
}

// A file of 4 GiB shows the fixed message both when chosen and when burnt; nothing opens.
// Other folders that cannot become an image say why and where.
TEST_F(FolderBurn, FoldersThatCannotBecomeAnImage) {
    addStick("stick", {});
    startWatched();
    isotest::writeFile(source / "huge.bin", 0);
    ASSERT_EQ(::truncate((source / "huge.bin").c_str(), 4294967296), 0);  // sparse
    dialogs.answerPath(QString::fromStdString(source.string()));
    form().Button1->click();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{TFm_Main::kFolderFileTooLarge});
    EXPECT_EQ(form().LabelBurnFSSize->text(), "N/A");
    machine->resetCommandCounts();
    dialogs.clear();
    dialogs.answerConfirm(true);
    form().BTNBurnFolder->click();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"檔案大小超過 4G."});
    EXPECT_EQ(machine->commandCount("stick"), 0u);

    fs::remove(source / "huge.bin");
    fs::create_symlink(source / "nowhere", source / "dangling");
    dialogs.clear();
    dialogs.answerCancel();
    form().Button1->click();
    ASSERT_EQ(dialogs.messages().size(), 1u);
    EXPECT_TRUE(dialogs.messages().front().startsWith(text(KilnstickText::MSG0K) + "\n"));
    EXPECT_TRUE(dialogs.messages().front().contains("dangling"));
    EXPECT_EQ(form().LabelBurnFSSize->text(), "N/A");

    // A file nobody can read, not even root: the burn names it before the drive opens.
    fs::remove(source / "dangling");
    fs::create_symlink("/proc/sys/vm/drop_caches", source / "locked");
    machine->resetCommandCounts();
    dialogs.clear();
    dialogs.answerConfirm(true);
    form().BTNBurnFolder->click();
    ASSERT_EQ(dialogs.messages().size(), 1u);
    EXPECT_TRUE(dialogs.messages().front().startsWith(text(KilnstickText::MSG0K) + "\n"));
    EXPECT_TRUE(dialogs.messages().front().contains("locked"));
    EXPECT_EQ(machine->commandCount("stick"), 0u);
}

TEST_F(FolderBurn, TheLabelBoxAndTheSizeOfTheFolderChoice) {
    struct LabelCase {
        const char* path;
        const char* label;
    };
    for (const LabelCase& c : {LabelCase{"/media/user/PHOTOS", "PHOTOS"}, LabelCase{"/", ""},
                               LabelCase{"/media/user/", ""}, LabelCase{"PHOTOS", "PHOTOS"}})
        EXPECT_EQ(TFm_Main::folderLabel(c.path), c.label) << c.path;

    smallTree();
    addStick("stick", {});
    startWatched();
    // Nothing chosen yet: the size stays N/A and nothing is asked.
    dialogs.answerCancel();
    form().Button1->click();
    EXPECT_EQ(form().LabelBurnFSSize->text(), "N/A");
    EXPECT_TRUE(dialogs.messages().empty());

    // A choice replaces a typed label; a cancelled choice keeps the folder and shows its size again.
    form().EditCDLabel->setText("TYPED");
    dialogs.answerPath(QString::fromStdString(source.string()));
    form().Button1->click();
    EXPECT_EQ(form().EditCDLabel->text(), "PHOTOS");
    const QString size = form().LabelBurnFSSize->text();
    EXPECT_NE(size, "N/A");
    isotest::writeFile(source / "more.bin", 3 << 20);
    form().EditCDLabel->setText("MY DISC");
    dialogs.answerCancel();
    form().Button1->click();
    EXPECT_EQ(form().EditFolderName->text(), QString::fromStdString(source.string()));
    EXPECT_EQ(form().EditCDLabel->text(), "MY DISC");
    EXPECT_NE(form().LabelBurnFSSize->text(), size);

    // A typed label names the volume.
    dialogs.answerConfirm(true);
    dialogs.clear();
    form().BTNBurnFolder->click();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(KilnstickText::MSG0Q)});
    const std::vector<uint8_t> descriptor = readArea("stick", 16 * 4, 2048);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(descriptor.data() + 40), 32), "MY DISC" + std::string(25, ' '));
}

// A device change while the question is open rebuilds the lists: the run must not burn
// whatever disc has come to stand at the chosen place.
TEST_F(FolderBurn, ADeviceChangeDuringTheQuestionEndsTheRun) {
    smallTree();
    addStick("a", {});
    addStick("b", {});
    startWatched();
    ASSERT_EQ(form().CBISDevice->count(), 2);
    const kv::DriveRecord& first = window->driveList[window->driveListRows[0].targetDriveIndex];
    const std::string gone = std::u16string(first.interfacePath) == machine->cdromInterfacePath("a") ? "a" : "b";
    const std::string stays = gone == "a" ? "b" : "a";
    hooked.onConfirm = [&] {
        ASSERT_TRUE(machine->unplug(gone));
        machine->pollNotifications();
    };
    machine->recordCommands(true);
    burn(0);
    EXPECT_EQ(form().CBISDevice->count(), 1);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(KilnstickText::MSG0C)});
    EXPECT_EQ(areaWrites(stays), 0u);
}

}  // namespace
}  // namespace kstest
