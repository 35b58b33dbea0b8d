// Language tables of both tools: fixed cells of UTF-16 text in three columns, the
// language-file reader and line parser, and the choice of the column at start.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kv {

struct PackageFile;

constexpr std::size_t kLanguageColumns = 3;
constexpr std::size_t kLanguageCellUnits = 128;                    // with the terminator
constexpr std::size_t kLanguageTextUnits = kLanguageCellUnits - 1;  // longest text of a cell

// Column numbers, as the form field `languageIndex` holds them.
constexpr uint8_t kColumnTraditionalChinese = 0;
constexpr uint8_t kColumnEnglish = 1;
constexpr uint8_t kColumnSimplifiedChinese = 2;

// Language files are small; anything larger than this is not read.
constexpr std::size_t kMaxLanguageFileBytes = 4u << 20;

// One built-in row: the key name used by language files and its three texts,
// in column order (traditional Chinese, English, simplified Chinese).
struct LanguageEntry {
    std::u16string_view key;
    std::array<std::u16string_view, kLanguageColumns> texts;
};

class LanguageTable {
public:
    // Every text longer than a cell holds is cut (see setText).
    explicit LanguageTable(std::span<const LanguageEntry> builtIn);

    std::size_t rows() const { return keys_.size(); }
    // The key name of a row; "" for an out-of-range row.
    std::u16string_view keyName(std::size_t row) const {
        return row < keys_.size() ? std::u16string_view(keys_[row]) : std::u16string_view();
    }

    // The zero-terminated text of a cell. An out-of-range row or column gives "".
    std::u16string_view text(std::size_t row, uint8_t column) const;
    template <typename Row>
        requires std::is_enum_v<Row>
    std::u16string_view text(Row row, uint8_t column) const {
        return text(static_cast<std::size_t>(row), column);
    }

    // Replaces a cell's text, cut to kLanguageTextUnits units (one less when the cut
    // would split a surrogate pair). False for an out-of-range row or column.
    bool setText(std::size_t row, uint8_t column, std::u16string_view text);

    // The row whose key name equals `key` exactly.
    std::optional<std::size_t> findKey(std::u16string_view key) const;

private:
    using Cell = std::array<char16_t, kLanguageCellUnits>;
    std::vector<std::u16string> keys_;
    std::vector<std::array<Cell, kLanguageColumns>> cells_;
};

// Applies one line of a language file (KEY=VALUE) to `column`; other lines are ignored.
void mappingLanguage(LanguageTable& table, std::u16string_view line, uint8_t column);

// Decodes a text file's bytes: UTF-8, UTF-16LE or UTF-16BE after the matching
// byte-order mark (which is dropped), otherwise the platform's ANSI code page.
std::u16string decodeTextFile(std::string_view bytes);

// Lines ending at CR, LF or CR LF; a break at the very end adds no empty line.
std::vector<std::u16string> splitLines(std::u16string_view text);

// Reads a text file as lines (decodeTextFile + splitLines). Nothing when the file
// cannot be opened or read, or is larger than maxBytes.
std::optional<std::vector<std::u16string>> readTextFileLines(const std::filesystem::path& file,
                                                             std::size_t maxBytes = kMaxLanguageFileBytes);

enum class LanguageFile : uint8_t {
    None,        // no registry code, or no file for it: the code chose the column
    Applied,     // the file's lines went into column 0, which is in use
    Unreadable,  // a file exists but could not be read: treated as absent
};

struct LanguageChoice {
    uint8_t languageIndex = kColumnEnglish;
    LanguageFile file = LanguageFile::None;
    std::u16string code;                // the system language code read, "" when none
    std::filesystem::path languageFile;  // the file looked for, empty when none
};

// The language choice at start: the system language code from the registry, then
// `toolFolder`/Lang<code>.dat into column 0 of `table` when it exists, else the code
// alone ("0404" column 0, "0804" column 2, anything else English). An empty `toolFolder`
// (one the tool does not trust) means no file is looked for.
LanguageChoice chooseLanguage(const std::filesystem::path& toolFolder, LanguageTable& table);
// The same with the language file taken from a package held in memory.
LanguageChoice chooseLanguageFromPackage(const std::vector<PackageFile>& files, LanguageTable& table);

}  // namespace kv
