// Slabwise's window on a simulated machine: start-up, the agreement step, the language
// texts, the option radios, the picture buttons, the tray message and closing.

#include <QBuffer>
#include <QCheckBox>
#include <QEventLoop>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "common/picturepackage.h"
#include "kvconfig.h"
#include "tests/peertools.h"
#include "tests/picturepackage_writer.h"
#include "tests/slabwise/test_unitmain_support.h"

namespace swtest {
namespace {

using slabwise::kLicenseCancel;
using slabwise::kLicenseNext;
using slabwise::TFm_License;
using testpkg::bytesOf;
using testpkg::picturePackage;

using qttest::imageBytes;

// Read from the simulated program file, so it follows the programVersion setting. The window title
// and the name of the agreement value are both checked against it.
QString versionText() {
    return QString::fromStdU16String(kv::getFileVersionText(platform::current().programFile()));
}

// ------------------------------------------------------------------ start-up

class StartUp : public WindowFixture {};

// The pictures with words are drawn per language; the logo has none.
TEST_F(StartUp, BuiltInPicturesSpeakTheWindowsLanguage) {
    // The pictures are kept as image values, so they can still be compared after start() has been
    // called for the next language.
    std::vector<std::array<QImage, 5>> shown;
    for (const char* code : {"0404", "0409", "0804"}) {
        setSettings([code](sim::MachineSettings& s) { s.languageCode = code; });
        start();
        Ui::TFm_Main& f = form();
        shown.push_back({f.ImageTitle->pixmap().toImage(), f.ImageAbout->pixmap().toImage(),
                         f.ImagePartition1->pixmap().toImage(), f.ImageAbout2->pixmap().toImage(),
                         f.ImageLogo1->pixmap().toImage()});
    }
    // Every pair of languages is compared once. Indexes 0 to 3 are pictures with words and must
    // differ; index 4 is the logo and must not.
    for (size_t a = 0; a < shown.size(); ++a)
        for (size_t b = a + 1; b < shown.size(); ++b) {
            for (size_t i = 0; i < 4; ++i) EXPECT_NE(shown[a][i], shown[b][i]) << a << b << " picture " << i;
            EXPECT_EQ(shown[a][4], shown[b][4]) << a << b;
        }
}

// Each picture in the package has its own size, so the sizes on the labels show which file ended
// up where.
TEST_F(StartUp, CleansTheToolFolderUnpacksThePackageAndShowsTheSkin) {
    // Leftovers: a read-only file goes, a subfolder with its file stays.
    writeFile(toolFolder() / "old.bin", "old");
    // The read-only mark checks that clean-up is not stopped by a file that may not be written.
    fs::permissions(toolFolder() / "old.bin", fs::perms::owner_read);
    writeFile(toolFolder() / "keep" / "inside.txt", "keep");
    writeFile(programFolder() / "Slabwise.PIC",
              picturePackage({{u"about.jpg", imageBytes(20, 10, "JPG")},
                              {u"about.png", imageBytes(30, 30, "PNG")},
                              {u"SlabwiseBackground.png", imageBytes(80, 60, "PNG")},
                              {u"SlabwiseTitle.png", imageBytes(40, 7, "PNG")},
                              {u"SlabwiseLogo.png", imageBytes(50, 5, "PNG")}}));

    TestWindow& w = start();

    EXPECT_FALSE(fs::exists(toolFolder() / "old.bin"));
    EXPECT_TRUE(fs::exists(toolFolder() / "keep" / "inside.txt"));
    // The work folder is the templates folder itself, not the tool folder that the package is
    // unpacked into.
    EXPECT_EQ(w.workFolder, templatesFolder().u16string());
    // The package has both about pictures; the size 20 by 10 shows that the JPG is preferred to
    // the PNG.
    EXPECT_EQ(form().ImageAbout->pixmap().size(), QSize(20, 10));
    EXPECT_EQ(form().ImageBackground->pixmap().size(), QSize(80, 60));
    EXPECT_EQ(form().ImageTitle->pixmap().size(), QSize(40, 7));
    // One logo file serves all three labels.
    for (QLabel* logo : {form().ImageLogo1, form().ImageLogo2, form().ImageLogo3})
        EXPECT_EQ(logo->pixmap().size(), QSize(50, 5));
    EXPECT_FALSE(versionText().isEmpty());
    EXPECT_EQ(w.windowTitle(), "Slabwise " + versionText());
    // The built-in vendor ID is in row 0 whether or not the package has rows.
    EXPECT_EQ(std::u16string(w.DeviceIdTable.rows[0].vendorId), std::u16string(kv::config::kUsbVendorId));
    // The value is 1 because the simulated machine lets the disk interface be opened for writing;
    // a machine without elevation gives 0.
    EXPECT_EQ(w.openByInterface, 1);
    EXPECT_TRUE(form().ImagePartition1->isVisible());
    EXPECT_TRUE(form().ImageAbout1->isVisible());
    EXPECT_FALSE(form().ImagePartition2->isVisible());
    EXPECT_FALSE(form().ImageAbout2->isVisible());
    // Start-up ends on the partition page with its status sheet in front, the same place the
    // partition button returns to.
    EXPECT_EQ(form().PCMain->currentWidget(), form().TSPartition);
    EXPECT_EQ(form().PCPartition->currentWidget(), form().TSStatus);
    // The timer has its interval of 2000 ms but is not yet running.
    EXPECT_FALSE(w.deviceTimer->isActive());
    EXPECT_EQ(w.deviceTimer->interval(), 2000);
    // The package has no License.txt, so there is nothing to agree to.
    EXPECT_EQ(w.licenseShown, 0);
    EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(StartUp, WithoutPicturesTheBuiltInSkinStaysAndAPngAboutIsTaken) {
    writeFile(programFolder() / "Slabwise.PIC", picturePackage({{u"about.png", imageBytes(30, 30, "PNG")},
                                                                {u"SlabwiseTitle.png", bytesOf("not a picture")}}));
    start();
    // Without a JPG the PNG is used.
    EXPECT_EQ(form().ImageAbout->pixmap().size(), QSize(30, 30));
    // A title file that cannot be decoded leaves the built-in picture, 800 by 70, as does a
    // background that is absent.
    EXPECT_EQ(form().ImageTitle->pixmap().size(), QSize(800, 70));
    EXPECT_EQ(form().ImageBackground->pixmap().size(), QSize(800, 600));
}

// A package copied from a case-blind file system may spell its own name in any case.
TEST_F(StartUp, ThePackageIsFoundWhateverTheCaseOfItsName) {
    writeFile(programFolder() / "slabwise.pic", picturePackage({{u"about.png", imageBytes(30, 30, "PNG")},
                                                                {u"SlabwiseTitle.png", imageBytes(40, 7, "PNG")}}));
    start();
    EXPECT_TRUE(fs::exists(toolFolder() / "about.png"));
    EXPECT_EQ(form().ImageAbout->pixmap().size(), QSize(30, 30));
    EXPECT_EQ(form().ImageTitle->pixmap().size(), QSize(40, 7));
}

// With the templates folder gone, the package is unpacked below the program folder and the
// pictures are read from there.
TEST_F(StartUp, WithoutTemplatesFolderTheProgramFolderIsTheWorkFolder) {
    fs::remove_all(templatesFolder());
    writeFile(programFolder() / "Slabwise.PIC", picturePackage({{u"about.png", imageBytes(30, 30, "PNG")}}));
    TestWindow& w = start();
    EXPECT_EQ(w.workFolder, programFolder().u16string());
    EXPECT_TRUE(fs::exists(programFolder() / "Slabwise" / "about.png"));
    EXPECT_EQ(form().ImageAbout->pixmap().size(), QSize(30, 30));
}

// A tool folder that is a link, or another user's (root's after an administrator's run),
// would have start-up clean, unpack into and read from a folder that is not the tool's.
// Nothing there is touched or read; the package is used from memory (its device-ID rows,
// texts, pictures and agreement), and the user is told once, with the folder named.
class RefusedToolFolder : public WindowFixture {
protected:
    void expectPackageUsedFromMemory(bool link) {
        const fs::path other = link ? scratch.folder() / "documents" : toolFolder();
        writeFile(other / "thesis.odt", "mine");
        writeFile(other / "Lang0409.dat", "SLABWISEUI04=Stick:\r\n");
        writeFile(other / "License.txt", "Agree or leave.");
        writeFile(other / "SlabwiseTitle.png", imageBytes(40, 7, "PNG"));
        writeFile(other / "sub" / "notes.txt", "keep");
        if (link) fs::create_directories(templatesFolder());
        const std::optional<QString> refused = qttest::refuseToolFolder(toolFolder(), other, link);
        if (!refused) GTEST_SKIP() << "only a privileged user can give a folder away";
        const QString detail = *refused;
        const std::map<std::string, std::string> before = qttest::folderFiles(other);
        writeFile(programFolder() / "Slabwise.PIC",
                  picturePackage({{u"SlabwiseTitle.png", imageBytes(50, 5, "PNG")},
                                  {u"Lang0409.dat", bytesOf("SLABWISEUI04=Drive:\r\n")},
                                  {u"License.txt", bytesOf("Agree.\r\nReally.")}},
                                 {"ABCD1234"}));
        QString memo;
        answerLicense = [&](TFm_License& d) {
            memo = d.form().Memo1->toPlainText();
            return kLicenseNext;
        };

        TestWindow& w = start();

        EXPECT_EQ(qttest::folderFiles(other), before);
        EXPECT_EQ(w.licenseShown, 1);
        EXPECT_EQ(memo, "Agree.\nReally.");
        EXPECT_EQ(w.languageIndex, 0);
        EXPECT_EQ(form().LabelUSBDevice->text(), "Drive:");
        EXPECT_EQ(form().ImageTitle->pixmap().size(), QSize(50, 5));
        EXPECT_EQ(std::u16string(w.DeviceIdTable.rows[0].vendorId), std::u16string(kv::config::kUsbVendorId));
        EXPECT_EQ(std::u16string(w.DeviceIdTable.rows[1].vendorId), u"ABCD");
        EXPECT_EQ(std::u16string(w.DeviceIdTable.rows[1].productId), u"1234");
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{w.text(kv::SlabwiseText::MSGZ) + "\n" + detail});
    }
};

TEST_F(RefusedToolFolder, ALinkIsNotTouchedAndThePackageIsUsedFromMemory) { expectPackageUsedFromMemory(true); }
TEST_F(RefusedToolFolder, AnotherUsersFolderIsNotTouchedAndThePackageIsUsedFromMemory) {
    expectPackageUsedFromMemory(false);
}

// A re-partition steps the gauge over the window's skin: each step repaints the gauge
// alone, never the background picture under it.
TEST_F(StartUp, GaugeStepsRepaintOnlyTheGauge) {
    TestWindow& w = start();
    Ui::TFm_Main& f = form();
    f.GaugeProcess->setVisible(true);
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    qttest::PaintCounter skin(f.ImageBackground), gauge(f.GaugeProcess);
    for (unsigned step = 1; step <= 20; ++step) w.setProgress(step * 5);
    EXPECT_GE(gauge.count, 20);
    EXPECT_EQ(skin.count, 0);
}

TEST_F(StartUp, DrivesOpenByLetterWhenTheDiskInterfaceRefusesWriting) {
    setSettings([](sim::MachineSettings& s) { s.elevated = false; });
    EXPECT_EQ(start().openByInterface, 0);
}

TEST_F(StartUp, ASecondInstanceEndsAtOnceAndShowsNothing) {
    writeFile(programFolder() / "Slabwise.PIC", picturePackage({{u"about.png", imageBytes(30, 30, "PNG")}}));
    // The guard is held by this process until the test ends. If it were released earlier, the
    // second program would count as the first instance.
    std::unique_ptr<platform::InstanceGuard> first = machine().acquireInstance(slabwise::kInstanceName);
    ASSERT_TRUE(first);
    // The child is a separate process and finds the same simulated machine only through this
    // variable.
    const std::string env = "KV_SIM_MACHINE=" + scratch.folder().string();
    peer::Result second = peer::run({"/usr/bin/env", env, "QT_QPA_PLATFORM=offscreen", "/usr/bin/timeout", "20",
                                     KV_BINARY_DIR "/slabwise/slabwise"});
    // timeout ends a program that hangs after 20 seconds with a status other than 0, so 0 means
    // that it left by itself.
    EXPECT_EQ(second.status, 0) << second.output;
    // The window was never made: its create handler would have unpacked the package.
    EXPECT_FALSE(fs::exists(toolFolder()));
}

// A mistyped machine folder is said and ends both programs before any window, and no
// empty machine appears there.
TEST(ProgramStart, AMachineFolderThatDoesNotExistIsSaidAndEndsTheProgram) {
    // The process number keeps test runs at the same time from sharing the path.
    const fs::path missing = fs::path(::testing::TempDir()) / ("no-such-machine-" + std::to_string(::getpid()));
    fs::remove_all(missing);
    for (const char* program : {"/slabwise/slabwise", "/kilnstick/kilnstick"}) {
        SCOPED_TRACE(program);
        peer::Result r = peer::run({"/usr/bin/env", "KV_SIM_MACHINE=" + missing.string(), "QT_QPA_PLATFORM=offscreen",
                                    "/usr/bin/timeout", "20", std::string(KV_BINARY_DIR) + program});
        // Status 1 is the program's own refusal; a run stopped by timeout would give another
        // number.
        EXPECT_EQ(r.status, 1) << r.output;
        // The message has to name the folder, so that a typing mistake can be seen.
        EXPECT_NE(r.output.find(missing.string() + " is not a machine folder"), std::string::npos) << r.output;
        // Checked after each program, since a folder made by the first would change what the
        // second one sees.
        EXPECT_FALSE(fs::exists(missing));
    }
}

// ------------------------------------------------------------------ language

class Language : public WindowFixture {};

TEST_F(Language, TheSystemLanguageChoosesTheColumn) {
    struct Case {
        const char* code;
        uint8_t column;
        QString device;
        QString ok, cancel;  // Qt's standard buttons in the window's language
    };
    const Case cases[] = {{"0409", kv::kColumnEnglish, "Device :", "OK", "Cancel"},
                          {"0404", kv::kColumnTraditionalChinese, "裝置：", "確定", "取消"},
                          {"0804", kv::kColumnSimplifiedChinese, "设备：", "确定", "取消"},
                          {"0411", kv::kColumnEnglish, "Device :", "OK", "Cancel"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        setSettings([&](sim::MachineSettings& s) { s.languageCode = c.code; });
        TestWindow& w = start();
        EXPECT_EQ(w.languageIndex, c.column);
        EXPECT_EQ(form().LabelUSBDevice->text(), c.device);
        EXPECT_EQ(form().ImagePartition1->toolTip(), w.text(kv::SlabwiseText::UI02));
        QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Ok | QMessageBox::Cancel, &w);
        EXPECT_EQ(box.button(QMessageBox::Ok)->text(), c.ok);
        EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), c.cancel);
    }
}

