/*
 * Builds the table of drive slots by joining several lists that the platform gives separately.
 * buildDriveList runs the steps in a fixed order: lettered volumes first, then their disk and
 * CD-ROM interfaces, then interfaces without a volume, then USB parents and hubs, and last the
 * controller inquiry. Later steps depend on what earlier ones wrote, such as device numbers,
 * parent device nodes and the bus type. Tables must arrive zeroed, because an empty path, a zero
 * type or a zero letter is what marks a slot or record as free.
 */
#include "common/discovery.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/kvcmd.h"
#include "platform/platform.h"

namespace kv {

using platform::InterfaceClass;
using platform::InterfaceEntry;

namespace {

constexpr uint32_t kMaxDetailBytes = 1024;
constexpr std::size_t kInquiryTagsOffset = 6;
constexpr std::size_t kHubConnections = 8;

char16_t foldCase(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Folds only a to z, so other letters must match exactly. The sizes are compared first because
// std::equal gets no end for b and would otherwise read past a shorter one.
bool equalsNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return foldCase(x) == foldCase(y); });
}

template <std::size_t N>
std::u16string_view fieldText(const char16_t (&field)[N]) {
    return std::u16string_view(field, fieldLength(field));
}

template <std::size_t N>
void setField(char16_t (&field)[N], std::u16string_view text) {
    kv::setField(field, text.data(), text.size());
}

template <std::size_t N, std::size_t M>
void copyField(char16_t (&to)[N], const char16_t (&from)[M]) {
    setField(to, fieldText(from));
}

template <std::size_t N>
bool isEmpty(const char16_t (&field)[N]) {
    return field[0] == 0;
}

// The present interfaces of a class whose detail can be read; nullopt without a list.
std::optional<std::vector<InterfaceEntry>> readableInterfaces(InterfaceClass cls) {
    auto list = platform::current().presentInterfaces(cls);
    if (!list) return std::nullopt;
    // Entries without a detail size, or with one above 1024 bytes, are dropped here, so callers
    // may get an empty list, which is not the same as nullopt.
    std::erase_if(*list, [](const InterfaceEntry& e) { return e.detailSize == 0 || e.detailSize > kMaxDetailBytes; });
    return list;
}

bool enumerateStorageInterfaces(std::span<StorageInterfaceRecord, kInterfaceRecords> table, InterfaceClass cls,
                                uint32_t interfaceType) {
    // Appends after the records already there, so the CD-ROM call continues where the disk call
    // stopped instead of overwriting it.
    std::size_t next = 0;
    while (next < table.size() && !isEmpty(table[next].devicePath)) ++next;
    // A call that finds only the last record free, or none, adds nothing. The loop below may still
    // fill that last record, so readers of the table need their own bound and cannot count on an
    // empty record at the end.
    if (next >= kInterfaceRecords - 1) return false;
    auto list = readableInterfaces(cls);
    if (!list) return false;
    platform::Platform& p = platform::current();
    for (const InterfaceEntry& e : *list) {
        if (next >= table.size()) break;
        std::u16string friendly = p.deviceProperty(e.devnode, platform::DeviceProperty::FriendlyName).value_or(u"");
        std::optional<uint32_t> number;
        {
            // No access rights are requested, since the handle only serves the device number
            // query. An interface that does not open or has no number is skipped without using up
            // a record, because the join could not match it to a volume.
            auto opened = p.open(e.path, platform::Access::None, platform::Share::ReadWrite, false);
            if (!opened.handle) continue;
            number = opened.handle->storageDeviceNumber();
        }
        if (!number) continue;
        StorageInterfaceRecord& r = table[next++];
        setField(r.devicePath, e.path);
        r.deviceNumber = *number;
        r.interfaceType = interfaceType;
        setField(r.friendlyName, friendly);
        // Device node 0 stands for no parent; the instance id is then left empty rather than
        // looked up.
        r.parentDevnode = p.parentDevnode(e.devnode).value_or(0);
        setField(r.parentInstanceId, r.parentDevnode != 0 ? p.instanceId(r.parentDevnode).value_or(u"") : u"");
    }
    return true;
}

// The slot walks of the join: each stops at the first slot its rule names.
bool hasVolumeOrInterface(const DriveRecord& s) { return s.driveType != 0 || !isEmpty(s.interfacePath); }
bool hasTypeAndInterface(const DriveRecord& s) { return s.driveType != 0 && !isEmpty(s.interfacePath); }
bool hasInterfaceOrHub(const DriveRecord& s) { return !isEmpty(s.interfacePath) || !isEmpty(s.hubPath); }

