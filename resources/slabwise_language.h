// Slabwise's built-in language table: its keys in table order and their texts in
// traditional Chinese, English and simplified Chinese.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/language.h"

namespace kv {

// Rows of Slabwise's table; SlabwiseText::UI0B is the row of the key SLABWISEUI0B.
enum class SlabwiseText : uint8_t {
    UI01, UI02, UI03, UI04, UI05, UI06, UI07, UI08, UI09, UI0A,
    UI0B, UI0C, UI0D, UI0Y, UI0E, UI0F, UI0G, UI0H, UI0I, UI0J,
    UI0K, UI0L, UI0M, UI0N, UI0O, UI0P, UI0Q, UI0R, UI0S, UI0T,
    UI0U, UI0V, UI0W, UI0X, UI0Z, UI10, UI11, UI12,
    MSG1, MSG2, MSG3, MSG4, MSG5, MSG6, MSG7, MSG8, MSG9, MSGA,
    MSGB, MSGC, MSGD, MSGE, MSGF, MSGG, MSGH, MSGI, MSGJ, MSGK,
    MSGL, MSGM,
    // Texts of the safety checks, behind the rows the language files have always had.
    MSGN, MSGO, UI13,
    // A refused tool folder.
    MSGZ,
    // Reports of failed writes and of unfinished layout changes.
    MSGP, MSGQ, MSGR, MSGS, MSGT, MSGU, MSGV, MSGW, MSGX, MSGY, MSH1,
    // The pass-through helper without its capability (%1 the helper, %2 the cause), the
    // causes, and a write-protected stick.
    MSGHELPER, MSGNOSUID, MSGNOCAP, MSGNONEWPRIVS, MSGLOCKED,
};

constexpr std::size_t kSlabwiseLanguageRows = 80;
static_assert(static_cast<std::size_t>(SlabwiseText::MSGLOCKED) + 1 == kSlabwiseLanguageRows);

// The built-in rows, one per SlabwiseText value, in the same order.
std::span<const LanguageEntry> slabwiseLanguageEntries();

// A fresh table holding the built-in texts.
LanguageTable makeSlabwiseLanguageTable();

}  // namespace kv
