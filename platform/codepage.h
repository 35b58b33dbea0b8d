// Conversion between a Windows ANSI code page and UTF-16 through iconv, as both the real
// and the simulated platform answer it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Converts between one code page and UTF-16. Bytes that are not valid in the code page
// become U+FFFD; characters it cannot hold become '?'. Never throws.
class CodePage {
public:
    explicit CodePage(uint32_t codePage);
    ~CodePage();
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    uint32_t number() const { return number_; }
    bool usable() const;
    std::u16string toWide(std::string_view bytes);
    std::string toAnsi(std::u16string_view text);

private:
    struct Converters;
    uint32_t number_;
    std::unique_ptr<Converters> c_;
};

}  // namespace platform
