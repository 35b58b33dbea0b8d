// The re-partition flows: the multi-function layout, the single-partition and caching
// layouts, and the steps that the multi-CD flow shares with them.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <QByteArrayView>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>

#include "common/kvcmd.h"
#include "common/utilityformat.h"
#include "platform/platform.h"
#include "slabwise/unitmain.h"
#include "ui/toolfolder.h"
#include "ui_slabwise_main.h"

namespace slabwise {

using kv::SlabwiseText;

namespace {

constexpr uint32_t kPieceBytes = 65536;
constexpr uint32_t kPieceSectors = kPieceBytes / kv::kSectorSize;
constexpr uint32_t kRecordPauseMs = 300;
constexpr std::size_t kCompareInfoBytes = 128;
constexpr uint8_t kCdImageArea = 1;

// Reports the flows add where a write went wrong: traditional Chinese, English, simplified
// Chinese, the columns of the language table.
struct Report {
    const char16_t* texts[3];
};
constexpr Report kSaveFailed{{u"無法完整保存受保護的光碟映像，裝置未作任何變更。",
                              u"The protected CD-ROM images could not be saved completely; the device was not changed.",
                              u"无法完整保存受保护的光盘映像，设备未作任何更改。"}};
constexpr Report kWriteFailed{{u"部分資料寫入裝置失敗，新的分割可能不完整。",
                               u"Some writes to the device failed; the new partitions may be incomplete.",
                               u"部分数据写入设备失败，新的分区可能不完整。"}};
constexpr Report kRestoreFailed{{u"受保護的光碟映像未能寫回裝置。副本保存在：",
                                 u"The protected CD-ROM images could not be written back. Their copy is kept in: ",
                                 u"受保护的光盘映像未能写回设备。副本保存在："}};
constexpr Report kRestoreKeepCopy{{u"請在重新啟動本程式前將它複製到其他位置。",
                                   u"Copy it elsewhere before Slabwise starts again.",
                                   u"请在重新启动本程序前将它复制到其他位置。"}};
constexpr Report kTableRefused{{u"裝置未接受新的分割表，新的分割未寫入任何資料，裝置保留原有的分割。",
                                u"The device did not take the new partition table. Nothing of the new layout was "
                                u"written; the device keeps its previous layout.",
                                u"设备未接受新的分区表，新的分区未写入任何数据，设备保留原有的分区。"}};
constexpr Report kDumpKept{{u"受保護的光碟映像副本保存在：", u"A copy of the protected CD-ROM images is kept in: ",
                            u"受保护的光盘映像副本保存在："}};
constexpr Report kDeviceLost{{u"裝置已被移除或停止回應，其餘的寫入未再進行，新的分割並不完整。",
                              u"The device was removed or stopped answering; the remaining writes were not tried "
                              u"and the new layout is incomplete.",
                              u"设备已被移除或停止响应，其余的写入未再进行，新的分区并不完整。"}};

QString reportText(const Report& report, uint8_t column) {
    return QString::fromUtf16(report.texts[column < 3 ? column : 1]);
}

unsigned pieceProgress(unsigned firstPercent, unsigned percentSpan, uint64_t lba, uint32_t total) {
    return firstPercent + static_cast<unsigned>((lba * percentSpan) / total);
}

}  // namespace

void TFm_Main::bindPartitionEvents() {
    Ui::TFm_Main& f = form();
    connect(f.btnPartitionPartition, &QPushButton::clicked, this, [this] { btnPartitionPartitionClick(); });
    connect(f.btnStatusPartition, &QPushButton::clicked, this, [this] { btnStatusPartitionClick(); });
}

// ------------------------------------------------------------------ shared steps

bool TFm_Main::selectedDriveSlot(RepartitionRun& run) {
    QComboBox* devices = form().CBDevice;
    if (devices->count() == 0) {
        dialogs().showMessage(text(SlabwiseText::MSG1));
        return false;
    }
    const int item = devices->currentIndex();
    const int slot = (item >= 0 && item < static_cast<int>(kv::kDriveSlots)) ? comboDriveIndex[item] : -1;
    if (slot < 0 || slot >= static_cast<int>(kv::kDriveSlots) || driveList[slot].interfacePath[0] == 0) {
        dialogs().showMessage(text(SlabwiseText::MSG2));
        return false;
    }
    run.slot = slot;
    run.drive = driveList[slot];
    run.layout = DriveLayout;
    run.hold.emplace(*this);
    return true;
}

platform::Handle TFm_Main::openSelectedDrive(const RepartitionRun& run) {
    platform::Handle handle = openByInterface ? kv::openDevicePath(run.drive.interfacePath)
                                              : kv::openVolumeReadWrite(run.drive);
    if (!handle) dialogs().showMessage(text(openByInterface ? SlabwiseText::MSG2 : SlabwiseText::MSGK));
    return handle;
}

void TFm_Main::noteFailedWrite(RepartitionRun& run) {
    run.writeFailed = true;
    checkDeviceAfterFailure(run);
}

void TFm_Main::checkDeviceAfterFailure(RepartitionRun& run) {
    if (!run.handle || run.handle->deviceLost()) return;
    // The open handle need not say so: a device that cannot be opened again has gone.
    const platform::Handle probe = openByInterface ? kv::openDevicePath(run.drive.interfacePath)
                                                   : kv::openVolumeReadWrite(run.drive);
    if (!probe) run.handle->markLost();
}

bool TFm_Main::mayWrite(const RepartitionRun& run) {
    return run.handle && !run.handle->deviceLost() && !run.tableRefused;
}

bool TFm_Main::verifyDriveUnchanged(RepartitionRun& run) {
    platform::Handle handle = openSelectedDrive(run);
    if (!handle) return false;
    kv::sendPmHandshake(*handle, run.drive, kv::kPmOpen);
    run.savedSettings.fill(0);
    kv::findSettingsRecord(*handle, kv::kSettingsIdMedia, run.savedSettings.data(), run.drive.pmIndex);
    std::array<uint8_t, kv::kSectorSize> info{};
    kv::readPartitionInfoSector(*handle, info.data(), kv::kSectorSize, run.drive.pmIndex);
    kv::sendPmHandshake(*handle, run.drive, kv::kPmClose);
    handle.reset();
    if (std::memcmp(info.data(), run.layout.partitionInfoCopy, kCompareInfoBytes) != 0) {
        dialogs().showMessage(text(SlabwiseText::MSGC));
        return false;
    }
    return true;
}

bool TFm_Main::volumesNotInUse(const RepartitionRun& run) {
    const std::vector<std::u16string> inUse = platform::current().mountedVolumes(run.drive.parentDevnode);
    if (inUse.empty()) return true;
    QStringList names;
    for (const std::u16string& name : inUse) names << QString::fromStdU16String(name);
    dialogs().showMessage(text(SlabwiseText::MSGO) + names.join(QStringLiteral(", ")));
    return false;
}

bool TFm_Main::planFitsFileSystems(const std::optional<PartitionPlan>& plan) {
    // A plan that cannot be made is refused later with its own message.
    if (!plan || diskAreasFormattable(*plan)) return true;
    dialogs().showMessage(text(SlabwiseText::MSGN));
    return false;
}

bool TFm_Main::confirmRepartition() {
    return dialogs().confirmWithCaption(text(SlabwiseText::MSGE), text(SlabwiseText::MSGF));
}

void TFm_Main::setProgress(unsigned percent) {
    form().GaugeProcess->setValue(static_cast<int>(percent));
    QCoreApplication::processEvents();
}

void TFm_Main::enterBusyState(RepartitionRun& run, bool disablePages) {
    if (disablePages) {
        form().PCMain->setEnabled(false);
        run.pagesDisabled = true;
    }
    form().GaugeProcess->setVisible(true);
    setProgress(0);
}

void TFm_Main::leaveBusyState(RepartitionRun& run) {
    form().GaugeProcess->setValue(0);
    form().GaugeProcess->setVisible(false);
    if (run.pagesDisabled) form().PCMain->setEnabled(true);
    run.pagesDisabled = false;
}

bool TFm_Main::reopenDrive(RepartitionRun& run) {
    platform::Handle handle = openSelectedDrive(run);
    if (handle) {
        run.handle = std::make_unique<kv::WatchedHandle>(std::move(handle));
        return true;
    }
    leaveBusyState(run);
    return false;
}

QString TFm_Main::dumpFilePath() const { return toolFolder() + QStringLiteral("/CD.DMP"); }

bool TFm_Main::saveFixedCds(RepartitionRun& run, const PartitionPlan& plan, unsigned firstPercent,
                            unsigned percentSpan) {
    run.dumpSaved = false;
    run.dumpDigest.clear();
    const uint32_t total = plan.fixedCdSectors;
    if (!plan.moveFixedCds || total == 0) return true;

    // The copy must be whole and equal to what the drive gave before the old layout is
    // touched, so every failure here stops the run with the drive as it was. The drive is
    // read once; the file is checked against a digest of those reads.
    const uint8_t pm = run.drive.pmIndex;
    const uint64_t dumpBytes = uint64_t{total} * kv::kSectorSize;
    std::vector<uint8_t> piece(kPieceBytes);
    QCryptographicHash read(QCryptographicHash::Sha256);
    bool ok = false;
    {
        QFile dump(dumpFilePath());
        // Never through a tool folder that is a link or someone else's.
        if (QDir().mkpath(toolFolder()) && ui::isOwnFolder(toolFolder()) &&
            dump.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            ok = true;
            uint64_t remaining = dumpBytes;
            uint64_t lba = 0;
            while (ok && remaining > 0) {
                const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(kPieceBytes, remaining));
                remaining -= bytes;
                std::fill(piece.begin(), piece.end(), uint8_t{0});
                ok = kv::readAreaSectors(*run.handle, piece.data(), static_cast<uint32_t>(lba), bytes, pm,
                                         kCdImageArea);
                lba += kPieceSectors;
                setProgress(pieceProgress(firstPercent, percentSpan, lba, total));
                read.addData(QByteArrayView(piece.data(), bytes));
                ok = ok && dump.write(reinterpret_cast<const char*>(piece.data()), bytes) == bytes;
            }
            ok = ok && dump.flush();
            dump.close();
            ok = ok && dump.error() == QFileDevice::NoError;
        }
    }
    if (ok) {
        const QByteArray digest = read.result();
        ok = fileDigest(dumpFilePath(), dumpBytes) == digest;
        if (ok) run.dumpDigest = digest;
    }
    if (ok) {
        run.dumpSaved = true;
        return true;
    }
    kv::sendPmHandshake(*run.handle, run.drive, kv::kPmClose);
    run.handle.reset();
    leaveBusyState(run);
    dialogs().showMessage(reportText(kSaveFailed, languageIndex));
    return false;
}

