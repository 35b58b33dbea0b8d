// Slabwise's drive list, device-change handling and drive view on a simulated machine.
#include <algorithm>

#include <QLabel>
#include <QProgressBar>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>

#include "common/mediumhelpers.h"
#include "kvconfig.h"
#include "test_unitmain_support.h"

namespace {

using kv::PartitionEntry;

// Unit of all layouts below: sectors of 512 bytes, counted in 32 bits. The 64-bit stick size is
// narrowed here, so byte sizes have to widen it again before multiplying, as in uint64_t{kTotal} *
// 512.
constexpr uint32_t kTotal = static_cast<uint32_t>(swtest::kStickSectors);
constexpr uint32_t kStep = 262144;  // 128 MiB in sectors

// Expected sizes go through the same converter from the kv library, so a comparison tests which
// byte count a row or label shows, not how the number is formatted.
QString sizeText(uint64_t bytes) { return QString::fromStdU16String(kv::convertUNLOG2DiskSize(bytes)); }

// One line of the drive view. The picture is part of the value because it tells the kinds of area
// apart even where title and size agree.
struct Row {
    QString title;
    QString size;
    QImage picture;
    // Compares title, size and picture content, so a row with the right text but another kind's
    // picture fails.
    friend bool operator==(const Row&, const Row&) = default;
};

// Lets the test framework print rows when a comparison fails. The picture is left out: two rows
// that print alike but compare unequal differ in their picture.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.title.toStdString() << " | " << r.size.toStdString() << "}";
}

// The usual order in a test: add sticks, optionally write a layout to them, call start() to bring
// up the window, then compare rows(), status() and the layout record. After start(), a change on
// the machine reaches the window through deliverEvents(), through a dispatched message, or by
// calling USBDeviceChange() or select(). Each TEST_F gets its own fixture object, so sticks are
// not shared between tests, but loops inside one test do share them.
class DriveView : public swtest::WindowFixture {
protected:
    // The caller's change runs after the controller name is set, so it can replace that name too;
    // the drive list test uses this for sticks that must not be listed.
    void addKvStick(const std::string& name, const std::function<void(sim::StickConfig&)>& change = {}) {
        addStick(name, swtest::kStickSectors, [&](sim::StickConfig& c) {
            c.controller.controllerName = "KV620";
            if (change) change(c);
        });
    }

    // Builds a stamped settings record. Each character of fixed belongs to one disc by position,
    // with F for a fixed one: "F-F" fixes discs 1 and 3. The text is copied without a terminator,
    // and the rest stays zero apart from the stamp and the caching marker.
    static std::array<uint8_t, 512> settingsRecord(const std::string& fixed = {}, uint8_t caching = 0) {
        std::array<uint8_t, 512> r{};
        sim::record5::stamp(r.data());
        for (std::size_t i = 0; i < fixed.size(); ++i) r[sim::record5::kFixedOffset + i] = static_cast<uint8_t>(fixed[i]);
        r[sim::record5::kCachingOffset] = caching;
        return r;
    }

