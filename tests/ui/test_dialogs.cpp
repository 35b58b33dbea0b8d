/*
 * Checks what ui::QtDialogs shows and returns by pressing a button while its box is open. The
 * dialog call returns only once the box is answered, so answerNextBox has to come first: its
 * queued lambda runs in the event loop of the open box, fills the SeenBox and clicks.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include "ui/dialogs.h"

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

}  // namespace
