// The single-disc flows that move a whole disc image: an image file into an emulated
// disc, an optical disc into an emulated disc, and an emulated disc into an image file.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>

#include "common/kvcmd.h"
#include "common/mediumhelpers.h"
#include "kilnstick/burnroad.h"
#include "kilnstick/mainburn.h"
#include "ui_kilnstick_main.h"

namespace kilnstick {

using kv::KilnstickText;

namespace {

constexpr uint32_t kProbeBytes = 2 * kPieceBytes;

// The chosen item of a list, as a run reads it before its confirmation. A device change
// while the question is open rebuilds the lists; the run then no longer knows its drive.
struct Choice {
    int index = -1;
    QString text;
    bool operator==(const Choice&) const = default;
};
Choice chosen(const QComboBox* list) { return {list->currentIndex(), list->currentText()}; }

// The drive phase of an image-file burn, from the write-protect test to the loop end.
void writeImage(TFm_Main& w, platform::DeviceHandle& drive, const kv::DriveRecord& target, const DriveListRow& row,
                std::FILE* image, BurnResult& result) {
    if (auto refusal = writeProtectRefusal(drive, target, row.discNumber)) return result.fail(w.text(*refusal));

    const std::optional<uint64_t> measured = measureImage(image);
    const int64_t imageSize = measured ? static_cast<int64_t>(*measured) : -1;  // -1 fits no disc
    if (auto refusal = capacityRefusal(row.areaBytes, static_cast<uint64_t>(imageSize), KilnstickText::MSG0M))
        return result.fail(w.text(*refusal));
    // An empty file would end in "success" with the disc unchanged.
    if (imageSize == 0) return result.fail(w.text(KilnstickText::MSG0K));
    const auto sectorsPerPercent = static_cast<uint32_t>(static_cast<uint64_t>(imageSize) / 512 / 100);

    QProgressBar& gauge = *w.form().ProgressBar;
    startGauge(gauge);
    w.setBTNEnable(0);
    uint32_t cursor = row.discStartSector;
    std::vector<uint8_t> piece(kPieceBytes, 0);
    // Never more than was measured: a file that grows under the run must not spill into
    // the disc behind this one.
    uint64_t left = static_cast<uint64_t>(imageSize);
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, kPieceBytes));
        const std::size_t got = std::fread(piece.data(), 1, want, image);
        if (got == 0) break;
        // The last sector goes out whole: past the image it holds zeros, not the piece before.
        std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got), piece.end(), uint8_t{0});
        if (!kv::writeAreaSectors(drive, piece.data(), cursor, static_cast<uint32_t>(got), target.pmIndex,
                                  kCdImageArea)) {
            result.fail(w.text(KilnstickText::MSG0P));
            break;
        }
        left -= got;
        if (cursor != 0 && sectorsPerPercent != 0) gaugeStep(gauge, (cursor - row.discStartSector) / sectorsPerPercent);
        cursor += kPieceSectors;
        // Short only at the end or at an error: a piece after it would land out of place.
        if (got < want) break;
    }
    // A file that could not be read to its measured end was not burned whole.
    if (left > 0) result.fail(w.text(KilnstickText::MSG0K));
    gaugeStep(gauge, 100);
    result.succeed();
}

