// Folder images read by the guest's kernel: every edge tree is built into an image file,
// mounted through a loop device as Linux mounts a disc by default (Joliet, names compared
// without regard to case) and with nojoliet,norock (the ISO 9660 names), and every entry
// must be listed under the name the kernel makes of the image's name, and every file read
// back by that name must give its own bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "kilnstick/isostream.h"
#include "platform/sim/testbench.h"
#include "tests/guest/guest_devices.h"
#include "tests/guest/guest_support.h"

namespace {

namespace fs = std::filesystem;
using namespace kilnstick;

// Content that depends on the file's whole path below the tree, so two files that a
// reader mixes up never give the same bytes.
void writeFile(const fs::path& tree, const std::string& relative, size_t size) {
    const fs::path path = tree / relative;
    fs::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    const size_t seed = std::hash<std::string>{}(relative);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((seed >> (i % 7)) + i * 13);
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kCjk = "\xe5\xad\x97";  // 字, three bytes in UTF-8

struct Tree {
    const char* name;
    std::function<void(const fs::path&)> make;
};

void PrintTo(const Tree& tree, std::ostream* os) { *os << tree.name; }

const Tree kTrees[] = {
    {"CASEFILES",
     [](const fs::path& t) {
         int n = 1;
         for (const char* f : {"ABC.txt", "abc.txt", "Abc.txt", "README", "readme", "ReadMe", "\xc3\x84rger",
                               "\xc3\xa4rger", "\xd0\x9f\xd0\xa0", "\xd0\xbf\xd1\x80", "x~1", "X", "x"})
             writeFile(t, f, 100 * n++);
     }},
    {"CASEFOLDERS",
     [](const fs::path& t) {
         for (const char* d : {"Dir", "DIR", "dir"}) {
             writeFile(t, std::string(d) + "/same.txt", 3000);
             writeFile(t, std::string(d) + "/" + d + ".txt", 10);
             writeFile(t, std::string(d) + "/Sub/inner", 20);
             writeFile(t, std::string(d) + "/SUB/inner", 30);
         }
     }},
    {"SEMICOLONSANDDOTS",
     [](const fs::path& t) {
         int n = 1;
         for (const char* f : {"a;", "a.", "c;;", "c..", "e;.", "e.;", "x;y", "x.y", ";1", ";", ";;", "a;1", "a",
                               "a.;1", "b", "b.", "b..", "...", "..a", "f;1.", "f"})
             writeFile(t, f, 7 * n++);
         writeFile(t, "d;/x", 1);
         writeFile(t, "d./x", 2);
     }},
    {"LONGCJK",
     [](const fs::path& t) {
         const std::string c83 = repeat(kCjk, 83), c84 = repeat(kCjk, 84);
         writeFile(t, repeat(kCjk, 85), 1);
         writeFile(t, "sub/" + repeat(kCjk, 85), 2);
         writeFile(t, "sub/" + c84 + "ab", 3);
         writeFile(t, "sub/" + c84 + "AB", 4);
         writeFile(t, "sub/" + c83 + ".txt", 5);
         writeFile(t, "sub/" + c83 + ".TXT", 6);
         writeFile(t, "sub/" + c83 + "a.txt", 7);
         writeFile(t, "sub/" + c83 + "A.TXT", 8);
         writeFile(t, "sub/" + repeat(kCjk, 70) + "/" + repeat(kCjk, 80) + "x", 9);
         writeFile(t, "sub/" + repeat(kCjk, 70) + "/" + repeat(kCjk, 80) + "X", 10);
     }},
    {"LONGNAMES",
     [](const fs::path& t) {
         writeFile(t, std::string(64, 'a'), 1);
         writeFile(t, std::string(65, 'b'), 2);
         writeFile(t, std::string(70, 'c') + "1", 3);
         writeFile(t, std::string(70, 'c') + "2", 4);
         writeFile(t, std::string(70, 'C') + "3", 5);
         writeFile(t, "in/" + std::string(110, 'd'), 6);
         writeFile(t, "in/" + std::string(111, 'e'), 7);
         writeFile(t, "in/" + std::string(106, 'f') + ".txt", 8);
         writeFile(t, "in/" + std::string(106, 'F') + ".TXT", 9);
     }},
    {"DEEP",
     [](const fs::path& t) {
         std::string path;
         for (int i = 0; i < 40; ++i) {
             path += (i % 2 ? "Level" : "LEVEL") + std::to_string(i) + "/";
             writeFile(t, path + "at.txt", 100 + i);
             writeFile(t, path + "AT.TXT", 200 + i);
         }
     }},
    {"ONECODEPAGEFORM",
     [](const fs::path& t) {
         // 300 names of three CJK characters: one ISO 9660 name "???" in code page 1252.
         for (int i = 0; i < 300; ++i) {
             std::u16string name = {static_cast<char16_t>(0x4E00 + i), u'\u5b57', static_cast<char16_t>(0x6000 + i)};
             writeFile(t, kv::utf16ToUtf8(name), i % 5 ? 2049 : 0);
         }
         writeFile(t, "???", 5);
         writeFile(t, "???~1", 6);
     }},
    {"SIZES",
     [](const fs::path& t) {
         for (size_t n : {0u, 1u, 2047u, 2048u, 2049u, 65535u, 65536u, 65537u, 1000001u})
             writeFile(t, "size" + std::to_string(n), n);
         writeFile(t, ".hidden", 4);
         writeFile(t, ".dir/.inner", 5);
     }},
};

// A Joliet name as the kernel lists it: UTF-8, without ";1" after at least one
// character, without trailing dots but one.
std::string kernelJolietName(const ImageEntry& e) {
    std::u16string units;
    for (size_t i = 0; i + 1 < e.jolietName.size(); i += 2)
        units += static_cast<char16_t>(static_cast<uint8_t>(e.jolietName[i]) << 8 |
                                       static_cast<uint8_t>(e.jolietName[i + 1]));
    std::string name = kv::utf16ToUtf8(units);
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0) name.resize(name.size() - 2);
    while (name.size() >= 2 && name.back() == '.') name.pop_back();
    return name;
}

// An ISO 9660 name as the kernel lists it without Joliet: ASCII letters in lower case, a
// final ";1" or ".;1" dropped, every other ';' read as '.'.
std::string kernelIsoName(const ImageEntry& e) {
    std::string name = e.isoName;
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".;1") == 0) {
        name.resize(name.size() - 3);
    } else if (name.size() >= 2 && name.compare(name.size() - 2, 2, ";1") == 0) {
        name.resize(name.size() - 2);
    }
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == ';') c = '.';
    }
    return name;
}

