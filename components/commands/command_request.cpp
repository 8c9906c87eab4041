/*
 * Turns a request, which is a command plus its argument values, into frame bytes, into text for
 * messages, or into a call on a port. byte_of resolves each of the three frame fields for frame(),
 * whose bytes frame_text() prints, while describe() works from the command's phrase and arguments
 * instead. send() clears the system error before the call and reads it after a failure.
 */
#include "command_request.hpp"

#include "printable.hpp"

#include <cerrno>

namespace orvane::commands {
namespace {

// For argument and digit, b.value is an index into the values, not the byte itself; digit also
// turns a relay number into its character, so relay 3 goes out as '3'.
int byte_of(const Byte& b, const Values& values) noexcept {
    switch (b.from) {
    case Byte::From::fixed: return b.value;
    case Byte::From::argument: return values.at(static_cast<std::size_t>(b.value));
    case Byte::From::digit: return relay_digit(values.at(static_cast<std::size_t>(b.value)));
    }
    return 0;
}

std::string hex(int value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // Keeping the low byte holds both table indexes within 0 to 15: 83 splits into 5 and 3 and
    // gives 0x53.
    const auto byte = static_cast<unsigned>(value) & 0xFFu;
    return {'0', 'x', digits[byte >> 4], digits[byte & 0xFu]};
}

// How one value reads in a message: numbers of things in decimal, bytes in
// hex, a command byte that is a letter as that letter.
std::string value_text(Kind kind, int value) {
    switch (kind) {
    case Kind::address:
    case Kind::relay:
    case Kind::channel:
    case Kind::milliseconds: return std::to_string(value);
    case Kind::duration: return std::to_string(value) + " ms";
    case Kind::command:
        if ((value >= 'A' && value <= 'Z') || (value >= 'a' && value <= 'z')) {
            return std::string("'") + static_cast<char>(value) + "'";
        }
        return hex(value);
    case Kind::value: return hex(value);
    }
    return std::to_string(value);
}

// The library leaves its reason where the platform puts it.
void clear_last_error() noexcept {
#ifdef _WIN32
    ::SetLastError(0);
#else
    errno = 0;
#endif
}

int last_error() noexcept {
#ifdef _WIN32
    return static_cast<int>(::GetLastError());
#else
    return errno;
#endif
}

} // namespace

Frame frame(const Request& request) noexcept {
    const Command& c = *request.command;
    return orvane::frame(byte_of(c.address, request.values), byte_of(c.command, request.values),
                         byte_of(c.parameter, request.values));
}

std::string frame_text(const Request& request) {
    std::string out;
    for (const std::uint8_t byte : frame(request)) {
        out += hex(byte).substr(2) + ' ';
    }
    return out + 'x' + std::to_string(repeats);
}

std::string describe(const Request& request) {
    const Command& c = *request.command;
    std::string out(c.phrase);
    // The argument that becomes the frame's address is said last.
    const bool addressed = c.address.from == Byte::From::argument;
    // An index only when the address comes from an argument; for a fixed address it is the byte
    // itself, so addressed is tested before each use.
    const auto card = static_cast<std::size_t>(c.address.value);
    for (std::size_t i = 0; i < c.arguments.size(); ++i) {
        if (addressed && i == card) {
            continue;
        }
        const Argument& a = c.arguments[i];
        out += ' ';
        if (!a.label.empty()) {
            out += a.label;
            out += ' ';
        }
        out += a.kind == Kind::relay && !request.relay.empty() ? printable(request.relay, 64)
                                                               : value_text(a.kind, request.values.at(i));
    }
    if (addressed && !request.card.empty()) {
        out += " on card " + printable(request.card, 64);
    } else if (addressed) {
        out += " on address " + std::to_string(request.values.at(card));
    }
    return out;
}

std::error_code send(Port& port, const Request& request) {
    // Without this, an error left by some earlier call could be reported as the reason for this
    // failure.
    clear_last_error();
    if (request.command->send(port, request.values)) {
        return {};
    }
    // Read straight after the failed call, before another call can overwrite it.
    const int error = last_error();
    // The library refuses a relay out of range without a system error.
    return {error != 0 ? error : EINVAL, std::system_category()};
}

} // namespace orvane::commands
