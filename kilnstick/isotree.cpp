#include "kilnstick/isotree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unordered_map>

#include "base/utf.h"
#include "platform/platform.h"

namespace kilnstick {

namespace fs = std::filesystem;

namespace {

// Zero-based positions in a shortened name: the character that counts, and the two that
// advanceCounter sets to '0' when it passes '9' or runs out of letters.
constexpr uint32_t kCounterUnit = 62;
constexpr uint32_t kNineCarryUnit = 59;
constexpr uint32_t kWrapCarryUnit = 61;
// A directory's record bytes must still round up to a whole sector within 32 bits.
constexpr uint32_t kMaxDirectoryBytes = 0xFFFFF800u - 256;

// Ranges from 1 to a full sector; on a boundary it gives the whole next sector, not 0.
uint32_t roomInSector(uint32_t bytes) { return kSectorBytes - bytes % kSectorBytes; }

// Adds a record and, where needed, the gap before it. At 2,040 bytes a 40-byte record finds 8
// bytes of room, so it starts at 2,048 and the count becomes 2,088. ImageStreamer::directory
// writes by the same rule and fails if it needs more bytes than were counted here.
void placeRecord(uint32_t& bytes, uint32_t recordLength) {
    if (recordLength > roomInSector(bytes)) bytes += roomInSector(bytes);
    bytes += recordLength;
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A cut or a counter step can split a surrogate pair; a lone half is no character, and
// readers would turn it into something else than what the directory lists.
void mendLoneSurrogates(std::u16string& name) {
    // A whole pair is stepped over at once, so its low half is not taken for a lone one.
    // Replacement keeps the length, so limits and counter positions still hold.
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
    // The counter runs '8', '9', 'a' up to 'z', then '0'; upper-case letters run to 'Z' and then
    // '0', and any other character becomes '0' at once. The two carries set a fixed '0' instead of
    // counting, so the sequence comes round to candidates it has already produced.
    // reCalMaxFileName relies on noticing that.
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
    // A leap second is reported as 60, which is cut to 59.
    r.second = static_cast<uint8_t>(std::min(local.tm_sec, 59));
    r.minute = static_cast<uint8_t>(local.tm_min);
    r.hour = static_cast<uint8_t>(local.tm_hour);
    r.day = static_cast<uint8_t>(local.tm_mday);
    r.month = static_cast<uint8_t>(local.tm_mon + 1);
    r.year = static_cast<uint16_t>(local.tm_year + 1900);
    return r;
}

// One directory entry as found on disk, before it has image names. `name` keeps the exact bytes
// needed to open it again, and `wide` is what the image names are made from.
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
    // From here the stream owns fd, and closedir closes it; until then fd still serves as the base
    // for statx and openSourceFile. If fdopendir fails, fd is still ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return {ImageErrorKind::FolderUnreadable, path};
    }
    ImageError error;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because the calls further down may have set it.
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
        // A Linux file name can be any bytes. One that does not convert ends the scan instead of
        // being silently left off the disc.
        auto wide = kv::utf8ToUtf16(name);
        if (!wide) {
            error = {ImageErrorKind::NameInvalid, path / d->d_name};
            break;
        }
        item.wide = std::move(*wide);
        item.directory = directory;
        item.size = st.stx_size;
        // Not all file systems record a creation time; the modification time stands in where it is
        // missing.
        item.created = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : st.stx_mtime.tv_sec;
        // Major number in the high half, minor in the low: device 8:1 becomes 0x800000001.
        // findDirectory packs the root's device the same way, as isAncestorOrSelf compares the
        // two.
        item.device = (uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
        item.inode = st.stx_ino;
        out.push_back(std::move(item));
    }
    ::closedir(dir);
    return error;
}

// Links are followed, so a link to a directory above would be scanned without end. Inode numbers
// are unique only within one file system, hence the device test. Two links to the same directory
// side by side are no loop, and both are scanned.
bool isAncestorOrSelf(const ImageEntry* directory, uint64_t device, uint64_t inode) {
    for (; directory; directory = directory->parent)
        if (directory->device == device && directory->inode == inode) return true;
    return false;
}

// Case as Windows ignores it, over all of Unicode (Linux ignores only ASCII case, which
// this covers). The C library's C.UTF-8 locale holds the mapping.
char32_t foldCase(char32_t c) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (!utf8) return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
    return static_cast<char32_t>(::towlower_l(::towupper_l(static_cast<wint_t>(c), utf8), utf8));
}

