// Test support shared by the suites: a platform with harmless answers and a fake clock,
// and a device handle that talks to a simulated controller and records what it is sent.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/kvtypes.h"
#include "platform/platform.h"
#include "platform/sim/kv_controller.h"

namespace sim {

// A platform whose services answer harmlessly. Time is virtual: sleepMs records each
// pause and advances the clock without waiting. open() gives handles for the paths a
// test registered; the handles borrow the registered device, so the test can look at
// it after the code under test has closed its handle.
class StubPlatform : public platform::Platform {
public:
    struct OpenCall {
        std::u16string path;
        platform::Access access;
        platform::Share share;
        bool noBuffering;
    };

    void addDevice(std::u16string path, platform::DeviceHandle& device);
    // The open of path fails with this error (default: the path is not found).
    void failOpen(std::u16string path, uint32_t error);

    std::vector<uint32_t> sleeps;      // every pause, in order
    uint64_t nowMs = 0;                // virtual time, advanced by the pauses
    std::vector<OpenCall> opens;       // every open, in order
    platform::LocalTime time{2026, 1, 1, 4, 12, 0, 0, 0};

    platform::OpenResult open(std::u16string_view path, platform::Access access, platform::Share share,
                              bool noBuffering) override;
    std::vector<char16_t> logicalDrives() override { return {}; }
    uint32_t driveType(char16_t) override { return 1; }  // no root directory
    std::optional<std::u16string> dosDeviceTarget(char16_t) override { return std::nullopt; }
    std::u16string systemDirectory() override { return u"C:\\Windows\\system32"; }
    std::optional<std::vector<platform::InterfaceEntry>> presentInterfaces(platform::InterfaceClass) override {
        return std::vector<platform::InterfaceEntry>{};
    }
    std::optional<std::u16string> deviceProperty(uint32_t, platform::DeviceProperty) override {
        return std::nullopt;
    }
    std::optional<uint32_t> parentDevnode(uint32_t) override { return std::nullopt; }
    std::optional<std::u16string> instanceId(uint32_t) override { return std::nullopt; }
    bool restartDevice(uint32_t) override { return true; }
    std::vector<std::u16string> mountedVolumes(uint32_t) override { return {}; }
    std::optional<std::u16string> templatesFolder() override { return std::nullopt; }
    std::u16string programFolder() override { return u""; }
    std::u16string programFile() override { return u""; }
    std::optional<std::array<uint16_t, 4>> fileVersion(std::u16string_view) override { return std::nullopt; }
    std::optional<platform::OsVersion> osVersion() override { return platform::OsVersion{6, 1}; }
    std::optional<std::u16string> readRegistryString(platform::Hive, std::u16string_view,
                                                     std::u16string_view) override {
        return std::nullopt;
    }
    bool writeRegistryString(platform::Hive, std::u16string_view, std::u16string_view,
                             std::u16string_view) override {
        return false;
    }
    uint32_t probeRegistryWrite(platform::Hive, std::u16string_view) override { return 0; }
    uint32_t ansiCodePage() override { return 1252; }
    std::u16string ansiToWide(std::string_view bytes) override;  // code page 1252
    std::string wideToAnsi(std::u16string_view text) override;   // code page 1252, '?' beyond it
    std::unique_ptr<platform::InstanceGuard> acquireInstance(std::u16string_view name) override;
    platform::LocalTime localTime() override { return time; }
    void sleepMs(uint32_t milliseconds) override {
        sleeps.push_back(milliseconds);
        nowMs += milliseconds;
    }
    void setDeviceChangeListener(std::function<void(const platform::DeviceChange&)> listener) override {
        listener_ = std::move(listener);
    }
    int notificationFd() override { return -1; }
    void pollNotifications() override {}
    // Delivers a device change to the listener, as a notification would.
    void notify(const platform::DeviceChange& change) {
        if (listener_) listener_(change);
    }

private:
    std::map<std::u16string, platform::DeviceHandle*> devices_;
    std::map<std::u16string, uint32_t> openFailures_;
    std::set<std::u16string> instances_;
    std::function<void(const platform::DeviceChange&)> listener_;
};

// A device handle in front of a KvController (or of a scripted responder) that records
// every pass-through request and can be told to fail tries.
class ControllerHandle : public platform::DeviceHandle {
public:
    struct Request {
        std::array<uint8_t, 16> cdb{};
        uint8_t cdbLength = 0;
        platform::Direction direction = platform::Direction::FromDevice;
        uint32_t dataLength = 0;
        bool hasData = false;
        const void* data = nullptr;  // the buffer handed over, to check piece offsets
        uint32_t timeoutSeconds = 0;
        bool direct = true;
        uint64_t atMs = 0;    // the stub clock when the request was sent (0 without one)
        bool failed = false;  // the try failed (scripted or refused)
        uint8_t subCode() const { return cdb[2]; }
    };
    using Responder = std::function<platform::IoResult(const platform::PassThrough&)>;

    explicit ControllerHandle(KvController& controller, StubPlatform* clock = nullptr);
    explicit ControllerHandle(Responder responder, StubPlatform* clock = nullptr);

    // The next n tries fail with error, without reaching the controller.
    void failNext(uint32_t n, uint32_t error = platform::kErrorIoDevice);
    // Every try of this sub-code fails (optionally only in one command set, by tag).
    void failSubCode(uint8_t subCode, uint32_t error = platform::kErrorIoDevice, std::string tag = "");
    void clearFailures();

    std::vector<Request> requests;
    std::optional<uint32_t> deviceNumber;
    std::optional<uint32_t> busType;
    std::map<uint32_t, std::u16string> driverKeys;

    platform::IoResult passThrough(const platform::PassThrough& request) override;
    std::optional<uint32_t> storageDeviceNumber() override { return deviceNumber; }
    std::optional<uint32_t> adapterBusType() override { return busType; }
    std::optional<std::u16string> connectionDriverKey(uint32_t connection) override;
    // Raw reads go to the controller's public disk.
    platform::IoResult read(uint64_t offset, void* buffer, uint32_t length, uint32_t& bytesRead) override;

private:
    struct SubCodeFailure {
        uint8_t subCode;
        std::string tag;
        uint32_t error;
    };
    KvController* controller_ = nullptr;
    Responder responder_;
    StubPlatform* clock_;
    uint32_t failNext_ = 0;
    uint32_t failNextError_ = 0;
    std::vector<SubCodeFailure> subCodeFailures_;
};

// A controller on a memory flash with a fixed challenge sequence, for tests.
struct BenchStick {
    explicit BenchStick(ControllerConfig config = {}, uint64_t flashBytes = uint64_t{8} << 30);
    MemoryFlash flash;
    std::vector<uint16_t> challenges{0xBEEF};  // handed out in turn, the last one repeating
    std::size_t nextChallenge = 0;
    KvController controller;
};

// Places of "P.M." and "NFTL" in the default tag list, and a drive record that names
// them with the given handshake level, as discovery would fill it for a bench stick.
constexpr uint8_t kBenchPmIndex = 1;
constexpr uint8_t kBenchNftlIndex = 2;
inline kv::DriveRecord benchDrive(uint8_t handshakeLevel = 2) {
    kv::DriveRecord drive{};
    drive.pmIndex = kBenchPmIndex;
    drive.nftlIndex = kBenchNftlIndex;
    drive.pmInfo[3] = handshakeLevel;
    return drive;
}

}  // namespace sim
