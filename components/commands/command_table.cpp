/*
 * Defines the commands as constexpr data and looks them up by name or by command byte. Each row
 * gives a recipe for its three frame bytes and a lambda that makes the library call; both index
 * the same Values, so a change to a row's argument order has to be made in both. The constexpr
 * functions after the array are evaluated by static_asserts, so a malformed row stops the build
 * instead of failing at run time. Callers get a span over the array or a pointer into it, valid
 * for the whole run because the array is static and constant.
 */
#include "command_table.hpp"

#include <algorithm>
#include <iterator>

namespace orvane::commands {
namespace {

// The rows that take arguments put this one first, which is why their address byte is argument(0).
constexpr Argument card{"ADDRESS", "Card address", Kind::address};
// The empty braces leave the label unset in order to reach `repeats`. Because it repeats, it has
// to stay the last argument of a row.
constexpr Argument relays{"RELAY", "Relay", Kind::relay, {}, true};
// The relay argument for pulse: the time follows it there, and a repeating argument is refused
// anywhere but last.
constexpr Argument one_relay{"RELAY", "Relay", Kind::relay};
// Kind::duration is what Command::duration() looks for, so listing this argument makes a row a
// timed one, which then has to name a follow-up in `then`.
constexpr Argument pulse_time{"MS", "Time on in milliseconds", Kind::duration, "for"};
constexpr Argument command_byte{"COMMAND", "Command byte", Kind::command};
constexpr Argument channel{"CHANNEL", "Channel", Kind::channel, "channel"};
constexpr Argument parameter{"PARAMETER", "Parameter byte", Kind::value, "parameter"};
constexpr Argument new_address{"NEW", "New address", Kind::address};
// Same kind as `parameter` but without a label, so a message shows the value alone.
constexpr Argument raw_value{"VALUE", "Byte", Kind::value};

// What the relay commands share: the lists, address 0, no answer. The
// examples here and the channel's notes name the relay range in words.
static_assert(relay_range.min == 1 && relay_range.max == 8, "the help's examples name relays 1 to 8");
// Shared by set, clear and toggle, so a change here alters the help of all three.
constexpr std::string_view relay_notes =
    "RELAY may be one relay, a range (1-4), a list (1,3,5-8) or all (1 to 8); each relay is its own command, "
    "sent in the order written, and a list names each relay once. The emergency stop, show address and "
    "address reset always go to address 0; what a card does with a relay command sent to address 0 is the "
    "card's business. With --server, RELAY may also be the name the gateway gives a relay of the card, alone "
    "or in a list with numbers (porch,2). The card never answers, so it has no status command: orvane monitor "
    "shows what went out, and orvane status what a gateway knows.";

// The commands that name no card carry address 0.
constexpr Byte everyone = fixed(0);

// The lambdas capture nothing, which lets them convert to the plain function pointer in `send`.
// For "pulse 1 3 500" the values are {1, 3, 500}: the address byte is 1, the parameter byte is '3'
// (0x33), and the 500 goes into neither the frame nor the library call. The follow-up `clear` then
// reads the same first two values.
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
     .send = [](Port& p, const Values& v) { return p.set_relay(v[0], v[1]); },
     .examples = {"set 1 3", "set 1 1,3,5-8"},
     .notes = relay_notes},
    {.name = "clear",
     .operation = "clear relay",
     .phrase = "clear relay",
     .help = "Switch relays off",
     .description = "Switches each RELAY of the card at ADDRESS off, one command per relay in the order given.",
     .arguments = {card, relays},
     .address = argument(0),
     .command = fixed(cmd::clear_relay),
     .parameter = digit_of(1),
     .send = [](Port& p, const Values& v) { return p.clear_relay(v[0], v[1]); },
     .examples = {"clear 1 all", "clear 2 3-6"},
     .notes = relay_notes},
    {.name = "toggle",
     .operation = "toggle relay",
     .phrase = "toggle relay",
     .help = "Toggle relays",
     .description = "Toggles each RELAY of the card at ADDRESS, one command per relay in the order given.",
     .arguments = {card, relays},
     .address = argument(0),
     .command = fixed(cmd::toggle_relay),
     .parameter = digit_of(1),
     .send = [](Port& p, const Values& v) { return p.toggle_relay(v[0], v[1]); },
     .examples = {"toggle 1 8", "toggle 0x10 1-4"},
     .notes = relay_notes},
    {.name = "pulse",
     .operation = "pulse relay",
     .phrase = "pulse relay",
     .help = "Switch a relay on for MS milliseconds, then off",
     .description = "Switches RELAY of the card at ADDRESS on, waits MS milliseconds, and switches it off.",
     .arguments = {card, one_relay, pulse_time},
     .address = argument(0),
     .command = fixed(cmd::set_relay),
     .parameter = digit_of(1),
     .send = [](Port& p, const Values& v) { return p.set_relay(v[0], v[1]); },
     .examples = {"pulse 1 3 500", "pulse 2 8 60000"},
     .notes = "The card has no timer: the tool keeps the port and the time, and switches the relay off even "
                "when interrupted (Ctrl-C, SIGTERM) during the wait; it then says so and leaves with status 1. "
                "Through --server the gateway keeps the time instead, and the tool returns once the relay is "
                "on.",
     .then = "clear"},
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
     .send = [](Port& p, const Values& v) { return p.send_channel_cmd(v[0], v[1], v[2]); },
     .examples = {"channel 5 S 4", "channel 1 0x99 2"},
     .notes = "A channel is a number 1 to 8 that goes out as its ASCII digit, as a relay number does: "
                "channel 5 S 4 is the same frame as set 5 4. Which command bytes a card knows besides its "
                "relay commands is the card's business."},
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
     .send = [](Port& p, const Values& v) { return p.send_command(v[0], v[1], v[2]); },
     .examples = {"send 1 S 0x33", "send 2 0x99 0"},
     .notes = "Nothing is checked beyond the byte ranges: this is the way to try a command byte the tool has "
                "no name for. The card never answers; watch the line with orvane monitor."},
    {.name = "set-address",
     .operation = "set address",
     .phrase = "new address",
     .help = "Give the card at ADDRESS a new address",
     .description = "Tells the card at ADDRESS to take NEW as its address; NEW goes out as a raw byte.",
     .arguments = {card, new_address},
     .address = argument(0),
     .command = fixed(cmd::set_address),
     .parameter = argument(1),
     .send = [](Port& p, const Values& v) { return p.set_address(v[0], v[1]); },
     .examples = {"set-address 1 2"},
     .notes = "Best done with one card on the line, since every card at ADDRESS takes the new address. "
                "show-address lets each card show what it answers to."},
    {.name = "byte",
     .operation = "send byte",
     .phrase = "byte",
     .help = "Send a raw byte to a card",
     .description = "Sends VALUE to the card at ADDRESS as a raw byte.",
     .arguments = {card, raw_value},
     .address = argument(0),
     .command = fixed(cmd::send_byte),
     .parameter = argument(1),
     .send = [](Port& p, const Values& v) { return p.send_byte(v[0], v[1]); },
     .examples = {"byte 2 0xA5"},
     .notes = "What a card does with the byte is the card's business."},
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
     .send = [](Port& p, const Values&) { return p.emergency_stop(); },
     .examples = {"estop"}},
    {.name = "show-address",
     .operation = "display address",
     .phrase = "show address",
     .help = "Ask every card to show its address",
     .description = "Asks every card on the line to show its address (sent to address 0).",
     .arguments = {},
     .address = everyone,
     .command = fixed(cmd::display_address),
     .parameter = fixed(0),
     .send = [](Port& p, const Values&) { return p.display_address(); },
     .examples = {"show-address"},
     .notes = "Each card shows its address by itself; nothing comes back over the line, since the card never "
                "answers."},
    {.name = "reset-address",
     .operation = "force address reset",
     .phrase = "address reset",
     .help = "Force an address reset on every card",
     .description = "Tells every card on the line to reset its address (sent to address 0).",
     .arguments = {},
     .address = everyone,
     .command = fixed(cmd::force_address_reset),
     .parameter = fixed(0),
     .send = [](Port& p, const Values&) { return p.force_address_reset(); },
     .examples = {"reset-address"},
     .notes = "Which address a card takes after the reset is the card's business; show-address tells."},
};