TEST_F(Language, ALanguageFileSetsColumnZeroAndTheRestStaysTraditionalChinese) {
    // The system is Simplified Chinese, so its file is looked for as Lang0804.dat, yet the texts
    // end up in column 0.
    setSettings([](sim::MachineSettings& s) { s.languageCode = "0804"; });
    writeFile(programFolder() / "Slabwise.PIC",
              picturePackage({{u"Lang0804.dat", bytesOf("\xEF\xBB\xBFSLABWISEUI04=磁盘:\r\nno key here\r\n"
                                                        "SLABWISEUI0S=One-\r\n")}}));
    TestWindow& w = start();
    // Column 0 is the Traditional Chinese one. The file replaces single texts there, and the
    // window then uses that column in place of the Simplified one.
    EXPECT_EQ(w.languageIndex, kv::kColumnTraditionalChinese);
    // The first key lies directly behind the byte order mark, so the mark has to be removed before
    // the key can match.
    EXPECT_EQ(form().LabelUSBDevice->text(), "磁盘:");
    // A key missing from the file keeps its Traditional Chinese text.
    EXPECT_EQ(form().RBPublic->text(), "公用碟");
    // The caption is put together from two texts, the ordinal UI0S and a shared one. Only the
    // ordinal is in the file, so the result is mixed.
    EXPECT_EQ(form().LabelMCD1->text(), "One-CD/DVD 分割區空間");
}

