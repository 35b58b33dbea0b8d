// What the window tests of both tools share: one application object for the process and
// small pictures to put into picture packages.
#pragma once

#include <cstdint>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QImage>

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

}  // namespace qttest
