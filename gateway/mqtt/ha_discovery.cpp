#include "mqtt/ha_discovery.hpp"

#include <nlohmann/json.hpp>
#include <relay_words.hpp>

#include <string>
#include <string_view>

namespace orvaned {

using json = nlohmann::json;

std::string discovery_id(std::string_view name) {
    std::string out;
    for (const char ch : name) {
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
    return mqtt.discovery_prefix + "/+/" + discovery_id(mqtt.client_id) + "/+/config";
}

std::vector<DiscoveryConfig> discovery_configs(const Config& config, const MqttTopics& topics) {
    std::vector<DiscoveryConfig> out;
    if (!config.mqtt || !config.mqtt->discovery) {
        return out;
    }
    const MqttConfig& m = *config.mqtt;
    const std::string node = discovery_id(m.client_id);
    const auto topic = [&](const char* component, const std::string& object) {
        return m.discovery_prefix + "/" + component + "/" + node + "/" + object + "/config";
    };
    const json gateway_device = {{"identifiers", json::array({m.client_id})},
                                 {"name", "orvaned " + config.name},
                                 {"manufacturer", "Orvane"},
                                 {"model", "orvaned gateway"}};
    const json gateway_online = {{"topic", topics.status()}};

    for (const PortConfig& p : config.ports) {
        const std::string id = m.client_id + "/" + p.name;
        out.push_back({topic("button", discovery_id(p.name) + "_estop"),
                       json{{"name", "Emergency stop " + p.name},
                            {"unique_id", id + "/estop"},
                            {"command_topic", topics.port_estop(p.name)},
                            {"payload_press", "PRESS"},
                            {"qos", 1},
                            {"retain", false},
                            {"availability", json::array({gateway_online})},
                            {"device", gateway_device}}
                           .dump()});
        out.push_back({topic("sensor", discovery_id(p.name) + "_status"),
                       json{{"name", "Port " + p.name},
                            {"unique_id", id + "/status"},
                            {"state_topic", topics.port_status(p.name)},
                            {"device_class", "enum"},
                            {"options", json::array({"online", "offline", "latched"})},
                            {"availability", json::array({gateway_online})},
                            {"device", gateway_device}}
                           .dump()});
    }
    for (const CardConfig& c : config.cards) {
        const std::string model = "relay card, 8 relays, address " + std::to_string(c.address);
        const json card_device = {{"identifiers", json::array({m.client_id + "/" + c.name})},
                                  {"name", c.name},
                                  {"manufacturer", "Orvane"},
                                  {"model", model},
                                  {"via_device", m.client_id}};
        // A latched port stays available: off commands still pass.
        const json port_online = {{"topic", topics.port_status(c.port)},
                                  {"value_template", "{{ 'offline' if value == 'offline' else 'online' }}"}};
        for (int r = 1; r <= relays_per_card; ++r) {
            const std::string& label = c.relays[static_cast<std::size_t>(r - 1)].name;
            out.push_back({topic("switch", discovery_id(c.name) + "_" + std::to_string(r)),
                           json{{"name", label.empty() ? "Relay " + std::to_string(r) : label},
                                {"unique_id", m.client_id + "/" + c.name + "/" + std::to_string(r)},
                                {"command_topic", topics.relay_set(c.name, r)},
                                {"state_topic", topics.relay_state(c.name, r)},
                                {"payload_on", orvane::commands::words_of(RelayAction::on).payload},
                                {"payload_off", orvane::commands::words_of(RelayAction::off).payload},
                                {"state_on", relay_state_payload("on")},
                                {"state_off", relay_state_payload("off")},
                                {"optimistic", false},
                                {"qos", 1},
                                {"retain", false},
                                {"availability", json::array({gateway_online, port_online})},
                                {"availability_mode", "all"},
                                {"device", card_device}}
                               .dump()});
        }
    }
    return out;
}

}  // namespace orvaned
