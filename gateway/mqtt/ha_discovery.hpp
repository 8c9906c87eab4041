// Home Assistant's MQTT discovery: the retained configurations that make
// every relay a switch, or a button when it is momentary (on a device per
// card, reached through the gateway's device), a relay with its own
// pulse_ms also a pulse button, every port an emergency-stop button, a
// re-arm button and a status sensor, every schedule a switch that enables
// it and a timestamp sensor of its next edge, every scene a button. Hidden
// relays are not announced. All sit under
// <prefix>/<component>/<node>/<object>/config, the node being this
// gateway's client id, so the gateway finds and clears those it no longer
// announces.
#ifndef ORVANE_GATEWAY_HA_DISCOVERY_HPP
#define ORVANE_GATEWAY_HA_DISCOVERY_HPP

#include "config/config.hpp"
#include "mqtt/mqtt_topics.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvaned {

// The gateway's version (the project's), as the device and the origin tell
// Home Assistant.
inline constexpr const char* gateway_version = ORVANED_VERSION;

struct DiscoveryConfig {
    std::string topic;
    std::string payload;  // JSON
};

// What the configuration announces (nothing when discovery is off).
[[nodiscard]] std::vector<DiscoveryConfig> discovery_configs(const Config& config, const MqttTopics& topics);

// The pattern that matches every configuration this gateway may have
// announced, now or earlier.
[[nodiscard]] std::string discovery_subscription(const MqttConfig& mqtt);

// A name as a discovery topic level: letters, digits and '-' stay; any
// other byte becomes _XX (its hex), so distinct names stay distinct.
[[nodiscard]] std::string discovery_id(std::string_view name);

}  // namespace orvaned

#endif
