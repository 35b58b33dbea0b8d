// The disc copy on a simulated machine: an optical drive's volume, sized by its own
// descriptors, written into an emulated disc; the checks, refusals and failures.
#include <QComboBox>
#include <QLineEdit>

#include "tests/peertools.h"

#include "test_burn_image_support.h"

namespace kstest {
namespace {

// Each test adds the stick and the drives first, then calls startWatched, then runs copy.
// sourceItem reads the running window's lists, so it works only after startWatched. Results are
// judged from the dialogs, the gauge values, the restart count and the stick's sectors read back.
class DiscCopy : public ImageFlows {
protected:
    // An empty volume leaves config.image unset, which gives a drive without a disc. The refusal
    // test relies on that for its "no disc in the drive" case.
    void addDisc(const std::string& name, const std::vector<uint8_t>& volume) {
        sim::OpticalConfig config;
        if (!volume.empty()) config.image = file(name + ".iso", volume);
        std::string error;
        ASSERT_TRUE(machine->addOpticalDrive(name, config, &error)) << error;
    }

    // The CBCDS item of a drive's CD-ROM volume.
    int sourceItem(const std::string& name) {
        // Without a letter the loop never runs, so the helper records a failure and returns -1.
        // Rows of CBCDS are matched through driveListRows, which maps a row to its entry in
        // driveList; a row number is not a driveList index.
        const std::optional<char16_t> letter = machine->cdromLetter(name);
        for (int i = 0; letter && i < form().CBCDS->count(); ++i)
            if (window->driveList[window->driveListRows[i].sourceDriveIndex].driveLetter[0] == *letter) return i;
        ADD_FAILURE() << "no list item for " << name;
        return -1;
    }

