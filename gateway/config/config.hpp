// The gateway's configuration: a TOML file read into plain structs, checked
// whole before anything starts.
#ifndef ORVANE_GATEWAY_CONFIG_HPP
#define ORVANE_GATEWAY_CONFIG_HPP

#include <command_argument.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvaned {

inline constexpr int relays_per_card = orvane::commands::relays_per_card;

// What a port does with its relays when it opens (at start and when it
// comes back): switch them off, switch them back to their recorded state,
// or send nothing.
enum class PowerOn { off, restore, leave };

struct PortConfig {
    std::string name;
    std::string path;
    PowerOn power_on = PowerOn::off;
    bool estop_latch = true;
    std::size_t queue_limit = 64;

    bool operator==(const PortConfig&) const = default;
};

// How a relay is offered: a switch that stays as set, or a momentary
// contact (a door opener, a bell) that is pressed: pulsed for its pulse_ms.
enum class RelayKind { switch_relay, momentary };

// The kinds' words, as the file and the API write them.
inline constexpr std::pair<RelayKind, std::string_view> relay_kind_words[] = {
    {RelayKind::switch_relay, "switch"},
    {RelayKind::momentary, "momentary"},
};
// The word of a value in a table of words like the one above.
template <class E, std::size_t N>
[[nodiscard]] constexpr std::string_view word_of(const std::pair<E, std::string_view> (&words)[N], E value) {
    for (const auto& [v, word] : words) {
        if (v == value) {
            return word;
        }
    }
    return {};
}
[[nodiscard]] constexpr std::string_view relay_kind_name(RelayKind kind) { return word_of(relay_kind_words, kind); }

// What the file says of one relay of a card.
struct RelaySettings {
    std::string name;            // "" when unnamed
    std::int64_t max_on_ms = 0;  // 0: no limit
    bool hidden = false;         // not drawn nor announced; still reachable
    RelayKind kind = RelayKind::switch_relay;
    std::optional<std::int64_t> pulse_ms;  // the relay's own pulse length
    bool confirm = false;                  // the page asks before switching it on

    bool operator==(const RelaySettings&) const = default;
};

struct CardConfig {
    std::string name;
    std::string port;
    int address = 0;
    std::array<RelaySettings, relays_per_card> relays{};  // relay 1 first
    std::vector<std::vector<int>> interlocks;            // groups of relay numbers
    int interlock_wait_ms = 0;

    // The relay named `name` (case as written), or 0.
    [[nodiscard]] int relay_named(std::string_view name) const;

    bool operator==(const CardConfig&) const = default;
};

// The MQTT client, when the file has an [mqtt] table.
struct MqttConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1883;          // 8883 when ca_file is given and port is not
    std::string client_id;              // default: orvaned-<name>
    std::string base_topic;             // default: orvane/<name>
    std::optional<std::string> username;
    std::optional<std::string> password_file;  // read at start; never logged
    std::optional<std::string> ca_file;        // TLS when given
    // The most read of either file: a password is at most 64 KiB in MQTT;
    // a CA bundle of every public authority is a few hundred KiB.
    static constexpr std::size_t password_file_max_bytes = std::size_t{64} * 1024;
    static constexpr std::size_t ca_file_max_bytes = std::size_t{4} * 1024 * 1024;
    bool discovery = true;                     // Home Assistant discovery
    std::string discovery_prefix = "homeassistant";

    bool operator==(const MqttConfig&) const = default;
};

// Where the gateway stands: needed by times of sunrise and sunset.
struct SiteConfig {
    std::optional<double> latitude;   // degrees, north positive
    std::optional<double> longitude;  // degrees, east positive
    std::string timezone;             // tz database name; "" for the system's

    bool operator==(const SiteConfig&) const = default;
};

// A time of day as the file writes it: a clock time ("06:00"), or the sun's
// rise or set moved by an offset ("sunset-00:15").
enum class TimeAnchor { clock, sunrise, sunset };
struct TimeOfDay {
    TimeAnchor anchor = TimeAnchor::clock;
    // clock: seconds after local midnight (0 to 86399); sunrise and sunset:
    // the offset in seconds, negative for earlier.
    std::int32_t seconds = 0;

    bool operator==(const TimeOfDay&) const = default;
};

// One relay of one card, as a scene or a schedule names it; the relay is
// given by number or by name in the file and kept as its number.
struct RelayTarget {
    std::string card;
    int relay = 0;

    bool operator==(const RelayTarget&) const = default;
};

struct SceneConfig {
    std::string name;
    struct Setting {
        RelayTarget target;
        bool on = false;

        bool operator==(const Setting&) const = default;
    };
    std::vector<Setting> relays;  // in file order

