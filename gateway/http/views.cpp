/*
 * Turns the core's board, schedules and events into JSON. Small builders for a relay, port, edge,
 * schedule or scene are nested into the larger answers, and the stream's messages reuse them, so
 * both show a thing in the same shape. The message functions pick a builder by the kind of event,
 * add a "type" and return text. They look most things up in the gateway as it is when called,
 * which may be later than the event. Nothing is kept between calls.
 */
#include "http/views.hpp"

#include "schedule/edges.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <ctime>
#include <type_traits>

namespace orvaned::views {

using json = nlohmann::json;

std::string iso_time(std::int64_t ms) {
    // Whole seconds go through the calendar and the remainder is printed as the fraction: 1500 ms
    // gives 1 s and 500, hence 1970-01-01T00:00:01.500Z.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    // Fills the caller's own struct, where gmtime would use a buffer shared by all threads.
    gmtime_r(&seconds, &utc);
    char out[64];
    // std::tm counts years from 1900 and months from 0. snprintf returns the length it needed, so
    // a value below the buffer's size means that nothing was cut off.
    const int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                                static_cast<int>(ms % 1000));
    // Every value of a std::tm fits; a failure would leave no time rather
    // than a wrong one.
    return n > 0 && static_cast<std::size_t>(n) < sizeof out ? std::string(out, static_cast<std::size_t>(n))
                                                              : std::string();
}

json event(const Event& e) {
    // A braced list whose items are all pairs beginning with a string becomes a JSON object. A
    // time not set or an empty error is written as null, so the key is still there.
    return {{"id", e.id},
            {"who", e.who},
            {"what", e.what},
            {"port", e.port},
            {"queued", iso_time(e.queued_ms)},
            {"sent", e.sent_ms ? json(iso_time(*e.sent_ms)) : json(nullptr)},
            {"result", e.result},
            {"error", e.error.empty() ? json(nullptr) : json(e.error)}};
}

json relay(const RelayRecord& r, const RelaySettings& settings) {
    return json{{"number", r.relay},
                {"name", settings.name.empty() ? json(nullptr) : json(settings.name)},
                {"state", relay_value_name(r.state)},
                {"since", iso_time(r.since_ms)},
                {"source", r.source},
                {"by", r.by}};
}

namespace {

// A relay as the board has it: its record (`rec`, which an event carries as
// it was then) with how it is offered and when the gateway switches it off.
json board_relay(const RelayRecord& rec, const Relay& r) {
    const RelaySettings& settings = *r.settings;
    json out = relay(rec, settings);
    // Taken from the relay on the board, not from `rec`: in a message for an event, the state is
    // the event's while off_at is the one in force when the message is built.
    const auto off_at = r.off_at_ms();
    out["kind"] = relay_kind_name(settings.kind);
    out["hidden"] = settings.hidden;
    out["confirm"] = settings.confirm;
    out["pulse_ms"] = settings.pulse_ms ? json(*settings.pulse_ms) : json(nullptr);
    out["off_at"] = off_at ? json(iso_time(*off_at)) : json(nullptr);
    return out;
}

}  // namespace

json card_relays(const CardConfig& card, const std::vector<RelayRecord>& records) {
    json out = json::array();
    std::transform(records.begin(), records.end(), std::back_inserter(out), [&card](const RelayRecord& r) {
        // Relays are numbered from 1 and their settings indexed from 0: relay 3 has at(2). A
        // number outside the card's settings makes at() throw.
        return relay(r, card.relays.at(static_cast<std::size_t>(r.relay - 1)));
    });
    return out;
}

json card_relays(const Card& card) {
    json out = json::array();
    std::transform(card.relays.begin(), card.relays.end(), std::back_inserter(out),
                   [](const Relay& r) { return board_relay(r.record, r); });
    return out;
}

