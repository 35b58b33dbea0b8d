// A tool folder that start-up refuses (a link, or not the user's own) is never written
// into nor deleted from; the window then keeps its picture package in memory and takes
// pictures, texts and the agreement from there.
#pragma once

#include <optional>
#include <vector>

#include <QString>

#include "common/picturepackage.h"

class QLabel;
class QWidget;

namespace ui {

// What the user is told about the folder besides the message: the folder itself and, for
// a link, where it points, for a folder of another user, whose it is ("root" after an
// administrator's run). Names and paths only, in no language.
QString refusedFolderDetail(const QString& folder);

// The package's files, as the window uses them when its folder is refused.
class PackageInMemory {
public:
    PackageInMemory() = default;
    explicit PackageInMemory(std::vector<kv::PackageFile> files) : files_(std::move(files)) {}

    const std::vector<kv::PackageFile>& files() const { return files_; }
    // A file's bytes, its name matched as on the folder (ASCII case aside).
    std::optional<QByteArray> bytes(const QString& name) const;
    // The picture on the label when the file is there and decodes; false otherwise.
    bool loadPicture(QLabel* label, const QString& name) const;
    // The icon as the application's and the window's when it is there and decodes.
    bool loadWindowIcon(QWidget* window, const QString& name) const;

private:
    std::vector<kv::PackageFile> files_;
};

}  // namespace ui
