// The partition tool's drive list without its window: which drives are offered, how the
// volumes of one USB device merge into one item, whether a drive may be partitioned, and
// whether the present device interfaces changed since the last look.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kvtypes.h"
#include "common/picturepackage.h"

namespace slabwise {

// Controller models offered, compared exactly with the whole inquiry name.
inline constexpr std::string_view kSupportedControllers[] = {"KV620EN", "KV611", "KV620", "KV610E"};
bool isSupportedController(const char (&controllerName)[16]);

// Vendor ID at characters 8-11 and product ID at 17-20 of a USB instance ID
// ("USB\VID_xxxx&PID_yyyy\..."); shorter IDs give shorter texts.
std::u16string instanceVendorId(const char16_t (&instanceId)[kv::kInstanceIdUnits]);
std::u16string instanceProductId(const char16_t (&instanceId)[kv::kInstanceIdUnits]);
// Rows up to the first empty vendor ID; a row without product ID takes every product of
// its vendor. Case is ignored.
bool matchesDeviceIdTable(const kv::DeviceIdTable& table, const char16_t (&instanceId)[kv::kInstanceIdUnits]);

// "(F:) " for a record with a volume, "(Unknow)" for one without.
std::u16string volumePart(const kv::DriveRecord& record);

// One record per USB device on the USB bus and off the system disk, in table order; the
// first record of a device keeps its fields and its friendlyName becomes the item text:
// itemPrefix and the part of every volume of the device. The rest of driveList is zeroed.
void mergeByUsbDevice(std::span<const kv::DriveRecord, kv::kDriveSlots> fresh,
                      std::span<kv::DriveRecord, kv::kDriveSlots> driveList, std::u16string_view itemPrefix);

// The records of driveList that the list offers, in order.
bool isOffered(const kv::DriveRecord& record, const kv::DeviceIdTable& table);
std::vector<std::size_t> offeredDrives(std::span<const kv::DriveRecord, kv::kDriveSlots> driveList,
                                       const kv::DeviceIdTable& table);

// The drive view's identity test: the parent's vendor ID is the controllers' own, or the
// settings record 5 that the partition flows stamped is there.
bool identityAccepted(const kv::DriveRecord& record, const uint8_t* settings512);

// Position by position up to the first place where both paths are empty; case is ignored,
// order is not.
bool interfaceListsDiffer(std::span<const kv::StorageInterfaceRecord, kv::kInterfaceRecords> fresh,
                          std::span<const kv::StorageInterfaceRecord, kv::kInterfaceRecords> snapshot);

}  // namespace slabwise
