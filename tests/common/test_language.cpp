// Language tables: the line parser, the file reader and the language choice, on
// Kilnstick's built-in table.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "common/language.h"
#include "platform/platform.h"
#include "platform/sim/testbench.h"
#include "resources/kilnstick_language.h"

namespace {

using kv::KilnstickText;
namespace fs = std::filesystem;

// The stub platform, with the registry read of the language choice answered and the
// ANSI code page converted through iconv.
class LanguagePlatform : public sim::StubPlatform {
public:
    // nullopt stands for a missing registry value, which differs from a value that is present but
    // empty.
    std::optional<std::u16string> languageCode;
    std::string codePage = "CP1252";

    // Answers just this hive, key and value name, spelled exactly so, trailing backslash included.
    // A lookup of anything else gets nullopt, and the language choice then falls back to column 1.
    std::optional<std::u16string> readRegistryString(platform::Hive hive, std::u16string_view key,
                                                     std::u16string_view value) override {
        if (hive == platform::Hive::LocalMachine && key == u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language\\" &&
            value == u"Default")
            return languageCode;
        return std::nullopt;
    }
    // Has to agree with the codePage that ansiToWide hands to iconv. The tests use two pages, and
    // a name other than CP950 is reported as 1252.
    uint32_t ansiCodePage() override { return codePage == "CP950" ? 950 : 1252; }
    std::u16string ansiToWide(std::string_view bytes) override {
        // UTF-16LE is named with its byte order, so iconv puts no byte order mark in front of the
        // text.
        iconv_t cd = iconv_open("UTF-16LE", codePage.c_str());
        EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
        // Four output bytes per input byte is ample: a CP1252 byte becomes one two-byte unit. The
        // extra 4 keep the buffer non-empty for empty input.
        std::string in(bytes), out(bytes.size() * 4 + 4, '\0');
        char* ip = in.data();
        char* op = out.data();
        size_t il = in.size(), ol = out.size();
        EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
        iconv_close(cd);
        std::u16string text;
        // iconv has moved op to the end of what it wrote, so the loop stops there and not at the
        // end of the buffer. Units are put together from low and high byte, which makes the result
        // independent of the host's byte order.
        for (char* p = out.data(); p + 1 < op; p += 2)
            text.push_back(static_cast<char16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8));
        return text;
    }
};

// Bytes of a literal, embedded zeros included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
    // The length is passed explicitly, as a plain conversion would stop at the first zero:
    // "\xFF\xFEK\0..." would shrink to three bytes. N - 1 leaves out the terminator that the
    // compiler adds.
    return std::string(literal, N - 1);
}