TEST_F(Language, EveryControlGetsItsEnglishText) {
    TestWindow& w = start();
    Ui::TFm_Main& f = form();
    // The texts are read once here, right after start-up, and compared in the loop below.
    const std::pair<QString, QString> captions[] = {
        {f.LabelUSBDevice->text(), "Device :"},
        {f.LabelSize->text(), "Device Size : N/A"},
        {f.ImagePartition1->toolTip(), "Partition"},
        {f.ImagePartition2->toolTip(), "Partition"},
        {f.ImageAbout1->toolTip(), "About"},
        {f.ImageAbout2->toolTip(), "About"},
        {f.GBSinglePartition->title(), "Single Partition"},
        {f.RBPublic->text(), "Public Disk"},
        {f.RBSecurity->text(), "Security Disk"},
        {f.RBReadonly->text(), "Read-only Disk"},
        {f.RBMultiFunction->text(), "Multi-Function"},
        {f.LabelMultiFunction->text(), "CD-ROM + Security / Read-only + Public Partition"},
        {f.RBTesselDisk->text(), "Tessel Disk"},
        {f.LabelTesselDisk->text(), "CD/DVD ROM or Multi-Disc Partition"},
        {f.RBQuickstash->text(), "Quickstash Partition"},
        {f.LabelQuickstash->text(), "Windows8 Support Quickstash Driver"},
        {f.btnRepartitionBack->text(), "Back"},
        {f.btnMCDBack->text(), "Back"},
        {f.RBSecurityDevice->text(), "Security Disk"},
        {f.RBReadonlyhDevice->text(), "Read-only Disk"},
        {f.LabelCDPartitionDesc->text(), "CD/DVD Partition Space"},
        {f.LabelSecurityPartitionDesc->text(), "Security Partition Space"},
        {f.LabelMCD1->text(), "1st CD/DVD Partition Space"},
        {f.LabelMCD2->text(), "2nt CD/DVD Partition Space"},
        {f.LabelMCD3->text(), "3rd CD/DVD Partition Space"},
        {f.LabelMCD6->text(), "6th CD/DVD Partition Space"},
        {f.btnMCDDoPartition->text(), "Partition"},
        {f.btnPartitionPartition->text(), "Partition"},
        {f.btnStatusPartition->text(), "Partition"},
    };
    for (const auto& [shown, expected] : captions) EXPECT_EQ(shown, expected);
    // Three of the size lists stand for the others. Each offers the same three sizes and starts
    // with nothing selected.
    for (QComboBox* list : {f.CBPartitionCD, f.CBMCDCD1, f.CBMCDCD6}) {
        EXPECT_EQ(items(list), (QStringList{"CD Size", "DVD5 Size", "DVD9 Size"})) << list->objectName().toStdString();
        EXPECT_EQ(list->currentIndex(), -1);
    }
    // The security area is the preselected kind, with its picture.
    EXPECT_TRUE(f.RBSecurityDevice->isChecked());
    // ImageSS shows whichever of the two hidden source pictures belongs to the chosen kind.
    EXPECT_EQ(f.ImageSS->pixmap().toImage(), f.ImageSecurityS->pixmap().toImage());
    // The space at the end is part of the text.
    EXPECT_EQ(w.text(kv::SlabwiseText::UI0Z), "Drive Letter ");
}

