/*
 * Runs the edges of enabled schedules as relay or scene commands, with a single alarm at the
 * soonest of them. When it goes off, catch_up takes each schedule's last passed edge, run sends
 * its command, finish keeps the outcome, and arm sets the next alarm. An interval is a state, put
 * back by apply_implied at start, when new, changed or enabled, and when its port opens or is
 * unlatched; a point is a moment, run or missed. done_through, kept per schedule, stops the alarm
 * from running an edge twice. Nothing runs before start().
 */
#include "schedule/scheduler.hpp"

#include "core/gateway.hpp"
#include "core/log.hpp"
#include "schedule/scenes.hpp"
#include "store/store_writer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

namespace orvaned {

using namespace std::chrono_literals;

namespace {

// How late an edge woken for on time may still run: the loop may have been
// busy. Anything later was missed (the clock was set, or the machine slept).
constexpr std::chrono::seconds late_allowance = 60s;

std::string who_of(std::string_view schedule) { return "schedule:" + std::string(schedule); }

std::string target_text(const ScheduleConfig& s) {
    if (s.relay) {
        return s.relay->card + "/" + std::to_string(s.relay->relay);
    }
    return "scene:" + s.scene;
}

bool is_refusal(Status s) { return s != Status::sent && s != Status::queued; }

}  // namespace

// A schedule with its timetable and what has become of it. Held by pointer in entries_, so that a
// reload can move an unchanged one across whole, done_through and last included.
struct Scheduler::Entry {
    ScheduleConfig config;
    Timetable table;
    bool enabled = true;
    // The last edge handled: no edge at or before it runs (again), also
    // after the wall clock went back.
    std::optional<Instant> done_through;
    std::optional<ScheduleRun> last;
};

Scheduler::Scheduler(boost::asio::io_context& io, Gateway& gateway, StoreWriter& writer, WallClock& clock)
    : io_(io), gateway_(gateway), writer_(writer), clock_(clock), flags_(writer.loaded().schedule_flags) {
    build(gateway_.config());
}

// stop() keeps the gateway and the clock from calling in; answers still under way hold a weak_ptr
// to alive_ and do nothing once it has expired.
Scheduler::~Scheduler() { stop(); }

// A flag set through set_enabled outranks the configuration's own `enabled`, also after a restart,
// as the flags are loaded from the store.
bool Scheduler::enabled_by_flag(const ScheduleConfig& schedule) const {
    const auto it = std::find_if(flags_.begin(), flags_.end(),
                                 [&](const ScheduleFlag& f) { return f.schedule == schedule.name; });
    return it == flags_.end() ? schedule.enabled : it->enabled;
}

void Scheduler::build(const Config& config) {
    // Site and gateway name both go into the timetables (place, zone, salt of the random moves),
    // so a change of either makes every entry anew, even where the schedule itself is the same.
    const bool same_place = config.site == site_ && config.name == salt_;
    site_ = config.site;
    salt_ = config.name;
    std::vector<PortSeen> seen;
    for (std::size_t i = 0; i < gateway_.port_count(); ++i) {
        const Port& p = gateway_.port_at(i);
        // A port known by name keeps what was last seen of it, not what it is now: had it opened
        // unnoticed, the next PortChanged still counts as an opening.
        const auto it = std::find_if(seen_.begin(), seen_.end(),
                                     [&](const PortSeen& s) { return s.name == p.config->name; });
        seen.push_back(it != seen_.end() ? *it : PortSeen{p.config->name, p.online, p.latched});
    }
    seen_ = std::move(seen);
    std::vector<std::unique_ptr<Entry>> before = std::exchange(entries_, {});
    std::vector<Entry*> fresh;
    const Instant t = now();
    const auto sun = sun_days(config.site);  // one sun for all: libnova is slow per day
    for (const ScheduleConfig& s : config.schedules) {
        const auto was = std::find_if(before.begin(), before.end(),
                                      [&](const auto& e) { return e && e->config.name == s.name; });
        if (was != before.end() && same_place && (*was)->config == s) {
            entries_.push_back(std::move(*was));
            continue;
        }
        auto entry = std::make_unique<Entry>(Entry{s, Timetable(s, config.site, config.name, sun), enabled_by_flag(s), {}, {}});
        if (was != before.end()) {
            entry->last = (*was)->last;
        }
        fresh.push_back(entry.get());
        entries_.push_back(std::move(entry));
    }
    if (!running_) {
        return;
    }
    // Once all are in place (a run's answer looks its schedule up): a new
    // or changed interval holds its state from now; a point runs from its
    // next time on.
    for (Entry* e : fresh) {
        if (!e->enabled) {
            continue;
        }
        if (e->config.kind == ScheduleKind::interval) {
            apply_implied(*e, t);
        } else if (const auto last = e->table.last_at_or_before(t)) {
            // The time already passed counts as handled, whatever the grace: a daily 08:00 point
            // added at 09:00 first runs tomorrow.
            e->done_through = last->at;
        }
    }
}

void Scheduler::start() {
    if (running_) {
        return;
    }
    running_ = true;
    // Ports may have opened or latched since the constructor. apply_implied goes by seen_, and an
    // old value would hold a state back or take later news for an opening.
    for (PortSeen& seen : seen_) {
        if (const int p = gateway_.find_port(seen.name); p >= 0) {
            seen.online = gateway_.port_at(static_cast<std::size_t>(p)).online;
            seen.latched = gateway_.port_at(static_cast<std::size_t>(p)).latched;
        }
    }
    core_ = gateway_.subscribe([this](const GatewayEvent& event) {
        if (const auto* p = std::get_if<PortChanged>(&event)) {
            port_changed(p->port);
        } else if (std::holds_alternative<ConfigReloaded>(event)) {
            reloaded();
        }
    });
    const Instant t = now();
    for (auto& e : entries_) {
        if (!e->enabled) {
            continue;
        }
        if (e->config.kind == ScheduleKind::interval) {
            // On a port not open yet the state waits for it to open.
            apply_implied(*e, t);
            continue;
        }
        // A point missed while the gateway was down runs only within its
        // grace, once.
        const auto last = e->table.last_at_or_before(t);
        if (!last) {
            continue;
        }
        e->done_through = last->at;
        // With a grace of 300 s, a point at 07:00 runs on a start at 07:04 (240 s late) but not at
        // 07:06 (360 s).
        if (e->config.grace_s > 0 && t - last->at <= std::chrono::seconds(e->config.grace_s)) {
            run(*e, *last);
        }
    }
    arm();
}

void Scheduler::stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    core_ = Subscription();
    clock_.cancel();
}

