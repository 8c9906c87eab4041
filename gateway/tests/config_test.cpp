// The configuration: what is read, and every refusal with its line.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using orvaned::Config;
using orvaned::ConfigError;

// The text for ReadsEveryKey. Several values differ from the defaults that
// DefaultsWhereTheFileIsSilent checks (power_on "restore" and not off, estop_latch false and not
// true, queue 16 and not 64), so a key that was read but dropped would show. Relay 3 has a
// max_on_ms and no name, while relays 1 and 2 have names and no limit.
constexpr const char* good = R"(
name = "lab"
listen = "127.0.0.1:8425"
state = "/tmp/state.db"

[ports.bench]
path = "/dev/serial/by-id/usb-x-if00-port0"
power_on = "restore"
estop_latch = false
queue = 16

[cards.lights]
port = "bench"
address = 1
relays = { 1 = "porch", 2 = "hall" }
interlocks = [[5, 6]]
interlock_wait_ms = 200
max_on_ms = { 3 = 30000 }
)";

TEST(Config, ReadsEveryKey) {
    auto result = orvaned::parse_config(good, "gw.toml");
    // parse_config gives a variant of Config or ConfigError and does not throw for a bad file in
    // these tests. The std::get after << would throw on a good result, but googletest evaluates
    // the streamed part only when the assertion fails, and then the variant does hold the error.
    // The other tests lean on the same rule.
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).message();
    const Config& c = std::get<Config>(result);
    EXPECT_EQ(c.name, "lab");
    EXPECT_EQ(c.listen_host, "127.0.0.1");
    EXPECT_EQ(c.listen_port, 8425);
    EXPECT_EQ(c.state, "/tmp/state.db");
    EXPECT_FALSE(c.tokens);
    ASSERT_EQ(c.ports.size(), 1u);
    EXPECT_EQ(c.ports[0].name, "bench");
    EXPECT_EQ(c.ports[0].power_on, orvaned::PowerOn::restore);
    EXPECT_FALSE(c.ports[0].estop_latch);
    EXPECT_EQ(c.ports[0].queue_limit, 16u);
    ASSERT_EQ(c.cards.size(), 1u);
    const auto& first_card = c.cards[0];
    EXPECT_EQ(first_card.port, "bench");
    EXPECT_EQ(first_card.address, 1);
    // The file counts relays from 1 and the array from 0, so the entry 1 = "porch" is found at
    // relays[0]. A relay that the file does not name keeps an empty name.
    EXPECT_EQ(first_card.relays[0].name, "porch");
    EXPECT_EQ(first_card.relays[1].name, "hall");
    EXPECT_EQ(first_card.relays[2].name, "");
    // Interlock groups keep the numbers of the file: [[5, 6]] stays {5, 6} and is not shifted to
    // array positions as relays are. Code that uses a group to index relays has to take 1 off.
    EXPECT_EQ(first_card.interlocks, (std::vector<std::vector<int>>{{5, 6}}));
    EXPECT_EQ(first_card.interlock_wait_ms, 200);
    // The limit for relay 3 lands at relays[2], though that relay has no entry under relays: the
    // two tables fill the same settings independently. A limit of 0 stands for none given, and the
    // file itself cannot say 0, since "max on-time 0" is refused.
    EXPECT_EQ(first_card.relays[2].max_on_ms, 30000);
    EXPECT_EQ(first_card.relays[0].max_on_ms, 0);
}

// A relay can be a plain string, which is its name, or a table of its own with more keys. Both
// forms are mixed here under one card, and relay 3 shows that a table needs no name.
TEST(Config, RelaySettingsInBothForms) {
    const std::string text = R"(
public_url = "https://relays.example/panel"
[ports.p]
path = "/dev/ttyUSB0"
[cards.c]
port = "p"
address = 1
[cards.c.relays]
1 = "porch"
[cards.c.relays.2]
name = "door"
kind = "momentary"
pulse_ms = 800
confirm = true
[cards.c.relays.3]
hidden = true
)";
    auto result = orvaned::parse_config(text, "gw.toml");
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).message();
    const Config& c = std::get<Config>(result);
    EXPECT_EQ(c.public_url, "https://relays.example/panel");
    const auto& relays = c.cards.at(0).relays;
    // The expected settings start from the defaults and change just what the file says, so the
    // comparisons below also cover the fields that the file leaves out.
    orvaned::RelaySettings porch;
    porch.name = "porch";
    orvaned::RelaySettings door;
    door.name = "door";
    door.kind = orvaned::RelayKind::momentary;
    door.pulse_ms = 800;
    door.confirm = true;
    orvaned::RelaySettings hidden;
    hidden.hidden = true;
    EXPECT_EQ(relays[0], porch);
    EXPECT_EQ(relays[1], door);
    EXPECT_EQ(relays[2], hidden);
    // relay_named answers with the file's number, counted from 1, which leaves 0 free to mean no
    // such relay: "door" is at relays[1] and gives 2. The match is case-sensitive. An empty name
    // finds nothing even though relay 3 has an empty name, so unnamed relays are not matched by
    // accident.
    EXPECT_EQ(c.cards[0].relay_named("door"), 2);
    EXPECT_EQ(c.cards[0].relay_named("Door"), 0);
    EXPECT_EQ(c.cards[0].relay_named(""), 0);
}

