#include "mqtt/mqtt_topics.hpp"

#include <charconv>

namespace orvaned {

namespace {

// Splits "a/b/c" into its levels.
std::vector<std::string_view> levels(std::string_view topic) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto slash = topic.find('/');
        out.push_back(topic.substr(0, slash));
        if (slash == std::string_view::npos) {
            return out;
        }
        topic.remove_prefix(slash + 1);
    }
}

std::optional<std::int64_t> whole_number(std::string_view s, std::int64_t lo, std::int64_t hi) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

constexpr std::int64_t longest_pulse_ms = 24LL * 3600 * 1000;

}  // namespace

std::string MqttTopics::port_status(std::string_view port) const { return base_ + "/" + std::string(port) + "/status"; }

std::string MqttTopics::port_estop(std::string_view port) const { return base_ + "/" + std::string(port) + "/estop"; }

std::string MqttTopics::relay_topic(std::string_view card, int relay, std::string_view leaf) const {
    return base_ + "/" + std::string(card) + "/" + std::to_string(relay) + "/" + std::string(leaf);
}

std::string MqttTopics::relay_state(std::string_view card, int relay) const { return relay_topic(card, relay, "state"); }

std::string MqttTopics::relay_set(std::string_view card, int relay) const { return relay_topic(card, relay, "set"); }

std::string MqttTopics::relay_pulse(std::string_view card, int relay) const { return relay_topic(card, relay, "pulse"); }

std::vector<std::string> MqttTopics::command_subscriptions() const {
    return {base_ + "/+/estop", base_ + "/+/+/set", base_ + "/+/+/pulse"};
}

std::string MqttTopics::relay_state_subscription() const { return base_ + "/+/+/state"; }

bool MqttTopics::is_relay_state(std::string_view topic) const {
    const std::string prefix = base_ + "/";
    if (topic.substr(0, prefix.size()) != prefix) {
        return false;
    }
    const auto parts = levels(topic.substr(prefix.size()));
    return parts.size() == 3 && parts[2] == "state";
}

ParsedCommand parse_command(const MqttTopics& topics, std::string_view topic, std::string_view payload) {
    const std::string prefix = topics.base() + "/";
    if (topic.substr(0, prefix.size()) != prefix) {
        return {};
    }
    const auto parts = levels(topic.substr(prefix.size()));
    MqttCommand c;
    if (parts.size() == 2 && parts[1] == "estop") {
        c.kind = MqttCommand::Kind::estop;
        c.name = parts[0];
        return {c, ""};
    }
    if (parts.size() != 3 || (parts[2] != "set" && parts[2] != "pulse")) {
        return {};
    }
    c.name = parts[0];
    const auto relay = whole_number(parts[1], 1, 8);
    if (!relay) {
        return {std::nullopt, "no relay " + std::string(parts[1]) + "; relays are 1 to 8"};
    }
    c.relay = static_cast<int>(*relay);
    if (parts[2] == "pulse") {
        const auto ms = whole_number(payload, 1, longest_pulse_ms);
        if (!ms) {
            return {std::nullopt, "a pulse is a whole number of milliseconds from 1 to 86400000 (a day)"};
        }
        c.kind = MqttCommand::Kind::pulse;
        c.action = RelayAction::on;
        c.pulse_ms = *ms;
        return {c, ""};
    }
    if (payload == "ON") {
        c.action = RelayAction::on;
    } else if (payload == "OFF") {
        c.action = RelayAction::off;
    } else if (payload == "TOGGLE") {
        c.action = RelayAction::toggle;
    } else {
        return {std::nullopt, "set takes ON, OFF or TOGGLE"};
    }
    return {c, ""};
}

const char* relay_state_payload(std::string_view state) {
    return state == "on" ? "ON" : state == "off" ? "OFF" : "None";
}

const char* port_status_payload(bool online, bool latched) {
    return !online ? "offline" : latched ? "latched" : "online";
}

}  // namespace orvaned
