// Kilnstick's window on a simulated machine: start-up, the drive lists, device changes,
// functions and pickers, the multi-disc view and the default disc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include "test_mainburn_support.h"
#include "kilnstick/burnroad.h"
#include "tests/picturepackage_writer.h"

namespace kstest {
namespace {

using kilnstick::TFm_Main;

using testpkg::picturePackage;
using qttest::imageBytes;


// The suite adds nothing to the fixture. The test framework builds a new fixture object for each
// test, so a machine, package or window set up in one test does not reach the next.
class StartUp : public MachineFixture {};

TEST_F(StartUp, CleansTheToolFolderUnpacksThePackageChoosesTheLanguageAndListsTheDrives) {
    // Leftovers: a read-only file goes, a subfolder with its file stays.
    writeFile(toolFolder() / "old.bin", {1, 2, 3});
    // The permission comes after the content, because a file with the owner's read bit alone may
    // refuse to be written.
    fs::permissions(toolFolder() / "old.bin", fs::perms::owner_read);
    writeFile(toolFolder() / "keep" / "inside.txt", {4});
    // 200 characters are more than the label keeps: the check on LabelFolderCDTitle below expects
    // the first 127.
    const std::string longValue(200, 'x');
    // Both about pictures are in the package with different sizes, 20x10 and 30x30, so the size on
    // screen tells which one was taken. The first language key is in lower case with spaces around
    // the equals sign, and must still be found.
    writeFile(programFolder() / "Kilnstick.PIC",
              picturePackage({{u"about.jpg", imageBytes(20, 10, "JPG")},
                              {u"about.png", imageBytes(30, 30, "PNG")},
                              {u"KilnstickTitle.png", imageBytes(40, 7, "PNG")},
                              {u"Lang0409.dat", testpkg::bytesOf("kilnstickui0k = Start\r\nKILNSTICKUI0J=" + longValue + "\r\n")}}));
    // 1474560 sectors of 512 bytes are 754974720 bytes, the size expected in the CBISDevice text
    // further down.
    addStick("stick", {.cdSectors = 1474560});
    addOptical("dvd", "MOVIE");

    // Leftovers, package and drives have to be in place before this call, since all the checks
    // below look at what one start-up made of them.
    TFm_Main& w = start();

    EXPECT_FALSE(fs::exists(toolFolder() / "old.bin"));
    EXPECT_TRUE(fs::exists(toolFolder() / "keep" / "inside.txt"));
    EXPECT_TRUE(fs::exists(toolFolder() / "Lang0409.dat"));
    // A language file makes column 0 the column in use, its keys set, the rest traditional Chinese.
    EXPECT_EQ(w.languageIndex, 0);
    EXPECT_EQ(form().BTNBurnISO->text(), "Start");
    EXPECT_EQ(form().LabelFolderCDTitle->text(), QString(127, 'x'));
    EXPECT_EQ(form().LabelMultiCD->text(), QString::fromStdU16String(std::u16string(
                                               w.languageTable().text(kv::KilnstickText::UI11, 0))));
    EXPECT_EQ(form().ImageAbout->pixmap().size(), QSize(20, 10));
    EXPECT_EQ(form().ImageTitle->pixmap().size(), QSize(40, 7));
    EXPECT_EQ(w.osVersion, 61);
    EXPECT_EQ(w.idleFlag, 1);
    EXPECT_TRUE(w.windowTitle().startsWith("Kilnstick "));
    EXPECT_TRUE(dialogs.shown().empty());
    // Every highlighted picture waits hidden for the pointer.
    for (const char* name : {"ImageMenuOne2", "ImageMenuMulti2", "ImageMenuAbout2", "ImageLeftISOBurn2",
                             "ImageLeftCDBurn2", "ImageLeftFolderBurn2", "ImageLeftFileBurn2"})
        EXPECT_TRUE(w.findChild<QWidget*>(name)->isHidden()) << name;

    const QString letterPrefix = QString::fromStdU16String(std::u16string(w.languageTable().text(kv::KilnstickText::UI0A, 0)));
    // Item i of a list belongs to driveListRows[i], which holds an index into driveList rather
    // than the drive itself. The letter is read back from that slot, so the test does not depend
    // on which letter the machine hands out.
    const auto& stickSlot = w.driveList[w.driveListRows[0].targetDriveIndex];
    EXPECT_EQ(items(form().CBISDevice),
              QStringList{letterPrefix + QString::fromStdU16String(stickSlot.driveLetter) + " (" + sizeText(754974720) + ")"});
    // The optical drive and the stick's emulated CD-ROM are both sources.
    QStringList sources;
    // A row carries a separate index for each list, so row 0 can mean the stick as a target and
    // another drive as a source. Here the source index is followed, and the expected texts are
    // built in row order.
    for (int i = 0; i < form().CBCDS->count(); ++i) {
        const kv::DriveRecord& d = w.driveList[w.driveListRows[i].sourceDriveIndex];
        sources << QString::fromStdU16String(d.friendlyName) + "(" + QString::fromStdU16String(d.driveLetter) + ")";
    }
    EXPECT_EQ(items(form().CBCDS), sources);
    EXPECT_EQ(form().CBCDS->count(), 2);
    // A stick with a single CD area is a burn target but not a multi-disc drive, so this list
    // stays empty.
    EXPECT_TRUE(items(form().CBMCDDevice).isEmpty());
    EXPECT_EQ(form().CBISDevice->currentIndex(), 0);
    EXPECT_EQ(form().CBCDS->currentIndex(), 0);
}

TEST_F(StartUp, AboutPngWhenThereIsNoJpegAndEnglishByDefault) {
    // The package holds neither about.jpg nor a language file, so the picture falls back to the
    // PNG and the texts come from the English column instead of column 0.
    writeFile(programFolder() / "Kilnstick.PIC", picturePackage({{u"about.png", imageBytes(30, 30, "PNG")}}));
    TFm_Main& w = start();
    EXPECT_EQ(form().ImageAbout->pixmap().size(), QSize(30, 30));
    EXPECT_EQ(w.languageIndex, kv::kColumnEnglish);
    EXPECT_EQ(form().GBBurnUFD->title(), "Please select REVA :");
    EXPECT_EQ(form().BtnMCDBurn->text(), "Bulti Burn");
}

// The pictures with words are drawn per language: each column shows its own, the pictures
// without words are shared, and a package's pictures still replace the built-in ones.
TEST_F(StartUp, BuiltInPicturesSpeakTheWindowsLanguage) {
    // The pictures are kept as QImage values, so they stay comparable after the next start has
    // replaced the window they were taken from.
    struct Shown {
        QImage title, about, menuOne, folderBurn, multiSetting, background;
    };
    // The order follows the codes in the loop below: index 0 is 0404, 1 is 0409 and 2 is 0804. The
    // last check of the test relies on index 2.
    std::vector<Shown> shown;
    for (const char* code : {"0404", "0409", "0804"}) {
        setSettings([code](sim::MachineSettings& s) { s.languageCode = code; });
        start();
        Ui::TFm_Main& f = form();
        shown.push_back({f.ImageTitle->pixmap().toImage(), f.ImageAbout->pixmap().toImage(),
                         f.ImageMenuOne1->pixmap().toImage(), f.ImageLeftFolderBurn2->pixmap().toImage(),
                         f.ImageLeftMultiSetting1->pixmap().toImage(), f.ImageBackground->pixmap().toImage()});
        EXPECT_FALSE(shown.back().folderBurn.isNull()) << code;
    }
    // Three languages give the pairs 0-1, 0-2 and 1-2. Comparing each pair catches a picture that
    // two languages share by mistake, which a comparison with one reference alone would miss.
    for (size_t a = 0; a < shown.size(); ++a)
        for (size_t b = a + 1; b < shown.size(); ++b) {
            EXPECT_NE(shown[a].title, shown[b].title) << a << b;
            EXPECT_NE(shown[a].about, shown[b].about) << a << b;
            EXPECT_NE(shown[a].menuOne, shown[b].menuOne) << a << b;
            EXPECT_NE(shown[a].folderBurn, shown[b].folderBurn) << a << b;
            EXPECT_NE(shown[a].multiSetting, shown[b].multiSetting) << a << b;
            EXPECT_EQ(shown[a].background, shown[b].background) << a << b;
        }

    // The package replaces two pictures and leaves the menu picture out. After the restart the
    // menu picture must therefore still be the built-in one of 0804, while the other two show the
    // package's sizes.
    writeFile(programFolder() / "Kilnstick.PIC", picturePackage({{u"about.png", imageBytes(30, 30, "PNG")},
                                                                 {u"KilnstickTitle.png", imageBytes(40, 7, "PNG")}}));
    setSettings([](sim::MachineSettings& s) { s.languageCode = "0804"; });
    start();
    EXPECT_EQ(form().ImageAbout->pixmap().size(), QSize(30, 30));
    EXPECT_EQ(form().ImageTitle->pixmap().size(), QSize(40, 7));
    EXPECT_EQ(form().ImageMenuOne1->pixmap().toImage(), shown[2].menuOne);
}

// Qt's own texts follow the window's language: the standard buttons of a message box and
// the labels of the file dialog, and a window started in another language changes them.
TEST_F(StartUp, QtsOwnTextsSpeakTheWindowsLanguage) {
    struct Case {
        const char* code;
        QString ok, cancel, fileType;
    } cases[] = {{"0404", "確定", "取消", "檔案型態："},
                 {"0409", "OK", "Cancel", "Files of type:"},
                 {"0804", "确定", "取消", "文件类型："},
                 {"0404", "確定", "取消", "檔案型態："}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        setSettings([&](sim::MachineSettings& s) { s.languageCode = c.code; });
        TFm_Main& w = start();
        QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Ok | QMessageBox::Cancel, &w);
        EXPECT_EQ(box.button(QMessageBox::Ok)->text(), c.ok);
        EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), c.cancel);
        QFileDialog dialog(&w);
        QLabel* fileType = dialog.findChild<QLabel*>("fileTypeLabel");
        ASSERT_NE(fileType, nullptr);
        EXPECT_EQ(fileType->text(), c.fileType);
    }
}

