// The folder image builder against genisoimage and xorriso: one generated tree (10,000
// small files in 100 nested folders and two 256 MiB files), each tool writing its image
// of it into a file (genisoimage with -D, so that it takes the whole tree), best of several rounds with the source in the page cache.
//   bench_iso [work folder] [rounds]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kilnstick/isostream.h"
#include "platform/sim/testbench.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void writeFile(const fs::path& path, uint64_t size, std::mt19937& random) {
    static std::vector<char> chunk = [&] {
        std::vector<char> bytes(1 << 20);
        for (char& c : bytes) c = static_cast<char>(random());
        return bytes;
    }();
    std::ofstream out(path, std::ios::binary);
    for (uint64_t done = 0; done < size;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// 10 folders with 9 nested below each: 100 folders of 100 files, 1 byte to 16 KiB.
void generate(const fs::path& tree) {
    if (fs::exists(tree / ".complete")) return;
    fs::remove_all(tree);
    std::mt19937 random(2026);
    for (int top = 0; top < 10; ++top) {
        fs::path folder = tree / ("folder" + std::to_string(top));
        for (int level = 0; level < 10; ++level) {
            if (level > 0) folder /= "nested" + std::to_string(level);
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f)
                writeFile(folder / ("file" + std::to_string(f) + ".dat"), 1 + random() % 16384, random);
        }
    }
    writeFile(tree / "large1.bin", 256u << 20, random);
    writeFile(tree / "large2.bin", 256u << 20, random);
    std::ofstream(tree / ".complete").close();
}

// Brings the whole tree into the page cache, so every tool reads the same way.
void warm(const fs::path& tree) {
    std::vector<char> buffer(1 << 20);
    for (const auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
            }
        }
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double runOurs(const fs::path& tree, const fs::path& out) {
    const auto start = Clock::now();
    kilnstick::FolderImage image;
    kilnstick::ImageError e = kilnstick::buildFolderImage(tree, {0, 0, 12, 26, 12, 2026}, image);
    if (!e) {
        kilnstick::ImageFileSink sink(out);
        kilnstick::StreamOptions options;
        options.folder = tree;
        options.volumeLabel = u"BENCH";
        options.dateText = "20261226120000";
        e = kilnstick::streamFolderImage(image, options, sink);
        if (!e && !sink.close()) e.kind = kilnstick::ImageErrorKind::WriteFailed;
    }
    if (e) {
        std::fprintf(stderr, "kilnstick image failed: %s\n", kilnstick::describe(e).c_str());
        std::exit(1);
    }
    return seconds(start);
}

double runPeer(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d); is it installed?\n", argv[0].c_str(), status);
        std::exit(1);
    }
    return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/kv-bench-iso");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    sim::StubPlatform cp1252;  // code page 1252
    platform::ScopedPlatform installed(cp1252);
    const fs::path tree = work / "tree";
    const fs::path out = work / "out.iso";
    generate(tree);
    warm(tree);

    // -D: without it genisoimage leaves out the folders below level 6 and writes less.
    const std::vector<std::string> genisoimage = {"genisoimage", "-quiet", "-D", "-J", "-o", out.string(),
                                                  tree.string()};
    const std::vector<std::string> xorriso = {"xorriso", "-as", "mkisofs", "-quiet", "-J", "-o", out.string(),
                                              tree.string()};
    double ours = 1e9, geniso = 1e9, xorr = 1e9;
    uint64_t ourBytes = 0;
    for (int r = 0; r < rounds; ++r) {
        fs::remove(out);
        ours = std::min(ours, runOurs(tree, out));
        ourBytes = fs::file_size(out);
        fs::remove(out);
        geniso = std::min(geniso, runPeer(genisoimage));
        fs::remove(out);
        xorr = std::min(xorr, runPeer(xorriso));
    }
    fs::remove(out);
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);

    const double mib = static_cast<double>(ourBytes) / (1 << 20);
    std::printf("tree: 10,000 small files in 100 nested folders + 2 x 256 MiB; image %.1f MiB; best of %d\n", mib,
                rounds);
    std::printf("%-28s %8.3f s  %8.1f MiB/s\n", "kilnstick (scan+layout+stream)", ours, mib / ours);
    std::printf("%-28s %8.3f s\n", "genisoimage -D -J -o", geniso);
    std::printf("%-28s %8.3f s\n", "xorriso -as mkisofs -J -o", xorr);
    std::printf("ratio genisoimage / kilnstick: %.2f (goal > 1)\n", geniso / ours);
    std::printf("ratio xorriso / kilnstick:     %.2f (goal >= 1.5)\n", xorr / ours);
    std::printf("peak memory: kilnstick process %ld KiB (includes warm-up), largest peer %ld KiB\n", self.ru_maxrss,
                children.ru_maxrss);
    return 0;
}
