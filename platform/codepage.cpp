/*
 * Converts text between one code page and UTF-16 by running iconv in a loop that turns each
 * failure into a substitute character. The constructor opens one descriptor for each direction,
 * both conversions test theirs before use, and the destructor closes them. A conversion resets its
 * descriptor, fills a buffer, appends it to the result and then deals with whatever stopped iconv.
 * Descriptors keep state during a conversion, so two threads must not share an object. Where a
 * descriptor could not be opened, ASCII still passes.
 */
#include "platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// glibc knows the Windows pages by their Windows numbers.
std::string iconvName(uint32_t codePage) { return codePage == 65001 ? "UTF-8" : "CP" + std::to_string(codePage); }

constexpr char16_t kReplacementChar = 0xFFFD;

}  // namespace

struct CodePage::Converters {
    // iconv_open reports failure as -1, not as null, so -1 marks a direction that is not open.
    iconv_t toWide = reinterpret_cast<iconv_t>(-1);
    iconv_t toAnsi = reinterpret_cast<iconv_t>(-1);
};

CodePage::CodePage(uint32_t codePage) : number_(codePage), c_(std::make_unique<Converters>()) {
    std::string name = iconvName(codePage);
    // Naming the byte order keeps iconv from writing a byte order mark or expecting one.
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
    // An estimate, not a limit: when the output does not fit, E2BIG empties the buffer into the
    // result and the loop goes on from where iconv stopped.
    std::vector<char16_t> buffer(bytes.size() + 4);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* outPtr = reinterpret_cast<char*>(buffer.data());
        std::size_t outLeft = buffer.size() * sizeof(char16_t);
        std::size_t rc = iconv(c_->toWide, &in, &inLeft, &outPtr, &outLeft);
        // Saved at once, because the append below may allocate and change errno.
        int error = errno;
        out.append(buffer.data(), (buffer.size() * sizeof(char16_t) - outLeft) / sizeof(char16_t));
        if (rc != static_cast<std::size_t>(-1)) break;
        if (error == E2BIG) continue;
        // A byte that is no character of the code page, or a lead byte cut off at the end.
        // Code page 1252 passes its five unassigned bytes through as Windows does.
        auto byte = static_cast<unsigned char>(*in);
        out.push_back(number_ == 1252 && byte >= 0x80 && byte < 0xA0 ? byte : kReplacementChar);
        // One byte is dropped, not a pair, so a good character right after a stray lead byte is
        // still read.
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
        // Copied out with memcpy because the input is walked as bytes.
        char16_t unit;
        std::memcpy(&unit, in, sizeof unit);
        std::size_t skip = sizeof(char16_t);
        // A whole surrogate pair is skipped together: D83D DE00 gives one '?' and moves on 4
        // bytes, while D83D followed by a letter moves on 2 and keeps the letter.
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

}  // namespace platform
