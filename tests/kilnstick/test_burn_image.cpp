// An image file burned into an emulated disc on a simulated machine, and the road pieces
// that every burn flow stands on.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/sim/testbench.h"
#include "common/watchedhandle.h"
#include "test_burn_image_support.h"
#include "tests/picturepackage_writer.h"

namespace kstest {
namespace {

using kilnstick::TFm_Main;

// ------------------------------------------------------------------ road pieces

TEST(BurnRoad, ResultTextKeepsTheFirstFailureAndSucceedsOnlyWhileEmpty) {
    // A result that has succeeded has its text set, so the late fail() changes nothing. Only
    // revokeSuccess() can turn it into a failure, and it does so by replacing the text.
    kilnstick::BurnResult r("ok");
    r.succeed();
    EXPECT_TRUE(r.succeeded());
    r.fail("late");
    EXPECT_EQ(r.text(), "ok");
    r.revokeSuccess("not kept");
    EXPECT_EQ(r.text(), "not kept");
    EXPECT_FALSE(r.succeeded());

    // Once a failure is stored, neither a second failure, a success nor a revoked success can
    // replace it, so the user sees the cause that came first.
    kilnstick::BurnResult f("ok");
    f.fail("first");
    f.fail("second");
    f.succeed();
    f.revokeSuccess("other");
    EXPECT_EQ(f.text(), "first");
    EXPECT_TRUE(f.failed());
}

TEST(BurnRoad, CapacityFloorComesBeforeTheSizeAndEqualIsTooLarge) {
    using kv::KilnstickText;
    // The text for a source that is too large is handed in by the caller, while the text for a
    // disc below the floor comes from capacityRefusal() itself.
    const KilnstickText size = KilnstickText::MSG0M;
    struct Case {
        uint64_t area, bytes;
        std::optional<KilnstickText> refusal;
    };
    // Each pair of rows sits on an edge. One byte under 721420288 is refused for the floor, even
    // when the source of 1 TiB would also be too large. At the floor itself, a source of the same
    // size is refused for its size and one that is a byte smaller passes.
    const Case cases[] = {
        {721420287, 0, KilnstickText::MSG0H},
        {721420287, 1ull << 40, KilnstickText::MSG0H},
        {721420288, 721420288, size},
        {721420288, 721420287, std::nullopt},
        {721420288, 0, std::nullopt},
        {1ull << 30, ~0ull, size},  // a size query that failed
    };
    for (const Case& c : cases) EXPECT_EQ(kilnstick::capacityRefusal(c.area, c.bytes, size), c.refusal) << c.area << " " << c.bytes;
}

TEST(BurnRoad, IsoNameTestReadsTheLastThreeCharacters) {
    // No dot is needed, so "xiso" and a bare "ISO" pass. "a.iso " fails because its last three
    // characters are "so ". Names shorter than three characters must give false without reading in
    // front of the string.
    const std::pair<const char*, bool> cases[] = {{"a.iso", true}, {"A.ISO", true}, {"d/x.IsO", true}, {"xiso", true},
                                                  {"ISO", true},   {"a.img", false}, {"so", false}, {"o", false},
                                                  {"", false},     {"a.iso ", false}};
    for (auto [name, ok] : cases) EXPECT_EQ(kilnstick::endsInIso(name), ok) << name;
}

// The restart goes to the interface with exactly the drive's path, of the class its type names.
class CountingPlatform : public sim::StubPlatform {
public:
    // The class is noted before the list can fail, so a test sees the request even when no list
    // comes back. An empty optional stands for a list that is unavailable, which is not the same
    // as an empty list.
    std::optional<std::vector<platform::InterfaceEntry>> presentInterfaces(platform::InterfaceClass cls) override {
        listed.push_back(cls);
        if (!present) return std::nullopt;
        return cls == platform::InterfaceClass::Cdrom ? cdroms : disks;
    }
    // The restart itself succeeds every time here, so a false result in the cases below means that
    // no matching interface was found.
    bool restartDevice(uint32_t devnode) override {
        restarted.push_back(devnode);
        return true;
    }
    bool present = true;
    std::vector<platform::InterfaceEntry> disks, cdroms;
    std::vector<platform::InterfaceClass> listed;
    std::vector<uint32_t> restarted;
};

TEST(BurnRoad, RestartFindsTheInterfaceByItsExactPath) {
    using platform::InterfaceClass;
    // The two paths differ in the device kind and in the class GUID at the end, so one can never
    // match the other by exact comparison.
    const std::u16string cd = u"\\\\?\\usbstor#cdrom&ven_kv#1&0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    const std::u16string disk = u"\\\\?\\usbstor#disk&ven_kv#1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    std::u16string upper = cd;
    // Index 4 is the "u" of "usbstor", right behind the four characters of the prefix. One changed
    // letter is enough to show that the comparison respects case.
    upper[4] = u'U';
    struct Case {
        const char* what;
        uint32_t driveType;
        std::u16string path;
        bool present;
        bool result;
        std::vector<InterfaceClass> listed;
        std::vector<uint32_t> restarted;
    };
    // Types 2 and 3 search the disks and type 5 the CD-ROMs. For types 4 and 0 the listed column
    // is empty: no list is even asked for. A CD-ROM path under type 3 finds nothing, because the
    // search does not fall back to the other class.
    const Case cases[] = {
        {"CD-ROM", 5, cd, true, true, {InterfaceClass::Cdrom}, {12}},
        {"removable disk", 2, disk, true, true, {InterfaceClass::Disk}, {21}},
        {"fixed disk", 3, disk, true, true, {InterfaceClass::Disk}, {21}},
        {"CD-ROM path among disks", 3, cd, true, false, {InterfaceClass::Disk}, {}},
        {"letter case differs", 5, upper, true, false, {InterfaceClass::Cdrom}, {}},
        {"network drive", 4, cd, true, false, {}, {}},
        {"no type", 0, cd, true, false, {}, {}},
        {"list unavailable", 5, cd, false, false, {InterfaceClass::Cdrom}, {}},
    };
    for (const Case& c : cases) {
        CountingPlatform p;
        p.present = c.present;
        // A foreign entry stands in front of the wanted one, so taking the first CD-ROM of the
        // list would restart 11 instead of 12.
        p.cdroms = {{u"\\\\?\\other", 11, 40}, {cd, 12, 140}};
        p.disks = {{disk, 21, 140}};
        platform::ScopedPlatform use(p);
        EXPECT_EQ(kilnstick::restartDeviceInterface(c.driveType, c.path), c.result) << c.what;
        EXPECT_EQ(p.listed, c.listed) << c.what;
        EXPECT_EQ(p.restarted, c.restarted) << c.what;
    }
    // An interface whose detail cannot be read, or would not fit the buffer, is passed over.
    for (uint32_t size : {0u, 1025u}) {
        CountingPlatform p;
        // Both entries carry the wanted path and differ only in size. With 0 or 1025 the first is
        // skipped and the search must go on to 13, whose size of 1024 is the largest that still
        // fits.
        p.cdroms = {{cd, 12, size}, {cd, 13, 1024}};
        platform::ScopedPlatform use(p);
        EXPECT_TRUE(kilnstick::restartDeviceInterface(5, cd));
        EXPECT_EQ(p.restarted, std::vector<uint32_t>{13}) << size;
    }
}

// ------------------------------------------------------------------ image-file burn

class ImageBurn : public ImageFlows {
protected:
    // A write that fails on the third piece, with `failure` the message expected.
    void expectFailedWriteKeepsEarlierPieces(const QString& failure);
};

TEST_F(ImageBurn, ChecksComeInOrderAndNothingOpensBeforeTheyPass) {
    const QString confirm = "Start burning？";
    const QString readError = "Read source image file error！";
    struct Case {
        const char* what;
        bool stick;
        const char* name;
        bool ok;  // the answer to the confirmation
        QStringList seen;
    };
    // The rows follow the order of the checks: the disc, then the image name, then the question,
    // and only after a yes the file itself. The texts in the last column therefore grow from one
    // refusal to the question plus an error.
    const Case cases[] = {
        {"no disc to burn", false, "disc.iso", true, {"Please select REVA！"}},
        {"no image named", true, "", true, {"Please select source image file！"}},
        {"cancelled", true, "disc.iso", false, {confirm}},
        {"not an ISO name", true, "disc.img", true, {confirm, readError}},
        {"missing file", true, "none.iso", true, {confirm, readError}},
        {"a folder", true, "dir.iso", true, {confirm, readError}},
        {"a pipe, which must not block", true, "pipe.iso", true, {confirm, readError}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Cases that stop before the question leave their scripted answer unused. Fresh dialogs
        // keep it from answering the question of the next case.
        dialogs = ScriptedDialogs{};
        if (c.stick) addStick("a", {.cdSectors = kFloorSectors});
        file("disc.iso", pattern(5000, 1));
        file("disc.img", pattern(5000, 1));
        fs::create_directories(folder / "dir.iso");
        // Opening a pipe for reading normally waits for a writer. None exists here, so a burn that
        // simply opened the file would hang the test instead of failing it.
        ASSERT_EQ(::mkfifo((folder / "pipe.iso").c_str(), 0600), 0);
        startWatched();
        // Commands sent to the stick while the window started must not count, since the check
        // below expects exactly zero from the click onwards.
        machine->resetCommandCounts();
        form().EditFileName->setText(*c.name != 0 ? q(folder / c.name) : QString());
        dialogs.answerConfirm(c.ok);
        dialogs.clear();
        form().BTNBurnISO->click();
        EXPECT_EQ(seen(), c.seen);
        if (c.stick) {
            EXPECT_EQ(machine->commandCount("a"), 0u);
        }
        EXPECT_TRUE(gauge.empty());
    }
}

TEST_F(ImageBurn, TheDiscHoldsTheImageByteForByteAndTheDeviceRestarts) {
    struct Case {
        const char* what;
        CdLayout layout;
        int item;
        uint32_t start;
        std::size_t bytes;
    };
    // The sizes probe the ends of the piece loop. 65537 bytes are one full piece plus a single
    // byte, which still needs a sector of its own. The third row starts 6 units in, behind the
    // first disc of that drive.
    const Case cases[] = {
        {"several pieces and a short last one", {.cdSectors = kFloorSectors}, 0, 0, 5 * 65536 + 1000},
        {"one piece and one sector", {.cdSectors = kFloorSectors}, 0, 0, 65537},
        {"second of two discs", twoDiscs(), 1, 6 * kUnitSectors, 3 * 65536 + 512},
        {"name without a dot", {.cdSectors = kFloorSectors}, 0, 0, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        addStick("a", c.layout);
        // The disc is filled first with other content that reaches 4096 bytes beyond the image, so
        // a write that runs too far, or one that never happens, shows up in the comparison.
        const std::vector<uint8_t> before = pattern(c.bytes + 4096, 99);
        writeArea("a", c.start, before);
        const std::vector<uint8_t> image = pattern(c.bytes, 3);
        const fs::path path = file(c.what == std::string("name without a dot") ? "discISO" : "disc.Iso", image);
        startWatched();
        burnImage(q(path), c.item);
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning success！"});
        const std::vector<uint8_t> disc = readArea("a", c.start, c.bytes + 4096);
        EXPECT_TRUE(slice(disc, 0, c.bytes) == image);
        // The disc beyond the image's last sector keeps what it held.
        const std::size_t end = (c.bytes + 511) / 512 * 512;
        EXPECT_TRUE(slice(disc, end, disc.size() - end) == slice(before, end, disc.size() - end));
        // For the second disc, the beginning of the first must still hold zeros. A burn that
        // ignored the disc's start sector would have landed there.
        if (c.start != 0) {
            EXPECT_EQ(readArea("a", 0, 65536), std::vector<uint8_t>(65536, 0));
        }
        ASSERT_FALSE(gauge.empty());
        EXPECT_EQ(gauge.back(), 0);
        EXPECT_EQ(*std::max_element(gauge.begin(), gauge.end()), 100);
        EXPECT_TRUE(form().BTNBurnISO->isEnabled());
        EXPECT_EQ(window->idleFlag, 1);
        EXPECT_FALSE(machine->controller("a")->pmOpen());
        EXPECT_EQ(restarts(), 1);
    }
}

// An empty file would leave the disc as it was under a "success".
TEST_F(ImageBurn, AnEmptyImageIsRefusedAndNothingRestarts) {
    addStick("a", {.cdSectors = kFloorSectors});
    startWatched();
    machine->recordCommands(true);
    burnImage(q(file("empty.iso", {})));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Read source image file error！"});
    EXPECT_EQ(areaWrites("a"), 0u);
    EXPECT_FALSE(machine->controller("a")->pmOpen());
    EXPECT_EQ(restarts(), 0);
}

// The last sector of an image goes out whole; past the image's end it holds zeros, never
// the bytes the piece before left in the buffer.
TEST_F(ImageBurn, TheLastSectorIsZeroPastTheImage) {
    addStick("a", {.cdSectors = kFloorSectors});
    // The filler makes three outcomes distinguishable behind the image: 0xEE means the bytes were
    // not written, image data means leftovers of the piece before, and zeros are what is expected.
    // The 700 bytes of the last piece take two sectors, which leaves 324 bytes to check.
    writeArea("a", 0, std::vector<uint8_t>(2 * 65536, 0xEE));
    const std::vector<uint8_t> image = pattern(65536 + 700, 21);  // a full piece, then 700 bytes
    startWatched();
    burnImage(q(file("disc.iso", image)));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning success！"});
    const std::vector<uint8_t> disc = readArea("a", 0, 65536 + 1024);
    EXPECT_TRUE(slice(disc, 0, image.size()) == image);
    EXPECT_EQ(slice(disc, image.size(), 1024 - 700), std::vector<uint8_t>(1024 - 700, 0));
}

// Only a settings area that was read and holds no record means "no disc is fixed"; one
// that cannot be read leaves every disc's mark unknown, and no flow writes.
TEST_F(ImageBurn, AnUnreadableSettingsAreaRefusesEveryBurn) {
    const QString confirm = "Start burning？";
    const QString readError = "Read REVA error！";
    const CdLayout single{.cdSectors = kFloorSectors};
    // Two discs of one unit each, because the multi-disc burn takes its images from the rows of
    // single discs, and row 1 is filled below.
    const CdLayout multi{.cdSectors = 2 * kUnitSectors, .config = 0x02, .discs = {1, 1}};
    struct Case {
        const char* what;
        CdLayout layout;
        bool readable;
        std::function<void()> run;
        QStringList seen;
    };
    const std::function<void()> image = [&] { burnImage(q(file("disc.iso", pattern(4096, 2)))); };
    // The flows for one disc ask first and then meet the unreadable area, while the multi-disc
    // burn reports it without a question before it. The last row is the counterpart: the same burn
    // goes through once the area can be read and holds no record.
    const Case cases[] = {
        {"image burn", single, false, image, {confirm, readError}},
        {"image burn onto a fixed disc", {.cdSectors = kFloorSectors, .fixed = "F"}, false, image, {confirm, readError}},
        {"folder burn", single, false,
         [&] {
             file("tree/a.txt", pattern(100, 1));
             form().EditFolderName->setText(q(folder / "tree"));
             dialogs.answerConfirm(true);
             form().BTNBurnFolder->click();
         },
         {confirm, readError}},
        {"disc copy", single, false,
         [&] {
             // The optical drive joins after the window has started, so the notification and the
             // new search for CD drives are needed before it can be chosen as the source.
             addOptical("optical", "DISC");
             machine->pollNotifications();
             window->isGetCDDevice();
             const std::optional<char16_t> letter = machine->cdromLetter("optical");
             ASSERT_TRUE(letter);
             // Row i of the box belongs to driveListRows[i], whose sourceDriveIndex leads to the
             // drive record. Comparing the letter there keeps the test independent of the order in
             // which the drives were found.
             for (int i = 0; i < form().CBCDS->count(); ++i)
                 if (window->driveList[window->driveListRows[i].sourceDriveIndex].driveLetter[0] == *letter)
                     form().CBCDS->setCurrentIndex(i);
             dialogs.answerConfirm(true);
             form().BTNBurnCD->click();
         },
         {confirm, readError}},
        {"multi-disc burn", multi, false,
         [&] {
             window->discRow(1).editMCDBurn->setText(q(file("one.iso", pattern(4096, 3))));
             dialogs.answerConfirm(true);
             form().BtnMCDBurn->click();
         },
         {readError}},
        {"image burn, area read, no record", single, true, image, {confirm, "Burning success！"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        addStick("a", c.layout);
        if (c.readable) {
            // Writes one zeroed sector into the settings area, so that it reads without error and
            // yet holds no record. The closing handshake follows before the window starts, so that
            // pmOpen() further down speaks of the burn alone.
            OpenStick s = openStick("a");
            const uint8_t none[512] = {};
            ASSERT_TRUE(kv::writeSettingsRecord(*s.handle, none, 0, 1));
            kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
        } else {
            faults("a", "fail-read 5 0");
        }
        startWatched();
        machine->recordCommands(true);
        // The fault is already active while the window starts, so whatever was shown until now is
        // dropped and the comparison covers the flow under test.
        dialogs.clear();
        c.run();
        EXPECT_EQ(seen(), c.seen);
        // The image of 4096 bytes fits into one piece, hence exactly one write in the readable
        // case.
        EXPECT_EQ(areaWrites("a"), c.readable ? 1u : 0u);
        EXPECT_FALSE(machine->controller("a")->pmOpen());
        EXPECT_EQ(restarts(), c.readable ? 1 : 0);
    }
}

TEST_F(ImageBurn, RefusedDiscsAreNotWrittenNorRestarted) {
    struct Case {
        const char* what;
        CdLayout layout;
        int item;
        uint64_t imageBytes;
        QString message;
    };
    // The first row uses an empty image, which on a large enough disc would be a read error.
    // Getting "Not support！" shows that the floor is checked before the image's size counts. In
    // the second row the image equals the disc's 721420288 bytes, and that is already refused.
    const Case cases[] = {
        {"below the floor", {.cdSectors = kFloorSectors - 1}, 0, 0, "Not support！"},
        {"image as large as the disc", {.cdSectors = kFloorSectors}, 0, 721420288, "Source image size larger than REVA！"},
        {"image larger than the disc", {.cdSectors = kFloorSectors}, 0, 721420289, "Source image size larger than REVA！"},
        {"fixed disc", {.cdSectors = kFloorSectors, .fixed = "F"}, 0, 4096, "CD/DVD Write protect!"},
        {"fixed second disc", twoDiscs("-F"), 1, 4096,
         "CD/DVD Write protect!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        addStick("a", c.layout);
        const fs::path path = folder / "big.iso";
        writeFile(path, pattern(4096, 5));
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.imageBytes)), 0);  // sparse
        startWatched();
        machine->recordCommands(true);
        burnImage(q(path), c.item);
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{c.message});
        EXPECT_EQ(areaWrites("a"), 0u);
        EXPECT_FALSE(machine->controller("a")->pmOpen());  // the closing handshake went out
        EXPECT_TRUE(form().BTNBurnISO->isEnabled());
        // A refused run never fills the gauge, unlike one that fails while writing, which passes
        // through 100 on its way back to 0.
        EXPECT_EQ(std::count(gauge.begin(), gauge.end(), 100), 0);
        EXPECT_EQ(restarts(), 0);
    }
    // The first disc of that drive is not fixed.
    TearDown();
    SetUp();
    // The mark holds one character for each disc, here "-" for the first and "F" for the second.
    // Refusing the whole drive because of one mark would fail this burn.
    addStick("a", twoDiscs("-F"));
    startWatched();
    burnImage(q(file("small.iso", pattern(4096, 5))), 0);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning success！"});
}

// Also under a language file that gives failure and success the same words: the outcome,
// not the text, decides the restart.
TEST_F(ImageBurn, AWriteFailingInTheMiddleKeepsTheEarlierPiecesAndDoesNotRestart) {
    for (const bool sameTexts : {false, true}) {
        SCOPED_TRACE(sameTexts ? "failure and success texts alike" : "built-in texts");
        TearDown();
        SetUp();
        if (sameTexts)
            writeFile(programFolder() / "Kilnstick.PIC",
                      testpkg::picturePackage(
                          {{u"Lang0409.dat", testpkg::bytesOf("KILNSTICKMSG0P=Done\r\nKILNSTICKMSG0Q=Done\r\n")}}));
        expectFailedWriteKeepsEarlierPieces(sameTexts ? "Done" : "Burning fail！");
        TearDown();
    }
}

void ImageBurn::expectFailedWriteKeepsEarlierPieces(const QString& failure) {
    addStick("a", {.cdSectors = kFloorSectors});
    faults("a", "fail-write 1 2");
    const std::vector<uint8_t> image = pattern(6 * 65536, 8);
    startWatched();
    burnImage(q(file("disc.iso", image)));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{failure});
    ASSERT_GE(gauge.size(), 2u);
    EXPECT_EQ(gauge[gauge.size() - 2], 100);
    EXPECT_EQ(gauge.back(), 0);
    clearFaults("a");
    const std::vector<uint8_t> disc = readArea("a", 0, image.size());
    EXPECT_TRUE(slice(disc, 0, 2 * 65536) == slice(image, 0, 2 * 65536));
    EXPECT_EQ(slice(disc, 2 * 65536, 4 * 65536), std::vector<uint8_t>(4 * 65536, 0));
    EXPECT_TRUE(form().PageControl->isEnabled());
    EXPECT_EQ(restarts(), 0);
}

// The gauge shows the share written before each piece; an image below 51,200 bytes moves it
// only at the end. Device changes meanwhile find the window busy and rebuild nothing.
TEST_F(ImageBurn, GaugeTrailsByOnePieceAndDeviceChangesWaitDuringTheRun) {
    addStick("a", {.cdSectors = kFloorSectors});
    startWatched();
    bool busy = false;
    int changes = 0;
    QObject::connect(form().ProgressBar, &QProgressBar::valueChanged, [&](int) {
        if (changes++ != 1) return;  // inside the loop, after the first step
        busy = !form().BTNBurnISO->isEnabled() && !form().PageControl->isEnabled() && window->idleFlag == 0;
        // A rebuilt list would replace this text, so finding the marker after the run proves that
        // the arrival message below left the list alone.
        form().CBISDevice->setItemText(0, "marker");
        ui::DevBroadcastHeader volume{.deviceType = platform::kDbtDevtypVolume};
        ui::Message arrival{platform::kWmDeviceChange, platform::kDbtDeviceArrival, &volume};
        window->Dispatch(arrival);
    });
    // 20 pieces: 25 sectors per percent.
    burnImage(q(file("disc.iso", pattern(20 * 65536, 4))));
    EXPECT_TRUE(busy);
    EXPECT_EQ(form().CBISDevice->itemText(0), "marker");
    std::vector<int> expected;
    // 20 pieces of 128 sectors make 2560, and 2560 / 100 is cut to 25 sectors per percent. The
    // values run from 128 / 25 = 5 up to 2432 / 25 = 97. The 0 before the first piece is missing
    // because valueChanged is not sent when the value stays the same.
    for (uint32_t k = 1; k < 20; ++k) expected.push_back(static_cast<int>(128 * k / 25));
    expected.push_back(100);
    expected.push_back(0);
    EXPECT_EQ(gauge, expected);

    gauge.clear();
    // 51199 bytes hold only 99 whole sectors, fewer than one per percent, and fit into a single
    // piece. So no step is seen before the closing 100 and 0.
    burnImage(q(file("small.iso", pattern(51199, 4))));
    EXPECT_EQ(gauge, (std::vector<int>{100, 0}));
}

// The image is read as it was measured: a file cut short under the run is a read error
// (the disc does not hold the image), and one that grows writes only the measured bytes,
// never into the disc behind it.
TEST_F(ImageBurn, AnImageChangingUnderTheRunIsBurnedOnlyAsMeasured) {
    struct Case {
        const char* what;
        off_t changedSize;  // once the second piece is written
        QString message;
        std::size_t written;  // bytes of the image that reach the disc
    };
    const std::size_t measured = 4 * 65536;
    // In the first row the fourth piece finds only 3000 of its bytes. In the second the file grows
    // by 6 units, the size of the whole first disc, so copying to the new end of the file would
    // run into the second disc.
    const Case cases[] = {
        {"cut short", 3 * 65536 + 3000, "Read source image file error！", 3 * 65536 + 3000},
        {"grown by a disc", static_cast<off_t>(measured + 6ull * kUnitSectors * 512), "Burning success！", measured},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        addStick("a", twoDiscs());
        const std::vector<uint8_t> second = pattern(65536, 40);
        writeArea("a", 6 * kUnitSectors, second);
        const std::vector<uint8_t> image = pattern(measured, 41);
        const fs::path path = file("disc.iso", image);
        startWatched();
        QObject::connect(form().ProgressBar, &QProgressBar::valueChanged, [&](int) {
            // This holds at one step of the run only, so the file is resized once, while pieces
            // are still to be read.
            if (gauge.size() == 1) {
                ASSERT_EQ(::truncate(path.c_str(), c.changedSize), 0);
            }
        });
        machine->recordCommands(true);
        burnImage(q(path));
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{c.message});
        EXPECT_TRUE(slice(readArea("a", 0, c.written), 0, c.written) == slice(image, 0, c.written));
        // Four writes in both cases: the shortened last piece still goes out before the run
        // reports the read error, and the grown file gets no fifth one.
        EXPECT_EQ(areaWrites("a"), 4u);
        EXPECT_TRUE(readArea("a", 6 * kUnitSectors, second.size()) == second);
        EXPECT_EQ(restarts(), c.message == "Burning success！" ? 1 : 0);
    }
}

TEST_F(ImageBurn, ADriveThatDoesNotOpenIsReadError) {
    addStick("a", {.cdSectors = kFloorSectors});
    startWatched();
    // The rights are taken away after the window has filled its lists, so a disc is still chosen
    // and the run fails at opening the drive, not at the check for a selected disc.
    setSettings([](sim::MachineSettings& s) { s.elevated = false; });
    burnImage(q(file("disc.iso", pattern(4096, 1))));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Read REVA error！"});
}

// The question is modal: device changes rebuild the lists while it is open, and a rebuild
// chooses the first items. A run whose chosen disc has moved meanwhile does not guess; one
// whose choice came back the same goes on.
class AnsweringDialogs final : public ui::Dialogs {
public:
    // Passes everything on to the scripted dialogs, which it does not own and which must outlive
    // it. The one addition is whileAsked.
    explicit AnsweringDialogs(ScriptedDialogs& inner) : inner_(inner) {}
    std::function<void()> whileAsked;
    void showMessage(const QString& t) override { inner_.showMessage(t); }
    bool confirm(const QString& t) override {
        // Runs before the scripted answer is given, which puts the device change between the
        // question and the user's yes.
        if (whileAsked) whileAsked();
        return inner_.confirm(t);
    }
    std::optional<QString> openFile(const QString& f) override { return inner_.openFile(f); }
    std::optional<QString> saveFile(const QString& f) override { return inner_.saveFile(f); }
    std::optional<QString> chooseFolder() override { return inner_.chooseFolder(); }

private:
    ScriptedDialogs& inner_;
};

TEST_F(ImageBurn, ListsRebuiltDuringTheQuestionDoNotRedirectTheRun) {
    addStick("a", {.cdSectors = kFloorSectors});
    addStick("b", {.cdSectors = kFloorSectors});
    machine->pollNotifications();
    AnsweringDialogs asking(dialogs);
    window = std::make_unique<TFm_Main>(asking);
    window->show();
    ASSERT_EQ(form().CBISDevice->count(), 2);
    const fs::path image = file("disc.iso", pattern(70000, 3));
    // A hand-made arrival message makes the window rebuild its lists although no drive has
    // changed. The real unplugging further down goes through the machine's own notifications
    // instead.
    ui::DevBroadcastHeader volume{.deviceType = platform::kDbtDevtypVolume};
    ui::Message arrival{platform::kWmDeviceChange, platform::kDbtDeviceArrival, &volume};

    asking.whileAsked = [&] { window->Dispatch(arrival); };  // the same drives again
    burnImage(q(image), 0);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning success！"});

    // Item 1 is chosen and then one of the two sticks disappears, so the list shrinks to one item
    // under the open question. The run must end as if nothing were selected and not write to the
    // disc that is left.
    asking.whileAsked = [&] {
        ASSERT_TRUE(machine->unplug("a"));
        machine->pollNotifications();
    };
    machine->recordCommands(true);
    burnImage(q(image), 1);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Please select REVA！"});
    EXPECT_EQ(areaWrites("b"), 0u);
    // The window was built on the local dialogs object but belongs to the fixture, so it has to go
    // before that object does.
    window.reset();
}

// ------------------------------------------------------------------ a stick in trouble

// What the stick does in the middle of a burn decides the outcome: a stick that leaves,
// stops answering or refuses commands fails the burn without a restart; one that fails
// fewer tries than the retries of the command allow still takes the whole image.
TEST_F(ImageBurn, AStickInTroubleFailsTheBurnUnlessItRecoversWithinTheRetries) {
    struct Case {
        const char* fault;
        bool burned;
    };
    // The limits are tested from both sides. With 20 tries, 19 failures leave one that succeeds
    // and 20 leave none. The challenge read has 2 tries, so it survives a single failure.
    const Case cases[] = {
        {"unplug-after 10", false},
        {"timeout-after 10", false},
        {"fail-subcode P.M. 0x00", false},
        {"fail-write 1 2 for 19", true},  // the write executor's 20 tries
        {"fail-write 1 2 for 20", false},
        {"timeout-after 10 for 19", true},
        {"fail-subcode P.M. 0x08 for 1", true},  // the challenge read's 2 tries
    };
    const std::vector<uint8_t> image = pattern(20 * 65536, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TearDown();
        SetUp();
        addStick("a", {.cdSectors = kFloorSectors});
        const fs::path path = file("disc.iso", image);
        startWatched();
        // Set after the start, so that the trouble meets the burn and not the search for drives
        // before it.
        faults("a", c.fault);
        burnImage(q(path));
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{c.burned ? "Burning success！" : "Burning fail！"});
        EXPECT_EQ(window->idleFlag, 1);
        EXPECT_TRUE(form().BTNBurnISO->isEnabled());
        const bool left = !machine->isPlugged("a");
        if (!left) {
            EXPECT_EQ(restarts(), c.burned ? 1 : 0);
        }
        clearFaults("a");
        // A stick that left has to be plugged in again before its disc can be read back.
        if (left) {
            ASSERT_TRUE(machine->plug("a"));
        }
        // Checks both directions: a reported success means that the whole image is there, and a
        // reported failure means that it is not.
        EXPECT_EQ(readArea("a", 0, image.size()) == image, c.burned);
    }
}

