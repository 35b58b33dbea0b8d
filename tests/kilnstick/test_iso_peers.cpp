// Real ISO readers check the images: isoinfo reads the descriptors and lists the Joliet
// tree, 7z lists it, osirrox extracts it and the extracted folder must equal the source
// (under the image's names) byte for byte. A missing reader fails the test.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "tests/kilnstick/test_iso_support.h"

namespace isotest {
namespace {

struct Run {
    int status = -1;
    std::string out;
};

Run run(const std::string& command) {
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

std::vector<std::string> lines(const std::string& text) {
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
std::string asIsoinfoShows(std::u16string_view name) {
    std::string out;
    for (char16_t u : name) out += u < 0x80 ? static_cast<char>(u) : '_';
    return out;
}
std::string normalisedBytes(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    return text;
}

struct Expected {
    std::vector<std::string> paths;         // UTF-8, as 7z lists them
    std::vector<std::string> isoinfoPaths;  // as isoinfo -f shows them
    bool renamed = false;                   // some name was shortened
};

Expected expectedOf(const FolderImage& image) {
    Expected x;
    for (const ImageEntry* e = image.tree.root().next; e; e = e->next) {
        std::u16string path;
        std::string shown;
        for (const ImageEntry* a = e; a->parent; a = a->parent) {
            path = jolietOf(*a) + (path.empty() ? u"" : u"/") + path;
            if (jolietOf(*a) != a->longName) x.renamed = true;
        }
        x.paths.push_back(kv::utf16ToUtf8(path));
        x.isoinfoPaths.push_back("/" + asIsoinfoShows(path));
    }
    std::sort(x.paths.begin(), x.paths.end());
    std::sort(x.isoinfoPaths.begin(), x.isoinfoPaths.end());
    return x;
}

// The source as the image names it: linked files under the Joliet names.
void mirrorUnderImageNames(const FolderImage& image, const fs::path& source, const fs::path& target) {
    fs::create_directories(target);
    for (const ImageEntry* e = image.tree.root().next; e; e = e->next) {
        fs::path path = target;
        std::vector<const ImageEntry*> chain;
        for (const ImageEntry* a = e; a->parent; a = a->parent) chain.push_back(a);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) path /= kv::utf16ToUtf8(jolietOf(**it));
        if (e->isDirectory()) {
            fs::create_directories(path);
        } else {
            fs::create_hard_link(sourcePath(source, *e), path);
        }
    }
}

void checkWithPeers(const fs::path& source, const fs::path& work, const std::string& label) {
    fs::create_directories(work);
    FolderImage image = scan(source);
    const fs::path iso = work / "image.iso";
    {
        ImageFileSink sink(iso);
        ASSERT_TRUE(sink.isOpen());
        StreamOptions options = optionsFor(source, std::u16string(label.begin(), label.end()));
        const ImageError e = streamFolderImage(image, options, sink);
        ASSERT_FALSE(e) << describe(e);
        ASSERT_TRUE(sink.close());
    }
    ASSERT_EQ(fs::file_size(iso), uint64_t{image.layout.imageSectors} * kSectorBytes);
    const Expected expected = expectedOf(image);
    const std::string q = "'" + iso.string() + "'";

    const Run info = run("isoinfo -d -i " + q);
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Volume id: " + label + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Joliet with UCS level 3 found"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Volume size is: " + std::to_string(image.layout.imageSectors) + "\n"), std::string::npos);

    const Run list = run("isoinfo -J -f -i " + q);
    ASSERT_EQ(list.status, 0) << list.out;
    std::vector<std::string> listed;
    for (const std::string& line : lines(list.out))
        if (!line.empty()) listed.push_back(normalisedBytes(line));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected.isoinfoPaths);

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
}

struct Shape {
    const char* name;
    std::function<void(const fs::path&)> make;
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

std::string repeat(char c, size_t n) { return std::string(n, c); }

const Shape kShapes[] = {
    {"EMPTY", [](const fs::path&) {}},
    {"DEEP",
     [](const fs::path& s) {
         fs::path p = s;
         for (int i = 0; i < 24; ++i) {
             p /= "level" + std::to_string(i);
             writeFile(p / "at.txt", 100 + i);
         }
     }},
    {"LONGNAMES",
     [](const fs::path& s) {
         writeFile(s / repeat('a', 64), 10);
         writeFile(s / repeat('b', 65), 11);
         fs::create_directories(s / (repeat('D', 65)));
         writeFile(s / repeat('D', 65) / repeat('c', 110), 12);
         writeFile(s / repeat('D', 65) / repeat('d', 111), 13);
         writeFile(s / "sub" / repeat('e', 110), 14);
         writeFile(s / "sub" / repeat('f', 111), 15);
     }},
    {"COLLIDING",
     [](const fs::path& s) {
         const std::string stem = repeat('s', 64);
         writeFile(s / stem, 1);
         for (char c : std::string("0123456789xyzXYZ-.")) writeFile(s / (stem + c + "tail"), 2);
         for (char c : std::string("abc")) writeFile(s / "in" / (repeat('t', 100) + c + repeat('u', 20)), 3);
         fs::create_directories(s / (stem + "dir1"));
         fs::create_directories(s / (stem + "dir2"));
         writeFile(s / (stem + "dir2") / "x", 4);
     }},
    {"UNICODE",
     [](const fs::path& s) {
         writeFile(s / "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", 100);  // 日本語.txt
         writeFile(s / "\xe4\xb8\xad\xe6\x96\x87" / "\xe6\xaa\x94\xe6\xa1\x88.bin", 3000);
         writeFile(s / "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", 5);  // Привет
         writeFile(s / "caf\xc3\xa9 \xe2\x82\xac", 6);                           // café €
         writeFile(s / "\xf0\x9f\x98\x80 smile", 7);                             // 😀 smile
         std::string cut = repeat('e', 63);
         for (int i = 0; i < 3; ++i) cut += "\xf0\x9f\x98\x80";  // the cut falls inside a pair
         writeFile(s / cut, 8);
         std::string cjk;
         for (int i = 0; i < 70; ++i) cjk += "\xe5\xad\x97";  // 字 × 70
         writeFile(s / cjk, 9);
     }},
    {"HIDDEN",
     [](const fs::path& s) {
         writeFile(s / ".hidden", 10);
         writeFile(s / ".dir" / ".inner", 20);
         writeFile(s / ".dir" / "visible", 30);
     }},
    {"EMPTYFILES",
     [](const fs::path& s) {
         for (const char* n : {"e1", "e2", "e3"}) writeFile(s / n, 0);
         writeFile(s / "full", 3000);
         writeFile(s / "sub" / "e4", 0);
     }},
    {"BOUNDARIES",
     [](const fs::path& s) {
         for (uint32_t n : {1u, 2047u, 2048u, 2049u, 4095u, 4096u, 63488u, 65535u, 65536u, 65537u, 131072u, 1000001u})
             writeFile(s / ("size" + std::to_string(n)), n);
     }},
    {"THOUSANDS",
     [](const fs::path& s) {
         for (int d = 0; d < 20; ++d)
             for (int f = 0; f < 100; ++f)
                 writeFile(s / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".dat"), (d * 131 + f) % 5000);
         for (int f = 0; f < 1500; ++f) writeFile(s / "flat" / ("a-rather-long-file-name-" + std::to_string(f)), 1);
     }},
};

class IsoPeers : public IsoTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(IsoPeers, ReadersAcceptTheImageAndRestoreTheFolder) {
    GetParam().make(source);
    checkWithPeers(source, scratch / "work", std::string("SHAPE_") + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Shapes, IsoPeers, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isotest
