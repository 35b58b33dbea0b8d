#include "kilnstick/isotree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/utf.h"
#include "platform/platform.h"

namespace kilnstick {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCounterUnit = 62;
constexpr uint32_t kNineCarryUnit = 59;
constexpr uint32_t kWrapCarryUnit = 61;
// A directory's record bytes must still round up to a whole sector within 32 bits.
constexpr uint32_t kMaxDirectoryBytes = 0xFFFFF800u - 256;

uint32_t roomInSector(uint32_t bytes) { return kSectorBytes - bytes % kSectorBytes; }

void placeRecord(uint32_t& bytes, uint32_t recordLength) {
    if (recordLength > roomInSector(bytes)) bytes += roomInSector(bytes);
    bytes += recordLength;
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A cut or a counter step can split a surrogate pair; a lone half is no character, and
// readers would turn it into something else than what the directory lists.
void mendLoneSurrogates(std::u16string& name) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (isHighSurrogate(name[i]) && i + 1 < name.size() && isLowSurrogate(name[i + 1])) {
            ++i;
        } else if (isHighSurrogate(name[i]) || isLowSurrogate(name[i])) {
            name[i] = u'_';
        }
    }
}

// False when the counter has no position in a candidate this short.
bool advanceCounter(std::u16string& candidate) {
    if (candidate.size() <= kCounterUnit) return false;
    char16_t& u = candidate[kCounterUnit];
    if ((u >= u'0' && u <= u'8') || (u >= u'a' && u <= u'y') || (u >= u'A' && u <= u'Y')) {
        ++u;
    } else if (u == u'9') {
        u = u'a';
        candidate[kNineCarryUnit] = u'0';
    } else {
        u = u'0';
        candidate[kWrapCarryUnit] = u'0';
    }
    mendLoneSurrogates(candidate);
    return true;
}

RecordTime toRecordTime(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    if (!localtime_r(&t, &local)) return RecordTime{};
    RecordTime r;
    r.second = static_cast<uint8_t>(std::min(local.tm_sec, 59));
    r.minute = static_cast<uint8_t>(local.tm_min);
    r.hour = static_cast<uint8_t>(local.tm_hour);
    r.day = static_cast<uint8_t>(local.tm_mday);
    r.month = static_cast<uint8_t>(local.tm_mon + 1);
    r.year = static_cast<uint16_t>(local.tm_year + 1900);
    return r;
}

struct Listed {
    std::string name;
    std::u16string wide;
    bool directory = false;
    uint64_t size = 0;
    int64_t created = 0;
    uint64_t device = 0, inode = 0;
};

ImageError listDirectory(const fs::path& path, std::vector<Listed>& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {ImageErrorKind::FolderUnreadable, path};
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return {ImageErrorKind::FolderUnreadable, path};
    }
    ImageError error;
    for (;;) {
        errno = 0;
        dirent* d = ::readdir(dir);
        if (!d) {
            if (errno != 0) error = {ImageErrorKind::FolderUnreadable, path};
            break;
        }
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        struct statx st {};
        // Links are followed: the disc carries what they point at.
        if (::statx(fd, d->d_name, AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE | STATX_INO | STATX_BTIME | STATX_MTIME,
                    &st) != 0) {
            // A folder that can be listed but not entered.
            error = errno == EACCES ? ImageError{ImageErrorKind::FolderUnreadable, path}
                                    : ImageError{ImageErrorKind::EntryUnreadable, path / d->d_name};
            break;
        }
        const bool directory = S_ISDIR(st.stx_mode);
        if (!directory && !S_ISREG(st.stx_mode)) continue;  // devices, pipes and sockets hold no file data
        // The burn overwrites the old disc before it reaches a file it cannot read.
        if (!directory) {
            const int file = openSourceFile(fd, d->d_name);
            if (file < 0) {
                error = {ImageErrorKind::FileUnopenable, path / d->d_name};
                break;
            }
            ::close(file);
        }
        Listed item;
        item.name = name;
        auto wide = kv::utf8ToUtf16(name);
        if (!wide) {
            error = {ImageErrorKind::NameInvalid, path / d->d_name};
            break;
        }
        item.wide = std::move(*wide);
        item.directory = directory;
        item.size = st.stx_size;
        item.created = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : st.stx_mtime.tv_sec;
        item.device = (uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
        item.inode = st.stx_ino;
        out.push_back(std::move(item));
    }
    ::closedir(dir);
    return error;
}

bool isAncestorOrSelf(const ImageEntry* directory, uint64_t device, uint64_t inode) {
    for (; directory; directory = directory->parent)
        if (directory->device == device && directory->inode == inode) return true;
    return false;
}

