// Real ISO readers check the images: isoinfo reads the descriptors and lists the Joliet
// tree, 7z lists it, osirrox extracts it and the extracted folder must equal the source
// (under the image's names) byte for byte. A missing reader fails the test.
#include "tests/kilnstick/test_iso_support.h"

namespace isotest {
namespace {

// The ASSERT macros return from the function they stand in, so this one must be void; a failed
// step skips the reader checks below it.
void checkWithPeers(const fs::path& source, const fs::path& work, const std::string& label) {
    // Made before the scan, so work must lie outside source or it would end up in the image.
    fs::create_directories(work);
    FolderImage image = scan(source);
    const fs::path iso = work / "image.iso";
    {
        ImageFileSink sink(iso);
        ASSERT_TRUE(sink.isOpen());
        // Widens the label char by char, which is right for ASCII only.
        StreamOptions options = optionsFor(source, std::u16string(label.begin(), label.end()));
        const ImageError e = streamFolderImage(image, options, sink);
        ASSERT_FALSE(e) << describe(e);
        // Closed before the size is checked and the readers open the file.
        ASSERT_TRUE(sink.close());
    }
    ASSERT_EQ(fs::file_size(iso), uint64_t{image.layout.imageSectors} * kSectorBytes);
    checkImageWithPeers(iso, image, source, work, label);
}

struct Shape {
    const char* name;
    std::function<void(const fs::path&)> make;
};

// googletest finds this by argument-dependent lookup; without it a failure would print the raw
// bytes of the Shape.
void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

std::string repeat(char c, size_t n) { return std::string(n, c); }

const Shape kShapes[] = {
    {"EMPTY", [](const fs::path&) {}},
    {"DEEP",
     [](const fs::path& s) {
         // p grows with each turn, so every one of the 24 nested levels holds a file.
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
         // The directory's own name is cut to 64 units at the top, while its children get the
         // deeper limit: 110 units stay, 111 are cut.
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
         // All 18 names share their first 64 units with the whole name above, so each must take a
         // different shortened form. The two directories below compete for the same names.
         for (char c : std::string("0123456789xyzXYZ-.")) writeFile(s / (stem + c + "tail"), 2);
         // 121 units, over the limit of 110. The cut to 64 drops unit 100, the only one that
         // differs.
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
         // 210 bytes fit a Linux file name, but 70 units pass the 64 allowed at the top.
         std::string cjk;
         for (int i = 0; i < 70; ++i) cjk += "\xe5\xad\x97";  // 字 × 70
         writeFile(s / cjk, 9);
     }},
    // Names that readers would read as one: the same ANSI form, a version suffix, a
    // trailing dot, another case in the ISO 9660 tree.
    {"READERSAMENAMES",
     [](const fs::path& s) {
         writeFile(s / "\xe6\x97\xa5\xe6\x9c\xac.txt", 1);  // 日本.txt
         writeFile(s / "\xe4\xb8\xad\xe6\x96\x87.txt", 2);  // 中文.txt
         writeFile(s / "??~1.txt", 3);
         for (const char* n : {"a", "a;1", "b", "b.", "README", "readme", "x;y", "x.y", "...", "ABC.txt", "abc.txt",
                               "Abc.TXT", "a;", "a.", "c;;", "c..", "e;.", "e.;", ";1", ";", ";;",
                               "\xc3\x84rger", "\xc3\xa4rger"})
             writeFile(s / n, 4);
         // The four directories read as one name. The sizes of c differ, so a mix-up between them
         // shows.
         writeFile(s / "dir" / "c", 5);
         writeFile(s / "dir." / "c", 6);
         writeFile(s / "Dir" / "c", 7);
         writeFile(s / "DIR" / "d", 8);
     }},
    // Joliet names at 255 UTF-8 bytes, and numbers that must not pass it.
    {"LONGCJK",
     [](const fs::path& s) {
         std::string c83, c84, c85;
         // Gives 83 characters to c83 and one each to c84 and c85. The joins below then make 84
         // and 85 characters, 252 and 255 bytes, and c84 must be joined first.
         for (int i = 0; i < 85; ++i) (i < 83 ? c83 : i < 84 ? c84 : c85) += "\xe5\xad\x97";  // 字
         c84 = c83 + c84;
         c85 = c84 + c85;
         writeFile(s / c85, 1);
         writeFile(s / "sub" / (c84 + "ab"), 2);
         // 254 bytes: adding ~1 would make 256, so the B is dropped.
         writeFile(s / "sub" / (c84 + "AB"), 3);
         writeFile(s / "sub" / (c83 + ".txt"), 4);
         writeFile(s / "sub" / (c83 + ".TXT"), 5);
         // The numbered one of this pair loses its letter to stay within 255 bytes, which leaves
         // the stem of the pair above, so its number must differ from theirs.
         writeFile(s / "sub" / (c83 + "a.txt"), 6);
         writeFile(s / "sub" / (c83 + "A.TXT"), 7);
     }},
    {"HIDDEN",
     [](const fs::path& s) {
         writeFile(s / ".hidden", 10);
         // Only files get the hidden flag: .inner has it, .dir is flagged as a plain directory.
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
         // Sizes on and around one sector (2048), two sectors and one 64 KiB stage; 63488 is one
         // sector short of a stage.
         for (uint32_t n : {1u, 2047u, 2048u, 2049u, 4095u, 4096u, 63488u, 65535u, 65536u, 65537u, 131072u, 1000001u})
             writeFile(s / ("size" + std::to_string(n)), n);
     }},
    {"THOUSANDS",
     [](const fs::path& s) {
         // Sizes run from 0 to 2588 bytes, so dir0/file0.dat is empty.
         for (int d = 0; d < 20; ++d)
             for (int f = 0; f < 100; ++f)
                 writeFile(s / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".dat"), (d * 131 + f) % 5000);
         // At 58 bytes or more a record, this one directory spans dozens of sectors.
         for (int f = 0; f < 1500; ++f) writeFile(s / "flat" / ("a-rather-long-file-name-" + std::to_string(f)), 1);
     }},
};

class IsoPeers : public IsoTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(IsoPeers, ReadersAcceptTheImageAndRestoreTheFolder) {
    GetParam().make(source);
    checkWithPeers(source, scratch / "work", std::string("SHAPE_") + GetParam().name);
}

// googletest allows only letters, digits and underscores in these names and needs them unique,
// which binds every Shape name.
INSTANTIATE_TEST_SUITE_P(Shapes, IsoPeers, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace isotest
