// The [mqtt] table, the command topics, their payloads and refusals, and
// what discovery announces.
#include "config/config.hpp"
#include "config/file_text.hpp"
#include "mqtt/ha_discovery.hpp"
#include "mqtt/mqtt_client.hpp"
#include "mqtt/mqtt_topics.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using orvaned::Config;
using orvaned::ConfigError;
using orvaned::MqttCommand;
using orvaned::RelayAction;
using json = nlohmann::json;

// Pins down how MQTT settings become topics, how topics and payloads become commands, and how a
// config becomes discovery announcements, all in process without a broker. Config text goes
// through parse_config; the resulting base topic feeds MqttTopics, which parse_command and
// discovery_configs take as input. Most tests are tables of rows run by one loop, so a new rule
// usually means a new row, and the text streamed into each check says which row failed. The tests
// share only constant config strings and two helpers, parse for the [mqtt] table and announced for
// discovery. The last test works on a real file in the temporary directory.
constexpr const char* ports = R"(
[ports.bench]
path = "/dev/ttyUSB0"
)";

// Order matters here: in TOML a key belongs to the last table header above it, so top-level keys
// such as name must come before [mqtt], and the port's table must come after the MQTT keys.
// Calling it with an empty mqtt argument still writes the header, which gives a present but empty
// table.
std::variant<Config, ConfigError> parse(const std::string& top, const std::string& mqtt) {
    return orvaned::parse_config(top + "\n[mqtt]\n" + mqtt + "\n" + ports, "gw.toml");
}

// The table is present but empty, so each value is a default. With name = "lab" the client id
// becomes "orvaned-lab" and the base topic "orvane/lab"; the two prefixes differ by one letter,
// and other tests rely on both.
TEST(MqttConfig, DefaultsFollowTheGatewaysName) {
    auto r = parse("name = \"lab\"", "");
    // The message after << is evaluated only when the assertion fails, so taking the ConfigError
    // out of the variant cannot throw on a good parse.
    ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<ConfigError>(r).message();
    // A reference into r, which has to stay alive as long as m is used. The dereference relies on
    // the [mqtt] header that parse writes.
    const auto& m = *std::get<Config>(r).mqtt;
    EXPECT_EQ(m.host, "127.0.0.1");
    EXPECT_EQ(m.port, 1883);
    EXPECT_EQ(m.client_id, "orvaned-lab");
    EXPECT_EQ(m.base_topic, "orvane/lab");
    EXPECT_TRUE(m.discovery);
    EXPECT_EQ(m.discovery_prefix, "homeassistant");
    EXPECT_FALSE(m.username || m.password_file || m.ca_file);
    // Only the port's table is parsed here, without the helper, because the helper would add the
    // [mqtt] header. An absent table leaves the optional empty, whereas an empty table fills it
    // with defaults.
    EXPECT_FALSE(std::get<Config>(orvaned::parse_config(ports, "gw.toml")).mqtt) << "no table, no MQTT";
}

// The values differ from the defaults checked above, so a key that was read but dropped would
// show. The explicit port 1884 also stands beside a ca_file, which shows that a written port wins
// over the one that TLS would choose.
TEST(MqttConfig, ReadsEveryKey) {
    auto r = parse("", R"(host = "broker.lan"
port = 1884
client_id = "gw-1"
base_topic = "site/lab"
username = "orvane"
password_file = "/etc/orvane/mqtt-password"
ca_file = "/etc/orvane/ca.pem"
discovery = false
discovery_prefix = "ha")");
    ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<ConfigError>(r).message();
    const auto& m = *std::get<Config>(r).mqtt;
    EXPECT_EQ(m.host, "broker.lan");
    EXPECT_EQ(m.port, 1884);
    EXPECT_EQ(m.client_id, "gw-1");
    EXPECT_EQ(m.base_topic, "site/lab");
    EXPECT_EQ(m.username, "orvane");
    EXPECT_EQ(m.password_file, "/etc/orvane/mqtt-password");
    EXPECT_EQ(m.ca_file, "/etc/orvane/ca.pem");
    EXPECT_FALSE(m.discovery);
    EXPECT_EQ(m.discovery_prefix, "ha");
    // TLS without a port: the TLS port.
    EXPECT_EQ(std::get<Config>(parse("", "ca_file = \"/ca.pem\"")).mqtt->port, 8883);
}

// Each row breaks one rule and must give a ConfigError with that reason and a line. Topics are
// refused for a wildcard, a leading slash, an empty level or no text at all. The last row has
// nothing wrong inside [mqtt]: the default base topic is built from the name, and "a+b" would put
// the wildcard + into it, so the reason asks for an explicit base_topic.
TEST(MqttConfig, RefusalsNameTheLine) {
    const struct {
        const char* top;
        const char* mqtt;
        const char* reason;
    } cases[] = {
        {"", "port = 0", "port must be an integer from 1 to 65535"},
        {"", "base_topic = \"orvane/#\"", "base_topic must be a topic"},
        {"", "base_topic = \"/orvane\"", "base_topic must be a topic"},
        {"", "base_topic = \"a//b\"", "base_topic must be a topic"},
        {"", "discovery_prefix = \"\"", "discovery_prefix must be a topic"},
        {"", "password_file = \"/p\"", "password_file needs a username"},
        {"", "client_id = \"\"", "client_id must not be empty"},
        {"", "discovery = \"yes\"", "discovery must be true or false"},
        {"", "hots = \"x\"", "unknown key \"hots\" in [mqtt]"},
        {"name = \"a+b\"", "", "set base_topic"},
    };
    // Reasons are compared as substrings, so wording around the quoted part may change without
    // touching the table.
    for (const auto& c : cases) {
        auto r = parse(c.top, c.mqtt);
        ASSERT_TRUE(std::holds_alternative<ConfigError>(r)) << c.mqtt;
        const auto& e = std::get<ConfigError>(r);
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.mqtt << ": " << e.reason;
        // Lines count from 1, so 0 would mean that the error lost its place in the file. This
        // holds even for the row whose fault is in the name and not in the table.
        EXPECT_GT(e.line, 0) << c.mqtt;
    }
}

