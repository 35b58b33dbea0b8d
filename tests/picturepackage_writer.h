// A picture package as the packing tool writes one, for the window tests: the header at
// slot 8, one directory slot per file, the file data after the directory.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace testpkg {

using PackageFile = std::pair<std::u16string, std::vector<uint8_t>>;

// idRows: device-ID rows of eight characters each (vendor ID, then product ID), at most
// fifteen, encoded as the packing tool does (each character as a pair k, v with k odd and
// v + k the character).
inline std::vector<uint8_t> picturePackage(const std::vector<PackageFile>& files,
                                           const std::vector<std::string>& idRows = {}) {
    std::vector<uint8_t> package(4096, 0);
    std::memcpy(package.data() + 2048, "PIC ", 4);
    package[2048 + 4] = static_cast<uint8_t>(files.size());
    package[2048 + 5] = static_cast<uint8_t>(idRows.size());
    for (std::size_t j = 0; j < idRows.size() && j < 15; ++j)
        for (std::size_t p = 0; p < 8 && p < idRows[j].size(); ++p) {
            const uint8_t k = static_cast<uint8_t>(2 * p + 1);
            package[2048 + 16 + 16 * j + 2 * p] = k;
            package[2048 + 16 + 16 * j + 2 * p + 1] = static_cast<uint8_t>(idRows[j][p] - k);
        }
    auto put = [&](std::size_t at, const std::u16string& text) {
        for (std::size_t k = 0; k < text.size(); ++k) {
            package[at + 2 * k] = static_cast<uint8_t>(text[k]);
            package[at + 2 * k + 1] = static_cast<uint8_t>(text[k] >> 8);
        }
    };
    auto decimal = [](std::size_t n) {
        const std::string d = std::to_string(n);
        return std::u16string(d.begin(), d.end());
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::size_t begin = package.size();
        package.insert(package.end(), files[i].second.begin(), files[i].second.end());
        put(i * 256, decimal(begin));
        put(i * 256 + 16, decimal(package.size()));
        put(i * 256 + 32, files[i].first);
    }
    return package;
}

inline std::vector<uint8_t> bytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace testpkg
