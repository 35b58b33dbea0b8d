// Pieces that every burn flow of the window shares: the device restart after a success,
// the result text, the write-protect and capacity tests, the gauge step and the ISO
// name test. Plain functions; each flow keeps its own order of steps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include <QString>

#include "base/kvtypes.h"
#include "common/watchedhandle.h"
#include "platform/platform.h"
#include "resources/kilnstick_language.h"

class QProgressBar;

namespace kilnstick {

// One write command moves at most 128 sectors; a piece is that much.
constexpr uint32_t kPieceBytes = 65536;
constexpr uint32_t kPieceSectors = kPieceBytes / kv::kSectorSize;
// Smallest emulated disc a single-disc burn accepts (688 MiB).
constexpr uint64_t kCdAreaFloorBytes = 721420288;
// The CD-ROM image area of the drive.
constexpr uint8_t kCdImageArea = kv::kKindCdrom;

// Restarts the present disk (drive types 2, 3) or CD-ROM (5) interface whose path is
// exactly interfacePath, so that the system takes up the rewritten disc. False when the
// type has no interface class, the class cannot be listed or no interface has the path.
bool restartDeviceInterface(uint32_t driveType, std::u16string_view interfacePath);
// The same for a drive record's type and path.
bool restartDeviceInterface(const kv::DriveRecord& drive);

// The one message a run ends with: the first failure stays, success only while nothing
// failed, and the restart only after success. The outcome is kept apart from the text,
// since a language file may give a failure and success the same words.
class BurnResult {
public:
    explicit BurnResult(QString successText) : success_(std::move(successText)) {}

    void fail(const QString& message) {
        if (outcome_ != Outcome::Open) return;
        outcome_ = Outcome::Failed;
        text_ = message;
    }
    void succeed() {
        if (outcome_ != Outcome::Open) return;
        outcome_ = Outcome::Succeeded;
        text_ = success_;
    }
    bool failed() const { return outcome_ == Outcome::Failed; }
    bool succeeded() const { return outcome_ == Outcome::Succeeded; }
    // A success that did not hold after all (the file did not close) becomes a failure.
    void revokeSuccess(const QString& message) {
        if (!succeeded()) return;
        outcome_ = Outcome::Failed;
        text_ = message;
    }
    const QString& text() const { return text_; }

private:
    enum class Outcome : uint8_t { Open, Failed, Succeeded };
    QString success_;
    QString text_;
    Outcome outcome_ = Outcome::Open;
};

// The write-protect test of disc discNumber (1 to 6; other numbers are never fixed):
// nullopt when it may be written. A disc with the fixed mark in settings record 5 is
// refused as write-protected; a settings area that cannot be read as a drive read
// error, since nothing then says the disc is free. A missing record means not fixed.
std::optional<kv::KilnstickText> writeProtectRefusal(platform::DeviceHandle& handle, const kv::DriveRecord& drive,
                                                     unsigned discNumber);

// A run's drive handle, watched so that a stick that has gone or stopped answering gets
// nothing more (the closing handshake included); empty when the drive did not open.
inline std::unique_ptr<kv::WatchedHandle> watchDrive(platform::Handle handle) {
    return handle ? std::make_unique<kv::WatchedHandle>(std::move(handle)) : nullptr;
}

// The capacity tests of a single-disc write: the floor first, then bytes that do not
// fit (equal counts as too large). nullopt when the data may be written.
std::optional<kv::KilnstickText> capacityRefusal(uint64_t areaBytes, uint64_t bytes,
                                                 kv::KilnstickText sizeMessage);

// MaxValue 100 and Progress 0, as a run's gauge starts.
void startGauge(QProgressBar& gauge);
// Sets the gauge (a value outside its range is held at the nearer end) and lets the message
// loop run.
void gaugeStep(QProgressBar& gauge, int64_t progress);
// The same without the message loop.
void setGauge(QProgressBar& gauge, int64_t progress);

// The last three characters (the whole text when shorter), upper-cased, read "ISO";
// no dot is asked for.
bool endsInIso(const QString& name);

// A buffered image file, closed by its destructor unless closed earlier.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using BufferedFile = std::unique_ptr<std::FILE, FileCloser>;

// An existing regular file opened for reading ("rb"). Empty for anything else: a missing
// file, a folder, or a pipe or device that would block the run or never end.
BufferedFile openImageForReading(const QString& name);
// A regular file created or emptied for writing ("wb"). Empty when that cannot be done,
// also for a pipe or device in the name's place.
BufferedFile openImageForWriting(const QString& name);
// The size of an open image: its position at the end; the file is rewound. nullopt when
// the end cannot be found.
std::optional<uint64_t> measureImage(std::FILE* file);
// Closes the file and tells whether everything written reached it.
bool closeImage(BufferedFile& file);

}  // namespace kilnstick
