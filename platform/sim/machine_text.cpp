/*
 * Turns the machine's text files into structures and back, and holds the file reading and
 * replacing they go through. Descriptions and settings are first cut into trimmed, numbered
 * key/value lines; each value is then checked, and the first bad one ends the parse with a message
 * that names its line. Registry text has its own section format, and lines that don't fit it are
 * skipped. The formatters write the form the matching parser reads, and faults use one text form
 * in both directions, so a new key or fault needs both sides. The functions share no state.
 */
#include "platform/sim/machine_text.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

// Removes the carriage return too, so files with Windows line ends read the same. The result is a
// view into the caller's text and lives no longer than that.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A null pointer means that the caller doesn't want the message; the failure itself is told by the
// return value.
void fail(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
}

// Reads decimal, or hexadecimal after 0x: "0x1F" gives 31. T sets the range, so 256 as a uint8_t
// is refused rather than cut down.
template <typename T>
std::optional<T> parseNumber(std::string_view s) {
    s = trim(s);
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // The whole text has to be used up: "12x" stops at the x and is refused, as is a bare "0x",
    // which is too short for the prefix rule and stops after its zero.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Takes exactly four hexadecimal digits without a prefix, the form hex4 writes. "12" is too short,
// and "0x12" has the right length but stops at the x.
std::optional<uint16_t> parseHex16(std::string_view s) {
    s = trim(s);
    if (s.size() != 4) return std::nullopt;
    uint16_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + 4, value, 16);
    if (ec != std::errc() || end != s.data() + 4) return std::nullopt;
    return value;
}

// Only these two lower-case words count; "Yes" or "1" are refused instead of guessed at.
std::optional<bool> parseYesNo(std::string_view s) {
    s = trim(s);
    if (s == "yes") return true;
    if (s == "no") return false;
    return std::nullopt;
}

// Splits at runs of blanks and tabs, so no empty words come out. The words are views into s and
// must not outlive it.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// An empty text passes, so callers that need some content check that themselves.
bool printableAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    return true;
}

// An empty serial passes on purpose of the format: loadDevice makes one from the folder name in
// that case.
bool serialAllowed(std::string_view s) {
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

// The prefix is needed for the way back, as parseNumber would take bare digits as decimal: 16 is
// written as 0x10, which reads as 16 again.
std::string hex2(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

// "key = value" lines; '#' starts a comment line.
struct Line {
    // Counted from 1, with blank and comment lines included, so it matches what an editor shows.
    int number;
    // Both views point into the content given to splitLines, which has to stay alive while the
    // lines are used.
    std::string_view key;
    std::string_view value;
};

// Gives the key/value lines in file order, duplicates included. One line without an equals sign
// fails the whole text.
std::optional<std::vector<Line>> splitLines(std::string_view content, std::string* error) {
    std::vector<Line> out;
    int number = 0;
    size_t pos = 0;
    // The position may equal the size, which yields one last empty line after a final newline; it
    // is skipped below. Then pos goes past the size and the loop ends.
    while (pos <= content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = trim(content.substr(pos, end - pos));
        ++number;
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        // The first equals sign splits, so "image = /a=b.iso" keeps the second one in its value.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            fail(error, "line " + std::to_string(number) + ": expected key = value");
            return std::nullopt;
        }
        // Empty keys and values get through; the parsers decide which of them they accept.
        out.push_back({number, trim(line.substr(0, eq)), trim(line.substr(eq + 1))});
    }
    return out;
}

std::string unknownKey(const Line& line) {
    return "line " + std::to_string(line.number) + ": unknown key \"" + std::string(line.key) + "\"";
}

std::string badValue(const Line& line) {
    return "line " + std::to_string(line.number) + ": bad value for " + std::string(line.key) + ": \"" +
           std::string(line.value) + "\"";
}

// The word "auto" stands for the marker kAutoPort, and portText turns it back. A written number
// has to be a real port from 0 to 7; port is changed only on success.
bool parsePort(std::string_view v, int& port) {
    if (trim(v) == "auto") {
        port = kAutoPort;
        return true;
    }
    auto n = parseNumber<int>(v);
    if (!n || *n < 0 || *n > 7) return false;
    port = *n;
    return true;
}

std::string portText(int port) { return port == kAutoPort ? "auto" : std::to_string(port); }

// The letters a device's volumes may take: D to Z (C is the system disk's).
bool parseLetter(std::string_view v, char16_t& letter) {
    // Takes one upper-case letter and leaves the target alone otherwise.
    v = trim(v);
    if (v.size() != 1 || v[0] < 'D' || v[0] > 'Z') return false;
    letter = static_cast<char16_t>(v[0]);
    return true;
}

}  // namespace

