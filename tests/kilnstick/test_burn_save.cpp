// The save of an emulated disc to an image file on a simulated machine: the name rule,
// the overwrite question, the file's exact bytes, and every failure reported as one.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "tests/peertools.h"
#include "test_burn_image_support.h"

namespace kstest {
namespace {

// Drives the save button of the window against a simulated stick and compares the file on disk
// with sectors read back from the stick. A test lays out the stick and writes its volume first,
// then calls startWatched(), which empties the gauge record, then save(). The cases together pin
// the order of a run: name and drive checks, one question, opening the drive, creating the file,
// reading. That order decides whether a failed run leaves no file, an empty one or a partial one.
class SaveToFile : public ImageFlows {
protected:
    // Queues a single yes, which is enough because a run asks either the overwrite question or the
    // start question, not both. Clearing afterwards drops the texts of earlier runs while the
    // queued answer still counts, so seen() and messages() cover this run alone.
    void save(const QString& name, int item = 0) {
        form().CBISDevice->setCurrentIndex(item);
        form().EditSaveFileName->setText(name);
        dialogs.answerConfirm(true);
        dialogs.clear();
        form().BTNBurnToFile->click();
    }
    fs::path target() const { return folder / "saved.iso"; }
};

TEST_F(SaveToFile, NameRuleAndQuestionComeBeforeAnythingOpens) {
    addStick("a", {.cdSectors = kFloorSectors});
    startWatched();
    // Starting the window may already have sent commands, so the count begins here; the zero below
    // then speaks for the cancelled saves alone.
    machine->resetCommandCounts();
    struct Case {
        QString typed, used;
    };
    // A name is kept when it is longer than three characters and ends in iso in either case, with
    // or without a dot: "abiso" stays, while the bare "iso" becomes "iso.iso". Another extension
    // is kept and extended, as in "a.img.iso".
    const Case cases[] = {
        {"abcd", "abcd.iso"},   {"iso", "iso.iso"},     {"a.iso", "a.iso"},       {"x.ISO", "x.ISO"},
        {"abiso", "abiso"},     {"a.img", "a.img.iso"}, {"disc.iSo", "disc.iSo"}, {"disc.iso.bak", "disc.iso.bak.iso"},
    };
    for (const Case& c : cases) {
        form().EditSaveFileName->setText(c.typed);
        dialogs = ScriptedDialogs{};
        dialogs.answerConfirm(false);
        form().BTNBurnToFile->click();
        // The completed name is put back into the edit before the question, so it stays there even
        // when the answer is no.
        EXPECT_EQ(form().EditSaveFileName->text(), c.used) << c.typed.toStdString();
        EXPECT_EQ(seen(), QStringList{"Start burning？"});
        EXPECT_FALSE(fs::exists(c.used.toStdString()));
    }
    EXPECT_EQ(machine->commandCount("a"), 0u);

    dialogs = ScriptedDialogs{};
    form().EditSaveFileName->clear();
    form().BTNBurnToFile->click();
    form().CBISDevice->setCurrentIndex(-1);
    form().EditSaveFileName->setText("x");
    form().BTNBurnToFile->click();
    EXPECT_EQ(seen(), (QStringList{"Please select the save file name！", "Please select REVA！"}));
    // The drive check comes before the name rule: with no drive selected, "x" does not gain its
    // extension.
    EXPECT_EQ(form().EditSaveFileName->text(), "x");
    EXPECT_TRUE(gauge.empty());
}

TEST_F(SaveToFile, AnExistingFileIsAskedAboutAndKeptOnCancel) {
    addStick("a", {.cdSectors = kFloorSectors});
    writeArea("a", 0, isoVolume(100));
    const std::vector<uint8_t> old = pattern(1000, 2);
    writeFile(target(), old);
    startWatched();
    form().EditSaveFileName->setText(q(target()));
    dialogs.answerConfirm(false);
    form().BTNBurnToFile->click();
    EXPECT_EQ(seen(), QStringList{"File already exists, overwrite the file？"});
    EXPECT_EQ(readFile(target()), old);

    save(q(target()));
    EXPECT_EQ(seen(), (QStringList{"File already exists, overwrite the file？", "Burning success！"}));
    // The old 1000 bytes are replaced by exactly 204800; comparing whole vectors also catches a
    // wrong length.
    EXPECT_EQ(readFile(target()), isoVolume(100));
}

TEST_F(SaveToFile, TheFileHoldsTheVolumeAndNothingRestarts) {
    struct Case {
        const char* what;
        CdLayout layout;
        int item;
        uint32_t start;
        uint32_t blocks;
        std::size_t fileBytes;
    };
    // A volume's size is its block count times 2048, but the file is not shorter than two pieces
    // of 64 KiB. 40 blocks are 81920 bytes, yet 131072 are saved, the last 49152 of them being
    // what follows the volume on the disc; 64 blocks fill the two pieces exactly.
    const Case cases[] = {
        {"100 blocks", {.cdSectors = kFloorSectors}, 0, 0, 100, 204800},
        {"40 blocks: the probe pieces whole", {.cdSectors = kFloorSectors}, 0, 0, 40, 131072},
        {"64 blocks", {.cdSectors = kFloorSectors}, 0, 0, 64, 131072},
        {"a fixed second disc", twoDiscs("-F"), 1, 6 * kUnitSectors, 1000, 2048000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        addStick("a", c.layout);
        writeArea("a", c.start, isoVolume(c.blocks));
        // A block is four sectors, so this pattern starts right behind the volume. Being nonzero
        // data, it shows up in a save that runs too far.
        writeArea("a", c.start + c.blocks * 4, pattern(256 * 1024, 5));  // what follows the volume
        startWatched();
        save(q(target()), c.item);
        EXPECT_EQ(seen(), (QStringList{"Start burning？", "Burning success！"}));
        EXPECT_EQ(readFile(target()), readArea("a", c.start, c.fileBytes));
        ASSERT_GE(gauge.size(), 2u);
        EXPECT_EQ(gauge[gauge.size() - 2], 100);
        EXPECT_EQ(gauge.back(), 0);
        EXPECT_TRUE(form().BTNBurnISO->isEnabled());
        EXPECT_FALSE(machine->controller("a")->pmOpen());
        EXPECT_EQ(restarts(), 0);
    }
}

TEST_F(SaveToFile, FailuresAreReportedAndLeaveWhatWasSaved) {
    const QString unreadable = "Read source CD/DVD error！";
    std::vector<uint8_t> tooLarge = isoVolume(100);
    // 688 MiB + 2 KiB: one block more than the disc holds.
    for (int i = 0; i < 4; ++i) tooLarge[16 * 2048 + 80 + i] = static_cast<uint8_t>((kFloorSectors / 4 + 1) >> (8 * i));
    struct Case {
        const char* what;
        std::vector<uint8_t> volume;
        const char* fault;
        QString message;
        std::size_t fileBytes;
    };
    // The pieces read before a failure stay in the file: the last case keeps three of 64 KiB,
    // 196608 bytes, out of a volume of 1024000.
    const Case cases[] = {
        {"no descriptor", std::vector<uint8_t>(65536, 0), nullptr, unreadable, 0},
        {"a volume larger than the disc", tooLarge, nullptr, unreadable, 0},
        {"the first read fails", isoVolume(500), "fail-read 1 0", unreadable, 0},
        {"a read in the middle fails", isoVolume(500), "fail-read 1 3", unreadable, 3 * 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        addStick("a", {.cdSectors = kFloorSectors});
        writeArea("a", 0, c.volume);
        startWatched();
        // Set only now, so that writing the volume and starting the window run without the fault.
        if (c.fault != nullptr) faults("a", c.fault);
        save(q(target()));
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{c.message});
        // The file is created before the first read, so it exists, empty, even when no descriptor
        // is found.
        ASSERT_TRUE(fs::exists(target()));
        EXPECT_EQ(fs::file_size(target()), c.fileBytes);
        EXPECT_EQ(std::count(gauge.begin(), gauge.end(), 100), 0);
        // A run that fails before any progress leaves no gauge values; one that had moved the
        // gauge must bring it back to 0.
        EXPECT_EQ(gauge.empty() ? 0 : gauge.back(), 0);
        EXPECT_FALSE(machine->controller("a")->pmOpen());
        EXPECT_TRUE(form().BTNBurnCD->isEnabled());
        EXPECT_EQ(restarts(), 0);
    }
}

TEST_F(SaveToFile, FilesThatCannotBeWrittenAreNeverASuccess) {
    addStick("a", {.cdSectors = kFloorSectors});
    writeArea("a", 0, isoVolume(100));
    fs::create_directories(folder / "dir.iso");
    // Opening a pipe for writing normally blocks until a reader appears, so a save that did so
    // would hang here instead of failing.
    ASSERT_EQ(::mkfifo((folder / "pipe.iso").c_str(), 0600), 0);
    startWatched();
    const QString cannot = "Save the file to read and write errors！";
    for (const fs::path& p : {folder / "missing" / "x.iso", folder / "dir.iso", folder / "pipe.iso"}) {
        save(q(p));
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{cannot}) << p;
    }
    EXPECT_FALSE(machine->controller("a")->pmOpen());

    // The file system takes fewer bytes than the volume holds.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // The limit lies inside the fourth piece: 196608 bytes fit, the full 204800 do not. Only the
    // soft limit is lowered, so it can be raised again without privileges.
    small.rlim_cur = 200000;
    // By default this signal ends the process when a write passes the limit; ignored, the write
    // returns an error that the save can report.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    save(q(target()));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning fail！"});
    // The short file is left in place, and the message differs from the one for a file that cannot
    // be opened.
    EXPECT_LT(fs::file_size(target()), 204800u);

    // The drive does not open for the save.
    setSettings([](sim::MachineSettings& s) { s.elevated = false; });
    save(q(folder / "other.iso"));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Read source CD/DVD error！"});
    // The drive is opened before the file is created, so this failure leaves no file, unlike a
    // failed read.
    EXPECT_FALSE(fs::exists(folder / "other.iso"));
}

// An image burned into the second disc of a stick is what the simulator's own extract finds
// there, and what a save of that disc gives back.
TEST_F(SaveToFile, BurnedImageExtractsAndSavesBackUnchanged) {
    addStick("a", twoDiscs());
    const std::vector<uint8_t> image = isoVolume(3000, 0, 21);
    startWatched();
    form().CBISDevice->setCurrentIndex(1);
    form().EditFileName->setText(q(file("disc.iso", image)));
    dialogs.answerConfirm(true);
    form().BTNBurnISO->click();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning success！"});
    save(q(target()), 1);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning success！"});

    const fs::path extracted = folder / "extracted.bin";
    const peer::Result r = peer::run({KVSIM_TOOL, "extract", (folder / "machine" / "a").string(), "disc", "2",
                                      extracted.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    // The extract holds the whole disc of 768 MiB, so only its first image.size() bytes are
    // compared below, while the saved file must match in length too.
    EXPECT_EQ(fs::file_size(extracted), 6ull * kUnitSectors * 512);
    EXPECT_TRUE(readFile(extracted, image.size()) == image);
    EXPECT_TRUE(readFile(target()) == image);
}

}  // namespace
}  // namespace kstest
