// Handles on drives, interfaces and hubs, and the stick's command stream with its faults.

#include "platform/sim/machine_impl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "base/kvtypes.h"

namespace sim {

using platform::Access;
using platform::IoResult;
using text::DeviceKind;

namespace {

constexpr uint64_t kSystemDiskBytes = 64ull << 30;

bool cdbTagIs(const uint8_t* cdb, const char* tag) { return std::memcmp(cdb + 12, tag, 4) == 0; }

class SimHandle : public platform::DeviceHandle {
public:
    SimHandle(std::weak_ptr<Machine::Impl> machine, std::shared_ptr<Device> device, Role role, Access access,
              uint32_t index)
        : machine_(std::move(machine)),
          device_(std::move(device)),
          role_(role),
          access_(access),
          index_(index),
          generation_(device_ ? device_->generation : 0) {}

    IoResult passThrough(const platform::PassThrough& request) override {
        auto m = machine_.lock();
        if (!m) return {false, platform::kErrorInvalidHandle};
        if (!present()) return {false, platform::kErrorDeviceNotConnected};
        if (role_ != Role::Disk && role_ != Role::Cdrom) return {false, platform::kErrorInvalidParameter};
        if (access_ != Access::ReadWrite) return {false, platform::kErrorAccessDenied};
        if (device_->kind == DeviceKind::Stick) return m->stickCommand(device_, request);
        ++device_->commands;
        // A device without the vendor command set rejects the block; the call itself goes
        // through and no data comes back.
        if (request.data != nullptr && request.direction == platform::Direction::FromDevice)
            std::memset(request.data, 0, request.dataLength);
        return {true, 0};
    }

    std::optional<uint32_t> storageDeviceNumber() override {
        auto m = machine_.lock();
        if (!m || !present()) return std::nullopt;
        if (role_ == Role::Disk) return device_->diskNumber;
        if (role_ == Role::Cdrom) return device_->cdNumber;
        if (role_ == Role::Bare && index_ < m->bareVolumes.size()) return m->bareVolumes[index_].deviceNumber;
        return std::nullopt;
    }

    std::optional<uint32_t> adapterBusType() override {
        auto m = machine_.lock();
        if (!m || !present()) return std::nullopt;
        if (role_ == Role::Disk || role_ == Role::Cdrom) return device_->busType();
        if (role_ == Role::Bare && index_ < m->bareVolumes.size()) return m->bareVolumes[index_].busType;
        return std::nullopt;
    }

    std::optional<std::u16string> connectionDriverKey(uint32_t connection) override {
        auto m = machine_.lock();
        if (!m || role_ != Role::Hub || connection > 7) return std::nullopt;
        for (const auto& d : m->devices)
            if (d->plugged && d->onUsb() && d->hub == index_ && d->port == static_cast<int>(connection))
                return m->nodes.at(d->usbNode).driver;
        return std::nullopt;  // nothing on that connection: the hub has no name to give
    }

