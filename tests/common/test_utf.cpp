#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/utf.h"

namespace {

struct Decoding {
    std::string bytes;
    std::optional<std::u16string> text;  // nothing: not UTF-8
};

TEST(Utf, StrictDecodeTakesOnlyWellFormedUtf8) {
    // The valid rows sit on the edges of each sequence length; the refused ones lie just beyond an
    // edge or break off early.
    const Decoding cases[] = {
        {"", u""},
        {"a/b c", u"a/b c"},
        {"\xC2\x80\xDF\xBF", u"\u0080\u07FF"},
        {"\xE0\xA0\x80\xE5\xAE\x8C\xEF\xBF\xBF", u"\u0800\u5B8C\uFFFF"},
        {"\xF0\x90\x80\x80\xF0\x9F\x94\xA5\xF4\x8F\xBF\xBF", u"\U00010000\U0001F525\U0010FFFF"},
        {"\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},  // either side of the surrogates
        {"\xC0\xAF", std::nullopt},                      // overlong '/'
        {"\xC1\xBF", std::nullopt},
        {"\xE0\x9F\xBF", std::nullopt},
        {"\xF0\x8F\xBF\xBF", std::nullopt},
        {"\xED\xA0\x80", std::nullopt},  // U+D800
        {"\xED\xBF\xBF", std::nullopt},  // U+DFFF
        {"\xED\xA0\xBD\xED\xB4\xA5", std::nullopt},  // a surrogate pair, each half encoded
        {"\xF4\x90\x80\x80", std::nullopt},          // U+110000
        {"\xF5\x80\x80\x80", std::nullopt},
        {"\xFF", std::nullopt},
        {"a\x80", std::nullopt},  // a lone continuation byte
        {"a\xC3", std::nullopt},  // cut off
        {"\xE5\xAE", std::nullopt},
        {"\xF0\x9F\x94", std::nullopt},
        {"\xE5" "a\x8C", std::nullopt},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::utf8ToUtf16(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(Utf, LenientDecodeReplacesEachMaximalIllFormedSubsequence) {
    // A replacement stands for the longest beginning that could still have become a character: F1
    // 80 80 is cut after three good bytes and gives one, while E0 80 80 fails at its second byte
    // and gives three. Literals are split before letters such as b because a hex escape would
    // swallow them as digits.
    const struct {
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"K=\xE5\xAE\x8C\xF0\x9F\x94\xA5", u"K=完\U0001F525"},
        // The Unicode standard's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},      // overlong: no valid prefix, so one per byte
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80" "x", u"\uFFFD\uFFFD\uFFFDx"},  // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xE5\xAE" "b", u"\uFFFDb"},                 // a cut prefix is one character
        {"\xF0\x9F\x94", u"\uFFFD"},
        {"\xF0\x9F\x94\xE5\xAE\x8C", u"\uFFFD完"},
        {"\xFE\xFF", u"\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::utf8ToUtf16Lenient(c.bytes), c.text) << testing::PrintToString(c.bytes);
        if (auto strict = kv::utf8ToUtf16(c.bytes)) {
            EXPECT_EQ(*strict, c.text);
        }
    }
}

TEST(Utf, EncodesAndReplacesUnpairedSurrogates) {
    // Together the two are U+1F525. In high, high, low the first is replaced and the second still
    // finds its partner.
    const char16_t high = 0xD83D, low = 0xDD25;
    const struct {
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {u"", ""},
        {u"a\u0080\u07FF\u0800\uFFFF", "a\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {u"\U00010000\U0001F525\U0010FFFF", "\xF0\x90\x80\x80\xF0\x9F\x94\xA5\xF4\x8F\xBF\xBF"},
        {std::u16string{high}, "\xEF\xBF\xBD"},
        {std::u16string{low, high}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // the wrong order is no pair
        {std::u16string{u'x', high, u'y', low}, "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
        {std::u16string{high, high, low}, "\xEF\xBF\xBD\xF0\x9F\x94\xA5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::utf16ToUtf8(c.text), c.bytes) << testing::PrintToString(c.bytes);
        // What comes out is always well-formed.
        EXPECT_TRUE(kv::utf8ToUtf16(c.bytes));
    }
}

}  // namespace
