// Schedules: a front end of the gateway like HTTP or MQTT. At each edge of
// an enabled schedule it switches its relay, or applies its scene, through
// the gateway's operations (the same queue, interlocks, latch and audit as
// every client), as "schedule:NAME". An interval holds a state: at start,
// when a port comes back online or is re-armed, and when the schedule is
// enabled, the state it implies now is applied. It wakes only for the next
// edge, or when the wall clock is set.
#ifndef ORVANE_GATEWAY_SCHEDULE_SCHEDULER_HPP
#define ORVANE_GATEWAY_SCHEDULE_SCHEDULER_HPP

#include "config/config.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "schedule/edges.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvaned {

// What a schedule did at an edge, and how it went.
struct ScheduleRun {
    Edge edge;
    std::string action;   // "on", "off", "toggle", "pulse 600000 ms", "scene evening"
    std::string outcome;  // "sent", "skipped", "refused" or "failed"
    std::string detail;   // why, for anything but sent
};

// One schedule as front ends show it.
struct ScheduleState {
    std::string name;
    ScheduleKind kind = ScheduleKind::interval;
    std::string target;  // "lights/1" (card/relay number) or "scene:evening"
    bool enabled = true;
    // The coming edges, soonest first: an interval's next on and next off,
    // a point's next time; none while disabled.
    std::vector<Edge> next;
    std::optional<ScheduleRun> last;
};

// A schedule's state changed (enabled, next edges or last run).
struct ScheduleChanged {
    std::string name;
};
// The schedules were read anew: read them all afresh.
struct SchedulesReloaded {};
using ScheduleEvent = std::variant<ScheduleChanged, SchedulesReloaded>;

class Scheduler {
public:
    // Every schedule in file order.
    [[nodiscard]] std::vector<ScheduleState> schedules() const;
    [[nodiscard]] std::optional<ScheduleState> schedule(std::string_view name) const;

    // Enables or disables a schedule at run time; the flag is stored and
    // outlives a restart. Answers once it is on disk (status sent), or
    // invalid for an unknown name. Enabling an interval applies the state
    // it implies now.
    void set_enabled(const std::string& who, std::string_view name, bool enabled, Reply reply);

    // From now on, until the handle goes; on the event loop.
    [[nodiscard]] Subscription subscribe(std::function<void(const ScheduleEvent&)> listener);
};

}  // namespace orvaned

#endif