// The wanted tag is written in capitals and its letters match in either case, while other
// characters must be equal. "P.M." therefore accepts "p.m." but not "P-M.".
bool tagMatches(const uint8_t* tag, const char* wanted) {
    for (int i = 0; i < 4; ++i) {
        auto c = static_cast<char>(tag[i]);
        char w = wanted[i];
        bool letter = (w >= 'A' && w <= 'Z');
        if (letter ? (c != w && c != w + 32) : c != w) return false;
    }
    return true;
}

// Any value other than 1 opens by letter. A slot that came from an interface without a volume has
// no letter, so it gets a null handle that way and is not asked.
platform::Handle openForInquiry(const DriveRecord& slot, uint8_t openByInterface) {
    if (openByInterface == 1) return openDevicePath(fieldText(slot.interfacePath));
    return openVolumeReadWrite(slot);
}

void parseInquiry(DriveRecord& slot) {
    const uint8_t* a = slot.inquiryData;
    // Byte 5 counts the four-byte tags that start at offset 6, and a tag's position in that list
    // becomes the command set index sent in later commands. With two tags they sit at 6 and 10,
    // the name length at 14 + 8 = 22 and the name from 23.
    std::size_t n = a[5];
    // The count comes from the device, so the loop also ends before a tag that would reach past
    // the answer. When a tag occurs twice, the later position wins.
    for (std::size_t i = 0; i < n && kInquiryTagsOffset + 4 * i + 4 <= kInquiryLength; ++i) {
        const uint8_t* tag = a + kInquiryTagsOffset + 4 * i;
        if (tagMatches(tag, "P.M.")) slot.pmIndex = static_cast<uint8_t>(i);
        if (tagMatches(tag, "NFTL")) slot.nftlIndex = static_cast<uint8_t>(i);
    }
    std::size_t lengthAt = 14 + 4 * n;
    if (lengthAt < kInquiryLength) {
        std::size_t length = a[lengthAt];
        // The strict comparison keeps one byte for the terminator. A name that does not fit the
        // field or runs past the answer is not taken at all, rather than cut.
        if (length < sizeof slot.controllerName && lengthAt + 1 + length <= kInquiryLength) {
            std::memcpy(slot.controllerName, a + lengthAt + 1, length);
            slot.controllerName[length] = 0;
        }
    }
    slot.bigEndianEntries = static_cast<uint8_t>(a[4] >> 7);
}

// Copies all that the inquiry and the PmInfoBlock read produced. A field added to parseInquiry has
// to be added here too, or the second slot of a device would lack it.
void copyAnswer(DriveRecord& to, const DriveRecord& from) {
    std::memcpy(to.inquiryData, from.inquiryData, sizeof to.inquiryData);
    to.pmIndex = from.pmIndex;
    to.nftlIndex = from.nftlIndex;
    to.bigEndianEntries = from.bigEndianEntries;
    to.inquiryOk = from.inquiryOk;
    std::memcpy(to.controllerName, from.controllerName, sizeof to.controllerName);
    std::memcpy(to.pmInfo, from.pmInfo, sizeof to.pmInfo);
}

}  // namespace

void enumerateVolumes(std::span<DriveRecord, kDriveSlots> table) {
    platform::Platform& p = platform::current();
    std::vector<char16_t> letters = p.logicalDrives();
    if (letters.size() > 63) letters.resize(63);  // a 256-character list of four-character entries
    std::u16string systemDirectory = p.systemDirectory();
    std::size_t next = 0;
    std::optional<std::size_t> systemSlot;
    for (char16_t letter : letters) {
        if (next >= table.size()) break;
        uint32_t type = p.driveType(letter);
        // Network drives and floppies take no slot, and next is not advanced for them, so the
        // filled slots stay contiguous. The walks in buildDriveList stop at the first unfilled
        // slot and need this.
        if (type == kDriveRemote) continue;
        auto target = p.dosDeviceTarget(letter);
        if (!target || target->find(u"\\Floppy") != std::u16string::npos) continue;
        DriveRecord& slot = table[next];
        slot.driveType = type;
        slot.driveLetter[0] = letter;
        slot.driveLetter[1] = u':';
        slot.driveLetter[2] = 0;
        if (platform::Handle h = openVolumeForQuery(letter)) {
            slot.deviceNumber = h->storageDeviceNumber().value_or(0);
            slot.busType = h->adapterBusType().value_or(0);
        }
        // The system volume is only noted here; its disk mates may come earlier or later in the
        // list, so marking waits until all slots are filled.
        if (!systemDirectory.empty() && letter == systemDirectory[0]) systemSlot = next;
        ++next;
    }
    if (!systemSlot) return;
    uint32_t systemType = table[*systemSlot].driveType;
    uint32_t systemNumber = table[*systemSlot].deviceNumber;
    // Type and number are compared together because a disk and a CD-ROM drive can both have number
    // 0. If C: and D: are fixed volumes on disk 0 and C: holds the system directory, both are
    // marked, and buildDriveList sends neither an inquiry.
    for (std::size_t i = 0; i < next; ++i)
        if (table[i].driveType == systemType && table[i].deviceNumber == systemNumber) table[i].onSystemDisk = 1;
}

