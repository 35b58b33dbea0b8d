// Kilnstick's disc copy from an optical drive of another maker, the kernel's own mass-storage
// function serving a CD-ROM, through the kernel's sr driver into a stick that kvgadget serves:
// the stick's CD-ROM unit reads back what the drive holds, as far as the disc's volume reaches.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>

#include "kilnstick/mainburn.h"
#include "tests/guest/guest_support.h"
#include "tests/qtapp_support.h"
#include "ui/dialogs.h"
#include "ui_kilnstick_main.h"

namespace {

using guest::Device;
using qttest::pumpUntil;
namespace fs = std::filesystem;

// The window's messages, in UTF-8 so that a failure prints them.
using Messages = std::vector<std::string>;
const std::string kSuccess = "Burning success！";
const std::string kWriteFailed = "Burning fail！";
const std::string kUnreadable = "Read source CD/DVD error！";
const std::string kTooLarge = "Source CD/DVD size larger than REVA！";

// A disc image and the bytes of its volume, as the peer tools read its descriptors.
struct Disc {
    fs::path image;
    uint64_t volumeBytes = 0;
    fs::path files;  // the folder the disc holds
};

class GuestKilnstickCopy : public guest::GuestFixture {
protected:
    static void SetUpTestSuite() { qttest::application(); }

    void SetUp() override {
        GuestFixture::SetUp();
        if (HasFatalFailure()) return;
        for (const char* module : {"loop", "udf", "isofs"}) guest::run("modprobe", {module});
    }

    void TearDown() override {
        window.reset();
        GuestFixture::TearDown();
    }

    // A stick with a CD area of 700 MiB and an empty optical drive, then the window.
    void startWithStickAndDrive() {
        kv = &stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
        drive = &opticalDrive("dvd", {}, "0525", "a4a5", "OTHER0001");
        ASSERT_FALSE(kv->cdrom.empty());
        ASSERT_FALSE(drive->cdrom.empty()) << "the kernel made no CD-ROM unit of the drive";
        window = std::make_unique<kilnstick::TFm_Main>(dialogs);
        window->show();
        ASSERT_TRUE(pumpUntil([&] { return targetItem() >= 0 && sourceItem() >= 0; })) << shown();
        // A drive of another maker beside the stick is no reason to doubt the rights.
        EXPECT_TRUE(dialogs.messages().empty()) << shown();
    }
    Ui::TFm_Main& form() { return window->form(); }

    // The list item whose drive slot is the unit `node`, in CBISDevice by its target
    // drive, in CBCDS by its source drive; -1 when there is none.
    int item(QComboBox* list, const std::string& node, bool source) {
        const std::u16string path(node.begin(), node.end());
        for (int i = 0; i < list->count(); ++i) {
            const kilnstick::DriveListRow& row = window->driveListRows[i];
            const kv::DriveRecord& slot = window->driveList[source ? row.sourceDriveIndex : row.targetDriveIndex];
            if (std::u16string(slot.interfacePath) == path) return i;
        }
        return -1;
    }
    int targetItem() { return item(form().CBISDevice, kv->cdromNode(), false); }
    int sourceItem() { return item(form().CBCDS, drive->cdromNode(), true); }

    std::string shown() {
        std::string out = "lists:";
        for (QComboBox* list : {form().CBISDevice, form().CBCDS}) {
            out += " [";
            for (int i = 0; i < list->count(); ++i) out += list->itemText(i).toStdString() + ";";
            out += "]";
        }
        out += " messages:";
        for (const QString& m : dialogs.messages()) out += " " + m.toStdString();
        return out + "\n" + gadgetLog("kv");
    }

    // Puts a disc into the drive (none for an empty path), waits until the kernel and the
    // window have taken it up, and runs the copy onto the stick's disc.
    Messages copy(const fs::path& image) {
        changeMedium("dvd", image);
        settle();
        EXPECT_TRUE(pumpUntil([&] { return targetItem() >= 0 && sourceItem() >= 0; })) << shown();
        form().CBISDevice->setCurrentIndex(targetItem());
        form().CBCDS->setCurrentIndex(sourceItem());
        dialogs.clear();
        dialogs.answerConfirm(true);
        form().BTNBurnCD->click();
        Messages shown;
        for (const QString& m : dialogs.messages()) shown.push_back(m.toStdString());
        return shown;
    }

    // A folder of pattern files, `bytes` in its largest.
    fs::path files(const std::string& name, std::size_t bytes, uint32_t seed) {
        const fs::path source = folder / ("files-" + name);
        EXPECT_TRUE(guest::writeBytes(source / "data.bin", guest::pattern(bytes, seed)));
        EXPECT_TRUE(guest::writeBytes(source / "sub" / "note.txt", guest::pattern(1500, seed + 1)));
        return source;
    }