    // Like writeLayout, for layouts whose lowest area is not a CD area: the public disk
    // ends at the lowest start.
    void writeAnyLayout(const std::string& name, const std::vector<PartitionEntry>& entries,
                        const std::array<uint8_t, 512>& record) {
        // Starting from the stick's end means an empty entry list leaves the whole stick public;
        // otherwise the smallest start wins, whatever the order of the entries.
        uint32_t lowest = kTotal;
        for (const PartitionEntry& e : entries) lowest = std::min(lowest, e.start);
        OpenStick s = openStick(name);
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on with a
        // stick that is not fully laid out.
        ASSERT_TRUE(s.handle);
        std::vector<uint8_t> table = kv::makePartitionEntryTable(kTotal - 1, entries, lowest);
        ASSERT_TRUE(kv::writePartitionEntries(*s.handle, table.data(), static_cast<uint32_t>(table.size()), 1));
        uint8_t sector[512] = {};
        std::memcpy(sector, "P.M.", 4);
        sector[kv::kInfoCountOffset] = static_cast<uint8_t>(entries.size());
        // Entries are 16 bytes each and start at byte 16, so the second lies at byte 32. The
        // 512-byte sector has room for (512 - 16) / 16 = 31 of them; a longer list would write
        // past the array.
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i].encode(sector + 16 + 16 * i);
        ASSERT_TRUE(kv::writePartitionInfoSector(*s.handle, sector, 1));
        ASSERT_TRUE(kv::writeSettingsRecord(*s.handle, record.data(), 0, 1));
        // The closing handshake follows the three writes, because they go through the same handle
        // and the window later opens the stick for itself.
        kv::sendPmHandshake(*s.handle, s.record, kv::kPmClose);
    }

    // The visible rows of the drive view, in order.
    std::vector<Row> rows() {
        // The three arrays are matched by index: title, size and picture of row i + 1 must stay at
        // the same position in each.
        Ui::TFm_Main& f = form();
        QLabel* const t[] = {f.LabelT1, f.LabelT2, f.LabelT3, f.LabelT4, f.LabelT5, f.LabelT6};
        QLabel* const s[] = {f.LabelS1, f.LabelS2, f.LabelS3, f.LabelS4, f.LabelS5, f.LabelS6};
        QLabel* const p[] = {f.ImageLeft1, f.ImageLeft2, f.ImageLeft3, f.ImageLeft4, f.ImageLeft5, f.ImageLeft6};
        std::vector<Row> out;
        for (int i = 0; i < 6; ++i) {
            // isHidden() reports the label's own hide state. isVisible() would also be false
            // whenever a parent is not on screen, and would then drop every row.
            if (t[i]->isHidden()) {
                // EXPECT is used since ASSERT cannot return from a function with a result. It
                // catches a title that was hidden while its size or picture stayed.
                EXPECT_TRUE(s[i]->isHidden() && p[i]->isHidden()) << "row " << i + 1 << " half shown";
                continue;
            }
            out.push_back({t[i]->text(), s[i]->text(), p[i]->pixmap().toImage()});
        }
        return out;
    }
    // QPixmap has no equality operator, so pictures are compared as QImage, which compares
    // content.
    QImage picture(QLabel* source) { return source->pixmap().toImage(); }
    // The expected picture is taken from the form's own source label, so the tests need no copy of
    // the artwork.
    Row publicRow(uint64_t bytes) { return {"Public Partition", sizeText(bytes), picture(form().ImagePublic)}; }
    // The fixed mark follows the size directly, without a space.
    Row cdRow(const QString& title, uint64_t bytes, bool fixed = false) {
        return {title, sizeText(bytes) + (fixed ? "(FIXED)" : ""), picture(form().ImageCD)};
    }

    // Setting the index from code does not raise activated, which Qt emits only for a user's
    // choice. The signal is therefore emitted by hand, and that also makes selecting the current
    // item again reload the view.
    void select(int item) {
        form().CBDevice->setCurrentIndex(item);
        emit form().CBDevice->activated(item);
    }
    QString status() { return form().LabelStatus->text(); }
    bool partitionEnabled() { return form().PCPartition->isEnabled(); }
    QString itemPrefix() { return QStringLiteral("Drive Letter "); }

    // Item text of a stick: its volumes in letter order.
    QString itemText(const std::string& name) {
        std::vector<char16_t> letters;
        // Both letters are optional: a volume without one adds nothing, and a stick without any
        // yields the bare prefix.
        for (auto l : {machine().diskLetter(name), machine().cdromLetter(name)})
            if (l) letters.push_back(*l);
        // The CD volume may have a lower letter than the disk volume, so the order of the query
        // above is not the order in the item.
        std::sort(letters.begin(), letters.end());
        QString text = itemPrefix();
        // Each letter adds a trailing blank, so volumes E and F give "Drive Letter (E:) (F:) " and
        // the blank at the end counts in comparisons.
        for (char16_t l : letters) text += QStringLiteral("(%1:) ").arg(QChar(l));
        return text;
    }
    // Delivers the machine's queued device-change events to the window.
    void deliverEvents() { machine().pollNotifications(); }

    // Looks for the four characters at bytes 12 to 15 of each logged command block. The answer
    // covers only what is in the log, so recording has to be on while the commands in question are
    // sent.
    bool sentPmCommand(const std::string& name) {
        for (const sim::CommandRecord& c : machine().commandLog(name))
            if (std::memcmp(c.cdb.data() + 12, "P.M.", 4) == 0) return true;
        return false;
    }
};

// ------------------------------------------------------------------ drive list