TEST(LanguageTable, KeysInOrderAndTextsThatFitTheirCells) {
    const kv::LanguageTable table = kv::makeSlabwiseLanguageTable();
    ASSERT_EQ(table.rows(), kv::kSlabwiseLanguageRows);
    // The rows follow the table's own order, not the alphabet: UI0Y is row 13 while UI0Z is row
    // 34. The messages run from row 38 with 1 to 9 and then A to M, 22 keys, which ends at row 59.
    EXPECT_EQ(table.keyName(0), u"SLABWISEUI01");
    EXPECT_EQ(table.keyName(13), u"SLABWISEUI0Y");
    EXPECT_EQ(table.keyName(34), u"SLABWISEUI0Z");
    EXPECT_EQ(table.keyName(38), u"SLABWISEMSG1");
    EXPECT_EQ(table.keyName(59), u"SLABWISEMSGM");
    // An empty text would leave a control without a caption, and the limit is counted in UTF-16
    // units, not in characters.
    for (const kv::LanguageEntry& e : kv::slabwiseLanguageEntries())
        for (std::u16string_view text : e.texts) {
            EXPECT_FALSE(text.empty()) << QString::fromStdU16String(std::u16string(e.key)).toStdString();
            EXPECT_LE(text.size(), kv::kLanguageTextUnits);
        }
    using kv::SlabwiseText;
    // These rules hold for all columns, so a new translation must keep the product name, the
    // trailing space and the word Quickstash.
    for (uint8_t column = 0; column < kv::kLanguageColumns; ++column) {
        EXPECT_EQ(table.text(SlabwiseText::UI01, column), u"Slabwise");
        EXPECT_TRUE(table.text(SlabwiseText::UI0Z, column).ends_with(u' '));
        for (SlabwiseText row : {SlabwiseText::UI10, SlabwiseText::UI11, SlabwiseText::UI12, SlabwiseText::MSGM})
            EXPECT_NE(table.text(row, column).find(u"Quickstash"), std::u16string_view::npos);
    }
    EXPECT_EQ(table.text(SlabwiseText::MSGE, kv::kColumnEnglish),
              u"Confirm the start partition?\nAfter the partition, the data will be destroyed.");
    EXPECT_EQ(table.text(SlabwiseText::MSGL, kv::kColumnEnglish),
              u"USB disk space is not enough.\nOnly support 32G or more.");
    EXPECT_EQ(table.text(SlabwiseText::UI0T, kv::kColumnEnglish), u"2nt ");
    EXPECT_EQ(table.text(SlabwiseText::UI0N, kv::kColumnEnglish), u"Public Partition Space : ");
}

