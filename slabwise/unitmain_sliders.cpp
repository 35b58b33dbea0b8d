// The plan sliders and their presets. Setting a slider from code clamps it and runs its
// handler at once, so every handler may run nested inside another; each one reads the
// sliders afresh and ends after setting a slider whose nested run writes the labels.
#include <iterator>

#include <QComboBox>
#include <QLabel>
#include <QSlider>

#include "common/mediumhelpers.h"
#include "slabwise/multicdplan.h"
#include "slabwise/unitmain.h"
#include "ui_slabwise_main.h"

namespace slabwise {

namespace {

constexpr uint64_t kStepMiB = 128;
constexpr int kMaxMultiCdPosition = static_cast<int>(kMcdMaxPosition);

// The track bar's selection runs from its start to the thumb.
void markSelection(QSlider* slider) { slider->setProperty("selEnd", slider->value()); }

uint64_t driveMiB(const kv::DriveLayout& layout) { return layout.totalSectors >> 11; }

QString miB(uint64_t size) { return QString::number(size) + QStringLiteral("M"); }

struct Preset {
    int position;
    int aboveMaximum;  // applied only when the slider's maximum exceeds this; -1: always
};
constexpr Preset kPresets[] = {{6, -1}, {38, 38}, {76, 76}};  // CD, DVD5, DVD9

// A fixed disc's slider was disabled itself; a disabled page around it does not count.
bool ownEnabled(const QWidget* w) { return !w->testAttribute(Qt::WA_ForceDisabled); }

void applyPreset(QSlider* slider, int item) {
    if (!ownEnabled(slider) || item < 0 || item >= static_cast<int>(std::size(kPresets))) return;
    const Preset& preset = kPresets[item];
    if (slider->maximum() > preset.aboveMaximum) slider->setValue(preset.position);
}

// The public label, from the drive's MiB less the CD and security sizes: a size only when
// more than eight MiB are left beyond the three units the layout takes.
QString publicSizeText(const TFm_Main& window, uint64_t total, uint64_t cd, uint64_t sec) {
    const uint64_t units = 3ull * window.DriveLayout.unitMB;
    const uint64_t rest = cd + sec <= total ? total - cd - sec : 0;
    const QString prefix = window.text(kv::SlabwiseText::UI0N);
    if (rest >= units && rest - units > 8)
        return prefix + QString::fromStdU16String(kv::convertUNLOG2DiskSize(rest << 20));
    return prefix + QStringLiteral("N/A");
}

// The security size that still fits beside cd and three units; 0 when none does.
uint64_t fittingSecurity(uint64_t total, uint64_t cd, uint64_t units) {
    return cd + units <= total ? total - cd - units : 0;
}

void pullSecurityBack(QSlider* slider, uint64_t sec, uint32_t unitMB) {
    slider->setValue(static_cast<int>(sec / (unitMB != 0 ? unitMB : 8)));
}

}  // namespace

QSlider* TFm_Main::multiCdSlider(unsigned disc) const {
    QSlider* sliders[] = {ui_->TBarMCD1, ui_->TBarMCD2, ui_->TBarMCD3, ui_->TBarMCD4, ui_->TBarMCD5, ui_->TBarMCD6};
    return disc >= 1 && disc <= kMcdDiscs ? sliders[disc - 1] : nullptr;
}

QComboBox* TFm_Main::multiCdPreset(unsigned disc) const {
    QComboBox* lists[] = {ui_->CBMCDCD1, ui_->CBMCDCD2, ui_->CBMCDCD3, ui_->CBMCDCD4, ui_->CBMCDCD5, ui_->CBMCDCD6};
    return disc >= 1 && disc <= kMcdDiscs ? lists[disc - 1] : nullptr;
}

QLabel* TFm_Main::multiCdSizeLabel(unsigned disc) const {
    QLabel* labels[] = {ui_->LabelMCDSize1, ui_->LabelMCDSize2, ui_->LabelMCDSize3,
                        ui_->LabelMCDSize4, ui_->LabelMCDSize5, ui_->LabelMCDSize6};
    return disc >= 1 && disc <= kMcdDiscs ? labels[disc - 1] : nullptr;
}

void TFm_Main::bindSliderEvents() {
    connect(ui_->TBarCD, &QSlider::valueChanged, this, [this] { TBarCDChage(); });
    connect(ui_->TBarSecurity, &QSlider::valueChanged, this, [this] { TBarSecurityChange(); });
    connect(ui_->CBPartitionCD, &QComboBox::activated, this, [this] { CBPartitionCDChange(); });
    for (unsigned disc = 1; disc <= kMcdDiscs; ++disc) {
        connect(multiCdSlider(disc), &QSlider::valueChanged, this, [this, disc] { TBarMCDChange(disc); });
        connect(multiCdPreset(disc), &QComboBox::activated, this, [this, disc] { CBMCDCDChange(disc); });
    }
}

void TFm_Main::TBarCDChage() {
    QSlider* bar = ui_->TBarCD;
    markSelection(bar);
    // The multi-function plan keeps the CD size in one byte of its entry.
    if (bar->value() > kMaxMultiCdPosition) {
        bar->setValue(kMaxMultiCdPosition);
        return;
    }
    const uint32_t unitMB = DriveLayout.unitMB;
    const uint64_t cd = static_cast<uint64_t>(bar->value()) * kStepMiB;
    uint64_t sec = static_cast<uint64_t>(ui_->TBarSecurity->value()) * unitMB;
    const uint64_t total = driveMiB(DriveLayout);
    if (cd > total) {
        bar->setValue(static_cast<int>(total / kStepMiB));
        return;
    }
    if (cd + sec + 3ull * unitMB > total) {
        sec = fittingSecurity(total, cd, 3ull * unitMB);
        pullSecurityBack(ui_->TBarSecurity, sec, unitMB);
    }
    ui_->LabelCDROMSize->setText(miB(cd));
    ui_->LabelPublicSize->setText(publicSizeText(*this, total, cd, sec));
}

void TFm_Main::TBarSecurityChange() {
    QSlider* bar = ui_->TBarSecurity;
    markSelection(bar);
    const uint32_t unitMB = DriveLayout.unitMB;
    // Fixed discs count with their real sizes, whatever TBarCD shows.
    uint64_t cd = static_cast<uint64_t>(ui_->TBarCD->value()) * kStepMiB;
    if (mcdDiscFixed(DriveLayout, 1)) cd = DriveLayout.cdSlots[0].size / 2048;
    if (mcdDiscFixed(DriveLayout, 2)) cd = DriveLayout.cdSlots[0].size / 2048 + DriveLayout.cdSlots[1].size / 2048;
    uint64_t sec = static_cast<uint64_t>(bar->value()) * unitMB;
    const uint64_t total = driveMiB(DriveLayout);
    if (cd + sec + 3ull * unitMB > total) {
        sec = fittingSecurity(total, cd, 3ull * unitMB);
        pullSecurityBack(bar, sec, unitMB);
    }
    ui_->LabelSecuritySize->setText(miB(sec));
    ui_->LabelPublicSize->setText(publicSizeText(*this, total, cd, sec));
}

void TFm_Main::TBarMCDChange(unsigned disc) {
    QSlider* bar = multiCdSlider(disc);
    if (bar == nullptr) return;
    markSelection(bar);
    if (bar->value() > kMaxMultiCdPosition) {
        bar->setValue(kMaxMultiCdPosition);
        return;
    }
    uint64_t sizes[kMcdDiscs] = {};
    uint64_t sum = 0;
    for (unsigned k = 1; k <= kMcdDiscs; ++k) {
        sizes[k - 1] = static_cast<uint64_t>(multiCdSlider(k)->value()) * kStepMiB;
        if (k <= 2 && mcdDiscFixed(DriveLayout, k)) sizes[k - 1] = mcdStoredSteps(DriveLayout, k) * kStepMiB;
        sum += sizes[k - 1];
    }
    const uint64_t total = driveMiB(DriveLayout);
    if (sum > total) {
        const int64_t room = static_cast<int64_t>(total) - static_cast<int64_t>(sum - sizes[disc - 1]) -
                             2 * static_cast<int64_t>(DriveLayout.unitMB);
        bar->setValue(room > 0 ? static_cast<int>(room / static_cast<int64_t>(kStepMiB)) : 0);
        return;
    }
    multiCdSizeLabel(disc)->setText(QString::number(sizes[disc - 1]) + QStringLiteral(" MB"));
    ui_->LabelMCDAllocated->setText(text(kv::SlabwiseText::UI0R) + QString::number(sum) + QStringLiteral(" MB"));
}

void TFm_Main::CBPartitionCDChange() { applyPreset(ui_->TBarCD, ui_->CBPartitionCD->currentIndex()); }

void TFm_Main::CBMCDCDChange(unsigned disc) {
    if (QComboBox* list = multiCdPreset(disc)) applyPreset(multiCdSlider(disc), list->currentIndex());
}

}  // namespace slabwise
