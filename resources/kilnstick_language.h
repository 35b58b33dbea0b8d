// Kilnstick's built-in language table: its keys in table order and their texts in
// traditional Chinese, English and simplified Chinese.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/language.h"

namespace kv {

// Rows of Kilnstick's table; KilnstickText::UI0B is the row of the key KILNSTICKUI0B.
enum class KilnstickText : uint8_t {
    UI01, UI02, UI03, UI04, UI05, UI06, UI07, UI08, UI09, UI0A,
    UI0B, UI0C, UI0D, UI0E, UI0F, UI0G, UI0H, UI0I, UI0J, UI0K,
    UI11, UI12, UI13, UI14, UI15, UI16, UI17, UI18, UI19, UI1A,
    UI1B, UI1C, UI1D,
    MSG00, MSG04, MSG05, MSG06, MSG07, MSG08, MSG09, MSG0A, MSG0B, MSG0C,
    MSG0D, MSG0E, MSG0F, MSG0G, MSG0H, MSG0I, MSG0J, MSG0K, MSG0L, MSG0M,
    MSG0N, MSG0O, MSG0P, MSG0Q, MSG0R, MSG0S, MSG0T, MSG01, MSG02, MSG03,
    // A refused tool folder.
    MSG0U,
    // The pass-through helper without its capability (%1 the helper, %2 the cause), the
    // causes, and a write-protected stick.
    MSGHELPER, MSGNOSUID, MSGNOCAP, MSGNONEWPRIVS, MSGLOCKED,
};

constexpr std::size_t kKilnstickLanguageRows = 69;
static_assert(static_cast<std::size_t>(KilnstickText::MSGLOCKED) + 1 == kKilnstickLanguageRows);

// The built-in rows, one per KilnstickText value, in the same order.
std::span<const LanguageEntry> kilnstickLanguageEntries();

// A fresh table holding the built-in texts.
LanguageTable makeKilnstickLanguageTable();

}  // namespace kv
