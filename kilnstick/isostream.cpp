/*
 * Builds a folder image in two steps: buildFolderImage scans the folder and fixes where everything
 * goes, then streamFolderImage writes the result front to back through a sink. The writing
 * position only moves forward, so ImageStreamer emits its sections in layout order and compares
 * the position with the layout as each begins. Padding, records and file data share one
 * WriteStage, which goes to the sink when full; the last, partly filled stage goes out at the end.
 * Errors are returned by value, and the first one ends the run.
 */
#include "kilnstick/isostream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/kvcmd.h"

namespace kilnstick {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kCdImageArea = 1;
// Files at least this large are worth asking the kernel for a longer read-ahead.
constexpr uint32_t kSequentialHintBytes = 1u << 20;

// Sole owner of a descriptor; a negative value means none is held. Copying is deleted because two
// owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Streams one laid-out image and checks, like a careful ISO writer, that every section
// starts at the sector the layout gave it.
class ImageStreamer {
public:
    ImageStreamer(const FolderImage& image, const StreamOptions& options, StageSink& sink)
        : image_(image), layout_(image.layout), options_(options), sink_(sink) {
        stage_.nextSector = options.discStartSector;
    }

    ImageError run() {
        // Targets count 512-byte sectors, four to an image sector. The sum is made in 64 bits
        // before anything is written, so nextSector cannot wrap later: from start 0, 1,073,741,823
        // image sectors end at 4,294,967,292 and pass, one more gives 4,294,967,296 and is
        // refused.
        if (uint64_t{options_.discStartSector} + uint64_t{layout_.imageSectors} * 4 > UINT32_MAX)
            return {ImageErrorKind::ImageTooLarge, options_.folder};
        // ISO 9660 leaves the first 16 sectors to the system. These 32,768 bytes fill half a
        // stage, so nothing reaches the sink yet.
        if (!zeros(16 * kSectorBytes)) return writeFailed();
        if (ImageError e = expect(16, "volume descriptors")) return e;
        if (ImageError e = descriptors()) return e;
        if (ImageError e = expect(layout_.isoLTableSector, "path tables")) return e;
        for (Tree tree : {Tree::Iso, Tree::Joliet})
            for (bool bigEndian : {false, true})
                if (ImageError e = pathTable(tree, bigEndian)) return e;
        // The whole ISO directory tree comes before the whole Joliet one. Both walks start at the
        // root and follow the same list.
        for (Tree tree : {Tree::Iso, Tree::Joliet})
            for (const ImageEntry* d = &image_.tree.root(); d; d = d->next)
                if (d->isDirectory())
                    if (ImageError e = directory(*d, tree)) return e;
        if (ImageError e = expect(layout_.filesSector, "file data")) return e;
        for (const ImageEntry* f = image_.tree.root().next; f; f = f->next)
            if (!f->isDirectory())
                if (ImageError e = file(*f)) return e;
        if (ImageError e = expect(layout_.imageSectors, "image end")) return e;
        // The check above has shown that the rest is whole 2048-byte sectors, so dividing by 512
        // is exact. An image of 100 sectors sends three full stages and leaves 8,192 bytes, which
        // are 16 target sectors.
        if (stage_.fillBytes > 0) {
            if (!sink_.writeStage(stage_.nextSector, stage_.stageBuffer.data(), stage_.fillBytes)) return writeFailed();
            stage_.nextSector += stage_.fillBytes / 512;
            stage_.fillBytes = 0;
        }
        return {};
    }

private:
    // Position within the image in 2048-byte sectors, sent and staged parts together. After one
    // full stage and 4,096 staged bytes it is 128 / 4 + 2 = 34.
    uint64_t sectorsWritten() const {
        return (stage_.nextSector - options_.discStartSector) / 4 + stage_.fillBytes / kSectorBytes;
    }

