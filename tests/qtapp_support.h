// What the window tests of both tools share: one application object for the process,
// small pictures to put into picture packages, the check of pictures' sizes and a
// folder's files as they stand, a tool folder made one that start-up refuses.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

namespace qttest {

inline QApplication& application() {
    static int argc = 1;
    static char name[] = "kvtools-window-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A w x h picture encoded as `format` ("PNG", "JPG", ...).
inline std::vector<uint8_t> imageBytes(int w, int h, const char* format) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Pictures of `top` drawn to another size than their control's, as "name: picture size".
inline QStringList squashedPictures(QWidget* top) {
    QStringList squashed;
    for (QLabel* l : top->findChildren<QLabel*>()) {
        if (!l->isVisibleTo(top) || l->pixmap().isNull() || !l->hasScaledContents()) continue;
        const QSize drawn = l->pixmap().deviceIndependentSize().toSize();
        if (drawn != l->size())
            squashed << l->objectName() + QStringLiteral(": %1x%2").arg(drawn.width()).arg(drawn.height());
    }
    return squashed;
}

// Every file below `folder` with its bytes, named relative to it.
inline std::map<std::string, std::string> folderFiles(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[std::filesystem::relative(entry.path(), folder).string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}


// Lets the window take up its events (a device change the system tells of, say) until
// `done` holds; false after the time-out.
inline bool pumpUntil(const std::function<bool()>& done, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ::usleep(50000);
    }
    return true;
}

// Makes `toolFolder` one that start-up refuses: a link to `other`, or else a folder given to
// another user. The folder as the refusal names it; nothing when this user may not give a
// folder away.
inline std::optional<QString> refuseToolFolder(const std::filesystem::path& toolFolder,
                                               const std::filesystem::path& other, bool link) {
    QString detail = QString::fromStdString(toolFolder.string());
    if (link) {
        std::filesystem::create_directory_symlink(other, toolFolder);
        return detail + " -> " + QString::fromStdString(other.string());
    }
    const uid_t someoneElse = ::geteuid() + 1;
    if (::chown(toolFolder.c_str(), someoneElse, static_cast<gid_t>(-1)) != 0) return std::nullopt;
    const struct passwd* owner = ::getpwuid(someoneElse);
    return detail + " (" + (owner ? QString(owner->pw_name) : QString::number(someoneElse)) + ")";
}

}  // namespace qttest

namespace qttest {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* watched) : watched_(watched) { watched->installEventFilter(this); }
    ~PaintCounter() override {
        if (watched_) watched_->removeEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }

private:
    QPointer<QWidget> watched_;
};

}  // namespace qttest

namespace qttest {

// Looks at the next modal dialog once it is up, then closes it as cancelled, so that a
// test can run a real message box or file dialog. The returned timer stops when it has
// seen one; destroy it after the call that opens the dialog.
inline std::unique_ptr<QTimer> lookAtNextDialog(std::function<void(QDialog&)> look) {
    auto poll = std::make_unique<QTimer>();
    poll->setInterval(5);
    QTimer* timer = poll.get();
    QObject::connect(timer, &QTimer::timeout, [timer, look = std::move(look)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) return;
        timer->stop();
        look(*dialog);
        dialog->reject();
    });
    poll->start();
    return poll;
}

}  // namespace qttest

namespace qttest {

// What a shot of a dialog found: whether the picture was saved, and the texts of its
// standard buttons.
struct DialogShot {
    bool saved = false;
    std::map<QDialogButtonBox::StandardButton, QString> buttons;
};

// Runs `open`, which shows a modal dialog and waits for it; once the dialog is up its
// picture goes to `file`, then it is closed as cancelled.
inline DialogShot shootNextDialog(const QString& file, const std::function<void()>& open) {
    DialogShot shot;
    auto look = lookAtNextDialog([&](QDialog& dialog) {
        QApplication::processEvents();
        shot.saved = dialog.grab().save(file);
        if (auto* box = dialog.findChild<QDialogButtonBox*>())
            for (QAbstractButton* b : box->buttons()) shot.buttons[box->standardButton(b)] = b->text();
    });
    open();
    return shot;
}

}  // namespace qttest