TEST_F(DriveView, OneItemPerStickNamingAllItsVolumes) {
    addKvStick("stick");
    addKvStick("bare", [](sim::StickConfig& c) {
        c.publicDiskLettered = false;
        c.cdromLettered = false;
    });
    // This name and the lower-case one below show that the controller name must match in full and
    // in case: neither stick appears in the list.
    addKvStick("other", [](sim::StickConfig& c) { c.controller.controllerName = "KV620X"; });
    addKvStick("lower", [](sim::StickConfig& c) { c.controller.controllerName = "kv620"; });
    addKvStick("foreign", [](sim::StickConfig& c) { c.vendorId = 0x1234; });
    sim::UsbDiskConfig disk;
    ASSERT_TRUE(machine().addUsbDisk("plain", disk));
    start();

    // Six devices are attached and two are offered. A stick with two volumes still makes one item,
    // and a stick without letters gets the two placeholder words instead.
    EXPECT_EQ(items(form().CBDevice), (QStringList{itemText("stick"), itemPrefix() + "(Unknow)(Unknow)"}));
    // Nothing was selected before: the drive without a letter is chosen.
    EXPECT_EQ(form().CBDevice->currentIndex(), 1);
    // Combo positions are not positions in driveList; comboDriveIndex translates from one to the
    // other.
    const kv::DriveRecord& first = window->driveList[window->comboDriveIndex[0]];
    std::vector<char16_t> letters = {*machine().diskLetter("stick"), *machine().cdromLetter("stick")};
    EXPECT_EQ(first.driveLetter[0], *std::min_element(letters.begin(), letters.end()))
        << "the item's record is the one of the device's first volume";
    // A zero letter in the record means the stick has none.
    EXPECT_EQ(window->driveList[window->comboDriveIndex[1]].driveLetter[0], 0);
}

TEST_F(DriveView, ARowOfTheIdTableOffersAnotherVendor) {
    addKvStick("foreign", [](sim::StickConfig& c) {
        c.vendorId = 0x1234;
        c.productId = 0x00AB;
    });
    start();
    EXPECT_EQ(form().CBDevice->count(), 0);
    // The product text matches without regard to case (00ab for 0x00AB), a different product is
    // rejected, and an empty one accepts the stick by vendor alone. That pass comes last so that
    // the stick is still offered for the checks after the loop.
    for (auto [product, offered] : {std::pair{u"00ab", true}, std::pair{u"00AC", false}, std::pair{u"", true}}) {
        kv::setField(window->DeviceIdTable.rows[1].vendorId, u"1234", 4);
        kv::setField(window->DeviceIdTable.rows[1].productId, product, std::char_traits<char16_t>::length(product));
        // The table is read during a rebuild of the list, so an edited row shows its effect only
        // after this call.
        window->USBDeviceChange();
        EXPECT_EQ(form().CBDevice->count(), offered ? 1 : 0) << QString::fromUtf16(product).toStdString();
    }
    // Offered, yet neither the controllers' vendor nor a stamped record: refused by the view.
    EXPECT_EQ(status(), "Do not support partition.");
    EXPECT_FALSE(partitionEnabled());
    const auto record = settingsRecord();
    // One settings entry in the last 16 sectors is enough: the stamped record makes the view
    // accept a stick whose vendor it refused a moment ago.
    writeAnyLayout("foreign", {{kTotal - 16, 16, kv::kKindSettings, {}}}, record);
    window->USBDeviceChange();
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(partitionEnabled());
}

TEST_F(DriveView, TheSelectedDriveStaysSelectedAcrossRefreshes) {
    addKvStick("a");
    addKvStick("b");
    start();
    ASSERT_EQ(form().CBDevice->count(), 2);
    select(1);
    // Remembered as text, since positions may shift when the list is rebuilt.
    const QString chosen = form().CBDevice->currentText();
    addKvStick("c");  // plugged: its events arrive below
    deliverEvents();
    EXPECT_EQ(form().CBDevice->count(), 3);
    EXPECT_EQ(form().CBDevice->currentText(), chosen);

    ASSERT_TRUE(machine().unplug("b"));
    deliverEvents();
    // With the chosen stick unplugged and both others lettered, the selection falls back to the
    // first item.
    EXPECT_EQ(items(form().CBDevice), (QStringList{itemText("a"), itemText("c")}));
    EXPECT_EQ(form().CBDevice->currentIndex(), 0) << "the remembered drive is gone";
}

TEST_F(DriveView, WithNothingSelectedTheLastDriveWithoutLetterIsChosen) {
    addKvStick("a");
    for (const char* name : {"b1", "b2"})
        addKvStick(name, [](sim::StickConfig& c) {
            c.publicDiskLettered = false;
            c.cdromLettered = false;
        });
    start();
    ASSERT_EQ(form().CBDevice->count(), 3);
    // Clears the selection so that the rebuild has no drive to remember. Both b1 and b2 qualify,
    // at positions 1 and 2, and the later one wins.
    form().CBDevice->setCurrentIndex(-1);
    window->USBDeviceChange();
    EXPECT_EQ(form().CBDevice->currentIndex(), 2);
}

// ------------------------------------------------------------------ device change

