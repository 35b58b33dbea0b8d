// Any registry file through the INI reader: every read ends with a value or none, and a
// value written is read back as written, whatever the file held before.
//
// Input: [section length][name length][section][name][value length, big-endian 16-bit]
// [value, UTF-8][file content]. The section and name take the letters, digits, spaces and
// backslashes the programs' keys use.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/utf.h"
#include "platform/linux/registry_ini.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::u16string keyText(const uint8_t* data, std::size_t n) {
    static const char kAlphabet[] = "ABCXYZabcxyz019 \\_";
    std::u16string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char16_t>(kAlphabet[data[i] % (sizeof kAlphabet - 1)]);
    return out;
}

const std::filesystem::path& scratchFile() {
    static const std::filesystem::path file = [] {
        char pattern[] = "/tmp/kv-fuzz-ini-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        static const std::filesystem::path made(pattern);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return made / "registry.ini";
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const std::size_t sectionLength = data[0] % 40, nameLength = data[1] % 20 + 1;
    std::size_t at = 2;
    if (size < at + sectionLength + nameLength + 2) return 0;
    const std::u16string section = keyText(data + at, sectionLength);
    at += sectionLength;
    const std::u16string name = keyText(data + at, nameLength);
    at += nameLength;
    const std::size_t valueLength = std::min<std::size_t>(data[at] << 8 | data[at + 1], size - at - 2);
    at += 2;
    const std::u16string value =
        kv::utf8ToUtf16Lenient(std::string_view(reinterpret_cast<const char*>(data + at), valueLength));
    at += valueLength;

    const std::filesystem::path& file = scratchFile();
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + at), static_cast<std::streamsize>(size - at));
    const linuxplat::IniRegistry registry(file);
    const std::optional<std::u16string> before = registry.read(u"Other", u"Value");
    registry.read(section, name);
    check(registry.write(section, name, value));
    check(registry.read(section, name) == value);
    check(registry.read(u"Other", u"Value") == before);  // no key of the alphabet is this one
    return 0;
}
