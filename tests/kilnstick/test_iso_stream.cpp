// The image stream: whole stages, the last partial one, file data in place, and the
// faults that must stop a burn instead of leaving zeros or a cut file on the disc.
#include <fcntl.h>
#include <sys/stat.h>

#include "tests/kilnstick/test_iso_support.h"

namespace isotest {
namespace {

using IsoStream = IsoTest;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(IsoStream, StagesAreWholeExceptTheLastAndDataLandsAtItsExtent) {
    writeFile(source / "eight.bin", 8 * kSectorBytes);  // 25 + 8 = 33 sectors
    FolderImage image = scan(source);
    ASSERT_EQ(image.layout.imageSectors, 33u);
    MemorySink sink;
    sink.firstSector = 1000;
    StreamOptions options = optionsFor(source);
    options.discStartSector = 1000;
    int pieces = 0;
    options.afterFilePiece = [&](const WriteStage&) { ++pieces; };
    ASSERT_FALSE(streamFolderImage(image, options, sink));
    ASSERT_EQ(sink.writes.size(), 2u);
    EXPECT_EQ(sink.writes[0].sector, 1000u);
    EXPECT_EQ(sink.writes[0].bytes, kStageBytes);
    EXPECT_EQ(sink.writes[1].sector, 1128u);
    EXPECT_EQ(sink.writes[1].bytes, 2048u);
    EXPECT_GE(pieces, 1);
    const std::string data = contentOf(source / "eight.bin");
    EXPECT_EQ(std::memcmp(sink.image.data() + 25 * kSectorBytes, data.data(), data.size()), 0);
}

TEST_F(IsoStream, FilesArePaddedToWholeSectorsWithZeros) {
    for (uint32_t size : {1u, 2047u, 2048u, 2049u, 65535u, 65536u, 65537u, 200000u})
        writeFile(source / ("f" + std::to_string(size)), size);
    FolderImage image = scan(source);
    MemorySink sink;
    ASSERT_FALSE(streamFolderImage(image, optionsFor(source), sink));
    ASSERT_EQ(sink.image.size(), size_t{image.layout.imageSectors} * kSectorBytes);
    for (const ImageEntry* e = image.tree.root().next; e; e = e->next) {
        const std::string data = contentOf(source / e->sourceName);
        const uint8_t* at = sink.image.data() + size_t{e->isoExtent} * kSectorBytes;
        EXPECT_EQ(std::memcmp(at, data.data(), data.size()), 0) << e->sourceName;
        for (uint32_t i = e->exactSize; i < e->roundedSize; ++i) ASSERT_EQ(at[i], 0) << e->sourceName;
    }
}

// The stream must never put zeros or a cut file on a disc and call it done.
TEST_F(IsoStream, SourceFaultsStopTheStreamNamingTheFile) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> fault;
        ImageErrorKind expect;
    };
    const Case cases[] = {
        {"deleted", [](const fs::path& p) { fs::remove(p); }, ImageErrorKind::FileUnopenable},
        {"replaced by a folder",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         ImageErrorKind::FileChanged},
        // Opening a pipe for reading would wait for a writer that never comes.
        {"replaced by a pipe",
         [](const fs::path& p) {
             fs::remove(p);
             ::mkfifo(p.c_str(), 0600);
         },
         ImageErrorKind::FileChanged},
        {"shortened", [](const fs::path& p) { fs::resize_file(p, 100); }, ImageErrorKind::FileChanged},
        {"grown", [](const fs::path& p) { fs::resize_file(p, 300000); }, ImageErrorKind::FileChanged},
    };
    for (const Case& c : cases) {
        const fs::path folder = scratch / c.what;
        writeFile(folder / "before.bin", 5000);
        writeFile(folder / "sub" / "victim.bin", 200000);
        FolderImage image = scan(folder);
        c.fault(folder / "sub" / "victim.bin");
        MemorySink sink;
        const ImageError e = streamFolderImage(image, optionsFor(folder), sink);
        EXPECT_EQ(e.kind, c.expect) << c.what;
        EXPECT_EQ(e.path, folder / "sub" / "victim.bin") << c.what;
        EXPECT_LT(sink.image.size(), size_t{image.layout.imageSectors} * kSectorBytes) << c.what;
    }
}

TEST_F(IsoStream, FileThatGrowsWhileItIsReadStopsTheStream) {
    writeFile(source / "growing.bin", 300000);
    FolderImage image = scan(source);
    StreamOptions options = optionsFor(source);
    bool grown = false;
    options.afterFilePiece = [&](const WriteStage&) {
        if (!grown) {
            std::ofstream(source / "growing.bin", std::ios::app) << "more";
            grown = true;
        }
    };
    MemorySink sink;
    EXPECT_EQ(streamFolderImage(image, options, sink).kind, ImageErrorKind::FileChanged);
}