QByteArray TFm_Main::fileDigest(const QString& path, uint64_t expectedBytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || static_cast<uint64_t>(file.size()) != expectedBytes) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> piece(kPieceBytes);
    for (;;) {
        const qint64 n = file.read(piece.data(), kPieceBytes);
        if (n < 0) return {};
        if (n == 0) break;
        hash.addData(QByteArrayView(piece.data(), n));
        QCoreApplication::processEvents();
    }
    return hash.result();
}

void TFm_Main::restoreFixedCds(RepartitionRun& run, const PartitionPlan& plan, unsigned firstPercent,
                               unsigned percentSpan) {
    const uint32_t total = plan.fixedCdSectors;
    // Only this run's checked copy is written back, never a file an earlier run left.
    if (!plan.moveFixedCds || total == 0 || !run.dumpSaved) return;
    if (!mayWrite(run)) {
        // After a refused table the images are still where they were; a device gone
        // leaves CD.DMP as their copy.
        if (run.handle && run.handle->deviceLost()) run.restoreFailed = true;
        return;
    }
    const uint8_t pm = run.drive.pmIndex;
    std::vector<uint8_t> piece(kPieceBytes), check(kPieceBytes);
    QCryptographicHash written(QCryptographicHash::Sha256);
    QFile dump(dumpFilePath());
    bool ok = dump.open(QIODevice::ReadOnly) && static_cast<uint64_t>(dump.size()) == uint64_t{total} * kv::kSectorSize;
    if (ok) {
        uint64_t lba = 0;
        while (!dump.atEnd()) {
            if (!mayWrite(run)) {
                ok = false;
                break;
            }
            std::fill(piece.begin(), piece.end(), uint8_t{0});
            const qint64 n = dump.read(reinterpret_cast<char*>(piece.data()), kPieceBytes);
            if (n <= 0) {
                ok = false;
                break;
            }
            const uint32_t bytes = static_cast<uint32_t>(n);
            written.addData(QByteArrayView(piece.data(), bytes));
            // Every piece is tried, so a failed one leaves no more behind than it must.
            const bool placed =
                kv::writeAreaSectors(*run.handle, piece.data(), static_cast<uint32_t>(lba), bytes, pm, kCdImageArea) &&
                kv::readAreaSectors(*run.handle, check.data(), static_cast<uint32_t>(lba), bytes, pm, kCdImageArea) &&
                std::memcmp(piece.data(), check.data(), bytes) == 0;
            ok = ok && placed;
            if (!placed) checkDeviceAfterFailure(run);  // reported as the restore's own failure
            lba += kPieceSectors;
            setProgress(pieceProgress(firstPercent, percentSpan, lba, total));
        }
    }
    // The file may have changed since the save checked it.
    if (!ok || written.result() != run.dumpDigest) run.restoreFailed = true;
}

