#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/picturepackage.h"
#include "kvconfig.h"

namespace fs = std::filesystem;

namespace {

// Builds packages byte by byte, the way the packing tool lays them out.
class Package {
public:
    // The default 4096 zero bytes are sixteen 256-byte slots, so appended content starts behind
    // the directory. A slot that is never filled holds empty texts. Tests that use slot 16 or
    // higher must ask for a larger image.
    explicit Package(std::size_t size = 4096) : bytes_(size, 0) {}

    // The count is signed and stored as its two's complement byte, so -3 becomes 0xFD. Bytes 6 to
    // 15 of the 16-byte row keep what they held.
    void header(std::size_t at, int8_t entryCount, uint8_t idCount) {
        grow(at + 16);
        std::memcpy(&bytes_[at], "PIC ", 4);
        bytes_[at + 4] = static_cast<uint8_t>(entryCount);
        bytes_[at + 5] = idCount;
    }
    // Entry fields in slot `slot`, as texts so that tests can put anything there.
    void entry(std::size_t slot, const std::u16string& start, const std::u16string& end, const std::u16string& name) {
        // The three fields fill the slot exactly: 16 bytes of start, 16 bytes of end and 112 units
        // of name, 32 + 224 = 256.
        grow((slot + 1) * 256);
        put(slot * 256, start, 8);
        put(slot * 256 + 16, end, 8);
        put(slot * 256 + 32, name, 112);
    }
    // Appends content and returns its start offset.
    std::size_t data(const std::string& content) {
        // Taken before the insert, so it is the offset of the first new byte; the end offset of an
        // entry is this plus the length, exclusive.
        std::size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), content.begin(), content.end());
        return at;
    }
    // An ID row encoding `ids` (vendor then product, eight characters).
    void idRow(std::size_t at, const char* ids) {
        grow(at + 16);
        for (std::size_t p = 0; p < 8; ++p) {
            // The key runs 0x31, 0x38, 0x3F and so on, changing between odd and even, so one row
            // exercises both directions of the coding. For "09...", '0' (0x30) under the odd key
            // 0x31 is stored as 0xFF, and '9' (0x39) under the even key 0x38 as 0x71.
            auto k = static_cast<uint8_t>(0x31 + 7 * p);
            auto c = static_cast<uint8_t>(ids[p]);
            bytes_[at + 2 * p] = k;
            bytes_[at + 2 * p + 1] = static_cast<uint8_t>(k & 1 ? c - k : c + k);
        }
    }
    void truncate(std::size_t size) { bytes_.resize(size); }
    std::size_t size() const { return bytes_.size(); }
    void save(const fs::path& path) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the extractor opens the file. Opening it also empties a package saved earlier.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()),
                                                    static_cast<std::streamsize>(bytes_.size()));
    }

private:
    // Grows but does not shrink, so placing a header or entry after data() leaves the appended
    // content where its offsets say.
    void grow(std::size_t size) {
        if (bytes_.size() < size) bytes_.resize(size, 0);
    }
    // Writes a fixed-width field of little-endian units: shorter text is padded with zeros, longer
    // text is cut and then has no terminator. There is no bounds check, so the caller must have
    // grown the image first.
    void put(std::size_t at, const std::u16string& text, std::size_t units) {
        for (std::size_t i = 0; i < units; ++i) {
            char16_t c = i < text.size() ? text[i] : 0;
            bytes_[at + 2 * i] = static_cast<uint8_t>(c);
            bytes_[at + 2 * i + 1] = static_cast<uint8_t>(c >> 8);
        }
    }
    std::vector<uint8_t> bytes_;
};

// Entries hold their offsets as decimal text, hence digits in UTF-16 rather than a binary number.
std::u16string num(std::size_t n) {
    std::u16string s;
    for (char c : std::to_string(n)) s.push_back(static_cast<char16_t>(c));
    return s;
}

// A file that cannot be opened also reads as an empty string, so a test that expects an empty file
// must check for its existence separately.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads up to the first zero unit, so the field must be terminated within its own length.
std::u16string idText(const char16_t (&field)[kv::kDeviceIdUnits]) {
    return {field, std::char_traits<char16_t>::length(field)};
}

class PicturePackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test processes running at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("kv_pic_" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
        // The target lies two levels below root_ and is not created here. The extractor has to
        // make it, and a name that climbs one level still ends up under root_, where strayFiles()
        // sees it.
        target_ = root_ / "work" / "Slabwise";
        packagePath_ = root_ / "Slabwise.PIC";
    }
    void TearDown() override { fs::remove_all(root_); }

    kv::ExtractResult extract(const Package& package) {
        package.save(packagePath_);
        // table_ is passed by reference and keeps its rows between calls within one test.
        return kv::extractPicturePackage(packagePath_.u16string(), target_.u16string(), table_);
    }
    // Every file under root_ other than the package and the target folder's files.
    std::vector<fs::path> strayFiles() const {
        std::vector<fs::path> stray;
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            // Comparing the parent folder exempts files directly in the target; a file in a
            // subfolder of it still counts as stray.
            if (e.is_directory() || e.path() == packagePath_ || e.path().parent_path() == target_) continue;
            stray.push_back(e.path());
        }
        return stray;
    }

    fs::path root_, target_, packagePath_;
    // Starts zeroed for each test, so a row the extractor leaves alone reads as an empty ID.
    kv::DeviceIdTable table_{};
};

TEST_F(PicturePackageTest, HeaderAt2048WithThreeEntriesAndTwoIdRows) {
    Package p;
    // Offset 2048 is the start of slot 8, clear of the three entries in slots 0 to 2. The ID rows
    // follow the 16-byte header at 2064 and 2080.
    p.header(2048, 3, 2);
    p.idRow(2064, "0951168A");
    p.idRow(2080, "abcd1234");
    // Content begins at 4096, so a is 4096, b is 4106 and c is 4112; each file's end is the next
    // one's start.
    std::size_t a = p.data("first file");
    std::size_t b = p.data("second");
    std::size_t c = p.data("\x89PNG\r\n");
    p.entry(0, num(a), num(b), u"LangABCD.dat");
    p.entry(1, num(b), num(c), u"SlabwiseLogo.png");
    p.entry(2, num(c), num(p.size()), u"中文.png");

    auto result = extract(p);
    EXPECT_TRUE(result.complete()) << result.error;
    EXPECT_TRUE(result.headerFound);
    EXPECT_EQ(result.written, (std::vector<std::u16string>{u"LangABCD.dat", u"SlabwiseLogo.png", u"中文.png"}));
    EXPECT_EQ(readFile(target_ / "LangABCD.dat"), "first file");
    EXPECT_EQ(readFile(target_ / "SlabwiseLogo.png"), "second");
    EXPECT_EQ(readFile(target_ / u"中文.png"), "\x89PNG\r\n");

    // Row 0 is the configured vendor ID with no product ID, so the package's own rows begin at row
    // 1.
    std::u16string own(kv::config::kUsbVendorId);
    EXPECT_EQ(idText(table_.rows[0].vendorId), own);
    EXPECT_EQ(idText(table_.rows[0].productId), u"");
    EXPECT_EQ(idText(table_.rows[1].vendorId), u"0951");
    EXPECT_EQ(idText(table_.rows[1].productId), u"168A");
    EXPECT_EQ(idText(table_.rows[2].vendorId), u"abcd");
    EXPECT_EQ(idText(table_.rows[2].productId), u"1234");
    EXPECT_EQ(table_.rows[3].vendorId[0], 0);
    EXPECT_EQ(result.idRows, 2);
}

