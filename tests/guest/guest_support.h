// Support of the cases that run inside the test guest (tests/guest/run-guest.sh): simulated
// stick folders served as real USB devices through configfs gadgets, the kernel's nodes for
// them, the real Linux platform installed, and the peer tools that read what the programs
// wrote through the kernel's own drivers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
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

// Bytes that differ from place to place and from seed to seed.
inline std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

// A peer tool's path; the case fails when it is missing.
inline std::string tool(const std::string& name) {
    std::string path = peer::find(name);
    EXPECT_FALSE(path.empty()) << name << " is missing in the guest";
    return path;
}

// Runs a tool by name with its arguments; the output, with a failure when it did not end with 0.
inline peer::Result run(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), name.find('/') == std::string::npos ? tool(name) : name);
    peer::Result r = peer::run(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.status, 0) << line << "\n" << r.output;
    return r;
}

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

class GuestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(inGuest()) << "these cases run only inside the test guest: tests/guest/run-guest.sh";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::path("/tmp") / ("case-" + std::string(info->test_suite_name()) + "-" + info->name());
        fs::remove_all(folder);
        fs::create_directories(folder / "machine");
        ::setenv("KVGADGET", KVGADGET_TOOL, 1);
        linux_ = linuxplat::createLinuxPlatform();
        installed.emplace(*linux_);
    }

    void TearDown() override {
        installed.reset();
        linux_.reset();
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) gadget({"remove", it->gadget});
        devices_.clear();
        fs::remove_all(folder);
    }

    // A simulated stick folder made by kvsim (`kvsimArgs` follow `create FOLDER`), not plugged yet.
    fs::path makeStick(const std::string& name, const std::vector<std::string>& kvsimArgs) {
        fs::path stick = folder / "machine" / name;
        std::vector<std::string> args = {"create", stick.string()};
        args.insert(args.end(), kvsimArgs.begin(), kvsimArgs.end());
        run(KVSIM_TOOL, args);
        return stick;
    }

    // Serves a stick folder as a USB device on the next free controller.
    const Device& plugStick(const std::string& name, const fs::path& stick) {
        Device d{name, stick, {}, {}, {}, nextController()};
        d.usb = gadget({"stick", name, stick.string(), d.udc});
        return added(std::move(d));
    }
    const Device& stick(const std::string& name, const std::vector<std::string>& kvsimArgs) {
        return plugStick(name, makeStick(name, kvsimArgs));
    }

    // A plain USB disk of another maker: the kernel's own mass-storage function on an image.
    const Device& plainDisk(const std::string& name, uint64_t bytes, const std::string& vendorId,
                            const std::string& productId, const std::string& serial) {
        fs::path image = folder / (name + ".img");
        std::filesystem::create_directories(folder);
        { std::ofstream(image.string()).flush(); }
        std::filesystem::resize_file(image, bytes);
        Device d{name, image, {}, {}, {}, nextController()};
        d.usb = gadget({"disk", name, image.string(), d.udc, vendorId, productId, serial});
        return added(std::move(d));
    }

    // Unplugging and replugging are the gadget leaving its controller and coming back.
    void unplug(const std::string& name) { gadget({"unplug", name}); }
    const Device& replug(const std::string& name) {
        Device& d = device(name);
        d.usb = gadget({"replug", name});
        findUnits(d);
        return d;
    }

    Device& device(const std::string& name) {
        for (auto& d : devices_)
            if (d.gadget == name) return d;
        ADD_FAILURE() << "no device " << name;
        static Device none;
        return none;
    }

    // Waits until udev has handled every event so far (the window's monitor then has them too).
    static void settle() { run("udevadm", {"settle", "--timeout=30"}); }

    // What kvgadget said about a stick, for the failure messages.
    static std::string gadgetLog(const std::string& name) {
        std::ifstream in("/run/kvguest/" + name + ".log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path folder;
    std::optional<platform::ScopedPlatform> installed;

private:
    std::string nextController() {
        for (int i = 0;; ++i) {
            std::string udc = "dummy_udc." + std::to_string(i);
            bool used = std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.udc == udc; });
            if (!used) return udc;
        }
    }

    const Device& added(Device d) {
        findUnits(d);
        EXPECT_FALSE(d.usb.empty()) << d.gadget << " did not appear";
        devices_.push_back(std::move(d));
        return devices_.back();
    }

    static std::string gadget(const std::vector<std::string>& args) {
        peer::Result r = run(GADGET_SCRIPT, args);
        std::string out = r.output;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        std::size_t nl = out.rfind('\n');
        return r.status == 0 ? (nl == std::string::npos ? out : out.substr(nl + 1)) : std::string();
    }

    std::unique_ptr<platform::Platform> linux_;
    std::list<Device> devices_;  // stable: cases hold references
};

}  // namespace guest
