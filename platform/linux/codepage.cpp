#include "platform/linux/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace linuxplat {
namespace {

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

std::string iconvName(uint32_t codePage) { return "CP" + std::to_string(codePage); }

constexpr char16_t kReplacementChar = 0xFFFD;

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

struct CodePage::Converters {
    iconv_t toWide = reinterpret_cast<iconv_t>(-1);
    iconv_t toAnsi = reinterpret_cast<iconv_t>(-1);
};

CodePage::CodePage(uint32_t codePage) : number_(codePage), c_(std::make_unique<Converters>()) {
    std::string name = codePage == 65001 ? "UTF-8" : iconvName(codePage);
    c_->toWide = iconv_open("UTF-16LE", name.c_str());
    c_->toAnsi = iconv_open(name.c_str(), "UTF-16LE");
}

CodePage::~CodePage() {
    if (c_->toWide != reinterpret_cast<iconv_t>(-1)) iconv_close(c_->toWide);
    if (c_->toAnsi != reinterpret_cast<iconv_t>(-1)) iconv_close(c_->toAnsi);
}

bool CodePage::usable() const {
    return c_->toWide != reinterpret_cast<iconv_t>(-1) && c_->toAnsi != reinterpret_cast<iconv_t>(-1);
}

std::u16string CodePage::toWide(std::string_view bytes) {
    std::u16string out;
    if (c_->toWide == reinterpret_cast<iconv_t>(-1)) {
        for (unsigned char b : bytes) out.push_back(b < 0x80 ? b : kReplacementChar);
        return out;
    }
    iconv(c_->toWide, nullptr, nullptr, nullptr, nullptr);
    std::vector<char16_t> buffer(bytes.size() + 4);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* outPtr = reinterpret_cast<char*>(buffer.data());
        std::size_t outLeft = buffer.size() * sizeof(char16_t);
        std::size_t rc = iconv(c_->toWide, &in, &inLeft, &outPtr, &outLeft);
        int error = errno;
        out.append(buffer.data(), (buffer.size() * sizeof(char16_t) - outLeft) / sizeof(char16_t));
        if (rc != static_cast<std::size_t>(-1)) break;
        if (error == E2BIG) continue;
        // A byte that is no character of the code page, or a lead byte cut off at the end.
        // Code page 1252 passes its five unassigned bytes through as Windows does.
        auto byte = static_cast<unsigned char>(*in);
        out.push_back(number_ == 1252 && byte >= 0x80 && byte < 0xA0 ? byte : kReplacementChar);
        ++in;
        --inLeft;
        iconv(c_->toWide, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

std::string CodePage::toAnsi(std::u16string_view text) {
    std::string out;
    if (c_->toAnsi == reinterpret_cast<iconv_t>(-1)) {
        for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        return out;
    }
    iconv(c_->toAnsi, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> buffer(text.size() * 4 + 8);
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
    std::size_t inLeft = text.size() * sizeof(char16_t);
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        std::size_t rc = iconv(c_->toAnsi, &in, &inLeft, &outPtr, &outLeft);
        int error = errno;
        out.append(buffer.data(), buffer.size() - outLeft);
        if (rc != static_cast<std::size_t>(-1)) break;
        if (error == E2BIG) continue;
        // Not representable, or an unpaired surrogate: one '?' for the character.
        out.push_back('?');
        char16_t unit;
        std::memcpy(&unit, in, sizeof unit);
        std::size_t skip = sizeof(char16_t);
        if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 4) {
            char16_t next;
            std::memcpy(&next, in + 2, sizeof next);
            if (next >= 0xDC00 && next <= 0xDFFF) skip = 4;
        }
        skip = std::min(skip, inLeft);
        in += skip;
        inLeft -= skip;
        iconv(c_->toAnsi, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

}  // namespace linuxplat