// What the compiler checks of every entry, so that a new one cannot make
// a frame from an argument it does not have.
constexpr bool byte_fits(const Command& c, const Byte& b) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when Byte::From gains one.
    switch (b.from) {
    // code() casts this int to std::uint8_t, so an unchecked 0x153 would silently become 0x53.
    case Byte::From::fixed: return b.value >= byte_range.min && b.value <= byte_range.max;
    case Byte::From::argument:
        // The order matters: a negative index is refused before the cast makes it huge, and the
        // size is tested before the lookup. Arguments always has three slots, so index 2 in a row
        // with two arguments would otherwise read a blank default Argument. The last test keeps
        // out kinds whose range does not fit in one byte.
        return b.value >= 0 && static_cast<std::size_t>(b.value) < c.arguments.size() &&
               range_of(c.arguments[static_cast<std::size_t>(b.value)].kind).max <= byte_range.max;
    case Byte::From::digit:
        // As for a raw argument, but the largest value is 9, because the byte is a single ASCII
        // digit: relay 8 goes out as '8' (0x38), while 10 would need two characters.
        return b.value >= 0 && static_cast<std::size_t>(b.value) < c.arguments.size() &&
               range_of(c.arguments[static_cast<std::size_t>(b.value)].kind).max <= 9;
    }
    // Reached only when `from` holds none of the enumerators; such a byte is refused.
    return false;
}

