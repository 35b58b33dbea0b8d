/*
 * Runs code written against the platform interface in memory, with a simulated controller in place
 * of hardware. A test registers a device under a path, and open() hands out a wrapper that
 * forwards each call to it. A ControllerHandle behind that wrapper answers from scripted failures
 * first, then from its controller or responder function. Logs and scripts live on the objects the
 * test owns, so they outlast the handles that the code under test closes. Devices, controller and
 * clock are only borrowed and must outlive their users.
 */
#include "platform/sim/testbench.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sim {

using platform::IoResult;

// Keeps the address only; adding the same path again replaces the earlier device.
void StubPlatform::addDevice(std::u16string path, platform::DeviceHandle& device) {
    devices_[std::move(path)] = &device;
}

// Wins over a device registered under the same path, because open() looks here first.
void StubPlatform::failOpen(std::u16string path, uint32_t error) { openFailures_[std::move(path)] = error; }

namespace {
// Borrows a registered device for the lifetime of one open.
class BorrowedHandle : public platform::DeviceHandle {
public:
    explicit BorrowedHandle(platform::DeviceHandle& target) : target_(target) {}
    IoResult passThrough(const platform::PassThrough& r) override { return target_.passThrough(r); }
    std::optional<uint32_t> storageDeviceNumber() override { return target_.storageDeviceNumber(); }
    std::optional<uint32_t> adapterBusType() override { return target_.adapterBusType(); }
    std::optional<std::u16string> connectionDriverKey(uint32_t c) override { return target_.connectionDriverKey(c); }
    IoResult read(uint64_t offset, void* buffer, uint32_t length, uint32_t& bytesRead) override {
        return target_.read(offset, buffer, length, bytesRead);
    }

private:
    // Not owned: destroying the wrapper leaves the device, its log and its scripts in place for
    // further opens.
    platform::DeviceHandle& target_;
};

class HeldName : public platform::InstanceGuard {
public:
    // The set belongs to the platform, so a guard must be destroyed before the platform is.
    HeldName(std::set<std::u16string>& names, std::u16string name) : names_(names), name_(std::move(name)) {}
    ~HeldName() override { names_.erase(name_); }

private:
    std::set<std::u16string>& names_;
    std::u16string name_;
};
}  // namespace

platform::OpenResult StubPlatform::open(std::u16string_view path, platform::Access access, platform::Share share,
                                        bool noBuffering) {
    std::u16string key(path);
    // Logged before the lookups, so refused opens count as well.
    opens.push_back({key, access, share, noBuffering});
    if (auto f = openFailures_.find(key); f != openFailures_.end()) return {nullptr, f->second};
    auto it = devices_.find(key);
    if (it == devices_.end()) return {nullptr, platform::kErrorFileNotFound};
    return {std::make_unique<BorrowedHandle>(*it->second), 0};
}

namespace {

// Code page 1252's bytes 0x80-0x9F; the five it leaves unassigned stand for themselves,
// as on Windows. Every other byte is its Latin-1 character.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

std::u16string StubPlatform::ansiToWide(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // 0x80 becomes 0x20AC through the table, while 0xE9 keeps its value.
        out.push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char16_t{b});
    }
    return out;
}

std::string StubPlatform::wideToAnsi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            out.push_back(static_cast<char>(u));
            continue;
        }
        // The position in the table gives the byte back: 0x2122 stands at index 25, so it becomes
        // 0x80 + 25 = 0x99.
        const auto* high = std::find(std::begin(kCp1252High), std::end(kCp1252High), u);
        if (high != std::end(kCp1252High)) {
            out.push_back(static_cast<char>(0x80 + (high - kCp1252High)));
            continue;
        }
        // Windows' default character; a surrogate pair is one character.
        out.push_back('?');
        // Steps over the low half, so the pair D83D DE00 gives one '?'; an unpaired half gives one
        // of its own.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
    }
    return out;
}

std::unique_ptr<platform::InstanceGuard> StubPlatform::acquireInstance(std::u16string_view name) {
    std::u16string key(name);
    // The insert is both test and claim: it reports false while another guard holds the name.
    if (!instances_.insert(key).second) return nullptr;
    return std::make_unique<HeldName>(instances_, key);
}

ControllerHandle::ControllerHandle(KvController& controller, StubPlatform* clock)
    : controller_(&controller), clock_(clock) {}

