// Arbitrary names and sizes through the image-name handling (the shortened names, the
// code-page form), the record accounting, the layout and the record and path-table
// builders. Input: byte 0 picks the name limit; then names as UTF-16LE units separated
// by 0xFFFF, each name's first unit also giving its kind and size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/utf.h"
#include "kilnstick/isostream.h"
#include "platform/sim/testbench.h"

using namespace kilnstick;

namespace {

// Aborts instead of using assert, so a failed check also ends the run in builds that define
// NDEBUG.
void check(bool condition) {
    if (!condition) std::abort();
}

// A high surrogate directly followed by a low one is skipped as a pair; any other surrogate counts
// as lone. D83D DE00 passes, while DE00 D83D fails at its first unit.
bool hasLoneSurrogate(const std::u16string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            ++i;
        } else if (s[i] >= 0xD800 && s[i] <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

// Names from the file system: the strict form takes exactly the bytes that encode back
// to themselves, and the lenient form agrees with it there.
void checkNameDecoding(std::string_view bytes) {
    const std::u16string lenient = kv::utf8ToUtf16Lenient(bytes);
    // The strict decoder must accept the re-encoded text, so lenient decoding has to yield
    // well-formed UTF-16 for any bytes. An empty optional compares unequal and aborts.
    check(kv::utf8ToUtf16(kv::utf16ToUtf8(lenient)) == lenient);
    if (const auto strict = kv::utf8ToUtf16(bytes)) check(*strict == lenient && kv::utf16ToUtf8(*strict) == bytes);
}

// Places records as the directory writer does and returns the end offset.
uint32_t placedBytes(const ImageEntry& directory, Tree tree) {
    uint8_t record[256];
    // The two dot records, 34 bytes each, come before the first child.
    uint32_t offset = 68;
    // Children of one directory stand together in the list, so the first entry with another parent
    // ends the walk.
    for (const ImageEntry* c = directory.firstChild; c && c->parent == &directory; c = c->next) {
        std::memset(record, 0, sizeof record);
        const uint8_t length =
            writeDirectoryRecord(tree, *c, c->isDirectory() ? RecordKind::Subdirectory : RecordKind::File, record);
        check(length >= 34 && length == record[0]);
        // A record may not cross a sector boundary. At offset 2040 a 40-byte record has 8 bytes
        // left, so it moves to 2048 and ends at 2088.
        if (length > kSectorBytes - offset % kSectorBytes) offset += kSectorBytes - offset % kSectorBytes;
        offset += length;
    }
    return offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::StubPlatform cp1252;  // code page 1252
    platform::ScopedPlatform installed(cp1252);
    if (size < 1) return 0;
    // Odd bytes take the top limit and even bytes from 0x80 up the deep one. Smaller even bytes
    // give limits down to 0, where every non-empty name needs shortening.
    const uint32_t limit = data[0] % 2 ? kTopNameLimit : (data[0] & 0x80 ? kDeepNameLimit : data[0] % (kDeepNameLimit + 1));

    checkNameDecoding(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    // Starts with one empty name, so back() and the later front() are valid even without a
    // separator.
    std::vector<std::u16string> names(1);
    for (size_t i = 1; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0xFFFF) {
            names.emplace_back();
        } else {
            names.back().push_back(unit);
        }
    }

    FolderImage image;
    initial_root_directory(image.tree.root(), RecordTime{1, 2, 3, 4, 5, 2026});
    ImageEntry& root = image.tree.root();
    // Names within the limit are reserved first, so a shortened name cannot collide with one that
    // comes later in the input. Duplicates are allowed here, so the result of take is ignored.
    NameSet taken;
    for (const std::u16string& name : names)
        if (name.size() <= limit) taken.take(jolietForms(name));
    for (const std::u16string& name : names) {
        if (name.empty()) continue;
        std::u16string imageName = name;
        if (name.size() > limit) {
            imageName = reCalMaxFileName(name, limit, taken);
            if (imageName.empty()) continue;
            // reCalMaxFileName must have reserved its result in the set already, so taking it
            // again has to fail.
            check(!taken.take(jolietForms(imageName)));
            check(imageName.size() == std::min<size_t>({name.size(), limit, kShortNameUnits}));
            check(!hasLoneSurrogate(imageName));
        }
        // References and parent pointers to earlier entries stay in use, so append must not move
        // existing entries.
        ImageEntry& e = image.tree.append();
        e.parent = &root;
        e.depth = 2;
        e.isoDirectoryBytes = e.jolietDirectoryBytes = kDotRecordsBytes;
        const bool directory = name[0] & 1;
        e.isoFlags = directory ? kFlagDirectory : 0;
        // The product wraps at 32 bits and the remainder stays below 0xFFFFF800, so rounding up to
        // a whole sector cannot overflow. A name starting with 'B' (0x42) is a file of 3394068386
        // bytes.
        e.exactSize = directory ? kSectorBytes : (uint32_t{name[0]} * 2654435761u) % 0xFFFFF800u;
        e.roundedSize = directory ? 0 : e.exactSize;
        // Refused names never reach the records; keep the tree consistent.
        if (setEntryNames(e, imageName)) storeNames(e, imageName, std::string(1, 'x'));
        check(e.isoNameLength <= kMaxIsoNameBytes && e.jolietNameLength == 2 * imageName.size());
        if (!root.firstChild) root.firstChild = &e;
        accountRecords(root, e, image.isoPathTableBytes, image.jolietPathTableBytes);
    }
    // Compared before the layout runs: placedBytes gives the unpadded end, while afterwards the
    // directory size must be a whole number of sectors.
    check(placedBytes(root, Tree::Iso) == root.isoDirectoryBytes);
    check(placedBytes(root, Tree::Joliet) == root.jolietDirectoryBytes);

    // A refused layout, such as one for too much data, is a valid outcome and ends the run.
    if (computeImageLayout(image.tree, image.isoPathTableBytes, image.jolietPathTableBytes, image.layout)) return 0;
    check(root.isoDirectoryBytes % kSectorBytes == 0 && image.layout.imageSectors >= 25);
    uint8_t record[256];
    for (Tree tree : {Tree::Iso, Tree::Joliet}) {
        uint32_t table = 0;
        // Walks the whole list rather than the root's children, since the root has a path-table
        // record too.
        for (const ImageEntry* d = &root; d; d = d->next)
            if (d->isDirectory()) table += writePathTableRecord(*d, tree, tree == Tree::Joliet, record);
        check(table == (tree == Tree::Iso ? image.layout.isoPathTableSize : image.layout.jolietPathTableSize));
    }
    uint8_t sector[kSectorBytes] = {};
    // The first name serves as a volume label of any length, even empty. The sector's content is
    // not compared; these calls exercise the builders' bounds.
    get_iso9_primary_descriptor(root, sector, image.layout.imageSectors, image.layout.isoPathTableSize,
                                image.layout.isoLTableSector, image.layout.isoMTableSector, "20260102030405",
                                names.front());
    get_joli_primary_descriptor(root, sector, image.layout.imageSectors, image.layout.jolietPathTableSize,
                                image.layout.jolietLTableSector, image.layout.jolietMTableSector, "20260102030405",
                                names.front());
    return 0;
}