// The drive phase of a disc copy, from the write-protect test to the end of the loop.
void copyDisc(TFm_Main& w, platform::DeviceHandle& source, platform::DeviceHandle& drive,
              const kv::DriveRecord& target, const DriveListRow& row, BurnResult& result) {
    if (auto refusal = writeProtectRefusal(drive, target, row.discNumber)) return result.fail(w.text(*refusal));

    // The probe tolerates a short or failed read (a small or missing disc): what was not
    // read stays zero and then finds no descriptor.
    std::vector<uint8_t> probe(kProbeBytes, 0);
    uint32_t got = 0;
    source.read(0, probe.data(), kPieceBytes, got);
    source.read(kPieceBytes, probe.data() + kPieceBytes, kPieceBytes, got);
    uint32_t blocks = kv::probeVolumeSize(probe.data(), probe.data() + kPieceBytes);
    if (blocks == 0)
        blocks = kv::probeAnchoredUdfSize([&](uint64_t offset, uint8_t* buffer, uint32_t length) {
            uint32_t read = 0;
            return source.read(offset, buffer, length, read).ok && read == length;
        });
    if (blocks == 0) return result.fail(w.text(KilnstickText::MSG0L));
    const uint64_t volumeBytes = uint64_t{blocks} * 2048;
    if (auto refusal = capacityRefusal(row.areaBytes, volumeBytes, KilnstickText::MSG0N))
        return result.fail(w.text(*refusal));

    uint32_t cursor = row.discStartSector;
    for (uint32_t k = 0; k < 2; ++k, cursor += kPieceSectors)
        if (!kv::writeAreaSectors(drive, probe.data() + k * kPieceBytes, cursor, kPieceBytes, target.pmIndex,
                                  kCdImageArea))
            return result.fail(w.text(KilnstickText::MSG0P));

    const uint32_t remaining =
        volumeBytes > kProbeBytes ? static_cast<uint32_t>((volumeBytes + kPieceBytes - 1) / kPieceBytes) - 2 : 0;
    const uint32_t piecesPerPercent = remaining / 100;
    QProgressBar& gauge = *w.form().ProgressBar;
    startGauge(gauge);
    uint8_t* piece = probe.data();  // the first probe buffer carries every further piece
    for (uint32_t i = 0; i < remaining; ++i) {
        const uint64_t offset = kProbeBytes + uint64_t{i} * kPieceBytes;
        const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(kPieceBytes, volumeBytes - offset));
        // Only what the volume still holds, so the last read does not run past the medium;
        // a piece the disc did not give whole must not be replaced by the one before it.
        // The probe pieces are written by now: the stick's old disc is gone, and the run
        // says the burn failed rather than only that the source could not be read.
        if (!source.read(offset, piece, bytes, got).ok || got < bytes) {
            result.fail(w.text(KilnstickText::MSG0P));
            break;
        }
        if (!kv::writeAreaSectors(drive, piece, cursor, bytes, target.pmIndex, kCdImageArea)) {
            result.fail(w.text(KilnstickText::MSG0P));
            break;
        }
        if (piecesPerPercent != 0) gaugeStep(gauge, i / piecesPerPercent);
        cursor += kPieceSectors;
    }
    result.succeed();
}

