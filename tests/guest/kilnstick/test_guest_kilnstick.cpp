// Kilnstick's window and flows on the kernel's own USB storage stack: what it burns is what
// the kernel's CD-ROM driver reads afterwards, and the lists follow the sticks through udev.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "kilnstick/mainburn.h"
#include "tests/guest/guest_support.h"
#include "tests/qtapp_support.h"
#include "ui/dialogs.h"
#include "ui_kilnstick_main.h"

namespace {

using guest::Device;
using qttest::pumpUntil;
namespace fs = std::filesystem;

// The tests compare this text whole with what the dialogs recorded. Its last character is the
// full-width exclamation mark, so an ASCII "!" here would make the comparisons fail.
const QString kSuccess = QStringLiteral("Burning success！");

// Base of the suites below. A test plugs its sticks, calls start(), finds the stick's rows with
// items(), queues the dialog answers and clicks. The recorded messages are read straight after the
// click, so a flow has to end before click() returns.
class KilnstickCase : public guest::GuestFixture {
protected:
    // Qt needs an application object before the first widget is built, and start() builds one.
    static void SetUpTestSuite() { qttest::application(); }

    void TearDown() override {
        // The window goes first, so that it no longer reacts to whatever the base class does with
        // the devices.
        window.reset();
        GuestFixture::TearDown();
    }

    // Sticks plugged before this call are mostly looked up right after it without waiting, so the
    // lists have to be filled by the time show() returns.
    kilnstick::TFm_Main& start() {
        window = std::make_unique<kilnstick::TFm_Main>(dialogs);
        window->show();
        return *window;
    }
    Ui::TFm_Main& form() { return window->form(); }

    // The image-target items (CBISDevice) of a stick's CD-ROM unit, in order.
    std::vector<int> items(const Device& d) {
        // The combo box and driveListRows run in parallel: item i is row i, whose targetDriveIndex
        // points into driveList. A stick with two discs has one CD-ROM node and gives two rows, so
        // the result for it alone is {0, 1}. Positions go stale when the lists change, which is
        // why the tests ask again instead of keeping them.
        std::vector<int> out;
        const std::string path = d.cdromNode();
        // Widens char by char, which is right for ASCII paths such as /dev/sr0 and would garble
        // UTF-8.
        const std::u16string node(path.begin(), path.end());
        for (int i = 0; i < form().CBISDevice->count(); ++i) {
            const kv::DriveRecord& slot = window->driveList[window->driveListRows[i].targetDriveIndex];
            if (std::u16string(slot.interfacePath) == node) out.push_back(i);
        }
        return out;
    }

    // What the window shows, for the failure messages.
    std::string shown() {
        // One bracket per list, each item closed by a semicolon: two items in the first list and
        // none in the others read "lists: [A;B;] [] [] messages:".
        std::string out = "lists:";
        for (QComboBox* list : {form().CBISDevice, form().CBCDS, form().CBMCDDevice}) {
            out += " [";
            for (int i = 0; i < list->count(); ++i) out += list->itemText(i).toStdString() + ";";
            out += "]";
        }
        out += " messages:";
        for (const QString& m : dialogs.messages()) out += " " + m.toStdString();
        return out;
    }

    // An ISO 9660 image of a small folder, made by genisoimage, labelled `label`.
    fs::path isoImage(const std::string& label, uint32_t seed) {
        // The label names the source folder, the image file and the volume, so two images in one
        // test need different labels or the second replaces the first.
        const fs::path source = folder / ("src-" + label);
        // The seed changes both length and bytes: seed 1 gives 300001 bytes, seed 2 gives 300002
        // of another pattern. A disc left over from an earlier burn therefore cannot pass for the
        // new one.
        EXPECT_TRUE(guest::writeBytes(source / "data.bin", guest::pattern(300000 + seed, seed)));
        EXPECT_TRUE(guest::writeBytes(source / "sub" / "note.txt", guest::pattern(1000, seed + 1)));
        const fs::path image = folder / (label + ".iso");
        guest::run("genisoimage", {"-quiet", "-J", "-r", "-V", label, "-o", image.string(), source.string()});
        return image;
    }

    // Clearing first leaves just this burn's messages for the caller to check, and drops those of
    // the start-up. The confirmation is queued before the click because the question comes up
    // inside it.
    void burnImage(const fs::path& image, int item) {
        form().CBISDevice->setCurrentIndex(item);
        form().EditFileName->setText(QString::fromStdString(image.string()));
        dialogs.clear();
        dialogs.answerConfirm(true);
        form().BTNBurnISO->click();
    }

