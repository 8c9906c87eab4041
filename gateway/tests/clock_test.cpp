// The system's wall clock as the scheduler uses it: an alarm comes at its
// instant and not before, a new one replaces the one set before, a
// cancelled one never comes, and one set in the past comes at once.
#include "schedule/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orvaned::WallClock;

class SystemClock : public testing::Test {
public:
    boost::asio::io_context io;
    std::unique_ptr<WallClock> clock = orvaned::system_wall_clock(io);
    std::vector<std::pair<int, WallClock::Wake>> woken;

    // The loop stops once it has nothing to wait for: started again each time.
    void run(std::chrono::milliseconds span) {
        io.restart();
        io.run_for(span);
    }

    WallClock::Alarm note(int which) {
        return [this, which](WallClock::Wake why) { woken.emplace_back(which, why); };
    }
};

TEST_F(SystemClock, AnAlarmComesAtItsInstantAndReplacesTheOneBefore) {
    const auto at = clock->now() + 150ms;
    clock->wake_at(clock->now() + 50ms, note(1));
    clock->wake_at(at, note(2));
    run(1s);
    ASSERT_EQ(woken.size(), 1u) << "only the alarm set last";
    EXPECT_EQ(woken[0].first, 2);
    EXPECT_EQ(woken[0].second, WallClock::Wake::due);
    EXPECT_GE(clock->now(), at);
}

TEST_F(SystemClock, ACancelledAlarmNeverComesAndOneInThePastComesAtOnce) {
    clock->wake_at(clock->now() + 50ms, note(1));
    clock->cancel();
    run(300ms);
    EXPECT_TRUE(woken.empty());

    clock->wake_at(clock->now() - 1h, note(2));
    run(300ms);
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0].first, 2);
    EXPECT_EQ(woken[0].second, WallClock::Wake::due);

    // From within an alarm, the next one is set as the scheduler does.
    woken.clear();
    clock->wake_at(clock->now() + 20ms, [this](WallClock::Wake) {
        woken.emplace_back(3, WallClock::Wake::due);
        clock->wake_at(clock->now() + 20ms, note(4));
    });
    run(500ms);
    ASSERT_EQ(woken.size(), 2u);
    EXPECT_EQ(woken[1].first, 4);
}

}  // namespace
