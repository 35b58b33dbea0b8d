// The shell services: folders, file versions, registry values, code pages, the single-instance
// guard and the clock.

#include "platform/sim/machine_impl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "kvconfig.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

// The name is held within this process and, through a lock file in the machine's folder,
// against every other program running on the same machine.
class NameGuard : public platform::InstanceGuard {
public:
    // Takes over a name that is already in the set and a descriptor that already holds the lock;
    // acquireInstance does both steps before it builds the guard.
    NameGuard(std::shared_ptr<std::set<std::u16string>> names, std::u16string name, int lockFd)
        : names_(std::move(names)), name_(std::move(name)), lockFd_(lockFd) {}
    ~NameGuard() override {
        // Closing the descriptor drops the flock with it. The lock file itself stays in the folder
        // and is locked again by the next holder.
        names_->erase(name_);
        ::close(lockFd_);
    }

private:
    // Shared with the machine, so the set still exists when a guard is destroyed after the machine
    // that gave it out.
    std::shared_ptr<std::set<std::u16string>> names_;
    std::u16string name_;
    int lockFd_;
};

// Strips backslashes at both ends and keeps the inner ones: "\Software\KV\" becomes "Software\KV".
// Reading and writing both go through here, so the two spellings reach the same key.
std::u16string normalizedKey(std::u16string_view key) {
    std::u16string k(key);
    while (!k.empty() && k.back() == u'\\') k.pop_back();
    while (!k.empty() && k.front() == u'\\') k.erase(k.begin());
    return k;
}

// The registry list stores the hive as this text and compares it exactly, so the two names must
// match the section heads of the registry file.
const char* hiveName(platform::Hive h) { return h == platform::Hive::LocalMachine ? "HKLM" : "HKCU"; }

}  // namespace