    // An ISO 9660 disc made by genisoimage (with a UDF bridge when `udf`), sized by isoinfo.
    Disc isoDisc(const std::string& label, std::size_t bytes, uint32_t seed, bool udf = false) {
        Disc d{folder / (label + ".iso"), 0, files(label, bytes, seed)};
        std::vector<std::string> args = {"-quiet", "-J", "-r", "-V", label, "-o", d.image.string()};
        if (udf) args.insert(args.begin(), "-udf");
        args.push_back(d.files.string());
        guest::run("genisoimage", args);
        const peer::Result info = guest::run("isoinfo", {"-d", "-i", d.image.string()});
        unsigned blocks = 0;
        const std::size_t at = info.output.find("Volume size is: ");
        EXPECT_TRUE(at != std::string::npos && std::sscanf(info.output.c_str() + at, "Volume size is: %u", &blocks) == 1)
            << info.output;
        EXPECT_NE(info.output.find("Logical block size is: 2048"), std::string::npos) << info.output;
        d.volumeBytes = uint64_t{blocks} * 2048;
        return d;
    }

    // A UDF 1.50 disc alone, as mkudffs lays it out on `mediumBytes`, with files written
    // through the kernel's udf driver unless `empty`; sized where udfinfo says its
    // partition ends. The image stays sparse: a large one costs nothing.
    Disc udfDisc(const std::string& label, uint64_t mediumBytes, uint32_t seed, bool empty = false) {
        Disc d{folder / (label + ".udf"), 0, empty ? fs::path() : files(label, 1 << 20, seed)};
        { std::ofstream(d.image.string()).flush(); }
        fs::resize_file(d.image, mediumBytes);
        guest::run("mkudffs", {"--media-type=hd", "--blocksize=2048", "--udfrev=1.50", "--label=" + label,
                               d.image.string()});
        if (!empty) {
            const fs::path mnt = folder / ("mnt-" + label);
            fs::create_directories(mnt);
            guest::run("mount", {"-t", "udf", "-o", "loop", d.image.string(), mnt.string()});
            guest::run("cp", {"-r", (d.files / ".").string(), mnt.string()});
            guest::run("umount", {mnt.string()});
        }
        const peer::Result info = guest::run("udfinfo", {d.image.string()});
        const std::size_t at = info.output.find(", type=PSPACE");
        unsigned start = 0, blocks = 0;
        EXPECT_TRUE(at != std::string::npos &&
                    std::sscanf(info.output.c_str() + info.output.rfind("start=", at), "start=%u, blocks=%u", &start,
                                &blocks) == 2)
            << info.output;
        d.volumeBytes = (uint64_t{start} + blocks) * 2048;
        return d;
    }

    // The stick's CD-ROM unit as the kernel reads it from the stick now: its buffers are
    // dropped first, since a copy that failed restarts nothing that would drop them.
    std::vector<uint8_t> stickBytes(uint64_t bytes) {
        settle();
        guest::run("blockdev", {"--flushbufs", kv->cdromNode()});
        return guest::readBytes(kv->cdromNode(), bytes);
    }

    // The stick's disc holds the disc's volume as the drive's unit reads it.
    void expectStickHolds(const Disc& d) {
        ASSERT_GT(d.volumeBytes, 0u);
        const std::vector<uint8_t> fromDrive = guest::readBytes(drive->cdromNode(), d.volumeBytes);
        ASSERT_EQ(fromDrive.size(), d.volumeBytes) << "the drive's unit reads short";
        EXPECT_TRUE(fromDrive == guest::readBytes(d.image, d.volumeBytes)) << "the drive does not read its image";
        const std::vector<uint8_t> onStick = stickBytes(d.volumeBytes);
        ASSERT_EQ(onStick.size(), d.volumeBytes);
        std::size_t first = 0;
        while (first < onStick.size() && onStick[first] == fromDrive[first]) ++first;
        EXPECT_EQ(first, onStick.size()) << "the stick's disc differs from byte " << first << " of " << onStick.size();
    }

