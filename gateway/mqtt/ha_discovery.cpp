/*
 * Builds the Home Assistant discovery messages for a configuration, each a topic with a JSON
 * payload that describes one button, switch or sensor. discovery_configs() goes through ports,
 * schedules, scenes and cards and returns the messages as a list; publishing them is left to the
 * caller. Names pass through discovery_id() before they enter a discovery topic, while unique ids
 * keep them raw, joined by "/". discovery_subscription() gives the filter that matches these same
 * topics, so the two must agree on the layout. No state is kept between calls.
 */
#include "mqtt/ha_discovery.hpp"

#include <nlohmann/json.hpp>
#include <relay_words.hpp>

#include <string>
#include <string_view>

namespace orvaned {

using json = nlohmann::json;

namespace {

// What a button sends; the pulse topic takes it as "the relay's own length".
constexpr const char* press = "PRESS";

}  // namespace

// Different names give different ids, because "_" is itself escaped and so always starts an
// escape: "pump 1" becomes "pump_201" and "pump_1" becomes "pump_5f1". The work is done byte by
// byte, so a UTF-8 "ü" becomes "_c3_bc".
std::string discovery_id(std::string_view name) {
    std::string out;
    for (const char ch : name) {
        // Without the cast a byte above 0x7f could be negative where char is signed, and the shift
        // below would give an index outside the digits.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            out += ch;
        } else {
            // "_" and two hex digits, as Home Assistant's ids allow.
            constexpr std::string_view digits = "0123456789abcdef";
            out += '_';
            out += digits[c >> 4U];
            out += digits[c & 0xFU];
        }
    }
    return out;
}

std::string discovery_subscription(const MqttConfig& mqtt) {
    // The wildcards stand for the component and the object. With the prefix "homeassistant" and
    // the client id "gw" this is "homeassistant/+/gw/+/config", which leaves out what other client
    // ids announce.
    return mqtt.discovery_prefix + "/+/" + discovery_id(mqtt.client_id) + "/+/config";
}