// A number directly followed by an optional unit: "64MiB" gives 64 << 20 = 67,108,864 and "8s", in
// sectors, gives 4096. A blank before the unit is refused, because it becomes part of the unit.
std::optional<uint64_t> parseSize(std::string_view text) {
    text = trim(text);
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    // Only decimal digits are passed on, so "0x10" is split into "0" and the unknown unit "x10"
    // and refused.
    auto number = parseNumber<uint64_t>(text.substr(0, digits));
    if (!number) return std::nullopt;
    std::string_view unit = text.substr(digits);
    unsigned shift = 0;
    if (unit.empty() || unit == "B") shift = 0;
    else if (unit == "s") shift = 9;
    else if (unit == "KiB") shift = 10;
    else if (unit == "MiB") shift = 20;
    else if (unit == "GiB") shift = 30;
    else if (unit == "TiB") shift = 40;
    else return std::nullopt;
    // Refuses sizes whose shift would lose high bits. For TiB the limit is UINT64_MAX >> 40 =
    // 16,777,215.
    if (shift != 0 && *number > (UINT64_MAX >> shift)) return std::nullopt;
    return *number << shift;
}

// Adds one fault line to faults. A second line of the same kind replaces the first, and a refused
// line changes nothing, because values are stored only after all checks.
bool addFaultText(StickFaults& faults, std::string_view text, std::string* error) {
    auto w = words(text);
    // Always returns false, so each check can report its reason and leave in one statement.
    auto bad = [&](const char* why) {
        fail(error, std::string("bad fault \"") + std::string(trim(text)) + "\": " + why);
        return false;
    };
    if (w.empty()) return bad("empty");
    auto count = [&](std::string_view s) { return parseNumber<uint32_t>(s); };
    // "for TRIES" at the end: the fault recovers after failing that many tries.
    std::optional<uint32_t> tries;
    // Three words at least, so that the fault's own word remains once the two are cut off.
    // "fail-read 1 5 for 3" gives 3 tries and leaves "fail-read 1 5" for the code below.
    if (w.size() >= 3 && w[w.size() - 2] == "for") {
        tries = count(w.back());
        if (!tries || *tries == 0) return bad("for TRIES takes a number of tries from 1");
        // These faults have no count of failed tries, so a limit on them would be silently lost.
        if (w[0] == "unplug-after" || w[0] == "no-inquiry" || w[0] == "short-reads") return bad("it fails no tries");
        w.resize(w.size() - 2);
    }
    if (w[0] == "fail-write" || w[0] == "fail-read") {
        if (w.size() != 3) return bad("expected AREA N");
        auto area = parseNumber<uint8_t>(w[1]);
        auto n = count(w[2]);
        if (!area || !n) return bad("expected AREA N");
        // Both directions share one syntax. "fail-write 2 10 for 3" sets area 2, 10 pieces and 3
        // tries; without the "for" part, tries is empty and clears a limit left by an earlier
        // line.
        bool write = w[0] == "fail-write";
        (write ? faults.failWrites : faults.failReads) = StickFaults::AreaFault{*area, *n};
        (write ? faults.writeTries : faults.readTries) = tries;
        return true;
    }
    if (w[0] == "fail-subcode") {
        if (w.size() != 2 && w.size() != 3) return bad("expected [TAG] CODE");
        StickFaults::SubCodeFault f;
        // The tag is optional, so the number of words tells the two forms apart. Without one it
        // stays empty, and faultTexts then leaves it out.
        if (w.size() == 3) {
            if (w[1] != "P.M." && w[1] != "NFTL" && w[1] != "INQU") return bad("TAG is P.M., NFTL or INQU");
            f.tag = std::string(w[1]);
        }
        // The code is the last word in both forms, as a decimal or 0x number up to 255.
        auto code = parseNumber<uint8_t>(w.back());
        if (!code) return bad("CODE is a byte, e.g. 0x02");
        f.subCode = *code;
        faults.failSubCode = f;
        faults.subCodeTries = tries;
        return true;
    }
    if (w[0] == "short-reads") {
        if (w.size() != 2 && w.size() != 3) return bad("expected [TAG] BYTES");
        StickFaults::ShortReadFault f;
        if (w.size() == 3) {
            if (w[1] != "P.M." && w[1] != "NFTL" && w[1] != "INQU") return bad("TAG is P.M., NFTL or INQU");
            f.tag = std::string(w[1]);
        }
        auto bytes = count(w.back());
        if (!bytes || *bytes == 0) return bad("BYTES is a number from 1");
        f.bytes = *bytes;
        faults.shortReads = f;
        return true;
    }
    if (w[0] == "no-inquiry") {
        if (w.size() != 1) return bad("takes no value");
        faults.noInquiry = true;
        return true;
    }
    if (w[0] == "timeout-after" || w[0] == "unplug-after") {
        if (w.size() != 2 || !count(w[1])) return bad("expected N");
        // Only the timeout can recover after some tries; the "for" part was already refused for
        // unplug-after.
        if (w[0] == "timeout-after") {
            faults.timeoutAfter = *count(w[1]);
            faults.timeoutTries = tries;
        } else {
            faults.unplugAfter = *count(w[1]);
        }
        return true;
    }
    return bad("unknown fault");
}