void TFm_Main::writePartitionEntryTable(RepartitionRun& run, const PartitionPlan& plan) {
    const std::vector<uint8_t> table = buildPartitionEntryTable(plan, run.layout.totalSectors);
    // What the controller did not take must not be described on the drive: the information
    // sector, the images, the file systems and the settings record all stay as they were.
    if (!mayWrite(run) || !kv::writePartitionEntries(*run.handle, table.data(), static_cast<uint32_t>(table.size()),
                                                     run.drive.pmIndex)) {
        run.tableRefused = true;
        if (run.handle && !run.handle->deviceLost()) noteFailedWrite(run);
    }
    platform::current().sleepMs(kRecordPauseMs);
}

void TFm_Main::writeInfoSector(RepartitionRun& run, const PartitionPlan& plan) {
    if (!mayWrite(run)) return;
    if (!kv::writePartitionInfoSector(*run.handle, plan.infoSector.data(), run.drive.pmIndex)) noteFailedWrite(run);
    platform::current().sleepMs(kRecordPauseMs);
}

void TFm_Main::formatDiskArea(RepartitionRun& run, const FormatArea& area) {
    if (!mayWrite(run)) return;
    if (!kv::formatFat32Area(*run.handle, u"", 0, area.sectors, run.drive.pmIndex, area.area)) noteFailedWrite(run);
}

