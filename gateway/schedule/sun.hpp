// Sunrise and sunset from libnova: the upper limb on the horizon, with the
// standard refraction (the sun's centre 0.8333 degrees below it).
#ifndef ORVANE_GATEWAY_SCHEDULE_SUN_HPP
#define ORVANE_GATEWAY_SCHEDULE_SUN_HPP

#include "schedule/edges.hpp"

#include <optional>

namespace orvaned {

struct SunEvents {
    std::optional<Instant> rise;
    std::optional<Instant> set;
};

// The sun's first rise and first set in [from, to) (a local day's bounds)
// at a place in degrees, north and east positive; none of an event that
// does not happen then (a polar day or night).
[[nodiscard]] SunEvents sun_events(double latitude, double longitude, Instant from, Instant to);

}  // namespace orvaned

#endif
