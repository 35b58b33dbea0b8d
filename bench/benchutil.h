// Side-by-side timing against a peer tool: both run in turn, several rounds, and the
// medians and their ratio are printed. Timings go to the terminal, never into a test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "tests/peertools.h"

namespace bench {

namespace fs = std::filesystem;

// Where the scratch files go: KV_BENCH_DIR, else the system's temporary folder. Both
// sides of a comparison write to the same disk.
inline fs::path scratchParent() {
    const char* dir = std::getenv("KV_BENCH_DIR");
    return dir && *dir ? fs::path(dir) : fs::temp_directory_path();
}

inline int rounds() {
    const char* text = std::getenv("KV_BENCH_ROUNDS");
    int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 5;
}

// One side of a round: untimed preparation, then the timed work; nullopt when it failed.
using Seconds = std::optional<double>;

template <typename Work>
Seconds timed(Work&& work) {
    auto start = std::chrono::steady_clock::now();
    if (!work()) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs ours and the peer in turn for rounds() rounds (KV_BENCH_ROUNDS, default 5) and prints one line:
// name, both medians, ratio ours / peer (below 1: ours is faster). False on a failure.
// eachRound: a line per round before it, for runs so long that few rounds are made and the
// median alone would hide how far they spread.
inline bool compare(const std::string& name, const std::function<Seconds()>& ours,
                    const std::function<Seconds()>& theirs, const std::string& peerName, double megabytes = 0,
                    bool eachRound = false) {
    std::vector<double> a, b;
    for (int i = 0; i < rounds(); ++i) {
        // Alternate who goes first, so that neither always meets the other's writeback.
        Seconds x, y;
        if (i % 2 == 0) {
            x = ours();
            y = theirs();
        } else {
            y = theirs();
            x = ours();
        }
        if (!x || !y) {
            std::printf("%-44s FAILED (%s)\n", name.c_str(), !x ? "ours" : peerName.c_str());
            return false;
        }
        a.push_back(*x);
        b.push_back(*y);
        if (eachRound) {
            std::printf("  round %d (%s first): ours %9.3f ms  %-10s %9.3f ms  ratio %.2f\n", i + 1,
                        i % 2 == 0 ? "ours" : peerName.c_str(), *x * 1e3, peerName.c_str(), *y * 1e3, *x / *y);
            std::fflush(stdout);
        }
    }
    double ma = median(a), mb = median(b);
    std::printf("%-44s ours %9.3f ms  %-10s %9.3f ms  ratio %.2f", name.c_str(), ma * 1e3, peerName.c_str(),
                mb * 1e3, ma / mb);
    if (megabytes > 0) std::printf("  (%.0f vs %.0f MB/s)", megabytes / ma, megabytes / mb);
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

// Pushes a file's written pages to the disk, as mkfs.fat and dd conv=fsync do.
inline bool syncFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// A sparse file of the given size, nothing written.
inline bool makeSparse(const fs::path& path, uint64_t bytes) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    return ::close(fd) == 0 && ok;
}

// A fresh simulated machine with one stick whose sector commands need no handshake (it
// is one command, kept out of the timing). handle is empty when it could not be made.
struct SimStick {
    SimStick(uint64_t sectors, const std::string& prefix) : folder(scratchParent(), prefix) {
        std::string error;
        machine = sim::Machine::open(folder.path() / "machine", false, &error);
        sim::StickConfig stick;
        stick.controller.totalSectors = sectors;
        stick.controller.handshakeLevel = 0;
        if (machine && machine->addStick("stick", stick, &error)) {
            scoped = std::make_unique<platform::ScopedPlatform>(*machine);
            handle = machine->openStick("stick");
            flash = machine->flashImagePath("stick");
        }
        if (!handle) std::fprintf(stderr, "simulated stick: %s\n", error.c_str());
    }
    static constexpr uint8_t kPmIndex = 1;  // "P.M." is the stick's second command-set tag

    peer::TempFolder folder;
    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<platform::ScopedPlatform> scoped;
    platform::Handle handle;
    fs::path flash;
};

inline std::string requireTool(const std::string& name) {
    std::string path = peer::find(name);
    if (path.empty()) std::fprintf(stderr, "%s is missing: install it to run this benchmark\n", name.c_str());
    return path;
}

}  // namespace bench
