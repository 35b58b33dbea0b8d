// The folder image stream: the whole image, laid out beforehand, written in 64 KiB
// stages to a sink (a drive's CD image area, or a file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kilnstick/isolayout.h"
#include "kilnstick/isotree.h"
#include "platform/platform.h"

namespace kilnstick {

constexpr uint32_t kStageBytes = 65536;
constexpr uint32_t kStageSectors = kStageBytes / 512;

// Takes whole stages (and the last, shorter one) at a 512-byte sector of the target.
class StageSink {
public:
    virtual ~StageSink() = default;
    virtual bool writeStage(uint32_t sector, const uint8_t* data, uint32_t bytes) = 0;
};

// Area 1 of a KV drive, through the vendor write command.
class DriveAreaSink : public StageSink {
public:
    DriveAreaSink(platform::DeviceHandle& handle, uint8_t pmIndex) : handle_(handle), pmIndex_(pmIndex) {}
    bool writeStage(uint32_t sector, const uint8_t* data, uint32_t bytes) override;

private:
    platform::DeviceHandle& handle_;
    uint8_t pmIndex_;
};

// A file that receives the image; sector 0 of the target is the file's first byte.
class ImageFileSink : public StageSink {
public:
    explicit ImageFileSink(const std::filesystem::path& path);
    ~ImageFileSink() override;
    ImageFileSink(const ImageFileSink&) = delete;
    ImageFileSink& operator=(const ImageFileSink&) = delete;
    bool isOpen() const { return fd_ >= 0; }
    bool writeStage(uint32_t sector, const uint8_t* data, uint32_t bytes) override;
    // Flushes and closes; false when anything written did not reach the file.
    bool close();

private:
    int fd_ = -1;
    bool failed_ = false;
};

struct WriteStage {
    std::vector<uint8_t> stageBuffer = std::vector<uint8_t>(kStageBytes);
    uint32_t nextSector = 0;  // 512-byte sector of the target where the stage goes next
    uint32_t fillBytes = 0;   // below kStageBytes between calls
};

// Stages n bytes; every full stage goes to the sink. False when the sink refused one.
bool writeBuffer(StageSink& sink, WriteStage& stage, const void* data, size_t n);

// A scanned and laid-out folder.
struct FolderImage {
    ImageTree tree;
    uint32_t isoPathTableBytes = kRootPathTableBytes;
    uint32_t jolietPathTableBytes = kRootPathTableBytes;
    ImageLayout layout;
};

// The scan and the layout of a folder; `now` is the root's recording time.
ImageError buildFolderImage(const std::filesystem::path& folder, const RecordTime& now, FolderImage& image);

struct StreamOptions {
    std::filesystem::path folder;   // the folder that was scanned
    std::u16string volumeLabel;
    std::string dateText;           // "yyyymmddhhnnss"
    uint32_t discStartSector = 0;   // 512-byte sector of the target where the image begins
    // Runs after every piece of file data, e.g. to move a gauge and let the window breathe.
    std::function<void(const WriteStage&)> afterFilePiece;
};

// Writes the whole image: exactly imageSectors × 2048 bytes, sector for sector as laid
// out. Stops at the first failure: a refused stage, or a source file that cannot be
// read or no longer has its scanned size.
ImageError streamFolderImage(const FolderImage& image, const StreamOptions& options, StageSink& sink);

}  // namespace kilnstick
