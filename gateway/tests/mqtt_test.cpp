// The [mqtt] table, the command topics and the discovery ids.
#include "config/config.hpp"
#include "config/file_text.hpp"
#include "mqtt/ha_discovery.hpp"
#include "mqtt/mqtt_client.hpp"
#include "mqtt/mqtt_topics.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using orvaned::Config;
using orvaned::ConfigError;
using orvaned::MqttCommand;
using orvaned::RelayAction;

constexpr const char* ports = R"(
[ports.bench]
path = "/dev/ttyUSB0"
)";

std::variant<Config, ConfigError> parse(const std::string& top, const std::string& mqtt) {
    return orvaned::parse_config(top + "\n[mqtt]\n" + mqtt + "\n" + ports, "gw.toml");
}

TEST(MqttConfig, DefaultsFollowTheGatewaysName) {
    auto r = parse("name = \"lab\"", "");
    ASSERT_TRUE(std::holds_alternative<Config>(r)) << std::get<ConfigError>(r).message();
    const auto& m = *std::get<Config>(r).mqtt;
    EXPECT_EQ(m.host, "127.0.0.1");
    EXPECT_EQ(m.port, 1883);
    EXPECT_EQ(m.client_id, "orvaned-lab");
    EXPECT_EQ(m.base_topic, "orvane/lab");
    EXPECT_TRUE(m.discovery);
    EXPECT_EQ(m.discovery_prefix, "homeassistant");
    EXPECT_FALSE(m.username || m.password_file || m.ca_file);
    EXPECT_FALSE(std::get<Config>(orvaned::parse_config(ports, "gw.toml")).mqtt) << "no table, no MQTT";
}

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
    for (const auto& c : cases) {
        auto r = parse(c.top, c.mqtt);
        ASSERT_TRUE(std::holds_alternative<ConfigError>(r)) << c.mqtt;
        const auto& e = std::get<ConfigError>(r);
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.mqtt << ": " << e.reason;
        EXPECT_GT(e.line, 0) << c.mqtt;
    }
}

