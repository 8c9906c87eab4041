// The wall clock as the scheduler sees it: what time it is, one alarm at an
// instant, and word when the clock is set (NTP stepping it, `date -s`), so
// that edges are looked for again. Tests put a simulated one in its place.
#ifndef ORVANE_GATEWAY_SCHEDULE_CLOCK_HPP
#define ORVANE_GATEWAY_SCHEDULE_CLOCK_HPP

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace orvaned {

using WallTime = std::chrono::system_clock::time_point;

class WallClock {
public:
    enum class Wake {
        due,        // the instant asked for has come
        clock_set,  // the wall clock was set before it came
    };
    using Alarm = std::function<void(Wake)>;

    virtual ~WallClock() = default;
    [[nodiscard]] virtual WallTime now() const = 0;
    // Calls `alarm` once, on the event loop: at `at` (at once when that has
    // passed), or earlier when the clock is set. Replaces the alarm set
    // before, which is then not called.
    virtual void wake_at(WallTime at, Alarm alarm) = 0;
    // The alarm set is not called.
    virtual void cancel() = 0;
};

// The system's clock: a timerfd on CLOCK_REALTIME, set to an absolute time
// and cancelled by the kernel when the clock is set. Wakes exactly at the
// instant; it never polls.
[[nodiscard]] std::unique_ptr<WallClock> system_wall_clock(boost::asio::io_context& io);

}  // namespace orvaned

#endif