// Rounds down to the whole seconds edges are in, so that no edge is taken as passed early:
// 07:59:59.9 becomes 07:59:59, still before 08:00:00.
Instant Scheduler::now() const { return std::chrono::floor<std::chrono::seconds>(clock_.now()); }

Scheduler::Entry* Scheduler::find(std::string_view name) {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->config.name == name; });
    return it == entries_.end() ? nullptr : it->get();
}

// Looks at both the scene and the off scene, whichever state the interval is in, so a port used by
// just one of them also brings the state back when it opens.
bool Scheduler::touches_port(const Entry& entry, const std::string& port) const {
    const auto on_port = [&](const std::string& card) {
        const int c = gateway_.find_card(card);
        return c >= 0 && gateway_.config().cards[static_cast<std::size_t>(c)].port == port;
    };
    if (entry.config.relay) {
        return on_port(entry.config.relay->card);
    }
    for (const std::string& name : {entry.config.scene, entry.config.off_scene}) {
        if (const SceneConfig* scene = gateway_.config().scene_named(name)) {
            if (std::any_of(scene->relays.begin(), scene->relays.end(),
                            [&](const SceneConfig::Setting& s) { return on_port(s.target.card); })) {
                return true;
            }
        }
    }
    return false;
}

void Scheduler::port_changed(std::size_t port) {
    const Port& p = gateway_.port_at(port);
    const auto it = std::find_if(seen_.begin(), seen_.end(), [&](const PortSeen& s) { return s.name == p.config->name; });
    if (it == seen_.end()) {
        return;
    }
    // The event names only the port, so the change is found against seen_. A port that closes or
    // latches is just noted; one unlatched while closed waits for its opening.
    const bool opened = !it->online && p.online;
    const bool rearmed = it->latched && !p.latched;
    it->online = p.online;
    it->latched = p.latched;
    if (!opened && !(rearmed && p.online)) {
        return;
    }
    // After the core's own work for the port (its power-on policy), which
    // follows this news: the schedule's state is the later word.
    boost::asio::post(io_, [this, alive = std::weak_ptr<char>(alive_), name = p.config->name] {
        if (alive.expired() || !running_) {
            return;
        }
        const Instant t = now();
        for (const auto& e : entries_) {
            if (e->enabled && e->config.kind == ScheduleKind::interval && touches_port(*e, name)) {
                apply_implied(*e, t);
            }
        }
        arm();
    });
}

