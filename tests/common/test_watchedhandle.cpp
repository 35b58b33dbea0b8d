// The guard every writing flow holds its stick through: a device that has gone, or that
// lets a whole command's worth of tries time out in a row, gets nothing more sent to it.
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "common/watchedhandle.h"

namespace {

// Answers each try with the next scripted result, then with success; counts what reached it.
class ScriptedDevice final : public platform::DeviceHandle {
public:
    explicit ScriptedDevice(std::deque<platform::IoResult> answers, int& reached)
        : answers_(std::move(answers)), reached_(reached) {}

    platform::IoResult passThrough(const platform::PassThrough&) override { return next(); }
    std::optional<uint32_t> storageDeviceNumber() override { return 7; }
    std::optional<uint32_t> adapterBusType() override { return 7; }
    std::optional<std::u16string> connectionDriverKey(uint32_t) override { return u"key"; }
    platform::IoResult read(uint64_t, void*, uint32_t length, uint32_t& bytesRead) override {
        platform::IoResult r = next();
        bytesRead = r.ok ? length : 0;
        return r;
    }

private:
    platform::IoResult next() {
        ++reached_;
        if (answers_.empty()) return {true, 0};
        platform::IoResult r = answers_.front();
        answers_.pop_front();
        return r;
    }
    std::deque<platform::IoResult> answers_;
    int& reached_;
};

constexpr platform::IoResult kTimedOut{false, platform::kErrorSemTimeout};
constexpr platform::IoResult kAnswered{true, 0};
constexpr platform::IoResult kIoError{false, platform::kErrorIoDevice};

// Tries sent one by one, through passThrough or read by turns, as the flows mix them.
bool lostAfter(const std::deque<platform::IoResult>& answers, int& reached) {
    kv::WatchedHandle handle(std::make_unique<ScriptedDevice>(answers, reached));
    platform::PassThrough request;
    uint8_t byte = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        uint32_t got = 0;
        if (i % 2 == 0)
            handle.passThrough(request);
        else
            handle.read(0, &byte, 1, got);
    }
    return handle.deviceLost();
}

std::deque<platform::IoResult> repeat(platform::IoResult r, unsigned n) { return std::deque<platform::IoResult>(n, r); }

TEST(WatchedHandle, TimeOutsInARowUpToTheLimitMeanTheDeviceHasGone) {
    ASSERT_EQ(kv::kTimeoutsUntilLost, 20u);
    auto join = [](std::deque<platform::IoResult> a, const std::deque<platform::IoResult>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::deque<platform::IoResult> answers;
        bool lost;
    };
    const Case cases[] = {
        {"twenty time-outs", repeat(kTimedOut, 20), true},
        {"nineteen time-outs", repeat(kTimedOut, 19), false},
        {"an answer after nineteen", join(join(repeat(kTimedOut, 19), {kAnswered}), repeat(kTimedOut, 19)), false},
        {"an error answer after nineteen", join(join(repeat(kTimedOut, 19), {kIoError}), repeat(kTimedOut, 19)),
         false},
        {"twenty after an answer", join(join(repeat(kTimedOut, 5), {kAnswered}), repeat(kTimedOut, 20)), true},
        {"errors that are answers", repeat(kIoError, 40), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reached = 0;
        EXPECT_EQ(lostAfter(c.answers, reached), c.lost);
        EXPECT_EQ(reached, static_cast<int>(c.answers.size()));
    }
}

TEST(WatchedHandle, ADeviceGoneStopsAtOnceAndNothingMoreReachesIt) {
    EXPECT_TRUE(kv::deviceLostError(platform::kErrorDeviceNotConnected));
    EXPECT_TRUE(kv::deviceLostError(platform::kErrorFileNotFound));
    EXPECT_TRUE(kv::deviceLostError(platform::kErrorInvalidHandle));
    EXPECT_FALSE(kv::deviceLostError(platform::kErrorSemTimeout));
    EXPECT_FALSE(kv::deviceLostError(platform::kErrorIoDevice));

    for (uint32_t error : {platform::kErrorDeviceNotConnected, platform::kErrorFileNotFound,
                           platform::kErrorInvalidHandle}) {
        SCOPED_TRACE(error);
        int reached = 0;
        kv::WatchedHandle handle(std::make_unique<ScriptedDevice>(std::deque<platform::IoResult>{{false, error}}, reached));
        platform::PassThrough request;
        EXPECT_FALSE(handle.passThrough(request).ok);
        EXPECT_TRUE(handle.deviceLost());
        const platform::IoResult after = handle.passThrough(request);
        EXPECT_FALSE(after.ok);
        EXPECT_EQ(after.error, platform::kErrorDeviceNotConnected);
        uint8_t byte = 0;
        uint32_t got = 5;
        EXPECT_FALSE(handle.read(0, &byte, 1, got).ok);
        EXPECT_EQ(got, 0u);
        EXPECT_FALSE(handle.storageDeviceNumber());
        EXPECT_FALSE(handle.adapterBusType());
        EXPECT_FALSE(handle.connectionDriverKey(1));
        EXPECT_EQ(reached, 1);
    }

    // Marked gone by the flow itself: nothing goes out either.
    int reached = 0;
    kv::WatchedHandle handle(std::make_unique<ScriptedDevice>(std::deque<platform::IoResult>{}, reached));
    platform::PassThrough request;
    EXPECT_TRUE(handle.passThrough(request).ok);
    EXPECT_EQ(handle.storageDeviceNumber(), 7u);
    handle.markLost();
    EXPECT_FALSE(handle.passThrough(request).ok);
    EXPECT_EQ(reached, 1);
}

}  // namespace