// ------------------------------------------------------------------ agreement

class Agreement : public WindowFixture {
protected:
    // The Traditional Chinese setting makes progress visible: the device label changes from the
    // layout's English only when start-up gets past the agreement.
    void SetUp() override {
        WindowFixture::SetUp();
        writeFile(programFolder() / "Slabwise.PIC",
                  picturePackage({{u"License.txt", bytesOf("Terms of use\r\nSecond line\r\n")}}));
        setSettings([](sim::MachineSettings& s) { s.languageCode = "0404"; });
    }
    // The result is empty when the value does not exist, which is how the tests see that a refusal
    // has stored nothing.
    std::optional<std::u16string> agreementValue() {
        return machine().readRegistryString(platform::Hive::CurrentUser, slabwise::kAgreementKey,
                                            slabwise::TFm_Main::agreementValueName());
    }
};

TEST_F(Agreement, NextOnlyWhileTickedThenRememberedUntilANewVersion) {
    // The callback takes the user's place while the dialog is up, and the value it returns is the
    // dialog's answer.
    answerLicense = [](TFm_License& d) {
        EXPECT_EQ(d.windowTitle(), "License Agreement");
        // The file's CR LF pairs become single line breaks, and the one at the end of the text
        // adds no blank line.
        EXPECT_EQ(d.form().Memo1->toPlainText(), "Terms of use\nSecond line");
        EXPECT_FALSE(d.form().btnNext->isEnabled());
        // The button has to follow the box both ways, so it is checked after ticking and after
        // unticking.
        d.form().CBAgree->click();
        EXPECT_TRUE(d.form().btnNext->isEnabled());
        d.form().CBAgree->click();
        EXPECT_FALSE(d.form().btnNext->isEnabled());
        // Ticked without a click, as the accessibility toggle and code do it.
        d.form().CBAgree->toggle();
        EXPECT_TRUE(d.form().btnNext->isEnabled());
        d.form().CBAgree->setChecked(false);
        EXPECT_FALSE(d.form().btnNext->isEnabled());
        d.form().CBAgree->click();
        d.form().btnNext->click();
        return d.result();
    };
    TestWindow& w = start();
    EXPECT_EQ(w.licenseShown, 1);
    EXPECT_FALSE(w.terminateRequested());
    // The program version is part of the value's name, which is why a new version asks again
    // without removing the old value.
    EXPECT_EQ(slabwise::TFm_Main::agreementValueName(), u"License" + versionText().toStdU16String());
    EXPECT_EQ(agreementValue(), u"Agree");
    // This label is in Chinese, so start-up went on after the agreement.
    EXPECT_EQ(form().LabelUSBDevice->text(), "裝置：");

    // No answer is provided for this start. It needs none, because the stored value keeps the
    // dialog away.
    answerLicense = {};
    EXPECT_EQ(start().licenseShown, 0);

    // The new version looks for a value under another name and finds none. As the dialog is not
    // answered this time, the program is asked to end.
    setSettings([](sim::MachineSettings& s) { s.programVersion = "2.0.9.1"; });
    TestWindow& newer = start();
    EXPECT_EQ(newer.licenseShown, 1);
    EXPECT_TRUE(newer.terminateRequested());
}