// Three outcomes are possible for a message: a command, a refusal with a code, or neither when the
// topic is not one that takes commands. The number of levels after the base decides how a topic is
// read: name, relay and verb for a card, name and verb for a port. That is why
// "orvane/lab/estop/1/set" is relay 1 of a card called estop, while "orvane/lab/estop" is nothing.
TEST(MqttCommands, TopicsAndPayloads) {
    const orvaned::MqttTopics t("orvane/lab");
    using K = MqttCommand::Kind;
    using A = RelayAction;
    // The longest pulse is 24 * 60 * 60 * 1000 = 86400000 ms; one more is refused, as are 0, signs
    // and units. An empty payload is a press for pulse, estop and rearm but a refusal for set,
    // which has no default to fall back on.
    const struct {
        const char* topic;
        const char* payload;
        // When false, the kind, name, relay, action and ms columns are fillers that the loop does
        // not read.
        bool command;
        K kind;
        // The card's name for set and pulse, the port's for estop and rearm. Parsing does not look
        // it up, so an unknown or empty name still gives a command.
        const char* name;
        // Stays 0 for estop and rearm, which address a whole port. Relay numbers run from 1, so 0
        // cannot be mistaken for one.
        int relay;
        // A pulse carries on, since it switches the relay on for a time; estop and rearm carry
        // off.
        A action;
        // The pulse's length, with 0 meaning that the payload gave none. A payload of "0" is
        // refused, so the two cases stay apart.
        std::int64_t ms;
        const char* code;   // the refusal's, "" with a command or when the topic takes none
        const char* error;  // part of the refusal's reason
    } cases[] = {
        {"orvane/lab/lights/1/set", "ON", true, K::set, "lights", 1, A::on, 0, "", ""},
        {"orvane/lab/lights/8/set", "OFF", true, K::set, "lights", 8, A::off, 0, "", ""},
        {"orvane/lab/lights/2/set", "TOGGLE", true, K::set, "lights", 2, A::toggle, 0, "", ""},
        // Any case, and the dashboards' words.
        {"orvane/lab/lights/1/set", "on", true, K::set, "lights", 1, A::on, 0, "", ""},
        {"orvane/lab/lights/1/set", "On", true, K::set, "lights", 1, A::on, 0, "", ""},
        {"orvane/lab/lights/1/set", "toggle", true, K::set, "lights", 1, A::toggle, 0, "", ""},
        {"orvane/lab/lights/1/set", "true", true, K::set, "lights", 1, A::on, 0, "", ""},
        {"orvane/lab/lights/1/set", "1", true, K::set, "lights", 1, A::on, 0, "", ""},
        {"orvane/lab/lights/1/set", "FALSE", true, K::set, "lights", 1, A::off, 0, "", ""},
        {"orvane/lab/lights/1/set", "0", true, K::set, "lights", 1, A::off, 0, "", ""},
        {"orvane/lab/lights/2/pulse", "86400000", true, K::pulse, "lights", 2, A::on, 86400000, "", ""},
        // A pulse without a number is a press: the relay's own length (0 here).
        {"orvane/lab/lights/2/pulse", "PRESS", true, K::pulse, "lights", 2, A::on, 0, "", ""},
        {"orvane/lab/lights/2/pulse", "", true, K::pulse, "lights", 2, A::on, 0, "", ""},
        {"orvane/lab/bench/estop", "", true, K::estop, "bench", 0, A::off, 0, "", ""},
        {"orvane/lab/bench/rearm", "", true, K::rearm, "bench", 0, A::off, 0, "", ""},
        {"orvane/lab/bench/rearm", "PRESS", true, K::rearm, "bench", 0, A::off, 0, "", ""},
        {"orvane/lab/lights/1/set", "BLINK", false, {}, "", 0, {}, 0, "bad_payload",
         "set takes ON, OFF or TOGGLE (any case); true or 1 for ON, false or 0 for OFF"},
        {"orvane/lab/lights/1/set", "", false, {}, "", 0, {}, 0, "bad_payload", "set takes"},
        {"orvane/lab/lights/1/set", "2", false, {}, "", 0, {}, 0, "bad_payload", "set takes"},
        {"orvane/lab/lights/1/set", "on ", false, {}, "", 0, {}, 0, "bad_payload", "set takes"},
        // An empty level is a name too, which no card or port has.
        {"orvane/lab//3/set", "ON", true, K::set, "", 3, A::on, 0, "", ""},
        {"orvane/lab//estop", "", true, K::estop, "", 0, A::off, 0, "", ""},
        {"orvane/lab/lights/0/set", "ON", false, {}, "", 0, {}, 0, "unknown_relay", "no relay 0; relays are 1 to 8"},
        {"orvane/lab/lights//set", "ON", false, {}, "", 0, {}, 0, "unknown_relay", "no relay ; relays are 1 to 8"},
        {"orvane/lab/lights/-1/set", "ON", false, {}, "", 0, {}, 0, "unknown_relay", "no relay -1"},
        {"orvane/lab/lights/9/pulse", "10", false, {}, "", 0, {}, 0, "unknown_relay", "no relay 9"},
        {"orvane/lab/lights/1/pulse", "86400001", false, {}, "", 0, {}, 0, "bad_payload",
         "a pulse is a whole number of milliseconds from 1 to 86400000 (a day)"},
        {"orvane/lab/lights/1/pulse", "0", false, {}, "", 0, {}, 0, "bad_payload", "a pulse is"},
        {"orvane/lab/lights/1/pulse", "-5", false, {}, "", 0, {}, 0, "bad_payload", "a pulse is"},
        {"orvane/lab/lights/1/pulse", "+5", false, {}, "", 0, {}, 0, "bad_payload", "a pulse is"},
        {"orvane/lab/lights/1/pulse", "10ms", false, {}, "", 0, {}, 0, "bad_payload", "a pulse is"},
        // Not commands: states, statuses, errors, other gateways.
        {"orvane/lab/lights/1/state", "ON", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/status", "online", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/error", "{}", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/labx/lights/1/set", "ON", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/x/lights/1/set", "ON", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/lights/1/set/x", "ON", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/lights/1", "ON", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/estop", "", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/rearm", "", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/bench/x/rearm", "", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab", "", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/estop/1/set", "ON", true, K::set, "estop", 1, A::on, 0, "", ""},
        // Wildcards are for subscriptions; a topic that has one is no command.
        {"orvane/lab/+/1/set", "ON", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/#", "ON", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/+/estop", "", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/+/rearm", "", false, {}, "", 0, {}, 0, "", ""},
        {"orvane/lab/lights/+1/set", "ON", false, {}, "", 0, {}, 0, "", ""},
    };
    for (const auto& c : cases) {
        const auto p = orvaned::parse_command(t, c.topic, c.payload);
        // An assertion and not an expectation, because the checks below dereference the optional
        // and must not run when it is empty.
        ASSERT_EQ(p.command.has_value(), c.command) << c.topic << " " << c.payload;
        if (c.command) {
            EXPECT_EQ(p.command->kind, c.kind) << c.topic;
            EXPECT_EQ(p.command->name, c.name) << c.topic;
            EXPECT_EQ(p.command->relay, c.relay) << c.topic;
            EXPECT_EQ(p.command->action, c.action) << c.topic;
            EXPECT_EQ(p.command->pulse_ms, c.ms) << c.topic;
        }
        // An empty code stands for no refusal. This separates a bad message on a command topic,
        // which gets an answer, from a message on some other topic, which is ignored without one.
        // The std::string is needed to compare the text and not the pointers.
        ASSERT_EQ(p.refusal.has_value(), std::string(c.code) != "") << c.topic << " " << c.payload;
        if (p.refusal) {
            EXPECT_EQ(p.refusal->code, c.code) << c.topic << " " << c.payload;
            EXPECT_NE(p.refusal->detail.find(c.error), std::string::npos) << c.topic << ": " << p.refusal->detail;
            // The card is kept beside the refusal, as there is no command to carry its name. The
            // refused rows in this table all address lights; a refused row for another card would
            // need a column of its own.
            EXPECT_EQ(p.card, "lights") << c.topic;
        }
    }
}

// Schedules' flags and scenes: their own first level, so no card, port or
// relay topic is read as one, nor one of them as a relay's.
TEST(MqttCommands, SchedulesAndScenes) {
    const orvaned::MqttTopics t("orvane/lab");
    using K = MqttCommand::Kind;
    // A topic one level short of a schedule's falls back to the relay pattern:
    // "schedules/porch/set" is read as relay "porch" of a card named schedules, hence
    // unknown_relay and not silence. In the same way "schedules/enabled/set" asks for relay
    // "enabled". With one level too many, as in "enabled/set/x", neither pattern fits and nothing
    // is reported.
    const struct {
        const char* topic;
        const char* payload;
        bool command;
        K kind;
        const char* name;
        // Meaningful for schedule_enabled only; the scene and relay commands in the table leave it
        // false, even when the payload is ON.
        bool enabled;
        const char* code;  // the refusal's, "" with a command or when the topic takes none
    } cases[] = {
        {"orvane/lab/schedules/porch/enabled/set", "ON", true, K::schedule_enabled, "porch", true, ""},
        {"orvane/lab/schedules/porch/enabled/set", "OFF", true, K::schedule_enabled, "porch", false, ""},
        // The words that switch a relay on or off, in any case.
        {"orvane/lab/schedules/porch/enabled/set", "on", true, K::schedule_enabled, "porch", true, ""},
        {"orvane/lab/schedules/porch/enabled/set", "oFf", true, K::schedule_enabled, "porch", false, ""},
        {"orvane/lab/schedules/porch/enabled/set", "true", true, K::schedule_enabled, "porch", true, ""},
        {"orvane/lab/schedules/porch/enabled/set", "1", true, K::schedule_enabled, "porch", true, ""},
        {"orvane/lab/schedules/porch/enabled/set", "FALSE", true, K::schedule_enabled, "porch", false, ""},
        {"orvane/lab/schedules/porch/enabled/set", "0", true, K::schedule_enabled, "porch", false, ""},
        {"orvane/lab/schedules/a.b_c/enabled/set", "ON", true, K::schedule_enabled, "a.b_c", true, ""},
        // A flag has no toggle: whoever sends it could not know what it did.
        {"orvane/lab/schedules/porch/enabled/set", "TOGGLE", false, {}, "", false, "bad_payload"},
        {"orvane/lab/schedules/porch/enabled/set", "", false, {}, "", false, "bad_payload"},
        {"orvane/lab/schedules/porch/enabled/set", "yes", false, {}, "", false, "bad_payload"},
        {"orvane/lab/schedules/porch/enabled/set", "ON ", false, {}, "", false, "bad_payload"},
        // Any payload applies a scene: a button's PRESS, or nothing.
        {"orvane/lab/scenes/evening/apply", "PRESS", true, K::scene, "evening", false, ""},
        {"orvane/lab/scenes/evening/apply", "", true, K::scene, "evening", false, ""},
        {"orvane/lab/scenes/evening/apply", "OFF", true, K::scene, "evening", false, ""},
        // The names are looked up later: an empty level is a name no one has.
        {"orvane/lab/scenes//apply", "", true, K::scene, "", false, ""},
        {"orvane/lab/schedules//enabled/set", "ON", true, K::schedule_enabled, "", true, ""},
        // What is published, and what is near but no command.
        {"orvane/lab/schedules/porch/enabled", "ON", false, {}, "", false, ""},
        {"orvane/lab/schedules/porch/next", "2026-12-18T16:21:00+01:00", false, {}, "", false, ""},
        {"orvane/lab/schedules/porch/set", "ON", false, {}, "", false, "unknown_relay"},
        {"orvane/lab/schedules/porch/enabled/set/x", "ON", false, {}, "", false, ""},
        {"orvane/lab/schedules/enabled/set", "ON", false, {}, "", false, "unknown_relay"},
        {"orvane/lab/scenes/evening", "", false, {}, "", false, ""},
        {"orvane/lab/scenes/evening/apply/x", "", false, {}, "", false, ""},
        {"orvane/lab/x/scenes/evening/apply", "", false, {}, "", false, ""},
        {"orvane/labx/scenes/evening/apply", "", false, {}, "", false, ""},
        {"orvane/lab/scenes/+/apply", "", false, {}, "", false, ""},
        {"orvane/lab/schedules/#", "ON", false, {}, "", false, ""},
        // A card named as the levels still has its relays.
        {"orvane/lab/scenes/3/set", "ON", true, K::set, "scenes", false, ""},
        {"orvane/lab/schedules/2/pulse", "PRESS", true, K::pulse, "schedules", false, ""},
    };
    for (const auto& c : cases) {
        const auto p = orvaned::parse_command(t, c.topic, c.payload);
        ASSERT_EQ(p.command.has_value(), c.command) << c.topic << " " << c.payload;
        if (c.command) {
            EXPECT_EQ(p.command->kind, c.kind) << c.topic;
            // For the last two rows this is the card's name, "scenes" or "schedules", which shows
            // that the words are not reserved: a valid relay number followed by set or pulse is
            // still a relay's topic.
            EXPECT_EQ(p.command->name, c.name) << c.topic;
            EXPECT_EQ(p.command->enabled, c.enabled) << c.topic << " " << c.payload;
        }
        ASSERT_EQ(p.refusal.has_value(), std::string(c.code) != "") << c.topic << " " << c.payload;
        if (p.refusal) {
            EXPECT_EQ(p.refusal->code, c.code) << c.topic << " " << c.payload;
        }
    }
    // The table checks only the code of a refusal, so the full wording is checked once here. It
    // names enabled/set and leaves out TOGGLE, unlike the text for a relay's set.
    const auto refused = orvaned::parse_command(t, "orvane/lab/schedules/porch/enabled/set", "TOGGLE");
    ASSERT_TRUE(refused.refusal);
    EXPECT_EQ(refused.refusal->detail,
              "enabled/set takes ON or OFF (any case); true or 1 for ON, false or 0 for OFF");
}

// Checks the topic builders against literal strings, then the matcher against the builders' own
// output. Both sides have to change together: a state topic that the matcher does not know would
// not be recognised when it is found retained.
TEST(MqttTopics, SchedulesPublishUnderTheirOwnLevel) {
    const orvaned::MqttTopics t("orvane/lab");
    EXPECT_EQ(t.schedule_enabled("porch"), "orvane/lab/schedules/porch/enabled");
    EXPECT_EQ(t.schedule_enabled_set("porch"), "orvane/lab/schedules/porch/enabled/set");
    EXPECT_EQ(t.schedule_next("porch"), "orvane/lab/schedules/porch/next");
    EXPECT_EQ(t.scene_apply("evening"), "orvane/lab/scenes/evening/apply");
    // What the gateway finds retained and may clear: any schedule's topics,
    // nothing of a relay, a scene or another gateway.
    EXPECT_TRUE(t.is_schedule_state(t.schedule_enabled("gone")));
    EXPECT_TRUE(t.is_schedule_state(t.schedule_next("gone")));
    // Near misses, each off by one thing: the command topic beneath the flag, a relay state of a
    // card named schedules, a scene, another base, a wildcard, a missing last level and a wrong
    // first level.
    for (const char* other : {"orvane/lab/schedules/porch/enabled/set", "orvane/lab/schedules/1/state",
                              "orvane/lab/scenes/evening/apply", "orvane/labx/schedules/porch/enabled",
                              "orvane/lab/schedules/+/enabled", "orvane/lab/schedules/porch", "orvane/lab/x/next"}) {
        EXPECT_FALSE(t.is_schedule_state(other)) << other;
    }
    // A schedule may be called "1" and then looks like a relay number in the topic. The last level
    // still tells them apart, enabled here and state for a relay.
    EXPECT_FALSE(t.is_relay_state(t.schedule_enabled("1")));
}

// The payload for the next edge is local time with its offset, built from a UTC time and the
// offset stored in the edge. 15:21 UTC with one hour of offset is published as 16:21:00+01:00.
TEST(MqttPayloads, ScheduleFlagAndNextEdge) {
    using namespace std::chrono;
    EXPECT_EQ(orvaned::schedule_enabled_payload(true), "ON");
    EXPECT_EQ(orvaned::schedule_enabled_payload(false), "OFF");
    const orvaned::Edge soon{sys_days{December / 18 / 2026} + hours(15) + minutes(21), orvaned::EdgeKind::off,
                             hours(1)};
    // Twenty hours after the first edge. It is there to show that the front of the list is
    // published, so the list has to be in time order.
    const orvaned::Edge later{soon.at + hours(20), orvaned::EdgeKind::on, hours(1)};
    orvaned::ScheduleState s;
    s.name = "porch";
    s.next = {soon, later};
    EXPECT_EQ(orvaned::schedule_next_payload(s), "2026-12-18T16:21:00+01:00");
    // None is Home Assistant's unknown: no edge, or none while disabled.
    s.enabled = false;
    // The two edges are still in the list; being disabled alone is enough to give None.
    EXPECT_EQ(orvaned::schedule_next_payload(s), "None");
    // Enabled again before the list is emptied, so that the next None can come only from having no
    // edge.
    s.enabled = true;
    s.next.clear();
    EXPECT_EQ(orvaned::schedule_next_payload(s), "None");
}

// The matcher goes by the shape of the topic, not by the config: a card that is no longer
// configured matches, and so does relay 99, although commands accept only 1 to 8. This lets
// leftovers of an earlier config be recognised.
TEST(MqttTopics, RelayStatesOfAnyCardUnderTheBase) {
    const orvaned::MqttTopics t("orvane/lab");
    EXPECT_TRUE(t.is_relay_state(t.relay_state("gone", 3)));
    EXPECT_TRUE(t.is_relay_state("orvane/lab/x/99/state"));
    // The refused topics include a port's status, a command, another base, one level too many, one
    // too few and wildcards.
    for (const char* other : {"orvane/lab/bench/status", "orvane/lab/lights/1/set", "orvane/labx/lights/1/state",
                              "orvane/lab/a/lights/1/state", "orvane/lab/status", "orvane/lab/+/1/state",
                              "orvane/lab/#", "orvane/lab/1/state"}) {
        EXPECT_FALSE(t.is_relay_state(other)) << other;
    }
}

// Simulated time: each run is the lengths of connections that ended, in
// seconds, and when the warning about a shared client id comes.
TEST(MqttQuickDrops, WarnsOnceAfterThreeQuickDropsInARow) {
    using std::chrono::milliseconds;
    // A broker drops the older connection when a second client arrives with the same id, so two
    // gateways sharing one keep throwing each other out after a short time. The boundary is 5000
    // ms: 4999 still counts as quick, 5000 does not.
    const struct {
        const char* what;
        // Milliseconds, in the order in which the connections ended.
        std::vector<int> lasted_ms;
        // One answer for each entry of lasted_ms; the two lists must have the same length, as the
        // loop indexes both with i.
        std::vector<bool> warn;
    } runs[] = {
        {"three quick drops", {100, 600, 4999}, {false, false, true}},
        {"once per run", {100, 100, 100, 100, 100}, {false, false, true, false, false}},
        {"a lasting connection starts afresh",
         {100, 100, 5000, 100, 100, 100},
         {false, false, false, false, false, true}},
        {"lasting connections", {60000, 5000, 3600000}, {false, false, false}},
    };
    for (const auto& r : runs) {
        // A new counter for each run, since it remembers earlier drops. In the third run 100, 100
        // count to two, 5000 sets the count back, and only the third quick drop after it warns.
        orvaned::QuickDrops drops;
        for (std::size_t i = 0; i < r.lasted_ms.size(); ++i) {
            EXPECT_EQ(drops.ended(milliseconds(r.lasted_ms[i])), r.warn[i]) << r.what << ", connection " << i;
        }
    }
}

// Letters, digits and the dash stay as they are; other characters become an underscore and their
// hex code, so "." gives _2e. The underscore has to be escaped too, as _5f: otherwise a card named
// "a_2eb" would get the same id as one named "a.b". Home Assistant accepts only letters, digits,
// underscore and dash in this part of a discovery topic.
TEST(MqttDiscovery, IdsKeepDistinctNamesDistinct) {
    EXPECT_EQ(orvaned::discovery_id("lights-2"), "lights-2");
    EXPECT_EQ(orvaned::discovery_id("a.b"), "a_2eb");
    EXPECT_EQ(orvaned::discovery_id("a_b"), "a_5fb");
    EXPECT_NE(orvaned::discovery_id("a_2eb"), orvaned::discovery_id("a.b"));
}

// One port and one card whose relays show each way a relay is offered.
constexpr const char* offered = R"(
name = "lab"
[mqtt]
[ports.bench]
path = "/dev/ttyUSB0"
[cards.lights]
port = "bench"
address = 1
[cards.lights.relays.1]
name = "porch"
[cards.lights.relays.2]
name = "door"
kind = "momentary"
pulse_ms = 500
[cards.lights.relays.3]
name = "safe"
hidden = true
[cards.lights.relays.4]
name = "bell"
pulse_ms = 200
)";

// Parses a config and returns its announcements by topic, with each payload already parsed as
// JSON; a payload that is not valid JSON throws and fails the test. The top argument goes before
// the config text, so its keys land above the first table, and it must end with a line break or be
// empty. The config needs an [mqtt] table, because c.mqtt is dereferenced.
std::map<std::string, json> announced(const std::string& top, const std::string& config = offered) {
    auto r = orvaned::parse_config(top + config, "gw.toml");
    // Not an ASSERT, which can be used only in functions that return void. After a failed parse
    // the std::get below throws, which ends the test.
    EXPECT_TRUE(std::holds_alternative<Config>(r)) << std::get<ConfigError>(r).message();
    const Config& c = std::get<Config>(r);
    std::map<std::string, json> out;
    for (const auto& d : orvaned::discovery_configs(c, orvaned::MqttTopics(c.mqtt->base_topic))) {
        // The map would hide a second announcement for the same topic, so the result of emplace is
        // checked. On a broker the later retained message would replace the earlier one.
        EXPECT_TRUE(out.emplace(d.topic, json::parse(d.payload)).second) << "announced twice: " << d.topic;
    }
    return out;
}

// The relays differ in one setting each. Relay 1 is a plain switch, 2 is momentary and only a
// button, 3 is hidden, 4 has its own pulse_ms and gets both, and 5 to 8 are not in the config but
// are announced under default names. The loop finds what is missing or wrong, and the comparison
// of the topic sets after it finds what is extra.
TEST(MqttDiscovery, EachRelayAsItIsOffered) {
    const auto configs = announced("");
    const auto at = [](const char* component, const std::string& object) {
        return std::string("homeassistant/") + component + "/orvaned-lab/" + object + "/config";
    };
    // (component, object, name, unique_id, command topic); "" for none
    const struct {
        const char* component;
        const char* object;
        const char* name;
        // Built from the names as written, with slashes between the parts, while the object id in
        // the topic is escaped. Home Assistant knows an entity by this id, so changing its form
        // would make existing entities appear as new ones.
        const char* unique_id;
        const char* command;
    } expected[] = {
        {"button", "bench_estop", "Emergency stop bench", "orvaned-lab/bench/estop", "orvane/lab/bench/estop"},
        {"button", "bench_rearm", "Re-arm bench", "orvaned-lab/bench/rearm", "orvane/lab/bench/rearm"},
        {"sensor", "bench_status", "Port bench", "orvaned-lab/bench/status", ""},
        {"switch", "lights_1", "porch", "orvaned-lab/lights/1", "orvane/lab/lights/1/set"},
        // Momentary: a button that pulses for the relay's pulse_ms.
        {"button", "lights_2", "door", "orvaned-lab/lights/2/press", "orvane/lab/lights/2/pulse"},
        // A switch with its own pulse_ms is a switch and a pulse button.
        {"switch", "lights_4", "bell", "orvaned-lab/lights/4", "orvane/lab/lights/4/set"},
        {"button", "lights_4_pulse", "Pulse bell", "orvaned-lab/lights/4/pulse", "orvane/lab/lights/4/pulse"},
        {"switch", "lights_5", "Relay 5", "orvaned-lab/lights/5", "orvane/lab/lights/5/set"},
        {"switch", "lights_6", "Relay 6", "orvaned-lab/lights/6", "orvane/lab/lights/6/set"},
        {"switch", "lights_7", "Relay 7", "orvaned-lab/lights/7", "orvane/lab/lights/7/set"},
        {"switch", "lights_8", "Relay 8", "orvaned-lab/lights/8", "orvane/lab/lights/8/set"},
    };
    std::set<std::string> topics;
    std::set<std::string> ids;
    for (const auto& e : expected) {
        const std::string topic = at(e.component, e.object);
        topics.insert(topic);
        // Has to stop the test when the topic is missing, because configs.at on the next line
        // would throw.
        ASSERT_EQ(configs.count(topic), 1U) << topic;
        const json& c = configs.at(topic);
        EXPECT_EQ(c.at("name"), e.name) << topic;
        EXPECT_EQ(c.at("unique_id"), e.unique_id) << topic;
        EXPECT_TRUE(ids.insert(e.unique_id).second) << topic;
        // value gives "" when the key is absent, which matches the empty column of the status
        // sensor.
        EXPECT_EQ(c.value("command_topic", ""), e.command) << topic;
        EXPECT_EQ(c.at("origin"), json({{"name", "orvaned"}, {"sw_version", orvaned::gateway_version}})) << topic;
        EXPECT_FALSE(c.at("device").contains("configuration_url")) << topic << ": no public_url";
        if (std::string(e.component) == "button") {
            EXPECT_EQ(c.at("payload_press"), "PRESS") << topic;
            // A retained press would be delivered again when the gateway next subscribes and would
            // pulse a relay or re-arm a port with nobody pressing.
            EXPECT_EQ(c.at("retain"), false) << topic;
        }
        // The card's entities follow its port too; the gateway's its status.
        EXPECT_EQ(c.at("availability").size(), std::string(e.object).rfind("lights", 0) == 0 ? 2U : 1U) << topic;
    }
    // Nothing else: the hidden relay is not announced.
    std::set<std::string> got;
    for (const auto& [topic, c] : configs) {
        got.insert(topic);
    }
    // Compares whole sets, so an additional announcement fails here even though no row mentions
    // it.
    EXPECT_EQ(got, topics);
    EXPECT_EQ(configs.count(at("switch", "lights_3")) + configs.count(at("button", "lights_3")), 0U);

    const json& sensor = configs.at(at("sensor", "bench_status"));
    EXPECT_EQ(sensor.at("entity_category"), "diagnostic");
    const json& gateway = configs.at(at("button", "bench_rearm")).at("device");
    EXPECT_EQ(gateway.at("sw_version"), orvaned::gateway_version);
    // Entities are grouped by their device block. The port's two buttons must carry the same one,
    // and so must the card's relays, whether shown as button or switch; the card's device then
    // points to the gateway's through via_device.
    EXPECT_EQ(gateway, configs.at(at("button", "bench_estop")).at("device"));
    EXPECT_EQ(configs.at(at("button", "lights_2")).at("device"), configs.at(at("switch", "lights_1")).at("device"));
    EXPECT_EQ(configs.at(at("switch", "lights_1")).at("device").at("via_device"), "orvaned-lab");
    EXPECT_FALSE(std::string(orvaned::gateway_version).empty());
}

// Schedules and scenes on the gateway's device, named as the card, port
// and relay that share their names are not: every object and id distinct.
constexpr const char* scheduled = R"(
name = "lab"
[mqtt]
[ports.porch]
path = "/dev/ttyUSB0"
[cards.porch]
port = "porch"
address = 1
[scenes.porch]
relays = { "porch/1" = "on" }
[scenes."a.b"]
relays = { "porch/2" = "off" }
[schedules.porch]
relay = "porch/1"
on = "18:00"
off = "23:30"
[schedules.sprinkler]
relay = "porch/2"
at = "06:00"
pulse_ms = 600000
enabled = false
)";