json cards_relays(const Gateway& gateway, const std::vector<RelayRecord>& records) {
    json out = json::array();
    for (auto from = records.begin(); from != records.end();) {
        // Finds the end of the run of records for one card: with cards A, A, B the first run is
        // the two of A. The first record always equals itself, so `to` lies beyond `from` and the
        // loop advances. A card whose records were not adjacent would appear twice.
        const auto to = std::find_if(from, records.end(), [&](const RelayRecord& r) { return r.card != from->card; });
        // Records carry the card's name; its place on the board is looked up now, and is negative
        // when there is no such card.
        const int card = gateway.find_card(from->card);
        if (card >= 0) {  // taken off by a reload meanwhile: nothing to show of it
            out.push_back({{"card", from->card},
                           {"relays", card_relays(*gateway.cards()[static_cast<std::size_t>(card)].config,
                                                  std::vector<RelayRecord>(from, to))}});
        }
        from = to;
    }
    return out;
}

json port(const Port& p) {
    return {{"name", p.config->name},
            {"path", p.config->path},
            {"online", p.online},
            {"latched", p.latched},
            {"queue", p.queue_length()}};
}

json state(const Gateway& gateway) {
    json ports = json::array();
    for (std::size_t i = 0; i < gateway.port_count(); ++i) {
        ports.push_back(port(gateway.port_at(i)));
    }
    json cards = json::array();
    std::transform(gateway.cards().begin(), gateway.cards().end(), std::back_inserter(cards), [](const Card& c) {
        return json{{"name", c.config->name},
                    {"port", c.config->port},
                    {"address", c.config->address},
                    {"relays", card_relays(c)},
                    {"interlocks", c.config->interlocks}};
    });
    const std::string& problem = gateway.store_problem();
    // An empty problem text means the store has none, shown as "ok"; otherwise the text itself is
    // shown.
    return {{"name", gateway.config().name},
            {"ports", ports},
            {"cards", cards},
            {"store", problem.empty() ? "ok" : problem}};
}

namespace {

std::string_view edge_word(EdgeKind kind) {
    // No default case, so that a compiler can warn when a new EdgeKind is not handled here.
    switch (kind) {
    case EdgeKind::on:
        return "on";
    case EdgeKind::off:
        return "off";
    case EdgeKind::at:
        break;
    }
    return "at";
}

json edge(const Edge& e) { return {{"at", iso8601(e)}, {"edge", edge_word(e.kind)}}; }

}  // namespace

json schedule(const Gateway& gateway, const ScheduleState& s) {
    json out = {{"name", s.name},
                {"kind", word_of(schedule_kind_words, s.kind)},
                {"target", s.target},
                {"enabled", s.enabled}};
    // Its times as the file writes them; a schedule the configuration no
    // longer has (read anew meanwhile) shows what the scheduler knows.
    if (const ScheduleConfig* c = gateway.config().schedule_named(s.name)) {
        out["days"] = days_text(c->days);
        // An interval has two times, any other kind has one. The action is written only for a
        // schedule with a relay, and the pulse length only when that action is a pulse.
        if (c->kind == ScheduleKind::interval) {
            out["on"] = time_of_day_text(c->on);
            out["off"] = time_of_day_text(c->off);
        } else {
            out["at"] = time_of_day_text(c->at);
            if (c->relay) {
                out["action"] = word_of(schedule_action_words, c->action);
                if (c->action == ScheduleAction::pulse) {
                    out["pulse_ms"] = c->pulse_ms;
                }
            }
        }
        out["random_s"] = c->random_s;
    }
    json next = json::array();
    std::transform(s.next.begin(), s.next.end(), std::back_inserter(next), edge);
    out["next"] = std::move(next);
    // "last" is present either way: null until the scheduler has a last edge to report.
    if (s.last) {
        json last = edge(s.last->edge);
        last["action"] = s.last->action;
        last["outcome"] = s.last->outcome;
        last["detail"] = s.last->detail.empty() ? json(nullptr) : json(s.last->detail);
        out["last"] = std::move(last);
    } else {
        out["last"] = nullptr;
    }
    return out;
}

