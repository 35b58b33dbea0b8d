// Slabwise's window: start-up, agreement step, language texts, option radios, picture
// buttons, tray message and closing.
#include "tests/slabwise/test_unitmain_support.h"

namespace swtest {
namespace {

using WindowStart = WindowFixture;

TEST_F(WindowStart, EnglishCaptionsWithoutDrive) {
    start();
    EXPECT_EQ(form().LabelUSBDevice->text(), "Device :");
    EXPECT_EQ(form().LabelSize->text(), "Device Size : N/A");
    EXPECT_EQ(form().LabelMCD3->text(), "3rd CD/DVD Partition Space");
    EXPECT_TRUE(form().RBPublic->isChecked());
    EXPECT_TRUE(form().RBSecurityDevice->isChecked());
    EXPECT_EQ(form().PCPartition->currentWidget(), form().TSStatus);
}

}  // namespace
}  // namespace swtest
