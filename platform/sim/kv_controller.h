// The KV controller's side of the vendor protocol, as the simulated sticks run it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/flash.h"

namespace sim {

inline constexpr const char* kDefaultPmText = "KV-PM-OPEN!";
inline constexpr const char* kDefaultNftlText = "KV-NFTL-KEY";

struct ControllerConfig {
    std::string controllerName = "KV8X";   // model name in the inquiry answer, under 16 characters
    uint64_t totalSectors = 0;             // 512-byte sectors of flash; 0: the whole flash store
    uint32_t allocationUnit = 8192;        // sectors
    uint8_t handshakeLevel = 2;            // PmInfoBlock byte 3
    uint8_t inquiryFlags = 0x80;           // inquiry byte 4; bit 7: big-endian entry lengths
    std::array<uint8_t, 4> nftlStatus{};   // answer of the NFTL status command
    std::vector<std::string> tags{"INQU", "P.M.", "NFTL", "KV8X"};
    // Firmware with the caching feature: NFTL sector 0 mirrors settings record 5.
    bool cachingFirmware = true;
    // false: the inquiry goes through but its answer is all zeros (no vendor answer).
    bool answersInquiry = true;
    // The 11-character texts this batch's firmware expects in the two handshakes; the
    // defaults are those of the documented default build.
    std::string pmText = kDefaultPmText;
    std::string nftlText = kDefaultNftlText;
};

struct Extent {
    uint64_t firstSector = 0;  // on the flash
    uint64_t sectors = 0;
    friend bool operator==(const Extent&, const Extent&) = default;
};

// The storage units a stick presents beside its vendor commands.
enum class StorageUnit : uint8_t { Disk, Cdrom };

class KvController {
public:
    // challenge: source of the two-byte handshake challenges (random in the machine, fixed in tests).
    KvController(ControllerConfig config, FlashStore& flash, std::function<uint16_t()> challenge);

    // Runs one vendor command as the host's pass-through hands it over; fails (like a
    // device error) what the controller refuses: any block the command table does not
    // allow, and one sent on another path or with another time-out than the table's.
    // Any request, however malformed, is answered with a result, never a crash.
    platform::IoResult execute(const platform::PassThrough& request);
    // The same for a block that came over the USB wire, which carries neither the host's
    // path nor its time-out: `direct` and `timeoutSeconds` are not looked at.
    platform::IoResult executeFromWire(const platform::PassThrough& request);

    const ControllerConfig& config() const { return config_; }
    FlashStore& flash() { return flash_; }
    // Sectors the controller reports and maps (config, bounded by the flash and by 2^32).
    uint64_t totalSectors() const;

    // Where an area lies on the flash, through the last entry table accepted.
    std::optional<Extent> areaExtent(uint8_t area) const;
    // The public disk: area 7, or the whole flash while no table has been accepted.
    std::optional<Extent> publicDisk() const;
    // The disc the CD-ROM interface presents (the default disc as of the last restart).
    std::optional<Extent> presentedDisc() const;
    // The medium a storage unit presents: the public disk, or the presented disc.
    std::optional<Extent> unitMedium(StorageUnit unit) const;
    // Bytes of a unit's medium at a byte offset within it; false, nothing moved, when the unit
    // has no medium, the range leaves it or the flash fails.
    bool readUnit(StorageUnit unit, uint64_t offset, void* buffer, std::size_t length);
    bool writeUnit(StorageUnit unit, uint64_t offset, const void* buffer, std::size_t length);
    // A device restart: take up the current default disc.
    void restart();
    // Power goes (an unplug): the access closes and unanswered challenges lapse.
    void powerOff();

    // Handshake access state, for inspection (closed at power-on).
    bool pmOpen() const;
    bool nftlOpen() const;
    // The partition information sector as the controller holds it.
    std::array<uint8_t, 512> infoSector() const;
    bool hasEntryTable() const;

    // The controller's private store (partition information sector, accepted table,
    // presented disc), for persistence beside the flash.
    std::vector<uint8_t> saveState() const;
    // Refuses (false, nothing changed) bytes that saveState did not produce.
    bool loadState(const std::vector<uint8_t>& bytes);
    // Called after each change of the private store.
    void setStateChanged(std::function<void()> callback) { stateChanged_ = std::move(callback); }

private:
    struct State;
    platform::IoResult run(const platform::PassThrough& r, bool carrierKnown);
    platform::IoResult inquirySet(const platform::PassThrough& r, const uint8_t* cdb);
    platform::IoResult pmSet(const platform::PassThrough& r, const uint8_t* cdb);
    platform::IoResult nftlSet(const platform::PassThrough& r, const uint8_t* cdb);
    platform::IoResult issueChallenge(const platform::PassThrough& r, uint16_t count,
                                      std::optional<uint16_t>& pending);
    bool takeResponse(const platform::PassThrough& r, uint16_t count, std::optional<uint16_t>& pending,
                      uint8_t* block, std::size_t length);
    platform::IoResult transfer(const platform::PassThrough& r, const uint8_t* cdb, bool toDevice);
    platform::IoResult acceptEntryTable(const uint8_t* table, uint32_t length);
    std::optional<Extent> computePresentedDisc() const;
    void changed();

    ControllerConfig config_;
    FlashStore& flash_;
    std::function<uint16_t()> challenge_;
    std::function<void()> stateChanged_;
    std::shared_ptr<State> state_;
};

}  // namespace sim
