// Any journal file through Slabwise's journal reader: a journal or nothing, and a journal
// read back from its own text gives the same journal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "slabwise/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const auto journal = slabwise::decodeJournal(content);
    if (!journal) return 0;
    const std::string text = slabwise::encodeJournal(*journal);
    const auto again = slabwise::decodeJournal(text);
    if (!again || !(*again == *journal)) std::abort();
    return 0;
}
