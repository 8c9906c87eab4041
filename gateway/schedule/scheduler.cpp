#include "schedule/scheduler.hpp"

// (being written)
#include <utility>

namespace orvaned {

std::vector<ScheduleState> Scheduler::schedules() const { return {}; }
std::optional<ScheduleState> Scheduler::schedule(std::string_view /*name*/) const { return std::nullopt; }
void Scheduler::set_enabled(const std::string& /*who*/, std::string_view /*name*/, bool /*enabled*/, Reply reply) {
    Result r;
    r.status = Status::invalid;
    r.detail = "schedules are being written";
    reply(std::move(r));
}
Subscription Scheduler::subscribe(std::function<void(const ScheduleEvent&)> /*listener*/) { return {}; }

}  // namespace orvaned
