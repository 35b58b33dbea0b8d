// The multi-disc burn on a simulated stick: each picker's image in its own disc, the discs
// that are not written, the checks that stop a run before anything is written, failures
// while writing and the restart after success.
#include <sys/stat.h>
#include <unistd.h>

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "test_burn_image_support.h"
#include "test_iso_support.h"
#include "common/watchedhandle.h"
#include "tests/picturepackage_writer.h"

namespace kstest {
namespace {

using kilnstick::TFm_Main;
using kv::KilnstickText;

class MultiBurn : public ImageFlows {
protected:
    QString title(int disc) {
        return text(static_cast<KilnstickText>(static_cast<int>(KilnstickText::UI17) + disc - 1)) + " : ";
    }
    QLineEdit* edit(int disc) { return window->discRow(disc).editMCDBurn; }

    // An image file of `size` bytes with content of its own.
    QString image(const std::string& name, uint64_t size) {
        const fs::path path = folder / name;
        isotest::writeFile(path, size);
        return QString::fromStdString(path.string());
    }
    // Sectors of the area-1 writes that reached the stick, with their outcome.
    std::vector<std::pair<uint32_t, bool>> writtenSectors() {
        std::vector<std::pair<uint32_t, bool>> writes;
        for (const sim::CommandRecord& c : machine->commandLog("stick"))
            if (c.cdb[0] == kv::kVendorOpcode && c.cdb[2] == 0x00 && c.cdb[3] == 1)
                writes.emplace_back(kv::readBe32(&c.cdb[4]), c.ok);
        return writes;
    }

    // Clicks the button with the commands recorded from here; `confirm` answers the confirmation.
    void burn(std::optional<bool> confirm = true) {
        machine->resetCommandCounts();
        machine->recordCommands(true);
        if (confirm) dialogs.answerConfirm(*confirm);
        dialogs.clear();
        form().BtnMCDBurn->click();
    }
};

// Discs lie at 128 MiB shifted left by the unit code, each image from its disc's first
// sector; an empty edit is skipped and its disc keeps its content; the default disc stays.
TEST_F(MultiBurn, EachImageGoesIntoItsDiscAtItsSectors) {
    struct Case {
        const char* name;
        uint8_t config;  // count 3, default disc 2
        std::array<uint8_t, 6> discs;
        uint32_t unitSectors;
    };
    for (const Case& c : {Case{"unit code 0", 0x0B, {1, 2, 1}, kUnitSectors},
                          Case{"unit code 2", 0x8B, {1, 1, 1}, 4 * kUnitSectors}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        uint32_t area = 0;
        for (uint8_t d : c.discs) area += d * c.unitSectors;
        addStick("stick", {.cdSectors = area, .config = c.config, .discs = c.discs, .labels = {"ONE", "TWO", "THREE"}});
        startWatched();
        const auto info = infoSector("stick");
        const QString first = image("first.iso", 70000);  // a full piece and a short one
        const QString third = image("third.iso", 131072);
        dialogs.answerPath(first);
        window->BtnMCDClick(1);
        edit(3)->setText(third);
        burn();

        EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(KilnstickText::MSG0Q)});
        const uint32_t start3 = (c.discs[0] + c.discs[1]) * c.unitSectors;
        const std::vector<std::pair<uint32_t, bool>> expected = {{0, true}, {128, true}, {start3, true}, {start3 + 128, true}};
        EXPECT_EQ(writtenSectors(), expected);
        EXPECT_EQ(readArea("stick", 0, 70000), readFile(first.toStdString()));
        EXPECT_EQ(readArea("stick", start3, 131072), readFile(third.toStdString()));
        const std::vector<uint8_t> second = readArea("stick", c.discs[0] * c.unitSectors + 64, 2048);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data() + 40), 3), "TWO");
        EXPECT_EQ(infoSector("stick"), info);
        EXPECT_EQ(restarts(), 1);
        EXPECT_EQ(edit(1)->text(), first);
        EXPECT_EQ(gauge.back(), 0);
        EXPECT_EQ(gauge[gauge.size() - 2], 100);
        EXPECT_TRUE(form().PageControl->isEnabled());
        TearDown();
    }
}

