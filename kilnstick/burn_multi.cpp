// The multi-disc burn: the image files of the six disc pickers written into their discs
// of one drive's CD area in one run.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <QLineEdit>
#include <QStringList>
#include <QProgressBar>

#include "common/drivelayout.h"
#include "common/kvcmd.h"
#include "common/watchedhandle.h"
#include "kilnstick/burnroad.h"
#include "kilnstick/mainburn.h"
#include "ui_kilnstick_main.h"

namespace kilnstick {

using kv::KilnstickText;

namespace {

constexpr int kDiscs = 6;
constexpr std::size_t kDiscEntryPlaces = 4;

static_assert(static_cast<int>(KilnstickText::UI1C) - static_cast<int>(KilnstickText::UI17) == kDiscs - 1);

}  // namespace

void TFm_Main::BtnMCDBurnClick() {
    Ui::TFm_Main& f = form();
    std::size_t slot = 0;
    if (!cabinetSlot(slot)) {
        dialogs().showMessage(text(KilnstickText::MSG0J));
        return;
    }
    // A copy: a device change while the question is open rebuilds the lists, and the
    // images must go to the drive whose layout was checked, or nowhere.
    const kv::DriveRecord drive = driveList[slot];
    auto edit = [this](int disc) { return discRow(disc).editMCDBurn; };
    auto title = [this](int disc) {
        return text(static_cast<KilnstickText>(static_cast<int>(KilnstickText::UI17) + disc - 1)) +
               QStringLiteral(" : ");
    };

    // The layout and the fixed marks, read between the two handshakes.
    std::array<uint8_t, kv::kEntrySize> discEntry{};
    {
        platform::Handle handle = kv::openDevicePath(drive.interfacePath);
        if (!handle) {
            dialogs().showMessage(text(KilnstickText::MSG0J));
            return;
        }
        kv::sendPmHandshake(*handle, drive, kv::kPmOpen);
        uint8_t status[kv::kSectorSize] = {};
        const bool statusRead = kv::readPmStatus(*handle, status, sizeof status, drive.pmIndex);
        // Without the fixed marks no disc is known to be free: nothing is written.
        const auto settings = kv::readSettingsRecord(*handle, kv::kSettingsIdMedia, drive.pmIndex);
        if (!settings) {
            kv::sendPmHandshake(*handle, drive, kv::kPmClose);
            dialogs().showMessage(text(KilnstickText::MSG0J));
            return;
        }
        for (int k = 1; k <= kDiscs; ++k)
            if (kv::isDiscFixed(settings->data(), static_cast<unsigned>(k))) edit(k)->clear();
        uint8_t sector[kv::kSectorSize] = {};
        kv::readPartitionInfoSector(*handle, sector, sizeof sector, drive.pmIndex);
        if (kv::hasPartitionMapTagLoose(sector))
            if (std::optional<std::size_t> at = kv::findPartitionEntryOffset(sector, kv::kKindCdrom, kDiscEntryPlaces))
                std::memcpy(discEntry.data(), sector + *at, kv::kEntrySize);
        kv::sendPmHandshake(*handle, drive, kv::kPmClose);
        // Only the discs the view offers a picker for: a path left in a hidden row is dropped.
        const uint64_t driveSectors = statusRead ? uint64_t{kv::statusLastSector(status)} + 1 : kv::kSectorSpace;
        const DiscSet offered = pickerDiscs(sector, driveSectors, settings->data());
        for (int k = 1; k <= kDiscs; ++k)
            if (!offered[static_cast<std::size_t>(k)]) edit(k)->clear();
    }

    const uint8_t config = discEntry[9];
    const int count = config & 7;
    for (int k = kDiscs; k >= 2; --k)
        if (count < k) edit(k)->clear();
    const uint64_t discUnitBytes = kv::cdUnitBytesShifted(static_cast<uint8_t>(config >> 6));
    std::array<uint64_t, kDiscs + 1> capacity{};
    std::array<uint32_t, kDiscs + 1> start{};
    for (int k = 1; k <= kDiscs; ++k) {
        capacity[k] = discUnitBytes * discEntry[9 + k];
        // At most 5 × 255 × 1 GiB of sectors lie before disc 6: within 32 bits.
        if (k < kDiscs) start[k + 1] = start[k] + static_cast<uint32_t>(discUnitBytes / 512 * discEntry[9 + k]);
    }

    // Discs that do not lie inside the area, or an area the sector space cannot hold, are
    // never written: like fixed ones, their paths are dropped.
    const kv::PartitionEntry area = kv::PartitionEntry::decode(discEntry.data());
    for (int k = 1; k <= kDiscs; ++k)
        if (!kv::entryInsideDrive(area, kv::kSectorSpace) || !kv::discInsideArea(area, start[k], capacity[k] / 512))
            edit(k)->clear();
    bool anyPath = false;
    for (int k = 1; k <= kDiscs; ++k) anyPath = anyPath || !edit(k)->text().isEmpty();
    if (!anyPath) {
        dialogs().showMessage(text(KilnstickText::MSG08));
        return;
    }

    // Each image is tested against its own disc; the sizes found are the ones written.
    std::array<uint64_t, kDiscs + 1> imageBytes{};
    uint64_t total = 0;
    for (int k = 1; k <= kDiscs; ++k) {
        if (edit(k)->text().isEmpty()) continue;
        BufferedFile image = openImageForReading(edit(k)->text());
        const std::optional<uint64_t> size = image ? measureImage(image.get()) : std::nullopt;
        // An empty file would leave its disc unchanged under a "success".
        if (!size || *size == 0) {
            dialogs().showMessage(title(k) + text(KilnstickText::MSG0K));
            return;
        }
        imageBytes[k] = *size;
        total += *size;
        if (*size >= capacity[k]) {
            dialogs().showMessage(title(k) + text(KilnstickText::MSG0M));
            return;
        }
    }
    if (!dialogs().confirm(text(KilnstickText::MSG0D))) return;

    platform::Handle opened = kv::openDevicePath(drive.interfacePath);
    if (!opened) {
        dialogs().showMessage(text(KilnstickText::MSG0J));
        return;
    }
    // A stick that has gone gets no more commands: the discs after it are not tried piece
    // by piece with full retries.
    auto handle = std::make_unique<kv::WatchedHandle>(std::move(opened));
    const uint64_t bytesPerPercent = total / 100;
    startGauge(*f.ProgressBar);
    uint64_t done = 0;
    std::vector<uint8_t> buffer(kPieceBytes, 0);
    setBTNEnable(0);
    kv::sendPmHandshake(*handle, drive, kv::kPmOpen);

    std::array<bool, kDiscs + 1> written{};
    bool writeFailed = false;
    std::optional<QString> openFailure;  // a later disc's open failure is the one shown
    for (int k = 1; k <= kDiscs && !openFailure && !handle->deviceLost(); ++k) {
        const QString path = edit(k)->text();
        if (path.isEmpty()) continue;
        BufferedFile image = openImageForReading(path);
        // A file that no longer is the one tested could run into the next disc: it is
        // not written, like one that no longer opens.
        if (!image || measureImage(image.get()) != imageBytes[k]) {
            openFailure = title(k) + text(KilnstickText::MSG0K);
            break;
        }
        uint32_t sector = start[k];
        uint64_t left = imageBytes[k];
        while (left > 0) {
            const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(left, kPieceBytes));
            // Whole pieces only, each 128 sectors after the one before; a short read is a
            // file cut short or unreadable since its check.
            if (std::fread(buffer.data(), 1, bytes, image.get()) != bytes) {
                openFailure = title(k) + text(KilnstickText::MSG0K);
                break;
            }
            // The last sector goes out whole: past the image it holds zeros, not bytes of
            // the piece or the disc before.
            std::fill(buffer.begin() + bytes, buffer.end(), uint8_t{0});
            if (!kv::writeAreaSectors(*handle, buffer.data(), sector, bytes, drive.pmIndex, kCdImageArea)) {
                writeFailed = true;
                break;  // this disc stays as far as it got; the next ones are still written
            }
            left -= bytes;
            done += bytes;
            if (sector != 0 && bytesPerPercent != 0)
                gaugeStep(*f.ProgressBar, static_cast<int64_t>(done / bytesPerPercent));
            sector += kPieceSectors;
        }
        written[static_cast<std::size_t>(k)] = left == 0;
    }
    BurnResult result(text(KilnstickText::MSG0Q));
    if (handle->deviceLost()) {
        // Every chosen disc that did not go whole is named, so that none is taken as written.
        QStringList lines{text(KilnstickText::MSG0P)};
        for (int k = 1; k <= kDiscs; ++k)
            if (!edit(k)->text().isEmpty() && !written[static_cast<std::size_t>(k)])
                lines << title(k) + text(KilnstickText::MSG0P);
        result.fail(lines.join(QLatin1Char('\n')));
    } else if (openFailure) {
        result.fail(*openFailure);
    } else {
        if (writeFailed) result.fail(text(KilnstickText::MSG0P));
        result.succeed();
        gaugeStep(*f.ProgressBar, 100);
    }

    kv::sendPmHandshake(*handle, drive, kv::kPmClose);
    handle.reset();
    setBTNEnable(1);
    if (result.succeeded()) restartDeviceInterface(drive);
    dialogs().showMessage(result.text());
    setGauge(*f.ProgressBar, 0);
}

}  // namespace kilnstick
