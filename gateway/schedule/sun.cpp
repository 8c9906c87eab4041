#include "schedule/sun.hpp"

#include <libnova/libnova.h>

#include <chrono>
#include <cmath>

namespace orvaned {

namespace {

constexpr double unix_epoch_jd = 2440587.5;
constexpr double seconds_per_day = 86400.0;
// The centre's depression at rise and set: refraction 34' plus the radius 16'.
constexpr double standard_horizon = -0.8333;

double julian_day(Instant t) {
    return unix_epoch_jd + static_cast<double>(t.time_since_epoch().count()) / seconds_per_day;
}

Instant instant_of(double jd) {
    return Instant{std::chrono::seconds{std::llround((jd - unix_epoch_jd) * seconds_per_day)}};
}

// libnova answers with the first rise and set in the day from `jd` on;
// nonzero when the sun stays above (1) or below (-1) the horizon all day.
void look(double jd, ln_lnlat_posn& place, Instant from, Instant to, SunEvents& found) {
    ln_rst_time rst{};
    if (ln_get_solar_rst_horizon(jd, &place, standard_horizon, &rst) != 0) {
        return;
    }
    auto keep = [&](double event, std::optional<Instant>& slot) {
        const Instant t = instant_of(event);
        if (!slot && t >= from && t < to) {
            slot = t;
        }
    };
    keep(rst.rise, found.rise);
    keep(rst.set, found.set);
}

}  // namespace

SunEvents sun_events(double latitude, double longitude, Instant from, Instant to) {
    ln_lnlat_posn place{};
    place.lat = latitude;
    place.lng = longitude;
    SunEvents found;
    const double start = julian_day(from);
    look(start, place, from, to, found);
    // A local day of 25 hours (the clocks going back) has an hour past the
    // 24 that one answer covers.
    if ((!found.rise || !found.set) && to - from > std::chrono::hours{24}) {
        look(start + 1.0, place, from, to, found);
    }
    return found;
}

}  // namespace orvaned
