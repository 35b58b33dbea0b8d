// Shared pieces of the image builder's tests: a scratch folder, files of given sizes, a
// sink that keeps the image in memory and readers of the image's records.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/utf.h"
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

struct Run {
    int status = -1;
    std::string out;
};

inline Run run(const std::string& command) {
    Run r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// isoinfo prints one byte per UCS-2 unit and '_' for what its character set lacks.
inline std::string asIsoinfoShows(std::u16string_view name) {
    std::string out;
    for (char16_t u : name) out += u < 0x80 ? static_cast<char>(u) : '_';
    return out;
}
inline std::string normalisedBytes(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    return text;
}

// A name without a version suffix ";1", as 7z and osirrox show it: 7z also drops one
// trailing dot, osirrox none in the Joliet tree and all but a lone one in the ISO 9660 tree.
enum class Dots { Keep, One, All };
template <class String>
String shownName(String name, Dots dots = Dots::All) {
    if (name.size() >= 2 && name[name.size() - 2] == ';' && name.back() == '1') name.resize(name.size() - 2);
    if (dots != Dots::Keep)
        while (name.size() >= 2 && name.back() == '.') {
            name.pop_back();
            if (dots == Dots::One) break;
        }
    return name;
}

struct Expected {
    std::vector<std::string> paths;         // UTF-8, as 7z lists them
    std::vector<std::string> isoinfoPaths;  // as isoinfo -J -f shows them
    std::vector<std::string> isoTreePaths;  // the ISO 9660 tree as isoinfo -f shows it
    // The ISO 9660 tree's files as a reader that ignores Joliet restores them; only ASCII
    // paths, since osirrox mangles the others in its own way.
    std::vector<std::pair<std::string, const ImageEntry*>> isoTreeFiles;
    size_t entries = 0;
    bool renamed = false;                   // some name is shown other than the folder's
};

inline Expected expectedOf(const FolderImage& image) {
    Expected x;
    for (const ImageEntry* e = image.tree.root().next; e; e = e->next) {
        std::u16string path, raw;
        std::string isoPath, isoShown;
        for (const ImageEntry* a = e; a->parent; a = a->parent) {
            const std::u16string shown = shownName(jolietOf(*a), Dots::One);
            path = shown + (path.empty() ? u"" : u"/") + path;
            raw = jolietOf(*a) + (raw.empty() ? u"" : u"/") + raw;
            isoPath = a->isoName + (isoPath.empty() ? "" : "/") + isoPath;
            isoShown = shownName(a->isoName) + (isoShown.empty() ? "" : "/") + isoShown;
            if (shownName(jolietOf(*a), Dots::Keep) != a->longName) x.renamed = true;
        }
        x.paths.push_back(kv::utf16ToUtf8(path));
        x.isoinfoPaths.push_back("/" + asIsoinfoShows(raw));
        x.isoTreePaths.push_back(normalisedBytes("/" + isoPath));
        if (!e->isDirectory() && normalisedBytes(isoShown) == isoShown) x.isoTreeFiles.emplace_back(isoShown, e);
        ++x.entries;
    }
    std::sort(x.paths.begin(), x.paths.end());
    std::sort(x.isoinfoPaths.begin(), x.isoinfoPaths.end());
    std::sort(x.isoTreePaths.begin(), x.isoTreePaths.end());
    return x;
}

inline std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The source as the image names it: linked files under the names readers show.
inline void mirrorUnderImageNames(const FolderImage& image, const fs::path& source, const fs::path& target) {
    fs::create_directories(target);
    for (const ImageEntry* e = image.tree.root().next; e; e = e->next) {
        fs::path path = target;
        std::vector<const ImageEntry*> chain;
        for (const ImageEntry* a = e; a->parent; a = a->parent) chain.push_back(a);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) path /= kv::utf16ToUtf8(shownName(jolietOf(**it), Dots::Keep));
        if (e->isDirectory()) {
            fs::create_directories(path);
        } else {
            fs::create_hard_link(sourcePath(source, *e), path);
        }
    }
}

// Real readers check an image file of `image` streamed from `source`: isoinfo reads the
// descriptors and lists both trees, 7z lists the Joliet tree, osirrox extracts it and the
// extracted folder must equal the source (under the image's names) byte for byte; osirrox
// told to ignore Joliet restores every entry of the ISO 9660 tree. A missing reader fails
// the check.
inline void checkImageWithPeers(const fs::path& iso, const FolderImage& image, const fs::path& source,
                                const fs::path& work, const std::string& label) {
    const Expected expected = expectedOf(image);
    const std::string q = "'" + iso.string() + "'";

    const Run info = run("isoinfo -d -i " + q);
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Volume id: " + label + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Joliet with UCS level 3 found"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Volume size is: " + std::to_string(image.layout.imageSectors) + "\n"), std::string::npos);

    // isoinfo's listing of one tree, sorted.
    const auto isoinfoListing = [&](const std::string& options) {
        const Run list = run("isoinfo " + options + "-f -i " + q);
        EXPECT_EQ(list.status, 0) << list.out;
        std::vector<std::string> listed;
        for (const std::string& line : lines(list.out))
            if (!line.empty()) listed.push_back(normalisedBytes(line));
        std::sort(listed.begin(), listed.end());
        return listed;
    };
    EXPECT_EQ(isoinfoListing("-J "), expected.isoinfoPaths);

    const Run seven = run("7z l -slt " + q);
    ASSERT_EQ(seven.status, 0) << seven.out;
    std::vector<std::string> sevenPaths;
    bool inItems = false;
    for (const std::string& line : lines(seven.out)) {
        if (line == "----------") inItems = true;
        if (inItems && line.rfind("Path = ", 0) == 0) sevenPaths.push_back(line.substr(7));
    }
    std::sort(sevenPaths.begin(), sevenPaths.end());
    EXPECT_EQ(sevenPaths, expected.paths);

    const fs::path extracted = work / "extracted";
    const Run extract = run("osirrox -indev " + q + " -extract / '" + extracted.string() + "'");
    ASSERT_EQ(extract.status, 0) << extract.out;
    fs::path reference = source;
    if (expected.renamed) {
        reference = work / "expected";
        mirrorUnderImageNames(image, source, reference);
    }
    if (!fs::exists(extracted)) fs::create_directories(extracted);  // an empty image restores nothing
    const Run diff = run("diff -r '" + reference.string() + "' '" + extracted.string() + "'");
    EXPECT_EQ(diff.status, 0) << diff.out;

    EXPECT_EQ(isoinfoListing(""), expected.isoTreePaths);

    const fs::path isoExtracted = work / "extracted-iso9660";
    const Run isoExtract =
        run("osirrox -read_fs ecma119 -indev " + q + " -extract / '" + isoExtracted.string() + "'");
    ASSERT_EQ(isoExtract.status, 0) << isoExtract.out;
    size_t restored = 0;
    if (fs::exists(isoExtracted))
        for (auto it = fs::recursive_directory_iterator(isoExtracted); it != fs::recursive_directory_iterator(); ++it)
            ++restored;
    EXPECT_EQ(restored, expected.entries) << "entries the ISO 9660 tree lost or merged";
    for (const auto& [path, entry] : expected.isoTreeFiles) {
        EXPECT_TRUE(fs::is_regular_file(isoExtracted / path)) << path;
        EXPECT_EQ(contentOf(isoExtracted / path), contentOf(sourcePath(source, *entry))) << path;
    }
}

}  // namespace isotest