    // The remainder is tested too, because the division in sectorsWritten would hide a partly
    // filled sector. The section name travels in the error's path field, where describe prints it.
    ImageError expect(uint64_t sector, const char* section) const {
        if (stage_.fillBytes % kSectorBytes != 0 || sectorsWritten() != sector)
            return {ImageErrorKind::StreamMismatch, section};
        return {};
    }

    // The path stays empty for volume structures and names the source file for file data; describe
    // words its message accordingly.
    ImageError writeFailed(const fs::path& file = {}) const { return {ImageErrorKind::WriteFailed, file}; }

    // Must follow each append, so that the stage has room again before the next one. With a full
    // stage, file() would ask read for 0 bytes and take the answer for a shortened file.
    bool flushFullStage() {
        if (stage_.fillBytes < kStageBytes) return true;
        if (!sink_.writeStage(stage_.nextSector, stage_.stageBuffer.data(), kStageBytes)) return false;
        stage_.fillBytes = 0;
        stage_.nextSector += kStageSectors;
        return true;
    }

    // Writes real zeros, since flushFullStage leaves the old bytes in the buffer. A count of 0
    // does nothing, and a large one may span several stages.
    bool zeros(size_t n) {
        while (n > 0) {
            const size_t part = std::min<size_t>(n, kStageBytes - stage_.fillBytes);
            std::memset(stage_.stageBuffer.data() + stage_.fillBytes, 0, part);
            stage_.fillBytes += static_cast<uint32_t>(part);
            n -= part;
            if (!flushFullStage()) return false;
        }
        return true;
    }

    // Fills sectors 16, 17 and 18. The one buffer is cleared between uses, so no byte of the
    // previous descriptor shows through where the next writer leaves a gap.
    ImageError descriptors() {
        uint8_t sector[kSectorBytes] = {};
        const ImageEntry& root = image_.tree.root();
        get_iso9_primary_descriptor(root, sector, layout_.imageSectors, layout_.isoPathTableSize,
                                    layout_.isoLTableSector, layout_.isoMTableSector, options_.dateText,
                                    options_.volumeLabel);
        if (!writeBuffer(sink_, stage_, sector, kSectorBytes)) return writeFailed();
        std::memset(sector, 0, sizeof sector);
        get_joli_primary_descriptor(root, sector, layout_.imageSectors, layout_.jolietPathTableSize,
                                    layout_.jolietLTableSector, layout_.jolietMTableSector, options_.dateText,
                                    options_.volumeLabel);
        if (!writeBuffer(sink_, stage_, sector, kSectorBytes)) return writeFailed();
        std::memset(sector, 0, sizeof sector);
        writeSetTerminator(sector);
        if (!writeBuffer(sink_, stage_, sector, kSectorBytes)) return writeFailed();
        return {};
    }

    ImageError pathTable(Tree tree, bool bigEndian) {
        const bool iso = tree == Tree::Iso;
        const uint32_t start = iso ? (bigEndian ? layout_.isoMTableSector : layout_.isoLTableSector)
                                   : (bigEndian ? layout_.jolietMTableSector : layout_.jolietLTableSector);
        const uint32_t rounded = iso ? image_.isoPathTableBytes : image_.jolietPathTableBytes;
        const uint32_t size = iso ? layout_.isoPathTableSize : layout_.jolietPathTableSize;
        if (ImageError e = expect(start, "path table")) return e;
        uint8_t record[256];
        uint64_t offset = 0;
        for (const ImageEntry* d = &image_.tree.root(); d; d = d->next) {
            if (!d->isDirectory()) continue;
            const uint32_t length = writePathTableRecord(*d, tree, bigEndian, record);
            if (!writeBuffer(sink_, stage_, record, length)) return writeFailed();
            offset += length;
        }
        // The volume descriptor has already announced this size, so records that add up to
        // anything else stop the run before the padding is computed.
        if (offset != size) return {ImageErrorKind::StreamMismatch, "path table size"};
        if (!zeros(rounded - size)) return writeFailed();
        return {};
    }