    bool operator==(const SceneConfig&) const = default;
};

// An interval holds a state from `on` to `off` (over midnight when `off` is
// the earlier time); a point does one action `at` a time.
enum class ScheduleKind { interval, point };
enum class ScheduleAction { on, off, toggle, pulse };

struct ScheduleConfig {
    std::string name;
    ScheduleKind kind = ScheduleKind::interval;
    // The target: a relay, or a scene (when `scene` is not "").
    std::optional<RelayTarget> relay;
    std::string scene;
    std::string off_scene;  // an interval of a scene: applied at `off` ("" for nothing)
    TimeOfDay on;           // intervals
    TimeOfDay off;          // intervals
    TimeOfDay at;           // points
    ScheduleAction action = ScheduleAction::on;  // points of a relay
    std::int64_t pulse_ms = 0;                   // action pulse
    // The days the schedule runs, bit d for weekday d, Sunday 0 to Saturday
    // 6 (as C's tm_wday). An interval belongs to the day it starts.
    std::uint8_t days = 0x7f;
    std::int32_t random_s = 0;  // each edge moves by up to this, either way
    std::int32_t grace_s = 0;   // points: a late run allowed within this
    bool enabled = true;        // until changed at run time (then stored)

    bool operator==(const ScheduleConfig&) const = default;
};

// The words of the file and the API for days and actions.
inline constexpr std::string_view weekday_words[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
inline constexpr std::pair<ScheduleAction, std::string_view> schedule_action_words[] = {
    {ScheduleAction::on, "on"},
    {ScheduleAction::off, "off"},
    {ScheduleAction::toggle, "toggle"},
    {ScheduleAction::pulse, "pulse"},
};
inline constexpr std::pair<ScheduleKind, std::string_view> schedule_kind_words[] = {
    {ScheduleKind::interval, "interval"},
    {ScheduleKind::point, "point"},
};

struct Config {
    std::string name = "orvaned";
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 8425;
    std::string state = "/var/lib/orvane/state.db";
    std::optional<std::string> tokens;
    std::size_t retention = 100000;  // rows kept in the audit log
    std::size_t max_connections = 256;
    // From one client address; without the key 32, or max_connections when
    // that is lower.
    std::size_t max_connections_per_client = 32;
    // Slow or idle clients: from a request's first byte to the end of its
    // header, for its body, and between requests on a kept-alive connection.
    int header_timeout_ms = 10000;
    int body_timeout_ms = 10000;
    int idle_timeout_ms = 30000;
    // Web pages (scheme://host[:port]) that may open the event stream, besides
    // the gateway's own.
    std::vector<std::string> origins;
    // Names the gateway answers to (as in Host, without the port) besides
    // localhost and loopback addresses; not given: any name with a tokens
    // file, those only without.
    std::optional<std::vector<std::string>> hosts;
    // Where users reach the page (http(s)://host[:port][/path]), for links
    // handed to others, such as Home Assistant's device page.
    std::optional<std::string> public_url;
    std::vector<PortConfig> ports;  // in file order
    std::vector<CardConfig> cards;  // in file order
    std::optional<MqttConfig> mqtt;
    SiteConfig site;
    std::vector<SceneConfig> scenes;        // in file order
    std::vector<ScheduleConfig> schedules;  // in file order

    [[nodiscard]] const SceneConfig* scene_named(std::string_view name) const;
    [[nodiscard]] const ScheduleConfig* schedule_named(std::string_view name) const;

    bool operator==(const Config&) const = default;
};

// A time of day and a set of days as the file writes them: "sunset-00:15",
// "06:00", "06:00:30"; "mon-fri", "mon,wed,fri", "every day".
[[nodiscard]] std::string time_of_day_text(const TimeOfDay& t);
[[nodiscard]] std::string days_text(std::uint8_t days);

// Why a configuration was refused: the file, the line (0 when the reason
// has no place in the file) and the reason.
struct ConfigError {
    std::string file;
    int line = 0;
    std::string reason;

    // "FILE:LINE: REASON", the form compilers use, so editors can jump to it.
    [[nodiscard]] std::string message() const;
};

// Reads and checks the configuration at `path`: TOML syntax, known keys
// only, types and ranges, names that refer to each other.
[[nodiscard]] std::variant<Config, ConfigError> load_config(const std::string& path);

// The same for text already in memory; `path` only names it in errors.
[[nodiscard]] std::variant<Config, ConfigError> parse_config(std::string_view text, const std::string& path);

// True for addresses that only this machine can reach (127.0.0.0/8, ::1).
[[nodiscard]] bool is_loopback(const std::string& host);

}  // namespace orvaned

#endif