TEST_F(IsoStream, RefusedStageStopsEverything) {
    writeFile(source / "big.bin", 500000);
    FolderImage image = scan(source);
    MemorySink sink;
    sink.failAtWrite = 2;
    const ImageError e = streamFolderImage(image, optionsFor(source), sink);
    EXPECT_EQ(e.kind, ImageErrorKind::WriteFailed);
    EXPECT_EQ(e.path, source / "big.bin");
    EXPECT_EQ(sink.writes.size(), 2u);
}

TEST_F(IsoStream, ImageFileSinkWritesTheImage) {
    writeFile(source / "x.bin", 70000);
    FolderImage image = scan(source);
    const fs::path out = scratch / "out.iso";
    ImageFileSink sink(out);
    ASSERT_TRUE(sink.isOpen());
    ASSERT_FALSE(streamFolderImage(image, optionsFor(source), sink));
    ASSERT_TRUE(sink.close());
    EXPECT_EQ(fs::file_size(out), uint64_t{image.layout.imageSectors} * kSectorBytes);
}

// Sizes whose rounding to whole sectors overflows 32 bits are refused like 4 GiB.
TEST_F(IsoStream, FileSizeLimit) {
    struct Case {
        uint64_t size;
        ImageErrorKind expect;
    };
    for (const Case& c : {Case{4294965248u, ImageErrorKind::None}, Case{4294965249u, ImageErrorKind::FileTooLarge},
                          Case{4294967295u, ImageErrorKind::FileTooLarge},
                          Case{4294967296u, ImageErrorKind::FileTooLarge}}) {
        const fs::path folder = scratch / std::to_string(c.size);
        fs::create_directories(folder);
        std::ofstream(folder / "sparse").close();
        fs::resize_file(folder / "sparse", c.size);
        FolderImage image;
        const ImageError e = buildFolderImage(folder, kNow, image);
        EXPECT_EQ(e.kind, c.expect) << c.size;
        if (e) {
            EXPECT_EQ(e.path, folder / "sparse");
        } else {
            EXPECT_EQ(image.layout.imageSectors, 25u + 2097151u);
        }
    }
}

TEST_F(IsoStream, DirectoryCountLimit) {
    // With the root, 65,535 directories are numbered; one more is refused at once,
    // before any of them is scanned.
    // Memory-backed when there is one: 65,535 directories are slow on a journalled disk.
    char pattern[] = "/dev/shm/kv-iso-XXXXXX";
    const fs::path folder = fs::is_directory("/dev/shm") && ::mkdtemp(pattern) ? fs::path(pattern) : source;
    for (int i = 0; i < 65535; ++i) fs::create_directory(folder / std::to_string(i));
    FolderImage image;
    const ImageError e = buildFolderImage(folder, kNow, image);
    if (folder != source) fs::remove_all(folder);
    EXPECT_EQ(e.kind, ImageErrorKind::TooManyDirectories);
    EXPECT_NE(describe(e).find("65,535"), std::string::npos);
}

// A file the scan can list but not read would stop the burn after the old disc is
// overwritten, so the scan opens every file. Root reads files of mode 000, but not a
// write-only kernel setting, which a link brings into the folder.
TEST_F(IsoStream, FilesThatCannotBeOpenedAreRefusedByTheScan) {
    const fs::path writeOnly = "/proc/sys/vm/drop_caches";
    ASSERT_LT(::open(writeOnly.c_str(), O_RDONLY), 0) << "the fixture needs a file nobody can read";
    writeFile(source / "sub" / "before.bin", 10);
    fs::create_symlink(writeOnly, source / "sub" / "locked");
    FolderImage image;
    const ImageError e = buildFolderImage(source, kNow, image);
    EXPECT_EQ(e.kind, ImageErrorKind::FileUnopenable);
    EXPECT_EQ(e.path, source / "sub" / "locked");
    EXPECT_NE(describe(e).find("locked"), std::string::npos);
}

TEST_F(IsoStream, LinkedLoopsAndBrokenLinksAreRefused) {
    fs::create_directories(source / "a");
    fs::create_directory_symlink("..", source / "a" / "up");
    FolderImage loop;
    EXPECT_EQ(buildFolderImage(source, kNow, loop).kind, ImageErrorKind::DirectoryLoop);
    fs::remove(source / "a" / "up");
    fs::create_symlink("nowhere", source / "a" / "broken");
    FolderImage broken;
    const ImageError e = buildFolderImage(source, kNow, broken);
    EXPECT_EQ(e.kind, ImageErrorKind::EntryUnreadable);
    EXPECT_EQ(e.path, source / "a" / "broken");
    FolderImage missing;
    EXPECT_EQ(buildFolderImage(scratch / "no-such-folder", kNow, missing).kind, ImageErrorKind::FolderUnreadable);
}

}  // namespace
}  // namespace isotest