TEST_F(Agreement, CancelOrClosingTheDialogEndsTheProgram) {
    // The second refusal ticks the box first: ticking alone is not consent, only the Next button
    // is.
    const std::function<void(TFm_License&)> refusals[] = {
        [](TFm_License& d) { d.form().Button1->click(); },
        [](TFm_License& d) {
            d.form().CBAgree->click();
            d.close();
        },
    };
    for (const auto& refuse : refusals) {
        answerLicense = [&](TFm_License& d) {
            refuse(d);
            return d.result();
        };
        // The dialog comes up again for the second refusal, because the first one stored nothing.
        TestWindow& w = start();
        EXPECT_EQ(w.licenseShown, 1);
        EXPECT_TRUE(w.terminateRequested());
        EXPECT_FALSE(agreementValue());
        // Nothing after the agreement step ran: the layout's English captions stand.
        EXPECT_EQ(form().LabelUSBDevice->text(), "Device :");
    }
}

TEST_F(Agreement, AlreadyAgreedShowsNoDialog) {
    // Any data in the value counts as agreed; an empty value asks again.
    const struct {
        std::u16string_view data;
        int shown;
    } cases[] = {{u"Agree", 0}, {u"agreed", 0}, {u"", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromStdU16String(std::u16string(c.data)).toStdString());
        // Each row writes to the same value name, so it replaces the data of the row before.
        ASSERT_TRUE(machine().writeRegistryString(platform::Hive::CurrentUser, slabwise::kAgreementKey,
                                                  slabwise::TFm_Main::agreementValueName(), c.data));
        TestWindow& w = start();
        EXPECT_EQ(w.licenseShown, c.shown);
        // No answer is set in this test, so a dialog that does appear counts as refused and ends
        // the program.
        EXPECT_EQ(w.terminateRequested(), c.shown != 0);
    }
}

TEST_F(Agreement, TheFileIsReadLikeALanguageFile) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        QString memo;
    };
    // In the UTF-16 row the low byte comes first: 7F 4F is U+4F7F and 28 75 is U+7528, followed by
    // CR, LF and A. Without a mark the bytes are read as ANSI text, where E9 is é.
    const Case cases[] = {
        {"utf-8 bom", bytesOf("\xEF\xBB\xBF使用條款\r\n第二行"), "使用條款\n第二行"},
        {"utf-16le bom", {0xFF, 0xFE, 0x7F, 0x4F, 0x28, 0x75, 0x0D, 0x00, 0x0A, 0x00, 0x41, 0x00}, "使用\nA"},
        {"ansi", {'T', 0xE9, 'r', 'm', 's'}, "Térms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(programFolder() / "Slabwise.PIC", picturePackage({{u"License.txt", c.bytes}}));
        // Declared outside the callback so that the text can be compared after the dialog has
        // closed.
        QString memo;
        answerLicense = [&](TFm_License& d) {
            memo = d.form().Memo1->toPlainText();
            // Refusing stores no agreement. Accepting the first case would keep the dialog from
            // showing in the next.
            return kLicenseCancel;
        };
        start();
        EXPECT_EQ(memo, c.memo);
    }
}

TEST_F(Agreement, WithoutTemplatesTheDialogKeepsItsBuiltInText) {
    // The window finds the file below the program's folder, the dialog looks below the empty path.
    fs::remove_all(templatesFolder());
    QString memo;
    answerLicense = [&](TFm_License& d) {
        memo = d.form().Memo1->toPlainText();
        // The answer is returned without a click on a button, so it is this value that makes the
        // window store the agreement.
        return kLicenseNext;
    };
    TestWindow& w = start();
    EXPECT_EQ(w.licenseShown, 1);
    EXPECT_EQ(memo, TFm_License::builtInAgreement());
    EXPECT_TRUE(memo.startsWith("Slabwise 軟體使用授權合約"));
    EXPECT_EQ(agreementValue(), u"Agree");
}

// ------------------------------------------------------------------ option radios

