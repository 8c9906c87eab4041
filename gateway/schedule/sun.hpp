// Sunrise and sunset from libnova: the upper limb on the horizon, with the
// standard refraction (the sun's centre 0.8333 degrees below it).
#ifndef ORVANE_GATEWAY_SCHEDULE_SUN_HPP
#define ORVANE_GATEWAY_SCHEDULE_SUN_HPP

#include "schedule/edges.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace orvaned {

struct SunEvents {
    std::optional<Instant> rise;
    std::optional<Instant> set;
};

// The sun's first rise and first set in [from, to) (a local day's bounds)
// at a place in degrees, north and east positive; none of an event that
// does not happen then (a polar day or night).
[[nodiscard]] SunEvents sun_events(double latitude, double longitude, Instant from, Instant to);

// sun_events at one place, kept per day. Safe to share between threads.
class SunDays {
public:
    SunDays(std::optional<double> latitude, std::optional<double> longitude)
        : latitude_(latitude), longitude_(longitude) {}

    // None without a place (the configuration asks for one where the sun is
    // used).
    [[nodiscard]] SunEvents between(Instant from, Instant to);

private:
    std::optional<double> latitude_;
    std::optional<double> longitude_;
    std::mutex mutex_;
    std::unordered_map<std::int64_t, SunEvents> days_;
};

}  // namespace orvaned

#endif
