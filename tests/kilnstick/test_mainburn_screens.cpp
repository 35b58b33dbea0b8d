// Screenshots of every page and function of Kilnstick's window in its three languages,
// written to <build>/screenshots/ for people to look at; every caption must fit its control
// and every picture keep its drawn size.
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>

#include "test_mainburn_support.h"

namespace kstest {
namespace {

// Adds the caption check and the two ways of taking a picture to the machine fixture: shoot()
// grabs the main window, shootDialog() a dialog opened over it.
class Screens : public MachineFixture {
protected:
    // Text that does not fit its control, as "name: text".
    QStringList clippedCaptions() {
        // Gathers every misfit before returning, so one failed comparison with an empty list names
        // all of them.
        QStringList clipped;
        auto check = [&](QWidget* w, const QString& text, int room) {
            // isVisibleTo() asks whether the widget would show if the window did, so controls on
            // pages not currently chosen are skipped.
            if (!w->isVisibleTo(window.get()) || text.isEmpty()) return;
            // The text is measured as a single line in the widget's own font. An exact fit passes:
            // with 68 pixels of room, 68 is accepted and 69 reported.
            if (w->fontMetrics().horizontalAdvance(text) > room) clipped << w->objectName() + ": " + text;
        };
        // Labels that carry a picture have no caption to measure.
        for (QLabel* l : window->findChildren<QLabel*>())
            if (l->pixmap().isNull()) check(l, l->text(), l->contentsRect().width());
        // Part of the width is held back for the frame, so a button 80 pixels wide may hold 68
        // pixels of text.
        for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
            check(b, b->text(), b->width() - 12);
        for (QGroupBox* g : window->findChildren<QGroupBox*>()) check(g, g->title(), g->width() - 16);
        return clipped;
    }

    void shoot(const QString& language, const QString& page) {
        // Handles pending events first, so the picture shows the state after the preceding hovers
        // and clicks.
        QApplication::processEvents();
        const QString dir = QStringLiteral(KV_BINARY_DIR "/screenshots");
        QDir().mkpath(dir);
        const QString file = dir + "/kilnstick_" + language + "_" + page + ".png";
        // A failed save leaves only this function, skipping the checks below; the test goes on to
        // its next page.
        ASSERT_TRUE(window->grab().save(file)) << file.toStdString();
        // A picture that saved but holds next to nothing compresses to a small file; 10000 bytes
        // still fails, 10001 passes.
        EXPECT_GT(QFileInfo(file).size(), 10000) << file.toStdString();
        EXPECT_EQ(clippedCaptions(), QStringList()) << file.toStdString();
        EXPECT_EQ(qttest::squashedPictures(window.get()), QStringList()) << file.toStdString();
    }

    // One of Qt's own dialogs over the window, shot while it is up; its standard buttons
    // must speak the window's language.
    void shootDialog(const QString& language, const QString& name, const std::function<void()>& open,
                     const std::map<QDialogButtonBox::StandardButton, QString>& buttons) {
        const QString file = QStringLiteral(KV_BINARY_DIR "/screenshots/kilnstick_") + language + "_" + name + ".png";
        qttest::DialogShot shot = qttest::shootNextDialog(file, open);
        EXPECT_TRUE(shot.saved) << file.toStdString();
        // The maps must match exactly, so a missing or additional button fails as well as a wrong
        // caption.
        EXPECT_EQ(shot.buttons, buttons) << file.toStdString();
    }
};

TEST_F(Screens, EveryPageAndFunctionInThreeLanguages) {
    // The drives and the image are set up once, ahead of the loop, and serve all three languages.
    addStick("single", {.cdSectors = 1474560});
    addStick("multi", {.cdSectors = 10 << 18,
                       .config = 0x04 | (1 << 3),
                       .discs = {4, 2, 2, 1},
                       .labels = {"WINDOWS_INSTALL", "RESCUE", "", "TOOLS"},
                       .fixed = "F"});
    addOptical("dvd", "HOLIDAY_2025");
    const fs::path image = folder / "ubuntu-24.04-desktop-amd64.iso";
    writeFile(image, {});
    // Gives the empty file a length of 700 MiB (700 * 1048576) without writing that much data from
    // here.
    fs::resize_file(image, 734003200);
    const QString imagePath = QString::fromStdString(image.string());

    struct Language {
        const char* code;
        const char* name;
        QString ok, cancel, open;  // Qt's standard buttons as the window's language has them
    } languages[] = {{"0409", "english", "OK", "Cancel", "&Open"},
                     {"0404", "traditional", "確定", "取消", "開啟(&O)"},
                     {"0804", "simplified", "确定", "取消", "打开(&O)"}};
    // Each pass takes nine pictures, 27 in all, with names such as
    // kilnstick_english_image_burn.png; a later run overwrites them.
    for (const Language& l : languages) {
        const char* code = l.code;
        const char* language = l.name;
        SCOPED_TRACE(language);
        // The language has to be in the settings before start(), and the form is fetched after it,
        // so no pointer is carried over from the previous pass.
        setSettings([code](sim::MachineSettings& s) { s.languageCode = code; });
        start();
        Ui::TFm_Main& f = form();

        // Each path answer is supplied before the click that asks for it.
        dialogs.answerPath(imagePath);
        window->Button8Click();
        dialogs.answerPath(QString::fromStdString((folder / "backup.iso").string()));
        window->Button4Click();
        f.EditFolderName->setText("/home/user/Documents/photos");
        f.EditCDLabel->setText("PHOTOS");

        struct Function {
            QLabel* normal;
            QLabel* highlighted;
            const char* name;
        };
        // Built anew in each pass because it holds pointers into the current form. The name
        // becomes the last part of the file name.
        const Function functions[] = {
            {f.ImageLeftISOBurn1, f.ImageLeftISOBurn2, "image_burn"},
            {f.ImageLeftCDBurn1, f.ImageLeftCDBurn2, "disc_copy"},
            {f.ImageLeftFolderBurn1, f.ImageLeftFolderBurn2, "folder_burn"},
            {f.ImageLeftFileBurn1, f.ImageLeftFileBurn2, "save_image"},
        };
        hover(f.ImageMenuOne1);
        for (const Function& fn : functions) {
            // The hover comes first, on the normal picture; the click then goes to its highlighted
            // twin.
            hover(fn.normal);
            click(fn.highlighted);
            shoot(language, fn.name);
        }

        click(f.ImageMenuMulti2);  // hidden by now; the click goes to the picture directly
        hover(f.ImageMenuMulti1);
        dialogs.answerPath(imagePath);
        window->BtnMCD2Click();
        hover(f.ImageLeftMultiISBurn1);
        click(f.ImageLeftMultiISBurn2);
        shoot(language, "multi_burn");
        hover(f.ImageLeftMultiSetting1);
        click(f.ImageLeftMultiSetting2);
        shoot(language, "multi_setting");

        hover(f.ImageMenuAbout1);
        click(f.ImageMenuAbout2);
        shoot(language, "about");

        // The fixture's dialogs object answers by itself, so Qt's real dialogs are opened here to
        // have something to picture.
        ui::QtDialogs real(window.get());
        shootDialog(language, "confirm", [&] { real.confirm(window->text(kv::KilnstickText::MSG0D)); },
                    {{QDialogButtonBox::Ok, l.ok}, {QDialogButtonBox::Cancel, l.cancel}});
        shootDialog(language, "open_dialog", [&] { real.openFile(QStringLiteral("ISO File (*.iso)")); },
                    {{QDialogButtonBox::Open, l.open}, {QDialogButtonBox::Cancel, l.cancel}});
    }
}

}  // namespace
}  // namespace kstest
