// What of the configuration the running gateway cannot take without a
// restart: the server's address and limits, the state database, the tokens
// file's place, the MQTT connection. Everything else (ports, cards, relays,
// interlocks, origins, hosts, public_url, retention, MQTT discovery) follows
// a reload.
#ifndef ORVANE_GATEWAY_RESTART_KEYS_HPP
#define ORVANE_GATEWAY_RESTART_KEYS_HPP

#include "config/config.hpp"

#include <string>
#include <vector>

namespace orvaned {

// The keys, as the file names them ("listen", "mqtt.host"), whose values
// differ between `running` and `next` and need a restart; empty when `next`
// can be taken live.
[[nodiscard]] std::vector<std::string> restart_keys(const Config& running, const Config& next);

}  // namespace orvaned

#endif
