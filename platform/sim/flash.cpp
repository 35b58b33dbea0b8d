/*
 * Implements the two flash stores, one on a map of memory chunks and one on an open file
 * descriptor. Both check the whole range with inside() before moving a byte, then loop over
 * pieces, advancing pointer and offset while the length shrinks. MemoryFlash splits at chunk
 * borders; FileFlash splits wherever the system call stops short.
 */
#include "platform/sim/flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

MemoryFlash::MemoryFlash(uint64_t bytes) : size_(bytes) {}

uint64_t MemoryFlash::sizeBytes() const { return size_; }

bool MemoryFlash::read(uint64_t offset, void* buffer, std::size_t length) {
    // A null buffer is accepted for an empty transfer only.
    if (!inside(offset, length) || (length != 0 && buffer == nullptr)) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    while (length != 0) {
        uint64_t chunk = offset / kChunk;
        std::size_t at = static_cast<std::size_t>(offset % kChunk);
        // Stops at the chunk's end: 10 bytes at offset 65530 become 6 from chunk 0 and 4 from
        // chunk 1.
        std::size_t n = std::min(length, kChunk - at);
        // find() rather than operator[], so that reading a hole allocates nothing.
        auto it = chunks_.find(chunk);
        if (it == chunks_.end())
            std::memset(out, 0, n);
        else
            std::memcpy(out, it->second.data() + at, n);
        out += n;
        offset += n;
        length -= n;
    }
    return true;
}

bool MemoryFlash::write(uint64_t offset, const void* buffer, std::size_t length) {
    if (!inside(offset, length) || (length != 0 && buffer == nullptr)) return false;
    auto* in = static_cast<const uint8_t*>(buffer);
    while (length != 0) {
        uint64_t chunk = offset / kChunk;
        std::size_t at = static_cast<std::size_t>(offset % kChunk);
        std::size_t n = std::min(length, kChunk - at);
        auto& bytes = chunks_[chunk];
        // operator[] has just made an empty vector for a new chunk; filling it with zeros keeps
        // the bytes around the written ones reading as zero.
        if (bytes.empty()) bytes.assign(kChunk, 0);
        std::memcpy(bytes.data() + at, in, n);
        in += n;
        offset += n;
        length -= n;
    }
    return true;
}

namespace {
// Reads errno, so callers use it before close(), which may change errno.
void setError(std::string* error, const std::string& what, const std::filesystem::path& path) {
    if (error != nullptr) *error = what + " " + path.string() + ": " + std::strerror(errno);
}
}  // namespace

std::unique_ptr<FileFlash> FileFlash::create(const std::filesystem::path& path, uint64_t bytes,
                                             std::string* error) {
    // File offsets are signed, so a larger size could not be passed on. No system call has failed
    // here, so errno is set by hand for the message.
    if (bytes > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        setError(error, "cannot size", path);
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        setError(error, "cannot open", path);
        return nullptr;
    }
    // Sets the exact size either way: a longer existing file is cut, a shorter one grows by a hole
    // that reads as zeros.
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        setError(error, "cannot size", path);
        ::close(fd);
        return nullptr;
    }
    // The constructor is private, which rules out make_unique. From here the object owns the
    // descriptor.
    return std::unique_ptr<FileFlash>(new FileFlash(fd, bytes));
}

std::unique_ptr<FileFlash> FileFlash::open(const std::filesystem::path& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        setError(error, "cannot open", path);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (errno == 0) errno = EINVAL;
        setError(error, "not a flash file:", path);
        ::close(fd);
        return nullptr;
    }
    // The size is taken once; inside() keeps using it even if the file changes later.
    return std::unique_ptr<FileFlash>(new FileFlash(fd, static_cast<uint64_t>(st.st_size)));
}

FileFlash::~FileFlash() { ::close(fd_); }

uint64_t FileFlash::sizeBytes() const { return size_; }

bool FileFlash::read(uint64_t offset, void* buffer, std::size_t length) {
    if (!inside(offset, length) || (length != 0 && buffer == nullptr)) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    while (length != 0) {
        // pread takes its own offset, so no file position is shared between calls. It may return
        // fewer bytes than asked, hence the loop.
        ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
        // A signal interrupted the call before any data moved, so the same piece is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {  // the file was cut behind our back: the rest reads as erased
            std::memset(out, 0, length);
            return true;
        }
        out += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FileFlash::write(uint64_t offset, const void* buffer, std::size_t length) {
    if (!inside(offset, length) || (length != 0 && buffer == nullptr)) return false;
    auto* in = static_cast<const uint8_t*>(buffer);
    while (length != 0) {
        ssize_t n = ::pwrite(fd_, in, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure, since retrying without progress could loop forever. Pieces
        // written before a failure stay in the file.
        if (n <= 0) return false;
        in += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace sim
