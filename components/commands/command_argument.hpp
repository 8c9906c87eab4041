// The arguments that commands take: each kind with its range, and reading
// one from text. Pure functions: no I/O, no globals, so that any string can
// be thrown at them.
#ifndef ORVANE_COMPONENTS_COMMANDS_COMMAND_ARGUMENT_HPP
#define ORVANE_COMPONENTS_COMMANDS_COMMAND_ARGUMENT_HPP

#include <orvane.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::commands {

// What an argument stands for; each kind has its own range.
// `milliseconds` and `duration` are no part of a frame: how long a batch
// waits, and how long a pulse keeps its relay on.
enum class Kind : std::uint8_t { address, command, value, relay, channel, milliseconds, duration };
inline constexpr Kind all_kinds[] = {Kind::address, Kind::command,      Kind::value,   Kind::relay,
                                     Kind::channel, Kind::milliseconds, Kind::duration};

struct Range {
    int min;
    int max;
};

// The relays of a card, and the channel numbers a command carries. The one
// place this range is written on this side of the library, which checks
// the same one.
inline constexpr Range relay_range{1, 8};
static_assert(valid_relay(relay_range.min) && valid_relay(relay_range.max) &&
              !valid_relay(relay_range.min - 1) && !valid_relay(relay_range.max + 1));
inline constexpr int relays_per_card = relay_range.max - relay_range.min + 1;

// Addresses, command bytes and values fill one byte of the frame.
inline constexpr Range byte_range{0, 255};

// Ten minutes: a longer pause is a job for the script around the tool.
inline constexpr Range wait_range{0, 600'000};

// A pulse: at least a millisecond, at most a day, as the gateway times them.
inline constexpr Range pulse_range{1, 86'400'000};

constexpr Range range_of(Kind kind) noexcept {
    if (kind == Kind::milliseconds) {
        return wait_range;
    }
    if (kind == Kind::duration) {
        return pulse_range;
    }
    return kind == Kind::relay || kind == Kind::channel ? relay_range : byte_range;
}

constexpr bool in_range(Kind kind, int value) noexcept {
    return value >= range_of(kind).min && value <= range_of(kind).max;
}

// For values wider than an int (a pulse_ms from JSON), compared unnarrowed.
constexpr bool within(Range range, std::int64_t value) noexcept {
    return value >= range.min && value <= range.max;
}

struct Parsed {
    int value = 0;
    std::string error; // empty when `value` holds the argument

    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

// Reads `text` as decimal or 0x hex (a leading zero does not make it octal)
// and checks it against the range of `kind`. A command byte may also be one
// letter, standing for its ASCII code ("S" is 0x53, "s" is 0x73). Nothing
// is cut to 8 bits (256 is an error, not 0), and a sign is no part of a
// number ("-0" and "+1" are errors). On error, `error` says what was wrong
// and what is allowed, without naming the argument.
Parsed parse_argument(Kind kind, std::string_view text);

// What `kind` allows, for help: "1 to 8", "0 to 255 or one letter, such as S".
std::string range_text(Kind kind);

// The same as a sentence, for messages: "a relay is 1 to 8".
std::string allowed(Kind kind);

} // namespace orvane::commands

#endif