    ImageError directory(const ImageEntry& d, Tree tree) {
        const bool iso = tree == Tree::Iso;
        if (ImageError e = expect(iso ? d.isoExtent : d.jolietExtent, "directory")) return e;
        const uint32_t rounded = iso ? d.isoDirectoryBytes : d.jolietDirectoryBytes;
        // writeDirectoryRecord reports its length in one byte, so 256 bytes hold any record it can
        // announce.
        uint8_t record[256];
        uint32_t offset = 0;
        // A record may not cross a sector boundary. At offset 2000 a 60-byte record finds 48 bytes
        // of room, so 48 zeros go first and the record ends at 2108. placeRecord in isotree.cpp
        // counts by the same rule and the two must stay in step.
        auto place = [&](const ImageEntry& entry, RecordKind kind) {
            const uint8_t length = writeDirectoryRecord(tree, entry, kind, record);
            const uint32_t room = kSectorBytes - offset % kSectorBytes;
            if (length > room) {
                if (!zeros(room)) return false;
                offset += room;
            }
            offset += length;
            return writeBuffer(sink_, stage_, record, length);
        };
        // The root has no parent, so its own entry stands in for the second record.
        if (!place(d, RecordKind::Self) || !place(d.parent ? *d.parent : d, RecordKind::Parent)) return writeFailed();
        // Children form one unbroken run in the list, so the first entry with another parent ends
        // the directory. An empty directory has no firstChild and gets just the two records above.
        for (const ImageEntry* c = d.firstChild; c && c->parent == &d; c = c->next)
            if (!place(*c, c->isDirectory() ? RecordKind::Subdirectory : RecordKind::File)) return writeFailed();
        // Guards the unsigned subtraction below, which would otherwise wrap to almost 4 GiB of
        // padding.
        if (offset > rounded) return {ImageErrorKind::StreamMismatch, "directory size"};
        if (!zeros(rounded - offset)) return writeFailed();
        return {};
    }

    // Files of one directory stand together in the list, so each directory is opened once.
    bool enterDirectory(const ImageEntry* parent) {
        if (parent == openParent_) return true;
        openParent_ = parent;
        directoryFd_.reset(::open(sourcePath(options_.folder, *parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return directoryFd_.get() >= 0;
    }

    // Reads straight into the stage buffer instead of going through writeBuffer, which saves a
    // copy. The size is compared with the scan before the first byte and after the last, as the
    // layout has no room for a different length.
    ImageError file(const ImageEntry& f) {
        if (ImageError e = expect(f.isoExtent, "file")) return e;
        // Built only on failure, because sourcePath climbs the tree and joins strings.
        const auto unopenable = [&] { return ImageError{ImageErrorKind::FileUnopenable, sourcePath(options_.folder, f)}; };
        const auto changed = [&] { return ImageError{ImageErrorKind::FileChanged, sourcePath(options_.folder, f)}; };
        if (!enterDirectory(f.parent)) return unopenable();
        FileDescriptor fd(openSourceFile(directoryFd_.get(), f.sourceName.c_str()));
        if (fd.get() < 0) return unopenable();
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return unopenable();
        if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.exactSize) return changed();
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        if (f.exactSize >= kSequentialHintBytes) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

        uint32_t left = f.exactSize;
        while (left > 0) {
            // Limited by both the file's rest and the stage's room: with 63,488 bytes staged and
            // 5,000 left, this asks for 2,048, and the other 2,952 go into the next stage.
            const uint32_t want = std::min(left, kStageBytes - stage_.fillBytes);
            const ssize_t got = ::read(fd.get(), stage_.stageBuffer.data() + stage_.fillBytes, want);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return unopenable();
            if (got == 0) return changed();  // shorter than when it was scanned
            stage_.fillBytes += static_cast<uint32_t>(got);
            left -= static_cast<uint32_t>(got);
            if (!flushFullStage()) return writeFailed(sourcePath(options_.folder, f));
            if (options_.afterFilePiece) options_.afterFilePiece(stage_);
        }
        // A file that grew while it was read would be cut on the disc.
        if (::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != f.exactSize) return changed();
        // The next section must begin on a sector boundary, so a 5,000-byte file needs 1,144 zeros
        // to reach 6,144.
        if (!zeros(f.roundedSize - f.exactSize)) return writeFailed(sourcePath(options_.folder, f));
        return {};
    }

    const FolderImage& image_;
    const ImageLayout& layout_;
    const StreamOptions& options_;
    StageSink& sink_;
    WriteStage stage_;
    // Null matches no file's parent, so the first file opens its directory.
    const ImageEntry* openParent_ = nullptr;
    FileDescriptor directoryFd_;
};

}  // namespace

bool DriveAreaSink::writeStage(uint32_t sector, const uint8_t* data, uint32_t bytes) {
    return kv::writeAreaSectors(handle_, data, sector, bytes, pmIndex_, kCdImageArea);
}

// A failed open leaves fd_ negative, which isOpen reports and writeStage refuses. An existing file
// is emptied.
ImageFileSink::ImageFileSink(const fs::path& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}

// The result is dropped here, so a caller who needs it must call close first.
ImageFileSink::~ImageFileSink() { close(); }

bool ImageFileSink::writeStage(uint32_t sector, const uint8_t* data, uint32_t bytes) {
    if (fd_ < 0 || failed_) return false;
    // Widened before multiplying: sector 8,388,608 already lies at 4 GiB, beyond 32 bits.
    off_t offset = static_cast<off_t>(sector) * 512;
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd_, data, bytes, offset);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, or the loop would never end. The flag stays set,
        // so later stages are refused and close reports it.
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        data += n;
        offset += n;
        bytes -= static_cast<uint32_t>(n);
    }
    return true;
}

