/*
 * Supplies the device, gauge and image-file steps that a burn run calls around its own write loop.
 * An image is opened and measured before the write, and measuring leaves the file at its start, so
 * the same handle can be read straight on. The two refusal tests return a message to show, or
 * nullopt to go ahead. No state is kept between calls: handles, files and the gauge belong to the
 * caller.
 */
#include "kilnstick/burnroad.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <QFile>

#include <QCoreApplication>
#include <QProgressBar>

#include "common/kvcmd.h"

namespace kilnstick {

namespace {
// The interface detail is fetched into a buffer of this size; an interface whose detail does
// not fit is passed over.
constexpr uint32_t kDetailBufferBytes = 1024;
}  // namespace

bool restartDeviceInterface(uint32_t driveType, std::u16string_view interfacePath) {
    platform::InterfaceClass cls;
    switch (driveType) {
    case kv::kDriveRemovable:
    case kv::kDriveFixed:
        cls = platform::InterfaceClass::Disk;
        break;
    case kv::kDriveCdrom:
        cls = platform::InterfaceClass::Cdrom;
        break;
    default:
        return false;
    }
    platform::Platform& p = platform::current();
    const std::optional<std::vector<platform::InterfaceEntry>> present = p.presentInterfaces(cls);
    if (!present) return false;
    for (const platform::InterfaceEntry& entry : *present) {
        if (entry.detailSize == 0 || entry.detailSize > kDetailBufferBytes) continue;
        if (entry.path != interfacePath) continue;  // exact, letter case included
        p.restartDevice(entry.devnode);
        // True means that a matching interface was found; the outcome of the restart itself is not
        // looked at.
        return true;
    }
    return false;
}

bool restartDeviceInterface(const kv::DriveRecord& drive) {
    return restartDeviceInterface(drive.driveType,
                                  std::u16string_view(drive.interfacePath, kv::fieldLength(drive.interfacePath)));
}

std::optional<kv::KilnstickText> writeProtectRefusal(platform::DeviceHandle& handle, const kv::DriveRecord& drive,
                                                     unsigned discNumber) {
    const auto record = kv::readSettingsRecord(handle, kv::kSettingsIdMedia, drive.pmIndex);
    if (!record) return kv::KilnstickText::MSG0J;
    if (kv::isDiscFixed(record->data(), discNumber)) return kv::KilnstickText::MSG0I;
    return std::nullopt;
}

std::optional<kv::KilnstickText> capacityRefusal(uint64_t areaBytes, uint64_t bytes,
                                                 kv::KilnstickText sizeMessage) {
    if (areaBytes < kCdAreaFloorBytes) return kv::KilnstickText::MSG0H;
    // With an area of exactly 721420288 bytes the floor test passes, and the largest count
    // accepted is 721420287.
    if (bytes >= areaBytes) return sizeMessage;
    return std::nullopt;
}

void startGauge(QProgressBar& gauge) {
    gauge.setRange(0, 100);
    gauge.setValue(0);
}

void setGauge(QProgressBar& gauge, int64_t progress) {
    // Clamped while still 64 bits wide, so a huge progress value ends at the maximum instead of
    // wrapping in the cast to int.
    gauge.setValue(static_cast<int>(std::clamp<int64_t>(progress, gauge.minimum(), gauge.maximum())));
}

void gaugeStep(QProgressBar& gauge, int64_t progress) {
    setGauge(gauge, progress);
    // Handlers of waiting events run inside this call, in the middle of the caller's loop.
    QCoreApplication::processEvents();
}

bool endsInIso(const QString& name) { return name.right(3).toUpper() == QLatin1String("ISO"); }

namespace {

// Opens without blocking on a pipe, keeps only regular files, and hands the descriptor
// to a buffered file in blocking mode.
BufferedFile openRegular(const QString& name, int flags, const char* mode, bool empty) {
    const QByteArray path = QFile::encodeName(name);
    const int fd = ::open(path.constData(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The tests run left to right and stop at the first failure, so ftruncate is reached only for
    // a regular file.
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!empty || ::ftruncate(fd, 0) == 0) &&
                        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    std::FILE* file = usable ? ::fdopen(fd, mode) : nullptr;
    // Once fdopen succeeds the stream owns the descriptor; only without a stream must it be closed
    // here.
    if (file == nullptr) ::close(fd);
    return BufferedFile(file);
}

}  // namespace

BufferedFile openImageForReading(const QString& name) { return openRegular(name, O_RDONLY, "rb", false); }

// The size is cut only once the name proved to be a regular file.
BufferedFile openImageForWriting(const QString& name) { return openRegular(name, O_WRONLY | O_CREAT, "wb", true); }

std::optional<uint64_t> measureImage(std::FILE* file) {
    if (::fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
    const off_t size = ::ftello(file);
    std::rewind(file);
    if (size < 0) return std::nullopt;
    return static_cast<uint64_t>(size);
}

bool closeImage(BufferedFile& file) {
    if (!file) return true;
    // Both are asked before fclose, which ends the stream; ferror also reports a write that failed
    // earlier.
    const bool flushed = std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0;
    // fclose stands first so that it runs even after a failed flush, and release() keeps the
    // deleter from closing the file again.
    return std::fclose(file.release()) == 0 && flushed;
}

}  // namespace kilnstick
