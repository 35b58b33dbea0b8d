// formatFat32Area on a simulated stick against mkfs.fat on a sparse file of the same
// size. Both end with the written pages on the disk (mkfs.fat syncs its device; ours is
// followed by an fsync of the stick's flash file) and both use the same cluster size.
#include <cstdio>
#include <memory>
#include <string>

#include "bench/benchutil.h"
#include "common/utilityformat.h"

namespace {

bench::Seconds formatOnStick(uint32_t sectors) {
    bench::SimStick stick(sectors, "kvbench-format");
    if (!stick.handle) return std::nullopt;
    return bench::timed([&] {
        return kv::formatFat32Area(*stick.handle, u"", 0, sectors, stick.kPmIndex, kv::kKindPublic) &&
               bench::syncFile(stick.flash);
    });
}

bench::Seconds mkfsOnFile(const std::string& mkfs, uint32_t sectors) {
    peer::TempFolder round(bench::scratchParent(), "kvbench-mkfs");
    const auto image = round.path() / "volume.img";
    if (!bench::makeSparse(image, uint64_t{sectors} * 512)) return std::nullopt;
    const std::string clusters = std::to_string(kv::sectorsPerClusterFor(sectors));
    return bench::timed([&] {
        peer::Result r = peer::run({mkfs, "-F", "32", "-S", "512", "-s", clusters, image.string()});
        if (r.status != 0) std::fprintf(stderr, "%s\n", r.output.c_str());
        return r.status == 0;
    });
}

}  // namespace

int main() {
    const std::string mkfs = bench::requireTool("mkfs.fat");
    if (mkfs.empty()) return 1;
    struct Size {
        const char* name;
        uint32_t sectors;
    };
    const Size sizes[] = {
        {"format 32 GiB vs mkfs.fat -F 32", 67108864},
        {"format 2 TiB vs mkfs.fat -F 32", 0xFFFFFFFF},  // the largest count the boot sector holds
    };
    bool ok = true;
    for (const auto& s : sizes)
        ok = bench::compare(s.name, [&] { return formatOnStick(s.sectors); },
                            [&] { return mkfsOnFile(mkfs, s.sectors); }, "mkfs.fat") && ok;
    return ok ? 0 : 1;
}