// One name, porch, is shared by a port, a card, a scene and a schedule. The suffixes _schedule,
// _next and _scene keep the object ids apart, and the extra schedules/ or scenes/ part does the
// same for the unique ids. The disabled sprinkler schedule is still announced, so that it can be
// enabled from the dashboard.
TEST(MqttDiscovery, SchedulesAndScenes) {
    const auto configs = announced("", scheduled);
    const auto at = [](const char* component, const std::string& object) {
        return std::string("homeassistant/") + component + "/orvaned-lab/" + object + "/config";
    };
    const struct {
        const char* component;
        const char* object;
        const char* name;
        const char* unique_id;
        const char* command;  // "" for none
        const char* state;    // "" for none
    } expected[] = {
        {"switch", "porch_schedule", "Schedule porch", "orvaned-lab/schedules/porch/enabled",
         "orvane/lab/schedules/porch/enabled/set", "orvane/lab/schedules/porch/enabled"},
        {"sensor", "porch_next", "porch next", "orvaned-lab/schedules/porch/next", "",
         "orvane/lab/schedules/porch/next"},
        {"switch", "sprinkler_schedule", "Schedule sprinkler", "orvaned-lab/schedules/sprinkler/enabled",
         "orvane/lab/schedules/sprinkler/enabled/set", "orvane/lab/schedules/sprinkler/enabled"},
        {"sensor", "sprinkler_next", "sprinkler next", "orvaned-lab/schedules/sprinkler/next", "",
         "orvane/lab/schedules/sprinkler/next"},
        {"button", "porch_scene", "Scene porch", "orvaned-lab/scenes/porch/apply", "orvane/lab/scenes/porch/apply",
         ""},
        {"button", "a_2eb_scene", "Scene a.b", "orvaned-lab/scenes/a.b/apply", "orvane/lab/scenes/a.b/apply", ""},
    };
    // Taken from the port's emergency stop button, which belongs to the gateway's device.
    // Schedules and scenes must match it exactly and not appear under the card whose relays they
    // switch.
    const json gateway_device = configs.at(at("button", "porch_estop")).at("device");
    for (const auto& e : expected) {
        const std::string topic = at(e.component, e.object);
        ASSERT_EQ(configs.count(topic), 1U) << topic;
        const json& c = configs.at(topic);
        EXPECT_EQ(c.at("name"), e.name) << topic;
        EXPECT_EQ(c.at("unique_id"), e.unique_id) << topic;
        EXPECT_EQ(c.value("command_topic", ""), e.command) << topic;
        EXPECT_EQ(c.value("state_topic", ""), e.state) << topic;
        EXPECT_EQ(c.at("device"), gateway_device) << topic;
        // Exactly one topic, the gateway's own status. Comparing the whole array makes sure that
        // no port's status is added: a schedule can be switched while a port is down.
        EXPECT_EQ(c.at("availability"), json::array({{{"topic", "orvane/lab/status"}}})) << topic;
        EXPECT_EQ(c.at("origin").at("name"), "orvaned") << topic;
    }
    // Switched with the payloads published, read back as the state.
    const json& flag = configs.at(at("switch", "porch_schedule"));
    EXPECT_EQ(flag.at("entity_category"), "config");
    EXPECT_EQ(flag.at("payload_on"), "ON");
    EXPECT_EQ(flag.at("payload_off"), "OFF");
    EXPECT_EQ(flag.at("state_on"), "ON");
    EXPECT_EQ(flag.at("state_off"), "OFF");
    // Home Assistant then waits for the state topic and does not assume that the switch took
    // effect, so a flag shows what the gateway published.
    EXPECT_EQ(flag.at("optimistic"), false);
    EXPECT_EQ(flag.at("retain"), false);
    const json& next = configs.at(at("sensor", "porch_next"));
    // This device class expects an ISO 8601 time with an offset, which is the form that
    // schedule_next_payload gives, so no template is needed to convert it.
    EXPECT_EQ(next.at("device_class"), "timestamp");
    EXPECT_FALSE(next.contains("value_template")) << "the payload is the timestamp as published";
    const json& scene = configs.at(at("button", "porch_scene"));
    EXPECT_EQ(scene.at("payload_press"), "PRESS");
    EXPECT_EQ(scene.at("retain"), false);

    // Runs over the complete result, including the relays and the port's entities that the table
    // leaves out, since a clash with one of those is what the shared name could cause.
    std::set<std::string> ids;
    for (const auto& [topic, c] : configs) {
        EXPECT_TRUE(ids.insert(c.at("unique_id").get<std::string>()).second) << "unique_id twice: " << topic;
    }
    // Without schedules or scenes, none of theirs.
    for (const auto& [topic, c] : announced("")) {
        const auto id = c.at("unique_id").get<std::string>();
        EXPECT_TRUE(id.find("/schedules/") == std::string::npos && id.find("/scenes/") == std::string::npos) << topic;
    }
}

