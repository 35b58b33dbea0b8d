/*
 * Reads and writes string values in an INI file, parsing the whole file anew on each call, so
 * nothing is cached between calls. Both directions go through load, which tags each line with its
 * section and unescaped name. A read returns the first match; a write changes or adds one line,
 * keeps the text of the others and replaces the file by a rename.
 */
#include "platform/linux/registry_ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/linux/codepage.h"

namespace linuxplat {
namespace {

namespace fs = std::filesystem;

// Line breaks and backslashes in names and values are escaped, so one line stays one value.
std::string escape(std::string_view text, bool name) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            // A line is split at its first '=', so only names need this escape: name "a=b" with
            // value "c=d" is stored as "a\eb=c=d".
            case '=':
                if (name) {
                    out += "\\e";
                    break;
                }
                [[fallthrough]];
            default: out += c;
        }
    }
    return out;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept. An unknown escape yields
        // its second character, which is also how a doubled backslash becomes one.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 'e' ? '=' : next;
    }
    return out;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, so the bytes of other UTF-8 characters must match exactly and
        // the locale plays no part.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

struct Line {
    std::string text;
    std::string section;  // the section the line belongs to
    std::string name;     // empty for section headers, blanks and comments
    std::size_t eq = std::string::npos;
};

// A file that cannot be opened gives no lines, which read takes as "no such value" and write as an
// empty file. Lines before the first header have an empty section.
std::vector<Line> load(const fs::path& file) {
    std::vector<Line> lines;
    std::ifstream in(file);
    std::string text, section;
    while (std::getline(in, text)) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        Line line{text, section, {}, std::string::npos};
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
            section = unescape(text.substr(1, text.size() - 2));
            line.section = section;
        } else if (std::size_t eq = text.find('='); eq != std::string::npos && eq > 0 && text[0] != ';') {
            line.name = unescape(text.substr(0, eq));
            line.eq = eq;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

std::u16string registrySection(std::u16string_view hivePrefix, std::u16string_view key) {
    while (!key.empty() && key.front() == u'\\') key.remove_prefix(1);
    while (!key.empty() && key.back() == u'\\') key.remove_suffix(1);
    // Prefix "HKEY_CURRENT_USER" with key "\Software\X\" gives "HKEY_CURRENT_USER\Software\X"; an
    // empty key gives the prefix alone.
    std::u16string section(hivePrefix);
    if (!key.empty()) section += u'\\';
    section += key;
    return section;
}

std::optional<std::u16string> IniRegistry::read(std::u16string_view section, std::u16string_view name) const {
    std::string s = toUtf8(section), n = toUtf8(name);
    for (const Line& line : load(file_))
        if (line.eq != std::string::npos && sameName(line.section, s) && sameName(line.name, n))
            return fromUtf8(unescape(std::string_view(line.text).substr(line.eq + 1)));
    return std::nullopt;
}

bool IniRegistry::write(std::u16string_view section, std::u16string_view name, std::u16string_view data) const {
    std::string s = toUtf8(section), n = toUtf8(name);
    std::string entry = escape(n, true) + "=" + escape(toUtf8(data), false);
    std::vector<Line> lines = load(file_);

    bool done = false;
    std::ptrdiff_t lastOfSection = -1;
    for (std::size_t i = 0; i < lines.size() && !done; ++i) {
        if (!sameName(lines[i].section, s)) continue;
        // Blanks and comments count as part of the section above them, so a new value goes after
        // those too. If a section occurs twice, the later one receives it.
        lastOfSection = static_cast<std::ptrdiff_t>(i);
        if (lines[i].eq != std::string::npos && sameName(lines[i].name, n)) {
            lines[i].text = entry;
            done = true;
        }
    }
    if (!done && lastOfSection >= 0) {
        lines.insert(lines.begin() + lastOfSection + 1, Line{entry, s, n, 0});
    } else if (!done) {
        lines.push_back(Line{"[" + escape(s, false) + "]", s, {}, std::string::npos});
        lines.push_back(Line{entry, s, n, 0});
    }

    std::error_code ec;
    // An error here is not checked, because the open below fails if the folder is still absent.
    fs::create_directories(file_.parent_path(), ec);
    fs::path temporary = file_;
    temporary += ".tmp" + std::to_string(::getpid());
    std::string text;
    for (const Line& line : lines) text += line.text + '\n';
    // A leftover of this name goes first (a link by itself, never its target); the file
    // is then made new, so a link planted meanwhile fails the write instead of taking it.
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::FILE* out = ::fdopen(fd, "w");
    if (out == nullptr) ::close(fd);
    const bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose must run even after a short write, to release the descriptor, and its result counts
    // because buffered data may only reach the file then.
    if (out == nullptr || std::fclose(out) != 0 || !written) {
        fs::remove(temporary, ec);
        return false;
    }
    // The temporary lies in the same folder, so the rename swaps the file in one step and a reader
    // sees either the old content or the new.
    fs::rename(temporary, file_, ec);
    if (!ec) return true;
    fs::remove(temporary, ec);
    return false;
}

}  // namespace linuxplat
