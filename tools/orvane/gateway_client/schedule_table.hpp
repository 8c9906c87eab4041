// `orvane schedules`: a gateway's schedules (GET /api/v1/schedules) as a
// table. Pure: text in, text out.
#ifndef ORVANE_TOOLS_SCHEDULE_TABLE_HPP
#define ORVANE_TOOLS_SCHEDULE_TABLE_HPP

#include <string>

namespace orvane::cli {

struct ScheduleTable {
    std::string text;  // lines, each ending in '\n'
    std::string error; // the answer is not the gateway's schedules
};

// NAME       KIND      TARGET         ENABLED  NEXT                   LAST
// porch      interval  lights/1       yes      2026-12-18 16:21 on    sent
// sprinkler  point     scene:evening  no       -                      -
// The next edge in the site's local time, as the gateway gives it.
ScheduleTable schedule_table(const std::string& json_text);

// A scene's answer (POST /api/v1/scenes/NAME) in one line:
// "lights: 1 on, 2 off, ...; pumps: ..."; "" for any other answer.
std::string scene_relays(const std::string& json_text);

} // namespace orvane::cli

#endif