void Machine::Impl::sleep(uint32_t ms) {
    // With the fake clock nobody waits: the pause is logged for tests and virtualMs moves on,
    // which also moves localTime.
    if (fakeClock) {
        pauses.push_back(ms);
        virtualMs += ms;
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

platform::CodePage& Machine::Impl::currentCodePage() {
    // Rebuilt when the settings name another code page. The returned reference ends with that
    // rebuild, so use it at once and don't keep it.
    if (!codePage || codePage->number() != settings.codePage)
        codePage = std::make_unique<platform::CodePage>(settings.codePage);
    return *codePage;
}

const std::vector<uint32_t>& Machine::pauses() const { return impl_->pauses; }
void Machine::clearPauses() { impl_->pauses.clear(); }
uint64_t Machine::virtualMilliseconds() const { return impl_->virtualMs; }

std::optional<std::u16string> Machine::templatesFolder() {
    fs::path p = impl_->folder / "home" / "Templates";
    std::error_code ec;
    // The error_code form doesn't throw; a folder that is missing or can't be examined both give
    // nullopt.
    if (!fs::is_directory(p, ec)) return std::nullopt;
    return text::fromUtf8(p.string());
}

std::u16string Machine::programFolder() {
    // A folder from the settings wins over the place the running executable really lies in.
    if (!impl_->settings.programFolder.empty()) return text::fromUtf8(impl_->settings.programFolder.string());
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::u16string() : text::fromUtf8(exe.parent_path().string());
}

std::u16string Machine::programFile() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    if (impl_->settings.programFolder.empty()) return text::fromUtf8(exe.string());
    // Only the folder is replaced. With the folder /opt/kv and the executable /build/app the
    // result is /opt/kv/app.
    return text::fromUtf8((impl_->settings.programFolder / exe.filename()).string());
}

// The path argument is ignored; the version comes from the settings or, if they leave it empty,
// from the built-in one. Missing numbers count as zero, so "1.2" gives 1, 2, 0, 0.
std::optional<std::array<uint16_t, 4>> Machine::fileVersion(std::u16string_view) {
    std::string v = impl_->settings.programVersion.empty() ? std::string(kv::config::kProgramVersion)
                                                           : impl_->settings.programVersion;
    std::array<uint16_t, 4> parts{};
    size_t i = 0, pos = 0;
    // Each round takes the text up to the next dot, and the piece without a dot after it returns
    // the result. The loop therefore runs out only when a dot follows the fourth number.
    while (i < 4) {
        size_t end = v.find('.', pos);
        std::string piece = v.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // At most five digits reach stoul, so it can't throw for range; 65536 to 99999 are refused
        // by the next check.
        if (piece.empty() || piece.size() > 5 || piece.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;  // "none", or any text that is not a version
        unsigned long n = std::stoul(piece);
        if (n > 0xFFFF) return std::nullopt;
        parts[i++] = static_cast<uint16_t>(n);
        if (end == std::string::npos) return parts;
        pos = end + 1;
    }
    return std::nullopt;  // a fifth number
}

std::optional<platform::OsVersion> Machine::osVersion() { return impl_->settings.windowsVersion; }

std::optional<std::u16string> Machine::readRegistryString(platform::Hive hive, std::u16string_view key,
                                                          std::u16string_view value) {
    std::u16string k = normalizedKey(key);
    // The system language is answered from the settings before the stored values are looked at, so
    // a stored value of that name doesn't change it.
    if (hive == platform::Hive::LocalMachine && text::equalsNoCase(value, u"Default") &&
        (text::equalsNoCase(k, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language") ||
         text::equalsNoCase(k, u"SYSTEM\\ControlSet001\\Control\\Nls\\Language")))
        return text::fromUtf8(impl_->settings.languageCode);
    for (const auto& v : impl_->registry)
        if (v.hive == hiveName(hive) && text::equalsNoCase(text::fromUtf8(v.key), k) &&
            text::equalsNoCase(text::fromUtf8(v.name), value))
            return text::fromUtf8(v.data);
    return std::nullopt;
}

bool Machine::writeRegistryString(platform::Hive hive, std::u16string_view key, std::u16string_view value,
                                  std::u16string_view data) {
    // The registry file is made of lines and bracketed sections, so these characters would change
    // its structure when it is read again.
    for (auto part : {key, value, data})
        for (char16_t c : part)
            if (c == u'\n' || c == u'\r' || c == u'[' || c == u']') return false;
    // The first equals sign of a line ends the name. Data may contain one, a name may not.
    for (char16_t c : value)
        if (c == u'=') return false;
    std::string k = text::toUtf8(normalizedKey(key));
    auto& reg = impl_->registry;
    // Kept to undo the change if the file can't be written, so memory and file go on agreeing.
    auto old = reg;
    auto sameKey = [&](const text::RegistryValue& v) {
        return v.hive == hiveName(hive) && text::equalsNoCase(text::fromUtf8(v.key), text::fromUtf8(k));
    };
    auto it = std::find_if(reg.begin(), reg.end(), [&](const text::RegistryValue& v) {
        return sameKey(v) && text::equalsNoCase(text::fromUtf8(v.name), value);
    });
    if (it != reg.end()) {
        it->data = text::toUtf8(data);
    } else {
        // A new value goes right behind the last one of its key, which keeps the key in one
        // section of the file. With keys A, A, B a new A lands at index 2, where base() of the
        // reverse iterator points.
        auto last = std::find_if(reg.rbegin(), reg.rend(), sameKey);
        reg.insert(last == reg.rend() ? reg.end() : last.base(),
                   {hiveName(hive), k, text::toUtf8(value), text::toUtf8(data)});
    }
    if (!text::writeFileAtomic(impl_->folder / text::kRegistryFile, text::formatRegistry(reg), nullptr)) {
        reg = old;
        return false;
    }
    return true;
}

uint32_t Machine::probeRegistryWrite(platform::Hive, std::u16string_view) { return impl_->settings.rightsProbeError; }

uint32_t Machine::ansiCodePage() { return impl_->settings.codePage; }

std::u16string Machine::ansiToWide(std::string_view bytes) { return impl_->currentCodePage().toWide(bytes); }

std::string Machine::wideToAnsi(std::u16string_view textIn) { return impl_->currentCodePage().toAnsi(textIn); }

std::unique_ptr<platform::InstanceGuard> Machine::acquireInstance(std::u16string_view name) {
    auto& names = *impl_->instanceNames;
    // A name already held in the process is refused here, before the lock file is touched.
    if (!names.insert(std::u16string(name)).second) return nullptr;
    std::string leaf;
    // The name becomes part of a file name, so a slash or a zero byte is replaced: "a/b" gives
    // instance-a_b.lock.
    for (char c : text::toUtf8(name)) leaf += (c == '/' || c == '\0') ? '_' : c;
    const fs::path lockFile = impl_->folder / ("instance-" + leaf + ".lock");
    // O_CLOEXEC keeps a started program from inheriting the descriptor and with it the lock;
    // O_NOFOLLOW refuses a symbolic link in place of the lock file.
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The name must then
    // leave the set again, or later tries in this process would be refused for good.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        names.erase(std::u16string(name));
        return nullptr;
    }
    return std::make_unique<NameGuard>(impl_->instanceNames, std::u16string(name), fd);
}

platform::LocalTime Machine::localTime() {
    using namespace std::chrono;
    int64_t ms;
    if (impl_->fakeClock) {
        // Sleeps are the only thing that moves this clock here: after pauses of 1500 ms in all it
        // shows 12:00:01.500.
        ms = 1767268800000LL + static_cast<int64_t>(impl_->virtualMs);  // 2026-01-01 12:00:00 UTC
    } else {
        ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // The fake time is read as UTC, so its fields are the same in every time zone.
    if (impl_->fakeClock) gmtime_r(&secs, &tm);
    else localtime_r(&secs, &tm);
    platform::LocalTime t;
    // struct tm counts years from 1900 and months from 0, hence the two corrections; its weekday
    // starts with 0 for Sunday.
    t.year = static_cast<uint16_t>(tm.tm_year + 1900);
    t.month = static_cast<uint16_t>(tm.tm_mon + 1);
    t.day = static_cast<uint16_t>(tm.tm_mday);
    t.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    t.hour = static_cast<uint16_t>(tm.tm_hour);
    t.minute = static_cast<uint16_t>(tm.tm_min);
    t.second = static_cast<uint16_t>(tm.tm_sec);
    t.millisecond = static_cast<uint16_t>(ms % 1000);
    return t;
}

void Machine::sleepMs(uint32_t milliseconds) { impl_->sleep(milliseconds); }

}  // namespace sim
