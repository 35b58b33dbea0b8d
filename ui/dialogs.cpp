/*
 * Shows messages, asks for confirmation and lets the user choose files or folders, either in real
 * Qt windows or from answers queued beforehand. QtDialogs opens modal boxes and file dialogs over
 * its parent window and turns a cancelled choice into nullopt. ScriptedDialogs opens nothing: it
 * records each request in shown_ and takes its reply from the front of a queue, one for
 * confirmations and one for paths. With an empty queue it replies as if the user had cancelled.
 */
#include "ui/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace ui {

namespace {

// Texts come from language files and drives; they are shown as they stand, never as markup.
int runBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text,
           QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
    QMessageBox box(icon, caption, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(defaultButton);
    return box.exec();
}

// Qt's own dialog: it speaks the window's language, where a desktop's dialog would speak
// the desktop's.
constexpr QFileDialog::Options kFileDialogOptions = QFileDialog::DontUseNativeDialog;

}  // namespace

void QtDialogs::showMessage(const QString& text) {
    // A plain message box carries the application's title.
    runBox(parent_, QMessageBox::Information, QApplication::applicationDisplayName(), text, QMessageBox::Ok,
           QMessageBox::Ok);
}

bool QtDialogs::confirm(const QString& text) {
    // Cancel is the default button, so pressing Enter without reading declines. Anything but Ok,
    // including closing the box, counts as no.
    return runBox(parent_, QMessageBox::Question, kConfirmCaption, text, QMessageBox::Ok | QMessageBox::Cancel,
                  QMessageBox::Cancel) == QMessageBox::Ok;
}

bool QtDialogs::confirmWithCaption(const QString& text, const QString& caption) {
    return runBox(parent_, QMessageBox::NoIcon, caption, text, QMessageBox::Ok | QMessageBox::Cancel,
                  QMessageBox::Cancel) == QMessageBox::Ok;
}

std::optional<QString> QtDialogs::openFile(const QString& filter) {
    QString path = QFileDialog::getOpenFileName(parent_, QString(), QString(), filter, nullptr, kFileDialogOptions);
    // Qt returns an empty string when the dialog is cancelled.
    if (path.isEmpty()) return std::nullopt;
    return path;
}

std::optional<QString> QtDialogs::saveFile(const QString& filter) {
    // The callers ask about overwriting themselves.
    QString path = QFileDialog::getSaveFileName(parent_, QString(), QString(), filter, nullptr,
                                                kFileDialogOptions | QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty()) return std::nullopt;
    return path;
}

std::optional<QString> QtDialogs::chooseFolder() {
    QString path = QFileDialog::getExistingDirectory(parent_, QString(), QString(),
                                                     kFileDialogOptions | QFileDialog::ShowDirsOnly);
    if (path.isEmpty()) return std::nullopt;
    return path;
}

void ScriptedDialogs::showMessage(const QString& text) { shown_.push_back({Kind::Message, text}); }

bool ScriptedDialogs::confirm(const QString& text) {
    // Recorded before the queue is looked at, so a question without a prepared answer still shows
    // up in shown_.
    shown_.push_back({Kind::Confirm, text});
    if (confirms_.empty()) return false;
    bool ok = confirms_.front();
    confirms_.pop_front();
    return ok;
}

bool ScriptedDialogs::confirmWithCaption(const QString& text, const QString& caption) {
    const bool ok = confirm(text);
    // confirm() has just appended this question, so the last entry is the one that gets the
    // caption.
    shown_.back().caption = caption;
    return ok;
}

// All three kinds of path request share one queue, so answers must be queued in the order of the
// calls, whatever their kind. An answer marked as not chosen is used up too and stands for a
// cancelled dialog.
std::optional<QString> ScriptedDialogs::nextPath(Kind kind, const QString& filter) {
    shown_.push_back({kind, filter});
    if (paths_.empty()) return std::nullopt;
    PathAnswer answer = paths_.front();
    paths_.pop_front();
    if (!answer.chosen) return std::nullopt;
    return answer.path;
}

std::optional<QString> ScriptedDialogs::openFile(const QString& filter) { return nextPath(Kind::OpenFile, filter); }
std::optional<QString> ScriptedDialogs::saveFile(const QString& filter) { return nextPath(Kind::SaveFile, filter); }
std::optional<QString> ScriptedDialogs::chooseFolder() { return nextPath(Kind::Folder, QString()); }

std::vector<QString> ScriptedDialogs::messages() const {
    std::vector<QString> texts;
    for (const Shown& s : shown_)
        if (s.kind == Kind::Message) texts.push_back(s.text);
    return texts;
}

}  // namespace ui
