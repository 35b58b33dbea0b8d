#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "base/kvtypes.h"
#include "platform/linux/codepage.h"
#include "platform/linux/mounts.h"
#include "platform/linux/rawio_helper.h"
#include "platform/linux/rawio_protocol.h"
#include "platform/linux/registry_ini.h"
#include "platform/linux/udev_monitor.h"
#include "platform/linux/version_note.h"

namespace linuxplat {
namespace {

namespace fs = std::filesystem;
using platform::IoResult;

constexpr std::u16string_view kLanguageKey = u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";
constexpr std::u16string_view kProbeKey = u"SYSTEM\\ControlSet001\\Control\\Nls\\Language";

// Folds A to Z only, independent of the user's locale, because registry key and value names ignore
// case.
bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The result points into the caller's text and must not outlive it.
std::u16string_view trimKey(std::u16string_view key) {
    while (!key.empty() && key.front() == u'\\') key.remove_prefix(1);
    while (!key.empty() && key.back() == u'\\') key.remove_suffix(1);
    return key;
}

// Both spellings of the key lead to the same answer, with or without outer backslashes and in
// either case.
bool isLanguageKey(std::u16string_view key) {
    key = trimKey(key);
    return equalsIgnoringAsciiCase(key, kLanguageKey) || equalsIgnoringAsciiCase(key, kProbeKey);
}

// An empty variable counts as unset, so it cannot produce an empty folder where a fallback exists.
std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// An open drive, interface or hub. Query-only opens hold no descriptor: sysfs answers
// their questions, and pass-through on them is refused as it is on Windows.
class LinuxHandle : public platform::DeviceHandle {
public:
    LinuxHandle(int fd, std::optional<uint32_t> number, std::optional<uint32_t> bus,
                std::map<uint32_t, std::u16string> ports)
        : fd_(fd), number_(number), bus_(bus), ports_(std::move(ports)) {}
    ~LinuxHandle() override {
        if (fd_ >= 0) ::close(fd_);
        if (scsiFd_ >= 0) ::close(scsiFd_);
        if (diskFd_ >= 0) ::close(diskFd_);
    }

    // Commands go to the whole disk (sd and sr refuse them on a partition), and through
    // the helper when the kernel keeps them from this process. `diskUnit` is the node of
    // the same stick's disk unit when this is its CD-ROM unit.
    void setScsiPath(int wholeDiskFd, std::shared_ptr<RawioHelper> helper, std::string node = {},
                     std::string diskUnit = {}) {
        scsiFd_ = wholeDiskFd;
        node_ = std::move(node);
        helper_ = std::move(helper);
        diskUnit_ = std::move(diskUnit);
    }

