// The system language and ANSI code page that a Windows system with the user's locale
// would have, and conversions between those code pages and UTF-16 through iconv.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/utf.h"
#include "platform/codepage.h"

namespace linuxplat {

// The locale name that decides messages (LC_ALL, LC_MESSAGES, LANG) or the character
// type (LC_ALL, LC_CTYPE, LANG); "C" when none is set.
std::string messagesLocale();
std::string ctypeLocale();

// "0404" for zh_TW, "0804" for zh_CN, "0409" for en_US and for anything not known.
std::u16string languageCodeFor(std::string_view locale);
// 950 for Traditional Chinese, 936 for Simplified Chinese, 1252 for most others.
uint32_t codePageFor(std::string_view locale);

using CodePage = platform::CodePage;

// UTF-8, the file system's and sysfs's text, to and from UTF-16; damaged bytes read as
// U+FFFD.
inline std::u16string fromUtf8(std::string_view text) { return kv::utf8ToUtf16Lenient(text); }
inline std::string toUtf8(std::u16string_view text) { return kv::utf16ToUtf8(text); }

}  // namespace linuxplat
