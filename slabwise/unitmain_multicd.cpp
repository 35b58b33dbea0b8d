// The multi-CD flow: the whole drive below the settings area becomes one CD area of up to
// six disc images. Nothing is formatted; the start of every new image is cleared, and the
// information sector is written last, once the images are in place.
#include <algorithm>
#include <array>

#include <QPushButton>
#include <QProgressBar>
#include <QSlider>

#include "common/kvcmd.h"
#include "slabwise/unitmain.h"
#include "ui_slabwise_main.h"

namespace slabwise {

namespace {

using kv::SlabwiseText;

constexpr uint8_t kCdImageArea = 1;

// Relies on the messages for the discs following MSG6 one after another in the enum: disc 1 gives
// MSG6 itself, disc 3 gives MSG6 + 2. Discs count from 1; a 0 would pick the value before MSG6.
SlabwiseText fixedDiscText(unsigned disc) {
    return static_cast<SlabwiseText>(static_cast<unsigned>(SlabwiseText::MSG6) + disc - 1);
}

// The checks' own texts, the same in every language.
QString fixedText(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void TFm_Main::bindMultiCdEvents() {
    connect(ui_->btnMCDDoPartition, &QPushButton::clicked, this, &TFm_Main::btnMCDDoPartitionClick);
}

McdPositions TFm_Main::multiCdPositions() const {
    McdPositions positions{};
    // Discs count from 1 and the array from 0, so disc 6 lands in positions[5]. The clamp comes
    // before the cast because a negative value would turn into a huge unsigned position.
    for (unsigned disc = 1; disc <= kMcdDiscs; ++disc)
        positions[disc - 1] = static_cast<unsigned>(std::max(0, multiCdSlider(disc)->value()));
    return positions;
}

void TFm_Main::btnMCDDoPartitionClick() {
    const RepartitionClaim claim(*this);
    if (!claim.held()) return;
    RepartitionRun run;
    if (!selectedDriveSlot(run)) return;
    if (multiCdFirstThreeFixed(run.layout)) {
        dialogs_.showMessage(text(SlabwiseText::MSG4));
        return;
    }
    if (!verifyDriveUnchanged(run)) return;

    // The run plans and clears from the positions it was started with.
    const McdPositions positions = multiCdPositions();
    const McdCheckResult check = checkMultiCdSizes(run.layout, multiCdDiscSizes(run.layout, positions));
    switch (check.check) {
    case McdCheck::Accepted:
        break;
    case McdCheck::Order:
        dialogs_.showMessage(fixedText(kMcdOrderMessage));
        return;
    case McdCheck::NoDisc:
        dialogs_.showMessage(fixedText(kMcdNoDiscMessage));
        return;
    case McdCheck::TooLarge:
        dialogs_.showMessage(fixedText(kMcdTooLargeMessage));
        return;
    case McdCheck::FixedDiscLost:
        dialogs_.showMessage(text(fixedDiscText(check.fixedDisc)));
        return;
    }
    // The user is asked to confirm only once the volume check has passed; a no from either leaves
    // before the busy state and before the partition map is opened.
    if (!volumesNotInUse(run) || !confirmRepartition()) return;

    enterBusyState(run, true);
    const PartitionPlan plan = multiCdPlan(run.layout, positions);
    if (!plan.moveFixedCds) setProgress(10);
    if (!reopenDrive(run)) return;
    kv::sendPmHandshake(*run.handle, run.drive, kv::kPmOpen);
    // The same changes go into the journal's settings record and into resetSettingsArea at the
    // end, so both describe one result.
    const SettingsChanges changes{false, false, plan.keptDiscMarks};
    RepartitionJournal draft;
    draft.flow = "multi-cd";
    draft.table = buildPartitionEntryTable(plan, run.layout.totalSectors);
    draft.newInfo = plan.infoSector;
    draft.settingsRecord = makeSettingsRecord(run.savedSettings, changes);
    // Same layout and positions as in clearNewCdImages, so the journal lists the very ranges that
    // are cleared later.
    for (const McdClearing& clearing : newCdImagesToClear(run.layout, positions))
        draft.clearings.push_back({clearing.start, kMcdClearSectors});
    // The draft is moved away here, so it must be complete by now and must not be read afterwards.
    if (!saveFixedCds(run, plan, 0, 30, std::move(draft))) return;
    setProgress(30);
    writePartitionEntryTable(run, plan);
    if (!plan.moveFixedCds) setProgress(40);
    restoreFixedCds(run, plan, 30, 30);
    clearNewCdImages(run, positions);
    setProgress(90);
    writeInfoSector(run, plan);
    setProgress(95);
    resetSettingsArea(run, changes, std::nullopt);
    finishRepartition(run, RepartitionFlow::MultiCd);
}

void TFm_Main::clearNewCdImages(RepartitionRun& run, const McdPositions& positions) {
    static const std::array<uint8_t, kMcdClearPieceBytes> zeros{};
    constexpr uint32_t pieceSectors = kMcdClearPieceBytes / kv::kSectorSize;
    for (const McdClearing& clearing : newCdImagesToClear(run.layout, positions)) {
        // The header has no step because lba advances in the body. Pieces are written whole, so
        // kMcdClearSectors has to be a multiple of pieceSectors, or the last write would run past
        // the range.
        for (uint32_t lba = clearing.start; lba < clearing.start + kMcdClearSectors;) {
            // Asked again before each piece, so a run that may no longer write stops between two
            // pieces; a failed write is noted without leaving the loop here.
            if (!mayWrite(run)) return;
            if (!kv::writeAreaSectors(*run.handle, zeros.data(), lba, kMcdClearPieceBytes, run.drive.pmIndex, kCdImageArea))
                noteFailedWrite(run);
            // Advanced before the gauge is set, so that the progress counts the piece just
            // handled.
            lba += pieceSectors;
            ui_->GaugeProcess->setValue(static_cast<int>(clearingProgress(clearing, lba)));
        }
    }
}

}  // namespace slabwise