// Fixed discs, discs above the count and discs outside their area lose their paths and
// are not written; a sector without the tag, or with its disc entry past the fourth place,
// leaves disc 1 no room.
TEST_F(MultiBurn, DiscsThatAreNotWritten) {
    const CdLayout three{.cdSectors = 3 * kUnitSectors, .config = 0x03, .discs = {1, 1, 1}};
    CdLayout fixedSecond = three;
    fixedSecond.fixed = std::string("\0F", 2);
    CdLayout countTwo = three;
    countTwo.config = 0x02;
    using Sector = std::array<uint8_t, 512>;
    struct Row {
        const char* name;
        CdLayout layout;
        std::function<void(Sector&)> rewrite;  // the information sector after the drive was listed
        std::vector<int> chosen;
        KilnstickText message;
        int titled;  // disc whose title leads the message, 0 for none
        std::vector<int> cleared;
    };
    const Row rows[] = {
        {"fixed disc", fixedSecond, {}, {1, 2}, KilnstickText::MSG0Q, 0, {2}},
        {"only a fixed disc", fixedSecond, {}, {2}, KilnstickText::MSG08, 0, {2}},
        {"above the count", countTwo, {}, {3}, KilnstickText::MSG08, 0, {3}},
        {"no tag", three, [](Sector& s) { s[2] = 'X'; }, {1, 2, 6}, KilnstickText::MSG0M, 1, {2, 6}},
        {"entry in the fifth place", three,
         [](Sector& s) {
             std::copy(s.begin() + 16, s.begin() + 32, s.begin() + 80);
             std::fill(s.begin() + 16, s.begin() + 32, 0);
         },
         {1, 3}, KilnstickText::MSG0M, 1, {3}},
        // Disc 2 of 5 units ends past the area of 3: discs 2 and 3 lie outside it.
        {"discs past the area's end", three, [](Sector& s) { s[27] = 0x05; }, {1, 3}, KilnstickText::MSG0Q, 0, {3}},
        {"an area past the sector space", three,
         [](Sector& s) { std::fill(s.begin() + 20, s.begin() + 24, 0xFF); }, {1, 2}, KilnstickText::MSG08, 0, {1, 2}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        addStick("stick", r.layout);
        startWatched();
        if (r.rewrite) {
            OpenStick s = openStick("stick");
            Sector sector = infoSector("stick");
            r.rewrite(sector);
            ASSERT_TRUE(kv::writePartitionInfoSector(*s.handle, sector.data(), 1));
            kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
        }
        for (int d : r.chosen) edit(d)->setText(image("disc" + std::to_string(d) + ".iso", 4096));
        burn();
        const QString expected = (r.titled ? title(r.titled) : QString()) + text(r.message);
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{expected});
        for (int d : r.cleared) EXPECT_TRUE(edit(d)->text().isEmpty()) << d;
        std::vector<std::pair<uint32_t, bool>> writes;
        if (r.message == KilnstickText::MSG0Q) writes = {{0, true}};  // disc 1 only
        EXPECT_EQ(writtenSectors(), writes);
        EXPECT_EQ(restarts(), r.message == KilnstickText::MSG0Q ? 1 : 0);
        TearDown();
    }
}

// An image that does not open, is no regular file or does not fit stops the run before
// the confirmation; the discs after it are not checked.
TEST_F(MultiBurn, ImageChecksStopTheRunBeforeAnythingIsWritten) {
    addStick("stick", {.cdSectors = 3 * kUnitSectors, .config = 0x03, .discs = {1, 1, 1}});
    startWatched();
    const fs::path fifo = folder / "pipe.iso";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const QString exact = image("exact.iso", 0);
    ASSERT_EQ(::truncate(exact.toStdString().c_str(), 128 << 20), 0);  // sparse, as large as its disc
    struct Case {
        const char* name;
        QString paths[3];
        int disc;
        KilnstickText message;
    };
    const Case cases[] = {
        {"missing", {image("a.iso", 10), QString::fromStdString((folder / "none.iso").string()), exact}, 2,
         KilnstickText::MSG0K},
        {"pipe", {QString::fromStdString(fifo.string()), exact, exact}, 1, KilnstickText::MSG0K},
        {"folder", {QString::fromStdString(folder.string()), exact, exact}, 1, KilnstickText::MSG0K},
        {"as large as its disc", {image("b.iso", 10), exact, QString("/none")}, 2, KilnstickText::MSG0M},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int d = 1; d <= 3; ++d) edit(d)->setText(c.paths[d - 1]);
        burn(std::nullopt);
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{title(c.disc) + text(c.message)});
        EXPECT_EQ(dialogs.shown().size(), 1u);  // no confirmation
        EXPECT_TRUE(writtenSectors().empty());
    }
    for (int d = 1; d <= 3; ++d) edit(d)->setText(image("small.iso", 10));
    burn(false);
    EXPECT_TRUE(dialogs.messages().empty());
    EXPECT_TRUE(writtenSectors().empty());
    EXPECT_EQ(restarts(), 0);
}

