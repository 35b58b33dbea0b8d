/*
 * Maps a POSIX locale name to the language code and ANSI code page of a matching Windows system.
 * The environment supplies the name, split() cuts it into language and territory, and findLocale()
 * looks both up in one table. The two public lookups read different columns of the row found, and
 * fall back to US English and 1252 when there is none.
 */
#include "platform/linux/codepage.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace linuxplat {
namespace {

// The order of the names is their precedence. A variable set to an empty string counts as unset,
// so LC_ALL="" lets the next name decide.
std::string firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
    return "C";
}

// "zh_TW.Big5@x" -> language "zh", territory "TW".
struct LocaleParts {
    std::string language;
    std::string territory;
};

// The codeset and modifier are dropped, so zh_TW.UTF-8 still leads to page 950. Without '.' or '@'
// the search gives npos and substr keeps the whole name; "C" becomes a language with no territory.
LocaleParts split(std::string_view locale) {
    std::size_t end = locale.find_first_of(".@");
    std::string_view base = locale.substr(0, end);
    std::size_t underscore = base.find('_');
    LocaleParts parts{std::string(base.substr(0, underscore)), {}};
    if (underscore != std::string_view::npos) parts.territory = std::string(base.substr(underscore + 1));
    return parts;
}

struct LocaleRow {
    const char* language;
    const char* territory;  // nullptr: the language's default row
    // Four hexadecimal digits as text, the form in which the registry's language value is
    // answered.
    const char16_t* lcid;
    uint32_t codePage;
};

// Only Traditional (0404) and Simplified (0804) Chinese have tables of their own in the
// tools, so every Chinese locale takes one of those two codes.
constexpr LocaleRow kLocales[] = {
    {"zh", "TW", u"0404", 950}, {"zh", "HK", u"0404", 950}, {"zh", "MO", u"0404", 950},
    {"zh", "CN", u"0804", 936}, {"zh", "SG", u"0804", 936}, {"zh", nullptr, u"0804", 936},
    {"en", "US", u"0409", 1252}, {"en", "GB", u"0809", 1252}, {"en", "AU", u"0C09", 1252},
    {"en", "CA", u"1009", 1252}, {"en", nullptr, u"0409", 1252},
    {"ja", nullptr, u"0411", 932}, {"ko", nullptr, u"0412", 949},
    {"de", nullptr, u"0407", 1252}, {"fr", nullptr, u"040C", 1252}, {"es", nullptr, u"0C0A", 1252},
    {"it", nullptr, u"0410", 1252}, {"pt", "BR", u"0416", 1252}, {"pt", nullptr, u"0816", 1252},
    {"nl", nullptr, u"0413", 1252}, {"sv", nullptr, u"041D", 1252}, {"da", nullptr, u"0406", 1252},
    {"fi", nullptr, u"040B", 1252}, {"nb", nullptr, u"0414", 1252},
    {"ru", nullptr, u"0419", 1251}, {"uk", nullptr, u"0422", 1251},
    {"pl", nullptr, u"0415", 1250}, {"cs", nullptr, u"0405", 1250}, {"hu", nullptr, u"040E", 1250},
    {"el", nullptr, u"0408", 1253}, {"tr", nullptr, u"041F", 1254}, {"he", nullptr, u"040D", 1255},
    {"ar", nullptr, u"0401", 1256}, {"th", nullptr, u"041E", 874}, {"vi", nullptr, u"042A", 1258},
};

// An exact territory wins wherever its row stands, since the language's default is only remembered
// until the loop ends. en_GB returns its own row, en_NZ the default one (0409), and "C" returns
// null, which callers must handle.
const LocaleRow* findLocale(std::string_view locale) {
    LocaleParts parts = split(locale);
    const LocaleRow* languageDefault = nullptr;
    for (const auto& row : kLocales) {
        if (parts.language != row.language) continue;
        if (row.territory == nullptr) {
            if (languageDefault == nullptr) languageDefault = &row;
        } else if (parts.territory == row.territory) {
            return &row;
        }
    }
    return languageDefault;
}

}  // namespace

std::string messagesLocale() { return firstSet({"LC_ALL", "LC_MESSAGES", "LANG"}); }
std::string ctypeLocale() { return firstSet({"LC_ALL", "LC_CTYPE", "LANG"}); }

std::u16string languageCodeFor(std::string_view locale) {
    const LocaleRow* row = findLocale(locale);
    return row != nullptr ? row->lcid : u"0409";
}

uint32_t codePageFor(std::string_view locale) {
    const LocaleRow* row = findLocale(locale);
    return row != nullptr ? row->codePage : 1252;
}

}  // namespace linuxplat
