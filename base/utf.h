// UTF-8 and UTF-16 conversion for the whole tree: names from the file system, text files,
// the simulated machine's files and what the tools print.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Well-formed UTF-8 only: nothing for overlong forms, encoded surrogates, values beyond
// U+10FFFF or a cut-off sequence.
std::optional<std::u16string> utf8ToUtf16(std::string_view bytes);

// Every maximal ill-formed subsequence becomes one U+FFFD, as the Unicode standard
// recommends, so damaged text never swallows the valid text after it.
std::u16string utf8ToUtf16Lenient(std::string_view bytes);

// An unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// One character's UTF-8 bytes, as given (no check for surrogates or range).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace kv
