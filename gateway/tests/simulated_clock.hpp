// A wall clock the test moves: on by any span (a year in milliseconds),
// firing each alarm at its instant on the way, or set like NTP would, which
// the alarm hears as such.
#ifndef ORVANE_GATEWAY_TESTS_SIMULATED_CLOCK_HPP
#define ORVANE_GATEWAY_TESTS_SIMULATED_CLOCK_HPP

#include "schedule/clock.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace orvaned::test {

class SimulatedClock final : public WallClock {
public:
    explicit SimulatedClock(WallTime start) : now_(start) {}

    WallTime now() const override { return now_; }
    void wake_at(WallTime at, Alarm alarm) override {
        at_ = at;
        alarm_ = std::move(alarm);
    }
    void cancel() override { alarm_ = nullptr; }

    // Time runs on to `to`: each alarm due by then fires at its instant.
    void advance_to(WallTime to) {
        while (alarm_ && at_ <= to) {
            now_ = std::max(now_, at_);
            std::exchange(alarm_, nullptr)(Wake::due);
        }
        now_ = std::max(now_, to);
    }
    // The clock is set to `to`, either way.
    void set_to(WallTime to) {
        now_ = to;
        if (alarm_) {
            std::exchange(alarm_, nullptr)(Wake::clock_set);
        }
    }
    [[nodiscard]] std::optional<WallTime> alarm() const { return alarm_ ? std::optional(at_) : std::nullopt; }

private:
    WallTime now_;
    WallTime at_{};
    Alarm alarm_;
};

}  // namespace orvaned::test

#endif