TEST_F(DriveView, InterfaceChangesStartTheTimerAndVolumesRefreshAtOnce) {
    start();
    EXPECT_FALSE(window->deviceTimer->isActive());
    // This message carries no header and says only that something changed, so the window has to
    // compare its interface snapshot with the present list to find out what.
    ui::Message nodes{platform::kWmDeviceChange, platform::kDbtDevNodesChanged, nullptr};
    window->Dispatch(nodes);
    EXPECT_FALSE(window->deviceTimer->isActive()) << "identical interface lists change nothing";

    // A stick without volumes raises no volume event: the timer does the refresh.
    addKvStick("bare", [](sim::StickConfig& c) {
        c.publicDiskLettered = false;
        c.cdromLettered = false;
    });
    deliverEvents();
    EXPECT_TRUE(window->deviceTimer->isActive());
    EXPECT_EQ(window->deviceTimer->interval(), 2000);
    // The difference has been noticed, but the list is rebuilt only when the timer fires.
    EXPECT_EQ(form().CBDevice->count(), 0);
    window->Dispatch(nodes);  // no new difference: the timer keeps running, nothing else
    EXPECT_TRUE(window->deviceTimer->isActive());
    // Raises the signal by name instead of waiting two seconds. Raising it this way does not stop
    // a QTimer, not even a single-shot one, so the next check shows that the window's handler
    // stops it.
    QMetaObject::invokeMethod(window->deviceTimer, "timeout");  // as its interval ends
    EXPECT_FALSE(window->deviceTimer->isActive()) << "fires once per start";
    EXPECT_EQ(form().CBDevice->count(), 1);

    // A lettered stick: the volume arrival refreshes at once and stops the timer.
    addKvStick("stick");
    deliverEvents();
    EXPECT_FALSE(window->deviceTimer->isActive());
    EXPECT_EQ(form().CBDevice->count(), 2);

    // The snapshot follows the last difference; paths that differ only in case are none.
    for (kv::StorageInterfaceRecord& r : window->deviceSnapshot)
        for (char16_t& c : r.devicePath)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    window->Dispatch(nodes);
    EXPECT_FALSE(window->deviceTimer->isActive());
    // Needs the two sticks added above. The same records in another order count as a difference,
    // so the comparison goes position by position.
    std::swap(window->deviceSnapshot[0], window->deviceSnapshot[1]);
    window->Dispatch(nodes);
    EXPECT_TRUE(window->deviceTimer->isActive()) << "another order is a change";

    // A volume message without its header is no volume event.
    window->deviceTimer->stop();
    // The event code alone is not enough: with a null header the window cannot tell that a volume
    // arrived, so it neither refreshes nor starts the timer.
    ui::Message headerless{platform::kWmDeviceChange, platform::kDbtDeviceArrival, nullptr};
    window->Dispatch(headerless);
    EXPECT_FALSE(window->deviceTimer->isActive());
}

TEST_F(DriveView, AFlowHoldingTheDriveDefersRefreshesAndSelections) {
    addKvStick("a");
    start();
    ASSERT_EQ(form().CBDevice->count(), 1);
    {
        // Holds the drive until the end of this block; the braces set the moment of release.
        slabwise::TFm_Main::DriveFlowHold hold(*window);
        // Counts are reset after the hold begins, so the zero expected below covers just the
        // events and the selection made while it lasts.
        machine().resetCommandCounts();
        addKvStick("b");
        deliverEvents();
        select(0);
        EXPECT_EQ(form().CBDevice->count(), 1) << "no refresh while the flow has the drive";
        EXPECT_EQ(machine().commandCount("a"), 0u) << "nothing reaches the held drive";
        EXPECT_EQ(rows().size(), 1u) << "the view stays as the flow has it";
    }
    EXPECT_EQ(form().CBDevice->count(), 1) << "the refresh is queued, not run inside the release";
    // Runs the queued refresh. Until the event loop turns, the list still has one item although
    // the hold is already gone.
    QCoreApplication::processEvents();
    EXPECT_EQ(form().CBDevice->count(), 2);
    EXPECT_EQ(rows().size(), 1u);

    // A flow that rebuilds the list itself on release is not followed by a second rebuild.
    {
        slabwise::TFm_Main::DriveFlowHold hold(*window);
        // Leaves a deferred selection behind, so the release has something to queue.
        select(0);
    }
    // The direct rebuild settles the pending one. Counts are reset only after it, so a second
    // rebuild from the queue would show up as commands to the stick.
    window->USBDeviceChange();
    machine().resetCommandCounts();
    QCoreApplication::processEvents();
    EXPECT_EQ(machine().commandCount("a"), 0u);
}

TEST_F(DriveView, ARefreshWithoutDrivesClearsTheView) {
    addKvStick("stick");
    start();
    ASSERT_EQ(rows().size(), 1u);
    ASSERT_TRUE(machine().unplug("stick"));
    deliverEvents();
    EXPECT_EQ(form().CBDevice->count(), 0);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(form().LabelSize->text(), "Device Size : N/A");
    EXPECT_FALSE(partitionEnabled());
}

