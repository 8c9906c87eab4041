// A fixed workload for valgrind --tool=callgrind (scripts/bench): N packets
// built alone, and N commands sent through the library to a pseudo-terminal.
// Instruction counts do not move with the machine's load.
#include "line.hpp"
#include "orvane.h"
#include "orvane.hpp"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

// Kept out of line so that callgrind can count it per call.
extern "C" __attribute__((noinline)) void orvane_build_packet(orvane::Packet* out, std::int32_t address,
                                                              std::int32_t command, std::int32_t parameter) {
    *out = orvane::packet(address, command, parameter);
}

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
    orvane::Packet packet{};
    unsigned sum = 0;
    for (long i = 0; i < count; ++i) {
        const auto n = static_cast<std::int32_t>(i);
        orvane_build_packet(&packet, n, n >> 8, n >> 16);
        sum += packet[29];
    }

    // The master is read here, one packet per command, so that valgrind's
    // one-thread-at-a-time scheduling has no reader thread to wait for.
    orvane::bench::Line line(false);
    OrvaneHandle h = OpenDevice(line.path().c_str());
    if (h == nullptr) {
        std::perror("OpenDevice");
        return 1;
    }
    for (long i = 0; i < count; ++i) {
        const auto n = static_cast<std::int32_t>(i);
        if (SendCommand(h, n, n >> 8, n >> 16) == 0) {
            std::perror("SendCommand");
            return 1;
        }
        char buffer[orvane::packet_size];
        for (std::size_t got = 0; got < sizeof buffer;) {
            const ssize_t r = ::read(line.master(), buffer + got, sizeof buffer - got);
            if (r <= 0) {
                std::perror("read");
                return 1;
            }
            got += static_cast<std::size_t>(r);
        }
    }
    CloseDevice(h);
    std::printf("%ld packets built and sent (check %u)\n", count, sum);
    return 0;
}