// Writes each fault that is set as a line addFaultText can read, in a fixed order. reload compares
// these lists to notice changed faults, so a fault property that isn't written here would go
// unnoticed there.
std::vector<std::string> faultTexts(const StickFaults& f) {
    std::vector<std::string> out;
    auto tries = [](const std::optional<uint32_t>& t) { return t ? " for " + std::to_string(*t) : std::string(); };
    if (f.failWrites)
        out.push_back("fail-write " + std::to_string(f.failWrites->area) + " " +
                      std::to_string(f.failWrites->afterPieces) + tries(f.writeTries));
    if (f.failReads)
        out.push_back("fail-read " + std::to_string(f.failReads->area) + " " + std::to_string(f.failReads->afterPieces) +
                      tries(f.readTries));
    if (f.failSubCode)
        out.push_back("fail-subcode " + (f.failSubCode->tag.empty() ? "" : f.failSubCode->tag + " ") +
                      hex2(f.failSubCode->subCode) + tries(f.subCodeTries));
    if (f.noInquiry) out.push_back("no-inquiry");
    if (f.timeoutAfter) out.push_back("timeout-after " + std::to_string(*f.timeoutAfter) + tries(f.timeoutTries));
    if (f.unplugAfter) out.push_back("unplug-after " + std::to_string(*f.unplugAfter));
    if (f.shortReads)
        out.push_back("short-reads " + (f.shortReads->tag.empty() ? "" : f.shortReads->tag + " ") +
                      std::to_string(f.shortReads->bytes));
    return out;
}