// The case-folded UTF-8 of a text.
std::string folded(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            c = 0x10000 + ((char32_t{text[i]} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00);
            ++i;
        }
        kv::appendUtf8(out, foldCase(c));
    }
    return out;
}

bool endsWithVersion(std::string_view s) { return s.size() >= 2 && s.substr(s.size() - 2) == ";1"; }

void dropTrailingDots(std::string& s, size_t keep) {
    while (s.size() > keep && s.back() == '.') s.pop_back();
}

bool isDotName(std::string_view s) { return s == "." || s == ".."; }

// 7z drops a version suffix ";1" and one trailing dot (not a lone one); libisofs drops
// only the suffix, so it tells apart whatever 7z does.
std::string extractorShown(std::string_view name) {
    std::string shown(name);
    if (endsWithVersion(shown)) shown.resize(shown.size() - 2);
    if (shown.size() >= 2 && shown.back() == '.') shown.pop_back();
    return shown;
}

// UTF-8 bytes of one character starting at text[i], and its UTF-16 units.
std::pair<size_t, size_t> characterAt(std::u16string_view text, size_t i) {
    const char16_t u = text[i];
    if (u < 0x80) return {1, 1};
    if (u < 0x800) return {2, 1};
    if (isHighSurrogate(u) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) return {4, 2};
    return {3, 1};
}

// The longest start of `text` within `units` UTF-16 units and `bytes` UTF-8 bytes that
// splits no character.
std::u16string_view startWithin(std::u16string_view text, size_t units, size_t bytes) {
    size_t i = 0, used = 0;
    while (i < text.size()) {
        const auto [b, n] = characterAt(text, i);
        if (i + n > units || used + b > bytes) break;
        i += n;
        used += b;
    }
    return text.substr(0, i);
}

// `name` with "~n" before its extension, within `units` UTF-16 units and `bytes` UTF-8
// bytes; the extension goes only when it leaves no room for the number.
std::u16string numberedName(std::u16string_view name, unsigned n, size_t units, size_t bytes) {
    const std::string digits = "~" + std::to_string(n);
    const std::u16string tag(digits.begin(), digits.end());
    size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos || dot == 0 || dot + 1 == name.size()) dot = name.size();
    std::u16string_view extension = name.substr(dot);
    size_t extensionBytes = kv::utf16ToUtf8(extension).size();
    if (tag.size() + extension.size() >= units || tag.size() + extensionBytes >= bytes) {
        extension = {};
        extensionBytes = 0;
        dot = name.size();
    }
    const size_t fixedUnits = tag.size() + extension.size(), fixedBytes = tag.size() + extensionBytes;
    const std::u16string_view stem = startWithin(name.substr(0, dot), units > fixedUnits ? units - fixedUnits : 0,
                                                 bytes > fixedBytes ? bytes - fixedBytes : 0);
    std::u16string numbered = std::u16string(stem) + tag + std::u16string(extension);
    mendLoneSurrogates(numbered);
    return numbered;
}

// Names whose numbered forms readers would read as one share a counter, so a run of
// clashing names numbers on where the last one stopped.
std::string isoCounterKey(std::string_view isoName) {
    std::string shown = isoForms(isoName)[0].shown;
    dropTrailingDots(shown, 0);
    return folded(platform::current().ansiToWide(shown));
}

// The code-page form of `joliet` numbered n, cut to fit an ISO 9660 record; empty when
// none fits.
std::string numberedIsoName(std::u16string_view joliet, unsigned n) {
    for (size_t units = joliet.size() + 8; units > 0; --units) {
        std::string candidate = platform::current().wideToAnsi(numberedName(joliet, n, units, SIZE_MAX));
        if (candidate.size() <= kMaxIsoNameBytes) return candidate;
    }
    return {};
}

