// The re-partition flows: the multi-function layout, the single-partition and caching
// layouts, and the steps that the multi-CD flow shares with them.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <QByteArrayView>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>

#include <unistd.h>

#include "common/kvcmd.h"
#include "common/utilityformat.h"
#include "platform/platform.h"
#include "slabwise/journal.h"
#include "slabwise/sha256.h"
#include "slabwise/unitmain.h"
#include "ui/toolfolder.h"
#include "ui_slabwise_main.h"

namespace slabwise {

using kv::SlabwiseText;

namespace {

constexpr uint32_t kPieceBytes = 65536;
constexpr uint32_t kPieceSectors = kPieceBytes / kv::kSectorSize;
constexpr uint32_t kRecordPauseMs = 300;
// verifyDriveUnchanged compares just this leading part of the information sector; a difference
// further back does not stop a run.
constexpr std::size_t kCompareInfoBytes = 128;
constexpr uint8_t kCdImageArea = 1;

// Spreads the sectors done over a stretch of the progress bar: from 10 with a span of 30, 128 of
// 512 sectors give 10 + 3840 / 512 = 17. The 64-bit position keeps the product from overflowing,
// and total must not be 0, which the callers rule out first.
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
    // No selection and an index beyond the table both become -1, so they meet the same refusal as
    // an empty slot.
    const int slot = (item >= 0 && item < static_cast<int>(kv::kDriveSlots)) ? comboDriveIndex[item] : -1;
    if (slot < 0 || slot >= static_cast<int>(kv::kDriveSlots) || driveList[slot].interfacePath[0] == 0) {
        dialogs().showMessage(text(SlabwiseText::MSG2));
        return false;
    }
    run.slot = slot;
    // The run works on its own copies, so a later change of driveList or DriveLayout cannot turn
    // it to another drive halfway.
    run.drive = driveList[slot];
    run.layout = DriveLayout;
    // Taken last, so a refused selection holds nothing. From here on, list and view refreshes wait
    // until finishRepartition lets go or the run goes out of scope.
    run.hold.emplace(*this);
    return true;
}

// Tells the user itself when the drive cannot be opened, so callers just stop on an empty handle.
platform::Handle TFm_Main::openSelectedDrive(const RepartitionRun& run) {
    platform::Handle handle = openByInterface ? kv::openDevicePath(run.drive.interfacePath)
                                              : kv::openVolumeReadWrite(run.drive);
    if (!handle) dialogs().showMessage(text(openByInterface ? SlabwiseText::MSG2 : SlabwiseText::MSGK));
    return handle;
}

// A failed write does not end the run. It is kept for the closing report, and the check that
// follows decides whether later writes are worth trying.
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

// The gate that the write steps ask first. With the device lost or the table refused it says no,
// so the remaining write steps do nothing while the flow still reaches finishRepartition and its
// reports.
bool TFm_Main::mayWrite(const RepartitionRun& run) {
    return run.handle && !run.handle->deviceLost() && !run.tableRefused;
}

bool TFm_Main::verifyDriveUnchanged(RepartitionRun& run) {
    // A layout change an earlier run left unfinished is finished first, or nothing changes.
    if (const std::optional<OpenJournal> open = journalForDrive(run.drive, run.layout.totalSectors)) {
        const QString dump = open->journal ? QString::fromStdString(open->journal->dumpName) : open->name;
        dialogs().showMessage(text(SlabwiseText::MSGX) + dumpFilePath(dump));
        return false;
    }
    platform::Handle handle = openSelectedDrive(run);
    if (!handle) return false;
    kv::sendPmHandshake(*handle, run.drive, kv::kPmOpen);
    const std::optional<std::array<uint8_t, kv::kSectorSize>> settings =
        kv::readSettingsRecord(*handle, kv::kSettingsIdMedia, run.drive.pmIndex);
    run.oldInfo.fill(0);
    const bool infoRead =
        kv::readPartitionInfoSector(*handle, run.oldInfo.data(), kv::kSectorSize, run.drive.pmIndex);
    kv::sendPmHandshake(*handle, run.drive, kv::kPmClose);
    handle.reset();
    // Unread marks are not "no disc fixed": a layout written on them could drop a fixed image.
    if (!settings &&
        (!infoRead || kv::findPartitionEntry(run.oldInfo.data(), kv::kKindSettings, kv::kInfoPlaces))) {
        dialogs().showMessage(text(SlabwiseText::MSGW));
        return false;
    }
    run.savedSettings = settings.value_or(std::array<uint8_t, kv::kSectorSize>{});
    if (std::memcmp(run.oldInfo.data(), run.layout.partitionInfoCopy, kCompareInfoBytes) != 0) {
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

// Also runs the event loop, so the window repaints. Clicks and device messages are handled in the
// middle of a run as well, which is why a flow needs its claim and its drive hold.
void TFm_Main::setProgress(unsigned percent) {
    form().GaugeProcess->setValue(static_cast<int>(percent));
    QCoreApplication::processEvents();
}

void TFm_Main::enterBusyState(RepartitionRun& run, bool disablePages) {
    if (disablePages) {
        form().PCMain->setEnabled(false);
        // Remembered so that leaveBusyState enables the pages only if this run disabled them.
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

QString TFm_Main::dumpFilePath(const QString& name) const { return toolFolder() + QLatin1Char('/') + name; }

bool TFm_Main::saveFixedCds(RepartitionRun& run, const PartitionPlan& plan, unsigned firstPercent,
                            unsigned percentSpan, RepartitionJournal draft) {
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
    Sha256 read;
    bool ok = false;
    {
        // Never through a tool folder that is a link or someone else's, and never over a
        // dump that still holds images an earlier run did not write back.
        QFile dump;
        int fd = -1;
        if (QDir().mkpath(toolFolder())) fd = createDumpFile(toolFolder(), run.dumpName);
        if (fd >= 0 && dump.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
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
                read.addData(piece.data(), static_cast<std::size_t>(bytes));
                ok = ok && dump.write(reinterpret_cast<const char*>(piece.data()), bytes) == bytes;
            }
            // On the disk before a journal names it.
            ok = ok && dump.flush() && ::fsync(dump.handle()) == 0;
            dump.close();
            ok = ok && dump.error() == QFileDevice::NoError;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    if (ok) {
        const QByteArray digest = read.result();
        ok = fileDigest(dumpFilePath(run.dumpName), dumpBytes) == digest;
        if (ok) run.dumpDigest = digest;
    }
    if (ok) {
        draft.serial = stickSerial(run.drive);
        draft.identity = stickIdentity(run.drive, run.layout.totalSectors);
        draft.dumpName = run.dumpName.toStdString();
        draft.dumpSha256 = run.dumpDigest;
        draft.dumpSectors = total;
        draft.oldInfo = run.oldInfo;
        for (unsigned disc = 1; disc <= kv::kCdSlots; ++disc)
            if (run.layout.cdSlots[disc - 1].fixed == 1) draft.fixedDiscs.push_back(disc);
        const QString journal = journalNameForDump(run.dumpName);
        ok = writeJournalFile(toolFolder(), journal, draft);
        if (ok) run.journalName = journal;
    }
    if (ok) {
        run.dumpSaved = true;
        return true;
    }
    kv::sendPmHandshake(*run.handle, run.drive, kv::kPmClose);
    run.handle.reset();
    leaveBusyState(run);
    dialogs().showMessage(text(SlabwiseText::MSGP));
    return false;
}

QByteArray TFm_Main::fileDigest(const QString& path, uint64_t expectedBytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || static_cast<uint64_t>(file.size()) != expectedBytes) return {};
    Sha256 hash;
    // Larger reads than the drive pieces: the file is local, and messages run per read.
    constexpr qint64 kFilePiece = 1 << 20;
    std::vector<char> piece(kFilePiece);
    for (;;) {
        const qint64 n = file.read(piece.data(), kFilePiece);
        if (n < 0) return {};
        if (n == 0) break;
        hash.addData(piece.data(), static_cast<std::size_t>(n));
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
        // leaves the dump as their copy.
        if (run.handle && run.handle->deviceLost()) run.restoreFailed = true;
        return;
    }
    const uint8_t pm = run.drive.pmIndex;
    std::vector<uint8_t> piece(kPieceBytes), check(kPieceBytes);
    Sha256 written;
    QFile dump(dumpFilePath(run.dumpName));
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
            written.addData(piece.data(), static_cast<std::size_t>(bytes));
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

// The later write steps hang on this one: a refusal sets tableRefused, and mayWrite then says no.
void TFm_Main::writePartitionEntryTable(RepartitionRun& run, const PartitionPlan& plan) {
    const std::vector<uint8_t> table = buildPartitionEntryTable(plan, run.layout.totalSectors);
    // What the controller did not take must not be described on the drive: the information
    // sector, the images, the file systems and the settings record all stay as they were.
    if (!mayWrite(run) || !kv::writePartitionEntries(*run.handle, table.data(), static_cast<uint32_t>(table.size()),
                                                     run.drive.pmIndex)) {
        run.tableRefused = true;
        // Needed to tell a refused table from a device that has gone, since the probe in here may
        // mark the handle lost and finishRepartition then gives that report instead.
        if (run.handle && !run.handle->deviceLost()) noteFailedWrite(run);
    }
    platform::current().sleepMs(kRecordPauseMs);
}

void TFm_Main::writeInfoSector(RepartitionRun& run, const PartitionPlan& plan) {
    if (!mayWrite(run)) return;
    if (kv::writePartitionInfoSector(*run.handle, plan.infoSector.data(), run.drive.pmIndex))
        run.infoWritten = true;
    else
        noteFailedWrite(run);
    platform::current().sleepMs(kRecordPauseMs);
}

// A failed format is noted and the flow goes on with its next step; mayWrite stops the later
// writes if the device turns out to be gone.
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
    if (kv::writeAreaSectors(*run.handle, block.data(), 0, static_cast<uint32_t>(block.size()), run.drive.pmIndex,
                             kv::kKindSettings))
        run.settingsWritten = true;
    else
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
    // The transaction is over once the images are back and read back and the layout that
    // holds them is described; anything short of that keeps the journal and its dump.
    const bool finished = !lost && !run.tableRefused && !run.restoreFailed && run.infoWritten && run.settingsWritten;
    bool keptCopyTold = false;
    if (!run.journalName.isEmpty() && finished && closeJournalFile(toolFolder(), run.journalName))
        run.journalName.clear();
    setProgress(100);
    // The run always ends with the re-insert request; what failed on the way is said first.
    if (lost) {
        dialogs().showMessage(text(SlabwiseText::MSGV));
    } else if (run.tableRefused) {
        QString refused = text(SlabwiseText::MSGT);
        if (run.dumpSaved) {
            refused += QLatin1Char('\n') + text(SlabwiseText::MSGU) + dumpFilePath(run.dumpName);
            keptCopyTold = true;
        }
        dialogs().showMessage(refused);
    } else if (run.writeFailed) {
        dialogs().showMessage(text(SlabwiseText::MSGQ));
    }
    if (run.restoreFailed) {
        dialogs().showMessage(text(SlabwiseText::MSGR) + dumpFilePath(run.dumpName) + QLatin1Char('\n') +
                              text(SlabwiseText::MSGS));
        keptCopyTold = true;
    }
    // Wherever the dump is left as the only sure copy, the user hears where it is.
    if (!run.journalName.isEmpty() && !keptCopyTold)
        dialogs().showMessage(text(SlabwiseText::MSGU) + dumpFilePath(run.dumpName) + QLatin1Char('\n') +
                              text(SlabwiseText::MSGS));
    // A table the stick refused is settled by the drive choice that follows; any other
    // journal left open waits until the stick comes again.
    if (!run.journalName.isEmpty() && (lost || !run.tableRefused)) journalHeldSerial_ = stickSerial(run.drive);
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
    const SettingsChanges changes{false, false, plan->keptDiscMarks};
    RepartitionJournal draft;
    draft.flow = "multi-function";
    draft.table = buildPartitionEntryTable(*plan, run.layout.totalSectors);
    draft.newInfo = plan->infoSector;
    draft.settingsRecord = makeSettingsRecord(run.savedSettings, changes);
    for (const FormatArea& area : {FormatArea{3, plan->planSecureSectors}, FormatArea{7, plan->planPublicSectors}})
        if (area.sectors > 0) draft.formats.push_back({area.area, area.sectors});
    if (!saveFixedCds(run, *plan, 10, 30, std::move(draft))) return;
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
    resetSettingsArea(run, changes, 95u);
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
    // The name may fill its field without a closing zero, so the view is bounded by the field and
    // then cut at the first zero. Where there is none, find gives npos and the whole field is
    // taken.
    const std::string_view model(run.drive.controllerName, sizeof run.drive.controllerName);
    if (caching && !cachingModelSupported(model.substr(0, model.find('\0')))) {
        dialogs().showMessage(text(SlabwiseText::MSGM));
        return;
    }
    if (!verifyDriveUnchanged(run)) return;
    // This choice and the next only turn to the page of another flow; run then goes out of scope
    // and its hold with it. The check above has made sure that the page opens on a layout the
    // drive still has.
    if (f.RBMultiFunction->isChecked()) {
        f.PCPartition->setCurrentWidget(f.TSRePartition);
        return;
    }
    if (f.RBTesselDisk->isChecked()) {
        f.PCPartition->setCurrentWidget(f.TSMultiCD);
        return;
    }
    // This flow neither saves nor restores images, so a drive whose first disc is fixed is turned
    // away.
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
    // The pages stay enabled here, so it falls to the claim to stop a second start.
    enterBusyState(run, false);
    if (!reopenDrive(run)) return;

    // Asked before the first write, so a drive that fails the test keeps its layout. The start of
    // the sector that comes back has to equal the settings record read earlier. Drives below the
    // minimum handshake level skip the test and go straight on.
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
    // The 0 stands where the other flows pass their kept disc marks: no image is carried over
    // here.
    resetSettingsArea(run, {true, caching, 0}, 90u);
    finishRepartition(run, RepartitionFlow::SinglePartition);
}

// ------------------------------------------------------------------ unfinished layout changes

namespace {

constexpr uint8_t kAreaKinds[] = {kv::kKindCdrom, 3, kv::kKindSettings, 6, 7};
using AreaLengths = std::array<uint32_t, 8>;  // by kind; 0 for an area the layout lacks

// The areas a layout gives the controller, as the information sector describes it: the
// public disk runs from sector 0 to the lowest area. Nullopt for a sector without a layout.
std::optional<AreaLengths> lengthsFromInfo(const uint8_t* info, uint32_t totalSectors) {
    if (!kv::hasPartitionMapTag(info)) return std::nullopt;
    AreaLengths lengths{};
    uint32_t lowest = totalSectors;
    for (std::size_t e = 0; e < kv::kMaxWrittenEntries; ++e) {
        const kv::PartitionEntry entry = kv::PartitionEntry::decode(info + kv::kInfoEntriesOffset + kv::kEntrySize * e);
        if (entry.kind == kv::kKindEmpty || entry.kind > 7) continue;
        lowest = std::min(lowest, entry.start);
        lengths[entry.kind] = entry.length;
    }
    if (lengths[7] == 0) lengths[7] = lowest;
    return lengths;
}

// The areas of an entry table as sent.
AreaLengths lengthsFromTable(const std::vector<uint8_t>& table) {
    AreaLengths lengths{};
    for (std::size_t at = kv::kEntrySize; at + kv::kEntrySize <= table.size(); at += kv::kEntrySize) {
        const kv::PartitionEntry entry = kv::PartitionEntry::decode(table.data() + at);
        if (entry.kind >= 1 && entry.kind <= 7) lengths[entry.kind] = entry.length;
    }
    return lengths;
}

bool sectorReadable(kv::DeviceHandle& handle, uint8_t pm, uint8_t area, uint32_t sector) {
    std::array<uint8_t, kv::kSectorSize> buffer{};
    return kv::readAreaSectors(handle, buffer.data(), sector, kv::kSectorSize, pm, area);
}

// The controller reads an area up to its end and refuses the sector after it; a failing
// read fails both ways, so it never confirms a length.
bool areaLengthIs(kv::DeviceHandle& handle, uint8_t pm, uint8_t area, uint32_t length) {
    if (length == 0) return !sectorReadable(handle, pm, area, 0);
    return sectorReadable(handle, pm, area, length - 1) && !sectorReadable(handle, pm, area, length);
}

enum class ControllerLayout { Old, New, Unknown };

// Which of the two layouts the controller holds, told by the areas it serves rather than
// by the information sector, which lags behind the entry table. Unknown unless exactly one
// fits every area in which the two differ.
ControllerLayout probeControllerLayout(kv::DeviceHandle& handle, uint8_t pm, const RepartitionJournal& j,
                                       uint32_t totalSectors, const uint8_t* infoNow) {
    const std::optional<AreaLengths> before = lengthsFromInfo(j.oldInfo.data(), totalSectors);
    const AreaLengths after = lengthsFromTable(j.table);
    bool fitsOld = before.has_value(), fitsNew = true, anyDifference = false;
    for (uint8_t kind : kAreaKinds) {
        if (before && (*before)[kind] == after[kind]) continue;
        anyDifference = true;
        if (fitsNew) fitsNew = areaLengthIs(handle, pm, kind, after[kind]);
        if (fitsOld) fitsOld = areaLengthIs(handle, pm, kind, (*before)[kind]);
    }
    if (!anyDifference) {
        // The areas alone cannot tell; the new information sector follows only a taken table.
        return std::memcmp(infoNow, j.newInfo.data(), kv::kSectorSize) == 0 ? ControllerLayout::New
                                                                          : ControllerLayout::Unknown;
    }
    if (fitsNew != fitsOld) return fitsNew ? ControllerLayout::New : ControllerLayout::Old;
    return ControllerLayout::Unknown;
}

// The dump back to the start of area 1, each piece read back; the file checked against
// the journal's digest as it is read.
bool writeBackDump(kv::DeviceHandle& handle, uint8_t pm, const QString& path, const RepartitionJournal& j) {
    QFile dump(path);
    const uint64_t bytes = uint64_t{j.dumpSectors} * kv::kSectorSize;
    if (!dump.open(QIODevice::ReadOnly) || static_cast<uint64_t>(dump.size()) != bytes) return false;
    std::vector<uint8_t> piece(kPieceBytes), check(kPieceBytes);
    Sha256 hash;
    bool ok = true;
    for (uint32_t lba = 0; ok && !dump.atEnd(); lba += kPieceSectors) {
        std::fill(piece.begin(), piece.end(), uint8_t{0});
        const qint64 n = dump.read(reinterpret_cast<char*>(piece.data()), kPieceBytes);
        if (n <= 0) return false;
        const uint32_t count = static_cast<uint32_t>(n);
        hash.addData(piece.data(), static_cast<std::size_t>(count));
        ok = kv::writeAreaSectors(handle, piece.data(), lba, count, pm, kCdImageArea) &&
             kv::readAreaSectors(handle, check.data(), lba, count, pm, kCdImageArea) &&
             std::memcmp(piece.data(), check.data(), count) == 0;
    }
    return ok && hash.result() == j.dumpSha256;
}

// The images as area 1 holds them now equal the dump.
bool imagesInPlace(kv::DeviceHandle& handle, uint8_t pm, const RepartitionJournal& j) {
    std::vector<uint8_t> piece(kPieceBytes);
    Sha256 hash;
    uint64_t remaining = uint64_t{j.dumpSectors} * kv::kSectorSize;
    for (uint32_t lba = 0; remaining > 0; lba += kPieceSectors) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kPieceBytes, remaining));
        remaining -= count;
        if (!kv::readAreaSectors(handle, piece.data(), lba, count, pm, kCdImageArea)) return false;
        hash.addData(piece.data(), static_cast<std::size_t>(count));
    }
    return hash.result() == j.dumpSha256;
}

bool infoSectorIs(kv::DeviceHandle& handle, uint8_t pm, const std::array<uint8_t, kv::kSectorSize>& wanted) {
    std::array<uint8_t, kv::kSectorSize> now{};
    return kv::readPartitionInfoSector(handle, now.data(), kv::kSectorSize, pm) && now == wanted;
}

bool placeInfoSector(kv::DeviceHandle& handle, uint8_t pm, const std::array<uint8_t, kv::kSectorSize>& wanted) {
    if (infoSectorIs(handle, pm, wanted)) return true;
    return kv::writePartitionInfoSector(handle, wanted.data(), pm) && infoSectorIs(handle, pm, wanted);
}

}  // namespace

std::optional<OpenJournal> TFm_Main::journalForDrive(const kv::DriveRecord& drive, uint32_t totalSectors) const {
    if (!toolFolderUsable_) return std::nullopt;
    const std::string serial = stickSerial(drive), identity = stickIdentity(drive, totalSectors);
    for (OpenJournal& open : openJournals(toolFolder()))
        if (open.journal && open.journal->serial == serial && open.journal->identity == identity) return open;
    return std::nullopt;
}

bool TFm_Main::resumeRepartition(const kv::DriveRecord& drive, const OpenJournal& open) {
    const RepartitionJournal& j = *open.journal;
    const QString dumpPath = dumpFilePath(QString::fromStdString(j.dumpName));
    const uint8_t pm = drive.pmIndex;
    const DriveFlowHold hold(*this);  // device changes wait until this is over
    // Said once: the next try waits until the stick comes again.
    journalHeldSerial_ = stickSerial(drive);
    auto cannot = [&] {
        dialogs().showMessage(text(SlabwiseText::MSGX) + dumpPath);
        return false;
    };
    if (fileDigest(dumpPath, uint64_t{j.dumpSectors} * kv::kSectorSize) != j.dumpSha256) return cannot();
    platform::Handle device = openByInterface ? kv::openDevicePath(drive.interfacePath) : kv::openVolumeReadWrite(drive);
    if (!device) return cannot();
    kv::WatchedHandle handle(std::move(device));
    kv::sendPmHandshake(handle, drive, kv::kPmOpen);
    std::array<uint8_t, kv::kSectorSize> infoNow{};
    kv::readPartitionInfoSector(handle, infoNow.data(), kv::kSectorSize, pm);
    std::array<uint8_t, kv::kSectorSize> status{};
    kv::readPmStatus(handle, status.data(), kv::kSectorSize, pm);
    const uint32_t totalSectors = kv::statusLastSector(status.data()) + 1;
    const ControllerLayout layout = probeControllerLayout(handle, pm, j, totalSectors, infoNow.data());

    bool done = false, sideWritesFailed = false;
    if (layout == ControllerLayout::Old) {
        // The table never took: nothing after it was written, so only the images and the
        // old description are checked (and put back where they differ).
        done = (imagesInPlace(handle, pm, j) || writeBackDump(handle, pm, dumpPath, j)) &&
               placeInfoSector(handle, pm, j.oldInfo);
    } else if (layout == ControllerLayout::New) {
        done = writeBackDump(handle, pm, dumpPath, j);
        if (done) {
            static const std::vector<uint8_t> zeros(kPieceBytes, 0);
            for (const JournalClearing& c : j.clearings)
                for (uint32_t lba = c.start; lba < c.start + c.sectors && !handle.deviceLost(); lba += kPieceSectors)
                    if (!kv::writeAreaSectors(handle, zeros.data(), lba, kPieceBytes, pm, kCdImageArea))
                        sideWritesFailed = true;
            // Never a new file system under one the system has taken into use meanwhile.
            const bool volumesFree = platform::current().mountedVolumes(drive.parentDevnode).empty();
            for (const JournalFormat& f : j.formats)
                if (!volumesFree ||
                    (!handle.deviceLost() && !kv::formatFat32Area(handle, u"", 0, f.sectors, pm, f.area)))
                    sideWritesFailed = true;
            std::vector<uint8_t> block(kv::kSettingsClearedSectors * kv::kSectorSize, 0);
            std::copy(j.settingsRecord.begin(), j.settingsRecord.end(), block.begin());
            std::array<uint8_t, kv::kSectorSize> record{};
            done = placeInfoSector(handle, pm, j.newInfo) &&
                   kv::writeAreaSectors(handle, block.data(), 0, static_cast<uint32_t>(block.size()), pm,
                                        kv::kKindSettings) &&
                   kv::readAreaSectors(handle, record.data(), 0, kv::kSectorSize, pm, kv::kKindSettings) &&
                   record == j.settingsRecord;
        }
    }
    if (!handle.deviceLost()) {
        kv::sendPmHandshake(handle, drive, kv::kPmClose);
        if (done) kv::sendInquiryParameter(handle, 0);
    }
    if (layout == ControllerLayout::Unknown) return cannot();
    if (!done || !closeJournalFile(toolFolder(), open.name)) {
        dialogs().showMessage(text(SlabwiseText::MSGR) + dumpPath + QLatin1Char('\n') + text(SlabwiseText::MSGS));
        return false;
    }
    journalHeldSerial_.clear();
    if (sideWritesFailed) dialogs().showMessage(text(SlabwiseText::MSGQ));
    dialogs().showMessage(text(layout == ControllerLayout::New ? SlabwiseText::MSGY : SlabwiseText::MSH1));
    return true;
}

}  // namespace slabwise