// The page and the tool list ports and cards as the file has them, not
// sorted by name.
TEST(Config, PortsAndCardsInFileOrder) {
    // The names are chosen so that sorting would show: zeta comes before alpha, and yard, attic,
    // middle is in neither alphabetical nor port order. Address 1 appears on both alpha and zeta,
    // which is accepted, because an address has to be unique on its port and not in the whole
    // file.
    const std::string text = "[ports.zeta]\npath = \"/dev/ttyUSB0\"\n[ports.alpha]\npath = \"/dev/ttyUSB1\"\n"
                             "[cards.yard]\nport = \"alpha\"\naddress = 1\n[cards.attic]\nport = \"zeta\"\naddress = 1\n"
                             "[cards.middle]\nport = \"zeta\"\naddress = 2\n";
    auto result = orvaned::parse_config(text, "gw.toml");
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).message();
    const Config& c = std::get<Config>(result);
    ASSERT_EQ(c.ports.size(), 2u);
    EXPECT_EQ(c.ports[0].name, "zeta");
    EXPECT_EQ(c.ports[1].name, "alpha");
    // The vector is sized first because std::transform writes over elements that exist and does
    // not append. Left empty, it would be written past its end.
    std::vector<std::string> cards(c.cards.size());
    std::transform(c.cards.begin(), c.cards.end(), cards.begin(), [](const orvaned::CardConfig& k) { return k.name; });
    EXPECT_EQ(cards, (std::vector<std::string>{"yard", "attic", "middle"}));
}

TEST(Config, SiteScenesAndSchedules) {
    // One file with both kinds of schedule: porch and dusk are intervals with on and off,
    // sprinkler is a point with at. Targets are written as card/relay, where the relay is a name
    // or a number, and the sun times depend on the [site] table being there.
    const std::string text = R"(
[ports.p]
path = "/dev/ttyUSB0"
[cards.lights]
port = "p"
address = 1
relays = { 3 = "porch" }
[site]
latitude = 52.37
longitude = 4
timezone = "Europe/Amsterdam"
[scenes.evening]
relays = { "lights/porch" = "on", "lights/1" = "off" }
[schedules.porch]
relay = "lights/porch"
on = "sunset-00:15"
off = "23:30"
days = "mon-fri"
random_s = 60
[schedules.sprinkler]
relay = "lights/2"
at = "06:00:30"
pulse_ms = 600000
days = "fri-mon, wed"
grace_s = 120
enabled = false
[schedules.dusk]
scene = "evening"
on = "sunrise+01:00"
off = "sunset"
off_scene = "evening"
)";
    auto result = orvaned::parse_config(text, "gw.toml");
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).message();
    const Config& c = std::get<Config>(result);
    EXPECT_EQ(c.site.latitude, 52.37);
    // The file writes longitude = 4, a TOML integer, and it is taken as the floating-point value
    // 4.0. A whole number of degrees needs no decimal point.
    EXPECT_EQ(c.site.longitude, 4.0);
    EXPECT_EQ(c.site.timezone, "Europe/Amsterdam");
    ASSERT_EQ(c.scenes.size(), 1u);
    using Setting = orvaned::SceneConfig::Setting;
    // Names are resolved while parsing: "lights/porch" becomes card lights, relay 3, and
    // "lights/1" gives relay 1 though it has no name. The settings stay in the order written, with
    // porch first, where sorting the keys would put "lights/1" first.
    EXPECT_EQ(c.scenes[0].relays, (std::vector<Setting>{{{"lights", 3}, true}, {{"lights", 1}, false}}));
    ASSERT_EQ(c.schedules.size(), 3u);
    const auto& porch = c.schedules[0];
    EXPECT_EQ(porch.name, "porch");
    EXPECT_EQ(porch.kind, orvaned::ScheduleKind::interval);
    EXPECT_EQ(porch.relay, (orvaned::RelayTarget{"lights", 3}));
    // A sun time is held as an anchor and a signed offset in seconds, so "sunset-00:15" is -15 *
    // 60 = -900. With the clock anchor the same field counts seconds from midnight: "23:30" is 23
    // * 3600 + 30 * 60 = 84600.
    EXPECT_EQ(porch.on, (orvaned::TimeOfDay{orvaned::TimeAnchor::sunset, -15 * 60}));
    EXPECT_EQ(porch.off, (orvaned::TimeOfDay{orvaned::TimeAnchor::clock, 23 * 3600 + 30 * 60}));
    // Days are a bit mask with Sunday at bit 0 and Saturday at bit 6. Monday to Friday sets bits 1
    // to 5, which is 0b0111110.
    EXPECT_EQ(porch.days, 0b0111110);
    EXPECT_EQ(porch.random_s, 60);
    EXPECT_TRUE(porch.enabled);
    const auto& sprinkler = c.schedules[1];
    EXPECT_EQ(sprinkler.kind, orvaned::ScheduleKind::point);
    EXPECT_EQ(sprinkler.at, (orvaned::TimeOfDay{orvaned::TimeAnchor::clock, 6 * 3600 + 30}));
    // The file gives pulse_ms and no action key, and that alone makes the action a pulse. Writing
    // action = "pulse" is refused, as the table's "point with a bad action" shows.
    EXPECT_EQ(sprinkler.action, orvaned::ScheduleAction::pulse);
    EXPECT_EQ(sprinkler.pulse_ms, 600000);
    // A range may run over the end of the week: fri-mon sets bits 5, 6, 0 and 1, and wed adds bit
    // 3.
    EXPECT_EQ(sprinkler.days, 0b1101011);  // fri, sat, sun, mon and wed
    EXPECT_EQ(sprinkler.grace_s, 120);
    EXPECT_FALSE(sprinkler.enabled);
    const auto& dusk = c.schedules[2];
    // A schedule acts on a relay or on a scene, and giving both is refused. For one with a scene
    // the relay therefore stays empty, and code that reads it has to check first.
    EXPECT_FALSE(dusk.relay);
    EXPECT_EQ(dusk.scene, "evening");
    EXPECT_EQ(dusk.off_scene, "evening");
    EXPECT_EQ(dusk.on, (orvaned::TimeOfDay{orvaned::TimeAnchor::sunrise, 3600}));
    EXPECT_EQ(dusk.off, (orvaned::TimeOfDay{orvaned::TimeAnchor::sunset, 0}));
    // The lookup returns a pointer to the element inside the Config, not to a copy, so it is good
    // just as long as that Config and its list stay as they are. A name that is not there gives a
    // null pointer.
    EXPECT_EQ(c.schedule_named("dusk"), &dusk);
    EXPECT_EQ(c.scene_named("morning"), nullptr);
}