// Builds first, so that a listener asking on this news gets the new schedules; arms last, as the
// alarm still stands at an edge of the old ones.
void Scheduler::reloaded() {
    build(gateway_.config());
    feed_.publish(SchedulesReloaded{});
    arm();
}

// Sends the state an interval implies at `now`, even if that edge ran before, as the relays may
// have changed since. For 08:00 to 18:00 daily, a call at 12:00 runs today's on, one at 20:00
// today's off.
void Scheduler::apply_implied(Entry& entry, Instant now) {
    const auto last = entry.table.last_at_or_before(now);
    if (!last) {
        return;
    }
    // After the clock went back, the last edge can lie before one already handled; done_through
    // must not move back with it.
    entry.done_through = std::max(entry.done_through.value_or(last->at), last->at);
    // A port still closed applies it once it opens.
    const bool closed = std::any_of(seen_.begin(), seen_.end(),
                                    [&](const PortSeen& p) { return !p.online && touches_port(entry, p.name); });
    if (!closed) {
        run(entry, *last);
    }
}

// Runs at most one edge per schedule, the last one passed: if a jump covers an interval's on and
// off, only the off goes out. An interval's edge runs however late, since its state still holds; a
// point's only within its limit.
void Scheduler::catch_up(Catch how) {
    const Instant t = now();
    for (auto& e : entries_) {
        if (!e->enabled) {
            continue;
        }
        const auto last = e->table.last_at_or_before(t);
        if (!last || (e->done_through && last->at <= *e->done_through)) {
            continue;
        }
        e->done_through = last->at;
        if (e->config.kind == ScheduleKind::interval) {
            run(*e, *last);
            continue;
        }
        // With no grace, a point 45 s late still runs when its alarm came due (45 against 60), but
        // not after the clock was set (45 against 0).
        const std::chrono::seconds may_be_late =
            how == Catch::due ? std::max(late_allowance, std::chrono::seconds(e->config.grace_s))
                              : std::chrono::seconds(e->config.grace_s);
        if (t - last->at <= may_be_late) {
            run(*e, *last);
        } else {
            log_line("schedule " + e->config.name + ": its time " + iso8601(*last) +
                     " passed while the clock was set or the machine slept; not run");
        }
    }
}

void Scheduler::arm() {
    if (!running_) {
        return;
    }
    const Instant t = now();
    std::optional<Instant> soonest;
    for (const auto& e : entries_) {
        if (!e->enabled) {
            continue;
        }
        // Counts from done_through if the clock went back: with 09:30 handled and the clock set
        // from 10:00 to 09:00, the 09:30 edge is not asked for again.
        if (const auto next = e->table.next_after(std::max(t, e->done_through.value_or(t)))) {
            soonest = std::min(soonest.value_or(next->at), next->at);
        }
    }
    if (!soonest) {
        clock_.cancel();
        return;
    }
    // An alarm is called once, so the callback arms anew, also when catch_up ran nothing. It holds
    // a bare `this`; the cancel in stop() keeps it from being called after the scheduler is gone.
    clock_.wake_at(*soonest, [this](WallClock::Wake why) {
        catch_up(why == WallClock::Wake::due ? Catch::due : Catch::clock_set);
        arm();
    });
}

