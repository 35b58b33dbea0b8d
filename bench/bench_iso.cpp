// The folder image builder against genisoimage and xorriso on one generated tree (10,000
// small files in 100 nested folders and two 256 MiB files): each tool is one process that
// writes its image of the tree into a file, with the source in the page cache.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/benchutil.h"

namespace {

using bench::fs::path;

void writeFile(const path& file, uint64_t size, std::mt19937& random) {
    static std::vector<char> chunk = [&] {
        std::vector<char> bytes(1 << 20);
        for (char& c : bytes) c = static_cast<char>(random());
        return bytes;
    }();
    std::ofstream out(file, std::ios::binary);
    for (uint64_t done = 0; done < size;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// 10 folders with 9 nested below each: 100 folders of 100 files, 1 byte to 16 KiB; kept
// between runs.
void generate(const path& tree) {
    if (bench::fs::exists(tree / ".complete")) return;
    bench::fs::remove_all(tree);
    std::mt19937 random(2026);
    for (int top = 0; top < 10; ++top) {
        path folder = tree / ("folder" + std::to_string(top));
        for (int level = 0; level < 10; ++level) {
            if (level > 0) folder /= "nested" + std::to_string(level);
            bench::fs::create_directories(folder);
            for (int f = 0; f < 100; ++f)
                writeFile(folder / ("file" + std::to_string(f) + ".dat"), 1 + random() % 16384, random);
        }
    }
    writeFile(tree / "large1.bin", 256u << 20, random);
    writeFile(tree / "large2.bin", 256u << 20, random);
    std::ofstream(tree / ".complete").close();
}

// Brings the whole tree into the page cache, so every tool reads the same way.
void warm(const path& tree) {
    std::vector<char> buffer(1 << 20);
    for (const auto& e : bench::fs::recursive_directory_iterator(tree))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
            }
        }
}

// One whole process writing `out`, removed afterwards.
bench::Seconds image(const std::vector<std::string>& argv, const path& out) {
    bench::fs::remove(out);
    const bench::Seconds time = bench::timed([&] {
        const peer::Result r = peer::run(argv);
        if (r.status != 0) std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), r.output.c_str());
        return r.status == 0;
    });
    bench::fs::remove(out);
    return time;
}

}  // namespace

int main() {
    const std::string genisoimage = bench::requireTool("genisoimage");
    const std::string xorriso = bench::requireTool("xorriso");
    if (genisoimage.empty() || xorriso.empty()) return 1;
    const path work = bench::scratchParent() / "kv-bench-iso";
    const path tree = work / "tree";
    const path out = work / "out.iso";
    generate(tree);
    warm(tree);

    const std::vector<std::string> ours = {BENCH_ISO_IMAGE, tree.string(), out.string()};
    // -D: without it genisoimage leaves out the folders below level 6 and writes less.
    const std::vector<std::string> geniso = {genisoimage, "-quiet", "-D", "-J", "-o", out.string(), tree.string()};
    const std::vector<std::string> xorr = {xorriso, "-as", "mkisofs", "-quiet", "-J", "-o", out.string(),
                                           tree.string()};
    const double megabytes = 512.0 * (1 << 20) / 1e6;
    std::printf("tree: 10,000 small files in 100 nested folders + 2 x 256 MiB; whole processes, medians of %d\n",
                bench::rounds());
    const auto oursRun = [&] { return image(ours, out); };
    bool ok = bench::compare("folder image vs genisoimage -D -J", oursRun, [&] { return image(geniso, out); },
                             "genisoimage", megabytes);
    ok = bench::compare("folder image vs xorriso -as mkisofs -J", oursRun, [&] { return image(xorr, out); },
                        "xorriso", megabytes) && ok;
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::printf("largest process (ours or a peer): %ld KiB\n", children.ru_maxrss);
    return ok ? 0 : 1;
}
