/*
 * Turns requests to switch relays into calls on the gateway, for one relay or for several on a
 * card. Each handler first finds the card, then checks the body and works out the relays and
 * actions, and hands over to the gateway last, so a refused request switches nothing. Helpers
 * either answer the refusal themselves (the card lookup) or return it for the handler to send. The
 * respond callback is used once: for a refusal, or moved into the gateway call, after which the
 * handler must not touch it.
 */
#include "http/handlers.hpp"

#include "config/config.hpp"
#include "http/http_face.hpp"
#include "core/relay_commands.hpp"
#include "http/request_values.hpp"

#include <command_argument.hpp>
#include <relay_words.hpp>

#include <cstdint>
#include <map>
#include <optional>

namespace orvaned {

using json = nlohmann::json;

namespace {

// The index of the card named {card}, or nothing once answered 404.
std::optional<int> card_of(RouteCall& call) {
    // When this returns nothing the 404 has already been sent, so the caller must return without
    // responding again. An index of 0 is a valid card: test whether the optional holds a value,
    // not the number in it.
    const std::string_view name = call.params["card"];
    const int card = call.gateway.find_card(name);
    if (card < 0) {
        call.respond(json_error(404, "not found", "no card named \"" + std::string(name) + "\""));
        return std::nullopt;
    }
    return card;
}

// Nothing for a value that is not a string as well as for a word that is not known, so callers
// need one check for both. The type test must come first: get_ref throws on a value of another
// type.
std::optional<RelayAction> action_from(const json& v) {
    return v.is_string() ? orvane::commands::action_from_word(v.get_ref<const std::string&>()) : std::nullopt;
}

// A relay as the body gives it, for messages: 3 or "porch".
std::string shown(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

using Changes = std::variant<std::vector<RelayEffect>, HttpResponse>;

// The relays a body lists, {"1": "on", "porch": "off"} or [1, "porch"] with
// one action for all, as changes sorted by relay number, so that the order
// on the line does not hang on the order of keys in the body.
Changes changes_from(const CardConfig& card, const json& relays, std::optional<RelayAction> all) {
    // Keyed by relay number, which both sorts the changes and reveals a relay listed twice. The
    // value as given is kept beside the action for the message about duplicates.
    std::map<int, std::pair<RelayAction, json>> sorted;
    // Shared by both forms of the body: it returns the refusal, or nothing once the relay is
    // recorded. Relay 0 means not found, as relays count from 1.
    const auto add = [&](const json& given, std::optional<RelayAction> action) -> std::optional<HttpResponse> {
        const int relay = relay_of_json(card, given);
        if (relay == 0) {
            return bad_value("relays: " + shown(given) + " is not a relay; " + relay_choices(card));
        }
        if (!action) {
            return bad_value("relays: relay " + shown(given) + " must be " + orvane::commands::word_choices("\""));
        }
        // try_emplace leaves an entry already there alone, so a relay given by number and again by
        // name is caught. If "porch" is relay 1, {"1": "on", "porch": "off"} is refused rather
        // than letting one of the two win.
        const auto [at, added] = sorted.try_emplace(relay, *action, given);
        if (!added) {
            return bad_value("relays: relay " + std::to_string(relay) + " is given twice, as " + shown(at->second.second) +
                             " and " + shown(given));
        }
        return std::nullopt;
    };
    // An object brings an action for each relay, so a state beside it would be ambiguous; a list
    // brings none, so it needs the state. The mixed-up forms, empty ones and other types fall
    // through to the last branch.
    if (relays.is_object() && !relays.empty() && !all) {
        for (const auto& [key, value] : relays.items()) {
            // Object keys are strings in JSON, so relay 1 arrives here as "1", while a list may
            // give it as the number 1.
            if (auto err = add(json(key), action_from(value))) {
                return std::move(*err);
            }
        }
    } else if (relays.is_array() && !relays.empty() && all) {
        for (const json& given : relays) {
            if (auto err = add(given, all)) {
                return std::move(*err);
            }
        }
    } else {
        return bad_value(R"(relays must be an object like {"1": "on", "porch": "off"}, or a list like [1, "porch"] )"
                         R"(with state "on", "off" or "toggle")");
    }
    std::vector<RelayEffect> changes;
    changes.reserve(sorted.size());
    // Walks the map in rising order: {"3": "on", "1": "off"} becomes relay 1 off, then relay 3 on.
    for (const auto& [relay, what] : sorted) {
        changes.push_back({relay, what.first});
    }
    return changes;
}

// The relay's own pulse length for {"pulse": true}, or the 400.
std::variant<std::int64_t, HttpResponse> own_pulse(const CardConfig& card, int relay) {
    // Relay numbers start at 1 and the vector at 0, so relay 3 has its settings at index 2. at()
    // throws if the number lies outside the vector.
    const RelaySettings& settings = card.relays.at(static_cast<std::size_t>(relay - 1));
    if (!settings.pulse_ms) {
        return bad_value("relay " + std::to_string(relay) + " of card " + card.name +
                         " has no pulse_ms of its own: give pulse_ms, an integer from " +
                         orvane::commands::range_text(orvane::commands::Kind::duration));
    }
    return *settings.pulse_ms;
}

}  // namespace

// {"state": "on" | "off" | "toggle"}, {"pulse_ms": N}: on for N ms, or
// {"pulse": true}: on for the relay's own pulse_ms. {relay} is its number
// or its name.
void switch_relay(RouteCall& call) {
    const auto card = card_of(call);
    if (!card) {
        return;
    }
    // The keys listed are the ones this request knows; the combinations of them are checked
    // further down.
    auto body = read_object(call.request.body, {"state", "pulse_ms", "pulse", "wait"});
    if (auto* err = std::get_if<HttpResponse>(&body)) {
        return call.respond(std::move(*err));
    }
    const json& j = std::get<json>(body);
    const CardConfig& config = call.gateway.card_config(*card);
    const std::string given = path_value(call.params["relay"]);
    const int relay = relay_of(config, given);
    if (relay == 0) {
        return call.respond(json_error(404, "not found", "no relay \"" + given + "\"; " + relay_choices(config)));
    }
    // Read before the three forms part ways, since each of them passes it on.
    const auto wait = read_wait(j);
    if (const auto* err = std::get_if<HttpResponse>(&wait)) {
        return call.respond(*err);
    }
    // The forms are tried in the order pulse, pulse_ms, state, and each of the first two refuses
    // the keys of the others, so a body that asks for two things at once gets a 400 instead of a
    // silent choice.
    if (j.contains("pulse")) {
        // Compared with true as a JSON value, so false, 1 and "true" are all refused. {"pulse":
        // false} does not mean switching the relay off.
        if (j["pulse"] != true || j.contains("state") || j.contains("pulse_ms")) {
            return call.respond(bad_value("pulse must be true (on for the relay's own pulse_ms), without state or "
                                          "pulse_ms"));
        }
        auto ms = own_pulse(config, relay);
        if (auto* err = std::get_if<HttpResponse>(&ms)) {
            return call.respond(std::move(*err));
        }
        return call.gateway.pulse(call.caller.name, *card, relay, std::get<std::int64_t>(ms), std::get<bool>(wait),
                                  std::move(call.respond));
    }
    if (j.contains("pulse_ms")) {
        // The order matters: the integer test stands before the conversion, so 2.5 or "500" is
        // refused instead of being cut short or throwing.
        if (j.contains("state") || !j["pulse_ms"].is_number_integer() ||
            !orvane::commands::within(orvane::commands::pulse_range, j["pulse_ms"].get<std::int64_t>())) {
            return call.respond(bad_value("pulse_ms must be an integer from " +
                                          orvane::commands::range_text(orvane::commands::Kind::duration) +
                                          " (a day), without state"));
        }
        return call.gateway.pulse(call.caller.name, *card, relay, j["pulse_ms"].get<long long>(),
                                  std::get<bool>(wait), std::move(call.respond));
    }
    // contains comes first because j is const: operator[] on a const object must not be given a
    // key that is absent. A missing state and an unknown word end in the same 400.
    const auto action = j.contains("state") ? action_from(j["state"]) : std::nullopt;
    if (!action) {
        return call.respond(bad_value("state must be " + orvane::commands::word_choices("\"")));
    }
    call.gateway.switch_relays(call.caller.name, *card, {{relay, *action}}, std::get<bool>(wait),
                               std::move(call.respond));
}

// {"state": "off"}: every relay; {"relays": {"1": "on", "porch": "off"}}; or
// {"relays": [1, "porch"], "state": "on"}.
void switch_card_relays(RouteCall& call) {
    const auto card = card_of(call);
    if (!card) {
        return;
    }
    auto body = read_object(call.request.body, {"state", "relays", "wait"});
    if (auto* err = std::get_if<HttpResponse>(&body)) {
        return call.respond(std::move(*err));
    }
    const json& j = std::get<json>(body);
    std::vector<RelayEffect> changes;
    // Without a list the request means the whole card, and then only "off" is taken.
    if (!j.contains("relays")) {
        if (!j.contains("state")) {
            return call.respond(bad_value(
                R"(give state ("off": every relay), relays ({"1": "on", "porch": "off"}), or both ([1, "porch"] )"
                R"(with "state": "on"))"));
        }
        // An empty optional compares unequal to off, so a word that is not known is refused here
        // along with "on" and "toggle".
        if (action_from(j["state"]) != RelayAction::off) {
            return call.respond(bad_value("state for a whole card can only be \"off\""));
        }
        for (int r = 1; r <= relays_per_card; ++r) {
            changes.push_back({r, RelayAction::off});
        }
    } else {
        // Stays empty when the body has no state; changes_from takes that as the sign that each
        // relay must bring its own action.
        std::optional<RelayAction> all;
        if (j.contains("state")) {
            all = action_from(j["state"]);
            if (!all) {
                return call.respond(bad_value("state must be " + orvane::commands::word_choices("\"")));
            }
        }
        auto listed = changes_from(call.gateway.card_config(*card), j["relays"], all);
        if (auto* err = std::get_if<HttpResponse>(&listed)) {
            return call.respond(std::move(*err));
        }
        changes = std::move(std::get<std::vector<RelayEffect>>(listed));
    }
    const auto wait = read_wait(j);
    if (const auto* err = std::get_if<HttpResponse>(&wait)) {
        return call.respond(*err);
    }
    // The changes go over in one call, so there is a single answer for the whole list.
    call.gateway.switch_relays(call.caller.name, *card, changes, std::get<bool>(wait), std::move(call.respond));
}

}  // namespace orvaned
