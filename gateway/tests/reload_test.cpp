// A configuration taken while the gateway runs: the core on pseudo-terminals,
// what reaches the lines after each kind of change, and what is refused.
#include "config/config_reload.hpp"
#include "config/restart_keys.hpp"
#include "core_harness.hpp"

#include <pty.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using orvaned::Config;
using orvaned::GatewayEvent;
using orvaned::RelayAction;
using orvaned::RelayEffect;
using orvaned::RelayValue;
using orvaned::Result;
using orvaned::Status;
using orvaned::test::CoreHarness;

// The address of each packet that reached a line.
std::vector<int> addresses(const std::vector<std::uint8_t>& bytes) {
    std::vector<int> out;
    // The condition looks at the end of the packet, so an incomplete one at the tail is left out
    // and bytes[at + 1] is always within the buffer. The result has one entry for each whole
    // packet, so its size also counts the packets.
    for (std::size_t at = 0; at + CoreHarness::packet_bytes <= bytes.size(); at += CoreHarness::packet_bytes) {
        out.push_back(bytes[at + 1]);
    }
    return out;
}

// Two lines: the gateway starts with port "bench" on the first, card
// "lights" at address 1 on it, and relay 1 switched on; the second line is
// free for a port moved or added.
class Reload : public orvaned::test::CoreHarness {
public:
    orvane::test::PtyPair first;
    orvane::test::PtyPair second;

    Reload() : CoreHarness("reload") {
        config.ports.push_back({"bench", first.path(), orvaned::PowerOn::leave, true, 16});
        orvaned::CardConfig card;
        card.name = "lights";
        card.port = "bench";
        card.address = 1;
        // The relays array counts from 0 while commands count from 1, so relays[0] holds the
        // settings of relay 1.
        card.relays[0].name = "hall";
        config.cards.push_back(card);
    }
    Reload(const Reload&) = delete;
    Reload& operator=(const Reload&) = delete;
    // This body runs before the members first and second are destroyed, so the gateway is closed
    // while its pseudo-terminals still exist. The base class destructor would come after them.
    ~Reload() { close_gateway(); }

    // Leaves relay 1 on and the first line drained, so that a case sees only packets sent after
    // this point. Callers wrap it in ASSERT_NO_FATAL_FAILURE, since a failed ASSERT here returns
    // from this function alone.
    void start() {
        ASSERT_NO_FATAL_FAILURE(open_gateway());
        ASSERT_EQ(switch_relays(0, {{1, RelayAction::on}}).status, Status::sent);
        first.drain(50);
    }

    // Turns the callback answer into a return value by running the loop until it arrives. `card`
    // is an index into the gateway's cards and can change with a reload, so look it up again with
    // find_card when cards were added or removed.
    Result switch_relays(int card, const std::vector<RelayEffect>& changes) {
        std::optional<Result> answer;
        gateway->switch_relays("ops", card, changes, true, [&answer](Result r) { answer = std::move(r); });
        // EXPECT is used because an ASSERT cannot return from a function with a result. If no
        // answer came, the status `stopping` is filled in below, so a caller that expects `sent`
        // or `latched` fails instead of reading an empty optional.
        EXPECT_TRUE(run_until([&] { return answer.has_value(); }));
        if (!answer) {
            answer.emplace().status = Status::stopping;
        }
        return *answer;
    }

    // The packets on each line while the loop runs for `ms`.
    std::pair<std::vector<int>, std::vector<int>> packets_within(int ms) {
        // Packets that should not be sent need time to show up as well, so an empty result means
        // that none came during this span, not just that none was waiting.
        io.run_for(std::chrono::milliseconds(ms));
        return {addresses(first.drain(50)), addresses(second.drain(50))};
    }

    [[nodiscard]] const orvaned::Relay& relay(std::string_view card, int number) const {
        // find_card gives -1 for an unknown name. The EXPECT records that, and the max below keeps
        // the -1 from turning into a huge index when it is cast.
        const int at = gateway->find_card(card);
        EXPECT_GE(at, 0) << card;
        return gateway->cards().at(static_cast<std::size_t>(std::max(at, 0))).relay(number);
    }

