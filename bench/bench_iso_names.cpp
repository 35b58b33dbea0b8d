// The image names of one directory, against how many of its names clash: 100,000 names
// that all become one ISO 9660 name ("???": three CJK characters each, code page 1252),
// 100,000 case variants of one name (one name for Linux's default mount and Windows, in
// both trees), and 100,000 names that clash nowhere. Once for the name choice alone, once
// for the whole scan of a folder of such empty files (made once in the scratch folder,
// kept between runs). Numbering is linear when the clashing rows take about as long as
// the clean ones.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/utf.h"
#include "kilnstick/isostream.h"
#include "platform/sim/testbench.h"

namespace {

namespace fs = std::filesystem;
using namespace kilnstick;

enum Kind : int64_t { Distinct, OneIsoName, OneFoldedName };

std::vector<std::u16string> namesOf(int64_t kind, size_t count) {
    std::vector<std::u16string> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (kind == OneIsoName) {
            names.push_back({static_cast<char16_t>(0x4E00 + i % 20000), static_cast<char16_t>(0x4E00 + i / 20000),
                             u'\u5b57'});
        } else if (kind == OneFoldedName) {
            std::u16string name = u"abcdefghijklmnopq";
            for (size_t bit = 0; bit < name.size(); ++bit)
                if (i >> bit & 1) name[bit] = static_cast<char16_t>(name[bit] - u'a' + u'A');
            names.push_back(name);
        } else {
            const std::string text = "file" + std::to_string(1000000 + i) + ".dat";
            names.emplace_back(text.begin(), text.end());
        }
    }
    return names;
}

const char* labelOf(int64_t kind) {
    return kind == OneIsoName ? "one ISO 9660 name" : kind == OneFoldedName ? "case variants of one name" : "no clash";
}

void ChooseNames(benchmark::State& state) {
    sim::StubPlatform cp1252;
    platform::ScopedPlatform installed(cp1252);
    const std::vector<std::u16string> names = namesOf(state.range(0), static_cast<size_t>(state.range(1)));
    std::vector<ChosenNames> out;
    for (auto _ : state) {
        size_t failed = 0;
        if (ImageError e = chooseNames(names, kDeepNameLimit, out, failed)) {
            state.SkipWithError(describe(e).c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(labelOf(state.range(0)));
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

fs::path scratch() {
    const char* dir = std::getenv("KV_BENCH_DIR");
    return (dir && *dir ? fs::path(dir) : fs::temp_directory_path()) / "kv-bench-iso-names";
}

// A folder of empty files with these names, made once.
fs::path folderOf(int64_t kind, size_t count) {
    const fs::path folder = scratch() / (std::to_string(kind) + "-" + std::to_string(count));
    if (fs::exists(folder / ".complete")) return folder;
    fs::remove_all(folder);
    fs::create_directories(folder / "names");
    for (const std::u16string& name : namesOf(kind, count))
        std::ofstream(folder / "names" / kv::utf16ToUtf8(name)).close();
    std::ofstream(folder / ".complete").close();
    return folder;
}

void ScanFolder(benchmark::State& state) {
    sim::StubPlatform cp1252;
    platform::ScopedPlatform installed(cp1252);
    const fs::path folder = folderOf(state.range(0), static_cast<size_t>(state.range(1))) / "names";
    for (auto _ : state) {
        FolderImage image;
        if (ImageError e = buildFolderImage(folder, {0, 0, 12, 26, 12, 2026}, image)) {
            state.SkipWithError(describe(e).c_str());
            break;
        }
        benchmark::DoNotOptimize(image.layout.imageSectors);
    }
    state.SetLabel(labelOf(state.range(0)));
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

void Rows(benchmark::internal::Benchmark* b) {
    for (int64_t kind : {Distinct, OneIsoName, OneFoldedName})
        for (int64_t count : {10000, 100000}) b->Args({kind, count});
    b->ArgNames({"kind", "names"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(ChooseNames)->Apply(Rows);
BENCHMARK(ScanFolder)->Apply(Rows)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
