// Kilnstick: burns disc images into the emulated CD-ROM area of KV flash drives.
#include <exception>
#include <memory>

#include <QApplication>
#include <QMessageBox>

#include "kilnstick/mainburn.h"
#include "platform/linux/version_note.h"
#include "platform/platform.h"
#include "ui/dialogs.h"

// The title shows this program's own version, read back from its file.
KV_EMBED_PROGRAM_VERSION();

namespace {

void showException(const QString& text) { QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), text); }

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    try {
        std::unique_ptr<platform::Platform> machine = platform::createFromEnvironment();
        // The reason is on standard error already; a machine that is not there gets no window.
        if (!machine) return 1;
        platform::ScopedPlatform installed(*machine);
        ui::QtDialogs dialogs;
        kilnstick::TFm_Main window(dialogs);
        dialogs.setParent(&window);
        // A fatal start-up message has been shown; the window never opens.
        if (window.terminateRequested()) return 0;
        window.show();
        app.exec();
    } catch (const std::exception& error) {
        showException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        showException(QString());
    }
    return 0;
}