bool enumerateDiskInterfaces(std::span<StorageInterfaceRecord, kInterfaceRecords> table) {
    return enumerateStorageInterfaces(table, InterfaceClass::Disk, kDriveFixed);
}

bool enumerateCdromInterfaces(std::span<StorageInterfaceRecord, kInterfaceRecords> table) {
    return enumerateStorageInterfaces(table, InterfaceClass::Cdrom, kDriveCdrom);
}

std::u16string findHubPortOfDevice(std::u16string_view driverKey, uint32_t hubDevnode) {
    auto hubs = readableInterfaces(InterfaceClass::UsbHub);
    if (!hubs) return {};
    auto hub = std::find_if(hubs->begin(), hubs->end(), [&](const InterfaceEntry& e) { return e.devnode == hubDevnode; });
    if (hub == hubs->end()) return {};
    // The hub itself is opened, since the driver keys of its connections are asked through the
    // hub's handle.
    platform::Handle h = openDevicePath(hub->path);
    if (!h) return {};
    for (uint32_t connection = 0; connection < kHubConnections; ++connection) {
        auto key = h->connectionDriverKey(connection);
        if (key && equalsNoCase(*key, driverKey)) return hub->path;
    }
    return {};
}

void enumerateUsbDevices(std::span<UsbDeviceRecord, kUsbRecords> table) {
    auto list = readableInterfaces(InterfaceClass::UsbDevice);
    if (!list) return;
    platform::Platform& p = platform::current();
    std::size_t next = 0;
    for (const InterfaceEntry& e : *list) {
        if (next >= table.size()) break;
        std::u16string key = p.deviceProperty(e.devnode, platform::DeviceProperty::Driver).value_or(u"");
        std::u16string hubPath;
        // A device whose hub is not found still gets its record with an empty hub path: the device
        // node alone lets buildDriveList recognise the slots behind it as USB.
        if (auto hub = p.parentDevnode(e.devnode)) hubPath = findHubPortOfDevice(key, *hub);
        UsbDeviceRecord& r = table[next++];
        setField(r.devicePath, e.path);
        setField(r.hubPath, hubPath);
        r.devnode = e.devnode;
    }
}

bool canOpenDiskInterface() {
    auto list = readableInterfaces(InterfaceClass::Disk);
    if (!list || list->empty()) return false;
    return platform::current()
               .open(list->front().path, platform::Access::ReadWrite, platform::Share::ReadWrite, false)
               .handle != nullptr;
}