    IoResult passThrough(const platform::PassThrough& r) override {
        const int fd = scsiFd_ >= 0 ? scsiFd_ : fd_;
        if (fd < 0) return {false, platform::kErrorAccessDenied};
        unsigned char sense[32] = {};
        std::optional<sg_io_hdr_t> io = sgRequest(r, sense, sizeof sense);
        if (!io) return {false, platform::kErrorInvalidParameter};
        if (!viaHelper_) {
            int rc;
            do {
                rc = ::ioctl(fd, SG_IO, &*io);
            } while (rc < 0 && errno == EINTR);
            if (rc == 0) return sgOutcome(*io, r.direct);
            // The kernel's command filter: only a process without the right may ask the helper.
            if (errno != EPERM || !helper_ || rawio::hasRawioCapability()) return {false, errorFromErrno(errno)};
            viaHelper_ = true;
        }
        rawio::Refusal refusal = rawio::Refusal::None;
        IoResult result = helper_->passThrough(fd, r, &refusal);
        if (refusal == rawio::Refusal::NeedsDiskUnit && !diskUnit_.empty()) {
            // The stick's layout and disk areas are the disk unit's: they go through its
            // node, opened with this user's own rights to it.
            if (diskFd_ < 0) diskFd_ = ::open(diskUnit_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (diskFd_ < 0) return {false, errorFromErrno(errno)};
            result = helper_->passThrough(diskFd_, r, &refusal);
        }
        if (refusal != rawio::Refusal::None && !refusalReported_) {
            refusalReported_ = true;
            std::fprintf(stderr, "kvpassthrough refused a command on %s: %s\n",
                         node_.empty() ? "a device" : node_.c_str(), rawio::refusalText(refusal));
        }
        return result;
    }

    std::optional<uint32_t> storageDeviceNumber() override { return number_; }
    std::optional<uint32_t> adapterBusType() override { return bus_; }

    // Only handles opened on a USB device have ports; for others the map is empty and each query
    // gives nullopt.
    std::optional<std::u16string> connectionDriverKey(uint32_t connection) override {
        auto it = ports_.find(connection);
        if (it == ports_.end()) return std::nullopt;
        return it->second;
    }

    // Repeats pread until the length is reached, as one call may return less. The end of the
    // medium is a success with a smaller count: asking for 4096 bytes with 2048 left gives true
    // and bytesRead 2048, so callers must check both. On an error, bytesRead keeps what had
    // arrived before it.
    IoResult read(uint64_t offset, void* buffer, uint32_t length, uint32_t& bytesRead) override {
        bytesRead = 0;
        if (fd_ < 0) return {false, platform::kErrorAccessDenied};
        auto* out = static_cast<uint8_t*>(buffer);
        while (bytesRead < length) {
            ssize_t n = ::pread(fd_, out + bytesRead, length - bytesRead, static_cast<off_t>(offset + bytesRead));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {false, errorFromErrno(errno)};
            if (n == 0) break;  // the end of the medium
            bytesRead += static_cast<uint32_t>(n);
        }
        return {true, 0};
    }

private:
    int fd_;
    int scsiFd_ = -1;
    std::shared_ptr<RawioHelper> helper_;
    std::string node_;
    std::string diskUnit_;
    int diskFd_ = -1;
    bool viaHelper_ = false;
    bool refusalReported_ = false;
    std::optional<uint32_t> number_;
    std::optional<uint32_t> bus_;
    std::map<uint32_t, std::u16string> ports_;
};

// Holds an instance name for as long as it lives. With -1 it holds nothing and merely lets the
// program run.
class FileGuard : public platform::InstanceGuard {
public:
    explicit FileGuard(int fd) : fd_(fd) {}
    ~FileGuard() override {
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    }

private:
    int fd_;
};

class LinuxPlatform : public platform::Platform {
public:
    explicit LinuxPlatform(LinuxOptions o) : options_(std::move(o)), view_(options_.roots) {
        if (options_.home.empty()) options_.home = envOr("HOME", "");
        if (options_.configHome.empty())
            options_.configHome = envOr("XDG_CONFIG_HOME", options_.home.empty() ? "" : (options_.home / ".config").string());
        if (options_.runtimeDir.empty())
            options_.runtimeDir = envOr("XDG_RUNTIME_DIR", "/tmp/kvtools-" + std::to_string(::getuid()));
        if (options_.messagesLocale.empty()) options_.messagesLocale = messagesLocale();
        if (options_.ctypeLocale.empty()) options_.ctypeLocale = ctypeLocale();
        codePage_ = std::make_unique<CodePage>(codePageFor(options_.ctypeLocale));
        registry_ = std::make_unique<IniRegistry>(options_.configHome / "kvtools" / "registry.ini");
        if (options_.rawioHelper) helper_ = options_.rawioHelper;
        if (!options_.processHasRawio) options_.processHasRawio = rawio::hasRawioCapability;
        view_.rescan();
    }

