// A stick that answers a vendor read short, through the kernel's USB storage stack and the
// installed pass-through helper, as a normal user: the residual comes back with the answer,
// the bytes that never came read as zeros, and a sector read that came short is no success.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/kvtypes.h"
#include "common/kvcmd.h"
#include "platform/linux/rawio_helper.h"
#include "tests/guest/guest_support.h"

namespace {

using guest::Device;
using platform::Direction;
namespace fs = std::filesystem;

// The kvsim sticks list "INQU", "P.M.", "NFTL": P.M. is command set 1.
constexpr uint8_t kPm = 1;
constexpr uint32_t kShortBy = 100;

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class GuestShortRead : public guest::GuestFixture {
protected:
    void SetUp() override {
        GuestFixture::SetUp();
        ASSERT_NE(::geteuid(), 0u) << "these cases run as a normal user";
        ASSERT_TRUE(helper.usable());
    }
    static void fault(const Device& d, std::vector<std::string> words) {
        words.insert(words.begin(), {"fault", d.folder.string()});
        guest::run(KVSIM_TOOL, words);
    }
    // The vendor inquiry through the helper into a buffer full of 0xEE.
    std::vector<uint8_t> inquiry(int fd, bool direct, bool* ok) {
        const auto cdb = kv::makeVendorCdb(kv::kTagInquiry, 0, 0x00, 0, 0, 0x0080);
        std::vector<uint8_t> answer(kv::kInquiryLength, 0xEE);
        *ok = helper.passThrough(fd, {cdb.data(), 16, Direction::FromDevice, answer.data(),
                                      static_cast<uint32_t>(answer.size()), 3, direct})
                  .ok;
        return answer;
    }
    linuxplat::RawioHelper helper{
        linuxplat::rawioHelperPath(fs::read_symlink("/proc/self/exe").parent_path())};
};

TEST_F(GuestShortRead, AShortInquiryArrivesWithItsResidualAndAZeroTail) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB"});
    int fd = ::open(kv.diskNode().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    bool ok = false;
    const std::vector<uint8_t> full = inquiry(fd, false, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(std::string(full.begin(), full.begin() + 4), "KVIQ");
    ASSERT_NE(std::count(full.end() - kShortBy, full.end(), 0), static_cast<long>(kShortBy))
        << "the full answer's tail must differ from zeros for the short one to show";

    fault(kv, {"short-reads", "INQU", std::to_string(kShortBy)});
    const std::vector<uint8_t> shortAnswer = inquiry(fd, false, &ok);
    EXPECT_TRUE(ok) << "a short answer of the buffered form is an answer";
    EXPECT_TRUE(std::equal(full.begin(), full.end() - kShortBy, shortAnswer.begin()));
    EXPECT_EQ(std::count(shortAnswer.end() - kShortBy, shortAnswer.end(), 0), static_cast<long>(kShortBy))
        << "the bytes that never came read as zeros";
    // The residual reached this side: in the direct form a short answer is a failed try.
    inquiry(fd, true, &ok);
    EXPECT_FALSE(ok);
    ::close(fd);

    // The programs' own path, the platform's handle on the helper, takes the short answer too.
    platform::Handle handle = kv::openDevicePath(wide(kv.diskNode()));
    ASSERT_TRUE(handle);
    uint8_t answer[kv::kInquiryLength];
    std::memset(answer, 0xEE, sizeof answer);
    ASSERT_TRUE(kv::sendVendorInquiry(*handle, answer, sizeof answer));
    EXPECT_TRUE(std::equal(full.begin(), full.end() - kShortBy, answer));
    EXPECT_EQ(std::count(answer + sizeof answer - kShortBy, answer + sizeof answer, 0), static_cast<long>(kShortBy));
}

TEST_F(GuestShortRead, AShortSectorReadIsAFailedTry) {
    const Device& kv = stick("kv", {"--size", "1GiB", "--cd-size", "700MiB", "--handshake-level", "0"});
    platform::Handle handle = kv::openDevicePath(wide(kv.cdromNode()));
    ASSERT_TRUE(handle);
    std::vector<uint8_t> sectors(4 * kv::kSectorSize, 0xEE);
    ASSERT_TRUE(kv::readAreaSectors(*handle, sectors.data(), 0, static_cast<uint32_t>(sectors.size()), kPm,
                                    kv::kKindCdrom));
    fault(kv, {"short-reads", "P.M.", std::to_string(kv::kSectorSize)});
    EXPECT_FALSE(kv::readAreaSectors(*handle, sectors.data(), 0, static_cast<uint32_t>(sectors.size()), kPm,
                                     kv::kKindCdrom))
        << "a read that lost its last sector is no success";
    fault(kv, {"clear"});
    EXPECT_TRUE(kv::readAreaSectors(*handle, sectors.data(), 0, static_cast<uint32_t>(sectors.size()), kPm,
                                    kv::kKindCdrom));
}

}  // namespace