// Works out the command, checks for latched ports, then sends it with a reply that ends in finish.
// A reload may replace the entry before the answer comes, so the reply carries copies and the
// schedule is found again by name.
void Scheduler::run(Entry& entry, const Edge& edge) {
    const ScheduleConfig& s = entry.config;
    const std::string name = s.name;
    const std::string who = who_of(name);
    // What the edge does: a relay's action, or a scene (none: nothing).
    std::optional<RelayAction> relay_action;
    std::string scene;
    std::string action;
    if (s.kind == ScheduleKind::interval) {
        const bool on = edge.kind == EdgeKind::on;
        if (s.relay) {
            relay_action = on ? RelayAction::on : RelayAction::off;
            action = on ? "on" : "off";
        } else {
            scene = on ? s.scene : s.off_scene;
        }
    } else if (s.relay) {
        action = std::string(word_of(schedule_action_words, s.action));
        switch (s.action) {
        case ScheduleAction::on:
            relay_action = RelayAction::on;
            break;
        case ScheduleAction::off:
            relay_action = RelayAction::off;
            break;
        case ScheduleAction::toggle:
            relay_action = RelayAction::toggle;
            break;
        case ScheduleAction::pulse:
            action = "pulse " + std::to_string(s.pulse_ms) + " ms";
            break;
        }
    } else {
        scene = s.scene;
    }
    if (!s.relay && scene.empty()) {
        return;  // an interval of a scene without an off scene: nothing at its end
    }
    if (!scene.empty()) {
        action = "scene " + scene;
    }

    // An edge that may switch something on is skipped on a latched port;
    // offs go out as ever.
    std::string latched_port;
    const auto latched_for = [&](const std::string& card) {
        const int c = gateway_.find_card(card);
        if (c >= 0) {
            const Port& p = gateway_.port_at(gateway_.cards()[static_cast<std::size_t>(c)].port);
            if (p.latched) {
                latched_port = p.config->name;
            }
        }
    };
    std::string what;
    std::string source = who;
    if (s.relay) {
        what = relay_command_text(s.relay->card, s.relay->relay, action);
        // relay_action is empty for a pulse, and empty compares unequal to off, so a latch holds
        // back pulses and toggles as well as ons.
        if (relay_action != RelayAction::off) {
            latched_for(s.relay->card);
        }
    } else {
        what = action;
        source = scene_source(scene, who);
        if (const SceneConfig* sc = gateway_.config().scene_named(scene)) {
            for (const SceneConfig::Setting& setting : sc->relays) {
                if (setting.on) {
                    latched_for(setting.target.card);
                }
            }
        }
    }
    // One latched port among a scene's ons skips the whole scene, its offs included.
    if (!latched_port.empty()) {
        const std::string why = "port " + latched_port + " is latched by an emergency stop";
        gateway_.record_note(source, what, latched_port, "skipped", why);
        return finish(name, ScheduleRun{edge, action, "skipped", why});
    }

    Reply reply = [this, alive = std::weak_ptr<char>(alive_), name, edge, action, source, what](const Result& r) {
        if (alive.expired()) {
            return;
        }
        std::string outcome = "sent";
        if (is_refusal(r.status)) {
            // An answer the gateway has not recorded is logged here as a refusal; logging a
            // recorded one too would enter it twice.
            outcome = r.recorded ? "failed" : "refused";
            if (!r.recorded) {
                gateway_.record_refusal(source, what, "", r.detail);
            }
        }
        finish(name, ScheduleRun{edge, action, outcome, outcome == "sent" ? std::string() : r.detail});
    };
    if (!scene.empty()) {
        return apply_scene(gateway_, who, scene, true, std::move(reply));
    }
    const int card = gateway_.find_card(s.relay->card);
    if (card < 0) {
        Result r;
        r.status = Status::invalid;
        r.detail = "no card " + s.relay->card;
        return reply(std::move(r));
    }
    if (relay_action) {
        gateway_.switch_relays(who, card, {RelayEffect{s.relay->relay, *relay_action}}, true, std::move(reply));
    } else {
        gateway_.pulse(who, card, s.relay->relay, s.pulse_ms, true, std::move(reply));
    }
}

