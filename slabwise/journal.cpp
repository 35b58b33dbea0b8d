#include "slabwise/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include <QFile>

#include "base/kvtypes.h"
#include "ui/toolfolder.h"

namespace slabwise {

namespace {

constexpr std::string_view kMagic = "SLABWISE-JOURNAL 1";

std::string utf8(std::u16string_view text) { return QString::fromStdU16String(std::u16string(text)).toStdString(); }

std::string hex(const uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::optional<std::vector<uint8_t>> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned v = 0;
        const auto [p, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, v, 16);
        if (ec != std::errc() || p != text.data() + 2 * i + 2) return std::nullopt;
        out[i] = static_cast<uint8_t>(v);
    }
    return out;
}

std::optional<uint32_t> number(std::string_view text) {
    uint32_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// "a:b,c:d" into pairs.
std::optional<std::vector<std::pair<uint32_t, uint32_t>>> pairs(std::string_view text) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t colon = item.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const auto a = number(item.substr(0, colon)), b = number(item.substr(colon + 1));
        if (!a || !b) return std::nullopt;
        out.emplace_back(*a, *b);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return out;
}

bool sectorField(std::string_view text, std::array<uint8_t, kv::kSectorSize>& out) {
    const auto bytes = unhex(text);
    if (!bytes || bytes->size() != out.size()) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

// A name of the folder's own: no path parts, nothing hidden.
bool plainName(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name.front() != '.';
}

bool syncFolder(int folderFd) { return ::fsync(folderFd) == 0 || errno == EINVAL; }

int openFolder(const QString& folder) {
    if (!ui::isOwnFolder(folder)) return -1;
    return ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool endsWith(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

std::string stickSerial(const kv::DriveRecord& drive) {
    const std::u16string_view id(drive.parentInstanceId, kv::fieldLength(drive.parentInstanceId));
    const std::size_t slash = id.rfind(u'\\');
    return utf8(slash == std::u16string_view::npos ? id : id.substr(slash + 1));
}

std::string stickIdentity(const kv::DriveRecord& drive, uint32_t totalSectors) {
    const std::u16string_view id(drive.parentInstanceId, kv::fieldLength(drive.parentInstanceId));
    const std::string_view controller(drive.controllerName, strnlen(drive.controllerName, sizeof drive.controllerName));
    return utf8(id) + "|" + std::string(controller) + "|" + std::to_string(totalSectors);
}

std::string encodeJournal(const RepartitionJournal& j) {
    std::string out(kMagic);
    out += '\n';
    auto line = [&](std::string_view key, const std::string& value) {
        out += key;
        out += '=';
        out += value;
        out += '\n';
    };
    line("serial", hex(reinterpret_cast<const uint8_t*>(j.serial.data()), j.serial.size()));
    line("identity", hex(reinterpret_cast<const uint8_t*>(j.identity.data()), j.identity.size()));
    line("flow", j.flow);
    line("dump", j.dumpName);
    line("sha256", hex(reinterpret_cast<const uint8_t*>(j.dumpSha256.constData()), j.dumpSha256.size()));
    line("sectors", std::to_string(j.dumpSectors));
    std::string fixed;
    for (unsigned d : j.fixedDiscs) fixed += (fixed.empty() ? "" : ",") + std::to_string(d);
    line("fixed", fixed);
    line("old-info", hex(j.oldInfo.data(), j.oldInfo.size()));
    line("new-info", hex(j.newInfo.data(), j.newInfo.size()));
    line("table", hex(j.table.data(), j.table.size()));
    line("settings", hex(j.settingsRecord.data(), j.settingsRecord.size()));
    std::string formats, clearings;
    for (const JournalFormat& f : j.formats)
        formats += (formats.empty() ? "" : ",") + std::to_string(f.area) + ":" + std::to_string(f.sectors);
    for (const JournalClearing& c : j.clearings)
        clearings += (clearings.empty() ? "" : ",") + std::to_string(c.start) + ":" + std::to_string(c.sectors);
    line("formats", formats);
    line("clearings", clearings);
    out += "end\n";
    return out;
}

std::optional<RepartitionJournal> decodeJournal(std::string_view text) {
    std::map<std::string, std::string, std::less<>> fields;
    bool first = true, ended = false;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        if (eol == std::string_view::npos) return std::nullopt;  // torn: every line ends
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        if (first) {
            if (line != kMagic) return std::nullopt;
            first = false;
            continue;
        }
        if (line == "end") {
            ended = true;
            break;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        if (!fields.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))).second)
            return std::nullopt;
    }
    if (!ended || !text.empty()) return std::nullopt;
    auto field = [&](std::string_view key) -> const std::string* {
        const auto it = fields.find(key);
        return it == fields.end() ? nullptr : &it->second;
    };
    for (std::string_view key : {"serial", "identity", "flow", "dump", "sha256", "sectors", "fixed", "old-info",
                                 "new-info", "table", "settings", "formats", "clearings"})
        if (field(key) == nullptr) return std::nullopt;

    RepartitionJournal j;
    const auto serial = unhex(*field("serial")), identity = unhex(*field("identity")), sha = unhex(*field("sha256"));
    const auto table = unhex(*field("table"));
    const auto sectors = number(*field("sectors"));
    if (!serial || !identity || !sha || sha->size() != 32 || !table || !sectors || *sectors == 0) return std::nullopt;
    j.serial.assign(serial->begin(), serial->end());
    j.identity.assign(identity->begin(), identity->end());
    j.flow = *field("flow");
    if (j.flow != "multi-function" && j.flow != "multi-cd") return std::nullopt;
    j.dumpName = *field("dump");
    if (!plainName(j.dumpName) || !endsWith(j.dumpName, kDumpSuffix)) return std::nullopt;
    j.dumpSha256 = QByteArray(reinterpret_cast<const char*>(sha->data()), static_cast<qsizetype>(sha->size()));
    j.dumpSectors = *sectors;
    j.table = *table;
    if (j.table.size() < 32 || j.table.size() % 16 != 0) return std::nullopt;
    if (!sectorField(*field("old-info"), j.oldInfo) || !sectorField(*field("new-info"), j.newInfo) ||
        !sectorField(*field("settings"), j.settingsRecord))
        return std::nullopt;
    std::string_view fixed = *field("fixed");
    while (!fixed.empty()) {
        const std::size_t comma = fixed.find(',');
        const auto disc = number(fixed.substr(0, comma));
        if (!disc || *disc < 1 || *disc > 6) return std::nullopt;
        j.fixedDiscs.push_back(*disc);
        fixed = comma == std::string_view::npos ? std::string_view{} : fixed.substr(comma + 1);
    }
    const auto formats = pairs(*field("formats")), clearings = pairs(*field("clearings"));
    if (!formats || !clearings) return std::nullopt;
    for (const auto& [area, n] : *formats) {
        if (area > 7) return std::nullopt;
        j.formats.push_back({static_cast<uint8_t>(area), n});
    }
    for (const auto& [start, n] : *clearings) j.clearings.push_back({start, n});
    return j;
}

QString journalNameForDump(const QString& dumpName) {
    const QString suffix = QString::fromLatin1(kDumpSuffix.data(), static_cast<qsizetype>(kDumpSuffix.size()));
    const QString base = dumpName.endsWith(suffix) ? dumpName.chopped(suffix.size()) : dumpName;
    return base + QString::fromLatin1(kJournalSuffix.data(), static_cast<qsizetype>(kJournalSuffix.size()));
}

bool writeJournalFile(const QString& folder, const QString& name, const RepartitionJournal& journal) {
    const int dir = openFolder(folder);
    if (dir < 0) return false;
    const std::string text = encodeJournal(journal);
    std::string part;
    int fd = -1;
    for (int n = 0; fd < 0 && n < 100; ++n) {
        part = ".jnlpart" + std::to_string(n);
        fd = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    bool ok = fd >= 0;
    if (ok) {
        std::size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<std::size_t>(n);
        }
        ok = ok && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        const QByteArray target = QFile::encodeName(name);
        ok = ok && ::renameat(dir, part.c_str(), dir, target.constData()) == 0;
        if (!ok) ::unlinkat(dir, part.c_str(), 0);
        ok = ok && syncFolder(dir);
    }
    ::close(dir);
    return ok;
}

bool closeJournalFile(const QString& folder, const QString& name) {
    const int dir = openFolder(folder);
    if (dir < 0) return false;
    const bool removed = ::unlinkat(dir, QFile::encodeName(name).constData(), 0) == 0 || errno == ENOENT;
    const bool synced = syncFolder(dir);
    ::close(dir);
    return removed && synced;
}

std::vector<OpenJournal> openJournals(const QString& folder) {
    std::vector<OpenJournal> out;
    const int dir = openFolder(folder);
    if (dir < 0) return out;
    DIR* listing = ::fdopendir(dir);
    if (listing == nullptr) {
        ::close(dir);
        return out;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (plainName(name) && endsWith(name, kJournalSuffix)) names.emplace_back(name);
    }
    for (const std::string& name : names) {
        OpenJournal open{QFile::decodeName(name.c_str()), std::nullopt};
        const int fd = ::openat(::dirfd(listing), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
                std::string text(static_cast<std::size_t>(st.st_size), '\0');
                std::size_t done = 0;
                while (done < text.size()) {
                    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                if (done == text.size()) open.journal = decodeJournal(text);
            }
            ::close(fd);
        }
        out.push_back(std::move(open));
    }
    ::closedir(listing);
    return out;
}

std::set<std::string> namesHeldByJournals(const QString& folder) {
    std::set<std::string> held;
    for (const OpenJournal& open : openJournals(folder)) {
        const std::string name = QFile::encodeName(open.name).toStdString();
        held.insert(name);
        // A journal that cannot be read still holds the dump its name pairs with.
        held.insert(name.substr(0, name.size() - kJournalSuffix.size()) + std::string(kDumpSuffix));
        if (open.journal) held.insert(open.journal->dumpName);
    }
    return held;
}

int createDumpFile(const QString& folder, QString& name) {
    const int dir = openFolder(folder);
    if (dir < 0) return -1;
    const std::set<std::string> held = namesHeldByJournals(folder);
    int fd = -1;
    for (int n = 0; fd < 0 && n < 100; ++n) {
        const std::string candidate = n == 0 ? "CD.DMP" : "CD-" + std::to_string(n) + ".DMP";
        if (held.count(candidate) != 0 || held.count(candidate.substr(0, candidate.size() - 4) + ".JNL") != 0)
            continue;
        // A dump no journal holds is an earlier run's finished copy: it is replaced, and the
        // new file is made new, never opened through whatever has the name.
        if (::unlinkat(dir, candidate.c_str(), 0) != 0 && errno != ENOENT) continue;
        fd = ::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) name = QFile::decodeName(candidate.c_str());
        else if (errno != EEXIST) break;
    }
    ::close(dir);
    return fd;
}

}  // namespace slabwise
