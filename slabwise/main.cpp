// Slabwise: lays out the areas of KV flash drives (CD-ROM, secure, public, caching).
#include <exception>
#include <memory>

#include <QApplication>
#include <QMessageBox>

#include "platform/linux/version_note.h"
#include "platform/platform.h"
#include "slabwise/unitmain.h"
#include "ui/dialogs.h"

// The title shows this program's own version, read back from its file.
KV_EMBED_PROGRAM_VERSION();

namespace {

void showException(const QString& text) { QMessageBox::critical(nullptr, QStringLiteral("Slabwise"), text); }

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The application's title; the window's own caption adds the version.
    QApplication::setApplicationName(QStringLiteral("Slabwise"));
    try {
        std::unique_ptr<platform::Platform> machine = platform::createFromEnvironment();
        // The reason is on standard error already; a machine that is not there gets no window.
        if (!machine) return 1;
        platform::ScopedPlatform installed(*machine);
        // One instance per logon: a second start ends at once and shows nothing. The name
        // stays held until this process ends.
        std::unique_ptr<platform::InstanceGuard> instance = machine->acquireInstance(slabwise::kInstanceName);
        if (!instance) return 0;
        ui::QtDialogs dialogs;
        slabwise::TFm_Main window(dialogs);
        dialogs.setParent(&window);
        window.show();
        // The agreement was refused: the program ends before its window is used.
        if (window.terminateRequested()) return 0;
        app.exec();
    } catch (const std::exception& error) {
        showException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        showException(QString());
    }
    return 0;
}