    // --- drives and devices
    platform::OpenResult open(std::u16string_view path, platform::Access access, platform::Share,
                              bool) override {
        std::string p = toUtf8(path);
        // "\\.\X:": the volume of a letter.
        if (path.size() == 6 && path.substr(0, 4) == u"\\\\.\\" && path[5] == u':') {
            const BlockDevice* b = view_.volume(upperLetter(path[4]));
            if (b == nullptr) return {nullptr, platform::kErrorFileNotFound};
            return openBlock(*b, access);
        }
        std::string usbPrefix = view_.usbDevicesDir().string() + "/";
        if (p.rfind(usbPrefix, 0) == 0) {
            std::string name = p.substr(usbPrefix.size());
            if (view_.usb(name) == nullptr) return {nullptr, platform::kErrorFileNotFound};
            std::map<uint32_t, std::u16string> ports;
            for (uint32_t port = 1; port < 32; ++port)
                if (auto key = view_.hubPortDriverKey(name, port)) ports[port] = *key;
            return {std::make_unique<LinuxHandle>(-1, std::nullopt, std::nullopt, std::move(ports)), 0};
        }
        std::string devPrefix = view_.roots().dev.string() + "/";
        if (p.rfind(devPrefix, 0) == 0) {
            // A unit that arrived since the last look is still a unit, with its stick's other unit.
            if (view_.block(p.substr(devPrefix.size())) == nullptr) view_.rescan();
            if (const BlockDevice* b = view_.block(p.substr(devPrefix.size())); b != nullptr && !b->partition)
                return openBlock(*b, access);
        }
        // Anything else (an image file, a device the view does not know): opened as it is.
        if (access == platform::Access::None) {
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0) return {nullptr, errorFromErrno(errno)};
            return {std::make_unique<LinuxHandle>(-1, std::nullopt, std::nullopt, std::map<uint32_t, std::u16string>{}), 0};
        }
        int fd = openNode(p, access);
        if (fd < 0) return {nullptr, errorFromErrno(errno)};
        auto handle = std::make_unique<LinuxHandle>(fd, std::nullopt, std::nullopt, std::map<uint32_t, std::u16string>{});
        handle->setScsiPath(-1, helper_);
        return {std::move(handle), 0};
    }

    std::vector<char16_t> logicalDrives() override {
        // Letters are read from a fresh scan, so drives plugged in since the last call are
        // included.
        view_.rescan();
        return view_.letters();
    }
    uint32_t driveType(char16_t letter) override { return view_.driveType(upperLetter(letter)); }
    std::optional<std::u16string> dosDeviceTarget(char16_t letter) override {
        const BlockDevice* b = view_.volume(upperLetter(letter));
        if (b == nullptr) return std::nullopt;
        // The name's digits follow "fd", so fd0 becomes \Device\Floppy0. The min keeps substr from
        // throwing on a name shorter than two characters.
        if (b->diskMajor == 2)  // fd0
            return u"\\Device\\Floppy" + fromUtf8(b->name.substr(std::min<std::size_t>(2, b->name.size())));
        return fromUtf8((view_.roots().dev / b->name).string());
    }
    // Only the letter counts: the volume that holds "/" is C:.
    std::u16string systemDirectory() override { return u"C:\\"; }

    std::optional<std::vector<platform::InterfaceEntry>> presentInterfaces(platform::InterfaceClass cls) override {
        view_.rescan();
        return view_.interfaces(cls);
    }
    std::optional<std::u16string> deviceProperty(uint32_t devnode, platform::DeviceProperty property) override {
        // Any property other than the friendly name is answered with the driver key.
        return property == platform::DeviceProperty::FriendlyName ? view_.friendlyName(devnode)
                                                                  : view_.driverKey(devnode);
    }
    std::optional<uint32_t> parentDevnode(uint32_t devnode) override { return view_.parent(devnode); }
    std::optional<std::u16string> instanceId(uint32_t devnode) override { return view_.instanceId(devnode); }

