#include "schedule/local_time.hpp"

#include <stdexcept>

namespace orvaned {

namespace {

const date::time_zone* system_zone() {
    try {
        return date::current_zone();
    } catch (const std::runtime_error&) {
        // No /etc/localtime (a bare container): the C library's clock is then
        // UTC as well.
        return date::locate_zone("Etc/UTC");
    }
}

}  // namespace

LocalZone::LocalZone(const std::string& name) : zone_(name.empty() ? system_zone() : date::locate_zone(name)) {}

Instant LocalZone::at(LocalDay day, std::chrono::seconds time_of_day) const {
    // For a skipped time date gives the transition itself whichever way is
    // chosen; earliest picks the first of a repeated one.
    return zone_->to_sys(date::local_seconds{day} + time_of_day, date::choose::earliest);
}

LocalDay LocalZone::day_of(Instant t) const {
    return date::floor<date::days>(zone_->to_local(t));
}

std::chrono::seconds LocalZone::utc_offset(Instant t) const {
    return zone_->get_info(t).offset;
}

}  // namespace orvaned
