// What the gateway starts with, besides its configuration: the secrets the
// configuration names, read and checked before anything opens; the limits
// its server keeps; and the answer of --check.
#ifndef ORVANE_GATEWAY_STARTUP_HPP
#define ORVANE_GATEWAY_STARTUP_HPP

#include "config/config.hpp"
#include "config/tokens.hpp"
#include "http/http_server.hpp"

#include <optional>
#include <string>
#include <variant>

namespace orvaned {

struct Secrets {
    std::optional<Tokens> tokens;  // empty without a tokens file
    // The MQTT password: its file must be private, and it is never logged.
    std::optional<std::string> mqtt_password;
};

// The tokens file and the MQTT password, and whether the MQTT CA file can be
// read; or why not.
[[nodiscard]] std::variant<Secrets, std::string> read_secrets(const Config& config);

[[nodiscard]] HttpLimits http_limits(const Config& config);

// --check's answer, "PATH: ok (2 ports, 3 cards, 4 tokens)" and a line end;
// notes on port names that change when adapters are replugged go to the log.
[[nodiscard]] std::string check_report(const std::string& config_path, const Config& config, const Secrets& secrets);

}  // namespace orvaned

#endif