    // Linux has no restart a USB device could see: the device presents its new medium and
    // capacity with a unit attention, and the kernel takes them up when a unit is opened
    // (removable disks and CD-ROMs check for a changed medium on every open). A SCSI
    // rescan, where this user may ask for one, reads the capacity again as well.
    bool restartDevice(uint32_t devnode) override {
        // Succeeds if either the rescan was accepted or at least one of the unit's block nodes
        // could be opened; each alone makes the kernel look again.
        auto path = view_.devnodePath(devnode);
        std::error_code ec;
        if (!path || !fs::is_regular_file(*path / "rescan", ec)) return false;  // not a SCSI device
        bool noticed = false;
        if (std::ofstream rescan(*path / "rescan"); rescan) {
            rescan << "1\n";
            // The stream buffers its text, so a refused write may show only when close() flushes
            // it. The state is therefore tested after closing.
            rescan.close();
            noticed = static_cast<bool>(rescan);
        }
        // If the device has no block folder, the error code makes this an empty loop instead of an
        // exception.
        for (const auto& unit : fs::directory_iterator(*path / "block", ec)) {
            int fd = openNode((view_.roots().dev / unit.path().filename()).string(), platform::Access::Read);
            if (fd >= 0) {
                ::close(fd);
                noticed = true;
            }
        }
        return noticed;
    }

    std::vector<std::u16string> mountedVolumes(uint32_t usbDevnode) override {
        view_.rescan();
        // An unknown devnode has no path and gives an empty list, the same answer as a device with
        // nothing mounted.
        auto path = view_.devnodePath(usbDevnode);
        return path ? mountedVolumesOf(view_, *path) : std::vector<std::u16string>{};
    }

    // --- shell services
    std::optional<std::u16string> templatesFolder() override {
        if (options_.home.empty()) return std::nullopt;
        return fromUtf8(xdgTemplatesFolder(options_.home, options_.configHome).string());
    }
    std::u16string programFolder() override { return fromUtf8(programPath().parent_path().string()); }
    std::u16string programFile() override { return fromUtf8(programPath().string()); }
    std::optional<std::array<uint16_t, 4>> fileVersion(std::u16string_view path) override {
        return readVersionNote(fs::path(toUtf8(path)));
    }
    // The tools ask for the version only to decide whether the system raised their rights
    // from the program's manifest (6.0 on) or they must probe the rights themselves. Linux
    // raises no program's rights, so it answers as the last system before.
    std::optional<platform::OsVersion> osVersion() override { return platform::OsVersion{5, 1}; }

    std::optional<std::u16string> readRegistryString(platform::Hive hive, std::u16string_view key,
                                                     std::u16string_view value) override {
        if (hive == platform::Hive::LocalMachine && isLanguageKey(key))
            return equalsIgnoringAsciiCase(value, u"Default")
                       ? std::optional<std::u16string>(languageCodeFor(options_.messagesLocale))
                       : std::nullopt;
        return registry_->read(registrySection(hivePrefix(hive), key), value);
    }
    // The machine hive holds only what the system derives; values of the user go to the INI file.
    bool writeRegistryString(platform::Hive hive, std::u16string_view key, std::u16string_view value,
                             std::u16string_view data) override {
        if (hive != platform::Hive::CurrentUser) return false;
        return registry_->write(registrySection(hivePrefix(hive), key), value, data);
    }
    uint32_t probeRegistryWrite(platform::Hive hive, std::u16string_view) override {
        if (hive == platform::Hive::CurrentUser) return 0;
        return stickRights();
    }
    std::optional<HelperProblem> helperProblem() override {
        if (options_.processHasRawio() || helper_->usable()) return std::nullopt;
        HelperProblem problem;
        problem.helper = fromUtf8(helper_->program().string());
        switch (helperCause(helper_->program())) {
            case HelperCause::NosuidMount: problem.cause = HelperProblem::Cause::NosuidMount; break;
            case HelperCause::NoNewPrivileges: problem.cause = HelperProblem::Cause::NoNewPrivileges; break;
            case HelperCause::Missing: return std::nullopt;  // no helper: the rights message says it all
            default: problem.cause = HelperProblem::Cause::NoFileCapability; break;
        }
        return problem;
    }
    uint32_t ansiCodePage() override { return codePage_->number(); }
    std::u16string ansiToWide(std::string_view bytes) override { return codePage_->toWide(bytes); }
    std::string wideToAnsi(std::u16string_view text) override { return codePage_->toAnsi(text); }

