// The record a re-partition that moves fixed (write-protected) discs leaves beside its dump
// before it writes the stick, so that a run cut short by an unplug, a silent stick or a
// crash can be recognised and finished by a later one. A journal names the stick, the
// layout before and after, the dump and its digest, and the writes that still follow the
// entry table; it is removed (closed) only once the images are back and read back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QString>

#include "base/kvtypes.h"

namespace slabwise {

struct JournalFormat {
    uint8_t area = 0;
    uint32_t sectors = 0;
    friend bool operator==(const JournalFormat&, const JournalFormat&) = default;
};
struct JournalClearing {
    uint32_t start = 0;  // sector of area 1
    uint32_t sectors = 0;
    friend bool operator==(const JournalClearing&, const JournalClearing&) = default;
};

struct RepartitionJournal {
    std::string serial;    // the USB serial, the last part of the instance id
    std::string identity;  // instance id, controller name and size
    std::string flow;      // "multi-function" or "multi-cd"
    std::string dumpName;  // file name in the tool folder
    QByteArray dumpSha256;
    uint32_t dumpSectors = 0;  // the images, from sector 0 of area 1
    std::vector<unsigned> fixedDiscs;
    std::array<uint8_t, kv::kSectorSize> oldInfo{};
    std::array<uint8_t, kv::kSectorSize> newInfo{};
    std::vector<uint8_t> table;  // the entry table as sent
    std::array<uint8_t, kv::kSectorSize> settingsRecord{};  // record 5 the run ends with
    std::vector<JournalFormat> formats;
    std::vector<JournalClearing> clearings;
    friend bool operator==(const RepartitionJournal&, const RepartitionJournal&) = default;
};

// The stick's serial and identity as a journal names them.
std::string stickSerial(const kv::DriveRecord& drive);
std::string stickIdentity(const kv::DriveRecord& drive, uint32_t totalSectors);

std::string encodeJournal(const RepartitionJournal& journal);
// Nullopt for a text that is not a whole journal (a torn or foreign file).
std::optional<RepartitionJournal> decodeJournal(std::string_view text);

inline constexpr std::string_view kJournalSuffix = ".JNL";
inline constexpr std::string_view kDumpSuffix = ".DMP";

// The journal's file name for a dump: CD.DMP -> CD.JNL.
QString journalNameForDump(const QString& dumpName);

// Written durably: a new temporary file in the folder, synced, renamed over the name,
// and the folder synced; false (nothing left behind) on any failure.
bool writeJournalFile(const QString& folder, const QString& name, const RepartitionJournal& journal);
// Removes the journal and syncs the folder: the transaction is over.
bool closeJournalFile(const QString& folder, const QString& name);

struct OpenJournal {
    QString name;  // file name in the folder
    std::optional<RepartitionJournal> journal;  // nullopt: present but unreadable
};
// Every journal in the folder (none when the folder is no own folder of the user's).
std::vector<OpenJournal> openJournals(const QString& folder);
// The names the cleaning of the folder must keep: every journal, and the dump each one
// names or would name.
std::set<std::string> namesHeldByJournals(const QString& folder);

// A new dump file, made with O_CREAT | O_EXCL | O_NOFOLLOW: CD.DMP, or CD-1.DMP and on
// when a journal holds that name. A dump no journal holds is removed and made anew. The
// open descriptor (-1 on failure) and its name.
int createDumpFile(const QString& folder, QString& name);

}  // namespace slabwise