// A package made on a case-blind file system may spell its names in any case, its own
// name included.
TEST_F(StartUp, PackageFilesAreFoundWhateverTheCaseOfTheirNames) {
    writeFile(programFolder() / "kilnstick.pic",
              picturePackage({{u"ABOUT.PNG", imageBytes(30, 30, "PNG")},
                              {u"kilnsticktitle.PNG", imageBytes(40, 7, "PNG")},
                              {u"LANG0409.DAT", testpkg::bytesOf("KILNSTICKUI0K=Start\r\n")}}));
    TFm_Main& w = start();
    EXPECT_EQ(form().ImageAbout->pixmap().size(), QSize(30, 30));
    EXPECT_EQ(form().ImageTitle->pixmap().size(), QSize(40, 7));
    EXPECT_EQ(w.languageIndex, 0);
    EXPECT_EQ(form().BTNBurnISO->text(), "Start");
}

// A tool folder that is a link, or another user's (root's after an administrator's run),
// would have start-up clean, unpack into and read from a folder that is not the tool's.
// Nothing there is touched or read; the package is used from memory, and the user is
// told once, with the folder named.
TEST_F(StartUp, ARefusedToolFolderIsNotTouchedAndThePackageIsUsedFromMemory) {
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link" : "another user's");
        TearDown();
        SetUp();
        const fs::path other = link ? folder / "documents" : toolFolder();
        writeFile(other / "thesis.odt", {7, 7, 7});
        writeFile(other / "Lang0409.dat", testpkg::bytesOf("KILNSTICKUI0K=Start\r\n"));
        writeFile(other / "KilnstickTitle.png", imageBytes(40, 7, "PNG"));
        writeFile(other / "sub" / "notes.txt", {1});
        const std::optional<QString> refused = qttest::refuseToolFolder(toolFolder(), other, link);
        if (!refused) GTEST_SKIP() << "only a privileged user can give a folder away";
        const QString detail = *refused;
        const std::map<std::string, std::string> before = qttest::folderFiles(other);
        writeFile(programFolder() / "Kilnstick.PIC",
                  picturePackage({{u"about.png", imageBytes(30, 30, "PNG")},
                                  {u"Lang0409.dat", testpkg::bytesOf("KILNSTICKUI0K=Go\r\n")}}));

        TFm_Main& w = start();

        EXPECT_EQ(qttest::folderFiles(other), before);
        EXPECT_EQ(w.languageIndex, 0);
        EXPECT_EQ(form().BTNBurnISO->text(), "Go");
        EXPECT_EQ(form().ImageAbout->pixmap().size(), QSize(30, 30));
        EXPECT_EQ(form().ImageTitle->pixmap().size(), QSize(800, 70));  // the folder's is not read
        EXPECT_EQ(dialogs.messages(),
                  std::vector<QString>{w.text(kv::KilnstickText::MSG0U) + "\n" + detail});
        // Once a run: the drive lists that follow device changes say nothing more.
        dialogs.clear();
        w.isGetCDDevice();
        EXPECT_TRUE(dialogs.messages().empty());
    }
}

// A burn steps the gauge a hundred times over the window's skin: each step repaints the
// gauge alone, never the background picture under it.
TEST_F(StartUp, GaugeStepsRepaintOnlyTheGauge) {
    start();
    Ui::TFm_Main& f = form();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    qttest::PaintCounter skin(f.ImageBackground), gauge(f.ProgressBar);
    kilnstick::startGauge(*f.ProgressBar);
    for (int step = 1; step <= 20; ++step) kilnstick::gaugeStep(*f.ProgressBar, step * 5);
    EXPECT_GE(gauge.count, 20);
    EXPECT_EQ(skin.count, 0);
}

TEST_F(StartUp, UnreadableWindowsVersionEndsTheProgram) {
    // The version is optional in the settings, and an empty one stands for a system that does not
    // tell its version.
    setSettings([](sim::MachineSettings& s) { s.windowsVersion.reset(); });
    addStick("stick", {});
    // The window is built directly rather than through start(). The message and the request to end
    // must both have come by the time the constructor returns, and the window does not reach the
    // idle state.
    TFm_Main w(dialogs);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Get OS version error."});
    EXPECT_TRUE(w.terminateRequested());
    EXPECT_EQ(w.idleFlag, 0);
}

TEST_F(StartUp, RightsProbeOnlyBeforeWindows6) {
    struct Case {
        platform::OsVersion version;
        uint32_t probeError;
        std::vector<QString> messages;
    };
    const Case cases[] = {
        {{5, 1}, 5, {"Insufficient privileges"}},
        {{5, 1}, 19, {"The stick is write-protected."}},
        {{5, 1}, 2, {}},
        {{5, 1}, 0, {}},
        {{6, 0}, 5, {}},
    };
    for (const Case& c : cases) {
        setSettings([&](sim::MachineSettings& s) {
            s.windowsVersion = c.version;
            s.rightsProbeError = c.probeError;
        });
        dialogs.clear();
        QApplication::setApplicationDisplayName(QString());  // as a fresh process has it
        start();
        EXPECT_EQ(dialogs.messages(), c.messages) << c.version.major << "." << c.version.minor << " " << c.probeError;
        EXPECT_EQ(window->idleFlag, 1);
        // The box is titled as the window is, not with the program's file name.
        for (const auto& shown : dialogs.shown()) EXPECT_EQ(shown.caption, window->windowTitle()) << c.probeError;
    }
}

// ------------------------------------------------------------------ drive lists

class DriveLists : public MachineFixture {};