// A name as readers show it: Linux, 7z and libisofs drop a version suffix ";1" and
// trailing dots (Linux keeps a lone one). In the ISO 9660 tree Linux also shows ASCII
// letters in lower case and ';' as '.', and Windows ignores case there.
template <class Char>
std::basic_string<Char> readerView(std::basic_string_view<Char> name, bool isoTree) {
    std::basic_string<Char> view(name);
    if (view.size() >= 2 && view[view.size() - 2] == Char(';') && view.back() == Char('1'))
        view.resize(view.size() - 2);
    while (view.size() >= 2 && view.back() == Char('.')) view.pop_back();
    if (isoTree)
        for (Char& c : view) {
            if (c >= Char('A') && c <= Char('Z')) c = static_cast<Char>(c - Char('A') + Char('a'));
            if (c == Char(';')) c = Char('.');
        }
    return view;
}

// Views no entry may take: readers would show the directory itself or its parent.
template <class Char>
std::unordered_set<std::basic_string<Char>> reservedViews() {
    const Char dot[] = {Char('.'), Char(0)}, dots[] = {Char('.'), Char('.'), Char(0)};
    return {dot, dots};
}

// `name` with "~n" before its extension, cut to at most `units` UTF-16 units.
std::u16string numberedName(std::u16string_view name, unsigned n, size_t units) {
    const std::string digits = "~" + std::to_string(n);
    const std::u16string tag(digits.begin(), digits.end());
    size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos || dot == 0 || dot + 1 == name.size()) dot = name.size();
    std::u16string extension(name.substr(dot));
    if (tag.size() + extension.size() >= units) extension.clear();
    const size_t room = units > tag.size() + extension.size() ? units - tag.size() - extension.size() : 0;
    std::u16string stem(name.substr(0, std::min(dot, room)));
    std::u16string numbered = stem + tag + extension;
    mendLoneSurrogates(numbered);
    return numbered;
}

constexpr unsigned kMaxNameNumber = 99999;

struct ChosenNames {
    std::u16string joliet;  // the image name, as UTF-16
    std::string iso;        // its ANSI form, or a numbered form of it
};

// The names of one directory's entries, each unique in its tree as readers show it.
// Whole names are fixed first, so a changed name never takes one found later.
ImageError chooseNames(const std::vector<Listed>& listed, const fs::path& path, uint32_t limit,
                       std::vector<ChosenNames>& out) {
    out.assign(listed.size(), {});
    NameSet taken = reservedViews<char16_t>();
    std::vector<size_t> pending;
    for (size_t i = 0; i < listed.size(); ++i) {
        const std::u16string& whole = listed[i].wide;
        if (whole.size() <= limit && taken.insert(jolietReaderView(whole)).second) {
            out[i].joliet = whole;
        } else {
            pending.push_back(i);
        }
    }
    for (size_t i : pending) {
        const std::u16string& whole = listed[i].wide;
        if (whole.size() > limit) {
            out[i].joliet = reCalMaxFileName(whole, limit, taken);
        } else {
            for (unsigned n = 1; n <= kMaxNameNumber && out[i].joliet.empty(); ++n) {
                std::u16string candidate = numberedName(whole, n, limit);
                if (taken.insert(jolietReaderView(candidate)).second) out[i].joliet = std::move(candidate);
            }
        }
        if (out[i].joliet.empty()) return {ImageErrorKind::NameNotUnique, path / listed[i].name};
    }

    std::unordered_set<std::string> isoTaken = reservedViews<char>();
    pending.clear();
    for (size_t i = 0; i < listed.size(); ++i) {
        if (ImageError e = checkedAnsiName(out[i].joliet, out[i].iso)) {
            e.path = path / listed[i].name;
            return e;
        }
        if (!isoTaken.insert(isoReaderView(out[i].iso)).second) pending.push_back(i);
    }
    for (size_t i : pending) {
        out[i].iso.clear();
        for (unsigned n = 1; n <= kMaxNameNumber && out[i].iso.empty(); ++n) {
            std::string candidate;
            for (size_t units = out[i].joliet.size() + 8; units > 0; --units) {
                candidate = platform::current().wideToAnsi(numberedName(out[i].joliet, n, units));
                if (candidate.size() <= kMaxIsoNameBytes) break;
            }
            if (candidate.size() <= kMaxIsoNameBytes && isoTaken.insert(isoReaderView(candidate)).second)
                out[i].iso = std::move(candidate);
        }
        if (out[i].iso.empty()) return {ImageErrorKind::NameNotUnique, path / listed[i].name};
    }
    return {};
}

