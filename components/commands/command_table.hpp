// The commands a front end can send, in one table: each command's name, its
// arguments with their ranges, its help, the frame it makes and the library
// call that sends it. The tool's command line, help and sending, and the
// fuzz targets' checks are read from it. The gateway's routes are its own
// (gateway/http/routes.cpp); it takes from the table the frames of the
// entries it sends (set, clear, toggle, estop, send), how an event names a
// frame, and the sending. The tool's --server picks the gateway's request
// for each entry (tools/orvane/gateway_routes.cpp): one that is not a relay
// command or the stop goes through the admin raw route
// (POST /api/v1/ports/{port}/command).
// So a new command is one entry in command_table.cpp; what its frame does
// to the relays, in the monitor and in the gateway alike, is the card
// model's (components/card_model), which needs a rule for a new command
// byte (gateway/tests/card_model_agreement_test.cpp holds every entry to
// one): without it the frame would count as no command of the card.
#ifndef ORVANE_COMPONENTS_COMMANDS_COMMAND_TABLE_HPP
#define ORVANE_COMPONENTS_COMMANDS_COMMAND_TABLE_HPP

#include "command_argument.hpp"

#include <orvane.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace orvane::commands {

inline constexpr std::size_t max_arguments = 3;
inline constexpr std::size_t max_examples = 2;

// A command's argument values, in the order of its arguments.
using Values = std::array<int, max_arguments>;

struct Argument {
    std::string_view name; // how help and messages call it: "RELAY"
    std::string_view help; // "Relay"; help adds the range
    Kind kind = Kind::value;
    // describe() puts this word before the value ("channel 4"); empty: the
    // value alone.
    std::string_view label{};
    // Only the last argument may repeat; each of its values is one command.
    bool repeats = false;
};

// A command's arguments: a fixed-size list, so that the table is constexpr.
class Arguments {
public:
    constexpr Arguments() = default;
    constexpr Arguments(std::initializer_list<Argument> list) {
        for (const Argument& a : list) {
            items_.at(size_++) = a;
        }
    }
    [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
    [[nodiscard]] constexpr const Argument& operator[](std::size_t i) const { return items_.at(i); }
    [[nodiscard]] constexpr const Argument* begin() const noexcept { return items_.data(); }
    [[nodiscard]] constexpr const Argument* end() const noexcept { return items_.data() + size_; }

private:
    std::array<Argument, max_arguments> items_{};
    std::size_t size_ = 0;
};

// Where one byte of the frame comes from.
struct Byte {
    enum class From : std::uint8_t {
        fixed,    // `value` itself
        argument, // the argument at index `value`, as a raw byte
        digit,    // the argument at index `value` as its ASCII digit: relay 3 is '3'
    };
    From from = From::fixed;
    int value = 0;
};

constexpr Byte fixed(int byte) noexcept { return {Byte::From::fixed, byte}; }
constexpr Byte argument(int index) noexcept { return {Byte::From::argument, index}; }
constexpr Byte digit_of(int index) noexcept { return {Byte::From::digit, index}; }

struct Command {
    // The word that names it on the command line, in routes and topics.
    std::string_view name;
    // The library's operation in words ("set relay" is SetRelay); what a
    // frame with this command byte is called where it is read back.
    std::string_view operation;
    // How a message names one command: "set relay" in "set relay 3 on
    // address 1".
    std::string_view phrase;
    std::string_view help;        // one line, for lists of commands
    std::string_view description; // what it does, for its own help
    Arguments arguments;
    // The frame: its address, command and parameter bytes.
    Byte address;
    Byte command;
    Byte parameter;
    // The library call that sends it; false when the port did not take it,
    // with the system's reason in errno.
    bool (*send)(Port& port, const Values& values) = nullptr;
    // Command lines that show it in use, without the leading "orvane".
    std::array<std::string_view, max_examples> examples{};
    // What the card does with it as far as that is known, and where it is
    // the card's business; empty when the description says it all.
    std::string_view notes{};
    // A timed command: after its frame has gone out and the time of its
    // `duration` argument has passed, the entry called `then` goes out with
    // the same values (a pulse is set, then clear). The card has no timer,
    // so whoever sends keeps the time. Empty for a single frame.
    std::string_view then{};

    // Where the time of a timed command is among its arguments.
    [[nodiscard]] constexpr std::optional<std::size_t> duration() const noexcept {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (arguments[i].kind == Kind::duration) {
                return i;
            }
        }
        return std::nullopt;
    }

    // The command byte when it is fixed (set is 'S'); none for the commands
    // that take it as an argument.
    [[nodiscard]] constexpr std::optional<std::uint8_t> code() const noexcept {
        if (command.from != Byte::From::fixed) {
            return std::nullopt;
        }
        return static_cast<std::uint8_t>(command.value);
    }

    // The one-letter form of its command byte ('S' for set), or 0.
    [[nodiscard]] constexpr char letter() const noexcept {
        const auto c = code();
        const bool is_letter = c && ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z'));
        return is_letter ? static_cast<char>(*c) : '\0';
    }
};

// Every command, in the order help lists them.
std::span<const Command> table() noexcept;

// The command called `name`, or nullptr.
const Command* find(std::string_view name) noexcept;

// The command whose fixed command byte is `code`, or nullptr: how a frame
// read back from the line is named. A timed command's frame is named after
// the single command it starts with.
const Command* find_code(std::uint8_t code) noexcept;

} // namespace orvane::commands

#endif
