// Names as a folder on disk gives them, through the folder scan, the layout and the image
// stream: any bytes a file system allows make a clear error or an image whose names no
// reader takes for each other, of exactly the size laid out.
//
// Input: entries separated by 0x00, each [kind][name bytes]: kind bit 0 makes a folder,
// the other bits pick the folder made so far that holds the entry; '/' in a name is
// dropped and names that cannot be made are skipped.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/utf.h"
#include "kilnstick/isostream.h"
#include "platform/sim/testbench.h"

using namespace kilnstick;
namespace fs = std::filesystem;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

class CountingSink : public StageSink {
public:
    bool writeStage(uint32_t, const uint8_t*, uint32_t bytes) override {
        written += bytes;
        return true;
    }
    uint64_t written = 0;
};

const fs::path& scratchFolder() {
    static const fs::path folder = [] {
        char pattern[] = "/tmp/kv-fuzz-names-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        static const fs::path made(pattern);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(made, ec);
        });
        return made / "src";
    }();
    return folder;
}

// No two names of one directory read as one by any reader, in either tree, and every
// name fits what its readers take.
void checkUnique(const ImageTree& tree) {
    for (const ImageEntry* d = &tree.root(); d; d = d->next) {
        if (!d->isDirectory()) continue;
        NameSet iso, joliet;
        for (const ImageEntry* e = d->firstChild; e && e->parent == d; e = e->next) {
            check(iso.take(isoForms(e->isoName)));
            check(e->isoNameLength <= kMaxIsoNameBytes);
            std::u16string units;
            for (std::size_t i = 0; i + 1 < e->jolietName.size(); i += 2)
                units += static_cast<char16_t>(static_cast<uint8_t>(e->jolietName[i]) << 8 |
                                               static_cast<uint8_t>(e->jolietName[i + 1]));
            check(joliet.take(jolietForms(units)));
            check(kv::utf16ToUtf8(units).size() <= kMaxJolietNameBytes);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::StubPlatform cp1252;  // code page 1252
    platform::ScopedPlatform installed(cp1252);
    const fs::path& source = scratchFolder();
    std::error_code ec;
    fs::remove_all(source, ec);
    fs::create_directories(source);

    std::vector<fs::path> folders{source};
    std::size_t at = 0;
    while (at < size && folders.size() < 40) {
        const uint8_t kind = data[at++];
        std::string name;
        for (; at < size && data[at] != 0; ++at)
            if (data[at] != '/') name += static_cast<char>(data[at]);
        ++at;
        if (name.empty() || name == "." || name == ".." || name.size() > 255) continue;
        const fs::path path = folders[(kind >> 1) % folders.size()] / name;
        if (fs::exists(fs::symlink_status(path, ec))) continue;
        if (kind & 1) {
            if (fs::create_directory(path, ec)) folders.push_back(path);
        } else {
            std::ofstream(path, std::ios::binary) << name;
        }
    }

    FolderImage image;
    if (buildFolderImage(source, RecordTime{1, 2, 3, 4, 5, 2026}, image)) return 0;
    checkUnique(image.tree);
    StreamOptions options;
    options.folder = source;
    options.volumeLabel = u"FUZZ";
    options.dateText = "20260102030405";
    CountingSink sink;
    check(!streamFolderImage(image, options, sink));
    check(sink.written == uint64_t{image.layout.imageSectors} * kSectorBytes);
    return 0;
}