// The sheets are usable once a drive is shown; these handlers do not depend on the drive.
class Radios : public WindowFixture {
protected:
    // Without a drive the sheets are disabled, and disabled radios would not react to the clicks.
    void startUsable() {
        start();
        form().PCPartition->setEnabled(true);
    }
    // All checked names are returned, not just the first, so comparing the list catches two
    // checked radios as well as none.
    QStringList checkedLayouts() {
        QStringList checked;
        for (QRadioButton* r : {form().RBPublic, form().RBSecurity, form().RBReadonly, form().RBMultiFunction,
                                form().RBTesselDisk, form().RBQuickstash})
            if (r->isChecked()) checked << r->objectName();
        return checked;
    }
};

TEST_F(Radios, ExactlyOneLayoutStaysChecked) {
    startUsable();
    EXPECT_EQ(checkedLayouts(), QStringList{"RBPublic"});
    // Each pair is the radio to click and the one expected to be checked. The repeated names check
    // that clicking the checked radio does not clear it.
    const char* clicks[][2] = {
        {"RBSecurity", "RBSecurity"},     {"RBQuickstash", "RBQuickstash"},   {"RBQuickstash", "RBQuickstash"},
        {"RBReadonly", "RBReadonly"},     {"RBMultiFunction", "RBMultiFunction"}, {"RBTesselDisk", "RBTesselDisk"},
        {"RBPublic", "RBPublic"},         {"RBPublic", "RBPublic"},
    };
    for (auto [name, expected] : clicks) {
        // The radio is looked up by its object name, so renaming a control in the form breaks this
        // test at run time, not when it is built.
        clickRadio(window->findChild<QRadioButton*>(name));
        EXPECT_EQ(checkedLayouts(), QStringList{expected}) << "after a click on " << name;
    }
    // Checked from code, as the plans do: the handler runs the same way.
    form().RBMultiFunction->setChecked(true);
    EXPECT_EQ(checkedLayouts(), QStringList{"RBMultiFunction"});
}

TEST_F(Radios, TheProtectedAreaKindSetsTheDescriptionAndPicture) {
    startUsable();
    Ui::TFm_Main& f = form();
    // Both source pictures are taken before the first click and serve as the reference for
    // ImageSS.
    const QImage security = f.ImageSecurityS->pixmap().toImage();
    const QImage readonly = f.ImageReadonlyS->pixmap().toImage();
    // If the two pictures were equal, the comparisons below could not tell which one is shown.
    ASSERT_NE(security, readonly);
    clickRadio(f.RBReadonlyhDevice);
    EXPECT_EQ(f.LabelSecurityPartitionDesc->text(), "Read-only Partition Space");
    EXPECT_EQ(f.ImageSS->pixmap().toImage(), readonly);
    // A double click must have the same effect as a single one, and it is aimed at the radio's
    // round indicator.
    doubleClick(f.RBSecurityDevice, radioIndicator(f.RBSecurityDevice));
    EXPECT_EQ(f.LabelSecurityPartitionDesc->text(), "Security Partition Space");
    EXPECT_EQ(f.ImageSS->pixmap().toImage(), security);
    // A double click on the checked one gives the same again.
    f.LabelSecurityPartitionDesc->clear();
    doubleClick(f.RBSecurityDevice, radioIndicator(f.RBSecurityDevice));
    EXPECT_EQ(f.LabelSecurityPartitionDesc->text(), "Security Partition Space");
    doubleClick(f.RBReadonlyhDevice, radioIndicator(f.RBReadonlyhDevice));
    EXPECT_EQ(f.LabelSecurityPartitionDesc->text(), "Read-only Partition Space");
    EXPECT_EQ(f.ImageSS->pixmap().toImage(), readonly);
    // The pair must still exclude each other after the double clicks.
    EXPECT_TRUE(f.RBReadonlyhDevice->isChecked());
    EXPECT_FALSE(f.RBSecurityDevice->isChecked());
}

// ------------------------------------------------------------------ picture buttons

class PictureButtons : public WindowFixture {};

