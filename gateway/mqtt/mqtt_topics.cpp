/*
 * Topic strings are built here from the base topic, and incoming messages are turned back into
 * commands. The builders serve both directions: given "+" as the name they yield a subscription
 * pattern, which parse_command then compares against. It first finds the command pattern that a
 * topic matches, then reads the names from the end of the topic, so a base topic that itself holds
 * slashes needs no special handling. The payload texts for on and off come from the shared relay
 * words, both when a command is read and when a state is published.
 */
#include "mqtt/mqtt_topics.hpp"

#include <command_argument.hpp>
#include <mosquitto.h>
#include <numbers.hpp>
#include <relay_words.hpp>

#include <algorithm>
#include <cctype>

namespace orvaned {

namespace {

namespace cmd = orvane::commands;

// Whether `pattern` subscribes to `topic`. A topic with a wildcard is none;
// nor is one with a NUL, which would end it early for libmosquitto.
bool matches(const std::string& pattern, std::string_view topic) {
    if (topic.find('\0') != std::string_view::npos) {
        return false;
    }
    bool result = false;
    // libmosquitto needs terminated strings, so the view is copied; the copy lives until the full
    // expression ends. An error return counts as no match, whatever result holds.
    return mosquitto_topic_matches_sub(pattern.c_str(), std::string(topic).c_str(), &result) == MOSQ_ERR_SUCCESS &&
           result;
}

// The last `n` levels of `topic`, an empty level as "".
std::vector<std::string> last_levels(std::string_view topic, std::size_t n) {
    char** tokens = nullptr;
    int count = 0;
    if (mosquitto_sub_topic_tokenise(std::string(topic).c_str(), &tokens, &count) != MOSQ_ERR_SUCCESS) {
        return {};
    }
    std::vector<std::string> out;
    // Counting from the end skips the base topic, however many levels it has: with n = 3,
    // "site/hall/card1/4/set" has count 5, so i starts at 2 and yields card1, 4 and set. A shorter
    // topic gives all its levels, which is why callers check the size before indexing.
    for (int i = count > static_cast<int>(n) ? count - static_cast<int>(n) : 0; i < count; ++i) {
        // libmosquitto hands over an empty level as a null pointer, from which a std::string must
        // not be built.
        out.emplace_back(tokens[i] != nullptr ? tokens[i] : "");
    }
    mosquitto_sub_topic_tokens_free(&tokens, count);
    return out;
}

// "ON or OFF (any case); true or 1 for ON, false or 0 for OFF": the words
// that switch a relay on or off.
std::string enabled_choices() {
    std::string out;
    std::string also;
    for (const RelayAction a : {RelayAction::on, RelayAction::off}) {
        const auto& w = cmd::words_of(a);
        out += (out.empty() ? "" : " or ") + std::string(w.payload);
        std::string words;
        for (const std::string_view word : w.also) {
            if (!word.empty()) {
                words += (words.empty() ? "" : " or ") + std::string(word);
            }
        }
        if (!words.empty()) {
            also += (also.empty() ? "" : ", ") + words + " for " + std::string(w.payload);
        }
    }
    return out + " (any case)" + (also.empty() ? "" : "; " + also);
}

}  // namespace

std::string MqttTopics::port_topic(std::string_view port, std::string_view leaf) const {
    return base_ + "/" + std::string(port) + "/" + std::string(leaf);
}

std::string MqttTopics::port_status(std::string_view port) const { return port_topic(port, "status"); }

std::string MqttTopics::port_estop(std::string_view port) const { return port_topic(port, "estop"); }

std::string MqttTopics::port_rearm(std::string_view port) const { return port_topic(port, "rearm"); }

std::string MqttTopics::relay_topic(std::string_view card, int relay, std::string_view leaf) const {
    return base_ + "/" + std::string(card) + "/" + std::to_string(relay) + "/" + std::string(leaf);
}

std::string MqttTopics::relay_state(std::string_view card, int relay) const { return relay_topic(card, relay, "state"); }

std::string MqttTopics::relay_set(std::string_view card, int relay) const { return relay_topic(card, relay, "set"); }

std::string MqttTopics::relay_pulse(std::string_view card, int relay) const { return relay_topic(card, relay, "pulse"); }

std::string MqttTopics::schedule_enabled(std::string_view schedule) const {
    return base_ + "/schedules/" + std::string(schedule) + "/enabled";
}

// Lies one level below the state topic, so a subscription to schedule_enabled("+") does not
// receive these commands.
std::string MqttTopics::schedule_enabled_set(std::string_view schedule) const {
    return schedule_enabled(schedule) + "/set";
}

std::string MqttTopics::schedule_next(std::string_view schedule) const {
    return base_ + "/schedules/" + std::string(schedule) + "/next";
}

std::string MqttTopics::scene_apply(std::string_view scene) const {
    return base_ + "/scenes/" + std::string(scene) + "/apply";
}

// A schedule's and a scene's topics have a leaf or a depth that no port's
// or relay's has, so a card named "scenes" keeps its relays.
std::vector<std::string> MqttTopics::command_subscriptions() const {
    // The order is a contract with parse_command, which recognises the two port commands by their
    // index. A new pattern belongs after them and needs its own branch there, or it falls through
    // to the relay code at the end.
    return {base_ + "/+/estop", base_ + "/+/rearm", base_ + "/+/+/set", base_ + "/+/+/pulse",
            schedule_enabled_set("+"), scene_apply("+")};
}

std::vector<std::string> MqttTopics::schedule_state_subscriptions() const {
    return {schedule_enabled("+"), schedule_next("+")};
}

bool MqttTopics::is_schedule_state(std::string_view topic) const {
    const auto patterns = schedule_state_subscriptions();
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return matches(p, topic); });
}

