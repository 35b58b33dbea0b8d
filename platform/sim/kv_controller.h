// The KV controller's side of the vendor protocol, as the simulated sticks run it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {

// Byte-addressed backing store of a stick's flash (a sparse file on disk, or memory in tests).
class FlashStore {
public:
    virtual ~FlashStore() = default;
    virtual uint64_t sizeBytes() const = 0;
    virtual bool read(uint64_t offset, void* buffer, std::size_t length) = 0;
    virtual bool write(uint64_t offset, const void* buffer, std::size_t length) = 0;
};

class MemoryFlash : public FlashStore {
public:
    explicit MemoryFlash(uint64_t bytes);
    uint64_t sizeBytes() const override;
    bool read(uint64_t offset, void* buffer, std::size_t length) override;
    bool write(uint64_t offset, const void* buffer, std::size_t length) override;

private:
    std::vector<uint8_t> bytes_;
};

struct ControllerConfig {
    std::string controllerName = "KV8X";   // model name in the inquiry answer, under 16 characters
    uint64_t totalSectors = 0;             // 512-byte sectors of flash
    uint32_t allocationUnit = 8192;        // sectors
    uint8_t handshakeLevel = 2;            // PmInfoBlock byte 3
    uint8_t inquiryFlags = 0x80;           // inquiry byte 4; bit 7: big-endian entry lengths
    std::array<uint8_t, 4> nftlStatus{};   // answer of the NFTL status command
    std::vector<std::string> tags{"INQU", "P.M.", "NFTL", "KV8X"};
};

struct Extent {
    uint64_t firstSector = 0;  // on the flash
    uint64_t sectors = 0;
};

class KvController {
public:
    // challenge: source of the two-byte handshake challenges (random in the machine, fixed in tests).
    KvController(ControllerConfig config, FlashStore& flash, std::function<uint16_t()> challenge);

    // Runs one vendor command; fails (like a device error) what the controller refuses.
    platform::IoResult execute(const platform::PassThrough& request);

    const ControllerConfig& config() const { return config_; }

    // Where an area lies on the flash, through the last entry table accepted.
    std::optional<Extent> areaExtent(uint8_t area) const;
    // The public disk: area 7, or the whole flash while no table has been accepted.
    std::optional<Extent> publicDisk() const;
    // The disc the CD-ROM interface presents (the default disc as of the last restart).
    std::optional<Extent> presentedDisc() const;
    // A device restart: take up the current default disc.
    void restart();

    // The controller's private store (partition information sector, accepted table,
    // presented disc), for persistence beside the flash.
    std::vector<uint8_t> saveState() const;
    bool loadState(const std::vector<uint8_t>& bytes);
    // Called after each change of the private store.
    void setStateChanged(std::function<void()> callback) { stateChanged_ = std::move(callback); }

private:
    ControllerConfig config_;
    FlashStore& flash_;
    std::function<uint16_t()> challenge_;
    std::function<void()> stateChanged_;
    // The rest is the implementation's.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sim