// Where the rights are missing no stick can be found: the empty list says why, and only then.
TEST_F(DriveView, AnEmptyListWithoutRightsShowsTheRightsMessage) {
    struct Case {
        uint32_t probeError;
        bool withStick;
        const char* status;
    };
    const Case cases[] = {
        {5, false, "Insufficient privileges, to enhance the user rights."},
        {0, false, ""},
        {2, false, ""},
        {19, false, "The stick is write-protected."},
        {5, true, ""},
    };
    for (const Case& c : cases) {
        setSettings([&](sim::MachineSettings& s) { s.rightsProbeError = c.probeError; });
        if (c.withStick) addKvStick("stick");
        start();
        EXPECT_EQ(status(), c.status) << c.probeError << (c.withStick ? " with a stick" : "");
    }
}

// ------------------------------------------------------------------ drive view

TEST_F(DriveView, AnUnlaidStickIsOnePublicArea) {
    addKvStick("stick");
    start();
    EXPECT_EQ(rows(), std::vector{publicRow(uint64_t{kTotal} * 512)});
    EXPECT_EQ(form().LabelSize->text(), "Device Size : " + sizeText(uint64_t{kTotal} * 512));
    EXPECT_TRUE(partitionEnabled());
    EXPECT_EQ(form().PCPartition->currentWidget(), form().TSStatus);
    EXPECT_TRUE(form().GaugeProcess->isHidden());
    // The flag stays 0 although a public row is shown: without a layout on the stick, the row
    // stands for the whole drive rather than for a recorded public area.
    EXPECT_EQ(window->DriveLayout.hasPublic, 0);
    EXPECT_EQ(window->DriveLayout.totalSectors, kTotal);
    // The default allocation unit is 8192 sectors, and 8192 * 512 bytes is 4 MiB.
    EXPECT_EQ(window->DriveLayout.unitMB, 4u);
    // Two allocation units are kept back, and the shift by 18 turns the remaining sectors into
    // whole 128 MiB steps, the unit of the disc sliders.
    EXPECT_EQ(form().TBarCD->maximum(), static_cast<int>((kTotal - 2 * 8192) >> 18));
    EXPECT_EQ(form().TBarMCD6->maximum(), form().TBarCD->maximum());
    // Here three units are kept back. The shift by 11 gives MiB, and the division by 4 gives
    // slider steps of one allocation unit.
    EXPECT_EQ(form().TBarSecurity->maximum(), static_cast<int>(((kTotal - 3 * 8192) >> 11) / 4));
    EXPECT_FALSE(machine().controller("stick")->pmOpen()) << "the view closes the access it opened";

    // The row pictures below are told apart by their source pictures.
    const QImage sources[] = {picture(form().ImagePublic), picture(form().ImageSecurity),
                              picture(form().ImageReadonly), picture(form().ImageCD), picture(form().ImageQuickstash)};
    // If two source pictures were equal, a row with the wrong picture could pass in the other
    // tests, so each pair is compared once.
    for (std::size_t i = 0; i < std::size(sources); ++i)
        for (std::size_t j = i + 1; j < std::size(sources); ++j) EXPECT_NE(sources[i], sources[j]) << i << " " << j;
}

// A slider left where it was changes nothing, yet its labels must show the new drive.
TEST_F(DriveView, EverySizeLabelShowsTheDriveShown) {
    // One GiB is 2^21 sectors, so these sticks hold 4 and 8 GiB.
    for (auto [name, sectors] : {std::pair{"small", 4ull << 21}, std::pair{"big", 8ull << 21}})
        addStick(name, sectors, [](sim::StickConfig& c) { c.controller.controllerName = "KV620"; });
    start();
    ASSERT_EQ(form().CBDevice->count(), 2);
    // Going back to the first item matters: the sliders are at 0 throughout, so no value change
    // comes to update the labels, and a stale size would stay from the other stick.
    for (int item : {0, 1, 0}) {
        select(item);
        // The size is read from the loaded layout, so the test does not depend on which stick got
        // which position; the next check makes sure it is one of the two.
        const uint64_t bytes = uint64_t{window->DriveLayout.totalSectors} * 512;
        ASSERT_TRUE(bytes == 4ull << 30 || bytes == 8ull << 30);
        EXPECT_EQ(form().LabelSize->text(), "Device Size : " + sizeText(bytes));
        EXPECT_EQ(form().LabelPublicSize->text(), "Public Partition Space : " + sizeText(bytes)) << item;
        EXPECT_EQ(form().LabelCDROMSize->text(), "0M");
        EXPECT_EQ(form().LabelSecuritySize->text(), "0M");
        EXPECT_EQ(form().LabelMCDSize1->text(), "0 MB");
        EXPECT_EQ(form().LabelMCDAllocated->text(), "Allocated Size : 0 MB");
    }
}