ImageError scanDirectory(ImageTree& tree, ImageEntry& directory, const fs::path& path, uint32_t limit,
                         uint32_t& isoPathTableBytes, uint32_t& jolietPathTableBytes) {
    std::vector<Listed> listed;
    if (ImageError e = listDirectory(path, listed)) return e;

    std::vector<ChosenNames> names;
    if (ImageError e = chooseNames(listed, path, limit, names)) return e;

    for (size_t i = 0; i < listed.size(); ++i) {
        Listed& item = listed[i];
        const fs::path itemPath = path / item.name;
        ImageEntry& entry = tree.append();
        entry.depth = directory.depth + 1;
        entry.parent = &directory;
        entry.isoDirectoryBytes = kDotRecordsBytes;
        entry.jolietDirectoryBytes = kDotRecordsBytes;
        entry.recordTime = toRecordTime(item.created);
        if (item.directory) {
            entry.isoFlags = kFlagDirectory;
            entry.exactSize = kSectorBytes;
            entry.device = item.device;
            entry.inode = item.inode;
            if (++tree.directoryCount > kMaxDirectories) return {ImageErrorKind::TooManyDirectories, itemPath};
            if (isAncestorOrSelf(&directory, item.device, item.inode)) return {ImageErrorKind::DirectoryLoop, itemPath};
        } else {
            entry.isoFlags = item.name.front() == '.' ? kFlagHidden : 0;
            if (item.size > kMaxFileBytes) return {ImageErrorKind::FileTooLarge, itemPath};
            entry.roundedSize = entry.exactSize = static_cast<uint32_t>(item.size);
        }
        entry.sourceName = std::move(item.name);
        entry.longName = std::move(item.wide);

        storeNames(entry, names[i].joliet, std::move(names[i].iso));
        if (!directory.firstChild) directory.firstChild = &entry;
        accountRecords(directory, entry, isoPathTableBytes, jolietPathTableBytes);
        if (directory.isoDirectoryBytes > kMaxDirectoryBytes || directory.jolietDirectoryBytes > kMaxDirectoryBytes)
            return {ImageErrorKind::ImageTooLarge, path};
    }
    return {};
}

}  // namespace

fs::path sourcePath(const fs::path& folder, const ImageEntry& entry) {
    std::vector<const ImageEntry*> chain;
    for (const ImageEntry* e = &entry; e && e->parent; e = e->parent) chain.push_back(e);
    fs::path path = folder;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path /= (*it)->sourceName;
    return path;
}

ImageEntry& ImageTree::append() {
    ImageEntry& entry = entries_.emplace_back();
    ImageEntry& head = entries_.front();
    head.tail->next = &entry;
    head.tail = &entry;
    return entry;
}

void initial_root_directory(ImageEntry& root, const RecordTime& now) {
    root = ImageEntry{};
    root.depth = 1;
    root.directoryNumber = 1;
    root.isoFlags = kFlagDirectory;
    root.tail = &root;
    root.roundedSize = root.exactSize = kSectorBytes;
    root.isoDirectoryBytes = root.jolietDirectoryBytes = kDotRecordsBytes;
    root.recordTime = now;
}

ImageError findSubDirectory(ImageTree& tree, ImageEntry& directory, const fs::path& path, uint32_t& isoPathTableBytes,
                            uint32_t& jolietPathTableBytes) {
    return scanDirectory(tree, directory, path, kDeepNameLimit, isoPathTableBytes, jolietPathTableBytes);
}

