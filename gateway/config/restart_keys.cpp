#include "config/restart_keys.hpp"

namespace orvaned {

std::vector<std::string> restart_keys(const Config& running, const Config& next) {
    std::vector<std::string> keys;
    const auto check = [&keys](bool differs, const char* key) {
        if (differs) {
            keys.emplace_back(key);
        }
    };
    // The name is in the MQTT defaults and the log's first line.
    check(running.name != next.name, "name");
    check(running.listen_host != next.listen_host || running.listen_port != next.listen_port, "listen");
    check(running.state != next.state, "state");
    // Whether there are tokens at all decides where the gateway may listen;
    // the file itself is re-read at every reload.
    check(running.tokens != next.tokens, "tokens");
    check(running.max_connections != next.max_connections, "max_connections");
    check(running.max_connections_per_client != next.max_connections_per_client, "max_connections_per_client");
    check(running.header_timeout_ms != next.header_timeout_ms, "header_timeout_ms");
    check(running.body_timeout_ms != next.body_timeout_ms, "body_timeout_ms");
    check(running.idle_timeout_ms != next.idle_timeout_ms, "idle_timeout_ms");
    if (running.mqtt.has_value() != next.mqtt.has_value()) {
        keys.emplace_back("mqtt");
        return keys;
    }
    if (running.mqtt) {
        const MqttConfig& a = *running.mqtt;
        const MqttConfig& b = *next.mqtt;
        check(a.host != b.host, "mqtt.host");
        check(a.port != b.port, "mqtt.port");
        check(a.client_id != b.client_id, "mqtt.client_id");
        check(a.base_topic != b.base_topic, "mqtt.base_topic");
        check(a.username != b.username, "mqtt.username");
        check(a.password_file != b.password_file, "mqtt.password_file");
        check(a.ca_file != b.ca_file, "mqtt.ca_file");
        // The bridge subscribes to the prefix once connected.
        check(a.discovery_prefix != b.discovery_prefix, "mqtt.discovery_prefix");
    }
    return keys;
}

}  // namespace orvaned
