#include "ui/picturelabel.h"

#include <QEvent>
#include <QMouseEvent>
#include <QWidget>

namespace ui {

PictureEventFilter::PictureEventFilter(QWidget* target, PictureEvents events)
    : QObject(target), events_(std::move(events)) {
    // Without tracking, Qt sends moves only while a button is held down.
    if (events_.move) target->setMouseTracking(true);
    target->installEventFilter(this);
}

bool PictureEventFilter::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) pressed_ = true;
        break;
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        bool inside = widget->rect().contains(mouse->position().toPoint());
        if (mouse->button() == Qt::LeftButton && pressed_ && inside && events_.click) {
            // Cleared before the callback, which may run its own event loop, such as a modal box,
            // and so bring further events here.
            pressed_ = false;
            events_.click();
            return true;
        }
        pressed_ = false;
        break;
    }
    case QEvent::MouseMove:
        // Qt hands a move that a child ignored on to its parent; like a Windows control,
        // a page or panel reacts only to moves over itself, not its children.
        if (events_.move && widget->childAt(static_cast<QMouseEvent*>(event)->position().toPoint()) == nullptr)
            events_.move();
        break;
    case QEvent::Leave:
        if (events_.leave) events_.leave();
        break;
    // The second press of a double click arrives as this event, not as MouseButtonPress, so
    // pressed_ stays false and the release after it makes no second click.
    case QEvent::MouseButtonDblClick:
        if (events_.doubleClick && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            events_.doubleClick();
        break;
    default:
        break;
    }
    return false;
}

void watchPicture(QWidget* target, PictureEvents events) { new PictureEventFilter(target, std::move(events)); }

}  // namespace ui
