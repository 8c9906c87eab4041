// relay_walk: switch the relays of one card on one after another, then send
// an emergency stop. Shows the C++ API: the port closes itself, opening
// throws with the system's reason, every command says whether it went out.
//
//   relay_walk PORT ADDRESS
//   c++ -std=c++17 relay_walk.cpp $(pkg-config --cflags --libs orvane) -o relay_walk
#include <orvane.hpp>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " PORT ADDRESS\n";
        return 2;
    }
    const int address = std::atoi(argv[2]);
    try {
        orvane::Port port(argv[1]);
        for (int relay = 1; relay <= 8; ++relay) {
            if (!port.set_relay(address, relay)) {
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