// An empty file would leave its disc as it was under a "success": it stops the run
// before the question, like any image that cannot be burned.
TEST_F(MultiBurn, AnEmptyImageIsRefused) {
    addStick("stick", {.cdSectors = 2 * kUnitSectors, .config = 0x02, .discs = {1, 1}});
    startWatched();
    edit(1)->setText(image("one.iso", 4096));
    edit(2)->setText(image("empty.iso", 0));
    burn(std::nullopt);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{title(2) + text(KilnstickText::MSG0K)});
    EXPECT_EQ(dialogs.shown().size(), 1u);
    EXPECT_TRUE(writtenSectors().empty());
    EXPECT_EQ(restarts(), 0);
}

// Each disc's last sector goes out whole: past its image it holds zeros, never bytes of
// the image burned into the disc before.
TEST_F(MultiBurn, TheLastSectorOfADiscIsZeroPastItsImage) {
    addStick("stick", {.cdSectors = 2 * kUnitSectors, .config = 0x02, .discs = {1, 1}});
    writeArea("stick", kUnitSectors, std::vector<uint8_t>(1024, 0xEE));
    startWatched();
    const std::vector<uint8_t> second = pattern(700, 5);
    edit(1)->setText(q(file("one.iso", pattern(65536, 4))));
    edit(2)->setText(q(file("two.iso", second)));
    burn();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(KilnstickText::MSG0Q)});
    const std::vector<uint8_t> disc = readArea("stick", kUnitSectors, 1024);
    EXPECT_TRUE(slice(disc, 0, 700) == second);
    EXPECT_EQ(slice(disc, 700, 324), std::vector<uint8_t>(324, 0));
}

// A failed write leaves that disc as far as it got and the later discs are still tried;
// the run ends with the failure and no restart.
TEST_F(MultiBurn, AFailedWriteStopsOnlyItsDisc) {
    addStick("stick", {.cdSectors = 3 * kUnitSectors, .config = 0x03, .discs = {1, 1, 1}});
    sim::StickFaults faults;
    faults.failWrites = sim::StickFaults::AreaFault{1, 1};
    std::string error;
    ASSERT_TRUE(machine->setFaults("stick", faults, &error)) << error;
    startWatched();
    const QString first = image("first.iso", 4096);
    for (int d = 1; d <= 3; ++d) edit(d)->setText(d == 1 ? first : image("other.iso", 200000));
    burn();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(KilnstickText::MSG0P)});
    std::vector<uint32_t> tried;
    for (const auto& [sector, ok] : writtenSectors())
        if (tried.empty() || tried.back() != sector) tried.push_back(sector);
    EXPECT_EQ(tried, (std::vector<uint32_t>{0, kUnitSectors, 2 * kUnitSectors}));
    machine->recordCommands(false);
    EXPECT_EQ(readArea("stick", 0, 4096), readFile(first.toStdString()));
    EXPECT_EQ(restarts(), 0);
    EXPECT_EQ(form().ProgressBar->value(), 0);
}

// A piece that goes through within the write executor's 20 tries leaves its disc whole; one
// that does not fails its disc alone, and the next disc is written all the same.
TEST_F(MultiBurn, APieceThatRecoversWithinItsTriesKeepsItsDisc) {
    for (const char* fault : {"fail-write 1 1 for 19", "fail-write 1 1 for 20"}) {
        SCOPED_TRACE(fault);
        TearDown();
        SetUp();
        addStick("stick", {.cdSectors = 3 * kUnitSectors, .config = 0x03, .discs = {1, 1, 1}});
        startWatched();
        const bool recovers = std::string(fault).ends_with("19");
        const QString first = image("first.iso", 70000);  // its second piece meets the fault
        const QString third = image("third.iso", 4096);
        edit(1)->setText(first);
        edit(3)->setText(third);
        sim::StickFaults faults;
        std::string error;
        ASSERT_TRUE(sim::addFaultText(faults, fault, &error)) << error;
        ASSERT_TRUE(machine->setFaults("stick", faults, &error)) << error;
        burn();
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(recovers ? KilnstickText::MSG0Q : KilnstickText::MSG0P)});
        EXPECT_EQ(readArea("stick", 0, 70000) == readFile(first.toStdString()), recovers);
        EXPECT_EQ(readArea("stick", 2 * kUnitSectors, 4096), readFile(third.toStdString()));
        EXPECT_EQ(restarts(), recovers ? 1 : 0);
        TearDown();
    }
}