// If a reload took the schedule out before the answer came, it is not found, and the outcome is
// dropped without an event.
void Scheduler::finish(const std::string& name, ScheduleRun run) {
    if (Entry* e = find(name)) {
        e->last = std::move(run);
        feed_.publish(ScheduleChanged{name});
    }
}

ScheduleState Scheduler::state_of(const Entry& entry) const {
    ScheduleState st;
    st.name = entry.config.name;
    st.kind = entry.config.kind;
    st.target = target_text(entry.config);
    st.enabled = entry.enabled;
    st.last = entry.last;
    if (!entry.enabled) {
        return st;
    }
    const Instant t = now();
    auto next = entry.table.next_after(std::max(t, entry.done_through.value_or(t)));
    if (next) {
        st.next.push_back(*next);
    }
    // An interval's other edge: the first after that of the other kind.
    for (int i = 0; next && entry.config.kind == ScheduleKind::interval && i < 8; ++i) {
        // Where intervals meet, the off between them is dropped and one on follows another: 08:00
        // to 08:00 every day, without random moves, has no off to find. The limit of eight ends
        // the search, and st.next then holds one edge.
        next = entry.table.next_after(next->at);
        if (next && next->kind != st.next.front().kind) {
            st.next.push_back(*next);
            break;
        }
    }
    return st;
}

std::vector<ScheduleState> Scheduler::schedules() const {
    std::vector<ScheduleState> out;
    out.reserve(entries_.size());
    std::transform(entries_.begin(), entries_.end(), std::back_inserter(out),
                   [this](const auto& e) { return state_of(*e); });
    return out;
}

std::optional<ScheduleState> Scheduler::schedule(std::string_view name) const {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->config.name == name; });
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return state_of(**it);
}

// An unknown name or a store with a problem is answered at once and changes nothing. Otherwise the
// flag takes effect in the write's callback, so until then schedules() shows the old value.
void Scheduler::set_enabled(const std::string& who, std::string_view name, bool enabled, Reply reply) {
    Result r;
    if (find(name) == nullptr) {
        r.status = Status::invalid;
        r.detail = "no schedule named " + std::string(name);
        return reply(std::move(r));
    }
    if (!gateway_.store_problem().empty()) {
        r.status = Status::not_recorded;
        r.detail = "the schedule's flag cannot be recorded (" + gateway_.store_problem() +
                   "); try again once the state database takes writes";
        return reply(std::move(r));
    }
    ScheduleFlag flag{std::string(name), enabled};
    writer_.write({ScheduleFlagWrite{flag}}, [this, alive = std::weak_ptr<char>(alive_), who, flag,
                                               reply = std::move(reply)](bool) {
        if (alive.expired()) {
            return;
        }
        // Leaves one flag per name. It is kept even if a reload has removed the schedule
        // meanwhile, and counts again should the name come back.
        std::erase_if(flags_, [&](const ScheduleFlag& f) { return f.schedule == flag.schedule; });
        flags_.push_back(flag);
        gateway_.record_note(who, "schedule " + flag.schedule + (flag.enabled ? " enabled" : " disabled"), "",
                             "done", "");
        Entry* e = find(flag.schedule);
        // Setting the value it already has is logged and answered, but runs and publishes nothing.
        // Disabling sends no command either: the relays stay as they are.
        if (e != nullptr && e->enabled != flag.enabled) {
            e->enabled = flag.enabled;
            if (flag.enabled && running_) {
                const Instant t = now();
                if (e->config.kind == ScheduleKind::interval) {
                    apply_implied(*e, t);
                } else if (const auto last = e->table.last_at_or_before(t)) {
                    // A point's time that passed while it was disabled counts as handled;
                    // otherwise a clock set within its grace would run it late.
                    e->done_through = std::max(e->done_through.value_or(last->at), last->at);
                }
            }
            arm();
            feed_.publish(ScheduleChanged{flag.schedule});
        }
        reply(Result{});
    });
}

Subscription Scheduler::subscribe(std::function<void(const ScheduleEvent&)> listener) {
    return feed_.subscribe(std::move(listener));
}

}  // namespace orvaned