    // The CD-ROM unit's bytes as the kernel's sr driver reads them now.
    static void expectDiscIs(const Device& d, const fs::path& image, const std::string& label) {
        guest::GuestFixture::settle();
        // The comparison stops at the image's length. Without the limit, a unit longer than the
        // image would count as a difference.
        guest::run("cmp", {"-n", std::to_string(fs::file_size(image)), d.cdromNode(), image.string()});
        const peer::Result info = guest::run("isoinfo", {"-d", "-i", d.cdromNode()});
        // The newline ends the match, so a longer label that merely begins with this one is not
        // accepted.
        EXPECT_NE(info.output.find("Volume id: " + label + "\n"), std::string::npos) << info.output;
    }

    ui::ScriptedDialogs dialogs;
    std::unique_ptr<kilnstick::TFm_Main> window;
};

// ---------------------------------------------------------------- burns and the save

class GuestKilnstick : public KilnstickCase {};

TEST_F(GuestKilnstick, AnImageBurnIsWhatTheCdromUnitReadsAfterTheRestartWithoutReplugging) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    ASSERT_FALSE(kv.cdrom.empty());
    const fs::path first = isoImage("FIRST", 1);
    const fs::path second = isoImage("SECOND", 2);
    start();
    ASSERT_EQ(items(kv).size(), 1u) << shown();
    // A second burn over the first: the kernel must take up the new disc, not its cache.
    for (const auto& [image, label] : {std::pair{first, "FIRST"}, std::pair{second, "SECOND"}}) {
        SCOPED_TRACE(label);
        // The row is looked up again in each round, since the first burn may have rebuilt the
        // list.
        burnImage(image, items(kv)[0]);
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{kSuccess}) << guest::GuestFixture::gadgetLog("kv");
        expectDiscIs(kv, image, label);
        EXPECT_EQ(fs::path(kv.cdromNode()).filename().string(), kv.cdrom);  // still the same unit
    }
    EXPECT_TRUE(form().BTNBurnISO->isEnabled());
}

TEST_F(GuestKilnstick, AFolderBurnIsReadBackByOsirroxFromTheCdromUnit) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    const fs::path source = folder / "HOLIDAY";
    ASSERT_TRUE(guest::writeBytes(source / "first.bin", guest::pattern(70000, 3)));
    ASSERT_TRUE(guest::writeBytes(source / "notes.txt", guest::pattern(1234, 4)));
    ASSERT_TRUE(guest::writeBytes(source / "sub" / "deeper" / "leaf.dat", guest::pattern(200000, 5)));
    // A file without content must still appear on the disc; the recursive diff below would report
    // it missing.
    ASSERT_TRUE(guest::writeBytes(source / "sub" / "empty", {}));
    start();
    ASSERT_EQ(items(kv).size(), 1u) << shown();
    // The folder is queued before the click on Button1, which asks for it.
    dialogs.answerPath(QString::fromStdString(source.string()));
    form().Button1->click();
    form().CBISDevice->setCurrentIndex(items(kv)[0]);
    dialogs.clear();
    dialogs.answerConfirm(true);
    form().BTNBurnFolder->click();
    ASSERT_EQ(dialogs.messages(), std::vector<QString>{kSuccess});

    settle();
    const fs::path extracted = folder / "extracted";
    guest::run("osirrox", {"-indev", kv.cdromNode(), "-extract", "/", extracted.string()});
    guest::run("diff", {"-r", source.string(), extracted.string()});
    // An ordinary user cannot delete entries from a directory without write permission, and this
    // tree lies inside the test's own folder.
    guest::run("chmod", {"-R", "u+w", extracted.string()});  // the disc's files come out read-only
    const peer::Result info = guest::run("isoinfo", {"-d", "-i", kv.cdromNode()});
    // No label was entered anywhere: the volume takes the name of the burned folder.
    EXPECT_NE(info.output.find("Volume id: HOLIDAY\n"), std::string::npos) << info.output;
}

TEST_F(GuestKilnstick, ASaveGivesBackTheBurnedImageByteForByte) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    const fs::path image = isoImage("SAVEME", 6);
    start();
    ASSERT_EQ(items(kv).size(), 1u) << shown();
    burnImage(image, items(kv)[0]);
    ASSERT_EQ(dialogs.messages(), std::vector<QString>{kSuccess});

    const fs::path saved = folder / "saved.iso";
    form().CBISDevice->setCurrentIndex(items(kv)[0]);
    form().EditSaveFileName->setText(QString::fromStdString(saved.string()));
    dialogs.clear();
    dialogs.answerConfirm(true);
    form().BTNBurnToFile->click();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{kSuccess});
    // Whole vectors are compared, lengths included, so the save has to end where the image ended
    // and not run on through the 700 MiB area.
    EXPECT_TRUE(guest::readBytes(saved) == guest::readBytes(image));
}

