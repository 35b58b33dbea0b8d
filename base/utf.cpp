/*
 * Converts text between UTF-8 and UTF-16 in both directions. Both UTF-8 readers run one loop,
 * which decodes a sequence at a time and appends it as one or two UTF-16 units; they differ only
 * in whether an ill-formed sequence stops the loop or is replaced. The opposite direction joins
 * surrogate pairs first, then encodes each character. No state is kept between calls.
 */
#include "base/utf.h"

#include <cstdint>

namespace kv {
namespace {

constexpr char16_t kReplacement = u'\uFFFD';
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The length is at least 1 even for invalid input, so a caller stepping by it always advances.
struct Decoded {
    char32_t cp;         // the character, or kInvalid
    std::size_t length;  // bytes taken: the sequence, or the maximal ill-formed subsequence
};

// The well-formed byte sequences table: the first byte fixes the length and the range of
// the second byte, which is what rules out overlong forms, surrogates and > U+10FFFF.
Decoded decodeAt(std::string_view in, std::size_t i) {
    const auto b = static_cast<uint8_t>(in[i]);
    if (b < 0x80) return {b, 1};
    int need = 0;
    char32_t cp = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1, cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, cp = b & 0x0Fu;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, cp = b & 0x07u;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {kInvalid, 1};
    }
    std::size_t length = 1;
    // The narrowed range applies to the second byte only; the loop step restores 80..BF for later
    // ones. E2 82 AC builds 2, then 0x82, then U+20AC.
    for (int k = 0; k < need; ++k, lo = 0x80, hi = 0xBF) {
        if (i + length >= in.size()) return {kInvalid, length};
        const auto c = static_cast<uint8_t>(in[i + length]);
        // The offending byte is not counted, so it is decoded afresh: E2 82 41 gives length 2, and
        // the 41 survives as "A".
        if (c < lo || c > hi) return {kInvalid, length};
        cp = (cp << 6) | (c & 0x3Fu);
        ++length;
    }
    return {cp, length};
}

void appendUnit(char32_t cp, std::u16string& out) {
    if (cp >= 0x10000) {
        // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// All of `in`, each ill-formed subsequence replaced; or false at the first of them.
bool decode(std::string_view in, bool replace, std::u16string& out) {
    // Enough for any input, since no byte yields more than one unit.
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const Decoded d = decodeAt(in, i);
        if (d.cp != kInvalid) {
            appendUnit(d.cp, out);
        } else if (replace) {
            out.push_back(kReplacement);
        } else {
            // Units decoded so far stay in the output; the strict caller drops them.
            return false;
        }
        i += d.length;
    }
    return true;
}

}  // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view bytes) {
    std::u16string out;
    if (!decode(bytes, false, out)) return std::nullopt;
    return out;
}

std::u16string utf8ToUtf16Lenient(std::string_view bytes) {
    std::u16string out;
    decode(bytes, true, out);
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Only a starting size: one unit can need three bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // Skips the low surrogate already consumed, which would otherwise be replaced as
            // unpaired.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        appendUtf8(out, cp);
    }
    return out;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace kv
