#include "command_table.hpp"

#include <algorithm>
#include <iterator>

namespace orvane::commands {
namespace {

constexpr Argument card{"ADDRESS", "Card address", Kind::address};
constexpr Argument relays{"RELAY", "Relay", Kind::relay, {}, true};
constexpr Argument command_byte{"COMMAND", "Command byte", Kind::command};
constexpr Argument channel{"CHANNEL", "Channel", Kind::channel, "channel"};
constexpr Argument parameter{"PARAMETER", "Parameter byte", Kind::value, "parameter"};
constexpr Argument new_address{"NEW", "New address", Kind::address};
constexpr Argument raw_value{"VALUE", "Byte", Kind::value};

// Commands for every card go to address 0.
constexpr Byte everyone = fixed(0);

constexpr Command entries[] = {
    {.name = "set",
     .operation = "set relay",
     .phrase = "set relay",
     .help = "Switch relays on",
     .description = "Switches each RELAY of the card at ADDRESS on, one command per relay in the order given.",
     .arguments = {card, relays},
     .address = argument(0),
     .command = fixed(cmd::set_relay),
     .parameter = digit_of(1),
     .send = [](Port& p, const Values& v) { return p.set_relay(v[0], v[1]); }},
    {.name = "clear",
     .operation = "clear relay",
     .phrase = "clear relay",
     .help = "Switch relays off",
     .description = "Switches each RELAY of the card at ADDRESS off, one command per relay in the order given.",
     .arguments = {card, relays},
     .address = argument(0),
     .command = fixed(cmd::clear_relay),
     .parameter = digit_of(1),
     .send = [](Port& p, const Values& v) { return p.clear_relay(v[0], v[1]); }},
    {.name = "toggle",
     .operation = "toggle relay",
     .phrase = "toggle relay",
     .help = "Toggle relays",
     .description = "Toggles each RELAY of the card at ADDRESS, one command per relay in the order given.",
     .arguments = {card, relays},
     .address = argument(0),
     .command = fixed(cmd::toggle_relay),
     .parameter = digit_of(1),
     .send = [](Port& p, const Values& v) { return p.toggle_relay(v[0], v[1]); }},
    {.name = "channel",
     .operation = "send channel command",
     .phrase = "command",
     .help = "Send any command byte with a channel number",
     .description = "Sends COMMAND to the card at ADDRESS with CHANNEL as its parameter, written as the "
                    "channel's ASCII digit (channel 4 goes out as 0x34).",
     .arguments = {card, command_byte, channel},
     .address = argument(0),
     .command = argument(1),
     .parameter = digit_of(2),
     .send = [](Port& p, const Values& v) { return p.send_channel_cmd(v[0], v[1], v[2]); }},
    {.name = "send",
     .operation = "send command",
     .phrase = "command",
     .help = "Send any frame: address, command byte, parameter byte",
     .description = "Sends one frame as given: ADDRESS, COMMAND and PARAMETER go out as they are, with the "
                    "checksum added.",
     .arguments = {card, command_byte, parameter},
     .address = argument(0),
     .command = argument(1),
     .parameter = argument(2),
     .send = [](Port& p, const Values& v) { return p.send_command(v[0], v[1], v[2]); }},
    {.name = "set-address",
     .operation = "set address",
     .phrase = "new address",
     .help = "Give the card at ADDRESS a new address",
     .description = "Tells the card at ADDRESS to take NEW as its address; NEW goes out as a raw byte.",
     .arguments = {card, new_address},
     .address = argument(0),
     .command = fixed(cmd::set_address),
     .parameter = argument(1),
     .send = [](Port& p, const Values& v) { return p.set_address(v[0], v[1]); }},
    {.name = "byte",
     .operation = "send byte",
     .phrase = "byte",
     .help = "Send a raw byte to a card",
     .description = "Sends VALUE to the card at ADDRESS as a raw byte.",
     .arguments = {card, raw_value},
     .address = argument(0),
     .command = fixed(cmd::send_byte),
     .parameter = argument(1),
     .send = [](Port& p, const Values& v) { return p.send_byte(v[0], v[1]); }},
    {.name = "estop",
     .operation = "emergency stop",
     .phrase = "emergency stop",
     .help = "Emergency stop, to every card",
     .description = "Sends the emergency stop to address 0, for every card on the line. What a card does "
                    "with it is the card's business.",
     .arguments = {},
     .address = everyone,
     .command = fixed(cmd::emergency_stop),
     .parameter = fixed(0),
     .send = [](Port& p, const Values&) { return p.emergency_stop(); }},
    {.name = "show-address",
     .operation = "display address",
     .phrase = "show address",
     .help = "Ask every card to show its address",
     .description = "Asks every card on the line to show its address (sent to address 0).",
     .arguments = {},
     .address = everyone,
     .command = fixed(cmd::display_address),
     .parameter = fixed(0),
     .send = [](Port& p, const Values&) { return p.display_address(); }},
    {.name = "reset-address",
     .operation = "force address reset",
     .phrase = "address reset",
     .help = "Force an address reset on every card",
     .description = "Tells every card on the line to reset its address (sent to address 0).",
     .arguments = {},
     .address = everyone,
     .command = fixed(cmd::force_address_reset),
     .parameter = fixed(0),
     .send = [](Port& p, const Values&) { return p.force_address_reset(); }},
};

// What the compiler checks of every entry, so that a new one cannot make
// a frame from an argument it does not have.
constexpr bool byte_fits(const Command& c, const Byte& b) {
    switch (b.from) {
    case Byte::From::fixed: return b.value >= byte_range.min && b.value <= byte_range.max;
    case Byte::From::argument:
        return b.value >= 0 && static_cast<std::size_t>(b.value) < c.arguments.size() &&
               range_of(c.arguments[static_cast<std::size_t>(b.value)].kind).max <= byte_range.max;
    case Byte::From::digit:
        return b.value >= 0 && static_cast<std::size_t>(b.value) < c.arguments.size() &&
               range_of(c.arguments[static_cast<std::size_t>(b.value)].kind).max <= 9;
    }
    return false;
}

constexpr bool well_formed(const Command& c) {
    for (std::size_t i = 0; i + 1 < c.arguments.size(); ++i) {
        if (c.arguments[i].repeats) {
            return false;
        }
    }
    return !c.name.empty() && !c.phrase.empty() && c.send != nullptr && byte_fits(c, c.address) &&
           byte_fits(c, c.command) && byte_fits(c, c.parameter);
}

constexpr bool all_well_formed() {
    return std::all_of(std::begin(entries), std::end(entries), well_formed);
}

constexpr bool names_and_codes_unique() {
    const std::size_t n = std::size(entries);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (entries[i].name == entries[j].name ||
                (entries[i].code() && entries[i].code() == entries[j].code())) {
                return false;
            }
        }
    }
    return true;
}

static_assert(all_well_formed(), "an entry's frame names an argument it does not have, or a non-last argument repeats");
static_assert(names_and_codes_unique(), "two entries share a name or a fixed command byte");

} // namespace

std::span<const Command> table() noexcept {
    return entries;
}

namespace {

template <class Match>
const Command* find_if(Match match) noexcept {
    const auto* found = std::find_if(std::begin(entries), std::end(entries), match);
    return found == std::end(entries) ? nullptr : found;
}

} // namespace

const Command* find(std::string_view name) noexcept {
    return find_if([name](const Command& c) { return c.name == name; });
}

const Command* find_code(std::uint8_t code) noexcept {
    return find_if([code](const Command& c) { return c.code() == code; });
}

} // namespace orvane::commands
