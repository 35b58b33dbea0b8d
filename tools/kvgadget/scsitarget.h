// A simulated KV stick's two storage units as a SCSI target, independent of any USB transport:
// LUN 0 the disk unit (removable, the public area, 512-byte blocks), LUN 1 the CD-ROM unit (the
// presented disc, 2048-byte blocks). The vendor block goes to the stick's controller through the
// machine, so the stick folder's faults apply to it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sim/machine.h"

namespace kvgadget {

enum class DataDirection : uint8_t { None, In, Out };

// One command as the host's command block wrapper carries it.
struct Command {
    uint8_t lun = 0;
    std::vector<uint8_t> cdb;
    DataDirection direction = DataDirection::None;
    uint32_t length = 0;                // bytes of the host's data stage
    std::span<const uint8_t> dataOut;   // the data-out stage as received
};

enum class Status : uint8_t { Good = 0, Failed = 1, PhaseError = 2 };

enum class Outcome : uint8_t {
    Answer,     // send the data stage and the status
    NoAnswer,   // the device stops answering until the host resets it
    Unplugged,  // the stick has left
};

struct Reply {
    Outcome outcome = Outcome::Answer;
    Status status = Status::Good;
    std::vector<uint8_t> data;  // data-in bytes, never more than the host's length
    uint32_t residue = 0;       // the host's length less the bytes that counted
    // The data stage ends where the data does, short of the host's length, instead of being
    // padded: the host then counts the missing bytes itself, whatever it makes of the residue.
    bool endsShort = false;
};

struct Sense {
    uint8_t key = 0, asc = 0, ascq = 0;
    friend bool operator==(const Sense&, const Sense&) = default;
};

class ScsiTarget {
public:
    static constexpr uint8_t kLuns = 2;
    static constexpr uint8_t kDiskLun = 0, kCdromLun = 1;

    // The stick is a stick of the machine, by its folder name. The target takes the stick as
    // just powered on: its firmware takes up the stored layout.
    ScsiTarget(sim::Machine& machine, std::string stick);

    Reply execute(const Command& command);

private:
    struct Unit {
        std::optional<Sense> sense;      // of the last command that failed, until asked for
        std::deque<Sense> attentions;    // unit attentions not yet reported
        bool preventRemoval = false;
    };
    enum class MediaEvent : uint8_t { None = 0, NewMedia = 2, MediaRemoval = 3 };

    sim::KvController& controller();
    uint32_t blockSize(uint8_t lun) const;
    // Blocks of the unit's medium; nullopt when it has none.
    std::optional<uint64_t> blocks(uint8_t lun);
    void attention(uint8_t lun, Sense sense);
    // CHECK CONDITION with the unit's sense set for the REQUEST SENSE that follows.
    Reply refuse(const Command& c, Sense sense);

    Reply answer(Unit& unit, const Command& c);
    Reply vendor(const Command& c);
    void afterVendor(const std::vector<uint8_t>& cdb, bool ok);
    // Unit attentions for what changed since the last look; commit: vendor writes were just
    // committed, restarted: by the controller's restart command.
    void noticeLayout(bool commit, bool restarted);

    Reply inquiry(const Command& c);
    Reply requestSense(Unit& unit, const Command& c);
    Reply readCapacity(const Command& c, bool sixteen);
    Reply read10(const Command& c);
    Reply write10(const Command& c);
    Reply modeSense(const Command& c, bool ten);
    Reply readToc(const Command& c);
    Reply getConfiguration(const Command& c);
    Reply eventStatus(const Command& c);
    Reply discInformation(const Command& c);
    Reply trackInformation(const Command& c);
    Reply mechanismStatus(const Command& c);

    sim::Machine& machine_;
    std::string stick_;
    std::array<Unit, kLuns> units_{};
    std::optional<sim::Extent> diskSeen_, cdSeen_;
    bool diskWritten_ = false, cdWritten_ = false;  // through vendor writes since the last restart
    MediaEvent mediaEvent_ = MediaEvent::None;
};

}  // namespace kvgadget
