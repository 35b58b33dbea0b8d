#include "common/picturepackage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "kvconfig.h"
#include "platform/platform.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSlot = 256;
// Both are slot boundaries: 2048 is slot 8 and 3840 is slot 15, so the header takes the place of a
// directory slot.
constexpr std::size_t kHeaderOffsets[] = {2048, 3840};
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kIdRowBytes = 16;
// The number of slots that fit before offset 3840, tried when no header tells the real count.
constexpr int kEntriesWithoutHeader = 15;
constexpr std::size_t kNumberUnits = 8;
// The two number fields and the name fill a slot exactly: 16 + 16 + 224 = 256 bytes.
constexpr std::size_t kNameUnits = 112;

using Bytes = std::vector<uint8_t>;

struct Header {
    int entryCount = kEntriesWithoutHeader;
    int idCount = 0;
    bool found = false;
};

Header findHeader(const Bytes& package) {
    for (std::size_t at : kHeaderOffsets) {
        if (package.size() < at + kHeaderBytes) continue;
        if (std::equal(package.begin() + at, package.begin() + at + 4, "PIC ")) {
            // The entry count is signed, so a byte of 0x80 or more becomes negative and no entry
            // is unpacked. The ID count is unsigned and reaches 255 at most, which the table's 256
            // rows can hold after row 0.
            return {static_cast<int8_t>(package[at + 4]), package[at + 5], true};
        }
    }
    return {};
}

