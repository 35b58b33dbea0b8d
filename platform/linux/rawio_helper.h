// The programs' side of kvpassthrough: started on first need, one per platform, kept
// until the platform goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/linux/rawio_protocol.h"
#include "platform/platform.h"

namespace linuxplat {

// Why a helper that started cannot send the commands, as far as this side can tell.
enum class HelperCause : uint8_t { None, Missing, NosuidMount, NoFileCapability, NoNewPrivileges, Unknown };
HelperCause helperCause(const std::filesystem::path& program);

class RawioHelper {
public:
    explicit RawioHelper(std::filesystem::path program);
    // A helper already running on the other end of `connectedSocket` (tests).
    explicit RawioHelper(int connectedSocket);
    ~RawioHelper();
    RawioHelper(const RawioHelper&) = delete;
    RawioHelper& operator=(const RawioHelper&) = delete;

    // Whether the helper is installed, starts, and holds its capability; asked once.
    bool usable();
    // The request run on `fd` by the helper, with the outcome the platform's own SG_IO
    // would give; access denied when there is no helper to ask. A helper without its
    // capability gets the kernel's refusal, access denied as well.
    platform::IoResult passThrough(int fd, const platform::PassThrough& request, rawio::Refusal* refusal = nullptr);
    // Why the helper refused the last request it refused.
    rawio::Refusal lastRefusal();
    const std::filesystem::path& program() const { return program_; }

private:
    bool start();
    void stop();
    std::optional<platform::IoResult> exchange(int fd, const platform::PassThrough& request);

    std::filesystem::path program_;
    std::mutex mutex_;
    std::optional<bool> usable_;
    rawio::Refusal lastRefusal_ = rawio::Refusal::None;
    bool attached_ = false;
    int socket_ = -1;
    pid_t pid_ = -1;
};

// Where the programs look for the helper: its install place relative to the program's
// folder, and the program's folder itself.
std::filesystem::path rawioHelperPath(const std::filesystem::path& programFolder);

}  // namespace linuxplat