std::string MqttTopics::relay_state_subscription() const { return base_ + "/+/+/state"; }

bool MqttTopics::is_relay_state(std::string_view topic) const { return matches(relay_state_subscription(), topic); }

// There are three outcomes: a command, a refusal with its reason, or an empty result for a topic
// that no command pattern matches. Schedules, scenes and ports are dealt with first; what remains
// at the end is a relay's set or pulse. Only relay refusals carry a card name.
ParsedCommand parse_command(const MqttTopics& topics, std::string_view topic, std::string_view payload) {
    const auto subscriptions = topics.command_subscriptions();
    const auto subscribed = std::find_if(subscriptions.begin(), subscriptions.end(),
                                         [&](const std::string& pattern) { return matches(pattern, topic); });
    if (subscribed == subscriptions.end()) {
        return {};
    }
    MqttCommand c;
    if (*subscribed == topics.schedule_enabled_set("+")) {
        const auto parts = last_levels(topic, 3);
        if (parts.size() != 3) {
            return {};
        }
        c.kind = MqttCommand::Kind::schedule_enabled;
        c.name = parts[0];
        const auto action = cmd::action_from_payload(payload);
        // Toggle is a relay word but not a state the flag can be set to, so it is refused together
        // with unknown words.
        if (!action || *action == RelayAction::toggle) {
            return {std::nullopt, MqttRefusal{"bad_payload", "enabled/set takes " + enabled_choices()}, ""};
        }
        c.enabled = *action == RelayAction::on;
        return {c, std::nullopt, ""};
    }
    if (*subscribed == topics.scene_apply("+")) {  // any payload
        const auto parts = last_levels(topic, 2);
        if (parts.size() != 2) {
            return {};
        }
        c.kind = MqttCommand::Kind::scene;
        c.name = parts[0];
        return {c, std::nullopt, ""};
    }
    if (subscribed - subscriptions.begin() < 2) {  // <port>/estop, <port>/rearm
        const auto parts = last_levels(topic, 2);
        if (parts.size() != 2) {
            return {};
        }
        // The pattern match leaves just these two leaves, so anything but estop is rearm.
        c.kind = parts[1] == "estop" ? MqttCommand::Kind::estop : MqttCommand::Kind::rearm;
        c.name = parts[0];
        return {c, std::nullopt, ""};
    }
    const auto parts = last_levels(topic, 3);
    if (parts.size() != 3) {
        return {};
    }
    c.name = parts[0];
    // The "+" in the pattern accepts any text at this level, so the number is checked here:
    // "site/card1/x/set" is refused with a detail that starts "no relay x", and card1 goes with
    // the refusal.
    const auto relay = cmd::whole_number(parts[1], cmd::relay_range.min, cmd::relay_range.max);
    if (!relay) {
        const std::string detail = "no relay " + parts[1] + "; relays are " + cmd::range_text(cmd::Kind::relay);
        return {std::nullopt, MqttRefusal{"unknown_relay", detail}, c.name};
    }
    c.relay = static_cast<int>(*relay);
    if (parts[2] == "pulse") {
        c.kind = MqttCommand::Kind::pulse;
        c.action = RelayAction::on;
        // A number is a length; anything else presses: the relay's own.
        const bool number = !payload.empty() && (std::isdigit(static_cast<unsigned char>(payload.front())) != 0 ||
                                                 payload.front() == '-' || payload.front() == '+');
        // The first character decides: "PRESS" or an empty payload ends here with pulse_ms still
        // 0, the relay's own length. A payload such as "-5" goes on to the range check, whose
        // failure refuses the pulse instead of falling back to that length.
        if (!number) {
            return {c, std::nullopt, ""};
        }
        const auto ms = cmd::whole_number(payload, cmd::pulse_range.min, cmd::pulse_range.max);
        if (!ms) {
            return {std::nullopt,
                    MqttRefusal{"bad_payload", "a pulse is a whole number of milliseconds from " +
                                                   cmd::range_text(cmd::Kind::duration) + " (a day)"},
                    c.name};
        }
        c.pulse_ms = *ms;
        return {c, std::nullopt, ""};
    }
    const auto action = cmd::action_from_payload(payload);
    if (!action) {
        return {std::nullopt, MqttRefusal{"bad_payload", "set takes " + cmd::payload_choices()}, c.name};
    }
    c.action = *action;
    return {c, std::nullopt, ""};
}

std::string_view relay_state_payload(std::string_view state) {
    // The payloads that switch a relay, so that a state can be sent back as
    // a command.
    return state == "on"    ? cmd::words_of(RelayAction::on).payload
           : state == "off" ? cmd::words_of(RelayAction::off).payload
                            : "None";
}

// Being offline outranks the latch: (false, true) gives "offline", and "latched" appears just for
// a port that is online.
const char* port_status_payload(bool online, bool latched) {
    return !online ? "offline" : latched ? "latched" : "online";
}

std::string_view schedule_enabled_payload(bool enabled) {
    return cmd::words_of(enabled ? RelayAction::on : RelayAction::off).payload;
}

std::string schedule_next_payload(const ScheduleState& schedule) {
    // The emptiness test guards front() below, which is undefined on an empty list. A disabled
    // schedule gives None even if edges are still listed.
    if (!schedule.enabled || schedule.next.empty()) {
        return "None";
    }
    // Takes the first entry as the soonest, so next must be in time order.
    return iso8601(schedule.next.front());
}

}  // namespace orvaned
