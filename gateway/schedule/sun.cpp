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

// libnova's solar position is referred to the equinox of J2000, while its
// rise and set go by the sidereal time of the date: taken as it is, the sun
// rises and sets a minute and a half early by 2026, more each year. So the
// position is precessed to the date first.
void sun_of_date(double jd, ln_equ_posn* position) {
    ln_equ_posn j2000{};
    ln_get_solar_equ_coords(jd, &j2000);
    ln_get_equ_prec(&j2000, jd, position);
}

// libnova answers with the first rise and set in the day from `jd` on;
// nonzero when the sun stays above (1) or below (-1) the horizon all day.
void look(double jd, ln_lnlat_posn& place, Instant from, Instant to, SunEvents& found) {
    ln_rst_time rst{};
    if (ln_get_body_rst_horizon(jd, &place, sun_of_date, standard_horizon, &rst) != 0) {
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

SunEvents SunDays::between(Instant from, Instant to) {
    if (!latitude_ || !longitude_) {
        return {};
    }
    // A few years of days at most: a clock set far off and back cannot make
    // it grow without end.
    constexpr std::size_t most_days = 2000;
    const std::int64_t key = from.time_since_epoch().count();
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = days_.find(key); found != days_.end()) {
            return found->second;
        }
    }
    // Worked out unlocked: at worst two threads work out the same day.
    const SunEvents events = sun_events(*latitude_, *longitude_, from, to);
    const std::lock_guard lock(mutex_);
    if (days_.size() >= most_days) {
        days_.clear();
    }
    days_.emplace(key, events);
    return events;
}

std::shared_ptr<SunDays> sun_days(const SiteConfig& site) {
    return std::make_shared<SunDays>(site.latitude, site.longitude);
}

}  // namespace orvaned
