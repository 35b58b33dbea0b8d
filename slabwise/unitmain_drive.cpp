// The drive list with its device-change handling, and the drive view of the chosen drive.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>

#include "common/discovery.h"
#include "common/drivelayout.h"
#include "common/kvcmd.h"
#include "common/mediumhelpers.h"
#include "platform/platform.h"
#include "slabwise/drivelist.h"
#include "slabwise/multicdplan.h"
#include "slabwise/unitmain.h"
#include "ui/devicechange.h"
#include "ui_slabwise_main.h"

namespace slabwise {

using kv::SlabwiseText;

namespace {

constexpr uint8_t kCdPicture = 1;

QString qs(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

// Copies a fixed-size field of a record into a string. The length comes from kv::fieldLength, so
// two fields compare by their text and not by whatever fills the rest of the array.
template <std::size_t N>
std::u16string fieldText(const char16_t (&field)[N]) {
    return std::u16string(field, kv::fieldLength(field));
}

// The reads the entry walk asks for, on the open drive; the disc sliders follow the discs.
class ViewReader : public kv::DriveViewReader {
public:
    // Holds references only: the handle, the drive record and the form must live as long as calls
    // are made through the reader. The handle must already have its partition-map access opened,
    // which CBDeviceChange does before the walk.
    ViewReader(platform::DeviceHandle& handle, const kv::DriveRecord& drive, Ui::TFm_Main& form)
        : handle_(handle), drive_(drive), form_(form) {}

    void readCdArea(uint32_t firstSector, uint8_t* buffer) override {
        kv::readAreaSectors(handle_, buffer, firstSector, kv::kDiscProbeBytes, drive_.pmIndex, kv::kKindCdrom);
    }

    // The handshake that opens the access and the one that closes it carry the same caller bytes,
    // and the read has to stand between them. The sector buffer must hold kSectorSize bytes.
    void readNftlSectorZero(const uint8_t* callerBytes8, uint8_t* sector) override {
        kv::sendNftlHandshake(handle_, drive_.nftlIndex, callerBytes8, kv::kNftlOpen);
        kv::readNftlSectors(handle_, sector, 0, kv::kSectorSize, drive_.nftlIndex);
        kv::sendNftlHandshake(handle_, drive_.nftlIndex, callerBytes8, kv::kNftlClose);
    }

    void discsWalked(std::span<const kv::DriveViewRow> discRows) override {
        QSlider* const sliders[] = {form_.TBarMCD1, form_.TBarMCD2, form_.TBarMCD3,
                                    form_.TBarMCD4, form_.TBarMCD5, form_.TBarMCD6};
        for (const kv::DriveViewRow& row : discRows) {
            // The disc number becomes the index disc - 1 into the sliders, so a row numbered
            // outside 1 to kCdSlots is passed over.
            if (row.disc < 1 || row.disc > kv::kCdSlots) continue;
            // One slider step is 2^18 = 262,144 sectors and the shift rounds down: a disc of
            // 600,000 sectors stands at 2, one of 200,000 at 0.
            const int steps = static_cast<int>((row.bytes / kv::kSectorSize) >> 18);
            QSlider* slider = sliders[row.disc - 1];
            // Setting a position runs the slider's own handler at once, as the plans expect.
            slider->setValue(steps);
            // Disc 1 has a second slider, TBarCD, from which the multi-function flow plans, so
            // both must show the same position.
            if (row.disc == 1) form_.TBarCD->setValue(steps);
            if (row.fixed) {
                // The size of a fixed disc is locked. CBDeviceChange enables every disc slider
                // before the walk, so the lock lasts until a drive is shown again.
                slider->setEnabled(false);
                if (row.disc == 1) form_.TBarCD->setEnabled(false);
            }
        }
    }

private:
    platform::DeviceHandle& handle_;
    const kv::DriveRecord& drive_;
    Ui::TFm_Main& form_;
};

// A volume label of 32 characters is wider than its row: the font shrinks until the
// whole title fits, and the tip holds it at full size.
void showWhole(QLabel* label, const QString& text) {
    // The size starts from the parent's font and not the label's own, so a label that was shrunk
    // for a long title returns to full size for the next short one.
    QFont font = label->parentWidget()->font();
    const int room = label->contentsRect().width();
    // Goes down in half points and stops once it is at 5 or less, where a very long title may
    // still be cut and only the tip shows it whole. A font sized in pixels reports -1 points, so
    // the loop leaves it alone.
    for (qreal points = font.pointSizeF(); points > 5 && QFontMetrics(font).horizontalAdvance(text) > room;) {
        points -= 0.5;
        font.setPointSizeF(points);
    }
    label->setFont(font);
    label->setText(text);
    label->setToolTip(text);
}

}  // namespace

// ------------------------------------------------------------------ events

void TFm_Main::bindDriveEvents() {
    // Qt emits activated for a choice by the user only, so code that changes the selection has to
    // call CBDeviceChange itself, as USBDeviceChange does.
    connect(ui_->CBDevice, &QComboBox::activated, this, [this] { CBDeviceChange(); });
    connect(deviceTimer, &QTimer::timeout, this, &TFm_Main::deviceTimerTimer);

    ui::listenForDeviceChanges(this, [this](ui::Message& message) { Dispatch(message); });
}

// Holds are counted, so they may overlap; only the release of the last one can bring a waiting
// refresh. The window must outlive the hold.
TFm_Main::DriveFlowHold::DriveFlowHold(TFm_Main& window) : window_(window) { ++window_.driveFlowHolds_; }

TFm_Main::DriveFlowHold::~DriveFlowHold() {
    if (--window_.driveFlowHolds_ > 0 || !window_.driveRefreshWaiting_) return;
    // Queued, so that a flow that rebuilds the list itself on release is not followed by a second rebuild.
    QTimer::singleShot(0, &window_, [w = &window_] {
        // Both conditions are asked again when the timer fires: finishRepartition may have
        // refreshed the list meanwhile, which clears the flag, or a new flow may have begun, whose
        // own release then takes over the waiting refresh.
        if (w->driveRefreshWaiting_ && !w->driveFlowActive()) w->USBDeviceChange();
    });
}

void TFm_Main::OnDeviceChange(ui::Message& message) {
    kv::StorageInterfaceRecord fresh[kv::kInterfaceRecords]{};
    kv::enumerateDiskInterfaces(fresh);
    kv::enumerateCdromInterfaces(fresh);
    if (interfaceListsDiffer(fresh, deviceSnapshot)) {
        // A running timer keeps its interval: a burst of changes gives one refresh.
        if (!deviceTimer->isActive()) deviceTimer->start();
        // The snapshot moves on at once, so later messages about the same state find no difference
        // and do not start the timer again.
        std::copy(std::begin(fresh), std::end(fresh), std::begin(deviceSnapshot));
    }

    const bool volumeEvent =
        message.wParam == platform::kDbtDeviceArrival || message.wParam == platform::kDbtDeviceRemoveComplete;
    if (volumeEvent && message.header != nullptr && message.header->deviceType == platform::kDbtDevtypVolume) {
        deviceTimer->stop();
        USBDeviceChange();
    }
    inheritedDispatch(message);
}

void TFm_Main::deviceTimerTimer() {
    // Stopped first, so that one start gives one refresh and OnDeviceChange, which starts the
    // timer only when it is idle, can start it again.
    deviceTimer->stop();
    USBDeviceChange();
}

// ------------------------------------------------------------------ drive list

void TFm_Main::USBDeviceChange() {
    if (driveFlowActive()) {
        driveRefreshWaiting_ = true;
        return;
    }
    driveRefreshWaiting_ = false;
    QComboBox* list = ui_->CBDevice;

    std::u16string remembered;
    const int selected = list->currentIndex();
    if (selected >= 0 && selected < static_cast<int>(kv::kDriveSlots)) {
        const int8_t slot = comboDriveIndex[selected];
        if (slot >= 0 && slot < static_cast<int8_t>(kv::kDriveSlots) && driveList[slot].interfacePath[0] != 0)
            remembered = fieldText(driveList[slot].driveLetter);
    }

    std::vector<kv::DriveRecord> fresh(kv::kDriveSlots, kv::DriveRecord{});
    std::span<kv::DriveRecord, kv::kDriveSlots> freshTable(fresh.data(), kv::kDriveSlots);
    kv::buildDriveList(freshTable, openByInterface);
    mergeByUsbDevice(freshTable, driveList, text(SlabwiseText::UI0Z).toStdU16String());
    if (!journalHeldSerial_.empty() &&
        std::none_of(std::begin(driveList), std::end(driveList), [&](const kv::DriveRecord& d) {
            return d.interfacePath[0] != 0 && stickSerial(d) == journalHeldSerial_;
        }))
        journalHeldSerial_.clear();  // the stick left: when it comes back, its journal is finished

    {
        // Refilling and selecting from code is no choice of the user.
        const QSignalBlocker quiet(list);
        list->clear();
        std::fill(std::begin(comboDriveIndex), std::end(comboDriveIndex), int8_t{0});
        int chosen = -1;
        for (std::size_t index : offeredDrives(driveList, DeviceIdTable)) {
            const int item = list->count();
            list->addItem(qs(fieldText(driveList[index].friendlyName)));
            comboDriveIndex[item] = static_cast<int8_t>(index);
            if (fieldText(driveList[index].driveLetter) == remembered) chosen = item;
        }
        if (list->count() > 0) list->setCurrentIndex(chosen >= 0 ? chosen : 0);
    }
    CBDeviceChange();
}

// ------------------------------------------------------------------ drive view

void TFm_Main::initialShowDeviceData() {
    Ui::TFm_Main& f = *ui_;
    // All six rows are hidden first; ShowPartitionLabel brings back just the rows it fills, so
    // none of the previous drive's rows stays behind.
    for (QLabel* w : {f.LabelT1, f.LabelT2, f.LabelT3, f.LabelT4, f.LabelT5, f.LabelT6}) w->hide();
    for (QLabel* w : {f.LabelS1, f.LabelS2, f.LabelS3, f.LabelS4, f.LabelS5, f.LabelS6}) w->hide();
    for (QLabel* w : {f.ImageLeft1, f.ImageLeft2, f.ImageLeft3, f.ImageLeft4, f.ImageLeft5, f.ImageLeft6}) w->hide();
}

void TFm_Main::ShowPartitionLabel(int row, uint8_t pictureKind, const QString& title, QString sizeText,
                                  uint8_t fixed) {
    Ui::TFm_Main& f = *ui_;
    if (fixed == 1) sizeText += QStringLiteral("(FIXED)");
    // There are six rows, counted from 1. An entry beyond the sixth is left out of the view, as
    // the caller goes on counting past it.
    if (row < 1 || row > 6) return;
    QLabel* const titles[] = {f.LabelT1, f.LabelT2, f.LabelT3, f.LabelT4, f.LabelT5, f.LabelT6};
    QLabel* const sizes[] = {f.LabelS1, f.LabelS2, f.LabelS3, f.LabelS4, f.LabelS5, f.LabelS6};
    QLabel* const pictures[] = {f.ImageLeft1, f.ImageLeft2, f.ImageLeft3, f.ImageLeft4, f.ImageLeft5, f.ImageLeft6};
    QLabel* source = f.ImagePublic;
    switch (pictureKind) {
    case 1: source = f.ImageCD; break;
    case 2: source = f.ImageReadonly; break;
    case 3: source = f.ImageSecurity; break;
    case 6: source = f.ImageQuickstash; break;
    default: break;
    }
    showWhole(titles[row - 1], title);
    titles[row - 1]->show();
    sizes[row - 1]->setText(sizeText);
    sizes[row - 1]->show();
    pictures[row - 1]->show();
    pictures[row - 1]->setPixmap(source->pixmap());
}

void TFm_Main::CBDeviceChange() {
    if (driveFlowActive()) {
        // The view and its controls belong to the flow until it ends; its closing refresh
        // shows the drive chosen meanwhile.
        driveRefreshWaiting_ = true;
        return;
    }
    Ui::TFm_Main& f = *ui_;
    initialShowDeviceData();
    f.PCPartition->setCurrentWidget(f.TSStatus);
    f.PCPartition->setEnabled(false);
    f.LabelStatus->clear();
    f.LabelSize->setText(text(SlabwiseText::UI05) + QStringLiteral("N/A"));
    f.GaugeProcess->hide();

    const int item = f.CBDevice->currentIndex();
    if (f.CBDevice->count() == 0) {
        // Without the rights to reach the drives no stick can be found; an empty list alone
        // would not tell the user why.
        // The probe judges the KV sticks present: none, or one this user reaches (a
        // controller Slabwise does not handle), says nothing.
        platform::Platform& p = platform::current();
        const uint32_t probe =
            p.probeRegistryWrite(platform::Hive::LocalMachine, u"SYSTEM\\ControlSet001\\Control\\Nls\\Language\\");
        if (probe == platform::kErrorWriteProtect) {
            f.LabelStatus->setText(text(SlabwiseText::MSGLOCKED));
        } else if (probe == platform::kErrorAccessDenied) {
            if (auto problem = p.helperProblem()) {
                using Cause = platform::Platform::HelperProblem::Cause;
                const SlabwiseText cause = problem->cause == Cause::NosuidMount       ? SlabwiseText::MSGNOSUID
                                           : problem->cause == Cause::NoNewPrivileges ? SlabwiseText::MSGNONEWPRIVS
                                                                                      : SlabwiseText::MSGNOCAP;
                f.LabelStatus->setText(text(SlabwiseText::MSGHELPER).arg(qs(problem->helper), text(cause)));
            } else {
                f.LabelStatus->setText(text(SlabwiseText::MSGK));
            }
        }
        return;
    }
    if (item < 0 || item >= static_cast<int>(kv::kDriveSlots)) return;
    const int8_t slot = comboDriveIndex[item];
    if (slot < 0 || slot >= static_cast<int8_t>(kv::kDriveSlots) || driveList[slot].interfacePath[0] == 0) return;
    const kv::DriveRecord& drive = driveList[slot];

    platform::Handle handle =
        openByInterface != 0 ? kv::openDevicePath(fieldText(drive.interfacePath)) : kv::openVolumeReadWrite(drive);
    if (!handle) {
        f.LabelStatus->setText(text(SlabwiseText::MSGK));
        return;
    }

    uint8_t buffer[kv::kSectorSize] = {};
    kv::readNftlStatus(*handle, buffer, drive.nftlIndex);
    if ((buffer[0] & 0x80) != 0) {
        f.PCPartition->setEnabled(false);
        f.LabelStatus->setText(text(SlabwiseText::MSGD));
        return;
    }
    f.PCPartition->setEnabled(true);
    DriveLayout = kv::DriveLayout{};

    // Every refusal from here on closes the partition-map access before the handle goes.
    auto refuse = [&] {
        f.PCPartition->setEnabled(false);
        f.LabelStatus->setText(text(SlabwiseText::MSGD));
        kv::sendPmHandshake(*handle, drive, kv::kPmClose);
    };

    kv::sendPmHandshake(*handle, drive, kv::kPmOpen);
    uint8_t settings[kv::kSectorSize] = {};
    const std::optional<std::array<uint8_t, kv::kSectorSize>> record =
        kv::readSettingsRecord(*handle, kv::kSettingsIdMedia, drive.pmIndex);
    if (record) std::memcpy(settings, record->data(), sizeof settings);
    if (!identityAccepted(drive, settings)) return refuse();

    std::memset(buffer, 0, sizeof buffer);
    kv::readPmStatus(*handle, buffer, sizeof buffer, drive.pmIndex);
    kv::applyStatusBlock(DriveLayout, buffer);
    f.PCPartition->setEnabled(true);
    if (DriveLayout.unitSectors < kv::kMinimumUnitSectors || !kv::statusSizeFits(buffer)) return refuse();

    std::memset(buffer, 0, sizeof buffer);
    const bool infoRead = kv::readPartitionInfoSector(*handle, buffer, sizeof buffer, drive.pmIndex);
    // A stick without a settings area has no marks to read; one that has them unread does.
    settingsUnread_ = !record && (!infoRead || kv::findPartitionEntry(buffer, kv::kKindSettings, kv::kInfoPlaces));
    const uint64_t driveBytes = uint64_t{DriveLayout.totalSectors} * kv::kSectorSize;
    f.LabelSize->setText(text(SlabwiseText::UI05) + qs(kv::convertUNLOG2DiskSize(driveBytes)));

    QSlider* const discSliders[] = {f.TBarCD, f.TBarMCD1, f.TBarMCD2, f.TBarMCD3, f.TBarMCD4, f.TBarMCD5, f.TBarMCD6};
    // The plans keep a disc's size in one byte of its entry; a bar longer than that would
    // snap back from its right part.
    const int discMaximum = static_cast<int>(std::min<uint32_t>(kv::cdSliderMaximum(DriveLayout), kMcdMaxPosition));
    for (QSlider* s : discSliders) s->setEnabled(true);
    for (QSlider* s : discSliders) s->setValue(0);
    for (QSlider* s : discSliders) s->setMinimum(0);
    for (QSlider* s : discSliders) s->setMaximum(discMaximum);

    ViewReader reader(*handle, drive, f);
    const std::vector<kv::DriveViewRow> rows = kv::walkPartitionInfo(
        DriveLayout, buffer, settings, kv::handshakeLevel(drive.pmInfo), text(SlabwiseText::UI09).toStdU16String(),
        reader);
    int rowNumber = 1;
    for (const kv::DriveViewRow& row : rows) {
        QString title;
        switch (row.title) {
        case kv::RowTitle::Public: title = text(SlabwiseText::UI08); break;
        case kv::RowTitle::Security: title = text(SlabwiseText::UI06); break;
        case kv::RowTitle::Readonly: title = text(SlabwiseText::UI07); break;
        case kv::RowTitle::Caching: title = text(SlabwiseText::UI12); break;
        case kv::RowTitle::Disc: title = qs(row.text); break;
        case kv::RowTitle::Damaged: title = text(SlabwiseText::UI13); break;
        }
        QString size = qs(kv::convertUNLOG2DiskSize(row.bytes));
        // Marks that could not be read leave a disc's protection unknown, not absent.
        if (settingsUnread_ && row.picture == kCdPicture) size += QStringLiteral("(?)");
        ShowPartitionLabel(rowNumber++, row.picture, title, size, row.fixed ? 1 : 0);
    }
    if (settingsUnread_) f.LabelStatus->setText(text(SlabwiseText::MSGW));

    kv::sendPmHandshake(*handle, drive, kv::kPmClose);
    handle.reset();

    // A layout change an earlier run left unfinished on this stick is finished before the
    // stick is offered for another; the view then shows what it finished.
    if (!resuming_ && stickSerial(drive) != journalHeldSerial_) {
        if (const std::optional<OpenJournal> open = journalForDrive(drive, DriveLayout.totalSectors)) {
            resuming_ = true;
            const bool finished = resumeRepartition(drive, *open);
            resuming_ = false;
            if (finished) {
                CBDeviceChange();
                return;
            }
        }
    }

    f.TBarSecurity->setValue(0);
    f.TBarSecurity->setMinimum(0);
    f.TBarSecurity->setMaximum(static_cast<int>(kv::securitySliderMaximum(DriveLayout)));
    // The size labels follow the sliders' changes; a slider that kept its position would
    // leave the sizes of the drive shown before.
    TBarCDChage();
    TBarSecurityChange();
    for (unsigned disc = 1; disc <= kMcdDiscs; ++disc) TBarMCDChange(disc);
}

}  // namespace slabwise