// What the views show is what the file would say: read back, it is the same.
TEST(Config, TimesAndDaysWrittenAsTheFileWritesThem) {
    using orvaned::TimeAnchor;
    using orvaned::TimeOfDay;
    // Seconds are written only when they are not zero: 06:00:30 has them and 23:59 does not. A sun
    // time with no offset is the bare word, so "sunset" and not "sunset+00:00".
    const std::pair<TimeOfDay, const char*> times[] = {
        {{TimeAnchor::clock, 0}, "00:00"},
        {{TimeAnchor::clock, 6 * 3600 + 30}, "06:00:30"},
        {{TimeAnchor::clock, 23 * 3600 + 59 * 60}, "23:59"},
        {{TimeAnchor::sunset, 0}, "sunset"},
        {{TimeAnchor::sunset, -15 * 60}, "sunset-00:15"},
        {{TimeAnchor::sunrise, 3600 + 1}, "sunrise+01:00:01"},
    };
    for (const auto& [t, text] : times) {
        EXPECT_EQ(orvaned::time_of_day_text(t), text);
    }
    // Three or more days in a row become a range and two are listed, hence "mon-wed,sat" but
    // "mon,tue". The text starts from Monday with Sunday last, although Sunday is bit 0: 0b1000001
    // reads "sat,sun".
    const std::pair<std::uint8_t, const char*> days[] = {
        {0x7f, "every day"},       {0b0111110, "mon-fri"}, {0b0101010, "mon,wed,fri"},
        {0b1000001, "sat,sun"},    {0b0000110, "mon,tue"}, {0b1001110, "mon-wed,sat"},
        {0b0000001, "sun"},        {0b1111110, "mon-sat"},
    };
    for (const auto& [bits, text] : days) {
        EXPECT_EQ(orvaned::days_text(bits), text);
        // The smallest file in which a schedule is accepted: a port, a card on it, and a point
        // with its relay, time and action. The text under test goes in as days, so any difference
        // in the mask comes from that key.
        const std::string file = std::string("[ports.p]\npath = \"/dev/ttyUSB0\"\n[cards.c]\nport = \"p\"\naddress = 1\n") +
                                 "[schedules.s]\nrelay = \"c/1\"\nat = \"06:00\"\naction = \"on\"\ndays = \"" + text + "\"\n";
        // The words for all seven days are checked as shown text only and are not put through the
        // parser here.
        if (bits != 0x7f) {
            auto read = orvaned::parse_config(file, "gw.toml");
            ASSERT_TRUE(std::holds_alternative<Config>(read)) << std::get<ConfigError>(read).message();
            EXPECT_EQ(std::get<Config>(read).schedules[0].days, bits) << text;
        }
    }
}

// A port with a path is enough for a good file: no cards, no name and no listen address are
// needed. The address it falls back to is loopback, so the missing tokens are no ground for
// refusal.
TEST(Config, DefaultsWhereTheFileIsSilent) {
    auto result = orvaned::parse_config("[ports.p]\npath = \"/dev/ttyUSB0\"\n", "gw.toml");
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).message();
    const Config& c = std::get<Config>(result);
    EXPECT_EQ(c.listen_host, "127.0.0.1");
    EXPECT_EQ(c.listen_port, 8425);
    EXPECT_EQ(c.retention, 100000u);
    EXPECT_EQ(c.ports[0].power_on, orvaned::PowerOn::off);
    EXPECT_TRUE(c.ports[0].estop_latch);
    EXPECT_EQ(c.ports[0].queue_limit, 64u);
    EXPECT_EQ(c.max_connections, 256u);
    EXPECT_EQ(c.max_connections_per_client, 32u);
}