ImageError scanDirectory(ImageTree& tree, ImageEntry& directory, const fs::path& path, uint32_t limit,
                         uint32_t& isoPathTableBytes, uint32_t& jolietPathTableBytes) {
    std::vector<Listed> listed;
    if (ImageError e = listDirectory(path, listed)) return e;

    std::vector<std::u16string> longNames;
    longNames.reserve(listed.size());
    for (const Listed& item : listed) longNames.push_back(item.wide);
    std::vector<ChosenNames> names;
    size_t failed = 0;
    if (ImageError e = chooseNames(longNames, limit, names, failed)) {
        e.path = path / listed[failed].name;
        return e;
    }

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

// Collects names upwards and joins them in reverse: for c inside b under "/data" the chain is c, b
// and the path "/data/b/c". The root has no parent and yields the folder itself.
fs::path sourcePath(const fs::path& folder, const ImageEntry& entry) {
    std::vector<const ImageEntry*> chain;
    for (const ImageEntry* e = &entry; e && e->parent; e = e->parent) chain.push_back(e);
    fs::path path = folder;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path /= (*it)->sourceName;
    return path;
}

ImageEntry& ImageTree::append() {
    // next, tail, parent and firstChild point into this container, so it must not move its
    // elements as it grows.
    ImageEntry& entry = entries_.emplace_back();
    ImageEntry& head = entries_.front();
    // Only the first entry's tail is kept up to date, which makes appending cheap.
    // initial_root_directory must have pointed it at the root beforehand.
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
    // Identifies the chosen folder, so that a link inside it pointing back to it is recognised as
    // a loop.
    root.device = (uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
    root.inode = st.stx_ino;
    // Entries directly below the root have a name limit of their own; findSubDirectory applies
    // another to all deeper levels. For a root with a and b, and c inside a, the list becomes
    // root, a, b, c: parents come before their children.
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
        if (taken.take(jolietForms(candidate))) return candidate;
        if (std::find(tried.begin(), tried.end(), candidate) != tried.end()) return {};
        tried.push_back(candidate);
        if (!advanceCounter(candidate)) return {};
    }
}

ReaderForms jolietForms(std::u16string_view name) {
    const std::string utf8 = kv::utf16ToUtf8(name);
    ReaderForms forms;
    // Linux drops ";1" only from a longer name, then trailing dots down to one; looking a
    // name up it ignores every trailing dot and the case, as Windows does.
    std::string& mounted = forms[0].shown;
    mounted = utf8;
    if (mounted.size() > 2 && endsWithVersion(mounted)) mounted.resize(mounted.size() - 2);
    dropTrailingDots(mounted, 1);
    // Linux keeps a name's length in one byte: a longer name reads as a garbled one.
    if (mounted.size() <= kMaxJolietNameBytes) {
        std::string bare = mounted;
        dropTrailingDots(bare, 0);
        if (!bare.empty()) forms[0].key = folded(kv::utf8ToUtf16Lenient(bare));
    }
    forms[1].shown = extractorShown(utf8);
    if (!forms[1].shown.empty() && !isDotName(forms[1].shown) && forms[1].shown.size() <= kMaxJolietNameBytes)
        forms[1].key = forms[1].shown;
    return forms;
}

ReaderForms isoForms(std::string_view isoName) {
    ReaderForms forms;
    // Linux lowers ASCII letters, drops a final ";1" or ".;1", reads the other ';' and '/'
    // as '.' and ends the name at a NUL; it compares the result exactly.
    std::string& mounted = forms[0].shown;
    for (size_t i = 0; i < isoName.size(); ++i) {
        char c = isoName[i];
        if (c == '\0') break;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '.' && i + 3 == isoName.size() && isoName.substr(i + 1) == ";1") break;
        if (c == ';' && i + 2 == isoName.size() && isoName[i + 1] == '1') break;
        if (c == ';' || c == '/') c = '.';
        mounted += c;
    }
    if (!mounted.empty() && !isDotName(mounted)) forms[0].key = mounted;
    // Windows ignores trailing dots and case.
    forms[1].shown = extractorShown(isoName);
    dropTrailingDots(forms[1].shown, 1);
    if (!forms[1].shown.empty() && !isDotName(forms[1].shown))
        forms[1].key = folded(platform::current().ansiToWide(forms[1].shown));
    return forms;
}

bool NameSet::take(const ReaderForms& forms) {
    for (size_t r = 0; r < kReadersPerTree; ++r)
        if (forms[r].key.empty() || keys_[r].count(forms[r].key)) return false;
    for (size_t r = 0; r < kReadersPerTree; ++r) keys_[r].insert(forms[r].key);
    return true;
}

