// What is left of a relay's maximum on-time when its port opens, at given
// times: never more than the limit, whatever the recorded time says.
#include "core/on_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

struct Case {
    const char* name;
    std::int64_t since;
    std::int64_t now;
    std::int64_t max_on;
    std::int64_t left;
};

constexpr std::int64_t now = 1'800'000'000'000;  // 2027, in ms since the epoch
constexpr std::int64_t day = 24LL * 3600 * 1000;

TEST(RemainingOnTime, NeverMoreThanTheLimit) {
    const Case cases[] = {
        {"on for a while", now - 400, now, 1000, 600},
        {"just on", now, now, 1000, 1000},
        {"on exactly the limit", now - 1000, now, 1000, 0},
        {"on longer than the limit", now - 5000, now, 1000, 0},
        {"since a day ahead: the clock was set back", now + day, now, 1000, 1000},
        {"since a moment ahead", now + 1, now, 1000, 1000},
        {"since at the epoch", 0, now, 7 * day, 0},
        {"since long before the epoch", std::numeric_limits<std::int64_t>::min(), now, 7 * day, 0},
        {"since at the end of time", std::numeric_limits<std::int64_t>::max(), now, 7 * day, 7 * day},
        {"no limit", now - 10, now, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvaned::remaining_on_time(c.since, c.now, c.max_on).count(), c.left) << c.name;
    }
}

}  // namespace