TEST_F(GuestKilnstick, TheKernelPresentsTheDefaultDiscChosenAfterReplugging) {
    const Device& kv = stick("kv", {"--size", "2GiB", "--discs", "768MiB,768MiB"});
    const fs::path one = isoImage("DISCONE", 7);
    const fs::path two = isoImage("DISCTWO", 8);
    start();
    ASSERT_EQ(items(kv).size(), 2u) << shown();
    // Rows follow the order of the discs: row 0 is disc 1 and row 1 is disc 2. Both carry the same
    // node, because one CD-ROM unit presents one disc at a time.
    burnImage(one, items(kv)[0]);
    ASSERT_EQ(dialogs.messages(), std::vector<QString>{kSuccess});
    burnImage(two, items(kv)[1]);
    ASSERT_EQ(dialogs.messages(), std::vector<QString>{kSuccess});
    expectDiscIs(kv, one, "DISCONE");  // the default disc is still the first

    // Disc 2 comes first because disc 1 is already the default; choosing disc 1 first would pass
    // even if the setting did nothing.
    for (const auto& [disc, image, label] : {std::tuple{2, two, "DISCTWO"}, std::tuple{1, one, "DISCONE"}}) {
        SCOPED_TRACE(label);
        ASSERT_GT(form().CBMCDDevice->count(), 0);
        window->discRow(disc).rbms->setChecked(true);
        dialogs.clear();
        window->BtnMCDDefaultSettingClick();
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Remove and re-insert the device."});
        // As the message asks.
        unplug("kv");
        // The check goes on with the device returned here, as the kernel may give the unit another
        // node after replugging.
        const Device& back = replug("kv");
        expectDiscIs(back, image, label);
        // The next round picks a disc in the window again, so the lists must have caught up with
        // the stick first.
        ASSERT_TRUE(pumpUntil([&] { return items(back).size() == 2; }));
    }
}

// ---------------------------------------------------------------- device changes

class GuestKilnstickPlug : public KilnstickCase {};

TEST_F(GuestKilnstickPlug, TheListsFollowAStickUnpluggedAndReplugged) {
    const Device& a = stick("kva", {"--size", "1GiB", "--cd-size", "700MiB", "--serial", "PLUGA"});
    start();
    ASSERT_EQ(items(a).size(), 1u);
    const int before = form().CBISDevice->count();

    const Device& b = stick("kvb", {"--size", "2GiB", "--discs", "768MiB,768MiB", "--serial", "PLUGB"});
    // News of a device reaches the window through the event loop, so the lists change only while
    // events are pumped.
    EXPECT_TRUE(pumpUntil([&] { return items(b).size() == 2; })) << "the arrival did not reach the lists";
    EXPECT_EQ(form().CBISDevice->count(), before + 2);
    // This list counts sticks with several discs, not discs: kvb adds one entry for its two, and
    // kva with its single CD area adds none.
    EXPECT_EQ(form().CBMCDDevice->count(), 1);

    unplug("kva");
    // Waits for the total of 2, which is kvb's two rows alone; the checks after it tell whose rows
    // they are.
    EXPECT_TRUE(pumpUntil([&] { return form().CBISDevice->count() == 2; })) << "the removal did not reach the lists";
    EXPECT_TRUE(items(a).empty());
    EXPECT_EQ(items(b).size(), 2u);

    unplug("kvb");
    EXPECT_TRUE(pumpUntil([&] { return form().CBISDevice->count() == 0; }));
    EXPECT_EQ(form().CBMCDDevice->count(), 0);

    replug("kva");
    // The device is fetched anew at each poll instead of through the old reference, as its node
    // may differ after replugging.
    EXPECT_TRUE(pumpUntil([&] { return items(device("kva")).size() == 1; }));
    EXPECT_EQ(form().CBISDevice->count(), 1);
}

// ---------------------------------------------------------------- faults

class GuestKilnstickFaults : public KilnstickCase {};

TEST_F(GuestKilnstickFaults, AStickThatStopsAnsweringMidBurnEndsInTheFailureMessage) {
    // The stick is made and plugged in separate steps so that the fault is in its folder before it
    // is first served.
    const fs::path folderOfStick = makeStick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    // Past discovery and the first pieces of the burn, every command times out.
    guest::run(KVSIM_TOOL, {"fault", folderOfStick.string(), "timeout-after", "12"});
    const Device& kv = plugStick("kv", folderOfStick);
    // The 4 MiB have to outlast the commands still answered, or the burn would succeed. The count
    // must in turn cover discovery, or the stick would have no row to burn to.
    std::vector<uint8_t> bytes = guest::pattern(4 << 20, 9);
    const fs::path image = folder / "big.iso";
    ASSERT_TRUE(guest::writeBytes(image, bytes));
    start();
    ASSERT_EQ(items(kv).size(), 1u) << shown();
    burnImage(image, items(kv)[0]);
    // From here on the name means this vector and hides the member function shown().
    const std::vector<QString> shown = dialogs.messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0], kSuccess);
    EXPECT_EQ(shown[0], window->text(kv::KilnstickText::MSG0P)) << shown[0].toStdString();
    EXPECT_TRUE(form().BTNBurnISO->isEnabled());
}

