// Pictures that act as buttons: a QLabel (or a page) gets click, mouse-move and
// mouse-leave callbacks through an event filter, as the skinned windows need them.
#pragma once

#include <functional>

#include <QObject>

class QWidget;

namespace ui {

struct PictureEvents {
    std::function<void()> click = {};  // press and release inside the control, left button
    std::function<void()> move = {};   // any mouse move over the control
    std::function<void()> leave = {};  // the mouse leaves the control
    std::function<void()> doubleClick = {};  // left-button double click; the control still sees it
};

class PictureEventFilter final : public QObject {
    Q_OBJECT
public:
    PictureEventFilter(QWidget* target, PictureEvents events);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PictureEvents events_;
    bool pressed_ = false;
};

// Installs the callbacks on a control; the filter lives as long as the control.
void watchPicture(QWidget* target, PictureEvents events);

}  // namespace ui
