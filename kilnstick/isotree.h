// The folder image tree: one ImageEntry per file and directory below the chosen folder,
// with the names the image carries and the byte counts of every directory's records,
// found breadth-first by directory iteration. No Qt, no window state.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kilnstick {

constexpr uint32_t kSectorBytes = 2048;
constexpr uint32_t kTopNameLimit = 64;     // UTF-16 units, entries directly in the chosen folder
constexpr uint32_t kDeepNameLimit = 110;   // below it
constexpr uint32_t kShortNameUnits = 64;
constexpr uint32_t kMaxIsoNameBytes = 221;  // longest name whose record still fits its length byte
constexpr uint32_t kMaxDirectories = 65535;
// Sizes whose rounding up to a whole sector still fits 32 bits.
constexpr uint64_t kMaxFileBytes = 0xFFFFF800u;
constexpr uint32_t kRootPathTableBytes = 10;
constexpr uint32_t kDotRecordsBytes = 68;

constexpr uint8_t kFlagHidden = 1;
constexpr uint8_t kFlagDirectory = 2;

enum class ImageErrorKind : uint8_t {
    None,
    FolderUnreadable,     // the chosen folder or a directory below it cannot be listed
    EntryUnreadable,      // an entry whose type and size cannot be read (a dangling link)
    FileTooLarge,         // more than 4 GiB less 2 KiB
    TooManyDirectories,   // more than 65,535 with the root
    NameNotUnique,        // no free shortened or numbered name is left in the directory
    NameInvalid,          // not valid UTF-8, or no usable ANSI form
    NameTooLong,          // the ANSI form exceeds 221 bytes (the scan cuts and numbers it)
    DirectoryLoop,        // a linked directory that contains itself
    ImageTooLarge,        // more sectors than the 32-bit fields hold
    FileUnopenable,       // a source file that cannot be opened or read while streaming
    FileChanged,          // a source file whose size differs from the scan's
    WriteFailed,          // the sink refused a stage
    StreamMismatch,       // the stream left the computed layout (a fault of this program)
};

// A failure with the path it concerns; false when there was none.
struct ImageError {
    ImageErrorKind kind = ImageErrorKind::None;
    std::filesystem::path path;
    explicit operator bool() const { return kind != ImageErrorKind::None; }
};

// A readable English sentence naming the path.
std::string describe(const ImageError& error);

struct RecordTime {
    uint8_t second = 0, minute = 0, hour = 0, day = 0, month = 0;
    uint16_t year = 0;
};

struct ImageEntry {
    ImageEntry* next = nullptr;        // entry list, creation (breadth-first) order
    ImageEntry* tail = nullptr;        // root only: the last entry of the list
    ImageEntry* firstChild = nullptr;  // first entry found in this directory
    ImageEntry* parent = nullptr;      // none on the root
    uint8_t isoFlags = 0;
    std::string isoName;      // system ANSI code page
    std::string jolietName;   // UCS-2 big-endian
    uint32_t isoNameLength = 0;
    uint32_t jolietNameLength = 0;
    std::u16string longName;  // the name as the directory listing gave it
    std::string sourceName;   // the same name in the file system's own bytes
    RecordTime recordTime;
    uint32_t roundedSize = 0;
    uint32_t exactSize = 0;
    uint32_t isoExtent = 0;
    uint32_t jolietExtent = 0;
    uint32_t depth = 0;
    uint16_t directoryNumber = 0;
    uint32_t isoDirectoryBytes = 0;
    uint32_t jolietDirectoryBytes = 0;
    uint64_t device = 0, inode = 0;  // directories: identity, to catch linked loops

    bool isDirectory() const { return (isoFlags & kFlagDirectory) != 0; }
};

// Owns every entry of one tree; entries never move, so the links stay valid.
class ImageTree {
public:
    ImageTree() : entries_(1) { entries_.front().tail = &entries_.front(); }
    ImageTree(const ImageTree&) = delete;
    ImageTree& operator=(const ImageTree&) = delete;
    ImageTree(ImageTree&&) = default;
    ImageTree& operator=(ImageTree&&) = default;

