// relay_walk: switch the relays of one card on one after another, then send
// an emergency stop. Shows the C++ API: the port closes itself, opening
// throws with the system's reason, every command says whether it went out.
//
//   relay_walk PORT ADDRESS
//   c++ -std=c++17 relay_walk.cpp $(pkg-config --cflags --libs orvane) -o relay_walk
#include <orvane.hpp>

#include <charconv>
#include <iostream>
#include <optional>
#include <string_view>

// Reads all of `text` as an address, 0 to 255, decimal or hex after 0x.
// Anything else ("abc", "-1", "3x", "256") is refused, where atoi() would
// quietly make it a number.
std::optional<int> parse_address(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base); // no sign, no spaces
    if (text.empty() || error != std::errc() || stop != end || value > 255) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " PORT ADDRESS\n";
        return 2;
    }
    const std::optional<int> address = parse_address(argv[2]);
    if (!address) {
        std::cerr << argv[0] << ": an address is 0 to 255 (decimal or 0x hex), not '" << argv[2] << "'\n";
        return 2;
    }
    try {
        orvane::Port port(argv[1]);
        for (int relay = 1; relay <= 8; ++relay) {
            if (!port.set_relay(*address, relay)) {
                std::cerr << "relay " << relay << " did not go out\n";
                return 1;
            }
        }
        return port.emergency_stop() ? 0 : 1;
    } catch (const std::system_error& e) {
        std::cerr << e.what() << '\n'; // names the port and the system's reason
        return 1;
    }
}