// ---------------------------------------------------------------- rights

// Run as a user who may write the disk unit but not the CD-ROM unit: told at start-up,
// never left with a silently empty list.
class GuestKilnstickRights : public KilnstickCase {};

TEST_F(GuestKilnstickRights, AUserWhoCannotWriteTheCdromUnitIsToldOfTheMissingRights) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    ASSERT_FALSE(kv.cdrom.empty());
    // Root passes the permission checks on device nodes, so the missing rights would never show.
    ASSERT_NE(::geteuid(), 0u) << "this case runs as a normal user";
    start();
    ASSERT_TRUE(pumpUntil([&] { return !dialogs.messages().empty(); })) << shown();
    EXPECT_EQ(dialogs.messages().front(), QStringLiteral("Insufficient privileges")) << shown();
    EXPECT_TRUE(items(kv).empty()) << shown();
}

// Run as a user in disk and cdrom: another maker's write-protected USB disk beside the stick
// is not the stick, and brings no rights message.
class GuestKilnstickBeside : public KilnstickCase {};

TEST_F(GuestKilnstickBeside, AWriteProtectedDiskBesideTheStickBringsNoRightsMessage) {
    const Device& locked = plainDisk("locked", 64 << 20, "0781", "5567", "LOCKED0001", "ro");
    ASSERT_FALSE(locked.disk.empty());
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    start();
    // Waiting for the stick's row first gives the window time to look at both devices; an empty
    // message list checked straight away would prove nothing.
    ASSERT_TRUE(pumpUntil([&] { return items(kv).size() == 1; })) << shown();
    EXPECT_TRUE(dialogs.messages().empty()) << shown();
}

// Run as a user in cdrom alone: the disk unit is out of reach, which the start-up says, and
// the burn and the save, which go through the CD-ROM unit, still work.
class GuestKilnstickCdrom : public KilnstickCase {};

TEST_F(GuestKilnstickCdrom, AUserOfTheCdromUnitAloneBurnsAndSaves) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    ASSERT_NE(::geteuid(), 0u) << "this case runs as a normal user";
    const fs::path image = isoImage("CDROMONLY", 11);
    start();
    ASSERT_EQ(items(kv).size(), 1u) << shown();
    // Exactly one message, though the stick is listed and usable. burnImage() clears it, so the
    // check after the burn sees the burn's message alone.
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Insufficient privileges"}) << shown();
    burnImage(image, items(kv)[0]);
    ASSERT_EQ(dialogs.messages(), std::vector<QString>{kSuccess}) << guest::GuestFixture::gadgetLog("kv");
    expectDiscIs(kv, image, "CDROMONLY");

    const fs::path saved = folder / "saved.iso";
    form().CBISDevice->setCurrentIndex(items(kv)[0]);
    form().EditSaveFileName->setText(QString::fromStdString(saved.string()));
    dialogs.clear();
    dialogs.answerConfirm(true);
    form().BTNBurnToFile->click();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{kSuccess});
    EXPECT_TRUE(guest::readBytes(saved) == guest::readBytes(image));
}

// Run with the installed programs on a nosuid mount: the helper starts but its capability
// does nothing, and the window names it and the cause.
class GuestKilnstickNosuid : public KilnstickCase {};

TEST_F(GuestKilnstickNosuid, AHelperOnANosuidMountIsNamedWithItsCause) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    ASSERT_FALSE(kv.cdrom.empty());
    ASSERT_NE(::geteuid(), 0u) << "this case runs as a normal user";
    start();
    ASSERT_TRUE(pumpUntil([&] { return !dialogs.messages().empty(); })) << shown();
    // The helper is found relative to the running program: /opt/x/bin/test gives
    // /opt/x/bin/../libexec/kvtools/kvpassthrough, which normalises to
    // /opt/x/libexec/kvtools/kvpassthrough. The window must print the path in this same normalised
    // form.
    const QString helper =
        QString::fromStdString((fs::read_symlink("/proc/self/exe").parent_path() / "../libexec/kvtools/kvpassthrough")
                                   .lexically_normal()
                                   .string());
    // Both arguments go in with one call, so a percent sign followed by a digit in the path is not
    // taken for a placeholder.
    const QString expected = window->text(kv::KilnstickText::MSGHELPER)
                                 .arg(helper, window->text(kv::KilnstickText::MSGNOSUID));
    EXPECT_EQ(dialogs.messages().front(), expected) << shown();
    // The expected text is built from the window's own strings, so the comparison above would hold
    // even if they lost the word; this check ties the message to the cause.
    EXPECT_NE(dialogs.messages().front().indexOf(QStringLiteral("nosuid")), -1);
}

}  // namespace
