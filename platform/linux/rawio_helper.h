// The programs' side of kvpassthrough: started on first need, one per platform, kept
// until the platform goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/platform.h"

namespace linuxplat {

class RawioHelper {
public:
    explicit RawioHelper(std::filesystem::path program);
    ~RawioHelper();
    RawioHelper(const RawioHelper&) = delete;
    RawioHelper& operator=(const RawioHelper&) = delete;

    // Whether the helper is installed, starts, and holds its capability; asked once.
    bool usable();
    // The request run on `fd` by the helper, with the outcome the platform's own SG_IO
    // would give; access denied when there is no helper to ask. A helper without its
    // capability gets the kernel's refusal, access denied as well.
    platform::IoResult passThrough(int fd, const platform::PassThrough& request);

private:
    bool start();
    void stop();
    std::optional<platform::IoResult> exchange(int fd, const platform::PassThrough& request);

    std::filesystem::path program_;
    std::mutex mutex_;
    std::optional<bool> usable_;
    int socket_ = -1;
    pid_t pid_ = -1;
};

// Where the programs look for the helper: its install place relative to the program's
// folder, and the program's folder itself.
std::filesystem::path rawioHelperPath(const std::filesystem::path& programFolder);

}  // namespace linuxplat