void TFm_Main::resetSettingsArea(RepartitionRun& run, const SettingsChanges& changes,
                                 std::optional<unsigned> progressAfterClearing) {
    if (!mayWrite(run)) return;
    // The record goes out in the first sector of the cleared block, in one write, so the
    // area holds the old record or the new one whatever fails.
    run.savedSettings = makeSettingsRecord(run.savedSettings, changes);
    std::vector<uint8_t> block(kv::kSettingsClearedSectors * kv::kSectorSize, 0);
    std::copy(run.savedSettings.begin(), run.savedSettings.end(), block.begin());
    if (!kv::writeAreaSectors(*run.handle, block.data(), 0, static_cast<uint32_t>(block.size()), run.drive.pmIndex,
                              kv::kKindSettings))
        noteFailedWrite(run);
    if (progressAfterClearing) setProgress(*progressAfterClearing);
}

void TFm_Main::finishRepartition(RepartitionRun& run, RepartitionFlow flow) {
    platform::Platform& system = platform::current();
    kv::DeviceHandle& handle = *run.handle;
    const bool lost = run.handle->deviceLost();
    if (!lost) switch (flow) {
    case RepartitionFlow::MultiFunction:
        system.sleepMs(kRecordPauseMs);
        kv::sendPmHandshake(handle, run.drive, kv::kPmClose);
        kv::sendInquiryParameter(handle, 0);
        break;
    case RepartitionFlow::MultiCd:
        kv::sendPmHandshake(handle, run.drive, kv::kPmClose);
        system.sleepMs(kRecordPauseMs);
        kv::sendInquiryParameter(handle, 0);
        break;
    case RepartitionFlow::SinglePartition:
        system.sleepMs(kRecordPauseMs);
        kv::sendInquiryParameter(handle, 0);
        kv::sendPmHandshake(handle, run.drive, kv::kPmClose);
        break;
    }
    run.handle.reset();
    setProgress(100);
    // The run always ends with the re-insert request; what failed on the way is said first.
    if (lost) {
        dialogs().showMessage(reportText(kDeviceLost, languageIndex));
    } else if (run.tableRefused) {
        QString refused = reportText(kTableRefused, languageIndex);
        if (run.dumpSaved) refused += QLatin1Char('\n') + reportText(kDumpKept, languageIndex) + dumpFilePath();
        dialogs().showMessage(refused);
    } else if (run.writeFailed) {
        dialogs().showMessage(reportText(kWriteFailed, languageIndex));
    }
    if (run.restoreFailed)
        dialogs().showMessage(reportText(kRestoreFailed, languageIndex) + dumpFilePath() + QLatin1Char('\n') +
                              reportText(kRestoreKeepCopy, languageIndex));
    dialogs().showMessage(text(SlabwiseText::MSG5));
    leaveBusyState(run);
    QCoreApplication::processEvents();
    run.hold.reset();
    USBDeviceChange();
}

