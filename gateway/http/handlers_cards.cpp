#include "http/handlers.hpp"

#include "config/config.hpp"
#include "http/http_face.hpp"
#include "core/relay_commands.hpp"
#include "http/request_values.hpp"

#include <command_argument.hpp>
#include <numbers.hpp>
#include <relay_words.hpp>

#include <cstdint>
#include <map>
#include <optional>

namespace orvaned {

using json = nlohmann::json;

namespace {

// The index of the card named {card}, or nothing once answered 404.
std::optional<int> card_of(RouteCall& call) {
    const std::string_view name = call.params["card"];
    const int card = call.gateway.find_card(name);
    if (card < 0) {
        call.respond(json_error(404, "not found", "no card named \"" + std::string(name) + "\""));
        return std::nullopt;
    }
    return card;
}

std::optional<RelayAction> action_from(const json& v) {
    return v.is_string() ? orvane::commands::action_from_word(v.get_ref<const std::string&>()) : std::nullopt;
}

// {"relays": {"1": "on", ...}} as changes sorted by relay number, so that
// the order on the line does not hang on the order of keys in the body.
std::variant<std::vector<RelayEffect>, HttpResponse> changes_from(const json& relays) {
    if (!relays.is_object() || relays.empty()) {
        return bad_value("relays must be an object like {\"1\": \"on\", \"3\": \"off\"}");
    }
    std::map<long long, RelayAction> sorted;
    for (const auto& [key, value] : relays.items()) {
        const auto relay = orvane::commands::whole_number(key, orvane::commands::relay_range.min, orvane::commands::relay_range.max);
        if (!relay) {
            return bad_value("relays: \"" + key + "\" is not a relay; relays are " + orvane::commands::range_text(orvane::commands::Kind::relay));
        }
        const auto action = action_from(value);
        if (!action) {
            return bad_value("relays: relay " + key + " must be " + orvane::commands::word_choices("\""));
        }
        sorted[*relay] = *action;
    }
    std::vector<RelayEffect> changes;
    changes.reserve(sorted.size());
    for (const auto& [relay, action] : sorted) {
        changes.push_back({static_cast<int>(relay), action});
    }
    return changes;
}

}  // namespace

// {"state": "on" | "off" | "toggle"}, or {"pulse_ms": N}: on for N ms.
void switch_relay(RouteCall& call) {
    const auto card = card_of(call);
    if (!card) {
        return;
    }
    auto body = read_object(call.request.body, {"state", "pulse_ms", "wait"});
    if (auto* err = std::get_if<HttpResponse>(&body)) {
        return call.respond(std::move(*err));
    }
    const json& j = std::get<json>(body);
    const std::string_view name = call.params["relay"];
    const auto relay = orvane::commands::whole_number(name, orvane::commands::relay_range.min, orvane::commands::relay_range.max);
    if (!relay) {
        return call.respond(json_error(404, "not found", "no relay " + std::string(name) + "; relays are " + orvane::commands::range_text(orvane::commands::Kind::relay)));
    }
    const auto wait = read_wait(j);
    if (const auto* err = std::get_if<HttpResponse>(&wait)) {
        return call.respond(*err);
    }
    if (j.contains("pulse_ms")) {
        if (j.contains("state") || !j["pulse_ms"].is_number_integer() ||
            !orvane::commands::within(orvane::commands::pulse_range, j["pulse_ms"].get<std::int64_t>())) {
            return call.respond(bad_value("pulse_ms must be an integer from " +
                                          orvane::commands::range_text(orvane::commands::Kind::duration) +
                                          " (a day), without state"));
        }
        return call.gateway.pulse(call.caller.name, *card, static_cast<int>(*relay), j["pulse_ms"].get<long long>(),
                                  std::get<bool>(wait), std::move(call.respond));
    }
    const auto action = j.contains("state") ? action_from(j["state"]) : std::nullopt;
    if (!action) {
        return call.respond(bad_value("state must be " + orvane::commands::word_choices("\"")));
    }
    call.gateway.switch_relays(call.caller.name, *card, {{static_cast<int>(*relay), *action}}, std::get<bool>(wait),
                               std::move(call.respond));
}

// {"state": "off"}: every relay; or {"relays": {"1": "on", "3": "off"}}.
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
    if (j.contains("state") == j.contains("relays")) {
        return call.respond(
            bad_value("give either state (\"off\": every relay) or relays ({\"1\": \"on\", ...})"));
    }
    if (j.contains("state")) {
        if (action_from(j["state"]) != RelayAction::off) {
            return call.respond(bad_value("state for a whole card can only be \"off\""));
        }
        for (int r = 1; r <= relays_per_card; ++r) {
            changes.push_back({r, RelayAction::off});
        }
    } else {
        auto listed = changes_from(j["relays"]);
        if (auto* err = std::get_if<HttpResponse>(&listed)) {
            return call.respond(std::move(*err));
        }
        changes = std::move(std::get<std::vector<RelayEffect>>(listed));
    }
    const auto wait = read_wait(j);
    if (const auto* err = std::get_if<HttpResponse>(&wait)) {
        return call.respond(*err);
    }
    call.gateway.switch_relays(call.caller.name, *card, changes, std::get<bool>(wait), std::move(call.respond));
}

}  // namespace orvaned