// Resolves a `then` name during compilation, which the public find() cannot do as it is not
// constexpr. The match is exact, including case.
constexpr const Command* named(std::string_view name) {
    const auto* found =
        std::find_if(std::begin(entries), std::end(entries), [name](const Command& c) { return c.name == name; });
    return found == std::end(entries) ? nullptr : found;
}

// A timed command has one time, and what follows it is a single command
// that takes the same arguments for its frame.
constexpr bool timed_well(const Command& c) {
    // Without a follow-up a duration is refused, since nothing would be due when the time had
    // passed.
    if (c.then.empty()) {
        return !c.duration();
    }
    const Command* then = named(c.then);
    // The duration test asks whether there is one, so index 0 would count too. An empty
    // `then->then` rules out chains and a row that follows itself. The address and parameter
    // recipes must match because the follow-up reuses the values: pulse and clear both use
    // argument(0) and digit_of(1), so "pulse 1 3 500" ends by clearing relay 3 on address 1. The
    // command bytes are left out of the comparison, as they are meant to differ.
    return c.duration() && then != nullptr && then->then.empty() && then->address.value == c.address.value &&
           then->address.from == c.address.from && then->parameter.from == c.parameter.from &&
           then->parameter.value == c.parameter.value;
}

// Gathers the rules for a single row; rules between rows are in names_and_codes_unique().
constexpr bool well_formed(const Command& c) {
    // Written as i + 1 < size() because size() - 1 would wrap for a row without arguments, such as
    // estop.
    for (std::size_t i = 0; i + 1 < c.arguments.size(); ++i) {
        if (c.arguments[i].repeats) {
            return false;
        }
    }
    if (!timed_well(c)) {
        return false;
    }
    // Texts other than the name and phrase may stay empty here; estop, for one, has no notes.
    return !c.name.empty() && !c.phrase.empty() && c.send != nullptr && byte_fits(c, c.address) &&
           byte_fits(c, c.command) && byte_fits(c, c.parameter);
}

constexpr bool all_well_formed() {
    return std::all_of(std::begin(entries), std::end(entries), well_formed);
}

constexpr bool names_and_codes_unique() {
    const std::size_t n = std::size(entries);
    for (std::size_t i = 0; i < n; ++i) {
        // Starting after i compares each pair once and no row with itself.
        for (std::size_t j = i + 1; j < n; ++j) {
            // Timed rows may share a command byte: pulse opens with the same cmd::set_relay as
            // set.
            const bool single = entries[i].then.empty() && entries[j].then.empty();
            // Names must differ for all pairs, timed or not. The test that a code exists comes
            // before the comparison because two empty optionals are equal: channel and send both
            // take their command byte as an argument and would otherwise count as duplicates.
            if (entries[i].name == entries[j].name ||
                (single && entries[i].code() && entries[i].code() == entries[j].code())) {
                return false;
            }
        }
    }
    return true;
}

// Also fires for an empty name or phrase, a null `send`, or a fixed byte out of range.
static_assert(all_well_formed(), "an entry's frame names an argument it does not have, a non-last argument "
                                 "repeats, or a timed entry lacks its time or its second command");
static_assert(names_and_codes_unique(), "two entries share a name or a fixed command byte");

} // namespace

// The span takes its length from the array, so a new row reaches callers that loop over it with no
// count to update.
std::span<const Command> table() noexcept {
    return entries;
}

namespace {

// Returns the first match in table order and turns the end pointer into nullptr. Being noexcept,
// it needs a predicate that does not throw; the two below only compare.
template <class Match>
const Command* find_if(Match match) noexcept {
    const auto* found = std::find_if(std::begin(entries), std::end(entries), match);
    return found == std::end(entries) ? nullptr : found;
}

} // namespace

// Needs the whole name in its exact case: "Set" or "se" gives nullptr.
const Command* find(std::string_view name) noexcept {
    return find_if([name](const Command& c) { return c.name == name; });
}

// Skipping timed rows makes the byte of set_relay resolve to set, wherever pulse stands in the
// table. Rows without a fixed byte cannot match, since an empty optional never equals a value. The
// uniqueness assert leaves at most one candidate.
const Command* find_code(std::uint8_t code) noexcept {
    return find_if([code](const Command& c) { return c.then.empty() && c.code() == code; });
}

} // namespace orvane::commands