    // Returns null in one case only, when another holder has the lock. All other failures give a
    // guard that holds nothing, so callers must treat null as "already running" and not as a
    // general error.
    std::unique_ptr<platform::InstanceGuard> acquireInstance(std::u16string_view name) override {
        std::error_code ec;
        // Its error is not examined, because the lstat below fails if there is no folder.
        fs::create_directories(options_.runtimeDir, ec);
        // A lock folder that another user could have made (the /tmp fallback) must be ours
        // alone, or that user could hold the name and keep the program from starting.
        struct stat folder {};
        // lstat does not follow a symbolic link, so a link in the folder's place fails the
        // directory test.
        if (::lstat(options_.runtimeDir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
            folder.st_uid != ::getuid())
            return std::make_unique<FileGuard>(-1);
        // Any group or other permission is taken away: 0755 becomes 0700, while a folder already
        // at 0700 is left as it is.
        if ((folder.st_mode & 077) != 0 && ::chmod(options_.runtimeDir.c_str(), 0700) != 0)
            return std::make_unique<FileGuard>(-1);
        std::string leaf;
        // The name becomes one path component: "a/b" gives a_b.lock, inside the folder.
        for (char c : toUtf8(name)) leaf += (c == '/' || c == '\0') ? '_' : c;
        if (leaf.empty() || leaf == "." || leaf == "..") leaf = "_" + leaf;
        fs::path file = options_.runtimeDir / (leaf + ".lock");
        // Only another holder refuses the name; a lock that cannot be made, as a mutex that
        // cannot be created, lets this instance run unguarded.
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::make_unique<FileGuard>(-1);
        // LOCK_NB makes a held lock fail at once instead of waiting for the other instance to end.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Read before close(), which may change errno.
            const bool held = errno == EWOULDBLOCK;
            ::close(fd);
            return held ? nullptr : std::make_unique<FileGuard>(-1);
        }
        // The guard now owns the lock. The kernel releases it when the process ends, even by a
        // crash, so a lock file left behind does not block the next start.
        return std::make_unique<FileGuard>(fd);
    }