// The drive phase of a save, from the first read to the loop end.
void saveDisc(TFm_Main& w, platform::DeviceHandle& drive, const kv::DriveRecord& target, const DriveListRow& row,
              std::FILE* file, BurnResult& result) {
    std::vector<uint8_t> probe(kProbeBytes, 0);
    uint32_t cursor = row.discStartSector;
    for (uint32_t k = 0; k < 2; ++k, cursor += kPieceSectors)
        if (!kv::readAreaSectors(drive, probe.data() + k * kPieceBytes, cursor, kPieceBytes, target.pmIndex,
                                 kCdImageArea))
            return result.fail(w.text(KilnstickText::MSG0L));
    uint32_t blocks = kv::probeVolumeSize(probe.data(), probe.data() + kPieceBytes);
    if (blocks == 0)
        blocks = kv::probeAnchoredUdfSize([&](uint64_t offset, uint8_t* buffer, uint32_t length) {
            return offset % kv::kSectorSize == 0 && length % kv::kSectorSize == 0 && offset + length <= row.areaBytes &&
                   kv::readAreaSectors(drive, buffer, row.discStartSector + static_cast<uint32_t>(offset / kv::kSectorSize),
                                       length, target.pmIndex, kCdImageArea);
        });
    const uint64_t volumeBytes = uint64_t{blocks} * 2048;
    // A descriptor that claims more than the disc holds would have the save read the
    // next disc, or past the area, into the image.
    if (blocks == 0 || volumeBytes > row.areaBytes) return result.fail(w.text(KilnstickText::MSG0L));

    if (std::fwrite(probe.data(), 1, kProbeBytes, file) != kProbeBytes)
        return result.fail(w.text(KilnstickText::MSG0P));

    const auto bytesPerPercent = static_cast<uint32_t>(volumeBytes / 100);
    QProgressBar& gauge = *w.form().ProgressBar;
    startGauge(gauge);
    uint64_t saved = kProbeBytes;
    uint8_t* piece = probe.data();
    while (saved < volumeBytes) {
        const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(kPieceBytes, volumeBytes - saved));
        saved += bytes;
        // The last read takes only the sectors the volume still has, so a volume that
        // ends near the end of the area is not refused for a read beyond it.
        const uint32_t readBytes = (bytes + kv::kSectorSize - 1) / kv::kSectorSize * kv::kSectorSize;
        if (!kv::readAreaSectors(drive, piece, cursor, readBytes, target.pmIndex, kCdImageArea)) {
            result.fail(w.text(KilnstickText::MSG0L));
            break;
        }
        cursor += kPieceSectors;
        if (std::fwrite(piece, 1, bytes, file) != bytes) {
            result.fail(w.text(KilnstickText::MSG0P));
            break;
        }
        if (bytesPerPercent != 0) gaugeStep(gauge, static_cast<int64_t>(saved / bytesPerPercent));
    }
    if (result.failed()) return;
    // Buffered bytes that cannot be written out leave the file short.
    if (std::fflush(file) != 0) return result.fail(w.text(KilnstickText::MSG0P));
    result.succeed();
    gaugeStep(gauge, 100);
}

}  // namespace

void TFm_Main::BTNBurnISOClick() {
    Ui::TFm_Main& f = *ui_;
    const Choice target = chosen(f.CBISDevice);
    if (target.index < 0 || target.text.isEmpty()) return dialogs_.showMessage(text(KilnstickText::MSG0C));
    const QString name = f.EditFileName->text();
    if (name.isEmpty()) return dialogs_.showMessage(text(KilnstickText::MSG08));
    if (!dialogs_.confirm(text(KilnstickText::MSG0D))) return;
    if (chosen(f.CBISDevice) != target) return dialogs_.showMessage(text(KilnstickText::MSG0C));

    const DriveListRow row = driveListRows[target.index];
    const kv::DriveRecord drive = driveList[row.targetDriveIndex];
    if (!endsInIso(name)) return dialogs_.showMessage(text(KilnstickText::MSG0K));
    BufferedFile image = openImageForReading(name);
    if (!image) return dialogs_.showMessage(text(KilnstickText::MSG0K));
    std::unique_ptr<kv::WatchedHandle> handle = watchDrive(kv::openVolumeReadWrite(drive));
    if (!handle) {
        image.reset();
        return dialogs_.showMessage(text(KilnstickText::MSG0J));
    }

    BurnResult result(text(KilnstickText::MSG0Q));
    kv::sendPmHandshake(*handle, drive, kv::kPmOpen);
    writeImage(*this, *handle, drive, row, image.get(), result);

    setBTNEnable(1);
    kv::sendPmHandshake(*handle, drive, kv::kPmClose);
    image.reset();
    handle.reset();
    if (result.succeeded()) restartDeviceInterface(drive);
    dialogs_.showMessage(result.text());
    setGauge(*f.ProgressBar, 0);
}

