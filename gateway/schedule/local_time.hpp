// The site's time zone: local days and times of day as UTC instants, from
// the system's tz database.
#ifndef ORVANE_GATEWAY_SCHEDULE_LOCAL_TIME_HPP
#define ORVANE_GATEWAY_SCHEDULE_LOCAL_TIME_HPP

#include "schedule/edges.hpp"

#include <date/tz.h>

#include <chrono>
#include <string>

namespace orvaned {

using LocalDay = date::local_days;

class LocalZone {
public:
    // `name` "" is the system's zone. The name must exist (the configuration
    // checked it); locating it is not free, so a zone is kept, not looked up.
    explicit LocalZone(const std::string& name);

    // `time_of_day` after the local midnight of `day`. A time the clocks skip
    // (spring forward) is the moment they land on; a time they pass twice
    // (fall back) is the first, so that it comes once.
    [[nodiscard]] Instant at(LocalDay day, std::chrono::seconds time_of_day) const;
    // The start of a local day (its first moment, should midnight be skipped).
    [[nodiscard]] Instant start_of(LocalDay day) const { return at(day, std::chrono::seconds{0}); }
    // The local day an instant falls on.
    [[nodiscard]] LocalDay day_of(Instant t) const;
    [[nodiscard]] std::chrono::seconds utc_offset(Instant t) const;

private:
    const date::time_zone* zone_;
};

}  // namespace orvaned

#endif