    ImageEntry& root() { return entries_.front(); }
    const ImageEntry& root() const { return entries_.front(); }
    // A new zeroed entry at the end of the list.
    ImageEntry& append();
    size_t size() const { return entries_.size(); }
    uint32_t directoryCount = 1;

private:
    std::deque<ImageEntry> entries_;
};

// How one reader of an image shows a name, and the key under which it finds it again: two
// names of a directory with one key read as one (the later one cannot be reached), and a
// name with an empty key is not reached at all.
struct ReaderForm {
    std::string shown;  // Joliet: UTF-8; ISO 9660: the code page's bytes
    std::string key;
};

constexpr size_t kReadersPerTree = 2;
using ReaderForms = std::array<ReaderForm, kReadersPerTree>;
// Longest Joliet name in UTF-8 that Linux, 7z and bsdtar take as one name.
constexpr size_t kMaxJolietNameBytes = 255;

// A Joliet name as [0] Linux's default mount (check=relaxed) and Windows show it, who
// ignore case and trailing dots, and [1] 7z and libisofs, who extract it.
ReaderForms jolietForms(std::u16string_view name);
// An ISO 9660 name as [0] Linux mounted with nojoliet,norock and [1] Windows and the
// extractors show it.
ReaderForms isoForms(std::string_view isoName);

// The names already given in one directory of one tree, under every reader's key.
class NameSet {
public:
    // Takes the name when every reader reaches it under a key no earlier name took.
    bool take(const ReaderForms& forms);

private:
    std::array<std::unordered_set<std::string>, kReadersPerTree> keys_;
};

void initial_root_directory(ImageEntry& root, const RecordTime& now);

// Scans the chosen folder and, level by level, every directory below it.
ImageError findDirectory(ImageTree& tree, const std::filesystem::path& folder, uint32_t& isoPathTableBytes,
                         uint32_t& jolietPathTableBytes);
// Scans one directory below the chosen folder and appends its entries.
ImageError findSubDirectory(ImageTree& tree, ImageEntry& directory, const std::filesystem::path& path,
                            uint32_t& isoPathTableBytes, uint32_t& jolietPathTableBytes);

// The 64-unit image name of an over-long name, free in `taken` (which it joins); empty
// when the candidate search repeats without finding a free name.
std::u16string reCalMaxFileName(std::u16string_view longName, uint32_t limit, NameSet& taken);

struct ChosenNames {
    std::u16string joliet;  // the image name
    std::string iso;        // its code-page form, or a numbered form of it
};

// The image names of one directory's entries, given in the order listed, each unique in
// its tree for every reader. Whole names are fixed first, so a changed name never takes
// one listed later; a later name that clashes gets a number "~N" before its extension.
// On an error, `failed` is the index of the name it concerns.
ImageError chooseNames(const std::vector<std::u16string>& longNames, uint32_t limit, std::vector<ChosenNames>& out,
                       size_t& failed);

// Names, the record time and the size of a new entry E in directory D, and D's byte
// counts; shared by the scan and by tests that build trees by hand.
ImageError setEntryNames(ImageEntry& entry, std::u16string_view imageName);
// The ANSI form of an image name; an error when no disc can carry it.
ImageError checkedAnsiName(std::u16string_view imageName, std::string& isoName);
void storeNames(ImageEntry& entry, std::u16string_view imageName, std::string isoName);

// Opens a source file for reading as the burn does; the descriptor, or -1.
int openSourceFile(int directoryFd, const char* name);
void accountRecords(ImageEntry& directory, const ImageEntry& entry, uint32_t& isoPathTableBytes,
                    uint32_t& jolietPathTableBytes);

// Where an entry's file or directory lies: the chosen folder, then the names of its
// ancestors below the root, then its own.
std::filesystem::path sourcePath(const std::filesystem::path& folder, const ImageEntry& entry);

}  // namespace kilnstick
