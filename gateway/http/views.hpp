// The gateway as the API and the event stream show it: the one place that
// writes the JSON of the state, ports, relays, audit rows and the stream's
// messages, from the core's board and events.
#ifndef ORVANE_GATEWAY_VIEWS_HPP
#define ORVANE_GATEWAY_VIEWS_HPP

#include "core/gateway.hpp"
#include "schedule/scheduler.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvaned::views {

// 2026-12-16T06:40:00.123Z
[[nodiscard]] std::string iso_time(std::int64_t ms);

[[nodiscard]] nlohmann::json event(const Event& e);
// A relay's record: what a command's answer shows.
[[nodiscard]] nlohmann::json relay(const RelayRecord& r, const RelaySettings& settings);
// The relays of a card as `records` has them (relay 1 first).
[[nodiscard]] nlohmann::json card_relays(const CardConfig& card, const std::vector<RelayRecord>& records);
// The relays of a card on the board, with how each is offered and when the
// gateway will switch it off: what the state and the stream show.
[[nodiscard]] nlohmann::json card_relays(const Card& card);
// Records of several cards' relays (a card's together, as a request that
// switched several cards answers them): [{"card", "relays"}...], each card
// once, in the order of `records`.
[[nodiscard]] nlohmann::json cards_relays(const Gateway& gateway, const std::vector<RelayRecord>& records);
[[nodiscard]] nlohmann::json port(const Port& p);
// GET /api/v1/state.
[[nodiscard]] nlohmann::json state(const Gateway& gateway);

// A schedule as GET /api/v1/schedules and the stream show it: what the
// scheduler says of it, with its times as the configuration writes them.
[[nodiscard]] nlohmann::json schedule(const Gateway& gateway, const ScheduleState& s);
// GET /api/v1/schedules: {"schedules": [...]}, in file order.
[[nodiscard]] nlohmann::json schedules(const Gateway& gateway, const Scheduler& scheduler);
// A scene: its relays and the state each is set to.
[[nodiscard]] nlohmann::json scene(const Gateway& gateway, const SceneConfig& s);
// GET /api/v1/scenes: {"scenes": [...]}, in file order.
[[nodiscard]] nlohmann::json scenes(const Gateway& gateway);

// The stream's first message: the state now.
[[nodiscard]] std::string state_message(const Gateway& gateway);
// The stream's message for an event; nothing for one the stream does not show.
[[nodiscard]] std::optional<std::string> message(const Gateway& gateway, const GatewayEvent& happened);
// The stream's message of every schedule and scene: after the state, and
// whenever the schedules were read anew.
[[nodiscard]] std::string schedules_message(const Gateway& gateway, const Scheduler& scheduler);
// The stream's message for a schedule's change; nothing for one it no
// longer has.
[[nodiscard]] std::optional<std::string> message(const Gateway& gateway, const Scheduler& scheduler,
                                                 const ScheduleEvent& happened);

}  // namespace orvaned::views

#endif
