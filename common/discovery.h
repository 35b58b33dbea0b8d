// Drive discovery: joins the lettered volumes, the disk and CD-ROM interfaces, the USB
// devices with their hubs and each KV controller's own inquiry answer into the table of
// drive slots that both tools choose their drives from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/kvtypes.h"

namespace kv {

// Fills a zeroed table. openByInterface 1: the inquiry and the PmInfoBlock read open a
// drive by its interface path, otherwise by its letter.
void buildDriveList(std::span<DriveRecord, kDriveSlots> table, uint8_t openByInterface);

// Append the present disk (CD-ROM) interfaces after the last filled record. False when the
// interface list cannot be had or the table has no room.
bool enumerateDiskInterfaces(std::span<StorageInterfaceRecord, kInterfaceRecords> table);
bool enumerateCdromInterfaces(std::span<StorageInterfaceRecord, kInterfaceRecords> table);

// True when the first present disk interface opens for reading and writing.
bool canOpenDiskInterface();

// The steps of buildDriveList, open to tests.
void enumerateVolumes(std::span<DriveRecord, kDriveSlots> table);
void enumerateUsbDevices(std::span<UsbDeviceRecord, kUsbRecords> table);
// The interface path of the hub with this device node that has the device with this
// driver key on one of its connections 0-7; empty when there is none.
std::u16string findHubPortOfDevice(std::u16string_view driverKey, uint32_t hubDevnode);

}  // namespace kv
