#include "ui/toolfolder.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QStringList>

#include "common/picturepackage.h"

namespace ui {

void removeFolderFiles(const QString& folder) {
    const QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir()) continue;
        const QString path = dir.filePath(entry.fileName());
        // A link's target's permissions are not ours to change.
        if (!entry.isSymLink())
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        QFile::remove(path);
    }
}

QString packageFile(const QString& path) {
    const QFileInfo info(path);
    return QString::fromStdU16String(
        kv::packageFilePath(info.path().toStdU16String(), info.fileName().toStdU16String()).u16string());
}

bool loadPicture(QLabel* label, const QString& wanted) {
    const QString path = packageFile(wanted);
    if (!QFileInfo::exists(path)) return false;
    QPixmap picture(path);
    if (picture.isNull()) return false;
    label->setPixmap(picture);
    return true;
}

bool loadWindowIcon(QWidget* window, const QString& wanted) {
    const QString path = packageFile(wanted);
    if (!QFileInfo::exists(path)) return false;
    QIcon icon(path);
    if (icon.isNull() || icon.availableSizes().isEmpty()) return false;
    QApplication::setWindowIcon(icon);
    window->setWindowIcon(icon);
    return true;
}

QFont languageFont(uint8_t languageColumn) {
    QStringList families;
    if (languageColumn == 0)
        families = {"Noto Sans CJK TC", "DejaVu Sans", "Noto Sans CJK SC"};
    else if (languageColumn == 2)
        families = {"Noto Sans CJK SC", "DejaVu Sans", "Noto Sans CJK TC"};
    else
        families = {"DejaVu Sans", "Noto Sans CJK TC", "Noto Sans CJK SC"};
    QFont font = QApplication::font();
    font.setFamilies(families);
    font.setPointSize(9);
    return font;
}

}  // namespace ui