// Twenty entries push the header to slot 15; entries from 15 on skip that slot, and
// ID rows from 15 on follow the last directory slot.
TEST_F(PicturePackageTest, TwentyEntriesSkipSlot15AndSpillIdRows) {
    // Slots 0 to 21: fifteen entries, the header in slot 15 (3840 = 15 × 256), five more entries
    // in 16 to 20, and the spilled ID rows in slot 21.
    Package p(22 * 256);
    p.header(3840, 20, 17);
    // One header row and fifteen ID rows of 16 bytes fill slot 15 to its last byte, so the next ID
    // row has to go elsewhere.
    for (std::size_t j = 0; j < 15; ++j) p.idRow(3840 + 16 + 16 * j, "11112222");
    p.idRow(3840 + 6 * 256, "AAAABBBB");
    p.idRow(3840 + 6 * 256 + 16, "CCCCDDDD");
    std::vector<std::u16string> names;
    for (int i = 0; i < 20; ++i) {
        std::string content = "file" + std::to_string(i);
        std::size_t at = p.data(content);
        names.push_back(u"f" + num(i) + u".bin");
        p.entry(i < 15 ? i : i + 1, num(at), num(at + content.size()), names.back());
    }

    auto result = extract(p);
    EXPECT_TRUE(result.complete()) << result.error;
    EXPECT_EQ(result.written, names);
    EXPECT_EQ(readFile(target_ / "f14.bin"), "file14");
    EXPECT_EQ(readFile(target_ / "f15.bin"), "file15");
    EXPECT_EQ(readFile(target_ / "f19.bin"), "file19");
    EXPECT_EQ(idText(table_.rows[15].vendorId), u"1111");
    // ID row n, counted from zero, lands in table row n + 1, so row 16 is the first one read from
    // behind the directory.
    EXPECT_EQ(idText(table_.rows[16].vendorId), u"AAAA");
    EXPECT_EQ(idText(table_.rows[16].productId), u"BBBB");
    EXPECT_EQ(idText(table_.rows[17].vendorId), u"CCCC");
}

TEST_F(PicturePackageTest, WithoutHeaderReadsFifteenSlotsAndNoIdRows) {
    // Slot 16 lies inside the image with a valid entry, so its absence from the result comes from
    // the fifteen-slot limit and not from a short file.
    Package p(17 * 256);
    p.idRow(2064, "99998888");  // no header: never read
    std::size_t a = p.data("in slot 14");
    std::size_t b = p.data("in slot 16");
    p.entry(14, num(a), num(b), u"fourteen");
    p.entry(16, num(b), num(p.size()), u"sixteen");
    p.entry(3, u"", num(b), u"no start");  // empty texts: silently passed over

    auto result = extract(p);
    EXPECT_TRUE(result.complete()) << result.error;
    EXPECT_FALSE(result.headerFound);
    EXPECT_EQ(result.written, std::vector<std::u16string>{u"fourteen"});
    EXPECT_EQ(readFile(target_ / "fourteen"), "in slot 14");
    EXPECT_FALSE(fs::exists(target_ / "sixteen"));
    EXPECT_EQ(table_.rows[1].vendorId[0], 0);
    // Row 0 is filled whether or not a header is found.
    EXPECT_NE(table_.rows[0].vendorId[0], 0);
}

TEST_F(PicturePackageTest, EqualStartAndEndGiveAnEmptyFileAndReplaceAnOldOne) {
    fs::create_directories(target_);
    std::ofstream(target_ / "empty.txt") << "old contents";
    Package p;
    p.header(2048, 1, 0);
    // No content is needed: an empty range is valid, and the old file must be cut to zero bytes
    // rather than left alone.
    p.entry(0, u"100", u"100", u"empty.txt");
    auto result = extract(p);
    EXPECT_TRUE(result.complete());
    ASSERT_TRUE(fs::exists(target_ / "empty.txt"));
    EXPECT_EQ(fs::file_size(target_ / "empty.txt"), 0u);
}

TEST_F(PicturePackageTest, NegativeEntryCountGivesNoEntriesButIdRows) {
    Package p;
    p.header(2048, -3, 1);
    p.idRow(2064, "12345678");
    // Entry 0 would be valid if it were looked at. Read as unsigned, the count would be 253 and
    // this file would be written.
    p.entry(0, u"0", u"10", u"never");
    auto result = extract(p);
    EXPECT_TRUE(result.complete());
    EXPECT_TRUE(result.written.empty());
    EXPECT_FALSE(fs::exists(target_ / "never"));
    EXPECT_EQ(idText(table_.rows[1].vendorId), u"1234");
}

