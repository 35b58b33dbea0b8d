// What the guest's cases and benchmarks share, without a test framework: the USB devices
// plugged into the test guest through configfs gadgets (tests/guest/gadget.sh) and the
// kernel's nodes of their units.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/bytepattern.h"
#include "tests/peertools.h"

namespace guest {

namespace fs = std::filesystem;

// The guest's init sets KV_GUEST; elsewhere the cases would plug devices into the machine
// they run on, so they refuse to run.
inline bool inGuest() {
    const char* mark = std::getenv("KV_GUEST");
    return mark != nullptr && std::string(mark) == "1";
}

// One USB device plugged into the guest: its gadget, its USB device's name in sysfs and the
// kernel's nodes of its units ("sda", "sr0"; empty when it has no such unit).
struct Device {
    std::string gadget;
    fs::path folder;  // the stick folder or the plain disk's image
    std::string usb;  // "1-1"
    std::string disk;
    std::string cdrom;
    std::string udc;  // the controller it is bound to

    std::string diskNode() const { return "/dev/" + disk; }
    std::string cdromNode() const { return "/dev/" + cdrom; }
    std::string usbPath() const { return "/sys/bus/usb/devices/" + usb; }
    // The root hub the device hangs on ("usb1" for "1-1").
    std::string hubPath() const { return "/sys/bus/usb/devices/usb" + usb.substr(0, usb.find('-')); }
};

inline std::string readLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

inline std::vector<uint8_t> readBytes(const fs::path& path, std::size_t most = SIZE_MAX, uint64_t offset = 0) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    if (offset != 0 && ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
        std::fclose(f);
        return bytes;
    }
    uint8_t buffer[65536];
    for (std::size_t n; bytes.size() < most &&
                        (n = std::fread(buffer, 1, std::min(sizeof buffer, most - bytes.size()), f)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

inline bool writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

using testbytes::pattern;

// The kernel's block devices below a USB device, by kind.
inline void findUnits(Device& d) {
    d.disk.clear();
    d.cdrom.clear();
    std::error_code ec;
    for (const auto& iface : fs::directory_iterator(d.usbPath(), ec)) {
        if (iface.path().filename().string().find(':') == std::string::npos) continue;
        for (const auto& host : fs::directory_iterator(iface.path(), ec)) {
            if (host.path().filename().string().rfind("host", 0) != 0) continue;
            for (const auto& entry : fs::recursive_directory_iterator(host.path(), ec)) {
                if (entry.path().parent_path().filename() != "block") continue;
                const std::string name = entry.path().filename().string();
                (name.rfind("sr", 0) == 0 ? d.cdrom : d.disk) = name;
            }
        }
    }
}

// Runs tests/guest/gadget.sh: directly as root, else through the root server that
// as-user.sh starts (KV_GADGET_REQUESTS names its folder). The last line it printed (the
// USB name of a device it plugged); nullopt when it failed (output then holds what it said).
inline std::optional<std::string> gadgetCommand(const std::vector<std::string>& args, std::string* output = nullptr) {
    peer::Result r;
    const char* requests = std::getenv("KV_GADGET_REQUESTS");
    if (::geteuid() == 0 || requests == nullptr) {
        std::vector<std::string> argv = {GADGET_SCRIPT};
        argv.insert(argv.end(), args.begin(), args.end());
        r = peer::run(argv);
    } else {
        static int serial = 0;
        const fs::path id = fs::path(requests) / (std::to_string(::getpid()) + "-" + std::to_string(++serial));
        {
            // The server runs the script with this process's gadget program.
            std::ofstream request(id.string() + ".tmp");
            const char* program = std::getenv("KVGADGET");
            request << (program != nullptr ? program : "") << '\n';
            for (const auto& a : args) request << a << '\n';
        }
        fs::rename(id.string() + ".tmp", id.string() + ".req");
        const fs::path reply = id.string() + ".rep";
        for (int i = 0; i < 3000 && !fs::exists(reply); ++i) ::usleep(100000);
        std::ifstream in(reply);
        std::string status;
        if (std::getline(in, status)) {
            r.status = std::atoi(status.c_str());
            r.output.assign(std::istreambuf_iterator<char>(in), {});
        } else {
            r.output = "the gadget server gave no answer to " + id.string();
        }
        std::error_code ignored;
        fs::remove(reply, ignored);
    }
    if (output) *output = r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    std::size_t nl = out.rfind('\n');
    if (r.status != 0) return std::nullopt;
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

}  // namespace guest