class GuestIsoMount : public ::testing::TestWithParam<Tree> {
protected:
    void SetUp() override {
        ASSERT_TRUE(guest::inGuest()) << "these cases run only inside the test guest: tests/guest/run-guest.sh";
        ASSERT_EQ(::geteuid(), 0u) << "mounting a loop device needs root";
        folder = fs::path("/tmp") / ("case-GuestIsoMount-" + std::string(GetParam().name));
        fs::remove_all(folder);
        fs::create_directories(folder / "src");
    }
    void TearDown() override {
        unmountAll();
        fs::remove_all(folder);
    }

    void unmountAll() {
        for (const fs::path& m : mounted) guest::run("umount", {m.string()});
        mounted.clear();
    }

    fs::path mount(const fs::path& image, const std::string& name, const std::string& options) {
        const fs::path point = folder / name;
        fs::create_directories(point);
        if (guest::run("mount", {"-t", "iso9660", "-o", options, image.string(), point.string()}).status == 0)
            mounted.push_back(point);
        return point;
    }

    sim::StubPlatform cp1252;
    platform::ScopedPlatform installed{cp1252};
    fs::path folder;
    std::vector<fs::path> mounted;
};

// Every entry listed under the kernel's form of its name, nothing else listed, and each
// file's bytes read back through that name.
void checkMount(const fs::path& point, const FolderImage& image, const fs::path& source,
                const std::function<std::string(const ImageEntry&)>& shown, const std::string& mode) {
    std::map<std::string, const ImageEntry*> expected;
    for (const ImageEntry* e = image.tree.root().next; e; e = e->next) {
        std::vector<const ImageEntry*> chain;
        for (const ImageEntry* a = e; a->parent; a = a->parent) chain.push_back(a);
        std::string path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += (path.empty() ? "" : "/") + shown(**it);
        EXPECT_TRUE(expected.emplace(path, e).second) << mode << ": two entries shown as " << path;
    }
    std::vector<std::string> listed;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(point, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        listed.push_back(fs::relative(it->path(), point).string());
    ASSERT_FALSE(ec) << mode << ": " << ec.message();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << mode << ": a name listed twice";
    std::vector<std::string> names;
    for (const auto& [path, e] : expected) names.push_back(path);
    EXPECT_EQ(listed, names) << mode;

    size_t files = 0;
    for (const auto& [path, e] : expected) {
        if (e->isDirectory()) {
            EXPECT_TRUE(fs::is_directory(point / path)) << mode << ": " << path;
            continue;
        }
        ++files;
        EXPECT_EQ(contentOf(point / path), contentOf(sourcePath(source, *e)))
            << mode << ": " << path << " does not read as " << sourcePath(source, *e);
    }
    EXPECT_GT(files, 0u);
}

TEST_P(GuestIsoMount, KernelReadsEveryFileUnderItsOwnNameInBothTrees) {
    const fs::path source = folder / "src";
    GetParam().make(source);
    FolderImage image;
    ImageError e = buildFolderImage(source, {1, 2, 3, 4, 5, 2026}, image);
    ASSERT_FALSE(e) << describe(e);
    const fs::path iso = folder / "image.iso";
    {
        ImageFileSink sink(iso);
        ASSERT_TRUE(sink.isOpen());
        StreamOptions options;
        options.folder = source;
        options.volumeLabel = u"GUEST";
        options.dateText = "20260102030405";
        e = streamFolderImage(image, options, sink);
        ASSERT_FALSE(e) << describe(e);
        ASSERT_TRUE(sink.close());
    }
    // One mode at a time: a second mount of the same loop device would share the first
    // one's superblock and ignore its own options.
    const fs::path joliet = mount(iso, "joliet", "loop,ro");
    ASSERT_EQ(mounted.size(), 1u);
    checkMount(joliet, image, source, kernelJolietName, "default mount");
    unmountAll();
    const fs::path plain = mount(iso, "iso9660", "loop,ro,nojoliet,norock");
    ASSERT_EQ(mounted.size(), 1u);
    checkMount(plain, image, source, kernelIsoName, "nojoliet,norock");
}

INSTANTIATE_TEST_SUITE_P(, GuestIsoMount, ::testing::ValuesIn(kTrees),
                         [](const ::testing::TestParamInfo<Tree>& info) { return std::string(info.param.name); });

}  // namespace
