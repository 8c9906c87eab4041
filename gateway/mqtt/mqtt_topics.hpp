// The gateway's MQTT topics under its base topic, what is published on
// them, and the commands read from them:
//   status                 online | offline (retained; the last will)
//   error                  a refused command, in JSON (not retained)
//   <port>/status          online | offline | latched (retained)
//   <port>/estop           any payload: emergency stop of the port
//   <port>/rearm           any payload: re-arm of the port
//   <card>/<n>/state       ON | OFF | None while unknown (retained)
//   <card>/<n>/set         a relay word (relay_words.hpp)
//   <card>/<n>/pulse       milliseconds on, then off; anything else (a
//                          button's PRESS): the relay's own pulse_ms
//   schedules/<name>/enabled      ON | OFF (retained)
//   schedules/<name>/enabled/set  ON | OFF, the relay words without TOGGLE
//   schedules/<name>/next         the next edge, ISO 8601 with its offset;
//                                 None when there is none (retained)
//   scenes/<name>/apply           any payload: applies the scene
#ifndef ORVANE_GATEWAY_MQTT_TOPICS_HPP
#define ORVANE_GATEWAY_MQTT_TOPICS_HPP

#include "core/relay_commands.hpp"
#include "schedule/scheduler.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvaned {

class MqttTopics {
public:
    explicit MqttTopics(std::string base) : base_(std::move(base)) {}

    [[nodiscard]] const std::string& base() const { return base_; }
    [[nodiscard]] std::string status() const { return base_ + "/status"; }
    [[nodiscard]] std::string error() const { return base_ + "/error"; }
    [[nodiscard]] std::string port_status(std::string_view port) const;
    [[nodiscard]] std::string port_estop(std::string_view port) const;
    [[nodiscard]] std::string port_rearm(std::string_view port) const;
    [[nodiscard]] std::string relay_state(std::string_view card, int relay) const;
    [[nodiscard]] std::string relay_set(std::string_view card, int relay) const;
    [[nodiscard]] std::string relay_pulse(std::string_view card, int relay) const;
    [[nodiscard]] std::string schedule_enabled(std::string_view schedule) const;
    [[nodiscard]] std::string schedule_enabled_set(std::string_view schedule) const;
    [[nodiscard]] std::string schedule_next(std::string_view schedule) const;
    [[nodiscard]] std::string scene_apply(std::string_view scene) const;
    // The patterns that take commands: <port>/estop first, then
    // <port>/rearm, then those of relays, schedules and scenes.
    [[nodiscard]] std::vector<std::string> command_subscriptions() const;
    // The pattern of every relay's state topic, of cards now configured or
    // not.
    [[nodiscard]] std::string relay_state_subscription() const;
    [[nodiscard]] bool is_relay_state(std::string_view topic) const;
    // The patterns of every schedule's retained topics (enabled, next), of
    // schedules now configured or not.
    [[nodiscard]] std::vector<std::string> schedule_state_subscriptions() const;
    [[nodiscard]] bool is_schedule_state(std::string_view topic) const;

private:
    [[nodiscard]] std::string port_topic(std::string_view port, std::string_view leaf) const;
    [[nodiscard]] std::string relay_topic(std::string_view card, int relay, std::string_view leaf) const;
    std::string base_;
};

// A command read from a topic. Names are not looked up here.
struct MqttCommand {
    enum class Kind { set, pulse, estop, rearm, schedule_enabled, scene };
    Kind kind = Kind::set;
    // The card (set, pulse), the port (estop, rearm), the schedule or the
    // scene.
    std::string name;
    int relay = 0;
    RelayAction action = RelayAction::off;
    std::int64_t pulse_ms = 0;  // 0: the relay's own pulse_ms
    bool enabled = false;       // schedule_enabled
};

// Why a command is refused: a short code word to test for, and the reason
// in words.
struct MqttRefusal {
    std::string code;
    std::string detail;
};

// What a message on a command topic asks for, or why it is refused.
struct ParsedCommand {
    std::optional<MqttCommand> command;
    std::optional<MqttRefusal> refusal;  // neither when the topic takes no commands
    std::string card;                    // with a refusal: the card the topic names
};
[[nodiscard]] ParsedCommand parse_command(const MqttTopics& topics, std::string_view topic, std::string_view payload);

// A relay's state as published: "on" -> ON, "off" -> OFF, else None
// (Home Assistant reads None as unknown).
[[nodiscard]] std::string_view relay_state_payload(std::string_view state);
// A port's status as published.
[[nodiscard]] const char* port_status_payload(bool online, bool latched);
// A schedule's flag as published: ON | OFF, as a switch reads them back.
[[nodiscard]] std::string_view schedule_enabled_payload(bool enabled);
// A schedule's next edge as published: the soonest of its coming edges, or
// None (Home Assistant's unknown; an empty message would leave a timestamp
// sensor showing the edge that passed) while it has none or is disabled.
[[nodiscard]] std::string schedule_next_payload(const ScheduleState& schedule);

}  // namespace orvaned

#endif