ControllerHandle::ControllerHandle(Responder responder, StubPlatform* clock)
    : responder_(std::move(responder)), clock_(clock) {}

// Sets the count anew rather than adding to what is left of an earlier call.
void ControllerHandle::failNext(uint32_t n, uint32_t error) {
    failNext_ = n;
    failNextError_ = error;
}

// Entries add up; where several match a request, the oldest one decides.
void ControllerHandle::failSubCode(uint8_t subCode, uint32_t error, std::string tag) {
    subCodeFailures_.push_back({subCode, std::move(tag), error});
}

void ControllerHandle::clearFailures() {
    failNext_ = 0;
    subCodeFailures_.clear();
}

// The countdown of failNext goes first, so it is used up even by requests that a sub-code script
// would also have failed. Sub-code scripts stay in force until clearFailures().
IoResult ControllerHandle::passThrough(const platform::PassThrough& r) {
    Request rec;
    // Copies at most 16 bytes; a shorter or null command leaves the rest zero, so the sub-code and
    // tag reads below stay within the array.
    if (r.cdb != nullptr) std::memcpy(rec.cdb.data(), r.cdb, std::min<std::size_t>(r.cdbLength, 16));
    rec.cdbLength = r.cdbLength;
    rec.direction = r.direction;
    rec.dataLength = r.dataLength;
    rec.hasData = r.data != nullptr;
    rec.data = r.data;
    rec.timeoutSeconds = r.timeoutSeconds;
    rec.direct = r.direct;
    rec.atMs = clock_ != nullptr ? clock_->nowMs : 0;

    IoResult result;
    std::string tag(reinterpret_cast<const char*>(rec.cdb.data() + 12), 4);
    auto scripted = std::find_if(subCodeFailures_.begin(), subCodeFailures_.end(), [&](const SubCodeFailure& f) {
        return f.subCode == rec.subCode() && (f.tag.empty() || f.tag == tag);
    });
    if (failNext_ > 0) {
        --failNext_;
        result = {false, failNextError_};
    } else if (scripted != subCodeFailures_.end()) {
        result = {false, scripted->error};
    } else if (controller_ != nullptr) {
        result = controller_->execute(r);
    } else if (responder_) {
        result = responder_(r);
    } else {
        result = {false, platform::kErrorNotReady};
    }
    rec.failed = !result.ok;
    // Appended after the answer, so that the outcome is in the record; a responder looking at the
    // log sees only earlier requests.
    requests.push_back(rec);
    return result;
}

std::optional<std::u16string> ControllerHandle::connectionDriverKey(uint32_t connection) {
    auto it = driverKeys.find(connection);
    if (it == driverKeys.end()) return std::nullopt;
    return it->second;
}

IoResult ControllerHandle::read(uint64_t offset, void* buffer, uint32_t length, uint32_t& bytesRead) {
    bytesRead = 0;
    if (controller_ == nullptr) return {false, platform::kErrorInvalidHandle};
    auto disk = controller_->publicDisk();
    if (!disk) return {false, platform::kErrorNotReady};
    uint64_t size = disk->sectors * 512;
    // Tested before the subtraction below, which would wrap for an offset past the end. Reading
    // there succeeds with zero bytes.
    if (offset >= size) return {true, 0};
    // Cuts the read at the end of the disk: with 100 sectors (51200 bytes), 512 bytes at offset
    // 51000 become 200.
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, size - offset));
    if (!controller_->flash().read(disk->firstSector * 512 + offset, buffer, n)) return {false, platform::kErrorIoDevice};
    bytesRead = n;
    return {true, 0};
}

// The callback reads the challenge members through this, so they are declared before the
// controller, and a stick must stay where it was built. With challenges {1, 2} it returns 1, 2, 2
// and so on; an empty list gives 0.
BenchStick::BenchStick(ControllerConfig config, uint64_t flashBytes)
    : flash(flashBytes), controller(std::move(config), flash, [this] {
          if (challenges.empty()) return uint16_t{0};
          // The clamp covers a test that swaps in a shorter list after some challenges were taken.
          uint16_t c = challenges[std::min(nextChallenge, challenges.size() - 1)];
          if (nextChallenge + 1 < challenges.size()) ++nextChallenge;
          return c;
      }) {}

}  // namespace sim
