// Screenshots of every page of Slabwise's window and of its agreement dialog in the three
// languages, written to <build>/screenshots/ for people to look at; every caption must
// fit its control and every picture keep its drawn size.
#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>

#include "tests/picturepackage_writer.h"
#include "tests/slabwise/test_unitmain_support.h"

namespace swtest {
namespace {

class Screens : public WindowFixture {
protected:
    // Text that does not fit its control, as "name: text".
    static QStringList clippedCaptions(QWidget* top) {
        QStringList clipped;
        auto check = [&](QWidget* w, const QString& text, int room) {
            if (!w->isVisibleTo(top) || text.isEmpty()) return;
            // Lines are measured one by one, because a line break starts again at the left edge:
            // two lines of 80 pixels fit a room of 100.
            for (const QString& line : text.split(QLatin1Char('\n')))
                if (w->fontMetrics().horizontalAdvance(line) > room) clipped << w->objectName() + ": " + line;
        };
        for (QLabel* l : top->findChildren<QLabel*>())
            if (l->pixmap().isNull()) check(l, l->text(), l->contentsRect().width());
        // 24 pixels of the width are kept from the caption: a button 100 wide passes with text of
        // 76 and fails with 77.
        for (QAbstractButton* b : top->findChildren<QAbstractButton*>()) check(b, b->text(), b->width() - 24);
        for (QGroupBox* g : top->findChildren<QGroupBox*>()) check(g, g->title(), g->width() - 16);
        // Every item is measured, not just the selected one, since any of them can become the text
        // shown.
        for (QComboBox* c : top->findChildren<QComboBox*>())
            for (int i = 0; i < c->count(); ++i) check(c, c->itemText(i), c->width() - 30);
        return clipped;
    }

    static void shoot(QWidget* top, const QString& language, const QString& page) {
        QApplication::processEvents();
        const QString dir = QStringLiteral(KV_BINARY_DIR "/screenshots");
        QDir().mkpath(dir);
        const QString file = dir + "/slabwise_" + language + "_" + page + ".png";
        // A failed save leaves only shoot(); the test goes on to the next page.
        ASSERT_TRUE(top->grab().save(file)) << file.toStdString();
        EXPECT_GT(QFileInfo(file).size(), 10000) << file.toStdString();
        EXPECT_EQ(clippedCaptions(top), QStringList()) << file.toStdString();
        EXPECT_EQ(qttest::squashedPictures(top), QStringList()) << file.toStdString();
    }

    // One of Qt's own message boxes over the window, shot while it is up; its standard
    // buttons must speak the window's language.
    static void shootDialog(const QString& language, const QString& name, const std::function<void()>& open,
                            const std::map<QDialogButtonBox::StandardButton, QString>& buttons) {
        const QString file = QStringLiteral(KV_BINARY_DIR "/screenshots/slabwise_") + language + "_" + name + ".png";
        qttest::DialogShot shot = qttest::shootNextDialog(file, open);
        EXPECT_TRUE(shot.saved) << file.toStdString();
        EXPECT_EQ(shot.buttons, buttons) << file.toStdString();
    }
};

TEST_F(Screens, EveryPageAndTheAgreementInThreeLanguages) {
    // A stick with one disc, a secure disk and the public disk, as the drive view shows it.
    addStick("stick", kStickSectors, [](sim::StickConfig& c) { c.controller.controllerName = "KV620"; });
    const uint32_t total = static_cast<uint32_t>(kStickSectors);
    const uint32_t settings = total - 16, secure = 2'097'152, cd = 1'474'560;
    const kv::PartitionEntry entries[] = {{settings - secure - cd, cd, kv::kKindCdrom, {1, 6}},
                                          {settings - secure, secure, kv::kKindSecure, {}},
                                          {settings, 16, kv::kKindSettings, {}}};
    uint8_t record[512] = {};
    sim::record5::stamp(record);
    writeLayout("stick", entries, record);
    writeDiscLabel("stick", 0, "KILNSTICK_RECOVERY_DISC_2026_V01");  // the longest label a disc has

    const std::string agreement = "\xEF\xBB\xBF" + slabwise::TFm_License::builtInAgreement().toStdString();
    writeFile(programFolder() / "Slabwise.PIC", testpkg::picturePackage({{u"License.txt", testpkg::bytesOf(agreement)}}));

    struct Language {
        const char* code;
        const char* name;
        QString ok, cancel;  // Qt's standard buttons as the window's language has them
    } languages[] = {{"0409", "english", "OK", "Cancel"},
                     {"0404", "traditional", "確定", "取消"},
                     {"0804", "simplified", "确定", "取消"}};
    bool agreementShot = false;
    answerLicense = [&](slabwise::TFm_License& dialog) {
        dialog.form().CBAgree->click();
        shoot(&dialog, "all", "agreement");
        agreementShot = true;
        return slabwise::kLicenseNext;
    };
    for (const Language& l : languages) {
        const char* code = l.code;
        const char* language = l.name;
        SCOPED_TRACE(language);
        setSettings([code](sim::MachineSettings& s) { s.languageCode = code; });
        start();
        Ui::TFm_Main& f = form();
        ASSERT_EQ(f.CBDevice->count(), 1) << "the stick is listed";

        hover(f.ImagePartition1);
        shoot(window.get(), language, "status");
        leave(f.ImagePartition2);
        f.RBReadonlyhDevice->setChecked(true);
        f.PCPartition->setCurrentWidget(f.TSRePartition);
        shoot(window.get(), language, "repartition");
        f.PCPartition->setCurrentWidget(f.TSMultiCD);
        shoot(window.get(), language, "multicd");
        hover(f.ImageAbout1);
        click(f.ImageAbout2);
        shoot(window.get(), language, "about");

        ui::QtDialogs real(window.get());
        shootDialog(language, "confirm",
                    [&] { real.confirmWithCaption(window->text(kv::SlabwiseText::MSGE), window->text(kv::SlabwiseText::MSGF)); },
                    {{QDialogButtonBox::Ok, l.ok}, {QDialogButtonBox::Cancel, l.cancel}});
        shootDialog(language, "message", [&] { real.showMessage(window->text(kv::SlabwiseText::MSG5)); },
                    {{QDialogButtonBox::Ok, l.ok}});
    }
    EXPECT_TRUE(agreementShot);
}

}  // namespace
}  // namespace swtest