TEST_F(PicturePackageTest, MissingPackageWritesOnlyRowZero) {
    // A leftover unit in row 0 shows that the whole row is rewritten, not just the vendor ID.
    table_.rows[0].productId[0] = u'X';
    auto result = kv::extractPicturePackage((root_ / "none.PIC").u16string(), target_.u16string(), table_);
    EXPECT_FALSE(result.packageFound);
    // A missing package counts as complete, so a caller that cares has to look at packageFound as
    // well.
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(idText(table_.rows[0].vendorId), std::u16string(kv::config::kUsbVendorId));
    EXPECT_EQ(table_.rows[0].productId[0], 0);
    EXPECT_FALSE(fs::exists(target_));
}

// Hostile entries are each refused with a reason; the sound ones beside them still land,
// and nothing is written outside the target folder.
TEST_F(PicturePackageTest, HostileEntriesAreSkippedWithReasons) {
    struct Case {
        std::u16string start, end, name;
        kv::EntrySkip reason;
    };
    const std::vector<Case> cases = {
        {u"0", u"4", u"../escape.txt", kv::EntrySkip::UnsafeName},
        {u"0", u"4", u"..", kv::EntrySkip::UnsafeName},
        {u"0", u"4", u".", kv::EntrySkip::UnsafeName},
        {u"0", u"4", u"sub/file.txt", kv::EntrySkip::UnsafeName},
        {u"0", u"4", u"..\\..\\win.ini", kv::EntrySkip::UnsafeName},
        {u"0", u"4", u"C:evil.txt", kv::EntrySkip::UnsafeName},
        {u"0", u"4", u"/tmp/kv_absolute_escape", kv::EntrySkip::UnsafeName},
        {u"0", u"4", u"bell\u0007.txt", kv::EntrySkip::UnsafeName},
        {u"0", u"4", std::u16string(1, char16_t(0xD800)) + u"x", kv::EntrySkip::UnsafeName},
        {u"-1", u"4", u"negative", kv::EntrySkip::BadOffsets},
        {u"+1", u"4", u"plus", kv::EntrySkip::BadOffsets},
        {u"$10", u"$20", u"hex", kv::EntrySkip::BadOffsets},
        {u" 1", u"4", u"blank", kv::EntrySkip::BadOffsets},
        {u"8", u"4", u"backwards", kv::EntrySkip::BadOffsets},
        {u"0", u"99999999", u"far", kv::EntrySkip::PastEnd},
    };
    Package p(17 * 256);
    // Fifteen cases fill slots 0 to 14 and slot 15 is the header, so the sound entry has index 15
    // but sits in slot 16.
    p.header(3840, static_cast<int8_t>(cases.size() + 1), 0);
    for (std::size_t i = 0; i < cases.size(); ++i)
        p.entry(i < 15 ? i : i + 1, cases[i].start, cases[i].end, cases[i].name);
    std::size_t good = p.data("good");
    p.entry(cases.size() + 1, num(good), num(good + 4), u"a..b.txt");  // dots inside a name are fine

    auto result = extract(p);
    EXPECT_FALSE(result.complete());
    EXPECT_EQ(result.written, std::vector<std::u16string>{u"a..b.txt"});
    ASSERT_EQ(result.skipped.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index counts entries, and the skips come in directory order, which lets cases and
        // skips be compared pairwise.
        EXPECT_EQ(result.skipped[i].index, static_cast<int>(i));
        EXPECT_EQ(result.skipped[i].reason, cases[i].reason) << i;
    }
    EXPECT_EQ(readFile(target_ / "a..b.txt"), "good");
    EXPECT_TRUE(strayFiles().empty());
    // This path is outside root_, so strayFiles() cannot see it.
    EXPECT_FALSE(fs::exists("/tmp/kv_absolute_escape"));
    // Exactly one item in the folder also means that no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(target_), fs::directory_iterator()), 1);
}

// An entry's name that is a link in the target folder is replaced, never followed.
TEST_F(PicturePackageTest, ReplacesALinkInsteadOfWritingThroughIt) {
    fs::create_directories(target_);
    std::ofstream(root_ / "outside.txt") << "keep";
    fs::create_symlink(root_ / "outside.txt", target_ / "icon.ico");
    Package p;
    std::size_t at = p.data("icon");
    p.header(2048, 1, 0);
    p.entry(0, num(at), num(at + 4), u"icon.ico");
    auto result = extract(p);
    EXPECT_TRUE(result.complete());
    EXPECT_FALSE(fs::is_symlink(target_ / "icon.ico"));
    EXPECT_EQ(readFile(target_ / "icon.ico"), "icon");
    // Had the link been followed, this file would now hold "icon".
    EXPECT_EQ(readFile(root_ / "outside.txt"), "keep");
}

