#include "common/language.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "common/picturepackage.h"
#include "base/utf.h"
#include "platform/platform.h"

namespace kv {
namespace {

constexpr std::u16string_view kLanguageKey = u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language\\";
constexpr std::u16string_view kLanguageValue = u"Default";
// The language value is read into a 10-byte buffer: four units and the terminator; a longer
// value does not fit and is not used.
constexpr std::size_t kLanguageCodeUnits = 4;

constexpr bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

// Cuts control characters as well as spaces, since everything up to U+0020 goes; wider blanks such
// as U+3000 stay.
std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && s.front() <= u' ') s.remove_prefix(1);
    while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);
    return s;
}

// Upper-casing only matters for matching against ASCII key names, so only the
// characters whose upper case is ASCII are mapped; a locale's own rules (Turkish
// dotted i) must not make "kilnstick" miss its key.
constexpr char16_t upperForKey(char16_t u) {
    if (u >= u'a' && u <= u'z') return static_cast<char16_t>(u - u'a' + u'A');
    if (u == u'\u0131') return u'I';  // dotless i
    if (u == u'\u017F') return u'S';  // long s
    return u;
}

void appendUtf16(std::string_view in, bool bigEndian, std::u16string& out) {
    out.reserve(out.size() + in.size() / 2 + 1);
    for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
        const auto a = static_cast<uint8_t>(in[i]), b = static_cast<uint8_t>(in[i + 1]);
        out.push_back(static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a));
    }
    if (in.size() % 2 != 0) out.push_back(u'\uFFFD');  // a lone last byte
}

// An empty code passes too, and then the file name is Lang.dat.
bool usableAsFileNamePart(std::u16string_view code) {
    return std::all_of(code.begin(), code.end(), [](char16_t u) {
        return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
    });
}

}  // namespace

// cells_ gets its full size first because setText refuses rows beyond it. Keys are added in the
// same order, so an index from findKey is also the row in cells_.
LanguageTable::LanguageTable(std::span<const LanguageEntry> builtIn) : cells_(builtIn.size()) {
    keys_.reserve(builtIn.size());
    for (std::size_t row = 0; row < builtIn.size(); ++row) {
        keys_.emplace_back(builtIn[row].key);
        for (uint8_t column = 0; column < kLanguageColumns; ++column) setText(row, column, builtIn[row].texts[column]);
    }
}

// The view points into the table, so a later setText on the same cell changes what it shows.
std::u16string_view LanguageTable::text(std::size_t row, uint8_t column) const {
    if (row >= cells_.size() || column >= kLanguageColumns) return {};
    const Cell& cell = cells_[row][column];
    return {cell.data(), static_cast<std::size_t>(std::find(cell.begin(), cell.end(), u'\0') - cell.begin())};
}

bool LanguageTable::setText(std::size_t row, uint8_t column, std::u16string_view text) {
    if (row >= cells_.size() || column >= kLanguageColumns) return false;
    if (text.size() > kLanguageTextUnits) {
        text = text.substr(0, kLanguageTextUnits);
        // The cut may fall inside a surrogate pair; its first half is dropped rather than stored
        // alone.
        if (isHighSurrogate(text.back())) text.remove_suffix(1);
    }
    Cell& cell = cells_[row][column];
    // Clears the rest of a longer old text, which text() would otherwise return behind the new
    // one.
    cell.fill(u'\0');
    std::copy(text.begin(), text.end(), cell.begin());
    return true;
}

// Exact comparison; with duplicate keys the first row wins.
std::optional<std::size_t> LanguageTable::findKey(std::u16string_view key) const {
    const auto it = std::find(keys_.begin(), keys_.end(), key);
    if (it == keys_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - keys_.begin());
}

void mappingLanguage(LanguageTable& table, std::u16string_view line, uint8_t column) {
    // Only the first "=" splits the line, so a value may contain more of them.
    const std::size_t eq = line.find(u'=');
    // A key needs at least two characters before the "=" (its 1-based position > 2).
    if (eq == std::u16string_view::npos || eq < 2) return;
    const std::u16string_view rawKey = trim(line.substr(0, eq));
    std::u16string_view value = trim(line.substr(eq + 1));
    // Emptiness is judged before the quotes go, so that "" stores an empty text.
    if (rawKey.empty() || value.empty()) return;
    // At most one quote goes from each end, after trimming, so blanks inside the quotes survive. A
    // value of a single quote is empty after this step, hence the check before back().
    if (value.front() == u'"') value.remove_prefix(1);
    if (!value.empty() && value.back() == u'"') value.remove_suffix(1);

    std::u16string key(rawKey);
    std::transform(key.begin(), key.end(), key.begin(), upperForKey);
    // Unknown keys are ignored; if a key is repeated, its last line wins.
    if (const auto row = table.findKey(key)) table.setText(*row, column, value);
}