TEST(MqttCommands, TopicsAndPayloads) {
    const orvaned::MqttTopics t("orvane/lab");
    const struct {
        const char* topic;
        const char* payload;
        bool command;
        MqttCommand::Kind kind;
        const char* name;
        int relay;
        RelayAction action;
        std::int64_t ms;
        const char* error;  // "" with a command, or when the topic takes none
    } cases[] = {
        {"orvane/lab/lights/1/set", "ON", true, MqttCommand::Kind::set, "lights", 1, RelayAction::on, 0, ""},
        {"orvane/lab/lights/8/set", "OFF", true, MqttCommand::Kind::set, "lights", 8, RelayAction::off, 0, ""},
        {"orvane/lab/lights/2/set", "TOGGLE", true, MqttCommand::Kind::set, "lights", 2, RelayAction::toggle, 0, ""},
        {"orvane/lab/lights/2/pulse", "86400000", true, MqttCommand::Kind::pulse, "lights", 2, RelayAction::on,
         86400000, ""},
        {"orvane/lab/bench/estop", "", true, MqttCommand::Kind::estop, "bench", 0, RelayAction::off, 0, ""},
        {"orvane/lab/lights/1/set", "on", false, {}, "", 0, {}, 0, "set takes ON, OFF or TOGGLE"},
        {"orvane/lab/lights/1/set", "", false, {}, "", 0, {}, 0, "set takes ON, OFF or TOGGLE"},
        // An empty level is a name too, which no card or port has.
        {"orvane/lab//3/set", "ON", true, MqttCommand::Kind::set, "", 3, RelayAction::on, 0, ""},
        {"orvane/lab//estop", "", true, MqttCommand::Kind::estop, "", 0, RelayAction::off, 0, ""},
        {"orvane/lab/lights/0/set", "ON", false, {}, "", 0, {}, 0, "no relay 0; relays are 1 to 8"},
        {"orvane/lab/lights//set", "ON", false, {}, "", 0, {}, 0, "no relay ; relays are 1 to 8"},
        {"orvane/lab/lights/-1/set", "ON", false, {}, "", 0, {}, 0, "no relay -1"},
        {"orvane/lab/lights/9/pulse", "10", false, {}, "", 0, {}, 0, "no relay 9"},
        {"orvane/lab/lights/1/pulse", "86400001", false, {}, "", 0, {}, 0,
         "a pulse is a whole number of milliseconds from 1 to 86400000 (a day)"},
        {"orvane/lab/lights/1/pulse", "0", false, {}, "", 0, {}, 0, "a pulse is"},
        {"orvane/lab/lights/1/pulse", "-5", false, {}, "", 0, {}, 0, "a pulse is"},
        {"orvane/lab/lights/1/pulse", "10ms", false, {}, "", 0, {}, 0, "a pulse is"},
        // Not commands: states, statuses, other gateways.
        {"orvane/lab/lights/1/state", "ON", false, {}, "", 0, {}, 0, ""},
        {"orvane/lab/status", "online", false, {}, "", 0, {}, 0, ""},
        {"orvane/labx/lights/1/set", "ON", false, {}, "", 0, {}, 0, ""},
        {"orvane/lab/x/lights/1/set", "ON", false, {}, "", 0, {}, 0, ""},
        {"orvane/lab/lights/1/set/x", "ON", false, {}, "", 0, {}, 0, ""},
        {"orvane/lab/lights/1", "ON", false, {}, "", 0, {}, 0, ""},
        {"orvane/lab/estop", "", false, {}, "", 0, {}, 0, ""},
        {"orvane/lab", "", false, {}, "", 0, {}, 0, ""},
        {"orvane/lab/estop/1/set", "ON", true, MqttCommand::Kind::set, "estop", 1, RelayAction::on, 0, ""},
        // Wildcards are for subscriptions; a topic that has one is no command.
        {"orvane/lab/+/1/set", "ON", false, {}, "", 0, {}, 0, ""},
        {"orvane/lab/#", "ON", false, {}, "", 0, {}, 0, ""},
        {"orvane/lab/+/estop", "", false, {}, "", 0, {}, 0, ""},
        {"orvane/lab/lights/+1/set", "ON", false, {}, "", 0, {}, 0, ""},
    };
    for (const auto& c : cases) {
        const auto p = orvaned::parse_command(t, c.topic, c.payload);
        ASSERT_EQ(p.command.has_value(), c.command) << c.topic << " " << c.payload;
        if (c.command) {
            EXPECT_EQ(p.command->kind, c.kind) << c.topic;
            EXPECT_EQ(p.command->name, c.name) << c.topic;
            EXPECT_EQ(p.command->relay, c.relay) << c.topic;
            EXPECT_EQ(p.command->action, c.action) << c.topic;
            EXPECT_EQ(p.command->pulse_ms, c.ms) << c.topic;
        }
        EXPECT_NE(p.error.find(c.error), std::string::npos) << c.topic << ": " << p.error;
        EXPECT_EQ(p.error.empty(), std::string(c.error).empty()) << c.topic;
    }
}

TEST(MqttTopics, RelayStatesOfAnyCardUnderTheBase) {
    const orvaned::MqttTopics t("orvane/lab");
    EXPECT_TRUE(t.is_relay_state(t.relay_state("gone", 3)));
    EXPECT_TRUE(t.is_relay_state("orvane/lab/x/99/state"));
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
    const struct {
        const char* what;
        std::vector<int> lasted_ms;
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
        orvaned::QuickDrops drops;
        for (std::size_t i = 0; i < r.lasted_ms.size(); ++i) {
            EXPECT_EQ(drops.ended(milliseconds(r.lasted_ms[i])), r.warn[i]) << r.what << ", connection " << i;
        }
    }
}

TEST(MqttDiscovery, IdsKeepDistinctNamesDistinct) {
    EXPECT_EQ(orvaned::discovery_id("lights-2"), "lights-2");
    EXPECT_EQ(orvaned::discovery_id("a.b"), "a_2eb");
    EXPECT_EQ(orvaned::discovery_id("a_b"), "a_5fb");
    EXPECT_NE(orvaned::discovery_id("a_2eb"), orvaned::discovery_id("a.b"));
}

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
        std::filesystem::remove(path);
        std::ofstream(path) << c.text;
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const auto s = orvaned::read_secret_file(path, 64, "a password file");
        EXPECT_EQ(s.secret, c.secret) << c.mode;
        EXPECT_NE(s.error.find(c.error), std::string::npos) << s.error;
        EXPECT_EQ(s.error.find("s3cret"), std::string::npos) << "the secret is never in a message";
    }
    std::filesystem::remove(path);
    EXPECT_NE(orvaned::read_secret_file(path, 64, "a password file").error, "");
}

}  // namespace