class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of this fixture that run side by side do
        // not share a folder. Removing it first clears what an aborted run left behind.
        folder_ = fs::path(testing::TempDir()) /
                  ("language-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    void writeFile(const std::string& name, std::string_view bytes) {
        // Binary mode keeps line ends and zero bytes as given. The stream is a temporary that
        // closes at the end of the statement, so the file is complete before a reader opens it.
        std::ofstream(folder_ / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::u16string_view text(KilnstickText row, uint8_t column) const { return table_.text(row, column); }
    // Applies each line to column 0 of the table.
    void map(std::initializer_list<std::u16string_view> lines) {
        for (auto line : lines) kv::mappingLanguage(table_, line, kv::kColumnTraditionalChinese);
    }

    // Declared before scoped_, which is built on a reference to it and has to be destroyed first.
    LanguagePlatform platform_;
    platform::ScopedPlatform scoped_{platform_};
    fs::path folder_;
    // Tests write into table_, while builtIn_ stays as made and supplies the expected text of
    // untouched cells.
    kv::LanguageTable table_ = kv::makeKilnstickLanguageTable();
    const kv::LanguageTable builtIn_ = kv::makeKilnstickLanguageTable();
};

TEST_F(LanguageTest, BuiltInTableHasEveryKeyInOrderWithThreeTexts) {
    // Stops the test on a wrong row count, since the loops below use row numbers as indexes into
    // both the table and the entry list.
    ASSERT_EQ(table_.rows(), kv::kKilnstickLanguageRows);
    EXPECT_EQ(table_.keyName(0), u"KILNSTICKUI01");
    // The enumerators double as row numbers, so a key inserted in one list and not in the other
    // shifts the names and shows up here.
    EXPECT_EQ(table_.keyName(static_cast<size_t>(KilnstickText::UI0B)), u"KILNSTICKUI0B");
    EXPECT_EQ(table_.keyName(static_cast<size_t>(KilnstickText::UI11)), u"KILNSTICKUI11");
    EXPECT_EQ(table_.keyName(static_cast<size_t>(KilnstickText::MSG00)), u"KILNSTICKMSG00");
    EXPECT_EQ(table_.keyName(static_cast<size_t>(KilnstickText::MSG0T)), u"KILNSTICKMSG0T");
    EXPECT_EQ(table_.keyName(static_cast<size_t>(KilnstickText::MSG03)), u"KILNSTICKMSG03");

    for (size_t row = 0; row < table_.rows(); ++row) {
        // Looking a key up by its own name must lead back to the same row. With a key present
        // twice, one of its two rows gets the other's number and fails.
        EXPECT_EQ(table_.findKey(table_.keyName(row)), row) << "duplicate key at row " << row;
        for (uint8_t column = 0; column < kv::kLanguageColumns; ++column) {
            const auto t = table_.text(row, column);
            EXPECT_FALSE(t.empty()) << "row " << row << " column " << int(column);
            // The built-in texts fit their cells uncut.
            EXPECT_EQ(t, kv::kilnstickLanguageEntries()[row].texts[column]);
        }
        // Row 0 is left out because it holds the name "Kilnstick", which is the same in all three
        // columns.
        if (row != 0) {  // the Chinese columns are translations, not copies of the English one
            EXPECT_NE(table_.text(row, 0), table_.text(row, 1)) << "row " << row;
            EXPECT_NE(table_.text(row, 2), table_.text(row, 1)) << "row " << row;
        }
    }
    for (uint8_t column = 0; column < kv::kLanguageColumns; ++column) {
        EXPECT_EQ(text(KilnstickText::UI01, column), u"Kilnstick");
        EXPECT_TRUE(text(KilnstickText::UI0A, column).ends_with(u' ')) << int(column);
        // A burn's result is told apart by this text; no failure text may equal it.
        for (auto failure : {KilnstickText::MSG0P, KilnstickText::MSG0J, KilnstickText::MSG0M})
            EXPECT_NE(text(failure, column), text(KilnstickText::MSG0Q, column));
    }
    EXPECT_EQ(text(KilnstickText::UI0A, 1), u"Driver Letter ");
    EXPECT_EQ(text(KilnstickText::UI0G, 1), u"Source file size : ");
    EXPECT_EQ(text(KilnstickText::MSG0Q, 1), u"Burning success！");
    EXPECT_EQ(text(KilnstickText::MSG0D, 1), u"Start burning？");
    EXPECT_EQ(text(KilnstickText::MSG0I, 1), u"CD/DVD Write protect!");
    EXPECT_EQ(text(KilnstickText::MSG0T, 1), u"Soure file and selected REVA can't be the same！");
    // One past the last row, and below one past the last column: both give an empty text instead
    // of reading outside the table.
    EXPECT_EQ(table_.text(table_.rows(), 1), u"");
    EXPECT_EQ(table_.text(0, 3), u"");
}

TEST_F(LanguageTest, MappingLanguageLines) {
    struct Case {
        std::u16string_view line;
        KilnstickText row;
        std::optional<std::u16string_view> stored;  // nullopt: the cell keeps its text
    };
    // The first "=" splits the line, so "a=b" survives as a value. Key and value are trimmed, then
    // one quote at either end is dropped, which is how " Drive " keeps its blanks. Nothing after
    // "=" leaves the cell alone, while a pair of quotes or a single one empties it. Backslash
    // sequences stay as typed. Keys match without regard to case, and the dotless ı counts as I.
    const Case cases[] = {
        {u"kilnstickui0k = Start", KilnstickText::UI0K, u"Start"},
        {u"KILNSTICKUI0A=\" Drive \"", KilnstickText::UI0A, u" Drive "},
        {u"KILNSTICKUI0A=\"\"", KilnstickText::UI0A, u""},
        {u"KILNSTICKUI0A=\"", KilnstickText::UI0A, u""},
        {u"KILNSTICKUI0A=", KilnstickText::UI0A, std::nullopt},
        {u"KILNSTICKUI0A=  \t ", KilnstickText::UI0A, std::nullopt},
        {u"KILNSTICKUI02=a=b", KilnstickText::UI02, u"a=b"},
        {u"KILNSTICKUI02=say \"hi\" now\"", KilnstickText::UI02, u"say \"hi\" now"},
        {u"KILNSTICKUI02=line\\nbreak", KilnstickText::UI02, u"line\\nbreak"},
        {u"\t KilnStickMsg0q\t=\t完成 ", KilnstickText::MSG0Q, u"完成"},
        {u"kılnstıckuı0k=Turkish", KilnstickText::UI0K, u"Turkish"},
        {u"A=text", KilnstickText::UI01, std::nullopt},
        {u"=text", KilnstickText::UI01, std::nullopt},
        {u" =KILNSTICKUI01=x", KilnstickText::UI01, std::nullopt},
        {u"KILNSTICKUI0Z=text", KilnstickText::UI01, std::nullopt},
        {u"KILNSTICK UI02=text", KilnstickText::UI02, std::nullopt},
        {u"[KILNSTICKUI02]", KilnstickText::UI02, std::nullopt},
        {u"", KilnstickText::UI02, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh table for each case, so that the check for stray changes sees the effect of one
        // line only.
        table_ = kv::makeKilnstickLanguageTable();
        map({c.line});
        const auto expected = c.stored.value_or(builtIn_.text(c.row, 0));
        // Narrowing mangles characters beyond one byte, which is harmless because the string
        // serves only as the failure message.
        EXPECT_EQ(text(c.row, 0), expected) << std::string(c.line.begin(), c.line.end());
        for (size_t row = 0; row < table_.rows(); ++row) {  // nothing else moves
            for (uint8_t column = 0; column < kv::kLanguageColumns; ++column) {
                // Skips the one cell the line may change and compares the rest with the untouched
                // copy.
                if (row != static_cast<size_t>(c.row) || column != 0) {
                    ASSERT_EQ(table_.text(row, column), builtIn_.text(row, column)) << row;
                }
            }
        }
    }
}

TEST(LanguageTable, KeyNeedsTwoCharactersBeforeTheEqualsSign) {
    // Only a table with a one-letter key shows where the position rule bites.
    const kv::LanguageEntry entries[] = {{u"A", {u"a0", u"a1", u"a2"}}};
    kv::LanguageTable table(entries);
    kv::mappingLanguage(table, u"A=text", 0);
    EXPECT_EQ(table.text(0, 0), u"a0");
    kv::mappingLanguage(table, u" A=text", 0);  // "=" at position 3, key trimmed to A
    EXPECT_EQ(table.text(0, 0), u"text");
    // The blank before "=" again puts it at position 3, and the lower-case key still matches. This
    // time the text goes to column 2.
    kv::mappingLanguage(table, u"a =lower", 2);
    EXPECT_EQ(table.text(0, 2), u"lower");
}

TEST_F(LanguageTest, LaterLineWinsAndColumnIsHonoured) {
    map({u"KILNSTICKUI0B=first", u"KILNSTICKUI0B=second"});
    EXPECT_EQ(text(KilnstickText::UI0B, 0), u"second");
    kv::mappingLanguage(table_, u"KILNSTICKUI0B=english", kv::kColumnEnglish);
    // Column 3 does not exist. The call must be ignored, and the checks below show that it did not
    // spill into a real column.
    kv::mappingLanguage(table_, u"KILNSTICKUI0B=nowhere", 3);
    EXPECT_EQ(text(KilnstickText::UI0B, 0), u"second");
    EXPECT_EQ(text(KilnstickText::UI0B, 1), u"english");
    EXPECT_EQ(text(KilnstickText::UI0B, 2), builtIn_.text(KilnstickText::UI0B, 2));
}

TEST_F(LanguageTest, LongValuesAreCutToTheCell) {
    const std::u16string x200(200, u'x');
    map({u"KILNSTICKUI02=" + x200});
    // Of 200 units the cell keeps 127.
    EXPECT_EQ(text(KilnstickText::UI02, 0), std::u16string(127, u'x'));

    // A cut never leaves half of a surrogate pair behind.
    std::u16string pairs = std::u16string(126, u'y') + u"\U0001F525\U0001F525";
    map({u"KILNSTICKUI03=" + pairs});
    // The first pair would fill units 127 and 128. A cut at 127 would keep only its first half, so
    // the whole pair goes and 126 units remain.
    EXPECT_EQ(text(KilnstickText::UI03, 0), std::u16string(126, u'y'));
    pairs = std::u16string(125, u'y') + u"\U0001F525\U0001F525";
    map({u"KILNSTICKUI03=" + pairs});
    // With one unit less in front, the first pair ends exactly at unit 127 and stays, and the
    // second is dropped.
    EXPECT_EQ(text(KilnstickText::UI03, 0), std::u16string(125, u'y') + u"\U0001F525");

    // The cell holds a zero-terminated text.
    map({std::u16string(u"KILNSTICKUI04=ab\0cd", 19)});
    // The explicit length of 19, 14 for the key with "=" and 5 for the value, carries the zero and
    // the "cd" into the parser. What follows the zero is not part of the stored text.
    EXPECT_EQ(text(KilnstickText::UI04, 0), u"ab");
}

TEST(LanguageLines, SplitAtCrLfAndCrLf) {
    struct Case {
        std::u16string_view text;
        std::vector<std::u16string> lines;
    };
    // CR directly followed by LF is one line end, but LF followed by CR is two, which gives the
    // empty line in "a\n\rb". A line end at the very end opens no further line, so "a\n" is one
    // line and "\n" is one empty line. An empty text has no lines at all.
    const Case cases[] = {
        {u"", {}},
        {u"a", {u"a"}},
        {u"a\n", {u"a"}},
        {u"\n", {u""}},
        {u"a\rb\nc\r\nd", {u"a", u"b", u"c", u"d"}},
        {u"a\r\n\r\nb\r\n", {u"a", u"", u"b"}},
        {u"a\n\rb", {u"a", u"", u"b"}},
        {u"\r\r\n", {u"", u""}},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::splitLines(c.text), c.lines) << c.text.size();
}

// File bytes, the ANSI code page they are read in, and the text they hold.
struct EncodedText {
    std::string bytes;
    std::string codePage;
    std::u16string text;
};

TEST_F(LanguageTest, DecodesByByteOrderMarkElseAnsiCodePage) {
    // Some literals are split in two because a hex escape swallows every hex digit after it:
    // "\xBFa" would be read as one escape. In the damaged UTF-8 case a sequence that breaks off,
    // such as E5 AE before "c", gives one replacement character. A surrogate (ED A0 80) and a
    // value above U+10FFFF (F4 90 80 80) give one per byte, and so does the lone FF. In UTF-16 an
    // odd last byte gives one.
    const EncodedText cases[] = {
        {bytes("\xEF\xBB\xBFK=\xE5\xAE\x8C\xE6\x88\x90\xF0\x9F\x94\xA5"), "CP1252", u"K=完成\U0001F525"},
        {bytes("\xFF\xFEK\0=\0\x8C\x5B"), "CP1252", u"K=完"},
        {bytes("\xFE\xFF\0K\0=\x5B\x8C"), "CP1252", u"K=完"},
        {bytes("K=\xA4\xA4\xA4\xE5"), "CP950", u"K=中文"},
        {bytes("K=caf\xE9 \x80"), "CP1252", u"K=café €"},
        {bytes(""), "CP1252", u""},
        {bytes("\xEF\xBB\xBF"), "CP1252", u""},
        // Damaged text decodes to replacement characters, never past the bytes.
        {bytes("\xEF\xBB\xBF" "a\xC3" "b\xE5\xAE" "c\xED\xA0\x80" "d\xF4\x90\x80\x80\xFF"), "CP1252",
         u"a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {bytes("\xFF\xFEK\0="), "CP1252", u"K\uFFFD"},
    };
    for (const auto& c : cases) {
        // Set before decoding, because a file without a byte order mark is converted through the
        // platform's ANSI code page.
        platform_.codePage = c.codePage;
        EXPECT_EQ(kv::decodeTextFile(c.bytes), c.text) << c.bytes;
    }
}

TEST_F(LanguageTest, ReadsFilesAndRefusesWhatItCannotRead) {
    writeFile("u16.dat", bytes("\xFF\xFE" "A\0\r\0B\0\n\0C\0\r\0\n\0"));
    // The file ends its three lines with CR, LF and CRLF in turn, all as two-byte units, so the
    // bytes must be decoded before they are split.
    EXPECT_EQ(kv::readTextFileLines(folder_ / "u16.dat"), (std::vector<std::u16string>{u"A", u"B", u"C"}));
    writeFile("empty.dat", "");
    // An empty file gives an empty list, not nullopt. Callers can thus tell a file with nothing in
    // it from one that could not be read.
    EXPECT_EQ(kv::readTextFileLines(folder_ / "empty.dat"), std::vector<std::u16string>{});

    writeFile("big.dat", std::string(101, 'x'));
    EXPECT_EQ(kv::readTextFileLines(folder_ / "big.dat", 101), (std::vector<std::u16string>{std::u16string(101, u'x')}));
    // The limit is inclusive: 101 bytes pass with a limit of 101. Over the limit the whole file is
    // refused, not cut short.
    EXPECT_EQ(kv::readTextFileLines(folder_ / "big.dat", 100), std::nullopt);
    EXPECT_EQ(kv::readTextFileLines(folder_ / "missing.dat"), std::nullopt);
    EXPECT_EQ(kv::readTextFileLines(folder_), std::nullopt);
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
    // that just opened the path would hang the test.
    ASSERT_EQ(mkfifo((folder_ / "fifo.dat").c_str(), 0600), 0);
    EXPECT_EQ(kv::readTextFileLines(folder_ / "fifo.dat"), std::nullopt);  // and does not block
}

TEST_F(LanguageTest, ChoosesTheColumnFromCodeAndFile) {
    struct Case {
        std::optional<std::u16string> code;
        std::optional<std::string> file;  // contents of Lang<code>.dat
        uint8_t index;
        kv::LanguageFile outcome;
    };
    // Without a file, 0404 gives column 0, 0804 gives column 2 and anything else column 1. A file
    // that can be read selects column 0 whatever the code is, even if it is empty or sets no key.
    // The codes holding a zero are built with an explicit length, so that the zero really reaches
    // the comparison and makes them fail it.
    const Case cases[] = {
        {u"0409", std::nullopt, 1, kv::LanguageFile::None},
        {u"0404", std::nullopt, 0, kv::LanguageFile::None},
        {u"0804", std::nullopt, 2, kv::LanguageFile::None},
        {u"0C04", std::nullopt, 1, kv::LanguageFile::None},
        {u"0404 ", std::nullopt, 1, kv::LanguageFile::None},  // longer than the value buffer
        {std::u16string(u"0804\0", 5), std::nullopt, 1, kv::LanguageFile::None},
        {std::u16string(u"080\0", 4), std::nullopt, 1, kv::LanguageFile::None},
        {std::nullopt, std::nullopt, 1, kv::LanguageFile::None},
        {u"", std::nullopt, 1, kv::LanguageFile::None},
        {u"0409", "", 0, kv::LanguageFile::Applied},
        {u"0804", "KILNSTICKUI0K=Go\r\n", 0, kv::LanguageFile::Applied},
        {u"0C04", "garbage\nno key here\n", 0, kv::LanguageFile::Applied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code ? std::string(c.code->begin(), c.code->end()) : "(no value)");
        // Emptied for each case, so that a language file written for an earlier one cannot decide
        // a later one.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        if (c.code && c.file) writeFile("Lang" + std::string(c.code->begin(), c.code->end()) + ".dat", *c.file);
        // chooseLanguage writes the file's texts into the table it is given, so each case needs a
        // new one.
        table_ = kv::makeKilnstickLanguageTable();
        platform_.languageCode = c.code;
        const auto choice = kv::chooseLanguage(folder_, table_);
        EXPECT_EQ(choice.languageIndex, c.index);
        EXPECT_EQ(choice.file, c.outcome);
        // Only a file changes texts; the keys it does not set keep the built-in ones.
        const bool setsGo = c.file && c.file->starts_with("KILNSTICKUI0K");
        EXPECT_EQ(text(KilnstickText::UI0K, 0), setsGo ? u"Go" : builtIn_.text(KilnstickText::UI0K, 0));
        EXPECT_EQ(text(KilnstickText::UI0B, 0), builtIn_.text(KilnstickText::UI0B, 0));
        // Column 2 belongs to code 0804, yet the file for that code writes to column 0 and leaves
        // this one as it was.
        EXPECT_EQ(text(KilnstickText::UI0K, 2), builtIn_.text(KilnstickText::UI0K, 2));
    }
}

TEST_F(LanguageTest, LanguageFileInEveryEncoding) {
    platform_.languageCode = u"0409";
    // The rows also vary the line end: CRLF, LF, CR or none after the last line. In CP950 the
    // character's second byte is 0x4E, the letter N, so the pair must be decoded as a unit. The
    // UTF-16 literals are split before the digit 0, since "\00" would be read as one octal escape
    // instead of a zero byte and a digit.
    const EncodedText cases[] = {  // text: what the file sets as the burn buttons' caption
        {bytes("\xEF\xBB\xBFKILNSTICKUI0K=\xE7\x87\x92\r\nKILNSTICKUI0B=x"), "CP1252", u"燒"},
        {bytes("\xFF\xFEK\0I\0L\0N\0S\0T\0I\0C\0K\0U\0I\0" "0\0K\0=\0\xD2\x71\n\0"), "CP1252", u"燒"},
        {bytes("\xFE\xFF\0K\0I\0L\0N\0S\0T\0I\0C\0K\0U\0I\0" "0\0K\0=\x71\xD2\0\r"), "CP1252", u"燒"},
        {bytes("KILNSTICKUI0K=\xBF\x4E\r"), "CP950", u"燒"},
        {bytes("KILNSTICKUI0K=Br\xFBler\n"), "CP1252", u"Brûler"},
    };
    for (const auto& c : cases) {
        // Opening for output truncates, so nothing of the previous case's bytes remains in the
        // file.
        writeFile("Lang0409.dat", c.bytes);
        platform_.codePage = c.codePage;
        table_ = kv::makeKilnstickLanguageTable();
        const auto choice = kv::chooseLanguage(folder_, table_);
        EXPECT_EQ(choice.languageIndex, 0);
        EXPECT_EQ(choice.languageFile, folder_ / "Lang0409.dat");
        EXPECT_EQ(text(KilnstickText::UI0K, 0), c.text) << c.codePage;
    }
}

TEST_F(LanguageTest, UnreadableOrStrangeFilesFallBackToTheCode) {
    platform_.languageCode = u"0804";
    // A folder counts as no file at all (None), while the FIFO below is something that exists but
    // cannot be used (Unreadable). In both cases the column still comes from the code, 2 for 0804.
    fs::create_directory(folder_ / "Lang0804.dat");  // a folder is no file
    auto choice = kv::chooseLanguage(folder_, table_);
    EXPECT_EQ(choice.languageIndex, 2);
    EXPECT_EQ(choice.file, kv::LanguageFile::None);

    // The name has to be free before mkfifo can create its node there.
    fs::remove(folder_ / "Lang0804.dat");
    ASSERT_EQ(mkfifo((folder_ / "Lang0804.dat").c_str(), 0600), 0);
    choice = kv::chooseLanguage(folder_, table_);
    EXPECT_EQ(choice.languageIndex, 2);
    EXPECT_EQ(choice.file, kv::LanguageFile::Unreadable);

    // A code that is no language code is never made into a path.
    fs::create_directories(folder_ / "Lang..");
    // Pasted into "Lang" + code + ".dat", the code "../x" would name exactly this file, and it
    // exists. It is also four characters long, so a check of the length alone would let it
    // through. The unchanged text and the empty path below show that it was not opened.
    writeFile("Lang../x.dat", "KILNSTICKUI0K=Go");
    platform_.languageCode = u"../x";
    choice = kv::chooseLanguage(folder_, table_);
    EXPECT_EQ(choice.languageIndex, 1);
    EXPECT_TRUE(choice.languageFile.empty());
    EXPECT_EQ(text(KilnstickText::UI0K, 0), builtIn_.text(KilnstickText::UI0K, 0));
}

// A tool that does not trust its folder passes none: no file is looked for, not even
// one beside the program's working folder.
TEST_F(LanguageTest, NoToolFolderMeansTheCodeAlone) {
    platform_.languageCode = u"0804";
    writeFile("Lang0804.dat", "KILNSTICKUI0K=Go");
    const fs::path before = fs::current_path();
    // With the working folder moved here, a relative "Lang0804.dat" would find the file just
    // written. An empty tool folder must not turn into such a relative path.
    fs::current_path(folder_);
    const auto choice = kv::chooseLanguage({}, table_);
    // Restored before the checks, so that TearDown does not delete the folder the process is
    // standing in and later tests start from the usual place.
    fs::current_path(before);
    EXPECT_EQ(choice.languageIndex, 2);
    EXPECT_EQ(choice.file, kv::LanguageFile::None);
    EXPECT_TRUE(choice.languageFile.empty());
    EXPECT_EQ(text(KilnstickText::UI0K, 0), builtIn_.text(KilnstickText::UI0K, 0));
}

}  // namespace