ImageError chooseNames(const std::vector<std::u16string>& longNames, uint32_t limit, std::vector<ChosenNames>& out,
                       size_t& failed) {
    out.assign(longNames.size(), {});
    // Every clash takes one number of its counter, and a number can be lost only to a name
    // already in the directory: a name needs at most this many tries.
    const size_t maxTries = longNames.size() + 2;
    NameSet joliet;
    std::vector<size_t> pending;
    for (size_t i = 0; i < longNames.size(); ++i) {
        const std::u16string& whole = longNames[i];
        if (whole.size() <= limit && joliet.take(jolietForms(whole))) {
            out[i].joliet = whole;
        } else {
            pending.push_back(i);
        }
    }
    std::unordered_map<std::string, unsigned> counters;
    for (size_t i : pending) {
        const std::u16string& whole = longNames[i];
        if (whole.size() > limit) {
            out[i].joliet = reCalMaxFileName(whole, limit, joliet);
        } else {
            unsigned& next = counters.try_emplace(jolietForms(whole)[0].key, 1).first->second;
            for (size_t tries = 0; tries < maxTries && out[i].joliet.empty(); ++tries, ++next) {
                std::u16string candidate = numberedName(whole, next, limit, kMaxJolietNameBytes);
                if (joliet.take(jolietForms(candidate))) out[i].joliet = std::move(candidate);
            }
        }
        if (out[i].joliet.empty()) {
            failed = i;
            return {ImageErrorKind::NameNotUnique, {}};
        }
    }

    NameSet iso;
    pending.clear();
    for (size_t i = 0; i < longNames.size(); ++i) {
        const ImageError e = checkedAnsiName(out[i].joliet, out[i].iso);
        if (e && e.kind != ImageErrorKind::NameTooLong) {
            failed = i;
            return e;
        }
        // A form too long for its record is cut like a clashing one.
        if (e || !iso.take(isoForms(out[i].iso))) pending.push_back(i);
    }
    counters.clear();
    for (size_t i : pending) {
        unsigned& next = counters.try_emplace(isoCounterKey(out[i].iso), 1).first->second;
        std::string chosen;
        for (size_t tries = 0; tries < maxTries && chosen.empty(); ++tries, ++next) {
            std::string candidate = numberedIsoName(out[i].joliet, next);
            if (!candidate.empty() && iso.take(isoForms(candidate))) chosen = std::move(candidate);
        }
        if (chosen.empty()) {
            failed = i;
            return {ImageErrorKind::NameNotUnique, {}};
        }
        out[i].iso = std::move(chosen);
    }
    return {};
}

// Used by both the scan and the streaming, so a file is tried under the same conditions as it is
// later read. The flag stays on the descriptor; ImageStreamer::file clears it once the file has
// proved to be a regular one.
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
    // Measured in bytes after conversion, as a directory record states its whole length in a
    // single byte.
    if (isoName.size() > kMaxIsoNameBytes) return {ImageErrorKind::NameTooLong, {}};
    return {};
}

void storeNames(ImageEntry& entry, std::u16string_view imageName, std::string isoName) {
    entry.jolietName.resize(imageName.size() * 2);
    for (size_t i = 0; i < imageName.size(); ++i) {
        // Joliet stores UTF-16 with the high byte first: 'A' becomes 00 41. The length counts
        // bytes, so an 8-letter name has length 16.
        entry.jolietName[2 * i] = static_cast<char>(imageName[i] >> 8);
        entry.jolietName[2 * i + 1] = static_cast<char>(imageName[i] & 0xFF);
    }
    entry.jolietNameLength = static_cast<uint32_t>(entry.jolietName.size());
    entry.isoName = std::move(isoName);
    entry.isoNameLength = static_cast<uint32_t>(entry.isoName.size());
}

ImageError setEntryNames(ImageEntry& entry, std::u16string_view imageName) {
    std::string isoName;
    // Checked before anything is stored, so a refused name leaves the entry as it was.
    if (ImageError e = checkedAnsiName(imageName, isoName)) return e;
    storeNames(entry, imageName, std::move(isoName));
    return {};
}

void accountRecords(ImageEntry& directory, const ImageEntry& entry, uint32_t& isoPathTableBytes,
                    uint32_t& jolietPathTableBytes) {
    // A record has 33 fixed bytes plus the name and is padded to an even length. Joliet names have
    // an even number of bytes, so they need the pad byte each time, hence 34. An ISO name of 4
    // bytes is padded to 38, and one of 5 reaches 38 without it.
    placeRecord(directory.jolietDirectoryBytes, 34 + entry.jolietNameLength);
    placeRecord(directory.isoDirectoryBytes, 33 + entry.isoNameLength + (entry.isoNameLength % 2 == 0 ? 1 : 0));
    if (entry.isDirectory()) {
        // Here the fixed part is 8 bytes, so odd names are the ones padded: 5 bytes give 14, 4
        // give 12. The root is not counted here, as buildFolderImage starts the totals with its
        // share.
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
        return "No unique image name is left for this name; shorten or rename some names in its folder: " + p;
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