// The byte order mark selects the decoding and is removed, so it can't stick to the first key.
// Unmarked bytes, even UTF-8 ones, go through the ANSI conversion.
std::u16string decodeTextFile(std::string_view bytes) {
    std::u16string text;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        text = utf8ToUtf16Lenient(bytes.substr(3));
    } else if (bytes.starts_with("\xFF\xFE")) {
        appendUtf16(bytes.substr(2), false, text);
    } else if (bytes.starts_with("\xFE\xFF")) {
        appendUtf16(bytes.substr(2), true, text);
    } else if (!bytes.empty()) {
        text = platform::current().ansiToWide(bytes);
    }
    return text;
}

std::vector<std::u16string> splitLines(std::u16string_view text) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'\r' && text[i] != u'\n') continue;
        lines.emplace_back(text.substr(start, i - start));
        // CR LF counts as one break: in "a\r\nb" the CR is at 1, i moves to 2 and the next line
        // starts at 3.
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::optional<std::vector<std::u16string>> readTextFileLines(const std::filesystem::path& file,
                                                             std::size_t maxBytes) {
    std::error_code ec;
    // Only regular files: opening a pipe or a device could block or never end.
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char chunk[16384];
    // The last, short read fails but still delivers bytes, which gcount reveals.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > maxBytes) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return splitLines(decodeTextFile(bytes));
}

namespace {

// What a language file source gives for a name: nothing when there is no such file,
// else its lines (nothing when it cannot be read).
struct FoundFile {
    bool exists = false;
    std::optional<std::vector<std::u16string>> lines;
    std::filesystem::path path;
};

template <typename Find>
LanguageChoice chooseWith(LanguageTable& table, Find find) {
    LanguageChoice choice;
    const auto value = platform::current().readRegistryString(platform::Hive::LocalMachine, kLanguageKey,
                                                              kLanguageValue);
    if (!value || value->size() > kLanguageCodeUnits) return choice;
    // The value is read as a zero-terminated text.
    choice.code = value->substr(0, value->find(u'\0'));

    // A code that could not be a language code never becomes part of a path.
    if (usableAsFileNamePart(choice.code)) {
        const FoundFile found = find(u"Lang" + choice.code + u".dat");
        choice.languageFile = found.path;
        if (found.exists) {
            if (found.lines) {
                choice.languageIndex = kColumnTraditionalChinese;
                choice.file = LanguageFile::Applied;
                for (const auto& line : *found.lines) mappingLanguage(table, line, kColumnTraditionalChinese);
                return choice;
            }
            choice.file = LanguageFile::Unreadable;
        }
    }
    if (choice.code == u"0404") choice.languageIndex = kColumnTraditionalChinese;
    else if (choice.code == u"0804") choice.languageIndex = kColumnSimplifiedChinese;
    return choice;
}

}  // namespace

LanguageChoice chooseLanguage(const std::filesystem::path& toolFolder, LanguageTable& table) {
    return chooseWith(table, [&](const std::u16string& name) {
        FoundFile found;
        if (toolFolder.empty()) return found;
        found.path = packageFilePath(toolFolder, name);
        std::error_code ec;
        const auto status = std::filesystem::status(found.path, ec);
        found.exists = !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
        if (found.exists) found.lines = readTextFileLines(found.path);
        return found;
    });
}

LanguageChoice chooseLanguageFromPackage(const std::vector<PackageFile>& files, LanguageTable& table) {
    return chooseWith(table, [&](const std::u16string& name) {
        FoundFile found;
        const PackageFile* file = findPackageFile(files, name);
        if (file == nullptr) return found;
        found.exists = true;
        found.path = std::filesystem::path(file->name);
        if (file->bytes.size() <= kMaxLanguageFileBytes)
            found.lines = splitLines(decodeTextFile(
                std::string_view(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size())));
        return found;
    });
}

}  // namespace kv
