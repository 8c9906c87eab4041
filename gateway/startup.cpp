#include "startup.hpp"

#include "config/file_text.hpp"
#include "core/concat.hpp"
#include "core/log.hpp"
#include "serial_ports.hpp"

#include <string_view>

namespace orvaned {

std::variant<Secrets, std::string> read_secrets(const Config& config) {
    Secrets secrets;
    if (config.tokens) {
        auto t = load_tokens(*config.tokens);
        if (auto* err = std::get_if<std::string>(&t)) {
            return std::move(*err);
        }
        secrets.tokens = std::move(std::get<Tokens>(t));
    }
    if (config.mqtt && config.mqtt->password_file) {
        auto secret = read_secret_file(*config.mqtt->password_file, MqttConfig::password_file_max_bytes,
                                       "a password file");
        if (!secret.error.empty()) {
            return std::move(secret.error);
        }
        secrets.mqtt_password = std::move(secret.secret);
    }
    if (config.mqtt && config.mqtt->ca_file) {
        auto ca = read_small_file(*config.mqtt->ca_file, MqttConfig::ca_file_max_bytes, "a CA file");
        if (!ca.error.empty()) {
            return std::move(ca.error);
        }
    }
    return secrets;
}

HttpLimits http_limits(const Config& config) {
    HttpLimits limits;
    limits.max_connections = config.max_connections;
    limits.max_connections_per_client = config.max_connections_per_client;
    limits.header_timeout = std::chrono::milliseconds(config.header_timeout_ms);
    limits.body_timeout = std::chrono::milliseconds(config.body_timeout_ms);
    limits.idle_timeout = std::chrono::milliseconds(config.idle_timeout_ms);
    return limits;
}

std::string check_report(const std::string& config_path, const Config& config, const Secrets& secrets) {
    // A note, not a refusal: ttyUSBn works until adapters are replugged in
    // another order.
    for (const PortConfig& port : config.ports) {
        const std::string stable = orvane::serial_ports::stable_name(port.path);
        if (!stable.empty()) {
            constexpr std::string_view why =
                ", a name that stays the same when the adapter is replugged; consider path = \"";
            log_line(concat({"note: port ", port.name, ": ", port.path, " is also ", stable, why, stable, "\""}));
        }
    }
    const auto& tokens = secrets.tokens;
    return config_path + ": ok (" + std::to_string(config.ports.size()) + " ports, " +
           std::to_string(config.cards.size()) + " cards, " +
           (tokens ? std::to_string(tokens->size()) + " tokens" : "no tokens") + ")\n";
}

}  // namespace orvaned