TEST(MqttDiscovery, DevicesLinkThePageOnlyWhenItsAddressIsKnown) {
    const auto with = announced("public_url = \"https://relays.example/lab\"\n");
    // Without this an empty result would skip the loop below and pass without checking a single
    // device.
    ASSERT_FALSE(with.empty());
    for (const auto& [topic, c] : with) {
        EXPECT_EQ(c.at("device").value("configuration_url", ""), "https://relays.example/lab") << topic;
    }
    for (const auto& [topic, c] : announced("")) {
        EXPECT_FALSE(c.at("device").contains("configuration_url")) << topic;
    }
    // Puts discovery = false right under the [mqtt] header, where it belongs to that table; the 6
    // is the length of "[mqtt]". If the header were missing from the constant, find would give
    // npos and replace would throw.
    const std::string off = std::string(offered).replace(std::string(offered).find("[mqtt]"), 6,
                                                           "[mqtt]\ndiscovery = false");
    // The table is still present, so the empty result comes from the switch itself:
    // discovery_configs applies the setting, not its caller.
    EXPECT_TRUE(announced("", off).empty());
}

// Owner-only modes are accepted, also a read-only 0400, and one read bit for the group or for
// others is enough to refuse. Only the line end is removed, "\n" or "\r\n"; the space inside
// "s3cret pass" belongs to the secret.
TEST(SecretFile, PrivateFileOnlyAndWithoutTheLineEnd) {
    const std::string path = ::testing::TempDir() + "mqtt-secret";
    const struct {
        const char* text;
        mode_t mode;
        const char* secret;
        const char* error;
    } cases[] = {
        {"s3cret pass\n", 0600, "s3cret pass", ""},
        {"s3cret\r\n", 0400, "s3cret", ""},
        {"s3cret", 0640, "", "the group or others may read or change it"},
        {"s3cret", 0604, "", "the group or others may read or change it"},
    };
    for (const auto& c : cases) {
        // The file from the row before must go first. After the 0400 row an ordinary user could
        // not open it for writing, and the new text would silently not be written.
        std::filesystem::remove(path);
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before its mode is changed and it is read.
        std::ofstream(path) << c.text;
        // Set explicitly, because the mode of a new file depends on the umask of whoever runs the
        // tests.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const auto s = orvaned::read_secret_file(path, 64, "a password file");
        // A refused file must give an empty secret, so a caller cannot go on with a value that
        // came with an error. The mode appears in decimal in a failure message: 0640 shows as 416.
        EXPECT_EQ(s.secret, c.secret) << c.mode;
        EXPECT_NE(s.error.find(c.error), std::string::npos) << s.error;
        EXPECT_EQ(s.error.find("s3cret"), std::string::npos) << "the secret is never in a message";
    }
    std::filesystem::remove(path);
    // A file that does not exist is reported as an error as well, not returned as an empty secret
    // without a reason.
    EXPECT_NE(orvaned::read_secret_file(path, 64, "a password file").error, "");
}

}  // namespace
