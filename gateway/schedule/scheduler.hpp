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
#include "schedule/clock.hpp"
#include "schedule/edges.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace orvaned {

class Gateway;
class StoreWriter;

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
    // The schedules of the gateway's configuration, enabled as the store's
    // flags say (else as the file does). Nothing runs before start().
    Scheduler(boost::asio::io_context& io, Gateway& gateway, StoreWriter& writer, WallClock& clock);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Once the gateway has started: intervals on open ports apply the state
    // they imply now (the others once their port opens), a point missed
    // within its grace runs, and the alarm is set for the soonest edge.
    void start();
    // Before the gateway stops: no edge runs any more.
    void stop();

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

private:
    struct Entry;
    struct PortSeen {
        std::string name;
        bool online = false;
        bool latched = false;
    };
    enum class Catch { due, clock_set };

    void build(const Config& config);
    void reloaded();
    void port_changed(std::size_t port);
    // Every edge passed since the last one handled: an interval takes the
    // state its last edge implies; a point runs when it is no later than
    // it may be.
    void catch_up(Catch how);
    // The state an interval implies now, applied whatever ran before.
    void apply_implied(Entry& entry, Instant now);
    void run(Entry& entry, const Edge& edge);
    void finish(const std::string& name, ScheduleRun run);
    void arm();
    [[nodiscard]] Instant now() const;
    [[nodiscard]] bool touches_port(const Entry& entry, const std::string& port) const;
    [[nodiscard]] ScheduleState state_of(const Entry& entry) const;
    [[nodiscard]] Entry* find(std::string_view name);
    [[nodiscard]] bool enabled_by_flag(const ScheduleConfig& schedule) const;

    boost::asio::io_context& io_;
    Gateway& gateway_;
    StoreWriter& writer_;
    WallClock& clock_;
    std::vector<std::unique_ptr<Entry>> entries_;  // file order
    std::vector<ScheduleFlag> flags_;             // as stored, also of schedules gone
    std::vector<PortSeen> seen_;
    SiteConfig site_;   // as the entries' timetables were made
    std::string salt_;  // the gateway's name, likewise
    bool running_ = false;
    Subscription core_;
    Feed<ScheduleEvent> feed_;
    // Answers from the store and the core come after this may be gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace orvaned

#endif