void TFm_Main::BTNBurnCDClick() {
    Ui::TFm_Main& f = *ui_;
    const Choice target = chosen(f.CBISDevice);
    if (target.index < 0) return dialogs_.showMessage(text(KilnstickText::MSG0C));
    const Choice optical = chosen(f.CBCDS);
    if (optical.index < 0) return dialogs_.showMessage(text(KilnstickText::MSG0B));
    if (driveListRows[optical.index].sourceDriveIndex == driveListRows[target.index].targetDriveIndex)
        return dialogs_.showMessage(text(KilnstickText::MSG0T));
    if (!dialogs_.confirm(text(KilnstickText::MSG0D))) return;
    if (chosen(f.CBISDevice) != target) return dialogs_.showMessage(text(KilnstickText::MSG0C));
    if (chosen(f.CBCDS) != optical) return dialogs_.showMessage(text(KilnstickText::MSG0B));

    const DriveListRow row = driveListRows[target.index];
    const kv::DriveRecord drive = driveList[row.targetDriveIndex];
    const kv::DriveRecord& sourceDrive = driveList[driveListRows[optical.index].sourceDriveIndex];
    std::u16string sourcePath = u"\\\\.\\G:";
    sourcePath[4] = sourceDrive.driveLetter[0];
    platform::Handle source =
        platform::current().open(sourcePath, platform::Access::Read, platform::Share::Read, false).handle;
    if (!source) return dialogs_.showMessage(text(KilnstickText::MSG0L));
    std::unique_ptr<kv::WatchedHandle> handle = watchDrive(kv::openVolumeReadWrite(drive));
    if (!handle) {
        source.reset();
        return dialogs_.showMessage(text(KilnstickText::MSG0J));
    }

    setBTNEnable(0);
    BurnResult result(text(KilnstickText::MSG0Q));
    kv::sendPmHandshake(*handle, drive, kv::kPmOpen);
    copyDisc(*this, *source, *handle, drive, row, result);

    gaugeStep(*f.ProgressBar, 100);
    kv::sendPmHandshake(*handle, drive, kv::kPmClose);
    source.reset();
    handle.reset();
    setBTNEnable(1);
    if (result.succeeded()) restartDeviceInterface(drive);
    dialogs_.showMessage(result.text());
    setGauge(*f.ProgressBar, 0);
}

void TFm_Main::BTNBurnToFileClick() {
    Ui::TFm_Main& f = *ui_;
    const Choice target = chosen(f.CBISDevice);
    if (target.index < 0 || target.text.isEmpty()) return dialogs_.showMessage(text(KilnstickText::MSG0C));
    QString name = f.EditSaveFileName->text();
    if (name.isEmpty()) return dialogs_.showMessage(text(KilnstickText::MSG0A));
    if (name.size() < 5 || !endsInIso(name)) name += QStringLiteral(".iso");
    f.EditSaveFileName->setText(name);

    const QFileInfo existing(name);
    const bool overwrite = existing.exists() && !existing.isDir();
    if (!dialogs_.confirm(text(overwrite ? KilnstickText::MSG0E : KilnstickText::MSG0D))) return;
    if (chosen(f.CBISDevice) != target) return dialogs_.showMessage(text(KilnstickText::MSG0C));

    const DriveListRow row = driveListRows[target.index];
    const kv::DriveRecord drive = driveList[row.targetDriveIndex];
    std::unique_ptr<kv::WatchedHandle> handle = watchDrive(kv::openVolumeReadWrite(drive));
    if (!handle) return dialogs_.showMessage(text(KilnstickText::MSG0L));
    BufferedFile file = openImageForWriting(name);
    if (!file) {
        handle.reset();
        return dialogs_.showMessage(text(KilnstickText::MSG0O));
    }

    setBTNEnable(0);
    BurnResult result(text(KilnstickText::MSG0Q));
    kv::sendPmHandshake(*handle, drive, kv::kPmOpen);
    saveDisc(*this, *handle, drive, row, file.get(), result);

    kv::sendPmHandshake(*handle, drive, kv::kPmClose);
    handle.reset();
    if (!closeImage(file)) result.revokeSuccess(text(KilnstickText::MSG0P));
    setBTNEnable(1);
    dialogs_.showMessage(result.text());
    setGauge(*f.ProgressBar, 0);
}

}  // namespace kilnstick