    IoResult read(uint64_t offset, void* buffer, uint32_t length, uint32_t& bytesRead) override {
        bytesRead = 0;
        auto m = machine_.lock();
        if (!m) return {false, platform::kErrorInvalidHandle};
        if (!present()) return {false, platform::kErrorDeviceNotConnected};
        if (role_ != Role::Disk && role_ != Role::Cdrom) return {false, platform::kErrorInvalidParameter};
        if (access_ == Access::None) return {false, platform::kErrorAccessDenied};
        if (length != 0 && buffer == nullptr) return {false, platform::kErrorInvalidParameter};
        Device& d = *device_;
        uint64_t size = 0;
        auto take = [&](uint64_t mediumBytes) {
            size = mediumBytes;
            return offset >= size ? 0u : static_cast<uint32_t>(std::min<uint64_t>(length, size - offset));
        };
        if (d.kind == DeviceKind::Stick) {
            StorageUnit unit = role_ == Role::Cdrom ? StorageUnit::Cdrom : StorageUnit::Disk;
            std::optional<Extent> e = d.controller->unitMedium(unit);
            if (!e || e->sectors == 0) return {false, platform::kErrorNotReady};
            uint32_t n = take(e->sectors * kv::kSectorSize);
            if (n != 0 && !d.controller->readUnit(unit, offset, buffer, n)) return {false, platform::kErrorIoDevice};
            bytesRead = n;
            return {true, 0};
        }
        if (d.kind == DeviceKind::Optical) {
            if (d.imageFd < 0) return {false, platform::kErrorNotReady};
            uint32_t n = take(d.imageBytes);
            uint32_t done = 0;
            while (done < n) {
                ssize_t got = ::pread(d.imageFd, static_cast<uint8_t*>(buffer) + done, n - done,
                                      static_cast<off_t>(offset + done));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return {false, platform::kErrorIoDevice};
                if (got == 0) break;  // the image shrank under us
                done += static_cast<uint32_t>(got);
            }
            bytesRead = done;
            return {true, 0};
        }
        if (d.diskImage) {
            uint32_t n = take(d.diskImage->sizeBytes());
            if (n != 0 && !d.diskImage->read(offset, buffer, n)) return {false, platform::kErrorIoDevice};
            bytesRead = n;
            return {true, 0};
        }
        uint32_t n = take(kSystemDiskBytes);  // the system disk: its content is no concern here
        std::memset(buffer, 0, n);
        bytesRead = n;
        return {true, 0};
    }

private:
    bool present() const {
        if (role_ == Role::Hub || role_ == Role::Bare) return true;
        return device_ && device_->plugged && device_->generation == generation_;
    }