// Without the key the value is 32, or max_connections where that is smaller: max_connections = 10
// gives 10 and not 32. A value written in the file may equal the total but not pass it. The 200
// here fits under the default total of 256, while 101 of 100 is refused in the table.
TEST(Config, ConnectionsPerClient) {
    // (the file's keys, max_connections_per_client read)
    for (const auto& [keys, per_client] :
         {std::pair{"max_connections_per_client = 200\n", 200u}, std::pair{"max_connections = 10\n", 10u},
          std::pair{"max_connections = 10\nmax_connections_per_client = 10\n", 10u},
          std::pair{"max_connections_per_client = 1\n", 1u}}) {
        // The keys go before the [ports.p] header, because in TOML a key after a header belongs to
        // that table. Placed after it, they would be read as keys of the port.
        auto result = orvaned::parse_config(std::string(keys) + "[ports.p]\npath = \"/dev/ttyUSB0\"\n", "gw.toml");
        ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).message();
        EXPECT_EQ(std::get<Config>(result).max_connections_per_client, per_client) << keys;
    }
}

TEST(Config, ListenForms) {
    // The brackets that keep an IPv6 address apart from its port are taken off, so "[::1]:9000"
    // gives the host "::1". Port 0 is accepted here, while the table shows that 65536 is not.
    for (const auto& [listen, host, listen_port] :
         {std::tuple{"[::1]:9000", "::1", 9000}, std::tuple{"127.0.0.2:0", "127.0.0.2", 0},
          std::tuple{"0.0.0.0:80", "0.0.0.0", 80}}) {
        const std::string text = std::string("listen = \"") + listen +
                                 "\"\ntokens = \"/t\"\n[ports.p]\npath = \"/dev/ttyUSB0\"\n";
        auto result = orvaned::parse_config(text, "gw.toml");
        ASSERT_TRUE(std::holds_alternative<Config>(result)) << listen;
        EXPECT_EQ(std::get<Config>(result).listen_host, host);
        EXPECT_EQ(std::get<Config>(result).listen_port, listen_port);
    }
}

// One file that must be refused. The line counts from 1, and 0 means that the error belongs to no
// line. The reason is a part of the expected text, so an empty one accepts whatever wording comes.
// The name also becomes the name of the test.
struct Bad {
    const char* name;
    std::string text;
    int line;
    const char* reason;
};

// Pieces of the table's files. (Built before main: only running out of
// memory could throw, and a test program may stop then.)
// NOLINTBEGIN(cert-err58-cpp)
const std::string port = "[ports.p]\npath = \"/dev/ttyUSB0\"\n";  // lines 1-2
const std::string card = "[cards.c]\nport = \"p\"\naddress = 1\n";  // lines 3-5 after port
// NOLINTEND(cert-err58-cpp)

class ConfigRefused : public testing::TestWithParam<Bad> {};

// Runs once for each row of the table and checks the parts of the error as well as the finished
// message.
TEST_P(ConfigRefused, NamesFileLineAndReason) {
    const Bad& b = GetParam();
    auto result = orvaned::parse_config(b.text, "gw.toml");
    ASSERT_TRUE(std::holds_alternative<ConfigError>(result)) << b.name;
    const ConfigError& e = std::get<ConfigError>(result);
    EXPECT_EQ(e.file, "gw.toml");
    EXPECT_EQ(e.line, b.line) << e.message();
    // The reason is searched for as a part of the text, so a row may quote just the words that
    // matter. An empty string is found in any text, which lets the syntax row pass without fixing
    // the wording of the TOML reader.
    EXPECT_NE(e.reason.find(b.reason), std::string::npos) << e.message();
    EXPECT_EQ(e.message().rfind(b.line ? "gw.toml:" + std::to_string(b.line) + ": " : "gw.toml: ", 0), 0u);
}

