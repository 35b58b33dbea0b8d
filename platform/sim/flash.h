// Backing stores of a simulated stick's flash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

// Byte-addressed backing store of a stick's flash. A transfer that does not lie
// wholly inside the store fails and moves nothing.
class FlashStore {
public:
    virtual ~FlashStore() = default;
    virtual uint64_t sizeBytes() const = 0;
    virtual bool read(uint64_t offset, void* buffer, std::size_t length) = 0;
    virtual bool write(uint64_t offset, const void* buffer, std::size_t length) = 0;

protected:
    bool inside(uint64_t offset, std::size_t length) const {
        uint64_t size = sizeBytes();
        return offset <= size && length <= size - offset;
    }
};

// Flash in memory, allocated in chunks on first write, so that a test can stand in a
// stick of many gigabytes; unwritten bytes read as zero.
class MemoryFlash : public FlashStore {
public:
    explicit MemoryFlash(uint64_t bytes);
    uint64_t sizeBytes() const override;
    bool read(uint64_t offset, void* buffer, std::size_t length) override;
    bool write(uint64_t offset, const void* buffer, std::size_t length) override;

private:
    static constexpr std::size_t kChunk = 64 * 1024;
    uint64_t size_;
    std::unordered_map<uint64_t, std::vector<uint8_t>> chunks_;
};

// Flash in a sparse file, kept open for the store's lifetime.
class FileFlash : public FlashStore {
public:
    // Opens the file at path, creating it when missing, and sets its size to bytes
    // (holes, no data written). nullptr with a reason in *error on failure.
    static std::unique_ptr<FileFlash> create(const std::filesystem::path& path, uint64_t bytes,
                                             std::string* error = nullptr);
    // Opens an existing file; its size is the flash size.
    static std::unique_ptr<FileFlash> open(const std::filesystem::path& path, std::string* error = nullptr);
    ~FileFlash() override;
    FileFlash(const FileFlash&) = delete;
    FileFlash& operator=(const FileFlash&) = delete;

    uint64_t sizeBytes() const override;
    bool read(uint64_t offset, void* buffer, std::size_t length) override;
    bool write(uint64_t offset, const void* buffer, std::size_t length) override;

private:
    FileFlash(int fd, uint64_t bytes) : fd_(fd), size_(bytes) {}
    int fd_;
    uint64_t size_;
};

}  // namespace sim
