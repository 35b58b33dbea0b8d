// The safe move of a 128 MiB fixed disc in a re-partition, as Slabwise runs it (the save
// to CD.DMP with its check, the restore with its read-back), against the bare transfers:
// the disc read into the file and written back from it, alone and with the restore's
// read-back. Device time: the pauses the commands must take, on the simulated stick's
// fake clock, plus the wall time of everything else.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "bench/benchutil.h"
#include "common/kvcmd.h"
#include "slabwise/unitmain.h"
#include "common/watchedhandle.h"
#include "ui/dialogs.h"

namespace {

constexpr uint32_t kDiscSectors = 262144;  // 128 MiB
constexpr uint32_t kUnit = 8192;
constexpr uint32_t kTotal = 4 * kDiscSectors;
constexpr uint32_t kPiece = 65536;
constexpr uint8_t kPm = 1;

struct Stick {
    peer::TempFolder folder{bench::scratchParent(), "kvbench-move"};
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<platform::ScopedPlatform> scoped;

    bool make() {
        std::string error;
        machine = sim::Machine::open(folder.path() / "machine", true, &error);
        sim::StickConfig stick;
        stick.controller.totalSectors = kTotal;
        stick.controller.handshakeLevel = 0;
        if (!machine || !machine->addStick("stick", stick, &error)) {
            std::fprintf(stderr, "simulated stick: %s\n", error.c_str());
            return false;
        }
        scoped = std::make_unique<platform::ScopedPlatform>(*machine);
        // A CD area of one disc below the top unit, filled with bytes that show misplaced data.
        platform::Handle handle = machine->openStick("stick");
        const uint32_t cdStart = kTotal - kUnit - kDiscSectors;
        const std::vector<kv::PartitionEntry> entries{{cdStart, kDiscSectors, kv::kKindCdrom, {1, 1}}};
        const std::vector<uint8_t> table = kv::makePartitionEntryTable(kTotal - 1, entries, cdStart);
        if (!handle || !kv::writePartitionEntries(*handle, table.data(), static_cast<uint32_t>(table.size()), kPm))
            return false;
        std::vector<uint8_t> piece(kPiece);
        for (uint32_t lba = 0; lba < kDiscSectors; lba += kPiece / 512) {
            for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(lba + i * 7 + 1);
            if (!kv::writeAreaSectors(*handle, piece.data(), lba, kPiece, kPm, 1)) return false;
        }
        return true;
    }

    // Device time of one run of `work`.
    bench::Seconds deviceTime(const std::function<bool()>& work) {
        const uint64_t pausedBefore = machine->virtualMilliseconds();
        const bench::Seconds wall = bench::timed(work);
        if (!wall) return std::nullopt;
        return *wall + static_cast<double>(machine->virtualMilliseconds() - pausedBefore) / 1000;
    }
};

// The disc into the file and back, piece by piece, as bare transfers; with `check`, each
// piece written back is read again and compared.
bool bareMove(platform::DeviceHandle& handle, const bench::fs::path& dump, bool check) {
    std::vector<uint8_t> piece(kPiece), again(kPiece);
    {
        std::ofstream out(dump, std::ios::binary | std::ios::trunc);
        for (uint32_t lba = 0; lba < kDiscSectors; lba += kPiece / 512) {
            std::fill(piece.begin(), piece.end(), uint8_t{0});
            if (!kv::readAreaSectors(handle, piece.data(), lba, kPiece, kPm, 1)) return false;
            out.write(reinterpret_cast<const char*>(piece.data()), kPiece);
        }
        if (!out.flush()) return false;
    }
    std::ifstream in(dump, std::ios::binary);
    for (uint32_t lba = 0; in.read(reinterpret_cast<char*>(piece.data()), kPiece); lba += kPiece / 512) {
        if (!kv::writeAreaSectors(handle, piece.data(), lba, kPiece, kPm, 1)) return false;
        if (check && (!kv::readAreaSectors(handle, again.data(), lba, kPiece, kPm, 1) || again != piece)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    Stick stick;
    if (!stick.make()) return 1;
    ui::ScriptedDialogs dialogs;
    slabwise::TFm_Main window(dialogs);
    window.workFolder = (stick.folder.path() / "templates").u16string();
    const bench::fs::path bareDump = stick.folder.path() / "bare.dmp";

    slabwise::PartitionPlan plan;
    plan.moveFixedCds = true;
    plan.fixedCdSectors = kDiscSectors;
    const auto flow = [&] {
        return stick.deviceTime([&] {
            slabwise::TFm_Main::RepartitionRun run;
            run.drive.pmIndex = kPm;
            run.handle = std::make_unique<kv::WatchedHandle>(stick.machine->openStick("stick"));
            if (!window.saveFixedCds(run, plan, 10, 30, {})) return false;
            window.restoreFixedCds(run, plan, 50, 20);
            // Each round is a finished move: its journal goes, so the next one reuses CD.DMP.
            return !run.restoreFailed && slabwise::closeJournalFile(window.toolFolder(), run.journalName);
        });
    };
    const auto bare = [&](bool check) {
        return stick.deviceTime([&] {
            platform::Handle handle = stick.machine->openStick("stick");
            return handle && bareMove(*handle, bareDump, check);
        });
    };

    std::printf("move of a 128 MiB fixed disc: device time (mandated pauses + wall), medians of %d\n",
                bench::rounds());
    bool ok = bench::compare("move vs bare read and write", flow, [&] { return bare(false); }, "bare");
    ok = bench::compare("move vs bare with read-back (goal <= 1.1)", flow, [&] { return bare(true); }, "bare+check") &&
         ok;
    return ok ? 0 : 1;
}