// The line expected depends on the fault. A bad value or unknown key is reported where it stands,
// down to the element of a list that spans lines. Something missing has no line of its own and is
// reported at the header of its table: "interval without off" expects 6, the line of
// [schedules.s]. For a clash between two ports or cards it is the header of the later one. Each
// row should hold a single fault, since one error is returned.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRefused,
    testing::Values(
        Bad{"syntax", port + "x = = 1\n", 3, ""},
        Bad{"unknown top key", "colour = 1\n" + port, 1, "unknown key \"colour\""},
        Bad{"unknown port key", port + "baud = 9600\n", 3, "unknown key \"baud\" in [ports.p]"},
        Bad{"unknown card key", port + card + "relay = 1\n", 6, "unknown key \"relay\" in [cards.c]"},
        Bad{"no ports", "name = \"x\"\n", 0, "no ports"},
        Bad{"port without a path", "[ports.p]\nestop_latch = true\n", 1, "needs a path"},
        Bad{"path not a string", "[ports.p]\npath = 3\n", 2, "path must be a string"},
        Bad{"bad power_on", port + "power_on = \"on\"\n", 3, "\"off\", \"restore\" or \"leave\""},
        Bad{"estop_latch not a bool", port + "estop_latch = \"yes\"\n", 3, "true or false"},
        Bad{"queue too small", port + "queue = 2\n", 3, "queue must be an integer from 8 to 4096"},
        Bad{"more per client than in all", "max_connections_per_client = 101\nmax_connections = 100\n" + port, 1,
            "max_connections_per_client must be an integer from 1 to 100"},
        Bad{"no connection per client", "max_connections_per_client = 0\n" + port, 1,
            "max_connections_per_client must be an integer from 1 to 256"},
        Bad{"two ports, one path", port + "[ports.q]\npath = \"/dev/ttyUSB0\"\n", 3, "already used"},
        Bad{"bad port name", "[ports.\"a b\"]\npath = \"/dev/ttyUSB0\"\n", 1, "names are"},
        Bad{"card on an unknown port", port + "[cards.c]\nport = \"q\"\naddress = 1\n", 4, "no port named \"q\""},
        Bad{"card without an address", port + "[cards.c]\nport = \"p\"\n", 3, "needs a port and an address"},
        Bad{"address 256", port + "[cards.c]\nport = \"p\"\naddress = 256\n", 5, "from 0 to 255"},
        Bad{"address -1", port + "[cards.c]\nport = \"p\"\naddress = -1\n", 5, "from 0 to 255"},
        Bad{"two cards, one address", port + card + "[cards.d]\nport = \"p\"\naddress = 1\n", 6, "has address 1"},
        Bad{"relay 9 named", port + card + "relays = { 9 = \"x\" }\n", 6, "\"9\" is not a relay"},
        Bad{"relay 0 named", port + card + "relays = { 0 = \"x\" }\n", 6, "\"0\" is not a relay"},
        Bad{"relay name not a string", port + card + "relays = { 1 = 2 }\n", 6, "must be a string"},
        Bad{"one name twice", port + card + "relays = { 1 = \"a\", 2 = \"a\" }\n", 6, "unique"},
        Bad{"one name in both forms", port + card + "relays = { 1 = \"a\", 2 = { name = \"a\" } }\n", 6,
            "relays 1 and 2 are both named \"a\""},
        Bad{"empty relay name", port + card + "relays = { 1 = \"\" }\n", 6, "leave the name out"},
        Bad{"relay named by a number", port + card + "relays = { 1 = \"3\" }\n", 6, "read as a relay number"},
        Bad{"unknown relay key", port + card + "[cards.c.relays.2]\ncolour = \"red\"\n", 7,
            "unknown key \"colour\" of relay 2"},
        Bad{"bad kind", port + card + "[cards.c.relays.2]\nkind = \"button\"\n", 7, "\"switch\" or \"momentary\""},
        Bad{"momentary without a pulse", port + card + "[cards.c.relays.2]\nkind = \"momentary\"\n", 7,
            "give it one, like pulse_ms = 500"},
        Bad{"pulse of 0 ms", port + card + "[cards.c.relays.2]\npulse_ms = 0\n", 7, "pulse_ms of relay 2"},
        Bad{"hidden not a bool", port + card + "[cards.c.relays.2]\nhidden = 1\n", 7, "true or false"},
        Bad{"public_url without a scheme", "public_url = \"relays.example\"\n" + port, 1, "public_url must be"},
        Bad{"public_url with a fragment", "public_url = \"https://relays.example/#x\"\n" + port, 1,
            "public_url must be"},
        Bad{"interlock of one", port + card + "interlocks = [[5]]\n", 6, "two or more relays"},
        Bad{"interlock not a list", port + card + "interlocks = [5, 6]\n", 6, "two or more relays"},
        Bad{"interlocked relay 9", port + card + "interlocks = [[5, 9]]\n", 6, "from 1 to 8"},
        Bad{"relay in two groups", port + card + "interlocks = [[1, 2], [2, 3]]\n", 6, "more than one"},
        Bad{"negative dead time", port + card + "interlock_wait_ms = -1\n", 6, "from 0 to 60000"},
        Bad{"max on-time 0", port + card + "max_on_ms = { 3 = 0 }\n", 6, "max_on_ms of relay 3"},
        Bad{"max on-time for relay 9", port + card + "max_on_ms = { 9 = 10 }\n", 6, "\"9\" is not a relay"},
        Bad{"listen without a port", "listen = \"127.0.0.1\"\n" + port, 1, "numeric address and a port"},
        Bad{"listen with a host name", "listen = \"localhost:8425\"\n" + port, 1, "numeric address"},
        Bad{"listen port too large", "listen = \"127.0.0.1:65536\"\n" + port, 1, "numeric address"},
        Bad{"public without tokens", "listen = \"0.0.0.0:8425\"\n" + port, 1, "loopback"},
        Bad{"retention too small", "retention = 5\n" + port, 1, "from 100"},
        Bad{"empty state", "state = \"\"\n" + port, 1, "state must name a file"},
        Bad{"header timeout too short", "header_timeout_ms = 10\n" + port, 1, "from 100 to 3600000"},
        Bad{"origins not a list", "origins = \"x\"\n" + port, 1, "origins must be a list"},
        Bad{"origin without a scheme", "origins = [\"home.example\"]\n" + port, 1,
            "\"home.example\" does not start with http:// or https://"},
        Bad{"origin of another scheme", "origins = [\"ftp://home.example\"]\n" + port, 1, "http:// or https://"},
        Bad{"origin with a wildcard", "origins = [\"https://*.example\"]\n" + port, 1, "has a '*'"},
        Bad{"origin that is only a wildcard", "origins = [\"*\"]\n" + port, 1, "http:// or https://"},
        Bad{"origin with a path", "origins = [\"https://home.example/panel\"]\n" + port, 1, "has a path"},
        Bad{"origin with a trailing slash", "origins = [\"https://home.example/\"]\n" + port, 1, "ends with '/'"},
        Bad{"origin with a query", "origins = [\"https://home.example?a=1\"]\n" + port, 1, "has a query"},
        Bad{"origin without a host", "origins = [\"https://:8123\"]\n" + port, 1, "has no host"},
        Bad{"origin with a bad port", "origins = [\"https://home.example:99999\"]\n" + port, 1,
            "not a number from 1 to 65535"},
        Bad{"origin with an empty port", "origins = [\"https://home.example:\"]\n" + port, 1, "not a number"},
        Bad{"origin with a user", "origins = [\"https://me@home.example\"]\n" + port, 1, "has a user name"},
        Bad{"bad origin on its own line", "origins = [\n  \"https://ok.example\",\n  \"https://x/\",\n]\n" + port, 3,
            "scheme://host[:port]"},
        Bad{"latitude out of range", port + "[site]\nlatitude = 91\nlongitude = 0\n", 4, "from -90 to 90"},
        Bad{"latitude alone", port + "[site]\nlatitude = 52\n", 3, "both latitude and longitude"},
        Bad{"unknown time zone", port + "[site]\ntimezone = \"Mars/Olympus\"\n", 4, "not in the system's"},
        Bad{"sun time without a place", port + card + "[schedules.s]\nrelay = \"c/1\"\non = \"sunset\"\noff = \"23:00\"\n",
            8, "add [site] with latitude and longitude"},
        Bad{"hour 24", port + card + "[schedules.s]\nrelay = \"c/1\"\nat = \"24:00\"\naction = \"on\"\n", 8,
            "\"24:00\" is not a time"},
        Bad{"time with words after", port + card + "[schedules.s]\nrelay = \"c/1\"\nat = \"06:00pm\"\naction = \"on\"\n",
            8, "is not a time"},
        Bad{"sun offset without a sign", "[site]\nlatitude = 1\nlongitude = 1\n" + port + card +
            "[schedules.s]\nrelay = \"c/1\"\nat = \"sunset 00:15\"\naction = \"on\"\n", 11, "is not a time"},
        Bad{"schedule of an unknown card", port + card + "[schedules.s]\nrelay = \"d/1\"\nat = \"06:00\"\naction = \"on\"\n",
            7, "no card named \"d\""},
        Bad{"schedule of an unknown relay name", port + card +
            "[schedules.s]\nrelay = \"c/porch\"\nat = \"06:00\"\naction = \"on\"\n", 7, "has no relay \"porch\""},
        Bad{"schedule of relay and scene", port + card + "[scenes.e]\nrelays = { \"c/1\" = \"on\" }\n" +
            "[schedules.s]\nrelay = \"c/1\"\nscene = \"e\"\nat = \"06:00\"\n", 8, "not both"},
        Bad{"schedule of an unknown scene", port + card + "[schedules.s]\nscene = \"e\"\nat = \"06:00\"\n", 7,
            "no scene named \"e\""},
        Bad{"interval without off", port + card + "[schedules.s]\nrelay = \"c/1\"\non = \"06:00\"\n", 6,
            "needs on and off"},
        Bad{"interval and point", port + card + "[schedules.s]\nrelay = \"c/1\"\non = \"06:00\"\noff = \"07:00\"\nat = \"05:00\"\n",
            6, "a point (at) or an interval"},
        Bad{"empty interval", port + card + "[schedules.s]\nrelay = \"c/1\"\non = \"06:00\"\noff = \"06:00\"\n", 9,
            "the interval is empty"},
        Bad{"point without an action", port + card + "[schedules.s]\nrelay = \"c/1\"\nat = \"06:00\"\n", 6,
            "needs action"},
        Bad{"point with a bad action", port + card + "[schedules.s]\nrelay = \"c/1\"\nat = \"06:00\"\naction = \"pulse\"\n",
            9, "\"on\", \"off\" or \"toggle\""},
        Bad{"interval with an action", port + card +
            "[schedules.s]\nrelay = \"c/1\"\non = \"06:00\"\noff = \"07:00\"\naction = \"on\"\n", 10, "are for points"},
        Bad{"off_scene of a relay", port + card +
            "[scenes.e]\nrelays = { \"c/1\" = \"on\" }\n[schedules.s]\nrelay = \"c/1\"\non = \"06:00\"\noff = \"07:00\"\n"
            "off_scene = \"e\"\n", 12, "off_scene is for an interval of a scene"},
        Bad{"unknown day", port + card + "[schedules.s]\nrelay = \"c/1\"\nat = \"06:00\"\naction = \"on\"\ndays = \"mon-fry\"\n",
            10, "the days are sun, mon"},
        Bad{"empty days", port + card + "[schedules.s]\nrelay = \"c/1\"\nat = \"06:00\"\naction = \"on\"\ndays = \"\"\n", 10,
            "days \"\" must be"},
        Bad{"random window too wide", port + card +
            "[schedules.s]\nrelay = \"c/1\"\nat = \"06:00\"\naction = \"on\"\nrandom_s = 3601\n", 10, "from 0 to 3600"},
        Bad{"grace on an interval", port + card +
            "[schedules.s]\nrelay = \"c/1\"\non = \"06:00\"\noff = \"07:00\"\ngrace_s = 10\n", 10, "grace_s is for points"},
        Bad{"unknown schedule key", port + card + "[schedules.s]\nrelay = \"c/1\"\nwhen = \"06:00\"\n", 8,
            "unknown key \"when\" in [schedules.s]"},
        Bad{"bad schedule name", port + card + "[schedules.\"a b\"]\nrelay = \"c/1\"\nat = \"06:00\"\naction = \"on\"\n", 6,
            "schedule \"a b\""},
        Bad{"scene without relays", port + card + "[scenes.e]\n", 6, "needs relays"},
        Bad{"scene state not on or off", port + card + "[scenes.e]\nrelays = { \"c/1\" = \"toggle\" }\n", 7,
            "must be \"on\" or \"off\""},
        Bad{"scene relay without a card", port + card + "[scenes.e]\nrelays = { \"1\" = \"on\" }\n", 7,
            "write card/relay"},
        Bad{"scene relay twice", port + card + "[scenes.e]\nrelays = { \"c/1\" = \"on\", \"c/01\" = \"off\" }\n", 7,
            "twice"}),
    [](const testing::TestParamInfo<Bad>& param) {
        // googletest takes only letters, digits and underscores in the names of parameterized
        // tests, so the other characters are replaced: "address -1" becomes "address__1". Names
        // have to stay different after this, so two rows that differ just in punctuation would
        // clash.
        std::string n = param.param.name;
        for (char& ch : n) {
            // The cast is needed because isalnum is undefined for negative values other than EOF,
            // and a plain char may be negative.
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return n;
    });