// An image that changed after its check could run into the next disc: it is not written,
// the run stops there and says which disc.
TEST_F(MultiBurn, AnImageThatChangedAfterItsCheckIsNotWritten) {
    addStick("stick", {.cdSectors = 3 * kUnitSectors, .config = 0x03, .discs = {1, 1, 1}, .labels = {"", "TWO", ""}});
    startWatched();
    const QString first = image("first.iso", 4096);
    edit(1)->setText(image("small.iso", 4096));
    edit(2)->setText(first);
    edit(3)->setText(image("third.iso", 4096));
    hooked.onConfirm = [&] { ASSERT_EQ(::truncate(first.toStdString().c_str(), 200 << 20), 0); };
    burn();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{title(2) + text(KilnstickText::MSG0K)});
    EXPECT_EQ(writtenSectors(), (std::vector<std::pair<uint32_t, bool>>{{0, true}}));
    const std::vector<uint8_t> second = readArea("stick", kUnitSectors + 64, 2048);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data() + 40), 3), "TWO");
    EXPECT_EQ(restarts(), 0);
}

// The layout checked belongs to the drive chosen: when a device change while the question
// is open takes that drive away, nothing goes to the drive that now stands in its place.
TEST_F(MultiBurn, ADeviceChangeDuringTheQuestionEndsTheRun) {
    const CdLayout layout{.cdSectors = 2 * kUnitSectors, .config = 0x02, .discs = {1, 1}};
    addStick("a", layout);
    addStick("b", layout);
    startWatched();
    ASSERT_EQ(form().CBMCDDevice->count(), 2);
    const kv::DriveRecord& first = window->driveList[window->driveListRows[0].cabinetDriveIndex];
    const std::string gone = std::u16string(first.interfacePath) == machine->cdromInterfacePath("a") ? "a" : "b";
    const std::string stays = gone == "a" ? "b" : "a";
    form().CBMCDDevice->setCurrentIndex(0);
    edit(1)->setText(image("one.iso", 4096));
    hooked.onConfirm = [&] {
        ASSERT_TRUE(machine->unplug(gone));
        machine->pollNotifications();
    };
    burn();
    EXPECT_EQ(form().CBMCDDevice->count(), 1);
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(KilnstickText::MSG0J)});
    EXPECT_EQ(areaWrites(stays), 0u);
}

