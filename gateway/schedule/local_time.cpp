#include "schedule/local_time.hpp"

namespace orvaned {

LocalZone::LocalZone(const std::string& name)
    : zone_(name.empty() ? date::current_zone() : date::locate_zone(name)) {}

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