TEST_F(DriveLists, RowsOfEveryCdAreaConfiguration) {
    // One case lays out a stick and lists what each list must show for it. The vectors discs and
    // starts run in parallel, one element for each expected CBISDevice item, so they must have the
    // same length.
    struct Case {
        const char* what;
        CdLayout layout;
        // These flags decide how the window reads the area length: in the length cases 0x80 goes
        // with big-endian and 0x00 with little-endian. The bytes 00 16 80 00 give 0x00168000
        // sectors one way and 0x00801600 the other, which is what the last case expects.
        uint8_t inquiryFlags;
        std::vector<std::pair<int, uint64_t>> discs;  // (disc number, bytes) of CBISDevice
        std::vector<uint32_t> starts;
        // The expected number of CBMCDDevice items. A disc count of 1 gives none, like a single
        // area, while a count of 0 gives an item although it offers no disc in CBISDevice.
        int cabinets;
    };
    const uint64_t MiB = 1ull << 20;
    // The low three bits of config are the disc count, and 7 is read as six. The top two bits
    // choose the unit in which discs gives the sizes: 262144 sectors (128 MiB) for code 0 and
    // 1048576 sectors (512 MiB) for code 2. A disc starts where the one before it ends, so sizes
    // 6, 2, 1 under code 0 start at 0, 6 x 262144 = 1572864 and 8 x 262144 = 2097152.
    const Case cases[] = {
        {"single area", {.cdSectors = 1474560}, 0x80, {{1, 754974720}}, {0}, 0},
        {"three discs", {.cdSectors = 9 << 18, .config = 0x03, .discs = {6, 2, 1}}, 0x80,
         {{1, 768 * MiB}, {2, 256 * MiB}, {3, 128 * MiB}}, {0, 1572864, 2097152}, 1},
        {"count 1, unit code 1", {.cdSectors = 1474560, .config = 0x41, .discs = {3}}, 0x80, {{1, 754974720}}, {0}, 0},
        {"count 0", {.cdSectors = 1474560, .config = 0x08}, 0x80, {}, {}, 1},
        {"count 7: six discs", {.cdSectors = 6 << 18, .config = 0x07, .discs = {1, 1, 1, 1, 1, 1}}, 0x80,
         {{1, 128 * MiB}, {2, 128 * MiB}, {3, 128 * MiB}, {4, 128 * MiB}, {5, 128 * MiB}, {6, 128 * MiB}},
         {0, 262144, 524288, 786432, 1048576, 1310720}, 1},
        {"unit code 2", {.cdSectors = 3 << 20, .config = 0x82, .discs = {1, 2}}, 0x80,
         {{1, 512 * MiB}, {2, 1024 * MiB}}, {0, 1048576}, 1},
        {"kind 1 only in the fourth place", {.cdSectors = 1474560, .cdPlace = 3}, 0x80, {{1, 0}}, {0}, 0},
        {"length big-endian", {.cdSectors = 0x00168000}, 0x80, {{1, 0x00168000ull * 512}}, {0}, 0},
        {"length little-endian", {.cdSectors = 0x00168000, .lengthLittleEndian = true}, 0x00,
         {{1, 0x00168000ull * 512}}, {0}, 0},
        {"length read the other way", {.cdSectors = 0x00168000}, 0x00, {{1, 0x00801600ull * 512}}, {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a machine without the sticks of the case before it. The framework has
        // already called SetUp once and will call TearDown once at the end, so this order keeps
        // the calls paired.
        TearDown();
        SetUp();
        addStick("stick", c.layout, c.inquiryFlags);
        TFm_Main& w = start();
        ASSERT_EQ(form().CBISDevice->count(), static_cast<int>(c.discs.size()));
        ASSERT_EQ(form().CBMCDDevice->count(), c.cabinets);
        const kv::DriveRecord* stick = nullptr;
        // The machine holds one stick, so one CD-ROM record that answered the inquiry is expected.
        // The pointer leads into driveList and is good until the next discovery rebuilds the list.
        for (const auto& d : w.driveList)
            if (d.inquiryOk && d.driveType == kv::kDriveCdrom) stick = &d;
        ASSERT_NE(stick, nullptr);
        const QString prefix = "Driver Letter " + QString::fromStdU16String(stick->driveLetter);
        for (std::size_t i = 0; i < c.discs.size(); ++i) {
            const kilnstick::DriveListRow& row = w.driveListRows[i];
            // Addresses are compared rather than contents, which proves that the row points at
            // this very slot and not at one that looks the same.
            EXPECT_EQ(&w.driveList[row.targetDriveIndex], stick);
            EXPECT_EQ(row.discNumber, c.discs[i].first);
            EXPECT_EQ(row.areaBytes, c.discs[i].second);
            EXPECT_EQ(row.discStartSector, c.starts[i]);
            const QString size = " (" + sizeText(c.discs[i].second) + ")";
            static const char* names[] = {"1st PCS", "2nd PCS", "3rd PCS", "4th PCS", "5th PCS", "6th PCS"};
            // The disc's name is part of the text only for a multi-disc drive. A single area shows
            // the prefix and the size alone.
            EXPECT_EQ(form().CBISDevice->itemText(static_cast<int>(i)),
                      c.cabinets ? prefix + " (" + names[i] + ")" + size : prefix + size);
        }
        if (c.cabinets) {
            EXPECT_EQ(&w.driveList[w.driveListRows[0].cabinetDriveIndex], stick);
            // The multi-disc item shows the size of the whole area, not of a disc: 9 << 18 sectors
            // make 1152 MiB, where the first disc alone has 768 MiB.
            EXPECT_EQ(form().CBMCDDevice->itemText(0), prefix + " (" + sizeText(uint64_t{c.layout.cdSectors} * 512) + ")");
        }
    }
}

// Sizes the stick gives are checked before a disc is offered: an area beyond the 32-bit
// sector space is no target at all, a disc reaching past its area's end is left out.
TEST_F(DriveLists, AreasAndDiscsPastTheirBoundsAreNotOffered) {
    struct Case {
        const char* what;
        // The sixteen bytes are the start in bytes 0 to 3, the length in 4 to 7, the kind in 8,
        // the config byte in 9 and the disc sizes in 10 to 15. The numbers are big-endian here,
        // and bytes left out of an initialiser are zero.
        std::array<uint8_t, 16> entry;                // start, length, kind, cdAreaConfig, discs
        std::vector<std::pair<int, uint64_t>> discs;  // (disc number, bytes) of CBISDevice
        std::vector<uint32_t> starts;
        int cabinets;
    };
    // An area of 0xC0000 sectors holds three units of 262144. With sizes 1, 1, 2 the third disc
    // would end at 4 x 262144 = 1048576, past 786432, so two discs remain. With sizes 1, 0xFF, 0
    // the second already ends outside, and the empty third one behind it must not come back as a
    // valid disc.
    const uint64_t MiB = 1ull << 20;
    // The stick's CD area starts at sector 0xF3FFF0 and holds 0xC0000 sectors (384 MiB).
    const Case cases[] = {
        {"single area of length 0xFFFFFFFF", {0x00, 0xF3, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, {}, {}, 0},
        {"three discs in a length of 0xFFFFFFFF",
         {0x00, 0xF3, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x03, 0x01, 0x01, 0x01}, {}, {}, 0},
        {"third disc past the end", {0x00, 0xF3, 0xFF, 0xF0, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x02},
         {{1, 128 * MiB}, {2, 128 * MiB}}, {0, 262144}, 1},
        {"an empty disc behind one past the end", {0x00, 0xF3, 0xFF, 0xF0, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x03, 0x01, 0xFF, 0x00},
         {{1, 128 * MiB}}, {0}, 1},
        {"discs that fill the area", {0x00, 0xF3, 0xFF, 0xF0, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x01},
         {{1, 128 * MiB}, {2, 128 * MiB}, {3, 128 * MiB}}, {0, 262144, 524288}, 1},
    };
    // The length 0xFFFFFFFF checks the sum of start and length: 0xF3FFF0 + 0xFFFFFFFF is
    // 0x100F3FFEF, and cut to 32 bits it would be 0xF3FFEF and look like an ordinary end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The stick is first laid out with a valid area, and then its first entry alone is
        // overwritten. Both steps come before start(), so the first discovery already meets the
        // changed entry.
        addStick("stick", {.cdSectors = 3 << 18, .config = 0x03, .discs = {1, 1, 1}});
        replaceFirstEntry("stick", c.entry);
        TFm_Main& w = start();
        EXPECT_EQ(form().CBMCDDevice->count(), c.cabinets);
        EXPECT_EQ(form().CBISDevice->count(), static_cast<int>(c.discs.size()));
        // The loop below reads a row for each expected disc, so a wrong count would compare rows
        // that were not filled. Skipping the case, rather than ending the test, lets the remaining
        // cases run.
        if (form().CBISDevice->count() != static_cast<int>(c.discs.size())) continue;
        for (std::size_t i = 0; i < c.discs.size(); ++i) {
            EXPECT_EQ(w.driveListRows[i].discNumber, c.discs[i].first);
            EXPECT_EQ(w.driveListRows[i].areaBytes, c.discs[i].second);
            EXPECT_EQ(w.driveListRows[i].discStartSector, c.starts[i]);
        }
    }
}

// The partition tool writes the CD area's length big-endian, whatever the inquiry flag
// says: a stick it laid out keeps every disc as a target (the image burn, copy, folder
// burn and save all choose from this list), and a disc past the area under both readings
// is still left out.
TEST_F(DriveLists, AValidStickKeepsEveryTargetWhateverItsInquiryFlag) {
    struct Case {
        const char* what;
        CdLayout layout;
        uint8_t inquiryFlags;
        std::vector<uint32_t> starts;  // of the CBISDevice items, discs 1, 2, ... in order
    };
    const CdLayout laidOut{.cdSectors = 9 << 18, .config = 0x03, .discs = {6, 2, 1}};
    CdLayout storedLittleEndian = laidOut;
    storedLittleEndian.lengthLittleEndian = true;
    const Case cases[] = {
        {"flag clear, written big-endian", laidOut, 0x00, {0, 1572864, 2097152}},
        {"flag set, written big-endian", laidOut, 0x80, {0, 1572864, 2097152}},
        {"flag clear, stored little-endian", storedLittleEndian, 0x00, {0, 1572864, 2097152}},
        {"flag clear, third disc past the area",
         {.cdSectors = 3 << 18, .config = 0x03, .discs = {1, 1, 2}}, 0x00, {0, 262144}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        addStick("stick", c.layout, c.inquiryFlags);
        TFm_Main& w = start();
        ASSERT_EQ(form().CBISDevice->count(), static_cast<int>(c.starts.size()));
        EXPECT_EQ(form().CBMCDDevice->count(), 1);
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            EXPECT_EQ(w.driveListRows[i].discNumber, i + 1);
            EXPECT_EQ(w.driveListRows[i].discStartSector, c.starts[i]);
            EXPECT_EQ(w.driveListRows[i].areaBytes, uint64_t{c.layout.discs[i]} << 27);
        }
    }
}

TEST_F(DriveLists, EveryDiscoveryReturnsToTheFirstItems) {
    addStick("a", {.cdSectors = 1474560});
    addStick("b", {.cdSectors = 1474560});
    start();
    // Both lists are moved off their first item, since a list that already stood at 0 could not
    // show that the discovery resets it.
    form().CBISDevice->setCurrentIndex(1);
    form().CBCDS->setCurrentIndex(1);
    window->isGetCDDevice();
    EXPECT_EQ(form().CBISDevice->currentIndex(), 0);
    EXPECT_EQ(form().CBCDS->currentIndex(), 0);
}

TEST_F(DriveLists, NoMoreThan26ItemsInAList) {
    // Five sticks of six discs each: 30 emulated discs.
    for (int i = 0; i < 5; ++i)
        addStick("m" + std::to_string(i), {.cdSectors = 6 << 18, .config = 0x06, .discs = {1, 1, 1, 1, 1, 1}});
    TFm_Main& w = start();
    // Four sticks fill 24 items and two are left for the fifth, so item 25 is its second disc,
    // starting one unit of 262144 sectors in. The limit works on each list separately: CBMCDDevice
    // still names all five drives.
    EXPECT_EQ(form().CBISDevice->count(), 26);
    EXPECT_EQ(form().CBMCDDevice->count(), 5);
    EXPECT_EQ(w.driveListRows[25].discNumber, 2);  // the fifth stick's second disc
    EXPECT_EQ(w.driveListRows[25].discStartSector, 262144u);
}

// ------------------------------------------------------------------ device changes

class DeviceChanges : public MachineFixture {};

TEST_F(DeviceChanges, VolumeChangesRefreshTheListsOnlyWhileIdle) {
    addStick("a", {.cdSectors = 1474560});
    start();
    ASSERT_EQ(form().CBISDevice->count(), 1);

    addStick("b", {.cdSectors = 1474560});  // a new stick arrives
    // Plugging in queues a notification, and polling hands it to the window, which then rebuilds
    // its lists.
    machine->pollNotifications();
    EXPECT_EQ(form().CBISDevice->count(), 2);

    // While a flow runs nothing is rebuilt, and nothing is made up for afterwards.
    window->setBTNEnable(0);
    // setBTNEnable(0) both locks the controls and takes the window out of the idle state, and that
    // state decides whether a device change is acted on.
    EXPECT_FALSE(form().PageControl->isEnabled());
    EXPECT_FALSE(form().BTNBurnISO->isEnabled());
    ASSERT_TRUE(machine->unplug("b"));
    machine->pollNotifications();
    EXPECT_EQ(form().CBISDevice->count(), 2);
    window->setBTNEnable(1);
    // Going back to idle does not start a discovery, so the list still shows two items although
    // stick b is gone.
    EXPECT_EQ(window->idleFlag, 1);
    EXPECT_EQ(form().CBISDevice->count(), 2);

    // The next change while idle rebuilds the whole list, so the count falls from 2 to 0: the item
    // left over from b goes together with a.
    ASSERT_TRUE(machine->unplug("a"));
    machine->pollNotifications();
    EXPECT_EQ(form().CBISDevice->count(), 0);
}

// A stick that arrives later may be one the user cannot reach: the rights message comes
// then, once a run, and never where the system raised the rights.
TEST_F(DeviceChanges, AnArrivalWithoutRightsBringsTheRightsMessageOnce) {
    for (platform::OsVersion version : {platform::OsVersion{5, 1}, platform::OsVersion{6, 0}}) {
        setSettings([&](sim::MachineSettings& s) {
            s.windowsVersion = version;
            s.rightsProbeError = 0;
        });
        dialogs.clear();
        start();
        ASSERT_TRUE(dialogs.messages().empty());
        // The probe starts to fail only after start-up has passed quietly, so any message from
        // here on comes from an arrival.
        setSettings([](sim::MachineSettings& s) { s.rightsProbeError = 5; });
        // The machine is kept across the two versions, so the version number goes into the name to
        // keep the stick names distinct.
        addStick("b" + std::to_string(version.major), {.cdSectors = 1474560});
        machine->pollNotifications();
        // A second arrival under the same failing probe shows that the message is not repeated.
        addStick("c" + std::to_string(version.major), {.cdSectors = 1474560});
        machine->pollNotifications();
        EXPECT_EQ(dialogs.messages(), version.major < 6 ? std::vector<QString>{"Insufficient privileges"}
                                                         : std::vector<QString>{})
            << version.major;
    }
}

TEST_F(DeviceChanges, OnlyVolumeArrivalAndRemovalStartADiscovery) {
    addStick("a", {.cdSectors = 1474560});
    start();
    const QString before = form().CBISDevice->itemText(0);
    // The new area has 1048576 sectors (512 MiB) instead of 1474560 (720 MiB), so any discovery
    // would change the size in the item's text. An unchanged text therefore proves that none has
    // run.
    layOut("a", {.cdSectors = 1 << 20});  // changed behind the window's back

    struct Case {
        uint32_t event;
        // An empty value means that the message carries no header at all, so the handler must cope
        // with a null pointer before it looks at a device type.
        std::optional<uint32_t> deviceType;
    };
    const Case others[] = {
        {platform::kDbtDevNodesChanged, std::nullopt},
        {platform::kDbtDeviceArrival, platform::kDbtDevtypPort},
        {platform::kDbtDeviceArrival, platform::kDbtDevtypDeviceInterface},
        {platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypDeviceInterface},
        {0x8001, platform::kDbtDevtypVolume},  // a query
    };
    for (const Case& c : others) {
        ui::DevBroadcastHeader header{.deviceType = c.deviceType.value_or(0)};
        ui::Message m{platform::kWmDeviceChange, c.event, c.deviceType ? &header : nullptr};
        // The message goes straight to the window, so the effect, or its absence, can be checked
        // on the next line.
        window->Dispatch(m);
        EXPECT_EQ(form().CBISDevice->itemText(0), before) << std::hex << c.event;
    }
    ui::DevBroadcastHeader volume{.deviceType = platform::kDbtDevtypVolume};
    ui::Message arrival{platform::kWmDeviceChange, platform::kDbtDeviceArrival, &volume};
    window->Dispatch(arrival);
    EXPECT_NE(form().CBISDevice->itemText(0), before);
}

// ------------------------------------------------------------------ functions and pickers

class Functions : public MachineFixture {};

TEST_F(Functions, PicturesSelectTheFourFunctionsAndTagZeroHidesThemAll) {
    start();
    struct Case {
        QWidget* picture;
        QWidget* group;
        QWidget* button;
        const char* title;
        const char* description;
    };
    Ui::TFm_Main& f = form();
    const Case cases[] = {
        {f.ImageLeftCDBurn2, f.GBBurnCD, f.BTNBurnCD, "Copy CD/DVD", "Burn the CD/DVD to REVA"},
        {f.ImageLeftFolderBurn2, f.GBBurnFolder, f.BTNBurnFolder, "Burn Data CD/DVD", "Burn the folder or file to REVA"},
        {f.ImageLeftFileBurn2, f.GBBurnToFile, f.BTNBurnToFile, "Save ISO Image", "Burn the REVA to image file('.iso')"},
        {f.ImageLeftISOBurn2, f.GBBurnISO, f.BTNBurnISO, "Burn Image", "Burn the image file('.iso') to REVA"},
    };
    for (const Case& c : cases) {
        click(c.picture);
        // Each click is checked against all four functions, so a group or button left over from
        // the previous choice fails the test as well as a missing one.
        for (const Case& other : cases) {
            // isVisibleTo tells whether the widget would show if the window did, so the check also
            // works for a window that is not on screen.
            EXPECT_EQ(other.group->isVisibleTo(window.get()), other.group == c.group) << c.title;
            EXPECT_EQ(other.button->isVisibleTo(window.get()), other.button == c.button) << c.title;
        }
        EXPECT_EQ(f.LabelMenuSelect->text(), c.title);
        EXPECT_EQ(f.LabelMenuSelectDesc->text(), c.description);
        EXPECT_TRUE(f.GBBurnUFD->isVisibleTo(window.get()));
    }
    // The chosen function is kept as the tag of LabelMenuSelect, and burnSelectFunction reads it.
    // Zero belongs to none of the four, so all groups and buttons are hidden while the title keeps
    // the text of the last choice.
    TFm_Main::setTag(f.LabelMenuSelect, 0);
    window->burnSelectFunction();
    for (const Case& c : cases) {
        EXPECT_FALSE(c.group->isVisibleTo(window.get()));
        EXPECT_FALSE(c.button->isVisibleTo(window.get()));
    }
    EXPECT_EQ(f.LabelMenuSelect->text(), "Burn Image");
}

// A point of a page between its picture panel and its labels.
const QPointF kPageGap(190, 5);

TEST_F(Functions, MenuPicturesHighlightOneAtATimeAndSwitchPages) {
    start();
    Ui::TFm_Main& f = form();
    // The pictures come in pairs: the one ending in 1 is the plain state and the one ending in 2
    // the highlighted state. A move over the plain one swaps them and puts any other highlighted
    // pair back.
    hover(f.ImageMenuMulti1);
    EXPECT_TRUE(f.ImageMenuMulti2->isVisibleTo(window.get()));
    EXPECT_FALSE(f.ImageMenuMulti1->isVisibleTo(window.get()));
    hover(f.ImageMenuAbout1);
    EXPECT_FALSE(f.ImageMenuMulti2->isVisibleTo(window.get()));
    EXPECT_TRUE(f.ImageMenuAbout2->isVisibleTo(window.get()));
    click(f.ImageMenuAbout2);
    EXPECT_EQ(f.PageControl->currentWidget(), f.TSAbout);
    hover(f.ImageBackground);
    for (QLabel* h : {f.ImageMenuOne2, f.ImageMenuMulti2, f.ImageMenuAbout2}) EXPECT_FALSE(h->isVisibleTo(window.get()));
    click(f.ImageMenuMulti2);  // hidden pictures still take a click sent to them
    EXPECT_EQ(f.PageControl->currentWidget(), f.TSMultiCD);
    // The page change works while a flow has locked the page control.
    window->setBTNEnable(0);
    click(f.ImageMenuOne2);
    EXPECT_EQ(f.PageControl->currentWidget(), f.TSOneCD);
    window->setBTNEnable(1);

    click(f.ImageLeftMultiSetting2);
    EXPECT_EQ(f.PageControlMulti->currentWidget(), f.TSMultiSetting);
    EXPECT_EQ(f.LabelMultiMenuSelect->text(), "Multi Disc Setting");
    EXPECT_EQ(f.LabelMultiMenuSelectDesc->text(), "Setting default inital image's pcs.");
    hover(f.ImageLeftCDBurn1);
    EXPECT_TRUE(f.ImageLeftCDBurn2->isVisibleTo(window.get()));
    // The point has to hit the page itself. Over a child widget the move would go to that child
    // and the page's own handler would not clear the highlight.
    hover(f.TSOneCD, kPageGap);
    EXPECT_FALSE(f.ImageLeftCDBurn2->isVisibleTo(window.get()));

    // A move over a picture is that picture's alone: the panel and page below it,
    // which have their own move handlers, must not undo the highlight.
    click(f.ImageMenuMulti2);
    hover(f.ImageLeftMultiISBurn1);
    // isHidden reads the picture's own flag, whereas isVisibleTo would also depend on the page and
    // panel around it.
    EXPECT_FALSE(f.ImageLeftMultiISBurn2->isHidden());
    EXPECT_TRUE(f.ImageLeftMultiISBurn1->isHidden());
    EXPECT_TRUE(f.ImageLeftMultiSetting2->isHidden());
    hover(f.ImageLeftMultiSetting1);
    EXPECT_FALSE(f.ImageLeftMultiSetting2->isHidden());
    EXPECT_TRUE(f.ImageLeftMultiISBurn2->isHidden());
    // Moving onto an edit field is no reason to drop the highlight. It stays until the pointer
    // reaches the panel, as the move over Panel1 shows.
    hover(window->discRow(1).editMCDBurn);
    EXPECT_FALSE(f.ImageLeftMultiSetting2->isHidden());
    hover(f.Panel1);
    EXPECT_TRUE(f.ImageLeftMultiSetting2->isHidden());
    EXPECT_FALSE(f.ImageLeftMultiSetting1->isHidden());
}

TEST_F(Functions, SizeTextsOfBothPickers) {
    struct Case {
        int64_t size;
        const char* image;   // LableBurnISOSize
        const char* picker;  // LabelD
    };
    // A unit is used only above its own size: exactly 1073741824 bytes are still 1024M, and one
    // byte more is 1G. Decimals are cut, not rounded: 1181116006 bytes are just under 1.1G and
    // show as 1.09G. The kilobyte text keeps fewer of them, so 1126 bytes, about 1.0996K, show as
    // 1K.
    const Case cases[] = {
        {1073741824, "1024M Bytes", "1024M"},  {1073741825, "1G Bytes", "1G"},
        {1610612736, "1.5G Bytes", "1.5G"},    {734003200, "700M Bytes", "700M"},
        {1181116006, "1.09G Bytes", "1.09G"},  {4700000000, "4.37G Bytes", "4.37G"},
        {1126, "1K Bytes", "1K"},              {1536, "1.5K Bytes", "1.5K"},
        {1048576, "1024K Bytes", "1024K"},     {1024, "1024 Bytes", "1024Bytes"},
        {0, "0 Bytes", "0Bytes"},
    };
    start();
    for (const Case& c : cases) {
        const fs::path file = folder / ("size" + std::to_string(c.size) + ".iso");
        writeFile(file, {});
        // Growing an empty file sets its length without writing data, so on a file system with
        // sparse files even the 4.7 GB case takes almost no space or time.
        fs::resize_file(file, static_cast<uintmax_t>(c.size));
        const QString path = QString::fromStdString(file.string());
        dialogs.answerPath(path);
        window->Button8Click();
        EXPECT_EQ(form().EditFileName->text(), path);
        EXPECT_EQ(form().LableBurnISOSize->text(), c.image) << c.size;
        // The answer is given again because each picker asks its own question.
        dialogs.answerPath(path);
        window->BtnMCD3Click();
        EXPECT_EQ(window->discRow(3).editMCDBurn->text(), path);
        EXPECT_EQ(window->discRow(3).labelD->text(), c.picker) << c.size;
        fs::remove(file);
    }
    for (const auto& s : dialogs.shown()) EXPECT_EQ(s.text, "ISO File (*.iso)");

    // Cancel changes nothing; a file that does not open keeps the old size text.
    dialogs.answerCancel();
    window->Button8Click();
    // The last case of the table had size 0, so "0 Bytes" is the old text that a cancelled picker
    // must leave alone.
    EXPECT_EQ(form().LableBurnISOSize->text(), "0 Bytes");
    dialogs.answerPath("/no/such/file.iso");
    window->Button8Click();
    // The path is taken over even though the file cannot be opened. Only the size text depends on
    // opening it.
    EXPECT_EQ(form().EditFileName->text(), "/no/such/file.iso");
    EXPECT_EQ(form().LableBurnISOSize->text(), "0 Bytes");
    dialogs.answerPath("/no/such/file.iso");
    window->BtnMCD3Click();
    EXPECT_EQ(window->discRow(3).labelD->text(), "0Bytes");
}

// A pipe named in a picker is not opened: a blocking open would freeze the window until
// some other program writes to it. The writer here only ever opens without blocking, so
// a picker that blocks is released and then shows the pipe's size.
TEST_F(Functions, PickersLeaveAPipeUnopened) {
    const fs::path fifo = folder / "pipe.iso";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The flag is written by the test and read by the writer thread, so it has to be atomic.
    std::atomic<bool> done = false;
    // Until the join below, nothing may leave the test early: destroying a thread that is still
    // joinable ends the whole program. That is why no ASSERT stands in between.
    std::thread writer([&] {
        while (!done) {
            // With no reader this open fails at once and the descriptor is negative. If a picker
            // is blocked in its own open, this one succeeds and lets it go on.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const fs::path regular = folder / "small.iso";
    writeFile(regular, std::vector<uint8_t>(1536, 1));
    start();
    const QString pipe = QString::fromStdString(fifo.string());
    for (const char* button : {"Button8", "BtnMCD1"}) {
        SCOPED_TRACE(button);
        // The regular file is picked first, so that a known size, 1536 bytes or 1.5K, is on
        // screen. If the pipe is left unopened, that text must survive the second pick.
        dialogs.answerPath(QString::fromStdString(regular.string()));
        window->findChild<QPushButton*>(button)->click();
        dialogs.answerPath(pipe);
        window->findChild<QPushButton*>(button)->click();
    }
    // The flag must be set before the join, or the writer would loop and the join would not
    // return.
    done = true;
    writer.join();
    EXPECT_EQ(form().EditFileName->text(), pipe);
    EXPECT_EQ(form().LableBurnISOSize->text(), "1.5K Bytes");
    EXPECT_EQ(window->discRow(1).editMCDBurn->text(), pipe);
    EXPECT_EQ(window->discRow(1).labelD->text(), "1.5K");
}

TEST_F(Functions, SavePickerAddsTheExtension) {
    start();
    // The ending is compared without regard to case, so backup.ISO is kept as typed, while
    // disc.img gets a second extension. The name "so" is shorter than the ending and must not
    // upset the comparison.
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/backup", "/tmp/backup.iso"}, {"/tmp/backup.ISO", "/tmp/backup.ISO"},
        {"/tmp/disc.img", "/tmp/disc.img.iso"}, {"/tmp/myiso", "/tmp/myiso"}, {"so", "so.iso"}};
    for (auto [chosen, expected] : cases) {
        dialogs.answerPath(chosen);
        window->Button4Click();
        EXPECT_EQ(form().EditSaveFileName->text(), expected);
    }
    dialogs.answerCancel();
    window->Button4Click();
    // After a cancel the field still holds the result of the last case above.
    EXPECT_EQ(form().EditSaveFileName->text(), "so.iso");
}

// ------------------------------------------------------------------ multi-disc page

class MultiDisc : public MachineFixture {
protected:
    // A snapshot of one row, taken as values so that a test can compare it after the window has
    // moved on. The vector from rows() counts from 0, so disc n is element n - 1.
    struct Row {
        bool shown;
        QString text;
        bool burnable;  // edit, picker and size label shown
        // True when the row's picture has the same pixels as ImageX, the picture for a disc that
        // cannot be burned.
        bool fixedPicture;
        bool checked;
    };
    // Reads the six rows and on the way checks that the widgets of each row agree: the same text
    // on both labels, and edit, picker and size label shown or hidden together. Each call
    // therefore tests this as well.
    std::vector<Row> rows() {
        std::vector<Row> out;
        const QImage fixedImage = form().ImageX->pixmap().toImage();
        for (int n = 1; n <= 6; ++n) {
            TFm_Main::DiscRow r = window->discRow(n);
            // The rows sit on sub-pages that need not be on screen: ask for the row's own state.
            EXPECT_EQ(r.labelMP->text(), r.labelP->text());
            EXPECT_EQ(r.editMCDBurn->isHidden(), r.btnMCD->isHidden());
            EXPECT_EQ(r.labelD->isHidden(), r.btnMCD->isHidden());
            EXPECT_EQ(r.labelP->isHidden(), r.rbms->isHidden());
            EXPECT_EQ(r.labelP->isHidden(), r.imageMP->isHidden());
            out.push_back({!r.labelP->isHidden(), r.labelP->text(), !r.btnMCD->isHidden(),
                           r.imageP->pixmap().toImage() == fixedImage, r.rbms->isChecked()});
        }
        return out;
    }
};

TEST_F(MultiDisc, RowsShowLabelsSizesTheActiveDiscAndFixedDiscs) {
    // The config byte is 0x05 | 0x08 = 0x0D. Its bits 3 to 5 hold the default disc counted from
    // zero, so 1 there means disc 2. In the fixed text the position counts: the F in third place
    // marks disc 3.
    addStick("m", {.cdSectors = 6 << 18,
                   .config = 0x05 | (1 << 3),  // five discs, disc 2 presented
                   .discs = {1, 2, 1, 1, 1},
                   .labels = {"  MOVIES  ", "", "        ", "\x01HIDDEN", "<B>R&amp;D</B>"},
                   .fixed = "  F"});
    start();
    ASSERT_EQ(items(form().CBMCDDevice).size(), 1);
    const QString s128 = sizeText(128 << 20), s256 = sizeText(256 << 20);
    std::vector<Row> r = rows();
    EXPECT_TRUE(r[0].shown && r[0].burnable && !r[0].fixedPicture && !r[0].checked);
    // Blanks around a label are removed, so eight blanks give "()". That differs from "(N/A)",
    // which an empty label gets and also one that begins with the character 0x01.
    EXPECT_EQ(r[0].text, "1st PCS : (MOVIES)(" + s128 + ")");
    EXPECT_EQ(r[1].text, "2nd PCS : (N/A)(" + s256 + ")(Active)");
    EXPECT_TRUE(r[1].checked);
    EXPECT_EQ(r[2].text, "3rd PCS : ()(" + s128 + ")");
    EXPECT_TRUE(r[2].shown && !r[2].burnable && r[2].fixedPicture);
    EXPECT_EQ(r[3].text, "4th PCS : (N/A)(" + s128 + ")");
    // A disc's label is shown as it stands, never read as markup.
    EXPECT_EQ(r[4].text, "5th PCS : (<B>R&amp;D</B>)(" + s128 + ")");
    EXPECT_EQ(window->discRow(5).labelP->textFormat(), Qt::PlainText);
    EXPECT_EQ(window->discRow(5).labelMP->textFormat(), Qt::PlainText);
    EXPECT_FALSE(r[5].shown);

    const kv::DriveLayout& layout = window->DriveLayout;
    EXPECT_EQ(layout.totalSectors, kStickSectors);
    EXPECT_EQ(layout.cdCount, 5u);
    EXPECT_EQ(layout.activeCd, 2u);
    // Discs 1 and 2 take one and two units, so the third starts at 3 units of 262144 sectors,
    // 786432.
    EXPECT_EQ(layout.cdSlots[2].start, 3u << 18);
    EXPECT_EQ(layout.cdSlots[2].fixed, 1);
}

TEST_F(MultiDisc, CountsThatShowNoRowsAndDefaultsOutsideTheDiscs) {
    addStick("m", {.cdSectors = 6 << 18, .config = 0x03, .discs = {1, 1, 1}});
    start();
    ASSERT_TRUE(rows()[0].checked);

    struct Case {
        const char* what;
        CdLayout layout;
        int shown;
        int active;  // row with "(Active)", 0 for none
    };
    const Case cases[] = {
        {"count 7 reads six discs", {.cdSectors = 6 << 18, .config = 0x07, .discs = {1, 1, 1, 1, 1, 1}}, 6, 1},
        {"default disc 8 marks no row", {.cdSectors = 6 << 18, .config = 0x02 | (7 << 3), .discs = {1, 1}}, 2, 0},
        {"default disc above the count", {.cdSectors = 6 << 18, .config = 0x02 | (3 << 3), .discs = {1, 1}}, 2, 0},
        {"count 0 is no multi-disc view", {.cdSectors = 6 << 18, .config = 0x08}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same window is kept through the cases, so rows must also disappear again: six are
        // shown first, then two, and none at the end.
        layOut("m", c.layout);
        window->isGetCDDevice();
        std::vector<Row> r = rows();
        for (int n = 0; n < 6; ++n) {
            EXPECT_EQ(r[n].shown, n < c.shown) << n;
            // The row has to be shown for its text to count, since a hidden row may still hold the
            // text of an earlier view. An active value of 0 matches no row, as n + 1 starts at 1.
            EXPECT_EQ(r[n].shown && r[n].text.endsWith("(Active)"), n + 1 == c.active) << n;
        }
    }
    // Radio 1, checked by the first view, stays checked while no view shows a default.
    EXPECT_TRUE(window->discRow(1).rbms->isChecked());
}

// A disc reaching past its area's end is shown as a fixed disc, without a picker; an area
// reaching past the end of the 8 GiB drive shows no disc.
TEST_F(MultiDisc, DiscsPastTheAreaOrTheDriveCannotBeBurned) {
    // This valid layout gives the window a proper view first. The changed entries are then picked
    // up by a discovery on the same window.
    addStick("m", {.cdSectors = 3 << 18, .config = 0x03, .discs = {1, 1, 1}});
    start();
    // The CD area starts at sector 0xF3FFF0 and holds 0xC0000 sectors; the third disc asks for 2 units.
    replaceFirstEntry("m", {0x00, 0xF3, 0xFF, 0xF0, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x02});
    window->isGetCDDevice();
    std::vector<Row> r = rows();
    EXPECT_TRUE(r[0].shown && r[0].burnable && !r[0].fixedPicture);
    EXPECT_TRUE(r[1].shown && r[1].burnable && !r[1].fixedPicture);
    EXPECT_TRUE(r[2].shown && !r[2].burnable && r[2].fixedPicture);
    // The row shows the size the disc asks for, two units or 256 MiB, although only one unit is
    // left in the area.
    EXPECT_EQ(r[2].text, "3rd PCS : (N/A)(" + sizeText(256 << 20) + ")");

    // 0x100000 sectors from 0xF3FFF0 end past the drive's 0x1000000.
    replaceFirstEntry("m", {0x00, 0xF3, 0xFF, 0xF0, 0x00, 0x10, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x01});
    window->isGetCDDevice();
    // The drive must still be in the list. Otherwise the missing rows below would only mean that
    // no multi-disc drive was found.
    ASSERT_EQ(form().CBMCDDevice->count(), 1);
    for (const Row& row : rows()) EXPECT_FALSE(row.shown);
}

TEST_F(MultiDisc, DefaultDiscIsWrittenOrRefusedWithTheCount) {
    addStick("m", {.cdSectors = 6 << 18, .config = 0x03, .discs = {1, 1, 1}});
    start();
    // The sector is read again on each call. Its first entry starts at byte 16 and the config byte
    // is byte 9 of an entry.
    auto config = [&] { return infoSector("m")[16 + 9]; };

    window->discRow(3).rbms->setChecked(true);
    window->BtnMCDDefaultSettingClick();
    // Disc 3 is stored as 2 in bits 3 to 5, which gives 0x13. The disc count in the low bits must
    // survive the change.
    EXPECT_EQ(config(), 0x03 | (2 << 3));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Remove and re-insert the device."});

    // A hidden radio above the drive's count is refused with the count.
    dialogs.clear();
    window->discRow(6).rbms->setChecked(true);
    window->BtnMCDDefaultSettingClick();
    EXPECT_EQ(config(), 0x03 | (2 << 3));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"PCS number fail.\nPCS number must 1 ~ 3."});

    // No radio checked: disc 1.
    dialogs.clear();
    // Qt does not let the checked radio of an exclusive group be unchecked, so the exclusivity is
    // switched off first. Without this the state with no radio checked could not be reached.
    window->discRow(6).rbms->setAutoExclusive(false);
    window->discRow(6).rbms->setChecked(false);
    window->BtnMCDDefaultSettingClick();
    EXPECT_EQ(config(), 0x03);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Remove and re-insert the device."});
    // After the choices above the drive must have been closed again with the closing handshake.
    EXPECT_FALSE(machine->controller("m")->pmOpen());
}

TEST_F(MultiDisc, DefaultDiscFindsTheEntryInTheEighthPlace) {
    addStick("m", {.cdSectors = 6 << 18, .config = 0x03, .discs = {1, 1, 1}});
    start();
    // The entry moves after start-up, when the window has already seen it in the first place. The
    // button must therefore look through the sector as it is now instead of using a remembered
    // place.
    layOut("m", {.cdSectors = 6 << 18, .config = 0x03, .discs = {1, 1, 1}, .cdPlace = 7});
    window->discRow(2).rbms->setChecked(true);
    window->BtnMCDDefaultSettingClick();
    // The eighth place starts at 16 + 7 x 16 = 128. Disc 2 is stored as 1, so the byte becomes
    // 0x0B.
    EXPECT_EQ(infoSector("m")[128 + 9], 0x03 | (1 << 3));
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Remove and re-insert the device."});

    // No kind-1 entry at all: nothing written, the closing message all the same.
    dialogs.clear();
    auto before = infoSector("m");
    {
        OpenStick s = openStick("m");
        uint8_t sector[512];
        std::memcpy(sector, before.data(), 512);
        // Byte 8 of an entry is its kind. Clearing it leaves the other bytes in place, but the
        // entry no longer counts as a CD area.
        sector[128 + 8] = 0;
        ASSERT_TRUE(kv::writePartitionInfoSector(*s.handle, sector, 1));
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
        // The snapshot is taken again after the test's own change, so the comparison below shows
        // what the button did and nothing else.
        before = infoSector("m");
    }
    window->BtnMCDDefaultSettingClick();
    EXPECT_EQ(infoSector("m"), before);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Remove and re-insert the device."});
}

// Each of the six pickers, clicked as the user clicks it, fills its own row only.
TEST_F(MultiDisc, EachPickerFillsItsOwnRow) {
    addStick("m", {.cdSectors = 6 << 18, .config = 0x06, .discs = {1, 1, 1, 1, 1, 1}});
    start();
    for (int n = 1; n <= 6; ++n) {
        const fs::path file = folder / ("disc" + std::to_string(n) + ".iso");
        // The sizes differ from row to row, 100 bytes for the first and 600 for the last, so a
        // size shown in the wrong row is noticed.
        writeFile(file, std::vector<uint8_t>(100 * n, 0));
        dialogs.answerPath(QString::fromStdString(file.string()));
        auto* button = window->findChild<QPushButton*>("BtnMCD" + QString::number(n));
        ASSERT_FALSE(button->isHidden());
        click(button);
    }
    // The rows are checked after all six picks, not in between, so a later pick that overwrites an
    // earlier row is caught too.
    for (int n = 1; n <= 6; ++n) {
        TFm_Main::DiscRow r = window->discRow(n);
        EXPECT_EQ(r.editMCDBurn->text(), QString::fromStdString((folder / ("disc" + std::to_string(n) + ".iso")).string()));
        EXPECT_EQ(r.labelD->text(), QString::number(100 * n) + "Bytes");
    }
}

// With two multi-disc drives, the view and the default disc belong to the drive chosen in
// the list, not to its first item.
TEST_F(MultiDisc, TheViewAndTheDefaultDiscFollowTheChosenDrive) {
    const std::array<uint8_t, 6> six{1, 1, 1, 1, 1, 1};
    addStick("a", {.cdSectors = 6 << 18, .config = 0x06, .discs = six, .labels = {"AAA"}});
    addStick("b", {.cdSectors = 6 << 18, .config = 0x06, .discs = six, .labels = {"BBB"}});
    start();
    QComboBox* list = form().CBMCDDevice;
    ASSERT_EQ(list->count(), 2);
    // The order in which the two sticks are listed is left open. The check accepts either label,
    // and the drive behind the second item is worked out from its interface path.
    EXPECT_TRUE(window->discRow(1).labelP->text().contains("(AAA)") ||
                window->discRow(1).labelP->text().contains("(BBB)"));
    const kv::DriveRecord& second = window->driveList[window->driveListRows[1].cabinetDriveIndex];
    const std::string chosen = std::u16string(second.interfacePath) == machine->cdromInterfacePath("a") ? "a" : "b";
    const std::string other = chosen == "a" ? "b" : "a";
    // A key press changes the item as a user would, so the list's own signal has to bring the new
    // view. No handler is called by hand here.
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(list, &down);
    ASSERT_EQ(list->currentIndex(), 1);
    EXPECT_TRUE(window->discRow(1).labelP->text().contains(chosen == "a" ? "(AAA)" : "(BBB)"));

    for (int disc : {4, 5, 6}) {
        SCOPED_TRACE(disc);
        dialogs.clear();
        click(window->discRow(disc).rbms);
        ASSERT_TRUE(window->discRow(disc).rbms->isChecked());
        form().BtnMCDDefaultSetting->click();
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Remove and re-insert the device."});
        // The discs 4, 5 and 6 are stored as 3, 4 and 5, which makes the byte 0x1E, 0x26 and 0x2E.
        EXPECT_EQ(infoSector(chosen)[16 + 9], 0x06 | ((disc - 1) << 3));
        // The other drive keeps default disc 1 through all three rounds, so a write to the wrong
        // drive shows at once.
        EXPECT_EQ(infoSector(other)[16 + 9], 0x06);
    }
}

// The count message is modal: a device change meanwhile rebuilds the drive list, and the
// closing handshake still goes to the drive the button opened.
TEST_F(MultiDisc, ADeviceChangeDuringTheCountMessageLeavesTheHandshakeWithItsDrive) {
    const CdLayout two{.cdSectors = 2 << 18, .config = 0x02, .discs = {1, 1}};
    addStick("a", two);
    addStick("b", two);
    start();
    ASSERT_EQ(form().CBMCDDevice->count(), 2);
    // The drive in the later slot: unplugging the other one moves it down the list.
    const int item = window->driveListRows[1].cabinetDriveIndex > window->driveListRows[0].cabinetDriveIndex ? 1 : 0;
    // This reference leads into driveList and loses its meaning when the list is rebuilt during
    // the message, so the stick's name is copied into a string before that.
    const kv::DriveRecord& later = window->driveList[window->driveListRows[item].cabinetDriveIndex];
    const std::string chosen = std::u16string(later.interfacePath) == machine->cdromInterfacePath("a") ? "a" : "b";
    form().CBMCDDevice->setCurrentIndex(item);
    // Setting the index from code is followed by a direct call of the change handler, so that the
    // view belongs to the chosen drive before the radio is set.
    window->CBMCDDeviceChange(form().CBMCDDevice);
    window->discRow(6).rbms->setChecked(true);  // above the count of two
    machine->recordCommands(true);
    std::size_t beforeEnd = 0;
    hooked.onMessage = [&] {
        // The hook acts on the first message alone. A non-zero count marks that the stick has
        // already been unplugged.
        if (beforeEnd != 0) return;
        ASSERT_TRUE(machine->unplug(chosen == "a" ? "b" : "a"));
        machine->pollNotifications();
        beforeEnd = machine->commandLog(chosen).size();  // the rebuild's own handshakes included
    };
    form().BtnMCDDefaultSetting->click();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"PCS number fail.\nPCS number must 1 ~ 2."});
    EXPECT_EQ(form().CBMCDDevice->count(), 1);
    const std::vector<sim::CommandRecord> log = machine->commandLog(chosen);
    // More commands than were logged when the message was up means that something was sent to this
    // drive after the message closed. Without this check the last record could come from the
    // rebuild.
    ASSERT_GT(log.size(), beforeEnd);
    const sim::CommandRecord& last = log.back();
    // A handshake is known by its command block: the text P.M. in bytes 12 to 15, 0xFF in byte 2
    // and the action in byte 3, here the closing one.
    EXPECT_TRUE(std::memcmp(last.cdb.data() + 12, "P.M.", 4) == 0 && last.cdb[2] == 0xFF &&
                last.cdb[3] == kv::kPmClose && last.ok);
    EXPECT_FALSE(machine->controller(chosen)->pmOpen());
}

TEST_F(MultiDisc, NoDriveMeansNoRowsAndNoMessage) {
    addStick("s", {.cdSectors = 1474560});
    start();
    for (const Row& r : rows()) EXPECT_FALSE(r.shown);
    // A single-area stick gives no item in CBMCDDevice, so the button has no drive to work on and
    // returns without even the closing message.
    window->BtnMCDDefaultSettingClick();
    EXPECT_TRUE(dialogs.shown().empty());
}

}  // namespace
}  // namespace kstest