std::vector<DiscoveryConfig> discovery_configs(const Config& config, const MqttTopics& topics) {
    std::vector<DiscoveryConfig> out;
    if (!config.mqtt || !config.mqtt->discovery) {
        return out;
    }
    const MqttConfig& m = *config.mqtt;
    const std::string node = discovery_id(m.client_id);
    // For a port "dock" the topic is, for example, "homeassistant/button/gw/dock_estop/config". A
    // change to this layout must be made in discovery_subscription() as well.
    const auto add = [&](const char* component, const std::string& object, const json& payload) {
        out.push_back({m.discovery_prefix + "/" + component + "/" + node + "/" + object + "/config", payload.dump()});
    };
    // Home Assistant logs who announced an entity.
    const json origin = {{"name", "orvaned"}, {"sw_version", gateway_version}};
    // The identifier is the bare client id, which the cards repeat as via_device; the two must
    // stay equal for Home Assistant to show the cards behind the gateway.
    json gateway_device = {{"identifiers", json::array({m.client_id})},
                           {"name", "orvaned " + config.name},
                           {"manufacturer", "Orvane"},
                           {"model", "orvaned gateway"},
                           {"sw_version", gateway_version}};
    if (config.public_url) {
        gateway_device["configuration_url"] = *config.public_url;
    }
    const json gateway_online = {{"topic", topics.status()}};
    // Presses are not retained: a broker would hand a retained one to the gateway again at its
    // next subscription, and the command would run unasked.
    const auto button = [&](const std::string& name, const std::string& unique_id, const std::string& command,
                            const json& availability, const json& device) {
        json b = {{"name", name},
                  {"unique_id", unique_id},
                  {"command_topic", command},
                  {"payload_press", press},
                  {"qos", 1},
                  {"retain", false},
                  {"availability", availability},
                  {"device", device},
                  {"origin", origin}};
        // With several topics Home Assistant by default goes by the latest message alone; "all"
        // makes the button available only while each of them says so. A single topic needs no
        // mode.
        if (availability.size() > 1) {
            b["availability_mode"] = "all";
        }
        return b;
    };

    for (const PortConfig& p : config.ports) {
        const std::string id = m.client_id + "/" + p.name;
        // Only the gateway's own status counts here, so the emergency stop, re-arm and status
        // entities stay available while the port is offline.
        const json online = json::array({gateway_online});
        add("button", discovery_id(p.name) + "_estop",
            button("Emergency stop " + p.name, id + "/estop", topics.port_estop(p.name), online, gateway_device));
        add("button", discovery_id(p.name) + "_rearm",
            button("Re-arm " + p.name, id + "/rearm", topics.port_rearm(p.name), online, gateway_device));
        // An enum sensor accepts only the listed options, so a new port status word has to be
        // added here too.
        add("sensor", discovery_id(p.name) + "_status",
            json{{"name", "Port " + p.name},
                 {"unique_id", id + "/status"},
                 {"state_topic", topics.port_status(p.name)},
                 {"device_class", "enum"},
                 {"options", json::array({"online", "offline", "latched"})},
                 {"entity_category", "diagnostic"},
                 {"availability", online},
                 {"device", gateway_device},
                 {"origin", origin}});
    }
    // A schedule and a scene belong to the gateway: they may span cards.
    // Object ids end in a word no card, relay or port object ends in (names
    // keep no '_' of their own: discovery_id).
    const json gateway_only = json::array({gateway_online});
    for (const ScheduleConfig& s : config.schedules) {
        const std::string object = discovery_id(s.name);
        const std::string id = m.client_id + "/schedules/" + s.name;
        // Commands and states take their words from the same function, so they cannot drift apart.
        // As the switch is not optimistic, it changes only when the state topic reports it.
        add("switch", object + "_schedule",
            json{{"name", "Schedule " + s.name},
                 {"unique_id", id + "/enabled"},
                 {"command_topic", topics.schedule_enabled_set(s.name)},
                 {"state_topic", topics.schedule_enabled(s.name)},
                 {"payload_on", schedule_enabled_payload(true)},
                 {"payload_off", schedule_enabled_payload(false)},
                 {"state_on", schedule_enabled_payload(true)},
                 {"state_off", schedule_enabled_payload(false)},
                 {"optimistic", false},
                 {"qos", 1},
                 {"retain", false},
                 {"entity_category", "config"},
                 {"icon", "mdi:calendar-clock"},
                 {"availability", gateway_only},
                 {"device", gateway_device},
                 {"origin", origin}});
        // ISO 8601 with its offset, as a timestamp sensor needs; None is
        // Home Assistant's unknown.
        add("sensor", object + "_next",
            json{{"name", s.name + " next"},
                 {"unique_id", id + "/next"},
                 {"state_topic", topics.schedule_next(s.name)},
                 {"device_class", "timestamp"},
                 {"availability", gateway_only},
                 {"device", gateway_device},
                 {"origin", origin}});
    }
    for (const SceneConfig& s : config.scenes) {
        // A scene is only a button: it is applied and has no state to show.
        add("button", discovery_id(s.name) + "_scene",
            button("Scene " + s.name, m.client_id + "/scenes/" + s.name + "/apply", topics.scene_apply(s.name),
                   gateway_only, gateway_device));
    }
    for (const CardConfig& c : config.cards) {
        const std::string model = "relay card, 8 relays, address " + std::to_string(c.address);
        json card_device = {{"identifiers", json::array({m.client_id + "/" + c.name})},
                            {"name", c.name},
                            {"manufacturer", "Orvane"},
                            {"model", model},
                            {"via_device", m.client_id}};
        if (config.public_url) {
            card_device["configuration_url"] = *config.public_url;
        }
        // A latched port stays available: off commands still pass.
        const json port_online = {{"topic", topics.port_status(c.port)},
                                  {"value_template", "{{ 'offline' if value == 'offline' else 'online' }}"}};
        // A relay needs both the gateway and its card's port, so either one going offline makes it
        // unavailable.
        const json online = json::array({gateway_online, port_online});
        // Relays count from 1 in topics, ids and labels but from 0 in the settings: relay 8 is
        // read from index 7.
        for (int r = 1; r <= relays_per_card; ++r) {
            const RelaySettings& s = c.relays[static_cast<std::size_t>(r - 1)];
            const std::string object = discovery_id(c.name) + "_" + std::to_string(r);
            const std::string id = m.client_id + "/" + c.name + "/" + std::to_string(r);
            const std::string label = s.name.empty() ? "Relay " + std::to_string(r) : s.name;
            if (s.hidden) {
                continue;  // its configurations announced earlier are removed as unknown ones
            }
            // A momentary relay gets a button instead of a switch. Both use the object id "pump_3"
            // for relay 3 of card "pump", but the component in the topic differs, so changing the
            // kind gives a new topic and leaves the old one unlisted.
            if (s.kind == RelayKind::momentary) {
                // Pressed: on for its pulse_ms, then off (pulse topic).
                add("button", object, button(label, id + "/press", topics.relay_pulse(c.name, r), online, card_device));
                continue;
            }
            add("switch", object,
                json{{"name", label},
                     {"unique_id", id},
                     {"command_topic", topics.relay_set(c.name, r)},
                     {"state_topic", topics.relay_state(c.name, r)},
                     {"payload_on", orvane::commands::words_of(RelayAction::on).payload},
                     {"payload_off", orvane::commands::words_of(RelayAction::off).payload},
                     {"state_on", relay_state_payload("on")},
                     {"state_off", relay_state_payload("off")},
                     {"optimistic", false},
                     {"qos", 1},
                     {"retain", false},
                     {"availability", online},
                     {"availability_mode", "all"},
                     {"device", card_device},
                     {"origin", origin}});
            // A relay with a pulse length of its own gets a button beside its switch; the suffixes
            // "_pulse" and "/pulse" keep its ids apart from the switch's.
            if (s.pulse_ms) {
                add("button", object + "_pulse",
                    button("Pulse " + label, id + "/pulse", topics.relay_pulse(c.name, r), online, card_device));
            }
        }
    }
    return out;
}

}  // namespace orvaned
