// Registry values kept in an INI file: one section per key ("HKEY_CURRENT_USER\Software\X"),
// one line per value. Keys and value names compare without regard to ASCII case, as the
// registry's do.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace linuxplat {

class IniRegistry {
public:
    explicit IniRegistry(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }
    std::optional<std::u16string> read(std::u16string_view section, std::u16string_view name) const;
    // Rewrites the whole file through a temporary beside it; false when that fails.
    bool write(std::u16string_view section, std::u16string_view name, std::u16string_view data) const;

private:
    std::filesystem::path file_;
};

// "HKEY_LOCAL_MACHINE\SYSTEM\X" from a hive prefix and a key with or without its
// leading and trailing backslashes.
std::u16string registrySection(std::u16string_view hivePrefix, std::u16string_view key);

}  // namespace linuxplat