// A stick that let a whole command's tries time out has stopped answering: the run sends
// it nothing more, not even the closing handshake, whose tries would each wait as long.
TEST_F(ImageBurn, AStickThatStoppedAnsweringIsSentNothingMore) {
    addStick("a", {.cdSectors = kFloorSectors});
    const fs::path path = file("disc.iso", pattern(20 * 65536, 5));
    startWatched();
    faults("a", "timeout-after 10");
    machine->recordCommands(true);
    burnImage(q(path));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning fail！"});
    const std::vector<sim::CommandRecord> log = machine->commandLog("a");
    ASSERT_EQ(log.size(), 10u + kv::kTimeoutsUntilLost);
    for (std::size_t i = 10; i < log.size(); ++i) {
        EXPECT_FALSE(log[i].ok) << i;
        EXPECT_EQ(log[i].cdb, log[10].cdb) << i;  // the tries of one piece, nothing after them
    }
}

// A real device change in the middle of a burn (another stick pulled out): the run goes
// on into its own stick, and no discovery touches the drives while it lasts.
TEST_F(ImageBurn, AStickPulledOutDuringABurnLeavesTheRunAlone) {
    addStick("a", {.cdSectors = kFloorSectors});
    addStick("b", {.cdSectors = kFloorSectors});
    startWatched();
    ASSERT_EQ(form().CBISDevice->count(), 2);
    const std::vector<uint8_t> image = pattern(12 * 65536, 6);
    bool pulled = false;
    uint64_t aCommands = 0;
    QObject::connect(form().ProgressBar, &QProgressBar::valueChanged, [&](int) {
        // The gauge moves many times in a run, but the stick can be pulled out only once.
        if (pulled) return;
        pulled = true;
        // Working through a second object on the same machine folder means that the window's own
        // machine learns of the change only when it polls for notifications.
        auto other = sim::Machine::open(folder / "machine");  // as kvsim in another process
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->unplug("b"));
        machine->pollNotifications();  // the window hears of it now, in the middle of the run
        aCommands = machine->commandCount("a");
    });
    // Reset after the start, so that the zero expected for "b" covers the burn alone. Any command
    // to it would mean that the device change had set off a new search in the middle of the run.
    machine->resetCommandCounts();
    burnImage(q(file("disc.iso", image)));
    ASSERT_TRUE(pulled);
    EXPECT_FALSE(machine->isPlugged("b"));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Burning success！"});
    EXPECT_GT(machine->commandCount("a"), aCommands);  // the run went on after the change
    EXPECT_EQ(machine->commandCount("b"), 0u);
    EXPECT_TRUE(readArea("a", 0, image.size()) == image);
}

}  // namespace
}  // namespace kstest
