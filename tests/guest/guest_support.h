// Support of the cases that run inside the test guest (tests/guest/run-guest.sh): a fixture
// that serves simulated stick folders and plain disks as real USB devices, installs the real
// Linux platform, and runs the peer tools that read what the programs wrote through the
// kernel's own drivers.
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
#include "tests/guest/guest_devices.h"
#include "tests/peertools.h"

namespace guest {

namespace fs = std::filesystem;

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

// Waits until udev has `property` (NAME=VALUE) for a device node; false after 30 s.
inline bool waitForProperty(const std::string& node, const std::string& property) {
    const std::string udevadm = tool("udevadm");
    for (int i = 0; i < 120; ++i) {
        peer::Result r = peer::run({udevadm, "info", "--query=property", node});
        if (("\n" + r.output).find("\n" + property + "\n") != std::string::npos) return true;
        ::usleep(250000);
    }
    return false;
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

    // An optical drive of another maker, the kernel's own mass-storage function as a CD-ROM,
    // holding `image` (an empty drive for an empty path).
    const Device& opticalDrive(const std::string& name, const fs::path& image, const std::string& vendorId,
                               const std::string& productId, const std::string& serial) {
        Device d{name, image, {}, {}, {}, nextController()};
        d.usb = gadget({"cdrom", name, image.string(), d.udc, vendorId, productId, serial});
        return added(std::move(d));
    }
    // The drive's medium taken out, and `image` put in when it is not empty.
    static void changeMedium(const std::string& name, const fs::path& image) {
        gadget(image.empty() ? std::vector<std::string>{"medium", name}
                             : std::vector<std::string>{"medium", name, image.string()});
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

    // A disk mounted read-only and unmounted again, by root whoever runs the case.
    static void mountReadOnly(const std::string& node, const fs::path& dir) { gadget({"mount", node, dir.string()}); }
    static void unmount(const fs::path& dir) { gadget({"umount", dir.string()}); }

    // Waits until udev has handled every event so far (the window's monitor then has them too).
    static void settle() { run("udevadm", {"settle", "--timeout=120"}); }

    // What kvgadget said about a stick, for the failure messages.
    static std::string gadgetLog(const std::string& name) {
        const char* logs = std::getenv("KV_GUEST_LOGS");
        std::ifstream in(fs::path(logs != nullptr ? logs : "/run/kvguest") / (name + ".log"));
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
        std::string output;
        std::optional<std::string> usb = gadgetCommand(args, &output);
        EXPECT_TRUE(usb) << "gadget.sh " << args[0] << " " << args[1] << ": " << output;
        return usb.value_or(std::string());
    }

    std::unique_ptr<platform::Platform> linux_;
    std::list<Device> devices_;  // stable: cases hold references
};

}  // namespace guest