// An entry holds a disc size of at most 255 steps of 128 MiB; the bars end there, so
// their right part is reachable on sticks of more than 32 GiB.
TEST_F(DriveView, DiscSlidersEndAtTheLargestSizeAnEntryHolds) {
    // 64 GiB would be 512 steps of 128 MiB, well above the 255 that fit in an entry's size byte.
    addStick("large", 64ull << 21, [](sim::StickConfig& c) { c.controller.controllerName = "KV620"; });
    start();
    for (QSlider* s : {form().TBarCD, form().TBarMCD1, form().TBarMCD6}) EXPECT_EQ(s->maximum(), 255);
    form().TBarCD->setValue(255);
    EXPECT_EQ(form().TBarCD->value(), 255);
    // 255 steps of 128 MiB are 32640 MiB.
    EXPECT_EQ(form().LabelCDROMSize->text(), "32640M");
}

TEST_F(DriveView, MultiFunctionLayout) {
    addKvStick("stick");
    const uint32_t settingsStart = kTotal - 16, secLength = 4'000'000, cdLength = 1'474'560;
    // Areas are placed backwards from the end of the stick: settings in the last 16 sectors, the
    // security area before them, the CD area before that. All sectors below cdStart are public.
    const uint32_t secStart = settingsStart - secLength, cdStart = secStart - cdLength;
    // Both passes use the same sizes and differ only in bit 7 of the secure entry's first extra
    // byte, which changes the row's title and picture.
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        const auto record = settingsRecord("F");
        writeLayout("stick",
                    std::vector<PartitionEntry>{{cdStart, cdLength, kv::kKindCdrom, {0}},
                                                {secStart, secLength, kv::kKindSecure, {uint8_t(readOnly ? 0x80 : 0)}},
                                                {settingsStart, 16, kv::kKindSettings, {}}},
                    record.data());
        start();
        const Row security = readOnly ? Row{"Read-only Partition", sizeText(uint64_t{secLength} * 512),
                                            picture(form().ImageReadonly)}
                                      : Row{"Security Partition", sizeText(uint64_t{secLength} * 512),
                                            picture(form().ImageSecurity)};
        // The CD area has a disc count of 0, so it appears as one row with the size of the whole
        // area, and the first fixed mark applies to that row.
        EXPECT_EQ(rows(), (std::vector{cdRow("CD-ROM", uint64_t{cdLength} * 512, true), security,
                                       publicRow(uint64_t{cdStart} * 512)}));
        const kv::DriveLayout& l = window->DriveLayout;
        EXPECT_EQ(l.publicSectors, cdStart);
        EXPECT_EQ(l.hasPublic, 1);
        EXPECT_EQ(l.hasSecurity, 1);
        EXPECT_EQ(l.hasCd, 1);
        EXPECT_EQ(l.cdCount, 0u);
        EXPECT_EQ(l.settingsEntry.start, settingsStart);
        EXPECT_EQ(form().TBarCD->value(), 0) << "an area without discs keeps the sliders at 0";
        // The fixed mark does not disable the slider here, unlike in the layout with discs below.
        EXPECT_TRUE(form().TBarCD->isEnabled());
    }
}

