// A 1 GiB stream of 64 KiB writeAreaSectors pieces into a simulated stick against dd
// bs=64K of the same bytes into a file on the same disk. Both read the same source file
// (in the page cache) and write into a sparse file of the stream's size made before the
// clock starts. Two comparisons: into the page cache (no sync on either side), and to the
// disk (dd conv=fsync; ours followed by an fsync of the stick's flash file).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "common/kvcmd.h"

namespace {

constexpr uint64_t kStreamBytes = uint64_t{1} << 30;

bool readAll(int fd, uint8_t* buffer, std::size_t length) {
    while (length != 0) {
        ssize_t n = ::read(fd, buffer, length);
        if (n <= 0) return false;
        buffer += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool makeSource(const bench::fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::mt19937_64 random(42);
    std::vector<uint64_t> piece(kv::kMaxPieceBytes / 8);
    bool ok = true;
    for (uint64_t done = 0; ok && done < kStreamBytes; done += kv::kMaxPieceBytes) {
        for (auto& word : piece) word = random();
        ok = ::write(fd, piece.data(), kv::kMaxPieceBytes) == static_cast<ssize_t>(kv::kMaxPieceBytes);
    }
    return ::close(fd) == 0 && ok;
}

bench::Seconds streamIntoStick(const bench::fs::path& source, bool durable) {
    bench::SimStick stick(kStreamBytes / kv::kSectorSize, "kvbench-stream");
    if (!stick.handle) return std::nullopt;
    std::vector<uint8_t> piece(kv::kMaxPieceBytes);
    return bench::timed([&] {
        int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = true;
        for (uint32_t sector = 0; ok && uint64_t{sector} * kv::kSectorSize < kStreamBytes;
             sector += kv::kMaxPieceSectors)
            ok = readAll(fd, piece.data(), piece.size()) &&
                 kv::writeAreaSectors(*stick.handle, piece.data(), sector, kv::kMaxPieceBytes, stick.kPmIndex,
                                      kv::kKindPublic);
        ::close(fd);
        return ok && (!durable || bench::syncFile(stick.flash));
    });
}

bench::Seconds ddIntoFile(const std::string& dd, const bench::fs::path& source, bool durable) {
    peer::TempFolder round(bench::scratchParent(), "kvbench-dd");
    const auto target = round.path() / "target.img";
    if (!bench::makeSparse(target, kStreamBytes)) return std::nullopt;
    return bench::timed([&] {
        peer::Result r = peer::run({dd, "if=" + source.string(), "of=" + target.string(), "bs=64K",
                                    durable ? "conv=notrunc,fsync" : "conv=notrunc", "status=none"});
        if (r.status != 0) std::fprintf(stderr, "%s\n", r.output.c_str());
        return r.status == 0;
    });
}

}  // namespace

int main() {
    const std::string dd = bench::requireTool("dd");
    if (dd.empty()) return 1;
    peer::TempFolder scratch(bench::scratchParent(), "kvbench-source");
    const auto source = scratch.path() / "stream.bin";
    // On the disk before the clock starts, so that its writeback slows neither side.
    if (scratch.path().empty() || !makeSource(source) || !bench::syncFile(source)) {
        std::fprintf(stderr, "cannot write the 1 GiB source file\n");
        return 1;
    }
    const double mb = static_cast<double>(kStreamBytes) / 1e6;
    bool ok = bench::compare("1 GiB in 64 KiB pieces, page cache", [&] { return streamIntoStick(source, false); },
                             [&] { return ddIntoFile(dd, source, false); }, "dd", mb);
    ok = bench::compare("1 GiB in 64 KiB pieces, fsync", [&] { return streamIntoStick(source, true); },
                        [&] { return ddIntoFile(dd, source, true); }, "dd", mb) &&
         ok;
    return ok ? 0 : 1;
}