TEST_F(PictureButtons, HoverHighlightsAndClicksSwitchPages) {
    start();
    Ui::TFm_Main& f = form();
    struct Pair {
        QLabel* normal;
        QLabel* highlighted;
    };
    // Each button is two labels of which one is visible, a normal picture and a highlighted one.
    for (Pair p : {Pair{f.ImagePartition1, f.ImagePartition2}, Pair{f.ImageAbout1, f.ImageAbout2}}) {
        SCOPED_TRACE(p.normal->objectName().toStdString());
        // Once the normal label is hidden, the pointer is over the highlighted one. That label
        // therefore has to handle the leaving, and a second hover on it must not switch back.
        hover(p.normal);
        EXPECT_FALSE(p.normal->isVisible());
        EXPECT_TRUE(p.highlighted->isVisible());
        hover(p.highlighted);
        EXPECT_TRUE(p.highlighted->isVisible());
        leave(p.highlighted);
        EXPECT_TRUE(p.normal->isVisible());
        EXPECT_FALSE(p.highlighted->isVisible());
    }

    click(f.ImageAbout2);
    EXPECT_EQ(f.PCMain->currentWidget(), f.TSAbout);
    // Another sheet is put in front first, so that the return to the status sheet is an effect of
    // the click.
    f.PCPartition->setCurrentWidget(f.TSMultiCD);
    click(f.ImagePartition1);
    EXPECT_EQ(f.PCMain->currentWidget(), f.TSPartition);
    EXPECT_EQ(f.PCPartition->currentWidget(), f.TSStatus);
    click(f.ImageAbout1);
    f.PCPartition->setCurrentWidget(f.TSRePartition);
    // The second round uses the highlighted label and a different sheet: both labels of a button
    // must act the same.
    click(f.ImagePartition2);
    EXPECT_EQ(f.PCMain->currentWidget(), f.TSPartition);
    EXPECT_EQ(f.PCPartition->currentWidget(), f.TSStatus);

    f.PCPartition->setEnabled(true);  // as it is once a drive is shown
    for (QPushButton* back : {f.btnRepartitionBack, f.btnMCDBack}) {
        // The button's parent is the sheet it lies on, so the loop brings the right sheet to the
        // front for each Back button.
        f.PCPartition->setCurrentWidget(back->parentWidget());
        back->click();
        EXPECT_EQ(f.PCPartition->currentWidget(), f.TSStatus) << back->objectName().toStdString();
    }
}

// ------------------------------------------------------------------ tray and closing

class TrayAndClosing : public WindowFixture {};

TEST_F(TrayAndClosing, TrayCallbackByMouseMessage) {
    TestWindow& w = start();
    // The tray passes the mouse event in the last field, while the message number is the same for
    // every event.
    ui::Message right{slabwise::kWmTrayCallback, 0, nullptr, slabwise::kWmRButtonUp};
    // Read before the message is handled, since the menu's position is worked out from the
    // pointer.
    const QPoint cursor = QCursor::pos();
    w.Dispatch(right);
    // The menu opens three pixels to the right of the pointer.
    EXPECT_EQ(w.lastPopupPosition(), QPoint(cursor.x() + 3, cursor.y()));
    EXPECT_TRUE(form().PopupMenu->isVisible());
    ASSERT_EQ(form().PopupMenu->actions().size(), 1);
    EXPECT_EQ(form().PopupMenu->actions()[0]->text(), "Close");
    form().Close1->trigger();  // does nothing
    form().PopupMenu->hide();
    // The window is still there after the menu's Close entry was triggered.
    EXPECT_TRUE(w.isVisible());

    // Hidden first, so that a window shown by mistake would be noticed; the left button's release
    // then has to bring it back.
    w.hide();
    ui::Message other{slabwise::kWmTrayCallback, 0, nullptr, 0x0201};
    w.Dispatch(other);
    EXPECT_FALSE(w.isVisible());
    ui::Message left{slabwise::kWmTrayCallback, 0, nullptr, slabwise::kWmLButtonUp};
    w.Dispatch(left);
    EXPECT_TRUE(w.isVisible());
}

TEST_F(TrayAndClosing, ClosingIsNeverRefusedAndRemovesTheIcon) {
    TestWindow& w = start();
    // Minimized on purpose, because closing is expected to restore the window, which is checked
    // further down.
    w.showMinimized();
    EXPECT_TRUE(w.close());
    // The record passed when the icon is removed. The window and the ID identify the icon, and no
    // flags are set.
    const slabwise::TrayIconData& icon = w.lastTrayIcon();
    EXPECT_EQ(icon.cbSize, 956u);
    EXPECT_EQ(icon.hWnd, &w);
    EXPECT_EQ(icon.uID, 1034u);
    EXPECT_EQ(icon.uFlags, 0u);
    EXPECT_EQ(icon.uCallbackMessage, 1044u);
    EXPECT_EQ(icon.tip, u"Slabwise");
    EXPECT_FALSE(w.windowState() & Qt::WindowMinimized);
    // Closing asks no question, so no dialog may have been shown.
    EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(TrayAndClosing, SessionEndStopsTheLoopWithoutTheCloseHandlers) {
    TestWindow& w = start();
    ui::Message query{slabwise::kWmQueryEndSession, 0, nullptr};
    bool timedOut = false;
    QEventLoop loop;
    // Posted with a zero timer so that the message arrives when the loop is already running; a
    // quit before exec() would have no effect.
    QTimer::singleShot(0, &w, [&] { w.Dispatch(query); });
    // A fallback for the case that the message does not stop the loop: the test then fails after
    // five seconds and does not hang.
    QTimer::singleShot(5000, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    loop.exec();
    EXPECT_FALSE(timedOut);
    // A result of 1 tells Windows that the session may end.
    EXPECT_EQ(query.result, 1);
    // The tray record is still blank and the window still visible, so neither the close handlers
    // nor their icon removal ran.
    EXPECT_EQ(w.lastTrayIcon().hWnd, nullptr);
    EXPECT_TRUE(w.isVisible());
}

}  // namespace
}  // namespace swtest