// ------------------------------------------------------------------ multi-function layout

void TFm_Main::btnPartitionPartitionClick() {
    const RepartitionClaim claim(*this);
    if (!claim.held()) return;

    Ui::TFm_Main& f = form();
    RepartitionRun run;
    if (!selectedDriveSlot(run) || !verifyDriveUnchanged(run)) return;
    // The run plans from the controls as they were when it started.
    MultiFunctionInputs inputs;
    inputs.cdPosition = static_cast<unsigned>(std::max(0, f.TBarCD->value()));
    inputs.securityPosition = static_cast<unsigned>(std::max(0, f.TBarSecurity->value()));
    inputs.readOnly = f.RBReadonlyhDevice->isChecked();
    inputs.publicNotAvailable = f.LabelPublicSize->text() == text(SlabwiseText::UI0N) + QStringLiteral("N/A");
    if (!volumesNotInUse(run) || !planFitsFileSystems(multiFunctionPlan(run.layout, inputs)) ||
        !confirmRepartition())
        return;
    enterBusyState(run, true);

    const std::optional<PartitionPlan> plan = multiFunctionPlan(run.layout, inputs);
    if (!plan) {
        dialogs().showMessage(text(SlabwiseText::MSGH));
        leaveBusyState(run);
        return;
    }
    setProgress(10);

    if (!reopenDrive(run)) return;
    kv::sendPmHandshake(*run.handle, run.drive, kv::kPmOpen);
    if (!saveFixedCds(run, *plan, 10, 30)) return;
    setProgress(40);
    writePartitionEntryTable(run, *plan);
    writeInfoSector(run, *plan);
    setProgress(50);
    restoreFixedCds(run, *plan, 50, 20);
    setProgress(80);
    if (plan->planSecureSectors > 0) formatDiskArea(run, {3, plan->planSecureSectors});
    setProgress(90);
    if (plan->planPublicSectors > 0) formatDiskArea(run, {7, plan->planPublicSectors});
    setProgress(90);
    resetSettingsArea(run, {false, false, plan->keptDiscMarks}, 95u);
    finishRepartition(run, RepartitionFlow::MultiFunction);
}