bool ImageFileSink::close() {
    if (fd_ < 0) return !failed_;
    const bool closed = ::close(fd_) == 0;
    // Forgotten even if closing failed, so that the destructor does not close a number that may by
    // then belong to another file.
    fd_ = -1;
    failed_ = failed_ || !closed;
    return !failed_;
}

// Splits data at the stage boundary: with 65,000 bytes staged, a 2,048-byte sector puts 536 bytes
// into this stage and 1,512 into the next.
bool writeBuffer(StageSink& sink, WriteStage& stage, const void* data, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const size_t part = std::min<size_t>(n, kStageBytes - stage.fillBytes);
        std::memcpy(stage.stageBuffer.data() + stage.fillBytes, bytes, part);
        stage.fillBytes += static_cast<uint32_t>(part);
        bytes += part;
        n -= part;
        if (stage.fillBytes == kStageBytes) {
            if (!sink.writeStage(stage.nextSector, stage.stageBuffer.data(), kStageBytes)) return false;
            std::memset(stage.stageBuffer.data(), 0, kStageBytes);
            stage.fillBytes = 0;
            stage.nextSector += kStageSectors;
        }
    }
    return true;
}

// The root must be set up before the scan, which appends through its tail. Only the root and the
// two byte counts are reset, so pass an image that holds no earlier scan.
ImageError buildFolderImage(const fs::path& folder, const RecordTime& now, FolderImage& image) {
    image.isoPathTableBytes = image.jolietPathTableBytes = kRootPathTableBytes;
    initial_root_directory(image.tree.root(), now);
    if (ImageError e = findDirectory(image.tree, folder, image.isoPathTableBytes, image.jolietPathTableBytes)) return e;
    return computeImageLayout(image.tree, image.isoPathTableBytes, image.jolietPathTableBytes, image.layout);
}

// The streamer borrows its arguments for this one call. After an error the sink keeps the stages
// it has already taken.
ImageError streamFolderImage(const FolderImage& image, const StreamOptions& options, StageSink& sink) {
    return ImageStreamer(image, options, sink).run();
}

}  // namespace kilnstick