    // Looks through all events gathered since the list was last cleared. The test body clears it
    // just before reconfigure, so an earlier event cannot count.
    [[nodiscard]] bool told_reload() const {
        return std::any_of(events.begin(), events.end(), [](const GatewayEvent& e) {
            return std::holds_alternative<orvaned::ConfigReloaded>(e);
        });
    }
};

// One reload: an optional preparation, the edit to the running configuration, and what must
// follow. `before` and `then` may be null, but `change` is called without a check. It also
// receives the harness, because the path of the second pseudo-terminal is known only at run time.
struct ReloadCase {
    std::string name;
    std::function<void(Reload&)> before;  // with the gateway running, before the reload
    std::function<void(Config&, const Reload&)> change;
    std::vector<std::string> refused;  // the keys; empty: taken
    std::vector<int> first_line;       // the packets' addresses after the reload
    std::vector<int> second_line;
    std::function<void(Reload&)> then;
    // How long the loop runs before the lines are read. Cases that wait for a port to open and
    // send its packets, or for an on-time limit to run out, set more than the default.
    int settle_ms = 400;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.name; }

// Carries only the parameter. The harness is a local variable in the test body, so every case
// starts with its own gateway and lines.
class ReloadCases : public testing::TestWithParam<ReloadCase> {};

TEST_P(ReloadCases, TakesOrRefusesAndSendsOnlyWhatTheChangeNeeds) {
    const ReloadCase& c = GetParam();
    Reload r;
    ASSERT_NO_FATAL_FAILURE(r.start());
    if (c.before) {
        c.before(r);
        // What the preparation itself sent, such as the packet of a pulse or a stop, must not
        // count as an effect of the reload.
        r.first.drain(50);
    }
    // A copy taken before the reload, because it is compared with the gateway's configuration
    // afterwards. The new configuration starts from it too, so the two differ only in what the
    // case changes.
    const Config running = r.gateway->config();
    Config next = running;
    c.change(next, r);
    r.events.clear();

    // The return value lists the keys that stand in the way, in a fixed order. An empty list means
    // that the configuration was taken.
    EXPECT_EQ(r.gateway->reconfigure(next), c.refused);
    if (c.refused.empty()) {
        EXPECT_EQ(r.gateway->config(), next);
        // The reload event is expected exactly when something differs, so a reload of an equal
        // configuration is accepted but stays silent.
        EXPECT_EQ(r.told_reload(), next != running);
    } else {
        EXPECT_EQ(r.gateway->config(), running) << "all of the old configuration stays";
        EXPECT_FALSE(r.told_reload());
    }
    // The whole sequence of addresses is compared, so a packet too many, a missing one or one on
    // the wrong line all fail the case.
    const auto [first, second] = r.packets_within(c.settle_ms);
    EXPECT_EQ(first, c.first_line);
    EXPECT_EQ(second, c.second_line);
    if (c.then) {
        c.then(r);
    }
}

// What a port with PowerOn::off is expected to send for a single card when it opens: eight
// packets, all to that card's address.
std::vector<int> eight_of(int address) { return std::vector<int>(8, address); }

