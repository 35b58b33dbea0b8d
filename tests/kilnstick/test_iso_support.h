// Shared pieces of the image builder's tests: a scratch folder, files of given sizes, a
// sink that keeps the image in memory and readers of the image's records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/utf.h"
#include "kilnstick/isostream.h"
#include "platform/sim/testbench.h"

namespace isotest {

namespace fs = std::filesystem;
using namespace kilnstick;

inline const RecordTime kNow{5, 4, 3, 2, 1, 2026};  // 2026-01-02 03:04:05
inline const std::string kDateText = "20260102030405";

// Installs a code-page-1252 platform and a fresh scratch folder per test.
class IsoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv-iso-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch = pattern;
        source = scratch / "src";
        fs::create_directories(source);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(scratch, fs::perms::all, ec);
        fs::remove_all(scratch, ec);
    }

    sim::StubPlatform cp1252;
    platform::ScopedPlatform installed{cp1252};
    fs::path scratch, source;
};

// A file of `size` bytes whose content depends on its name and offset, so misplaced
// data shows.
inline void writeFile(const fs::path& path, uint64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string chunk(65536, '\0');
    const size_t seed = std::hash<std::string>{}(path.filename().string());
    uint64_t written = 0;
    while (written < size) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - written));
        for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((seed + written + i * 7) % 251);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        written += n;
    }
}

// An entry's Joliet name, back from its big-endian bytes.
inline std::u16string jolietOf(const ImageEntry& e) {
    std::u16string name;
    for (size_t i = 0; i + 1 < e.jolietName.size(); i += 2)
        name.push_back(static_cast<char16_t>((static_cast<uint8_t>(e.jolietName[i]) << 8) |
                                             static_cast<uint8_t>(e.jolietName[i + 1])));
    return name;
}

// Keeps every stage write and the image they make.
class MemorySink : public StageSink {
public:
    struct Write {
        uint32_t sector, bytes;
    };
    std::vector<Write> writes;
    std::vector<uint8_t> image;
    uint32_t firstSector = 0;
    int failAtWrite = -1;  // index of the write that fails

    bool writeStage(uint32_t sector, const uint8_t* data, uint32_t bytes) override {
        if (static_cast<int>(writes.size()) == failAtWrite) return false;
        writes.push_back({sector, bytes});
        const size_t offset = static_cast<size_t>(sector - firstSector) * 512;
        if (image.size() < offset + bytes) image.resize(offset + bytes);
        std::memcpy(image.data() + offset, data, bytes);
        return true;
    }
};

inline FolderImage scan(const fs::path& folder) {
    FolderImage image;
    const ImageError e = buildFolderImage(folder, kNow, image);
    EXPECT_FALSE(e) << describe(e);
    return image;
}

inline StreamOptions optionsFor(const fs::path& folder, std::u16string label = u"LABEL") {
    StreamOptions o;
    o.folder = folder;
    o.volumeLabel = std::move(label);
    o.dateText = kDateText;
    return o;
}

// A tree built by hand, in the order the test gives, with the scan's own accounting.
struct HandTree {
    FolderImage image;
    HandTree() { initial_root_directory(image.tree.root(), kNow); }
    ImageEntry& root() { return image.tree.root(); }
    ImageEntry& add(ImageEntry& directory, std::u16string name, bool isDirectory, uint32_t size = 0) {
        ImageEntry& e = image.tree.append();
        e.parent = &directory;
        e.depth = directory.depth + 1;
        e.isoDirectoryBytes = e.jolietDirectoryBytes = kDotRecordsBytes;
        e.isoFlags = isDirectory ? kFlagDirectory : 0;
        e.exactSize = isDirectory ? kSectorBytes : size;
        e.roundedSize = isDirectory ? 0 : size;
        e.recordTime = kNow;
        e.sourceName = kv::utf16ToUtf8(name);
        e.longName = name;
        EXPECT_FALSE(setEntryNames(e, name));
        if (!directory.firstChild) directory.firstChild = &e;
        accountRecords(directory, e, image.isoPathTableBytes, image.jolietPathTableBytes);
        return e;
    }
    const ImageLayout& layOut() {
        EXPECT_FALSE(computeImageLayout(image.tree, image.isoPathTableBytes, image.jolietPathTableBytes, image.layout));
        return image.layout;
    }
};

inline uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// One record as a reader sees it.
struct Record {
    uint32_t offset, length, extent, dataLength;
    uint8_t flags;
    std::string name;
};

// The records of the directory at `extent` of `bytes`, in the way a reader walks them:
// a zero length byte ends the records of a sector.
inline std::vector<Record> readDirectory(const std::vector<uint8_t>& image, uint32_t extent, uint32_t bytes) {
    std::vector<Record> records;
    const uint8_t* d = image.data() + size_t{extent} * kSectorBytes;
    uint32_t offset = 0;
    while (offset < bytes) {
        const uint8_t length = d[offset];
        if (length == 0) {
            offset = (offset / kSectorBytes + 1) * kSectorBytes;
            continue;
        }
        records.push_back({offset, length, le32(d + offset + 2), le32(d + offset + 10), d[offset + 25],
                           std::string(reinterpret_cast<const char*>(d + offset + 33), d[offset + 32])});
        offset += length;
    }
    return records;
}

}  // namespace isotest