// UTF-16LE units from a fixed field, up to the first 0 unit.
std::u16string fieldText(const uint8_t* field, std::size_t units) {
    std::u16string text;
    // The unit limit matters as much as the 0 unit: a text that fills its field has no terminator.
    for (std::size_t i = 0; i < units; ++i) {
        auto unit = static_cast<char16_t>(field[2 * i] | field[2 * i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

// Cannot overflow for the fields it is used on: they hold at most 8 digits, so 99999999 is the
// largest value. Empty text would give 0, which is why the caller drops empty fields beforehand.
std::optional<uint64_t> decimal(const std::u16string& text) {
    uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;  // no sign, no blanks, no hex forms
        value = value * 10 + (c - u'0');
    }
    return value;
}

// A plain file name: nothing that names a folder, a drive, a stream or a device path,
// and valid UTF-16, so that the file always lands directly in the target folder.
bool isPlainFileName(const std::u16string& name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\' || c == u':') return false;
        // A high surrogate must be followed by a low one. The pair is then stepped over as a
        // whole, since the low half on its own would be refused by the next branch.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Building a path may convert the text to the platform's encoding, which can throw; the caller
// gets an empty optional instead.
std::optional<fs::path> toPath(std::u16string_view text) {
    try {
        return fs::path(std::u16string(text));
    } catch (...) {
        return std::nullopt;
    }
}

// Writes beside the destination and renames over it, so a failed write leaves no
// half file under the entry's name and an existing link is replaced, not followed.
// The temporary name is short: one made from the entry's would pass the length limit
// for names that fit it themselves.
// Writes all bytes through the descriptor and closes it; false when any of them did not go.
bool writeAndClose(int fd, const uint8_t* data, std::size_t size) {
    std::FILE* out = ::fdopen(fd, "wb");
    if (out == nullptr) {
        ::close(fd);
        return false;
    }
    const bool written = size == 0 || std::fwrite(data, 1, size, out) == size;
    // fclose comes first in the expression so that it runs even after a failed write. Its result
    // counts too, because buffered bytes may fail to reach the file only at this point.
    return std::fclose(out) == 0 && written;
}

// Creates a temporary file in the destination's own folder, fills it and renames it into place.
// Staying in one folder keeps the rename within one file system. On a failed write or rename the
// temporary file is removed and the destination keeps what it had.
bool writeWholeFile(const fs::path& destination, const uint8_t* data, std::size_t size) {
    std::error_code ec;
    fs::path part;
    int fd = -1;
    // Made new, never opened through whatever already has the name (a link planted there
    // would send the bytes elsewhere).
    for (int n = 0; fd < 0; ++n) {
        if (n == 100) return false;
        part = destination.parent_path() / (".kvpart" + std::to_string(n));
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a name already in use leads to the next number, from .kvpart0 up to .kvpart99; for
        // other errors, such as a missing folder, another name would not help.
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (!writeAndClose(fd, data, size)) {
        fs::remove(part, ec);
        return false;
    }
    fs::rename(part, destination, ec);
    if (ec) {
        fs::remove(part, ec);
        return false;
    }
    return true;
}

bool readPackage(const fs::path& path, Bytes& package, std::string& error) {
    std::error_code ec;
    // The size is checked before the buffer is allocated, so an oversized package costs no memory.
    uint64_t size = fs::file_size(path, ec);
    if (ec) {
        error = "cannot read the package: " + ec.message();
        return false;
    }
    if (size > kMaxPackageBytes) {
        error = "package larger than " + std::to_string(kMaxPackageBytes) + " bytes";
        return false;
    }
    package.resize(size);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(package.data()), static_cast<std::streamsize>(size));
    // Catches a file that became shorter after its size was taken.
    if (!in || static_cast<uint64_t>(in.gcount()) != size) {
        error = "cannot read the package";
        return false;
    }
    return true;
}

// Where unpacked entries go: a folder, or memory when `files` is set.
struct EntrySink {
    std::u16string_view targetFolder;
    fs::path folder;
    std::vector<PackageFile>* files = nullptr;
};

void unpackEntries(const Bytes& package, const Header& header, const EntrySink& sink, ExtractResult& result) {
    for (int i = 0; i < header.entryCount; ++i) {
        std::size_t slot = static_cast<std::size_t>(i < 15 ? i : i + 1) * kSlot;
        if (slot + kSlot > package.size()) {
            if (header.found) result.skipped.push_back({i, {}, EntrySkip::PastEnd});
            continue;
        }
        const uint8_t* at = package.data() + slot;
        std::u16string startText = fieldText(at, kNumberUnits);
        std::u16string endText = fieldText(at + 16, kNumberUnits);
        std::u16string name = fieldText(at + 32, kNameUnits);
        if (startText.empty() || endText.empty() || name.empty()) continue;

        if (!isPlainFileName(name)) {
            result.skipped.push_back({i, name, EntrySkip::UnsafeName});
            continue;
        }
        auto start = decimal(startText);
        auto end = decimal(endText);
        if (!start || !end || *end < *start) {
            result.skipped.push_back({i, name, EntrySkip::BadOffsets});
            continue;
        }
        // A damaged package is not cut short into files that look whole.
        if (*end > package.size()) {
            result.skipped.push_back({i, name, EntrySkip::PastEnd});
            continue;
        }
        auto leaf = toPath(name);
        bool ok = false;
        if (leaf && sink.files != nullptr) {
            sink.files->push_back({name, Bytes(package.begin() + static_cast<std::ptrdiff_t>(*start),
                                               package.begin() + static_cast<std::ptrdiff_t>(*end))});
            ok = true;
        } else if (leaf) {
            fs::path destination = sink.targetFolder.empty() ? *leaf : sink.folder / *leaf;
            ok = writeWholeFile(destination, package.data() + *start, static_cast<std::size_t>(*end - *start));
        }
        if (ok)
            result.written.push_back(name);
        else
            result.skipped.push_back({i, name, EntrySkip::WriteFailed});
    }
}

// Each pair (k, v) gives one character: v + k for odd k, v - k for even k.
std::array<char16_t, 8> decodeIdRow(const uint8_t* row) {
    std::array<char16_t, 8> chars{};
    for (std::size_t p = 0; p < 8; ++p) {
        uint8_t k = row[2 * p];
        uint8_t v = row[2 * p + 1];
        // The cast keeps the sum or difference within 8 bits. For example, k = 3 with v = 45 and k
        // = 2 with v = 50 both give 48, the character '0'.
        chars[p] = static_cast<uint8_t>(k & 1 ? v + k : v - k);
    }
    return chars;
}

void readIdRows(const Bytes& package, const Header& header, DeviceIdTable& table, ExtractResult& result) {
    // Up to 8 entries fit in the slots before 2048; more of them need the later header position.
    std::size_t base = header.entryCount <= 8 ? 2048 : 3840;
    // Offset from the header slot to the first slot after the entries. With 20 entries the last
    // one is in slot 20, and 3840 + 6 * 256 = 5376 is the start of slot 21.
    std::size_t spill = header.entryCount > 15 ? static_cast<std::size_t>(header.entryCount - 14) * kSlot : kSlot;
    for (int j = 0; j < header.idCount; ++j) {
        // The header's slot has room for 15 rows after its own 16 bytes; the rest continue at the
        // spill offset without a header in front.
        std::size_t at = j < 15 ? base + 16 + kIdRowBytes * static_cast<std::size_t>(j)
                                : base + spill + kIdRowBytes * static_cast<std::size_t>(j - 15);
        if (at + kIdRowBytes > package.size()) {
            if (result.error.empty()) result.error = "device ID rows beyond the end of the package";
            break;
        }
        auto chars = decodeIdRow(package.data() + at);
        // Row 0 is reserved for the built-in vendor ID, hence j + 1. Rows past the last one read
        // keep their contents, so the table must arrive zeroed for them to count as empty.
        DeviceIdRow& row = table.rows[j + 1];
        std::fill(std::begin(row.vendorId), std::end(row.vendorId), u'\0');
        std::fill(std::begin(row.productId), std::end(row.productId), u'\0');
        std::copy(chars.begin(), chars.begin() + 4, row.vendorId);
        std::copy(chars.begin() + 4, chars.end(), row.productId);
        ++result.idRows;
    }
}

ExtractResult extract(std::u16string_view packagePath, std::u16string_view targetFolder, DeviceIdTable* table,
                      std::vector<PackageFile>* files = nullptr) {
    ExtractResult result;
    try {
        auto path = toPath(packagePath);
        std::error_code ec;
        if (!path || !fs::is_regular_file(*path, ec)) return result;  // no package is no error
        result.packageFound = true;

        auto folder = toPath(targetFolder);
        if (!folder) {
            result.error = "target folder is not a valid path";
            return result;
        }
        if (files == nullptr && !targetFolder.empty()) {
            fs::create_directories(*folder, ec);
            if (ec) {
                result.error = "cannot create the target folder: " + ec.message();
                return result;
            }
        }
        Bytes package;
        if (!readPackage(*path, package, result.error)) return result;

        Header header = findHeader(package);
        result.headerFound = header.found;
        unpackEntries(package, header, EntrySink{targetFolder, *folder, files}, result);
        if (table != nullptr && header.found) readIdRows(package, header, *table, result);
    } catch (const std::exception& e) {
        result.error = e.what();  // out of memory and the like: reported, never thrown on
    }
    return result;
}

}  // namespace

namespace {

void putBuiltInVendorId(DeviceIdTable& table) {
    DeviceIdRow& own = table.rows[0];
    std::fill(std::begin(own.vendorId), std::end(own.vendorId), u'\0');
    std::fill(std::begin(own.productId), std::end(own.productId), u'\0');
    std::copy_n(config::kUsbVendorId, 4, own.vendorId);
}

}  // namespace

ExtractResult extractPicturePackage(std::u16string_view packagePath, std::u16string_view targetFolder,
                                    DeviceIdTable& table) {
    putBuiltInVendorId(table);
    return extract(packagePath, targetFolder, &table);
}

ExtractResult extractPictureFiles(std::u16string_view packagePath, std::u16string_view targetFolder) {
    return extract(packagePath, targetFolder, nullptr);
}

PackageInMemory readPicturePackage(std::u16string_view packagePath, DeviceIdTable& table) {
    putBuiltInVendorId(table);
    PackageInMemory package;
    package.result = extract(packagePath, {}, &table, &package.files);
    return package;
}

PackageInMemory readPictureFiles(std::u16string_view packagePath) {
    PackageInMemory package;
    package.result = extract(packagePath, {}, nullptr, &package.files);
    return package;
}

// Joins the version's numbers with dots.
std::u16string getFileVersionText(std::u16string_view filePath) {
    auto version = platform::current().fileVersion(filePath);
    if (!version) return {};
    std::u16string text;
    for (std::size_t i = 0; i < version->size(); ++i) {
        if (i > 0) text.push_back(u'.');
        for (char c : std::to_string((*version)[i])) text.push_back(static_cast<char16_t>(c));
    }
    return text;
}

namespace {

bool sameIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    // The sizes must be compared first: std::equal is given no end for b and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
               return fold(x) == fold(y);
           });
}

}  // namespace

const PackageFile* findPackageFile(const std::vector<PackageFile>& files, std::u16string_view name) {
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        if (it->name == name) return &*it;
    for (const PackageFile& file : files)
        if (sameIgnoringAsciiCase(file.name, name)) return &file;
    return nullptr;
}

std::filesystem::path packageFilePath(const std::filesystem::path& folder, std::u16string_view name) {
    const std::filesystem::path exact = folder / name;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as the
    // exact name.
    if (std::filesystem::exists(std::filesystem::symlink_status(exact, ec))) return exact;
    std::filesystem::directory_iterator it(folder, ec), end;
    // Of several matches the first listed wins: a case-blind file system holds one of them.
    for (; !ec && it != end; it.increment(ec))
        if (sameIgnoringAsciiCase(it->path().filename().u16string(), name)) return it->path();
    return exact;
}

}  // namespace kv
