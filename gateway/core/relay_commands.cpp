#include "core/relay_commands.hpp"

#include <cstdlib>
#include <string_view>

namespace orvaned {

namespace commands = orvane::commands;

namespace {

const commands::Command& entry(std::string_view name) {
    const commands::Command* c = commands::find(name);
    if (c == nullptr) {
        std::abort();  // the table lost an entry the gateway is built on
    }
    return *c;
}

// The table's name of the command a frame carries, or "".
std::string_view name_of(const orvane::Frame& f) {
    const commands::Command* c = commands::find_code(f[2]);
    return c ? c->name : std::string_view{};
}

}  // namespace

commands::Request relay_request(int address, RelayAction action, int relay) {
    return {&entry(commands::words_of(action).command), {address, relay, 0}};
}

commands::Request stop_request() { return {&entry("estop"), {}}; }

commands::Request raw_request(std::uint8_t address, std::uint8_t command, std::uint8_t parameter) {
    return {&entry("send"), {address, command, parameter}};
}

std::optional<RelayEffect> relay_effect(const commands::Request& request) {
    const orvane::Frame f = commands::frame(request);
    const int relay = f[3] - orvane::relay_digit(0);
    const std::string_view name = name_of(f);
    if (!orvane::valid_relay(relay)) {
        return std::nullopt;
    }
    const auto action = commands::action_of_command(name);
    if (!action) {
        return std::nullopt;
    }
    return RelayEffect{relay, *action};
}

bool leaves_relays_alone(const commands::Request& request) {
    return name_of(commands::frame(request)) == "show-address";
}

}  // namespace orvaned