json schedules(const Gateway& gateway, const Scheduler& scheduler) {
    const std::vector<ScheduleState> all = scheduler.schedules();
    json out = json::array();
    std::transform(all.begin(), all.end(), std::back_inserter(out),
                   [&gateway](const ScheduleState& s) { return schedule(gateway, s); });
    // One pair inside the outer braces gives an object with a single key, not an array.
    return {{"schedules", std::move(out)}};
}

json scene(const Gateway& gateway, const SceneConfig& s) {
    json relays = json::array();
    for (const SceneConfig::Setting& setting : s.relays) {
        const int card = gateway.find_card(setting.target.card);
        // Points at the name in the card's configuration to avoid a copy. It is null for a card
        // the gateway does not have; that and an empty name both come out as null, while card,
        // relay and state are still shown.
        const std::string* name =
            card < 0 ? nullptr
                     : &gateway.cards()[static_cast<std::size_t>(card)]
                            .config->relays.at(static_cast<std::size_t>(setting.target.relay - 1))
                            .name;
        relays.push_back({{"card", setting.target.card},
                          {"relay", setting.target.relay},
                          {"name", name == nullptr || name->empty() ? json(nullptr) : json(*name)},
                          {"state", setting.on ? "on" : "off"}});
    }
    return {{"name", s.name}, {"relays", std::move(relays)}};
}

json scenes(const Gateway& gateway) {
    const std::vector<SceneConfig>& all = gateway.config().scenes;
    json out = json::array();
    std::transform(all.begin(), all.end(), std::back_inserter(out),
                   [&gateway](const SceneConfig& s) { return scene(gateway, s); });
    return {{"scenes", std::move(out)}};
}

std::string schedules_message(const Gateway& gateway, const Scheduler& scheduler) {
    return json{{"type", "schedules"},
                {"schedules", schedules(gateway, scheduler)["schedules"]},
                {"scenes", scenes(gateway)["scenes"]}}
        .dump();
}

std::optional<std::string> message(const Gateway& gateway, const Scheduler& scheduler,
                                   const ScheduleEvent& happened) {
    if (std::holds_alternative<SchedulesReloaded>(happened)) {
        return schedules_message(gateway, scheduler);
    }
    // The event carries just a name, so the message shows the schedule as it is now. Any event but
    // a reload must be a ScheduleChanged, or std::get throws.
    const auto found = scheduler.schedule(std::get<ScheduleChanged>(happened).name);
    if (!found) {
        return std::nullopt;
    }
    return json{{"type", "schedule"}, {"schedule", schedule(gateway, *found)}}.dump();
}

std::string state_message(const Gateway& gateway) {
    // The same object as the GET answer, with "type" added beside its keys.
    json snapshot = state(gateway);
    snapshot["type"] = "state";
    return snapshot.dump();
}

std::optional<std::string> message(const Gateway& gateway, const GatewayEvent& happened) {
    return std::visit(
        [&gateway](const auto& e) -> std::optional<std::string> {
            using T = std::decay_t<decltype(e)>;
            // The alternatives have different members, so the choice must be made at compile time:
            // a plain if would have to compile every branch for every type.
            if constexpr (std::is_same_v<T, RelayChanged>) {
                // e.card is the index on the board, e.relay.card the name that clients see.
                const Card& card = gateway.cards().at(e.card);
                return json{{"type", "relay"},
                            {"card", e.relay.card},
                            {"relay", board_relay(e.relay, card.relay(e.relay.relay))}}
                    .dump();
            } else if constexpr (std::is_same_v<T, PortChanged>) {
                return json{{"type", "port"}, {"port", port(gateway.port_at(e.port))}}.dump();
            } else if constexpr (std::is_same_v<T, AuditEntry>) {
                return json{{"type", "event"}, {"event", views::event(e.event)}}.dump();
            } else if constexpr (std::is_same_v<T, ConfigReloaded>) {
                return state_message(gateway);  // names, ports and cards may all differ
            } else {
                // Every alternative not named above ends here, so a new kind of event stays off
                // the stream until it gets a branch.
                return std::nullopt;  // the state's "store" shows it
            }
        },
        happened);
}

}  // namespace orvaned::views