// Built before main: only running out of memory could throw, and a test
// program may stop then.
// NOLINTBEGIN(cert-err58-cpp)
const ReloadCase cases[] = {
    {"NoChangeTellsNothing", nullptr, [](Config&, const Reload&) {}, {}, {}, {},
     [](Reload& r) { EXPECT_FALSE(r.told_reload()); }},
    {"RenameAndHideOnly", nullptr,
     [](Config& c, const Reload&) {
         // These edits touch settings of relays 1, 2 and 3 only. The lines must stay quiet, and
         // relay 1 must still be known as on under its new name.
         c.cards[0].relays[0].name = "porch";
         c.cards[0].relays[1].hidden = true;
         c.cards[0].relays[2].kind = orvaned::RelayKind::momentary;
         c.cards[0].relays[2].pulse_ms = 500;
     },
     {}, {}, {},
     [](Reload& r) {
         EXPECT_EQ(r.relay("lights", 1).record.state, RelayValue::on) << "the state is kept";
         EXPECT_EQ(r.relay("lights", 1).settings->name, "porch");
         EXPECT_TRUE(r.relay("lights", 2).settings->hidden);
         // The new name leads to relay number 1, not to the array index 0.
         EXPECT_EQ(r.gateway->config().cards[0].relay_named("porch"), 1);
     }},
    {"NewInterlockAppliesToTheNextCommand", nullptr,
     [](Config& c, const Reload&) {
         // The pair holds relay numbers. Only relay 1 is on when the interlock arrives, so there
         // is nothing to correct and no packet is expected until the next command.
         c.cards[0].interlocks = {{1, 2}};
         c.cards[0].interlock_wait_ms = 50;
     },
     {}, {}, {},
     [](Reload& r) {
         // Relay 1 is on: switching 2 on switches 1 off first.
         ASSERT_EQ(r.switch_relays(0, {{2, RelayAction::on}}).status, Status::sent);
         // Two packets for one requested change: relay 1 off, then relay 2 on.
         EXPECT_EQ(addresses(r.first.drain(50)).size(), 2U);
         EXPECT_EQ(r.relay("lights", 1).record.state, RelayValue::off);
         EXPECT_EQ(r.relay("lights", 2).record.state, RelayValue::on);
     }},
    {"CardAddedOnTheSamePort", nullptr,
     [](Config& c, const Reload&) {
         orvaned::CardConfig heat;
         heat.name = "heat";
         heat.port = "bench";
         heat.address = 2;
         c.cards.insert(c.cards.begin(), heat);  // before the kept one: indices move
     },
     {}, {}, {},
     [](Reload& r) {
         ASSERT_EQ(r.gateway->cards().size(), 2U);
         // The port was already open, so nothing was sent to the new card and its relays have no
         // known state. The kept card holds on to its state although its index moved.
         EXPECT_EQ(r.relay("heat", 1).record.state, RelayValue::unknown);
         EXPECT_EQ(r.relay("lights", 1).record.state, RelayValue::on);
         // Commands reach each card by its new index.
         ASSERT_EQ(r.switch_relays(r.gateway->find_card("lights"), {{1, RelayAction::off}}).status, Status::sent);
         // Going by the old index 0 would now reach "heat" and show address 2 here.
         EXPECT_EQ(addresses(r.first.drain(50)), std::vector<int>{1});
         EXPECT_EQ(r.relay("lights", 1).record.state, RelayValue::off);
     }},
    {"CardRemovedWithAPulseUnderWay",
     [](Reload& r) {
         std::optional<Result> pulse;
         // A pulse of 60 s cannot end by itself while the case runs, so the card is certain to be
         // removed in the middle of it. No packet may follow, neither at the removal nor within
         // the settling time.
         r.gateway->pulse("ops", 0, 3, 60000, true, [&pulse](Result p) { pulse = std::move(p); });
         ASSERT_TRUE(r.run_until([&] { return pulse.has_value(); }));
         ASSERT_EQ(pulse->status, Status::sent);
         ASSERT_TRUE(r.relay("lights", 3).pulsing());
     },
     [](Config& c, const Reload&) { c.cards.clear(); },
     {}, {}, {},
     [](Reload& r) {
         EXPECT_TRUE(r.gateway->cards().empty());
         EXPECT_EQ(r.gateway->find_card("lights"), -1);
     }},
    {"CardAddressChangedIsANewCard", nullptr,
     [](Config& c, const Reload&) { c.cards[0].address = 4; },
     {}, {}, {},
     [](Reload& r) {
         // The recorded state belongs to the card at address 1. Carrying it over to address 4
         // would claim that a relay is on which nobody has switched there.
         EXPECT_EQ(r.relay("lights", 1).record.state, RelayValue::unknown)
             << "nothing is known of the card at the new address";
     }},
    {"PortMovedOpensTheNewDeviceWithItsPowerOnPolicy", nullptr,
     [](Config& c, const Reload& r) {
         // A new path means a different device, so the port is opened afresh and its policy
         // applies: relay 1, on before the move, is off after the eight packets on the second
         // line. The first line must get nothing.
         c.ports[0].path = r.second.path();
         c.ports[0].power_on = orvaned::PowerOn::off;
     },
     {}, {}, eight_of(1),
     [](Reload& r) {
         EXPECT_TRUE(r.gateway->port_at(0).online);
         EXPECT_EQ(r.relay("lights", 1).record.state, RelayValue::off);
         ASSERT_EQ(r.switch_relays(0, {{2, RelayAction::on}}).status, Status::sent);
         EXPECT_EQ(addresses(r.second.drain(50)), std::vector<int>{1});
         EXPECT_TRUE(r.first.drain(50).empty()) << "the old line is closed";
     },
     1500},
    {"PortAddedOpensAsAtStart", nullptr,
     [](Config& c, const Reload& r) {
         // Only the new port runs its power-on policy. "bench" stays open, so "lights" gets no
         // packets and relay 1 stays on.
         c.ports.push_back({"spare", r.second.path(), orvaned::PowerOn::off, true, 16});
         orvaned::CardConfig fan;
         fan.name = "fan";
         fan.port = "spare";
         fan.address = 3;
         c.cards.push_back(fan);
     },
     {}, {}, eight_of(3),
     [](Reload& r) {
         EXPECT_EQ(r.relay("lights", 1).record.state, RelayValue::on);
         EXPECT_EQ(r.relay("fan", 1).record.state, RelayValue::off);
     },
     1500},
    {"LatchedPortStaysLatched",
     [](Reload& r) {
         std::optional<Result> stop;
         // The stop latches port 0 before the reload. Its packet is drained afterwards, so the
         // case expects an empty first line.
         r.gateway->emergency_stop("ops", 0, [&stop](Result s) { stop = std::move(s); });
         ASSERT_TRUE(r.run_until([&] { return stop.has_value(); }));
     },
     [](Config& c, const Reload&) {
         // Switching the latch setting off must not release a latch that already holds: the
         // command after the reload is still answered with `latched`.
         c.ports[0].estop_latch = false;
         c.ports[0].queue_limit = 4;
     },
     {}, {}, {},
     [](Reload& r) {
         EXPECT_TRUE(r.gateway->port_at(0).latched);
         EXPECT_EQ(r.switch_relays(0, {{1, RelayAction::on}}).status, Status::latched);
     }},
    {"MaximumOnTimeNewlySetOnARelayThatIsOn", nullptr,
     [](Config& c, const Reload&) { c.cards[0].relays[0].max_on_ms = 200; },
     {}, {1}, {},
     [](Reload& r) { EXPECT_EQ(r.relay("lights", 1).record.state, RelayValue::off); },
     800},
    {"RetentionFollows", nullptr, [](Config& c, const Reload&) { c.retention = 2; }, {}, {}, {},
     [](Reload& r) {
         // Three commands against a retention of 2. Without the new limit the store would hold
         // more than the two rows expected below.
         for (int i = 0; i < 3; ++i) {
             ASSERT_EQ(r.switch_relays(0, {{1, RelayAction::toggle}}).status, Status::sent);
         }
         // A second, read-only handle on the same database file, opened while the gateway still
         // runs, so the rows counted are those really stored.
         auto opened = orvaned::Store::open((r.dir / "state.db").string(), 1000, /*read_only=*/true);
         ASSERT_TRUE(std::holds_alternative<std::unique_ptr<orvaned::Store>>(opened));
         EXPECT_EQ(std::get<std::unique_ptr<orvaned::Store>>(opened)->events(0, 100).rows.size(), 2U);
     }},
    {"ListenNeedsARestartAndNothingChanges", nullptr,
     [](Config& c, const Reload&) {
         // Only the listen port needs a restart, but it comes with edits that could be taken on
         // their own. The whole configuration must be refused: the card is still there and relay 1
         // is still called "hall".
         c.listen_port = 9999;
         c.cards[0].relays[0].name = "porch";
         c.cards.clear();
     },
     {"listen"}, {}, {},
     [](Reload& r) {
         EXPECT_EQ(r.relay("lights", 1).settings->name, "hall");
         EXPECT_EQ(r.relay("lights", 1).record.state, RelayValue::on);
     }},
    {"EveryKeyThatNeedsARestartIsNamed", nullptr,
     [](Config& c, const Reload&) {
         // All the keys in the way are reported at once, not just the first. A section that is
         // added as a whole is named "mqtt", without its inner keys.
         c.state = "/elsewhere.db";
         c.max_connections = 3;
         c.mqtt = orvaned::MqttConfig{};
     },
     {"state", "max_connections", "mqtt"}, {}, {}, nullptr},
};
// NOLINTEND(cert-err58-cpp)

