// The folder image builder as a process of its own, so that it is timed as the peers are:
// scan, layout and stream of FOLDER into the image file OUT.
//   bench_iso_image FOLDER OUT
#include <cstdio>
#include <filesystem>

#include "kilnstick/isostream.h"
#include "platform/sim/testbench.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_iso_image FOLDER OUT\n");
        return 2;
    }
    sim::StubPlatform cp1252;  // code page 1252
    platform::ScopedPlatform installed(cp1252);
    const std::filesystem::path folder = argv[1];
    kilnstick::FolderImage image;
    kilnstick::ImageError e = kilnstick::buildFolderImage(folder, {0, 0, 12, 26, 12, 2026}, image);
    if (!e) {
        kilnstick::ImageFileSink sink(argv[2]);
        kilnstick::StreamOptions options;
        options.folder = folder;
        options.volumeLabel = u"BENCH";
        options.dateText = "20261226120000";
        e = kilnstick::streamFolderImage(image, options, sink);
        if (!e && !sink.close()) e.kind = kilnstick::ImageErrorKind::WriteFailed;
    }
    if (e) {
        std::fprintf(stderr, "folder image failed: %s\n", kilnstick::describe(e).c_str());
        return 1;
    }
    return 0;
}