    std::weak_ptr<Machine::Impl> machine_;
    std::shared_ptr<Device> device_;
    Role role_;
    Access access_;
    uint32_t index_;  // hub index, bare volume index
    uint64_t generation_;
};

}  // namespace

IoResult Machine::Impl::stickCommand(const std::shared_ptr<Device>& d, const platform::PassThrough& r, bool wire) {
    ++d->commands;
    const StickFaults& f = d->stick().faults;
    IoResult result = runStickCommand(*d, f, r, wire);
    if (recording) {
        CommandRecord rec;
        std::copy_n(r.cdb, std::min<size_t>(r.cdbLength, 16), rec.cdb.begin());
        rec.dataLength = r.dataLength;
        rec.direct = r.direct;
        rec.ok = result.ok;
        d->log.push_back(rec);
    }
    if (f.unplugAfter && d->commands >= *f.unplugAfter && d->plugged) {
        disconnect(*d);
        std::string err;
        if (!saveDescription(*d, &err)) std::cerr << "kvsim machine: " << err << "\n";
    }
    return result;
}

IoResult Machine::Impl::runStickCommand(Device& d, const StickFaults& f, const platform::PassThrough& r, bool wire) {
    auto execute = [&] { return wire ? d.controller->executeFromWire(r) : d.controller->execute(r); };
    if (r.cdb == nullptr || r.cdbLength < 16) return execute();
    const uint8_t* cdb = r.cdb;
    // A fault that fails this try, counted against its tries.
    auto fails = [](const std::optional<uint32_t>& tries, uint32_t& failed) {
        if (tries && failed >= *tries) return false;
        ++failed;
        return true;
    };
    if (f.timeoutAfter && d.commands > *f.timeoutAfter && fails(f.timeoutTries, d.timeoutsFailed)) {
        sleep(r.timeoutSeconds * 1000);
        return {false, platform::kErrorSemTimeout};
    }
    if (f.noInquiry && cdbTagIs(cdb, "INQU") && cdb[2] == 0x00) {
        if (r.data != nullptr && r.direction == platform::Direction::FromDevice)
            std::memset(r.data, 0, r.dataLength);
        return {true, 0};
    }
    if (f.failSubCode && cdb[2] == f.failSubCode->subCode &&
        (f.failSubCode->tag.empty() || cdbTagIs(cdb, f.failSubCode->tag.c_str())) &&
        fails(f.subCodeTries, d.subCodesFailed))
        return {false, platform::kErrorIoDevice};
    bool pm = cdbTagIs(cdb, "P.M.");
    bool areaWrite = pm && cdb[2] == 0x00 && f.failWrites && cdb[3] == f.failWrites->area;
    bool areaRead = pm && cdb[2] == 0x03 && f.failReads && cdb[3] == f.failReads->area;
    if (areaWrite && d.writesOk >= f.failWrites->afterPieces && fails(f.writeTries, d.writesFailed))
        return {false, platform::kErrorIoDevice};
    if (areaRead && d.readsOk >= f.failReads->afterPieces && fails(f.readTries, d.readsFailed))
        return {false, platform::kErrorIoDevice};
    IoResult result = execute();
    if (result.ok && areaWrite) ++d.writesOk;
    if (result.ok && areaRead) ++d.readsOk;
    return result;
}

platform::OpenResult Machine::open(std::u16string_view path, Access access, platform::Share, bool) {
    auto& m = *impl_;
    bool writeAccess = access == Access::ReadWrite;
    // "\\.\X:"
    if (path.size() == 6 && path.substr(0, 4) == u"\\\\.\\" && path[5] == u':') {
        char16_t letter = path[4];
        if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
        for (uint32_t i = 0; i < m.bareVolumes.size(); ++i)
            if (m.bareVolumes[i].letter == letter)
                return {std::make_unique<SimHandle>(impl_, nullptr, Role::Bare, access, i), 0};
        for (const auto& d : m.devices) {
            if (!d->plugged || (d->diskLetter != letter && d->cdLetter != letter)) continue;
            if (writeAccess && !m.settings.elevated) return {nullptr, platform::kErrorAccessDenied};
            Role role = d->cdLetter == letter ? Role::Cdrom : Role::Disk;
            return {std::make_unique<SimHandle>(impl_, d, role, access, 0), 0};
        }
        return {nullptr, platform::kErrorFileNotFound};
    }
    for (uint32_t i = 0; i < m.hubs.size(); ++i)
        if (text::equalsNoCase(path, m.hubs[i].path))
            return {std::make_unique<SimHandle>(impl_, nullptr, Role::Hub, access, i), 0};
    for (const auto& d : m.devices) {
        if (!d->plugged) continue;
        for (Role role : {Role::Disk, Role::Cdrom, Role::UsbDevice}) {
            std::u16string p;
            if (role == Role::Disk && d->diskNode) p = d->storageInterfacePath(false);
            if (role == Role::Cdrom && d->cdNode) p = d->storageInterfacePath(true);
            if (role == Role::UsbDevice && d->usbNode) p = d->usbInterfacePath();
            if (p.empty() || !text::equalsNoCase(path, p)) continue;
            if (writeAccess && role != Role::UsbDevice && !m.settings.elevated)
                return {nullptr, platform::kErrorAccessDenied};
            return {std::make_unique<SimHandle>(impl_, d, role, access, 0), 0};
        }
    }
    return {nullptr, platform::kErrorFileNotFound};
}

platform::Handle Machine::openStick(const std::string& name) {
    auto d = impl_->find(name);
    if (!d || d->kind != DeviceKind::Stick || !d->plugged) return nullptr;
    return std::make_unique<SimHandle>(impl_, d, Role::Cdrom, Access::ReadWrite, 0);
}

IoResult Machine::wireCommand(const std::string& name, const platform::PassThrough& request, uint32_t* missing) {
    if (missing != nullptr) *missing = 0;
    auto d = impl_->find(name);
    if (!d || d->kind != DeviceKind::Stick) return {false, platform::kErrorInvalidHandle};
    if (!d->plugged) return {false, platform::kErrorDeviceNotConnected};
    // The faults as they stand when the command arrives: it may unplug the stick.
    const std::optional<StickFaults::ShortReadFault> shortReads = d->stick().faults.shortReads;
    IoResult result = impl_->stickCommand(d, request, true);
    const bool dataIn = request.direction == platform::Direction::FromDevice && request.data != nullptr;
    if (result.ok && dataIn && shortReads && request.cdb != nullptr && request.cdbLength >= 16 &&
        (shortReads->tag.empty() || cdbTagIs(request.cdb, shortReads->tag.c_str()))) {
        const uint32_t cut = std::min(shortReads->bytes, request.dataLength);
        std::memset(static_cast<uint8_t*>(request.data) + (request.dataLength - cut), 0, cut);
        if (missing != nullptr) *missing = cut;
    }
    return result;
}

}  // namespace sim
