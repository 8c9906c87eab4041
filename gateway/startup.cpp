/*
 * Turns a loaded configuration into what the gateway needs next: the secrets in the files it
 * names, the HTTP limits as durations, or the report of --check. read_secrets() comes first, since
 * check_report() takes its result and counts the tokens in it. check_report() sorts its findings
 * into errors, warnings and notes, and adds the schedules' lines only when no error was found.
 */
#include "startup.hpp"

#include "config/file_text.hpp"
#include "core/concat.hpp"
#include "schedule/edges.hpp"
#include "serial_ports.hpp"
#include "state_folder.hpp"

#include <chrono>
#include <filesystem>
#include <iterator>

#include <string_view>

namespace orvaned {

// Stops at the first file that fails and returns its message, so a Secrets result means that each
// configured file could be read. A file that is not configured leaves its field empty and is no
// error.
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
    // The CA text is dropped after the read: this only brings an unreadable or oversized file to
    // light now, and Secrets has no field for it.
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

namespace {

// "1 port", "2 ports".
std::string count(std::size_t n, std::string_view thing) {
    return concat({std::to_string(n), " ", thing, n == 1 ? "" : "s"});
}

}  // namespace

CheckReport check_report(const std::string& config_path, const Config& config, const Secrets& secrets) {
    CheckReport report;
    std::vector<std::string> warnings;
    std::vector<std::string> notes;
    if (auto problem = state_folder_problem(config.state)) {
        // A missing folder is made by systemd for the service; by hand it
        // must be made first, which the message says.
        if (problem->missing) {
            // Only a warning, so `ok` stays true and the summary is still printed.
            warnings.push_back(std::move(problem->why));
        } else {
            report.ok = false;
            report.log.push_back(std::move(problem->why));
        }
    }
    const auto& tokens = secrets.tokens;
    // No tokens file and an empty one differ: only the second gets this warning. The path can be
    // dereferenced because read_secrets() sets tokens only when config.tokens is set.
    if (tokens && tokens->size() == 0) {
        warnings.push_back(concat({*config.tokens, ": no tokens in it, so every request that needs one is refused "
                                   "(401); add one: orvaned token add NAME SCOPE --config ",
                                   config_path}));
    }
    for (const PortConfig& port : config.ports) {
        std::error_code ec;
        // With an error code, exists() also returns false when the path could not be examined;
        // `!ec` keeps such a port from being reported as absent.
        if (!std::filesystem::exists(port.path, ec) && !ec) {
            constexpr std::string_view later =
                " does not exist: the gateway starts without it and opens it once it appears (hot-plug, or the "
                "retry every 2 s)";
            warnings.push_back(concat({"port ", port.name, ": ", port.path, later}));
            continue;
        }
        // A note, not a refusal: ttyUSBn works until adapters are replugged
        // in another order.
        const std::string stable = orvane::serial_ports::stable_name(port.path);
        if (!stable.empty()) {
            constexpr std::string_view why =
                ", a name that stays the same when the adapter is replugged; consider path = \"";
            notes.push_back(concat({"note: port ", port.name, ": ", port.path, " is also ", stable, why, stable, "\""}));
        }
    }
    // Moving the strings out leaves the vector's size as it was, so the summary below can still
    // count the warnings.
    for (std::string& w : warnings) {
        report.log.push_back("warning: " + std::move(w));
    }
    std::move(notes.begin(), notes.end(), std::back_inserter(report.log));
    if (report.ok) {
        report.out = concat({config_path, ": ok (", count(config.ports.size(), "port"), ", ",
                             count(config.cards.size(), "card"), ", ",
                             tokens ? count(tokens->size(), "token") : "no tokens", ")",
                             warnings.empty() ? "" : ", " + count(warnings.size(), "warning"), "\n"});
        report.out += schedule_lines(config, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    }
    return report;
}

std::string schedule_lines(const Config& config, std::chrono::sys_seconds now) {
    std::string out;
    for (const ScheduleConfig& s : config.schedules) {
        // Disabled schedules are worked out too, so the line shows what enabling one would bring.
        // The name goes in with the site because a Timetable is made from both.
        const auto next = Timetable(s, config.site, config.name).next_after(now);
        std::string when = "no edge within a year";
        if (next) {
            // Indexed by the edge's kind, so the order here must follow that enum's values.
            constexpr std::string_view kinds[] = {"on", "off", "at"};
            when = concat({"next ", kinds[static_cast<int>(next->kind)], " ", iso8601(*next)});
        }
        // The store's flag may override the file's; --check opens no database.
        out += concat({"schedule ", s.name, ": ", when, s.enabled ? "" : " (disabled in the file)", "\n"});
    }
    return out;
}

// Adds the folder's problem to the store's error when there is one; otherwise the store's error
// stands alone.
std::string state_open_failure(const std::string& database_path, const std::string& store_error) {
    const auto problem = state_folder_problem(database_path);
    return problem ? concat({store_error, ": ", problem->why}) : store_error;
}

}  // namespace orvaned