TEST_F(DriveView, MultiCdLayoutShowsSixRowsAndSetsTheDiscSliders) {
    addKvStick("stick");
    const uint32_t settingsStart = kTotal - 16, secLength = 1'000'000;
    // 24 steps of 128 MiB make 8 units of 384 MiB. The six discs use 1 + 2 + 1 + 1 + 1 + 1 = 7 of
    // them, so none is cut short.
    const uint32_t cdLength = 24 * kStep, cdStart = settingsStart - secLength - cdLength;
    // Unit code 2: one size step is 384 MiB in the view. Six discs of 1, 2, 1, 1, 1, 1 steps.
    const std::array<uint8_t, 7> extra{uint8_t((2 << 6) | 6), 1, 2, 1, 1, 1, 1};
    const auto record = settingsRecord("F-F");
    writeLayout("stick",
                std::vector<PartitionEntry>{{cdStart, cdLength, kv::kKindCdrom, extra},
                                            {cdStart + cdLength, secLength, kv::kKindSecure, {}},
                                            {settingsStart, 16, kv::kKindSettings, {}}},
                record.data());
    // Unit code 2 stands for three steps: 3 * 262144 = 786432 sectors, or 384 MiB.
    const uint32_t step = 3 * kStep;
    writeDiscLabel("stick", 0, "  FIRST DISC ");
    // The second disc starts one step into the area. Its label is all blanks, and after trimming
    // it remains an empty title; only discs without a label get the title CD-ROM.
    writeDiscLabel("stick", step, std::string(32, ' '));
    start();

    const uint32_t sizes[6] = {step, 2 * step, step, step, step, step};
    std::vector<Row> expected = {cdRow("FIRST DISC", uint64_t{step} * 512, true),
                                 cdRow("", uint64_t{2 * step} * 512),
                                 cdRow("CD-ROM", uint64_t{step} * 512, true)};
    for (int n = 4; n <= 6; ++n) expected.push_back(cdRow("CD-ROM", uint64_t{sizes[n - 1]} * 512));
    EXPECT_EQ(rows(), expected) << "the security and public rows come after the sixth";

    QSlider* const sliders[] = {form().TBarMCD1, form().TBarMCD2, form().TBarMCD3,
                                form().TBarMCD4, form().TBarMCD5, form().TBarMCD6};
    // Slider values count 128 MiB whatever the unit code: 786432 >> 18 is 3 for a one-step disc
    // and 6 for the second.
    for (int n = 0; n < 6; ++n) EXPECT_EQ(sliders[n]->value(), static_cast<int>(sizes[n] >> 18)) << n + 1;
    // Discs 1 and 3 are fixed, so their sliders are locked. The single-disc slider follows disc 1.
    EXPECT_FALSE(form().TBarMCD1->isEnabled());
    EXPECT_FALSE(form().TBarCD->isEnabled());
    EXPECT_TRUE(form().TBarMCD2->isEnabled());
    EXPECT_FALSE(form().TBarMCD3->isEnabled());
    const kv::DriveLayout& l = window->DriveLayout;
    EXPECT_EQ(l.cdSlotBytes, 384u << 20);
    // Slot starts are relative to the CD area, not to the stick: the second is step, not cdStart +
    // step.
    EXPECT_EQ(l.cdSlots[1].start, step);
    // The layout record keeps areas for which the view had no row left.
    EXPECT_EQ(l.hasSecurity, 1);
    EXPECT_EQ(l.publicSectors, cdStart);

    // A new selection shows the drive afresh: the fixed discs' sliders are enabled again first.
    const auto plain = settingsRecord();
    // Unit code 0 gives steps of 128 MiB. The area holds two; disc 1 takes one, and disc 2 claims
    // nine but gets the one that remains.
    writeLayout("stick",
                std::vector<PartitionEntry>{{0, 2 * kStep, kv::kKindCdrom, {2, 1, 9}},
                                            {settingsStart, 16, kv::kKindSettings, {}}},
                plain.data());
    select(0);
    EXPECT_EQ(rows(), (std::vector{cdRow("CD-ROM", uint64_t{kStep} * 512), cdRow("CD-ROM", uint64_t{kStep} * 512)}))
        << "disc 2 is cut at the area's end; a CD area at sector 0 leaves no public row";
    EXPECT_TRUE(form().TBarMCD1->isEnabled());
    EXPECT_TRUE(form().TBarCD->isEnabled());
    EXPECT_EQ(window->DriveLayout.publicSectors, 0u);
    EXPECT_EQ(window->DriveLayout.hasPublic, 0);
}

