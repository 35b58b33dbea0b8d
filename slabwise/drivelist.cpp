/*
 * Reduces a raw scan of drive slots to the drives a user may pick, and judges whether one drive is
 * accepted. mergeByUsbDevice fills driveList from a fresh scan, offeredDrives then filters that
 * list by bus, system disk, inquiry result, controller name and USB IDs, and identityAccepted
 * tests a single record. interfaceListsDiffer stands apart and compares two interface scans. No
 * state is kept between calls, so callers own both the scans and the merged list.
 */
#include "slabwise/drivelist.h"

#include <algorithm>
#include <cstring>

#include "common/kvcmd.h"
#include "kvconfig.h"

namespace slabwise {

namespace {

constexpr std::size_t kVendorIdAt = 8;
constexpr std::size_t kProductIdAt = 17;
constexpr std::size_t kIdLength = 4;
constexpr std::size_t kIdentityMinimumLength = 14;  // "longer than 13 characters"
constexpr std::u16string_view kNoVolume = u"(Unknow)";

// Folds ASCII a to z only; any other character has to match exactly.
char16_t foldCase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool equalNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                               [](char16_t x, char16_t y) { return foldCase(x) == foldCase(y); });
}

template <std::size_t N>
std::u16string_view fieldText(const char16_t (&field)[N]) {
    return std::u16string_view(field, kv::fieldLength(field));
}

std::u16string slice(const char16_t (&instanceId)[kv::kInstanceIdUnits], std::size_t at) {
    std::u16string_view id = fieldText(instanceId);
    // substr shortens the slice at the end of the ID: a 10-character ID gives a two-character
    // vendor text and an empty product text.
    return at < id.size() ? std::u16string(id.substr(at, kIdLength)) : std::u16string();
}

void appendToField(char16_t (&field)[kv::kPathUnits], std::u16string_view part) {
    std::u16string text(fieldText(field));
    text += part;
    kv::setField(field, text.data(), text.size());
}

}  // namespace

bool isSupportedController(const char (&controllerName)[16]) {
    // strnlen bounds the read because a name that fills all 16 bytes has no terminator.
    const std::string_view name(controllerName, strnlen(controllerName, sizeof controllerName));
    return std::find(std::begin(kSupportedControllers), std::end(kSupportedControllers), name) !=
           std::end(kSupportedControllers);
}

std::u16string instanceVendorId(const char16_t (&instanceId)[kv::kInstanceIdUnits]) {
    return slice(instanceId, kVendorIdAt);
}

std::u16string instanceProductId(const char16_t (&instanceId)[kv::kInstanceIdUnits]) {
    return slice(instanceId, kProductIdAt);
}

bool matchesDeviceIdTable(const kv::DeviceIdTable& table, const char16_t (&instanceId)[kv::kInstanceIdUnits]) {
    const std::u16string vendor = instanceVendorId(instanceId);
    const std::u16string product = instanceProductId(instanceId);
    for (const kv::DeviceIdRow& row : table.rows) {
        const std::u16string_view rowVendor = fieldText(row.vendorId);
        // Ends the table before an empty row vendor could match the empty vendor text of a short
        // instance ID.
        if (rowVendor.empty()) return false;
        const std::u16string_view rowProduct = fieldText(row.productId);
        if (equalNoCase(rowVendor, vendor) && (rowProduct.empty() || equalNoCase(rowProduct, product))) return true;
    }
    return false;
}

std::u16string volumePart(const kv::DriveRecord& record) {
    if (record.driveLetter[0] == 0) return std::u16string(kNoVolume);
    return std::u16string{u'(', record.driveLetter[0], u':', u')', u' '};
}

void mergeByUsbDevice(std::span<const kv::DriveRecord, kv::kDriveSlots> fresh,
                      std::span<kv::DriveRecord, kv::kDriveSlots> driveList, std::u16string_view itemPrefix) {
    // Zeroed before the scan is read, so fresh must not overlap driveList. The zeroed tail is also
    // where offeredDrives stops.
    std::fill(driveList.begin(), driveList.end(), kv::DriveRecord{});
    std::size_t placed = 0;
    for (const kv::DriveRecord& slot : fresh) {
        if (slot.interfacePath[0] == 0) break;
        if (slot.busType != kv::kBusTypeUsb || slot.onSystemDisk) continue;
        // Searches only the records placed so far; a zeroed one behind them could otherwise pass
        // for a device whose parentDevnode is 0.
        auto same = std::find_if(driveList.begin(), driveList.begin() + static_cast<std::ptrdiff_t>(placed),
                                 [&](const kv::DriveRecord& r) { return r.parentDevnode == slot.parentDevnode; });
        if (same != driveList.begin() + static_cast<std::ptrdiff_t>(placed)) {
            // A second volume only lengthens the text: F: and G: on one device give the prefix
            // followed by "(F:) (G:) ".
            appendToField(same->friendlyName, volumePart(slot));
            continue;
        }
        // Cannot run past the end, since each slot places at most one record and both spans have
        // kDriveSlots places.
        kv::DriveRecord& record = driveList[placed++];
        record = slot;
        const std::u16string text = std::u16string(itemPrefix) + volumePart(slot);
        kv::setField(record.friendlyName, text.data(), text.size());
    }
}

bool isOffered(const kv::DriveRecord& record, const kv::DeviceIdTable& table) {
    return !record.onSystemDisk && record.busType == kv::kBusTypeUsb && record.inquiryOk &&
           isSupportedController(record.controllerName) && matchesDeviceIdTable(table, record.parentInstanceId);
}

std::vector<std::size_t> offeredDrives(std::span<const kv::DriveRecord, kv::kDriveSlots> driveList,
                                       const kv::DeviceIdTable& table) {
    std::vector<std::size_t> offered;
    for (std::size_t i = 0; i < driveList.size(); ++i) {
        const kv::DriveRecord& record = driveList[i];
        if (record.interfacePath[0] == 0 && record.hubPath[0] == 0) break;
        // Stores the index into driveList, not the place in the offered list; the two part as soon
        // as a record is skipped.
        if (isOffered(record, table)) offered.push_back(i);
    }
    return offered;
}

bool identityAccepted(const kv::DriveRecord& record, const uint8_t* settings512) {
    if (kv::fieldLength(record.parentInstanceId) >= kIdentityMinimumLength) {
        std::u16string vendor = instanceVendorId(record.parentInstanceId);
        // Only the record's side is folded, so kUsbVendorId must hold its letters in upper case.
        // The settings sector is consulted only when the vendor test fails.
        std::transform(vendor.begin(), vendor.end(), vendor.begin(), foldCase);
        if (vendor == kv::config::kUsbVendorId) return true;
    }
    return kv::hasIdentityMarker(settings512);
}

bool interfaceListsDiffer(std::span<const kv::StorageInterfaceRecord, kv::kInterfaceRecords> fresh,
                          std::span<const kv::StorageInterfaceRecord, kv::kInterfaceRecords> snapshot) {
    for (std::size_t i = 0; i < kv::kInterfaceRecords; ++i) {
        const std::u16string_view a = fieldText(fresh[i].devicePath);
        const std::u16string_view b = fieldText(snapshot[i].devicePath);
        if (a.empty() && b.empty()) return false;
        // A path on one side only counts as a difference, because the lengths differ.
        if (!equalNoCase(a, b)) return true;
    }
    return false;
}

}  // namespace slabwise
