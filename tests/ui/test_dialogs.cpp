#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTimer>

#include "tests/qtapp_support.h"
#include "ui/dialogs.h"
#include "ui/qttexts.h"

namespace {

QApplication& app() {
    // QApplication keeps referring to argc and argv, so they are static and live as long as the
    // instance.
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    static QApplication instance(argc, argv);
    return instance;
}

struct SeenBox {
    QString caption, text;
    Qt::TextFormat format = Qt::AutoText;
    bool found = false;
};

// Answers the next modal message box with `button` and notes what it showed.
void answerNextBox(SeenBox& seen, QMessageBox::StandardButton button) {
    QTimer::singleShot(0, [&seen, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // With no box open, found stays false and the test's ASSERT_TRUE stops it.
        if (box == nullptr) return;
        seen.found = true;
        seen.caption = box->windowTitle();
        seen.text = box->text();
        seen.format = box->textFormat();
        box->button(button)->click();
    });
}

TEST(QtDialogs, MessagesShowTheirTextAsItStandsAndConfirmAnswersOkOrCancel) {
    app();
    ui::QtDialogs dialogs;
    const QString markup = QStringLiteral("<b>R&amp;D</b> done");

    SeenBox message;
    answerNextBox(message, QMessageBox::Ok);
    dialogs.showMessage(markup);
    ASSERT_TRUE(message.found);
    EXPECT_EQ(message.text, markup);
    EXPECT_EQ(message.format, Qt::PlainText);

    for (auto [button, expected] : {std::pair{QMessageBox::Ok, true}, std::pair{QMessageBox::Cancel, false}}) {
        SeenBox confirm;
        answerNextBox(confirm, button);
        EXPECT_EQ(dialogs.confirm(markup), expected);
        ASSERT_TRUE(confirm.found);
        EXPECT_EQ(confirm.caption, ui::kConfirmCaption);
        EXPECT_EQ(confirm.format, Qt::PlainText);
    }
}

// Qt's own texts as the translations of Qt give them, per language column. Written out
// here: a translation that is missing or of the wrong script fails.
struct QtTexts {
    uint8_t column;
    const char* ok;
    const char* cancel;
    const char* lookIn;
    const char* fileName;
    const char* fileType;
    const char* open;
    const char* save;
};
const QtTexts kQtTexts[] = {
    {0, "確定", "取消", "尋找於：", "檔名(&N)：", "檔案型態：", "開啟(&O)", "儲存(&S)"},
    {1, "OK", "Cancel", "Look in:", "File &name:", "Files of type:", "&Open", "&Save"},
    {2, "确定", "取消", "查找范围：", "文件名称(&N)：", "文件类型：", "打开(&O)", "保存(&S)"},
};

// The translations come from the system (Debian: qt6-translations-l10n); without them the
// Chinese windows would show Qt's English, so their absence is a failure, never a skip.
TEST(QtTexts, EachColumnSpeaksItsLanguageAndAChangeReplacesTheLast) {
    app();
    for (const char* name : {"qtbase_zh_TW.qm", "qtbase_zh_CN.qm"})
        ASSERT_TRUE(QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/" + name))
            << name << " is missing: install qt6-translations-l10n";
    for (uint8_t column : {0, 2, 1, 0, 0, 2, 1}) {
        const QtTexts& t = kQtTexts[column];
        ASSERT_TRUE(ui::useQtTexts(column)) << int(column);
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), QString::fromUtf8(t.ok)) << int(column);
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString::fromUtf8(t.cancel));
        EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QString::fromUtf8(t.lookIn));
        EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Files of type:"), QString::fromUtf8(t.fileType));
    }
    EXPECT_EQ(ui::qtTranslationName(1), QString());
    EXPECT_EQ(ui::qtTranslationName(7), QString()) << "a column without a language of its own";
}

QString buttonText(QMessageBox& box, QMessageBox::StandardButton which) {
    QAbstractButton* b = box.button(which);
    return b ? b->text() : QStringLiteral("(none)");
}

// What a person sees: the real message box and the real file dialog, in each language.
TEST(QtTexts, MessageBoxesAndFileDialogsSpeakTheColumnsLanguage) {
    app();
    ui::QtDialogs dialogs;
    for (const QtTexts& t : kQtTexts) {
        SCOPED_TRACE(int(t.column));
        ASSERT_TRUE(ui::useQtTexts(t.column));
        bool seen = false;
        auto look = qttest::lookAtNextDialog([&](QDialog& d) {
            auto* box = qobject_cast<QMessageBox*>(&d);
            ASSERT_NE(box, nullptr);
            seen = true;
            EXPECT_EQ(buttonText(*box, QMessageBox::Ok), QString::fromUtf8(t.ok));
            EXPECT_EQ(buttonText(*box, QMessageBox::Cancel), QString::fromUtf8(t.cancel));
        });
        EXPECT_FALSE(dialogs.confirm(QStringLiteral("Go on?")));
        EXPECT_TRUE(seen);

        for (bool saving : {false, true}) {
            seen = false;
            look = qttest::lookAtNextDialog([&](QDialog& d) {
                // Qt's own dialog, not the desktop's: its parts are widgets of this process.
                auto* dialog = qobject_cast<QFileDialog*>(&d);
                ASSERT_NE(dialog, nullptr);
                seen = true;
                EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
                auto label = [&](const char* name) {
                    auto* l = dialog->findChild<QLabel*>(name);
                    return l ? l->text() : QStringLiteral("(none)");
                };
                EXPECT_EQ(label("lookInLabel"), QString::fromUtf8(t.lookIn));
                EXPECT_EQ(label("fileNameLabel"), QString::fromUtf8(t.fileName));
                EXPECT_EQ(label("fileTypeLabel"), QString::fromUtf8(t.fileType));
                auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
                ASSERT_NE(buttons, nullptr);
                QAbstractButton* accept = buttons->button(saving ? QDialogButtonBox::Save : QDialogButtonBox::Open);
                ASSERT_NE(accept, nullptr);
                EXPECT_EQ(accept->text(), QString::fromUtf8(saving ? t.save : t.open));
                QAbstractButton* cancel = buttons->button(QDialogButtonBox::Cancel);
                ASSERT_NE(cancel, nullptr);
                EXPECT_EQ(cancel->text(), QString::fromUtf8(t.cancel));
            });
            const QString filter = QStringLiteral("ISO File (*.iso)");
            EXPECT_EQ(saving ? dialogs.saveFile(filter) : dialogs.openFile(filter), std::nullopt);
            EXPECT_TRUE(seen) << (saving ? "save" : "open");
        }
    }
}

// A dialog that is open when the language changes follows at once.
TEST(QtTexts, AnOpenDialogFollowsALanguageChange) {
    app();
    ASSERT_TRUE(ui::useQtTexts(1));
    ui::QtDialogs dialogs;
    QString before, after;
    auto look = qttest::lookAtNextDialog([&](QDialog& d) {
        auto* l = d.findChild<QLabel*>("fileTypeLabel");
        ASSERT_NE(l, nullptr);
        before = l->text();
        ui::useQtTexts(2);
        QApplication::processEvents();
        after = l->text();
    });
    EXPECT_EQ(dialogs.openFile(QStringLiteral("ISO File (*.iso)")), std::nullopt);
    EXPECT_EQ(before, "Files of type:");
    EXPECT_EQ(after, QString::fromUtf8("文件类型："));
    ui::useQtTexts(1);
}

}  // namespace