TEST_F(DriveView, CachingRowAfterTheFirmwareTest) {
    const uint32_t settingsStart = kTotal - 16, cacheStart = 4'000'000, cacheLength = settingsStart - cacheStart;
    const std::vector<PartitionEntry> layout = {{cacheStart, cacheLength, kv::kKindCaching, {}},
                                                {settingsStart, 16, kv::kKindSettings, {}}};
    // The row depends on three things: the marker in the settings record, the handshake level and
    // the firmware's answer. Without the marker there is no row. At level 2 the firmware must pass
    // the test; at level 1 the marker alone decides, which is why the last case is shown with
    // firmware false.
    const struct {
        const char* what;
        uint8_t marker;
        uint8_t level;
        bool firmware;
        bool shown;
    } cases[] = {
        {"mirrored by the firmware", 0x11, 2, true, true},
        {"firmware without the feature", 0x11, 2, false, false},
        {"no caching marker", 0x00, 2, true, false},
        {"handshake level 1: no test", 0x11, 1, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "stick" + std::to_string(n++);
        addKvStick(name, [&](sim::StickConfig& s) {
            s.controller.handshakeLevel = c.level;
            s.controller.cachingFirmware = c.firmware;
        });
        const auto record = settingsRecord({}, c.marker);
        writeAnyLayout(name, layout, record);
        start();
        std::vector<Row> expected;
        if (c.shown)
            expected.push_back({"Quickstash", sizeText(uint64_t{cacheLength} * 512), picture(form().ImageQuickstash)});
        // Hiding the caching row does not give its sectors to the public disk, which ends at
        // cacheStart in each case.
        expected.push_back(publicRow(uint64_t{cacheStart} * 512));
        EXPECT_EQ(rows(), expected);
        // Access opened for the firmware test must be closed again whether or not the test
        // succeeded.
        EXPECT_FALSE(machine().controller(name)->nftlOpen());
        // The entry is kept in the layout even when its row is hidden.
        EXPECT_EQ(window->DriveLayout.cachingEntry.start, cacheStart);
        // Leaves the machine empty, so the next case's stick is the only one in the list.
        ASSERT_TRUE(machine().unplug(name));
    }
}

// ------------------------------------------------------------------ refusals

TEST_F(DriveView, RefusalsInTheStatusLine) {
    // pmSent tells how far the view got. The NFTL status is judged before any P.M. command is
    // sent, while unit and total size are known only after the controller has been asked.
    const struct {
        const char* what;
        std::function<void(sim::StickConfig&)> change;
        bool pmSent;
    } cases[] = {
        {"NFTL status bit 7", [](sim::StickConfig& c) { c.controller.nftlStatus = {0x80, 0, 0, 0}; }, false},
        {"allocation unit of 4095 sectors", [](sim::StickConfig& c) { c.controller.allocationUnit = 4095; }, true},
        // Its count would wrap to 0 in the records' 32 bits.
        {"2^32 sectors", [](sim::StickConfig& c) { c.controller.totalSectors = 1ull << 32; }, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "stick" + std::to_string(n++);
        addKvStick(name, c.change);
        start();
        EXPECT_EQ(status(), "Do not support partition.");
        machine().resetCommandCounts();
        machine().recordCommands(true);
        select(0);  // the view alone, without the discovery's commands
        machine().recordCommands(false);
        EXPECT_EQ(status(), "Do not support partition.");
        EXPECT_FALSE(partitionEnabled());
        EXPECT_TRUE(rows().empty());
        EXPECT_EQ(form().LabelSize->text(), "Device Size : N/A");
        EXPECT_EQ(sentPmCommand(name), c.pmSent);
        // A refusal after P.M. access was opened must still close it.
        EXPECT_FALSE(machine().controller(name)->pmOpen());
        ASSERT_TRUE(machine().unplug(name));
    }
}

TEST_F(DriveView, AUnitOf4096SectorsIsAccepted) {
    // The smallest unit accepted, one sector above the refused 4095. It equals 2 MiB, hence unitMB
    // 2.
    addKvStick("stick", [](sim::StickConfig& c) { c.controller.allocationUnit = 4096; });
    start();
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(partitionEnabled());
    EXPECT_EQ(window->DriveLayout.unitMB, 2u);
}

TEST_F(DriveView, ARefusedUnitKeepsOnlySizeAndUnit) {
    // 2048 sectors are 1 MiB, below the accepted minimum. Size and unit are stored before the unit
    // is judged; the remaining fields keep the zeros of the view's reset.
    addKvStick("stick", [](sim::StickConfig& c) { c.controller.allocationUnit = 2048; });
    start();
    const kv::DriveLayout& l = window->DriveLayout;
    EXPECT_EQ(l.totalSectors, kTotal);
    EXPECT_EQ(l.unitSectors, 2048u);
    EXPECT_EQ(l.unitMB, 1u);
    EXPECT_EQ(l.publicSectors, 0u);
    EXPECT_EQ(l.partitionInfoCopy[0], 0);
}

TEST_F(DriveView, ADriveThatDoesNotOpen) {
    addKvStick("stick");
    start();
    ASSERT_EQ(form().CBDevice->count(), 1);
    ASSERT_TRUE(machine().unplug("stick"));
    select(0);  // the list still holds the stick: no message has been delivered
    // The status line uses the text for missing rights for any drive that does not open, here one
    // that is no longer there.
    EXPECT_EQ(status(), "Insufficient privileges, to enhance the user rights.");
    EXPECT_FALSE(partitionEnabled());
    EXPECT_EQ(window->DriveLayout.totalSectors, kTotal) << "a stop before the view's reset keeps the last layout";
}

TEST_F(DriveView, OpenedByLetterWhenInterfacesDoNotOpen) {
    addKvStick("lettered");
    addKvStick("bare", [](sim::StickConfig& c) {
        c.publicDiskLettered = false;
        c.cdromLettered = false;
    });
    start();
    ASSERT_EQ(form().CBDevice->count(), 2);
    // Set after start(), so the list is already built and only the selections below have to open a
    // stick by its letter.
    window->openByInterface = 0;
    select(0);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(rows().size(), 1u);
    select(1);  // no letter to open it by
    EXPECT_EQ(status(), "Insufficient privileges, to enhance the user rights.");
    // The first stick's row was on screen before this selection, so the failed open has to clear
    // it.
    EXPECT_TRUE(rows().empty());
}

}  // namespace
