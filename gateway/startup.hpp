// What the gateway starts with, besides its configuration: the secrets the
// configuration names, read and checked before anything opens; the limits
// its server keeps; and the answer of --check.
#ifndef ORVANE_GATEWAY_STARTUP_HPP
#define ORVANE_GATEWAY_STARTUP_HPP

#include "config/config.hpp"
#include "config/tokens.hpp"
#include "http/http_server.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// --check's answer. `ok`: nothing found that stops the gateway; then `out`
// is "PATH: ok (2 ports, 3 cards, 4 tokens)" (", 1 warning" after it when
// there are any) and a line end. `log`: what was found, errors first, then
// warnings (what may work later, or only under the service, or leaves every
// client refused), then notes on port names that change when adapters are
// replugged.
struct CheckReport {
    bool ok = true;
    std::string out;
    std::vector<std::string> log;
};
[[nodiscard]] CheckReport check_report(const std::string& config_path, const Config& config, const Secrets& secrets);

// One line per schedule: its next edge after `now`, in the site's local time.
[[nodiscard]] std::string schedule_lines(const Config& config, std::chrono::sys_seconds now);

// The store's refusal at start, with what the state folder tells: which
// folder is missing, or cannot be written, and who makes it.
[[nodiscard]] std::string state_open_failure(const std::string& database_path, const std::string& store_error);

}  // namespace orvaned

#endif