INSTANTIATE_TEST_SUITE_P(Reload, ReloadCases, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<ReloadCase>& c) { return c.param.name; });

TEST(RestartKeys, MqttConnectionNeedsARestartItsDiscoveryDoesNot) {
    Config a;
    // Both configurations have the section from the start, so differences are looked for inside it
    // and named key by key, as in "mqtt.host".
    a.mqtt = orvaned::MqttConfig{};
    Config b = a;
    b.mqtt->discovery = false;
    b.origins = {"https://home.example"};
    b.hosts = std::vector<std::string>{"gw.lan"};
    b.public_url = "https://gw.lan/";
    EXPECT_TRUE(orvaned::restart_keys(a, b).empty());
    b.mqtt->host = "10.0.0.1";
    b.mqtt->base_topic = "other";
    EXPECT_EQ(orvaned::restart_keys(a, b), (std::vector<std::string>{"mqtt.host", "mqtt.base_topic"}));
}

// The file is read off the loop; a broken one comes back as its error.
TEST(ConfigReload, ReadsTheFileAgainAndReportsABrokenOne) {
    // The process id keeps test programs that run at the same time from overwriting each other's
    // file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("orvaned-reload-file-" + std::to_string(::getpid()) + ".toml");
    boost::asio::io_context io;
    std::vector<std::variant<Config, orvaned::ConfigError>> read;
    orvaned::ConfigReload reload(io, path.string(), [&read](const auto& r) { read.push_back(r); });
    const auto read_file = [&](const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the full text is in the
        // file before the reload starts reading. Opening it again also empties the file first,
        // which removes the previous text.
        std::ofstream(path) << text;
        reload.start();
        // A context that ran out of work stays stopped, and the second run_for would then return
        // at once without delivering the outcome.
        io.restart();
        io.run_for(std::chrono::seconds(10));  // returns once the outcome ran: no work is left
    };

    read_file("name = \"lab\"\n[ports.bench]\npath = \"/dev/null\"\n");
    ASSERT_EQ(read.size(), 1U);
    ASSERT_TRUE(std::holds_alternative<Config>(read[0])) << std::get<orvaned::ConfigError>(read[0]).message();
    EXPECT_EQ(std::get<Config>(read[0]).ports.at(0).name, "bench");

    // The closing bracket of the table header is missing, so parsing fails and the outcome is an
    // error that carries the file's path and a line number.
    read_file("name = \"lab\"\n[ports.bench\n");
    ASSERT_EQ(read.size(), 2U);
    ASSERT_TRUE(std::holds_alternative<orvaned::ConfigError>(read[1]));
    EXPECT_EQ(std::get<orvaned::ConfigError>(read[1]).file, path.string());
    EXPECT_GT(std::get<orvaned::ConfigError>(read[1]).line, 0);
    std::filesystem::remove(path);
}

}  // namespace