TEST(Config, OriginsInTheirForms) {
    // The four good forms: with and without a port, and an IPv6 address in brackets with and
    // without one. They are kept letter for letter and in order, with no default port added.
    const std::string text = "origins = [\"https://home.example:8123\", \"http://10.0.0.5\", \"http://[::1]:8080\", "
                             "\"https://[fe80::1]\"]\n" + port;
    auto result = orvaned::parse_config(text, "gw.toml");
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).message();
    EXPECT_EQ(std::get<Config>(result).origins,
              (std::vector<std::string>{"https://home.example:8123", "http://10.0.0.5", "http://[::1]:8080",
                                        "https://[fe80::1]"}));
}

// Two ports whose paths lead to one device, on real files: a device and
// links to it in a folder of the test's own.
class PortDevices : public testing::Test {
public:
    // The process id and the test's name keep runs and tests that go at the same time out of each
    // other's folder. googletest builds the fixture anew for each test while that test is the
    // current one, so current_test_info() is not null here.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("orvaned-config-" + std::to_string(::getpid()) + "-" +
                                 testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override {
        // Creates the test's folder and by-id inside it in one call, before the files and links
        // that go into them.
        std::filesystem::create_directories(dir / "by-id");
        // Ordinary files stand in for the devices. The temporary stream creates the file, writes
        // one byte and closes it at the end of the statement, so the file is there before the link
        // to it is made.
        std::ofstream(dir / "ttyUSB0").put('\n');
        std::ofstream(dir / "ttyUSB1").put('\n');
        std::filesystem::create_symlink(dir / "ttyUSB0", dir / "by-id" / "usb-a");
        // A relative link target is read from the folder that holds the link: from by-id,
        // "../ttyUSB0" leads to the same file as the absolute link above. Comparing the link texts
        // would not show that.
        std::filesystem::create_symlink("../ttyUSB0", dir / "by-id" / "usb-a-again");
        std::filesystem::create_symlink(dir / "ttyUSB1", dir / "by-id" / "usb-b");
        // A device node, as a serial port is, and a link to it.
        std::filesystem::create_symlink("/dev/null", dir / "by-id" / "null-link");
    }
    // remove_all deletes the links themselves and does not follow them, so /dev/null is not
    // touched.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A path as it goes in the file: relative ones are in the test's folder.
    [[nodiscard]] std::string full(const std::string& path) const {
        // The path must not be empty, since front() on an empty string is undefined.
        return path.front() == '/' ? path : (dir / path).string();
    }

