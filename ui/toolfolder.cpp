#include "ui/toolfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QStringList>

#include "common/picturepackage.h"

namespace ui {

namespace {

// The folder opened without following a link, when it is the user's own; -1 otherwise,
// with errno ENOENT when there is no such folder.
int openOwnFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat own {};
    if (::fstat(fd, &own) != 0 || own.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace

bool isOwnFolder(const QString& folder) {
    const int fd = openOwnFolder(folder);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool removeFolderFiles(const QString& folder, const std::set<std::string>& keep) {
    // Opened once and never through a link: every name below is taken relative to this
    // descriptor, so swapping the folder for a link meanwhile cannot redirect a deletion.
    const int fd = openOwnFolder(folder);
    if (fd < 0) return errno == ENOENT;  // not made yet: nothing to clean
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    // Unlinking asks nothing of the file's own mode, so read-only leftovers go as well.
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || keep.count(name) != 0) continue;
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        ::unlinkat(fd, name, 0);  // a link goes by itself
    }
    ::closedir(dir);
    return true;
}

namespace {

QString packageFile(const QString& path) {
    const QFileInfo info(path);
    return QString::fromStdU16String(
        kv::packageFilePath(info.path().toStdU16String(), info.fileName().toStdU16String()).u16string());
}

}  // namespace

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

void showBuiltInPictures(const QString& tool, uint8_t languageColumn, std::initializer_list<BuiltInPicture> pictures) {
    static const char* const kFolders[] = {"tc", "en", "sc"};
    const QString folder = tool + QLatin1Char('/') +
                           QLatin1String(kFolders[languageColumn < std::size(kFolders) ? languageColumn : 1]) +
                           QLatin1Char('/');
    for (const BuiltInPicture& p : pictures) p.label->setPixmap(QPixmap(folder + QLatin1String(p.file)));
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
