// Any bytes as a picture package: no crash, no read past the package, every file that
// lands does so directly in the target folder, and the package held in memory writes
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/picturepackage.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratchRoot() {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "kv_fuzz_pic_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return root;
}

struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(scratchRoot(), ec);
    }
} cleanup;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path run = scratchRoot() / "run";
    const fs::path package = run / "Tool.PIC";
    // The target sits two levels down so that a "../" escape would still land inside run/.
    const fs::path target = run / "work" / "Tool";
    std::error_code ec;
    fs::remove_all(run, ec);
    fs::create_directories(run);
    std::ofstream(package, std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                   static_cast<std::streamsize>(size));

    kv::DeviceIdTable table{};
    kv::ExtractResult result = kv::extractPicturePackage(package.u16string(), target.u16string(), table);

    for (const auto& entry : fs::recursive_directory_iterator(scratchRoot())) {
        const fs::path& p = entry.path();
        if (p == package || p == run || p == run / "work" || p == target) continue;
        if (p.parent_path() != target || !entry.is_regular_file()) {
            std::fprintf(stderr, "written outside the target folder: %s\n", p.c_str());
            std::abort();
        }
    }
    if (result.written.size() + result.skipped.size() > 128) std::abort();  // 127 entries at most
    if (table.rows[0].vendorId[0] == 0) std::abort();

    // The same package held in memory writes nothing and keeps what unpacking wrote.
    fs::remove_all(target, ec);
    kv::DeviceIdTable held{};
    const kv::PackageInMemory memory = kv::readPicturePackage(package.u16string(), held);
    if (fs::exists(target)) std::abort();
    if (memory.files.size() != memory.result.written.size() || memory.result.idRows != result.idRows) std::abort();
    for (std::size_t i = 0; i < memory.files.size(); ++i)
        if (memory.files[i].name != memory.result.written[i]) std::abort();
    return 0;
}