    [[nodiscard]] std::variant<Config, ConfigError> two_ports(const std::string& first,
                                                              const std::string& second) const {
        return orvaned::parse_config(
            "[ports.p]\npath = \"" + full(first) + "\"\n\n[ports.q]\npath = \"" + full(second) + "\"\n", "gw.toml");
    }
};

TEST_F(PortDevices, TwoPathsToOneDeviceAreRefusedWithBothNames) {
    // The pairs lead to one device in different ways: a file and a link in both orders, two links,
    // a path that goes through "..", and a device node with a link to it. No pair has equal path
    // strings, so comparing the text alone would let them all pass.
    for (const auto& [first, second] : {std::pair{"ttyUSB0", "by-id/usb-a"}, std::pair{"by-id/usb-a", "ttyUSB0"},
                                        std::pair{"by-id/usb-a", "by-id/usb-a-again"},
                                        std::pair{"ttyUSB0", "by-id/../ttyUSB0"},
                                        std::pair{"/dev/null", "by-id/null-link"}}) {
        auto result = two_ports(first, second);
        ASSERT_TRUE(std::holds_alternative<ConfigError>(result)) << first << " " << second;
        const ConfigError& e = std::get<ConfigError>(result);
        EXPECT_EQ(e.line, 4) << e.message();
        // The message gives the paths as the file has them and not what they resolve to, so they
        // can be found again in the file.
        const std::string says =
            "ports p (" + full(first) + ") and q (" + full(second) + ") lead to the same device";
        EXPECT_NE(e.message().find("gw.toml:4: " + says), std::string::npos) << e.message();
    }
}

