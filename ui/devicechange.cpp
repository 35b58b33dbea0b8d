/*
 * Turns the platform's device-change callback into window messages, and has Qt's event loop poll
 * for those changes when the platform offers a descriptor.
 */
#include "ui/devicechange.h"

#include <QObject>
#include <QSocketNotifier>

#include "platform/platform.h"

namespace ui {

namespace {

// A child of the owner: its destruction ends the delivery before the owner is gone.
class ListenerLink : public QObject {
public:
    using QObject::QObject;
    ~ListenerLink() override { platform::current().setDeviceChangeListener({}); }
};

}  // namespace

void listenForDeviceChanges(QObject* owner, std::function<void(Message&)> dispatch) {
    platform::Platform& p = platform::current();
    new ListenerLink(owner);
    p.setDeviceChangeListener([dispatch = std::move(dispatch)](const platform::DeviceChange& change) {
        DevBroadcastHeader header;
        header.deviceType = change.deviceType;
        // The header sits on this callback's stack, so dispatch must not keep the pointer. A
        // change with device type 0 carries a null one.
        Message message{platform::kWmDeviceChange, change.event, change.deviceType != 0 ? &header : nullptr};
        dispatch(message);
    });
    // A negative descriptor means there is nothing to watch, so no notifier is made.
    if (int fd = p.notificationFd(); fd >= 0) {
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
        QObject::connect(notifier, &QSocketNotifier::activated, owner, [] { platform::current().pollNotifications(); });
    }
}

}  // namespace ui