// The temporary files are made new, never opened through a name that turned into a link
// between a look and the open: another process plants and removes links under every
// temporary name while packages are unpacked.
TEST_F(PicturePackageTest, LinksPlantedAsTemporaryFilesAreNeverWrittenThrough) {
    fs::create_directories(target_);
    const fs::path victim = root_ / "victim.txt";
    std::ofstream(victim) << "keep";
    Package p;
    p.header(2048, 8, 0);
    for (int i = 0; i < 8; ++i) {
        const std::size_t at = p.data("picture " + std::to_string(i));
        // "picture " and one digit are nine bytes, hence the end offset at + 9.
        p.entry(i, num(at), num(at + 9), u"pic" + std::u16string(1, char16_t(u'0' + i)) + u".png");
    }
    std::atomic<bool> done = false;
    std::thread planter([&] {
        while (!done)
            for (int n = 0; n < 4; ++n) {
                const fs::path part = target_ / (".kvpart" + std::to_string(n));
                // The extractor may hold or remove the same name at that moment. Errors go into ec
                // because an exception leaving the thread would end the process.
                std::error_code ec;
                fs::create_symlink(victim, part, ec);
                fs::remove(part, ec);
            }
    });
    // The planter may delete the extractor's own temporary file, so single runs may fail and their
    // results are ignored; only the victim's contents count. The loop ends at the first change.
    for (int run = 0; run < 100 && readFile(victim) == "keep"; ++run) extract(p);
    // Must come before join(), which would otherwise wait forever, and no ASSERT may return
    // between the thread's start and its join.
    done = true;
    planter.join();
    EXPECT_EQ(readFile(victim), "keep");
}

TEST_F(PicturePackageTest, TruncatedPackageSkipsWhatIsMissing) {
    Package p(17 * 256);
    // Eighteen entries reach slot 18, so ID rows from 15 on would start at 19 × 256 = 4864, while
    // the image ends at 4362.
    p.header(3840, 18, 20);
    std::size_t at = p.data("0123456789");
    p.entry(0, num(at), num(at + 10), u"whole");
    p.entry(1, num(at + 5), num(at + 20), u"cut");
    p.truncate(at + 10);  // slots 17-18 and ID rows from 15 on lie past the end

    auto result = extract(p);
    EXPECT_FALSE(result.complete());
    EXPECT_FALSE(result.error.empty());  // ID rows beyond the end
    EXPECT_EQ(result.written, std::vector<std::u16string>{u"whole"});
    EXPECT_FALSE(fs::exists(target_ / "cut"));
    ASSERT_GE(result.skipped.size(), 1u);
    EXPECT_EQ(result.skipped[0].name, u"cut");
    EXPECT_EQ(result.skipped[0].reason, kv::EntrySkip::PastEnd);
    // The fifteen rows that share slot 15 with the header are still read.
    EXPECT_EQ(result.idRows, 15);
}

// A name the file system takes lands, however close to its length limit it is.
TEST_F(PicturePackageTest, NameNearTheLengthLimitIsWritten) {
    // With the common limit of 255 bytes only six are left, so a temporary name made by adding a
    // longer suffix to this one could not be created.
    const std::u16string name(83, u'\u5716');  // 249 bytes in UTF-8
    Package p;
    p.header(2048, 1, 0);
    std::size_t at = p.data("long");
    p.entry(0, num(at), num(at + 4), name);
    auto result = extract(p);
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(readFile(target_ / name), "long");
}

TEST_F(PicturePackageTest, UnwritableFileIsReportedNotListedAsWritten) {
    // The range 0 to 4 is valid, so the write itself is the one thing that can fail.
    fs::create_directories(target_ / "taken");  // a folder where the file should go
    Package p;
    p.header(2048, 1, 0);
    p.entry(0, u"0", u"4", u"taken");
    auto result = extract(p);
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_EQ(result.skipped[0].reason, kv::EntrySkip::WriteFailed);
    EXPECT_TRUE(result.written.empty());
    EXPECT_TRUE(fs::is_directory(target_ / "taken"));
}