TEST_F(PortDevices, DistinctDevicesAndPathsNotThereYetPass) {
    // Besides two files and two links to different files, this takes in paths that lead nowhere:
    // one missing next to one that exists, and two missing ones. A device that is not there is no
    // error while parsing, and two missing paths do not count as the same device. The last pair is
    // two different device nodes.
    for (const auto& [first, second] : {std::pair{"ttyUSB0", "ttyUSB1"}, std::pair{"by-id/usb-a", "by-id/usb-b"},
                                        std::pair{"ttyUSB0", "by-id/usb-gone"}, std::pair{"ttyUSB7", "ttyUSB8"},
                                        std::pair{"/dev/null", "/dev/zero"}}) {
        auto result = two_ports(first, second);
        EXPECT_TRUE(std::holds_alternative<Config>(result))
            << first << " " << second << ": " << std::get<ConfigError>(result).message();
    }
}

// Goes through load_config, so reading from disk is covered as well as parsing. The values below
// are tied to the example file, and a change there has to be made here too.
TEST(Config, TheExampleInTheRepositoryIsGood) {
    auto result = orvaned::load_config(ORVANED_EXAMPLE_CONFIG);
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).message();
    EXPECT_EQ(std::get<Config>(result).tokens, "/etc/orvane/tokens");
    const auto& relays = std::get<Config>(result).cards.at(0).relays;
    EXPECT_EQ(relays[2].max_on_ms, 30000);
    EXPECT_EQ(relays[0].name, "porch");
    // The settings are filled by position, so this line depends on the order in which
    // RelaySettings declares its fields. relays[3] is relay 4 in the file.
    EXPECT_EQ(relays[3], (orvaned::RelaySettings{"gate", 0, false, orvaned::RelayKind::momentary, 500, true}));
}

// Its commented keys are there to be taken in: each must be good once the
// "# " before it goes.
TEST(Config, TheExamplesCommentedKeysAreGood) {
    // Rebuilds the example line by line with its commented keys switched on, then parses the
    // result as one text.
    std::ifstream in(ORVANED_EXAMPLE_CONFIG);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        // Matches "# " followed by one of the listed table headers, or by a lower-case key and " =
        // ". A line like "# latitude = 52" is taken, while a sentence that starts with a capital
        // stays a comment. A commented header of another kind, or a name with digits, does not
        // match and would go untested until the pattern is widened. Being static, the expression
        // is built once and not for every line.
        static const std::regex commented_key(
            R"(^# (\[(mqtt|site|scenes\.[a-z_]+|schedules\.[a-z_]+)\]|[a-z_]+ = ).*)");
        if (std::regex_match(line, commented_key)) {
            // Takes off the two characters "# ", which the pattern has just shown to be there.
            line.erase(0, 2);
        }
        // getline drops the line end, so it is put back. One line out for each line in keeps the
        // line numbers of an error equal to those of the example file.
        text += line + "\n";
    }
    auto result = orvaned::parse_config(text, ORVANED_EXAMPLE_CONFIG);
    ASSERT_TRUE(std::holds_alternative<Config>(result)) << std::get<ConfigError>(result).message();
    const Config& config = std::get<Config>(result);
    // These checks show that the commented lines were really switched on. If the pattern matched
    // nothing, the text would be the plain example, which parses well, and the test would pass
    // without having tried anything. The counts at the end need a change when the example gets
    // another scene or schedule.
    EXPECT_TRUE(config.mqtt.has_value());
    EXPECT_TRUE(config.public_url.has_value());
    // A key belongs to the last header above it, so this also shows that the commented hidden key
    // stands within the table of relay 4.
    EXPECT_TRUE(config.cards.at(0).relays[3].hidden);
    EXPECT_TRUE(config.site.latitude.has_value());
    EXPECT_EQ(config.scenes.size(), 1u);
    EXPECT_EQ(config.schedules.size(), 2u);
}

// The error belongs to the whole file, so the message has the path and no line number. The last
// part is the system's own text for a missing file.
TEST(Config, MissingFileSaysWhy) {
    auto result = orvaned::load_config("/nonexistent/gw.toml");
    ASSERT_TRUE(std::holds_alternative<ConfigError>(result));
    EXPECT_EQ(std::get<ConfigError>(result).message(),
              "/nonexistent/gw.toml: cannot read the file: No such file or directory");
}

TEST(Config, Loopback) {
    for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1"}) {
        EXPECT_TRUE(orvaned::is_loopback(yes)) << yes;
    }
    for (const char* no : {"0.0.0.0", "10.0.0.1", "::", "128.0.0.1", "localhost", ""}) {
        EXPECT_FALSE(orvaned::is_loopback(no)) << no;
    }
}

}  // namespace
