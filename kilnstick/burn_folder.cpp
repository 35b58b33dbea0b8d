// The folder burn: the folder's content as an ISO 9660/Joliet image built on the fly and
// streamed into the chosen emulated disc, and the folder choice that shows its size.
#include <filesystem>

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include "common/kvcmd.h"
#include "common/mediumhelpers.h"
#include "kilnstick/burnroad.h"
#include "kilnstick/isostream.h"
#include "kilnstick/mainburn.h"
#include "ui_kilnstick_main.h"

namespace kilnstick {

using kv::KilnstickText;

namespace {

namespace fs = std::filesystem;

RecordTime recordTimeNow() {
    const platform::LocalTime t = platform::current().localTime();
    RecordTime r;
    r.second = static_cast<uint8_t>(t.second);
    r.minute = static_cast<uint8_t>(t.minute);
    r.hour = static_cast<uint8_t>(t.hour);
    r.day = static_cast<uint8_t>(t.day);
    r.month = static_cast<uint8_t>(t.month);
    r.year = t.year;
    return r;
}

fs::path folderPath(const QString& text) { return fs::path(text.toStdU16String()); }

QString reason(const ImageError& error) { return QString::fromStdString(describe(error)); }

}  // namespace

QString TFm_Main::folderLabel(const QString& folder) { return folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1); }

QString TFm_Main::folderScanMessage(const ImageError& error) const {
    switch (error.kind) {
    case ImageErrorKind::FileTooLarge: return kFolderFileTooLarge;
    case ImageErrorKind::ImageTooLarge: return text(KilnstickText::MSG0M);
    // The user can only mend a name, a link or a permission once told which and why.
    default: return text(KilnstickText::MSG0K) + QLatin1Char('\n') + reason(error);
    }
}

void TFm_Main::Button1Click() {
    Ui::TFm_Main& f = form();
    f.LabelBurnFSSize->setText(QStringLiteral("N/A"));
    if (std::optional<QString> chosen = dialogs().chooseFolder()) {
        f.EditFolderName->setText(*chosen);
        f.EditCDLabel->setText(folderLabel(*chosen));
    }
    const QString folder = f.EditFolderName->text();
    if (folder.isEmpty() || folder == QLatin1String(" ")) return;
    FolderImage image;
    if (ImageError e = buildFolderImage(folderPath(folder), recordTimeNow(), image)) {
        dialogs().showMessage(folderScanMessage(e));
        return;
    }
    f.LabelBurnFSSize->setText(
        QString::fromStdU16String(kv::convertUNLOG2DiskSize(uint64_t{image.layout.imageSectors} * kSectorBytes)));
}

void TFm_Main::BTNBurnFolderClick() {
    Ui::TFm_Main& f = form();
    const int item = f.CBISDevice->currentIndex();
    const QString itemText = f.CBISDevice->currentText();
    if (item < 0 || itemText.isEmpty()) {
        dialogs().showMessage(text(KilnstickText::MSG0C));
        return;
    }
    const QString folder = f.EditFolderName->text();
    if (folder.isEmpty()) {
        dialogs().showMessage(text(KilnstickText::MSG09));
        return;
    }
    if (f.EditCDLabel->text().isEmpty()) f.EditCDLabel->setText(folderLabel(folder));
    if (!QFileInfo(folder).isDir()) {
        dialogs().showMessage(text(KilnstickText::MSG08));
        return;
    }
    if (!dialogs().confirm(text(KilnstickText::MSG0D))) return;
    // A device change while the question was open rebuilds the lists: the item chosen may
    // be gone or name another disc now.
    if (f.CBISDevice->currentIndex() != item || f.CBISDevice->currentText() != itemText) {
        dialogs().showMessage(text(KilnstickText::MSG0C));
        return;
    }

    // The image shows the folder as it is now, not as it was when it was chosen.
    const RecordTime now = recordTimeNow();
    FolderImage image;
    if (ImageError e = buildFolderImage(folderPath(folder), now, image)) {
        dialogs().showMessage(folderScanMessage(e));
        return;
    }

    const DriveListRow row = driveListRows[item];
    const kv::DriveRecord drive = driveList[row.targetDriveIndex];
    std::unique_ptr<kv::WatchedHandle> handle = watchDrive(kv::openVolumeReadWrite(drive));
    if (!handle) {
        dialogs().showMessage(text(KilnstickText::MSG0J));
        return;
    }

    BurnResult result(text(KilnstickText::MSG0Q));
    setBTNEnable(0);
    kv::sendPmHandshake(*handle, drive, kv::kPmOpen);
    const uint64_t imageBytes = uint64_t{image.layout.imageSectors} * kSectorBytes;
    if (std::optional<KilnstickText> refusal = writeProtectRefusal(*handle, drive, row.discNumber)) {
        result.fail(text(*refusal));
    } else if (std::optional<KilnstickText> refusal =
                   capacityRefusal(row.areaBytes, imageBytes, KilnstickText::MSG0M)) {
        result.fail(text(*refusal));
    } else {
        // At least 1: the smallest image has 25 sectors.
        const auto sectorsPerPercent = static_cast<uint32_t>(imageBytes / 512 / 100);
        startGauge(*f.ProgressBar);
        StreamOptions options;
        options.folder = folderPath(folder);
        options.volumeLabel = f.EditCDLabel->text().toStdU16String();
        options.dateText = makeDateText(now);
        options.discStartSector = row.discStartSector;
        options.afterFilePiece = [&](const WriteStage& stage) {
            if (stage.nextSector != 0)
                gaugeStep(*f.ProgressBar, (stage.nextSector - row.discStartSector) / sectorsPerPercent);
        };
        DriveAreaSink sink(*handle, drive.pmIndex);
        const ImageError e = streamFolderImage(image, options, sink);
        switch (e.kind) {
        case ImageErrorKind::None:
            setGauge(*f.ProgressBar, 100);
            result.succeed();
            break;
        case ImageErrorKind::WriteFailed: result.fail(text(KilnstickText::MSG0P)); break;
        case ImageErrorKind::ImageTooLarge: result.fail(text(KilnstickText::MSG0M)); break;
        // A file that vanished or changed under the burn: the disc would not hold the
        // folder, so the run fails and names the file.
        default: result.fail(text(KilnstickText::MSG0P) + QLatin1Char('\n') + reason(e)); break;
        }
    }

    kv::sendPmHandshake(*handle, drive, kv::kPmClose);
    handle.reset();
    setBTNEnable(1);
    if (result.succeeded()) restartDeviceInterface(drive);
    dialogs().showMessage(result.text());
    setGauge(*f.ProgressBar, 0);
}

}  // namespace kilnstick
