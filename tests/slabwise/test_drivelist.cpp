// Which drives the partition tool offers, how one device's volumes become one item, the
// identity test and the interface snapshot comparison.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/kvcmd.h"
#include "kvconfig.h"
#include "platform/sim/settings_record.h"
#include "slabwise/drivelist.h"

namespace {

using slabwise::interfaceListsDiffer;

// The defaults describe a drive that would be offered, so each test changes just what it is about.
// A letter of 0 makes a device without a volume, and records with the same devnode belong to one
// device.
kv::DriveRecord record(char16_t letter, uint32_t devnode, std::u16string instanceId = u"USB\\VID_1A2B&PID_00C3\\SN1",
                       const char* controller = "KV620") {
    kv::DriveRecord r{};
    if (letter != 0) {
        r.driveLetter[0] = letter;
        r.driveLetter[1] = u':';
    }
    const std::u16string path = u"\\\\?\\usbstor#disk" + std::u16string(1, letter ? letter : u'x');
    kv::setField(r.interfacePath, path.data(), path.size());
    r.parentDevnode = devnode;
    r.busType = kv::kBusTypeUsb;
    r.inquiryOk = 1;
    // The record starts zeroed, so a shorter name ends in a zero byte. The copy stops at the size
    // of the field, where a full name has no terminator.
    std::memcpy(r.controllerName, controller, std::min(std::strlen(controller), sizeof r.controllerName));
    kv::setField(r.parentInstanceId, instanceId.data(), instanceId.size());
    return r;
}

// Rows that are not given stay empty, and an empty vendor ends the search. The caller must not
// pass more rows than the table holds.
kv::DeviceIdTable table(std::vector<std::pair<std::u16string, std::u16string>> rows) {
    kv::DeviceIdTable t{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        kv::setField(t.rows[i].vendorId, rows[i].first.data(), rows[i].first.size());
        kv::setField(t.rows[i].productId, rows[i].second.data(), rows[i].second.size());
    }
    return t;
}

TEST(DriveListOffer, ControllerModelsMatchExactly) {
    const struct {
        const char* name;
        bool offered;
    } cases[] = {{"KV620EN", true}, {"KV611", true}, {"KV620", true}, {"KV610E", true},
                 {"kv620", false},  {"KV620X", false}, {"KV62", false}, {"", false}, {"KV8X", false}};
    // The vendor row fits all records here, so the controller name alone decides.
    const kv::DeviceIdTable ids = table({{u"1A2B", u""}});
    for (const auto& c : cases) {
        EXPECT_EQ(slabwise::isOffered(record(u'E', 1, u"USB\\VID_1A2B&PID_00C3\\SN1", c.name), ids), c.offered)
            << c.name;
    }
    // A name filling all sixteen bytes has no terminator and matches nothing.
    kv::DriveRecord full = record(u'E', 1);
    std::memset(full.controllerName, 'K', sizeof full.controllerName);
    EXPECT_FALSE(slabwise::isOffered(full, ids));
}

// In this form of id the vendor's digits stand at positions 8 to 11 and the product's at 17 to 20.
// Rows are tried in order up to the first empty vendor.
TEST(DriveListOffer, VendorAndProductIds) {
    const std::u16string id = u"USB\\VID_1A2B&PID_00C3\\SN1";
    const struct {
        const char* what;
        std::vector<std::pair<std::u16string, std::u16string>> rows;
        bool match;
    } cases[] = {
        {"vendor row without product takes any product", {{u"1A2B", u""}}, true},
        {"case is ignored", {{u"1a2b", u"00c3"}}, true},
        {"other product", {{u"1A2B", u"00C4"}}, false},
        {"later row matches", {{u"FFFF", u""}, {u"1A2B", u"00C3"}}, true},
        {"row after an empty vendor is never reached", {{u"FFFF", u""}, {u"", u""}, {u"1A2B", u""}}, false},
        {"empty table", {}, false},
    };
    kv::DriveRecord r = record(u'E', 1, id);
    for (const auto& c : cases) EXPECT_EQ(slabwise::matchesDeviceIdTable(table(c.rows), r.parentInstanceId), c.match) << c.what;

    // The id breaks off after two of the four vendor digits. The shortened vendor is returned as
    // it is and must not pass for a longer one that begins the same way.
    kv::DriveRecord shortId = record(u'E', 1, u"USB\\VID_1A");
    EXPECT_EQ(slabwise::instanceVendorId(shortId.parentInstanceId), u"1A");
    EXPECT_FALSE(slabwise::matchesDeviceIdTable(table({{u"1A2B", u""}}), shortId.parentInstanceId));

    kv::DriveRecord off = record(u'E', 1, id);
    off.inquiryOk = 0;
    EXPECT_FALSE(slabwise::isOffered(off, table({{u"1A2B", u""}})));
    // Built anew so that the failed inquiry from above does not cause the refusal this time.
    off = record(u'E', 1, id);
    off.onSystemDisk = 1;
    EXPECT_FALSE(slabwise::isOffered(off, table({{u"1A2B", u""}})));
}

TEST(DriveListMerge, OneRecordPerUsbDeviceNamingAllItsVolumes) {
    kv::DriveRecord fresh[kv::kDriveSlots]{};
    fresh[0] = record(u'E', 7);
    fresh[1] = record(0, 9);     // another device, first seen without a volume
    fresh[2] = record(u'F', 7);  // E:'s device again
    fresh[3] = record(u'G', 9);
    fresh[4] = record(u'H', 11);
    fresh[4].busType = 1;        // not on USB
    fresh[5] = record(u'I', 12);
    fresh[5].onSystemDisk = 1;
    fresh[7] = record(u'K', 13);  // behind the first empty slot: not read
    kv::DriveRecord list[kv::kDriveSlots];
    // Filled with a nonzero pattern, so that unused entries read as zero only if the merge clears
    // them itself.
    std::memset(list, 0xAB, sizeof list);
    slabwise::mergeByUsbDevice(fresh, list, u"Drive Letter ");

    EXPECT_EQ(std::u16string(list[0].friendlyName), u"Drive Letter (E:) (F:) ");
    EXPECT_EQ(std::u16string(list[0].driveLetter), u"E:");
    // A device keeps the place of its first record. The one without a volume leaves its mark in
    // the text, with no space behind it, and G: is added when its record comes.
    EXPECT_EQ(std::u16string(list[1].friendlyName), u"Drive Letter (Unknow)(G:) ");
    // The other fields come from the first record too, so the letter stays empty although G: has
    // joined the item.
    EXPECT_EQ(list[1].driveLetter[0], 0);
    EXPECT_EQ(list[2].interfacePath[0], 0);
    EXPECT_EQ(list[2].parentDevnode, 0u) << "the rest of the list is zeroed";

    const kv::DeviceIdTable ids = table({{u"1A2B", u""}});
    // The result holds positions in the list. With the second item's inquiry failed, only position
    // 0 remains, and the zeroed entries add nothing.
    list[1].inquiryOk = 0;
    EXPECT_EQ(slabwise::offeredDrives(list, ids), (std::vector<std::size_t>{0}));
}

TEST(DriveListMerge, ItemTextsAreCutAtTheField) {
    kv::DriveRecord fresh[kv::kDriveSlots]{};
    for (std::size_t i = 0; i < kv::kDriveSlots; ++i) fresh[i] = record(static_cast<char16_t>(u'A' + i), 5);
    kv::DriveRecord list[kv::kDriveSlots]{};
    // Each volume adds five characters, as in "(A:) ". The long prefix makes the whole text
    // outgrow the field, which keeps its last unit for the terminator.
    const std::u16string prefix(200, u'x');
    slabwise::mergeByUsbDevice(fresh, list, prefix);
    const std::u16string text(list[0].friendlyName);
    EXPECT_EQ(text.size(), kv::kPathUnits - 1);
    EXPECT_EQ(text.substr(200, 10), u"(A:) (B:) ");
}

TEST(DriveListIdentity, OwnVendorOrStampedSettingsRecord) {
    const std::u16string own(kv::config::kUsbVendorId);
    uint8_t none[512] = {};
    uint8_t stamped[512] = {};
    sim::record5::stamp(stamped);
    // Lowers just the hexadecimal letters, because digits have no case. The vendor comparison must
    // accept either form.
    std::u16string lower = own;
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');

    EXPECT_TRUE(slabwise::identityAccepted(record(u'E', 1, u"USB\\VID_" + lower + u"&PID_1234\\S"), none));
    EXPECT_FALSE(slabwise::identityAccepted(record(u'E', 1, u"USB\\VID_FFFF&PID_1234\\S"), none));
    EXPECT_TRUE(slabwise::identityAccepted(record(u'E', 1, u"USB\\VID_FFFF&PID_1234\\S"), stamped));
    // Thirteen characters are too few for the vendor test; the settings record decides.
    const std::u16string thirteen = u"USB\\VID_" + own + u"&";
    // Eight characters of "USB\VID_", four digits and the ampersand make 13. One more, the P added
    // below, is enough for the vendor test to apply.
    ASSERT_EQ(thirteen.size(), 13u);
    EXPECT_FALSE(slabwise::identityAccepted(record(u'E', 1, thirteen), none));
    EXPECT_TRUE(slabwise::identityAccepted(record(u'E', 1, thirteen), stamped));
    EXPECT_TRUE(slabwise::identityAccepted(record(u'E', 1, thirteen + u"P"), none));
}

// A foreign stick passes on its settings record only with both the id and the marker byte.
TEST(DriveListIdentity, ForeignStickNeedsIdAndMarker) {
    const auto foreign = record(u'E', 1, u"USB\\VID_FFFF&PID_1234\\S");
    const uint8_t marker = sim::record5::kDefaultMarker;
    const struct {
        const char* name;
        uint8_t id, byte1;
        bool accepted;
    } cases[] = {
        {"id and marker", 5, marker, true},
        {"other marker byte", 5, static_cast<uint8_t>(marker ^ 0x01), false},
        {"zero marker byte", 5, 0, false},
        {"marker under another id", 4, marker, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t settings[512] = {};
        settings[0] = c.id;
        settings[1] = c.byte1;
        // The eleven characters go in without a terminator and are the same in each case, so
        // acceptance depends on the first two bytes.
        std::memcpy(settings + 2, "MULTI MEDIA", 11);
        EXPECT_EQ(slabwise::identityAccepted(foreign, settings), c.accepted);
    }
}

TEST(DriveListSnapshot, PositionByPositionIgnoringCase) {
    using List = std::vector<std::u16string>;
    // Entries without a path stay zeroed and count as empty. The caller may give at most
    // kInterfaceRecords paths.
    auto fill = [](const List& paths) {
        std::vector<kv::StorageInterfaceRecord> t(kv::kInterfaceRecords, kv::StorageInterfaceRecord{});
        for (std::size_t i = 0; i < paths.size(); ++i) kv::setField(t[i].devicePath, paths[i].data(), paths[i].size());
        return t;
    };
    auto differ = [&](const List& a, const List& b) {
        auto x = fill(a), y = fill(b);
        // A span of fixed extent requires its count to equal that extent, so 58 has to stay the
        // same as kv::kInterfaceRecords.
        return interfaceListsDiffer(std::span<const kv::StorageInterfaceRecord, kv::kInterfaceRecords>(x.data(), 58),
                                    std::span<const kv::StorageInterfaceRecord, kv::kInterfaceRecords>(y.data(), 58));
    };
    EXPECT_FALSE(differ({u"\\\\?\\disk#a", u"\\\\?\\cd#b"}, {u"\\\\?\\DISK#A", u"\\\\?\\cd#B"}));
    // The same two paths in another order count as a change, because each position is compared
    // with the same position of the other list.
    EXPECT_TRUE(differ({u"disk#a", u"cd#b"}, {u"cd#b", u"disk#a"}));
    EXPECT_TRUE(differ({u"disk#a", u"cd#b"}, {u"disk#a"}));
    EXPECT_TRUE(differ({}, {u"disk#a"}));
    EXPECT_FALSE(differ({}, {}));
    // Entries behind the first place where both are empty are not compared.
    EXPECT_FALSE(differ({u"a", u"", u"x"}, {u"a", u"", u"y"}));
}

}  // namespace
