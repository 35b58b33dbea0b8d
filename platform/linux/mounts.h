// What is in use on the disks of one USB device, so that the partition tool does not write
// a new layout underneath a mounted file system.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/sysfs_view.h"

namespace linuxplat {

// The mount points of file systems on the device's disks and their partitions (CD-ROM
// drives aside), by device number in the mount table, each as "mount point (sdb1)". When
// the table names none, the nodes are opened exclusively, which the kernel refuses while a
// file system of any mount namespace or another holder has them: such a node is named by
// its path. `heldByAnother` stands in for that open (tests); empty, the node is opened.
std::vector<std::u16string> mountedVolumesOf(const SysfsView& view, const std::filesystem::path& usbDevice,
                                             const std::function<bool(const std::filesystem::path&)>& heldByAnother = {});

// A mount point as the mount table writes it, with its octal escapes (\040 for a blank) undone.
std::string unescapeMountField(const std::string& field);

}  // namespace linuxplat