    // --- time
    platform::LocalTime localTime() override {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::tm tm{};
        ::localtime_r(&now.tv_sec, &tm);
        // The C fields count years from 1900 and months from 0, hence the additions; weekdays
        // start with Sunday as 0 in both forms. Nanoseconds are cut to milliseconds: 987654321
        // gives 987.
        return {static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
                static_cast<uint16_t>(tm.tm_mday),        static_cast<uint16_t>(tm.tm_wday),
                static_cast<uint16_t>(tm.tm_hour),        static_cast<uint16_t>(tm.tm_min),
                static_cast<uint16_t>(tm.tm_sec),         static_cast<uint16_t>(now.tv_nsec / 1000000)};
    }
    void sleepMs(uint32_t milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

    // --- notifications
    void setDeviceChangeListener(std::function<void(const platform::DeviceChange&)> listener) override {
        // Replaces any earlier listener. It is not called from here: changes reach it when
        // pollNotifications runs, on that caller's thread.
        listener_ = std::move(listener);
        startMonitor();
    }
    // Lets an event loop wait for changes before calling pollNotifications. It is -1 when no
    // monitor could be opened.
    int notificationFd() override {
        startMonitor();
        return monitor_ ? monitor_->fd() : -1;
    }
    void pollNotifications() override {
        if (!monitor_) return;
        // Takes events until none is left, so one wake-up handles a whole burst. Events that
        // translate to nothing, or arrive with no listener set, are dropped.
        while (auto event = monitor_->next())
            if (auto change = translateUevent(*event); change && listener_) listener_(*change);
    }

private:
    static char16_t upperLetter(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
    static std::u16string hivePrefix(platform::Hive hive) {
        return hive == platform::Hive::LocalMachine ? u"HKEY_LOCAL_MACHINE" : u"HKEY_CURRENT_USER";
    }
    static fs::path programPath() {
        // If the link cannot be read the path is empty, and the program's file and folder then
        // come back as empty texts.
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : exe;
    }

    static int openNode(const std::string& path, platform::Access access) {
        // O_NONBLOCK lets a drive without a medium be opened, so that it can still be sent
        // commands. Any access other than ReadWrite opens read-only.
        int flags = (access == platform::Access::ReadWrite ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
        int fd;
        do {
            fd = ::open(path.c_str(), flags);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }

    // Queries need no descriptor; reads and pass-through open the disk's node. Share
    // modes and unbuffered opens have no counterpart: SG_IO bypasses the page cache.
    platform::OpenResult openBlock(const BlockDevice& b, platform::Access access) {
        std::optional<uint32_t> number = SysfsView::deviceNumber(b);
        std::optional<uint32_t> bus = view_.busType(b);
        int fd = -1;
        if (access != platform::Access::None) {
            fd = openNode((view_.roots().dev / b.name).string(), access);
            if (fd < 0) return {nullptr, errorFromErrno(errno)};
        }
        auto handle = std::make_unique<LinuxHandle>(fd, number, bus, std::map<uint32_t, std::u16string>{});
        if (fd >= 0)
            handle->setScsiPath(b.partition ? openNode((view_.roots().dev / b.disk).string(), access) : -1, helper_,
                                (view_.roots().dev / b.disk).string(), b.cdrom ? diskUnitOf(b) : std::string());
        return {std::move(handle), 0};
    }

    // The node of the disk unit of the USB device that holds this CD-ROM unit.
    std::string diskUnitOf(const BlockDevice& cdrom) const {
        if (cdrom.usbDevice.empty()) return {};
        for (const BlockDevice& b : view_.blocks())
            if (!b.partition && !b.cdrom && b.usbDevice == cdrom.usbDevice) return (view_.roots().dev / b.name).string();
        return {};
    }

    // The administrator rights the tools probe for are, here, the rights to send the
    // controller's commands to the KV sticks present now: the capability (root has it) or
    // the installed helper, and write access to each unit of each stick. Other USB devices
    // are not judged; a stick whose disk is write-protected is reported as such.
    uint32_t stickRights() {
        view_.rescan();  // the units present now, not those of the last discovery
        bool denied = false, writeProtected = false, anyStick = false;
        for (const BlockDevice& b : view_.blocks()) {
            if (b.partition || !isKvStick(b.usbDevice)) continue;
            anyStick = true;
            if (!b.cdrom && readSysLine(view_.roots().sys / "block" / b.name / "ro") == "1") {
                writeProtected = true;
                continue;
            }
            int fd = openNode((view_.roots().dev / b.name).string(), platform::Access::ReadWrite);
            if (fd >= 0)
                ::close(fd);
            else if (errno == EROFS)
                writeProtected = true;
            else
                denied = true;
        }
        if (!anyStick) return 0;
        if (!options_.processHasRawio() && !helper_->usable()) return platform::kErrorAccessDenied;
        if (denied) return platform::kErrorAccessDenied;
        return writeProtected ? platform::kErrorWriteProtect : 0;
    }

    bool isKvStick(const fs::path& usbDevice) const {
        if (usbDevice.empty()) return false;
        std::string vendor = readSysLine(usbDevice / "idVendor");
        for (char& c : vendor) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return vendor == KV_USB_VENDOR_ID_TEXT;
    }

    static std::string readSysLine(const fs::path& file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        return line;
    }

    // Opens the monitor on first need and only once. The flag is set before the attempt, so a
    // failure is not repeated at each call. The options may supply another event source.
    void startMonitor() {
        if (!monitor_ && !monitorTried_) {
            monitorTried_ = true;
            monitor_ = options_.openUevents ? options_.openUevents() : UdevMonitor::open();
        }
    }

    // Declared before the view, which is constructed from its roots; members are initialised in
    // order of declaration.
    LinuxOptions options_;
    SysfsView view_;
    std::unique_ptr<CodePage> codePage_;
    std::unique_ptr<IniRegistry> registry_;
    std::unique_ptr<UeventSource> monitor_;
    bool monitorTried_ = false;
    // Shared ownership lets a handle go on using the helper after the platform object is gone.
    std::shared_ptr<RawioHelper> helper_ = std::make_shared<RawioHelper>(rawioHelperPath(programPath().parent_path()));
    std::function<void(const platform::DeviceChange&)> listener_;
};

}  // namespace

// Folds errno values into the few codes that callers compare against. A busy device reads as
// access denied, and a value not listed, such as ENOMEM, as a general failure.
uint32_t errorFromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV: return platform::kErrorFileNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
        case EBUSY: return platform::kErrorAccessDenied;
        case EBADF: return platform::kErrorInvalidHandle;
        case ENOMEDIUM: return platform::kErrorNotReady;
        case EINVAL:
        case EFAULT:
        case ENOTTY: return platform::kErrorInvalidParameter;
        case ETIMEDOUT: return platform::kErrorSemTimeout;
        case EIO: return platform::kErrorIoDevice;
        default: return platform::kErrorGenFailure;
    }
}

// Reads the user's folder list line by line. The last usable line wins, unusable ones are skipped,
// and a missing file reads as no lines, which leaves home/Templates.
fs::path xdgTemplatesFolder(const fs::path& home, const fs::path& configHome) {
    fs::path fallback = home / "Templates";
    std::ifstream in(configHome / "user-dirs.dirs");
    fs::path found;
    for (std::string line; std::getline(in, line);) {
        std::size_t start = line.find_first_not_of(" \t");
        // 18 is the length of "XDG_TEMPLATES_DIR=". Leading blanks are allowed, and a commented
        // line fails the comparison because its first character is '#'.
        if (start == std::string::npos || line.compare(start, 18, "XDG_TEMPLATES_DIR=") != 0) continue;
        std::string value = line.substr(start + 18);
        // The file's own form: a double-quoted path that is absolute or starts with $HOME.
        if (value.size() < 2 || value.front() != '"') continue;
        // The value ends at the next quote, and text after that is ignored. Backslash escapes are
        // not interpreted.
        std::size_t close = value.find('"', 1);
        if (close == std::string::npos) continue;
        value = value.substr(1, close - 1);
        if (value.rfind("$HOME", 0) == 0) {
            // What follows $HOME must be empty or start with a slash, so "$HOMEX" is skipped.
            // "$HOME/Docs" drops the slash before joining, because joining an absolute path would
            // replace home altogether.
            std::string rest = value.substr(5);
            if (!rest.empty() && rest.front() != '/') continue;
            found = rest.empty() ? home : home / rest.substr(1);
        } else if (!value.empty() && value.front() == '/') {
            found = value;
        }
    }
    return found.empty() ? fallback : found;
}

std::unique_ptr<platform::Platform> createLinuxPlatform() { return createLinuxPlatform(LinuxOptions{}); }

// The platform takes its own copy of the options, so the caller's object may go away afterwards.
std::unique_ptr<platform::Platform> createLinuxPlatform(const LinuxOptions& options) {
    return std::make_unique<LinuxPlatform>(options);
}

}  // namespace linuxplat