void buildDriveList(std::span<DriveRecord, kDriveSlots> table, uint8_t openByInterface) {
    enumerateVolumes(table);

    std::vector<StorageInterfaceRecord> interfaces(kInterfaceRecords);
    std::span<StorageInterfaceRecord, kInterfaceRecords> records(interfaces.data(), kInterfaceRecords);
    // The zeroed first character of each path is what the append functions and filledInterfaces
    // read as the end of the filled records.
    std::memset(interfaces.data(), 0, interfaces.size() * sizeof(StorageInterfaceRecord));
    enumerateDiskInterfaces(records);
    enumerateCdromInterfaces(records);
    auto filledInterfaces = [&] {
        std::size_t n = 0;
        while (n < records.size() && !isEmpty(records[n].devicePath)) ++n;
        return records.first(n);
    };

    // Volumes to their interfaces: the same device number and a fitting kind.
    for (DriveRecord& slot : table) {
        if (slot.driveType == 0 && slot.driveLetter[0] == 0) break;
        for (const StorageInterfaceRecord& r : filledInterfaces()) {
            // Disk interfaces are all recorded as fixed, so both removable and fixed volumes look
            // for that kind, and CD-ROM volumes only for theirs. Without this test, volume E: on
            // disk 1 could be joined to CD-ROM 1.
            bool fits = slot.driveType == kDriveCdrom
                            ? r.interfaceType == kDriveCdrom
                            : (slot.driveType == kDriveRemovable || slot.driveType == kDriveFixed) &&
                                  r.interfaceType == kDriveFixed;
            if (!fits || r.deviceNumber != slot.deviceNumber) continue;
            copyField(slot.interfacePath, r.devicePath);
            copyField(slot.friendlyName, r.friendlyName);
            copyField(slot.parentInstanceId, r.parentInstanceId);
            slot.parentDevnode = r.parentDevnode;
            // The first fitting interface is taken for this slot. The same record stays available
            // to other slots, so two volumes on one disk both receive its path.
            break;
        }
    }

    // Interfaces without a volume take a free slot of their own.
    for (const StorageInterfaceRecord& r : filledInterfaces()) {
        bool known = false;
        for (const DriveRecord& slot : table) {
            if (!hasVolumeOrInterface(slot)) break;
            // Slots added by this loop are compared as well, so an interface listed twice gets a
            // single slot.
            if (equalsNoCase(fieldText(slot.interfacePath), fieldText(r.devicePath))) {
                known = true;
                break;
            }
        }
        if (known) continue;
        auto free = std::find_if(table.begin(), table.end(), [](const DriveRecord& s) {
            return s.driveType == 0 && isEmpty(s.interfacePath) && s.driveLetter[0] == 0;
        });
        // With the table full the interface is left out.
        if (free == table.end()) continue;
        copyField(free->interfacePath, r.devicePath);
        copyField(free->friendlyName, r.friendlyName);
        copyField(free->parentInstanceId, r.parentInstanceId);
        free->parentDevnode = r.parentDevnode;
        // The slot gets a type but no letter. The type makes it count as used in the following
        // walks, which would otherwise stop here.
        free->driveType = r.interfaceType;
    }

    // USB devices: the hub of each slot whose parent is one.
    {
        std::vector<UsbDeviceRecord> usb(kUsbRecords);
        std::memset(usb.data(), 0, usb.size() * sizeof(UsbDeviceRecord));
        std::span<UsbDeviceRecord, kUsbRecords> usbRecords(usb.data(), kUsbRecords);
        enumerateUsbDevices(usbRecords);
        for (const UsbDeviceRecord& r : usbRecords) {
            if (isEmpty(r.devicePath)) break;
            for (DriveRecord& slot : table) {
                if (!hasTypeAndInterface(slot)) break;
                // The storage interface's parent is the USB device itself, so equal device nodes
                // tie the two lists together. There is no break after a match because one device
                // can present several drives, each needing the hub and the bus type.
                if (slot.parentDevnode != r.devnode) continue;
                copyField(slot.hubPath, r.hubPath);
                slot.busType = kBusTypeUsb;
            }
        }
    }

    // The controller's own answer, asked once per USB device.
    for (std::size_t i = 0; i < table.size(); ++i) {
        DriveRecord& slot = table[i];
        if (!hasInterfaceOrHub(slot)) break;
        // Drives on the system disk and drives not on USB are never sent the vendor command.
        if (slot.onSystemDisk != 0 || slot.busType != kBusTypeUsb) continue;
        slot.inquiryOk = 0;
        const DriveRecord* shared = nullptr;
        // Looks for a slot of the same USB device that already holds an answer, seen by a nonzero
        // first tag byte. If E: and F: share a parent, E: is asked and F: copies. A failed inquiry
        // leaves the data zero, so F: is then asked itself.
        for (std::size_t j = 0; j < table.size() && hasInterfaceOrHub(table[j]); ++j)
            if (j != i && table[j].parentDevnode == slot.parentDevnode && table[j].inquiryData[kInquiryTagsOffset] != 0) {
                shared = &table[j];
                break;
            }
        if (shared != nullptr) {
            copyAnswer(slot, *shared);
            continue;
        }
        if (platform::Handle h = openForInquiry(slot, openByInterface))
            slot.inquiryOk = sendVendorInquiry(*h, slot.inquiryData, kInquiryLength) ? 1 : 0;
        // Must come before the PmInfoBlock read below, which sends the pmIndex found here. After a
        // failed inquiry nothing is parsed, the index stays 0 from the zeroed table, and the read
        // is still tried with it.
        if (slot.inquiryOk == 1) parseInquiry(slot);
        if (platform::Handle h = openForInquiry(slot, openByInterface)) readPmInfoBlock(*h, slot.pmInfo, slot.pmIndex);
    }
}

}  // namespace kv