ImageError findDirectory(ImageTree& tree, const fs::path& folder, uint32_t& isoPathTableBytes,
                         uint32_t& jolietPathTableBytes) {
    ImageEntry& root = tree.root();
    struct statx st {};
    if (::statx(AT_FDCWD, folder.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO, &st) != 0 ||
        !S_ISDIR(st.stx_mode))
        return {ImageErrorKind::FolderUnreadable, folder};
    root.device = (uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
    root.inode = st.stx_ino;
    if (ImageError e = scanDirectory(tree, root, folder, kTopNameLimit, isoPathTableBytes, jolietPathTableBytes))
        return e;
    // Entries appended by these scans lie further down the list, so the walk reaches them.
    for (ImageEntry* entry = root.next; entry; entry = entry->next) {
        if (!entry->isDirectory()) continue;
        if (ImageError e = findSubDirectory(tree, *entry, sourcePath(folder, *entry), isoPathTableBytes,
                                            jolietPathTableBytes))
            return e;
    }
    return {};
}

std::u16string reCalMaxFileName(std::u16string_view longName, uint32_t limit, NameSet& taken) {
    std::u16string candidate(longName.substr(0, std::min(limit, kShortNameUnits)));
    mendLoneSurrogates(candidate);
    std::vector<std::u16string> tried;
    for (;;) {
        if (taken.insert(jolietReaderView(candidate)).second) return candidate;
        if (std::find(tried.begin(), tried.end(), candidate) != tried.end()) return {};
        tried.push_back(candidate);
        if (!advanceCounter(candidate)) return {};
    }
}

std::u16string jolietReaderView(std::u16string_view name) { return readerView<char16_t>(name, false); }

std::string isoReaderView(std::string_view isoName) { return readerView<char>(isoName, true); }

int openSourceFile(int directoryFd, const char* name) {
    // Without O_NONBLOCK a pipe put in the file's place would hold the open forever.
    return ::openat(directoryFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

ImageError checkedAnsiName(std::u16string_view imageName, std::string& isoName) {
    isoName = platform::current().wideToAnsi(imageName);
    // A one-byte name 0 or 1 would read as the directory's own or its parent's record.
    if (imageName.empty() || isoName.empty() || isoName == std::string_view("\0", 1) || isoName == "\1" ||
        isoName.find('\0') != std::string::npos)
        return {ImageErrorKind::NameInvalid, {}};
    if (isoName.size() > kMaxIsoNameBytes) return {ImageErrorKind::NameTooLong, {}};
    return {};
}

void storeNames(ImageEntry& entry, std::u16string_view imageName, std::string isoName) {
    entry.jolietName.resize(imageName.size() * 2);
    for (size_t i = 0; i < imageName.size(); ++i) {
        entry.jolietName[2 * i] = static_cast<char>(imageName[i] >> 8);
        entry.jolietName[2 * i + 1] = static_cast<char>(imageName[i] & 0xFF);
    }
    entry.jolietNameLength = static_cast<uint32_t>(entry.jolietName.size());
    entry.isoName = std::move(isoName);
    entry.isoNameLength = static_cast<uint32_t>(entry.isoName.size());
}

ImageError setEntryNames(ImageEntry& entry, std::u16string_view imageName) {
    std::string isoName;
    if (ImageError e = checkedAnsiName(imageName, isoName)) return e;
    storeNames(entry, imageName, std::move(isoName));
    return {};
}

void accountRecords(ImageEntry& directory, const ImageEntry& entry, uint32_t& isoPathTableBytes,
                    uint32_t& jolietPathTableBytes) {
    placeRecord(directory.jolietDirectoryBytes, 34 + entry.jolietNameLength);
    placeRecord(directory.isoDirectoryBytes, 33 + entry.isoNameLength + (entry.isoNameLength % 2 == 0 ? 1 : 0));
    if (entry.isDirectory()) {
        isoPathTableBytes += 8 + entry.isoNameLength + (entry.isoNameLength % 2);
        jolietPathTableBytes += 8 + entry.jolietNameLength;
    }
}

std::string describe(const ImageError& error) {
    const std::string p = error.path.string();
    switch (error.kind) {
    case ImageErrorKind::None: return {};
    case ImageErrorKind::FolderUnreadable: return "The folder cannot be read: " + p;
    case ImageErrorKind::EntryUnreadable: return "The entry cannot be read (a broken link?): " + p;
    case ImageErrorKind::FileTooLarge: return "The file is larger than a disc image can hold (4 GiB less 2 KiB at most): " + p;
    case ImageErrorKind::TooManyDirectories:
        return "The folder holds more than 65,535 directories, more than a disc image can number; stopped at: " + p;
    case ImageErrorKind::NameNotUnique:
        return "No unique shortened name is left for this long name; shorten some names in its folder: " + p;
    case ImageErrorKind::NameInvalid: return "The name cannot be written on a disc image: " + p;
    case ImageErrorKind::NameTooLong: return "The name is too long in the system code page: " + p;
    case ImageErrorKind::DirectoryLoop: return "The linked directory contains itself: " + p;
    case ImageErrorKind::ImageTooLarge: return "The image would be larger than a disc image can describe: " + p;
    case ImageErrorKind::FileUnopenable: return "The file cannot be read: " + p;
    case ImageErrorKind::FileChanged: return "The file changed its size after the folder was scanned: " + p;
    case ImageErrorKind::WriteFailed:
        return p.empty() ? "Writing the image failed." : "Writing the image failed while writing: " + p;
    case ImageErrorKind::StreamMismatch: return "The image stream left its layout at: " + p;
    }
    return {};
}

}  // namespace kilnstick
