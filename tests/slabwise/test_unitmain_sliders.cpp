// The plan sliders and presets: pull-backs that run nested handlers, the presets' limits and
// the size labels the plans read.
#include <QSlider>

#include "common/mediumhelpers.h"
#include "tests/slabwise/test_unitmain_support.h"

namespace swtest {
namespace {

// 7,392 MiB with a unit of 4 MiB: TBarCD and TBarMCDn 0..57, TBarSecurity 0..1845.
constexpr uint32_t kTotal = 15138816;
constexpr uint32_t kUnit = 8192;

class Sliders : public WindowFixture {
protected:
    // The window on no drive, given the example drive's layout and ranges as the drive view
    // would give them.
    void showDrive(const std::function<void(kv::DriveLayout&)>& change = {}, uint32_t total = kTotal) {
        start();
        kv::DriveLayout& layout = window->DriveLayout;
        layout = {};
        layout.totalSectors = total;
        layout.unitSectors = kUnit;
        layout.unitMB = kUnit >> 11;
        if (change) change(layout);
        form().PCPartition->setEnabled(true);
        const int maximum = static_cast<int>((total - 2 * kUnit) >> 18);
        for (QSlider* s : cdSliders()) {
            s->setValue(0);
            s->setMaximum(maximum);
        }
        form().TBarSecurity->setValue(0);
        form().TBarSecurity->setMaximum(static_cast<int>(((total - 3 * kUnit) >> 11) / (kUnit >> 11)));
    }
    std::vector<QSlider*> cdSliders() {
        return {form().TBarCD, form().TBarMCD1, form().TBarMCD2, form().TBarMCD3,
                form().TBarMCD4, form().TBarMCD5, form().TBarMCD6};
    }
    void choose(QComboBox* list, int item) {
        list->setCurrentIndex(item);
        emit list->activated(item);
    }
    QString publicText(uint64_t bytes) {
        return window->text(kv::SlabwiseText::UI0N) + QString::fromStdU16String(kv::convertUNLOG2DiskSize(bytes));
    }
    QString publicNotAvailable() { return window->text(kv::SlabwiseText::UI0N) + "N/A"; }
};

TEST_F(Sliders, CdPresetPullsTheSecuritySliderBack) {
    showDrive();
    form().TBarSecurity->setValue(1845);
    EXPECT_EQ(form().LabelSecuritySize->text(), "7380M");
    choose(form().CBPartitionCD, 0);
    EXPECT_EQ(form().TBarCD->value(), 6);
    EXPECT_EQ(form().TBarSecurity->value(), 1653);
    EXPECT_EQ(form().LabelCDROMSize->text(), "768M");
    // The outer run writes the difference after the nested one wrote the whole units.
    EXPECT_EQ(form().LabelSecuritySize->text(), "6612M");
    EXPECT_EQ(form().LabelPublicSize->text(), publicNotAvailable());
    EXPECT_EQ(form().LabelPublicSize->text(), "Public Partition Space : N/A");
}

TEST_F(Sliders, PublicLabelShowsTheRest) {
    showDrive();
    form().TBarCD->setValue(6);
    form().TBarSecurity->setValue(1000);
    EXPECT_EQ(form().LabelSecuritySize->text(), "4000M");
    EXPECT_EQ(form().LabelPublicSize->text(), publicText(2751463424ull));
    // Eight MiB beyond the three units is not enough; nine is.
    form().TBarSecurity->setValue(0);
    form().TBarCD->setValue(57);  // 7,296 MiB: a rest of 96 MiB
    form().TBarSecurity->setValue(19);  // rest 20 = 12 + 8
    EXPECT_EQ(form().LabelPublicSize->text(), publicNotAvailable());
    form().TBarSecurity->setValue(18);  // rest 24
    EXPECT_EQ(form().LabelPublicSize->text(), publicText(24ull << 20));
}

TEST_F(Sliders, SecuritySliderRestsAtZeroWhenNoSecurityFits) {
    // (total - 2 units) mod 128 MiB is below one unit: TBarCD at its maximum leaves less
    // than three units.
    const uint32_t total = 57 * 262144 + 2 * kUnit + 2048;
    showDrive({}, total);
    form().TBarSecurity->setValue(3);
    form().TBarCD->setValue(57);
    EXPECT_EQ(form().TBarCD->value(), 57);
    EXPECT_EQ(form().TBarSecurity->value(), 0);
    EXPECT_EQ(form().LabelSecuritySize->text(), "0M");
    EXPECT_EQ(form().LabelPublicSize->text(), publicNotAvailable());
}

TEST_F(Sliders, FixedDiscsCountWithTheirRealSizesBesideSecurity) {
    showDrive([](kv::DriveLayout& l) {
        l.hasCd = 1;
        l.cdCount = 2;
        l.cdSlots[0] = {0, 1000 * 2048, {}, 1};  // 1,000 MiB, fixed
        l.cdSlots[1] = {1000 * 2048, 500 * 2048 + 7, {}, 0};
    });
    form().TBarSecurity->setValue(1845);
    // 1,000 + 4 x 1,594 + 12 fits 7,392; TBarCD (still 0) is not consulted.
    EXPECT_EQ(form().TBarSecurity->value(), 1595);
    EXPECT_EQ(form().LabelSecuritySize->text(), "6380M");
}

TEST_F(Sliders, MultiCdSliderPulledBackToWhatFits) {
    showDrive();
    for (unsigned disc = 1; disc <= 5; ++disc) window->multiCdSlider(disc)->setValue(10);
    EXPECT_EQ(form().LabelMCDAllocated->text(), "Allocated Size : 6400 MB");
    form().TBarMCD6->setValue(10);
    EXPECT_EQ(form().TBarMCD6->value(), 7);  // (7,392 - 6,400 - 8) / 128
    EXPECT_EQ(form().LabelMCDSize6->text(), "896 MB");
    EXPECT_EQ(form().LabelMCDAllocated->text(), "Allocated Size : 7296 MB");
    EXPECT_EQ(form().LabelMCDSize1->text(), "1280 MB");
}

TEST_F(Sliders, MultiCdSliderAtMostOneByte) {
    showDrive({}, 0xFFFFF000u);  // about 2 TiB
    form().TBarMCD2->setValue(300);
    EXPECT_EQ(form().TBarMCD2->value(), 255);
    EXPECT_EQ(form().LabelMCDSize2->text(), "32640 MB");
    // The CD slider of the multi-function sheet keeps its size in one byte too.
    form().TBarCD->setValue(400);
    EXPECT_EQ(form().TBarCD->value(), 255);
    EXPECT_EQ(form().LabelCDROMSize->text(), "32640M");
}

TEST_F(Sliders, FixedFirstDiscShowsItsStoredSize) {
    showDrive([](kv::DriveLayout& l) {
        l.hasCd = 1;
        l.cdCount = 2;
        l.cdEntry.extra = {2, 8, 3, 0, 0, 0, 0};
        l.cdSlots[0].fixed = 1;
    });
    form().TBarMCD1->setValue(2);
    EXPECT_EQ(form().LabelMCDSize1->text(), "1024 MB");
    form().TBarMCD2->setValue(4);
    EXPECT_EQ(form().LabelMCDAllocated->text(), "Allocated Size : 1536 MB");
}

TEST_F(Sliders, PresetsAndTheirLimits) {
    struct Case {
        int maximum;
        int item;
        int expected;  // from position 1
    };
    const Case cases[] = {
        {57, 0, 6},  {3, 0, 3},   // item 0 whatever the maximum; the slider limits it
        {38, 1, 1},  {39, 1, 38}, {76, 2, 1}, {77, 2, 76}, {100, 3, 1},
    };
    showDrive({}, 0xFFFFF000u);
    for (const Case& c : cases) {
        for (unsigned disc = 1; disc <= 6; ++disc) {
            QSlider* bar = window->multiCdSlider(disc);
            bar->setMaximum(c.maximum);
            bar->setValue(1);
            choose(window->multiCdPreset(disc), c.item);
            EXPECT_EQ(bar->value(), c.expected) << "disc " << disc << " max " << c.maximum << " item " << c.item;
            bar->setValue(0);
        }
        form().TBarCD->setMaximum(c.maximum);
        form().TBarCD->setValue(1);
        choose(form().CBPartitionCD, c.item);
        EXPECT_EQ(form().TBarCD->value(), c.expected) << "CD max " << c.maximum << " item " << c.item;
    }
    // A disabled slider belongs to a fixed disc: its preset does nothing.
    form().TBarMCD3->setValue(1);
    form().TBarMCD3->setEnabled(false);
    choose(form().CBMCDCD3, 0);
    EXPECT_EQ(form().TBarMCD3->value(), 1);
}

}  // namespace
}  // namespace swtest
