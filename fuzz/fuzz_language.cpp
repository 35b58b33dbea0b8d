// Language files are outside input: any bytes must decode, split and map without
// a crash, a read past a buffer or a cell over its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/language.h"
#include "platform/sim/testbench.h"
#include "resources/kilnstick_language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::StubPlatform stub;
    static platform::ScopedPlatform scoped(stub);

    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kv::LanguageTable table = kv::makeKilnstickLanguageTable();
    const auto lines = kv::splitLines(kv::decodeTextFile(bytes));
    for (const auto& line : lines) {
        if (line.find_first_of(u"\r\n") != std::u16string::npos) std::abort();
        kv::mappingLanguage(table, line, kv::kColumnTraditionalChinese);
    }
    for (std::size_t row = 0; row < table.rows(); ++row) {
        if (table.text(row, kv::kColumnTraditionalChinese).size() > kv::kLanguageTextUnits) std::abort();
        // Only column 0 is written.
        if (table.text(row, kv::kColumnEnglish) != kv::kilnstickLanguageEntries()[row].texts[kv::kColumnEnglish])
            std::abort();
    }
    return 0;
}
