#include "ui/refusedfolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QPixmap>

namespace ui {

QString refusedFolderDetail(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) return folder;
    if (S_ISLNK(st.st_mode)) return folder + QStringLiteral(" -> ") + QFileInfo(folder).symLinkTarget();
    if (st.st_uid == ::geteuid()) return folder;
    // The name is looked up once, at start; a user without one is shown by number.
    const struct passwd* owner = ::getpwuid(st.st_uid);
    const QString name = owner != nullptr ? QString::fromLocal8Bit(owner->pw_name) : QString::number(st.st_uid);
    return folder + QStringLiteral(" (") + name + QLatin1Char(')');
}

std::optional<QByteArray> PackageInMemory::bytes(const QString& name) const {
    const kv::PackageFile* file = kv::findPackageFile(files_, name.toStdU16String());
    if (file == nullptr) return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(file->bytes.data()), static_cast<qsizetype>(file->bytes.size()));
}

bool PackageInMemory::loadPicture(QLabel* label, const QString& name) const {
    const std::optional<QByteArray> data = bytes(name);
    if (!data) return false;
    QPixmap picture;
    // The name's ending names the format, as it does for a file; the content decides otherwise.
    if (!picture.loadFromData(*data, QFileInfo(name).suffix().toLatin1().constData()) && !picture.loadFromData(*data))
        return false;
    label->setPixmap(picture);
    return true;
}

bool PackageInMemory::loadWindowIcon(QWidget* window, const QString& name) const {
    const std::optional<QByteArray> data = bytes(name);
    if (!data) return false;
    QPixmap picture;
    if (!picture.loadFromData(*data, "ICO") && !picture.loadFromData(*data)) return false;
    const QIcon icon(picture);
    QApplication::setWindowIcon(icon);
    window->setWindowIcon(icon);
    return true;
}

}  // namespace ui
