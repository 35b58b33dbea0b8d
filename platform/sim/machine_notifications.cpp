// Device-change notifications: events queued by the machine and the folder's change counter,
// which wakes a program waiting on the notification descriptor.

#include "platform/sim/machine_impl.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace sim {

Machine::Impl::~Impl() {
    for (int fd : {epollFd, eventFd, inotifyFd})
        if (fd >= 0) ::close(fd);
}

void Machine::Impl::queue(uint32_t event, uint32_t deviceType) {
    pending.push_back({event, deviceType});
    if (eventFd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
    }
}

void Machine::Impl::queueArrival(const Device& d) {
    queue(platform::kDbtDevNodesChanged, 0);
    for (int i = 0; i < (d.onUsb() ? 1 : 0) + (d.cdNode ? 1 : 0) + (d.diskNode ? 1 : 0); ++i)
        queue(platform::kDbtDeviceArrival, platform::kDbtDevtypDeviceInterface);
    for (char16_t l : {d.cdLetter, d.diskLetter})
        if (l != 0) queue(platform::kDbtDeviceArrival, platform::kDbtDevtypVolume);
}

void Machine::Impl::queueRemoval(const Device& d, char16_t cdLetter, char16_t diskLetter) {
    for (char16_t l : {cdLetter, diskLetter})
        if (l != 0) queue(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypVolume);
    for (int i = 0; i < (d.onUsb() ? 1 : 0) + (d.cdNode ? 1 : 0) + (d.diskNode ? 1 : 0); ++i)
        queue(platform::kDbtDeviceRemoveComplete, platform::kDbtDevtypDeviceInterface);
    queue(platform::kDbtDevNodesChanged, 0);
}

void Machine::Impl::watchFolder() {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (epollFd >= 0) {
        for (int fd : {eventFd, inotifyFd}) {
            if (fd < 0) continue;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        }
    }
    if (inotifyFd >= 0)
        ::inotify_add_watch(inotifyFd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
}

void Machine::setDeviceChangeListener(std::function<void(const platform::DeviceChange&)> listener) {
    impl_->listener = std::move(listener);
}

int Machine::notificationFd() { return impl_->epollFd; }

void Machine::pollNotifications() {
    auto& m = *impl_;
    if (m.eventFd >= 0) {
        uint64_t n;
        while (::read(m.eventFd, &n, sizeof n) > 0) {
        }
    }
    bool changed = false;
    if (m.inotifyFd >= 0) {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = ::read(m.inotifyFd, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->len > 0 && std::strcmp(ev->name, text::kChangesFile) == 0) changed = true;
                p += sizeof(inotify_event) + ev->len;
            }
        }
    }
    if (changed) m.reload();
    // The listener may plug, restart or poll again; take the events first.
    std::vector<platform::DeviceChange> events;
    events.swap(m.pending);
    for (const auto& e : events)
        if (m.listener) m.listener(e);
}

}  // namespace sim
