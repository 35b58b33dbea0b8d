// The text of a fixed UTF-16 record field, up to its terminator or its end.
#pragma once

#include <cstddef>
#include <string>

namespace fieldtext {

inline std::u16string text(const char16_t* field, std::size_t units) {
    std::size_t n = 0;
    while (n < units && field[n] != 0) ++n;
    return std::u16string(field, n);
}
template <std::size_t N>
std::u16string text(const char16_t (&field)[N]) {
    return text(field, N);
}

}  // namespace fieldtext
