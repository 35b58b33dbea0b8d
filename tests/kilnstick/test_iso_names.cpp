// Image names: the length limits, shortened names and their uniqueness, the code-page
// form, flags and the path-table counts.
#include <algorithm>
#include <map>
#include <set>

#include "tests/kilnstick/test_iso_support.h"

namespace isotest {
namespace {

using IsoNames = IsoTest;

// Widens byte by byte without decoding, so it is right for ASCII only; UTF-8 names elsewhere are
// written as u"" literals.
std::u16string wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

// The sibling chain can run on into entries of another directory, so the loop also stops when the
// parent changes. Keys are the full names from the folder, not the shortened ones. The pointers
// lead into the image, which must outlive the map.
std::map<std::u16string, const ImageEntry*> childrenOf(const ImageEntry& directory) {
    std::map<std::u16string, const ImageEntry*> out;
    for (const ImageEntry* c = directory.firstChild; c && c->parent == &directory; c = c->next) out[c->longName] = c;
    return out;
}

TEST_F(IsoNames, CounterStepsOfTheShortenedName) {
    struct Case {
        char16_t unit59, unit61, unit62;
        std::u16string_view expect;  // units 59 to 62 of the second name
    };
    // Unit 60 stays 'k' throughout.
    const Case cases[] = {
        {u'p', u'q', u'x', u"pkqy"}, {u'p', u'q', u'9', u"0kqa"}, {u'p', u'q', u'-', u"pk00"},
        {u'p', u'q', u'Y', u"pkqZ"}, {u'p', u'q', u'z', u"pk00"},
    };
    for (const Case& c : cases) {
        std::u16string name = std::u16string(70, u'k');
        name[59] = c.unit59;
        name[61] = c.unit61;
        name[62] = c.unit62;
        NameSet taken;
        // The result is entered in the set, which is why the same call gives a different name the
        // second time. A 70-unit name comes back as 64 units even though the limit passed is 110:
        // the limit doesn't set the length of the cut.
        const std::u16string first = reCalMaxFileName(name, 110, taken);
        EXPECT_EQ(first, name.substr(0, 64));
        const std::u16string second = reCalMaxFileName(name, 110, taken);
        ASSERT_EQ(second.size(), 64u);
        EXPECT_EQ(second.substr(59, 4), c.expect) << char(c.unit62);
        // Whatever the counter does, the units before 59 stay as they were.
        EXPECT_EQ(second.substr(0, 59), name.substr(0, 59));
    }
}

TEST_F(IsoNames, LimitsAtTheTopAndBelow) {
    // Names directly in the root may have 64 units and names further down 110. One unit more
    // brings the cut to 64 at either level, so 111 becomes 64 and not 110. Each name has its own
    // letter, so no counter comes into play.
    const std::string n64(64, 'a'), n65(65, 'b'), n110(110, 'c'), n111(111, 'd');
    writeFile(source / n64, 1);
    writeFile(source / n65, 1);
    writeFile(source / "sub" / n110, 1);
    writeFile(source / "sub" / n111, 1);
    FolderImage image = scan(source);
    auto top = childrenOf(image.tree.root());
    EXPECT_EQ(jolietOf(*top.at(wide(n64))), wide(n64));
    EXPECT_EQ(jolietOf(*top.at(wide(n65))), wide(n65.substr(0, 64)));
    auto below = childrenOf(*top.at(u"sub"));
    EXPECT_EQ(jolietOf(*below.at(wide(n110))), wide(n110));
    EXPECT_EQ(jolietOf(*below.at(wide(n111))), wide(n111.substr(0, 64)));
    EXPECT_EQ(below.at(wide(n110))->isoNameLength, 110u);
}

// Every name of a directory is unique: a shortened name never takes a whole name, in
// whichever order the directory lists them.
TEST_F(IsoNames, ShortenedNamesAvoidWholeAndEarlierNames) {
    const std::string whole(64, 'w');
    writeFile(source / whole, 1);
    // All three longer names have the existing 64-unit name as their cut form, so each of them has
    // to step on to another candidate.
    for (char c : {'1', '2', '3'}) writeFile(source / (whole + c), 1);
    FolderImage image = scan(source);
    std::vector<std::u16string> names;
    for (auto& [longName, e] : childrenOf(image.tree.root())) names.push_back(jolietOf(*e));
    // Sorting brings equal names next to each other, the only place where adjacent_find sees them.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_EQ(jolietOf(*childrenOf(image.tree.root()).at(wide(whole))), wide(whole));
}

TEST_F(IsoNames, NoFreeShortenedNameRefusesTheFolder) {
    const std::string stem(70, 'x');
    int made = 0;
    // Only the last of the 71 units differs and it lies beyond the cut, so all these names compete
    // for candidates made from the same 64 units.
    for (char c = 'A'; c <= 'Z'; ++c, ++made) writeFile(source / (stem + c), 0);
    FolderImage ok;
    EXPECT_FALSE(buildFolderImage(source, kNow, ok)) << "26 names still find free candidates";
    for (char c = 'a'; c <= 'z'; ++c) writeFile(source / (stem + c), 0);
    FolderImage image;
    const ImageError e = buildFolderImage(source, kNow, image);
    EXPECT_EQ(e.kind, ImageErrorKind::NameNotUnique);
    // Which file runs out of candidates depends on the order in which the folder is listed, so
    // only its folder and the shared stem are checked.
    EXPECT_EQ(e.path.parent_path(), source);
    EXPECT_NE(describe(e).find(stem), std::string::npos);
}

TEST_F(IsoNames, CutNeverLeavesHalfACharacter) {
    // 63 letters and then a character outside the basic plane: the cut falls inside it.
    const std::u16string name = std::u16string(63, u'e') + u"\U0001F600\U0001F600";
    NameSet taken;
    const std::u16string cut = reCalMaxFileName(name, 64, taken);
    ASSERT_EQ(cut.size(), 64u);
    EXPECT_EQ(cut[63], u'_');
    const std::u16string pair = std::u16string(62, u'e') + u"\U0001F600\U0001F600";
    EXPECT_EQ(reCalMaxFileName(pair, 64, taken), pair.substr(0, 64));
    const std::u16string next = reCalMaxFileName(pair, 64, taken);  // the counter replaced the high half
    // The counter overwrites unit 62, the high half, which leaves the low half alone at unit 63,
    // and that also becomes '_'.
    EXPECT_EQ(next.substr(62), u"0_");
}

TEST_F(IsoNames, CodePageFormFlagsAndPathTableCounts) {
    writeFile(source / "\xe6\x97\xa5\xe6\x9c\xac.txt", 3);  // 日本.txt
    writeFile(source / "\xe2\x82\xac.txt", 3);               // €.txt
    writeFile(source / ".hidden", 3);
    fs::create_directories(source / ".hiddendir");
    fs::create_directories(source / "odd");
    fs::create_directories(source / "even");
    ::mkfifo((source / "pipe").c_str(), 0600);  // holds no data: not taken
    FolderImage image = scan(source);
    auto top = childrenOf(image.tree.root());
    // Three files and three directories; the pipe is left out without an error.
    EXPECT_EQ(top.size(), 6u);
    // Each character the code page lacks becomes one '?', while the Joliet name keeps it. The euro
    // sign does have a code there, the single byte 0x80 as in Windows-1252.
    EXPECT_EQ(top.at(u"\u65e5\u672c.txt")->isoName, "??.txt");
    EXPECT_EQ(jolietOf(*top.at(u"\u65e5\u672c.txt")), u"\u65e5\u672c.txt");
    EXPECT_EQ(top.at(u"\u20ac.txt")->isoName, "\x80.txt");
    EXPECT_EQ(top.at(u".hidden")->isoFlags, kFlagHidden);
    // A leading dot sets the hidden flag on a file but not on a directory.
    EXPECT_EQ(top.at(u".hiddendir")->isoFlags, kFlagDirectory);
    EXPECT_EQ(top.at(u"odd")->isoFlags, kFlagDirectory);
    // 10 for the root, 8 + 3 + 1 for "odd", 8 + 4 for "even", 8 + 10 for ".hiddendir".
    EXPECT_EQ(image.layout.isoPathTableSize, 10u + 12 + 12 + 18);
    // The same four directories with two bytes per unit and no padding: 8 + 6 for "odd", 8 + 8 for
    // "even" and 8 + 20 for ".hiddendir".
    EXPECT_EQ(image.layout.jolietPathTableSize, 10u + 14 + 16 + 28);
}

// Names that readers would read as one (the same code-page form, a version suffix ";1",
// trailing dots, ASCII case and ';' in the ISO 9660 tree, the directory's own name) get a
// number in the tree where they would meet; the first one listed keeps its name.
TEST_F(IsoNames, NamesReadersWouldReadAsOneAreNumbered) {
    using Names = std::set<std::string>;
    struct Case {
        const char* what;
        std::vector<std::string> files;
        // The file system may list the files in either order, and the first one listed keeps its
        // name, so a case can have two right answers.
        std::vector<Names> joliet, iso;  // the names in each tree, for either listing order
    };
    const std::string x63(63, 'x'), x62(62, 'x');
    const Case cases[] = {
        {"code page", {"\xe6\x97\xa5\xe6\x9c\xac.txt", "\xe4\xb8\xad\xe6\x96\x87.txt"},
         {{"\xe6\x97\xa5\xe6\x9c\xac.txt", "\xe4\xb8\xad\xe6\x96\x87.txt"}}, {{"??.txt", "??~1.txt"}}},
        {"number already taken", {"\xe6\x97\xa5\xe6\x9c\xac.txt", "\xe4\xb8\xad\xe6\x96\x87.txt", "??~1.txt"},
         {{"\xe6\x97\xa5\xe6\x9c\xac.txt", "\xe4\xb8\xad\xe6\x96\x87.txt", "??~1.txt"}},
         {{"??.txt", "??~1.txt", "??~2.txt"}}},
        {"version suffix", {"a", "a;1"}, {{"a", "a;1~1"}, {"a~1", "a;1"}}, {{"a", "a;1~1"}, {"a~1", "a;1"}}},
        {"trailing dot", {"b", "b."}, {{"b", "b.~1"}, {"b~1", "b."}}, {{"b", "b.~1"}, {"b~1", "b."}}},
        {"case", {"README", "readme"}, {{"README", "readme"}}, {{"README", "readme~1"}, {"README~1", "readme"}}},
        {"semicolon", {"x;y", "x.y"}, {{"x;y", "x.y"}}, {{"x;y~1", "x.y"}, {"x;y", "x.y~1"}}},
        {"read as the directory itself", {"..."}, {{"...~1"}}, {{"...~1"}}},
        {"number within the length limit", {x63, x63 + "."}, {{x63, x62 + "~1"}, {x63 + ".", x62 + "~1"}},
         {{x63, x62 + "~1"}, {x63 + ".", x62 + "~1"}}},
    };
    for (const Case& c : cases) {
        // Each case has a folder of its own, so names from one case can't meet those of another.
        const fs::path folder = scratch / c.what;
        for (const std::string& f : c.files) writeFile(folder / f, 1);
        FolderImage image = scan(folder);
        Names joliet, iso;
        for (auto& [longName, e] : childrenOf(image.tree.root())) {
            joliet.insert(kv::utf16ToUtf8(jolietOf(*e)));
            iso.insert(e->isoName);
        }
        EXPECT_NE(std::find(c.joliet.begin(), c.joliet.end(), joliet), c.joliet.end()) << c.what;
        EXPECT_NE(std::find(c.iso.begin(), c.iso.end(), iso), c.iso.end()) << c.what;
    }
}

TEST_F(IsoNames, NamesThatCannotGoOnTheDiscAreRefused) {
    // The byte 0xFF never occurs in UTF-8, so the name has no 16-bit form. One such file refuses
    // the whole folder, and the error carries the path of that file.
    writeFile(source / "bad\xff", 1);
    FolderImage image;
    const ImageError e = buildFolderImage(source, kNow, image);
    EXPECT_EQ(e.kind, ImageErrorKind::NameInvalid);
    EXPECT_EQ(e.path, source / "bad\xff");
}

}  // namespace
}  // namespace isotest
