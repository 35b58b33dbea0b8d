/*
 * Looks for use of one USB device in two ways, in turn. Its disks and partitions are first matched
 * against the mount table by major:minor number. Only when no line matches is each node tried with
 * an exclusive open, so one result never mixes mount points and node paths.
 */
#include "platform/linux/mounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/linux/codepage.h"

namespace linuxplat {

namespace fs = std::filesystem;

// One pass turns a backslash and three octal digits into a byte: \134 gives 64 + 24 + 4 = 92, a
// backslash. That byte is not looked at again, so \134040 ends as the text \040.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

namespace {

std::string deviceNumberOf(const SysfsView& view, const BlockDevice& b) {
    if (!b.partition) return std::to_string(b.diskMajor) + ":" + std::to_string(b.diskMinor);
    std::ifstream in(view.roots().sys / "class/block" / b.name / "dev");
    std::string dev;
    std::getline(in, dev);
    return dev;
}

bool heldByAnother(const fs::path& node) {
    int fd;
    do {
        // Without O_CREAT, O_EXCL makes the open of a block device fail with EBUSY while it is
        // mounted or otherwise claimed.
        fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EBUSY;
}

}  // namespace

std::vector<std::u16string> mountedVolumesOf(const SysfsView& view, const fs::path& usbDevice,
                                             const std::function<bool(const fs::path&)>& held) {
    std::vector<const BlockDevice*> blocks;
    // An empty usbDevice selects nothing, rather than the blocks whose own usbDevice is empty.
    for (const BlockDevice& b : view.blocks())
        if (!b.cdrom && !usbDevice.empty() && b.usbDevice == usbDevice) blocks.push_back(&b);

    std::vector<std::u16string> names;
    std::ifstream mounts(view.roots().mountInfo);
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parentId, dev, root, mountPoint;
        // Blanks inside a field are escaped in the table, so splitting at whitespace keeps the
        // fields in place.
        fields >> id >> parentId >> dev >> root >> mountPoint;
        for (const BlockDevice* b : blocks)
            if (dev == deviceNumberOf(view, *b))
                names.push_back(fromUtf8(unescapeMountField(mountPoint) + " (" + b->name + ")"));
    }
    if (!names.empty()) return names;
    for (const BlockDevice* b : blocks) {
        const fs::path node = view.roots().dev / b->name;
        if (held ? held(node) : heldByAnother(node)) names.push_back(fromUtf8(node.string()));
    }
    return names;
}

}  // namespace linuxplat