    // An index of -1 clears the combo box selection, which is how the tests leave out a target or
    // a source. Clearing the dialogs last, just before the click, means that what they show
    // afterwards comes from this copy.
    void copy(int target, int source) {
        form().CBISDevice->setCurrentIndex(target);
        form().CBCDS->setCurrentIndex(source);
        dialogs.answerConfirm(true);
        dialogs.clear();
        form().BTNBurnCD->click();
    }
};

// Whole pieces from the disc's first sector on; the last piece only as far as the volume,
// except that the two probe pieces are always written whole.
TEST_F(DiscCopy, TheDiscReceivesExactlyTheVolumeAndTheDeviceRestarts) {
    // Everything but block 40 is pattern data, so a piece that was skipped or zeroed shows up in
    // the comparison. Block 40 lies in the second 32-block piece (blocks 32 to 63), and its
    // partition, start 30 and length 70, ends the volume at block 100, or 204800 bytes.
    std::vector<uint8_t> udf = pattern(100 * 2048, 11);
    const std::vector<uint8_t> descriptor = udfVolume(40, "+NSR02", 30, 70);
    std::memcpy(udf.data() + 40 * 2048, descriptor.data() + 40 * 2048, 2048);
    struct Case {
        const char* what;
        CdLayout layout;
        int item;
        uint32_t start;
        std::vector<uint8_t> volume;
        std::size_t volumeBytes;
        std::size_t written;  // bytes from the disc's start that the copy wrote
    };
    // A piece is 65536 bytes, or 32 blocks of 2048. 100 blocks make three whole pieces (196608
    // bytes) and a last one of 8192. 40 blocks fill 81920 bytes, yet both probe pieces are
    // written, so written is 131072 and the 49152 bytes between must be zeros.
    const Case cases[] = {
        {"100 blocks", {.cdSectors = kFloorSectors}, 0, 0, isoVolume(100), 204800, 204800},
        {"40 blocks: the probe pieces only", {.cdSectors = kFloorSectors}, 0, 0, isoVolume(40), 81920, 131072},
        {"4 MiB", {.cdSectors = kFloorSectors}, 0, 0, isoVolume(2048), 4 << 20, 4 << 20},
        {"UDF sized from the second piece", {.cdSectors = kFloorSectors}, 0, 0, udf, 204800, 204800},
        {"second of two discs", twoDiscs(), 1, 6 * kUnitSectors, isoVolume(100), 204800, 204800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One fixture object serves the whole loop, so each case tears it down and sets it up
        // again to start with a new machine. Ending on SetUp leaves the framework's own final
        // TearDown something to match.
        TearDown();
        SetUp();
        addStick("a", c.layout);
        addDisc("dvd", c.volume);
        // The old content reaches one piece beyond what the copy should write. It makes zeros
        // after a short volume provably the copy's work, and the extra 65536 bytes reveal a write
        // that runs too far.
        const std::vector<uint8_t> before = pattern(c.written + 65536, 99);
        writeArea("a", c.start, before);
        startWatched();
        copy(c.item, sourceItem("dvd"));
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning success！"});
        const std::vector<uint8_t> disc = readArea("a", c.start, before.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of bytes.
        EXPECT_TRUE(slice(disc, 0, c.volumeBytes) == slice(c.volume, 0, c.volumeBytes));
        // What the probe held beyond a short volume: zeros.
        EXPECT_EQ(slice(disc, c.volumeBytes, c.written - c.volumeBytes), std::vector<uint8_t>(c.written - c.volumeBytes, 0));
        EXPECT_TRUE(slice(disc, c.written, 65536) == slice(before, c.written, 65536));
        // The second disc starts at 6 * kUnitSectors. The first disc was never filled, so its
        // first piece must still read as zeros; a copy that ignored the disc's start would land
        // there.
        if (c.start != 0) {
            EXPECT_EQ(readArea("a", 0, 65536), std::vector<uint8_t>(65536, 0));
        }
        ASSERT_GE(gauge.size(), 2u);
        EXPECT_EQ(gauge.back(), 0);
        EXPECT_TRUE(form().BTNBurnCD->isEnabled());
        EXPECT_FALSE(machine->controller("a")->pmOpen());
        EXPECT_EQ(restarts(), 1);
    }
}

// mkudffs lays its descriptor sequence out at block 96, past the two probe pieces; the
// anchor at block 256 names it. The volume ends where udfinfo says the partition ends.
TEST_F(DiscCopy, AUdfDiscOfMkudffsIsCopiedAndSavedBackAsFarAsItsPartitionReaches) {
    const fs::path image = folder / "udf.img";
    std::vector<uint8_t> filler = pattern(4 << 20, 21);  // old bytes the layout leaves as they are
    writeFile(image, filler);
    const std::string mkudffs = peer::find("mkudffs"), udfinfo = peer::find("udfinfo");
    ASSERT_FALSE(mkudffs.empty() || udfinfo.empty()) << "udftools is missing";
    ASSERT_EQ(peer::run({mkudffs, "--media-type=hd", "--blocksize=2048", "--udfrev=1.50", "--label=ANCHORED",
                         image.string()}).status, 0);
    const peer::Result info = peer::run({udfinfo, image.string()});
    ASSERT_EQ(info.status, 0) << info.output;
    // The partition's line is recognised by its type, which stands after the numbers, so the
    // search goes back from there to the nearest "start=" before scanning both values.
    const std::size_t at = info.output.find(", type=PSPACE");
    ASSERT_NE(at, std::string::npos) << info.output;
    const std::size_t line = info.output.rfind("start=", at);
    unsigned start = 0, length = 0;
    ASSERT_EQ(std::sscanf(info.output.c_str() + line, "start=%u, blocks=%u", &start, &length), 2) << info.output;
    const std::size_t volumeBytes = std::size_t{start + length} * 2048;
    const std::vector<uint8_t> volume = readFile(image);
    // There must be bytes behind the partition's end, or the check that the copy stops there would
    // compare nothing.
    ASSERT_LT(volumeBytes, volume.size());

    addStick("a", {.cdSectors = kFloorSectors});
    sim::OpticalConfig config;
    config.image = image;
    std::string error;
    ASSERT_TRUE(machine->addOpticalDrive("dvd", config, &error)) << error;
    // The seed differs from the image filler's 21, so in the tail the stick's old bytes can be
    // told from image bytes copied by mistake.
    const std::vector<uint8_t> before = pattern(volume.size(), 99);
    writeArea("a", 0, before);
    startWatched();
    copy(0, sourceItem("dvd"));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning success！"});
    const std::vector<uint8_t> disc = readArea("a", 0, volume.size());
    EXPECT_TRUE(slice(disc, 0, volumeBytes) == slice(volume, 0, volumeBytes));
    EXPECT_TRUE(slice(disc, volumeBytes, volume.size() - volumeBytes) ==
                slice(before, volumeBytes, volume.size() - volumeBytes));

    const fs::path saved = folder / "saved.iso";
    form().EditSaveFileName->setText(q(saved));
    dialogs.answerConfirm(true);
    dialogs.clear();
    form().BTNBurnToFile->click();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning success！"});
    // Comparing the whole file also checks its length: the save must stop at the partition's end
    // and not run on to the end of the disc.
    EXPECT_TRUE(readFile(saved) == slice(volume, 0, volumeBytes));
}

TEST_F(DiscCopy, GaugeCountsThePiecesAfterTheProbeOnceThereAreAHundred) {
    addStick("a", {.cdSectors = kFloorSectors});
    // 3328 blocks are 104 pieces. The 102 after the probe move the gauge through 1 to 100 one step
    // at a time, with no value repeated, before it returns to 0.
    addDisc("dvd", isoVolume(2 * 32 + 102 * 32));  // 2 probe pieces and 102 more
    startWatched();
    copy(0, sourceItem("dvd"));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning success！"});
    std::vector<int> expected;
    for (int v = 1; v <= 100; ++v) expected.push_back(v);
    expected.push_back(0);
    EXPECT_EQ(gauge, expected);

    TearDown();
    SetUp();
    addStick("a", {.cdSectors = kFloorSectors});
    // 2048 blocks are 64 pieces, leaving 62 after the probe. Below a hundred there are no
    // intermediate steps, just the full gauge and the reset.
    addDisc("dvd", isoVolume(2048));  // 62 pieces after the probe
    startWatched();
    copy(0, sourceItem("dvd"));
    EXPECT_EQ(gauge, (std::vector<int>{100, 0}));
}

TEST_F(DiscCopy, ChecksComeBeforeAnythingOpens) {
    addStick("a", twoDiscs());
    addDisc("dvd", isoVolume(100));
    startWatched();
    // Starting the window may already have sent commands, so the counts are reset here for the
    // later zero checks to cover the attempted copies alone.
    machine->resetCommandCounts();
    const QString same = "Soure file and selected REVA can't be the same！";
    // The stick's own emulated CD-ROM is listed as a source too; no disc of it may be copied onto itself.
    for (int disc : {0, 1}) {
        copy(disc, sourceItem("a"));
        EXPECT_EQ(seen(), QStringList{same});
    }
    // seen() includes questions as well as messages, so a list with one refusal proves that "Start
    // burning？" was not asked.
    copy(-1, sourceItem("dvd"));
    EXPECT_EQ(seen(), QStringList{"Please select REVA！"});
    copy(0, -1);
    EXPECT_EQ(seen(), QStringList{"Please select source CD/DVD！"});
    form().CBCDS->setCurrentIndex(sourceItem("dvd"));
    // The refused copies above never reached the question, so their yes answers must not linger
    // and stand in for the no given here.
    dialogs = ScriptedDialogs{};
    dialogs.answerConfirm(false);
    form().BTNBurnCD->click();
    EXPECT_EQ(seen(), QStringList{"Start burning？"});
    EXPECT_EQ(machine->commandCount("a"), 0u);
    EXPECT_TRUE(gauge.empty());

    // The source goes missing; then the target cannot be opened for writing.
    ASSERT_TRUE(machine->unplug("dvd"));
    // No notification is polled after the unplug, so the list still names the drive and the copy
    // fails on reading it. The drive is plugged in again before the next attempt so that the
    // target is what fails there.
    copy(0, form().CBCDS->currentIndex());
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Read source CD/DVD error！"});
    ASSERT_TRUE(machine->plug("dvd"));
    setSettings([](sim::MachineSettings& s) { s.elevated = false; });
    copy(0, form().CBCDS->currentIndex());
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Read REVA error！"});
    EXPECT_EQ(machine->commandCount("a"), 0u);
}

TEST_F(DiscCopy, RefusedCopiesWriteNothingShowTheFullGaugeAndDoNotRestart) {
    struct Case {
        const char* what;
        CdLayout layout;
        int item;
        std::vector<uint8_t> volume;
        QString message;
    };
    const QString unreadable = "Read source CD/DVD error！";
    // The last case promises 352256 blocks, 721420288 bytes, but holds just 40, which avoids
    // building the full volume. It shows that a volume of exactly the disc's size is refused too.
    const Case cases[] = {
        {"fixed disc", twoDiscs("-F"), 1, isoVolume(100), "CD/DVD Write protect!"},
        {"no descriptor", {.cdSectors = kFloorSectors}, 0, std::vector<uint8_t>(200 * 2048, 0), unreadable},
        {"UDF 2.00", {.cdSectors = kFloorSectors}, 0, udfVolume(20, "+NSR03", 0, 100), unreadable},
        {"no disc in the drive", {.cdSectors = kFloorSectors}, 0, {}, unreadable},
        {"below the floor", {.cdSectors = kFloorSectors - 1}, 0, isoVolume(100), "Not support！"},
        {"volume as large as the disc", {.cdSectors = kFloorSectors}, 0, isoVolume(721420288 / 2048, 40 * 2048),
         "Source CD/DVD size larger than REVA！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        addStick("a", c.layout);
        addDisc("dvd", c.volume);
        startWatched();
        machine->recordCommands(true);
        copy(c.item, sourceItem("dvd"));
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{c.message});
        EXPECT_EQ(areaWrites("a"), 0u);
        EXPECT_EQ(gauge, (std::vector<int>{100, 0}));
        EXPECT_FALSE(machine->controller("a")->pmOpen());
        EXPECT_TRUE(form().PageControl->isEnabled());
        EXPECT_EQ(restarts(), 0);
    }
}

TEST_F(DiscCopy, FailuresInTheMiddleKeepWhatWasWrittenAndDoNotRestart) {
    struct Case {
        const char* what;
        std::vector<uint8_t> volume;
        const char* fault;
        QString message;
        std::size_t written;
    };
    // The last number of fail-write counts pieces from zero: 1 fails the second piece, leaving
    // 65536 bytes, and 3 fails the fourth, leaving 3 * 65536. In the early end, 70 blocks cover
    // the two probe pieces and 6 blocks of the third, which is not written even in part.
    const Case cases[] = {
        {"the second probe piece is not written", isoVolume(200), "fail-write 1 1", "Burning fail！", 65536},
        {"a later piece is not written", isoVolume(200), "fail-write 1 3", "Burning fail！", 3 * 65536},
        // The descriptor promises 200 blocks, the disc gives 70: nothing stands in for the rest,
        // and with the probe pieces written the stick's old disc is gone: the burn failed.
        {"the disc ends early", isoVolume(200, 70 * 2048), nullptr, "Burning fail！", 131072},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        addStick("a", {.cdSectors = kFloorSectors});
        addDisc("dvd", c.volume);
        if (c.fault != nullptr) faults("a", c.fault);
        startWatched();
        copy(0, sourceItem("dvd"));
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{c.message});
        clearFaults("a");
        // 400 KiB is the full length of the promised 200 blocks. The disc held zeros before, so
        // anything but zeros behind the written part is a stray write.
        const std::vector<uint8_t> disc = readArea("a", 0, 400 * 1024);
        EXPECT_TRUE(slice(disc, 0, c.written) == slice(c.volume, 0, c.written));
        EXPECT_EQ(slice(disc, c.written, disc.size() - c.written), std::vector<uint8_t>(disc.size() - c.written, 0));
        EXPECT_EQ(gauge.back(), 0);
        EXPECT_EQ(std::count(gauge.begin(), gauge.end(), 100), 1);
        EXPECT_EQ(restarts(), 0);
    }
}

// A device change while the question is open: a source list that no longer names the
// chosen drive asks for the source again, and nothing reaches the target.
TEST_F(DiscCopy, ASourceGoneDuringTheQuestionAsksForTheSource) {
    addStick("a", {.cdSectors = kFloorSectors});
    addDisc("dvd1", isoVolume(100));
    addDisc("dvd2", isoVolume(100));
    startWatched();
    const int chosenSource = sourceItem("dvd2");
    // Polling inside the question delivers the device change before the answer is handled. dvd1
    // stays in the list, so a copy that went by the row alone could take the wrong drive.
    hooked.onConfirm = [&] {
        ASSERT_TRUE(machine->unplug("dvd2"));
        machine->pollNotifications();
    };
    copy(0, chosenSource);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Please select source CD/DVD！"});
    EXPECT_EQ(areaWrites("a"), 0u);
}

}  // namespace
}  // namespace kstest