// ------------------------------------------------------------------ single-partition and caching layouts

void TFm_Main::btnStatusPartitionClick() {
    const RepartitionClaim claim(*this);
    if (!claim.held()) return;

    Ui::TFm_Main& f = form();
    const bool caching = f.RBQuickstash->isChecked();
    RepartitionRun run;
    if (!selectedDriveSlot(run)) return;
    const std::string_view model(run.drive.controllerName, sizeof run.drive.controllerName);
    if (caching && !cachingModelSupported(model.substr(0, model.find('\0')))) {
        dialogs().showMessage(text(SlabwiseText::MSGM));
        return;
    }
    if (!verifyDriveUnchanged(run)) return;
    if (f.RBMultiFunction->isChecked()) {
        f.PCPartition->setCurrentWidget(f.TSRePartition);
        return;
    }
    if (f.RBTesselDisk->isChecked()) {
        f.PCPartition->setCurrentWidget(f.TSMultiCD);
        return;
    }
    if (run.layout.hasCd == 1 && run.layout.cdSlots[0].fixed == 1) {
        dialogs().showMessage(text(SlabwiseText::MSGG));
        return;
    }
    const SingleLayout choice = caching                      ? SingleLayout::Caching
                                : f.RBReadonly->isChecked()  ? SingleLayout::ReadOnly
                                : f.RBSecurity->isChecked()  ? SingleLayout::Security
                                                             : SingleLayout::Public;
    if (!volumesNotInUse(run) || !planFitsFileSystems(singlePartitionPlan(run.layout, choice)) ||
        !confirmRepartition())
        return;
    if (caching && !cachingDriveLargeEnough(run.layout.totalSectors)) {
        dialogs().showMessage(text(SlabwiseText::MSGL));
        return;
    }
    const std::optional<PartitionPlan> plan = singlePartitionPlan(run.layout, choice);
    if (!plan) {  // a drive that reports fewer sectors than the layout's units
        dialogs().showMessage(text(SlabwiseText::MSG2));
        return;
    }
    enterBusyState(run, false);
    if (!reopenDrive(run)) return;

    if (caching && kv::handshakeLevel(run.drive.pmInfo) >= kv::kHandshakeMinimumLevel) {
        const std::array<uint8_t, 16> block = cachingTestBlock(run.layout.partitionInfoCopy);
        kv::sendNftlHandshake(*run.handle, run.drive.nftlIndex, block.data(), kv::kNftlOpen);
        std::array<uint8_t, kv::kSectorSize> answer{};
        kv::readNftlSectors(*run.handle, answer.data(), 0, kv::kSectorSize, run.drive.nftlIndex);
        if (std::memcmp(answer.data(), run.savedSettings.data(), kv::kCachingTestBytes) != 0) {
            dialogs().showMessage(text(SlabwiseText::MSGM));
            run.handle.reset();
            leaveBusyState(run);
            return;
        }
    }
    kv::sendPmHandshake(*run.handle, run.drive, kv::kPmOpen);
    setProgress(10);
    writePartitionEntryTable(run, *plan);
    writeInfoSector(run, *plan);
    setProgress(30);
    for (const FormatArea& area : areasToFormat(*plan)) formatDiskArea(run, area);
    setProgress(70);
    setProgress(80);
    resetSettingsArea(run, {true, caching, 0}, 90u);
    finishRepartition(run, RepartitionFlow::SinglePartition);
}

}  // namespace slabwise