namespace text {

// Each byte becomes one UTF-16 unit, which is right for ASCII only; other text has to go through
// fromUtf8.
std::u16string fromAscii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Folds A to Z and nothing else, so the result doesn't depend on the locale, and accented letters
// match only in the same case.
bool equalsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::optional<std::string> readFile(const std::filesystem::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(error, "cannot read " + path.string() + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // The input stream is asked, not ss: an empty file sets the fail state on ss because nothing
    // was inserted, yet it is a good read and returns an empty string.
    if (in.bad()) {
        fail(error, "cannot read " + path.string());
        return std::nullopt;
    }
    return ss.str();
}

// Writes a temporary file and renames it over the target, so a reader in another process sees
// either the old content or the new, never a part. After a failure the old file is still there.
bool writeFileAtomic(const std::filesystem::path& path, std::string_view content, std::string* error) {
    std::filesystem::path temp = path;
    // The temporary file lies beside the target because a rename can't cross file systems. The
    // process id keeps two processes from writing to the same one.
    temp += ".tmp" + std::to_string(::getpid());
    {
        // The block ends the stream's life, so the file is closed before it is renamed.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Without the flush, a full disk might show only when the stream closes, after the check
        // below.
        out.flush();
        if (!out) {
            fail(error, "cannot write " + temp.string() + ": " + std::strerror(errno));
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        fail(error, "cannot write " + path.string() + ": " + ec.message());
        // The message is built before this call, since it overwrites ec.
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

namespace {

// Returns the reason for a refusal, or null if all is well. Blanks around the model are refused
// because trimming would drop them when the description is read back.
const char* usbIdentityProblem(const std::string& model, const std::string& serial, uint32_t hub, int port) {
    if (model.empty() || !printableAscii(model) || trim(model) != model)
        return "the model is printable ASCII without blanks around it";
    if (!serialAllowed(serial)) return "the serial holds letters, digits and . _ - only";
    if (hub >= 16 || port < kAutoPort || port > 7) return "hubs are 0-15, ports 0-7";
    return nullptr;
}

}  // namespace

// Makes sure that what formatDescription writes can be read again. The first problem found is the
// one reported, as each check is skipped once why is set.
bool checkStick(const StickConfig& s, std::string* error) {
    const char* why = usbIdentityProblem(s.model, s.serial, s.hub, s.port);
    const std::string& name = s.controller.controllerName;
    if (why == nullptr && (!printableAscii(name) || trim(name) != name))
        why = "the controller name is printable ASCII without blanks around it";
    if (why == nullptr && s.controller.allocationUnit == 0) why = "the allocation unit is at least one sector";
    if (why == nullptr && s.controller.tags.size() > 31) why = "at most 31 tags";
    // Blanks inside the text are allowed. At its ends trimming would remove them, and the text
    // would come back shorter than 11.
    for (const auto* t : {&s.controller.pmText, &s.controller.nftlText})
        if (why == nullptr && (t->size() != 11 || !printableAscii(*t) || trim(*t) != *t))
            why = "a handshake text is 11 printable characters, not starting or ending with a blank";
    // Tags are written on one line with blanks between them, so a blank inside a tag would split
    // it in two when read.
    for (const auto& t : s.controller.tags)
        if (why == nullptr && (t.size() != 4 || !printableAscii(t) || t.find(' ') != std::string::npos))
            why = "a tag is four printable characters";
    if (why != nullptr) fail(error, why);
    return why == nullptr;
}

// The size isn't looked at here; addUsbDisk checks it before this call.
bool checkUsbDisk(const UsbDiskConfig& u, std::string* error) {
    const char* why = usbIdentityProblem(u.model, u.serial, u.hub, u.port);
    if (why != nullptr) fail(error, why);
    return why == nullptr;
}

// Keys that are absent keep the defaults of DeviceDescription, and a repeated key overrides the
// earlier one, except that fault lines of different kinds add up. Any bad line refuses the whole
// description.
std::optional<DeviceDescription> parseDescription(std::string_view content, std::string* error) {
    auto lines = splitLines(content, error);
    if (!lines) return std::nullopt;
    DeviceDescription d;
    bool kindSeen = false;
    // The kind decides which keys apply, so it is read first wherever it stands.
    for (const Line& l : *lines) {
        if (l.key != "kind") continue;
        if (l.value == "kv-stick") d.kind = DeviceKind::Stick;
        else if (l.value == "optical") d.kind = DeviceKind::Optical;
        else if (l.value == "usb-disk") d.kind = DeviceKind::UsbDisk;
        else {
            fail(error, badValue(l));
            return std::nullopt;
        }
        // With several kind lines the last one counts, but a bad value in any of them fails at
        // once.
        kindSeen = true;
    }
    if (!kindSeen) {
        fail(error, "no kind line (kv-stick, optical or usb-disk)");
        return std::nullopt;
    }
    StickConfig& s = d.stick;
    UsbDiskConfig& u = d.usbDisk;
    for (const Line& l : *lines) {
        std::string_view k = l.key, v = l.value;
        bool ok = true;
        // The helpers below store a value only if it is good and report whether it was; the shared
        // check at the end of the loop turns a false into the message.
        auto setBool = [&](bool& target) {
            auto b = parseYesNo(v);
            if (b) target = *b;
            return b.has_value();
        };
        auto setHex16 = [&](uint16_t& target) {
            auto n = parseHex16(v);
            if (n) target = *n;
            return n.has_value();
        };
        auto setSerial = [&](std::string& target) {
            if (!serialAllowed(v)) return false;
            target = std::string(v);
            return true;
        };
        auto setModel = [&](std::string& target) {
            if (v.empty() || !printableAscii(v)) return false;
            target = std::string(v);
            return true;
        };
        auto setHub = [&](uint32_t& target) {
            auto n = parseNumber<uint32_t>(v);
            if (n && *n < 16) target = *n;
            return n && *n < 16;
        };
        if (k == "kind") continue;
        // Each test includes the kind, so a key that belongs to another kind falls through to the
        // unknown-key error. A stick has both volume letters, an optical drive and a USB disk one
        // each.
        if (k == "plugged") ok = setBool(d.plugged);
        else if (k == "cdrom-volume" && d.kind != DeviceKind::UsbDisk) ok = parseLetter(v, d.cdromLetter);
        else if (k == "disk-volume" && d.kind != DeviceKind::Optical) ok = parseLetter(v, d.diskLetter);
        else if (d.kind == DeviceKind::Optical && k == "model") ok = setModel(d.optical.model);
        else if (d.kind == DeviceKind::Optical && k == "image") d.optical.image = std::string(v);
        else if (d.kind == DeviceKind::Stick && k == "model") ok = setModel(s.model);
        else if (d.kind == DeviceKind::Stick && k == "vendor-id") ok = setHex16(s.vendorId);
        else if (d.kind == DeviceKind::Stick && k == "product-id") ok = setHex16(s.productId);
        else if (d.kind == DeviceKind::Stick && k == "serial") ok = setSerial(s.serial);
        else if (d.kind == DeviceKind::Stick && k == "hub") ok = setHub(s.hub);
        else if (d.kind == DeviceKind::Stick && k == "port") ok = parsePort(v, s.port);
        else if (d.kind == DeviceKind::Stick && k == "public-disk-letter") ok = setBool(s.publicDiskLettered);
        else if (d.kind == DeviceKind::Stick && k == "mounted") ok = setBool(s.publicDiskMounted);
        else if (d.kind == DeviceKind::Stick && k == "cdrom-letter") ok = setBool(s.cdromLettered);
        else if (d.kind == DeviceKind::Stick && k == "sectors") {
            auto n = parseNumber<uint64_t>(v);
            ok = n && *n > 0;
            if (ok) s.controller.totalSectors = *n;
        } else if (d.kind == DeviceKind::Stick && k == "controller-name") {
            ok = printableAscii(v);
            if (ok) s.controller.controllerName = std::string(v);
        } else if (d.kind == DeviceKind::Stick && k == "allocation-unit") {
            auto n = parseNumber<uint32_t>(v);
            ok = n && *n > 0;
            if (ok) s.controller.allocationUnit = *n;
        } else if (d.kind == DeviceKind::Stick && k == "handshake-level") {
            auto n = parseNumber<uint8_t>(v);
            ok = n.has_value();
            if (ok) s.controller.handshakeLevel = *n;
        } else if (d.kind == DeviceKind::Stick && k == "inquiry-flags") {
            auto n = parseNumber<uint8_t>(v);
            ok = n.has_value();
            if (ok) s.controller.inquiryFlags = *n;
        } else if (d.kind == DeviceKind::Stick && k == "nftl-status") {
            auto w = words(v);
            ok = w.size() == 4;
            // Each of the four words is exactly two hexadecimal digits without a prefix, such as
            // "0A"; "A" and "0x" are refused. The count is checked first, so the index stays in
            // range.
            for (size_t i = 0; ok && i < 4; ++i) {
                uint8_t b = 0;
                auto [end, ec] = std::from_chars(w[i].data(), w[i].data() + w[i].size(), b, 16);
                ok = w[i].size() == 2 && ec == std::errc() && end == w[i].data() + 2;
                s.controller.nftlStatus[i] = b;
            }
        } else if (d.kind == DeviceKind::Stick && (k == "pm-text" || k == "nftl-text")) {
            // Blanks inside a text count; the line's own blanks around it do not.
            ok = v.size() == 11 && printableAscii(v);
            if (ok) (k == "pm-text" ? s.controller.pmText : s.controller.nftlText) = std::string(v);
        } else if (d.kind == DeviceKind::Stick && k == "tags") {
            // The line replaces the default tags instead of adding to them, so an empty "tags ="
            // means no tags at all.
            s.controller.tags.clear();
            for (auto t : words(v)) {
                if (t.size() != 4 || !printableAscii(t)) ok = false;
                s.controller.tags.emplace_back(t);
            }
        } else if (d.kind == DeviceKind::Stick && k == "fault") {
            if (!addFaultText(s.faults, v, error)) {
                // addFaultText has already given the reason and only lacks the line number.
                // Returning here keeps badValue from replacing that message.
                if (error != nullptr) *error = "line " + std::to_string(l.number) + ": " + *error;
                return std::nullopt;
            }
        } else if (d.kind == DeviceKind::UsbDisk && k == "model") ok = setModel(u.model);
        else if (d.kind == DeviceKind::UsbDisk && k == "vendor-id") ok = setHex16(u.vendorId);
        else if (d.kind == DeviceKind::UsbDisk && k == "product-id") ok = setHex16(u.productId);
        else if (d.kind == DeviceKind::UsbDisk && k == "serial") ok = setSerial(u.serial);
        else if (d.kind == DeviceKind::UsbDisk && k == "hub") ok = setHub(u.hub);
        else if (d.kind == DeviceKind::UsbDisk && k == "port") ok = parsePort(v, u.port);
        else if (d.kind == DeviceKind::UsbDisk && k == "size") {
            // Accepts units, so "1MiB" is fine, while "1000" is refused because it isn't a whole
            // number of sectors.
            auto n = parseSize(v);
            ok = n && *n > 0 && *n % 512 == 0;
            if (ok) u.sizeBytes = *n;
        } else {
            fail(error, unknownKey(l));
            return std::nullopt;
        }
        if (!ok) {
            fail(error, badValue(l));
            return std::nullopt;
        }
    }
    // A stick can't be built without a size, and whether the line is missing is known only after
    // all lines are read.
    if (d.kind == DeviceKind::Stick && s.controller.totalSectors == 0) {
        fail(error, "no sectors line");
        return std::nullopt;
    }
    return d;
}

// Writes the whole file anew from the structure, so comments added by hand don't survive a save.
// Empty values are written too and have to be acceptable to the parser.
std::string formatDescription(const DeviceDescription& d) {
    std::ostringstream o;
    auto yesNo = [](bool b) { return b ? "yes" : "no"; };
    auto letters = [&] {
        // Zero means no letter, and the line is then left out, because parseLetter would refuse an
        // empty value.
        if (d.cdromLetter != 0) o << "cdrom-volume = " << static_cast<char>(d.cdromLetter) << "\n";
        if (d.diskLetter != 0) o << "disk-volume = " << static_cast<char>(d.diskLetter) << "\n";
    };
    switch (d.kind) {
    case DeviceKind::Stick: {
        const StickConfig& s = d.stick;
        const ControllerConfig& c = s.controller;
        // The handshake level is widened to unsigned, since a stream would print a uint8_t as a
        // character.
        o << "# A simulated KV stick, kept by kvsim; see kvsim --help.\n"
          << "kind = kv-stick\n"
          << "plugged = " << yesNo(d.plugged) << "\n"
          << "model = " << s.model << "\n"
          << "vendor-id = " << hex4(s.vendorId) << "\n"
          << "product-id = " << hex4(s.productId) << "\n"
          << "serial = " << s.serial << "\n"
          << "hub = " << s.hub << "\n"
          << "port = " << portText(s.port) << "\n"
          << "public-disk-letter = " << yesNo(s.publicDiskLettered) << "\n"
          << "mounted = " << yesNo(s.publicDiskMounted) << "\n"
          << "cdrom-letter = " << yesNo(s.cdromLettered) << "\n"
          << "sectors = " << c.totalSectors << "\n"
          << "allocation-unit = " << c.allocationUnit << "\n"
          << "handshake-level = " << unsigned(c.handshakeLevel) << "\n"
          << "inquiry-flags = " << hex2(c.inquiryFlags) << "\n";
        // Four pairs of digits and three blanks make 11 characters, plus the closing zero.
        char nftl[16];
        std::snprintf(nftl, sizeof nftl, "%02X %02X %02X %02X", c.nftlStatus[0], c.nftlStatus[1], c.nftlStatus[2],
                      c.nftlStatus[3]);
        o << "nftl-status = " << nftl << "\n"
          << "controller-name = " << c.controllerName << "\n"
          << "pm-text = " << c.pmText << "\n"
          << "nftl-text = " << c.nftlText << "\n"
          << "tags =";
        // Each tag brings its own leading blank, so an empty list leaves a plain "tags =".
        for (const auto& t : c.tags) o << " " << t;
        o << "\n";
        for (const auto& f : faultTexts(s.faults)) o << "fault = " << f << "\n";
        letters();
        break;
    }
    case DeviceKind::Optical:
        o << "# A simulated optical drive, kept by kvsim; see kvsim --help.\n"
          << "kind = optical\n"
          << "plugged = " << yesNo(d.plugged) << "\n"
          << "model = " << d.optical.model << "\n"
          << "image = " << d.optical.image.string() << "\n";
        letters();
        break;
    case DeviceKind::UsbDisk:
        // The size is written in plain bytes, which parseSize reads as a number without a unit.
        o << "# A simulated ordinary USB disk, kept by kvsim; see kvsim --help.\n"
          << "kind = usb-disk\n"
          << "plugged = " << yesNo(d.plugged) << "\n"
          << "model = " << d.usbDisk.model << "\n"
          << "vendor-id = " << hex4(d.usbDisk.vendorId) << "\n"
          << "product-id = " << hex4(d.usbDisk.productId) << "\n"
          << "serial = " << d.usbDisk.serial << "\n"
          << "hub = " << d.usbDisk.hub << "\n"
          << "port = " << portText(d.usbDisk.port) << "\n"
          << "size = " << d.usbDisk.sizeBytes << "\n";
        letters();
        break;
    }
    return o.str();
}

// Absent keys keep the defaults of MachineSettings, so empty content is valid. An unknown key or a
// bad value refuses the whole file.
std::optional<MachineSettings> parseSettings(std::string_view content, std::string* error) {
    auto lines = splitLines(content, error);
    if (!lines) return std::nullopt;
    MachineSettings m;
    for (const Line& l : *lines) {
        std::string_view k = l.key, v = l.value;
        bool ok = true;
        if (k == "language") {
            // Checked as four hexadecimal digits but stored as text, so leading zeros and the case
            // of the letters stay as written.
            ok = v.size() == 4 && parseHex16(v).has_value();
            if (ok) m.languageCode = std::string(v);
        } else if (k == "code-page") {
            auto n = parseNumber<uint32_t>(v);
            ok = n && *n > 0;
            if (ok) m.codePage = *n;
        } else if (k == "windows-version") {
            if (v == "fails") {
                // An empty version makes osVersion return nullopt, which stands for a query that
                // fails.
                m.windowsVersion.reset();
            } else {
                // Without a dot the minor number is 0, so "10" means 10.0. With "6.1.7" the minor
                // part would be "1.7", which is no number, and the line is refused.
                size_t dot = v.find('.');
                auto major = parseNumber<uint32_t>(v.substr(0, dot));
                auto minor = dot == std::string_view::npos ? std::optional<uint32_t>(0)
                                                           : parseNumber<uint32_t>(v.substr(dot + 1));
                ok = major && minor;
                if (ok) m.windowsVersion = platform::OsVersion{*major, *minor};
            }
        } else if (k == "program-version") {
            // Not checked to be a version: a text such as "none" is allowed and makes fileVersion
            // return nothing, while an empty one selects the built-in version.
            ok = printableAscii(v);
            if (ok) m.programVersion = std::string(v);
        } else if (k == "program-folder") {
            m.programFolder = std::string(v);
        } else if (k == "rights-probe") {
            // The number is handed out unchanged by probeRegistryWrite.
            auto n = parseNumber<uint32_t>(v);
            ok = n.has_value();
            if (ok) m.rightsProbeError = *n;
        } else if (k == "elevated") {
            auto b = parseYesNo(v);
            ok = b.has_value();
            if (ok) m.elevated = *b;
        } else if (k == "system-disk-bus") {
            ok = v == "usb" || v == "sata";
            if (ok) m.systemDiskOnUsb = v == "usb";
        } else {
            fail(error, unknownKey(l));
            return std::nullopt;
        }
        if (!ok) {
            fail(error, badValue(l));
            return std::nullopt;
        }
    }
    return m;
}

// Writes all the keys parseSettings knows. A missing Windows version becomes the word "fails",
// which reads back as missing.
std::string formatSettings(const MachineSettings& m) {
    std::ostringstream o;
    o << "# Settings of a simulated machine; see kvsim --help.\n"
      << "language = " << m.languageCode << "\n"
      << "code-page = " << m.codePage << "\n"
      << "windows-version = "
      << (m.windowsVersion ? std::to_string(m.windowsVersion->major) + "." + std::to_string(m.windowsVersion->minor)
                           : std::string("fails"))
      << "\n"
      << "program-version = " << m.programVersion << "\n"
      << "program-folder = " << m.programFolder.string() << "\n"
      << "rights-probe = " << m.rightsProbeError << "\n"
      << "elevated = " << (m.elevated ? "yes" : "no") << "\n"
      << "system-disk-bus = " << (m.systemDiskOnUsb ? "usb" : "sata") << "\n";
    return o.str();
}

// Never fails: the hive and key of the last section line apply to the values below it, and lines
// that don't fit are dropped. They are therefore gone after the next write of the file.
std::vector<RegistryValue> parseRegistry(std::string_view content) {
    std::vector<RegistryValue> out;
    std::string hive, key;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = trim(content.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            std::string_view section = line.substr(1, line.size() - 2);
            size_t slash = section.find('\\');
            // "[HKCU\Software\KV]" gives the hive HKCU and the key Software\KV. Without a
            // backslash the whole section is the hive and the key is empty.
            hive = std::string(section.substr(0, slash));
            key = slash == std::string_view::npos ? std::string() : std::string(section.substr(slash + 1));
            continue;
        }
        // Values need an equals sign and a section before them. The first sign splits, so the data
        // may hold more of them.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || hive.empty()) continue;  // not ours to judge; skipped
        out.push_back({hive, key, std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1)))});
    }
    return out;
}

// Starts a section whenever the hive and key differ from the value before, so values of one key
// should stand together, as writeRegistryString places them. Keys are compared exactly here: the
// same key in another case gets its own section, which still reads back correctly.
std::string formatRegistry(const std::vector<RegistryValue>& values) {
    std::ostringstream o;
    std::string section;
    for (const auto& v : values) {
        std::string s = v.hive + "\\" + v.key;
        if (s != section) {
            o << "[" << s << "]\n";
            section = s;
        }
        o << v.name << "=" << v.data << "\n";
    }
    return o.str();
}

}  // namespace text
}  // namespace sim