    ui::ScriptedDialogs dialogs;
    std::unique_ptr<kilnstick::TFm_Main> window;
    const Device* kv = nullptr;
    const Device* drive = nullptr;
};

TEST_F(GuestKilnstickCopy, EachDiscIsCopiedAsFarAsItsVolumeReaches) {
    startWithStickAndDrive();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* what;
        Disc disc;
        const char* mountAs;  // the file system the kernel mounts the stick's copy as
    };
    const Case cases[] = {
        {"ISO 9660", isoDisc("ISODISC", 500000, 1), "iso9660"},
        {"ISO 9660 with a UDF bridge", isoDisc("BRIDGE", 900000, 2, true), "udf"},
        {"UDF alone, sized through its anchor", udfDisc("UDFDISC", 4 << 20, 3), "udf"},
    };
    // The discs end in zeros (padding, free blocks). The stick first gets a disc of pattern
    // bytes beyond where any of them ends, and each disc is larger than the one before, so
    // every disc's last blocks land on pattern bytes: a copy that stops short shows.
    const Disc filler = isoDisc("FILLER", 6 << 20, 9);
    ASSERT_EQ(copy(filler.image), Messages{kSuccess}) << shown();
    uint64_t previous = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.disc.volumeBytes, previous);
        ASSERT_LT(c.disc.volumeBytes, 6u << 20);
        previous = c.disc.volumeBytes;
        // Each disc over the one before: the drive's unit and the stick's unit must both
        // take up the new medium.
        EXPECT_EQ(copy(c.disc.image), Messages{kSuccess}) << shown();
        expectStickHolds(c.disc);
        const fs::path mnt = folder / "copied";
        fs::create_directories(mnt);
        guest::run("mount", {"-t", c.mountAs, "-o", "ro", kv->cdromNode(), mnt.string()});
        guest::run("diff", {"-r", c.disc.files.string(), mnt.string()});
        guest::run("umount", {mnt.string()});
    }
    EXPECT_TRUE(form().BTNBurnCD->isEnabled());
}

// Refused before any write: the stick's disc stays the one copied before.
TEST_F(GuestKilnstickCopy, ADiscTooLargeOrNoDiscLeavesTheStickAsItWas) {
    startWithStickAndDrive();
    ASSERT_FALSE(HasFatalFailure());
    const Disc old = isoDisc("OLDDISC", 600000, 4);
    ASSERT_EQ(copy(old.image), Messages{kSuccess}) << shown();
    const std::vector<uint8_t> before = stickBytes(old.volumeBytes);
    ASSERT_EQ(before, guest::readBytes(old.image, old.volumeBytes));

    // 720 MiB of UDF against a CD area of 700 MiB; sparse, so it costs nothing to make.
    const Disc large = udfDisc("LARGE", 720ull << 20, 5, true);
    ASSERT_GT(large.volumeBytes, 700ull << 20);
    struct Case {
        const char* what;
        fs::path image;
        std::string message;
    };
    for (const Case& c : {Case{"larger than the CD area", large.image, kTooLarge}, Case{"no disc", {}, kUnreadable}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(copy(c.image), Messages{c.message}) << shown();
        EXPECT_TRUE(stickBytes(old.volumeBytes) == before);
        EXPECT_TRUE(form().BTNBurnCD->isEnabled());
    }
}

// The medium leaves while the copy runs: the copy fails, the pieces written before hold the
// new disc, and the stick's old disc is said to be lost because it is.
TEST_F(GuestKilnstickCopy, AMediumTakenOutMidCopyEndsInTheFailureMessage) {
    startWithStickAndDrive();
    ASSERT_FALSE(HasFatalFailure());
    const Disc old = isoDisc("OLDDISC", 8 << 20, 6);
    ASSERT_EQ(copy(old.image), Messages{kSuccess}) << shown();
    // Enough pieces after the probe (over a hundred) for the gauge to move while it runs.
    const Disc next = isoDisc("NEWDISC", 7 << 20, 7);
    ASSERT_GT(next.volumeBytes, 102u * 65536 + 131072);
    ASSERT_LT(next.volumeBytes, old.volumeBytes);

    bool armed = true;
    int takenOutAt = -1;
    QObject::connect(form().ProgressBar, &QProgressBar::valueChanged, [&](int v) {
        if (!armed || v < 10 || v >= 100) return;
        armed = false;
        takenOutAt = v;
        changeMedium("dvd", {});
    });
    EXPECT_EQ(copy(next.image), Messages{kWriteFailed}) << shown();
    armed = false;
    ASSERT_GE(takenOutAt, 10) << "the medium was never taken out";

    // Whole pieces of the new disc, then the old disc from the first piece not written.
    const std::vector<uint8_t> stick = stickBytes(old.volumeBytes);
    const std::vector<uint8_t> newBytes = guest::readBytes(next.image, next.volumeBytes);
    const std::vector<uint8_t> oldBytes = guest::readBytes(old.image, old.volumeBytes);
    ASSERT_EQ(stick.size(), oldBytes.size());
    std::size_t written = 0;
    while (written + 65536 <= newBytes.size() &&
           std::equal(newBytes.begin() + written, newBytes.begin() + written + 65536, stick.begin() + written))
        written += 65536;
    EXPECT_GE(written, std::size_t{(2 + 10) * 65536}) << "pieces before the medium left were not written";
    EXPECT_LT(written, newBytes.size() - 65536) << "the copy went on past the medium";
    EXPECT_TRUE(std::equal(stick.begin() + written, stick.end(), oldBytes.begin() + written))
        << "the stick's disc holds more than the pieces written, from byte " << written;
    EXPECT_TRUE(form().BTNBurnCD->isEnabled());
}

}  // namespace