// A stick that goes, or stops answering, in the middle of a disc gets nothing more: the
// discs after it are not tried piece by piece, and every disc not written whole is named.
TEST_F(MultiBurn, AStickThatHasGoneGetsNoMoreDiscs) {
    for (const char* fault : {"unplug-after", "timeout-after"}) {
        SCOPED_TRACE(fault);
        TearDown();
        SetUp();
        addStick("stick", {.cdSectors = 3 * kUnitSectors, .config = 0x03, .discs = {1, 1, 1}});
        startWatched();
        const QString first = image("first.iso", 70000);  // two pieces
        edit(1)->setText(first);
        edit(2)->setText(image("second.iso", 200000));    // four pieces
        edit(3)->setText(image("third.iso", 4096));
        // Counted from the confirmation: the opening handshake, then the writes.
        hooked.onConfirm = [&] {
            sim::StickFaults faults;
            std::string error;
            ASSERT_TRUE(sim::addFaultText(faults, std::string(fault) + " 6", &error)) << error;
            ASSERT_TRUE(machine->setFaults("stick", faults, &error)) << error;
            machine->clearPauses();
        };
        burn();
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(KilnstickText::MSG0P) + "\n" + title(2) +
                                                           text(KilnstickText::MSG0P) + "\n" + title(3) +
                                                           text(KilnstickText::MSG0P)});
        // The opening handshake takes two commands, then disc 1 two pieces and disc 2 its
        // first two: an unplugged stick sees nothing more, one that stopped answering sees
        // the next piece's tries and then nothing, neither disc 3 nor the closing handshake.
        const bool unplugged = std::string(fault) == "unplug-after";
        const std::vector<sim::CommandRecord> log = machine->commandLog("stick");
        std::vector<uint32_t> reached;
        for (const auto& [sector, ok] : writtenSectors())
            if (reached.empty() || reached.back() != sector) reached.push_back(sector);
        if (!unplugged) {
            ASSERT_GE(log.size(), kv::kTimeoutsUntilLost);
            for (std::size_t i = log.size() - kv::kTimeoutsUntilLost; i < log.size(); ++i) {
                EXPECT_EQ(kv::readBe32(&log[i].cdb[4]), kUnitSectors + 256) << i;
                EXPECT_FALSE(log[i].ok) << i;
            }
        }
        ASSERT_FALSE(reached.empty());
        EXPECT_EQ(reached.back(), kUnitSectors + (unplugged ? 128 : 256));
        EXPECT_TRUE(form().PageControl->isEnabled());
        std::string error;
        ASSERT_TRUE(machine->setFaults("stick", {}, &error)) << error;
        if (unplugged) {
            ASSERT_TRUE(machine->plug("stick", &error)) << error;
        }
        EXPECT_EQ(readArea("stick", 0, 70000), readFile(first.toStdString()));
        TearDown();
    }
}

// The burn writes only the discs whose picker the view shows: a path left in a row that
// the view hides (an area that ends past the drive, a drive of fewer than two discs) is
// dropped.
TEST_F(MultiBurn, APathTheViewHidesIsNotWritten) {
    using Sector = std::array<uint8_t, 512>;
    struct Row {
        const char* name;
        std::function<void(Sector&)> rewrite;
    };
    const Row rows[] = {
        // Start and discs as laid out, the length so that the area ends past the 8 GiB drive.
        {"area past the drive's end", [](Sector& s) { kv::writeBe32(&s[20], 0x01000000); }},
        {"count 0", [](Sector& s) { s[25] = 0x08; }},
        {"count 1", [](Sector& s) { s[25] = 0x01; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        addStick("stick", {.cdSectors = 3 * kUnitSectors, .config = 0x03, .discs = {1, 1, 1}});
        startWatched();
        dialogs.answerPath(image("one.iso", 4096));
        window->BtnMCDClick(1);
        {
            OpenStick s = openStick("stick");
            Sector sector = infoSector("stick");
            r.rewrite(sector);
            ASSERT_TRUE(kv::writePartitionInfoSector(*s.handle, sector.data(), 1));
            kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
        }
        window->CBMCDDeviceChange(form().CBMCDDevice);
        ASSERT_TRUE(edit(1)->isHidden());
        burn();
        EXPECT_EQ(dialogs.messages(), std::vector<QString>{text(KilnstickText::MSG08)});
        EXPECT_TRUE(edit(1)->text().isEmpty());
        EXPECT_TRUE(writtenSectors().empty());
        TearDown();
    }
}

// The outcome decides the restart, not the words: a language file that gives failure and
// success the same text does not turn a failed burn into a success.
TEST_F(MultiBurn, AFailureWithTheSuccessTextIsStillAFailure) {
    writeFile(programFolder() / "Kilnstick.PIC",
              testpkg::picturePackage({{u"Lang0409.dat", testpkg::bytesOf("KILNSTICKMSG0P=Done\r\nKILNSTICKMSG0Q=Done\r\n")}}));
    addStick("stick", {.cdSectors = 2 * kUnitSectors, .config = 0x02, .discs = {1, 1}});
    sim::StickFaults faults;
    faults.failWrites = sim::StickFaults::AreaFault{1, 0};
    std::string error;
    ASSERT_TRUE(machine->setFaults("stick", faults, &error)) << error;
    startWatched();
    ASSERT_EQ(text(KilnstickText::MSG0P), "Done");
    ASSERT_EQ(text(KilnstickText::MSG0Q), "Done");
    edit(1)->setText(image("one.iso", 4096));
    burn();
    EXPECT_EQ(dialogs.messages(), std::vector<QString>{"Done"});
    EXPECT_EQ(restarts(), 0);
}

}  // namespace
}  // namespace kstest
