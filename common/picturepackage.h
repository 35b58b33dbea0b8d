// The picture package that ships beside each tool (skins, icon, language files,
// agreement text, supported device IDs) and the version text of a program file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

constexpr std::size_t kDeviceIdRows = 256;
constexpr std::size_t kDeviceIdUnits = 6;  // four hex digits, then zeros

struct DeviceIdRow {
    char16_t vendorId[kDeviceIdUnits];
    char16_t productId[kDeviceIdUnits];
};

// Row 0: the controllers' own vendor ID; rows 1.. the package's rows. Zeroed = empty.
struct DeviceIdTable {
    DeviceIdRow rows[kDeviceIdRows];
};

// Packages above this size are refused rather than read into memory.
constexpr uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;

enum class EntrySkip : uint8_t {
    UnsafeName,   // not a plain file name: it could land outside the target folder
    BadOffsets,   // start or end not a decimal number, or end before start
    PastEnd,      // the bytes lie beyond the end of the package
    WriteFailed,  // the file could not be written completely
};

struct SkippedEntry {
    int index = 0;
    std::u16string name;
    EntrySkip reason = EntrySkip::UnsafeName;
};

struct ExtractResult {
    bool packageFound = false;
    bool headerFound = false;
    int idRows = 0;                     // rows put into the table after row 0
    std::string error;                  // what went wrong with the package as a whole
    std::vector<std::u16string> written;  // entry names, in package order
    std::vector<SkippedEntry> skipped;
    // True when nothing was refused; a missing package is no failure.
    bool complete() const { return error.empty() && skipped.empty(); }
};

// Puts the built-in vendor ID into row 0, then, when the package exists, unpacks
// its files into targetFolder (created when missing) and its ID rows into the table.
ExtractResult extractPicturePackage(std::u16string_view packagePath, std::u16string_view targetFolder,
                                    DeviceIdTable& table);

// The burning tool's reader: the same files, no ID rows.
ExtractResult extractPictureFiles(std::u16string_view packagePath, std::u16string_view targetFolder);

// One file of a package held in memory.
struct PackageFile {
    std::u16string name;
    std::vector<uint8_t> bytes;
};

struct PackageInMemory {
    ExtractResult result;  // `written` names the files kept, in package order
    std::vector<PackageFile> files;
};

// The same readers for a tool folder that cannot be trusted: nothing is written
// anywhere, the files stay in memory (the skipped entries as the unpacking skips them).
PackageInMemory readPicturePackage(std::u16string_view packagePath, DeviceIdTable& table);
PackageInMemory readPictureFiles(std::u16string_view packagePath);

// The file of that name as unpacking and packageFilePath would have left it: the last
// entry of exactly that name (a later entry replaces an earlier one), else the first
// whose name differs only in the case of ASCII letters; nullptr when there is none.
const PackageFile* findPackageFile(const std::vector<PackageFile>& files, std::u16string_view name);

// A file the package delivered, found as Windows' case-blind file systems find it: the exact
// name when it exists, else the first entry of `folder` whose name differs from `name`
// only in the case of ASCII letters, else folder/name (which does not exist).
std::filesystem::path packageFilePath(const std::filesystem::path& folder, std::u16string_view name);

// "2.0.0.3"; empty when the file carries no version information.
std::u16string getFileVersionText(std::u16string_view filePath);

}  // namespace kv
