// What the window tests of both tools share: one application object for the process,
// small pictures to put into picture packages and the check of pictures' sizes.
#pragma once

#include <cstdint>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QStringList>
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

}  // namespace qttest