TEST_F(PicturePackageTest, BurningToolReaderWritesFilesWithoutTable) {
    Package p;
    p.header(2048, 1, 1);
    p.idRow(2064, "12345678");
    std::size_t at = p.data("skin");
    p.entry(0, num(at), num(at + 4), u"KilnstickBackground.png");
    p.save(packagePath_);
    // The same package as for extract(), ID row included, but without a table to fill the rows are
    // not counted.
    auto result = kv::extractPictureFiles(packagePath_.u16string(), target_.u16string());
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(result.idRows, 0);
    EXPECT_EQ(readFile(target_ / "KilnstickBackground.png"), "skin");
}

// The names are looked up as Windows' case-blind file systems do.
TEST_F(PicturePackageTest, PackageFilesAreFoundWithoutRegardToCase) {
    fs::create_directories(target_);
    // "Icon.ico.bak" and the wanted "Lang0409.da" show that whole names are compared, not
    // beginnings.
    for (const char* name : {"LANG0409.DAT", "about.png", "ABOUT.PNG", "Icon.ico.bak"}) std::ofstream(target_ / name) << "x";
    struct Case {
        std::u16string_view wanted;
        const char* found;
    };
    const Case cases[] = {
        {u"Lang0409.dat", "LANG0409.DAT"},
        {u"about.png", "about.png"},  // the exact name first
        {u"icon.ico", "icon.ico"},    // nothing matches: the name itself, which does not exist
        {u"Lang0409.da", "Lang0409.da"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::packageFilePath(target_, c.wanted), target_ / c.found) << c.found;
    // A folder that does not exist gives the plain joined path rather than an error.
    EXPECT_EQ(kv::packageFilePath(target_ / "missing", u"x.png"), target_ / "missing" / "x.png");
}

// Held in memory the package writes nothing, not even the target folder, and gives the
// same files and rows; a later entry of the same name replaces an earlier one, as it
// does on disk, and names are found without regard to ASCII case.
TEST_F(PicturePackageTest, APackageHeldInMemoryWritesNothingAndKeepsWhatUnpackingWould) {
    Package p;
    p.header(2048, 4, 1);
    p.idRow(2064, "abcd1234");
    std::size_t a = p.data("old");
    std::size_t b = p.data("new");
    std::size_t c = p.data("texts");
    p.entry(0, num(a), num(b), u"about.png");
    p.entry(1, num(b), num(c), u"about.png");
    p.entry(2, num(c), num(p.size()), u"LANG0409.DAT");
    p.entry(3, num(a), num(b), u"../escape.png");
    p.save(packagePath_);

    const kv::PackageInMemory held = kv::readPicturePackage(packagePath_.u16string(), table_);
    EXPECT_FALSE(fs::exists(root_ / "work"));
    EXPECT_TRUE(strayFiles().empty());
    EXPECT_EQ(held.result.written, (std::vector<std::u16string>{u"about.png", u"about.png", u"LANG0409.DAT"}));
    ASSERT_EQ(held.result.skipped.size(), 1u);
    EXPECT_EQ(held.result.skipped[0].reason, kv::EntrySkip::UnsafeName);
    EXPECT_EQ(idText(table_.rows[0].vendorId), std::u16string(kv::config::kUsbVendorId));
    EXPECT_EQ(idText(table_.rows[1].vendorId), u"abcd");
    EXPECT_EQ(idText(table_.rows[1].productId), u"1234");

    auto found = [&](std::u16string_view name) {
        const kv::PackageFile* f = kv::findPackageFile(held.files, name);
        return f ? std::string(f->bytes.begin(), f->bytes.end()) : std::string("(none)");
    };
    EXPECT_EQ(found(u"about.png"), "new");
    EXPECT_EQ(found(u"Lang0409.dat"), "texts");
    EXPECT_EQ(found(u"icon.ico"), "(none)");

    const kv::PackageInMemory files = kv::readPictureFiles(packagePath_.u16string());
    EXPECT_EQ(files.result.idRows, 0);
    EXPECT_EQ(files.files.size(), 3u);
    EXPECT_FALSE(fs::exists(root_ / "work"));
}

}  // namespace
